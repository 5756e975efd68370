// A register-level Realtek controller for driver tests, in any of its three
// register models: the registers the driver uses, a three-wire EEPROM behind
// the EEPROM control register, a PHY behind the PHY access register, the
// four 8139 transmit slots and receive ring buffer, and the transmit and
// receive descriptor rings.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_realtek {
 public:
  enum class model { rtl8139, cplus, rtl8169 };
  fake_realtek(fake_pci_bus& pci, fake_bus& hw, model m, uint16_t vendor = 0x10ec,
               uint16_t device = 0x8139);
  ~fake_realtek();

  model kind;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"rtl"};
  fake_dma dma;

  uint8_t id_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};  // ID registers
  std::vector<uint16_t> eeprom = std::vector<uint16_t>(128, 0xffff);
  bool big_eeprom = false;  // 93C56: receive configuration bit 6
  bool config1_vpd = false;
  bool link = true;
  bool reset_stuck = false;
  bool phy_silent = false;
  int resets = 0;
  uint16_t phy[32] = {};
  std::vector<int> phy_writes;  // register numbers in order
  std::vector<bytes> sent;

  static constexpr uint64_t BAR_ADDR = 0xfebd0000;

  // Puts the signature and a station address into the EEPROM.
  void eeprom_mac(const uint8_t m[6]);
  // 8139 mode: writes a frame (with a 4-byte CRC added) into the receive
  // ring buffer; `length_override` replaces the header's length.
  bool deliver_buffer(const bytes& frame, bool ok = true, int length_override = -1);
  uint32_t write_offset = 0;  // of the receive ring buffer
  uint32_t read_offset() const;
  // Descriptor modes: fills the next receive descriptor the chip owns.
  bool deliver_ring(const bytes& frame, bool error = false, int length_override = -1);
  int rx_posted();
  void raise(uint16_t status) { regs.value(0x3e) |= status; }

 private:
  void power_on();
  void eeprom_clock(uint8_t value);
  void transmit_ring();
  uint64_t reg64(uint32_t lo) { return regs.value(lo) | regs.value(lo + 4) << 32; }
  uint8_t ee_last = 0;
  uint32_t ee_bits = 0, ee_count = 0, ee_word = 0, ee_addr = 0;
  int ee_out = -1;  // data bits left to shift out, -1 when not reading
  uint32_t tx_index = 0, rx_index = 0;
};

}  // namespace zuvo_test
