// The 802.11 station stack on a software adapter whose air it shares with
// an independently written access point (tests/host/fake_ap).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "net/ifmgmt.h"
#include "core/settings/settings_table.h"
#include "net/netdevice.h"
#include "shell/command.h"
#include "tests/host/fake_ap.h"
#include "tests/host/fake_wifi.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "tests/host/tap_netdev.h"
#include "tests/host/tap_nic_fixture.h"
#include "tests/host/ticker.h"
#include "wireless/net80211.h"
#include "wireless/rc80211.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Each address starts with 0x02, the locally administered unicast form. The second and last bytes
// name the letter of the constant, so bssid_c prints as 02:cc:00:00:00:0c and a row of the
// "iwlist" table can be matched to its access point.
const uint8_t sta_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t bssid_a[6] = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x0a};
const uint8_t bssid_b[6] = {0x02, 0xbb, 0x00, 0x00, 0x00, 0x0b};
const uint8_t bssid_c[6] = {0x02, 0xcc, 0x00, 0x00, 0x00, 0x0c};
const uint8_t bssid_d[6] = {0x02, 0xdd, 0x00, 0x00, 0x00, 0x0d};
const uint8_t bssid_e[6] = {0x02, 0xee, 0x00, 0x00, 0x00, 0x0e};

// Fixture with one registered but closed adapter on simulated time. Nothing moves on its own: a
// test puts its access points into beaconing, opens the device and then drives clock, air, device
// and processes together through step() or run_until(). Tests of commands that block use a ticker
// in place of step().
class Net80211 : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after the adapter and the air below it are gone.
  root_state_guard restore_;
  fake_air air;
  std::unique_ptr<fake_wifi> wifi;
  // Not owned. The access points are locals of the test body, so a pointer must leave this list
  // before its access point goes out of scope if step() is still to run.
  std::vector<fake_ap*> beaconing;
  // Tick at which the next round of beacons is due. Zero makes the first step() beacon at once.
  uint64_t next_beacon = 0;

  // The global tables are emptied before the adapter registers, so it does not meet devices or
  // processes of an earlier test. The console is cleared last, which drops anything registration
  // printed.
  void SetUp() override {
    fake_time_reset();
    net_device_reset_for_test();
    net80211_reset_for_test();
    process_reset_for_test();
    wifi = std::make_unique<fake_wifi>(&air, sta_mac);
    ASSERT_NE(wifi->dev, nullptr);
    ASSERT_EQ(wifi->reg(), 0);
    console_clear();
  }
  // The access points of the test body are already destroyed here and beaconing may still point at
  // them, so step() must not be called from this method.
  void TearDown() override {
    wifi.reset();
    process_reset_for_test();
    fake_time_reset();
  }

  net80211_device* dev() { return wifi->dev; }

  // One round of the world: time moves, access points beacon every 100 TU,
  // the device is polled, processes step.
  void step() {
    // Four ticks a step against a beacon period of 100 means a beacon round every 25 steps. Tests
    // that wait a fixed number of steps count on this: 600 steps are 2400 ticks, or about 24
    // beacons.
    fake_time_advance_ticks(4);
    if (fake_ticks() >= next_beacon) {
      for (fake_ap* ap : beaconing) ap->beacon();
      next_beacon = fake_ticks() + 100;
    }
    // The device is polled after the beacons went out and before the processes step, so a frame
    // sent in this round is received and can be acted on in the same round.
    net_poll();
    scheduler_step();
    retry_step();
  }
  // The condition is tested before each step and once more after the last, so one that already
  // holds costs no time and one met by the final step still counts. The default limit is 80000
  // simulated ticks. A condition that is constantly false turns this into a plain delay of
  // max_steps steps.
  bool run_until(const std::function<bool()>& done, int max_steps = 20000) {
    for (int i = 0; i < max_steps; i++) {
      if (done()) return true;
      step();
    }
    return done();
  }
  bool associated() {
    // Both halves are needed: a rejoin sets NET80211_WORKING, and a device in the middle of one
    // must not pass for joined.
    return (dev()->state & NET80211_CRYPTO_SYNCED) && !(dev()->state & NET80211_WORKING);
  }
  void open_and_associate() {
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is
    // recorded and the test body carries on.
    ASSERT_EQ(net_device_open(wifi->netdev()), 0);
    ASSERT_TRUE(run_until([&] { return associated(); })) << std::hex << dev()->state;
  }
  void set_ssid(const char* ssid) {
    // Storing the value does not by itself make an open device rejoin in these tests; they call
    // settings_applicators_run() for that.
    ASSERT_EQ(setting_store(&wifi->netdev()->settings.block, &ssid_setting, ssid, strlen(ssid)), 0);
  }
};

// ---- Link layer -------------------------------------------------------------

io_buffer* frame_buffer(const wframe& f) {
  // The buffer belongs to the caller, who frees it whether or not the header could be pulled.
  io_buffer* iob = io_buffer_alloc(f.size());
  memcpy(io_buffer_put(iob, f.size()), f.data(), f.size());
  return iob;
}

wframe data_frame(uint16_t fc) {
  // 32 bytes are the smallest frame accepted: a 24-byte header and 8 bytes of LLC/SNAP. Address 1
  // at offset 4 is broadcast, the SNAP prefix fills bytes 24 to 29, and bytes 30 and 31 hold the
  // EtherType 0x0800, IPv4, in network order.
  wframe f(32, 0);
  store_le16(f.data(), fc);
  memset(&f[4], 0xff, 6);
  const uint8_t snap[6] = {0xaa, 0xaa, 0x03, 0, 0, 0};
  memcpy(&f[24], snap, 6);
  f[30] = 0x08;
  return f;
}

