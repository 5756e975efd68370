// A register-level IP1000A controller for driver tests: the registers of
// its 512-byte window with a reset and an EEPROM read command that finish
// after a few reads (or never), a 32-word EEPROM, clause-22 PHYs bit-bashed
// through the PHY control byte (whose top bits report the link), the
// interrupt status with its acknowledgements, and transmit and receive
// engines that start at the ring addresses the driver programmed and
// follow each descriptor's next pointer, handing descriptors back with
// their done bit.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_ip1000a {
 public:
  explicit fake_ip1000a(fake_pci_bus& pci, fake_bus& hw, bool gigabit = true);
  ~fake_ip1000a();

  static constexpr uint64_t BAR_ADDR = 0xfeba0000;
  static constexpr unsigned int PHY_ADDRESS = 1;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"ip1000a"};
  fake_dma dma;
  mdio_phys phys;
  bool gigabit;
  uint16_t eeprom[32] = {};

  // Fault knobs.
  bool reset_stuck = false;   // the reset busy bit never clears
  bool eeprom_stuck = false;  // the EEPROM read never finishes
  bool tx_hold = false;       // transmit descriptors wait for send_held()

  int resets = 0;
  std::vector<bytes> sent;

  // Writes a frame into the current receive descriptor; false when the
  // receiver is off or the descriptor is not the controller's.
  // `length_override` replaces the reported length.
  bool deliver(const bytes& frame, uint8_t errors = 0, int length_override = -1);
  void set_link(bool up);
  void send_held();
  bool running() const;
  uint16_t* phy() { return phys.phys[PHY_ADDRESS].regs; }

 private:
  void power_on();
  void reset();
  void transmit();
  uint64_t list(uint32_t reg);
  bool link_ = true;
  uint64_t tx_current_ = 0, rx_current_ = 0;
  int reset_reads_ = 0, eeprom_reads_ = 0;
};

}  // namespace zuvo_test
