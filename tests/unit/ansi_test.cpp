// The ANSI escape parser, the ANSI screen's colours and the text window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "tests/host/host_console.h"
#include "tests/host/vt100.h"
#include "ui/ansi_escape.h"
#include "core/console.h"
#include "ui/text_window.h"

using namespace zuvo;

namespace {

// Drives the escape parser with handlers that record their calls in `seen`, then checks the colour
// functions and the text window by the bytes they print to the captured console. The last test
// passes those bytes through the VT100 model, so it judges the resulting screen and not the exact
// escapes. The parser tests share `seen` and clear it before feeding; the AnsiScreen fixture
// resets the screen and the console before and after a test, as their state is global.
struct seen_escape {
  uint32_t function;
  unsigned int count;
  std::vector<int32_t> params;
};
std::vector<seen_escape> seen;

void record(ansi_escape_context*, unsigned int count, const int32_t* params) {
  // Copies all the parameter slots, not just the first `count`, so that a case can also check that
  // the unused ones read -1.
  seen.push_back({0, count, std::vector<int32_t>(params, params + ANSI_ESCAPE_MAX_PARAMS)});
}
void record_function(ansi_escape_context* ctx, unsigned int count, const int32_t* params) {
  record(ctx, count, params);
  seen.back().function = ctx->function;
}

// A function code holds the final character in its low eight bits and a prefix or intermediate
// character above them, so "ESC[?25l" is found under ('?' << 8) | 'l'. The zero entry ends the
// table.
const ansi_escape_handler handlers[] = {
    {'m', record_function},
    {'H', record_function},
    {('?' << 8) | 'l', record_function},
    {0, nullptr},
};

// Feeds text; returns what the console would draw.
std::string feed(ansi_escape_context* ctx, const std::string& text) {
  std::string drawn;
  for (char c : text) {
    int r = ansi_escape_feed(ctx, static_cast<unsigned char>(c));
    // A negative result means the parser kept the character for itself, so there is nothing to
    // draw.
    if (r >= 0) drawn.push_back(static_cast<char>(r));
  }
  return drawn;
}

TEST(AnsiEscape, SequencesReachTheirHandlers) {
  struct {
    const char* text;
    const char* drawn;
    uint32_t function;  // 0: no handler call
    unsigned int count;
    std::vector<int32_t> params;
  } cases[] = {
      {"a\x1b[1;31mb", "ab", 'm', 2, {1, 31, -1, -1, -1}},
      {"\x1b[?25l", "", ('?' << 8) | 'l', 1, {25, -1, -1, -1, -1}},
      {"\x1b" "5;7H", "", 'H', 2, {5, 7, -1, -1, -1}},  // without the bracket
      {"\x1b[m", "", 'm', 1, {-1, -1, -1, -1, -1}},
      {"\x1b[;4H", "", 'H', 2, {-1, 4, -1, -1, -1}},
      {"\x1b[2Kx", "x", 0, 0, {}},                        // no handler for "K"
      {"\x1b[1;2;3;4;5;6mxy", "6mxy", 0, 0, {}},          // six parameters: dropped
      {"\x1b[1;2;3;4;5m", "", 'm', 5, {1, 2, 3, 4, 5}},
      {"\x1b[99999999999999m", "", 'm', 1, {}},           // huge number stays in range
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    seen.clear();
    ansi_escape_context ctx{handlers, 0, {}, 0};
    EXPECT_EQ(feed(&ctx, c.text), c.drawn);
    EXPECT_EQ(ctx.count, 0);
    if (!c.function) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].function, c.function);
    EXPECT_EQ(seen[0].count, c.count);
    // An empty list leaves the exact values open: the huge number must only come out positive, so
    // a wrap to a negative value would fail here.
    if (!c.params.empty()) EXPECT_EQ(seen[0].params, c.params);
    else EXPECT_GT(seen[0].params[0], 0);
  }
}

TEST(AnsiEscape, IntermediateCharactersKeepTheSequenceOpen) {
  seen.clear();
  const ansi_escape_handler space_q[] = {{(' ' << 8) | 'q', record_function}, {0, nullptr}};
  ansi_escape_context ctx{space_q, 0, {}, 0};
  // The space belongs to the sequence: it is neither drawn nor taken as the end, and goes into the
  // function code with the final 'q'. Only the "z" after it is text.
  EXPECT_EQ(feed(&ctx, "\x1b[2 qz"), "z");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].params[0], 2);
}

class AnsiScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ansi_screen_reset_for_test();
    console_reset_for_test();
    zuvo_test::console_clear();
  }
  void TearDown() override {
    ansi_screen_reset_for_test();
    console_reset_for_test();
  }
  std::string out() { return zuvo_test::console_raw_output(); }
};