TEST_F(Net80211, PullRefusesWhatIsNotPlainDataFromTheNetwork) {
  struct row {
    const char* what;
    wframe f;
    uint32_t disc;
  };
  wframe bad_snap = data_frame(0x0208);
  // Byte 26 is the LLC control field, third in the prefix aa aa 03; changing it alone is enough to
  // fail the SNAP check.
  bad_snap[26] = 0x04;
  // The good value 0x0208 is version 0, type data, subtype 0, with the From DS bit set. Each row
  // departs from it in one respect: 0x0209 has version 1, 0x0288 the QoS subtype, 0x0200 the
  // management type, and 0x0108, 0x0308 and 0x0008 the wrong DS bits. The last number is the
  // discriminator that tells which check refused the frame.
  const row rows[] = {
      {"short", wframe(31, 0), 1},
      {"version 1", data_frame(0x0209), 2},
      {"QoS data", data_frame(0x0288), 3},
      {"management", data_frame(0x0200), 3},
      {"to-DS", data_frame(0x0108), 4},
      {"both DS bits", data_frame(0x0308), 4},
      {"no DS bit", data_frame(0x0008), 4},
      {"bad SNAP", bad_snap, 5},
  };
  for (const row& r : rows) {
    io_buffer* iob = frame_buffer(r.f);
    const void *d, *s;
    uint16_t proto;
    uint32_t flags;
    EXPECT_EQ(net80211_pull_header(wifi->netdev(), iob, &d, &s, &proto, &flags),
              error(ZEINVAL, MC_NET, NET80211_MODULE, r.disc))
        << r.what;
    io_buffer_free(iob);
  }
  io_buffer* iob = frame_buffer(data_frame(0x0208));
  const void *d, *s;
  uint16_t proto;
  uint32_t flags;
  ASSERT_EQ(net80211_pull_header(wifi->netdev(), iob, &d, &s, &proto, &flags), 0);
  // Both flag bits are set because the destination is the broadcast address. The remaining length
  // is zero since 32 bytes less the 24-byte header and 8 bytes of LLC/SNAP leave no payload.
  EXPECT_EQ(flags, 3u);
  EXPECT_EQ(proto, to_be16(0x0800));
  EXPECT_EQ(io_buffer_length(iob), 0u);
  io_buffer_free(iob);
}

TEST_F(Net80211, PushNeedsAnAssociationAndDurationsFollowTheModulation) {
  io_buffer* iob = io_buffer_alloc(64);
  // Headroom for what push_header puts in front: 24 bytes of 802.11 header and 8 of LLC/SNAP.
  io_buffer_reserve(iob, 32);
  EXPECT_EQ(net80211_push_header(wifi->netdev(), iob, sta_mac, sta_mac, 0),
            error(ZENETUNREACH, MC_NET, NET80211_MODULE));
  io_buffer_free(iob);
  // Ten bytes are 80 bits, 80 us at 1 Mbit/s; with 192 us of long preamble and PLCP header and a
  // 10 us SIFS that makes 282. At 6 Mbit/s OFDM, 80 bits and 22 bits of overhead need 5 symbols of
  // 24 bits, 20 us; with 20 us of preamble and a 16 us SIFS that makes 56.
  EXPECT_EQ(net80211_duration(dev(), 10, 10), 282);   // 1 Mbit/s CCK, long preamble
  EXPECT_EQ(net80211_duration(dev(), 10, 60), 56);    // 6 Mbit/s OFDM
  dev()->phy_flags |= NET80211_PHY_USE_SHORT_PREAMBLE;
  // The short preamble halves 192 us to 96, which with the 10 us SIFS gives 106. The 80 bits take
  // 7.3 us at 11 Mbit/s and are rounded up to 8, since a duration may not fall short of the
  // transmission.
  EXPECT_EQ(net80211_duration(dev(), 10, 110), 8 + 106);
}

TEST_F(Net80211, OpeningAnUnregisteredDeviceFails) {
  // Constructed on the same air, but reg() is never called for it. The BSSID constant merely
  // serves as its station address.
  fake_wifi other(&air, bssid_e);
  EXPECT_EQ(net_device_open(other.netdev()), error(ZEFAULT, MC_NET, NET80211_MODULE));
}

// ---- Association ---------------------------------------------------------------

TEST_F(Net80211, JoinsTheStrongestOpenNetworkAndShowsItsStatus) {
  // The weaker network comes first in the beacon order and sits on the lower channel, so picking
  // the first one heard would fail this test.
  fake_ap weak(&air, "far-away", bssid_b, 1, -75);
  fake_ap strong(&air, "zuvo-open", bssid_a, 6, -40);
  beaconing = {&weak, &strong};
  open_and_associate();
  EXPECT_STREQ(dev()->essid, "zuvo-open");
  EXPECT_EQ(memcmp(dev()->bssid, bssid_a, 6), 0);
  EXPECT_EQ(wifi->current_channel(), 6);
  EXPECT_TRUE(dev()->state & NET80211_AUTO_SSID);
  // Rates are in units of 100 kbit/s and sorted upwards: index 0 is 1 Mbit/s and index 11 is 54
  // Mbit/s. The rate control tests rely on these indices.
  EXPECT_EQ(dev()->nr_rates, 12);
  EXPECT_EQ(dev()->rates[0], 10);
  EXPECT_EQ(dev()->rates[11], 540);
  EXPECT_TRUE(net_device_link_ok(wifi->netdev()));
  EXPECT_EQ(weak.auths, 0);
  ASSERT_TRUE(strong.stations[std::vector<uint8_t>(sta_mac, sta_mac + 6)].associated);

  // Beacons keep the measured interval in step with the announced one.
  run_until([] { return false; }, 600);
  console_clear();
  ASSERT_EQ(command_line_run("iwstat"), 0);
  const std::string& out = console_output();
  // Only the fixed parts of the line are compared. Quality and rate are left open, as they depend
  // on what the device measured during the run.
  std::string want = "  [802.11 SSID 'zuvo-open', Ch:6 Sig:-40 dBm, Qual:";
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_NE(out.find("% Rate:"), std::string::npos) << out;
  EXPECT_EQ(out.find("[associating"), std::string::npos) << out;

  // Closing tells the network the station leaves.
  net_device_close(wifi->netdev());
  EXPECT_EQ(strong.deauths_heard, 1);
  ASSERT_FALSE(wifi->tx_log.empty());
  // Frame control 0x00a0 is a disassociation, and the reason code right after the 24-byte header
  // is 3, the station is leaving. The access point's deauths_heard counter includes this kind of
  // frame. It has to be the last frame in the log, sent before the adapter shuts down.
  EXPECT_EQ(load_le16(wifi->tx_log.back().data()), 0x00a0);
  EXPECT_EQ(load_le16(&wifi->tx_log.back()[24]), 3);
  EXPECT_EQ(dev()->state, 0);
  EXPECT_FALSE(wifi->opened);
}

