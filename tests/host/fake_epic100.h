// A register-level SMC EPIC/100 controller for driver tests: its port
// registers (general control with the reset, command, interrupt status
// written back to acknowledge, station address and multicast words), PHYs
// behind the MII control and data registers that answer after a busy
// period (or never), and transmit and receive engines that start at the
// ring addresses the driver programmed and follow each descriptor's next
// pointer. The transmit engine runs on a "transmit queued" command.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_epic100 {
 public:
  fake_epic100(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x0005);
  ~fake_epic100();

  static constexpr uint16_t IO_BASE = 0xc200;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"epic100"};
  fake_dma dma;
  uint8_t mac[6] = {0x00, 0xe0, 0x29, 0x0a, 0x0b, 0x0c};
  std::map<unsigned int, std::vector<uint16_t>> phys;  // address -> 32 registers

  // Fault knobs.
  bool mii_stuck = false;  // MII reads never finish
  bool tx_hold = false;    // transmit descriptors wait for send_held()

  int resets = 0;
  std::vector<bytes> sent;
  std::vector<uint32_t> tx_controls;  // the control word of every frame sent

  bool rx_on() const { return rx_on_; }
  // Writes a frame (padded to 60 bytes as on the wire, with a 4-byte CRC
  // added) into the current receive descriptor; false when the receiver
  // is off or the descriptor is not the controller's. `status_bits` are
  // ored into the status, `length_override` replaces its length.
  bool deliver(const bytes& frame, uint32_t status_bits = 0, int length_override = -1);
  void send_held();

 private:
  void reset();
  void transmit();
  bool rx_on_ = false;
  uint32_t tx_current_ = 0, rx_current_ = 0;
  int mii_reads_ = 0;
};

}  // namespace zuvo_test
