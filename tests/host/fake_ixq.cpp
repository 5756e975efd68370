// One queue of an Intel 10-gigabit controller or virtual function.
#include "tests/host/fake_ixq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zuvo_test {

void fake_ixq::define() {
  regs.define(block + 0x00, 0, 0xffffff80);  // ring bases are 128-byte aligned
  regs.define(block + 0x04, 0);
  // The mask keeps the length a multiple of 128 bytes, so count() comes out as a multiple of 8
  // descriptors, 65528 at the most.
  regs.define(block + 0x08, 0, 0x000fff80);
  regs.define(block + 0x10, 0, 0xffff);
  regs.define(block + 0x18, 0, 0xffff);
  // With `stuck` set, a write that drops the enable bit has it put straight back, so a driver
  // polling for the queue to stop never sees it happen.
  regs.define(block + 0x28, 0).on_write = [this](uint64_t v) {
    if (stuck && !(v & 0x02000000)) regs.value(block + 0x28) |= 0x02000000;
  };
}

uint32_t fake_ixq::pending() {
  uint32_t n = count();
  if (!n) return 0;
  // Adding n before subtracting keeps the distance positive after the tail has wrapped: head 6 and
  // tail 2 in a ring of 8 give 4. Equal indexes mean empty, so at most n - 1 descriptors can be
  // pending.
  return static_cast<uint32_t>((regs.value(block + 0x18) + n - regs.value(block + 0x10)) % n);
}

int fake_ixq::transmit(bool advanced, std::vector<bytes>& out) {
  uint32_t n = count();
  if (!enabled() || !n) return 0;
  auto& head = regs.value(block + 0x10);
  uint64_t tail = regs.value(block + 0x18);
  // Head wraps at n, so the loop below would never meet a tail at or beyond it.
  if (tail >= n) {
    ADD_FAILURE() << "transmit tail " << tail << " past a ring of " << n;
    return 0;
  }
  int sent = 0;
  while (head != tail) {
    uint8_t* d = dma.at<uint8_t>(base() + 16 * head);
    uint64_t addr;
    uint16_t len;
    std::memcpy(&addr, d, 8);
    std::memcpy(&len, d + 8, 2);
    if (advanced) {
      uint32_t payload;
      std::memcpy(&payload, d + 12, 4);
      EXPECT_EQ(d[10], 0x30) << "advanced data descriptor";
      EXPECT_EQ(d[11], 0x2b) << "end of packet, insert FCS, report status, extended";
      EXPECT_EQ(payload >> 14, len) << "payload length";
    } else {
      EXPECT_EQ(d[11], 0x0b) << "end of packet, insert FCS, report status";
    }
    const uint8_t* p = dma.at<uint8_t>(addr);
    out.emplace_back(p, p + len);
    // This wipes the word that held the advanced payload length, so the checks above have to come
    // first.
    std::memset(d + 12, 0, 4);
    d[12] = 1;  // descriptor done
    head = (head + 1) % n;
    sent++;
  }
  return sent;
}

bool fake_ixq::receive(const bytes& data, size_t buf_len, uint16_t length, uint8_t errors) {
  uint32_t n = count();
  if (!enabled() || !pending()) return false;
  auto& head = regs.value(block + 0x10);
  uint8_t* d = dma.at<uint8_t>(base() + 16 * head);
  uint64_t addr;
  std::memcpy(&addr, d, 8);
  // The copy is bounded by the buffer size while the descriptor reports `length` untouched, so a
  // test can announce more or less than was stored.
  std::memcpy(dma.at<uint8_t>(addr), data.data(), std::min(data.size(), buf_len));
  std::memcpy(d + 8, &length, 2);
  d[13] = errors;
  d[12] = 0x03;  // done, end of packet
  head = (head + 1) % n;
  return true;
}

}  // namespace zuvo_test
