/*
 * Encrypts and decrypts 802.11 frames with TKIP, and protects key frames with ARC4 and HMAC-MD5.
 * For each frame a 48-bit counter, held as iv32 and iv16, is mixed with the temporal key and
 * transmitter address in two phases into a fresh ARC4 key; the first phase is cached per direction
 * because it does not depend on iv16. The payload is followed by a Michael MIC and a CRC, and all
 * three are encrypted together. Init must run first, since it loads the keys and resets the
 * counters and caches in the private state that both directions use.
 */
#include "wireless/tkip.h"

#include "core/byteorder.h"
#include "core/crypto/arc4.h"
#include "core/crypto/crypto_util.h"
#include "core/crypto/digest.h"
#include "core/crypto/hmac.h"
#include "core/lib/crc32.h"
#include "core/lib/string.h"
#include "core/table_order.h"

namespace zuvo {

namespace {

constexpr int32_t TKIP_EINVAL_KEY = error(ZEINVAL, MC_NET, TKIP_MODULE, 1);

// The key-mixing S-box of the standard.
constexpr uint16_t sbox[256] = {
    0xc6a5, 0xf884, 0xee99, 0xf68d, 0xff0d, 0xd6bd, 0xdeb1, 0x9154,
    0x6050, 0x0203, 0xcea9, 0x567d, 0xe719, 0xb562, 0x4de6, 0xec9a,
    0x8f45, 0x1f9d, 0x8940, 0xfa87, 0xef15, 0xb2eb, 0x8ec9, 0xfb0b,
    0x41ec, 0xb367, 0x5ffd, 0x45ea, 0x23bf, 0x53f7, 0xe496, 0x9b5b,
    0x75c2, 0xe11c, 0x3dae, 0x4c6a, 0x6c5a, 0x7e41, 0xf502, 0x834f,
    0x685c, 0x51f4, 0xd134, 0xf908, 0xe293, 0xab73, 0x6253, 0x2a3f,
    0x080c, 0x9552, 0x4665, 0x9d5e, 0x3028, 0x37a1, 0x0a0f, 0x2fb5,
    0x0e09, 0x2436, 0x1b9b, 0xdf3d, 0xcd26, 0x4e69, 0x7fcd, 0xea9f,
    0x121b, 0x1d9e, 0x5874, 0x342e, 0x362d, 0xdcb2, 0xb4ee, 0x5bfb,
    0xa4f6, 0x764d, 0xb761, 0x7dce, 0x527b, 0xdd3e, 0x5e71, 0x1397,
    0xa6f5, 0xb968, 0x0000, 0xc12c, 0x4060, 0xe31f, 0x79c8, 0xb6ed,
    0xd4be, 0x8d46, 0x67d9, 0x724b, 0x94de, 0x98d4, 0xb0e8, 0x854a,
    0xbb6b, 0xc52a, 0x4fe5, 0xed16, 0x86c5, 0x9ad7, 0x6655, 0x1194,
    0x8acf, 0xe910, 0x0406, 0xfe81, 0xa0f0, 0x7844, 0x25ba, 0x4be3,
    0xa2f3, 0x5dfe, 0x80c0, 0x058a, 0x3fad, 0x21bc, 0x7048, 0xf104,
    0x63df, 0x77c1, 0xaf75, 0x4263, 0x2030, 0xe51a, 0xfd0e, 0xbf6d,
    0x814c, 0x1814, 0x2635, 0xc32f, 0xbee1, 0x35a2, 0x88cc, 0x2e39,
    0x9357, 0x55f2, 0xfc82, 0x7a47, 0xc8ac, 0xbae7, 0x322b, 0xe695,
    0xc0a0, 0x1998, 0x9ed1, 0xa37f, 0x4466, 0x547e, 0x3bab, 0x0b83,
    0x8cca, 0xc729, 0x6bd3, 0x283c, 0xa779, 0xbce2, 0x161d, 0xad76,
    0xdb3b, 0x6456, 0x744e, 0x141e, 0x92db, 0x0c0a, 0x486c, 0xb8e4,
    0x9f5d, 0xbd6e, 0x43ef, 0xc4a6, 0x39a8, 0x31a4, 0xd337, 0xf28b,
    0xd532, 0x8b43, 0x6e59, 0xdab7, 0x018c, 0xb164, 0x9cd2, 0x49e0,
    0xd8b4, 0xacfa, 0xf307, 0xcf25, 0xcaaf, 0xf48e, 0x47e9, 0x1018,
    0x6fd5, 0xf088, 0x4a6f, 0x5c72, 0x3824, 0x57f1, 0x73c7, 0x9751,
    0xcb23, 0xa17c, 0xe89c, 0x3e21, 0x96dd, 0x61dc, 0x0d86, 0x0f85,
    0xe090, 0x7c42, 0x71c4, 0xccaa, 0x90d8, 0x0605, 0xf701, 0x1c12,
    0xc2a3, 0x6a5f, 0xaef9, 0x69d0, 0x1791, 0x9958, 0x3a27, 0x27b9,
    0xd938, 0xeb13, 0x2bb3, 0x2233, 0xd2bb, 0xa970, 0x0789, 0x33a7,
    0x2db6, 0x3c22, 0x1592, 0xc920, 0x8749, 0xaaff, 0x5078, 0xa57a,
    0x038f, 0x59f8, 0x0980, 0x1a17, 0x65da, 0xd731, 0x84c6, 0xd0b8,
    0x82c3, 0x29b0, 0x5a77, 0x1e11, 0x7bcb, 0xa8fc, 0x6dd6, 0x2c3a,
};

// One table serves both bytes: the low byte's entry is used as it is, the high byte's with its two
// bytes swapped.
inline uint16_t S(uint16_t v) { return sbox[v & 0xff] ^ swap16(sbox[v >> 8]); }
inline uint16_t mk16(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>(hi << 8 | lo); }
inline uint16_t rotr1(uint16_t v) { return static_cast<uint16_t>(v >> 1 | v << 15); }

tkip_state* state_of(net80211_frame_cipher* crypto) { return static_cast<tkip_state*>(crypto->priv); }

void michael_block(uint32_t& l, uint32_t& r) {
  r ^= crypto_rol32(l, 17);
  l += r;
  // Swaps the two bytes inside each 16-bit half: 0x11223344 becomes 0x22114433.
  r ^= ((l & 0xff00ff00) >> 8) | ((l & 0x00ff00ff) << 8);
  l += r;
  r ^= crypto_rol32(l, 3);
  l += r;
  r ^= crypto_ror32(l, 2);
  l += r;
}

// CRC-32 ICV over data then MIC.
uint32_t icv_of(const uint8_t* data, size_t length, const uint8_t* mic) {
  // The raw result of the first pass seeds the second, so both ranges count as one stream; the
  // complement is applied once, at the end.
  uint32_t crc = crc32_reflected(0xffffffff, data, length);
  return ~crc32_reflected(crc, mic, TKIP_MIC_LEN);
}

void michael_frame(const uint8_t* key, const uint8_t* da, const uint8_t* sa, const uint8_t* data,
                   size_t length, uint8_t* mic) {
  // Michael's header block is destination, source and four bytes that stay zero here.
  uint8_t hdr[16] = {};
  memcpy(hdr, da, 6);
  memcpy(hdr + 6, sa, 6);
  tkip_michael(key, hdr, data, length, mic);
}

// Phase-1 key for a transmitter and IV32, reusing the direction's cache.
const uint16_t* phase1(tkip_state* st, tkip_direction* dir, const uint8_t* ta, uint32_t iv32,
                       uint16_t* scratch) {
  // A hit needs the same transmitter and the same iv32. On a miss the key goes to scratch, not to
  // the cache, because the frame has not been verified yet; the caller tells the cases apart by
  // the returned pointer.
  if (dir->ttak_valid && memcmp(dir->ta, ta, 6) == 0 && dir->iv32 == iv32) return dir->ttak;
  tkip_mix_phase1(st->tk, ta, iv32, scratch);
  return scratch;
}

int tkip_init(net80211_frame_cipher* crypto, const void* key, int keylen, const void* rsc) {
  tkip_state* st = state_of(crypto);
  // The key is 16 bytes of temporal key, then 8 of receive and 8 of transmit MIC key. The length
  // is checked before the state is cleared, so a wrong length leaves the old keys in place.
  if (keylen != 32) return TKIP_EINVAL_KEY;
  const uint8_t* k = static_cast<const uint8_t*>(key);
  memset(st, 0, sizeof(*st));
  memcpy(st->tk, k, 16);
  memcpy(st->rx_mic_key, k + 16, 8);
  memcpy(st->tx_mic_key, k + 24, 8);
  // The counter is six bytes, the low 16 bits first. Received frames must then exceed it; without
  // one the receive counter starts at zero.
  if (rsc) {
    const uint8_t* r = static_cast<const uint8_t*>(rsc);
    st->rx.iv16 = load_le16(r);
    st->rx.iv32 = load_le32(r + 2);
  }
  return 0;
}

io_buffer* tkip_encrypt(net80211_frame_cipher* crypto, io_buffer* iob) {
  tkip_state* st = state_of(crypto);
  size_t len = io_buffer_length(iob);
  if (len < IEEE80211_HDR_LEN) return nullptr;
  size_t datalen = len - IEEE80211_HDR_LEN;
  io_buffer* out = io_buffer_alloc(len + TKIP_HEADER_LEN + TKIP_MIC_LEN + TKIP_ICV_LEN);
  if (!out) return nullptr;
  const uint8_t* in = static_cast<const uint8_t*>(iob->data);

  // Counting up before use gives the first frame after init the value 1. When iv16 wraps from
  // 0xffff to 0, the carry changes iv32, on which the cached phase-1 key depends, so that key is
  // dropped. The early returns above use up no counter value.
  st->tx.iv16++;
  if (st->tx.iv16 == 0) {
    st->tx.iv32++;
    st->tx.ttak_valid = 0;
  }
  const uint8_t* ta = in + 10;
  // iv32 needs no comparison here because the carry above already clears ttak_valid.
  if (!st->tx.ttak_valid || memcmp(st->tx.ta, ta, 6) != 0) {
    tkip_mix_phase1(st->tk, ta, st->tx.iv32, st->tx.ttak);
    memcpy(st->tx.ta, ta, 6);
    st->tx.ttak_valid = 1;
  }
  uint8_t rc4key[16];
  tkip_mix_phase2(st->tx.ttak, st->tk, st->tx.iv16, rc4key);

  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_put(out, IEEE80211_HDR_LEN));
  memcpy(hdr, in, IEEE80211_HDR_LEN);
  store_le16(hdr, static_cast<uint16_t>(load_le16(hdr) | IEEE80211_FC_PROTECTED));
  uint8_t* th = static_cast<uint8_t*>(io_buffer_put(out, TKIP_HEADER_LEN));
  // The first three ARC4 key bytes travel in clear; the receiver rebuilds iv16 from the first and
  // third.
  memcpy(th, rc4key, 3);
  th[3] = 0x20;
  store_le32(th + 4, st->tx.iv32);