TEST_F(Net80211, ANamedNetworkIsJoinedEvenWhenWeaker) {
  fake_ap weak(&air, "wanted", bssid_b, 11, -80);
  fake_ap strong(&air, "zuvo-open", bssid_a, 6, -30);
  beaconing = {&weak, &strong};
  set_ssid("wanted");
  open_and_associate();
  EXPECT_EQ(memcmp(dev()->bssid, bssid_b, 6), 0);
  EXPECT_FALSE(dev()->state & NET80211_AUTO_SSID);
  EXPECT_EQ(strong.auths, 0);
}

TEST_F(Net80211, RefusedAssociationIsReportedAndRetriedFromTheScan) {
  fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
  // The refusal lasts until this field is set back to 0 below, so two requests prove that the
  // station retries by itself without being reopened.
  ap.assoc_status = 12;
  beaconing = {&ap};
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  ASSERT_TRUE(run_until([&] { return ap.assocs >= 2; }));
  int32_t refused = error_with_status(ZECONNREFUSED, MC_NET, NET80211_MODULE, 12, 0x90);
  EXPECT_EQ(dev()->assoc_rc, refused);
  EXPECT_STREQ(error_message_text(refused) , error_message_text(refused));
  EXPECT_NE(std::string(error_message_text(refused)).find("Association denied for another reason"),
            std::string::npos);
  // Upper layers see why there is no link.
  io_buffer* iob = io_buffer_alloc(64);
  io_buffer_reserve(iob, 32);
  // The recorded association error takes the place of the plain ZENETUNREACH that a device which
  // never tried to associate returns.
  EXPECT_EQ(net80211_push_header(wifi->netdev(), iob, sta_mac, sta_mac, 0), refused);
  io_buffer_free(iob);
  ap.assoc_status = 0;
  ASSERT_TRUE(run_until([&] { return associated(); }));
}

TEST_F(Net80211, OpenSystemRefusedFallsBackToSharedKeyOnce) {
  fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
  // Status 13 says that the authentication algorithm is not supported, which is what makes the
  // station try the other one.
  ap.auth_status = 13;
  beaconing = {&ap};
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  ASSERT_TRUE(run_until([&] { return ap.auths >= 2; }));
  // The second request asked for shared key; without a WEP key the device
  // cannot answer a challenge, and the refusal restarts from the scan.
  const wframe* last_auth = nullptr;
  for (const wframe& f : wifi->tx_log) {
    // 0x00b0 is an authentication frame: 24 bytes of header, then algorithm, transaction number
    // and status of two bytes each, hence the minimum of 30. The loop keeps the last match, the
    // second request. The algorithm read from offset 24 below is 0 for open system and 1 for
    // shared key.
    if (f.size() >= 30 && load_le16(f.data()) == 0x00b0) last_auth = &f;
  }
  ASSERT_NE(last_auth, nullptr);
  EXPECT_EQ(load_le16(&(*last_auth)[24]), 1);
  ASSERT_TRUE(run_until([&] { return ap.auths >= 3; }));
  EXPECT_EQ(dev()->assoc_rc, error_with_status(ZECONNREFUSED, MC_NET, NET80211_MODULE, 13, 0x90));
}

TEST_F(Net80211, AnEnterpriseOnlyNetworkIsUnsupported) {
  fake_ap ap(&air, "corp", bssid_a, 6, -40, fake_ap::WPA2_EAP);
  beaconing = {&ap};
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  ASSERT_TRUE(run_until([&] { return dev()->assoc_rc != 0; }));
  EXPECT_EQ(dev()->assoc_rc, error(ZENOTSUP, MC_NET, NET80211_MODULE, 2));
  // No request reached the access point, so the network was turned down on the strength of its
  // beacon alone.
  EXPECT_EQ(ap.auths, 0);
}

TEST_F(Net80211, SilenceEndsTheScanWithATimeout) {
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  // No access point beacons here. The limit of 5000 steps is 20000 ticks, well beyond the 6144 the
  // scan must last at least, so the loop ends through the error and not by running out of steps.
  ASSERT_TRUE(run_until([&] { return dev()->assoc_rc != 0; }, 5000));
  EXPECT_EQ(dev()->assoc_rc, error(ZETIMEDOUT, MC_NET, NET80211_MODULE));
  EXPECT_GE(fake_ticks(), 6144u);
}

TEST_F(Net80211, ChangingTheSsidRejoinsButClearingItAfterAnAutomaticChoiceDoesNot) {
  fake_ap a(&air, "zuvo-open", bssid_a, 6, -40);
  fake_ap b(&air, "second", bssid_b, 1, -60);
  beaconing = {&a, &b};
  open_and_associate();
  ASSERT_EQ(memcmp(dev()->bssid, bssid_a, 6), 0);
  // Nothing changed since the association, so running the applicators must not disturb the link.
  settings_applicators_run();
  EXPECT_TRUE(associated());
  set_ssid("second");
  settings_applicators_run();
  // Checked without a step in between: the applicator itself starts the rejoin.
  EXPECT_TRUE(dev()->state & NET80211_WORKING);
  ASSERT_TRUE(run_until([&] { return associated(); }));
  EXPECT_EQ(memcmp(dev()->bssid, bssid_b, 6), 0);
  EXPECT_FALSE(dev()->state & NET80211_AUTO_SSID);
  // Back to no SSID: the strongest network again.
  set_ssid("");
  settings_applicators_run();
  ASSERT_TRUE(run_until([&] { return associated(); }));
  EXPECT_EQ(memcmp(dev()->bssid, bssid_a, 6), 0);
  ASSERT_TRUE(dev()->state & NET80211_AUTO_SSID);
  // The device now has an SSID it chose itself, which differs from the unset setting. That
  // difference alone must not count as a change, or each run of the applicators would drop a
  // working link.
  settings_applicators_run();
  EXPECT_TRUE(associated());
}

TEST_F(Net80211, ACountryElementIsCutToTheHardwareChannels) {
  ASSERT_EQ(net80211_prepare_scan(dev(), NET80211_BAND_BIT_2GHZ, 0), 0);
  EXPECT_EQ(dev()->nr_channels, 11);   // 14 asked, the hardware has 11
  // Element 7 with 6 bytes: country "DE ", first channel 1, 13 channels, 20 dBm. Of channels 1 to
  // 13 the hardware offers 11, so the list ends at index 10 with channel 11. The last two bytes
  // start a second element; the call further down passes an end that leaves only its id byte,
  // without the length.
  const uint8_t ies[] = {7, 6, 'D', 'E', ' ', 1, 13, 20, 7, 0};
  net80211_process_ies(dev(), ies, ies + 8);
  EXPECT_EQ(dev()->nr_channels, 11);
  EXPECT_EQ(dev()->channels[10].channel_nr, 11);
  EXPECT_EQ(dev()->channels[10].hw_value, 11);
  // An element running past the end is not read.
  net80211_process_ies(dev(), ies + 8, ies + 9);
  EXPECT_EQ(dev()->nr_channels, 11);
}

