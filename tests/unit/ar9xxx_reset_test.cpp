// The AR9xxx hardware reset against a register file with recording PHY
// operations: which path is taken (fast channel change or full reset), the
// order of the full reset, the registers it leaves, and its failures.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "drivers/wireless/ar9003_mac.h"
#include "drivers/wireless/ar9xxx_hw.h"
#include "tests/host/fake_ar9xxx_regs.h"
#include "tests/host/host_timer.h"

namespace {

using namespace zuvo;
using zuvo_test::fake_ar9xxx_regs;

// Drives ar9xxx_hw_reset with a fake register file underneath and recording callbacks in place of
// the PHY and EEPROM operations. Each notable callback appends its name to a shared trace, so a
// test can tell the fast channel change from the full reset and check the order of steps. Other
// file-level variables choose what the callbacks return, which is how failures are provoked. They
// outlive a single test, so the fixture sets them back before each one. Register results are read
// from the fake, either as final values or as its log of writes.
std::vector<std::string> trace;
// Zero means success; anything else is handed back by the matching callback as its error code.
int set_channel_rc, write_init_rc;
bool rf_bus_ok, initial_cal_ok;
uint32_t ol_pwrctrl;
// The arguments of one set_txpower call that the tests look at; the rest are dropped.
struct txpower_call {
  uint16_t ctl;
  uint8_t maxpow, limit;
};
std::vector<txpower_call> txpower_calls;

// Tests compare these strings literally, so a renamed note must be changed in the expected lists
// as well.
void note(const char* s) { trace.push_back(s); }

void p_deactivate(ar9xxx_hw*) { note("deactivate_phy"); }
void p_rf_mode(ar9xxx_hw*, ar9xxx_channel*) { note("set_rf_mode"); }
// Notes the call before returning, so a failing step still appears in the trace.
int p_write_init(ar9xxx_hw*, ar9xxx_channel*) {
  note("write_init_values");
  return write_init_rc;
}
void p_delta(ar9xxx_hw*, ar9xxx_channel*) { note("set_delta_slope"); }
void p_spur(ar9xxx_hw*, ar9xxx_channel*) { note("mitigate_spur"); }
// Only a successful call moves curchan. The next reset starts from that channel, and a failure
// leaves the previous one in place.
int p_set_channel(ar9xxx_hw* hw, ar9xxx_channel* c) {
  note("set_channel");
  if (set_channel_rc) return set_channel_rc;
  hw->curchan = c;
  return 0;
}
void p_channel_regs(ar9xxx_hw*, ar9xxx_channel*) { note("set_channel_regs"); }
// Returning false models a bus that is never granted, which must send a fast channel change to the
// full reset.
bool p_request(ar9xxx_hw*) {
  note("request_rf_bus");
  return rf_bus_ok;
}
void p_release(ar9xxx_hw*) { note("release_rf_bus"); }
void p_activate(ar9xxx_hw*, ar9xxx_channel*) { note("activate_baseband"); }
// False makes the reset end with AR9XXX_EIO.
bool p_initial_cal(ar9xxx_hw*, ar9xxx_channel*) {
  note("initial_calibration");
  return initial_cal_ok;
}
void p_restore(ar9xxx_hw*) { note("restore_chain_mask"); }
// Installed only by the AR9003 test, so the expected order of the other tests does not contain it.
void p_ani_save(ar9xxx_hw*) { note("ani_save_ini_values"); }
// Returns a fixed value and notes nothing, so programming the PLL does not show in the expected
// orders.
uint32_t p_pll(ar9xxx_hw*, ar9xxx_channel*) { return 0x142c; }
void p_read_nf(ar9xxx_hw*, int16_t nf[AR9XXX_NF_CHAINS]) {}

// Parameter 19 is the one the tests vary; the rest read as 0.
uint32_t e_param(ar9xxx_hw*, uint32_t id) { return id == 19 ? ol_pwrctrl : 0; }
void e_board(ar9xxx_hw*, ar9xxx_channel*) { note("set_board_values"); }
void e_txpower(ar9xxx_hw*, ar9xxx_channel*, uint16_t ctl, uint8_t, uint8_t maxpow, uint8_t limit,
               bool) {
  note("set_txpower");
  txpower_calls.push_back({ctl, maxpow, limit});
}
// Filled by position: the parameter reader is second, the board values sixth and the transmit
// power eighth. The null entries would crash if a reset called them.
const ar9xxx_eeprom_ops eeprom = {nullptr, e_param, nullptr, nullptr, nullptr,
                                  e_board, nullptr,  e_txpower, nullptr};

// Sets up a complete AR9285 that resets without error, so each test changes only the condition it
// is about.
class Ar9xxxReset : public ::testing::Test {
 protected:
  fake_ar9xxx_regs f;
  // Taken from the register file above, which therefore has to be declared, and so constructed,
  // first.
  ar9xxx_hw* hw = f.hw();
  net80211_channel air[2] = {};
  ar9xxx_caldata cal = {};

