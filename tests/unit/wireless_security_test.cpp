// Installing 802.11 frame ciphers on a device and the trivial key
// handshake of open and WEP networks (the "key" setting).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errors.h"
#include "core/process.h"
#include "core/settings/settings_table.h"
#include "net/netdevice.h"
#include "tests/host/fake_wifi.h"
#include "tests/host/state_guard.h"
#include "wireless/ccmp.h"
#include "wireless/sec80211.h"
#include "wireless/tkip.h"
#include "wireless/wep.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Covers the path from a network's advertised security to a working cipher in the device's crypto
// slot. The fixture registers a fake wireless device; associate_with() and set_key() supply the
// network and key that trivial_handshake works from, so they come before init() or change_key(),
// and the result is read from dev()->crypto. The suite tests need no device: they call the
// selector, beacon detection and element search functions directly on bytes laid out as on the
// air.
const uint8_t sta_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

class Sec80211 : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the device and the air it refers to.
  root_state_guard restore_;
  fake_air air;
  // The fake keeps to the air passed by address, so it is declared after air and reset in TearDown
  // while air still exists.
  std::unique_ptr<fake_wifi> wifi;
  net80211_network net{};

  void SetUp() override {
    net_device_reset_for_test();
    net80211_reset_for_test();
    process_reset_for_test();
    wifi = std::make_unique<fake_wifi>(&air, sta_mac);
    ASSERT_NE(wifi->dev, nullptr);
    ASSERT_EQ(wifi->reg(), 0);
  }
  void TearDown() override {
    // The cipher goes first, because dev() is reached through wifi. The pointers are then cleared
    // so that nothing later follows freed memory or the fixture's own net.
    net80211_security_free(dev()->crypto);
    dev()->crypto = nullptr;
    dev()->associating = nullptr;
    wifi.reset();
    process_reset_for_test();
  }
  net80211_device* dev() { return wifi->dev; }
  void set_key(const char* key) {
    // A failed ASSERT here returns from this helper only; the calling test carries on.
    ASSERT_EQ(setting_store(&wifi->netdev()->settings.block, &key_setting, key, strlen(key)), 0);
  }
  void associate_with(uint32_t cipher) {
    net.crypto = cipher;
    dev()->associating = &net;
  }
  // The cast is unchecked: call this only while a WEP cipher is installed.
  wep_state* wep() { return static_cast<wep_state*>(dev()->crypto->priv); }
};

TEST_F(Sec80211, InstallFindsTheCipherAndReplacesTheSlot) {
  net80211_crypto* slot = nullptr;
  uint8_t tk[32] = {1, 2, 3};
  ASSERT_EQ(net80211_security_install(&slot, NET80211_CRYPT_CCMP, tk, 16, nullptr), 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->algorithm, NET80211_CRYPT_CCMP);
  EXPECT_EQ(slot->priv_len, sizeof(ccmp_state));
  // The private state starts directly behind the copied record, so priv points into the slot's own
  // memory and is not freed separately.
  EXPECT_EQ(slot->priv, reinterpret_cast<uint8_t*>(slot) + sizeof(net80211_frame_cipher));

  ASSERT_EQ(net80211_security_install(&slot, NET80211_CRYPT_TKIP, tk, 32, nullptr), 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->algorithm, NET80211_CRYPT_TKIP);

  // The cipher's own refusal comes back; the instance stays in the slot.
  int rc = net80211_security_install(&slot, NET80211_CRYPT_TKIP, tk, 16, nullptr);
  EXPECT_EQ(error_base_of(rc), ZEINVAL);
  // A filled slot is therefore no sign of success; callers must go by the return code.
  EXPECT_NE(slot, nullptr);

  EXPECT_EQ(net80211_security_install(&slot, NET80211_CRYPT_NONE, nullptr, 0, nullptr), 0);
  EXPECT_EQ(slot, nullptr);
  // Fills the slot again, so that the null checked after the unknown cipher shows that the failed
  // install emptied it.
  ASSERT_EQ(net80211_security_install(&slot, NET80211_CRYPT_WEP, "abcde", 5, nullptr), 0);
  rc = net80211_security_install(&slot, NET80211_CRYPT_UNKNOWN, tk, 16, nullptr);
  EXPECT_EQ(rc, error(ZENOTSUP, MC_NET, NET80211_SECURITY_MODULE, 16 + NET80211_CRYPT_UNKNOWN));
  EXPECT_EQ(slot, nullptr);
}

