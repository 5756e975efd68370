// Path names, bit maps, processor features and the line buffer.
#include <gtest/gtest.h>
#include <cpuid.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/lib/bitmap.h"
#include "core/lib/cpuid.h"
#include "core/lib/line_buffer.h"
#include "core/lib/path.h"

using zuvo::error;

namespace {

// Exercises path splitting, a resizable bit map, processor feature queries and a buffer that
// splits received text into lines. The bit map and the line buffer start as zeroed structures,
// take heap memory as they grow and must be released with bitmap_free or line_buffer_empty, which
// also make them empty again. The line buffer takes one line at most per append, so a receiver has
// to loop over its data, as feed() does.
TEST(LibPath, BasenameAndDirname) {
  struct {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {
      {"/a/b", "b", "/a"}, {"/a", "a", "/"},  {"a", "a", "."},     {"a/b/c", "c", "a/b"},
      {"/", "", "/"},      {"a/", "", "a"},   {"", "", "."},       {"/a/b/", "", "/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(zuvo::basename(c.path), c.base) << c.path;
    // dirname takes writable text, so it gets a copy and not the literal.
    std::string copy = c.path;
    EXPECT_STREQ(zuvo::dirname(copy.data()), c.dir) << c.path;
  }
  // Repeated use, as when resolving "..": stops at "/" or ".".
  char path[] = "/a/b/c";
  char* dir = zuvo::dirname(path);
  dir = zuvo::dirname(dir);
  EXPECT_STREQ(dir, "/a");
  // From "/a" the first call gives "/", and the other two must stay there.
  EXPECT_STREQ(zuvo::dirname(zuvo::dirname(zuvo::dirname(dir))), "/");
}

TEST(LibBitmap, MarksResizesAndTracksTheFirstGap) {
  zuvo::bitmap map = {};
  ASSERT_EQ(zuvo::bitmap_resize(&map, 100), 0);
  EXPECT_EQ(map.length, 100u);
  for (uint32_t bit : {0, 1, 2, 5, 64}) zuvo::bitmap_mark_bit(&map, bit);
  EXPECT_EQ(zuvo::bitmap_first_gap(&map), 3u);
  // Marking 4 leaves the gap at 3. Once 3 is marked too, the gap has to skip the 5 set earlier and
  // move to 6.
  zuvo::bitmap_mark_bit(&map, 4);
  zuvo::bitmap_mark_bit(&map, 3);
  EXPECT_EQ(zuvo::bitmap_first_gap(&map), 6u);
  EXPECT_TRUE(zuvo::bitmap_bit_is_set(&map, 64));
  EXPECT_FALSE(zuvo::bitmap_bit_is_set(&map, 63));
  // A bit beyond the length reads as clear and is not an error.
  EXPECT_FALSE(zuvo::bitmap_bit_is_set(&map, 1000));
  zuvo::bitmap_mark_bit(&map, 100);  // beyond the length: ignored
  EXPECT_FALSE(zuvo::bitmap_bit_is_set(&map, 100));

  // Growing keeps the bits and adds clear ones.
  ASSERT_EQ(zuvo::bitmap_resize(&map, 300), 0);
  EXPECT_TRUE(zuvo::bitmap_bit_is_set(&map, 64));
  for (uint32_t bit = 100; bit < 300; bit++) EXPECT_FALSE(zuvo::bitmap_bit_is_set(&map, bit));
  // Shrinking and growing again leaves the cut-off bits clear.
  ASSERT_EQ(zuvo::bitmap_resize(&map, 4), 0);
  EXPECT_EQ(zuvo::bitmap_first_gap(&map), 4u);
  // With all four remaining bits set, the first gap equals the length, which is what full means.
  EXPECT_TRUE(zuvo::bitmap_full(&map));
  ASSERT_EQ(zuvo::bitmap_resize(&map, 70), 0);
  // Bits 5 and 64 were set before the cut to 4, so leftover storage would show here.
  EXPECT_FALSE(zuvo::bitmap_bit_is_set(&map, 5));
  EXPECT_FALSE(zuvo::bitmap_bit_is_set(&map, 64));
  EXPECT_EQ(zuvo::bitmap_first_gap(&map), 4u);

  // Out of memory leaves the map as it was.
  EXPECT_EQ(zuvo::bitmap_resize(&map, 0xffffffff), error(zuvo::ZENOMEM, zuvo::MC_CORE, 15));
  // The failed resize must keep the old length and bits, so the map stays usable.
  EXPECT_EQ(map.length, 70u);
  EXPECT_TRUE(zuvo::bitmap_bit_is_set(&map, 3));
  zuvo::bitmap_free(&map);
  EXPECT_EQ(map.blocks, nullptr);
  EXPECT_EQ(map.length, 0u);
}

TEST(LibBitmap, FillsInAnyOrder) {
  zuvo::bitmap map = {};
  ASSERT_EQ(zuvo::bitmap_resize(&map, 130), 0);
  // The test compares before the decrement, so the body sees 129 down to 1 and leaves bit 0 as the
  // only gap.
  for (uint32_t bit = 130; bit-- > 1;) zuvo::bitmap_mark_bit(&map, bit);
  EXPECT_EQ(zuvo::bitmap_first_gap(&map), 0u);
  zuvo::bitmap_mark_bit(&map, 0);
  // With no clear bit left, the result is the length itself, which is not a valid bit number.
  EXPECT_EQ(zuvo::bitmap_first_gap(&map), 130u);
  EXPECT_TRUE(zuvo::bitmap_full(&map));
  zuvo::bitmap_free(&map);
}

TEST(LibCpuid, MatchesTheProcessor) {
  // Support is reported as 0 and lack of it as an error, so the result must not be used as a truth
  // value.
  EXPECT_EQ(zuvo::cpuid_function_supported(0), 0);
  EXPECT_EQ(zuvo::cpuid_function_supported(zuvo::CPUID_EXTENDED_FEATURES), 0);
  const int32_t enotty = error(zuvo::ZENOTTY, zuvo::MC_CORE, 145);
  // The two numbers lie at the top of the standard and the extended range, and both must be
  // refused.
  EXPECT_EQ(zuvo::cpuid_function_supported(0x7fffffff), enotty);
  EXPECT_EQ(zuvo::cpuid_function_supported(0xffffffff), enotty);

  zuvo::cpu_features features;
  zuvo::cpuid_read_features(&features);
  unsigned eax, ebx, ecx, edx;
  // The compiler's own helper reads the same leaves as an independent reference.
  ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
  EXPECT_EQ(features.standard_ecx, ecx);
  EXPECT_EQ(features.standard_edx, edx);
  ASSERT_TRUE(__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx));
  EXPECT_EQ(features.extended_ecx, ecx);
  EXPECT_EQ(features.extended_edx, edx);
  EXPECT_TRUE(features.extended_edx & (1u << 29));  // long mode, on any x86-64 host

  zuvo::cpuid_registers vendor = zuvo::cpuid(0);
  ASSERT_TRUE(__get_cpuid(0, &eax, &ebx, &ecx, &edx));
  EXPECT_EQ(vendor.ebx, ebx);
}

// Appends the whole text as a receiver would, collecting completed lines.
std::vector<std::string> feed(zuvo::line_buffer* buf, const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    zuvo::ssize_t n = zuvo::line_buffer_append(buf, text.data() + pos, text.size() - pos);
    EXPECT_GT(n, 0);
    // EXPECT does not stop the test. Without the break, a result of 0 would loop forever and an
    // error would move the position backwards.
    if (n <= 0) break;
    EXPECT_EQ(buf->consumed, static_cast<size_t>(n));
    pos += n;
    // The line is copied into a string at once, because the next append changes the buffer.
    if (const char* line = zuvo::line_buffer_completed_line(buf)) lines.push_back(line);
  }
  return lines;
}

TEST(LibLineBuffer, CompletesLines) {
  using lines = std::vector<std::string>;
  struct {
    std::vector<std::string> chunks;
    lines completed;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\nHost: x\r\n\r\n"}, {"HTTP/1.1 200 OK", "Host: x", ""}},
      {{"Host: x\r", "\n"}, {"Host: x"}},  // CR and LF in separate appends
      {{"Ho", "st: x", "\r\n", "\r", "\n"}, {"Host: x", ""}},
      {{"a\n\n"}, {"a", ""}},                // LF-only blank line
      {{"a\r\n", "\n"}, {"a", ""}},
      {{"\n"}, {""}},
      {{"a\r\r\n"}, {"a\r"}},  // only the CR right before the LF goes
      {{"no end"}, {}},
  };
  for (const auto& c : cases) {
    // One buffer serves all chunks of a case, so a CR that ends one chunk is still removed when
    // the LF opens the next.
    zuvo::line_buffer buf = {};
    lines got;
    for (const auto& chunk : c.chunks)
      for (auto& line : feed(&buf, chunk)) got.push_back(line);
    EXPECT_EQ(got, c.completed) << c.chunks[0];
    ASSERT_NE(buf.data, nullptr);
    // The text stays NUL-ended behind its length even while the last line is unfinished.
    EXPECT_EQ(buf.data[buf.len], '\0');
    zuvo::line_buffer_empty(&buf);
  }
}

TEST(LibLineBuffer, KeepsOneTerminatorPerLine) {
  zuvo::line_buffer buf = {};
  feed(&buf, "A: 1\r\nB: 2\n\r\n");
  // The lines can be walked as consecutive texts, each ended by one NUL.
  ASSERT_EQ(buf.len, 11u);
  EXPECT_EQ(std::string(buf.data, buf.len), std::string("A: 1\0B: 2\0\0", 11));
  zuvo::line_buffer_empty(&buf);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.len, 0u);
  EXPECT_EQ(buf.consumed, 0u);
}