  void SetUp() override {
    zuvo_test::fake_time_reset();
    trace.clear();
    txpower_calls.clear();
    set_channel_rc = write_init_rc = 0;
    rf_bus_ok = initial_cal_ok = true;
    ol_pwrctrl = 0;
    f.set_version(AR9XXX_SREV_AR9285, 2);
    ar9xxx_private_ops& p = hw->private_ops;
    p.deactivate_phy = p_deactivate;
    p.set_rf_mode = p_rf_mode;
    p.write_init_values = p_write_init;
    p.set_delta_slope = p_delta;
    p.mitigate_spur = p_spur;
    p.set_channel = p_set_channel;
    p.set_channel_regs = p_channel_regs;
    p.request_rf_bus = p_request;
    p.release_rf_bus = p_release;
    p.activate_baseband = p_activate;
    p.initial_calibration = p_initial_cal;
    p.restore_chain_mask = p_restore;
    p.pll_control_value = p_pll;
    p.read_noise_floor = p_read_nf;
    hw->eep_ops = &eeprom;
    hw->config.rx_intr_mitigation = true;
    hw->common.tx_chainmask = 1;
    hw->common.rx_chainmask = 1;
    // Chosen above 63 so that the cap on the limit becomes visible in the recorded call.
    hw->common.regulatory.power_limit = 70;
    hw->tx_trig_level = 1;
    // Six different bytes show the byte order: the first four become 0x127f0300 in register
    // 0x8000, the last two 0x5634 in the low half of 0x8004.
    const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
    memcpy(hw->common.macaddr, mac, 6);
    air[0].center_freq = 2412;
    air[0].maxpower = 20;
    air[1].center_freq = 2437;
    air[1].maxpower = 17;
  }
  // Rewrites the driver's channel record from the air entry, dropping flags an earlier reset may
  // have added. There are two air entries, so i must be 0 or 1.
  ar9xxx_channel* chan(unsigned i, uint32_t mode = AR9XXX_MODE_11G) {
    ar9xxx_channel* c = &hw->channels[i];
    c->chan = &air[i];
    c->channel = air[i].center_freq;
    c->channel_flags = c->chan_mode = mode;
    return c;
  }
  bool traced(const char* s) const {
    for (auto& t : trace)
      if (t == s) return true;
    return false;
  }
};

// The fast change is allowed here, but no earlier reset has tuned a channel, so the full path is
// expected. Registers are seeded first to show which old contents survive.
TEST_F(Ar9xxxReset, FullResetOrderAndRegisters) {
  f[0x8058] = 0;            // default antenna 0 is restored as 1
  f[0x8004] = 1u << 25;     // 11b base rate survives
  f[0x1f04] = 0xfff;        // LED configuration
  hw->sta_id1_defaults = 1u << 10;
  hw->config.ack_6mb = 1;
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0), nullptr, true), 0);
  const std::vector<std::string> order = {
      "deactivate_phy", "set_rf_mode", "write_init_values", "set_delta_slope", "mitigate_spur",
      "set_board_values", "set_channel", "activate_baseband", "initial_calibration",
      "restore_chain_mask"};
  // Whole lists are compared, so an extra, missing or repeated step fails, as would a fast-path
  // call such as request_rf_bus.
  EXPECT_EQ(trace, order);
  EXPECT_EQ(hw->curchan, &hw->channels[0]);
  EXPECT_EQ(f[0x8000], 0x127f0300u);
  // Looks at the first write, because the register changes again later in the reset. Bit 25 comes
  // from the seeded value and bit 10 from sta_id1_defaults.
  EXPECT_EQ(f.writes_to(0x8004).front(),
            0x5634u | 1u << 25 | 1u << 23 | 1u << 24 | 1u << 10);
  EXPECT_TRUE(f[0x8004] & 1u << 29) << "sequence numbers preserved";
  EXPECT_EQ(f[0x8058], 1u);
  EXPECT_EQ(f[0x00a0], 0x81000964u);
  EXPECT_EQ(f[0x402c], 0x23f60u);
  EXPECT_EQ(f[0x4034], 0u);
  // Each of the ten queues gets a mask with only its own bit: queue 3 at 0x100c holds 8.
  for (uint32_t q = 0; q < 10; q++) EXPECT_EQ(f[0x1000 + 4 * q], 1u << q);
  EXPECT_EQ(f[0x8340], 0x380u) << "AR9285 TX buffer control";
  // The trigger level of 1 lands at bit 4, so with the DMA value 5 the low ten bits read 0x15.
  EXPECT_EQ(f[0x0030] & 0x3ff, 5u | 1u << 4) << "128-byte DMA and the trigger level";
  EXPECT_EQ(f[0x0034] & 7, 5u);
  EXPECT_EQ(f[0x8114], 0x200u);
  EXPECT_EQ(f[0x002c], 2000u << 16 | 500u);
  EXPECT_EQ(f[0x4080], 8u);
  EXPECT_EQ(f[0x8018], 0x700u);
  EXPECT_TRUE(f[0x4054] & 1u << 17) << "JTAG disabled on AR9280 and later";
  // From the seeded 0xfff only the low three bits are replaced, by 3, giving 0xffb.
  EXPECT_EQ(f[0x1f04], 0xff8u | 3);
  EXPECT_TRUE(f[0x4024] & 4) << "AHB prefetch";
  EXPECT_EQ(f[0x8060] >> 16, 0xc7ffu);
  EXPECT_EQ(hw->txchainmask, 1u);
}

