// An Atheros AR5416/AR9xxx 802.11 adapter for driver tests, one model per
// MAC generation (AR5416, AR5418, AR9160, AR9280, AR9285, AR9287 of the
// AR9002 path; AR9300 of the AR9003 path), written from the chip's register
// description: the separate radio's bank loads, the
// register window with the identification register, the RTC reset and
// power handshakes, the PLL, the calibration EEPROM behind its access
// registers (an image in the chip's layout with its checksum; on the AR9300
// a chain of compressed blocks at the top of the EEPROM or OTP),
// self-clearing baseband calibration bits, the AR9300 transmit IQ
// calibration with its measurements, the synthesiser from which the
// tuned channel is read back, the layered interrupt status with its
// read-and-clear copies, the receive and transmit descriptor chains walked
// from the addresses the driver programmed, and the AR9003 transmit status
// ring. Register writes are logged so that tests can hold them against the
// initial-value tables.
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

class fake_ar9xxx : public fake_io {
 public:
  // AR5418 and AR9160 are AR5416's PCIe and later relatives with the same
  // separate radio.
  enum chip { AR5416, AR9280, AR9285, AR9287, AR9300, AR5418, AR9160 };

  fake_ar9xxx(fake_pci_bus& pci, fake_bus& hw, chip c = AR9285);
  ~fake_ar9xxx() override;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;
  zuvo::net_device* bound_netdev(zuvo::pci_device* pci);

  static constexpr uint64_t MMIO_BASE = 0xfe800000;
  static constexpr uint32_t WINDOW = 0x20000;

  chip kind;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  std::map<uint32_t, uint32_t> regs;
  uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};

  // The calibration EEPROM: 16-bit words as the access registers read
  // them. Built for the chip's layout by the constructor; tests may edit
  // it and call seal() to make the checksum right again.
  std::vector<uint16_t> eeprom;
  unsigned image_start = 0, image_words = 0;  // where the layout's image lies
  void seal();
  // AR9300: the block chain, byte-addressed from the top down, in the
  // EEPROM (or, with `use_otp`, in the OTP memory behind its registers).
  // Two patch blocks are built against the maker's template of version
  // `ar9300_template`: MAC address, chain masks, operating modes, the
  // miscellaneous byte and the 2 GHz calibration pier measurements.
  std::vector<uint8_t> otp;
  bool use_otp = false;
  void build_ar9300_blocks(std::vector<uint8_t>& mem, unsigned top);
  void set_mem_byte(unsigned addr, uint8_t v);
  uint8_t mem_byte(unsigned addr) const;
  bool ar9003() const { return kind == AR9300; }
  // The chips whose radio is a separate chip loaded bank by bank through
  // the analog registers.
  bool ar5008() const { return kind == AR5416 || kind == AR5418 || kind == AR9160; }
  // AR9300 EEPROM: TX and RX chain masks and the miscellaneous byte (bit 3:
  // chain-mask reduction) the block chain patches in; set before the
  // driver reads the EEPROM, then rebuild_ar9300_blocks().
  uint8_t ar9300_chainmask = 0, ar9300_misc = 0;
  uint8_t ar9300_template = 2;
  // The board's measurements per chain and 2 GHz calibration pier (the
  // pier frequencies are the template's): reference power correction (s8)
  // and temperature.
  int8_t ar9300_pier_power[3][3] = {{4, 9, -3}, {5, 10, -2}, {6, 11, -1}};
  uint8_t ar9300_pier_temp[3][3] = {{120, 131, 142}, {121, 132, 143}, {122, 133, 144}};
  void rebuild_ar9300_blocks();
  unsigned ts_entries_done = 0;  // TX status ring entries written
  // Byte `off` of the image (little-endian words).
  void set_image_byte(unsigned off, uint8_t v);
  uint8_t image_byte(unsigned off) const;

  // Fault knobs.
  bool reset_stuck = false;    // RTC reset control never clears
  bool rtc_never_on = false;   // the RTC never reports "on"
  bool eeprom_stuck = false;   // EEPROM access stays busy
  bool cal_stuck = false;      // baseband calibrations never finish
  bool rf_bus_denied = false;  // the RF bus request is never granted
  bool tx_hold = false;        // transmit descriptors wait for send_held()
  uint32_t tx_status1 = 1;     // status word 1 of completed frames (bit 0: acked)
  uint32_t ts_vendor = 0x168c; // vendor id the AR9003 status entries carry

  // What went on the air (802.11 frames without FCS) and what the driver
  // programmed.
  std::vector<bytes> sent;
  std::vector<uint32_t> pll_writes;
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // every register write
  // The separate radio's serial loads: every write to the analog register
  // window (0x9880-0x98ff), in order.
  std::vector<std::pair<uint32_t, uint32_t>> analog;

  // AR9300 transmit IQ calibration: a start (bit 0 of 0xa640) finishes at
  // once with `txiq_gains` gain measurements per TX chain, each twelve
  // 12-bit fields (m00 p00 q00 m01 p01 q01 m10 p10 q10 m11 p11 q11) placed
  // in the chain's channel-information memory; `txiq_failed` sets the
  // status registers' failure bit.
  unsigned txiq_gains = 3;
  bool txiq_failed = false;
  int txiq_meas[3][12] = {{100, 1000, 20, 90, 1000, 40, 110, 1000, 10, 95, 1000, 30},
                          {60, 900, 30, 100, 950, 20, 70, 980, 25, 110, 1000, 15},
                          {100, 1000, 20, 90, 1000, 40, 110, 1000, 10, 95, 1000, 30}};
  int txiq_calibrations = 0;
  bool log_writes = true;
  int power_on_resets = 0, warm_resets = 0, cold_resets = 0;
  int delivered = 0, refused = 0;
  size_t reads = 0;  // register reads served  // frames taken from the air, and turned away

  // The frequency (MHz) the synthesiser was last programmed for; 0 none.
  unsigned tuned_mhz() const;
  int tuned_channel() const;  // 2 GHz channel number, 0 when none

  // An 802.11 frame from the air (FCS appended here) into the current
  // receive descriptor; false when the chip owns none. `length` overrides
  // the data length the descriptor reports; `status8` the final status word.
  bool deliver(const bytes& frame, uint8_t rate_code = 0x1b, int8_t rssi = 40,
               int length = -1, uint32_t status8 = 3, uint8_t antenna = 0);
  void send_held();
  void raise(uint32_t isr_bits) { isr_ |= isr_bits; }
  bool receiving() const { return rx_enabled_; }

 private:
  uint32_t& reg(uint32_t off) { return regs[off]; }
  uint32_t* word(uint32_t address, unsigned idx) {
    return dma.at<uint32_t>(address) + idx;
  }
  void build_eeprom();
  uint32_t chan_info_word(unsigned chain, unsigned word) const;
  void transmit(unsigned q);
  void complete_tx(uint32_t desc, unsigned q);

  bool rtc_on_ = false;
  uint32_t eeprom_data_ = 0;
  uint32_t isr_ = 0, isr_s0_ = 0, isr_s1_ = 0;
  bool rx_enabled_ = false;
  uint32_t rx_cur_ = 0, rx_last_ = 0;
  uint32_t tx_cur_[10] = {}, tx_last_[10] = {};
  uint32_t ts_index_ = 0;
  uint32_t otp_data_ = 0;
  bool txdp_fresh_[10] = {};
  std::vector<std::pair<uint32_t, unsigned>> held_;
};

}  // namespace zuvo_test
