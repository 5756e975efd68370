// The AR5416/AR9xxx driver bound to the device model: probe and attach
// with their refusals, the register writes of a reset against the selected
// initial-value tables, receive and transmit through the descriptor chains
// with the faults the chip can present, and the whole stack on the
// software air and over a tap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/errors.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "drivers/wireless/ar9xxx.h"
#include "drivers/wireless/ar9xxx_eeprom.h"
#include "drivers/wireless/ar9xxx_initvals.h"
#include "net/ifmgmt.h"
#include "net/netdevice.h"
#include "wireless/wpa.h"
#include "core/crypto/drbg.h"
#include "core/crypto/rbg.h"
#include "core/settings/settings_table.h"
#include "tests/host/air_antenna.h"
#include "tests/host/fake_ap.h"
#include "tests/host/fake_ap_wpa.h"
#include "tests/host/fake_ar9xxx.h"
#include "tests/host/fake_wifi.h"
#include "tests/host/host_timer.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/state_guard.h"
#include "tests/host/tap_netdev.h"
#include "tests/host/tap_nic_fixture.h"
#include "tests/host/ticker.h"

namespace {

using namespace zuvo;
using namespace zuvo_test;

const uint8_t BSSID[6] = {0x02, 0xaa, 0, 0, 0, 0x0a};

// A data frame from the access point to the station.
bytes data_frame(const uint8_t* sta, uint16_t seq, size_t payload, uint8_t tag) {
  bytes f(24, 0);
  f[0] = 0x08;
  f[1] = 0x02;  // from the distribution system
  memcpy(&f[4], sta, 6);
  memcpy(&f[10], BSSID, 6);
  memset(&f[16], 0x22, 6);
  f[22] = uint8_t(seq << 4);
  f[23] = uint8_t(seq >> 4);
  static const uint8_t snap[8] = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
  f.insert(f.end(), snap, snap + 8);
  f.insert(f.end(), payload, tag);
  return f;
}

class Ar9xxx : public pci_nic_test<fake_ar9xxx> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    net80211_reset_for_test();
  }
  net80211_device* wdev() { return net80211_device_of(netdev); }
  ar9xxx_device* sc() { return ar9xxx_priv(wdev()); }
  // The device associated (as far as the stack's receive filter goes).
  void pretend_associated() {
    wdev()->state |= NET80211_ASSOCIATED;
    memcpy(wdev()->bssid, BSSID, 6);
  }
  uint16_t seq = 1;
  bool give(fake_ar9xxx& d, size_t payload, uint8_t tag, int length = -1, uint32_t status8 = 3,
            uint8_t antenna = 0) {
    return d.deliver(data_frame(netdev->ll_addr, seq++, payload, tag), 0x1b, 40, length, status8,
                     antenna);
  }
};

// ---- The model's calibration memory through the driver's EEPROM access ----------

// A hardware record on the model's register window, as far as EEPROM
// access needs it.
struct eeprom_reader {
  ar9xxx_hw hw{};
  eeprom_reader(uint32_t mac_version) {
    hw.reg_ops = ar9xxx_mmio_reg_ops;
    hw.regs = reinterpret_cast<void*>(uintptr_t(fake_ar9xxx::MMIO_BASE));
    hw.common.ah = &hw;
    hw.common.ops = &hw.reg_ops;
    hw.common.bus_ops = &ar9xxx_pci_bus_ops;
    hw.hw_version.mac_version = mac_version;
  }
  uint32_t param(uint32_t id) { return hw.eep_ops->get_param(&hw, id); }
};

class Ar9xxxModelEeprom : public ::testing::Test {
 protected:
  fake_pci_bus pci;
  fake_bus bus;
};

TEST_F(Ar9xxxModelEeprom, EveryLayoutReadsBackWithItsChecksum) {
  struct {
    fake_ar9xxx::chip chip;
    uint32_t version;
    bool otp;
  } cases[] = {
      {fake_ar9xxx::AR5416, AR9XXX_SREV_AR5416, false}, {fake_ar9xxx::AR9280, AR9XXX_SREV_AR9280, false},
      {fake_ar9xxx::AR9285, AR9XXX_SREV_AR9285, false}, {fake_ar9xxx::AR9287, AR9XXX_SREV_AR9287, false},
      {fake_ar9xxx::AR9300, AR9XXX_SREV_AR9300, false}, {fake_ar9xxx::AR9300, AR9XXX_SREV_AR9300, true},
  };
  for (auto& c : cases) {
    bus.logging = false;
    fake_ar9xxx d(pci, bus, c.chip);
    d.use_otp = c.otp;
    eeprom_reader r(c.version);
    ASSERT_EQ(ar9xxx_eeprom_attach(&r.hw), 0) << c.chip << " otp " << c.otp;
    uint32_t w0 = r.param(AR9XXX_EEP_MAC_LSW), w1 = r.param(AR9XXX_EEP_MAC_MID),
             w2 = r.param(AR9XXX_EEP_MAC_MSW);
    EXPECT_EQ(w0, uint32_t(d.mac[0] << 8 | d.mac[1])) << c.chip;
    EXPECT_EQ(w1, uint32_t(d.mac[2] << 8 | d.mac[3])) << c.chip;
    EXPECT_EQ(w2, uint32_t(d.mac[4] << 8 | d.mac[5])) << c.chip;
    EXPECT_EQ(r.param(AR9XXX_EEP_OP_MODE) & 3, c.chip == fake_ar9xxx::AR5416 ||
                                                       c.chip == fake_ar9xxx::AR9280 ? 3u : 2u);
    EXPECT_NE(r.param(AR9XXX_EEP_TX_MASK), 0u);
  }
}

TEST_F(Ar9xxxModelEeprom, BrokenImagesGetTheirAnswers) {
  struct {
    const char* what;
    fake_ar9xxx::chip chip;
    uint32_t version;
    std::function<void(fake_ar9xxx&)> fault;
    int rc;
  } cases[] = {
      {"4K checksum", fake_ar9xxx::AR9285, AR9XXX_SREV_AR9285,
       [](fake_ar9xxx& d) { d.set_image_byte(0x40, 0x12); }, AR9XXX_EINVAL},
      {"default checksum", fake_ar9xxx::AR9280, AR9XXX_SREV_AR9280,
       [](fake_ar9xxx& d) { d.set_image_byte(0x100, 0x12); }, AR9XXX_EINVAL},
      {"AR9287 major version 13", fake_ar9xxx::AR9287, AR9XXX_SREV_AR9287,
       [](fake_ar9xxx& d) {
         d.set_image_byte(5, 0xd0);
         d.seal();
       },
       AR9XXX_EINVAL},
      {"magic", fake_ar9xxx::AR9285, AR9XXX_SREV_AR9285, [](fake_ar9xxx& d) { d.eeprom[0] = 0; },
       AR9XXX_EINVAL},
      {"access never completes", fake_ar9xxx::AR9285, AR9XXX_SREV_AR9285,
       [](fake_ar9xxx& d) { d.eeprom_stuck = true; }, AR9XXX_EIO},
      {"AR9300 with neither memory", fake_ar9xxx::AR9300, AR9XXX_SREV_AR9300,
       [](fake_ar9xxx& d) {
         for (uint16_t& w : d.eeprom) w = 0xffff;
         d.use_otp = false;
       },
       AR9XXX_EIO},
  };
  for (auto& c : cases) {
    bus.logging = false;
    fake_ar9xxx d(pci, bus, c.chip);
    c.fault(d);
    eeprom_reader r(c.version);
    EXPECT_EQ(ar9xxx_eeprom_attach(&r.hw), c.rc) << c.what;
  }
}