TEST_F(Ar9xxxReset, MitigationOffMasksAndChipDifferences) {
  hw->config.rx_intr_mitigation = false;
  f.set_version(AR9XXX_SREV_AR9160);
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0), nullptr, false), 0);
  EXPECT_EQ(f[0x00a0], 0x965u);
  // An empty write log shows the register was never touched, which reading its value back could
  // not prove.
  EXPECT_TRUE(f.writes_to(0x002c).empty());
  EXPECT_EQ(f[0x8344] & 6, 4u) << "AR9160 management-frame protection";
  EXPECT_TRUE(f.writes_to(0x8060).empty());
  EXPECT_EQ(f[0x8340], 0x700u);
  EXPECT_TRUE(f.writes_to(0x4054).empty()) << "no JTAG bit before AR9280";
}

// The first reset is needed to establish a current channel. The second may then retune from 2412
// to 2437 MHz at the same width.
TEST_F(Ar9xxxReset, FastChannelChangeAndWhenItFallsBack) {
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0), nullptr, false), 0);
  trace.clear();
  txpower_calls.clear();
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(1), nullptr, true), 0);
  const std::vector<std::string> fast = {"request_rf_bus", "set_channel_regs", "set_channel",
                                         "set_txpower", "release_rf_bus", "set_delta_slope",
                                         "mitigate_spur"};
  EXPECT_EQ(trace, fast);
  EXPECT_EQ(hw->curchan, &hw->channels[1]);
  ASSERT_EQ(txpower_calls.size(), 1u);
  // Twice the channel's maxpower of 17.
  EXPECT_EQ(txpower_calls[0].maxpow, 34);
  EXPECT_EQ(txpower_calls[0].limit, 63) << "power limit capped at 63";
  EXPECT_TRUE(f[0x9860] & 2) << "a noise-floor measurement started";

  // Each row spoils one condition of a change that would otherwise be fast.
  struct {
    const char* name;
    unsigned to;
    uint32_t mode;
    uint32_t version;
    bool allowed, pending, bus, setchan_fails;
  } falls_back[] = {
      {"same frequency", 1, AR9XXX_MODE_11G, AR9XXX_SREV_AR9285, true, false, true, false},
      {"not allowed", 0, AR9XXX_MODE_11G, AR9XXX_SREV_AR9285, false, false, true, false},
      {"other width", 0, AR9XXX_MODE_11NG_HT40PLUS, AR9XXX_SREV_AR9285, true, false, true, false},
      {"AR9280", 0, AR9XXX_MODE_11G, AR9XXX_SREV_AR9280, true, false, true, false},
      {"frames pending", 0, AR9XXX_MODE_11G, AR9XXX_SREV_AR9285, true, true, true, false},
      {"RF bus denied", 0, AR9XXX_MODE_11G, AR9XXX_SREV_AR9285, true, false, false, false},
  };
  for (auto& c : falls_back) {
    f.set_version(c.version);
    // The previous pass moved the current channel, so every row starts again from channel 1 in 11G
    // mode.
    hw->curchan = &hw->channels[1];
    hw->channels[1].channel_flags = AR9XXX_MODE_11G;
    // A nonzero count of pending frames for queue 3, at 0x0a0c; rewritten each pass so it does not
    // carry over.
    f[0x0a00 + 4 * 3] = c.pending ? 2 : 0;
    rf_bus_ok = c.bus;
    trace.clear();
    // Falling back is not an error: the full reset succeeds and its result is returned.
    ASSERT_EQ(ar9xxx_hw_reset(hw, chan(c.to, c.mode), nullptr, c.allowed), 0) << c.name;
    EXPECT_TRUE(traced("deactivate_phy")) << c.name;
    // Only the denied bus gets as far as asking for it. The other rows are turned away earlier, so
    // the request must be absent.
    EXPECT_EQ(traced("request_rf_bus"), c.name == std::string("frames pending") ? false
                                        : c.name == std::string("RF bus denied"))
        << c.name;
  }
  // set_channel failing inside the fast change: the full reset follows and
  // its own set_channel result decides.
  f[0x0a0c] = 0;
  rf_bus_ok = true;
  hw->curchan = &hw->channels[1];
  set_channel_rc = AR9XXX_EINVAL;
  trace.clear();
  EXPECT_EQ(ar9xxx_hw_reset(hw, chan(0), nullptr, true), AR9XXX_EINVAL);
  EXPECT_TRUE(traced("deactivate_phy"));
}

