// An Atheros AR5210/AR5211/AR5212 802.11 MAC with its radio, for driver
// tests, written from the chip's register description: registers with
// reset values; the reset-control and power (sleep) handshakes; the
// revision registers and the radio revision read back through the
// analogue shift port; the EEPROM behind its access registers, holding an
// image in the card's layout; the RF bank words shifted into the radio
// (decoded to the tuned frequency); the transmit-power registers; the
// key cache; receive descriptors walked from the receive descriptor
// pointer and transmit descriptors from the queue's pointer, following
// their links; the interrupt status, mask and pending registers.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_pci.h"

namespace zuvo { struct net_device; struct pci_device; }

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_ar5xxx : public fake_io {
 public:
  struct model {
    uint16_t vendor = 0x168c, device = 0x0013;
    uint32_t srev = 0x79;          // MAC version 7, revision 9
    uint16_t phy_rev = 0x45;
    uint8_t radio_5ghz = 0x56;     // RF2413 family
    uint8_t radio_2ghz = 0;
    bool pcie = false;
  };
  fake_ar5xxx(fake_pci_bus& pci, fake_bus& hw);
  fake_ar5xxx(fake_pci_bus& pci, fake_bus& hw, const model& m);
  ~fake_ar5xxx() override;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;
  zuvo::net_device* bound_netdev(zuvo::pci_device* pci);

  model m;
  fake_pci_function* fn;
  fake_bus& hw;
  std::map<uint32_t, uint32_t> regs;
  uint32_t reg(uint32_t r) const;
  bool is5210() const { return m.device == 0x0207 || m.device == 0x0007; }

  // EEPROM (16-bit words).
  std::vector<uint16_t> eeprom = std::vector<uint16_t>(0x400, 0);
  bool eeprom_error = false, eeprom_silent = false;
  int eeprom_reads = 0;

  // Faults: a reset that never completes; a chip that never wakes; a
  // register whose bits do not hold (register test); receive DMA that
  // never stops; a queue that never drains; a card that is gone.
  bool reset_stuck = false, never_wakes = false, rx_stop_stuck = false, tx_stuck = false;
  uint32_t stuck_reg = 0, stuck_mask = 0;
  bool removed = false;
  int resets = 0;
  // The noise floor the PHY reports (dBm); the interrupt causes the chip
  // raises of its own (fatal error, overrun).
  int noise_floor = -100;
  int noise_floor_runs = 0;   // noise-floor measurements started
  void raise_interrupt(uint32_t bits) { raise(bits); }

  // Radio: words written to the analogue shift registers, in order.
  std::vector<std::pair<uint32_t, uint32_t>> rf_writes;
  // The frequency the synthesizer was programmed for (MHz), 0 when none;
  // for the RF5111 also the channel flag it was given.
  int tuned_freq = 0;
  uint32_t rf5111_flag = 0;
  int tuned_channel() const;

  // Transmit: frames put on the air (802.11, without FCS).
  struct tx_record {
    bytes frame;
    uint32_t power;   // descriptor power field
    uint32_t rate;    // series-0 rate code
    uint32_t tries;
    uint32_t ctl[4];   // the control words as the chip read them
  };
  std::vector<tx_record> sent;
  int tx_bad_length = 0;
  uint32_t tx_status_bits = 1;   // st0 of completions: bit 0 sent, bit 1 excessive retries
  uint32_t tx_long_retries = 0;

  // Receive: fills the descriptor the chip is at with the frame and its
  // FCS; false when reception is off or no descriptor is programmed.
  // `length` overrides the reported length; `st1_extra` ors error bits.
  bool deliver(const bytes& frame, uint8_t rate_code = 0x0B, int8_t rssi = 30, int length = -1,
               uint32_t st1_extra = 0);
  int rx_delivered = 0;

  static constexpr uint64_t MMIO = 0xfe000000;

 private:
  void reset_chip();
  void tx_walk();
  void raise(uint32_t bits);
  uint32_t rx_cur_ = 0;
  uint32_t tx_cur_ = 0, tx_last_ = 0;
  uint32_t isr_ = 0;
  uint32_t radio_band_ = 0;
  int shift_writes_ = 0;
  fake_dma dma_;
};

// A valid EEPROM image in the card's layout (version 0x5002, RF2413
// calibration layout for 802.11b/g): the station address, header, mode
// blocks, calibration piers for the power-detector gains of `x_gain`
// (bit n: gain n), target powers and a band-edge table for 802.11g.
void fake_ar5xxx_eeprom(fake_ar5xxx& d, const uint8_t mac[6], uint16_t x_gain = 0x4);
// The same card with RF5112-layout calibration: two gains (0 and 3), five
// words a pier from word 0x150, the first gain covering the higher powers.
void fake_ar5xxx_eeprom_rf5112(fake_ar5xxx& d, const uint8_t mac[6]);

}  // namespace zuvo_test
