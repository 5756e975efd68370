// A register-level Intel 82576 or I350 virtual function and, behind its
// mailbox, the physical function's side: the buffer lock, request and
// acknowledge bits, self-clearing indications, the function reset (reset in
// progress, then reset done), the reset, MAC address and frame-size
// messages, and a physical function that refuses, never acknowledges, or
// never finishes the reset. One transmit and one receive queue of advanced
// descriptors.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_intel_gig_vf {
 public:
  fake_intel_gig_vf(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x10ca);
  ~fake_intel_gig_vf();

  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"gig-vf"};
  fake_dma dma;

  // The physical function.
  uint8_t pf_mac[6] = {0x02, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};  // given at reset
  bool pf_silent = false;       // never acknowledges
  bool never_locks = false;     // the buffer lock is never granted
  int reset_reads = 2;          // reads that show the reset in progress
  bool reset_stuck = false;     // the reset never finishes
  std::vector<uint32_t> refused;

  // What it learnt.
  bool clear_to_send = false;
  uint8_t mac[6] = {};
  uint32_t max_frame = 1518;
  std::vector<uint32_t> requests;  // message types, in order
  int vf_resets = 0;
  int filtered = 0;
  std::vector<bytes> sent;

  static constexpr uint64_t BAR_ADDR = 0xfea00000;

  // Descriptors handed to the device and not yet used.
  uint32_t rx_pending();
  uint32_t tx_pending();
  bool deliver(const bytes& frame, uint32_t errors = 0, int length_override = -1);
  // Transmits what the ring holds (also done at every tail write when
  // tx_engine is set).
  void process_tx();
  bool tx_engine = true;
  uint32_t mailbox_reads = 0;
  // Indications the physical function raises by itself (message present,
  // reset in progress or done): shown at the next read only.
  void pf_raise(uint32_t bits) { pf_bits |= bits; }

 private:
  bool lock = false;
  uint32_t pf_bits = 0;  // message present, acknowledged, reset done: read clears them
  int resetting = 0;     // reads left that show the reset in progress
  void power_on();
  void function_reset();
  void mailbox_write(uint32_t v);
  uint32_t mailbox_read();
  void pf_answer();
};

}  // namespace zuvo_test
