// AR9002-family descriptors and interrupt status against a register file:
// segment chaining, transmit parameters and rate series, TX status decode,
// receive descriptor set-up, and the layered interrupt causes.
#include <gtest/gtest.h>

#include <string.h>

#include "drivers/wireless/ar9002_mac.h"
#include "tests/host/fake_ar9xxx_regs.h"

namespace {

using namespace zuvo;
using zuvo_test::fake_ar9xxx_regs;

// A transmit or receive descriptor as raw words, so that exact bit positions can be checked. Word
// 0 holds the link and word 1 the buffer address; for transmit, words 14 to 23 carry the status,
// with the done bit in bit 0 of word 23.
struct desc {
  uint32_t w[24];
};

class Ar9002Mac : public ::testing::Test {
 protected:
  fake_ar9xxx_regs f;
  ar9xxx_hw* hw = f.hw();
  void SetUp() override {
    // The version and the trigger-level ceiling are set before the attach fills hw->ops. The
    // underrun rows of TxStatusDecode need a ceiling that leaves room to raise the level.
    f.set_version(AR9XXX_SREV_AR9280, 2);
    hw->config.max_txtrig_level = 0x3f;
    ar9002_mac_attach(hw);
  }
};

TEST_F(Ar9002Mac, SegmentsChainAndCopyRateWordsToTheLast) {
  desc d[3];
  // The 0xaa fill tells a cleared word from one never written. Word 3 of the first descriptor is
  // zeroed by hand because its expected value holds nothing but the length and the more bit.
  memset(d, 0xaa, sizeof(d));
  d[0].w[3] = 0;
  d[0].w[4] = 0x12340000;  // ctl2 and ctl3 as the rate series left them
  d[0].w[5] = 0x0b0a0908;
  // The two flags mark the first and the last segment. The pointer after them names the first
  // descriptor, from which the last one takes words 4 and 5.
  hw->ops.fill_tx_descriptor(hw, &d[0], 100, true, false, &d[0], 0x1000, 0);
  hw->ops.fill_tx_descriptor(hw, &d[1], 200, false, false, &d[0], 0x2000, 0);
  hw->ops.fill_tx_descriptor(hw, &d[2], 300, false, true, &d[0], 0x3000, 0);
  EXPECT_EQ(d[0].w[3], 100u | 1u << 12);
  EXPECT_EQ(d[1].w[3], 200u | 1u << 12);
  EXPECT_EQ(d[1].w[2], 0u);
  EXPECT_EQ(d[1].w[4], 0u);
  EXPECT_EQ(d[2].w[3], 300u) << "the last segment has no more bit";
  EXPECT_EQ(d[2].w[4], 0x12340000u);
  EXPECT_EQ(d[2].w[5], 0x0b0a0908u);
  for (unsigned i = 0; i < 3; i++) {
    EXPECT_EQ(d[i].w[1], 0x1000u * (i + 1));
    // A stale done bit in word 23 would make read_tx_status accept a frame that was never sent, so
    // the status words must come out zero.
    for (unsigned w = 14; w < 24; w++) EXPECT_EQ(d[i].w[w], 0u) << i << " " << w;
  }
  // One-descriptor frame: never the more bit.
  desc one = {};
  hw->ops.fill_tx_descriptor(hw, &one, 1500, true, true, &one, 0x4000, 0);
  EXPECT_EQ(one.w[3], 1500u);

  uint32_t* link = nullptr;
  hw->ops.set_descriptor_link(&one, 0xabc0);
  hw->ops.descriptor_link_field(&one, &link);
  EXPECT_EQ(link, &one.w[0]);
  EXPECT_EQ(*link, 0xabc0u);
}

TEST_F(Ar9002Mac, TxParametersPowerKeyAndFlags) {
  // Power 64 is capped at 63. Key 0x85 leaves 5 in ctl1 from bit 13 and sets bit 30 of ctl0, which
  // stays clear for AR9XXX_TXKEYIX_NONE. ctl8_cleared stands for words 10 and 13 both being zero,
  // expected on the AR9285 and AR9271 rows.
  struct {
    uint32_t version, power, key, flags;
    uint32_t ctl0, ctl1;
    bool ctl8_cleared;
  } cases[] = {
      {AR9XXX_SREV_AR9280, 64, AR9XXX_TXKEYIX_NONE, 0, 63u << 16 | 1500, 2u << 20, false},
      {AR9XXX_SREV_AR9280, 20, 0x85, AR9XXX_TXF_INTREQ | AR9XXX_TXF_NOACK,
       20u << 16 | 1500 | 1u << 29 | 1u << 30, 0x05u << 13 | 2u << 20 | 1u << 24, false},
      {AR9XXX_SREV_AR9285, 10, AR9XXX_TXKEYIX_NONE,
       AR9XXX_TXF_VMF | AR9XXX_TXF_VEOL | AR9XXX_TXF_EXT_ONLY | AR9XXX_TXF_EXT_AND_CTL,
       10u << 16 | 1500 | 1u << 12 | 1u << 23, 2u << 20 | 1u << 27 | 1u << 28, true},
      {AR9XXX_SREV_AR9271, 10, AR9XXX_TXKEYIX_NONE, 0, 10u << 16 | 1500, 2u << 20, true},
  };
  for (auto& c : cases) {
    f.set_version(c.version);
    desc d;
    memset(&d, 0x55, sizeof(d));
    hw->ops.set_tx_parameters(hw, &d, 1500, 2, c.power, c.key, AR9XXX_KEY_TYPE_AES, c.flags);
    EXPECT_EQ(d.w[2], c.ctl0) << c.version;
    EXPECT_EQ(d.w[3], c.ctl1) << c.version;
    EXPECT_EQ(d.w[8], 2u << 26);
    EXPECT_EQ(d.w[10] == 0 && d.w[13] == 0, c.ctl8_cleared) << c.version;
  }
}

TEST_F(Ar9002Mac, RateSeriesWordsAndRtsCts) {
  // Some values are wider than their fields: 17 tries keep four bits and become 1, chain selection
  // 9 keeps three and becomes 1, and duration 0x8123 keeps fifteen and becomes 0x0123, since bit
  // 15 is the RTS/CTS flag of the series.
  ar9xxx_rate_series s[4] = {
      {4, 0x1b, 0x8123, 7, AR9XXX_RATESERIES_RTS_CTS | AR9XXX_RATESERIES_STBC},
      {3, 0x1a, 200, 1, AR9XXX_RATESERIES_2040 | AR9XXX_RATESERIES_HALFGI},
      {2, 0x0b, 300, 2, 0},
      {17, 0x0a, 400, 9, AR9XXX_RATESERIES_RTS_CTS},
  };
  desc d = {}, last = {};
  d.w[2] = 1u << 31 | 0x1234;  // a CTS left from before
  hw->ops.set_tx_rate_series(hw, &d, &last, 1, 0x0b, 99, s, 4, AR9XXX_TXF_RTSENA);
  EXPECT_EQ(d.w[2], 0x1234u | 1u << 22) << "RTS replaces CTS";
  EXPECT_EQ(d.w[4], 1u << 15 | 4u << 16 | 3u << 20 | 2u << 24 | 1u << 28);
  EXPECT_EQ(d.w[5], 0x0a0b1a1bu);
  EXPECT_EQ(d.w[6], (0x0123u | 1u << 15) | 200u << 16);
  EXPECT_EQ(d.w[7], 300u | (400u | 1u << 15) << 16);
  // Each series owns five bits, two for flags and three for the chain selection, starting at bits
  // 0, 5, 10 and 15. Series 1 has both flags, hence 3 << 5, and chain selection 1 at bit 7. The
  // RTS rate starts at bit 20, and bit 28 is the STBC flag of series 0.
  uint32_t ctl7 = (7u << 2) | (3u << 5) | (1u << 7) | (2u << 12) | (1u << 17) | 0x0bu << 20 |
                  1u << 28;
  EXPECT_EQ(d.w[9], ctl7);
  EXPECT_EQ(last.w[4], d.w[4]);
  EXPECT_EQ(last.w[5], d.w[5]);

  // Word 2 carries over between these calls, so each one has to drop the old protection bits: CTS
  // displaces the earlier RTS, and a call with neither flag leaves both clear.
  hw->ops.set_tx_rate_series(hw, &d, &d, 0, 0, 0, s, 4, AR9XXX_TXF_CTSENA);
  EXPECT_EQ(d.w[2] & (1u << 22 | 1u << 31), 1u << 31);
  hw->ops.set_tx_rate_series(hw, &d, &d, 0, 0, 0, s, 4, 0);
  EXPECT_EQ(d.w[2] & (1u << 22 | 1u << 31), 0u);

  hw->ops.set_clear_dest_mask(hw, &d, true);
  EXPECT_TRUE(d.w[2] & 1u << 24);
  hw->ops.set_clear_dest_mask(hw, &d, false);
  EXPECT_FALSE(d.w[2] & 1u << 24);
}

TEST_F(Ar9002Mac, TxStatusDecode) {
  ar9xxx_tx_status ts;
  memset(&ts, 0x77, sizeof(ts));
  ar9xxx_tx_status before = ts;
  desc d = {};
  EXPECT_EQ(hw->ops.read_tx_status(hw, &d, &ts), AR9XXX_EINPROGRESS);
  EXPECT_EQ(memcmp(&ts, &before, sizeof(ts)), 0) << "record untouched";

  d.w[14] = 1u << 30 | 0x30201;       // block ack, control RSSI 1, 2, 3
  d.w[15] = 1 | 0xe | 3u << 4 | 5u << 8 | 2u << 12;  // acked: failure bits ignored
  d.w[16] = 0xdeadbeef;
  d.w[17] = 0x11;
  d.w[18] = 0x22;
  d.w[19] = 0xd8060504;
  d.w[20] = 0x66;
  d.w[21] = 0x77;
  // Done bit, sequence number from bit 1, rate index 2 from bit 21 and TID 6 from bit 28. Bit 17
  // is reported as AR9XXX_TXERR_XTXOP even beside an acknowledgement, unlike the failure bits of
  // word 15.
  d.w[23] = 1 | 0x123u << 1 | 1u << 17 | 2u << 21 | 6u << 28;
  ASSERT_EQ(hw->ops.read_tx_status(hw, &d, &ts), 0);
  EXPECT_EQ(ts.ts_tstamp, 0xdeadbeefu);
  EXPECT_EQ(ts.ts_seqnum, 0x123);
  EXPECT_EQ(ts.ts_status, AR9XXX_TXERR_XTXOP | AR9XXX_TX_ACKED);
  EXPECT_EQ(ts.ts_rateindex, 2);
  EXPECT_EQ(ts.tid, 6);
  EXPECT_EQ(ts.ts_flags, 0x01);
  EXPECT_EQ(ts.ba_low, 0x11u);
  EXPECT_EQ(ts.ba_high, 0x22u);
  EXPECT_EQ(ts.ts_rssi_ctl[2], 3);
  EXPECT_EQ(ts.ts_rssi_ext[0], 4);
  EXPECT_EQ(ts.ts_rssi, int8_t(0xd8));
  EXPECT_EQ(ts.ts_shortretry, 3);
  EXPECT_EQ(ts.ts_longretry, 5);
  EXPECT_EQ(ts.ts_virtcol, 2);
  EXPECT_EQ(ts.evm[0], 0xd8060504u);
  EXPECT_EQ(ts.evm[2], 0x77u);
  EXPECT_EQ(f.log.size(), 0u) << "no trigger-level change for an acknowledged frame";

  // Not acknowledged: each failure bit, and underruns raise the trigger level.
  struct {
    uint32_t s1;
    uint8_t status, flags;
    bool raised;
  } cases[] = {
      {1u << 1, AR9XXX_TXERR_XRETRY, 0, false},
      {1u << 3, AR9XXX_TXERR_FILT, 0, false},
      {1u << 2, AR9XXX_TXERR_FIFO, 0, true},
      {1u << 19, AR9XXX_TXERR_TIMER_EXPIRED, 0, false},
      {1u << 18, 0, 0x04, false},
      {1u << 17, 0, 0x08, true},
      {1u << 16, 0, 0x10, true},
  };
  for (auto& c : cases) {
    // Emptying the log ties a write to 0x0030, the trigger level, to this row alone. Bit 0 of word
    // 15 stays clear, so the frame counts as finished but not acknowledged.
    f.log.clear();
    d = {};
    d.w[15] = c.s1;
    d.w[23] = 1;
    ASSERT_EQ(hw->ops.read_tx_status(hw, &d, &ts), 0);
    EXPECT_EQ(ts.ts_status, c.status) << std::hex << c.s1;
    EXPECT_EQ(ts.ts_flags, c.flags) << std::hex << c.s1;
    EXPECT_EQ(!f.writes_to(0x0030).empty(), c.raised) << std::hex << c.s1;
  }
}

TEST_F(Ar9002Mac, RxDescriptorSetUp) {
  desc d;
  memset(&d, 0xff, sizeof(d));
  ar9002_setup_rx_descriptor(hw, &d, 0x1234, AR9XXX_RXDESC_INTREQ);
  EXPECT_EQ(d.w[3], 0x234u | 1u << 13);
  EXPECT_EQ(d.w[0], 0xffffffffu) << "link kept";
  for (unsigned w = 4; w < 24; w++) EXPECT_EQ(d.w[w], 0u);
  // With the capability flag bit 4 only the done bit is cleared.
  memset(&d, 0xff, sizeof(d));
  hw->caps.hw_caps |= AR9XXX_HW_CAP_AUTOSLEEP;
  ar9002_setup_rx_descriptor(hw, &d, 64, 0);
  EXPECT_EQ(d.w[3], 64u);
  EXPECT_EQ(d.w[22], 0xfffffffeu);
  EXPECT_EQ(d.w[10], 0xffffffffu);

  hw->ops.enable_receive(hw);
  EXPECT_EQ(f.writes_to(0x0008), std::vector<uint32_t>{4});
}

TEST_F(Ar9002Mac, InterruptStatus) {
  uint32_t masked = 0xdead;
  hw->intr_enable_word = 1;
  // Enabled, but nothing pending at the MAC and no sync cause.
  EXPECT_FALSE(hw->ops.read_interrupt_status(hw, &masked));
  EXPECT_EQ(masked, 0u);
  EXPECT_EQ(f.reads_of(0x0080), 0u) << "the MAC cause is read only while the RTC is on";

  // Receive, transmit on queues 1 and 17->7, secondary beacon-miss bits and
  // a general timer.
  f[0x4038] = 2;
  f[0x7044] = 2;
  f[0x0080] = 1 | 1u << 23;
  f[0x00c0] = 0x1 | 0x40 | 1u << 23 | 1u << 28 | 0x20;
  f[0x008c] = 1u << 24 | 1u << 30;
  f[0x00c4] = 1u << 1 | 1u << 23;
  f[0x00c8] = 1u << 9;
  // The low half holds timer triggers and the high half thresholds. Bit 4 lies in the low half but
  // is the TIM timer, so it is reported in the mask and kept out of the trigger value 0x180.
  f[0x00d8] = 0x0180 | 0x0100u << 16 | 1u << 4;
  hw->tx_interrupt_queues = 0;
  ASSERT_TRUE(hw->ops.read_interrupt_status(hw, &masked));
  EXPECT_EQ(masked, AR9XXX_INT_RX | AR9XXX_INT_TX | 0x20u | 0x200000 | 0x4000000 |
                        AR9XXX_INT_GENTIMER | AR9XXX_INT_TIM_TIMER);
  EXPECT_EQ(hw->tx_interrupt_queues, (1u << 1) | (1u << 7) | (1u << 9));
  EXPECT_EQ(hw->intr_gen_timer_trigger, 0x180u);
  EXPECT_EQ(hw->intr_gen_timer_thresh, 0x100u);

  // The read-and-clear copy reading all ones (chip gone): no interrupt.
  f[0x00c0] = 0xffffffff;
  EXPECT_FALSE(hw->ops.read_interrupt_status(hw, &masked));
  EXPECT_EQ(masked, 0u);

  // A local timeout in the sync cause pulses the host-interface reset and
  // is fatal; the cause is cleared.
  f.log.clear();
  f[0x0080] = 0;
  f[0x4028] = 1u << 12;
  ASSERT_TRUE(hw->ops.read_interrupt_status(hw, &masked));
  EXPECT_EQ(masked, AR9XXX_INT_FATAL);
  EXPECT_EQ(f.writes_to(0x4000), (std::vector<uint32_t>{0x100, 0}));
  EXPECT_EQ(f.writes_to(0x4028), std::vector<uint32_t>{1u << 12});
  f[0x4028] = 0x40;
  ASSERT_TRUE(hw->ops.read_interrupt_status(hw, &masked));
  EXPECT_EQ(masked, AR9XXX_INT_FATAL);

  // Interrupts disabled: the primary cause is read directly, no sync cause.
  hw->intr_enable_word = 0;
  f[0x0080] = 0;
  f[0x4028] = 1u << 12;
  f.log.clear();
  // With interrupts disabled the call returns true with an empty mask, so a true result alone does
  // not mean that there is work to do.
  EXPECT_TRUE(hw->ops.read_interrupt_status(hw, &masked));
  EXPECT_EQ(masked, 0u);
  EXPECT_EQ(f.reads_of(0x4028), 0u);
}

}  // namespace
