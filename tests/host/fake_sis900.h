// A register-level SiS 900/7016 controller for driver tests: the command
// register (self-clearing resets that report completion in the interrupt
// status, which clears on reading; an address reload from the EEPROM into
// the receive filter; transmit and receive enables and disables, disable
// winning), the receive filter memory behind its control and data
// registers, a 93C46 EEPROM and clause-22 PHYs on the lines of the access
// register with the EEPROM request/grant handshake of the chipset parts,
// and transmit and receive engines that follow the descriptor pointers and
// the descriptors' links. A receiver that meets a descriptor the host still
// holds stops until it is enabled again.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_sis900 {
 public:
  fake_sis900(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x0900, uint8_t revision = 0x02);
  ~fake_sis900();

  static constexpr uint16_t IO_BASE = 0xc400;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"sis900"};
  fake_dma dma;
  threewire_eeprom eeprom{6, 64};
  mdio_phys phys;
  uint8_t mac[6] = {0x00, 0x07, 0x95, 0x1a, 0x2b, 0x3c};
  uint16_t filter[32] = {};  // 0-2 station address, 4 and up multicast hash

  // Model options and fault knobs.
  bool edb_master = false;     // configuration bit 13
  bool reset_hangs = false;    // resets never report completion
  int grant_after = 3;         // access-register reads before the EEPROM is granted; -1 never
  bool tx_hold = false;        // the transmitter keeps its descriptor
  uint32_t tx_error = 0;       // status bits the transmitter reports

  int resets = 0;
  int reloads = 0;
  std::vector<bytes> sent;
  uint16_t* phy(unsigned int addr = 1) { return phys.phys[addr].regs; }

  bool rx_on() const { return rx_on_; }
  bool mear_granted() const { return granted_; }
  // Writes a frame (with a 4-byte CRC added) to the current receive
  // descriptor; false when the receiver is stopped or the descriptor is the
  // host's. `size_override` replaces the size the status reports.
  bool deliver(const bytes& frame, uint32_t error_bits = 0, int size_override = -1);

 private:
  void command(uint32_t v);
  void transmit();
  void mear(uint32_t v);
  uint32_t mear_read();
  uint32_t mear_ = 0;
  bool granted_ = false, requested_ = false;
  int grant_reads_ = 0;
  bool rx_on_ = false, rx_idle_ = false, tx_on_ = false;
  uint32_t rx_current_ = 0;
  uint32_t rev84_ = 0;
};

}  // namespace zuvo_test
