/*
 * Protects 802.11 data frames with AES in CCM mode and handles the encrypted data and MIC of key
 * frames. Both directions build a nonce and authenticated data from the frame header and a packet
 * number, then use them for a CBC-MAC and for counter mode. Sending computes the MIC and then
 * encrypts; receiving decrypts and then checks. Both return a new buffer, or null on failure, and
 * do not free the input. The key and the two packet counters live in the cipher's private state,
 * so init must run first.
 */
#include "wireless/ccmp.h"

#include "core/byteorder.h"
#include "core/crypto/aes_wrap.h"
#include "core/crypto/crypto_util.h"
#include "core/crypto/digest.h"
#include "core/crypto/hmac.h"
#include "core/lib/string.h"
#include "core/table_order.h"

namespace zuvo {

namespace {

constexpr int32_t CCMP_EINVAL_KEY = error(ZEINVAL, MC_NET, CCMP_MODULE, 1);
constexpr int32_t CCMP_EINVAL_KEYDATA = error(ZEINVAL, MC_NET, CCMP_MODULE, 2);
constexpr int32_t CCMP_EINVAL_UNWRAP = error(ZEINVAL, MC_NET, CCMP_MODULE, 3);
// Packet numbers are 48 bits, the six bytes a frame carries.
constexpr uint64_t PN_MASK = 0xffffffffffffULL;

// The table entry has no private memory, so `priv` must point at priv_len bytes before any cipher
// function runs.
ccmp_state* state_of(net80211_frame_cipher* crypto) { return static_cast<ccmp_state*>(crypto->priv); }

// Nonce: priority 0, address 2, PN5..PN0.
void make_nonce(const uint8_t* hdr, uint64_t pn, uint8_t* nonce) {
  nonce[0] = 0;
  memcpy(nonce + 1, hdr + 10, 6);
  // High byte first, the reverse of the frame's order: 0x010203040506 is written 01 02 03 04 05
  // 06.
  for (int i = 0; i < 6; i++) nonce[7 + i] = static_cast<uint8_t>(pn >> (8 * (5 - i)));
}

// AAD (22 bytes): masked frame control, addresses 1-3, fragment number.
void make_aad(const uint8_t* hdr, uint8_t* aad) {
  uint16_t fc = load_le16(hdr);
  // These bits may differ when a frame is sent again, so they are left out; otherwise the two ends
  // would compute different MICs.
  fc &= static_cast<uint16_t>(~(0x0070 | IEEE80211_FC_RETRY | IEEE80211_FC_PWR_MGMT | IEEE80211_FC_MORE_DATA));
  fc |= IEEE80211_FC_PROTECTED;
  store_le16(aad, fc);
  memcpy(aad + 2, hdr + 4, 18);
  // Keeps the fragment number and drops the sequence number: 0x1234 becomes 0x0004.
  store_le16(aad + 20, static_cast<uint16_t>(load_le16(hdr + 22) & 0x000f));
}

void xor_block(uint8_t* x, const uint8_t* y, size_t n) {
  for (size_t i = 0; i < n; i++) x[i] ^= y[i];
}

// CBC-MAC over B0, the length-prefixed AAD and the clear data.
void compute_mic(aes_context* aes, const uint8_t* nonce, const uint8_t* aad, const uint8_t* data,
                 size_t len, uint8_t* mic) {
  uint8_t x[16], b[16];
  b[0] = 0x59;
  memcpy(b + 1, nonce, 13);
  // The length has only two bytes here, which is why both callers refuse more than 0xffff bytes of
  // data.
  store_be16(b + 14, static_cast<uint16_t>(len));
  aes_encrypt(aes, b, x, 16);

  memset(b, 0, 16);
  // Two length bytes and 14 bytes of AAD fill one block; the other 8 go into a second, padded with
  // zeroes.
  store_be16(b, 22);
  memcpy(b + 2, aad, 14);
  xor_block(x, b, 16);
  aes_encrypt(aes, x, x, 16);
  memset(b, 0, 16);
  memcpy(b, aad + 14, 8);
  xor_block(x, b, 16);
  aes_encrypt(aes, x, x, 16);

  for (size_t off = 0; off < len; off += 16) {
    size_t n = len - off < 16 ? len - off : 16;
    // A short last block changes only its first n bytes, which equals zero padding: 20 bytes make
    // blocks of 16 and 4.
    xor_block(x, data + off, n);
    aes_encrypt(aes, x, x, 16);
  }
  memcpy(mic, x, CCMP_MIC_LEN);
  crypto_wipe(x, sizeof(x));
}

// Counter mode: the data with counters 1, 2, ...; the MIC with counter 0.
void ctr_crypt(aes_context* aes, const uint8_t* nonce, const uint8_t* src, uint8_t* dst, size_t len,
               uint8_t* mic) {
  uint8_t a[16], s[16];
  a[0] = 0x01;
  memcpy(a + 1, nonce, 13);
  // Starts at 1 because counter 0 is kept for the MIC. 0xffff bytes need 4096 blocks, so the
  // counter cannot wrap.
  uint16_t i = 1;
  for (size_t off = 0; off < len; off += 16, i++) {
    size_t n = len - off < 16 ? len - off : 16;
    store_be16(a + 14, i);
    aes_encrypt(aes, a, s, 16);
    for (size_t k = 0; k < n; k++) dst[off + k] = src[off + k] ^ s[k];
  }
  store_be16(a + 14, 0);
  aes_encrypt(aes, a, s, 16);
  // XOR works both ways, so this encrypts the MIC when sending and recovers it when receiving.
  xor_block(mic, s, CCMP_MIC_LEN);
  crypto_wipe(s, sizeof(s));
}

int ccmp_init(net80211_frame_cipher* crypto, const void* key, int keylen, const void* rsc) {
  ccmp_state* st = state_of(crypto);
  if (keylen != 16) return CCMP_EINVAL_KEY;
  if (rsc) {
    const uint8_t* r = static_cast<const uint8_t*>(rsc);
    uint64_t pn = 0;
    // The lowest byte comes first, so the loop runs from the top: 01 02 and four zeroes give
    // 0x0201.
    for (int i = 5; i >= 0; i--) pn = pn << 8 | r[i];
    st->rx_pn = pn;
  }
  st->tx_pn = 0;
  return aes_set_key(&st->aes, key, 16);
}

io_buffer* ccmp_encrypt(net80211_frame_cipher* crypto, io_buffer* iob) {
  ccmp_state* st = state_of(crypto);
  size_t len = io_buffer_length(iob);
  if (len < IEEE80211_HDR_LEN) return nullptr;
  size_t datalen = len - IEEE80211_HDR_LEN;
  if (datalen > 0xffff) return nullptr;
  io_buffer* out = io_buffer_alloc(len + CCMP_HEADER_LEN + CCMP_MIC_LEN);
  if (!out) return nullptr;

  // Taken after the allocation, so a failed one uses up no number. Two frames with one number
  // under the same key would share their key stream.
  uint64_t pn = (st->tx_pn + 1) & PN_MASK;
  st->tx_pn = pn;
  const uint8_t* in = static_cast<const uint8_t*>(iob->data);
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_put(out, IEEE80211_HDR_LEN));
  memcpy(hdr, in, IEEE80211_HDR_LEN);
  store_le16(hdr, static_cast<uint16_t>(load_le16(hdr) | IEEE80211_FC_PROTECTED));
  uint8_t* ch = static_cast<uint8_t*>(io_buffer_put(out, CCMP_HEADER_LEN));
  ch[0] = static_cast<uint8_t>(pn);
  ch[1] = static_cast<uint8_t>(pn >> 8);
  ch[2] = 0;
  ch[3] = 0x20;
  // Bytes 0 and 1 hold the low 16 bits and bytes 4 to 7 the rest, low byte first.
  for (int i = 0; i < 4; i++) ch[4 + i] = static_cast<uint8_t>(pn >> (16 + 8 * i));