// ---- Probe and attach --------------------------------------------------------------

TEST_F(Ar9xxx, ProbeReadsTheChipAndItsEeprom) {
  struct {
    fake_ar9xxx::chip chip;
    uint32_t mac_version;
    unsigned channels;
  } cases[] = {
      {fake_ar9xxx::AR5416, AR9XXX_SREV_AR5416, 38},
      {fake_ar9xxx::AR9280, AR9XXX_SREV_AR9280, 38},
      {fake_ar9xxx::AR9285, AR9XXX_SREV_AR9285, 14},
      {fake_ar9xxx::AR9287, AR9XXX_SREV_AR9287, 14},
      {fake_ar9xxx::AR9300, AR9XXX_SREV_AR9300, 14},
  };
  for (auto& c : cases) {
    auto& d = make(c.chip);
    ASSERT_EQ(probe(), 0) << c.chip;
    ar9xxx_hw* hw = sc()->hw;
    EXPECT_EQ(hw->hw_version.mac_version, c.mac_version);
    EXPECT_EQ(memcmp(netdev->hw_addr, d.mac, 6), 0);
    EXPECT_EQ(wdev()->hw->nr_channels, c.channels);
    EXPECT_EQ(hw->common.state, AR9XXX_COMMON_INITIALIZED);
    EXPECT_GE(d.power_on_resets, 1);
    // The configuration space as probe leaves it.
    EXPECT_EQ(d.fn->config[0x0d], 0xa8);
    EXPECT_EQ(d.fn->config[0x0c], 16) << "a cache-line size of 0 becomes 16";
    // No descriptor crosses a 4 KiB page where the chip cannot split.
    if (!(hw->caps.hw_caps & AR9XXX_HW_CAP_4KB_SPLITTRANS)) {
      for (unsigned i = 0; i < AR9XXX_NUM_TXBUF; i++) {
        uint32_t a = sc()->tx_area.bufs[i].desc_addr;
        EXPECT_EQ(a / 4096, (a + hw->caps.tx_desc_len - 1) / 4096) << i;
      }
    }
  }
}

TEST_F(Ar9xxx, BandsFromTheEeprom) {
  struct {
    uint8_t opmode;
    unsigned channels, rates_2, rates_5;
    int rc;
  } cases[] = {{1, 24, 0, 8, 0}, {2, 14, 12, 0, 0}, {3, 38, 12, 8, 0}, {0, 0, 0, 0, AR9XXX_EINVAL}};
  for (auto& c : cases) {
    auto& d = make(fake_ar9xxx::AR9280);
    d.set_image_byte(6, c.opmode);
    d.seal();
    ASSERT_EQ(probe(), c.rc) << int(c.opmode);
    if (c.rc) continue;
    EXPECT_EQ(wdev()->hw->nr_channels, c.channels);
    EXPECT_EQ(wdev()->hw->nr_rates[NET80211_BAND_2GHZ], c.rates_2);
    EXPECT_EQ(wdev()->hw->nr_rates[NET80211_BAND_5GHZ], c.rates_5);
  }
}

TEST_F(Ar9xxx, AttachRefusals) {
  struct {
    const char* what;
    std::function<void(fake_ar9xxx&)> fault;
    int rc;
  } cases[] = {
      {"bad checksum", [](fake_ar9xxx& d) { d.set_image_byte(0x20, 0x5a); }, AR9XXX_EINVAL},
      {"unknown major version",
       [](fake_ar9xxx& d) {
         d.set_image_byte(5, 0xd0);
         d.seal();
       },
       AR9XXX_EINVAL},
      {"minor revision 0",
       [](fake_ar9xxx& d) {
         d.set_image_byte(4, 0);
         d.set_image_byte(5, 0xe0);
         d.seal();
       },
       AR9XXX_EINVAL},
      {"bad magic", [](fake_ar9xxx& d) { d.eeprom[0] = 0x1234; }, AR9XXX_EINVAL},
      {"EEPROM never ready", [](fake_ar9xxx& d) { d.eeprom_stuck = true; }, AR9XXX_EIO},
      {"MAC address all zero",
       [](fake_ar9xxx& d) {
         for (unsigned i = 0; i < 6; i++) d.set_image_byte(0x0c + i, 0);
         d.seal();
       },
       AR9XXX_EADDRNOTAVAIL},
      {"MAC address all ones",
       [](fake_ar9xxx& d) {
         for (unsigned i = 0; i < 6; i++) d.set_image_byte(0x0c + i, 0xff);
         d.seal();
       },
       AR9XXX_EADDRNOTAVAIL},
      {"reset never ends", [](fake_ar9xxx& d) { d.reset_stuck = true; }, AR9XXX_EIO},
      {"RTC never on", [](fake_ar9xxx& d) { d.rtc_never_on = true; }, AR9XXX_EIO},
      {"unknown chip", [](fake_ar9xxx& d) { d.regs[0x4020] = (0x100u << 12) | 0xff; },
       AR9XXX_EOPNOTSUPP},
  };
  for (auto& c : cases) {
    auto& d = make(fake_ar9xxx::AR9285);
    c.fault(d);
    EXPECT_EQ(probe(), c.rc) << c.what;
    EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr) << c.what;
  }
}

// ---- Reset against the tables ----------------------------------------------------------

