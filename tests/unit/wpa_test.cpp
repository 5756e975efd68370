// WPA/WPA2 key handshakes and WEP over the shared air, against the test
// access point's authenticators (OpenSSL and the standard's own formulas,
// tests/host/fake_ap_wpa): association, protected data both ways, "iwstat",
// wrong and missing passphrases, and EAPOL-Key frames a faulty or hostile
// peer sends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/byteorder.h"
#include "core/crypto/drbg.h"
#include "core/crypto/rbg.h"
#include "core/errors.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "net/eapol.h"
#include "net/ifmgmt.h"
#include "net/netdevice.h"
#include "shell/command.h"
#include "tests/host/fake_ap.h"
#include "tests/host/fake_ap_wpa.h"
#include "tests/host/fake_wifi.h"
#include "tests/host/hex.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "tests/host/tap_netdev.h"
#include "tests/host/tap_nic_fixture.h"
#include "tests/host/ticker.h"
#include "wireless/ccmp.h"
#include "wireless/tkip.h"
#include "wireless/net80211.h"
#include "wireless/sec80211.h"
#include "wireless/wpa.h"

using namespace zuvo;
using namespace zuvo_test;
using apcrypto::bytes;

namespace {

// The first octet 0x02 marks these as locally administered unicast addresses. sta_mac is lower
// than bssid_a (0x00 against 0xaa in the second octet), which decides the order in which the two
// enter the pairwise key derivation.
const uint8_t sta_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t bssid_a[6] = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x0a};
// A sender that is neither the station nor its access point, for frames that must be refused
// because of where they come from.
const uint8_t stranger[6] = {0x02, 0xbb, 0x00, 0x00, 0x00, 0x0b};
const char* const passphrase = "correct horse battery";

// Builds the error code a test expects from the WPA module. The discriminator separates causes
// with the same base: wpa_err(ZEINVAL) stands for a malformed frame, wpa_err(ZEINVAL, 1) for a
// group key of the wrong length.
constexpr int32_t wpa_err(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_NET, WPA_MODULE, disc);
}

// Runs the station and the access point in one thread on fake time: nothing moves unless a test
// calls step(), directly or through run_until(). A test creates the network, stores the station's
// key and opens the device, in that order, then looks at counters on both sides.
class Wpa : public ::testing::Test {
 protected:
  // The guards are declared first and so destroyed last, after the members below. The same holds
  // for air, which the station and the access point both point to.
  system_rbg_guard rbg_guard_;
  root_state_guard restore_;
  fake_air air;
  std::unique_ptr<fake_wifi> wifi;
  std::unique_ptr<fake_ap> ap;
  std::unique_ptr<fake_ap_psk> psk;
  std::unique_ptr<fake_ap_wep> wep;
  // Fake tick at which the next beacon is due. Zero makes the very first step() send one.
  uint64_t next_beacon = 0;

  // The global tables are reset before the station registers, so that nothing from an earlier test
  // is found beside it. The console is cleared last and drops whatever registration printed.
  void SetUp() override {
    fake_time_reset();
    net_device_reset_for_test();
    net80211_reset_for_test();
    wpa_reset_for_test();
    process_reset_for_test();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    wifi = std::make_unique<fake_wifi>(&air, sta_mac);
    ASSERT_EQ(wifi->reg(), 0);
    console_clear();
  }
  // The access point is released here by hand because psk and wep are declared after it: by
  // default they would be destroyed first, while ap still holds a plain pointer to one of them.
  void TearDown() override {
    wifi.reset();
    ap.reset();
    process_reset_for_test();
    fake_time_reset();
  }
  net80211_device* dev() { return wifi->dev; }
  // The station's handshake state, or null while the device has no handshaker. Conditions for
  // run_until() that can be checked before association has reached that point must test for null
  // first.
  wpa_context* ctx() {
    return dev()->handshaker ? static_cast<wpa_context*>(dev()->handshaker->priv) : nullptr;
  }
  // The access point's view of this station, including its copy of the PTK, its nonce and its
  // replay counter. It needs psk, so it cannot be used on a WEP network or after a test has put in
  // an authenticator of its own.
  fake_ap_psk::station& ap_sta() { return psk->stas[bytes(sta_mac, sta_mac + 6)]; }

