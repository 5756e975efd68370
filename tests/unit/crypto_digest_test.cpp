// Message digests: records and the published test vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/crypto/digest.h"
#include "tests/host/hex.h"

using namespace zuvo;
using zuvo_test::to_hex;

namespace {

// Checks six digest algorithms through their records: the size fields, one-shot results against
// known hex values, and streamed results through init, update and final. The helper here runs
// digest_once into a buffer of the largest digest size and converts just the first digest_size
// bytes, so one buffer length serves all six. The last test takes this helper as its reference, so
// it relies on the vector test to show that the helper's output is right. Each streamed run needs
// init on its own context first, and reads the output after final.
std::string digest_hex(const digest_algorithm* d, const std::string& msg) {
  uint8_t out[DIGEST_MAX_SIZE];
  digest_once(d, msg.data(), msg.size(), out);
  return to_hex(out, d->digest_size);
}

// The expected sizes are plain numbers, so a change to a record or its context layout fails here.
// SHA-224 and SHA-384 expect the context and block sizes of SHA-256 and SHA-512 and differ from
// them in digest length.
TEST(Digest, RecordFields) {
  struct row {
    const digest_algorithm* d;
    const char* name;
    size_t context, block, digest;
  } rows[] = {
      {&md5_algorithm, "md5", 88, 64, 16},       {&sha1_algorithm, "sha1", 92, 64, 20},
      {&sha256_algorithm, "sha256", 112, 64, 32}, {&sha224_algorithm, "sha224", 112, 64, 28},
      {&sha512_algorithm, "sha512", 216, 128, 64}, {&sha384_algorithm, "sha384", 216, 128, 48},
  };
  for (const auto& r : rows) {
    EXPECT_STREQ(r.d->name, r.name);
    EXPECT_EQ(r.d->context_size, r.context) << r.name;
    EXPECT_EQ(r.d->block_size, r.block) << r.name;
    EXPECT_EQ(r.d->digest_size, r.digest) << r.name;
    EXPECT_LE(r.d->context_size, DIGEST_MAX_CONTEXT_SIZE);
  }
}

// 56 bytes, or 448 bits. With 64-byte blocks, padding adds a marker byte and an 8-byte length: 56
// + 1 + 8 = 65, one too many, so a second block is needed.
const std::string two_block_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits, the same case for 128-byte blocks, whose length field takes 16 bytes:
// 112 + 1 + 16 = 129.
const std::string two_block_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
    "nopqrsmnopqrstnopqrstu";

struct vector_row {
  const digest_algorithm* d;
  // Null in rows whose message the test generates itself. Such rows must not reach a loop that
  // dereferences it.
  const std::string* msg;
  const char* hex;
};

const std::string empty = "";
const std::string abc = "abc";

TEST(Digest, StandardVectors) {
  const vector_row rows[] = {
      {&md5_algorithm, &empty, "d41d8cd98f00b204e9800998ecf8427e"},
      {&md5_algorithm, &abc, "900150983cd24fb0d6963f7d28e17f72"},
      {&md5_algorithm, &two_block_448, "8215ef0796a20bcaaae116d3876c664a"},
      {&sha1_algorithm, &empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {&sha1_algorithm, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {&sha1_algorithm, &two_block_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {&sha224_algorithm, &empty, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {&sha224_algorithm, &abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {&sha224_algorithm, &two_block_448,
       "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {&sha256_algorithm, &empty,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {&sha256_algorithm, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {&sha256_algorithm, &two_block_448,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {&sha384_algorithm, &empty,
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f148"
       "98b95b"},
      {&sha384_algorithm, &abc,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134"
       "c825a7"},
      {&sha384_algorithm, &two_block_896,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91"
       "746039"},
      {&sha512_algorithm, &empty,
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d287"
       "7eec2f63b931bd47417a81a538327af927da3e"},
      {&sha512_algorithm, &abc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {&sha512_algorithm, &two_block_896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4"
       "b5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  for (const auto& r : rows) EXPECT_EQ(digest_hex(r.d, *r.msg), r.hex) << r.d->name << " " << *r.msg;
}

// A million 'a' fed in uneven pieces: exercises block boundaries and the
// length carried across many updates.
TEST(Digest, MillionAInUnevenPieces) {
  const vector_row rows[] = {
      {&md5_algorithm, nullptr, "7707d6ae4e027c70eea2a935c2296f21"},
      {&sha1_algorithm, nullptr, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {&sha256_algorithm, nullptr,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {&sha512_algorithm, nullptr,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce5"
       "77c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  // Long enough for any step: a step is at most 996 + 1 = 997 bytes, so update never reads past
  // these 1000.
  std::string chunk(1000, 'a');
  for (const auto& r : rows) {
    digest_context_buffer ctx;
    r.d->init(ctx.bytes);
    size_t left = 1000000, step = 1;
    while (left) {
      // Limiting the piece to what is left makes the pieces add up to exactly 1,000,000 bytes.
      size_t n = std::min({step, left, chunk.size()});
      r.d->update(ctx.bytes, chunk.data(), n);
      left -= n;
      // The remainder makes the sizes wrap: 364 * 3 = 1092, which leaves 95, so 96 follows 364.
      // Adding 1 keeps the step above zero, without which the loop would not end.
      step = step * 3 % 997 + 1;  // 1, 4, 13, 40, ... sizes that straddle blocks
    }
    uint8_t out[DIGEST_MAX_SIZE];
    r.d->final(ctx.bytes, out);
    EXPECT_EQ(to_hex(out, r.d->digest_size), r.hex) << r.d->name;
  }
}

// Messages whose length sits at the padding boundaries (55, 56, 63, 64 ...)
// digest the same byte by byte as in one piece.
TEST(Digest, PaddingBoundariesByteByByte) {
  const digest_algorithm* all[] = {&md5_algorithm, &sha1_algorithm, &sha224_algorithm,
                                   &sha256_algorithm, &sha384_algorithm, &sha512_algorithm};
  for (const auto* d : all) {
    // 55 is the longest message whose padding fits one 64-byte block (55 + 1 + 8 = 64), and 111
    // the longest for a 128-byte block (111 + 1 + 16 = 128). The other lengths lie just past those
    // limits or around a full block.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 111u, 112u, 127u, 128u, 129u}) {
      std::string msg(len, 'x');
      digest_context_buffer ctx;
      d->init(ctx.bytes);
      for (char c : msg) d->update(ctx.bytes, &c, 1);
      uint8_t out[DIGEST_MAX_SIZE];
      d->final(ctx.bytes, out);
      // This compares two ways of feeding the same bytes, not a published value.
      EXPECT_EQ(to_hex(out, d->digest_size), digest_hex(d, msg)) << d->name << " " << len;
    }
  }
}

}  // namespace
