// A register-level Winbond W89C840 controller for driver tests: a software
// reset in the bus configuration register, transmit and receive start
// demands, network configuration starting and stopping the engines (bit 13
// transmit, bit 1 receive), the station address as six byte registers, a
// 93C46 EEPROM and clause-22 PHYs on the lines of the EEPROM/MII register
// (MII data in is the line as latched at the last rising clock edge), and
// engines that walk 16-byte descriptors from the ring addresses, back to
// the start after a descriptor marked end of ring. A frame longer than a
// receive buffer spans descriptors (first and last marks).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_w89c840 {
 public:
  fake_w89c840(fake_pci_bus& pci, fake_bus& hw, uint16_t vendor = 0x1050, uint16_t device = 0x0840);
  ~fake_w89c840();

  static constexpr uint16_t IO_BASE = 0xc600;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"w89c840"};
  fake_dma dma;
  threewire_eeprom eeprom{6, 64};
  mdio_phys phys;
  uint8_t mac[6] = {0x00, 0x80, 0x48, 0x5a, 0x6b, 0x7c};

  // Fault knobs.
  bool tx_hold = false;  // the transmitter keeps its descriptors

  int resets = 0;
  std::vector<bytes> sent;
  uint16_t* phy(unsigned int addr = 1) { return phys.phys[addr].regs; }
  bytes station() const;

  bool rx_on() const;
  bool tx_on() const;
  // Writes a frame (with a 4-byte CRC added) at the receive position,
  // spanning descriptors when it is longer than a buffer; false when the
  // receiver is off or no descriptor is the chip's. `status_bits` are ORed
  // into the (last) status, `length_override` replaces its length.
  bool deliver(const bytes& frame, uint32_t status_bits = 0, int length_override = -1);

 private:
  void transmit();
  void lines(uint32_t v);
  uint32_t lines_read();
  uint32_t next(uint32_t at, uint32_t ring) const;
  uint32_t lines_ = 0;
  bool mii_latched_ = true;
  uint32_t tx_at_ = 0, rx_at_ = 0;
};

}  // namespace zuvo_test
