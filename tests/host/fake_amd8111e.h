// A register-level AMD 8111 Ethernet controller for driver tests: the
// registers of its window (command 0 with its per-byte set/clear value
// bits, link status, interrupt status written back to acknowledge), PHYs
// behind the PHY access register that answer after a busy period (or flag
// an error for an absent address), the station address bytes, and
// transmit and receive engines that walk the rings at the addresses and
// lengths the driver programmed. The transmit engine runs on a transmit
// demand; the receive engine suspends at a descriptor it does not own
// until a receive demand.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_amd8111e {
 public:
  fake_amd8111e(fake_pci_bus& pci, fake_bus& hw);
  ~fake_amd8111e();

  static constexpr uint64_t BAR_ADDR = 0xfeb80000;
  static constexpr uint32_t BAR_SIZE = 0x1000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"amd8111e"};
  fake_dma dma;
  uint8_t mac[6] = {0x00, 0x0c, 0x87, 0x44, 0x55, 0x66};
  std::map<unsigned int, std::vector<uint16_t>> phys;  // address -> 32 registers

  // Link as the status register reports it.
  bool link = true, full_duplex = true, speed_100 = true;
  // Fault knobs.
  bool phy_stuck = false;  // the PHY access register stays busy
  bool tx_hold = false;    // transmit descriptors wait for send_held()

  std::vector<bytes> sent;
  std::vector<unsigned int> phy_reads;  // addresses in order

  bool running() const;
  // Writes a frame (padded to 60 bytes as on the wire, and with a 4-byte
  // CRC added) into the current receive
  // descriptor; false when stopped, suspended or the descriptor is not
  // the controller's. `length_override` replaces the message length and
  // `flags` the start/end/error bits.
  bool deliver(const bytes& frame, int length_override = -1, int flags = 0x0300);
  void send_held();

 private:
  void command0(uint32_t v);
  void transmit();
  uint32_t cmd0_ = 0;
  unsigned int tx_index_ = 0, rx_index_ = 0;
  bool rx_suspended_ = false;
  int phy_busy_reads_ = 0;
};

}  // namespace zuvo_test
