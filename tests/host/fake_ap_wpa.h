// Authenticators for the fake access point, with cryptography that is not
// the system's: OpenSSL's libcrypto (PBKDF2, HMAC-SHA1/MD5, AES key wrap,
// AES-CCM, RC4 from its legacy provider) and, where it has none, test-only
// code written from IEEE 802.11 (Michael, TKIP key mixing, CRC-32), checked
// against the standard's vectors. A wrong key derivation or MIC in the
// station therefore cannot agree with itself.
//
//   fake_ap_psk: WPA2-PSK with CCMP or WPA-PSK with TKIP; the 4-way
//     handshake (message 1 again on a bad MIC, deauthentication with reason
//     15 after four tries), the group-key handshake (in message 3 for WPA2,
//     a group message after it for WPA), then protected data both ways.
//   fake_ap_wep: a static WEP key, key id 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/host/fake_ap.h"

namespace zuvo_test {

// Independent primitives, exposed for their known-answer tests.
namespace apcrypto {
using bytes = std::vector<uint8_t>;
bytes pbkdf2_sha1(const std::string& pass, const std::string& salt, int iterations, size_t len);
bytes hmac(bool md5, const bytes& key, const uint8_t* data, size_t len);
bytes prf(const bytes& key, const std::string& label, const bytes& data, size_t len);
// The 64-byte pairwise transient key of IEEE 802.11's 4-way handshake:
// PRF-512(PMK, "Pairwise key expansion", Min(AA, SPA) || Max(AA, SPA) ||
// Min(ANonce, SNonce) || Max(ANonce, SNonce)).
bytes pairwise_key(const bytes& pmk, const uint8_t aa[6], const uint8_t spa[6], const bytes& anonce,
                   const bytes& snonce);
bytes aes_wrap(const bytes& kek, const bytes& plain);
bytes rc4(const bytes& key, size_t discard, const bytes& data);
uint32_t crc32(const uint8_t* data, size_t len);
void michael(const uint8_t key[8], const uint8_t* data, size_t len, uint8_t mic[8]);
void tkip_phase1(const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32, uint16_t ttak[5]);
void tkip_phase2(const uint16_t ttak[5], const uint8_t tk[16], uint16_t iv16, uint8_t key[16]);
// A data frame (header, then body) protected with CCMP under a 16-byte key
// and packet number, or back: false on a bad MIC.
bytes ccmp_protect(const bytes& tk, uint64_t pn, int keyid, const bytes& frame);
bool ccmp_unprotect(const bytes& tk, const bytes& frame, bytes* clear, uint64_t* pn);
// TKIP under a 32-byte key (TK, then the Michael key for this direction at
// mic_off) and a 48-bit sequence counter.
bytes tkip_protect(const bytes& key, size_t mic_off, uint64_t tsc, int keyid, const bytes& frame);
bool tkip_unprotect(const bytes& key, size_t mic_off, const bytes& frame, bytes* clear,
                    uint64_t* tsc);
}  // namespace apcrypto

struct fake_ap_psk : fake_ap_authenticator {
  fake_ap_psk(const std::string& passphrase, const std::string& ssid, bool wpa2);

  void associated(fake_ap& ap, const uint8_t sta[6]) override;
  void eapol(fake_ap& ap, const uint8_t sta[6], const wframe& payload) override;
  bool ready(const uint8_t sta[6]) const override;
  bool protect(fake_ap& ap, const uint8_t dst[6], wframe& f) override;
  bool unprotect(fake_ap& ap, const uint8_t sta[6], wframe& f) override;
  bool needs_protection() const override { return true; }

  // Sends message 1 again (a new replay counter, the same nonce).
  void resend_message_1(fake_ap& ap, const uint8_t sta[6]);

  bool wpa2;
  std::vector<uint8_t> pmk;
  std::vector<uint8_t> gtk;
  uint64_t group_pn = 0;
  int bad_mics = 0, handshakes_done = 0, group_done = 0, frames_decrypted = 0;
  int tries_before_deauth = 4;

  struct station {
    int stage = 0;           // 0 none, 1 sent 1, 3 sent 3, 4 keys in place
    int tries = 0;
    uint64_t replay = 0;
    std::vector<uint8_t> anonce, snonce, ptk;
    uint64_t tx_pn = 0, rx_pn = 0;
    bool group_acked = false;
  };
  std::map<std::vector<uint8_t>, station> stas;

 private:
  void send_key(fake_ap& ap, const uint8_t sta[6], station& st, uint16_t info, const uint8_t* nonce,
                const uint8_t* iv, uint64_t rsc, const std::vector<uint8_t>& data);
  void send_message_1(fake_ap& ap, const uint8_t sta[6], station& st);
  void send_group(fake_ap& ap, const uint8_t sta[6], station& st);
  std::vector<uint8_t> element() const;   // the beacon's RSN or WPA element
  int version() const { return wpa2 ? 2 : 1; }
};

struct fake_ap_wep : fake_ap_authenticator {
  explicit fake_ap_wep(const std::string& key) : key(key.begin(), key.end()) {}
  void associated(fake_ap&, const uint8_t*) override {}
  void eapol(fake_ap&, const uint8_t*, const wframe&) override {}
  bool ready(const uint8_t*) const override { return true; }
  bool protect(fake_ap& ap, const uint8_t dst[6], wframe& f) override;
  bool unprotect(fake_ap& ap, const uint8_t sta[6], wframe& f) override;
  bool needs_protection() const override { return true; }

  std::vector<uint8_t> key;
  uint32_t iv = 0x010203;
  int frames_decrypted = 0;
};

}  // namespace zuvo_test
