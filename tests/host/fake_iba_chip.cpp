// The packet machinery of the QLogic adapter models.
#include "tests/host/fake_iba_chip.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Plays the device's half of packet traffic against host memory. On the send side, buffer writes
// are gathered in order until the control word's length is reached, then the packet is recorded
// and the buffer's state is published to the availability block. On the receive side, deliver
// copies a payload and a header entry into host buffers and then moves the tail word. Both sides
// take their host addresses from registers the driver has programmed.
constexpr uint32_t SEND_AVAIL = 0x1e0, CTX_REGS = 0x200000, CTX_STRIDE = 0x10000, HDR_HEAD = 0x08;
constexpr unsigned int ENTRY = 96, QUEUE = 768, FLAGS_AT = 88;
constexpr uint64_t EAGER_VALID = 1ull << 37;
constexpr size_t EAGER_SIZE = 2048;
}  // namespace

uint64_t fake_iba_chip::reg(uint32_t off) const {
  auto it = regs.find(off);
  return it == regs.end() ? 0 : it->second;
}

uint64_t fake_iba_chip::eager_entry(unsigned int ctx, unsigned int index) const {
  return reg(eager_array(ctx) + 8 * index);
}

uint32_t fake_iba_chip::master_levels(uint64_t oe, uint64_t out) {
  uint32_t levels = 3;
  // An enabled line whose output bit is clear is pulled low. With bits 48 and 49 of oe set and out
  // equal to 2, bit 0 drops and the result is 2.
  for (uint32_t m = 1; m <= 2; m <<= 1)
    if ((oe >> 48 & m) && !(out & m)) levels &= ~m;
  return levels;
}

void fake_iba_chip::reset_packets() {
  avail_.clear();
  send_.clear();
  held_.clear();
  hdr_tail_.clear();
  eager_next_.clear();
}

void fake_iba_chip::set_avail(unsigned int buf, bool busy, bool flip) {
  uint8_t& a = avail_[buf];
  if (flip) a ^= 1;
  // One send takes a buffer from 0 to 2 (busy) and then to 1: idle again, but with the generation
  // flipped.
  a = static_cast<uint8_t>((a & 1) | (busy ? 2 : 0));
  uint64_t addr = reg(SEND_AVAIL);
  if (!addr) return;
  auto* block = fake_dma(*fn).at<uint64_t>(addr);
  // The block is rebuilt from avail_ at each change, so states recorded before the address was
  // programmed still appear. Buffer 33 lands in word 1, bits 2 and 3.
  std::vector<uint64_t> words(layout_.avail_words);
  for (auto& [b, bits] : avail_)
    if (b / 32 < words.size()) words[b / 32] |= uint64_t{bits} << (2 * (b % 32));
  for (size_t i = 0; i < words.size(); i++) block[i] = words[i];
}

void fake_iba_chip::send_write(unsigned int buf, uint32_t at, unsigned int size, uint64_t value) {
  send_state& s = send_[buf];
  if (at == 0) {
    EXPECT_EQ(size, 8u);
    s = send_state{};
    s.active = true;
    s.control = value;
    set_avail(buf, true, false);
    return;
  }
  ASSERT_TRUE(s.active) << "send buffer " << buf << " written before its control word";
  ASSERT_EQ(size, 4u);
  ASSERT_EQ(at, 8 + s.data.size()) << "send buffer written out of order";
  for (unsigned int i = 0; i < 4; i++) s.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  // Low control bits of 16 mean 17 words or 68 bytes; 8 of them are the control word, so the
  // packet completes at 60 data bytes.
  size_t words = (s.control & 0x7ff) + 1;  // control word included
  if (s.data.size() + 8 < 4 * words) return;
  sent.push_back({buf, s.control, s.data});
  s.active = false;
  if (hold_sends) held_.push_back(buf);
  else set_avail(buf, false, true);
}

void fake_iba_chip::release_sends() {
  for (unsigned int buf : held_) set_avail(buf, false, true);
  held_.clear();
}

bool fake_iba_chip::deliver(unsigned int ctx, const std::vector<uint8_t>& headers,
                            const std::vector<uint8_t>& payload, uint16_t error_flags,
                            int eager_index, int header_words) {
  if (!context_enabled(ctx)) return false;
  // An explicit index skips the posted-buffer check and leaves eager_next_ alone.
  uint32_t index = eager_index >= 0 ? static_cast<uint32_t>(eager_index) : eager_next_[ctx];
  uint64_t entry = eager_entry(ctx, index % eager_entries(ctx));
  if (eager_index < 0 && !(entry & EAGER_VALID)) return false;  // no buffer posted
  uint32_t head =
      static_cast<uint32_t>(reg(CTX_REGS + CTX_STRIDE * ctx + HDR_HEAD) & 0xffffffff) * 4 % QUEUE;
  uint32_t& tail = hdr_tail_[ctx];
  // A tail that would meet the head counts as full, so of the 8 entries (768 / 96) at most 7 are
  // in use.
  uint32_t next = (tail + ENTRY) % QUEUE;
  if (next == head) return false;  // header queue full
  fake_dma dma(*fn);
  if ((entry & EAGER_VALID) && !payload.empty()) {
    uint8_t* buf = dma.at((entry & (EAGER_VALID - 1)) * EAGER_SIZE);
    std::memcpy(buf, payload.data(), payload.size() < EAGER_SIZE ? payload.size() : EAGER_SIZE);
  }
  uint8_t* e = dma.at(reg(layout_.hdr_addr_reg + 8 * ctx)) + tail;
  std::memset(e, 0, ENTRY);
  // Headers are right-aligned against the flags: 40 bytes start at offset 48 and count as 10
  // words. Anything past 88 bytes is cut.
  size_t hl = headers.size() < FLAGS_AT ? headers.size() : FLAGS_AT;
  std::memcpy(e + FLAGS_AT - hl, headers.data(), hl);
  uint64_t words = header_words >= 0 ? static_cast<uint64_t>(header_words) : (hl + 3) / 4;
  uint64_t flags = uint64_t{index & 0xfff} << 16 | (payload.empty() ? 0 : 1ull << 31) |
                   (words & 0x7ff) << 36 | uint64_t{error_flags & 0x1ffu} << 55;
  zuvo::store_le64(e + FLAGS_AT, flags);
  tail = next;
  *dma.at<uint32_t>(reg(layout_.tail_addr_reg + 8 * ctx)) = next / 4;
  if (eager_index < 0) eager_next_[ctx] = (index + 1) % eager_entries(ctx);
  return true;
}

}  // namespace zuvo_test
