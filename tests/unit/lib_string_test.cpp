// Memory and string routines, character classes and number parsing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "core/lib/ctype.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace {

// Runs the zuvo memory, string, character and number routines on small fixed inputs and compares
// the results with literals or with the host library as reference. Calls name their namespace,
// which keeps the two sets of equal names apart. Buffers are filled with a marker byte before many
// of the copies, so that a write past the requested length shows up.
TEST(LibString, MemoryRoutines) {
  // Forwards copy of word multiples and odd tails.
  uint8_t src[13], dst[16];
  // The values 1 to 13 never equal the 0xee filler, so dst[len] shows where the copy stopped. dst
  // is longer than src to keep that index in bounds at length 13.
  for (size_t i = 0; i < sizeof(src); i++) src[i] = static_cast<uint8_t>(i + 1);
  for (size_t len : {0, 1, 4, 7, 13}) {
    std::memset(dst, 0xee, sizeof(dst));
    EXPECT_EQ(zuvo::lib_memcpy(dst, src, len), dst);
    EXPECT_EQ(std::memcmp(dst, src, len), 0);
    EXPECT_EQ(dst[len], 0xee);
  }
  // Overlapping moves both ways.
  char up[] = "abcdefghij";
  // The destination overlaps the source from above, so the last bytes must move first: a plain
  // forward copy would reread its own output and give "ababababaj".
  zuvo::lib_memmove(up + 2, up, 7);
  EXPECT_STREQ(up, "ababcdefgj");
  char down[] = "abcdefghij";
  zuvo::lib_memmove(down, down + 3, 6);
  EXPECT_STREQ(down, "defghighij");

  EXPECT_EQ(zuvo::lib_memset(dst, 0x5a, 5), dst);
  EXPECT_EQ(dst[4], 0x5a);
  uint8_t a[] = {1, 2, 0x80}, b[] = {1, 2, 0x01};
  EXPECT_GT(zuvo::lib_memcmp(a, b, 3), 0);  // bytes compare unsigned
  EXPECT_EQ(zuvo::lib_memcmp(a, b, 2), 0);

  EXPECT_EQ(zuvo::memchr(a, 2, 3), a + 1);
  EXPECT_EQ(zuvo::memchr(a, 0x80, 2), nullptr);
  char x[] = "abc", y[] = "xyz";
  zuvo::memory_swap(x, y, 3);
  EXPECT_STREQ(x, "xyz");
  EXPECT_STREQ(y, "abc");
}

// Reduces a comparison result to -1, 0 or 1, since the table checks only its sign and not its
// size.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(LibString, Comparisons) {
  // The last row depends on the folding direction: 'A' (65) sorts below '_' (95), but 'a' (97)
  // would sort above it.
  struct {
    int (*cmp)(const char*, const char*);
    const char *a, *b;
    int sign;
  } cases[] = {
      {zuvo::strcmp, "abc", "abc", 0},    {zuvo::strcmp, "abc", "abd", -1},
      {zuvo::strcmp, "ab", "abc", -1},    {zuvo::strcmp, "\x80", "a", 1},
      {zuvo::strcasecmp, "HeLLo", "hello", 0}, {zuvo::strcasecmp, "abc", "ABD", -1},
      {zuvo::strcasecmp, "a", "_", -1},  // letters fold to upper case
  };
  for (const auto& c : cases) EXPECT_EQ(sign(c.cmp(c.a, c.b)), c.sign) << c.a << " " << c.b;
  EXPECT_EQ(zuvo::strcmp("abc", "abd"), 'c' - 'd');
  EXPECT_EQ(zuvo::strncmp("abcx", "abcy", 3), 0);
  EXPECT_LT(zuvo::strncmp("abcx", "abcy", 4), 0);
  EXPECT_EQ(zuvo::strncmp("ab", "ab", 10), 0);
  EXPECT_EQ(zuvo::strncasecmp("ABCx", "abcY", 3), 0);
  EXPECT_NE(zuvo::strncasecmp("ABCx", "abcY", 4), 0);
}