TEST_F(Ar9xxx, ResetWritesTheSelectedTables) {
  for (auto chip : {fake_ar9xxx::AR9280, fake_ar9xxx::AR9285, fake_ar9xxx::AR9287,
                    fake_ar9xxx::AR9300}) {
    auto& d = make(chip);
    ASSERT_EQ(probe(), 0);
    d.writes.clear();
    open();
    ar9xxx_hw* hw = sc()->hw;
    ASSERT_NE(hw->curchan, nullptr);
    // Channel 1 is 2 GHz 20 MHz: mode column 4 of the modes table, and
    // every row of the common table, in table order.
    auto written_in_order = [&](const ar9xxx_ini_array& a, unsigned col) {
      size_t at = 0;
      for (uint32_t r = 0; r < a.rows; r++) {
        uint32_t reg = ar9xxx_ini_cell(&a, r, 0), val = ar9xxx_ini_cell(&a, r, col);
        auto it = std::find(d.writes.begin() + long(at), d.writes.end(), std::make_pair(reg, val));
        if (it == d.writes.end()) return testing::AssertionFailure()
                                         << "row " << r << " reg 0x" << std::hex << reg;
        at = size_t(it - d.writes.begin()) + 1;
      }
      return testing::AssertionSuccess();
    };
    if (chip == fake_ar9xxx::AR9300) {
      // The four groups: core tables (one value) and post tables (mode
      // column 4 for 2 GHz 20 MHz).
      for (auto k : {AR9XXX_INI_MAC_CORE, AR9XXX_INI_BB_CORE, AR9XXX_INI_RADIO_CORE}) {
        ASSERT_GT(hw->ini[k].rows, 0u) << k;
        EXPECT_TRUE(written_in_order(hw->ini[k], 1)) << k;
      }
      for (auto k : {AR9XXX_INI_MAC_POST, AR9XXX_INI_BB_POST})
        EXPECT_TRUE(written_in_order(hw->ini[k], 4)) << k;
    } else {
      ASSERT_GT(hw->ini[AR9XXX_INI_MODES].rows, 0u);
      EXPECT_TRUE(written_in_order(hw->ini[AR9XXX_INI_MODES], 4)) << chip;
      EXPECT_TRUE(written_in_order(hw->ini[AR9XXX_INI_COMMON], 1)) << chip;
    }
    EXPECT_EQ(d.tuned_channel(), wdev()->channels[wdev()->channel].channel_nr) << chip;
    EXPECT_FALSE(d.pll_writes.empty()) << "the PLL programmed for the channel";
    EXPECT_TRUE(d.receiving());
  }
}

// Calibration piers the image leaves empty (0xff) or out of order: the
// transmit power is still programmed from what there is, without reading
// past the lists, and the chip comes up.
TEST_F(Ar9xxx, EmptyOrDisorderedCalibrationPiers) {
  struct {
    fake_ar9xxx::chip chip;
    unsigned at, count;
  } layouts[] = {
      {fake_ar9xxx::AR9285, 0x78, 3},
      {fake_ar9xxx::AR9287, 0xc3, 3},
      {fake_ar9xxx::AR9280, 0x158, 4},
      {fake_ar9xxx::AR5416, 0x150, 12},
  };
  for (auto& l : layouts) {
    for (int variant = 0; variant < 2; variant++) {
      auto& d = make(l.chip);
      for (unsigned i = 0; i < l.count; i++)
        d.set_image_byte(l.at + i, variant == 0 ? 0xff : uint8_t(200 - 30 * i));
      d.seal();
      ASSERT_EQ(probe(), 0) << l.chip << " variant " << variant;
      ASSERT_EQ(net_device_open(netdev), 0) << l.chip << " variant " << variant;
      EXPECT_TRUE(d.receiving());
      net_device_close(netdev);
    }
  }
}

TEST_F(Ar9xxx, ChannelChangeFastOrFullAsTheChipAllows) {
  for (auto chip : {fake_ar9xxx::AR9285, fake_ar9xxx::AR9300}) {
    auto& d = make(chip);
    ASSERT_EQ(probe(), 0);
    open();
    ar9xxx_hw* hw = sc()->hw;
    auto change_to = [&](unsigned hw_value) {
      ar9xxx_channel* c = &hw->channels[hw_value];
      ar9xxx_make_channel(c, &wdev()->hw->channels[hw_value]);
      return ar9xxx_change_channel(sc(), wdev(), c);
    };
    // Fast: retuned without a chip reset or the tables again.
    int resets = d.warm_resets;
    d.writes.clear();
    ASSERT_EQ(change_to(5), 0) << chip;
    EXPECT_EQ(d.tuned_channel(), 6) << chip;
    EXPECT_EQ(d.warm_resets, resets) << chip;
    EXPECT_TRUE(d.receiving());
    // The RF bus never granted: the full reset instead.
    d.rf_bus_denied = true;
    ASSERT_EQ(change_to(10), 0) << chip;
    EXPECT_EQ(d.tuned_channel(), 11) << chip;
    EXPECT_GT(d.warm_resets, resets) << chip;
    EXPECT_TRUE(d.receiving());
  }
}

TEST_F(Ar9xxx, CalibrationThatNeverFinishesFailsOpen) {
  auto& d = make(fake_ar9xxx::AR9285);
  ASSERT_EQ(probe(), 0);
  d.cal_stuck = true;
  EXPECT_EQ(net_device_open(netdev), AR9XXX_EIO);
}

// The separate radio of the AR5416, AR5418 and AR9160: a full reset on
// channel 1 loads banks 0, 1, 2, 3, 6 and 7 back to back through the analog
// registers, each row in table order (bank 0-2 and 7 their one value, bank 3
// and 6 the 2 GHz column). Bank 6 carries the EEPROM's output and drive
// bias in its row 24; the AR5416 and AR5418 then load bank 6 once more with
// the 2 GHz bias of the channel in row 22.
TEST_F(Ar9xxx, RadioBanksReachTheAnalogRegistersInOrder) {
  struct row {
    uint32_t reg, value, mask;
  };
  auto rows_of = [](const ar9xxx_ini_array& a, unsigned col, int loose_row = -1,
                    uint32_t loose = 0) {
    std::vector<row> v;
    for (uint32_t r = 0; r < a.rows; r++)
      v.push_back({ar9xxx_ini_cell(&a, r, 0), ar9xxx_ini_cell(&a, r, col),
                   int(r) == loose_row ? ~loose : ~0u});
    return v;
  };
  std::vector<row> load;
  for (auto part : {rows_of(ar5416_bank0, 1), rows_of(ar5416_bank1, 1), rows_of(ar5416_bank2, 1),
                    rows_of(ar5416_bank3, 2), rows_of(ar5416_bank6_tpc, 2, 24, 0xff),
                    rows_of(ar5416_bank7, 1)})
    load.insert(load.end(), part.begin(), part.end());
  auto matches = [](const std::vector<std::pair<uint32_t, uint32_t>>& log, size_t at,
                    const std::vector<row>& want) {
    if (at + want.size() > log.size()) return false;
    for (size_t i = 0; i < want.size(); i++)
      if (log[at + i].first != want[i].reg ||
          (log[at + i].second & want[i].mask) != (want[i].value & want[i].mask))
        return false;
    return true;
  };
  for (auto chip : {fake_ar9xxx::AR5416, fake_ar9xxx::AR5418, fake_ar9xxx::AR9160}) {
    auto& d = make(chip);
    ASSERT_EQ(probe(), 0) << chip;
    d.analog.clear();
    open();
    ASSERT_EQ(wdev()->channels[wdev()->channel].center_freq, 2412);
    size_t at = 0;
    while (at < d.analog.size() && !matches(d.analog, at, load)) at++;
    ASSERT_LT(at, d.analog.size()) << chip << ": the banks never loaded in order";
    // After it, bank 6 again with the channel's bias (2412 MHz: 1) in bits
    // 28-30 of row 22: only where the radio wants it.
    std::vector<row> bank6 = rows_of(ar5416_bank6_tpc, 2, 24, 0xff);
    bank6[22].mask &= ~0x70000000u;
    size_t again = at + load.size();
    while (again < d.analog.size() && !matches(d.analog, again, bank6)) again++;
    bool biased = again < d.analog.size();
    EXPECT_EQ(biased, chip != fake_ar9xxx::AR9160) << chip;
    if (biased) EXPECT_EQ((d.analog[again + 22].second >> 28) & 7, 1u) << chip;
    EXPECT_EQ(d.tuned_channel(), 1) << chip;
    EXPECT_TRUE(d.receiving());
  }
}