  // Puts up an access point whose passphrase may differ from the one the station holds. The
  // authenticator stays owned by the fixture, and ap gets a plain pointer. The name is given twice
  // because the SSID is the salt of the passphrase derivation, so beacon and authenticator must
  // agree on it.
  void network(fake_ap::security sec, const char* ap_pass = passphrase) {
    ap = std::make_unique<fake_ap>(&air, "zuvo-lab", bssid_a, 6, -45, sec);
    if (sec == fake_ap::WEP) {
      wep = std::make_unique<fake_ap_wep>(ap_pass);
      ap->authenticator = wep.get();
    } else {
      psk = std::make_unique<fake_ap_psk>(ap_pass, "zuvo-lab", sec == fake_ap::WPA2_PSK_CCMP);
      ap->authenticator = psk.get();
    }
  }
  // Stores the setting without running the applicators, so a test that needs an open device to
  // react at once calls settings_applicators_run() afterwards. A failed assertion in here leaves
  // this helper only, not the calling test.
  void set_key(const char* key) {
    ASSERT_EQ(setting_store(&wifi->netdev()->settings.block, &key_setting, key, strlen(key)), 0);
  }
  // One round of the simulated world, 4 ticks long. Time moves first, so timers due now are seen
  // by this round, and a due beacon goes out before the poll. With 100 ticks between beacons, one
  // is sent every 25 steps.
  void step() {
    fake_time_advance_ticks(4);
    if (fake_ticks() >= next_beacon) {
      if (ap) ap->beacon();
      next_beacon = fake_ticks() + 100;
    }
    net_poll();
    scheduler_step();
    retry_step();
  }
  // Checks the condition before each step and once more after the last, so a condition that
  // already holds costs no time, and one that never holds ends in false instead of hanging. The
  // default limit of 20000 steps is 80000 ticks.
  bool run_until(const std::function<bool()>& done, int max_steps = 20000) {
    for (int i = 0; i < max_steps; i++) {
      if (done()) return true;
      step();
    }
    return done();
  }
  // Both parts are needed: the keys must be in place and no association work may still be running.
  bool associated() {
    return (dev()->state & NET80211_CRYPTO_SYNCED) && !(dev()->state & NET80211_WORKING);
  }
  void open_and_associate() {
    ASSERT_EQ(net_device_open(wifi->netdev()), 0);
    ASSERT_TRUE(run_until([&] { return associated(); })) << std::hex << dev()->state;
  }
  // A frame from the station to a host behind the access point.
  void station_sends(uint16_t proto, size_t len) {
    // Reserves 64 bytes in front of the payload for the headers pushed later. The other 64 of the
    // 128 extra bytes remain behind the payload as room for what a cipher appends.
    io_buffer* iob = io_buffer_alloc(128 + len);
    io_buffer_reserve(iob, 64);
    memset(io_buffer_put(iob, len), 0x5a, len);
    const uint8_t host[6] = {0x02, 0xcc, 0, 0, 0, 0x0c};
    ASSERT_EQ(net80211_push_header(wifi->netdev(), iob, host, wifi->netdev()->ll_addr, to_be16(proto)), 0);
    net_device_transmit(wifi->netdev(), iob);
  }
  // Both directions carry protected data: the access point decrypts what
  // the station sends and the station what the access point sends, to it
  // and to everybody.
  void check_data_both_ways() {
    // Counted before sending, so the check below demands exactly one new frame on the wired side,
    // however many earlier calls left there.
    size_t wired = ap->wired_out.size();
    station_sends(0x88b5, 200);
    ASSERT_EQ(ap->wired_out.size(), wired + 1);
    // The access point bridges the frame as Ethernet: 14 bytes of header and the 200 of payload.
    // Byte 20 is therefore the seventh payload byte and must have come through decryption as 0x5a.
    EXPECT_EQ(ap->wired_out.back().size(), 14u + 200);
    EXPECT_EQ(ap->wired_out.back()[20], 0x5a);
    EXPECT_EQ(ap->undecryptable, 0);
    // Bit 0x40 in the second frame control byte is the Protected Frame flag. Without this check a
    // frame sent in the clear could pass unnoticed.
    EXPECT_TRUE(wifi->tx_log.back()[1] & 0x40) << "sent protected";
    uint32_t good = wifi->netdev()->rx_stats.good;
    const uint8_t host[6] = {0x02, 0xcc, 0, 0, 0, 0x0c};
    const uint8_t everybody[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The unicast frame exercises the pairwise key and the broadcast one the group key, so a fault
    // in either shows as a missing good frame. The two differ in length and fill.
    ap->send_data(sta_mac, host, 0x88b5, wframe(100, 7));
    ap->send_data(everybody, host, 0x88b5, wframe(60, 8));
    step();
    step();
    EXPECT_EQ(wifi->netdev()->rx_stats.good, good + 2);
    EXPECT_EQ(decrypt_errors(), 0u);
  }
  // Searches the error slots for the decryption error and gives its count. Slots with a zero count
  // are passed over, and no matching slot means that no such error was recorded.
  uint32_t decrypt_errors() {
    for (const auto& slot : wifi->netdev()->rx_stats.errors)
      if (slot.count && slot.rc == NET80211_EDECRYPT) return slot.count;
    return 0;
  }
};

// ---- Association over the air ------------------------------------------------

TEST_F(Wpa, Wpa2PskCcmpJoinsAndCarriesProtectedData) {
  network(fake_ap::WPA2_PSK_CCMP);
  set_key(passphrase);
  open_and_associate();
  EXPECT_EQ(psk->handshakes_done, 1);
  EXPECT_EQ(psk->bad_mics, 0);
  ASSERT_NE(dev()->crypto, nullptr);
  EXPECT_EQ(dev()->crypto->algorithm, NET80211_CRYPT_CCMP);
  ASSERT_NE(dev()->gcrypto, nullptr);
  EXPECT_EQ(dev()->gcrypto->algorithm, NET80211_CRYPT_CCMP);
  EXPECT_EQ(ctx()->state, WPA_STATE_SUCCESS);
  // While this flag is set the station keeps the nonce it has. It must be clear after success, so
  // that a later handshake does not start with the nonce of this one.
  EXPECT_EQ(ctx()->have_snonce, 0u);
  // The association request carried the station's own RSN element.
  bool seen = false;
  // The second byte is the length: 22 bytes follow it, 24 in all. The access point's own element
  // in these tests is two bytes shorter, so finding these 24 bytes shows that the station built
  // its own and did not echo the beacon's.
  const uint8_t want[24] = {48, 22, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4,
                            1, 0, 0x00, 0x0f, 0xac, 2, 0, 0, 0, 0};
  for (const wframe& f : wifi->tx_log) {
    // Frame control 0x0000 is an association request. Its elements start at 28, after the 24-byte
    // header and 4 bytes of fixed fields. The inner loop tries each offset and stops where 24
    // bytes no longer fit.
    if (f.size() < 28 || load_le16(f.data()) != 0x0000) continue;
    for (size_t i = 28; i + 24 <= f.size(); i++) seen |= memcmp(&f[i], want, 24) == 0;
  }
  EXPECT_TRUE(seen);
  // Message 4 went in the clear, before the pairwise key was in place: the
  // received message 3 without install, ack and encrypted-data bits, no
  // nonce, no key data.
  const wframe* m4 = nullptr;
  // The ethertype sits at 30, the end of a 24-byte header and 8 bytes of LLC/SNAP, and the key
  // frame body at 36, after the 4-byte EAPOL header. The exact size leaves out message 2, which
  // has key data, and protected frames, which are longer. The last match wins.
  for (const wframe& f : wifi->tx_log) {
    if (f.size() == 32 + 4 + EAPOL_KEY_BODY_LEN && load_be16(&f[30]) == ETH_P_EAPOL) m4 = &f;
  }
  ASSERT_NE(m4, nullptr);
  // Points into an entry of tx_log, so the checks on it come before check_data_both_ways() sends
  // more frames and may move the log's storage.
  const uint8_t* body = &(*m4)[36];
  // The 2 in the low three bits is the descriptor version that goes with CCMP. Comparing the whole
  // field also proves the absence of the install, ack and encrypted-data bits.
  EXPECT_EQ(load_be16(body + EAPOL_KEY_INFO),
            2 | EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_MIC | EAPOL_KEY_INFO_SECURE);
  EXPECT_EQ(load_be16(body + EAPOL_KEY_LENGTH), 0);
  EXPECT_EQ(to_hex(body + EAPOL_KEY_NONCE, 32), std::string(64, '0'));
  EXPECT_TRUE(net_device_link_ok(wifi->netdev()));
  check_data_both_ways();

  // "iwstat" shows the encrypted association as any other; no key material.
  run_until([] { return false; }, 300);
  console_clear();
  ASSERT_EQ(command_line_run("iwstat"), 0);
  const std::string& out = console_output();
  // Channel 6 and -45 dBm are the values network() gave the access point. The quality figure is
  // left out of the comparison.
  EXPECT_NE(out.find("  [802.11 SSID 'zuvo-lab', Ch:6 Sig:-45 dBm, Qual:"), std::string::npos)
      << out;
  EXPECT_NE(out.find("% Rate:"), std::string::npos) << out;
  EXPECT_EQ(out.find("[associating"), std::string::npos) << out;
  EXPECT_EQ(out.find(passphrase), std::string::npos);
}

TEST_F(Wpa, WpaPskTkipJoinsWithTheGroupKeyHandshake) {
  network(fake_ap::WPA_PSK_TKIP);
  set_key(passphrase);
  open_and_associate();
  // The group key comes in a message of its own after the 4-way handshake.
  ASSERT_TRUE(run_until([&] { return psk->group_done == 1; }, 50));
  EXPECT_EQ(psk->bad_mics, 0);
  ASSERT_NE(dev()->crypto, nullptr);
  EXPECT_EQ(dev()->crypto->algorithm, NET80211_CRYPT_TKIP);
  ASSERT_NE(dev()->gcrypto, nullptr);
  EXPECT_EQ(dev()->gcrypto->algorithm, NET80211_CRYPT_TKIP);
  // A TKIP group key is 32 bytes long, twice the 16 of a CCMP key, so all 32 must match.
  EXPECT_EQ(memcmp(ctx()->gtk, psk->gtk.data(), 32), 0);
  check_data_both_ways();
}

TEST_F(Wpa, WepJoinsWithTheStaticKey) {
  network(fake_ap::WEP, "zuvo1");
  set_key("zuvo1");
  open_and_associate();
  ASSERT_NE(dev()->crypto, nullptr);
  EXPECT_EQ(dev()->crypto->algorithm, NET80211_CRYPT_WEP);
  check_data_both_ways();
  EXPECT_GT(wep->frames_decrypted, 0);
}

// A network that takes only shared-key authentication: open system is
// refused, the station asks again with shared key and answers the
// challenge under its WEP key (sequence 3, addresses swapped, protected);
// the access point checks it with its own RC4 and CRC-32.
TEST_F(Wpa, WepSharedKeyAuthenticationAnswersTheChallenge) {
  struct row {
    const char* what;
    const char* key;
    bool joins;
  };
  const row rows[] = {{"the network's key", "zuvo1", true}, {"another key", "zuvo2", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    network(fake_ap::WEP, "zuvo1");
    ap->shared_key_only = true;
    ap->challenge_as_retry = true;
    set_key(r.key);
    ASSERT_EQ(net_device_open(wifi->netdev()), 0);
    // The sum becomes 1 with the first verdict, whichever it is, so both rows stop at the same
    // point and the answer can be examined before the outcome is.
    ASSERT_TRUE(run_until([&] { return ap->challenges_passed + ap->challenges_failed == 1; }));
    // The answer: sequence 3 from the station to the network, protected.
    const wframe* answer = nullptr;
    const wframe* before = nullptr;  // the station's frame before it
    // Takes the first matching frame as the answer. From then on the loop skips everything, so
    // before keeps the last full-header frame sent ahead of it.
    for (const wframe& f : wifi->tx_log) {
      if (answer || f.size() < 24) continue;
      // The mask keeps the type, the subtype and the protected bit: 0xb0 is an authentication
      // frame and 0x4000 says protected. Direction and Retry bits are left out here, and Retry is
      // checked on its own below.
      if ((load_le16(f.data()) & 0x40fc) == 0x40b0) answer = &f;
      else before = &f;
    }
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(before, nullptr);
    // In a header of the station's own: not the challenge's Retry bit,
    // duration or sequence number, but the station's next number.
    uint16_t fc = load_le16(answer->data());
    EXPECT_EQ(fc & 0x0800, 0);
    EXPECT_EQ(load_le16(&(*answer)[2]), load_le16(&(*before)[2]));
    EXPECT_NE(load_le16(&(*answer)[22]), ap->challenge_seqctl);
    // The sequence number is the upper 12 bits, above a 4-bit fragment number. The mask handles
    // the wrap: after 0xfff comes 0.
    EXPECT_EQ(load_le16(&(*answer)[22]) >> 4, ((load_le16(&(*before)[22]) >> 4) + 1) & 0xfff);
    EXPECT_EQ(memcmp(&(*answer)[4], bssid_a, 6), 0);
    EXPECT_EQ(memcmp(&(*answer)[10], sta_mac, 6), 0);
    EXPECT_EQ(memcmp(&(*answer)[16], bssid_a, 6), 0);
    // The header of 24, the WEP IV of 4, the 6 bytes of authentication fields, the 2-byte head of
    // the challenge element, the 128 bytes of challenge and the ICV of 4: 168 bytes.
    EXPECT_EQ(answer->size(), 24u + 4 + 6 + 2 + 128 + 4);
    if (r.joins) {
      ASSERT_TRUE(run_until([&] { return associated(); }));
      EXPECT_EQ(ap->challenges_passed, 1);
      EXPECT_EQ(ap->auths, 2);   // open system refused, then shared key
      check_data_both_ways();
    } else {
      // Refused with status 15 (challenge failure): no second shared-key
      // try, association starts over from the scan.
      int32_t refused = error_with_status(ZECONNREFUSED, MC_NET, NET80211_MODULE, 15, 0x90);
      ASSERT_TRUE(run_until([&] { return dev()->assoc_rc == refused; }));
      EXPECT_FALSE(dev()->state & NET80211_AUTHENTICATED);
      // A second failed challenge can only come from a second round. Each round takes two
      // authentications, the refused open one and the shared-key one, which makes the 4 expected
      // below.
      ASSERT_TRUE(run_until([&] { return ap->challenges_failed == 2; }));
      EXPECT_EQ(ap->auths, 4);
      EXPECT_EQ(ap->assocs, 0);
    }
    // The device is closed before its access point goes, and the access point before the
    // authenticator it points to. Clearing tx_log matters to the next row, whose search starts at
    // the front and would otherwise find this row's answer.
    net_device_close(wifi->netdev());
    ap.reset();
    wep.reset();
    wifi->rx.clear();
    wifi->tx_log.clear();
  }
}

// Removing the WEP key while an association reply is awaited starts
// association over instead of leaving it waiting for ever.
TEST_F(Wpa, RemovingTheWepKeyWhileAReplyIsAwaitedStartsOver) {
  network(fake_ap::WEP, "zuvo1");
  set_key("zuvo1");
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  // run_until() returns before taking another step once the request has arrived, so the station is
  // caught while it still waits for the reply. The next line confirms that.
  ASSERT_TRUE(run_until([&] { return ap->assocs == 1; }));
  ASSERT_TRUE(dev()->state & NET80211_WAITING);
  set_key("");
  settings_applicators_run();
  // Of the three flags only the working one may remain. Waiting must be gone, or nothing would
  // continue, and probed must be gone so that the network is looked for afresh.
  EXPECT_EQ(dev()->state & (NET80211_WORKING | NET80211_WAITING | NET80211_PROBED),
            NET80211_WORKING);
  // Without a key the network cannot be joined; with it back it is.
  ASSERT_TRUE(run_until([&] { return error_base_of(dev()->assoc_rc) == ZEACCES; }));
  set_key("zuvo1");
  settings_applicators_run();
  ASSERT_TRUE(run_until([&] { return associated(); }));
  check_data_both_ways();
}

TEST_F(Wpa, WrongWepKeyCarriesNothing) {
  network(fake_ap::WEP, "zuvo1");
  set_key("zuvo2");
  open_and_associate();   // WEP has no handshake: only the data fails
  station_sends(0x88b5, 40);
  // The access point received the frame but could not decrypt it with its own key, so it counts
  // one failure and passes nothing to the wire.
  EXPECT_EQ(ap->undecryptable, 1);
  EXPECT_TRUE(ap->wired_out.empty());
}

TEST_F(Wpa, WrongPassphraseFailsWithTheHandshakeTimeoutAndRetries) {
  for (auto sec : {fake_ap::WPA2_PSK_CCMP, fake_ap::WPA_PSK_TKIP}) {
    SCOPED_TRACE(sec);
    network(sec);
    set_key("not the passphrase");
    ASSERT_EQ(net_device_open(wifi->netdev()), 0);
    int32_t timeout = error_with_status(ZECONNRESET, MC_NET, NET80211_MODULE, 15, 0x95);
    ASSERT_TRUE(run_until([&] { return dev()->assoc_rc == timeout; }, 5000));
    // A find() result of 0 means that the message starts with this text, not merely that it
    // contains it.
    EXPECT_EQ(std::string(error_message_text(timeout)).find("4-Way Handshake timeout"), 0u);
    // Each try of the access point is answered with a message 2 whose MIC is made from the wrong
    // PMK. Four such answers use up one association, and as the counter is kept across
    // associations, a second one brings it to 8.
    EXPECT_EQ(psk->bad_mics, 4);
    EXPECT_EQ(psk->handshakes_done, 0);
    EXPECT_EQ(dev()->crypto, nullptr);
    EXPECT_FALSE(net_device_link_ok(wifi->netdev()));
    // Association starts again from the scan and fails the same way.
    int assocs = ap->assocs;
    ASSERT_TRUE(run_until([&] { return ap->assocs > assocs && psk->bad_mics == 8; }, 5000));
    // The right passphrase is taken at the next association.
    set_key(passphrase);
    settings_applicators_run();
    ASSERT_TRUE(run_until([&] { return associated(); }, 5000));
    EXPECT_EQ(psk->handshakes_done, 1);
    net_device_close(wifi->netdev());
    ap.reset();
    psk.reset();
    wifi->rx.clear();
  }
}

TEST_F(Wpa, MissingPassphraseRefusesBeforeAssociating) {
  network(fake_ap::WPA2_PSK_CCMP);
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  ASSERT_TRUE(run_until([&] { return dev()->assoc_rc != 0; }, 5000));
  // Written out in full because the refusal comes from the PSK module, while wpa_err() builds
  // codes of the WPA module.
  EXPECT_EQ(dev()->assoc_rc, error(ZEACCES, MC_NET, WPA_PSK_MODULE));
  EXPECT_EQ(ap->assocs, 0);
  int auths = ap->auths;
  ASSERT_TRUE(run_until([&] { return ap->auths > auths; }, 5000)) << "association restarts";
  // The applicators are not run here: association keeps restarting, and a later attempt has to
  // pick up the stored key by itself.
  set_key(passphrase);
  ASSERT_TRUE(run_until([&] { return associated(); }));
}

TEST_F(Wpa, PskStartDerivesThePassphraseVectorPmk) {
  network(fake_ap::WPA2_PSK_CCMP);
  // Renames the access point alone. The authenticator still derives its key from the other name
  // and passphrase, so the handshake cannot complete, but the station's PMK is already there to be
  // read once the handshake has begun.
  ap->ssid = "IEEE";
  set_key("password");
  // Raised far beyond the usual number of tries, so that the access point does not deauthenticate
  // the station while the test looks at its context.
  psk->tries_before_deauth = 100;
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  ASSERT_TRUE(run_until([&] { return ctx() && ctx()->state != WPA_STATE_IDLE; }));
  EXPECT_EQ(to_hex(ctx()->pmk, 32), "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e");
  EXPECT_EQ(ctx()->pmk_len, 32u);
  // A 64-character value is a passphrase too, cut to 64.
  std::string long_key(70, 'k');
  // The expected key comes from the test's own PBKDF2 over the first 64 of the 70 characters, with
  // 4096 rounds and 32 bytes of output.
  bytes want = apcrypto::pbkdf2_sha1(long_key.substr(0, 64), "IEEE", 4096, 32);
  set_key(long_key.c_str());
  // The PMK is derived when a handshake starts, so the device is closed and opened again to make
  // it use the new key.
  net_device_close(wifi->netdev());
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  ASSERT_TRUE(run_until([&] { return ctx() && ctx()->state != WPA_STATE_IDLE; }));
  EXPECT_EQ(to_hex(ctx()->pmk, 32), to_hex(want));
}

// ---- EAPOL-Key frames from a faulty or hostile peer ---------------------------

// Builds EAPOL-Key frames as an authenticator would, MIC under a PTK.
struct key_frame {
  uint8_t desc = EAPOL_KEY_DESC_RSN;
  uint16_t info = 0;
  // The length of a CCMP key. The TKIP test sets 32.
  uint16_t key_len = 16;
  uint64_t replay = 0;
  bytes nonce = bytes(32, 0);
  bytes iv = bytes(16, 0);
  bytes rsc = bytes(8, 0);
  bytes data;
  int declared_data_len = -1;   // a lie about the key data length
  bool bad_mic = false;

  // Fills in the whole frame and signs it last, because the MIC covers every byte with its own
  // field still zero. The first 16 bytes of ptk are the key for it, so ptk may be empty when info
  // has no MIC bit, as in a message 1.
  bytes build(const bytes& ptk) const {
    bytes f(4 + EAPOL_KEY_BODY_LEN + data.size(), 0);
    f[0] = 2;
    f[1] = 3;
    // The length in the EAPOL header counts what follows that header, so its own 4 bytes are taken
    // off.
    store_be16(&f[2], static_cast<uint16_t>(f.size() - 4));
    uint8_t* b = &f[4];
    b[0] = desc;
    store_be16(b + EAPOL_KEY_INFO, info);
    store_be16(b + EAPOL_KEY_LENGTH, key_len);
    store_be64(b + EAPOL_KEY_REPLAY, replay);
    memcpy(b + EAPOL_KEY_NONCE, nonce.data(), 32);
    memcpy(b + EAPOL_KEY_IV, iv.data(), 16);
    memcpy(b + EAPOL_KEY_RSC, rsc.data(), 8);
    // A false length changes this field alone. The frame keeps its real size, and the MIC is
    // computed over the lie, so the receiver cannot turn the frame down for a bad MIC.
    store_be16(b + EAPOL_KEY_DATA_LENGTH,
               static_cast<uint16_t>(declared_data_len >= 0 ? declared_data_len : data.size()));
    if (!data.empty()) memcpy(b + EAPOL_KEY_BODY_LEN, data.data(), data.size());
    if (info & EAPOL_KEY_INFO_MIC) {
      // Descriptor version 1 is signed with HMAC-MD5 and the others here with the second hash, of
      // which 16 bytes are used.
      bool md5 = (info & 7) == 1;
      bytes mic = apcrypto::hmac(md5, bytes(ptk.begin(), ptk.begin() + 16), f.data(), f.size());
      memcpy(b + EAPOL_KEY_MIC, mic.data(), 16);
      // Flipping one bit of a correct MIC leaves everything else valid, so the MIC is the one
      // possible reason to drop the frame.
      if (bad_mic) b[EAPOL_KEY_MIC] ^= 1;
    }
    return f;
  }
};

// Hands made-up key frames to a station whose real keys are known. SetUp() leaves the device
// closed, so each test opens it itself. Frames that need a MIC or wrapped data can be built once
// the access point has heard message 2, since the PTK is taken from its side.
class WpaKeyFrames : public Wpa {
 public:
  // Associated to a WPA2 network whose handshake the test runs itself.
  void SetUp() override {
    Wpa::SetUp();
    network(fake_ap::WPA2_PSK_CCMP);
    set_key(passphrase);
  }
  // Calls the key frame handler directly, past the air, the link encryption and the EAPOL header
  // checks, so that the return code is the handler's own. The buffer belongs to the handler
  // afterwards and is not touched again here.
  int deliver(const bytes& f, const uint8_t* from = bssid_a) {
    io_buffer* iob = io_buffer_alloc(f.size());
    memcpy(io_buffer_put(iob, f.size()), f.data(), f.size());
    return wpa_receive_key_frame(iob, wifi->netdev(), from);
  }
  // Frames the station has sent so far. Tests compare it before and after a delivery to tell a
  // silent drop from an answer.
  size_t sent() const { return wifi->tx_log.size(); }
  // The length byte counts 6 bytes of fixed fields and the key. A 16-byte key gives 6 + 16 = 22
  // and an element of 24 bytes; a 33-byte key gives 39 and 41.
  bytes group_kde(size_t gtk_len) {
    bytes kde = {221, static_cast<uint8_t>(6 + gtk_len), 0x00, 0x0f, 0xac, 1, 1, 0};
    kde.insert(kde.end(), gtk_len, 0x42);
    return kde;
  }
  // Encrypts RSN key data as message 3 carries it.
  bytes wrapped(bytes kd) {
    // Key wrap works on blocks of 8 bytes, so the data is filled up with one 0xdd and then zeros.
    // The 46 bytes of message 3 (element 22, group key 24) become 48; a lone 24-byte group key
    // element needs no filling.
    if (kd.size() % 8) kd.push_back(0xdd);
    while (kd.size() % 8) kd.push_back(0);
    // Bytes 16 to 31 of the PTK are the key encryption key. Wrapping adds 8 bytes, so 24 bytes of
    // key data travel as 32.
    return apcrypto::aes_wrap(bytes(ap_sta().ptk.begin() + 16, ap_sta().ptk.begin() + 32), kd);
  }
  // Must equal the element the access point puts in its beacon, since the station compares the two
  // when message 3 arrives.
  bytes rsn_element() {
    return {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac,
            2, 0, 0};
  }
  // Builds a valid group message 1 with the counter one past the access point's. That counter is
  // not advanced here, so a second call yields the same number, and a test that delivers several
  // messages sets replay itself.
  key_frame group_message() {
    key_frame k;
    k.info = 2 | EAPOL_KEY_INFO_ACK | EAPOL_KEY_INFO_MIC | EAPOL_KEY_INFO_SECURE |
             EAPOL_KEY_INFO_ENCRYPTED;
    k.replay = ap_sta().replay + 1;
    k.data = wrapped(group_kde(16));
    return k;
  }
  // Builds a valid message 3: the nonce of message 1 repeated, and the beacon's element followed
  // by the group key as wrapped data. Tests either spoil one part of it or send it as a repeat.
  key_frame message_3() {
    key_frame k;
    k.info = 2 | EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_INSTALL | EAPOL_KEY_INFO_ACK |
             EAPOL_KEY_INFO_MIC | EAPOL_KEY_INFO_SECURE | EAPOL_KEY_INFO_ENCRYPTED;
    k.replay = ap_sta().replay + 1;
    k.nonce = ap_sta().anonce;
    bytes kd = rsn_element();
    bytes kde = group_kde(16);
    kd.insert(kd.end(), kde.begin(), kde.end());
    k.data = wrapped(kd);
    return k;
  }
};

TEST_F(WpaKeyFrames, MalformedFramesAreRefusedWithoutStateChange) {
  open_and_associate();
  uint64_t replay = ctx()->replay;
  size_t before = sent();
  // The unchanged frame would be accepted, so each row differs from it in one respect and fails
  // for that reason.
  key_frame k = group_message();
  bytes good = k.build(ap_sta().ptk);
  struct row {
    const char* what;
    bytes frame;
    const uint8_t* from;
    int32_t rc;
  };
  key_frame lying = k;
  // One byte more than the frame holds, the smallest possible overrun.
  lying.declared_data_len = static_cast<int>(k.data.size()) + 1;
  key_frame wrong_desc = k;
  wrong_desc.desc = 1;
  key_frame no_ack = k;
  no_ack.info &= static_cast<uint16_t>(~EAPOL_KEY_INFO_ACK);
  key_frame neither = k;   // no MIC and not pairwise
  neither.info = 2 | EAPOL_KEY_INFO_ACK;
  // The 4-byte EAPOL header and all but the last byte of the fixed key frame body.
  bytes short_body(good.begin(), good.begin() + 4 + EAPOL_KEY_BODY_LEN - 1);
  const row rows[] = {
      {"key data length past the frame", lying.build(ap_sta().ptk), bssid_a, wpa_err(ZEINVAL)},
      {"body shorter than a key frame", short_body, bssid_a, wpa_err(ZEINVAL)},
      {"header only", bytes(good.begin(), good.begin() + 4), bssid_a, wpa_err(ZEINVAL)},
      {"unknown descriptor type", wrong_desc.build(ap_sta().ptk), bssid_a, wpa_err(ZEINVAL)},
      {"not from the access point", good, stranger, wpa_err(ZEINVAL)},
      {"no key ack", no_ack.build(ap_sta().ptk), bssid_a, wpa_err(ZEINVAL)},
      {"group frame without a MIC", neither.build(ap_sta().ptk), bssid_a, wpa_err(ZEINVAL)},
  };
  for (const row& r : rows) {
    EXPECT_EQ(deliver(r.frame, r.from), r.rc) << r.what;
    EXPECT_EQ(sent(), before) << r.what;
    EXPECT_TRUE(associated()) << r.what;
  }
  // A refused frame must not move the replay counter, or a bad frame could make the station drop
  // the access point's next real one.
  EXPECT_EQ(ctx()->replay, replay);
  // Through the EAPOL protocol, a body length past the frame is refused there.
  io_buffer* iob = io_buffer_alloc(good.size());
  memcpy(io_buffer_put(iob, good.size()), good.data(), good.size());
  // The whole frame size is written where the size less 4 belongs, so the header claims 4 bytes
  // beyond the end.
  store_be16(static_cast<uint8_t*>(iob->data) + 2, static_cast<uint16_t>(good.size()));
  EXPECT_LT(eapol_protocol.rx(iob, wifi->netdev(), nullptr, bssid_a, 0), 0);
  EXPECT_EQ(sent(), before);
}

TEST_F(WpaKeyFrames, WrongMicsAndOldReplayCountersAreDroppedSilently) {
  open_and_associate();
  // A copy, because the context's own buffer is what the later comparison looks at.
  const bytes handshake_gtk(ctx()->gtk, ctx()->gtk + 32);  // the access point's, random
  size_t before = sent();
  key_frame bad = group_message();
  bad.bad_mic = true;
  // Returns 0 although nothing was done: a wrong MIC is not reported as an error, it just has no
  // effect.
  EXPECT_EQ(deliver(bad.build(ap_sta().ptk)), 0);
  key_frame old = group_message();
  old.replay = ctx()->replay;   // equal: already seen
  EXPECT_EQ(deliver(old.build(ap_sta().ptk)), 0);
  old.replay = ctx()->replay - 1;
  EXPECT_EQ(deliver(old.build(ap_sta().ptk)), 0);
  // Key data that does not unwrap, or cannot be wrapped data at all.
  key_frame garbled = group_message();
  // The data is spoiled before build() signs the frame, so the MIC is right and it is the
  // unwrapping that fails.
  garbled.data[10] ^= 1;
  EXPECT_LT(deliver(garbled.build(ap_sta().ptk)), 0);
  garbled = group_message();
  // The frame before this one had a valid MIC and so used up its counter. Without a higher number
  // this one would be dropped as old, with 0 instead of an error.
  garbled.replay = ctx()->replay + 1;
  // Wrapped data comes in multiples of 8 bytes, so 15 can be refused by its length.
  garbled.data.resize(15);
  EXPECT_LT(deliver(garbled.build(ap_sta().ptk)), 0);
  EXPECT_EQ(sent(), before);
  EXPECT_TRUE(associated());
  EXPECT_EQ(bytes(ctx()->gtk, ctx()->gtk + 32), handshake_gtk);
  // A fresh group key is installed and answered.
  key_frame fresh = group_message();
  fresh.replay = ctx()->replay + 1;   // past the garbled frames, whose MIC held
  // The receive counter is sent with its lowest byte first, so this is 5, the value looked for in
  // the installed key below.
  fresh.rsc = {5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(deliver(fresh.build(ap_sta().ptk)), 0);
  EXPECT_EQ(sent(), before + 1);
  EXPECT_EQ(ctx()->gtk[0], 0x42);
  EXPECT_EQ(ctx()->replay, fresh.replay);
  ASSERT_NE(dev()->gcrypto, nullptr);
  EXPECT_EQ(static_cast<ccmp_state*>(dev()->gcrypto->priv)->rx_pn, 5u);
  // The answer, protected with the pairwise key: group message 2, MIC
  // set, no ack, no key data.
  bytes ans;
  uint64_t pn;
  // Bytes 32 to 47 of the PTK are the key for data frames. The answer decrypts with it, which
  // shows that it was sent protected.
  ASSERT_TRUE(apcrypto::ccmp_unprotect(bytes(ap_sta().ptk.begin() + 32, ap_sta().ptk.begin() + 48),
                                       wifi->tx_log.back(), &ans, &pn));
  ASSERT_EQ(ans.size(), 32u + 4 + EAPOL_KEY_BODY_LEN);
  const uint8_t* b = &ans[32 + 4];
  EXPECT_EQ(load_be16(b + EAPOL_KEY_INFO), 2 | EAPOL_KEY_INFO_MIC | EAPOL_KEY_INFO_SECURE);
  EXPECT_EQ(load_be16(b + EAPOL_KEY_DATA_LENGTH), 0);
  EXPECT_EQ(load_be64(b + EAPOL_KEY_REPLAY), fresh.replay);

  // The same group key once more is answered but not installed again,
  // which would take its receive counter back.
  net80211_crypto* installed = dev()->gcrypto;
  // Set by hand to a value that neither message carries. Installing the key again would load the 0
  // from the repeated message, so 9 surviving shows that it was left alone.
  static_cast<ccmp_state*>(installed->priv)->rx_pn = 9;
  fresh.replay++;
  fresh.rsc = bytes(8, 0);
  EXPECT_EQ(deliver(fresh.build(ap_sta().ptk)), 0);
  EXPECT_EQ(sent(), before + 2);
  EXPECT_EQ(dev()->gcrypto, installed);
  EXPECT_EQ(static_cast<ccmp_state*>(installed->priv)->rx_pn, 9u);
}

TEST_F(WpaKeyFrames, BadGroupKeysAndUnsupportedVersionsDeauthenticate) {
  struct row {
    const char* what;
    std::function<key_frame(WpaKeyFrames&)> make;
    int32_t rc;
  };
  const row rows[] = {
      {"GTK of 33 bytes",
       [](WpaKeyFrames& t) {
         key_frame k = t.group_message();
         // One byte more than the 32 that a group key may have.
         k.data = t.wrapped(t.group_kde(33));
         return k;
       },
       wpa_err(ZEINVAL, 1)},
      {"no GTK element",
       [](WpaKeyFrames& t) {
         key_frame k = t.group_message();
         k.data = t.wrapped(t.rsn_element());
         return k;
       },
       wpa_err(ZENOENT, 1)},
      {"descriptor version 3",
       [](WpaKeyFrames& t) {
         key_frame k = t.group_message();
         // Replaces the low three bits, which hold the descriptor version, and keeps the flags.
         k.info = static_cast<uint16_t>((k.info & ~7) | 3);
         return k;
       },
       wpa_err(ZENOTSUP)},
  };
  for (const row& r : rows) {
    // The frame of each row ends the association, so the device is opened anew for every row and
    // closed at the end of it.
    open_and_associate();
    key_frame k = r.make(*this);
    EXPECT_EQ(deliver(k.build(ap_sta().ptk)), r.rc) << r.what;
    EXPECT_EQ(dev()->assoc_rc, r.rc) << r.what;
    // Frame control 0x00c0 is a deauthentication. It must be the last frame sent, with association
    // already at work again.
    EXPECT_EQ(load_le16(wifi->tx_log.back().data()), 0x00c0) << r.what << ": deauthentication";
    EXPECT_TRUE(dev()->state & NET80211_WORKING) << r.what;
    net_device_close(wifi->netdev());
  }
}

TEST_F(WpaKeyFrames, Message3MustRepeatTheNonceAndTheBeaconElement) {
  struct row {
    const char* what;
    std::function<void(key_frame&, WpaKeyFrames&)> spoil;
  };
  const row rows[] = {
      {"other nonce", [](key_frame& k, WpaKeyFrames&) { k.nonce[3] ^= 1; }},
      {"downgraded element",
       [](key_frame& k, WpaKeyFrames& t) {
         bytes el = t.rsn_element();
         el[7] = 2;   // group cipher TKIP
         k.data = t.wrapped(el);
       }},
      {"no element", [](key_frame& k, WpaKeyFrames& t) { k.data = t.wrapped(t.group_kde(16)); }},
  };
  for (const row& r : rows) {
    psk->tries_before_deauth = 100;
    ASSERT_EQ(net_device_open(wifi->netdev()), 0);
    // Let the access point stop after message 1 and message 2.
    ASSERT_TRUE(run_until([&] { return ctx() && ctx()->state == WPA_STATE_WORKING &&
                                       ap_sta().stage == 3; }));
    key_frame k = message_3();
    r.spoil(k, *this);
    // The MIC is right in all three rows, so the refusal comes from what the message says. The
    // same code must end up as the association result, with no pairwise key installed.
    EXPECT_EQ(deliver(k.build(ap_sta().ptk)), wpa_err(ZEACCES)) << r.what;
    EXPECT_EQ(dev()->assoc_rc, wpa_err(ZEACCES)) << r.what;
    EXPECT_EQ(dev()->crypto, nullptr) << r.what;
    net_device_close(wifi->netdev());
  }
}

// An access point that sends message 1 only when the test says so.
struct quiet_psk : fake_ap_psk {
  using fake_ap_psk::fake_ap_psk;
  // Starts the station's record afresh with a fixed nonce and sends nothing. The handshake stays
  // at its beginning until the test calls resend_message_1().
  void associated(fake_ap& ap, const uint8_t sta[6]) override {
    station& st = stas[bytes(sta, sta + 6)];
    st = station{};
    st.anonce = bytes(32, 0x11);
  }
};

TEST_F(WpaKeyFrames, MessageOneRepeatsKeepTheNonceAndOnlyFramesWithAKeyCount) {
  // Replaces the fixture's authenticator for this test. With psk gone, ap_sta() cannot be used,
  // and the test reads the station's record from quiet instead.
  auto quiet = std::make_unique<quiet_psk>(passphrase, "zuvo-lab", true);
  ap->authenticator = quiet.get();
  psk.reset();
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  // Waits for the association itself and not for associated(), which needs keys that do not exist
  // before message 1.
  ASSERT_TRUE(run_until([&] { return dev()->state & NET80211_ASSOCIATED; }));
  ASSERT_EQ(ctx()->state, WPA_STATE_READY);

  // Before message 1 the KCK is all zeros: a frame whose MIC anyone could
  // compute under it is not taken, whatever it claims.
  key_frame forged;
  forged.info = 2 | EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_INSTALL | EAPOL_KEY_INFO_ACK |
                EAPOL_KEY_INFO_MIC;
  forged.replay = 1;
  forged.data = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac,
                 2, 0, 0};
  size_t before = sent();
  EXPECT_EQ(deliver(forged.build(bytes(64, 0))), 0);
  EXPECT_EQ(sent(), before);
  EXPECT_EQ(dev()->crypto, nullptr);
  EXPECT_EQ(ctx()->state, WPA_STATE_READY);

  auto message_2_snonce = [&] {
    const wframe& m2 = wifi->tx_log.back();
    // The body starts at 36: 24 bytes of header, 8 of LLC/SNAP and 4 of EAPOL header. This works
    // because the pairwise key is not in place yet and message 2 travels in the clear.
    return bytes(m2.begin() + 36 + EAPOL_KEY_NONCE, m2.begin() + 36 + EAPOL_KEY_NONCE + 32);
  };
  quiet->resend_message_1(*ap, sta_mac);
  step();
  ASSERT_EQ(sent(), before + 1);
  bytes snonce = message_2_snonce();
  EXPECT_EQ(ctx()->state, WPA_STATE_WORKING);
  // Message 2: the station's element as key data, MIC set, no ack.
  const wframe& m2 = wifi->tx_log.back();
  EXPECT_EQ(load_be16(&m2[36 + EAPOL_KEY_INFO]), 2 | EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_MIC);
  EXPECT_EQ(load_be16(&m2[36 + EAPOL_KEY_LENGTH]), 0);
  // The station's element of 24 bytes, whose first byte, 48, is checked next.
  EXPECT_EQ(load_be16(&m2[36 + EAPOL_KEY_DATA_LENGTH]), 24);
  EXPECT_EQ(m2[36 + EAPOL_KEY_BODY_LEN], 48);

  // The access point heard message 2 and sent message 3; message 1 again
  // (its answer lost) gets the same nonce.
  quiet->resend_message_1(*ap, sta_mac);
  // Empties the whole receive queue, the first repeat of message 1 included. The call after it
  // queues a new one, so the next step finds a message 1 and no message 3.
  wifi->rx.clear();   // message 3 lost on the way
  quiet->resend_message_1(*ap, sta_mac);
  step();
  // With a new nonce the station would derive a PTK different from the one the access point
  // already holds from the first message 2.
  EXPECT_EQ(message_2_snonce(), snonce);
  step();
  ASSERT_TRUE(run_until([&] { return associated(); }, 100));
  EXPECT_EQ(quiet->handshakes_done, 1);
  EXPECT_EQ(ctx()->replay, quiet->stas[bytes(sta_mac, sta_mac + 6)].replay);
}

TEST_F(WpaKeyFrames, RepeatedMessage3IsAnsweredButTheKeyIsNotInstalledAgain) {
  open_and_associate();
  station_sends(0x88b5, 20);
  station_sends(0x88b5, 20);
  uint64_t pn = static_cast<ccmp_state*>(dev()->crypto->priv)->tx_pn;
  // Exactly the two data frames: message 4 went out before the key was installed and took no
  // packet number.
  ASSERT_EQ(pn, 2u);
  net80211_crypto* installed = dev()->crypto;
  size_t before = sent();
  key_frame k = message_3();
  EXPECT_EQ(deliver(k.build(ap_sta().ptk)), 0);
  EXPECT_EQ(sent(), before + 1) << "message 4 again";
  EXPECT_EQ(dev()->crypto, installed);
  // The repeated message 4 is itself sent under the pairwise key, so the counter goes up.
  // Installing the key again would have set it back, and packet numbers would have been used
  // twice.
  EXPECT_GE(static_cast<ccmp_state*>(dev()->crypto->priv)->tx_pn, pn + 1);
  // The same replay counter again: dropped without an answer.
  EXPECT_EQ(deliver(k.build(ap_sta().ptk)), 0);
  EXPECT_EQ(sent(), before + 1);
}

TEST_F(WpaKeyFrames, WpaGroupMessageInstallsTheTkipKeyWithItsCounter) {
  ap.reset();
  psk.reset();
  network(fake_ap::WPA_PSK_TKIP);
  open_and_associate();
  ASSERT_TRUE(run_until([&] { return psk->group_done == 1; }, 50));
  key_frame k;
  k.desc = EAPOL_KEY_DESC_WPA;
  // The 1 at the front is the descriptor version for TKIP, signed with HMAC-MD5. The shift binds
  // tighter than the bitwise or, so 1 << 4 adds the key index 1.
  k.info = 1 | EAPOL_KEY_INFO_ACK | EAPOL_KEY_INFO_MIC | EAPOL_KEY_INFO_SECURE | 1 << 4;
  k.key_len = 32;
  k.replay = ap_sta().replay + 1;
  k.iv = bytes(16, 0x33);
  // Lowest byte first: 0x34 0x12 gives the 16-bit part 0x1234, and 0x78 0x56 0 0 gives the 32-bit
  // part 0x5678.
  k.rsc = {0x34, 0x12, 0x78, 0x56, 0, 0, 0, 0};
  bytes gtk(32, 0x77);
  // Under version 1 the key data is encrypted with RC4 under the frame's IV followed by the key
  // encryption key, 32 bytes together. The first 256 bytes of key stream are thrown away.
  bytes rc4key = k.iv;
  rc4key.insert(rc4key.end(), ap_sta().ptk.begin() + 16, ap_sta().ptk.begin() + 32);
  k.data = apcrypto::rc4(rc4key, 256, gtk);
  size_t before = sent();
  EXPECT_EQ(deliver(k.build(ap_sta().ptk)), 0);
  EXPECT_EQ(sent(), before + 1);
  EXPECT_EQ(to_hex(ctx()->gtk, 32), to_hex(gtk));
  ASSERT_NE(dev()->gcrypto, nullptr);
  auto* st = static_cast<tkip_state*>(dev()->gcrypto->priv);
  EXPECT_EQ(st->rx.iv16, 0x1234);
  EXPECT_EQ(st->rx.iv32, 0x5678u);
  // Key data longer than a group key: refused with a deauthentication.
  net_device_close(wifi->netdev());
  open_and_associate();
  // The access point's counter is kept across associations, so the second group handshake makes it
  // 2.
  ASSERT_TRUE(run_until([&] { return psk->group_done == 2; }, 50));
  k.replay = ap_sta().replay + 1;
  k.data = apcrypto::rc4(rc4key, 256, bytes(40, 0x77));
  EXPECT_EQ(deliver(k.build(ap_sta().ptk)), wpa_err(ZEINVAL, 1));
  EXPECT_EQ(dev()->assoc_rc, wpa_err(ZEINVAL, 1));
}

// ---- The station's own element ---------------------------------------------------

// The pairwise key both sides derive from the same handshake, against
// known answers (computed apart from both, by the IEEE 802.11 formula over
// PRF-512, whose own published vectors both sides' PRFs pass): the station
// from message 1, the test access point from message 2. The rows put the
// smaller address and nonce once on each side, so a wrong order of inputs
// on either side cannot agree with the answer.
TEST_F(Wpa, BothSidesDeriveTheKnownPairwiseKey) {
  struct row {
    const char* what;
    bytes aa, anonce, snonce;
    const char* ptk;
  };
  // Gives 32 consecutive byte values: run(0xa0) is a0 to bf. Nonces made this way differ in the
  // first byte, so it is plain which is the smaller.
  auto run = [](uint8_t first) {
    bytes b(32);
    for (size_t i = 0; i < 32; i++) b[i] = static_cast<uint8_t>(first + i);
    return b;
  };
  const row rows[] = {
      {"station address and nonce the smaller", {0x02, 0xaa, 0, 0, 0, 0x0a}, run(0xa0), run(0x50),
       "75f3cf1a3c9ce5bcb96401fba7b4709baccb49aea1a90bbca98ec69fb8c38cfc"
       "085ea4df88ded8a27d498aacadae5fb51da3dd984efbbfb034a704c8193a3943"},
      {"access point address and nonce the smaller", {0x02, 0, 0, 0, 0, 0}, run(0x20), run(0xc0),
       "d2cd5fca1cbb318f5396b3c6b3686b1dbe773164dc7e5f1579cf083c0273e435"
       "ad53512ca6463b31ca53c199c381fdf17fdc57badfa17bdd24aebc18c4433e2a"},
  };
  const bytes pmk = run(0x10);
  const bytes rsn = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0,
                     0x00, 0x0f, 0xac, 2, 0, 0};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(to_hex(apcrypto::pairwise_key(pmk, r.aa.data(), sta_mac, r.anonce, r.snonce)), r.ptk);

    bytes beacon(36, 0);
    // The 36 zero bytes stand for the beacon's 24-byte header and 12 bytes of fixed fields. The
    // elements begin after them.
    beacon.insert(beacon.end(), rsn.begin(), rsn.end());
    net80211_network net{};
    net.beacon = io_buffer_alloc(beacon.size());
    memcpy(io_buffer_put(net.beacon, beacon.size()), beacon.data(), beacon.size());
    net.handshaking = NET80211_SECPROT_PSK;
    net.crypto = NET80211_CRYPT_CCMP;
    // The network lives on the stack, so the device must let go of it before the iteration ends,
    // as the lines at the bottom of the loop do.
    dev()->associating = &net;
    memcpy(dev()->bssid, r.aa.data(), 6);
    ASSERT_EQ(wpa_make_rsn_ie(dev(), &dev()->rsn_ie), 0);
    wpa_context c{};
    ASSERT_EQ(wpa_begin_handshake(dev(), &c, pmk.data(), pmk.size()), 0);
    // Set after the handshake has begun and before message 1 arrives. With have_snonce set the
    // station uses this nonce instead of drawing one, which makes its PTK predictable.
    memcpy(c.snonce, r.snonce.data(), 32);
    c.have_snonce = 1;
    key_frame m1;
    m1.info = 2 | EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_ACK;
    m1.replay = 1;
    m1.nonce = r.anonce;
    // An empty PTK is enough here, because message 1 has no MIC to compute.
    bytes f = m1.build({});
    io_buffer* iob = io_buffer_alloc(f.size());
    memcpy(io_buffer_put(iob, f.size()), f.data(), f.size());
    wpa_receive_key_frame(iob, wifi->netdev(), r.aa.data());   // message 2 finds no link: fine
    EXPECT_EQ(c.state, WPA_STATE_WORKING);
    EXPECT_EQ(to_hex(c.ptk, WPA_PTK_LEN), r.ptk);
    // Takes the context off the device while it still exists. It is a local variable, and the
    // device must not keep a link to it.
    wpa_end_handshake(dev());
    heap_free(dev()->rsn_ie);
    dev()->rsn_ie = nullptr;
    dev()->associating = nullptr;
    io_buffer_free(net.beacon);
  }
}