TEST(LibString, SearchCopyAndDuplicate) {
  const char* s = "a/b/c";
  EXPECT_EQ(zuvo::strchr(s, '/'), s + 1);
  EXPECT_EQ(zuvo::strchr(s, '\0'), s + 5);
  EXPECT_EQ(zuvo::strchr(s, 'x'), nullptr);
  EXPECT_EQ(zuvo::strrchr(s, '/'), s + 3);
  EXPECT_EQ(zuvo::strrchr(s, 'x'), nullptr);
  EXPECT_EQ(zuvo::strstr(s, "b/c"), s + 2);
  EXPECT_EQ(zuvo::strstr(s, "c/"), nullptr);
  EXPECT_EQ(zuvo::strstr(s, ""), s);
  EXPECT_EQ(zuvo::strlen(s), 5u);
  EXPECT_EQ(zuvo::strnlen(s, 3), 3u);
  EXPECT_EQ(zuvo::wide_string_length(u"wide"), 4u);

  char buf[8];
  EXPECT_EQ(zuvo::strcpy(buf, "abc"), buf);
  EXPECT_STREQ(buf, "abc");
  std::memset(buf, 'X', sizeof(buf));
  zuvo::strncpy(buf, "ab", 5);  // zero-fills the rest of the 5
  EXPECT_EQ(std::memcmp(buf, "ab\0\0\0X", 6), 0);
  std::memset(buf, 'X', sizeof(buf));
  zuvo::strncpy(buf, "abcdef", 3);  // no terminator
  EXPECT_EQ(std::memcmp(buf, "abcX", 4), 0);

  char* dup = zuvo::strdup("hello");
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "hello");
  zuvo::heap_free(dup);
  // Unlike strncpy above, strndup terminates the shortened copy. The caller owns the result and
  // gives it back to the heap.
  dup = zuvo::strndup("hello", 3);
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "hel");
  zuvo::heap_free(dup);
}

TEST(LibString, CharacterClasses) {
  for (int c = 0; c < 256; c++) {
    EXPECT_EQ(zuvo::isspace(c), (c >= 9 && c <= 13) || c == 32) << c;
    EXPECT_EQ(zuvo::isxdigit(c), std::isxdigit(c) != 0) << c;
    EXPECT_EQ(zuvo::toupper(c), c < 128 ? std::toupper(c) : c) << c;
  }
  EXPECT_EQ(zuvo::hex_digit_value('F'), 15);
  EXPECT_EQ(zuvo::hex_digit_value('g'), -1);
}

TEST(LibString, Strtoul) {
  // The end column counts consumed characters, 0 when no digit was found. "778" in base 8 stops at
  // the 8, giving 7 * 8 + 7 = 63 and end 2; a minus sign negates modulo 2^64.
  struct {
    const char* text;
    int base;
    uint64_t value;
    size_t end;
  } cases[] = {
      {"  -0x1F", 0, 0 - uint64_t{31}, 7},
      {"0x1F", 16, 0, 1},  // an explicit base 16 stops at the x
      {"019", 0, 1, 2},    // octal after a leading 0
      {"0X1f", 0, 31, 4},
      {"1F", 16, 31, 2},
      {"0777", 0, 511, 4},
      {"778", 8, 63, 2},
      {"0", 0, 0, 1},
      {"123abc", 10, 123, 3},
      {"+42", 10, 42, 3},
      {"\t\n\v\f\r 12", 10, 12, 8},
      {"zZ", 36, 35 * 36 + 35, 2},
      {"4294967296", 0, uint64_t{1} << 32, 10},  // 64-bit on every build
      {"18446744073709551615", 10, ~uint64_t{0}, 20},
      {"", 10, 0, 0},
      {"x", 0, 0, 0},
      {"12", 1, 0, 0},  // no valid base, no digits
  };
  for (const auto& c : cases) {
    // Starting from null shows that strtoul stores the end pointer even when it converts nothing.
    char* end = nullptr;
    EXPECT_EQ(zuvo::strtoul(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end, c.text + c.end) << c.text;
  }
  EXPECT_EQ(zuvo::strtoul("99", nullptr, 10), 99u);
}

}  // namespace
