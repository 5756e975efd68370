// Hex and base64 encoders, CRC-32 and UUID text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/lib/base16.h"
#include "core/lib/base64.h"
#include "core/lib/crc32.h"
#include "core/lib/uuid.h"

using zuvo::error;

namespace {

// Checks the encoders and decoders, the CRC and the UUID text against fixed values. The encoders
// return the full text length even when the buffer is too small, and cut the text with a NUL
// inside the given size, so a null buffer of size 0 just measures. The decoders return the byte
// count or a negative error, and likewise count bytes that do not fit. Callers must compare the
// result with their buffer size to notice a cut.
const int32_t base16_einval = error(zuvo::ZEINVAL, zuvo::MC_CORE, 17);
const int32_t base64_einval = error(zuvo::ZEINVAL, zuvo::MC_CORE, 16);

TEST(LibEncode, Base16Encode) {
  const uint8_t bytes[] = {0x12, 0xab, 0x00};
  char buf[16];
  EXPECT_EQ(zuvo::base16_encode(0, bytes, 3, buf, sizeof(buf)), 6u);
  EXPECT_STREQ(buf, "12ab00");
  // Three bytes give six digits, and the two separators between them make eight.
  EXPECT_EQ(zuvo::base16_encode(':', bytes, 3, buf, sizeof(buf)), 8u);
  EXPECT_STREQ(buf, "12:ab:00");
  // Sizing: the full length whatever the buffer.
  std::memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(zuvo::base16_encode(':', bytes, 3, buf, 4), 8u);
  // Size 4 leaves room for three characters and the NUL.
  EXPECT_STREQ(buf, "12:");
  EXPECT_EQ(buf[4], 'X');
  EXPECT_EQ(zuvo::base16_encode(':', bytes, 3, nullptr, 0), 8u);
  EXPECT_EQ(zuvo::base16_encode(':', bytes, 0, buf, sizeof(buf)), 0u);
  EXPECT_STREQ(buf, "");
}

TEST(LibEncode, Base16Decode) {
  // Separator 0 means none is allowed. Any other must stand between every two bytes and nowhere
  // else; digits may be of either case.
  struct {
    char separator;
    const char* text;
    int result;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {':', "12:aB", 2, {0x12, 0xab}},
      {0, "12aB", 2, {0x12, 0xab}},
      {0, "", 0, {}},
      {':', "12", 1, {0x12}},
      {0, "12:aB", base16_einval, {}},   // separator not expected
      {':', "12aB", base16_einval, {}},  // separator missing
      {':', "12-aB", base16_einval, {}},
      {':', "12:", base16_einval, {}},   // trailing separator
      {':', ":12", base16_einval, {}},
      {0, "123", base16_einval, {}},     // odd digit
      {0, "1g", base16_einval, {}},
  };
  for (const auto& c : cases) {
    uint8_t buf[8] = {};
    EXPECT_EQ(zuvo::base16_decode(c.separator, c.text, buf, sizeof(buf)), c.result) << c.text;
    // A negative result cannot serve as a length, so the bytes are compared on success alone.
    if (c.result >= 0)
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.result), c.bytes) << c.text;
  }
  // Bytes beyond the size are counted, not stored.
  uint8_t buf[2] = {0, 0xee};
  // Three bytes are decoded but one is stored; the 0xee behind it shows that nothing was written
  // past the size.
  EXPECT_EQ(zuvo::base16_decode(0, "aabbcc", buf, 1), 3);
  EXPECT_EQ(buf[0], 0xaa);
  EXPECT_EQ(buf[1], 0xee);
}

TEST(LibEncode, Base64Encode) {
  // The inputs cover every remainder of three. The last one, fb ff, splits into the six-bit values
  // 62, 63 and 60, which brings in "+" and "/".
  struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    char buf[16];
    EXPECT_EQ(zuvo::base64_encode(c.bytes, std::strlen(c.bytes), buf, sizeof(buf)),
              std::strlen(c.text));
    EXPECT_STREQ(buf, c.text);
  }
  char buf[8];
  std::memset(buf, 'X', sizeof(buf));
  // Five bytes hold one whole group of four characters and the NUL, while the result still reports
  // all eight.
  EXPECT_EQ(zuvo::base64_encode("foobar", 6, buf, 5), 8u);
  EXPECT_STREQ(buf, "Zm9v");
  EXPECT_EQ(buf[5], 'X');
  EXPECT_EQ(zuvo::base64_encode("foobar", 6, nullptr, 0), 8u);
}