TEST_F(Wpa, StationElementFollowsTheNetworkAndRefusesUnknownCiphers) {
  struct row {
    const char* what;
    bytes ie;
    uint32_t cipher;
    int32_t rc;
    bytes want;
  };
  const bytes rsn = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0,
                     0x00, 0x0f, 0xac, 2, 0, 0};
  bytes rsn_tkip_group = rsn;
  // Byte 7 selects the group cipher. The next variant puts 7 there, which the station is expected
  // to refuse.
  rsn_tkip_group[7] = 2;
  bytes rsn_odd_group = rsn;
  rsn_odd_group[7] = 7;
  const bytes wpa = {221, 22, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50,
                     0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2};
  const row rows[] = {
      {"WPA2 CCMP", rsn, NET80211_CRYPT_CCMP, 0,
       {48, 22, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0, 0, 0}},
      {"WPA2 CCMP with a TKIP group", rsn_tkip_group, NET80211_CRYPT_CCMP, 0,
       {48, 22, 1, 0, 0x00, 0x0f, 0xac, 2, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0, 0, 0}},
      {"WPA TKIP", wpa, NET80211_CRYPT_TKIP, 0,
       {221, 22, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0,
        0x00, 0x50, 0xf2, 2}},
      {"unknown group cipher", rsn_odd_group, NET80211_CRYPT_CCMP, wpa_err(ZENOTSUP), {}},
      {"unknown pairwise cipher", rsn, NET80211_CRYPT_UNKNOWN, wpa_err(ZENOTSUP), {}},
      {"element ends after the version", {48, 2, 1, 0}, NET80211_CRYPT_CCMP, wpa_err(ZENOTSUP), {}},
      {"no element", {}, NET80211_CRYPT_WEP, wpa_err(ZEINVAL), {}},
  };
  for (const row& r : rows) {
    bytes frame(36, 0);
    frame.insert(frame.end(), r.ie.begin(), r.ie.end());
    net80211_network net{};
    net.beacon = io_buffer_alloc(frame.size());
    memcpy(io_buffer_put(net.beacon, frame.size()), frame.data(), frame.size());
    net.handshaking = NET80211_SECPROT_PSK;
    net.crypto = r.cipher;
    dev()->associating = &net;
    // Starts as null so that a refusal can be told from a result. If a refused row did produce an
    // element, the comparison with its empty expectation would fail.
    uint8_t* ie = nullptr;
    EXPECT_EQ(wpa_make_rsn_ie(dev(), &ie), r.rc) << r.what;
    if (ie) EXPECT_EQ(to_hex(ie, WPA_RSN_IE_LEN), to_hex(r.want)) << r.what;
    heap_free(ie);
    dev()->associating = nullptr;
    io_buffer_free(net.beacon);
  }
  EXPECT_EQ(wpa_make_rsn_ie(dev(), nullptr), wpa_err(ZEINVAL)) << "no network";
}