// ---- Deauthentication and strangers ---------------------------------------------

TEST_F(Net80211, DeauthenticationFromTheNetworkDropsTheLinkAndRejoins) {
  fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
  beaconing = {&ap};
  open_and_associate();
  int auths = ap.auths;
  // The whole flood is on the air before the device is polled once, so the single step below takes
  // in more than one frame for the same link.
  for (int i = 0; i < 50; i++) ap.send_deauth(sta_mac, 4);
  step();
  EXPECT_FALSE(dev()->state & (NET80211_AUTHENTICATED | NET80211_ASSOCIATED | NET80211_CRYPTO_SYNCED));
  // Reasons and statuses are separate number spaces: a reason carried by a deauthentication is
  // tagged 0x95, where the refusals above use 0x90. Reason 4 is inactivity.
  int32_t reset = error_with_status(ZECONNRESET, MC_NET, NET80211_MODULE, 4, 0x95);
  EXPECT_EQ(dev()->assoc_rc, reset);
  EXPECT_NE(std::string(error_message_text(reset)).find("Disassociated due to inactivity"),
            std::string::npos);
  EXPECT_FALSE(net_device_link_ok(wifi->netdev()));
  // The flood over, the device joins again, once per scan, not once per frame.
  ASSERT_TRUE(run_until([&] { return associated(); }));
  EXPECT_EQ(ap.auths, auths + 1);
}

// An access point that will not take a station answers its request with a
// deauthentication or disassociation: the wait for the reply ends with it,
// and the station starts over from the scan and joins on the next attempt.
TEST_F(Net80211, TurnedAwayWhileAwaitingAReplyTheStationStartsOverAndJoins) {
  struct row {
    const char* what;
    int deauth_auths, deauth_assocs;
    bool disassoc;
    int auths, assocs;   // requests the access point saw in all
  };
  // In the first row the first authentication is turned away, so the second attempt adds one
  // authentication and the only association request: 2 and 1. In the others the first attempt gets
  // as far as association, so both requests are made twice.
  const row rows[] = {
      {"deauthentication answers authentication", 1, 0, false, 2, 1},
      {"deauthentication answers association", 0, 1, false, 2, 2},
      {"disassociation answers association", 0, 1, true, 2, 2},
  };
  for (const row& r : rows) {
    // A fresh access point for each row starts the request counters at zero.
    fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
    ap.deauth_auths = r.deauth_auths;
    ap.deauth_assocs = r.deauth_assocs;
    ap.answer_with_disassoc = r.disassoc;
    beaconing = {&ap};
    ASSERT_EQ(net_device_open(wifi->netdev()), 0) << r.what;
    // Stops right after the request that will be turned away: the first authentication when
    // deauth_assocs is 0, or one authentication plus one association when it is 1. The answer is
    // still on the air, and the step below receives it.
    ASSERT_TRUE(run_until([&] { return ap.auths + ap.assocs >= 1 + r.deauth_assocs; })) << r.what;
    step();
    // Turned away: no reply is awaited any more, the reason is the link's error.
    EXPECT_EQ(dev()->state & (NET80211_WORKING | NET80211_WAITING), NET80211_WORKING) << r.what;
    EXPECT_EQ(dev()->assoc_rc, error_with_status(ZECONNRESET, MC_NET, NET80211_MODULE, 1, 0x95))
        << r.what;
    ASSERT_TRUE(run_until([&] { return associated(); })) << r.what << std::hex << " " << dev()->state;
    EXPECT_EQ(ap.auths, r.auths) << r.what;
    EXPECT_EQ(ap.assocs, r.assocs) << r.what;
    EXPECT_TRUE(net_device_link_ok(wifi->netdev())) << r.what;
    // The device is closed and the list emptied before ap leaves scope, so the next row opens it
    // afresh and step() does not follow a stale pointer.
    net_device_close(wifi->netdev());
    beaconing.clear();
  }
}

// A setting changed while a reply is awaited starts association over: the
// wait ends, and the reply that still arrives for the dropped attempt is
// not taken for an answer to the new one.
TEST_F(Net80211, ASettingChangedWhileAReplyIsAwaitedStartsOver) {
  fake_ap a(&air, "zuvo-open", bssid_a, 6, -40);
  fake_ap b(&air, "second", bssid_b, 1, -60);
  beaconing = {&a, &b};
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  // The request is out and its reply on the air, not yet received.
  ASSERT_TRUE(run_until([&] { return a.auths == 1; }));
  // run_until stopped in the very step that sent the request, so the reply has not been polled
  // yet. Without this the test would not cover a reply that comes too late.
  ASSERT_TRUE(dev()->state & NET80211_WAITING);
  set_ssid("second");
  settings_applicators_run();
  // NET80211_PROBED must go as well: the network found by the old scan is no longer the one
  // wanted.
  EXPECT_EQ(dev()->state & (NET80211_WORKING | NET80211_WAITING | NET80211_PROBED),
            NET80211_WORKING);
  step();
  EXPECT_FALSE(dev()->state & NET80211_AUTHENTICATED) << "the stale reply counted";
  ASSERT_TRUE(run_until([&] { return associated(); })) << std::hex << dev()->state;
  EXPECT_EQ(memcmp(dev()->bssid, bssid_b, 6), 0);
  EXPECT_EQ(a.assocs, 0);
  // Authenticated first, and associated at the first request.
  EXPECT_EQ(b.auths, 1);
  EXPECT_EQ(b.assocs, 1);
}

