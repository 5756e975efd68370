// The fake access point's authenticators: IEEE 802.11 key handshakes and
// frame protection over OpenSSL, with test-only Michael, TKIP key mixing
// and CRC-32 from the standard's text.
#include "tests/host/fake_ap_wpa.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <cstdio>
#include <cstdlib>

namespace zuvo_test {

namespace apcrypto {

namespace {

uint16_t mk16(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>(hi << 8 | lo); }
uint16_t rotr1(uint16_t v) { return static_cast<uint16_t>(v >> 1 | v << 15); }
// n must be 1 to 31, since a shift by 32 is undefined; the callers use 3, 17 and 30.
uint32_t rol(uint32_t v, int n) { return v << n | v >> (32 - n); }
// The top byte is widened first because shifting a value of 0x80 or more by 24 would overflow a
// signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// GF(2^8) arithmetic of the AES field, for the TKIP S-box.
uint8_t xtime(uint8_t a) { return static_cast<uint8_t>(a << 1 ^ (a & 0x80 ? 0x1b : 0)); }
// Shift-and-add multiplication with XOR as the addition: 3 times 3 gives 3 ^ 6 = 5. xtime()
// doubles `a` for each bit of `b` and folds an overflow back into the byte.
uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}
// The AES S-box entry: multiplicative inverse, then the affine map.
uint8_t aes_sbox(uint8_t x) {
  uint8_t inv = 0;
  // Zero has no inverse and keeps 0, which yields 0x63. For x = 1 the inverse is 1, the rotations
  // XOR to 0x1f, and the result is 0x7c.
  if (x) {
    for (int c = 1; c < 256; c++) {
      if (gmul(x, static_cast<uint8_t>(c)) == 1) inv = static_cast<uint8_t>(c);
    }
  }
  uint8_t s = inv;
  for (int i = 1; i <= 4; i++) s ^= static_cast<uint8_t>(inv << i | inv >> (8 - i));
  return static_cast<uint8_t>(s ^ 0x63);
}
// The TKIP S-box: each entry is (2·s, 3·s) of the AES S-box value s.
struct tkip_sbox {
  uint16_t lo[256];
  tkip_sbox() {
    for (int i = 0; i < 256; i++) {
      uint8_t s = aes_sbox(static_cast<uint8_t>(i));
      // For i = 0 the AES value is 0x63, its double 0xc6 and its triple 0xa5, so the entry is
      // 0xc6a5.
      lo[i] = mk16(xtime(s), static_cast<uint8_t>(xtime(s) ^ s));
    }
  }
  uint16_t operator()(uint16_t v) const {
    // The high byte uses the same table with the entry's bytes swapped, so one table of 256 words
    // serves both halves.
    uint16_t hi = lo[v >> 8];
    return static_cast<uint16_t>(lo[v & 0xff] ^ static_cast<uint16_t>(hi << 8 | hi >> 8));
  }
};
const tkip_sbox& sbox() {
  // Built on first use and then kept, since the inverse search in aes_sbox() is slow to repeat for
  // each frame.
  static const tkip_sbox s;
  return s;
}

void michael_block(uint32_t& l, uint32_t& r) {
  r ^= rol(l, 17);
  l += r;
  // Swaps the bytes within each 16-bit half: 0x11223344 becomes 0x22114433.
  r ^= ((l & 0xff00ff00) >> 8) | ((l & 0x00ff00ff) << 8);
  l += r;
  r ^= rol(l, 3);
  l += r;
  r ^= rol(l, 30);
  l += r;
}

// The access point runs inside the system's calls: a failing library
// call ends the test program with its name.
void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "fake access point: %s failed\n", what);
  abort();
}

// RC4 lives in OpenSSL's legacy provider.
// Both stay loaded for the program's life.
void load_providers() {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so without
  // this line AES, SHA-1 and the rest could no longer be found.
  static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  check(legacy != nullptr, "OpenSSL legacy provider");
  check(standard != nullptr, "OpenSSL default provider");
}

// Derives the CCM nonce and the additional authenticated data from the header. Both directions
// call it, one with a clear frame and one with a protected frame, so the output must not depend on
// the Protected bit or on fields that a retransmission changes.
void ccm_nonce_aad(const bytes& frame, uint64_t pn, uint8_t nonce[13], uint8_t aad[22]) {
  nonce[0] = 0;   // priority 0, not a management frame
  memcpy(nonce + 1, &frame[10], 6);
  // The packet number goes in high byte first, the reverse of its order in the CCMP header: 0x0102
  // ends the nonce with 1, 2.
  for (int i = 0; i < 6; i++) nonce[7 + i] = static_cast<uint8_t>(pn >> (8 * (5 - i)));
  // Frame control without subtype bits 4-6, retry, power management and
  // more data, with the protected bit; addresses; fragment number only.
  aad[0] = static_cast<uint8_t>(frame[0] & 0x8f);
  aad[1] = static_cast<uint8_t>((frame[1] & 0xc7) | 0x40);
  memcpy(aad + 2, &frame[4], 18);
  // The sequence number is masked out and the fragment number stays, so the check does not cover
  // the sequence number.
  aad[20] = static_cast<uint8_t>(frame[22] & 0x0f);
  aad[21] = 0;
}

}  // namespace

