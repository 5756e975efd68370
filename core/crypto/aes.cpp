// AES with combined round tables. The S-boxes and the tables are computed
// once, on the first key set-up, rather than carried as constant data.
//
// The state is four big-endian columns. An encryption round is SubBytes,
// ShiftRows and MixColumns folded into four table lookups per column;
// decryption uses the equivalent inverse cipher, whose round keys (but for
// the first and last) have InvMixColumns applied.
#include "core/crypto/aes.h"

#include "core/crypto/crypto_util.h"
#include "core/errors.h"

namespace zuvo {

static constexpr uint32_t AES_MODULE = 8;

struct aes_tables {
  bool ready;
  uint8_t sbox[256];
  uint8_t inverse_sbox[256];
  uint32_t encrypt[256];  // column contribution of byte 0: (2s, s, s, 3s)
  uint32_t decrypt[256];  // (14t, 9t, 13t, 11t) for t = inverse S-box
};
static constinit aes_tables tables = {};

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
static uint8_t gf_double(uint8_t a) { return static_cast<uint8_t>(a << 1 ^ (a & 0x80 ? 0x1b : 0)); }
static uint8_t gf_multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b) {
    if (b & 1) product ^= a;
    a = gf_double(a);
    b >>= 1;
  }
  return product;
}

static void aes_build_tables() {
  // Powers of the generator 3 give logarithms, and so inverses.
  uint8_t power[255], log[256] = {};
  uint8_t x = 1;
  for (unsigned int i = 0; i < 255; i++) {
    power[i] = x;
    log[x] = static_cast<uint8_t>(i);
    x = static_cast<uint8_t>(x ^ gf_double(x));
  }
  for (unsigned int i = 0; i < 256; i++) {
    uint8_t inverse = i ? power[(255 - log[i]) % 255] : 0;
    // The affine transformation.
    uint8_t s = inverse;
    for (unsigned int shift = 1; shift <= 4; shift++) {
      s ^= static_cast<uint8_t>(inverse << shift | inverse >> (8 - shift));
    }
    s ^= 0x63;
    tables.sbox[i] = s;
    tables.inverse_sbox[s] = static_cast<uint8_t>(i);
  }
  for (unsigned int i = 0; i < 256; i++) {
    uint8_t s = tables.sbox[i];
    tables.encrypt[i] = static_cast<uint32_t>(gf_double(s)) << 24 | static_cast<uint32_t>(s) << 16 |
                        static_cast<uint32_t>(s) << 8 | static_cast<uint8_t>(gf_double(s) ^ s);
    uint8_t t = tables.inverse_sbox[i];
    tables.decrypt[i] = static_cast<uint32_t>(gf_multiply(t, 14)) << 24 |
                        static_cast<uint32_t>(gf_multiply(t, 9)) << 16 |
                        static_cast<uint32_t>(gf_multiply(t, 13)) << 8 | gf_multiply(t, 11);
  }
  tables.ready = true;
}

static uint32_t sub_word(uint32_t w) {
  return static_cast<uint32_t>(tables.sbox[w >> 24]) << 24 | static_cast<uint32_t>(tables.sbox[(w >> 16) & 0xff]) << 16 |
         static_cast<uint32_t>(tables.sbox[(w >> 8) & 0xff]) << 8 | tables.sbox[w & 0xff];
}

// InvMixColumns of one column, through the decryption table.
static uint32_t inverse_mix_column(uint32_t w) {
  return tables.decrypt[tables.sbox[w >> 24]] ^ crypto_ror32(tables.decrypt[tables.sbox[(w >> 16) & 0xff]], 8) ^
         crypto_ror32(tables.decrypt[tables.sbox[(w >> 8) & 0xff]], 16) ^
         crypto_ror32(tables.decrypt[tables.sbox[w & 0xff]], 24);
}

int aes_set_key(void* context, const void* key, size_t key_length) {
  if (key_length != 16 && key_length != 24 && key_length != 32) return error(ZEINVAL, MC_OTHER, AES_MODULE);
  if (!tables.ready) aes_build_tables();
  aes_context* aes = static_cast<aes_context*>(context);
  unsigned int key_words = static_cast<unsigned int>(key_length / 4);
  aes->rounds = key_words + 6;
  unsigned int total = (aes->rounds + 1) * 4;
  uint32_t* w = aes->encrypt_keys;
  const uint8_t* k = static_cast<const uint8_t*>(key);
  for (unsigned int i = 0; i < key_words; i++) w[i] = load_be32(k + 4 * i);
  uint8_t rcon = 1;
  for (unsigned int i = key_words; i < total; i++) {
    uint32_t temp = w[i - 1];
    if (i % key_words == 0) {
      temp = sub_word(crypto_rol32(temp, 8)) ^ static_cast<uint32_t>(rcon) << 24;
      rcon = gf_double(rcon);
    } else if (key_words > 6 && i % key_words == 4) {
      temp = sub_word(temp);
    }
    w[i] = w[i - key_words] ^ temp;
  }
  // Decryption keys: the encryption keys in reverse round order, the inner
  // ones through InvMixColumns.
  uint32_t* d = aes->decrypt_keys;
  for (unsigned int round = 0; round <= aes->rounds; round++) {
    const uint32_t* src = w + 4 * (aes->rounds - round);
    for (unsigned int c = 0; c < 4; c++) {
      d[4 * round + c] = (round == 0 || round == aes->rounds) ? src[c] : inverse_mix_column(src[c]);
    }
  }
  return 0;
}

