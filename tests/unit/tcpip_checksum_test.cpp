// The Internet checksum against a plain sum of byte pairs, at every
// alignment and tail length of the wide loop, and continued over pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/tcpip.h"

using namespace zuvo;

namespace {

uint16_t reference(uint16_t partial, const uint8_t* p, size_t len) {
  uint32_t sum = static_cast<uint16_t>(~partial);
  for (size_t i = 0; i < len; i += 2) {
    uint16_t word;
    uint8_t pair[2] = {p[i], i + 1 < len ? p[i + 1] : uint8_t{0}};
    __builtin_memcpy(&word, pair, 2);
    sum += word;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

TEST(TcpipChecksum, MatchesPairwiseSumAtEveryAlignmentAndLength) {
  std::vector<uint8_t> data(1600);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  // All-ones data drives the sum to the carry limits.
  std::vector<uint8_t> ones(1600, 0xff);
  for (const auto* buf : {&data, &ones})
    for (size_t offset = 0; offset < 8; offset++)
      for (size_t len : {0, 1, 2, 7, 8, 9, 15, 16, 17, 60, 1432, 1500, 1591}) {
        SCOPED_TRACE(testing::Message() << "offset " << offset << " len " << len);
        const uint8_t* p = buf->data() + offset;
        EXPECT_EQ(tcpip_checksum(p, len), reference(0, p, len));
        EXPECT_EQ(tcpip_checksum_continue(0x1234, p, len), reference(0x1234, p, len));
      }
}

TEST(TcpipChecksum, ContinuingOverEvenPiecesEqualsOneSum) {
  std::vector<uint8_t> data(1432);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
  uint16_t whole = tcpip_checksum(data.data(), data.size());
  uint16_t part = tcpip_checksum(data.data(), 20);
  part = tcpip_checksum_continue(part, data.data() + 20, 102);
  part = tcpip_checksum_continue(part, data.data() + 122, data.size() - 122);
  EXPECT_EQ(part, whole);
}

}  // namespace