// The stored data belongs to one frequency and set of flags. The value 7 is a marker that shows
// whether the record was kept or wiped.
TEST_F(Ar9xxxReset, CalibrationDataKeptOnlyForItsChannel) {
  ar9xxx_channel* c0 = chan(0);
  cal.channel = 2412;
  cal.channel_flags = uint32_t(AR9XXX_MODE_11G) | AR9XXX_CHAN_CW_INT;  // interference bit differs only
  cal.cal_valid = 7;
  ASSERT_EQ(ar9xxx_hw_reset(hw, c0, &cal, false), 0);
  EXPECT_EQ(cal.cal_valid, 7u) << "kept";
  EXPECT_EQ(hw->caldata, &cal);

  // Now 2437 is stored while the reset is for 2412, so the record is cleared and relabelled.
  cal.channel = 2437;
  ASSERT_EQ(ar9xxx_hw_reset(hw, c0, &cal, false), 0);
  EXPECT_EQ(cal.cal_valid, 0u) << "cleared";
  EXPECT_EQ(cal.channel, 2412) << "history set up for the new channel";
  EXPECT_EQ(cal.nf_cal_hist[0].invalid_nf_count, AR9XXX_NF_HIST_LEN);
}

// Each fault is removed before the next is set up, so every return code comes from a single cause.
TEST_F(Ar9xxxReset, Failures) {
  // Wake failure: the chip asleep and the RTC never on.
  hw->power_mode = AR9XXX_PM_FULL_SLEEP;
  f.on_read[0x7044] = [](uint32_t) { return 0u; };
  EXPECT_EQ(ar9xxx_hw_reset(hw, chan(0), nullptr, false), AR9XXX_EIO);
  f.on_read.erase(0x7044);
  hw->power_mode = AR9XXX_PM_AWAKE;

  // Chip reset that never completes: invalid argument, bounded.
  f.on_read[0x7000] = [](uint32_t) { return 1u; };
  // Measured on the fake clock: the wait must give up within one simulated second.
  uint64_t t0 = zuvo_test::fake_time_microseconds();
  EXPECT_EQ(ar9xxx_hw_reset(hw, chan(0), nullptr, false), AR9XXX_EINVAL);
  EXPECT_LT(zuvo_test::fake_time_microseconds() - t0, 1000000u);
  f.on_read.erase(0x7000);

  // The step's own error code is passed through, unlike the calibration below, whose false result
  // becomes AR9XXX_EIO.
  write_init_rc = AR9XXX_EINVAL;
  EXPECT_EQ(ar9xxx_hw_reset(hw, chan(0), nullptr, false), AR9XXX_EINVAL);
  write_init_rc = 0;
  initial_cal_ok = false;
  EXPECT_EQ(ar9xxx_hw_reset(hw, chan(0), nullptr, false), AR9XXX_EIO);

  // AR9280 with open-loop power control takes the power-on reset.
  initial_cal_ok = true;
  f.set_version(AR9XXX_SREV_AR9280);
  ol_pwrctrl = 1;
  // Makes the RTC read as on, where the 0 returned in the first case kept the chip from waking.
  f[0x7044] = 2;
  // Drops the writes of the earlier resets, so any write to 0x7040 must come from this one.
  f.log.clear();
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0), nullptr, false), 0);
  EXPECT_FALSE(f.writes_to(0x7040).empty()) << "RTC reset line pulsed";
}