TEST(LibLineBuffer, TakesOnlyTheFirstLineAndRejectsNul) {
  zuvo::line_buffer buf = {};
  // Three bytes are taken, up to and including the LF; "cd" is left for the caller to pass again.
  EXPECT_EQ(zuvo::line_buffer_append(&buf, "ab\ncd", 5), 3);
  EXPECT_STREQ(zuvo::line_buffer_completed_line(&buf), "ab");
  EXPECT_EQ(zuvo::line_buffer_append(&buf, "cd", 0), 0);
  // A completed line is reported just for the append that ended it, and even an empty append
  // clears it.
  EXPECT_EQ(zuvo::line_buffer_completed_line(&buf), nullptr);
  EXPECT_EQ(zuvo::line_buffer_append(&buf, "cd", 2), 2);
  EXPECT_EQ(zuvo::line_buffer_completed_line(&buf), nullptr);

  const int32_t einval = error(zuvo::ZEINVAL, zuvo::MC_CORE, 6);
  // The NUL stands before the LF, so the whole append is refused, the "x" included.
  EXPECT_EQ(zuvo::line_buffer_append(&buf, "x\0y\n", 4), einval);
  EXPECT_EQ(buf.consumed, 0u);
  EXPECT_EQ(buf.len, 5u);  // unchanged: "ab", NUL, "cd"
  // A NUL after the first LF is not taken, so it does not matter yet.
  EXPECT_EQ(zuvo::line_buffer_append(&buf, "e\n\0", 3), 2);
  // The "cd" kept from before and the new "e" join into one line.
  EXPECT_STREQ(zuvo::line_buffer_completed_line(&buf), "cde");
  zuvo::line_buffer_empty(&buf);
}

}  // namespace