// The AR9300 calibrates its transmit IQ at every full reset: the chip's
// measurements of both TX chains become their correction coefficients
// (three gains: words 0 and 1 of each chain's block), the correction is
// enabled, and no wait runs out. A failed calibration leaves the
// coefficients as they were and the reset goes on.
TEST_F(Ar9xxx, Ar9300TransmitIqCalibrationReachesTheCoefficients) {
  // The coefficients of the model's default measurements, worked out by
  // hand from them: chain 0 magnitude -8 phase 8, chain 1 magnitude 27
  // phase 34.
  const uint32_t c0 = 0x3c08, c1 = 0x0da2;
  for (bool failed : {false, true}) {
    auto& d = make(fake_ar9xxx::AR9300);
    d.txiq_failed = failed;
    ASSERT_EQ(probe(), 0);
    uint64_t before = fake_time_microseconds();
    open();
    EXPECT_LT(fake_time_microseconds() - before, 100000u) << "a calibration wait ran out";
    EXPECT_GE(d.txiq_calibrations, 1);
    uint32_t want0 = failed ? 0 : c0 | c0 << 14, want1 = failed ? 0 : c1 | c1 << 14;
    EXPECT_EQ(d.regs[0xa650] & 0x0fffffff, want0) << failed;
    EXPECT_EQ(d.regs[0xa654] & 0x3fff, failed ? 0 : c0) << failed;
    EXPECT_EQ(d.regs[0xb650] & 0x0fffffff, want1) << failed;
    EXPECT_EQ(d.regs[0xb654] & 0x3fff, failed ? 0 : c1) << failed;
    EXPECT_EQ(bool(d.regs[0x98b0] & 1u << 31), !failed) << failed;
    EXPECT_TRUE(d.receiving());
  }
}

// A three-chain AR9300 whose EEPROM asks for chain-mask reduction sends its
// self-generated frames on two chains; without the request, on all three.
TEST_F(Ar9xxx, Ar9300ChainMaskReductionFromTheEeprom) {
  for (uint8_t misc : {0x08, 0x00}) {
    auto& d = make(fake_ar9xxx::AR9300);
    d.ar9300_chainmask = 7;
    d.ar9300_misc = misc;
    d.rebuild_ar9300_blocks();
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(sc()->hw->caps.tx_chainmask, 7u);
    open();
    EXPECT_EQ(d.regs[0x832c], misc ? 3u : 7u) << int(misc);
    EXPECT_EQ(d.regs[0xa2a0], 7u) << "all three chains receive";
  }
}

// A board keeps in its memory only what differs from one of the maker's
// templates. For each template, the template's antenna switch tables,
// 2 GHz temperature slope and target powers reach the registers, and the
// board's own pier measurements are placed by the template's pier
// frequencies: channel 1 (2412 MHz) is the first pier and target-power
// frequency of every template, channel 6 (2437 MHz) the second.
TEST_F(Ar9xxx, Ar9300TemplateDataReachesTheRegisters) {
  // Image offsets: 2 GHz band record (antenna controls at +0, +4, +8,
  // temperature slope at +20), 2 GHz CCK, legacy, HT20 and HT40 target
  // powers (4, 4, 14 and 14 rate groups per frequency).
  constexpr unsigned BAND = 0x35, CCK = 0xce, LEGACY = 0xd6, HT20 = 0xe2, HT40 = 0x10c;
  auto fields = [](uint32_t v) {
    return std::vector<uint32_t>{v & 0x3f, v >> 8 & 0x3f, v >> 16 & 0x3f, v >> 24 & 0x3f};
  };
  auto groups = [](const uint8_t* t, unsigned first) {
    return std::vector<uint32_t>{t[first], t[first + 1], t[first + 2], t[first + 3]};
  };
  using four = std::vector<uint32_t>;
  // The maker's values in the ar9003_eeprom.c initialisers of
  // linux-source-6.1, 2 GHz: modalHeader2G.antCtrlCommon, .antCtrlCommon2,
  // .antCtrlChain[0] and .tempSlope; calTargetPowerCck[0] (its first four
  // rates), calTargetPower2G[0] and [1], calTargetPower2GHT20[0] and [1]
  // (rates 0-3 and 4-7) and calTargetPower2GHT40[0] and [1] (rates 0-3),
  // at 2412 and 2437 MHz. The generated table must give the same.
  struct maker_data {
    uint8_t version;
    const char* initialiser;
    uint32_t common, common2, chain0, temp_slope;
    four cck, legacy[2], ht20[2][2], ht40[2];
  };
  const maker_data makers[] = {
      {2, "ar9300_default", 0x110, 0x22222, 0x150, 36, {36, 36, 36, 36},
       {{32, 32, 28, 24}, {32, 32, 28, 24}},
       {{{32, 32, 32, 32}, {28, 20, 32, 32}}, {{32, 32, 32, 32}, {28, 20, 32, 32}}},
       {{32, 32, 32, 32}, {32, 32, 32, 32}}},
      {5, "ar9300_x112", 0x110, 0x22222, 0x010, 50, {38, 38, 38, 38},
       {{38, 38, 36, 34}, {38, 38, 36, 34}},
       {{{36, 36, 36, 36}, {36, 34, 34, 32}}, {{36, 36, 36, 36}, {36, 34, 36, 34}}},
       {{36, 36, 36, 36}, {36, 36, 36, 36}}},
      {4, "ar9300_h116", 0x110, 0x44444, 0x010, 25, {34, 34, 34, 34},
       {{34, 34, 32, 32}, {34, 34, 32, 32}},
       {{{32, 32, 32, 32}, {32, 30, 32, 32}}, {{32, 32, 32, 32}, {32, 30, 32, 32}}},
       {{30, 30, 30, 30}, {30, 30, 30, 30}}},
      {3, "ar9300_h112", 0x110, 0x44444, 0x150, 25, {34, 34, 34, 34},
       {{34, 34, 32, 32}, {34, 34, 32, 32}},
       {{{32, 32, 32, 32}, {32, 30, 32, 32}}, {{32, 32, 32, 32}, {32, 30, 32, 32}}},
       {{30, 30, 30, 30}, {30, 30, 30, 30}}},
      {6, "ar9300_x113", 0x110, 0x44444, 0x150, 25, {34, 34, 34, 34},
       {{34, 34, 32, 32}, {34, 34, 32, 32}},
       {{{32, 32, 32, 32}, {32, 28, 32, 32}}, {{32, 32, 32, 32}, {32, 28, 32, 32}}},
       {{30, 30, 30, 30}, {30, 30, 30, 30}}},
  };
  ASSERT_EQ(std::size(makers), AR9300_TEMPLATES);
  for (unsigned k = 0; k < AR9300_TEMPLATES; k++) {
    const uint8_t* t = ar9300_eeprom_templates[k];
    const maker_data& m = makers[k];
    auto& d = make(fake_ar9xxx::AR9300);
    d.ar9300_template = t[1];
    d.ar9300_chainmask = 1;
    d.rebuild_ar9300_blocks();
    ASSERT_EQ(probe(), 0);
    open();
    ASSERT_EQ(d.tuned_channel(), 1);
    SCOPED_TRACE(testing::Message() << "template " << int(t[1]) << ", " << m.initialiser);
    ASSERT_EQ(t[1], m.version) << "lookup order";
    EXPECT_EQ(d.regs[0xa288] & 0xffff, m.common);
    EXPECT_EQ(d.regs[0xa28c] & 0xffffff, m.common2);
    EXPECT_EQ(d.regs[0xa284] & 0xfff, m.chain0);
    EXPECT_EQ(d.regs[0xa440] & 0xff, m.temp_slope);
    ASSERT_NE(t[BAND] | t[BAND + 1], 0) << "a template with an antenna switch table";
    EXPECT_EQ(d.regs[0xa288] & 0xffff, uint32_t(t[BAND] | t[BAND + 1] << 8));
    EXPECT_EQ(d.regs[0xa28c] & 0xffffff, uint32_t(t[BAND + 4] | t[BAND + 5] << 8 | t[BAND + 6] << 16));
    EXPECT_EQ(d.regs[0xa284] & 0xfff, uint32_t(t[BAND + 8] | t[BAND + 9] << 8) & 0xfff);
    EXPECT_EQ(d.regs[0xa440] & 0xff, t[BAND + 20]);

    ar9xxx_hw* hw = sc()->hw;
    for (unsigned at : {0u, 1u}) {
      if (at == 1) {
        ar9xxx_channel* c = &hw->channels[5];
        ar9xxx_make_channel(c, &wdev()->hw->channels[5]);
        ASSERT_EQ(ar9xxx_change_channel(sc(), wdev(), c), 0);
        ASSERT_EQ(d.tuned_channel(), 6);
      }
      SCOPED_TRACE(testing::Message() << "frequency " << at);
      EXPECT_EQ(fields(d.regs[0xa3c4]), groups(t, LEGACY + 4 * at));
      EXPECT_EQ(fields(d.regs[0xa3cc]), groups(t, CCK));  // CCK: the same at both
      EXPECT_EQ(fields(d.regs[0xa3d0]), groups(t, HT20 + 14 * at));
      EXPECT_EQ(fields(d.regs[0xa3d4]), groups(t, HT20 + 14 * at + 4));
      EXPECT_EQ(fields(d.regs[0xa3d8]), groups(t, HT40 + 14 * at));
      EXPECT_EQ(fields(d.regs[0xa3c4]), m.legacy[at]);
      EXPECT_EQ(fields(d.regs[0xa3cc]), m.cck);
      EXPECT_EQ(fields(d.regs[0xa3d0]), m.ht20[at][0]);
      EXPECT_EQ(fields(d.regs[0xa3d4]), m.ht20[at][1]);
      EXPECT_EQ(fields(d.regs[0xa3d8]), m.ht40[at]);
      EXPECT_EQ(d.regs[0xa420] >> 16 & 0xff, uint8_t(d.ar9300_pier_power[0][at]));
      EXPECT_EQ(d.regs[0xa43c] & 0xff, d.ar9300_pier_temp[0][at]);
    }
  }
}

