/*
 * Seals and opens 802.11 data frames with ARC4 under a per-frame IV and a CRC-32 check value. Both
 * directions build a new buffer, leave the input buffer with the caller and go through wep_crypt,
 * which joins the IV and the secret into one key. That key area and the ARC4 state lie in the
 * shared wep_state, so init must run first and two frames must not be processed on one state at
 * once. A null result means the frame was too short, memory ran out or, on receive, the check
 * value did not match.
 */
#include "wireless/wep.h"

#include "core/byteorder.h"
#include "core/crypto/crypto_util.h"
#include "core/lib/crc32.h"
#include "core/lib/string.h"
#include "core/random.h"
#include "core/table_order.h"

namespace zuvo {

namespace {

wep_state* state_of(net80211_frame_cipher* crypto) { return static_cast<wep_state*>(crypto->priv); }

int wep_init(net80211_frame_cipher* crypto, const void* key, int keylen, const void*) {
  wep_state* st = state_of(crypto);
  size_t n = keylen < 0 ? 0 : static_cast<size_t>(keylen);
  // A negative length counts as zero and a longer key is cut to 16 bytes, so the copy stays behind
  // the three IV bytes and inside the array.
  if (n > WEP_MAX_KEY) n = WEP_MAX_KEY;
  crypto_wipe(st->key, sizeof(st->key));
  memcpy(st->key + 3, key, n);
  st->keylen = static_cast<uint32_t>(n);
  return 0;
}

// Keys ARC4 with the IV and the secret and transforms `length` bytes.
void wep_crypt(wep_state* st, const uint8_t* iv, const uint8_t* src, uint8_t* dst, size_t length) {
  memcpy(st->key, iv, 3);
  // With a 5-byte secret the ARC4 key is 8 bytes: 3 of IV, then 5 of secret.
  arc4_set_key(&st->arc4, st->key, 3 + st->keylen);
  arc4_crypt(&st->arc4, src, dst, length);
  crypto_wipe(&st->arc4, sizeof(st->arc4));
}

io_buffer* wep_encrypt(net80211_frame_cipher* crypto, io_buffer* iob) {
  wep_state* st = state_of(crypto);
  size_t len = io_buffer_length(iob);
  if (len < IEEE80211_HDR_LEN) return nullptr;
  size_t datalen = len - IEEE80211_HDR_LEN;
  io_buffer* out = io_buffer_alloc(len + WEP_IV_LEN + WEP_ICV_LEN);
  if (!out) return nullptr;
  const uint8_t* in = static_cast<const uint8_t*>(iob->data);
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_put(out, IEEE80211_HDR_LEN));
  memcpy(hdr, in, IEEE80211_HDR_LEN);
  store_le16(hdr, static_cast<uint16_t>(load_le16(hdr) | IEEE80211_FC_PROTECTED));
  uint8_t* ivp = static_cast<uint8_t*>(io_buffer_put(out, WEP_IV_LEN));
  uint32_t iv = static_cast<uint32_t>(random()) & 0xffffff;
  ivp[0] = static_cast<uint8_t>(iv);
  ivp[1] = static_cast<uint8_t>(iv >> 8);
  ivp[2] = static_cast<uint8_t>(iv >> 16);
  ivp[3] = 0;
  uint8_t* body = static_cast<uint8_t*>(io_buffer_put(out, datalen + WEP_ICV_LEN));
  memcpy(body, in + IEEE80211_HDR_LEN, datalen);
  // The check value covers the plaintext, so it must be stored before the body is encrypted in
  // place, and it is encrypted along with the data.
  store_le32(body + datalen, ~crc32_reflected(0xffffffff, body, datalen));
  wep_crypt(st, ivp, body, body, datalen + WEP_ICV_LEN);
  return out;
}

io_buffer* wep_decrypt(net80211_frame_cipher* crypto, io_buffer* iob) {
  wep_state* st = state_of(crypto);
  size_t len = io_buffer_length(iob);
  if (len < IEEE80211_HDR_LEN + WEP_IV_LEN + WEP_ICV_LEN) return nullptr;
  size_t datalen = len - IEEE80211_HDR_LEN - WEP_IV_LEN - WEP_ICV_LEN;
  // The output loses the IV but keeps room for the check value, which is decrypted behind the
  // data, compared and then cut off.
  io_buffer* out = io_buffer_alloc(len - WEP_IV_LEN);
  if (!out) return nullptr;
  const uint8_t* in = static_cast<const uint8_t*>(iob->data);
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_put(out, IEEE80211_HDR_LEN));
  memcpy(hdr, in, IEEE80211_HDR_LEN);
  store_le16(hdr, static_cast<uint16_t>(load_le16(hdr) & ~IEEE80211_FC_PROTECTED));
  uint8_t* body = static_cast<uint8_t*>(io_buffer_put(out, datalen + WEP_ICV_LEN));
  wep_crypt(st, in + IEEE80211_HDR_LEN, in + IEEE80211_HDR_LEN + WEP_IV_LEN, body, datalen + WEP_ICV_LEN);
  if (load_le32(body + datalen) != ~crc32_reflected(0xffffffff, body, datalen)) {
    // Plaintext that failed the check is wiped before its buffer is released.
    crypto_wipe(body, datalen + WEP_ICV_LEN);
    io_buffer_free(out);
    return nullptr;
  }
  io_buffer_unput(out, WEP_ICV_LEN);
  return out;
}

}  // namespace

const net80211_frame_cipher wep_cipher = {
    .algorithm = NET80211_CRYPT_WEP,
    .init = wep_init,
    .encrypt = wep_encrypt,
    .decrypt = wep_decrypt,
    .priv_len = sizeof(wep_state),
    .priv = nullptr,
};
ZT_ENTRY(net80211_crypto_table, ZT_CRYPT_80211_WEP, wep_cipher);

}  // namespace zuvo
