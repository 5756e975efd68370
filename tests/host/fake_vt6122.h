// A register-level VIA VT6122 controller for driver tests: set and clear
// command registers, the software reset and the EEPROM reload (which loads
// the station address) clearing their bits when done, a PHY behind the MII
// registers that answers only while automatic polling is stopped, the link
// in the PHY status register and its changes in the interrupt status, a
// receive engine that takes only descriptors it was given credit for, and
// a transmit queue woken by its control register, both walked from the
// ring addresses and sizes written.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_vt6122 : public fake_io {
 public:
  fake_vt6122(fake_pci_bus& pci, fake_bus& hw);
  ~fake_vt6122() override;

  static constexpr uint64_t MMIO_BASE = 0xfebe0000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  uint8_t regs[256] = {};
  uint8_t eeprom_mac[6] = {0x00, 0x40, 0x63, 0x61, 0x22, 0x01};
  uint16_t phy[32] = {};

  // Fault knobs.
  bool reset_stuck = false;
  bool reload_stuck = false;
  bool mdio_stuck = false;     // MII commands never complete
  bool tx_error = false;       // frames go out with the error bit
  bool tx_hold = false;        // the transmit queue waits for send_held()
  bool link_up = true;

  int resets = 0, reloads = 0, credit_total = 0;
  unsigned int credit = 0;  // receive descriptors the controller may fill
  std::vector<bytes> sent;

  // Takes a frame (the check sequence is added) into the next receive
  // descriptor; false when there is no credit or the descriptor is not
  // owned. `errors` sets error bits 1-5, `length` overrides the length.
  bool deliver(const bytes& frame, uint32_t errors = 0, int length = -1);
  void send_held();
  void set_link(bool up);
  bool running() const;
  uint32_t reg32(unsigned int off) const;
  uint16_t reg16(unsigned int off) const;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void write8(unsigned int off, uint8_t v);
  void soft_reset();
  void transmit();
  uint8_t* at(uint32_t address) { return dma.at<uint8_t>(address); }

  uint8_t cr0_ = 0;
  bool autopoll_ = true;
  int reset_reads_ = 0, reload_reads_ = 0, mii_reads_ = 0, poll_reads_ = 0;
  unsigned int tx_index_ = 0, rx_index_ = 0;
};

}  // namespace zuvo_test
