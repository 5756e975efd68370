/*
 * Checks the big- and little-endian load, store and swap helpers against one fixed run of bytes,
 * so a swapped or misplaced byte shows at once. Loads read the run at each width, stores must
 * reproduce it, and the swaps are checked on constants and by a round trip.
 */
#include <gtest/gtest.h>

#include "core/byteorder.h"

using namespace zuvo;

TEST(ByteOrder, LoadsAndStoresPlaceEachByte) {
  const uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(load_be16(bytes), 0x0123u);
  EXPECT_EQ(load_le16(bytes), 0x2301u);
  EXPECT_EQ(load_be32(bytes), 0x01234567u);
  EXPECT_EQ(load_le32(bytes), 0x67452301u);
  EXPECT_EQ(load_be64(bytes), 0x0123456789abcdefull);
  EXPECT_EQ(load_le64(bytes), 0xefcdab8967452301ull);

  uint8_t out[8] = {};
  store_be64(out, 0x0123456789abcdefull);
  EXPECT_EQ(memcmp(out, bytes, 8), 0);
  // The value is the big-endian one with its bytes reversed, so the same eight bytes must result.
  store_le64(out, 0xefcdab8967452301ull);
  EXPECT_EQ(memcmp(out, bytes, 8), 0);
  uint8_t four[5] = {0, 0, 0, 0, 0x5a};
  store_le32(four, 0x67452301u);
  EXPECT_EQ(memcmp(four, bytes, 4), 0);
  EXPECT_EQ(four[4], 0x5a);  // nothing past the field
  store_be16(four, 0x0123);
  EXPECT_EQ(memcmp(four, bytes, 2), 0);
  store_le16(four, 0x2301);
  EXPECT_EQ(memcmp(four, bytes, 2), 0);
}

TEST(ByteOrder, SwapsAreTheirOwnInverse) {
  // Evaluated at compile time, so a wrong swap stops the build instead of failing a run.
  static_assert(swap16(0x1234) == 0x3412);
  static_assert(swap32(0x12345678u) == 0x78563412u);
  static_assert(swap64(0x0102030405060708ull) == 0x0807060504030201ull);
  static_assert(from_be32(to_be32(0xdeadbeefu)) == 0xdeadbeefu);
  EXPECT_EQ(from_be64(to_be64(0x1122334455667788ull)), 0x1122334455667788ull);
}