TEST_F(Net80211, FramesOfOtherNetworksLeaveTheAssociationAlone) {
  fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
  // Placed on the same channel and much stronger than the joined network, so the station hears it
  // well and has nothing but the addresses to tell its frames apart. It does not beacon.
  fake_ap rogue(&air, "rogue", bssid_b, 6, -20);
  beaconing = {&ap};
  set_ssid("zuvo-open");
  open_and_associate();
  uint32_t good = wifi->netdev()->rx_stats.good;
  for (int i = 0; i < 20; i++) rogue.send_deauth(sta_mac, 1);
  rogue.send_deauth(sta_mac, 1, true);
  // A refusal and a data frame the rogue makes up.
  wframe resp(30, 0);
  store_le16(resp.data(), 0x0010);
  memcpy(&resp[4], sta_mac, 6);
  memcpy(&resp[10], bssid_b, 6);
  memcpy(&resp[16], bssid_b, 6);
  // 0x0010 is an association response. The status follows the 24-byte header and two capability
  // bytes, hence offset 26; any value but 0 is a refusal.
  store_le16(&resp[26], 1);
  rogue.send_raw(resp);
  rogue.send_data(sta_mac, bssid_c, 0x0806, wframe(28, 0));
  run_until([] { return false; }, 50);
  EXPECT_TRUE(associated());
  EXPECT_TRUE(net_device_link_ok(wifi->netdev()));
  EXPECT_EQ(memcmp(dev()->bssid, bssid_a, 6), 0);
  // 50 steps are 200 ticks, so beacons of the joined network arrived as well. The count stands
  // still because neither they nor the stranger's data reach the upper layers.
  EXPECT_EQ(wifi->netdev()->rx_stats.good, good);
}

// ---- Malformed beacons ----------------------------------------------------------

TEST_F(Net80211, MalformedBeaconsAreHeardWithoutReadingPastThem) {
  struct row {
    const char* what;
    std::vector<uint8_t> ies;
    bool listed;
  };
  const std::vector<uint8_t> ssid_ok = {0, 4, 'g', 'o', 'o', 'd'};
  std::vector<uint8_t> overlong = {0, 33};
  // An SSID has at most 32 bytes. This element is complete, so it is the length limit and not the
  // frame end that must reject it.
  overlong.insert(overlong.end(), 33, 'x');
  std::vector<uint8_t> trailing_rsn = ssid_ok;
  // The RSN element announces 20 bytes but 4 follow. The SSID stands before the damage, so the
  // network is still listed.
  trailing_rsn.insert(trailing_rsn.end(), {48, 20, 1, 0, 0x00, 0x0f});
  std::vector<uint8_t> short_suites = ssid_ok;
  // Here the element length of 10 is right and the count inside it is not: after version and group
  // suite it promises 5 pairwise suites, 20 bytes, where 2 are left.
  short_suites.insert(short_suites.end(), {48, 10, 1, 0, 0x00, 0x0f, 0xac, 4, 5, 0, 0x00, 0x0f});
  std::vector<uint8_t> rates_cut = ssid_ok;
  rates_cut.insert(rates_cut.end(), {1, 8, 0x82, 0x84});
  const row rows[] = {
      {"SSID element longer than the wframe", {0, 10, 'a', 'b'}, false},
      {"SSID of 33 bytes", overlong, false},
      {"no elements at all", {}, false},
      {"a lone element id", {0}, false},
      {"RSN element cut short", trailing_rsn, true},
      {"suite count past the element", short_suites, true},
      {"rates element cut short", rates_cut, true},
  };
  for (const row& r : rows) {
    // A beacon without elements is 36 bytes: a 24-byte header, an 8-byte timestamp, the interval
    // at offset 32 and the capabilities at 34. The elements of the row are appended behind it.
    wframe f(36, 0);
    store_le16(f.data(), 0x0080);
    memset(&f[4], 0xff, 6);
    memcpy(&f[10], bssid_d, 6);
    memcpy(&f[16], bssid_d, 6);
    store_le16(&f[22], 0x10);
    store_le16(&f[32], 100);
    store_le16(&f[34], 0x0001);
    f.insert(f.end(), r.ies.begin(), r.ies.end());
    // Exactly sized buffer: a read past the frame would hit the sanitiser.
    dev()->nr_channels = 0;
    ASSERT_EQ(net80211_prepare_scan(dev(), NET80211_BAND_BIT_2GHZ, 0), 0);
    dev()->keep_mgmt = 0;
    net80211_scan_context* ctx = net80211_scan_start(dev(), "", 0);
    ASSERT_NE(ctx, nullptr);
    // The adapter is marked open by hand, because net_device_open would start an association with
    // a scan of its own beside the one driven here.
    wifi->opened = true;
    air.broadcast(1, f, -50, 10);
    air.broadcast(1, wframe(f.begin(), f.begin() + 30), -50, 10);   // shorter than a beacon
    // The order matters: the poll moves the frames from the adapter to the management queue, the
    // scan step takes them from there, and finishing hands over the list, which the caller then
    // frees.
    dev()->op->poll(dev());
    net80211_scan_step(ctx);
    list_links* list = net80211_scan_finish_all(ctx);
    EXPECT_EQ(!list_empty(list), r.listed) << r.what;
    if (!list_empty(list)) {
      net80211_network* net = list_entry(list->next, net80211_network, list);
      EXPECT_STREQ(net->essid, "good") << r.what;
    }
    net80211_free_network_list(list);
  }
  // A scan has to undo its own request to keep management frames, or they would go on piling up in
  // the queue afterwards.
  EXPECT_EQ(dev()->keep_mgmt, 0u);
  EXPECT_TRUE(list_empty(&dev()->mgmt_queue));
}

// ---- "iwlist" --------------------------------------------------------------------

