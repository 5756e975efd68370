// The WPA/WPA2 key handshakes of a station associated with a PSK network,
// from each of their states: EAPOL-Key frames as the access point sends
// them (4-way messages 1 and 3, group messages), checked, answered and
// turned into installed keys, or refused. The first input byte chooses the
// network (bit 0: WPA2 with CCMP, else WPA with TKIP) and the state the run
// starts in (bits 1-2: 0 or 1 ready, 2 after a message 1, 3 after a message
// 3 answered: pairwise keys installed); the harness brings the handshake
// there with frames of its own. The rest is a sequence of records (see
// zuvo_fuzz::records), each a flags byte and an EAPOL-Key body (descriptor
// type first, key data after its 95 bytes) that the harness puts right
// where the flags ask, so that inputs get past the checks:
//   bit 0  descriptor type and version of the network
//   bit 1  replay counter one above the last accepted
//   bit 2  the nonce of the last message 1
//   bit 3  the access point's RSN or WPA element first in the key data
//   bit 4  key data encrypted under the KEK (AES key wrap, padded; ARC4)
//   bit 5  key data length as the record holds it
//   bit 6  MIC under the KCK (last)
//   bit 7  sent by a stranger instead of the access point
// At most 8 records are read, and key data past its first 128 bytes is left
// out: the handshake reads its elements from the start, and long key data
// only cost the time of wrapping, unwrapping and the MIC over it.
#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "core/crypto/aes_wrap.h"
#include "core/crypto/arc4.h"
#include "core/malloc.h"
#include "net/eapol.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/wifi_peer.h"
#include "wireless/ccmp.h"
#include "wireless/sec80211.h"
#include "wireless/tkip.h"
#include "wireless/wpa.h"

using namespace zuvo;
using namespace zuvo_fuzz;

