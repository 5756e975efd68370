// A Realtek RTL8180/RTL8185 802.11 controller for driver tests, written from
// the chip's register description: the I/O register window, a three-wire
// EEPROM behind the EEPROM command register, the baseband (PHY) access
// port, the serial RF port and the RTL8225 three-wire pins (writes decoded
// as the radio sees them), and the receive and transmit descriptor rings
// walked from the ring addresses the driver programmed.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"
#include "tests/host/fake_pci.h"

namespace zuvo { struct net_device; struct pci_device; }

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_rtl818x : public fake_io {
 public:
  // `hwrev`: the transmit configuration's revision field (bits 25-27).
  fake_rtl818x(fake_pci_bus& pci, fake_bus& hw, bool r8185, uint8_t rf_id,
               uint16_t vendor = 0, uint16_t device = 0);
  ~fake_rtl818x() override;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;
  zuvo::net_device* bound_netdev(zuvo::pci_device* pci);

  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  uint8_t regs[256] = {};
  threewire_eeprom eeprom{6, 64};
  bool big_eeprom = false;
  uint32_t hwrev;
  bool reset_stuck = false;
  int resets = 0;

  // Baseband writes (address, data) as the PHY port latched them.
  std::vector<std::pair<uint8_t, uint32_t>> phy_writes;
  // Words on the serial RF port (GRF5101, MAX2820, SA2400).
  std::vector<uint32_t> rf_words;
  // RTL8225 register writes (address, 12-bit data) decoded from the pins.
  std::vector<std::pair<uint8_t, uint16_t>> rf8225_writes;

  struct tx_record {
    bytes frame;
    uint32_t flags;
    uint16_t plcp_len;
    uint16_t rts_duration;
    uint8_t retry_limit;
  };
  std::vector<tx_record> sent;
  // Transmit descriptors refused for a length past what they describe.
  int tx_bad_length = 0;
  // RTL8185 descriptors that leave out the no-hardware-encryption bit: the
  // chip would encrypt them itself with keys nobody gave it.
  int tx_hw_encrypt = 0;
  // Completion flags bits the chip reports besides ownership (bit 15 = sent).
  uint32_t tx_status = 0x8000;

  // Fills the next receive descriptor the chip owns; false when none is.
  // `extra` ors error bits into the returned flags; `length` overrides the
  // reported length.
  bool deliver(const bytes& frame, uint8_t rate_idx = 3, uint8_t signal = 40,
               uint32_t extra = 0, int length = -1);

  // The channel the radio is tuned to, 0 when none: the RTL8225's register
  // 7, or the GRF5101's register 0x0b.
  int tuned_channel = 0;
  // Appends the frame check sequence the chip hands up with every frame.
  static bytes with_fcs(const bytes& frame);

  static constexpr uint16_t IO_BASE = 0xc000;

  uint32_t r32(unsigned o) const;
  void w32(unsigned o, uint32_t v);

 private:
  void transmit();
  void pins(uint16_t v);
  void grf5101_word(uint32_t w);
  unsigned rx_idx_ = 0, tx_idx_ = 0;
  uint16_t rf_lo_ = 0;
  uint16_t pins_prev_ = 0x4;
  bool pins_active_ = false;
  uint32_t pins_shift_ = 0;
  int pins_bits_ = 0;
};

// Writes a valid EEPROM image: RF chip id, station address, per-channel
// CCK (and OFDM) power, carrier-sense threshold, analog parameters.
void fake_rtl818x_eeprom(fake_rtl818x& d, uint8_t rf_id, const uint8_t mac[6],
                         const uint8_t cck[14], const uint8_t ofdm[14]);

}  // namespace zuvo_test