// ---- Receive ----------------------------------------------------------------------

TEST_F(Ar9xxx, ReceivesAndRecyclesTheRing) {
  auto& d = make(fake_ar9xxx::AR9285);
  ASSERT_EQ(probe(), 0);
  open();
  pretend_associated();
  // Three rounds of the ring: every buffer comes back.
  for (int i = 0; i < 3 * int(AR9XXX_NUM_RXBUF); i++) {
    ASSERT_TRUE(give(d, 100, uint8_t(i))) << i;
    net_device_poll(netdev);
  }
  auto got = received();
  ASSERT_EQ(got.size(), 3 * AR9XXX_NUM_RXBUF);
  EXPECT_EQ(got.back().back(), uint8_t(3 * AR9XXX_NUM_RXBUF - 1));
  EXPECT_EQ(got.front().size(), 24u + 8 + 100) << "FCS stripped";
  // A burst that fills the whole chain between two polls: the chip stops at
  // its end and goes on once the driver gives the buffers back.
  for (int round = 0; round < 3; round++) {
    for (unsigned i = 0; i < AR9XXX_NUM_RXBUF; i++) ASSERT_TRUE(give(d, 80, uint8_t(i))) << i;
    EXPECT_FALSE(give(d, 80, 0xee)) << "no buffer left";
    net_device_poll(netdev);
    EXPECT_EQ(received().size(), AR9XXX_NUM_RXBUF) << round;
  }
}

TEST_F(Ar9xxx, DropsWhatTheChipFlagsAndKeepsTheRing) {
  auto& d = make(fake_ar9xxx::AR9285);
  ASSERT_EQ(probe(), 0);
  open();
  pretend_associated();
  // Bad frames, more than the ring holds; each slot comes back.
  struct {
    const char* what;
    int length;
    uint32_t status8;
  } bad[] = {
      {"CRC error", -1, 1u << 2},
      {"PHY error", -1, (1u << 4) | (5u << 8)},
      {"length past the buffer", 4000, 3},
      {"zero length", 0, 3},
  };
  for (auto& b : bad) {
    for (unsigned i = 0; i < AR9XXX_NUM_RXBUF + 2; i++) {
      ASSERT_TRUE(give(d, 60, 0x11, b.length, b.status8)) << b.what << " " << i;
      net_device_poll(netdev);
    }
    EXPECT_TRUE(received().empty()) << b.what;
  }
  // Decrypt or Michael (MIC) errors alone go up: the stack decides.
  ASSERT_TRUE(give(d, 60, 0x33, -1, 1u << 5));
  net_device_poll(netdev);
  ASSERT_TRUE(give(d, 60, 0x34, -1, 1u << 3));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 2u);
  // And the ring still carries good frames.
  ASSERT_TRUE(give(d, 60, 0x44));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(Ar9xxx, NoReplacementBufferDropsTheFrameKeepsTheRing) {
  auto& d = make(fake_ar9xxx::AR9285);
  ASSERT_EQ(probe(), 0);
  open();
  pretend_associated();
  // No receive buffer can be mapped: every frame is dropped, its buffer
  // stays in the chain.
  d.fn->map_short = 1;
  for (unsigned i = 0; i < 2 * AR9XXX_NUM_RXBUF; i++) {
    ASSERT_TRUE(give(d, 60, 0x11)) << i;
    net_device_poll(netdev);
  }
  EXPECT_TRUE(received().empty());
  d.fn->map_short = 0;
  for (unsigned i = 0; i < AR9XXX_NUM_RXBUF; i++) {
    ASSERT_TRUE(give(d, 60, 0x22)) << i;
    net_device_poll(netdev);
  }
  EXPECT_EQ(received().size(), AR9XXX_NUM_RXBUF);
}

