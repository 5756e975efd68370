// RTL8180/RTL8185 driver against a register-level chip: the id table, the
// EEPROM read (radio module, address, power, organisation), revisions the
// driver refuses, a reset that never completes, the transmit descriptor
// (PLCP length), receive errors and recycling, and what the radios are told
// for a channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/crypto/drbg.h"
#include "core/crypto/rbg.h"
#include "core/settings/settings_table.h"
#include "core/process.h"
#include "core/retry.h"
#include "net/netdevice.h"
#include "tests/host/fake_ap.h"
#include "tests/host/fake_ap_wpa.h"
#include "tests/host/fake_wifi.h"
#include "core/timer.h"
#include "net/ifmgmt.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "tests/host/tap_netdev.h"
#include "tests/host/tap_nic_fixture.h"
#include "tests/host/ticker.h"
#include "drivers/wireless/rtl818x.h"
#include "tests/host/fake_rtl818x.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "wireless/net80211.h"
#include "wireless/wpa.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

class Rtl818x : public pci_nic_test<fake_rtl818x> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    net80211_reset_for_test();
  }
  net80211_device* wdev() { return net80211_device_of(netdev); }
  rtl818x_priv* rpriv() { return rtl818x_priv_of(wdev()); }
  // Opens the driver itself, without the stack's association work.
  int open_chip() { return wdev()->op->open(wdev()); }
  void close_chip() { wdev()->op->close(wdev()); }
  void set_rate(uint16_t rate) {
    net80211_device* d = wdev();
    d->rates[0] = rate;
    d->nr_rates = 1;
    d->rate = 0;
    d->rtscts_rate = 0;
  }
  int tune(int channel_nr) {
    net80211_device* d = wdev();
    d->channels[0] = {};
    d->channels[0].channel_nr = static_cast<uint8_t>(channel_nr);
    d->channels[0].center_freq = static_cast<uint16_t>(channel_nr == 14 ? 2484 : 2407 + 5 * channel_nr);
    d->nr_channels = 1;
    d->channel = 0;
    return d->op->config(d, NET80211_CFG_CHANNEL);
  }
  int xmit(size_t len) {
    io_buffer* iob = io_buffer_alloc(len);
    std::memset(io_buffer_put(iob, len), 0x5a, len);
    // On the device's transmit queue, as the stack's transmit leaves it.
    list_insert_before(&iob->list, &netdev->tx_queue);
    int rc = wdev()->op->transmit(wdev(), iob);
    if (rc) {
      list_del(&iob->list);
      io_buffer_free(iob);
    }
    return rc;
  }
};

TEST_F(Rtl818x, IdTableBindsEveryRow) {
  struct {
    bool r8185;
    uint16_t vendor, device;
    const char* name;
  } rows[] = {
      {false, 0x10ec, 0x8180, "rtl8180"}, {false, 0x1799, 0x6001, "f5d6001"},
      {false, 0x1799, 0x6020, "f5d6020"}, {false, 0x1186, 0x3300, "dwl510"},
      {true, 0x10ec, 0x8185, "rtl8185"},  {true, 0x1799, 0x700f, "f5d7000"},
      {true, 0x1799, 0x701f, "f5d7010"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    make(r.r8185, 9, r.vendor, r.device);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, r.name);
    EXPECT_EQ(rpriv()->r8185, r.r8185 ? 1u : 0u);
    EXPECT_EQ(wdev()->hw->nr_rates[0], r.r8185 ? 12u : 4u);
    drop();
  }
}

