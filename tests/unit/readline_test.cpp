// Line editing, line input and history.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/malloc.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "core/console.h"
#include "ui/editstring.h"
#include "ui/readline.h"

using namespace zuvo;
using zuvo_test::console_queue_key;
using zuvo_test::console_queue_keys;

namespace {

// Feeds keys to the line editor and compares the text, the cursor and the console output. The
// EditString tests work directly on a caller's buffer. The ReadlineTest ones queue their keys
// first, then readline_history_read takes them until Enter, Ctrl-C or a timeout. A returned line
// belongs to the caller, who frees it; a history starts zeroed, lasts over several reads and is
// released with readline_history_free.
struct EditCase {
  const char* name;
  const char* text;
  uint32_t cursor;
  int key;
  const char* result;
  uint32_t result_cursor;
  // 0 when the editor took the key, even if nothing changed, as with Left at the start; otherwise
  // the key itself, left for the caller to handle.
  int returned;
};

TEST(EditString, Keys) {
  // Ctrl-W first skips the spaces before the cursor, then deletes back to the start of the word:
  // from 9 in "one two  " it stops at 4. In mid-word it removes only the part before the cursor.
  const EditCase cases[] = {
      {"insert", "ac", 1, 'b', "abc", 2, 0},
      {"Ctrl-K", "abcd", 1, KEY_CTRL_K, "a", 1, 0},
      {"Ctrl-D", "abcd", 1, KEY_CTRL_D, "acd", 1, 0},
      {"Delete at end", "ab", 2, KEY_DELETE, "ab", 2, 0},
      {"Ctrl-A", "abc", 2, KEY_CTRL_A, "abc", 0, 0},
      {"Home", "abc", 2, KEY_HOME, "abc", 0, 0},
      {"End", "abc", 0, KEY_END, "abc", 3, 0},
      {"Ctrl-E", "abc", 0, KEY_CTRL_E, "abc", 3, 0},
      {"Left", "abc", 1, KEY_LEFT, "abc", 0, 0},
      {"Left at start", "abc", 0, KEY_CTRL_B, "abc", 0, 0},
      {"Right", "abc", 1, KEY_RIGHT, "abc", 2, 0},
      {"Right at end", "abc", 3, KEY_CTRL_F, "abc", 3, 0},
      {"Backspace", "abc", 2, KEY_BACKSPACE, "ac", 1, 0},
      {"Backspace at start", "abc", 0, KEY_BACKSPACE, "abc", 0, 0},
      {"Ctrl-U", "abcd", 2, KEY_CTRL_U, "cd", 0, 0},
      {"Ctrl-W", "one two  ", 9, KEY_CTRL_W, "one ", 4, 0},
      {"Ctrl-W mid-word", "one two", 6, KEY_CTRL_W, "one o", 4, 0},
      {"Ctrl-W at start", "one", 0, KEY_CTRL_W, "one", 0, 0},
      {"Enter is not an editing key", "a", 1, '\n', "a", 1, '\n'},
      {"Up is not an editing key", "a", 1, KEY_UP, "a", 1, KEY_UP},
      {"Ctrl-C is not an editing key", "a", 1, KEY_CTRL_C, "a", 1, KEY_CTRL_C},
  };
  for (const auto& c : cases) {
    char buf[16] = {};
    strcpy(buf, c.text);
    edit_string string;
    edit_string_init(&string, buf, sizeof(buf));
    string.cursor = c.cursor;
    EXPECT_EQ(edit_string_key(&string, c.key), c.returned) << c.name;
    EXPECT_STREQ(buf, c.result) << c.name;
    EXPECT_EQ(string.cursor, c.result_cursor) << c.name;
  }
}

TEST(EditString, InsertNeverOverrunsTheBuffer) {
  char buf[8] = "abcd";
  edit_string string;
  // The size given is smaller than the array, so buf[6] lies outside and shows any overrun.
  edit_string_init(&string, buf, 6);  // room for 5 characters
  string.cursor = 2;
  // Four of the five places are taken, so only X fits and the cursor moves by one, not three.
  edit_string_insert_delete(&string, 0, "XYZ");
  EXPECT_STREQ(buf, "abXcd");
  EXPECT_EQ(string.cursor, 3u);
  edit_string_insert_delete(&string, 100, "12345678");  // deletes the tail, fills what fits
  EXPECT_STREQ(buf, "abX12");
  EXPECT_EQ(buf[6], 0);
  // The changed span runs from the cursor at 3 up to 5, where the new text ends.
  EXPECT_EQ(string.mod_start, 3u);
  EXPECT_EQ(string.mod_end, 5u);
  edit_string_replace(&string, "q");
  EXPECT_STREQ(buf, "q");
  EXPECT_EQ(string.cursor, 1u);
}

struct ReadlineTest : ::testing::Test {
  void SetUp() override {
    zuvo_test::fake_time_reset();
    zuvo_test::console_input_clear();
    zuvo_test::console_clear();
  }
  int read(readline_history* history, std::string* line, const char* prefill = nullptr,
           uint64_t timeout = 0) {
    char* text = nullptr;
    int rc = readline_history_read(nullptr, prefill, history, timeout, &text);
    *line = text ? text : "<none>";
    heap_free(text);
    return rc;
  }
};

TEST_F(ReadlineTest, PromptEchoAndRedraw) {
  // ESC [ D is the Left key, so b goes in between a and c.
  console_queue_keys("ac\x1b[Db\n");
  char* line;
  ASSERT_EQ(readline_history_read("> ", nullptr, nullptr, 0, &line), 0);
  EXPECT_STREQ(line, "abc");
  heap_free(line);
  // Left moves back one; "b" is inserted and the tail redrawn.
  EXPECT_EQ(zuvo_test::console_output(), "> \x1b[?25h" "ac\bbc\b\n");
}

TEST_F(ReadlineTest, PrefillAndEditing) {
  // Backspace removes the e of the prefilled text, and a carriage return ends the line just as a
  // newline does.
  console_queue_keys("\bX\r");
  std::string line;
  EXPECT_EQ(read(nullptr, &line, "value"), 0);
  EXPECT_EQ(line, "valuX");
  // A deleted last character is erased on screen by stepping back, writing a space and stepping
  // back again.
  EXPECT_EQ(zuvo_test::console_output(), "\x1b[?25h" "value\b \bX\n");
}

TEST_F(ReadlineTest, CtrlCAndTimeout) {
  console_queue_keys("abc\x03");
  std::string line;
  EXPECT_EQ(read(nullptr, &line), error(ZECANCELED, MC_OTHER, 50));
  EXPECT_EQ(line, "<none>");
  EXPECT_EQ(read(nullptr, &line, nullptr, 100), error(ZETIMEDOUT, MC_OTHER, 50));
  // The timeout covers the first key only.
  console_queue_key('a', zuvo_test::fake_ticks() + 50);
  // Arrives far beyond the 100 ticks but is still waited for, since the first key came after 50.
  console_queue_key('\n', zuvo_test::fake_ticks() + 5000);
  EXPECT_EQ(read(nullptr, &line, nullptr, 100), 0);
  EXPECT_EQ(line, "a");
}

TEST_F(ReadlineTest, LongLineStopsAt1023Characters) {
  // The 77 characters beyond the limit are dropped, yet Enter still ends the line.
  console_queue_keys(std::string(1100, 'x') + "\n");
  std::string line;
  EXPECT_EQ(read(nullptr, &line), 0);
  EXPECT_EQ(line, std::string(1023, 'x'));
}

TEST_F(ReadlineTest, History) {
  readline_history history{};
  std::string line;
  // The empty line is read successfully but does not enter the history.
  for (const char* typed : {"one\n", "\n", "two\n", "three\n"}) {
    console_queue_keys(typed);
    ASSERT_EQ(read(&history, &line), 0);
  }
  // Newest first; a fourth Up is ignored (the empty line was not saved).
  console_queue_keys("now\x1b[A\x1b[A\x1b[A\x1b[A\n");
  // The recalled line is saved again as the newest entry.
  EXPECT_EQ(read(&history, &line), 0);
  EXPECT_EQ(line, "one");
  // Down back to depth 0 gives the line being typed.
  console_queue_keys("now\x1b[A\x1b[A\x1b[B\x1b[B\n");
  EXPECT_EQ(read(&history, &line), 0);
  EXPECT_EQ(line, "now");
  // Newest first now: now, one, three. Edits of a recalled line survive
  // moving away and back, not Enter.
  console_queue_keys("\x1b[A\x1b[A\x1b[A!\x1b[B\x1b[A\n");
  EXPECT_EQ(read(&history, &line), 0);
  EXPECT_EQ(line, "three!");
  // Enter saved "three!" as the newest line, ahead of now and one, so the fourth Up reaches the
  // old entry, which is back to its unedited text.
  console_queue_keys("\x1b[A\x1b[A\x1b[A\x1b[A\n");
  EXPECT_EQ(read(&history, &line), 0);
  EXPECT_EQ(line, "three");
  readline_history_free(&history);
}

TEST_F(ReadlineTest, HistoryKeepsSevenLines) {
  readline_history history{};
  std::string line;
  for (int i = 0; i < 10; i++) {
    console_queue_keys(std::to_string(i) + "\n");
    ASSERT_EQ(read(&history, &line), 0);
  }
  std::string ups;
  // Three more presses than there are saved lines; the extra ones leave the oldest line in place.
  for (int i = 0; i < 10; i++) ups += "\x1b[A";
  console_queue_keys(ups + "\n");
  EXPECT_EQ(read(&history, &line), 0);
  EXPECT_EQ(line, "3");  // the seventh newest of 0..9
  readline_history_free(&history);
}

}  // namespace
