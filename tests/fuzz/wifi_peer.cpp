// The wireless fuzz targets' station and the network's side of its ciphers.
#include "tests/fuzz/wifi_peer.h"

#include <cstring>

#include "core/byteorder.h"
#include "core/crypto/arc4.h"
#include "core/lib/crc32.h"
#include "core/process.h"
#include "net/netdevice.h"
#include "wireless/rc80211.h"
#include "wireless/sec80211.h"
#include "wireless/tkip.h"

using namespace zuvo;
using namespace zuvo_test;

namespace zuvo_fuzz {

// The lambda runs on the first call only, so every run shares this one station, and whatever a run
// changes in it stays until wifi_leave resets it.
fake_wifi* wifi_station() {
  static fake_wifi* station = [] {
    auto* w = new fake_wifi(new fake_air(), wifi_sta_mac);
    if (!w->dev || w->reg() != 0) abort();
    return w;
  }();
  return station;
}

void wifi_join(bool radio) {
  fake_wifi* w = wifi_station();
  net80211_device* dev = w->dev;
  // Set before the open, which must not start an association of its own.
  dev->state = NET80211_NO_ASSOC;
  if (net_device_open(dev->netdev) != 0) abort();
  memcpy(dev->bssid, wifi_bssid, 6);
  strcpy(dev->essid, "zuvo-fuzz");
  if (radio) {
    net80211_prepare_scan(dev, NET80211_BAND_BIT_2GHZ, 0);
    net80211_change_channel(dev, wifi_channel);
    static constexpr uint8_t rates[] = {1,    8,    0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18,
                                        0x24, 50,   4,    0x30, 0x48, 0x60, 0x6c};
    net80211_process_ies(dev, rates, rates + sizeof(rates));
  }
  // No access point answers, so the states that probing, authentication, association and key
  // exchange would reach are set in one call.
  net80211_set_state(dev, 0,
                     NET80211_PROBED | NET80211_AUTHENTICATED | NET80211_ASSOCIATED |
                         NET80211_CRYPTO_SYNCED,
                     0);
  net_device_link_up(dev->netdev);
}

void wifi_leave() {
  fake_wifi* w = wifi_station();
  net80211_device* dev = w->dev;
  if (net_device_is_open(dev->netdev)) net_device_close(dev->netdev);
  process_reset_for_test();
  // Freed after the close and cleared at once, so that the next run cannot reach the freed block.
  rate_control_free(dev->rctl);
  dev->rctl = nullptr;
  dev->state = 0;
  dev->assoc_rc = 0;
  memset(dev->rx_seen, 0, sizeof(dev->rx_seen));
  dev->rx_seen_next = 0;
  dev->last_tx_seqnr = 0;
  dev->rx_beacon_interval = 0;
  dev->last_beacon_timestamp = 0;
  dev->phy_flags = 0;
  dev->last_signal = 0;
  dev->nr_channels = 0;
  dev->channel = 0;
  dev->nr_rates = 0;
  dev->rate = 0;
  dev->basic_rates = 0;
  dev->keep_mgmt = 0;
  memset(dev->bssid, 0, 6);
  memset(dev->essid, 0, sizeof(dev->essid));
  w->tx_log.clear();
  w->rx.clear();
}

uint32_t wifi_cipher_of(uint8_t selector) {
  static constexpr uint32_t ciphers[] = {NET80211_CRYPT_NONE, NET80211_CRYPT_WEP,
                                         NET80211_CRYPT_TKIP, NET80211_CRYPT_CCMP};
  // The low two bits index the four entries, so any byte is in range: 7 gives entry 3, CCMP.
  return ciphers[selector & 3];
}

void wifi_peer::install(net80211_crypto** slot, uint32_t c, uint8_t key_seed) {
  release();
  cipher = c;
  keylen = c == NET80211_CRYPT_WEP ? 13 : c == NET80211_CRYPT_TKIP ? 32 : 16;
  // The sum wraps to a byte: seed 250 gives 250, 11, 28 and so on.
  for (int i = 0; i < keylen; i++) key[i] = static_cast<uint8_t>(key_seed + 17 * i);
  tsc = 0;
  net80211_security_install(slot, c, key, keylen, nullptr);
  // TKIP gets no instance, because its two directions use different Michael keys; a null inst
  // sends protect down its hand-built path.
  if (c == NET80211_CRYPT_WEP || c == NET80211_CRYPT_CCMP)
    net80211_security_install(&inst, c, key, keylen, nullptr);
}

// The frame is replaced only once its protected form is complete, so a false return leaves it as
// it was.
bool wifi_peer::protect(wbytes& f) {
  if (f.size() < IEEE80211_HDR_LEN || cipher == NET80211_CRYPT_NONE) return false;
  if (inst) {
    io_buffer* iob = io_buffer_alloc(f.size());
    if (!iob) return false;
    memcpy(io_buffer_put(iob, f.size()), f.data(), f.size());
    io_buffer* out = inst->encrypt(inst, iob);
    io_buffer_free(iob);
    if (!out) return false;
    f.assign(out->data, out->tail);
    io_buffer_free(out);
    return true;
  }
  // TKIP as an access point sends it: Michael under the station's receive
  // key over destination (address 1) and source (address 3).
  tsc++;
  // The counter splits into its low 16 bits and the rest: 0x10001 gives iv16 1 and iv32 1.
  uint16_t iv16 = static_cast<uint16_t>(tsc);
  uint32_t iv32 = static_cast<uint32_t>(tsc >> 16);
  uint16_t ttak[5];
  uint8_t rc4key[16];
  tkip_mix_phase1(key, &f[10], iv32, ttak);
  tkip_mix_phase2(ttak, key, iv16, rc4key);
  size_t datalen = f.size() - IEEE80211_HDR_LEN;
  wbytes out(f.begin(), f.begin() + IEEE80211_HDR_LEN);
  out[1] |= 0x40;
  // The station rebuilds the counter from these eight clear bytes, so they go in ahead of the
  // encrypted part.
  const uint8_t th[8] = {rc4key[0], rc4key[1], rc4key[2], 0x20, static_cast<uint8_t>(iv32),
                         static_cast<uint8_t>(iv32 >> 8), static_cast<uint8_t>(iv32 >> 16),
                         static_cast<uint8_t>(iv32 >> 24)};
  out.insert(out.end(), th, th + 8);
  wbytes body(f.begin() + IEEE80211_HDR_LEN, f.end());
  uint8_t hdr[16] = {};
  memcpy(hdr, &f[4], 6);
  memcpy(hdr + 6, &f[16], 6);
  uint8_t mic[8];
  // Bytes 16 to 23 of the key serve the direction towards the station. With no data, hdr only
  // supplies a valid pointer for a length of 0.
  tkip_michael(key + 16, hdr, datalen ? body.data() : hdr, datalen, mic);
  body.insert(body.end(), mic, mic + 8);
  uint8_t icv[4];
  // The checksum covers data and MIC and must precede the encryption, which hides all three. 100
  // data bytes make a frame of 24 + 8 + 100 + 8 + 4 = 144.
  store_le32(icv, ~crc32_reflected(0xffffffff, body.data(), body.size()));
  body.insert(body.end(), icv, icv + 4);
  arc4_crypt_after_discard(rc4key, 16, 0, body.data(), body.data(), body.size());
  out.insert(out.end(), body.begin(), body.end());
  f.swap(out);
  return true;
}

// Frees only the peer's own instance; the one in the station's slot stays with the caller.
// Clearing both fields allows repeated calls and makes protect refuse until the next install.
void wifi_peer::release() {
  net80211_security_free(inst);
  inst = nullptr;
  cipher = NET80211_CRYPT_NONE;
}

}  // namespace zuvo_fuzz