static inline uint8_t byte_of(uint32_t w, unsigned int index) {
  return static_cast<uint8_t>(w >> (24 - 8 * index));
}

void aes_encrypt(void* context, const void* source, void* destination, size_t) {
  const aes_context* aes = static_cast<const aes_context*>(context);
  const uint32_t* rk = aes->encrypt_keys;
  const uint32_t* te = tables.encrypt;
  const uint8_t* in = static_cast<const uint8_t*>(source);
  uint32_t s[4], t[4];
  for (unsigned int c = 0; c < 4; c++) s[c] = load_be32(in + 4 * c) ^ rk[c];
  for (unsigned int round = 1; round < aes->rounds; round++) {
    rk += 4;
    for (unsigned int c = 0; c < 4; c++) {
      t[c] = te[byte_of(s[c], 0)] ^ crypto_ror32(te[byte_of(s[(c + 1) % 4], 1)], 8) ^
             crypto_ror32(te[byte_of(s[(c + 2) % 4], 2)], 16) ^
             crypto_ror32(te[byte_of(s[(c + 3) % 4], 3)], 24) ^ rk[c];
    }
    for (unsigned int c = 0; c < 4; c++) s[c] = t[c];
  }
  rk += 4;
  uint8_t* out = static_cast<uint8_t*>(destination);
  for (unsigned int c = 0; c < 4; c++) {
    uint32_t v = static_cast<uint32_t>(tables.sbox[byte_of(s[c], 0)]) << 24 |
                 static_cast<uint32_t>(tables.sbox[byte_of(s[(c + 1) % 4], 1)]) << 16 |
                 static_cast<uint32_t>(tables.sbox[byte_of(s[(c + 2) % 4], 2)]) << 8 |
                 tables.sbox[byte_of(s[(c + 3) % 4], 3)];
    store_be32(out + 4 * c, v ^ rk[c]);
  }
  crypto_wipe(s, sizeof(s));
  crypto_wipe(t, sizeof(t));
}

void aes_decrypt(void* context, const void* source, void* destination, size_t) {
  const aes_context* aes = static_cast<const aes_context*>(context);
  const uint32_t* rk = aes->decrypt_keys;
  const uint32_t* td = tables.decrypt;
  const uint8_t* in = static_cast<const uint8_t*>(source);
  uint32_t s[4], t[4];
  for (unsigned int c = 0; c < 4; c++) s[c] = load_be32(in + 4 * c) ^ rk[c];
  // InvShiftRows moves row r of column c to column c + r.
  for (unsigned int round = 1; round < aes->rounds; round++) {
    rk += 4;
    for (unsigned int c = 0; c < 4; c++) {
      t[c] = td[byte_of(s[c], 0)] ^ crypto_ror32(td[byte_of(s[(c + 3) % 4], 1)], 8) ^
             crypto_ror32(td[byte_of(s[(c + 2) % 4], 2)], 16) ^
             crypto_ror32(td[byte_of(s[(c + 1) % 4], 3)], 24) ^ rk[c];
    }
    for (unsigned int c = 0; c < 4; c++) s[c] = t[c];
  }
  rk += 4;
  uint8_t* out = static_cast<uint8_t*>(destination);
  for (unsigned int c = 0; c < 4; c++) {
    uint32_t v = static_cast<uint32_t>(tables.inverse_sbox[byte_of(s[c], 0)]) << 24 |
                 static_cast<uint32_t>(tables.inverse_sbox[byte_of(s[(c + 3) % 4], 1)]) << 16 |
                 static_cast<uint32_t>(tables.inverse_sbox[byte_of(s[(c + 2) % 4], 2)]) << 8 |
                 tables.inverse_sbox[byte_of(s[(c + 1) % 4], 3)];
    store_be32(out + 4 * c, v ^ rk[c]);
  }
  crypto_wipe(s, sizeof(s));
  crypto_wipe(t, sizeof(t));
}

static void aes_set_iv(void*, const void*) {}

constinit const cipher_algorithm aes_algorithm = {
    "aes", sizeof(aes_context), AES_BLOCK_SIZE, aes_set_key, aes_set_iv, aes_encrypt, aes_decrypt,
};

}  // namespace zuvo
