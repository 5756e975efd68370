// A register-level jme controller for driver tests: the MAC's registers, a
// software reset through the host control register, the address reloaded
// from an EEPROM, a PHY at address 1 behind the serial management register
// (power-down, reset and autonegotiation, the resolved link word and link
// events), the transmit ring walked from the base and next-descriptor
// address the driver programmed when the queue is started, and the receive
// ring filled in the write-back layout while receive is enabled.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_jme {
 public:
  struct options {
    uint16_t device = 0x250;
    uint8_t revision = 0x12;
    uint8_t pcie_byte = 0x10;  // configuration byte 0x59
    bool eeprom = true;
    uint16_t speed = 1000;
    bool full_duplex = true;
  };
  fake_jme(fake_pci_bus& pci, fake_bus& hw, options o);
  fake_jme(fake_pci_bus& pci, fake_bus& hw) : fake_jme(pci, hw, options{}) {}
  ~fake_jme();

  static constexpr uint64_t BAR_ADDR = 0xfe900000;
  options opt;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"jme"};
  fake_dma dma;
  uint8_t eeprom_mac[6] = {0x00, 0x1b, 0x8c, 0x01, 0x02, 0x03};

  uint16_t phy[32] = {};
  bool cable = true;
  bool autoneg_done = false;
  void set_link(bool up);
  bool link_on() const { return cable && autoneg_done && !(phy[0] & 0x800); }

  // Fault knobs.
  bool reload_stuck = false;  // the address reload never ends
  bool gone = false;          // reads of the event register give all ones
  bool tx_error = false;      // transmit descriptors come back with an error bit

  int mac_resets = 0;
  uint32_t int_enabled = 0;
  std::vector<bytes> sent;
  unsigned int rx_index = 0, tx_index = 0;

  struct rx_fault {
    uint8_t errors = 0;
    uint8_t count = 1;
    int length = -1;
  };
  // Takes a frame into the next receive descriptor; false (and a
  // receive-empty event) when the controller does not own it.
  bool deliver(const bytes& frame, rx_fault f);
  bool deliver(const bytes& frame) { return deliver(frame, rx_fault{}); }
  bool rx_running() { return regs.value(0x020) & 1; }
  uint32_t events() { return static_cast<uint32_t>(regs.value(0x820)); }

 private:
  void define_registers();
  void transmit();
  uint16_t phy_read(unsigned int reg);
  void phy_write(unsigned int reg, uint16_t v);
  uint8_t* at(uint32_t address) { return dma.at<uint8_t>(address); }
};

}  // namespace zuvo_test