  uint8_t* body = static_cast<uint8_t*>(io_buffer_put(out, datalen + TKIP_MIC_LEN + TKIP_ICV_LEN));
  const uint8_t* clear = in + IEEE80211_HDR_LEN;
  memcpy(body, clear, datalen);
  // The order matters: the MIC must be in place before the CRC covers it, and both before
  // everything is encrypted in place. For sending, the destination is read at offset 16 and the
  // source at offset 10.
  michael_frame(st->tx_mic_key, in + 16, in + 10, clear, datalen, body + datalen);
  store_le32(body + datalen + TKIP_MIC_LEN, icv_of(clear, datalen, body + datalen));
  arc4_crypt_after_discard(rc4key, 16, 0, body, body, datalen + TKIP_MIC_LEN + TKIP_ICV_LEN);
  crypto_wipe(rc4key, sizeof(rc4key));
  return out;
}

io_buffer* tkip_decrypt(net80211_frame_cipher* crypto, io_buffer* iob) {
  tkip_state* st = state_of(crypto);
  size_t len = io_buffer_length(iob);
  constexpr size_t overhead = TKIP_HEADER_LEN + TKIP_MIC_LEN + TKIP_ICV_LEN;
  // This minimum also keeps the subtraction for datalen from wrapping below zero; a frame with no
  // payload passes.
  if (len < IEEE80211_HDR_LEN + overhead) return nullptr;
  size_t datalen = len - IEEE80211_HDR_LEN - overhead;
  const uint8_t* in = static_cast<const uint8_t*>(iob->data);
  const uint8_t* th = in + IEEE80211_HDR_LEN;
  uint16_t iv16 = static_cast<uint16_t>(th[0] << 8 | th[2]);
  uint32_t iv32 = load_le32(th + 4);
  // The counter must strictly rise. After iv32 5 and iv16 10, a frame with 5/10 is dropped as a
  // replay, while 5/11 and 6/0 go on.
  if (iv32 < st->rx.iv32 || (iv32 == st->rx.iv32 && iv16 <= st->rx.iv16)) return nullptr;

  // The output has no TKIP header; MIC and CRC are still needed for checking and are cut off at
  // the end.
  io_buffer* out = io_buffer_alloc(len - TKIP_HEADER_LEN);
  if (!out) return nullptr;
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_put(out, IEEE80211_HDR_LEN));
  memcpy(hdr, in, IEEE80211_HDR_LEN);
  store_le16(hdr, static_cast<uint16_t>(load_le16(hdr) & ~IEEE80211_FC_PROTECTED));