// ---- Keys ------------------------------------------------------------------------

// A network offering pairwise TKIP before CCMP is joined with TKIP, the
// first suite the station implements: its association request says so.
TEST_F(Wpa, TheFirstImplementedPairwiseSuiteOfTheBeaconIsAskedFor) {
  network(fake_ap::WPA2_PSK_CCMP);
  // Three pairwise suites are offered, in the order 6, 2, 4. The station has to pass over the
  // first and stop at TKIP, although CCMP comes later in the list.
  ap->rsn = {1, 0, 0x00, 0x0f, 0xac, 4, 3, 0, 0x00, 0x0f, 0xac, 6, 0x00, 0x0f, 0xac, 2,
             0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};
  set_key(passphrase);
  ASSERT_EQ(net_device_open(wifi->netdev()), 0);
  ASSERT_TRUE(run_until([&] { return ap->assocs == 1; }));
  const bytes want = {48, 22, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2,
                      1, 0, 0x00, 0x0f, 0xac, 2, 0, 0, 0, 0};
  const wframe& ies = ap->stations[bytes(sta_mac, sta_mac + 6)].assoc_ies;
  bool seen = false;
  // Walks from element to element by the length byte, 2 bytes of head and the contents. The limit
  // of what is left in the buffer keeps the comparison from reading past the end when an element
  // is cut short.
  for (size_t i = 0; i + 2 <= ies.size(); i += 2u + ies[i + 1])
    seen |= ies[i] == 48 && to_hex(&ies[i], std::min<size_t>(ies.size() - i, 24)) == to_hex(want);
  EXPECT_TRUE(seen) << to_hex(ies);
  ASSERT_NE(ctx(), nullptr);
  EXPECT_EQ(ctx()->crypt, NET80211_CRYPT_TKIP);
}