TEST_F(Sec80211, TrivialInitInstallsWepFromTheKeySetting) {
  associate_with(NET80211_CRYPT_NONE);
  set_key("abcde");
  EXPECT_EQ(trivial_handshake.init(dev()), 0);
  EXPECT_EQ(dev()->crypto, nullptr) << "an open network needs no key";

  associate_with(NET80211_CRYPT_WEP);
  // Lengths 5, 13 and 16 are accepted; 4, 6 and 14 lie just beside them and must be refused.
  const struct {
    const char* key;
    bool installs;
  } rows[] = {{"abcde", true}, {"abcdefghijklm", true}, {"abcdefghijklmnop", true},
              {"abcd", false}, {"abcdef", false},        {"abcdefghijklmn", false}};
  for (const auto& r : rows) {
    // Without this, a cipher left from the row before could hide a refused key or pass for a new
    // one.
    net80211_security_free(dev()->crypto);
    dev()->crypto = nullptr;
    set_key(r.key);
    int rc = trivial_handshake.init(dev());
    if (r.installs) {
      EXPECT_EQ(rc, 0) << r.key;
      ASSERT_NE(dev()->crypto, nullptr) << r.key;
      EXPECT_EQ(dev()->crypto->algorithm, NET80211_CRYPT_WEP);
      EXPECT_EQ(wep()->keylen, strlen(r.key));
      // The first 3 bytes of the key buffer are room for the IV, which WEP puts in front of the
      // secret for each frame. keylen counts the secret alone: 5 for "abcde", not 8.
      EXPECT_EQ(memcmp(wep()->key + 3, r.key, strlen(r.key)), 0);
    } else {
      EXPECT_EQ(error_base_of(rc), ZEINVAL) << r.key;
      EXPECT_EQ(dev()->crypto, nullptr) << r.key;
    }
  }
  set_key("");
  EXPECT_EQ(error_base_of(trivial_handshake.init(dev())), ZEACCES);
}

TEST_F(Sec80211, ChangeKeyRekeysWepOrAsksForANewAssociation) {
  EXPECT_EQ(trivial_handshake.change_key(dev()), 0) << "open, no key: nothing to do";
  set_key("abcde");
  EXPECT_EQ(error_base_of(trivial_handshake.change_key(dev())), ZEINVAL)
      << "a key on an open link needs a new association";

  associate_with(NET80211_CRYPT_WEP);
  ASSERT_EQ(trivial_handshake.init(dev()), 0);
  net80211_crypto* before = dev()->crypto;
  set_key("zyxwvutsrqpon");
  EXPECT_EQ(trivial_handshake.change_key(dev()), 0);
  // The pointer must not change even though the key grows from 5 to 13 bytes, so a re-key works on
  // the installed instance instead of allocating another.
  EXPECT_EQ(dev()->crypto, before) << "re-keyed in place";
  EXPECT_EQ(wep()->keylen, 13u);
  EXPECT_EQ(memcmp(wep()->key + 3, "zyxwvutsrqpon", 13), 0);
  set_key("");
  EXPECT_EQ(error_base_of(trivial_handshake.change_key(dev())), ZEINVAL);
}

TEST(Sec80211Suites, SelectorsAndTheirCiphers) {
  auto bytes_of = [](uint32_t sel) {
    uint8_t b[4];
    // Selectors are held in the byte order of the frame, so copying them out of memory gives the
    // same bytes on any host.
    memcpy(b, &sel, 4);
    return std::vector<uint8_t>(b, b + 4);
  };
  using v = std::vector<uint8_t>;
  // The last argument picks the prefix: true gives the RSN one, 00-0f-ac, and false the WPA one,
  // 00-50-f2. The fourth byte is the suite type.
  EXPECT_EQ(bytes_of(net80211_security_cipher_selector(NET80211_CRYPT_CCMP, true)), (v{0x00, 0x0f, 0xac, 4}));
  EXPECT_EQ(bytes_of(net80211_security_cipher_selector(NET80211_CRYPT_TKIP, false)), (v{0x00, 0x50, 0xf2, 2}));
  EXPECT_EQ(bytes_of(net80211_security_cipher_selector(NET80211_CRYPT_WEP, true)), (v{0x00, 0x0f, 0xac, 1}));
  EXPECT_EQ(net80211_security_cipher_selector(NET80211_CRYPT_NONE, true), 0u);
  EXPECT_EQ(bytes_of(net80211_security_akm_selector(NET80211_SECPROT_PSK, true)), (v{0x00, 0x0f, 0xac, 2}));
  EXPECT_EQ(bytes_of(net80211_security_akm_selector(NET80211_SECPROT_EAP, false)), (v{0x00, 0x50, 0xf2, 1}));
  EXPECT_EQ(net80211_security_akm_selector(NET80211_SECPROT_UNKNOWN, false), 0u);
  // By the type byte alone.
  const struct {
    v sel;
    uint32_t cipher;
  } rows[] = {{{0x00, 0x0f, 0xac, 4}, NET80211_CRYPT_CCMP}, {{0x00, 0x50, 0xf2, 2}, NET80211_CRYPT_TKIP},
              {{0x12, 0x34, 0x56, 5}, NET80211_CRYPT_WEP},  {{0x00, 0x0f, 0xac, 1}, NET80211_CRYPT_WEP},
              {{0x00, 0x0f, 0xac, 6}, NET80211_CRYPT_UNKNOWN}};
  for (const auto& r : rows) {
    uint32_t sel;
    memcpy(&sel, r.sel.data(), 4);
    // 12-34-56 type 5 still gives WEP, while type 6 is unknown even under the RSN prefix.
    EXPECT_EQ(net80211_security_cipher_of_selector(sel), r.cipher);
  }
}