  uint8_t nonce[13], aad[22], mic[CCMP_MIC_LEN];
  make_nonce(hdr, pn, nonce);
  make_aad(hdr, aad);
  const uint8_t* clear = in + IEEE80211_HDR_LEN;
  // The MIC covers the clear data, so it is computed before ctr_crypt encrypts it along with the
  // data.
  compute_mic(&st->aes, nonce, aad, clear, datalen, mic);
  uint8_t* dst = static_cast<uint8_t*>(io_buffer_put(out, datalen));
  ctr_crypt(&st->aes, nonce, clear, dst, datalen, mic);
  memcpy(io_buffer_put(out, CCMP_MIC_LEN), mic, CCMP_MIC_LEN);
  return out;
}

io_buffer* ccmp_decrypt(net80211_frame_cipher* crypto, io_buffer* iob) {
  ccmp_state* st = state_of(crypto);
  size_t len = io_buffer_length(iob);
  if (len < IEEE80211_HDR_LEN + CCMP_HEADER_LEN + CCMP_MIC_LEN) return nullptr;
  size_t datalen = len - IEEE80211_HDR_LEN - CCMP_HEADER_LEN - CCMP_MIC_LEN;
  if (datalen > 0xffff) return nullptr;
  const uint8_t* in = static_cast<const uint8_t*>(iob->data);
  const uint8_t* ch = in + IEEE80211_HDR_LEN;
  uint64_t pn = static_cast<uint64_t>(ch[0]) | static_cast<uint64_t>(ch[1]) << 8;
  for (int i = 0; i < 4; i++) pn |= static_cast<uint64_t>(ch[4 + i]) << (16 + 8 * i);
  // The number must exceed that of the last accepted frame, so a repeated frame is dropped before
  // any decryption.
  if (pn <= st->rx_pn) return nullptr;

  io_buffer* out = io_buffer_alloc(len - CCMP_HEADER_LEN - CCMP_MIC_LEN);
  if (!out) return nullptr;
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_put(out, IEEE80211_HDR_LEN));
  memcpy(hdr, in, IEEE80211_HDR_LEN);
  store_le16(hdr, static_cast<uint16_t>(load_le16(hdr) & ~IEEE80211_FC_PROTECTED));