TEST_F(Net80211, IwlistShowsEveryNetworkWithItsSecurityAndLeavesTheDeviceClosed) {
  fake_ap open_ap(&air, "zuvo-open", bssid_a, 1, -40);
  fake_ap wep(&air, "old-wep", bssid_b, 6, -55, fake_ap::WEP);
  fake_ap wpa(&air, "wpa-net", bssid_c, 11, -60, fake_ap::WPA_PSK_TKIP);
  fake_ap wpa2(&air, "a-very-long-ssid-name", bssid_d, 3, -70, fake_ap::WPA2_PSK_CCMP);
  fake_ap corp(&air, "corp", bssid_e, 9, -65, fake_ap::WPA2_EAP);
  beaconing = {&open_ap, &wep, &wpa, &wpa2, &corp};
  // The command does not return until its scan is over, so step() cannot run meanwhile and the
  // ticker moves the world instead. Beacons come every 20 ticks rather than 100. Being declared
  // after the access points, it is destroyed before them.
  ticker world([&] {
    fake_time_advance_ticks(2);
    if (fake_ticks() >= next_beacon) {
      for (fake_ap* ap : beaconing) ap->beacon();
      next_beacon = fake_ticks() + 20;
    }
    net_poll();
  });
  console_clear();
  ASSERT_EQ(command_line_run("iwlist"), 0) << console_output();
  const std::string& out = console_output();
  EXPECT_NE(out.find("Networks on " + std::string(wifi->netdev()->name) + ":\n\n"
                     "[Sig] SSID                  BSSID              Ch  Crypt/Auth\n"
                     "-------------------------------------------------------------\n"),
            std::string::npos)
      << out;
  // The signal column is the level in dBm plus 100, so -40 shows as 60 and -55 as 45. An SSID
  // longer than the column keeps its first 20 characters and ends in ">", as the 21 characters of
  // "a-very-long-ssid-name" do.
  EXPECT_NE(out.find("[ 60] zuvo-open             02:aa:00:00:00:0a   1  Open  \n"), std::string::npos) << out;
  EXPECT_NE(out.find("[ 45] old-wep               02:bb:00:00:00:0b   6  WEP   \n"), std::string::npos) << out;
  EXPECT_NE(out.find("[ 40] wpa-net               02:cc:00:00:00:0c  11  WPA   PSK\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[ 30] a-very-long-ssid-nam> 02:dd:00:00:00:0d   3  WPA2  PSK\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[ 35] corp                  02:ee:00:00:00:0e   9  WPA2  802.1X\n"), std::string::npos) << out;
  EXPECT_FALSE(net_device_is_open(wifi->netdev()));
  EXPECT_FALSE(dev()->state & NET80211_NO_ASSOC);
  // Passive: nothing was sent.
  EXPECT_TRUE(wifi->tx_log.empty());
}

TEST_F(Net80211, IwlistHearingNothingTimesOutAndIwstatShowsTheAntennaOff) {
  // Only the clock moves: no beacons and no polling, so the scan can end in no other way than by
  // its timeout.
  ticker world([&] { fake_time_advance_ticks(8); });
  console_clear();
  int rc = command_line_run("iwlist");
  EXPECT_EQ(rc, error(ZETIMEDOUT, MC_NET, NET80211_MODULE));
  EXPECT_NE(console_output().find("Scanning for networks on " + std::string(wifi->netdev()->name) +
                                  ": " + error_message_text(rc)),
            std::string::npos)
      << console_output();
  net80211_device* d = dev();
  // With no channels listed, the status line must be printed without looking up a current channel.
  d->nr_channels = 0;
  console_clear();
  ASSERT_EQ(command_line_run("iwstat"), 0);
  EXPECT_NE(console_output().find("  [802.11 not associated, antenna off]\n"), std::string::npos)
      << console_output();
}

TEST_F(Net80211, IwlistOnAnAssociatedDeviceScansAndReturnsToItsChannel) {
  fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
  fake_ap other(&air, "next-door", bssid_b, 1, -70);
  beaconing = {&ap, &other};
  open_and_associate();
  ASSERT_EQ(wifi->current_channel(), 6);
  // Taken after the association, so that the comparison below counts only the channel changes of
  // the scan.
  int config_calls = wifi->config_calls;
  ticker world([&] {
    fake_time_advance_ticks(2);
    if (fake_ticks() >= next_beacon) {
      for (fake_ap* a : beaconing) a->beacon();
      next_beacon = fake_ticks() + 20;
    }
    net_poll();
  });
  console_clear();
  ASSERT_EQ(command_line_run("iwlist"), 0) << console_output();
  const std::string& out = console_output();
  EXPECT_NE(out.find("[ 60] zuvo-open             02:aa:00:00:00:0a   6  Open  \n"), std::string::npos) << out;
  EXPECT_NE(out.find("[ 30] next-door             02:bb:00:00:00:0b   1  Open  \n"), std::string::npos) << out;
  // The scan went through the channels the device had and came back.
  EXPECT_GT(wifi->config_calls, config_calls + 2);
  EXPECT_EQ(wifi->current_channel(), 6);
  EXPECT_TRUE(net_device_is_open(wifi->netdev()));
  EXPECT_TRUE(associated());
  EXPECT_EQ(dev()->keep_mgmt, 0u);
  // Stopped before step() is used again, so that the clock and the beacons have a single driver.
  world.stop();
  // Still joined: data flows as before.
  uint32_t good = wifi->netdev()->rx_stats.good;
  // EtherType 0x88b5 is reserved for local experiments. The frame serves only to show in the
  // receive count that data is still delivered.
  ap.send_data(sta_mac, bssid_c, 0x88b5, wframe(40, 0));
  step();
  EXPECT_EQ(wifi->netdev()->rx_stats.good, good + 1);
}

TEST_F(Net80211, IwlistRefusesADeviceThatIsAssociatingAndTheAssociationGoesOn) {
  fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
  beaconing = {&ap};
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  step();
  ASSERT_TRUE(dev()->state & NET80211_WORKING);
  console_clear();
  // No ticker runs here, so the command has to refuse at once; if it waited for a scan, time would
  // stand still.
  int rc = command_line_run("iwlist");
  EXPECT_EQ(error_base_of(rc), ZEINVAL);
  EXPECT_NE(console_output().find("Scanning for networks on " + std::string(wifi->netdev()->name) +
                                  ": " + error_message_text(rc) + "\n"),
            std::string::npos)
      << console_output();
  EXPECT_EQ(console_output().find("Networks on"), std::string::npos);
  EXPECT_TRUE(net_device_is_open(wifi->netdev()));
  ASSERT_TRUE(run_until([&] { return associated(); }));
  // A single association request shows that the refused command did not make the attempt start
  // over.
  EXPECT_EQ(ap.assocs, 1);
}

// ---- Rate control --------------------------------------------------------------------

// Sends n data frames over the associated link.
void send_frames(net80211_device* dev, int n) {
  for (int i = 0; i < n; i++) {
    io_buffer* iob = io_buffer_alloc(128);
    // The headroom takes the 32 bytes of link header that push_header adds. The transmit call
    // gives the buffer away, so it is not freed here.
    io_buffer_reserve(iob, 32);
    memset(io_buffer_put(iob, 60), 0, 60);
    ASSERT_EQ(net80211_push_header(dev->netdev, iob, bssid_c, dev->netdev->ll_addr, to_be16(0x88b5)), 0);
    net_device_transmit(dev->netdev, iob);
  }
}