// A network's security and cipher from its beacon: of the suites a list
// offers, the first one the system implements wins, not the strongest.
TEST(Sec80211Suites, DetectionTakesTheFirstImplementedSuite) {
  using v = std::vector<uint8_t>;
  const v rsn_ccmp = {0x00, 0x0f, 0xac, 4}, rsn_tkip = {0x00, 0x0f, 0xac, 2},
          rsn_wep104 = {0x00, 0x0f, 0xac, 5}, rsn_bip = {0x00, 0x0f, 0xac, 6},
          akm_eap = {0x00, 0x0f, 0xac, 1}, akm_psk = {0x00, 0x0f, 0xac, 2};
  auto list = [](std::initializer_list<v> suites) {
    // Suite lists start with a two-byte little-endian count: two suites give 02 00 and then eight
    // bytes.
    v out = {static_cast<uint8_t>(suites.size()), 0};
    for (const v& s : suites) out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  auto rsn = [&](const v& pairwise, const v& akm) {
    v body = {48, 0, 1, 0};
    body.insert(body.end(), rsn_ccmp.begin(), rsn_ccmp.end());   // group
    body.insert(body.end(), pairwise.begin(), pairwise.end());
    body.insert(body.end(), akm.begin(), akm.end());
    // The length leaves out the identifier and length bytes themselves. Two pairwise suites and
    // one key management suite make 4 + 4 + 10 + 6 = 24 bytes, so 22 is stored.
    body[1] = static_cast<uint8_t>(body.size() - 2);
    return body;
  };
  // A vendor element: prefix and type, version 1, group TKIP, pairwise TKIP and CCMP, then PSK. It
  // is 28 bytes long, so its length becomes 26.
  v wpa_tkip_ccmp = {221, 0, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 2, 0,
                     0x00, 0x50, 0xf2, 2, 0x00, 0x50, 0xf2, 4, 1, 0, 0x00, 0x50, 0xf2, 2};
  wpa_tkip_ccmp[1] = static_cast<uint8_t>(wpa_tkip_ccmp.size() - 2);
  struct row {
    const char* what;
    v elements;
    // Bit 0x10 is the privacy bit, which alone separates WEP from an open network when no security
    // element is present. Only the low byte is copied into the frame.
    uint16_t capab;
    uint32_t security, cipher;
    int rc;
  };
  // A list that is absent and a list with a count of zero differ: an RSN element ending after its
  // group suite falls back to 802.1X and CCMP, while an empty pairwise list is an error.
  const row rows[] = {
      {"pairwise TKIP then CCMP", rsn(list({rsn_tkip, rsn_ccmp}), list({akm_psk})), 0x11,
       NET80211_SECPROT_PSK, NET80211_CRYPT_TKIP, 0},
      {"pairwise CCMP then TKIP", rsn(list({rsn_ccmp, rsn_tkip}), list({akm_psk})), 0x11,
       NET80211_SECPROT_PSK, NET80211_CRYPT_CCMP, 0},
      {"an unlisted suite before CCMP", rsn(list({rsn_bip, rsn_ccmp}), list({akm_psk})), 0x11,
       NET80211_SECPROT_PSK, NET80211_CRYPT_CCMP, 0},
      {"WEP-104 before CCMP", rsn(list({rsn_wep104, rsn_ccmp}), list({akm_psk})), 0x11,
       NET80211_SECPROT_PSK, NET80211_CRYPT_WEP, 0},
      {"only an unlisted suite", rsn(list({rsn_bip}), list({akm_psk})), 0x11, NET80211_SECPROT_PSK,
       NET80211_CRYPT_UNKNOWN, 0},
      {"802.1X then PSK", rsn(list({rsn_ccmp}), list({akm_eap, akm_psk})), 0x11,
       NET80211_SECPROT_PSK, NET80211_CRYPT_CCMP, 0},
      {"only 802.1X", rsn(list({rsn_ccmp}), list({akm_eap})), 0x11, NET80211_SECPROT_EAP,
       NET80211_CRYPT_CCMP, 0},
      {"WPA element, TKIP then CCMP", wpa_tkip_ccmp, 0x11, NET80211_SECPROT_PSK, NET80211_CRYPT_TKIP,
       0},
      {"RSN ending after the group suite", {48, 6, 1, 0, 0x00, 0x0f, 0xac, 4}, 0x11,
       NET80211_SECPROT_EAP, NET80211_CRYPT_CCMP, 0},
      {"a pairwise list of none", rsn(list({}), list({akm_psk})), 0x11, NET80211_SECPROT_UNKNOWN,
       NET80211_CRYPT_UNKNOWN, error(ZEINVAL, MC_NET, NET80211_SECURITY_MODULE)},
      {"privacy without an element", {}, 0x11, NET80211_SECPROT_NONE, NET80211_CRYPT_WEP, 0},
      {"no privacy, no element", {}, 0x01, NET80211_SECPROT_NONE, NET80211_CRYPT_NONE, 0},
  };
  for (const row& r : rows) {
    // A 24-byte header and 12 bytes of fixed fields come before the elements; the capability field
    // is the last of these, at offset 34.
    v f(36, 0);
    f[0] = 0x80;
    f[32] = 100;
    f[34] = static_cast<uint8_t>(r.capab);
    // An SSID element comes first, so detection has to step over it to reach the security element.
    f.insert(f.end(), {0, 3, 'n', 'e', 't'});
    f.insert(f.end(), r.elements.begin(), r.elements.end());
    io_buffer* beacon = io_buffer_alloc(f.size());
    memcpy(io_buffer_put(beacon, f.size()), f.data(), f.size());
    // The filler shows that both outputs are written, including in the row that returns an error.
    uint32_t security = 99, cipher = 99;
    int rc = net80211_security_detect(beacon, &security, &cipher);
    // Detection leaves the beacon with its caller and returns plain numbers, so the buffer can go
    // before the results are checked.
    io_buffer_free(beacon);
    EXPECT_EQ(rc, r.rc) << r.what;
    EXPECT_EQ(security, r.security) << r.what;
    EXPECT_EQ(cipher, r.cipher) << r.what;
  }
}

TEST(Sec80211Suites, ElementSearchStopsAtTheFrameEnd) {
  const uint8_t ies[] = {0, 2, 'a', 'b',                          // SSID
                         221, 6, 0x00, 0x50, 0xf2, 1, 2, 0,       // WPA version 2: skipped
                         48, 4, 1, 0, 0xaa, 0xbb,                 // RSN version 1
                         221, 6, 0x00, 0x50, 0xf2, 1, 1, 0};      // WPA version 1
  bool is_rsn = false;
  const uint8_t* end = nullptr;
  const uint8_t* v = net80211_security_find_rsn_ie(ies, ies + sizeof(ies), &is_rsn, &end);
  // The RSN element starts at offset 12 and the result points at its version, past the identifier
  // and length.
  ASSERT_EQ(v, ies + 14);
  EXPECT_TRUE(is_rsn);
  EXPECT_EQ(end, ies + 18);
  // The end of one match is the start of the next search. The WPA element starts at 18, and its
  // result lies 6 bytes on, past the prefix and type as well, again at the version.
  v = net80211_security_find_rsn_ie(end, ies + sizeof(ies), &is_rsn, &end);
  ASSERT_EQ(v, ies + 24);
  EXPECT_FALSE(is_rsn);
  // The same element cut by the frame's end is not found.
  EXPECT_EQ(net80211_security_find_rsn_ie(ies + 12, ies + 17, &is_rsn, &end), nullptr);
  // The element fills offsets 18 to 25, so a limit one byte short makes its stated length run past
  // the end.
  EXPECT_EQ(net80211_security_find_rsn_ie(ies + 18, ies + sizeof(ies) - 1, &is_rsn, &end), nullptr);
}

}  // namespace