TEST_F(Ar9xxxReset, Ar9003FullReset) {
  f.set_version(AR9XXX_SREV_AR9300, 2);
  uint32_t ring[4 * 9];
  // A nonzero fill, so the zero expected in the first word proves the reset cleared it.
  memset(ring, 0x5a, sizeof(ring));
  hw->ts_ring = ring;
  hw->ts_size = 4;
  hw->ts_paddr_start = 0x20000;
  hw->ts_paddr_end = 0x20000 + sizeof(ring);
  // Away from the start, so the return to 0 is visible.
  hw->ts_tail = 3;
  // Less the 48 status bytes set below, this gives the 1904 expected in register 0x0060.
  hw->common.rx_bufsize = 1952;
  hw->caps.rx_status_len = 48;
  f[0x9e24] = 1;
  hw->private_ops.ani_save_ini_values = p_ani_save;
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0), nullptr, false), 0);
  EXPECT_TRUE(traced("ani_save_ini_values"));
  EXPECT_EQ(f[0x00a0], 0x81000965u);
  // Requires exactly one write, of 0, to each register; a second write would fail even if it left
  // the same value.
  for (uint32_t r : {0x40d4u, 0x40c8u, 0x40c4u, 0x40ccu}) EXPECT_EQ(f.writes_to(r), std::vector<uint32_t>{0}) << std::hex << r;
  EXPECT_EQ(f[0x0060], 1904u);
  EXPECT_EQ(f[0x0018] & 0x3f0f, 0x101u);
  EXPECT_EQ(f[0x0830], 0x20000u);
  EXPECT_EQ(hw->ts_tail, 0);
  EXPECT_EQ(ring[0], 0u);
  EXPECT_EQ(f[0x4088], 8u);
  // The same JTAG bit as on the AR9285, but at 0x405c here instead of 0x4054.
  EXPECT_TRUE(f[0x405c] & 1u << 17);
  EXPECT_TRUE(f.writes_to(0x4024).empty()) << "no AHB prefetch bit on AR9003";
  EXPECT_EQ(f[0x0030] & 0x3f0, 0u) << "no trigger level on AR9003";
  EXPECT_EQ(f[0x9e24] & 1, 0u) << "PHY restart disabled";
}

}  // namespace
