// A register-level Intel 10-gigabit virtual function and, behind its
// mailbox, the physical function's side of the protocol: the buffer lock,
// request and acknowledge bits, the reset, MAC address, API, frame size,
// multicast and queue messages, and a physical function that refuses,
// answers another type, acknowledges without replying, never answers or is
// resetting. Queue 0 of eight moves frames: advanced transmit descriptors,
// legacy receive descriptors.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_ixq.h"

namespace zuvo_test {

class fake_intel_10g_vf {
 public:
  fake_intel_10g_vf(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x10ed);
  ~fake_intel_10g_vf();

  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"10g-vf"};
  fake_dma dma;
  fake_ixq rxq{regs, dma, 0x1000};
  fake_ixq txq{regs, dma, 0x2000};

  // The physical function.
  enum class pf_mode { answers, silent, acks_only, never_locks };
  pf_mode mode = pf_mode::answers;
  uint8_t pf_mac[6] = {0x02, 0x09, 0xc0, 0x01, 0x02, 0x03};  // given at reset
  bool pf_resetting = false;       // reset in progress shows in the control register
  std::vector<uint32_t> refused;   // message types answered with a refusal
  std::vector<uint32_t> mistyped;  // message types answered with another type
  uint32_t port_vlan = 0;
  bool link = true;

  // What the physical function learnt.
  bool clear_to_send = false;      // a reset message since the last function reset
  uint8_t mac[6] = {};             // the function's receive filter address
  uint32_t max_frame = 1518;
  uint32_t api = 1;
  std::vector<uint32_t> requests;  // message types received, in order
  int vf_resets = 0;
  int acks = 0;  // messages of the physical function the function acknowledged
  int filtered = 0;
  std::vector<bytes> sent;

  static constexpr uint64_t BAR_ADDR = 0xfe900000;

  bool deliver(const bytes& frame, uint8_t errors = 0, int length_override = -1);
  // An unsolicited message from the physical function (it raises the
  // mailbox cause).
  void pf_send(uint32_t word0);
  // The physical function's mailbox message memory, as last written.
  uint32_t mem(unsigned word) { return static_cast<uint32_t>(regs.value(0x200 + 4 * word)); }

 private:
  uint32_t ctrl_bits = 0;  // request, acknowledge, lock: what the function wrote and holds
  uint32_t pf_bits = 0;    // message present, acknowledged, reset done: read clears them
  void power_on();
  void function_reset();
  void mailbox_write(uint32_t v);
  uint32_t mailbox_read();
  void pf_answer();
  void tx_kick();
  void raise_queue(unsigned shift);
};

}  // namespace zuvo_test