TEST_F(Net80211, RateControlFollowsLoss) {
  fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
  beaconing = {&ap};
  open_and_associate();
  ASSERT_NE(dev()->rctl, nullptr);
  // Received frames at 54 Mbit/s without retries start the choice there.
  for (int i = 0; i < 4; i++) ap.send_data(sta_mac, bssid_c, 0x88b5, wframe(40, 0));
  step();
  // Index 11 is 54 Mbit/s. Four clean receptions are enough to bring its score to 99.
  EXPECT_EQ(rate_control_score(dev()->rctl, 11), 99);
  EXPECT_EQ(wifi->current_rate(), 540);
  EXPECT_TRUE(wifi->changed_seen & NET80211_CFG_RATE);

  // Above 18 Mbit/s every transmission fails, and the access point's own
  // frames come at 18 Mbit/s: the rate comes down to where frames get through.
  wifi->loss = [](uint16_t rate) { return fake_wifi::tx_result{rate > 180 ? 7 : 0, rate > 180}; };
  ap.rate = 180;
  // 200 transmissions and 50 receptions in small portions, so that results of both kinds reach the
  // rate control in turn while it works its way down.
  for (int i = 0; i < 50; i++) {
    send_frames(dev(), 4);
    ap.send_data(sta_mac, bssid_c, 0x88b5, wframe(40, 0));
    step();
  }
  EXPECT_EQ(wifi->current_rate(), 180);
  size_t sent = wifi->tx_log.size();
  send_frames(dev(), 20);
  // One log entry per frame: at the rate it settled on, nothing goes out twice.
  EXPECT_EQ(wifi->tx_log.size(), sent + 20);

  // Rates that failed keep their history: with loss gone the rate stays
  // where it works rather than probing them again.
  wifi->loss = nullptr;
  send_frames(dev(), 100);
  EXPECT_EQ(wifi->current_rate(), 180);
}

