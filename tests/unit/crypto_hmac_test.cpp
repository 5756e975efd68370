// HMAC, the 802.11i PRF, PBKDF2 and CHAP against published vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crypto/chap.h"
#include "core/crypto/hmac.h"
#include "core/crypto/prf.h"
#include "core/errors.h"
#include "tests/host/hex.h"

using namespace zuvo;
using zuvo_test::bytes_of;
using zuvo_test::to_hex;

namespace {

// Checks keyed hashing and what is built on it, the PRF and PBKDF2, and then CHAP responses,
// mostly against fixed hex values. The helper here runs the streaming sequence hmac_begin, update,
// hmac_finish, with the same key buffer and length passed to both ends. It takes the key by value
// because a key longer than a block is replaced in that buffer, and the callers go on using
// theirs. The remaining tests call the one-shot functions directly, or take a CHAP record through
// begin, add, compute and end.
std::string hmac_hex(const digest_algorithm* d, std::vector<uint8_t> key, const std::string& msg) {
  digest_context_buffer ctx;
  size_t key_len = key.size();
  uint8_t out[DIGEST_MAX_SIZE];
  hmac_begin(d, ctx.bytes, key.data(), &key_len);
  d->update(ctx.bytes, msg.data(), msg.size());
  hmac_finish(d, ctx.bytes, key.data(), &key_len, out);
  return to_hex(out, d->digest_size);
}

const std::string long_key_msg = "Test Using Larger Than Block-Size Key - Hash Key First";

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-2) test cases 1, 2 and the
// larger-than-block key case.
TEST(Hmac, PublishedVectors) {
  // The long keys exceed the block of their algorithm: 80 bytes against 64 for MD5 and SHA-1, and
  // 131 against 64 for SHA-256 and 128 for SHA-512.
  struct row {
    const digest_algorithm* d;
    std::vector<uint8_t> key;
    std::string msg;
    const char* hex;
  } rows[] = {
      {&md5_algorithm, std::vector<uint8_t>(16, 0x0b), "Hi There",
       "9294727a3638bb1c13f48ef8158bfc9d"},
      {&md5_algorithm, bytes_of("Jefe"), "what do ya want for nothing?",
       "750c783e6ab0b503eaa86e310a5db738"},
      {&md5_algorithm, std::vector<uint8_t>(80, 0xaa), long_key_msg,
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {&sha1_algorithm, std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {&sha1_algorithm, bytes_of("Jefe"), "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {&sha1_algorithm, std::vector<uint8_t>(80, 0xaa), long_key_msg,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {&sha224_algorithm, std::vector<uint8_t>(20, 0x0b), "Hi There",
       "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {&sha256_algorithm, std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {&sha256_algorithm, bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {&sha256_algorithm, std::vector<uint8_t>(131, 0xaa), long_key_msg,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {&sha384_algorithm, bytes_of("Jefe"), "what do ya want for nothing?",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
       "ab21649"},
      {&sha512_algorithm, std::vector<uint8_t>(131, 0xaa), long_key_msg,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
       "d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& r : rows) EXPECT_EQ(hmac_hex(r.d, r.key, r.msg), r.hex) << r.d->name;
}

TEST(Hmac, LongKeyIsReplacedByItsDigestInTheCallersBuffer) {
  std::vector<uint8_t> key(100);
  // The cast keeps the low 8 bits: at i = 37 the product 259 becomes 3. The bytes vary, so a
  // digest taken over the wrong part of the key would show.
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 7);
  uint8_t key_digest[SHA1_DIGEST_SIZE];
  digest_once(&sha1_algorithm, key.data(), key.size(), key_digest);

  // The helper works on a copy, so key still holds its original 100 bytes for the in-place check
  // further down.
  std::string via_long = hmac_hex(&sha1_algorithm, key, "message");
  std::string via_digest =
      hmac_hex(&sha1_algorithm, std::vector<uint8_t>(key_digest, key_digest + 20), "message");
  EXPECT_EQ(via_long, via_digest);

  // The length goes in as 100 and comes back as 20. The vector keeps its size, so from then on
  // len, not key.size(), tells how much of the buffer is the key.
  size_t len = key.size();
  hmac_shorten_key(&sha1_algorithm, key.data(), &len);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(std::memcmp(key.data(), key_digest, 20), 0);

  // A key of exactly one block is used as it is.
  std::vector<uint8_t> block_key(64, 0x11);
  // 64 is the SHA-1 block size, so this pins the limit: only a key longer than the block is
  // shortened.
  len = block_key.size();
  hmac_shorten_key(&sha1_algorithm, block_key.data(), &len);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(block_key, std::vector<uint8_t>(64, 0x11));

  // The one-shot form leaves the caller's key alone.
  std::vector<uint8_t> kept = key;
  kept.resize(100, 0x5a);
  // At 100 bytes the key is over the block size, so the one-shot call has to shorten it somewhere.
  // Comparing with this copy shows that it did not do so in the caller's buffer.
  std::vector<uint8_t> copy = kept;
  uint8_t out[20];
  hmac_once(&sha1_algorithm, kept.data(), kept.size(), "message", 7, out);
  EXPECT_EQ(kept, copy);
  EXPECT_EQ(to_hex(out, 20), hmac_hex(&sha1_algorithm, copy, "message"));
}

// IEEE 802.11 PRF test vector (key 0b x 20, "prefix", "Hi There", 48 bytes):
// three HMAC blocks, the third cut to 8 bytes.
TEST(Prf, Ieee80211Vectors) {
  std::vector<uint8_t> key(20, 0x0b);
  uint8_t out[64];
  // The fill value makes a write past the requested 48 bytes visible at out[48].
  std::memset(out, 0xee, sizeof(out));
  prf_hmac_sha1(key.data(), key.size(), "prefix", "Hi There", 8, out, 48);
  EXPECT_EQ(to_hex(out, 48),
            "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee75df78c3d31e0f889f"
            "012120c0862beb");
  EXPECT_EQ(out[48], 0xee);  // nothing written past the requested length

  // 64 bytes take four 20-byte HMAC blocks, the last cut to 4, and fill the buffer to its end.
  prf_hmac_sha1("Jefe", 4, "prefix-2", "what do ya want for nothing?", 28, out, 64);
  EXPECT_EQ(to_hex(out, 64),
            "47c4908e30c947521ad20be9053450ecbea23d3aa604b77326d8b3825ff7475c06f51fb9c5313d1e9f"
            "90d897d134b72e090fc23150bc8414382043418678e700");

  // An 80-byte key is over the 64-byte SHA-1 block, so this covers the shortened key inside the
  // PRF, with an output of exactly one HMAC block.
  std::vector<uint8_t> long_key(80, 0xaa);
  prf_hmac_sha1(long_key.data(), long_key.size(), "prefix", "Hi There", 8, out, 20);
  EXPECT_EQ(to_hex(out, 20), "0b8ca7862cfb81e281259d8c597f7e16bcb77b25");
}

// RFC 6070 vectors (the cheap ones).
TEST(Pbkdf2, Rfc6070Vectors) {
  struct row {
    // The last row gives explicit lengths because its strings contain a zero byte, at which a
    // plain literal would be cut off.
    std::string password, salt;
    uint32_t iterations;
    // 25 bytes need a second 20-byte block, of which 5 are used. 16 bytes cut the first block
    // short.
    size_t length;
    const char* hex;
  } rows[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& r : rows) {
    uint8_t out[32];
    pbkdf2_hmac_sha1(r.password.data(), r.password.size(), r.salt.data(), r.salt.size(),
                     r.iterations, out, r.length);
    EXPECT_EQ(to_hex(out, r.length), r.hex) << r.iterations << " " << r.length;
  }
}

TEST(Pbkdf2, OneIterationIsHmacOfSaltAndBlockIndex) {
  uint8_t out[20], expect[20];
  pbkdf2_hmac_sha1("key", 3, "salty", 5, 1, out, 20);
  // PBKDF2 appends the block number to the salt as four big-endian bytes, so the message is 5 + 4
  // = 9 bytes. With one iteration there is nothing further to XOR in, and the first block is this
  // HMAC itself.
  hmac_once(&sha1_algorithm, "key", 3, "salty\0\0\0\x01", 9, expect);
  EXPECT_EQ(to_hex(out, 20), to_hex(expect, 20));
}

TEST(Chap, ResponseIsDigestOfIdentifierSecretChallenge) {
  chap_response chap;
  ASSERT_EQ(chap_begin(&chap, &md5_algorithm), 0);
  // The length is already set after chap_begin, before any data is added.
  EXPECT_EQ(chap.response_length, 16u);
  uint8_t id = 0x2a;
  uint8_t challenge[16];
  for (int i = 0; i < 16; i++) challenge[i] = static_cast<uint8_t>(i);
  // The order of the adds is part of the result: identifier, secret, then challenge are hashed as
  // one run of 1 + 11 + 16 = 28 bytes.
  chap_add(&chap, &id, 1);
  chap_add(&chap, "secret-pass", 11);
  chap_add(&chap, challenge, sizeof(challenge));
  chap_compute_response(&chap);
  EXPECT_EQ(to_hex(chap.response, chap.response_length), "b7426abfa86b117d47cd79d3dfb9eae2");
  chap_end(&chap);
  // chap_end clears the record, and the same variable is then started again with another digest.
  EXPECT_EQ(chap.digest, nullptr);
  EXPECT_EQ(chap.response, nullptr);
  EXPECT_EQ(chap.response_length, 0u);

  ASSERT_EQ(chap_begin(&chap, &sha256_algorithm), 0);
  EXPECT_EQ(chap.response_length, 32u);
  chap_add(&chap, &id, 1);
  chap_add(&chap, "secret-pass", 11);
  chap_add(&chap, challenge, sizeof(challenge));
  chap_compute_response(&chap);
  EXPECT_EQ(to_hex(chap.response, chap.response_length),
            "4a984a6b165651a4135c46bb331750c1276e7eb5c30e4584c79550dac257a6bb");
  chap_end(&chap);
}

TEST(Chap, AllocationFailureIsENOMEM) {
  // A digest whose context cannot be allocated.
  digest_algorithm huge = md5_algorithm;
  // 2 to the power 40 bytes is one tebibyte, a request meant to fail. The shift is done in size_t
  // because 40 is too far for a 32-bit int. The rest of the record stays that of MD5.
  huge.context_size = size_t(1) << 40;
  chap_response chap;
  // Filling the record with a nonzero pattern proves that the null context checked below was
  // written by chap_begin and was not there before.
  std::memset(&chap, 0x5a, sizeof(chap));
  EXPECT_EQ(chap_begin(&chap, &huge), error(ZENOMEM, MC_OTHER, 1));
  EXPECT_EQ(chap.digest_context, nullptr);
  chap_end(&chap);  // harmless on a failed record
}

}  // namespace