TEST_F(Rtl818x, EepromChoosesTheRadioAndGivesAddressAndPower) {
  struct {
    uint8_t id;
    const char* name;  // null: no such radio
  } cases[] = {{5, "GCT GRF5101"}, {4, "Maxim max2820"}, {3, "Philips SA2400"},
               {9, "rtl8225"}, {7, nullptr}, {0, nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    make(false, c.id);
    int rc = probe();
    if (!c.name) {
      EXPECT_EQ(rc, rtl818x_err(ZENOSYS, 2));
      EXPECT_EQ(net_device_find("net0"), nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(rpriv()->rf->name, c.name);
    const uint8_t mac[6] = {0x00, 0xe0, 0x4c, 0x81, 0x80, 0x01};
    EXPECT_EQ(std::memcmp(netdev->hw_addr, mac, 6), 0);
    EXPECT_EQ(rpriv()->txpower[0], 10);      // RTL8180: CCK only
    EXPECT_EQ(rpriv()->txpower[13], 23);
    EXPECT_EQ(rpriv()->anaparam, 0x56781234u);
    EXPECT_EQ(rpriv()->csthreshold, 0x46);
    EXPECT_EQ(dev->regs[0x50], 0) << "EEPROM port back to normal";
    drop();
  }
}

TEST_F(Rtl818x, Rtl8185PowerHasOfdmInTheHighByteAndTheLargerEepromIsRead) {
  auto& d = make(true, 9);
  d.eeprom = threewire_eeprom(8, 256);
  d.big_eeprom = true;
  uint8_t mac[6] = {2, 0, 0, 0, 0x85, 1}, cck[14], ofdm[14];
  for (int i = 0; i < 14; i++) cck[i] = static_cast<uint8_t>(i), ofdm[i] = static_cast<uint8_t>(0x30 + i);
  fake_rtl818x_eeprom(d, 9, mac, cck, ofdm);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(std::memcmp(netdev->hw_addr, mac, 6), 0);
  EXPECT_EQ(rpriv()->txpower[0], 0x3000);
  EXPECT_EQ(rpriv()->txpower[6], 0x3606);
  EXPECT_EQ(rpriv()->anaparam, 0u) << "RTL8185 takes no analog parameter from the EEPROM";
}

TEST_F(Rtl818x, ImpossibleRevisionsAreRefused) {
  for (uint32_t rev : {0u, 0x02000000u, 0x0c000000u, 0x0e000000u}) {
    SCOPED_TRACE(rev);
    auto& d = make(false, 9);
    d.hwrev = rev;
    EXPECT_EQ(probe(), rtl818x_err(ZENOSYS, 1));
    EXPECT_EQ(net_device_find("net0"), nullptr);
    drop();
  }
}

TEST_F(Rtl818x, ResetThatNeverCompletesFailsOpenAndFreesTheRings) {
  auto& d = make(false, 5);
  ASSERT_EQ(probe(), 0);
  d.reset_stuck = true;
  EXPECT_EQ(open_chip(), rtl818x_err(ZETIMEDOUT, 1));
  EXPECT_EQ(rpriv()->rx_ring, nullptr);
  EXPECT_EQ(rpriv()->tx_ring, nullptr);
  for (auto* b : rpriv()->rx_buf) EXPECT_EQ(b, nullptr);
  d.reset_stuck = false;
  EXPECT_EQ(open_chip(), 0);
  EXPECT_EQ(d.regs[0x37] & 0x0c, 0x0c);
  close_chip();
}

TEST_F(Rtl818x, TransmitFillsTheDescriptorAndCompletes) {
  struct {
    bool r8185;
    uint16_t rate;
    size_t len;
    uint16_t plcp;
    uint32_t idx;
  } cases[] = {
      {false, 110, 1500, 1094, 3},        // 24064 / 22: remainder 18, no extension
      {false, 110, 10, 0x8000 | 11, 3},   // 224 / 22: remainder 4, extension
      {false, 10, 60, 512, 0},            // 1 Mbit/s: 8 microseconds a byte
      {true, 540, 1500, 0, 11},           // RTL8185: no PLCP length
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto& d = make(c.r8185, 4);
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(open_chip(), 0);
    set_rate(c.rate);
    ASSERT_EQ(wdev()->op->config(wdev(), NET80211_CFG_RATE), 0);
    ASSERT_EQ(xmit(c.len), 0);
    ASSERT_EQ(d.sent.size(), 1u);
    auto& s = d.sent[0];
    EXPECT_EQ(s.frame.size(), c.len);
    EXPECT_EQ(s.plcp_len, c.plcp);
    EXPECT_EQ((s.flags >> 24) & 0xf, c.idx);
    EXPECT_EQ(s.flags & 0x30000000u, 0x30000000u) << "first and last segment";
    EXPECT_EQ((s.flags & 0x8000u) != 0, c.r8185) << "no hardware encryption";
    EXPECT_EQ(s.retry_limit, 4);
    wdev()->op->poll(wdev());
    EXPECT_EQ(rpriv()->tx_cons, 1u);
    EXPECT_EQ(rpriv()->tx_buf[0], nullptr);
    close_chip();
    drop();
  }
}

TEST_F(Rtl818x, FullRingIsBusyAndCloseCancelsWhatIsPending) {
  auto& d = make(false, 4);
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(open_chip(), 0);
  set_rate(20);
  ASSERT_EQ(wdev()->op->config(wdev(), NET80211_CFG_RATE), 0);
  d.regs[0x37] &= ~0x04;  // the chip takes nothing
  for (int i = 0; i < 8; i++) ASSERT_EQ(xmit(60), 0) << i;
  EXPECT_EQ(xmit(60), rtl818x_err(ZEBUSY, 1));
  close_chip();
  EXPECT_EQ(errors_of(netdev->tx_stats, rtl818x_err(ZECANCELED, 1)), 8u);
}

TEST_F(Rtl818x, ReceiveErrorsAreCountedOrRecycled) {
  auto& d = make(true, 9);
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(open_chip(), 0);
  bytes f(40, 0x11);
  // CRC error alone: counted as EIO. Bit 26: silently recycled. A length
  // past the buffer: counted, nothing read.
  for (int i = 0; i < 9; i++) {
    ASSERT_TRUE(d.deliver(f, 3, 40, 1u << 13)) << i;
    wdev()->op->poll(wdev());
  }
  EXPECT_EQ(errors_of(netdev->rx_stats, rtl818x_err(ZEIO, 2)), 9u);
  for (int i = 0; i < 9; i++) {
    ASSERT_TRUE(d.deliver(f, 3, 40, 1u << 26)) << i;
    wdev()->op->poll(wdev());
  }
  EXPECT_EQ(netdev->rx_stats.bad, 9u) << "bit 26 counts nothing";
  ASSERT_TRUE(d.deliver(f, 3, 40, 0, 0xfff));
  wdev()->op->poll(wdev());
  EXPECT_EQ(errors_of(netdev->rx_stats, rtl818x_err(ZEINVAL, 2)), 1u);
  // Every slot came back to the chip.
  for (int i = 0; i < 8; i++) {
    auto* desc = rpriv()->rx_ring + i;
    EXPECT_EQ(desc->flags, i == 7 ? 0xc0000930u : 0x80000930u) << i;
  }
  close_chip();
}

TEST_F(Rtl818x, RateOutsideTheTableIsInvalid) {
  make(true, 9);
  ASSERT_EQ(probe(), 0);
  set_rate(130);
  EXPECT_EQ(wdev()->op->config(wdev(), NET80211_CFG_RATE), rtl818x_err(ZEINVAL, 3));
  set_rate(360);
  EXPECT_EQ(wdev()->op->config(wdev(), NET80211_CFG_RATE), 0);
  EXPECT_EQ(rpriv()->rate_idx, 9u);
}

TEST_F(Rtl818x, SerialRadiosGetChannelPowerAndAntenna) {
  // Power of channel n is 9 + n (the fake's EEPROM).
  struct {
    uint8_t rf_id;
    int channel;
    uint32_t word;        // the last word on the RF port
    uint8_t antenna;
  } cases[] = {
      {4, 6, (0x90u + 5) << 24 | 3 << 8 | 0x02, 0xb3},           // MAX2820 word 0x25
      {4, 14, (0x90u + 4) << 24 | 3 << 8 | 0x05, 0xb3 | 0x0c},   // word 0x54
      {3, 1, 0xb0000000u | 3u << 24, 0x91},
      {3, 14, 0xb0000000u | 3u << 24, 0x91 | 0x0c},
      {5, 3, 0, 0xa3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rf_id * 100 + c.channel);
    auto& d = make(false, c.rf_id);
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(open_chip(), 0);
    d.phy_writes.clear();
    d.rf_words.clear();
    ASSERT_EQ(tune(c.channel), 0);
    ASSERT_FALSE(d.phy_writes.empty());
    uint8_t antenna = 0;
    for (auto& w : d.phy_writes)
      if (w.first == 0x10) antenna = static_cast<uint8_t>(w.second);
    EXPECT_EQ(antenna, c.antenna);
    uint8_t power = static_cast<uint8_t>(9 + c.channel);
    if (c.rf_id == 4) {
      EXPECT_EQ(d.phy_writes.front(), std::make_pair(uint8_t{3}, uint32_t{power}));
      EXPECT_EQ(d.rf_words.back(), c.word);
    } else if (c.rf_id == 3) {
      EXPECT_EQ(d.rf_words.front(), 0xb7000000u | power);
      EXPECT_EQ(d.rf_words.back(), c.word);
    } else {
      ASSERT_EQ(d.rf_words.size(), 7u);
      // (0x0b, n - 1): address bit 0 at bit 16, bits 1-4 reversed at 12.
      // (0x0b, 2): address bit 0 at bit 16, bits 1-4 (0101) reversed at
      // 12; data bits 0-3 (0010) reversed at 8.
      EXPECT_EQ(d.rf_words[5], 0x90000000u | 1u << 16 | 0xau << 12 | 0x4u << 8);
    }
    close_chip();
    drop();
  }
}

TEST_F(Rtl818x, Rtl8225ChannelWordAndPower) {
  auto& d = make(true, 9);
  uint8_t mac[6] = {2, 0, 0, 0, 0x85, 1}, cck[14], ofdm[14];
  for (int i = 0; i < 14; i++) cck[i] = 40, ofdm[i] = 13;  // above 35: used as 35
  fake_rtl818x_eeprom(d, 9, mac, cck, ofdm);
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(open_chip(), 0);
  EXPECT_EQ(rpriv()->rf_variant, 0u) << "the model's registers 8 and 9 read 0";
  ASSERT_GE(d.rf8225_writes.size(), 16u);
  for (int channel : {6, 14}) {
    SCOPED_TRACE(channel);
    d.phy_writes.clear();
    d.rf8225_writes.clear();
    ASSERT_EQ(tune(channel), 0);
    ASSERT_EQ(d.rf8225_writes.size(), 1u);
    EXPECT_EQ(d.rf8225_writes[0], std::make_pair(uint8_t{7},
                                                 uint16_t(channel == 14 ? 0xf72 : 0xadc)));
    // CCK power 35: row 35 mod 6 = 5; gain g[5] >> 1.
    EXPECT_EQ(d.regs[0x9d], 0x7e >> 1);
    EXPECT_EQ(d.regs[0x9e], 0x0e >> 1);   // OFDM 13: g[2] >> 1
    ASSERT_GE(d.phy_writes.size(), 8u);
    EXPECT_EQ(d.phy_writes[0], std::make_pair(uint8_t{0x44}, 0x1002bu));
    EXPECT_EQ(d.phy_writes[3], std::make_pair(uint8_t{0x47}, channel == 14 ? 0x10015u : 0x1001eu));
    EXPECT_EQ(d.r32(0x60), 0x860dec11u);
  }
  close_chip();
  EXPECT_EQ(d.regs[0x5a] & 0x80, 0x80) << "radio powered off";
}

// The chip's antenna on the software air: frames the model puts on the air
// reach the access points tuned to the channel the radio was programmed
// for, and what those access points send comes in through the receive ring.
// (The air carries software stations; a stand-in station, never
// registered, takes the chip's place there and only collects frames.)
class Rtl818xOnTheAir : public pci_nic_test<fake_rtl818x> {
 protected:
  system_rbg_guard rbg_guard_;
  root_state_guard restore_;
  fake_air air;
  std::unique_ptr<fake_wifi> antenna;
  size_t forwarded = 0;

  void SetUp() override {
    pci_nic_test::SetUp();
    net80211_reset_for_test();
    wpa_reset_for_test();
    process_reset_for_test();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    const uint8_t stand_in[6] = {0x02, 0x0f, 0, 0, 0, 1};
    antenna = std::make_unique<fake_wifi>(&air, stand_in);
    antenna->opened = true;
    antenna->dev->nr_channels = 1;
    antenna->dev->channel = 0;
  }
  void TearDown() override {
    drop();
    antenna.reset();
    process_reset_for_test();
  }
  net80211_device* wdev() { return net80211_device_of(netdev); }

  void step(std::vector<fake_ap*>& aps, uint64_t& next_beacon) {
    fake_time_advance_ticks(4);
    antenna->dev->channels[0].channel_nr = static_cast<uint8_t>(dev->tuned_channel);
    if (fake_ticks() >= next_beacon) {
      for (fake_ap* ap : aps) ap->beacon();
      next_beacon = fake_ticks() + 100;
    }
    while (!antenna->rx.empty()) {
      auto& f = antenna->rx.front();
      // The chip's signal scale runs 0-65: the air's dBm shifted up.
      int sig = std::clamp(100 + f.signal, 0, 65);
      if (!dev->deliver(fake_rtl818x::with_fcs(f.data), 11, static_cast<uint8_t>(sig))) break;
      antenna->rx.pop_front();
    }
    net_poll();
    scheduler_step();
    retry_step();
    for (; forwarded < dev->sent.size(); forwarded++)
      for (fake_air_listener* ap : air.aps)
        if (ap->channel() == dev->tuned_channel) ap->hear(dev->sent[forwarded].frame);
  }
};

TEST_F(Rtl818xOnTheAir, ScansAndAssociatesThroughTheRings) {
  auto& d = make(true, 9);
  ASSERT_EQ(probe(), 0);
  const uint8_t bssid_near[6] = {0x02, 0xaa, 0, 0, 0, 0x0a}, bssid_far[6] = {0x02, 0xbb, 0, 0, 0, 0x0b};
  fake_ap far(&air, "far-away", bssid_far, 1, -75);
  fake_ap near(&air, "zuvo-open", bssid_near, 6, -40);
  std::vector<fake_ap*> aps = {&far, &near};
  uint64_t next_beacon = 0;
  ASSERT_EQ(net_device_open(netdev), 0);
  auto associated = [&] {
    return (wdev()->state & NET80211_ASSOCIATED) && !(wdev()->state & NET80211_WORKING);
  };
  for (int i = 0; i < 20000 && !associated(); i++) step(aps, next_beacon);
  ASSERT_TRUE(associated()) << std::hex << wdev()->state;
  EXPECT_STREQ(wdev()->essid, "zuvo-open");
  EXPECT_EQ(d.tuned_channel, 6) << "the radio was programmed for the network's channel";
  // The chip knows its network: BSSID registers and the associated link.
  EXPECT_EQ(std::memcmp(d.regs + 0x2e, bssid_near, 6), 0);
  EXPECT_EQ(d.regs[0x58], 0x08);
  EXPECT_TRUE(near.stations[std::vector<uint8_t>(netdev->hw_addr, netdev->hw_addr + 6)].associated);
  EXPECT_GT(near.probes_answered + near.auths, 0);

  // Data both ways through the rings.
  const uint8_t peer[6] = {0x02, 0x99, 0, 0, 0, 9};
  near.send_data(netdev->hw_addr, peer, 0x0800, bytes(64, 0x42));
  for (int i = 0; i < 50 && !d.sent.empty() && antenna->rx.size(); i++) step(aps, next_beacon);
  for (int i = 0; i < 5; i++) step(aps, next_beacon);
  EXPECT_GT(netdev->rx_stats.good, 0u);
  net_device_close(netdev);
  EXPECT_EQ(d.regs[0x37] & 0x0c, 0);
}

// A network that asks for protection (ERP element, use-protection bit):
// every frame goes out with CTS-to-self at the RTS/CTS rate (the highest
// basic rate not above the data rate), its duration covering the CTS and
// the frame. Durations by the standard's formulas, short preamble: CCK
// ceil(bits / Mbit/s) + 106 microseconds, OFDM 4 per symbol + 36.
TEST_F(Rtl818xOnTheAir, ProtectionSendsCtsToSelfAtTheBasicRate) {
  struct row {
    const char* what;
    bool r8185;
    int erp;
    uint16_t rate;
    uint32_t rtscts_idx;     // the hardware's rate index, 11 Mbit/s
    uint16_t rts_duration;
  };
  const row rows[] = {
      // 10 bytes at 11 Mbit/s: 8 + 106; 92 bytes at 54 Mbit/s: 4 * ceil(758 / 216) + 36.
      {"RTL8185 at 54 Mbit/s", true, 0x02, 540, 3, 114 + 52},
      // 92 bytes at 11 Mbit/s: ceil(736 / 11) + 106.
      {"RTL8180 at 11 Mbit/s", false, 0x02, 110, 3, 114 + 173},
      {"RTL8185, no protection asked", true, -1, 540, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto& d = make(r.r8185, r.r8185 ? 9 : 5);
    ASSERT_EQ(probe(), 0);
    forwarded = 0;
    const uint8_t bssid[6] = {0x02, 0xaa, 0, 0, 0, 0x0a};
    fake_ap ap(&air, "zuvo-open", bssid, 6, -40);
    ap.erp = r.erp;
    std::vector<fake_ap*> aps = {&ap};
    uint64_t next_beacon = 0;
    ASSERT_EQ(net_device_open(netdev), 0);
    auto associated = [&] {
      return (wdev()->state & NET80211_ASSOCIATED) && !(wdev()->state & NET80211_WORKING);
    };
    for (int i = 0; i < 20000 && !associated(); i++) step(aps, next_beacon);
    ASSERT_TRUE(associated()) << std::hex << wdev()->state;
    EXPECT_EQ((wdev()->phy_flags & NET80211_PHY_USE_PROTECTION) != 0, r.erp > 0);
    int idx = -1;
    for (int i = 0; i < wdev()->nr_rates; i++)
      if (wdev()->rates[i] == r.rate) idx = i;
    ASSERT_GE(idx, 0);
    net80211_set_rate_index(wdev(), idx);
    io_buffer* iob = io_buffer_alloc(128 + 60);
    io_buffer_reserve(iob, 64);
    std::memset(io_buffer_put(iob, 60), 0x5a, 60);
    const uint8_t host[6] = {0x02, 0xcc, 0, 0, 0, 0x0c};
    ASSERT_EQ(net80211_push_header(netdev, iob, host, netdev->ll_addr, to_be16(0x88b5)), 0);
    size_t sent_before = d.sent.size();
    net_device_transmit(netdev, iob);
    ASSERT_EQ(d.sent.size(), sent_before + 1);
    const auto& s = d.sent.back();
    ASSERT_EQ(s.frame.size(), 92u);
    EXPECT_EQ((s.flags >> 24) & 0xf, r.rate == 540 ? 11u : 3u) << "data rate";
    EXPECT_EQ((s.flags & (1u << 18)) != 0, r.erp > 0) << "CTS-to-self";
    EXPECT_EQ((s.flags >> 19) & 0xf, r.rtscts_idx) << "RTS/CTS rate";
    EXPECT_EQ(s.rts_duration, r.rts_duration);
    net_device_close(netdev);
    drop();
  }
}

// WPA2-PSK on either chip: the stack encrypts and decrypts with CCMP and
// the chip carries the protected frames as they are, never asked for its
// own encryption (the RTL8185's no-hardware-encryption bit is set on every
// descriptor; the RTL8180 has none). The access point's own cryptography
// decrypts every data frame the chip sent, and the station every frame the
// access point protected, unicast and group.
TEST_F(Rtl818xOnTheAir, Wpa2PskCcmpThroughTheRings) {
  const char* pass = "correct horse battery";
  for (bool r8185 : {false, true}) {
    SCOPED_TRACE(r8185 ? "RTL8185 with an RTL8225" : "RTL8180 with a GRF5101");
    auto& d = make(r8185, r8185 ? 9 : 5);
    ASSERT_EQ(probe(), 0);
    forwarded = 0;
    const uint8_t bssid[6] = {0x02, 0xaa, 0, 0, 0, 0x0a};
    fake_ap ap(&air, "zuvo-lab", bssid, 11, -45, fake_ap::WPA2_PSK_CCMP);
    fake_ap_psk psk(pass, "zuvo-lab", true);
    ap.authenticator = &psk;
    ASSERT_EQ(setting_store(&netdev->settings.block, &key_setting, pass, strlen(pass)), 0);
    std::vector<fake_ap*> aps = {&ap};
    uint64_t next_beacon = 0;
    ASSERT_EQ(net_device_open(netdev), 0);
    auto synced = [&] {
      return (wdev()->state & NET80211_CRYPTO_SYNCED) && !(wdev()->state & NET80211_WORKING);
    };
    for (int i = 0; i < 20000 && !synced(); i++) step(aps, next_beacon);
    ASSERT_TRUE(synced()) << std::hex << wdev()->state;
    EXPECT_EQ(d.tuned_channel, 11);
    EXPECT_EQ(psk.handshakes_done, 1);
    EXPECT_EQ(psk.bad_mics, 0);
    ASSERT_NE(wdev()->crypto, nullptr);
    EXPECT_EQ(wdev()->crypto->algorithm, NET80211_CRYPT_CCMP);

    // Station to the wired side: an IPv4-typed frame, sent protected.
    size_t wired = ap.wired_out.size(), sent_before = d.sent.size();
    io_buffer* iob = io_buffer_alloc(128 + 300);
    io_buffer_reserve(iob, 64);
    std::memset(io_buffer_put(iob, 300), 0x5a, 300);
    const uint8_t host[6] = {0x02, 0xcc, 0, 0, 0, 0x0c};
    ASSERT_EQ(net80211_push_header(netdev, iob, host, netdev->ll_addr, to_be16(0x88b5)), 0);
    net_device_transmit(netdev, iob);
    for (int i = 0; i < 5; i++) step(aps, next_beacon);
    ASSERT_EQ(ap.wired_out.size(), wired + 1);
    EXPECT_EQ(ap.wired_out.back().size(), 14u + 300);
    EXPECT_EQ(ap.wired_out.back()[20], 0x5a);
    ASSERT_GT(d.sent.size(), sent_before);
    const bytes& air_frame = d.sent.back().frame;
    EXPECT_TRUE(air_frame[1] & 0x40) << "protected on the air";
    ASSERT_EQ(air_frame.size(), 24u + 8 + 8 + 300 + 8) << "CCMP header and MIC added by the stack";
    EXPECT_LT(std::count(air_frame.begin() + 32, air_frame.end(), 0x5a), 50)
        << "the payload is not in the clear";
    EXPECT_EQ(ap.undecryptable, 0);
    EXPECT_EQ(ap.clear_refused, 0);

    // The access point to the station and to everybody.
    uint32_t good = netdev->rx_stats.good;
    const uint8_t everybody[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ap.send_data(netdev->hw_addr, host, 0x88b5, bytes(100, 7));
    ap.send_data(everybody, host, 0x88b5, bytes(60, 8));
    for (int i = 0; i < 10; i++) step(aps, next_beacon);
    EXPECT_EQ(netdev->rx_stats.good, good + 2);
    EXPECT_EQ(errors_of(netdev->rx_stats, NET80211_EDECRYPT), 0u);

    // Protected frames the stack must refuse whole: one whose length from
    // the chip ends inside the CCMP header, one whose ciphertext was
    // changed after the access point sealed it (a good frame check
    // sequence, so the chip passes it up). Neither arrives, each is
    // counted, and the link carries the next frame.
    uint32_t bad = netdev->rx_stats.bad;
    for (int fault = 0; fault < 2; fault++) {
      SCOPED_TRACE(fault ? "changed ciphertext" : "cut inside the CCMP header");
      ap.send_data(netdev->hw_addr, host, 0x88b5, bytes(100, 9));
      ASSERT_FALSE(antenna->rx.empty());
      bytes f = antenna->rx.back().data;
      antenna->rx.pop_back();
      ASSERT_TRUE(f[1] & 0x40);
      if (fault) f[40] ^= 0x01;
      ASSERT_TRUE(d.deliver(fake_rtl818x::with_fcs(f), 11, 40, 0,
                            fault ? -1 : 24 + 4 + 4));
      for (int i = 0; i < 3; i++) step(aps, next_beacon);
    }
    EXPECT_EQ(netdev->rx_stats.good, good + 2);
    EXPECT_EQ(netdev->rx_stats.bad, bad + 2);
    ap.send_data(netdev->hw_addr, host, 0x88b5, bytes(100, 10));
    for (int i = 0; i < 3; i++) step(aps, next_beacon);
    EXPECT_EQ(netdev->rx_stats.good, good + 3);
    EXPECT_EQ(d.tx_hw_encrypt, 0);
    EXPECT_EQ(d.tx_bad_length, 0);
    net_device_close(netdev);
    drop();
    antenna->rx.clear();
  }
}

// Inside the namespace of tests/netns/tap_http.sh nic: dnsmasq and nginx
// behind a tap that the access point bridges to, reached through the chip
// model's rings; an open network, or one with the security `sec` names.
class PeerFakeNicRtl818x : public pci_nic_test<fake_rtl818x> {
 protected:
  system_rbg_guard rbg_guard_;
  root_state_guard restore_;
  tap_nic_peer peer;
  fake_air air;
  std::unique_ptr<fake_wifi> antenna;
  std::unique_ptr<fake_ap> ap;
  fake_ap::security sec = fake_ap::OPEN;
  const char* passphrase = "correct horse battery";
  std::unique_ptr<fake_ap_psk> psk;
  std::unique_ptr<tap_wire> wire;
  std::unique_ptr<ticker> pump;
  uint64_t next_beacon = 0;
  size_t forwarded = 0;

  void SetUp() override {
    if (!peer.present()) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_http.sh nic";
    pci_nic_test::SetUp();
    net80211_reset_for_test();
    wpa_reset_for_test();
    peer.start();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    const uint8_t stand_in[6] = {0x02, 0x0f, 0, 0, 0, 1};
    antenna = std::make_unique<fake_wifi>(&air, stand_in);
    antenna->opened = true;
    antenna->dev->nr_channels = 1;
    antenna->dev->channel = 0;
    const uint8_t bssid[6] = {0x02, 0xaa, 0, 0, 0, 0x0a};
    ap = std::make_unique<fake_ap>(&air, "zuvo-lab", bssid, 6, -45, sec);
    if (sec != fake_ap::OPEN) {
      psk = std::make_unique<fake_ap_psk>(passphrase, "zuvo-lab", sec == fake_ap::WPA2_PSK_CCMP);
      ap->authenticator = psk.get();
    }
    wire = std::make_unique<tap_wire>(
        peer.ifname, &ap->wired_out, [this](const wframe& f) { ap->wired_in(f); return true; });
    ASSERT_TRUE(wire->ok()) << "cannot open tap " << peer.ifname;
    make(true, 9);
    ASSERT_EQ(probe(), 0);
    if (psk)
      ASSERT_EQ(setting_store(&netdev->settings.block, &key_setting, passphrase, strlen(passphrase)), 0);
    pump = std::make_unique<ticker>([this] {
      wire->pump();
      antenna->dev->channels[0].channel_nr = static_cast<uint8_t>(dev->tuned_channel);
      if (current_ticks() >= next_beacon) {
        ap->beacon();
        next_beacon = current_ticks() + 100;
      }
      while (!antenna->rx.empty()) {
        auto& f = antenna->rx.front();
        int sig = std::clamp(100 + f.signal, 0, 65);
        if (!dev->deliver(fake_rtl818x::with_fcs(f.data), 11, static_cast<uint8_t>(sig))) break;
        antenna->rx.pop_front();
      }
      net_poll();
      for (; forwarded < dev->sent.size(); forwarded++)
        if (ap->channel() == dev->tuned_channel) ap->hear(dev->sent[forwarded].frame);
    });
  }
  void TearDown() override {
    if (!wire) return;
    pump.reset();
    peer.finish();
    drop();
    antenna.reset();
    wire.reset();
    ap.reset();
    psk.reset();
    process_reset_for_test();
    fake_time_reset();
  }
};

TEST_F(PeerFakeNicRtl818x, DhcpLeaseAndHttpDownloadThroughTheRings) {
  ASSERT_EQ(net_device_open(netdev), 0);
  int rc = net_interface_link_wait(netdev, 15 * TICKS_PER_SEC, 1);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  EXPECT_STREQ(net80211_device_of(netdev)->essid, "zuvo-lab");
  peer.lease_and_download(netdev, *wire);
  EXPECT_GT(ap->data_in, 10);
  EXPECT_GT(dev->sent.size(), 10u);
}

// The same over WPA2-PSK: the 4-way handshake through the rings, then the
// lease and the download with every data frame CCMP-protected by the stack.
class PeerFakeNicRtl818xWpa2 : public PeerFakeNicRtl818x {
 protected:
  PeerFakeNicRtl818xWpa2() { sec = fake_ap::WPA2_PSK_CCMP; }
};

TEST_F(PeerFakeNicRtl818xWpa2, DhcpLeaseAndHttpDownloadOverCcmp) {
  ASSERT_EQ(net_device_open(netdev), 0);
  int rc = net_interface_link_wait(netdev, 15 * TICKS_PER_SEC, 1);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  EXPECT_EQ(psk->handshakes_done, 1);
  peer.lease_and_download(netdev, *wire);
  EXPECT_GT(psk->frames_decrypted, 10);
  EXPECT_EQ(ap->undecryptable, 0);
  EXPECT_EQ(ap->clear_refused, 0);
  EXPECT_EQ(dev->tx_hw_encrypt, 0);
}

}  // namespace