TEST_F(Net80211, CleanTransmissionsClimbThroughUntriedRates) {
  // The rate table is filled by hand, without an association, and must be in place before
  // rate_control_init runs.
  dev()->nr_rates = 4;
  const uint16_t rates[] = {10, 20, 55, 110};
  memcpy(dev()->rates, rates, sizeof(rates));
  dev()->rctl = rate_control_init(dev());
  for (int i = 0; i < 4; i++) rate_control_rx_update(dev(), 0, 20);
  ASSERT_EQ(dev()->rate, 1);   // goodness 99: the only rate with data
  std::vector<int> seen;
  for (int i = 0; i < 40; i++) {
    rate_control_tx_update(dev(), 0, 0);
    if (seen.empty() || seen.back() != dev()->rate) seen.push_back(dev()->rate);
  }
  // Only changes are recorded. The list starts with 2, so the very first success already moves the
  // device off rate 1, and it ends with 3, so the top rate is held for the rest of the 40 updates.
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

TEST_F(Net80211, ThreeFailuresInARowStepDownAtOnce) {
  dev()->nr_rates = 4;
  const uint16_t rates[] = {10, 20, 55, 110};
  memcpy(dev()->rates, rates, sizeof(rates));
  dev()->rctl = rate_control_init(dev());
  rate_control_state* rc = dev()->rctl;
  // Before any choice transmit results are not recorded.
  rate_control_tx_update(dev(), 0, 0);
  EXPECT_EQ(rc->packets, 0u);
  for (int i = 0; i < 4; i++) rate_control_rx_update(dev(), 0, 110);
  ASSERT_TRUE(rc->started);
  ASSERT_EQ(dev()->rate, 3);
  // The top rate does well; only the failure rule moves it.
  for (int i = 0; i < 12; i++) rate_control_rx_update(dev(), 0, 110);
  rate_control_tx_update(dev(), 0, -1);
  rate_control_tx_update(dev(), 0, -1);
  EXPECT_EQ(dev()->rate, 3);
  rate_control_tx_update(dev(), 0, -1);
  EXPECT_EQ(dev()->rate, 2);
  // A frame at an unknown rate counts nowhere.
  uint32_t packets = rc->packets;
  // Neither 0 nor 333 is in the table of four rates, so there is no index to credit.
  rate_control_rx_update(dev(), 0, 0);
  rate_control_rx_update(dev(), 0, 333);
  EXPECT_EQ(rc->packets, packets);
}

// ---- Fragments and duplicates -------------------------------------------------------

// A data frame from the distribution system to the station, sent by
// `transmitter` on behalf of bssid_c.
wframe data_to_station(const uint8_t* transmitter, uint16_t fc, uint16_t seqctl,
                       const wframe& body) {
  wframe f(24, 0);
  store_le16(f.data(), fc);
  memcpy(&f[4], sta_mac, 6);
  memcpy(&f[10], transmitter, 6);
  memcpy(&f[16], bssid_c, 6);
  // The low 4 bits are the fragment number and the upper 12 the sequence number: 0x501 is fragment
  // 1 of sequence 0x50.
  store_le16(&f[22], seqctl);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

TEST_F(Net80211, FragmentsAreJoinedAndDuplicatesDropped) {
  fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
  beaconing = {&ap};
  open_and_associate();
  uint32_t good = wifi->netdev()->rx_stats.good;
  auto piece = [&](uint16_t seqctl, bool more, const wframe& body) {
    // 0x0400 is the More Fragments bit; the last piece goes without it, which completes the frame.
    return data_to_station(bssid_a, static_cast<uint16_t>(0x0208 | (more ? 0x0400 : 0)), seqctl,
                           body);
  };
  // Only the first fragment starts with the LLC/SNAP header, since the pieces are cut from one
  // frame body. Pieces 0x500 to 0x502 make up one delivered frame, while 0x777 is fragment 7 of a
  // sequence whose beginning was never heard.
  wframe part0 = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0xb5, 1, 2};
  wframe part1(100, 3), part2(7, 4);
  air.broadcast(6, piece(0x500, true, part0), -40, 540);
  wframe again = piece(0x500, true, part0);
  store_le16(again.data(), static_cast<uint16_t>(load_le16(again.data()) | 0x0800));
  air.broadcast(6, again, -40, 540);   // sent again (Retry): dropped
  air.broadcast(6, piece(0x501, true, part1), -40, 540);
  air.broadcast(6, piece(0x777, false, part1), -40, 540);  // fragment of nothing
  air.broadcast(6, piece(0x502, false, part2), -40, 540);
  step();
  step();
  EXPECT_EQ(wifi->netdev()->rx_stats.good, good + 1);
  for (const auto& f : dev()->frags) EXPECT_FALSE(f.in_use);
}

// The receiver cache: a frame is dropped as a repeat only when it carries
// the Retry bit and its transmitter, sequence and fragment number are those
// of the last frame accepted from that transmitter.
TEST_F(Net80211, RepeatsAreKnownByTransmitterSequenceAndRetry) {
  fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
  beaconing = {&ap};
  open_and_associate();
  beaconing.clear();  // no frames of the network but the ones below
  auto data = [&](const uint8_t* transmitter, uint16_t seqctl, bool retry) {
    return data_to_station(transmitter, static_cast<uint16_t>(0x0208 | (retry ? 0x0800 : 0)),
                           seqctl, {0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0xb5, 1, 2});
  };
  struct row {
    const char* what;
    const uint8_t* transmitter;
    uint16_t seqctl;
    bool retry;
    bool delivered;
  };
  // The rows build on each other and their order matters. 0x100 is accepted and its repeat
  // dropped, then 0x110 becomes the last accepted number. The stranger's 0x990 must not replace
  // it, or the next repeat of 0x110 would be delivered. In the last row 0x990 is new for this
  // transmitter despite the Retry bit.
  const row rows[] = {
      {"another network's frame", bssid_b, 0x100, false, false},
      {"the network's frame with the same number", bssid_a, 0x100, false, true},
      {"sent again with Retry", bssid_a, 0x100, true, false},
      {"a new number with Retry (the first copy lost)", bssid_a, 0x110, true, true},
      {"another transmitter in between", bssid_b, 0x990, false, false},
      {"the network's frame again with Retry", bssid_a, 0x110, true, false},
      {"the same number without Retry: a new frame", bssid_a, 0x110, false, true},
      {"the other transmitter's number, Retry", bssid_a, 0x990, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    uint32_t good = wifi->netdev()->rx_stats.good;
    air.broadcast(6, data(r.transmitter, r.seqctl, r.retry), -40, 540);
    // Polled directly instead of through step(), so the count after each frame reflects that frame
    // alone.
    net_poll();
    EXPECT_EQ(wifi->netdev()->rx_stats.good, good + (r.delivered ? 1 : 0));
  }
}

TEST_F(Net80211, ClosingDropsPartialFramesAndQueuedBeacons) {
  fake_ap ap(&air, "zuvo-open", bssid_a, 6, -40);
  beaconing = {&ap};
  open_and_associate();
  // More fragments follow.
  wframe first = data_to_station(bssid_a, 0x0208 | 0x0400, 0x700,
                                 {0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0xb5});
  air.broadcast(6, first, -40, 540);
  // A scan keeps the beacons it hears until its next step.
  dev()->keep_mgmt = 1;
  ap.beacon();
  net_poll();
  // Both kinds of leftovers must exist before the close, or the checks after it would prove
  // nothing.
  ASSERT_TRUE(dev()->frags[0].in_use);
  ASSERT_FALSE(list_empty(&dev()->mgmt_queue));
  net_device_close(wifi->netdev());
  for (const auto& f : dev()->frags) EXPECT_FALSE(f.in_use);
  EXPECT_TRUE(list_empty(&dev()->mgmt_queue));
  // The information kept beside the queued management frames has to be emptied along with them, or
  // the two queues would no longer match.
  EXPECT_TRUE(list_empty(&dev()->mgmt_info_queue));
}

// ---- A real network behind the access point ---------------------------------------------

// Runs inside the namespace of tests/netns/tap_http.sh nic: dnsmasq and
// nginx behind a tap that the access point bridges to.
class PeerFakeNicWifi : public ::testing::Test {
 protected:
  system_rbg_guard rbg_guard_;
  root_state_guard restore_;
  tap_nic_peer peer;
  fake_air air;
  std::unique_ptr<fake_wifi> wifi;
  std::unique_ptr<fake_ap> ap;
  std::unique_ptr<tap_wire> wire;
  std::unique_ptr<ticker> pump;
  uint64_t next_beacon = 0;

  void SetUp() override {
    // Skipping returns from here before anything is built, but TearDown still runs.
    if (!peer.present()) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_http.sh nic";
    net_device_reset_for_test();
    net80211_reset_for_test();
    peer.start();
    wifi = std::make_unique<fake_wifi>(&air, sta_mac);
    ASSERT_EQ(wifi->reg(), 0);
    ap = std::make_unique<fake_ap>(&air, "zuvo-lab", bssid_a, 6, -45);
    // Bridges the access point to the tap: frames the station sends leave through wired_out, and
    // frames from the tap enter through wired_in. The wire holds pointers into the access point
    // and must not outlive it.
    wire = std::make_unique<tap_wire>(
        peer.ifname, &ap->wired_out, [this](const wframe& f) { ap->wired_in(f); return true; });
    ASSERT_TRUE(wire->ok()) << "cannot open tap " << peer.ifname;
    pump = std::make_unique<ticker>([this] {
      wire->pump();
      // The clock is read and not advanced, unlike in the fixture above, because the servers
      // behind the tap are separate programs that keep their own pace.
      if (current_ticks() >= next_beacon) {
        ap->beacon();
        next_beacon = current_ticks() + 100;
      }
      net_poll();
    });
  }
  void TearDown() override {
    // Without a wire, SetUp was skipped or failed early, and the steps below have nothing to take
    // down.
    if (!wire) return;
    // The pump goes first because its callback uses the wire, the access point and the device. The
    // wire goes before the access point it points into.
    pump.reset();
    peer.finish();
    wifi.reset();
    wire.reset();
    ap.reset();
    process_reset_for_test();
    fake_time_reset();
  }
};

TEST_F(PeerFakeNicWifi, DhcpLeaseAndHttpDownloadOverTheAir) {
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  // The ticker keeps beacons and polling going during this wait, so the association can finish
  // while the test blocks here for up to 15 seconds.
  int rc = net_interface_link_wait(wifi->netdev(), 15 * TICKS_PER_SEC, 1);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  EXPECT_STREQ(wifi->dev->essid, "zuvo-lab");
  peer.lease_and_download(wifi->netdev(), *wire);
  // Confirms that the traffic really passed through the access point.
  EXPECT_GT(ap->data_in, 10);
}

}  // namespace