TEST_F(AnsiScreen, ColourEscapes) {
  // Colour 4 is the magic blue: the terminal default on a plain console.
  ansi_magic_colour_default();
  // Pair 1 has the magic colour as its background, so the same call gives 49 or 44 depending on
  // which default was chosen last.
  ansi_colour_pair_emit(1);
  EXPECT_EQ(out(), "\x1b[37m\x1b[49m");
  zuvo_test::console_clear();
  ansi_magic_colour_blue();
  ansi_colour_pair_emit(1);
  EXPECT_EQ(out(), "\x1b[37m\x1b[44m");

  zuvo_test::console_clear();
  // The RGB value packs red, green and blue from the high byte down. The basic colour's escape
  // goes out first and the true colour's after it.
  ASSERT_EQ(ansi_colour_define(2, 2, 18 << 16 | 52 << 8 | 86), 0);
  ansi_colour_emit(2, '3');
  EXPECT_EQ(out(), "\x1b[32m\x1b[38;2;18;52;86m");

  zuvo_test::console_clear();
  ansi_colour_emit(8, '4');  // past the table: terminal default
  EXPECT_EQ(out(), "\x1b[49m");

  EXPECT_EQ(ansi_colour_define(8, 1, 0), error(ZEINVAL, MC_CORE, 30));
  EXPECT_EQ(ansi_colour_pair_define(8, 1, 1), error(ZEINVAL, MC_CORE, 29));
  ASSERT_EQ(ansi_colour_pair_define(7, 1, 3), 0);
  zuvo_test::console_clear();
  ansi_colour_pair_emit(7);
  EXPECT_EQ(out(), "\x1b[31m\x1b[43m");
}

TEST_F(AnsiScreen, WindowWritesMovesAndWraps) {
  text_window* win = text_screen_start();
  EXPECT_EQ(console_usage, CONSOLE_USAGE_TUI);
  EXPECT_EQ(win->width, 80u);
  EXPECT_EQ(win->height, 25u);

  // A move outside the window fails and leaves the cursor.
  ASSERT_EQ(text_window_move(win, 3, 4), 0);
  EXPECT_EQ(text_window_move(win, 25, 0), -1);
  EXPECT_EQ(text_window_move(win, 0, 80), -1);
  EXPECT_EQ(win->cursor_row, 3u);
  EXPECT_EQ(win->cursor_column, 4u);

  // Two characters with the same attributes: one attribute escape.
  zuvo_test::console_clear();
  text_window_colour_set(win, 2);
  text_window_add_string(win, "ab", 10);
  // Window positions count from 0 and the escape's from 1, so row 3, column 4 is sent as "4;5".
  EXPECT_EQ(out(), "\x1b[4;5H\x1b[0;22m\x1b[37m\x1b[41mab");

  // The last cell of the last row wraps to the window's top.
  ASSERT_EQ(text_window_move(win, 24, 79), 0);
  text_window_put_character(win, 'z', TEXT_WRAP);
  EXPECT_EQ(win->cursor_row, 0u);
  EXPECT_EQ(win->cursor_column, 0u);
  // Without wrap the cursor stays on the last column.
  ASSERT_EQ(text_window_move(win, 5, 79), 0);
  text_window_put_character(win, 'y', TEXT_NO_WRAP);
  EXPECT_EQ(win->cursor_row, 5u);
  EXPECT_EQ(win->cursor_column, 79u);

  EXPECT_EQ(text_window_colour_set(win, 8), -1);
  text_window_attributes_on(win, TEXT_BOLD);
  text_window_attributes_set(win, 0);
  EXPECT_EQ(win->attributes, text_colour_pair(2));  // the pair stays

  text_screen_end();
  EXPECT_EQ(console_usage, CONSOLE_USAGE_STDOUT);
}

TEST_F(AnsiScreen, ClearToEndOfLineAndScreenEndOnAModelTerminal) {
  zuvo_test::vt100 term;
  text_window* win = text_screen_start();
  text_window_move(win, 2, 0);
  text_window_add_string(win, "hello world", 100);
  // Clearing from column 5 wipes " world" and leaves the cursor in place, so the "x-42" printed
  // next lands directly behind "hello".
  text_window_move(win, 2, 5);
  text_window_clear_to_end_of_line(win);
  EXPECT_EQ(win->cursor_row, 2u);
  EXPECT_EQ(win->cursor_column, 5u);
  text_window_attributes_on(win, TEXT_BOLD);
  text_window_printf(win, "%s-%d", "x", 42);
  text_cursor_set(0);
  // The model has to read the output before text_screen_end(), which clears the screen; the second
  // feed then takes only what was printed since.
  term.feed_console();
  EXPECT_EQ(term.row(2), "hellox-42");
  EXPECT_TRUE(term.at(2, 5).bold);
  EXPECT_FALSE(term.at(2, 4).bold);
  EXPECT_FALSE(term.cursor_visible());

  text_screen_end();
  term.feed_console();
  EXPECT_TRUE(term.cursor_visible());
  EXPECT_EQ(term.row(2), "");  // cleared on the way out
  EXPECT_EQ(term.cursor_row(), 24);
  EXPECT_EQ(term.cursor_col(), 0);
}

}  // namespace