namespace {

const uint8_t stranger[6] = {0x02, 0xbb, 0x00, 0x00, 0x00, 0x0b};
const uint8_t rsn_element[] = {48,   20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00,
                               0x0f, 0xac, 4, 1, 0,  0x00, 0x0f, 0xac, 2, 0, 0};
// The WPA element's body: OUI and type, version, group, one pairwise, one AKM.
const uint8_t wpa_body[] = {0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0,
                            0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2};

bool wpa2;
wpa_context* ctx;

// A beacon of the network, as the scan would have kept it.
net80211_network* network() {
  auto* net = static_cast<net80211_network*>(heap_zalloc(sizeof(net80211_network)));
  wbytes f(36, 0);
  store_le16(&f[0], 0x0080);
  memset(&f[4], 0xff, 6);
  memcpy(&f[10], wifi_bssid, 6);
  memcpy(&f[16], wifi_bssid, 6);
  store_le16(&f[32], 100);
  store_le16(&f[34], 0x0011);
  const uint8_t ssid[] = {0, 9, 'z', 'u', 'v', 'o', '-', 'f', 'u', 'z', 'z'};
  f.insert(f.end(), ssid, ssid + sizeof(ssid));
  if (wpa2) {
    f.insert(f.end(), rsn_element, rsn_element + sizeof(rsn_element));
  } else {
    f.push_back(221);
    f.push_back(sizeof(wpa_body));
    f.insert(f.end(), wpa_body, wpa_body + sizeof(wpa_body));
  }
  net->beacon = io_buffer_alloc(f.size());
  memcpy(io_buffer_put(net->beacon, f.size()), f.data(), f.size());
  memcpy(net->bssid, wifi_bssid, 6);
  strcpy(net->essid, "zuvo-fuzz");
  net->channel = wifi_channel;
  net->handshaking = NET80211_SECPROT_PSK;
  net->crypto = wpa2 ? NET80211_CRYPT_CCMP : NET80211_CRYPT_TKIP;
  return net;
}

// Starts the PSK handshake on the joined station (a fixed PMK: the
// passphrase's PBKDF2 would cost more than the rest of the run).
void begin() {
  net80211_device* dev = wifi_station()->dev;
  dev->associating = network();
  auto* hs = static_cast<net80211_key_handshake*>(
      heap_zalloc(sizeof(psk_handshake) + psk_handshake.priv_len));
  memcpy(hs, &psk_handshake, sizeof(psk_handshake));
  hs->priv = reinterpret_cast<uint8_t*>(hs) + sizeof(psk_handshake);
  dev->handshaker = hs;
  if (hs->init(dev) != 0) abort();
  hs->started = 1;
  ctx = static_cast<wpa_context*>(hs->priv);
  uint8_t pmk[32];
  for (int i = 0; i < 32; i++) pmk[i] = static_cast<uint8_t>(0xa0 + i);
  if (wpa_begin_handshake(dev, ctx, pmk, sizeof(pmk)) != 0) abort();
}

void deliver(const uint8_t* body_in, size_t len, uint8_t flags) {
  net80211_device* dev = wifi_station()->dev;
  // The key handshake may have ended (a deauthentication restarts
  // association and drops the context with the key handshake).
  bool live = dev->handshaker && ctx->dev == dev;
  wbytes f(EAPOL_HEADER_LEN, 0);
  f[0] = 1;
  f[1] = EAPOL_TYPE_KEY;
  f.insert(f.end(), body_in, body_in + len);
  if (len >= EAPOL_KEY_BODY_LEN && live) {
    uint8_t* b = &f[EAPOL_HEADER_LEN];
    uint16_t version = wpa2 ? 2 : 1;
    if (flags & 1) {
      b[EAPOL_KEY_TYPE] = wpa2 ? EAPOL_KEY_DESC_RSN : EAPOL_KEY_DESC_WPA;
      store_be16(b + EAPOL_KEY_INFO, static_cast<uint16_t>((load_be16(b + EAPOL_KEY_INFO) & ~7) | version));
    }
    if (flags & 2) store_be64(b + EAPOL_KEY_REPLAY, ctx->replay == ~0ull ? 1 : ctx->replay + 1);
    if (flags & 4) memcpy(b + EAPOL_KEY_NONCE, ctx->anonce, 32);
    wbytes kd(f.begin() + EAPOL_HEADER_LEN + EAPOL_KEY_BODY_LEN, f.end());
    if (flags & 8) {
      wbytes ie = {static_cast<uint8_t>(ctx->ap_rsn_is_rsn ? 48 : 221),
                   static_cast<uint8_t>(ctx->ap_rsn_ie_len + (ctx->ap_rsn_is_rsn ? 0 : 4))};
      if (!ctx->ap_rsn_is_rsn) ie.insert(ie.end(), wpa_body, wpa_body + 4);
      ie.insert(ie.end(), ctx->ap_rsn_ie, ctx->ap_rsn_ie + ctx->ap_rsn_ie_len);
      kd.insert(kd.begin(), ie.begin(), ie.end());
    }
    if (flags & 16) {
      const uint8_t* kek = ctx->ptk + WPA_KCK_LEN;
      if (version == 2) {
        if (kd.size() % 8 || kd.empty()) kd.push_back(0xdd);
        while (kd.size() % 8 || kd.size() < 16) kd.push_back(0);
        wbytes out(kd.size() + 8);
        aes_key_wrap(kek, kd.data(), out.data(), kd.size() / 8);
        kd.swap(out);
      } else {
        uint8_t key[32];
        memcpy(key, b + EAPOL_KEY_IV, 16);
        memcpy(key + 16, kek, 16);
        arc4_crypt_after_discard(key, 32, 256, kd.data(), kd.data(), kd.size());
      }
    }
    f.resize(EAPOL_HEADER_LEN + EAPOL_KEY_BODY_LEN);
    f.insert(f.end(), kd.begin(), kd.end());
    b = &f[EAPOL_HEADER_LEN];
    if (flags & 32) store_be16(b + EAPOL_KEY_DATA_LENGTH, static_cast<uint16_t>(kd.size()));
    if (flags & 64) {
      size_t n = EAPOL_HEADER_LEN + EAPOL_KEY_BODY_LEN + load_be16(b + EAPOL_KEY_DATA_LENGTH);
      if (n <= f.size()) {
        store_be16(&f[2], static_cast<uint16_t>(n - EAPOL_HEADER_LEN));
        memset(b + EAPOL_KEY_MIC, 0, 16);
        uint16_t v = load_be16(b + EAPOL_KEY_INFO) & 7;
        if (v == 2) ccmp_key_frame_mic(ctx->ptk, f.data(), n, b + EAPOL_KEY_MIC);
        if (v == 1) tkip_key_frame_mic(ctx->ptk, f.data(), n, b + EAPOL_KEY_MIC);
      }
    }
  }
  io_buffer* iob = io_buffer_alloc(f.size());
  if (!iob) return;
  memcpy(io_buffer_put(iob, f.size()), f.data(), f.size());
  wpa_receive_key_frame(iob, dev->netdev, flags & 128 ? stranger : wifi_bssid);
}

// The access point's own messages that bring the handshake to a state.
void message_1() {
  uint8_t b[EAPOL_KEY_BODY_LEN] = {};
  store_be16(b + EAPOL_KEY_INFO, EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_ACK);
  store_be16(b + EAPOL_KEY_LENGTH, wpa2 ? 16 : 32);
  for (int i = 0; i < 32; i++) b[EAPOL_KEY_NONCE + i] = static_cast<uint8_t>(0x30 + i);
  deliver(b, sizeof(b), 1 | 2 | 32);
}

void message_3() {
  uint8_t b[EAPOL_KEY_BODY_LEN + 30] = {};
  uint16_t info = EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_INSTALL | EAPOL_KEY_INFO_ACK |
                  EAPOL_KEY_INFO_MIC;
  size_t len = EAPOL_KEY_BODY_LEN;
  uint8_t flags = 1 | 2 | 4 | 8 | 32 | 64;
  if (wpa2) {
    info |= EAPOL_KEY_INFO_SECURE | EAPOL_KEY_INFO_ENCRYPTED;
    const uint8_t kde[] = {221, 22, 0x00, 0x0f, 0xac, 1, 1, 0};
    memcpy(b + len, kde, sizeof(kde));
    for (int i = 0; i < 16; i++) b[len + sizeof(kde) + i] = static_cast<uint8_t>(0x70 + i);
    len += sizeof(kde) + 16;
    flags |= 16;
  }
  store_be16(b + EAPOL_KEY_INFO, info);
  store_be16(b + EAPOL_KEY_LENGTH, wpa2 ? 16 : 32);
  deliver(b, len, flags);
}

// The handshake state the access point's own messages leave, kept from the
// first run that reaches it: later runs put it back instead of repeating
// the PRF-512, the key wraps and the MICs of messages 1 and 3, which were a
// third of every run. The runs are alike (the random bytes start again
// each run), so what is put back is what the messages would give.
struct snapshot {
  bool valid = false;
  uint32_t state, crypt, gcrypt, have_snonce;
  uint64_t replay;
  uint8_t ptk[WPA_PTK_LEN], gtk[WPA_GTK_MAX], anonce[WPA_NONCE_LEN], snonce[WPA_NONCE_LEN];
  uint32_t pairwise, group;   // ciphers installed, 0 for none
};
snapshot snapshots[2][4];

void take(snapshot& s) {
  net80211_device* dev = wifi_station()->dev;
  s.valid = ctx->dev == dev && (dev->state & NET80211_ASSOCIATED);
  s.state = ctx->state;
  s.crypt = ctx->crypt;
  s.gcrypt = ctx->gcrypt;
  s.have_snonce = ctx->have_snonce;
  s.replay = ctx->replay;
  memcpy(s.ptk, ctx->ptk, sizeof(s.ptk));
  memcpy(s.gtk, ctx->gtk, sizeof(s.gtk));
  memcpy(s.anonce, ctx->anonce, sizeof(s.anonce));
  memcpy(s.snonce, ctx->snonce, sizeof(s.snonce));
  s.pairwise = dev->crypto ? dev->crypto->algorithm : 0;
  s.group = dev->gcrypto ? dev->gcrypto->algorithm : 0;
}

void put_back(const snapshot& s) {
  net80211_device* dev = wifi_station()->dev;
  ctx->state = s.state;
  ctx->crypt = s.crypt;
  ctx->gcrypt = s.gcrypt;
  ctx->have_snonce = s.have_snonce;
  ctx->replay = s.replay;
  memcpy(ctx->ptk, s.ptk, sizeof(s.ptk));
  memcpy(ctx->gtk, s.gtk, sizeof(s.gtk));
  memcpy(ctx->anonce, s.anonce, sizeof(s.anonce));
  memcpy(ctx->snonce, s.snonce, sizeof(s.snonce));
  if (s.pairwise)
    net80211_security_install(&dev->crypto, s.pairwise, ctx->ptk + WPA_KCK_LEN + WPA_KEK_LEN,
                              wpa2 ? 16 : 32, nullptr);
  if (s.group) net80211_security_install(&dev->gcrypto, s.group, ctx->gtk, 16, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = (wifi_station(), zuvo_fuzz::heap_blocks());
  if (size < 1) return 0;
  zuvo_fuzz::run_begin();
  wpa2 = !(data[0] & 1);
  unsigned start = (data[0] >> 1) & 3;
  wifi_join(false);
  begin();
  if (start >= 2) {
    snapshot& snap = snapshots[wpa2][start];
    if (snap.valid) {
      put_back(snap);
    } else {
      message_1();
      if (start >= 3) message_3();
      take(snap);
    }
  }
  zuvo_fuzz::records in{data + 1, size - 1};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 8 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    deliver(record + 1, std::min<size_t>(len - 1, EAPOL_KEY_BODY_LEN + 128), record[0]);
  }
  wifi_leave();
  zuvo_fuzz::expect_heap_blocks(baseline, "wpa");
  return 0;
}
