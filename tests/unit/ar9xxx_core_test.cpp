// The AR9xxx core's own routines against a register file: common block,
// MAC timing and small register routines, reset handshakes, transmit
// queues and interrupts, receive DMA stop, ANI and the noise floor.
#include <gtest/gtest.h>

#include "core/timer.h"
#include "drivers/wireless/ar9xxx.h"
#include "tests/host/fake_ar9xxx_regs.h"
#include "tests/host/host_timer.h"

namespace {

using namespace zuvo;
using zuvo_test::fake_ar9xxx_regs;
using zuvo_test::fake_time_microseconds;
using zuvo_test::fake_time_reset;
using zuvo_test::fake_time_advance_ticks;

// Tests plant values in the register file `f`, call one driver routine and then check the
// registers left behind, the order of writes or the number of reads. Hooks in `on_read` and
// `on_write` stand in for hardware that reacts or hangs. Time is simulated too, so timeouts cost
// no real waiting. The derived fixtures call this SetUp first and then install their own driver
// hooks.
class Ar9xxxCore : public ::testing::Test {
 protected:
  fake_ar9xxx_regs f;
  // Borrowed from `f`, so it must stay declared after it: members are initialised in declaration
  // order.
  ar9xxx_hw* hw = f.hw();
  void SetUp() override {
    fake_time_reset();
    // AR9280 is only the starting point; tests for another chip call set_version again before the
    // routine they exercise.
    f.set_version(AR9XXX_SREV_AR9280, 2);
  }
  // A 2 GHz or 5 GHz OFDM channel as the driver builds them.
  ar9xxx_channel* channel(unsigned idx, uint16_t freq, bool two) {
    // Fills a slot of the driver's own channel table, so state kept in the channel, such as its
    // ANI levels, lasts between calls within a test.
    ar9xxx_channel* c = &hw->channels[idx];
    c->channel = freq;
    c->channel_flags = c->chan_mode = two ? AR9XXX_MODE_11G : AR9XXX_MODE_11A;
    return c;
  }
};

// ---- Common block ------------------------------------------------------------

TEST_F(Ar9xxxCore, BssidMaskAndCycleCounters) {
  // Six different bytes make a swapped byte order show: the first four go little-endian into
  // 0x80e0, the last two into the low half of 0x80e4.
  const uint8_t mask[6] = {0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6};
  memcpy(hw->common.bssidmask, mask, 6);
  ar9xxx_write_bssid_mask(&hw->common);
  EXPECT_EQ(f[0x80e0], 0xf4f3f2f1u);
  EXPECT_EQ(f[0x80e4], 0xf6f5u);

  // Two intervals accumulate; the listen time takes them and starts over.
  hw->common.clockrate = 40;
  // Each pass has 400000 cycles, of which 40000 + 40000 went to frames, leaving 320000. Two passes
  // give 640000, and at 40 cycles per microsecond a millisecond is 40000 cycles, hence 16 ms. The
  // counters are refilled in each pass because the update zeroes them.
  for (int i = 0; i < 2; i++) {
    f[0x80f8] = 400000;  // cycles
    f[0x80f0] = 40000;   // receive frame
    f[0x80ec] = 40000;   // transmit frame
    f[0x80f4] = 1234;
    ar9xxx_update_cycle_counters(&hw->common);
    EXPECT_EQ(f[0x80f8], 0u);
    EXPECT_EQ(f.writes_to(0x40).back(), 0u) << "counters released";
  }
  EXPECT_EQ(hw->common.cc_ani.rx_busy, 2468u);
  EXPECT_EQ(ar9xxx_get_listen_time(&hw->common), 16);  // 640000 / 40000
  EXPECT_EQ(ar9xxx_get_listen_time(&hw->common), 0) << "nothing since";
  // Without a clock rate there is no listen time (and no division by zero).
  hw->common.clockrate = 0;
  // Cycles are non-zero here, so a result of 0 can only come from the check of the clock rate.
  hw->common.cc_ani.cycles = 1000;
  EXPECT_EQ(ar9xxx_get_listen_time(&hw->common), 0);
}

TEST_F(Ar9xxxCore, KeyCacheEntryReset) {
  // Entries are 32 bytes apart: entry 5, offset 0x14 is 0x8800 + 160 + 0x14 = 0x88b4.
  auto entry = [](uint32_t n, uint32_t off) { return 0x8800 + 32 * n + off; };
  // Entry 128 is past the cache: refused without a register access.
  EXPECT_FALSE(ar9xxx_keycache_reset_entry(&hw->common, 128));
  EXPECT_TRUE(f.log.empty());

  // The same TKIP entry is reset without and with the combined MIC capability. The partner entry
  // at n + 64 loses its first word in both cases, but its words at 0x10 and 0x14 are reset only
  // with the capability.
  struct {
    uint16_t n;
    uint32_t caps;
    bool mic_word4_cleared;
  } cases[] = {{5, 0, false}, {5, AR9XXX_CRYPT_CAP_MIC_COMBINED, true}};
  for (auto& c : cases) {
    f.regs.clear();
    f.log.clear();
    hw->common.crypt_caps = c.caps;
    f[entry(c.n, 0x14)] = 4;  // TKIP
    // Non-zero seeds in the partner entry (69 for entry 5) tell a word that was cleared from one
    // that was left alone.
    f[entry(c.n + 64, 0x10)] = 0xdead;
    f[entry(c.n + 64, 0x14)] = 4;
    f[entry(c.n + 64, 0)] = 0xbeef;
    ASSERT_TRUE(ar9xxx_keycache_reset_entry(&hw->common, c.n));
    EXPECT_EQ(f[entry(c.n, 0x14)], 7u);
    EXPECT_EQ(f[entry(c.n + 64, 0)], 0u);
    EXPECT_EQ(f[entry(c.n + 64, 0x10)], c.mic_word4_cleared ? 0u : 0xdeadu);
    EXPECT_EQ(f[entry(c.n + 64, 0x14)], c.mic_word4_cleared ? 7u : 4u);
  }

  // A TKIP type in an upper entry has no partner inside the cache: nothing
  // is written beyond it (the baseband registers follow).
  f.log.clear();
  // The partner would be entry 164 at 0x8800 + 32 * 164 = 0x9c80, while the cache ends at 0x9800.
  f[entry(100, 0x14)] = 4;
  ASSERT_TRUE(ar9xxx_keycache_reset_entry(&hw->common, 100));
  for (uint32_t r : f.written_regs()) EXPECT_LT(r, 0x8800u + 32 * 128) << std::hex << r;
}

TEST_F(Ar9xxxCore, RegulatoryCtl) {
  ar9xxx_regd_pair pair{0x10, 0x30, 0x31};
  hw->common.regulatory.regpair = &pair;
  net80211_channel c2{0, 1, 2412, 0, 20, 0}, c5{1, 36, 5180, 14, 20, 0};
  ar9xxx_channel a{}, b{};
  ar9xxx_make_channel(&a, &c2);
  ar9xxx_make_channel(&b, &c5);
  // The result is the domain's value for the band combined with mode bits: 0x31 | 2 = 0x33 for the
  // 2 GHz channel, 0x30 with no mode bits for the 5 GHz one.
  EXPECT_EQ(ar9xxx_regulatory_ctl(&hw->common.regulatory, &a), 0x33);
  EXPECT_EQ(ar9xxx_regulatory_ctl(&hw->common.regulatory, &b), 0x30);
  a.chan_mode = AR9XXX_MODE_11B;
  // `&` binds tighter than `|`, so this is (0x33 & ~2) | 1 = 0x31: the 11g mode bit is exchanged
  // for the 11b one.
  EXPECT_EQ(ar9xxx_regulatory_ctl(&hw->common.regulatory, &a), 0x33 & ~2 | 1);
  // Band 2 is neither 2 GHz (0) nor 5 GHz (1), so it gets 0xff even though a domain pair is set.
  EXPECT_EQ(ar9xxx_regulatory_band_ctl(&hw->common.regulatory, 2), 0xff);
  // Without a domain pair: "no specific domain".
  hw->common.regulatory.regpair = nullptr;
  EXPECT_EQ(ar9xxx_regulatory_band_ctl(&hw->common.regulatory, 1), 0xe0);
}

// ---- Small routines ---------------------------------------------------------------

TEST_F(Ar9xxxCore, ArithmeticRoutines) {
  EXPECT_EQ(ar9xxx_reverse_bits(0x1, 8), 0x80u);
  // 0xb4 is 10110100, which reads backwards as 00101101 = 0x2d.
  EXPECT_EQ(ar9xxx_reverse_bits(0xb4, 8), 0x2du);

  ar9xxx_channel c{};
  c.channel = 2437;
  ar9xxx_chan_centers cc;
  c.chan_mode = AR9XXX_MODE_11NG_HT40PLUS;
  // A 40 MHz channel is tuned midway between its two halves: control 2437 and extension 2457 put
  // the synthesizer at 2447. HT40MINUS mirrors this below the control channel, and at 20 MHz the
  // centers coincide.
  ar9xxx_channel_centers(hw, &c, &cc);
  EXPECT_EQ(cc.synth_center, 2447);
  EXPECT_EQ(cc.ctl_center, 2437);
  EXPECT_EQ(cc.ext_center, 2457);
  c.chan_mode = AR9XXX_MODE_11NG_HT40MINUS;
  ar9xxx_channel_centers(hw, &c, &cc);
  EXPECT_EQ(cc.synth_center, 2427);
  EXPECT_EQ(cc.ext_center, 2417);
  c.chan_mode = AR9XXX_MODE_11G;
  ar9xxx_channel_centers(hw, &c, &cc);
  EXPECT_EQ(cc.synth_center, 2437);
  EXPECT_EQ(cc.ext_center, 2437);

  uint32_t man, ex;
  // The mantissa is the value shifted right by 28 - 14 = 14 bits, with half a unit added first to
  // round it. The exponent 22 - 28 is negative and is compared as a wrapped unsigned number.
  ar9xxx_delta_slope_values(hw, 0x12345678, &man, &ex);  // top bit 28
  EXPECT_EQ(ex, 22u - 28);
  EXPECT_EQ(man, (0x12345678u + (1u << 13)) >> 14);

  // Transmit times: CCK long and short preamble, OFDM at 54 Mbit/s.
  EXPECT_EQ(ar9xxx_compute_tx_time(hw, 0x20, 1000, 100, 0, false), 106u + 96 + 800);
  EXPECT_EQ(ar9xxx_compute_tx_time(hw, 0x20, 11000, 100, 3, true), 106u + 72);
  // At 54 Mbit/s a 4 µs symbol carries 216 bits. The 800 data bits plus 22 service and tail bits
  // need 3.8 symbols, rounded up to 4.
  EXPECT_EQ(ar9xxx_compute_tx_time(hw, 0x40, 54000, 100, 11, false), 36u + 4 * 4);
  // A rate of 0 must return before it is used as a divisor; an unknown PHY type also yields 0.
  EXPECT_EQ(ar9xxx_compute_tx_time(hw, 0x40, 0, 100, 11, false), 0u);
  EXPECT_EQ(ar9xxx_compute_tx_time(hw, 0x99, 54000, 100, 11, false), 0u);
}

TEST_F(Ar9xxxCore, MacTimingAndFilters) {
  hw->slottime = 9;
  hw->misc_mode = 4;
  hw->curchan = channel(14, 5180, false);
  hw->common.clockrate = 40;
  ar9xxx_init_global_settings(hw);
  EXPECT_EQ(f[0x8120] & 4, 4u);
  EXPECT_EQ(f[0x1070], 9u * 40);
  // Both halves hold a timeout in clock cycles: 9 µs slot plus the 16 µs SIFS of 5 GHz OFDM is 25
  // µs, times 40 gives 1000.
  EXPECT_EQ(f[0x8014], (25u * 40) | (25u * 40) << 16);
  // A large slot time saturates the registers.
  hw->slottime = 2000;
  // 2000 µs at 40 cycles each is 80000, more than 16 bits hold, and the timeouts exceed their 14
  // bits. Without the clamp the excess of the low timeout would spill into the high half.
  ar9xxx_init_global_settings(hw);
  EXPECT_EQ(f[0x1070], 0xffffu);
  EXPECT_EQ(f[0x8014], 0x3fffu | 0x3fffu << 16);

  // Flag 0x100 shows up as two bits in 0x810c and as bit 0x10 in 0x0034. The second call, without
  // the flag, must take bit 0x10 away again, so setting bits alone is not enough.
  ar9xxx_set_rx_filter(hw, 0x17 | 0x100);
  EXPECT_EQ(f[0x810c], (1u << 17) | (1u << 25));
  EXPECT_EQ(f[0x0034] & 0x10, 0x10u);
  EXPECT_EQ(ar9xxx_get_rx_filter(hw), 0x117u);
  ar9xxx_set_rx_filter(hw, 0x17);
  EXPECT_EQ(f[0x0034] & 0x10, 0u);

  // The address starts with a zero byte, so it is copied by length; a string copy would stop at
  // once.
  memcpy(hw->common.curbssid, "\x00\x11\x22\x33\x44\x55", 6);
  // The top two bits of the association id must not reach the register: 0xc005 becomes 5.
  hw->common.curaid = 0xc005;
  ar9xxx_write_bssid(hw);
  EXPECT_EQ(f[0x8008], 0x33221100u);
  EXPECT_EQ(f[0x800c], 0x5544u | 0x0005u << 16);
}

TEST_F(Ar9xxxCore, GpioReadPerChip) {
  // `in` sets just the input bit of pin 0, whose position depends on the chip. Pin n lies n bits
  // higher, so pin 1 must read 0.
  struct {
    uint32_t ver;
    uint32_t in;
  } cases[] = {
      {AR9XXX_SREV_AR5416, 1u << 14}, {AR9XXX_SREV_AR9280, 1u << 10},
      {AR9XXX_SREV_AR9285, 1u << 12}, {AR9XXX_SREV_AR9287, 1u << 11},
      {AR9XXX_SREV_AR9271, 1u << 16},
  };
  for (auto& c : cases) {
    f.set_version(c.ver);
    hw->caps.num_gpio_pins = 10;
    f[0x4048] = c.in;
    EXPECT_EQ(ar9xxx_gpio_read(hw, 0), 1u) << std::hex << c.ver;
    EXPECT_EQ(ar9xxx_gpio_read(hw, 1), 0u);
  }
  f.set_version(AR9XXX_SREV_AR9300);
  // AR9300 takes its inputs from 0x404c instead of 0x4048, starting at bit 0.
  f[0x404c] = 1;
  EXPECT_EQ(ar9xxx_gpio_read(hw, 0), 1u);
  // With 10 pins the valid numbers are 0 to 9. All ones cannot be mistaken for a pin level.
  EXPECT_EQ(ar9xxx_gpio_read(hw, 10), 0xffffffffu) << "pin past the chip's count";
}

// ---- Reset handshakes -----------------------------------------------------------------

TEST_F(Ar9xxxCore, WaitRegisterIsBounded) {
  f.on_read[0x1234] = [](uint32_t) { return 0u; };
  uint64_t t0 = fake_time_microseconds();
  EXPECT_FALSE(ar9xxx_wait_register(hw, 0x1234, 1, 1, 1000));
  // 1000 µs polled every 10 µs makes 100 reads; the clock check below confirms that the delays
  // really took place.
  EXPECT_EQ(f.reads_of(0x1234), 100u);
  EXPECT_GE(fake_time_microseconds() - t0, 1000u);
  EXPECT_TRUE(ar9xxx_wait_register(hw, 0x1234, 1, 0, 1000));
}

TEST_F(Ar9xxxCore, ResetThatNeverSettlesFails) {
  // Warm reset: the RTC reset-control bits never clear.
  f.on_read[0x7000] = [](uint32_t) { return 1u; };
  EXPECT_FALSE(ar9xxx_set_reset(hw, AR9XXX_RESET_WARM));
  // Without the hook, reads return the last value written, so the cold reset sees its bits clear.
  f.on_read.erase(0x7000);
  EXPECT_TRUE(ar9xxx_set_reset(hw, AR9XXX_RESET_COLD));
  // The leading 1, 0 comes from the warm reset that failed: it had released the reset bits and was
  // waiting when it gave up. The cold reset adds 3, 0.
  EXPECT_EQ(f.writes_to(0x7000), (std::vector<uint32_t>{1, 0, 3, 0}));

  // Power-on: the RTC never reports "on".
  f[0x7044] = 0;
  EXPECT_FALSE(ar9xxx_set_reset(hw, AR9XXX_RESET_POWER_ON));
  f[0x7044] = 2;
  EXPECT_TRUE(ar9xxx_set_reset(hw, AR9XXX_RESET_POWER_ON));

  // A timed-out bus access before the reset is cleared out first.
  f.log.clear();
  // Bit 13 marks the timed-out access. The log was cleared just before, so front() below is the
  // first write of this reset.
  f[0x4028] = 1u << 13;
  EXPECT_TRUE(ar9xxx_set_reset(hw, AR9XXX_RESET_WARM));
  EXPECT_EQ(f.writes_to(0x402c), std::vector<uint32_t>{0});
  EXPECT_EQ(f.writes_to(0x4000).front(), 0x101u);
}

TEST_F(Ar9xxxCore, WakeFromShutdownResetsFirst) {
  hw->power_mode = AR9XXX_PM_UNDEFINED;
  // The power-on reset path asks the chip family for its PLL value; the stub's 0x1234 is
  // recognised in 0x7014 below.
  hw->private_ops.pll_control_value = [](ar9xxx_hw*, ar9xxx_channel*) { return 0x1234u; };
  // Shut down until the power-on reset brings the RTC on.
  f[0x7044] = 1;
  // Only a write of 1 to 0x7040 turns the status to 2 (on), so waking succeeds only if the driver
  // performs the power-on reset, a 0 followed by a 1.
  f.on_write[0x7040] = [this](uint32_t v) {
    if (v == 1) f[0x7044] = 2;
  };
  ASSERT_TRUE(ar9xxx_set_power(hw, AR9XXX_PM_AWAKE));
  EXPECT_EQ(f.writes_to(0x7040), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(f[0x7014], 0x1234u) << "PLL programmed after the power-on reset";
  EXPECT_EQ(hw->power_mode, AR9XXX_PM_AWAKE);
  EXPECT_FALSE(ar9xxx_set_power(hw, AR9XXX_PM_NETWORK_SLEEP));

  // A chip that never wakes: 200 tries, then failure.
  hw->power_mode = AR9XXX_PM_FULL_SLEEP;
  // Status 0 is neither shut down (1) nor on (2), so no reset is tried. One read checks for
  // shutdown and 200 more poll for the wake-up.
  f[0x7044] = 0;
  f.on_write.clear();
  f.log.clear();
  EXPECT_FALSE(ar9xxx_set_power(hw, AR9XXX_PM_AWAKE));
  EXPECT_EQ(f.reads_of(0x7044), 1u + 200);
}

TEST_F(Ar9xxxCore, PllMeasurementThatNeverFinishesReadsAsBad) {
  f.set_version(AR9XXX_SREV_AR9485);
  // The result sits above three low bits, and bit 3 of 0x1618c says that it is ready.
  f[0x16188] = 0x1234u << 3;
  f[0x1618c] = 8;
  EXPECT_EQ(ar9xxx_pll_sqsum(hw), 0x1234u);
  f[0x1618c] = 0;  // never done
  EXPECT_EQ(ar9xxx_pll_sqsum(hw), 0xfffffu);
  EXPECT_EQ(f.reads_of(0x1618c), 1u + 1000);
}

// ---- Transmit queues and interrupts --------------------------------------------------

TEST_F(Ar9xxxCore, TxQueueProperties) {
  EXPECT_EQ(ar9xxx_setup_tx_queue(hw, AR9XXX_TX_QUEUE_DATA, nullptr), 0);
  // The data queue is already in use, so a second setup is refused with -1; the first returned
  // queue number 0.
  EXPECT_EQ(ar9xxx_setup_tx_queue(hw, AR9XXX_TX_QUEUE_DATA, nullptr), -1);
  // Contention windows are rounded up to a power of two minus one: 100 becomes 127. Requests are
  // capped at 1024 first, so 5000 gives 2047 and not 8191. A retry count of 0 takes the default
  // 10, and 20 is cut to 15. The default marker is kept for CWmin but resolved to 0x3ff for CWmax.
  struct {
    uint32_t cwmin, cwmax;
    uint16_t retry;
    uint32_t want_cwmin, want_cwmax;
    uint16_t want_retry;
  } cases[] = {
      {100, 3, 0, 127, 3, 10},
      {1024, 5000, 20, 2047, 2047, 15},
      {AR9XXX_TXQ_USEDEFAULT, AR9XXX_TXQ_USEDEFAULT, 7, AR9XXX_TXQ_USEDEFAULT, 0x3ff, 7},
  };
  for (auto& c : cases) {
    ar9xxx_tx_queue_info qi{};
    qi.aifs = 300;
    qi.cwmin = c.cwmin;
    qi.cwmax = c.cwmax;
    qi.short_retry = qi.long_retry = c.retry;
    ASSERT_TRUE(ar9xxx_set_tx_queue_props(hw, 0, &qi));
    EXPECT_EQ(hw->txq[0].cwmin, c.want_cwmin);
    EXPECT_EQ(hw->txq[0].cwmax, c.want_cwmax);
    EXPECT_EQ(hw->txq[0].short_retry, c.want_retry);
    EXPECT_EQ(hw->txq[0].aifs, 255u);
  }
  // Only the low 10 bits of CWmin reach the DCU.
  ar9xxx_tx_queue_info qi{};
  // 2000 is capped to 1024 and rounded up to 2047 (0x7ff), one bit wider than the register field.
  // Unmasked, that bit would run into CWmax, which starts at bit 10.
  qi.cwmin = 2000;
  qi.cwmax = 15;
  qi.aifs = 2;
  qi.qflags = AR9XXX_TXQ_FLAG_TXOK_ERR_INT | AR9XXX_TXQ_FLAG_TXURN_INT;
  ar9xxx_set_tx_queue_props(hw, 0, &qi);
  ASSERT_TRUE(ar9xxx_reset_tx_queue(hw, 0));
  EXPECT_EQ(f[0x1040], 0x3ffu | 15u << 10 | 2u << 20);
  EXPECT_EQ(f[0x00a4], 1u) << "TX-OK for queue 0";
  EXPECT_EQ(f[0x00ac] & 0x3ff, 1u) << "TX underrun for queue 0";
  EXPECT_FALSE(ar9xxx_set_tx_queue_props(hw, 1, &qi)) << "queue 1 never set up";
  EXPECT_TRUE(ar9xxx_release_tx_queue(hw, 0));
  EXPECT_EQ(f[0x00a4], 0u);
  // The first release made the queue inactive, so a second one has nothing to release and fails.
  EXPECT_FALSE(ar9xxx_release_tx_queue(hw, 0));
}

TEST_F(Ar9xxxCore, TxPendingAndAbortAreBounded) {
  f[0x0a00] = 0;
  f[0x0840] = 1;
  // The pending count in 0x0a00 is 0, but the queue's enable bit in 0x0840 is still set, so 1 is
  // reported rather than an idle queue.
  EXPECT_EQ(ar9xxx_num_tx_pending(hw, 0), 1u) << "enabled queue counts as pending";
  // A queue that never drains: each queue waits at most 1000 × 5 µs.
  f[0x0a00] = 2;
  ar9xxx_abort_tx_dma(hw);
  EXPECT_EQ(f.reads_of(0x0a00), 1u + 1000);
  // 0x0880 must read 0 after the abort even though queue 0 never drained.
  EXPECT_EQ(f[0x0880], 0u);
}

TEST_F(Ar9xxxCore, InterruptProgramming) {
  // Polling mode: always pending.
  hw->intr_enable_word = 0;
  EXPECT_TRUE(ar9xxx_interrupt_pending(hw));
  hw->intr_enable_word = 1;
  // All ones also contains the pending bit 2, so the routine has to recognise this value before it
  // tests single bits.
  f[0x4038] = 0xffffffff;
  EXPECT_FALSE(ar9xxx_interrupt_pending(hw)) << "a chip gone from the bus reads all ones";
  f[0x4038] = 2;
  EXPECT_TRUE(ar9xxx_interrupt_pending(hw));

  hw->txok_interrupt_mask = 1;
  hw->txeol_interrupt_mask = 1;
  hw->imask = 0xc0000071;
  hw->config.rx_intr_mitigation = true;
  ar9xxx_set_interrupts(hw, hw->imask);
  // Bit 0 of the requested mask does not appear here: with receive mitigation on, receive
  // interrupts are requested through 0x81000000.
  EXPECT_EQ(f[0x00a0], 0x30u | 0x40 | 0x400 | 0x81000000 | 0x10000000);
  EXPECT_EQ(f[0x402c], 0x23f60u) << "enabled with the global bit";
  f.set_version(AR9XXX_SREV_AR9300);
  // Leaving out the global bit still programs the mask register; only the enable in 0x402c stays
  // 0.
  ar9xxx_set_interrupts(hw, hw->imask & ~AR9XXX_INT_GLOBAL);
  EXPECT_EQ(f[0x00a0] & 0x81000007, 0x81000005u);
  EXPECT_EQ(f[0x402c], 0u) << "disabled without it";
}

TEST_F(Ar9xxxCore, ReceiveStopDetectsHungDma) {
  f.on_read[0x0008] = [](uint32_t) { return 4u; };  // receive never stops
  bool reset = false;
  f[0x00fc] = 0x1c0;
  EXPECT_TRUE(ar9xxx_stop_dma_receive(hw, &reset));
  EXPECT_TRUE(reset);
  reset = false;
  f[0x00fc] = 0;
  EXPECT_FALSE(ar9xxx_stop_dma_receive(hw, &reset));
  EXPECT_FALSE(reset);
  // The first call stops at its second poll, once the state 0x1c0 has not moved, and asks for a
  // chip reset. The second call sees another state and uses up all 1000 polls.
  EXPECT_EQ(f.reads_of(0x0008), 1000u + 2);
  // The abort that never sees the receive state idle backs out.
  f[0x806c] = 1u << 20;
  EXPECT_FALSE(ar9xxx_set_rx_abort(hw, true));
  // Both abort bits must be taken back on failure, or reception would stay blocked.
  EXPECT_EQ(f[0x8048] & 0x2000020, 0u);
}

// ---- ANI --------------------------------------------------------------------------

struct ani_log {
  std::vector<std::pair<uint32_t, int>> cmds;
};
// The driver's hook is a plain function pointer and cannot carry a fixture, so the log is reached
// through this global, valid between SetUp and TearDown.
ani_log* current_ani = nullptr;
bool record_ani(ar9xxx_hw* hw, uint32_t cmd, int param) {
  current_ani->cmds.push_back({cmd, param});
  // The levels are written back into the channel because the driver computes its next step from
  // them. Without this every step would start again from the same level.
  ar9xxx_ani_state* s = &hw->curchan->ani;
  if (cmd == AR9XXX_ANI_FIRSTEP_LEVEL) s->firstep_level = uint8_t(param);
  if (cmd == AR9XXX_ANI_SPUR_IMMUNITY_LEVEL) s->spur_immunity_level = uint8_t(param);
  if (cmd == AR9XXX_ANI_NOISE_IMMUNITY_LEVEL) s->noise_immunity_level = uint8_t(param);
  if (cmd == AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION) s->ofdm_weak_sig_detect_on = uint8_t(param);
  return true;
}

class Ar9xxxAni : public Ar9xxxCore {
 protected:
  ani_log log;
  void SetUp() override {
    Ar9xxxCore::SetUp();
    current_ani = &log;
    hw->private_ops.ani_command = record_ani;
    hw->config.enable_ani = 1;
  }
  void TearDown() override { current_ani = nullptr; }
  void attach(uint32_t ver) {
    // The version comes first because attaching picks the algorithm and counter bases by chip; the
    // restart then needs the current channel.
    f.set_version(ver);
    ar9xxx_ani_attach(hw);
    hw->curchan = channel(0, 2412, true);
    hw->common.clockrate = 44;
    ar9xxx_ani_restart(hw);
  }
  // One monitor step after `ms` of listening with these PHY error counts.
  void step(uint32_t ms, uint32_t ofdm_errs, uint32_t cck_errs) {
    // The clock rate is 44 cycles per microsecond, so a millisecond is 44000 cycles. Error counts
    // are added to the driver's base because the monitor subtracts it again.
    f[0x80f8] = ms * 44000;
    f[0x812c] = hw->ofdm_phy_err_base + ofdm_errs;
    f[0x8134] = hw->cck_phy_err_base + cck_errs;
    ar9xxx_ani_monitor(hw, hw->curchan);
  }
};

TEST_F(Ar9xxxAni, ListenTimeOfZeroRestarts) {
  attach(AR9XXX_SREV_AR9300);
  // A listen time left from earlier shows that the step restarts the period; the 5000 errors of
  // each kind must not move a level.
  hw->curchan->ani.listen_time = 50;
  step(0, 5000, 5000);
  EXPECT_TRUE(log.cmds.empty());
  EXPECT_EQ(hw->curchan->ani.listen_time, 0u);
  EXPECT_EQ(hw->curchan->ani.ofdm_noise_immunity_level, 0);
}

TEST_F(Ar9xxxAni, OlderAlgorithmRewritesAResetCounter) {
  attach(AR9XXX_SREV_AR9280);
  // The older algorithm starts the counters 500 errors short of 0xc00000 rather than at zero,
  // which is how a smaller reading reveals a reset.
  EXPECT_EQ(hw->ofdm_phy_err_base, 0xc00000u - 500);
  f.log.clear();
  f[0x80f8] = 200 * 44000;
  f[0x812c] = 5;  // below the base: the chip reset its counter
  f[0x8134] = hw->cck_phy_err_base;
  ar9xxx_ani_monitor(hw, hw->curchan);
  EXPECT_EQ(f[0x812c], hw->ofdm_phy_err_base);
  EXPECT_EQ(f[0x8130], 0x20000u);
  EXPECT_TRUE(log.cmds.empty()) << "no decision in that step";

  // A high OFDM error rate then steps the noise immunity up.
  step(200, 200000, 0);
  ASSERT_FALSE(log.cmds.empty());
  EXPECT_EQ(log.cmds[0], std::make_pair(uint32_t(AR9XXX_ANI_NOISE_IMMUNITY_LEVEL), 1));
}

TEST_F(Ar9xxxAni, LevelsStopAtTheirLimits) {
  attach(AR9XXX_SREV_AR9300);
  hw->ani_avg_beacon_rssi = 0x127;  // strong: no CCK cap
  // Twenty steps are more than there are levels, so the result shows the upper limit and not
  // merely the number of steps.
  for (int i = 0; i < 20; i++) step(2000, 1000000, 0);
  EXPECT_EQ(hw->curchan->ani.ofdm_noise_immunity_level, 9);
  for (int i = 0; i < 20; i++) step(2000, 0, 1000000);
  EXPECT_EQ(hw->curchan->ani.cck_noise_immunity_level, 8);

  // A weak beacon limits the CCK level to 6.
  hw->ani_avg_beacon_rssi = 5;
  ar9xxx_set_cck_level(hw, 8);
  EXPECT_EQ(hw->curchan->ani.cck_noise_immunity_level, 6);

  // Quiet air over a long listen lowers immunity again.
  uint8_t before = hw->curchan->ani.ofdm_noise_immunity_level;
  step(6000, 0, 0);
  // The sum is compared because a quiet step may lower either level; 6 is the CCK level set above.
  EXPECT_LT(hw->curchan->ani.ofdm_noise_immunity_level + hw->curchan->ani.cck_noise_immunity_level,
            before + 6);
}

// ---- Noise floor -------------------------------------------------------------------

int16_t nf_reading = -90;
void read_nf(ar9xxx_hw*, int16_t nf[6]) {
  for (int i = 0; i < 6; i++) nf[i] = nf_reading;
}

class Ar9xxxNoiseFloor : public Ar9xxxCore {
 protected:
  ar9xxx_caldata cal{};
  ar9xxx_channel* chan = nullptr;
  void SetUp() override {
    Ar9xxxCore::SetUp();
    hw->private_ops.read_noise_floor = read_nf;
    // The limits are maximum, minimum and nominal noise floor; readings are capped at the first
    // and the history starts at the last.
    hw->nf_2g = {-60, -127, -110};
    hw->nf_5g = {-60, -125, -115};
    hw->rxchainmask = 1;
    for (int i = 0; i < 6; i++) hw->nf_regs[i] = 0x9800 + 4 * i;
    chan = channel(0, 2412, true);
    hw->curchan = chan;
    hw->caldata = &cal;
    // Must come last: it fills the history in `cal` from the limits of the channel's band, so all
    // of these have to be in place.
    ar9xxx_init_noise_floor_history(hw, chan);
  }
  int16_t result(int16_t reading) {
    nf_reading = reading;
    EXPECT_TRUE(ar9xxx_read_noise_floor_result(hw, chan));
    return cal.nf_cal_hist[0].private_nf;
  }
};

TEST_F(Ar9xxxNoiseFloor, FirstFivePassThenTheMedian) {
  EXPECT_EQ(cal.nf_cal_hist[0].private_nf, -110);
  const int16_t first[5] = {-100, -90, -95, -80, -85};
  // A median would hide the first readings: after -100 alone, four of the five entries would still
  // be the initial -110.
  for (int16_t r : first) EXPECT_EQ(result(r), r);
  // Sixth: median of {-70, -90, -95, -80, -85} = -85.
  EXPECT_EQ(result(-70), -85);
  // A reading above -60 counts as the band maximum before filtering.
  EXPECT_EQ(result(-40), -80);
  // curr_index is the next slot to be written, so the newest reading is one before it. Adding 4
  // modulo 5 steps back without going negative.
  EXPECT_EQ(cal.nf_cal_hist[0].readings[(cal.nf_cal_hist[0].curr_index + 4) % 5], -60);
  EXPECT_EQ(chan->raw_noise_floor, -80);
}

TEST_F(Ar9xxxNoiseFloor, UnfinishedMeasurementAndStuckLoad) {
  f[0x9860] = 2;  // measurement still running
  EXPECT_FALSE(ar9xxx_read_noise_floor_result(hw, chan));
  // A load whose calibration never completes: the loaded reference stays.
  f.on_read[0x9860] = [](uint32_t v) { return v | 2; };
  cal.nf_cal_hist[0].private_nf = -100;
  f[0x9800] = 0xabcde000;
  ar9xxx_load_noise_floor(hw, chan);
  // 10000 is the poll limit. The final 1 is the read made by the result call above, so the count
  // depends on that call.
  EXPECT_EQ(f.reads_of(0x9860), 10000u + 3 + 1);
  // The register takes the noise floor in half-dB steps in its low 9 bits: -100 becomes -200, or
  // 0x138. The upper bits keep their planted value.
  EXPECT_EQ(f[0x9800], 0xabcde000u | (uint32_t(-200) & 0x1ff));
}

TEST_F(Ar9xxxNoiseFloor, CalibrationValidity) {
  constexpr uint32_t kIqCal = 1;  // a family's calibration type bit
  static const ar9xxx_cal_descriptor iq = {kIqCal, 1, 10, nullptr, nullptr};
  ar9xxx_cal_list_entry e{&iq, AR9XXX_CAL_DONE, nullptr};
  // A ring of one entry, since the driver's calibration list is circular.
  e.next = &e;
  hw->cal_list_curr = &e;
  hw->supp_cals = kIqCal;
  cal.cal_valid = kIqCal;
  // False means that the calibration must be redone; the call itself puts the entry back to
  // waiting and drops its valid bit.
  EXPECT_FALSE(ar9xxx_calibration_still_valid(hw));
  EXPECT_EQ(e.cal_state, AR9XXX_CAL_WAITING);
  EXPECT_EQ(cal.cal_valid, 0u);
  EXPECT_TRUE(ar9xxx_calibration_still_valid(hw)) << "not done: nothing to redo";
  f.set_version(AR9XXX_SREV_AR5416);
  // Set back to done so that the chip version is what makes this call differ from the first.
  e.cal_state = AR9XXX_CAL_DONE;
  EXPECT_TRUE(ar9xxx_calibration_still_valid(hw)) << "before AR9160";
}


// ---- Periodic calibration timing ---------------------------------------------------

namespace {

struct cal_calls {
  int shorts = 0, longs = 0;
  bool answer = false;
} *current_cal = nullptr;

bool record_calibrate(ar9xxx_hw*, ar9xxx_channel*, uint8_t, bool longcal) {
  (longcal ? current_cal->longs : current_cal->shorts)++;
  // The answer tells the driver whether calibration is complete; while it is false the short
  // calibrations go on.
  return current_cal->answer;
}

}  // namespace

TEST_F(Ar9xxxCore, CalibrationStepKeepsTheAniCadence) {
  cal_calls calls;
  current_cal = &calls;
  ar9xxx_device sc{};
  sc.hw = hw;
  // ar9xxx_start_ani gets only the common block and reaches the device, with its flags, through
  // this pointer.
  hw->common.priv = &sc;
  hw->ops.calibrate = record_calibrate;
  hw->power_mode = AR9XXX_PM_AWAKE;
  hw->config.enable_ani = 1;
  hw->config.ani_poll_interval = 100;
  hw->curchan = channel(0, 2412, true);

  // Not running ANI (not associated): the timers stay off.
  ar9xxx_start_ani(&hw->common);
  EXPECT_EQ(hw->common.ani.deadline, 0u);

  sc.op_flags |= AR9XXX_OP_ANI_RUN;
  fake_time_advance_ticks(5 * TICKS_PER_SEC);
  ar9xxx_start_ani(&hw->common);
  for (int i = 0; i < 40; i++) {
    uint32_t now = ar9xxx_now_ms();
    uint32_t deadline = hw->common.ani.deadline;
    // A deadline of 0 means a stopped timer, and the unsigned subtraction below would then give a
    // huge interval.
    ASSERT_NE(deadline, 0u);
    EXPECT_LE(deadline - now, 100u) << i;
    // The extra tick makes up for the division rounding down, so the clock is past the deadline
    // when the step runs.
    fake_time_advance_ticks((deadline - now) * TICKS_PER_SEC / 1000 + 1);
    ar9xxx_calibrate_step(&sc);
  }
  // About four seconds: short calibrations every second until done, no
  // long one yet (every 30 s).
  EXPECT_GE(calls.shorts, 3);
  EXPECT_EQ(calls.longs, 0);
  calls.answer = true;
  fake_time_advance_ticks(31 * TICKS_PER_SEC);
  ar9xxx_calibrate_step(&sc);
  EXPECT_EQ(calls.longs, 1);
  EXPECT_TRUE(hw->common.ani.cal_done);
  // Asleep: nothing measured, the deadline still re-armed.
  hw->power_mode = AR9XXX_PM_FULL_SLEEP;
  fake_time_advance_ticks(31 * TICKS_PER_SEC);
  ar9xxx_calibrate_step(&sc);
  // Another 31 seconds have made a long calibration due, yet the count stays at 1 while the chip
  // sleeps. The deadline must still be set, or calibration would not resume after waking.
  EXPECT_EQ(calls.longs, 1);
  EXPECT_NE(hw->common.ani.deadline, 0u);
  // `calls` is a local variable, so the global must not outlive this test.
  current_cal = nullptr;
}

}  // namespace