  const uint8_t* ta = in + 10;
  uint16_t scratch[5];
  const uint16_t* ttak = phase1(st, &st->rx, ta, iv32, scratch);
  uint8_t rc4key[16];
  tkip_mix_phase2(ttak, st->tk, iv16, rc4key);
  uint8_t* body = static_cast<uint8_t*>(io_buffer_put(out, datalen + TKIP_MIC_LEN + TKIP_ICV_LEN));
  arc4_crypt_after_discard(rc4key, 16, 0, th + TKIP_HEADER_LEN, body, datalen + TKIP_MIC_LEN + TKIP_ICV_LEN);
  crypto_wipe(rc4key, sizeof(rc4key));

  uint8_t mic[TKIP_MIC_LEN];
  // The CRC is checked first, so the Michael pass runs only on frames that decrypted consistently.
  // On receive the destination is at offset 4 and the source at offset 16.
  bool ok = load_le32(body + datalen + TKIP_MIC_LEN) == icv_of(body, datalen, body + datalen);
  if (ok) {
    michael_frame(st->rx_mic_key, in + 4, in + 16, body, datalen, mic);
    ok = memcmp(mic, body + datalen, TKIP_MIC_LEN) == 0;
  }
  if (!ok) {
    // Unverified plaintext is wiped before the buffer goes back, and neither the counter nor the
    // cache has changed.
    crypto_wipe(body, datalen + TKIP_MIC_LEN + TKIP_ICV_LEN);
    crypto_wipe(scratch, sizeof(scratch));
    io_buffer_free(out);
    return nullptr;
  }
  // Only a verified frame may replace the cached phase-1 key. Its iv32 is stored just below, which
  // keeps the cache and the counter that phase1 compares in step.
  if (ttak == scratch) {
    memcpy(st->rx.ttak, scratch, sizeof(scratch));
    memcpy(st->rx.ta, ta, 6);
    st->rx.ttak_valid = 1;
    crypto_wipe(scratch, sizeof(scratch));
  }
  // Advancing the counter only now keeps a forged frame with a high counter from blocking later
  // genuine ones.
  st->rx.iv32 = iv32;
  st->rx.iv16 = iv16;
  io_buffer_unput(out, TKIP_MIC_LEN + TKIP_ICV_LEN);
  return out;
}

}  // namespace

