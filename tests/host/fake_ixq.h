// One queue of an Intel 10-gigabit controller or virtual function, as the
// device walks it: the queue's register block (address, length in bytes,
// head, tail, control with its enable bit) and 16-byte descriptors in host
// memory. Transmit takes legacy or advanced data descriptors; receive fills
// legacy descriptors.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

struct fake_ixq {
  fake_register_file& regs;
  fake_dma& dma;
  uint32_t block;
  bool stuck = false;  // the enable bit never clears

  fake_ixq(fake_register_file& r, fake_dma& d, uint32_t b) : regs(r), dma(d), block(b) {}
  // The queue's registers with their reset values.
  void define();
  bool enabled() { return regs.value(block + 0x28) & 0x02000000; }
  uint32_t count() { return static_cast<uint32_t>(regs.value(block + 0x08)) / 16; }
  uint64_t base() { return regs.value(block) | regs.value(block + 4) << 32; }
  // Descriptors handed to the device and not yet taken.
  uint32_t pending();
  // Transmits every descriptor from head to tail; each frame goes to `out`.
  // Returns how many were sent. Descriptor bits the device acts on are
  // checked (end of packet, insert FCS, report status; the advanced type).
  int transmit(bool advanced, std::vector<bytes>& out);
  // Fills the descriptor at head with `data` (at most `buf_len` bytes, the
  // device's buffer size); `length` is what the descriptor reports.
  // False when no descriptor is posted.
  bool receive(const bytes& data, size_t buf_len, uint16_t length, uint8_t errors);
};

}  // namespace zuvo_test
