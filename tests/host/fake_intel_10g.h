// A register-level Intel 10-gigabit controller for driver tests: the
// registers the driver uses with their reset values, receive addresses
// reloaded from the NVM at every device reset, the extended interrupt cause
// routed through the vector allocation, the receive filter, the CRC strip,
// and DMA engines over one transmit and one receive queue.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_ixq.h"

namespace zuvo_test {

class fake_intel_10g {
 public:
  fake_intel_10g(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x10fb);
  ~fake_intel_10g();

  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"10g"};
  fake_dma dma;
  fake_ixq rxq{regs, dma, 0x1000};
  fake_ixq txq{regs, dma, 0x6000};

  // The NVM's receive address 0 of each bank, loaded at reset (low, high).
  uint32_t nvm_ra[2][2] = {{0x00005452u | 0x12u << 16 | 0x34u << 24, 0x5678}, {0, 0}};
  bool link = true;
  int device_resets = 0;
  int filtered = 0;  // frames the receive filter dropped
  std::vector<bytes> sent;

  static constexpr uint64_t BAR_ADDR = 0xfe800000;

  // The MAC address the first bank holds after reset.
  bytes nvm_mac() const;
  // A frame from the wire (the device appends its FCS); false when no
  // receive descriptor is posted. `length_override` is what the descriptor
  // then reports.
  bool deliver(const bytes& frame, uint8_t errors = 0, int length_override = -1);
  // Drops the link and raises the link-change cause.
  void set_link(bool up);
  void raise(uint32_t cause) { regs.value(0x800) |= cause; }

 private:
  void power_on();
  void load_nvm();
  void tx_kick();
  // The cause of a queue's vector allocation entry (8 bits at `shift`).
  void raise_queue(unsigned shift);
  bool accepts(const bytes& frame);
};

}  // namespace zuvo_test