bytes pbkdf2_sha1(const std::string& pass, const std::string& salt, int iterations, size_t len) {
  bytes out(len);
  check(PKCS5_PBKDF2_HMAC_SHA1(pass.data(), static_cast<int>(pass.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()),
                               static_cast<int>(salt.size()), iterations, static_cast<int>(len),
                               out.data()) == 1,
        "PBKDF2");
  return out;
}

bytes hmac(bool md5, const bytes& key, const uint8_t* data, size_t len) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(HMAC(md5 ? EVP_md5() : EVP_sha1(), key.data(), static_cast<int>(key.size()), data, len, out,
             &n) != nullptr,
        "HMAC");
  // The digest has 16 bytes for MD5 and 20 for SHA-1; the EAPOL code uses the first 16 of either.
  return bytes(out, out + n);
}

// Chains HMAC-SHA1 blocks over label, a zero byte, data and a counter until enough bytes exist.
// For 64 bytes it takes four 20-byte blocks and cuts the 80 bytes down to 64.
bytes prf(const bytes& key, const std::string& label, const bytes& data, size_t len) {
  bytes out;
  for (uint8_t i = 0; out.size() < len; i++) {
    bytes msg(label.begin(), label.end());
    msg.push_back(0);
    msg.insert(msg.end(), data.begin(), data.end());
    msg.push_back(i);
    bytes h = hmac(false, key, msg.data(), msg.size());
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(len);
  return out;
}

// Both ends must feed identical input, so addresses and nonces are sorted smaller first instead of
// by role. The 64 bytes split into the EAPOL MIC key (0 to 15), the EAPOL encryption key (16 to
// 31) and the data keys (32 to 63).
bytes pairwise_key(const bytes& pmk, const uint8_t aa[6], const uint8_t spa[6], const bytes& anonce,
                   const bytes& snonce) {
  bytes data;
  bool spa_first = memcmp(spa, aa, 6) < 0;
  const uint8_t* lo = spa_first ? spa : aa;
  const uint8_t* hi = spa_first ? aa : spa;
  data.insert(data.end(), lo, lo + 6);
  data.insert(data.end(), hi, hi + 6);
  bool snonce_first = snonce < anonce;
  const bytes& nlo = snonce_first ? snonce : anonce;
  const bytes& nhi = snonce_first ? anonce : snonce;
  data.insert(data.end(), nlo.begin(), nlo.end());
  data.insert(data.end(), nhi.begin(), nhi.end());
  return prf(pmk, "Pairwise key expansion", data, 64);
}

bytes aes_wrap(const bytes& kek, const bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // OpenSSL refuses key wrap ciphers through this interface unless the flag is set before
  // initialisation.
  EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // Wrapping adds 8 bytes, and the input length must be a multiple of 8; the caller pads the key
  // data for that.
  bytes out(plain.size() + 8);
  int n = 0, m = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  check(ok, "AES key wrap");
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// RC4 XORs a key stream over the data, so this one function both encrypts and decrypts. `discard`
// bytes of the key stream are thrown away first: 256 for the WPA group key message, 0 for TKIP and
// WEP frames.
bytes rc4(const bytes& key, size_t discard, const bytes& data) {
  load_providers();
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  check(rc4 != nullptr, "RC4");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bytes skip(discard), out(data.size());
  int n = 0;
  // The order matters: choose the cipher, set the key length, then give the key. Otherwise the
  // cipher would read its default key length, and keys here vary in size. Zero-length steps are
  // skipped.
  bool ok = EVP_EncryptInit_ex2(c, rc4, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(c, static_cast<int>(key.size())) == 1 &&
            EVP_EncryptInit_ex2(c, nullptr, key.data(), nullptr, nullptr) == 1 &&
            (discard == 0 ||
             EVP_EncryptUpdate(c, skip.data(), &n, skip.data(), static_cast<int>(discard)) == 1) &&
            (data.empty() ||
             EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1);
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(rc4);
  check(ok, "RC4");
  return out;
}

// Bitwise CRC-32, low bit first, starting from all ones and inverted at the end; empty input gives
// 0. TKIP and WEP use it as the ICV and store it low byte first.
uint32_t crc32(const uint8_t* data, size_t len) {
  uint32_t crc = 0xffffffff;
  for (size_t i = 0; i < len; i++) {
    crc ^= data[i];
    for (int b = 0; b < 8; b++) crc = crc & 1 ? crc >> 1 ^ 0xedb88320 : crc >> 1;
  }
  return ~crc;
}

void michael(const uint8_t key[8], const uint8_t* data, size_t len, uint8_t mic[8]) {
  // The message, 0x5a, and zeros up to a multiple of four with at least
  // four of them.
  bytes m(data, data + len);
  m.push_back(0x5a);
  // A 21-byte message becomes 22 with the 0x5a and 26 with four zeros, and the loop below fills it
  // to 28, or seven words.
  m.insert(m.end(), 4, 0);
  while (m.size() % 4) m.push_back(0);
  uint32_t l = le32(key), r = le32(key + 4);
  for (size_t i = 0; i < m.size(); i += 4) {
    l ^= le32(&m[i]);
    michael_block(l, r);
  }
  put_le32(mic, l);
  put_le32(mic + 4, r);
}

// Mixes the key with the transmitter address and the upper 32 bits of the packet counter. The
// result stays the same for 65536 consecutive frames; the low 16 bits enter in tkip_phase2(). It
// reads the first 16 bytes of `tk`.
void tkip_phase1(const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32, uint16_t p[5]) {
  const tkip_sbox& S = sbox();
  p[0] = static_cast<uint16_t>(iv32 & 0xffff);
  p[1] = static_cast<uint16_t>(iv32 >> 16);
  p[2] = mk16(ta[1], ta[0]);
  p[3] = mk16(ta[3], ta[2]);
  p[4] = mk16(ta[5], ta[4]);
  for (int i = 0; i < 8; i++) {
    // Alternates between 0 and 2, so even rounds use one half of the key words and odd rounds the
    // other half.
    int j = 2 * (i & 1);
    p[0] = static_cast<uint16_t>(p[0] + S(p[4] ^ mk16(tk[1 + j], tk[0 + j])));
    p[1] = static_cast<uint16_t>(p[1] + S(p[0] ^ mk16(tk[5 + j], tk[4 + j])));
    p[2] = static_cast<uint16_t>(p[2] + S(p[1] ^ mk16(tk[9 + j], tk[8 + j])));
    p[3] = static_cast<uint16_t>(p[3] + S(p[2] ^ mk16(tk[13 + j], tk[12 + j])));
    // The round number is added so that the eight rounds differ. Each line uses the value the
    // previous one has just changed, so the five steps cannot be reordered.
    p[4] = static_cast<uint16_t>(p[4] + S(p[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
  }
}

// Turns the phase 1 words and the low 16 counter bits into the 16-byte RC4 key of one frame. The
// steps run in sequence, each feeding the next, first through the S-box and then through
// rotations.
void tkip_phase2(const uint16_t ttak[5], const uint8_t tk[16], uint16_t iv16, uint8_t key[16]) {
  const tkip_sbox& S = sbox();
  uint16_t k[6] = {ttak[0], ttak[1], ttak[2], ttak[3], ttak[4],
                   static_cast<uint16_t>(ttak[4] + iv16)};
  k[0] = static_cast<uint16_t>(k[0] + S(k[5] ^ mk16(tk[1], tk[0])));
  k[1] = static_cast<uint16_t>(k[1] + S(k[0] ^ mk16(tk[3], tk[2])));
  k[2] = static_cast<uint16_t>(k[2] + S(k[1] ^ mk16(tk[5], tk[4])));
  k[3] = static_cast<uint16_t>(k[3] + S(k[2] ^ mk16(tk[7], tk[6])));
  k[4] = static_cast<uint16_t>(k[4] + S(k[3] ^ mk16(tk[9], tk[8])));
  k[5] = static_cast<uint16_t>(k[5] + S(k[4] ^ mk16(tk[11], tk[10])));
  k[0] = static_cast<uint16_t>(k[0] + rotr1(k[5] ^ mk16(tk[13], tk[12])));
  k[1] = static_cast<uint16_t>(k[1] + rotr1(k[0] ^ mk16(tk[15], tk[14])));
  k[2] = static_cast<uint16_t>(k[2] + rotr1(k[1]));
  k[3] = static_cast<uint16_t>(k[3] + rotr1(k[2]));
  k[4] = static_cast<uint16_t>(k[4] + rotr1(k[3]));
  k[5] = static_cast<uint16_t>(k[5] + rotr1(k[4]));
  key[0] = static_cast<uint8_t>(iv16 >> 8);
  // The first three key bytes are sent in the clear as the IV. The middle one repeats the high
  // byte with bit 5 set and bit 7 cleared: for iv16 = 0x1234 the bytes are 0x12, 0x32, 0x34. The
  // receiver skips it when it rebuilds the counter.
  key[1] = static_cast<uint8_t>(((iv16 >> 8) | 0x20) & 0x7f);
  key[2] = static_cast<uint8_t>(iv16 & 0xff);
  key[3] = static_cast<uint8_t>(((k[5] ^ mk16(tk[1], tk[0])) >> 1) & 0xff);
  for (int i = 0; i < 6; i++) {
    key[4 + 2 * i] = static_cast<uint8_t>(k[i] & 0xff);
    key[5 + 2 * i] = static_cast<uint8_t>(k[i] >> 8);
  }
}

// Returns the 24-byte header with the Protected bit set, the 8-byte CCMP header, the ciphertext
// and an 8-byte tag, so the frame grows by 16 bytes. `frame` must contain a complete 24-byte
// header.
bytes ccmp_protect(const bytes& tk, uint64_t pn, int keyid, const bytes& frame) {
  uint8_t nonce[13], aad[22];
  ccm_nonce_aad(frame, pn, nonce, aad);
  bytes out(frame.begin(), frame.begin() + 24);
  out[1] |= 0x40;
  // The packet number is split around the key id byte: two low bytes first, four high bytes after
  // it. Bit 0x20 announces the extended form, so key id 1 gives 0x60.
  const uint8_t hdr[8] = {static_cast<uint8_t>(pn), static_cast<uint8_t>(pn >> 8), 0,
                          static_cast<uint8_t>(0x20 | keyid << 6), static_cast<uint8_t>(pn >> 16),
                          static_cast<uint8_t>(pn >> 24), static_cast<uint8_t>(pn >> 32),
                          static_cast<uint8_t>(pn >> 40)};
  out.insert(out.end(), hdr, hdr + 8);
  int plen = static_cast<int>(frame.size() - 24);
  bytes body(static_cast<size_t>(plen) + 8);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // CCM needs its parameters in this order: nonce and tag lengths, then key and nonce, then the
  // total payload length, then the additional data, and the payload in a single call. The tag can
  // be fetched after the final step and lands behind the ciphertext.
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, tk.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, nullptr, plen) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, aad, 22) == 1 &&
            EVP_EncryptUpdate(c, body.data(), &n, frame.data() + 24, plen) == 1 &&
            EVP_EncryptFinal_ex(c, body.data() + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, body.data() + plen) == 1;
  EVP_CIPHER_CTX_free(c);
  check(ok, "AES-CCM");
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool ccmp_unprotect(const bytes& tk, const bytes& frame, bytes* clear, uint64_t* pn) {
  // The shortest frame has a 24-byte header, the 8-byte CCMP header and the 8-byte tag. Byte 27 is
  // the key id byte, whose 0x20 bit must be set.
  if (frame.size() < 24 + 8 + 8 || !(frame[27] & 0x20)) return false;
  // The packet number is reported before the tag has been verified, so callers must ignore it when
  // this function returns false.
  const uint8_t* h = &frame[24];
  *pn = static_cast<uint64_t>(h[0]) | static_cast<uint64_t>(h[1]) << 8 |
        static_cast<uint64_t>(h[4]) << 16 | static_cast<uint64_t>(h[5]) << 24 |
        static_cast<uint64_t>(h[6]) << 32 | static_cast<uint64_t>(h[7]) << 40;
  uint8_t nonce[13], aad[22];
  ccm_nonce_aad(frame, *pn, nonce, aad);
  int clen = static_cast<int>(frame.size() - 24 - 8 - 8);
  bytes tag(frame.end() - 8, frame.end());
  // The extra byte keeps the output pointer non-null for an empty payload, since OpenSSL reads a
  // null output as additional data. It is not copied to the result.
  bytes out(static_cast<size_t>(clen) + 1);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // For decryption the expected tag is set before the key. OpenSSL verifies it in the update that
  // carries the payload, so no final call follows and `out` is discarded on failure.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, tag.data()) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, tk.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, nullptr, clen) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, aad, 22) == 1 &&
            EVP_DecryptUpdate(c, out.data(), &n, frame.data() + 32, clen) > 0;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return false;
  // The CCMP header is dropped, and the Protected bit is cleared below, so the caller sees an
  // ordinary clear frame.
  clear->assign(frame.begin(), frame.begin() + 24);
  (*clear)[1] &= static_cast<uint8_t>(~0x40);
  clear->insert(clear->end(), out.begin(), out.begin() + clen);
  return true;
}

namespace {
// DA and SA of a data frame by its distribution-system bits.
void michael_addresses(const bytes& f, uint8_t hdr[16]) {
  // From the access point, the destination is address 1 and the source address 3. Towards it, the
  // destination is address 3 and the source address 2. The last four bytes, priority and padding,
  // stay zero.
  bool from_ds = f[1] & 0x02;
  memset(hdr, 0, 16);
  memcpy(hdr, from_ds ? &f[4] : &f[16], 6);      // DA
  memcpy(hdr + 6, from_ds ? &f[16] : &f[10], 6);  // SA
}
}  // namespace

// Builds header, 8-byte IV field, then the RC4 encryption of payload, Michael MIC and ICV. `key`
// holds 32 bytes: 16 for encryption and two 8-byte Michael keys, with `mic_off` (16 or 24)
// choosing the one for this direction.
bytes tkip_protect(const bytes& key, size_t mic_off, uint64_t tsc, int keyid, const bytes& frame) {
  // A counter of 0x10002 splits into iv16 = 2 and iv32 = 1.
  uint16_t iv16 = static_cast<uint16_t>(tsc);
  uint32_t iv32 = static_cast<uint32_t>(tsc >> 16);
  uint16_t ttak[5];
  uint8_t rc4key[16];
  tkip_phase1(key.data(), &frame[10], iv32, ttak);
  tkip_phase2(ttak, key.data(), iv16, rc4key);
  bytes out(frame.begin(), frame.begin() + 24);
  out[1] |= 0x40;
  const uint8_t hdr[8] = {rc4key[0], rc4key[1], rc4key[2], static_cast<uint8_t>(0x20 | keyid << 6),
                          static_cast<uint8_t>(iv32), static_cast<uint8_t>(iv32 >> 8),
                          static_cast<uint8_t>(iv32 >> 16), static_cast<uint8_t>(iv32 >> 24)};
  out.insert(out.end(), hdr, hdr + 8);
  uint8_t mhdr[16];
  michael_addresses(frame, mhdr);
  // Michael covers the addresses and the payload, but the 16 address bytes are not sent here; the
  // receiver rebuilds them from the 802.11 header.
  bytes msdu(mhdr, mhdr + 16);
  msdu.insert(msdu.end(), frame.begin() + 24, frame.end());
  bytes plain(frame.begin() + 24, frame.end());
  uint8_t mic[8];
  michael(&key[mic_off], msdu.data(), msdu.size(), mic);
  plain.insert(plain.end(), mic, mic + 8);
  uint8_t icv[4];
  // The ICV is computed over payload and MIC together, so the MIC has to be appended first.
  put_le32(icv, crc32(plain.data(), plain.size()));
  plain.insert(plain.end(), icv, icv + 4);
  bytes enc = rc4(bytes(rc4key, rc4key + 16), 0, plain);
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

bool tkip_unprotect(const bytes& key, size_t mic_off, const bytes& frame, bytes* clear,
                    uint64_t* tsc) {
  // After the header and the 8-byte IV field, 12 bytes are the minimum: 8 of MIC and 4 of ICV.
  // This keeps `dlen` below from going negative.
  if (frame.size() < 24 + 8 + 12 || !(frame[27] & 0x20)) return false;
  const uint8_t* h = &frame[24];
  // Byte 1 is the derived filler from tkip_phase2(), so the low counter half comes from bytes 0
  // and 2.
  uint16_t iv16 = mk16(h[0], h[2]);
  uint32_t iv32 = le32(h + 4);
  *tsc = static_cast<uint64_t>(iv32) << 16 | iv16;
  uint16_t ttak[5];
  uint8_t rc4key[16];
  tkip_phase1(key.data(), &frame[10], iv32, ttak);
  tkip_phase2(ttak, key.data(), iv16, rc4key);
  bytes plain = rc4(bytes(rc4key, rc4key + 16), 0, bytes(frame.begin() + 32, frame.end()));
  size_t dlen = plain.size() - 12;
  // The ICV is tested first because it catches a wrong key or a damaged frame; the MIC after it
  // also ties the payload to its addresses. `clear` is written after both have passed.
  if (crc32(plain.data(), dlen + 8) != le32(&plain[dlen + 8])) return false;
  uint8_t mhdr[16];
  michael_addresses(frame, mhdr);
  bytes msdu(mhdr, mhdr + 16);
  msdu.insert(msdu.end(), plain.begin(), plain.begin() + static_cast<long>(dlen));
  uint8_t mic[8];
  michael(&key[mic_off], msdu.data(), msdu.size(), mic);
  if (memcmp(mic, &plain[dlen], 8) != 0) return false;
  clear->assign(frame.begin(), frame.begin() + 24);
  (*clear)[1] &= static_cast<uint8_t>(~0x40);
  clear->insert(clear->end(), plain.begin(), plain.begin() + static_cast<long>(dlen));
  return true;
}

}  // namespace apcrypto

using namespace apcrypto;

namespace {

std::vector<uint8_t> key_of(const uint8_t* a) { return std::vector<uint8_t>(a, a + 6); }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
bytes random_bytes(size_t n) {
  bytes b(n);
  check(RAND_bytes(b.data(), static_cast<int>(n)) == 1, "RAND_bytes");
  return b;
}

// Key information bits and body offsets (IEEE 802.11 EAPOL-Key frame).
constexpr uint16_t KI_PAIRWISE = 0x0008, KI_INSTALL = 0x0040, KI_ACK = 0x0080, KI_MIC = 0x0100,
                   KI_SECURE = 0x0200, KI_ENCRYPTED = 0x1000;
constexpr size_t B_INFO = 1, B_KEYLEN = 3, B_REPLAY = 5, B_NONCE = 13, B_IV = 45, B_RSC = 61,
                 B_MIC = 77, B_DATALEN = 93, B_DATA = 95;

}  // namespace

fake_ap_psk::fake_ap_psk(const std::string& passphrase, const std::string& ssid, bool w)
    : wpa2(w) {
  // The SSID is the salt, so it must equal the access point's SSID or the station derives a
  // different key and message 2 fails.
  pmk = pbkdf2_sha1(passphrase, ssid, 4096, 32);
  // CCMP needs 16 bytes; TKIP needs 32, its encryption key followed by two Michael keys.
  gtk = random_bytes(wpa2 ? 16 : 32);
}

std::vector<uint8_t> fake_ap_psk::element() const {
  // As the fake access point's beacon carries it.
  if (wpa2)
    return {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac,
            2, 0, 0};
  return {221, 22, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2, 1,
          0, 0x00, 0x50, 0xf2, 2};
}

// Builds one EAPOL-Key frame, signs it if KI_MIC is set and sends it through the access point.
// Null `nonce` or `iv` leave their fields zero. `data` must already be encrypted where the message
// calls for it.
void fake_ap_psk::send_key(fake_ap& ap, const uint8_t sta[6], station& st, uint16_t info,
                           const uint8_t* nonce, const uint8_t* iv, uint64_t rsc,
                           const std::vector<uint8_t>& data) {
  bytes f(4 + B_DATA + data.size(), 0);
  f[0] = 2;   // 802.1X-2004
  f[1] = 3;
  // The length excludes the 4-byte EAPOL header.
  put_be16(&f[2], static_cast<uint16_t>(B_DATA + data.size()));
  uint8_t* b = &f[4];
  b[0] = wpa2 ? 2 : 254;
  put_be16(b + B_INFO, static_cast<uint16_t>(info | version()));
  put_be16(b + B_KEYLEN, (info & KI_PAIRWISE) ? (wpa2 ? 16 : 32) : 32);
  // The counter rises with every frame sent, resends included. eapol() accepts just the current
  // value, so an answer to an earlier message is dropped.
  put_be64(b + B_REPLAY, ++st.replay);
  if (nonce) memcpy(b + B_NONCE, nonce, 32);
  if (iv) memcpy(b + B_IV, iv, 16);
  for (int i = 0; i < 6; i++) b[B_RSC + i] = static_cast<uint8_t>(rsc >> (8 * i));
  put_be16(b + B_DATALEN, static_cast<uint16_t>(data.size()));
  if (!data.empty()) memcpy(b + B_DATA, data.data(), data.size());
  // The MIC covers the whole frame with its own field still zero, so it must be computed last; a
  // field changed after this point would invalidate it.
  if (info & KI_MIC) {
    bytes kck(st.ptk.begin(), st.ptk.begin() + 16);
    bytes mic = hmac(!wpa2, kck, f.data(), f.size());
    memcpy(b + B_MIC, mic.data(), 16);
  }
  ap.send_data(sta, ap.bssid, 0x888e, f);
}

void fake_ap_psk::send_message_1(fake_ap& ap, const uint8_t sta[6], station& st) {
  // Going back to stage 1 also makes protect() leave the frame clear, which a station without keys
  // needs.
  st.stage = 1;
  send_key(ap, sta, st, KI_PAIRWISE | KI_ACK, st.anonce.data(), nullptr, 0, {});
}

void fake_ap_psk::associated(fake_ap& ap, const uint8_t sta[6]) {
  station& st = stas[key_of(sta)];
  // The replay counter survives the reset, so it keeps rising when a station associates again.
  // Keys, packet numbers and the rest start afresh.
  uint64_t replay = st.replay;
  st = station{};
  st.replay = replay;
  st.anonce = random_bytes(32);
  send_message_1(ap, sta, st);
}

void fake_ap_psk::resend_message_1(fake_ap& ap, const uint8_t sta[6]) {
  // Reuses the nonce drawn in associated(), so the station must have associated before this is
  // called.
  send_message_1(ap, sta, stas[key_of(sta)]);
}

void fake_ap_psk::send_group(fake_ap& ap, const uint8_t sta[6], station& st) {
  // WPA: the group key in a group message of its own, ARC4 under IV||KEK.
  bytes iv = random_bytes(16);
  bytes key(iv);
  key.insert(key.end(), st.ptk.begin() + 16, st.ptk.begin() + 32);
  // The key is 32 bytes, the 16-byte IV followed by bytes 16 to 31 of the pairwise key. The IV
  // travels in the frame so that the station can build the same key.
  bytes enc = rc4(key, 256, gtk);
  // The value 1 << 4 puts key index 1 in the information field, matching the key id protect() uses
  // for group frames. The temporary nonce lives until the call returns.
  send_key(ap, sta, st, KI_ACK | KI_MIC | KI_SECURE | 1 << 4, random_bytes(32).data(), iv.data(),
           group_pn, enc);
}

// Drives the handshake from the station's answers: message 2 in stage 1 leads to message 3,
// message 4 in stage 3 completes the keys, and for WPA the group answer follows in stage 4. Frames
// that fail the length, flag or replay checks are dropped without changing any state.
void fake_ap_psk::eapol(fake_ap& ap, const uint8_t sta[6], const wframe& f) {
  auto it = stas.find(key_of(sta));
  if (it == stas.end() || f.size() < 4 + B_DATA || f[1] != 3) return;
  station& st = it->second;
  const uint8_t* b = &f[4];
  size_t dlen = be16(b + B_DATALEN);
  if (4 + B_DATA + dlen > f.size()) return;
  uint16_t info = be16(b + B_INFO);
  // The descriptor version must match, and a station's answer carries a MIC but no ACK request,
  // which is the mark of the access point's own messages.
  if ((info & 7) != version() || !(info & KI_MIC) || (info & KI_ACK)) return;
  if (be64(b + B_REPLAY) != st.replay) return;

  // The new key stays in a local copy until the MIC proves that the station holds the same master
  // key; a forged or wrong message 2 must not replace the stored one.
  bytes ptk = st.ptk;
  bool message_2 = (info & KI_PAIRWISE) && st.stage == 1;
  if (message_2) {
    ptk = pairwise_key(pmk, ap.bssid, sta, st.anonce, bytes(b + B_NONCE, b + B_NONCE + 32));
  }
  // The MIC was computed over a zeroed MIC field and the declared length, so the copy is trimmed
  // to that length and blanked before the comparison.
  bytes frame(f.begin(), f.begin() + static_cast<long>(4 + B_DATA + dlen));
  memset(&frame[4 + B_MIC], 0, 16);
  bytes mic = hmac(!wpa2, bytes(ptk.begin(), ptk.begin() + 16), frame.data(), frame.size());
  if (ptk.size() != 64 || memcmp(mic.data(), b + B_MIC, 16) != 0) {
    bad_mics++;
    if (message_2) {
      // A failed message 2 usually means a different passphrase. With a limit of 3, the first two
      // failures repeat message 1 and the third one deauthenticates.
      if (++st.tries >= tries_before_deauth) {
        ap.send_deauth(sta, 15);   // 4-way handshake timeout
        ap.stations[key_of(sta)].associated = false;
        // Erasing the entry leaves `st` dangling, so nothing may use it before the return.
        stas.erase(it);
      } else {
        send_message_1(ap, sta, st);
      }
    }
    return;
  }

  if (message_2) {
    // The station's element must be the one it associated with.
    const wframe& ies = ap.stations[key_of(sta)].assoc_ies;
    bool same = false;
    // Walks the elements by id, length and body. The loop condition ensures both id and length can
    // be read before either is used.
    for (size_t i = 0; i + 2 <= ies.size(); i += 2u + ies[i + 1]) {
      size_t n = 2u + ies[i + 1];
      // Message 2 must carry exactly one element, compared whole with its id and length; the size
      // test stops an element cut off at the end from being read past it.
      same |= n == dlen && i + n <= ies.size() && memcmp(&ies[i], b + B_DATA, n) == 0;
    }
    if (!same) {
      ap.send_deauth(sta, 17);   // element different from the association request
      ap.stations[key_of(sta)].associated = false;
      stas.erase(it);
      return;
    }
    // Message 3.
    st.ptk = ptk;
    st.snonce.assign(b + B_NONCE, b + B_NONCE + 32);
    bytes kd = element();
    uint16_t info3 = KI_PAIRWISE | KI_INSTALL | KI_ACK | KI_MIC;
    if (wpa2) {
      // The length 22 covers four selector bytes, key id 1, a reserved byte and the 16-byte group
      // key.
      bytes kde = {221, 22, 0x00, 0x0f, 0xac, 1, 1, 0};
      kde.insert(kde.end(), gtk.begin(), gtk.end());
      kd.insert(kd.end(), kde.begin(), kde.end());
      // Padding is 0xdd followed by zeros up to a multiple of 8. Here 22 + 24 = 46 bytes become
      // 48, and wrapping makes them 56.
      if (kd.size() % 8) kd.push_back(0xdd);
      while (kd.size() % 8) kd.push_back(0);
      kd = aes_wrap(bytes(st.ptk.begin() + 16, st.ptk.begin() + 32), kd);
      info3 |= KI_SECURE | KI_ENCRYPTED;
    }
    st.stage = 3;
    // The current group packet number tells the station where to start its replay check for group
    // frames.
    send_key(ap, sta, st, info3, st.anonce.data(), nullptr, group_pn, kd);
    return;
  }
  if ((info & KI_PAIRWISE) && st.stage == 3) {
    // Stage 4 opens ready(), protect() and unprotect(). It is set before send_group(), so the WPA
    // group message leaves encrypted under the pairwise key.
    st.stage = 4;
    handshakes_done++;
    if (!wpa2) send_group(ap, sta, st);
    return;
  }
  if (!(info & KI_PAIRWISE) && st.stage == 4) {
    st.group_acked = true;
    group_done++;
  }
}

bool fake_ap_psk::ready(const uint8_t sta[6]) const {
  auto it = stas.find(key_of(sta));
  return it != stas.end() && it->second.stage == 4;
}

bool fake_ap_psk::protect(fake_ap& ap, const uint8_t dst[6], wframe& f) {
  if (dst[0] & 1) {
    // Group frames share one counter across stations, raised before use so that no packet number
    // repeats under this key. They use key id 1, pairwise frames key id 0.
    uint64_t pn = ++group_pn;
    f = wpa2 ? ccmp_protect(gtk, pn, 1, f) : tkip_protect(gtk, 16, pn, 1, f);
    return true;
  }
  auto it = stas.find(key_of(dst));
  // Before stage 4 the frame is left clear, which handshake messages 1 and 3 rely on.
  if (it == stas.end() || it->second.stage != 4) return false;
  station& st = it->second;
  // These 32 bytes hold the encryption key (0 to 15), the Michael key towards the station (16 to
  // 23) and the one from the station (24 to 31). CCMP uses the first 16.
  bytes tk(st.ptk.begin() + 32, st.ptk.end());
  uint64_t pn = ++st.tx_pn;
  // The authenticator sends with the first Michael key of the TK.
  f = wpa2 ? ccmp_protect(bytes(tk.begin(), tk.begin() + 16), pn, 0, f)
           : tkip_protect(tk, 16, pn, 0, f);
  return true;
}

bool fake_ap_psk::unprotect(fake_ap& ap, const uint8_t sta[6], wframe& f) {
  auto it = stas.find(key_of(sta));
  if (it == stas.end() || it->second.stage != 4) return false;
  station& st = it->second;
  bytes tk(st.ptk.begin() + 32, st.ptk.end());
  bytes clear;
  uint64_t pn = 0;
  bool ok = wpa2 ? ccmp_unprotect(bytes(tk.begin(), tk.begin() + 16), f, &clear, &pn)
                 : tkip_unprotect(tk, 24, f, &clear, &pn);
  // The packet number must exceed the last accepted one, so a repeated frame is refused. It is
  // stored after successful decryption, which keeps a bad frame from advancing it.
  if (!ok || pn <= st.rx_pn) return false;
  st.rx_pn = pn;
  frames_decrypted++;
  f = clear;
  return true;
}

bool fake_ap_wep::protect(fake_ap&, const uint8_t*, wframe& f) {
  uint32_t v = ++iv;
  // The low 24 bits of the counter form the IV, so it repeats after 2^24 frames.
  bytes seed = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
  bytes out(f.begin(), f.begin() + 24);
  out[1] |= 0x40;
  out.insert(out.end(), seed.begin(), seed.end());
  out.push_back(0);   // key id 0
  bytes plain(f.begin() + 24, f.end());
  uint32_t icv = crc32(plain.data(), plain.size());
  for (int i = 0; i < 4; i++) plain.push_back(static_cast<uint8_t>(icv >> (8 * i)));
  // The key joins the seed after the IV has been copied to the header; done earlier, the insert
  // above would have put the key on the air.
  seed.insert(seed.end(), key.begin(), key.end());
  bytes enc = rc4(seed, 0, plain);
  out.insert(out.end(), enc.begin(), enc.end());
  f = out;
  return true;
}

bool fake_ap_wep::unprotect(fake_ap&, const uint8_t*, wframe& f) {
  if (f.size() < 24 + 4 + 4) return false;
  // Three IV bytes are taken, and the key id at offset 27 is skipped, so the encrypted part starts
  // at 28.
  bytes seed(f.begin() + 24, f.begin() + 27);
  seed.insert(seed.end(), key.begin(), key.end());
  bytes plain = rc4(seed, 0, bytes(f.begin() + 28, f.end()));
  // The size test above leaves at least the 4 ICV bytes here, so the payload may be empty but its
  // length cannot wrap.
  size_t dlen = plain.size() - 4;
  uint32_t icv = crc32(plain.data(), dlen);
  for (int i = 0; i < 4; i++) {
    if (plain[dlen + i] != static_cast<uint8_t>(icv >> (8 * i))) return false;
  }
  bytes clear(f.begin(), f.begin() + 24);
  clear[1] &= static_cast<uint8_t>(~0x40);
  clear.insert(clear.end(), plain.begin(), plain.begin() + static_cast<long>(dlen));
  f = clear;
  frames_decrypted++;
  return true;
}

}  // namespace zuvo_test