TEST_F(Ar9xxx, PollOfAClosedDeviceAndForeignStatusRunNothing) {
  auto& d = make(fake_ar9xxx::AR9285);
  ASSERT_EQ(probe(), 0);
  size_t reads = d.reads;
  ar9xxx_ops.poll(wdev());
  EXPECT_EQ(d.reads, reads) << "closed: no register touched";
  open();
  pretend_associated();
  net_device_poll(netdev);  // whatever the open left pending
  // Status bits outside the open mask: nothing runs and
  // the receive chain is left as it is.
  ASSERT_TRUE(give(d, 60, 0x11));
  d.raise(0x2000);
  sc()->hw->imask &= ~AR9XXX_INT_RX;
  d.writes.clear();
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  for (auto& w : d.writes) {
    EXPECT_NE(w.first, 0x0024u) << "interrupts left enabled";
    EXPECT_NE(w.first, 0x402cu) << "interrupts left enabled";
  }
  sc()->hw->imask |= AR9XXX_INT_RX;
  ASSERT_TRUE(give(d, 60, 0x12));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 2u) << "both frames waited in the chain";
}

TEST_F(Ar9xxx, SkippedDescriptorIsDroppedAndTheLoopGoesOn) {
  auto& d = make(fake_ar9xxx::AR9285);
  ASSERT_EQ(probe(), 0);
  open();
  pretend_associated();
  // The chip skips the head descriptor and fills the next one.
  ar9xxx_buf* head = list_entry(sc()->rx_bufs.next, ar9xxx_buf, list);
  uint32_t* hd = static_cast<uint32_t*>(head->desc);
  d.regs[0x000c] = 0;
  ASSERT_TRUE(give(d, 60, 0x55));
  // Move the frame to the second descriptor as if the first was passed over.
  ar9xxx_buf* second = list_entry(head->list.next, ar9xxx_buf, list);
  uint32_t* sd = static_cast<uint32_t*>(second->desc);
  for (int w = 4; w <= 12; w++) {
    sd[w] = hd[w];
    hd[w] = 0;
  }
  memcpy(second->iob->data, head->iob->data, 100);
  net_device_poll(netdev);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].back(), 0x55);
}

TEST_F(Ar9xxx, AntennaFollowsThreeFramesInARow) {
  auto& d = make(fake_ar9xxx::AR9285);
  ASSERT_EQ(probe(), 0);
  open();
  pretend_associated();
  uint8_t start = sc()->default_antenna;
  uint8_t other = start ^ 1;
  // Alternating antennas never switch.
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(give(d, 40, 1, -1, 3, i & 1 ? start : other));
    net_device_poll(netdev);
  }
  EXPECT_EQ(sc()->default_antenna, start);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(give(d, 40, 1, -1, 3, other));
    net_device_poll(netdev);
  }
  EXPECT_EQ(sc()->default_antenna, other);
  EXPECT_EQ(d.regs[0x8058] & 7, other);
  received();
}

// ---- Transmit ---------------------------------------------------------------------

// An 802.11 data frame to the access point, through the net device; with
// `direct`, handed to the driver's transmit operation alone (a refused
// frame then stays with the caller, which gets it back in `kept`).
int driver_send(net80211_device* dev, size_t len, uint8_t tag, io_buffer** kept = nullptr) {
  io_buffer* iob = io_buffer_alloc(len + 64);
  bytes f = data_frame(BSSID, 0, len > 32 ? len - 32 : 0, tag);
  f[1] = 0x01;  // to the distribution system
  memcpy(io_buffer_put(iob, f.size()), f.data(), f.size());
  if (!kept) return net_device_transmit(dev->netdev, iob);
  int rc = ar9xxx_ops.transmit(dev, iob);
  if (rc) *kept = iob;
  else
    io_buffer_free(iob);  // not reached in the tests: the ring is full
  return rc;
}

TEST_F(Ar9xxx, TransmitChainsAndHoldsTheLastDescriptor) {
  for (auto chip : {fake_ar9xxx::AR9285, fake_ar9xxx::AR9300}) {
    auto& d = make(chip);
    ASSERT_EQ(probe(), 0);
    open();
    size_t before = d.sent.size();
    uint32_t good = netdev->tx_stats.good;
    // More frames than the AR9003 status ring has entries: it wraps.
    for (int i = 0; i < 40; i++) {
      ASSERT_EQ(driver_send(wdev(), 100, uint8_t(i)), 0) << i;
      net_device_poll(netdev);
    }
    ASSERT_EQ(d.sent.size() - before, 40u) << chip;
    EXPECT_EQ(d.sent.back().back(), 39);
    EXPECT_EQ(netdev->tx_stats.good - good, 40u) << chip;
    // The last completed descriptor stays queued as the holding descriptor.
    ASSERT_FALSE(list_empty(&sc()->txq.queued));
    EXPECT_TRUE(list_entry(sc()->txq.queued.next, ar9xxx_buf, list)->stale);
    EXPECT_EQ(sc()->txq.depth, 0u);
    // A failed frame (retries exhausted) completes with an error.
    d.tx_status1 = 2 | (15u << 8);
    uint32_t bad = netdev->tx_stats.bad;
    ASSERT_EQ(driver_send(wdev(), 100, 0x77), 0);
    net_device_poll(netdev);
    EXPECT_EQ(netdev->tx_stats.bad - bad, 1u) << chip;
    d.tx_status1 = 1;
    if (chip == fake_ar9xxx::AR9300) {
      // A status entry the chip did not write properly fails its frame,
      // and the ring goes on.
      d.ts_vendor = 0x1234;
      bad = netdev->tx_stats.bad;
      ASSERT_EQ(driver_send(wdev(), 100, 0x78), 0);
      net_device_poll(netdev);
      EXPECT_EQ(netdev->tx_stats.bad - bad, 1u);
      d.ts_vendor = 0x168c;
      good = netdev->tx_stats.good;
      ASSERT_EQ(driver_send(wdev(), 100, 0x79), 0);
      net_device_poll(netdev);
      EXPECT_EQ(netdev->tx_stats.good - good, 1u);
    }
  }
}