void tkip_mix_phase1(const uint8_t* tk, const uint8_t* ta, uint32_t iv32, uint16_t* p) {
  p[0] = static_cast<uint16_t>(iv32);
  p[1] = static_cast<uint16_t>(iv32 >> 16);
  p[2] = mk16(ta[1], ta[0]);
  p[3] = mk16(ta[3], ta[2]);
  p[4] = mk16(ta[5], ta[4]);
  for (unsigned i = 0; i < 8; i++) {
    // j alternates between 0 and 2, so even and odd rounds use different 16-bit words of the
    // temporal key. Each step feeds on the word just changed, which makes the order of these lines
    // part of the result.
    unsigned j = 2 * (i & 1);
    p[0] = static_cast<uint16_t>(p[0] + S(p[4] ^ mk16(tk[1 + j], tk[0 + j])));
    p[1] = static_cast<uint16_t>(p[1] + S(p[0] ^ mk16(tk[5 + j], tk[4 + j])));
    p[2] = static_cast<uint16_t>(p[2] + S(p[1] ^ mk16(tk[9 + j], tk[8 + j])));
    p[3] = static_cast<uint16_t>(p[3] + S(p[2] ^ mk16(tk[13 + j], tk[12 + j])));
    p[4] = static_cast<uint16_t>(p[4] + S(p[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
  }
}

void tkip_mix_phase2(const uint16_t* ttak, const uint8_t* tk, uint16_t iv16, uint8_t* rc4key) {
  uint16_t p[6];
  for (int i = 0; i < 5; i++) p[i] = ttak[i];
  // Only here does iv16 enter the mixing, so one phase-1 key serves all iv16 values under the same
  // iv32.
  p[5] = static_cast<uint16_t>(ttak[4] + iv16);
  // (i + 5) % 6 is the preceding word, wrapping round: word 0 mixes in word 5, word 1 the new word
  // 0. The six steps use the first 12 key bytes, the two after them the last four.
  for (int i = 0; i < 6; i++)
    p[i] = static_cast<uint16_t>(p[i] + S(p[(i + 5) % 6] ^ mk16(tk[2 * i + 1], tk[2 * i])));
  p[0] = static_cast<uint16_t>(p[0] + rotr1(p[5] ^ mk16(tk[13], tk[12])));
  p[1] = static_cast<uint16_t>(p[1] + rotr1(p[0] ^ mk16(tk[15], tk[14])));
  for (int i = 2; i < 6; i++) p[i] = static_cast<uint16_t>(p[i] + rotr1(p[i - 1]));
  // The second byte repeats the first with bit 5 set and bit 7 cleared: iv16 0x1234 gives 0x12,
  // 0x32, 0x34.
  rc4key[0] = static_cast<uint8_t>(iv16 >> 8);
  rc4key[1] = static_cast<uint8_t>(((iv16 >> 8) | 0x20) & 0x7f);
  rc4key[2] = static_cast<uint8_t>(iv16);
  rc4key[3] = static_cast<uint8_t>((p[5] ^ mk16(tk[1], tk[0])) >> 1);
  for (int i = 0; i < 6; i++) store_le16(rc4key + 4 + 2 * i, p[i]);
  crypto_wipe(p, sizeof(p));
}

void tkip_michael(const uint8_t* key, const uint8_t* hdr, const uint8_t* data, size_t length,
                  uint8_t* mic) {
  uint32_t l = load_le32(key), r = load_le32(key + 4);
  // A null hdr leaves the header block out, so the MIC covers the data alone.
  if (hdr) {
    for (int i = 0; i < 16; i += 4) {
      l ^= load_le32(hdr + i);
      michael_block(l, r);
    }
  }
  // Rounds down to whole words: length 10 gives 8 here and a rest of 2, so the tail becomes two
  // data bytes, 0x5a and 0.
  size_t whole = length & ~static_cast<size_t>(3);
  for (size_t i = 0; i < whole; i += 4) {
    l ^= load_le32(data + i);
    michael_block(l, r);
  }
  // Tail: the remaining bytes, 0x5a, zeros; then one all-zero word.
  uint8_t tail[4] = {};
  size_t rest = length - whole;
  memcpy(tail, data + whole, rest);
  // rest is at most 3, so the marker fits; with no bytes left over it still forms a block of its
  // own.
  tail[rest] = 0x5a;
  l ^= load_le32(tail);
  michael_block(l, r);
  // XOR with a zero word changes nothing, so the final word needs only the mixing.
  michael_block(l, r);
  store_le32(mic, l);
  store_le32(mic + 4, r);
}

// priv stays null in this shared record; net80211_security_install gives each copy its own
// tkip_state of priv_len bytes.
const net80211_frame_cipher tkip_cipher = {
    .algorithm = NET80211_CRYPT_TKIP,
    .init = tkip_init,
    .encrypt = tkip_encrypt,
    .decrypt = tkip_decrypt,
    .priv_len = sizeof(tkip_state),
    .priv = nullptr,
};
ZT_ENTRY(net80211_crypto_table, ZT_CRYPT_80211_TKIP, tkip_cipher);

int tkip_key_data_decrypt(const void* kek, const void* iv, void* data, int* length) {
  uint8_t key[32];
  memcpy(key, iv, 16);
  memcpy(key + 16, kek, 16);
  // The 32-byte ARC4 key is the IV followed by the key-encryption key, and 256 bytes of keystream
  // are skipped first. The data is decrypted in place with its length unchanged, and nothing here
  // checks its integrity.
  arc4_crypt_after_discard(key, 32, 256, data, data, static_cast<size_t>(*length));
  crypto_wipe(key, sizeof(key));
  return 0;
}

void tkip_key_frame_mic(const void* kck, const void* message, size_t length, void* mic) {
  // HMAC-MD5 under a 16-byte key; mic must have room for the full 16-byte digest.
  hmac_once(&md5_algorithm, kck, 16, message, length, mic);
}

}  // namespace zuvo