TEST_F(Wpa, EndingTheHandshakeWipesItsKeys) {
  network(fake_ap::WPA2_PSK_CCMP);
  set_key(passphrase);
  open_and_associate();
  // A context of the test's own beside the device's, for a look after the end.
  wpa_context mine{};
  uint8_t pmk[32];
  memset(pmk, 0xab, sizeof(pmk));
  ASSERT_EQ(dev()->associating, nullptr);
  net80211_network net{};
  net.beacon = nullptr;
  dev()->associating = &net;
  // Without a beacon there is nothing to begin with, and the handshake is refused.
  EXPECT_EQ(wpa_begin_handshake(dev(), &mine, pmk, 32), wpa_err(ZENOENT));
  dev()->associating = nullptr;
  net80211_device* d = dev();
  // Enter it by hand as begun, then end every context of the device.
  list_links* anchor = ctx()->list.prev;
  mine.dev = d;
  memset(mine.ptk, 0xcd, sizeof(mine.ptk));
  list_insert_after(&mine.list, anchor);
  wpa_end_handshake(d);
  // Reads the whole structure as bytes, so the list links and the device pointer must be zero too,
  // not the keys alone.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&mine);
  for (size_t i = 0; i < sizeof(mine); i++) ASSERT_EQ(p[i], 0) << "byte " << i;
  // Without a context the device takes no key frame.
  key_frame k;
  k.info = 2 | EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_ACK;
  bytes f = k.build(bytes(64, 0));
  io_buffer* iob = io_buffer_alloc(f.size());
  memcpy(io_buffer_put(iob, f.size()), f.data(), f.size());
  EXPECT_EQ(wpa_receive_key_frame(iob, wifi->netdev(), bssid_a), wpa_err(ZENOENT));
}

