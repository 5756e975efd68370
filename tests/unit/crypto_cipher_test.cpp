// Ciphers: records, the FIPS 197 AES vectors, RFC 3394 key unwrap and the
// RFC 6229 ARC4 key streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/aes.h"
#include "core/crypto/aes_wrap.h"
#include "core/crypto/arc4.h"
#include "core/errors.h"
#include "core/malloc.h"
#include "tests/host/hex.h"

using namespace zuvo;
using zuvo_test::from_hex;
using zuvo_test::to_hex;

namespace {

// Checks AES, AES key wrapping and ARC4 against published vectors, partly through the generic
// algorithm records and partly through direct calls. The caller owns the context memory and must
// set a key before using it. AES handles one block per call, while ARC4 keeps its stream position
// in the context, so successive calls continue the stream and a fresh start needs the key set
// again. Refused keys and failed unwraps are checked by their return codes.
TEST(Cipher, RecordFields) {
  EXPECT_STREQ(aes_algorithm.name, "aes");
  EXPECT_EQ(aes_algorithm.context_size, 484u);
  EXPECT_EQ(aes_algorithm.block_size, 16u);
  EXPECT_STREQ(arc4_algorithm.name, "ARC4");
  EXPECT_EQ(arc4_algorithm.context_size, 264u);
  EXPECT_EQ(arc4_algorithm.block_size, 1u);
}

struct aes_vector {
  const char* key;
  const char* plain;
  const char* cipher;
};
// Covers key lengths of 16, 24 and 32 bytes, since each has its own number of rounds.
const aes_vector fips197[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Cipher, AesKnownAnswersThroughTheRecord) {
  for (const auto& v : fips197) {
    // Has the size the record reports as context_size; the buffer is raw bytes, so the alignment
    // must be requested explicitly.
    alignas(8) uint8_t context[484];
    std::vector<uint8_t> key = from_hex(v.key), plain = from_hex(v.plain);
    ASSERT_EQ(aes_algorithm.set_key(context, key.data(), key.size()), 0) << v.key;
    aes_algorithm.set_iv(context, nullptr);
    uint8_t out[32] = {}, back[32] = {};
    // Exactly one block, whatever the length says.
    aes_algorithm.encrypt(context, plain.data(), out, 32);
    EXPECT_EQ(to_hex(out, 16), v.cipher) << v.key;
    // The second half of the buffer stays zero although a length of 32 was passed.
    EXPECT_EQ(to_hex(out + 16, 16), std::string(32, '0'));
    // A length of 0 still decrypts a full block.
    aes_algorithm.decrypt(context, out, back, 0);
    EXPECT_EQ(to_hex(back, 16), v.plain) << v.key;
    // In place.
    aes_algorithm.encrypt(context, back, back, 16);
    // Source and destination were the same buffer, so the cipher must not overwrite input it has
    // yet to read.
    EXPECT_EQ(to_hex(back, 16), v.cipher);
  }
}

TEST(Cipher, AesKeyLengths) {
  alignas(8) uint8_t context[484];
  // One byte more than the longest valid key, so that the refused length 33 still lies within the
  // array.
  uint8_t key[33] = {};
  for (size_t len : {0, 1, 15, 17, 20, 31, 33}) {
    EXPECT_EQ(aes_set_key(context, key, len), error(ZEINVAL, MC_OTHER, 8)) << len;
  }
  for (size_t len : {16, 24, 32}) {
    EXPECT_EQ(aes_set_key(context, key, len), 0);
    // 16, 24 and 32 bytes give 10, 12 and 14 rounds.
    EXPECT_EQ(reinterpret_cast<aes_context*>(context)->rounds, len / 4 + 6);
  }
}

TEST(Cipher, AesKeyUnwrap) {
  // RFC 3394, 128-bit key data under a 128-bit key-encryption key.
  std::vector<uint8_t> kek = from_hex("000102030405060708090a0b0c0d0e0f");
  std::vector<uint8_t> wrapped = from_hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
  const char* key_data = "00112233445566778899aabbccddeeff";
  // Compared again at the end, so a temporary allocation left behind by any of the calls, failed
  // ones included, shows up.
  uint64_t heap_used = system_heap.used_bytes;

  // Wrapped data is one 8-byte block longer than the key: the count of 2 passed below means 16
  // bytes of key and 24 wrapped.
  uint8_t out[24];
  EXPECT_EQ(aes_key_unwrap(kek.data(), wrapped.data(), out, 2), 0);
  EXPECT_EQ(to_hex(out, 16), key_data);
  // Wraps in place: the 16 input bytes sit at the start of the buffer that receives all 24.
  EXPECT_EQ(aes_key_wrap(kek.data(), out, out, 2), 0);
  EXPECT_EQ(to_hex(out, 24), to_hex(wrapped));

  // Bits 0, 70 and 191 fall in bytes 0, 8 and 23, that is in the first, second and last blocks. A
  // change in any of them must spoil the integrity check.
  for (size_t bit : {0, 70, 191}) {
    std::vector<uint8_t> flipped = wrapped;
    flipped[bit / 8] ^= 1 << (bit % 8);
    EXPECT_EQ(aes_key_unwrap(kek.data(), flipped.data(), out, 2), -1) << bit;
  }
  kek[0] ^= 1;
  EXPECT_EQ(aes_key_unwrap(kek.data(), wrapped.data(), out, 2), -1);
  EXPECT_EQ(system_heap.used_bytes, heap_used);
}

TEST(Cipher, Arc4KeyStreams) {
  // RFC 6229: key streams at offsets 0, 16, 240 and 256.
  struct row {
    const char* key;
    size_t offset;
    const char* stream;
  } rows[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
      {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
  };
  // Encrypting zeros yields the bare key stream, because ARC4 XORs it with the data.
  const uint8_t zeros[16] = {};
  for (const auto& r : rows) {
    std::vector<uint8_t> key = from_hex(r.key);
    uint8_t out[16];
    arc4_crypt_after_discard(key.data(), key.size(), r.offset, zeros, out, 16);
    EXPECT_EQ(to_hex(out, 16), r.stream) << r.key << " @" << r.offset;

    // The same through the record, the stream continuing across calls.
    arc4_context context;
    ASSERT_EQ(arc4_algorithm.set_key(&context, key.data(), key.size()), 0);
    std::vector<uint8_t> stream(r.offset + 16), none(r.offset + 16);
    // Splits the stream at half the offset: for 240, 120 bytes and then 136, of which the last 16
    // are compared. For offset 0 this first call has length 0 and must not advance the stream.
    arc4_algorithm.encrypt(&context, none.data(), stream.data(), r.offset / 2);
    arc4_algorithm.encrypt(&context, none.data(), stream.data() + r.offset / 2, r.offset - r.offset / 2 + 16);
    EXPECT_EQ(to_hex(stream.data() + r.offset, 16), r.stream);
  }
}

TEST(Cipher, Arc4TwiceRestoresThePlaintext) {
  const std::string text = "Plaintext";
  const uint8_t key[] = {'K', 'e', 'y'};
  arc4_context context;
  std::vector<uint8_t> data(text.begin(), text.end());
  ASSERT_EQ(arc4_set_key(&context, key, sizeof(key)), 0);
  arc4_algorithm.encrypt(&context, data.data(), data.data(), data.size());
  EXPECT_EQ(to_hex(data), "bbf316e8d940af0ad3");  // the well-known "Key" vector
  // The first pass moved the stream on, so decryption needs the key set again to start from the
  // same position.
  ASSERT_EQ(arc4_set_key(&context, key, sizeof(key)), 0);
  arc4_algorithm.decrypt(&context, data.data(), data.data(), data.size());
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
  EXPECT_EQ(arc4_set_key(&context, key, 0), error(ZEINVAL, MC_OTHER, 8, 1));
}

}  // namespace