  uint8_t nonce[13], aad[22], rx_mic[CCMP_MIC_LEN], mic[CCMP_MIC_LEN];
  make_nonce(in, pn, nonce);
  make_aad(in, aad);
  memcpy(rx_mic, in + len - CCMP_MIC_LEN, CCMP_MIC_LEN);
  uint8_t* dst = static_cast<uint8_t*>(io_buffer_put(out, datalen));
  // The received MIC is decrypted in a local copy, leaving the input frame unchanged.
  ctr_crypt(&st->aes, nonce, ch + CCMP_HEADER_LEN, dst, datalen, rx_mic);
  compute_mic(&st->aes, nonce, aad, dst, datalen, mic);
  if (memcmp(mic, rx_mic, CCMP_MIC_LEN) != 0) {
    // Data that failed the check must not stay behind in freed memory.
    crypto_wipe(dst, datalen);
    io_buffer_free(out);
    return nullptr;
  }
  // Advanced only once the MIC matches; otherwise a corrupt frame with a high number would shut
  // out the good ones after it.
  st->rx_pn = pn;
  return out;
}

}  // namespace

const net80211_frame_cipher ccmp_cipher = {
    .algorithm = NET80211_CRYPT_CCMP,
    .init = ccmp_init,
    .encrypt = ccmp_encrypt,
    .decrypt = ccmp_decrypt,
    .priv_len = sizeof(ccmp_state),
    .priv = nullptr,
};
ZT_ENTRY(net80211_crypto_table, ZT_CRYPT_80211_CCMP, ccmp_cipher);

int ccmp_key_data_decrypt(const void* kek, const void*, void* data, int* length) {
  // Wrapped data is whole 8-byte units, one of them the check value: 40 bytes give n = 4 and leave
  // 32. The unwrap is done in place, and the length is unchanged on failure.
  if (*length < 16 || *length % 8 != 0) return CCMP_EINVAL_KEYDATA;
  size_t n = static_cast<size_t>(*length) / 8 - 1;
  if (aes_key_unwrap(kek, data, data, n) != 0) return CCMP_EINVAL_UNWRAP;
  *length -= 8;
  return 0;
}

void ccmp_key_frame_mic(const void* kck, const void* message, size_t length, void* mic) {
  uint8_t full[SHA1_DIGEST_SIZE];
  hmac_once(&sha1_algorithm, kck, 16, message, length, full);
  // The first 16 of SHA-1's 20 bytes are used. They are copied after hashing ends, so `mic` may
  // lie inside the message.
  memcpy(mic, full, 16);
  crypto_wipe(full, sizeof(full));
}

}  // namespace zuvo
