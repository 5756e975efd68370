// A register-level Davicom DM910x controller for driver tests: the CSRs at
// their port offsets (a software reset in CSR0, poll demands, operation
// mode starting and stopping the engines), a 93C46 serial ROM and
// clause-22 PHYs on the lines of CSR9 (the ROM while CSR9 selects it, the
// MII management lines otherwise), and chained transmit and receive
// descriptor rings walked from CSR3/CSR4 by their next-descriptor words;
// setup frames are taken apart from frames for the wire. The DM9132 also
// has its PHY's registers as 16-bit ports at I/O + 0x80 + 4r.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_davicom {
 public:
  fake_davicom(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x9102);
  ~fake_davicom();

  static constexpr uint16_t IO_BASE = 0xc300;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"davicom"};
  fake_dma dma;
  threewire_eeprom srom{6, 64};
  mdio_phys phys;
  uint8_t mac[6] = {0x00, 0x60, 0x6e, 0x91, 0x02, 0x03};

  // Fault knobs.
  bool tx_hold = false;  // transmit descriptors stay the controller's
  bool rx_fragment = false;  // received frames lack the first and last bits

  int resets = 0;
  std::vector<bytes> sent;
  std::vector<bytes> setup_frames;
  uint16_t* phy() { return phys.phys[1].regs; }

  bool rx_on() const;
  // Writes a frame (with a 4-byte CRC added) into the current receive
  // descriptor; false when the receiver is off or the descriptor is not
  // the controller's.
  bool deliver(const bytes& frame, bool error = false, int length_override = -1);

 private:
  void transmit();
  void csr9(uint32_t v);
  uint32_t csr9_read();
  uint32_t tx_current_ = 0, rx_current_ = 0;
  uint32_t csr9_ = 0;
};

}  // namespace zuvo_test