TEST_F(Ar9xxx, FullRingRefusesAndCloseCompletesWhatIsQueued) {
  auto& d = make(fake_ar9xxx::AR9285);
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  for (unsigned i = 0; i < AR9XXX_NUM_TXBUF; i++) ASSERT_EQ(driver_send(wdev(), 80, 1), 0) << i;
  io_buffer* kept = nullptr;
  EXPECT_EQ(driver_send(wdev(), 80, 2, &kept), AR9XXX_ENOMEM);
  ASSERT_NE(kept, nullptr) << "the caller keeps the frame";
  io_buffer_free(kept);
  uint64_t good = netdev->tx_stats.good, bad = netdev->tx_stats.bad;
  net_device_close(netdev);
  EXPECT_EQ(netdev->tx_stats.good - good, AR9XXX_NUM_TXBUF) << "reported as sent";
  EXPECT_EQ(netdev->tx_stats.bad, bad);
}

TEST_F(Ar9xxx, TransmitHangResetsTheChip) {
  auto& d = make(fake_ar9xxx::AR9285);
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  ASSERT_EQ(driver_send(wdev(), 80, 1), 0);
  int resets = d.warm_resets;
  // Two hang-check intervals without a completion.
  for (int i = 0; i < 3; i++) {
    fake_time_advance_ticks(1100 * TICKS_PER_SEC / 1000);
    net_device_poll(netdev);
  }
  EXPECT_GT(d.warm_resets, resets);
  EXPECT_EQ(sc()->txq.depth, 0u) << "the reset drained the queue";
}

TEST_F(Ar9xxx, FatalInterruptResetsOverrunDoesNot) {
  auto& d = make(fake_ar9xxx::AR9285);
  ASSERT_EQ(probe(), 0);
  open();
  ar9xxx_ops.irq(wdev(), 1);  // status through the interrupt registers
  int resets = d.warm_resets;
  d.raise(0x20);  // receive overrun
  net_device_poll(netdev);
  EXPECT_EQ(d.warm_resets, resets);
  d.regs[0x4028] = 0x20;  // a fatal host-interface error
  net_device_poll(netdev);
  EXPECT_GT(d.warm_resets, resets);
}

// ---- On the air ----------------------------------------------------------------------

// The chip's antenna on the software air: frames the model puts on the air
// reach the access points tuned to the channel the synthesiser was
// programmed for, and what they send comes in through the receive chain.
struct ar9xxx_air {
  fake_air air;
  air_antenna antenna{&air};
  fake_ar9xxx* chip = nullptr;
  std::vector<fake_ap*> aps;
  uint64_t next_beacon = 0;
  size_t forwarded = 0;

  // One round: beacons when due, the air into the chip, the chip's frames
  // to the access points of its channel.
  void exchange() {
    int ch = chip->tuned_channel();
    antenna.tune(ch);
    if (current_ticks() >= next_beacon) {
      for (fake_ap* ap : aps) ap->beacon();
      next_beacon = current_ticks() + 100;
    }
    while (!antenna.rx().empty()) {
      auto& f = antenna.rx().front();
      int8_t rssi = int8_t(std::clamp(100 + f.signal, 0, 60));
      if (!chip->deliver(f.data, 0x0c, rssi)) break;
      antenna.rx().pop_front();
    }
    for (; forwarded < chip->sent.size(); forwarded++)
      for (fake_ap* ap : aps)
        if (ap->channel() == ch) ap->hear(chip->sent[forwarded]);
  }
};

class Ar9xxxOnTheAir : public Ar9xxx {
 protected:
  std::unique_ptr<ar9xxx_air> sky;
  void SetUp() override {
    Ar9xxx::SetUp();
    process_reset_for_test();
    sky = std::make_unique<ar9xxx_air>();
  }
  void TearDown() override {
    drop();
    sky.reset();
    process_reset_for_test();
  }
  int tick_step = 4;
  void step() {
    fake_time_advance_ticks(tick_step);
    sky->exchange();
    net_poll();
    scheduler_step();
    retry_step();
  }
};

TEST_F(Ar9xxxOnTheAir, ScansAssociatesAndCarriesData) {
  for (auto chip : {fake_ar9xxx::AR5416, fake_ar9xxx::AR9280, fake_ar9xxx::AR9285,
                    fake_ar9xxx::AR9287, fake_ar9xxx::AR9300}) {
    auto& d = make(chip);
    sky->chip = &d;
    sky->forwarded = 0;
    ASSERT_EQ(probe(), 0);
    const uint8_t far_bssid[6] = {0x02, 0xbb, 0, 0, 0, 0x0b};
    fake_ap far(&sky->air, "far-away", far_bssid, 1, -75);
    fake_ap near(&sky->air, "zuvo-open", BSSID, 6, -40);
    sky->aps = {&far, &near};
    ASSERT_EQ(net_device_open(netdev), 0);
    auto associated = [&] {
      return (wdev()->state & NET80211_ASSOCIATED) && !(wdev()->state & NET80211_WORKING);
    };
    for (int i = 0; i < 20000 && !associated(); i++) step();
    ASSERT_TRUE(associated()) << chip << " state " << std::hex << wdev()->state;
    EXPECT_STREQ(wdev()->essid, "zuvo-open");
    EXPECT_EQ(d.tuned_channel(), 6) << "the synthesiser was programmed for the network's channel";
    // The chip knows its network.
    EXPECT_EQ(d.regs[0x8008], 0x0000aa02u);
    EXPECT_EQ(d.regs[0x800c] & 0xffff, 0x0a00u);
    EXPECT_TRUE(near.stations[std::vector<uint8_t>(netdev->hw_addr, netdev->hw_addr + 6)].associated);
    // Data both ways through the chains, also once the periodic
    // calibration and ANI have run for a while.
    const uint8_t peer[6] = {0x02, 0x99, 0, 0, 0, 9};
    tick_step = 60;
    for (int round = 0; round < 2; round++) {
      uint32_t rx_good = netdev->rx_stats.good;
      near.send_data(netdev->hw_addr, peer, 0x0800, bytes(64, 0x42));
      for (int i = 0; i < 20; i++) step();
      EXPECT_GT(netdev->rx_stats.good, rx_good) << chip << " round " << round;
      for (int i = 0; i < 1000; i++) step();  // four seconds
    }
    // Link loss: the access point throws the station out; it joins again
    // through the chip, and the chip's BSSID registers follow.
    int assocs = near.assocs;
    near.send_deauth(netdev->hw_addr, 7);
    for (int i = 0; i < 50 && associated(); i++) step();
    for (int i = 0; i < 20000 && !associated(); i++) step();
    EXPECT_TRUE(associated()) << chip;
    EXPECT_GT(near.assocs, assocs) << chip;
    EXPECT_EQ(d.regs[0x8008], 0x0000aa02u);
    received();
    net_device_close(netdev);
    EXPECT_FALSE(d.receiving());
    sky->aps.clear();
    tick_step = 4;
  }
}

// A WPA2-PSK network: the key handshake over the chip's chains, then
// protected data both ways (the stack's own CCMP; the chip only carries).
class Ar9xxxWpa2OnTheAir : public Ar9xxxOnTheAir {
 protected:
  system_rbg_guard rbg_guard_;
  void SetUp() override {
    Ar9xxxOnTheAir::SetUp();
    wpa_reset_for_test();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
  }
};