TEST(LibEncode, Base64Decode) {
  // In "QQ==" each Q is 16, so the bits 010000 010000 begin with 01000001, the letter A. Padding
  // is required, and the "-" and "_" of the URL alphabet are refused.
  struct {
    const char* text;
    int result;
    const char* bytes;
  } cases[] = {
      {"QQ==", 1, "A"},
      {"QQ", base64_einval, ""},   // incomplete padding
      {"QQ=", base64_einval, ""},
      {"QUI=", 2, "AB"},
      {"Zm9vYmFy", 6, "foobar"},
      {" Zm9v\r\nYm\tFy ", 6, "foobar"},  // white space anywhere
      {"Zm9vYg== \n", 4, "foob"},
      {"", 0, ""},
      {"Q===", base64_einval, ""},        // three "="
      {"Zm9vYg==Zg==", base64_einval, ""},  // data after "="
      {"QQ=x", base64_einval, ""},
      {"Zm9*", base64_einval, ""},        // outside the alphabet
      {"Zm9v-_", base64_einval, ""},
      {"=", base64_einval, ""},
      {"Q", base64_einval, ""},
      {"Zm9vY", base64_einval, ""},
  };
  for (const auto& c : cases) {
    uint8_t buf[16];
    // Filled with 0xff so that the zeros expected behind the decoded bytes must come from the
    // decoder.
    std::memset(buf, 0xff, sizeof(buf));
    EXPECT_EQ(zuvo::base64_decode(c.text, buf, sizeof(buf)), c.result) << c.text;
    if (c.result < 0) continue;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), c.result), c.bytes) << c.text;
    for (size_t i = c.result; i < sizeof(buf); i++) EXPECT_EQ(buf[i], 0) << c.text;  // zero-filled
  }
  // Bytes beyond the size are dropped but counted.
  uint8_t small[3] = {0, 0, 0xee};
  EXPECT_EQ(zuvo::base64_decode("Zm9vYmFy", small, 2), 6);
  // The third byte is the guard: "fo" is stored and the "o" after it is dropped.
  EXPECT_EQ(std::memcmp(small, "fo\xee", 3), 0);
}

TEST(LibEncode, Base64RoundTrip) {
  uint8_t bytes[256], back[256];
  for (int i = 0; i < 256; i++) bytes[i] = static_cast<uint8_t>(255 - i);
  // The lengths leave remainders 1, 2 and 0 when divided by three. The longest, 256, needs 86
  // groups or 344 characters, which fits in the 400 with its NUL.
  for (size_t len : {1, 2, 3, 100, 256}) {
    char text[400];
    size_t text_len = zuvo::base64_encode(bytes, len, text, sizeof(text));
    EXPECT_EQ(text_len, (len + 2) / 3 * 4);
    EXPECT_EQ(zuvo::base64_decode(text, back, sizeof(back)), static_cast<int>(len));
    EXPECT_EQ(std::memcmp(bytes, back, len), 0);
  }
}

TEST(LibEncode, Crc32) {
  const char* digits = "123456789";
  // The function neither inverts its seed nor its result, so the caller starts with all ones and
  // inverts at the end to get the usual CRC-32. Leaving the result as it is allows chaining.
  EXPECT_EQ(~zuvo::crc32_reflected(0xffffffff, digits, 9), 0xcbf43926u);
  EXPECT_EQ(zuvo::crc32_reflected(0xffffffff, digits, 9), 0x340bc6d9u);  // no final inversion
  EXPECT_EQ(zuvo::crc32_reflected(0x12345678, digits, 0), 0x12345678u);
  EXPECT_EQ(zuvo::crc32_reflected(0, "", 0), 0u);
  // Chaining: the result of one part seeds the next.
  EXPECT_EQ(zuvo::crc32_reflected(zuvo::crc32_reflected(0xffffffff, digits, 4), digits + 4, 5),
            0x340bc6d9u);
}

TEST(LibEncode, UuidText) {
  uint8_t bytes[16];
  // Each byte repeats its own index as two digits, so a misplaced one shows in the text.
  for (int i = 0; i < 16; i++) bytes[i] = static_cast<uint8_t>(i * 0x11);
  EXPECT_STREQ(zuvo::uuid_to_text(bytes), "00112233-4455-6677-8899-aabbccddeeff");
  zuvo::uuid_swap_fields(bytes);
  // The first three fields, of 4, 2 and 2 bytes, are reversed in place; the last eight bytes keep
  // their order.
  EXPECT_STREQ(zuvo::uuid_to_text(bytes), "33221100-5544-7766-8899-aabbccddeeff");
  // Static text, overwritten by the next call.
  const char* first = zuvo::uuid_to_text(bytes);
  uint8_t zero[16] = {};
  EXPECT_EQ(zuvo::uuid_to_text(zero), first);
  // The earlier pointer now shows the new text, so a caller that needs both must copy the first.
  EXPECT_STREQ(first, "00000000-0000-0000-0000-000000000000");
}

}  // namespace
