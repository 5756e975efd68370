// Formatted output: conversions, sizing, heap and console output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/lib/stdio.h"
#include "core/malloc.h"
#include "tests/host/host_console.h"

namespace {

// Our vsnprintf without the host compiler's format checks (the conversions
// differ: "%u" prints "u", "%ls" takes 16-bit text).
std::string fmt(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  int len = zuvo::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  EXPECT_EQ(static_cast<size_t>(len), std::strlen(buf)) << format;
  return buf;
}

TEST(LibPrintf, Conversions) {
  struct {
    const char* expected;
    std::string got;
  } cases[] = {
      // hex: the "0x" prefix is not counted in the width
      {"0x00001234", fmt("%#08x", 0x1234)},
      {"0x0", fmt("%#lx", uint64_t{0})},
      {"0x      12", fmt("%#8x", 0x12)},
      {"   abc", fmt("%6x", 0xabc)},
      {"0XAB CD", fmt("%#X %X", 0xab, 0xcd)},
      {"123456789abcdef0", fmt("%lx", uint64_t{0x123456789abcdef0})},
      {"ffffffffffffffff", fmt("%llx", ~uint64_t{0})},
      {"1000000000", fmt("%zx", size_t{0x1000000000})},
      {"12345", fmt("%hhx", 0x12345)},  // h/hh read 32 bits, no truncation
      // decimal: the sign takes the first place of a zero-padded field
      {"-0042", fmt("%05d", -42)},
      {"-123", fmt("%02d", -123)},
      {"  -42", fmt("%5d", -42)},
      {"00042", fmt("%05i", 42)},
      {"-2147483648", fmt("%d", INT32_MIN)},
      {"-9223372036854775808", fmt("%ld", INT64_MIN)},
      {"-5", fmt("%zd", zuvo::ssize_t{-5})},
      {"-1", fmt("%hd", -1)},
      {"4294967295", fmt("%ld", int64_t{0xffffffff})},
      // strings and characters: no padding
      {"ab", fmt("%5s", "ab")},
      {"<NULL>", fmt("%s", static_cast<const char*>(nullptr))},
      {"wide", fmt("%ls", u"wide")},
      {"A", fmt("%ls", u"\u0141")},  // low byte of each 16-bit character
      {"<NULL>", fmt("%ls", static_cast<const char16_t*>(nullptr))},
      {"A-B", fmt("%c-%lc", 'A', char16_t{0x2042})},
      // pointers: padded with spaces, then prefixed
      {"0x1234", fmt("%p", reinterpret_cast<void*>(0x1234))},
      {"0x    1234", fmt("%8p", reinterpret_cast<void*>(0x1234))},
      // anything else is printed and takes no argument
      {"%", fmt("%%")},
      {"u", fmt("%u")},
      {"o 7", fmt("%o %d", 7)},
      {"-5s|7", fmt("%-5s|%d", 7)},
      {".3d", fmt("%.3d")},
      {"abc", fmt("abc%")},
      {"x=1 y=ff z=str", fmt("x=%d y=%x z=%s", 1, 0xff, "str")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(LibPrintf, TruncatesAndReturnsFullLength) {
  char buf[8];
  std::memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(zuvo::snprintf(buf, 4, "%s", "hello"), 5);
  EXPECT_STREQ(buf, "hel");
  EXPECT_EQ(buf[4], 'X');

  EXPECT_EQ(zuvo::snprintf(nullptr, 0, "%d", 123456), 6);
  std::memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(zuvo::snprintf(buf, 1, "abc"), 3);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'X');
  EXPECT_EQ(zuvo::snprintf(buf, 4, "abc"), 3);
  EXPECT_STREQ(buf, "abc");
}

TEST(LibPrintf, SignedSizeAppendsPastTheEnd) {
  char buf[8];
  std::memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(zuvo::snprintf_signed_size(buf, -3, "abc"), 3);
  EXPECT_EQ(buf[0], 'X');
  EXPECT_EQ(zuvo::snprintf_signed_size(buf, 0, "abc"), 3);
  EXPECT_EQ(buf[0], 'X');

  // The usual append pattern: len may run past the size.
  int len = 0;
  zuvo::ssize_t size = 6;
  len += zuvo::snprintf_signed_size(buf + len, size - len, "%s", "abcd");
  len += zuvo::snprintf_signed_size(buf + len, size - len, "%s", "efgh");
  len += zuvo::snprintf_signed_size(buf + len, size - len, "%s", "ij");
  EXPECT_EQ(len, 10);
  EXPECT_STREQ(buf, "abcde");
}

TEST(LibPrintf, AsprintfAllocates) {
  char* text = nullptr;
  EXPECT_EQ(zuvo::asprintf(&text, "%s-%d-%#x", "net", 0, 0x10), 10);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "net-0-0x10");
  zuvo::heap_free(text);
}

struct capture_context {
  zuvo::printf_context ctx;
  std::string* out;
};

void capture_put(zuvo::printf_context* ctx, unsigned int c) {
  reinterpret_cast<capture_context*>(ctx)->out->push_back(static_cast<char>(c));
}

int capture(std::string* out, const char* format, ...) {
  capture_context cctx = {{capture_put, 99}, out};
  va_list args;
  va_start(args, format);
  size_t len = zuvo::vcprintf(&cctx.ctx, format, args);
  va_end(args);
  EXPECT_EQ(cctx.ctx.len, len);
  return static_cast<int>(len);
}

TEST(LibPrintf, CustomOutputAndConsole) {
  std::string out;
  EXPECT_EQ(capture(&out, "<%04x>", 0xbeef), 6);  // the count restarts at 0
  EXPECT_EQ(out, "<beef>");

  zuvo_test::console_clear();
  EXPECT_EQ(zuvo::printf("%s %d\n", "up", 3), 5);
  EXPECT_EQ(zuvo_test::console_output(), "up 3\n");
}

}  // namespace