TEST_F(Ar9xxxWpa2OnTheAir, JoinsAndCarriesProtectedData) {
  for (auto chip : {fake_ar9xxx::AR9285, fake_ar9xxx::AR9300}) {
    auto& d = make(chip);
    sky->chip = &d;
    sky->forwarded = 0;
    ASSERT_EQ(probe(), 0);
    const char* pass = "correct horse battery";
    fake_ap ap(&sky->air, "zuvo-lab", BSSID, 6, -45, fake_ap::WPA2_PSK_CCMP);
    fake_ap_psk psk(pass, "zuvo-lab", true);
    ap.authenticator = &psk;
    sky->aps = {&ap};
    ASSERT_EQ(setting_store(&netdev->settings.block, &key_setting, pass, strlen(pass)), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    auto synced = [&] {
      return (wdev()->state & NET80211_CRYPTO_SYNCED) && !(wdev()->state & NET80211_WORKING);
    };
    for (int i = 0; i < 20000 && !synced(); i++) step();
    ASSERT_TRUE(synced()) << chip << " state " << std::hex << wdev()->state;
    uint32_t good = netdev->rx_stats.good;
    const uint8_t host[6] = {0x02, 0xcc, 0, 0, 0, 0x0c};
    ap.send_data(netdev->hw_addr, host, 0x88b5, wframe(100, 7));
    for (int i = 0; i < 10; i++) step();
    EXPECT_EQ(netdev->rx_stats.good, good + 1) << chip;
    EXPECT_EQ(ap.undecryptable, 0);
    received();
    net_device_close(netdev);
    sky->aps.clear();
  }
}

// Inside the namespace of tests/netns/tap_http.sh nic: dnsmasq and nginx
// behind a tap that the access point bridges to, reached through the
// chip model's descriptor chains.
// One suite per MAC generation (the tap scenario runs every PeerFakeNic suite).
class PeerFakeNicAr9xxx : public pci_nic_test<fake_ar9xxx> {
 protected:
  virtual fake_ar9xxx::chip chip() const = 0;
  virtual fake_ap::security security() const { return fake_ap::OPEN; }
  const char* passphrase = "correct horse battery";
  std::unique_ptr<fake_ap_psk> psk;
  system_rbg_guard rbg_guard_;
  root_state_guard restore_;
  tap_nic_peer peer;
  std::unique_ptr<ar9xxx_air> sky;
  std::unique_ptr<fake_ap> ap;
  std::unique_ptr<tap_wire> wire;
  std::unique_ptr<ticker> pump;

  void SetUp() override {
    if (!peer.present()) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_http.sh nic";
      pci_nic_test::SetUp();
    net80211_reset_for_test();
    peer.start();
    sky = std::make_unique<ar9xxx_air>();
    ap = std::make_unique<fake_ap>(&sky->air, "zuvo-lab", BSSID, 6, -45, security());
    if (security() != fake_ap::OPEN) {
      wpa_reset_for_test();
      psk = std::make_unique<fake_ap_psk>(passphrase, "zuvo-lab", true);
      ap->authenticator = psk.get();
    }
    sky->aps = {ap.get()};
    wire = std::make_unique<tap_wire>(
        peer.ifname, &ap->wired_out, [this](const wframe& f) { ap->wired_in(f); return true; });
    ASSERT_TRUE(wire->ok()) << "cannot open tap " << peer.ifname;
    auto& d = make(chip());
    sky->chip = &d;
    hw.logging = false;
    d.log_writes = false;
    ASSERT_EQ(probe(), 0);
    if (psk)
      ASSERT_EQ(setting_store(&netdev->settings.block, &key_setting, passphrase, strlen(passphrase)), 0);
    pump = std::make_unique<ticker>([this] {
      wire->pump();
      sky->exchange();
      net_poll();
    });
  }
  void TearDown() override {
    if (!wire) return;
    pump.reset();
    peer.finish();
    drop();
    wire.reset();
    ap.reset();
    psk.reset();
    sky.reset();
    process_reset_for_test();
    fake_time_reset();
  }
  void lease_and_download() {
    ASSERT_EQ(net_device_open(netdev), 0);
    int rc = net_interface_link_wait(netdev, 15 * TICKS_PER_SEC, 1);
    ASSERT_EQ(rc, 0) << error_message_text(rc) << "; probes answered " << ap->probes_answered
                     << ", authentications " << ap->auths << ", associations " << ap->assocs
                     << ", frames sent " << sky->chip->sent.size() << ", tuned to channel "
                     << sky->chip->tuned_channel() << ", state " << std::hex
                     << net80211_device_of(netdev)->state;
    EXPECT_STREQ(net80211_device_of(netdev)->essid, "zuvo-lab");
    peer.lease_and_download(netdev, *wire);
    EXPECT_GT(ap->data_in, 10);
    EXPECT_GT(sky->chip->sent.size(), 10u);
    EXPECT_FALSE(HasFailure()) << "chip: delivered " << sky->chip->delivered << ", refused "
                               << sky->chip->refused << ", receiving " << sky->chip->receiving()
                               << ", air queue " << sky->antenna.rx().size() << ", resets "
                               << sky->chip->warm_resets << ", rx good " << netdev->rx_stats.good
                               << ", rx bad " << netdev->rx_stats.bad;
  }
};

#define AR9XXX_PEER_SUITE(Name, Chip)                                              \
  class PeerFakeNic##Name : public PeerFakeNicAr9xxx {                             \
    fake_ar9xxx::chip chip() const override { return fake_ar9xxx::Chip; }         \
  };                                                                               \
  TEST_F(PeerFakeNic##Name, DhcpLeaseAndHttpDownloadThroughTheChains) { lease_and_download(); }

AR9XXX_PEER_SUITE(Ar5416, AR5416)
AR9XXX_PEER_SUITE(Ar5418, AR5418)
AR9XXX_PEER_SUITE(Ar9160, AR9160)
AR9XXX_PEER_SUITE(Ar9280, AR9280)
AR9XXX_PEER_SUITE(Ar9285, AR9285)
AR9XXX_PEER_SUITE(Ar9287, AR9287)
AR9XXX_PEER_SUITE(Ar9300, AR9300)

// WPA2-PSK over the tap, one model of each path.
#define AR9XXX_PEER_WPA2_SUITE(Name, Chip)                                         \
  class PeerFakeNic##Name##Wpa2 : public PeerFakeNicAr9xxx {                       \
    fake_ar9xxx::chip chip() const override { return fake_ar9xxx::Chip; }         \
    fake_ap::security security() const override { return fake_ap::WPA2_PSK_CCMP; } \
  };                                                                               \
  TEST_F(PeerFakeNic##Name##Wpa2, LeaseAndDownloadOverWpa2Psk) { lease_and_download(); }

AR9XXX_PEER_WPA2_SUITE(Ar9285, AR9285)
AR9XXX_PEER_WPA2_SUITE(Ar9300, AR9300)

}  // namespace
