// The supplicant side of the WPA/WPA2 4-way and group-key handshakes:
// EAPOL-Key frames checked, answered and turned into installed keys.
#include "wireless/wpa.h"

#include "core/byteorder.h"
#include "core/crypto/crypto_util.h"
#include "core/crypto/prf.h"
#include "core/crypto/rbg.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/table_order.h"
#include "net/eapol.h"
#include "wireless/ccmp.h"
#include "wireless/sec80211.h"
#include "wireless/tkip.h"

namespace zuvo {

namespace {

constexpr int32_t WPA_EINVAL = error(ZEINVAL, MC_NET, WPA_MODULE);
// The last argument tells apart failures that share an error number, here a bad group key from a
// bad key length.
constexpr int32_t WPA_EINVAL_GTK = error(ZEINVAL, MC_NET, WPA_MODULE, 1);
constexpr int32_t WPA_EINVAL_KEYLEN = error(ZEINVAL, MC_NET, WPA_MODULE, 2);
constexpr int32_t WPA_ENOENT = error(ZENOENT, MC_NET, WPA_MODULE);
constexpr int32_t WPA_ENOENT_GTK = error(ZENOENT, MC_NET, WPA_MODULE, 1);
constexpr int32_t WPA_ENOTSUP = error(ZENOTSUP, MC_NET, WPA_MODULE);
constexpr int32_t WPA_EACCES = error(ZEACCES, MC_NET, WPA_MODULE);
constexpr int32_t WPA_ENOMEM = error(ZENOMEM, MC_NET, WPA_MODULE);

// Marks a context that has not yet accepted a frame with a MIC, so that the first counter value,
// even zero, passes the replay test.
constexpr uint64_t NO_REPLAY = ~0ULL;
// Room left in front of the key body, because the EAPOL and link-layer headers are pushed on only
// after the body has been filled.
constexpr size_t EAPOL_TX_HEADROOM = 68;
constexpr uint8_t gtk_kde[4] = {0x00, 0x0f, 0xac, 0x01};

// Contexts enter this list at the end of wpa_begin_handshake and leave it in wpa_end_handshake;
// received frames find their context through it.
constinit list_links wpa_contexts = LIST_HEAD_INIT(wpa_contexts);

// Key-frame MIC and key-data decryption by key descriptor version.
struct wpa_key_integrity {
  uint32_t version;
  void (*mic)(const void* kck, const void* message, size_t length, void* mic);
  int (*decrypt)(const void* kek, const void* iv, void* data, int* length);
};

// Each row pairs a MIC with the matching key-data cipher, so one lookup by the version bits
// settles both for checking a frame and for answering it.
constexpr wpa_key_integrity key_integrity[] = {
    {2, ccmp_key_frame_mic, ccmp_key_data_decrypt},
    {1, tkip_key_frame_mic, tkip_key_data_decrypt},
};

// The PTK is used in three parts: bytes 0 to 15 authenticate key frames, 16 to 31 decrypt key
// data, and the pairwise cipher key starts at 32.
const uint8_t* kck(const wpa_context* ctx) { return ctx->ptk; }
const uint8_t* kek(const wpa_context* ctx) { return ctx->ptk + WPA_KCK_LEN; }
const uint8_t* tk(const wpa_context* ctx) { return ctx->ptk + WPA_KCK_LEN + WPA_KEK_LEN; }

// Equality of secrets without an early exit.
bool equal_secret(const uint8_t* a, const uint8_t* b, size_t len) {
  uint8_t diff = 0;
  // Differences are gathered over the full length, so the running time does not tell where the
  // first mismatch lies.
  for (size_t i = 0; i < len; i++) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

wpa_context* context_of(net80211_device* dev) {
  list_for_each_entry(ctx, &wpa_contexts, wpa_context, list) {
    if (ctx->dev == dev) return ctx;
  }
  return nullptr;
}

// Joins the smaller then the larger of two byte strings.
uint8_t* put_ordered(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t len) {
  // Both ends must feed the same bytes to the key derivation although each sees the roles
  // reversed, so order goes by value: addresses starting 02 and 0a are joined with 02 first on
  // either side.
  bool a_first = memcmp(a, b, len) < 0;
  memcpy(out, a_first ? a : b, len);
  memcpy(out + len, a_first ? b : a, len);
  return out + 2 * len;
}

void derive_ptk(wpa_context* ctx) {
  net80211_device* dev = ctx->dev;
  // 76 bytes: two 6-byte addresses, then two 32-byte nonces. Each pair is sorted on its own.
  uint8_t data[2 * 6 + 2 * WPA_NONCE_LEN];
  uint8_t* p = put_ordered(data, dev->netdev->ll_addr, dev->bssid, 6);
  put_ordered(p, ctx->anonce, ctx->snonce, WPA_NONCE_LEN);
  // Overwrites the PTK in place, so from here on key frames are checked and answered with the new
  // KCK and KEK.
  prf_hmac_sha1(ctx->pmk, ctx->pmk_len, "Pairwise key expansion", data, sizeof(data), ctx->ptk,
                WPA_PTK_LEN);
  crypto_wipe(data, sizeof(data));
}

// Frames the body (key fields in host order, key data after it) as an
// EAPOL-Key frame with its MIC and sends it to the access point.
int send_key_frame(wpa_context* ctx, io_buffer* iobuf, const wpa_key_integrity* integrity,
                   uint16_t info, uint16_t key_len, uint64_t replay, uint16_t data_len) {
  net80211_device* dev = ctx->dev;
  uint8_t* body = iobuf->data;
  store_be16(body + EAPOL_KEY_INFO, info);
  store_be16(body + EAPOL_KEY_LENGTH, key_len);
  store_be64(body + EAPOL_KEY_REPLAY, replay);
  store_be16(body + EAPOL_KEY_DATA_LENGTH, data_len);
  // The MIC is computed over a frame whose MIC field is zero, and the body was copied from a
  // received frame, so the field has to be cleared first.
  memset(body + EAPOL_KEY_MIC, 0, 16);
  uint8_t* eapol = static_cast<uint8_t*>(io_buffer_push(iobuf, EAPOL_HEADER_LEN));
  eapol[0] = 1;
  eapol[1] = EAPOL_TYPE_KEY;
  // The length field counts what follows the EAPOL header, hence the subtraction after the push.
  store_be16(eapol + 2, static_cast<uint16_t>(io_buffer_length(iobuf) - EAPOL_HEADER_LEN));
  // Must come after the last change to the EAPOL header and body, since the MIC covers both. The
  // link-layer header pushed next is outside it.
  integrity->mic(kck(ctx), eapol, io_buffer_length(iobuf), eapol + EAPOL_HEADER_LEN + EAPOL_KEY_MIC);
  int rc = net80211_push_header(dev->netdev, iobuf, dev->bssid, dev->netdev->ll_addr,
                                to_be16(ETH_P_EAPOL));
  if (rc < 0) {
    // The buffer is given up on both paths, freed here or passed to the transmit call, so callers
    // must not touch it after this function returns.
    io_buffer_free(iobuf);
    return rc;
  }
  return net_device_transmit(dev->netdev, iobuf);
}

// Message 2 of 4: the received body with the station's nonce and element.
int send_message_2(wpa_context* ctx, const uint8_t* rx, const wpa_key_integrity* integrity,
                   uint16_t info, uint16_t key_len, uint64_t replay) {
  net80211_device* dev = ctx->dev;
  // The element's second byte counts what follows it: a value of 22 gives 24 bytes to send.
  size_t ie_len = 2u + dev->rsn_ie[1];
  io_buffer* iobuf = io_buffer_alloc(EAPOL_TX_HEADROOM + EAPOL_KEY_BODY_LEN + ie_len);
  if (!iobuf) return WPA_ENOMEM;
  io_buffer_reserve(iobuf, EAPOL_TX_HEADROOM);
  uint8_t* body = static_cast<uint8_t*>(io_buffer_put(iobuf, EAPOL_KEY_BODY_LEN + ie_len));
  // Starting from the received body keeps the descriptor type and the fields not overwritten below
  // as the access point sent them.
  memcpy(body, rx, EAPOL_KEY_BODY_LEN);
  memcpy(body + EAPOL_KEY_NONCE, ctx->snonce, WPA_NONCE_LEN);
  memcpy(body + EAPOL_KEY_BODY_LEN, dev->rsn_ie, ie_len);
  // The answer drops the request bit and announces a MIC: 0x008a in message 1 becomes 0x010a in
  // message 2.
  info = static_cast<uint16_t>((info & ~EAPOL_KEY_INFO_ACK) | EAPOL_KEY_INFO_MIC);
  // Answers with the RSN descriptor carry a key length of zero; the WPA descriptor echoes the
  // received one.
  if (rx[EAPOL_KEY_TYPE] == EAPOL_KEY_DESC_RSN) key_len = 0;
  return send_key_frame(ctx, iobuf, integrity, info, key_len, replay,
                        static_cast<uint16_t>(ie_len));
}

// Message 4 of 4 or group message 2: the received body without key data.
int send_final(wpa_context* ctx, const uint8_t* rx, const wpa_key_integrity* integrity,
               uint16_t info, uint16_t key_len, uint64_t replay) {
  io_buffer* iobuf = io_buffer_alloc(EAPOL_TX_HEADROOM + EAPOL_KEY_BODY_LEN);
  if (!iobuf) return WPA_ENOMEM;
  io_buffer_reserve(iobuf, EAPOL_TX_HEADROOM);
  uint8_t* body = static_cast<uint8_t*>(io_buffer_put(iobuf, EAPOL_KEY_BODY_LEN));
  memcpy(body, rx, EAPOL_KEY_BODY_LEN);
  memset(body + EAPOL_KEY_NONCE, 0, WPA_NONCE_LEN);
  memset(body + EAPOL_KEY_IV, 0, 16);
  // For example 0x13ca in message 3 becomes 0x030a in message 4: version, pairwise, MIC and secure
  // bits stay.
  info = static_cast<uint16_t>(
      info & ~(EAPOL_KEY_INFO_INSTALL | EAPOL_KEY_INFO_ACK | EAPOL_KEY_INFO_ENCRYPTED));
  if (rx[EAPOL_KEY_TYPE] == EAPOL_KEY_DESC_RSN) key_len = 0;
  return send_key_frame(ctx, iobuf, integrity, info, key_len, replay, 0);
}

// A group key sent again is not installed again: that would rewind the
// receive counter and let old group frames be replayed.
bool same_group_key(const wpa_context* ctx, const uint8_t* gtk, size_t len) {
  const net80211_crypto* g = ctx->dev->gcrypto;
  // With no group cipher installed the answer is false, so a first key always goes through
  // installation.
  return g && g->algorithm == ctx->gcrypt && equal_secret(ctx->gtk, gtk, len);
}

// The GTK key-data element among the key data: installs the group key.
int install_gtk_kde(wpa_context* ctx, const uint8_t* data, size_t len, const uint8_t* rsc) {
  const uint8_t* end = data + len;
  for (const uint8_t* ie = data; net80211_ie_in_bounds(ie, end); ie = net80211_next_ie(ie)) {
    if (ie[0] != IEEE80211_IE_VENDOR || ie[1] < 4 || memcmp(ie + 2, gtk_kde, 4) != 0) continue;
    // Four bytes of type, two of key-id flags, then the key.
    if (ie[1] < 6 || ie[1] - 6 > static_cast<int>(WPA_GTK_MAX)) return WPA_EINVAL_GTK;
    // A length byte of 22 means a 16-byte key, found 8 bytes into the element after id, length,
    // type and flags. The check above keeps the result between 0 and 32, the size of the gtk
    // field.
    size_t gtk_len = ie[1] - 6u;
    net80211_device* dev = ctx->dev;
    // This test must precede the copy below, which would make the stored key equal to the new one.
    if (same_group_key(ctx, ie + 8, gtk_len)) return 0;
    memcpy(ctx->gtk, ie + 8, gtk_len);
    net80211_security_free(dev->gcrypto);
    // Cleared at once so that neither the early return nor a failed installation leaves a pointer
    // to the freed cipher.
    dev->gcrypto = nullptr;
    if (ctx->gcrypt == NET80211_CRYPT_NONE) return 0;
    int rc = net80211_security_install(&dev->gcrypto, ctx->gcrypt, ctx->gtk,
                                       static_cast<int>(gtk_len), rsc);
    // Callers treat only negative values as failure, so a positive result is folded into 0.
    return rc > 0 ? 0 : rc;
  }
  return WPA_ENOENT_GTK;
}

int fail(net80211_device* dev, int rc) {
  // Drops the association with the same code that is returned, so a caller can end the handshake
  // in one statement.
  net80211_deauthenticate(dev, rc);
  return rc;
}

// Group message 1: the new group key, then the answer.
int group_message(wpa_context* ctx, uint8_t* body, const wpa_key_integrity* integrity,
                  uint16_t info, uint16_t key_len, uint64_t replay, int data_len) {
  net80211_device* dev = ctx->dev;
  uint8_t* data = body + EAPOL_KEY_BODY_LEN;
  const uint8_t* rsc = body + EAPOL_KEY_RSC;
  bool encrypted = info & EAPOL_KEY_INFO_ENCRYPTED;
  if (body[EAPOL_KEY_TYPE] == EAPOL_KEY_DESC_RSN && encrypted) {
    // The key data was already decrypted in receive_key_frame, so it can be searched for the group
    // key element directly.
    int rc = install_gtk_kde(ctx, data, static_cast<size_t>(data_len), rsc);
    if (rc < 0) return fail(dev, rc);
  } else {
    // WPA sends the group key encrypted without saying so; key data
    // that said so was decrypted already.
    if (!encrypted) {
      // Updates data_len, and the size check, the copy and the wipe below all work with the
      // updated value.
      int rc = integrity->decrypt(kek(ctx), body + EAPOL_KEY_IV, data, &data_len);
      if (rc < 0) return rc;
    }
    if (data_len > static_cast<int>(WPA_GTK_MAX)) return fail(dev, WPA_EINVAL_GTK);
    // A repeated key skips the installation but is still answered below, since the access point
    // may have missed the first answer.
    if (!same_group_key(ctx, data, static_cast<size_t>(data_len))) {
      memcpy(ctx->gtk, data, static_cast<size_t>(data_len));
      // Without a usable group key only group-addressed frames are lost.
      net80211_security_install(&dev->gcrypto, ctx->gcrypt, ctx->gtk, data_len, rsc);
    }
  }
  crypto_wipe(data, static_cast<size_t>(data_len));
  return send_final(ctx, body, integrity, info, key_len, replay);
}

// Message 3 of 4: checks the access point's nonce and element, takes the
// group key, answers and installs the pairwise key.
int message_3(wpa_context* ctx, uint8_t* body, const wpa_key_integrity* integrity, uint16_t info,
              uint16_t key_len, uint64_t replay, int data_len) {
  net80211_device* dev = ctx->dev;
  // An idle context has no nonce from message 1 to compare with.
  if (ctx->state == WPA_STATE_IDLE) return WPA_EINVAL;
  // Remembered before the state is overwritten, because it decides further down whether the
  // pairwise key is installed.
  bool keys_installed = ctx->state == WPA_STATE_SUCCESS;
  ctx->state = WPA_STATE_WORKING;
  uint8_t* data = body + EAPOL_KEY_BODY_LEN;
  const uint8_t* end = data + data_len;
  bool is_rsn = false;
  const uint8_t* ie_end = nullptr;
  const uint8_t* ie = net80211_security_find_rsn_ie(data, end, &is_rsn, &ie_end);
  // The nonce must be the one from message 1, and the element must equal, in kind, length and
  // content, the one saved from the beacon. A mismatch means the beacon advertised other security
  // settings than this authenticated message, and the association is dropped.
  if (!equal_secret(body + EAPOL_KEY_NONCE, ctx->anonce, WPA_NONCE_LEN) || !ie ||
      is_rsn != (ctx->ap_rsn_is_rsn != 0) ||
      static_cast<size_t>(ie_end - ie) != ctx->ap_rsn_ie_len ||
      memcmp(ie, ctx->ap_rsn_ie, ctx->ap_rsn_ie_len) != 0) {
    return fail(dev, WPA_EACCES);
  }
  // A second element of the same kind names the suites to use.
  bool next_rsn = false;
  const uint8_t* next_end = nullptr;
  const uint8_t* next = net80211_security_find_rsn_ie(ie_end, end, &next_rsn, &next_end);
  if (next && next_rsn == is_rsn) {
    ie = next;
    ie_end = next_end;
  }
  // Two bytes of version and four of group suite selector are needed. The cipher type has to be
  // set before the group key is installed below, which depends on it.
  if (ie_end - ie >= 6) {
    uint32_t group;
    memcpy(&group, ie + 2, 4);
    ctx->gcrypt = net80211_security_cipher_of_selector(group);
  } else {
    ctx->gcrypt = NET80211_CRYPT_UNKNOWN;
  }
  if (info & EAPOL_KEY_INFO_ENCRYPTED) {
    int rc = install_gtk_kde(ctx, data, static_cast<size_t>(data_len), body + EAPOL_KEY_RSC);
    // A missing group key element is tolerated, as the key can still arrive in a group message;
    // other failures end the association.
    if (rc < 0 && rc != WPA_ENOENT_GTK) return fail(dev, rc);
  }
  // The element pointers above point into this data, so the wipe waits until they are no longer
  // used. The answer copies only the fixed body, not the key data.
  crypto_wipe(data, static_cast<size_t>(data_len));
  // At most 32 bytes, which is what the PTK holds after the KCK and KEK; a longer length would
  // make the installation read past it.
  if (key_len > WPA_PTK_LEN - WPA_KCK_LEN - WPA_KEK_LEN) return fail(dev, WPA_EINVAL_KEYLEN);
  // Message 4 goes out before the pairwise key is installed, so it is not encrypted with a key the
  // access point may not use yet.
  int rc = send_final(ctx, body, integrity, info, key_len, replay);
  if (rc < 0) return fail(dev, rc);
  // A repeated message 3 (our message 4 was lost) is answered, but the key
  // already in use stays: installing it again would reuse packet numbers.
  if (!keys_installed) {
    rc = net80211_security_install(&dev->crypto, ctx->crypt, tk(ctx), key_len, nullptr);
    if (rc < 0) return fail(dev, rc);
  }
  // The next message 1 then draws a new nonce, so a later handshake derives different pairwise
  // keys.
  ctx->have_snonce = 0;
  ctx->state = WPA_STATE_SUCCESS;
  return 0;
}

// Message 1 of 4: the access point's nonce; derives the PTK and answers.
int message_1(wpa_context* ctx, const uint8_t* body, const wpa_key_integrity* integrity,
              uint16_t info, uint16_t key_len, uint64_t replay) {
  if (ctx->state == WPA_STATE_IDLE) return WPA_EINVAL;
  ctx->state = WPA_STATE_WORKING;
  memcpy(ctx->anonce, body + EAPOL_KEY_NONCE, WPA_NONCE_LEN);
  // A repeated message 1 reuses the nonce, so with the same access point nonce it yields the same
  // PTK and an answer to either copy remains valid.
  if (!ctx->have_snonce) {
    int rc = rbg_random_bytes(ctx->snonce, WPA_NONCE_LEN);
    if (rc < 0) return rc;
    ctx->have_snonce = 1;
  }
  derive_ptk(ctx);
  return send_message_2(ctx, body, integrity, info, key_len, replay);
}

int receive_key_frame(io_buffer* iobuf, net_device* netdev, const void* ll_source) {
  size_t len = io_buffer_length(iobuf);
  // The fixed part must be complete before its fields are read; the length of the key data is
  // checked separately below.
  if (len < EAPOL_HEADER_LEN + EAPOL_KEY_BODY_LEN) return WPA_EINVAL;
  uint8_t* frame = iobuf->data;
  uint8_t* body = frame + EAPOL_HEADER_LEN;
  net80211_device* dev = net80211_device_of(netdev);
  uint8_t desc = body[EAPOL_KEY_TYPE];
  if ((desc != EAPOL_KEY_DESC_RSN && desc != EAPOL_KEY_DESC_WPA) || !dev ||
      memcmp(ll_source, dev->bssid, 6) != 0) {
    return WPA_EINVAL;
  }
  uint16_t info = load_be16(body + EAPOL_KEY_INFO);
  // Requests from the access point carry this bit and the answers built here clear it, so a frame
  // without it is not meant for a supplicant.
  if (!(info & EAPOL_KEY_INFO_ACK)) return WPA_EINVAL;
  wpa_context* ctx = context_of(dev);
  if (!ctx) return WPA_ENOENT;
  size_t data_len = load_be16(body + EAPOL_KEY_DATA_LENGTH);
  // The subtraction cannot wrap, because the length was checked above. Without this bound the MIC
  // and the decryption would run past the buffer.
  if (data_len > len - EAPOL_HEADER_LEN - EAPOL_KEY_BODY_LEN) return WPA_EINVAL;

  const wpa_key_integrity* integrity = nullptr;
  for (const auto& row : key_integrity) {
    // Only the low three bits count: 0x13ca has version 2 and selects the first row.
    if (row.version == (info & EAPOL_KEY_INFO_VERSION)) integrity = &row;
  }
  if (!integrity) return fail(dev, WPA_ENOTSUP);

  bool mic_checked = info & EAPOL_KEY_INFO_MIC;
  if (mic_checked) {
    // Until message 1 has given a pairwise key the KCK is not secret:
    // nothing can be checked against it.
    bool have_ptk = ctx->state == WPA_STATE_SUCCESS ||
                    (ctx->state == WPA_STATE_WORKING && ctx->have_snonce);
    // Zero drops the frame quietly: the handshake goes on waiting and the association stays up.
    // The same holds for a wrong MIC and an old counter below.
    if (!have_ptk) return 0;
    uint8_t mic[16], want[16];
    memcpy(mic, body + EAPOL_KEY_MIC, 16);
    memset(body + EAPOL_KEY_MIC, 0, 16);
    // Covers the EAPOL header, the fixed body and the declared key data; bytes beyond the declared
    // length are left out.
    integrity->mic(kck(ctx), frame, EAPOL_HEADER_LEN + EAPOL_KEY_BODY_LEN + data_len, want);
    bool ok = equal_secret(mic, want, 16);
    crypto_wipe(want, sizeof(want));
    if (!ok) return 0;
  }
  uint16_t key_len = load_be16(body + EAPOL_KEY_LENGTH);
  uint64_t replay = load_be64(body + EAPOL_KEY_REPLAY);
  // An equal counter is refused too: after 2 was accepted, another 2 is dropped and 3 passes. This
  // precedes decryption and dispatch, so a repeated frame changes no keys.
  if (ctx->replay != NO_REPLAY && replay <= ctx->replay) return 0;
  // Only a frame whose MIC held moves the counter: an unauthenticated one
  // could otherwise push it past everything the access point will send.
  if (mic_checked) ctx->replay = replay;

  int klen = static_cast<int>(data_len);
  if (info & EAPOL_KEY_INFO_ENCRYPTED) {
    // Decrypts in place and may change klen, which is why the handlers get klen and not the length
    // from the header.
    int rc = integrity->decrypt(kek(ctx), body + EAPOL_KEY_IV, body + EAPOL_KEY_BODY_LEN, &klen);
    if (rc < 0) return rc;
  }

  bool pairwise = info & EAPOL_KEY_INFO_PAIRWISE;
  if (info & EAPOL_KEY_INFO_MIC) {
    // The MIC and pairwise bits alone pick the handler: both set is message 3, MIC only is a group
    // message, pairwise only is message 1, and neither is an error.
    return pairwise ? message_3(ctx, body, integrity, info, key_len, replay, klen)
                    : group_message(ctx, body, integrity, info, key_len, replay, klen);
  }
  if (pairwise) return message_1(ctx, body, integrity, info, key_len, replay);
  return WPA_EINVAL;
}

}  // namespace

int wpa_receive_key_frame(io_buffer* iobuf, net_device* netdev, const void* ll_source) {
  // Wiping and freeing happen here so that each early return in receive_key_frame is covered; the
  // handlers must not keep pointers into the buffer.
  int rc = receive_key_frame(iobuf, netdev, ll_source);
  // The frame may hold decrypted key data.
  crypto_wipe(iobuf->data, io_buffer_length(iobuf));
  io_buffer_free(iobuf);
  return rc;
}

int wpa_make_rsn_ie(net80211_device* dev, uint8_t** element) {
  net80211_network* net = dev->associating;
  // A beacon's elements start at byte 36, after the 24-byte management header and 12 bytes of
  // fixed fields.
  if (!net || !net->beacon || io_buffer_length(net->beacon) < 36) return WPA_EINVAL;
  const uint8_t* hdr = net->beacon->data;
  bool is_rsn = false;
  const uint8_t* ie_end = nullptr;
  const uint8_t* ap = net80211_security_find_rsn_ie(hdr + 36, net->beacon->tail, &is_rsn, &ie_end);
  if (!ap) return WPA_EINVAL;
  if (ie_end - ap < 6) return WPA_ENOTSUP;
  uint32_t group;
  memcpy(&group, ap + 2, 4);
  bool group_ok = false, pairwise_ok = false;
  for_each_table_entry(c, net80211_crypto_table) {
    // The group cipher is dictated by the access point and the pairwise one was chosen for the
    // network; each needs an entry in the cipher table, and one entry may serve for both.
    if (c->algorithm == net80211_security_cipher_of_selector(group)) group_ok = true;
    if (c->algorithm == net->crypto) pairwise_ok = true;
  }
  if (!group_ok || !pairwise_ok) return WPA_ENOTSUP;
  auto* ie = static_cast<uint8_t*>(heap_zalloc(WPA_RSN_IE_LEN));
  if (!ie) return WPA_ENOMEM;
  uint8_t* p = ie;
  *p++ = is_rsn ? IEEE80211_IE_RSN : IEEE80211_IE_VENDOR;
  *p++ = WPA_RSN_IE_LEN - 2;
  if (!is_rsn) {
    static constexpr uint8_t wpa_oui_type[4] = {0x00, 0x50, 0xf2, 0x01};
    memcpy(p, wpa_oui_type, 4);
    p += 4;
  }
  // From p on: version at 0, group suite at 2, pairwise count at 6 and suite at 8, key management
  // count at 12 and suite at 14, 18 bytes in all. With the 2-byte header and the 4-byte WPA type
  // that makes 24; the RSN form has 4 bytes left over.
  store_le16(p, 1);
  // The selector is copied as raw bytes from the access point's element, so no byte order
  // conversion is needed.
  memcpy(p + 2, &group, 4);
  store_le16(p + 6, 1);
  uint32_t pairwise = net80211_security_cipher_selector(net->crypto, is_rsn);
  memcpy(p + 8, &pairwise, 4);
  store_le16(p + 12, 1);
  uint32_t akm = net80211_security_akm_selector(net->handshaking, is_rsn);
  memcpy(p + 14, &akm, 4);
  // RSN only: capabilities and PMKID count, both zero (already).
  *element = ie;
  return 0;
}

int wpa_begin_handshake(net80211_device* dev, wpa_context* ctx, const void* pmk, size_t pmk_len) {
  net80211_network* net = dev->associating;
  // The station's element must have been built already, as message 2 sends it, and the key must
  // fit the 32-byte field.
  if (!dev->rsn_ie || !net || pmk_len > WPA_PMK_LEN) return WPA_EINVAL;
  ctx->dev = dev;
  memcpy(ctx->pmk, pmk, pmk_len);
  ctx->pmk_len = static_cast<uint32_t>(pmk_len);
  ctx->state = WPA_STATE_READY;
  ctx->replay = NO_REPLAY;
  bool is_rsn = false;
  const uint8_t* ie_end = nullptr;
  const uint8_t* ap = nullptr;
  if (net->beacon && io_buffer_length(net->beacon) >= 36) {
    ap = net80211_security_find_rsn_ie(static_cast<const uint8_t*>(net->beacon->data) + 36,
                                       net->beacon->tail, &is_rsn, &ie_end);
  }
  if (!ap) return WPA_ENOENT;
  size_t len = static_cast<size_t>(ie_end - ap);
  // A private copy, since message 3 is compared with it later; wpa_end_handshake frees it.
  ctx->ap_rsn_ie = static_cast<uint8_t*>(heap_malloc(len));
  if (!ctx->ap_rsn_ie) return WPA_ENOMEM;
  memcpy(ctx->ap_rsn_ie, ap, len);
  ctx->ap_rsn_ie_len = static_cast<uint32_t>(len);
  ctx->ap_rsn_is_rsn = is_rsn ? 1 : 0;
  ctx->crypt = net->crypto;
  ctx->gcrypt = NET80211_CRYPT_UNKNOWN;
  // Linked last, so a context whose start failed is never found by a received frame or by
  // wpa_end_handshake, and its caller has to wipe it.
  list_insert_before(&ctx->list, &wpa_contexts);
  return 0;
}

void wpa_end_handshake(net80211_device* dev) {
  // The safe form of the loop is needed because the entry's links are removed and wiped inside the
  // body.
  list_for_each_entry_safe(ctx, tmp, &wpa_contexts, wpa_context, list) {
    if (ctx->dev != dev) continue;
    heap_free(ctx->ap_rsn_ie);
    ctx->ap_rsn_ie = nullptr;
    list_del(&ctx->list);
    // Comes last, as it also destroys the element pointer and the list links used just above. The
    // context's memory itself is not freed here.
    crypto_wipe(ctx, sizeof(*ctx));
  }
}

// Only resets the list head; contexts still linked are neither wiped nor freed.
void wpa_reset_for_test() { list_init(&wpa_contexts); }

EAPOL_HANDLER(wpa_key_handler, ZT_EAPOL_KEY, EAPOL_TYPE_KEY, wpa_receive_key_frame);

}  // namespace zuvo