// ---- A real network behind an encrypted access point ----------------------------------

// Runs inside the namespace of tests/netns/tap_http.sh nic: dnsmasq and
// nginx behind a tap that the access point bridges to.
class PeerFakeNicWifiSecure : public ::testing::Test {
 protected:
  system_rbg_guard rbg_guard_;
  root_state_guard restore_;
  tap_nic_peer peer;
  fake_air air;
  std::unique_ptr<fake_wifi> wifi;
  std::unique_ptr<fake_ap> ap;
  std::unique_ptr<fake_ap_authenticator> auth;
  std::unique_ptr<tap_wire> wire;
  std::unique_ptr<ticker> pump;
  uint64_t next_beacon = 0;

  void start(fake_ap::security sec, const char* key) {
    // Skipping leaves this function only. wire is then still null, which is what the tests and
    // TearDown() look at to stop early.
    if (!peer.present()) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_http.sh nic";
    net_device_reset_for_test();
    net80211_reset_for_test();
    wpa_reset_for_test();
    peer.start();
    if (drbg_instantiate(&rbg_state, nullptr, 0) != 0) FAIL() << "DRBG";
    wifi = std::make_unique<fake_wifi>(&air, sta_mac);
    ASSERT_EQ(wifi->reg(), 0);
    ASSERT_EQ(setting_store(&wifi->netdev()->settings.block, &key_setting, key, strlen(key)), 0);
    ap = std::make_unique<fake_ap>(&air, "zuvo-lab", bssid_a, 6, -45, sec);
    if (sec == fake_ap::WEP)
      auth = std::make_unique<fake_ap_wep>(key);
    else
      auth = std::make_unique<fake_ap_psk>(key, "zuvo-lab", sec == fake_ap::WPA2_PSK_CCMP);
    ap->authenticator = auth.get();
    // Joins the access point to the tap in both directions: frames in wired_out go out through the
    // tap, and frames read from it are passed to wired_in().
    wire = std::make_unique<tap_wire>(
        peer.ifname, &ap->wired_out, [this](const wframe& f) { ap->wired_in(f); return true; });
    ASSERT_TRUE(wire->ok()) << "cannot open tap " << peer.ifname;
    pump = std::make_unique<ticker>([this] {
      wire->pump();
      if (current_ticks() >= next_beacon) {
        ap->beacon();
        next_beacon = current_ticks() + 100;
      }
      net_poll();
    });
  }
  void lease_and_download() {
    ASSERT_EQ(net_device_open(wifi->netdev()), 0);
    // Association and handshake happen inside this wait, driven by the ticker, and have 15 seconds
    // to bring the link up.
    int rc = net_interface_link_wait(wifi->netdev(), 15 * TICKS_PER_SEC, 1);
    ASSERT_EQ(rc, 0) << error_message_text(rc);
    peer.lease_and_download(wifi->netdev(), *wire);
    // A lease and a download take more than ten frames from the station, all of which must have
    // arrived encrypted and readable.
    EXPECT_GT(ap->data_in, 10);
    EXPECT_EQ(ap->undecryptable, 0);
    EXPECT_EQ(ap->clear_refused, 0);
  }
  void TearDown() override {
    if (!wire) return;
    // The ticker goes first because its callback uses wire and ap. The wire goes before the access
    // point, whose queue it points into.
    pump.reset();
    peer.finish();
    wifi.reset();
    wire.reset();
    ap.reset();
    process_reset_for_test();
    fake_time_reset();
  }
};

TEST_F(PeerFakeNicWifiSecure, Wpa2PskCcmpLeaseAndDownload) {
  start(fake_ap::WPA2_PSK_CCMP, passphrase);
  if (!wire) return;
  lease_and_download();
}

TEST_F(PeerFakeNicWifiSecure, WpaPskTkipLeaseAndDownload) {
  start(fake_ap::WPA_PSK_TKIP, passphrase);
  if (!wire) return;
  lease_and_download();
}

TEST_F(PeerFakeNicWifiSecure, WepLeaseAndDownload) {
  // A key of 13 characters, the longer of the two usual WEP sizes. The tests above use the one of
  // 5.
  start(fake_ap::WEP, "0123456789abc");
  if (!wire) return;
  lease_and_download();
}

}  // namespace
