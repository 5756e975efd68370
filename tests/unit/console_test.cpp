// Console core: output fan-out, key input and escape decoding with their
// timeouts, the press-a-key prompt and console configuration.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/process.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "core/console.h"

using namespace zuvo;
using zuvo_test::console_queue_key;
using zuvo_test::console_queue_keys;

namespace {

// Drives the console core with queued keys on a fake clock and checks return codes, captured
// output and elapsed ticks. The base fixture resets the clock, pending input, captured output and
// console state before each test, so tick values count from the start of the test. The derived
// fixture also swaps the driver table for two recording drivers, which shows which console
// received which character or configuration. Key times are absolute ticks, so a test can place a
// key before or after a timeout expires.
struct ConsoleTest : ::testing::Test {
  void SetUp() override {
    zuvo_test::fake_time_reset();
    zuvo_test::console_input_clear();
    zuvo_test::console_clear();
    console_reset_for_test();
  }
};

// Two consoles of our own in place of the table.
std::string out_a, out_b;
int config_calls_a, config_calls_b, fail_b;
console_configuration* last_config_a;
// The callbacks capture nothing and record into the globals above, which the fixture has to clear
// between tests.
console_driver driver_a = {
    0, [](int c) { out_a.push_back(static_cast<char>(c)); }, nullptr, nullptr,
    [](console_configuration* config) {
      config_calls_a++;
      last_config_a = config;
      return 0;
    },
    CONSOLE_USAGE_ALL};
// With fail_b set it refuses a real configuration but still accepts the null one, so the reset
// after a refusal succeeds.
console_driver driver_b = {
    0, [](int c) { out_b.push_back(static_cast<char>(c)); }, nullptr, nullptr,
    [](console_configuration* config) {
      config_calls_b++;
      return config && fail_b ? error(ZENOTSUP, MC_OTHER, 1) : 0;
    },
    CONSOLE_USAGE_TUI};
console_driver* const own_drivers[] = {&driver_a, &driver_b};

struct OwnConsoles : ConsoleTest {
  // Initialised while the fixture is constructed, before SetUp replaces the table, so TearDown can
  // put the original drivers back for later tests.
  table_span<console_driver> saved = console_drivers_table;
  void SetUp() override {
    ConsoleTest::SetUp();
    console_drivers_table = {own_drivers, own_drivers + 2};
    out_a.clear();
    out_b.clear();
    config_calls_a = config_calls_b = fail_b = 0;
    // The drivers are globals and tests change these flags, so a leftover value would silence a
    // console in the next test.
    driver_a.disabled = driver_b.disabled = 0;
  }
  void TearDown() override { console_drivers_table = saved; }
};

TEST_F(OwnConsoles, OutputFollowsUsageAndDisabledFlags) {
  console_put_character('x');
  EXPECT_EQ(out_a, "x");
  EXPECT_EQ(out_b, "");  // only shows the full-screen interface
  uint32_t old = console_set_usage(CONSOLE_USAGE_TUI);
  EXPECT_EQ(old, CONSOLE_USAGE_STDOUT);
  console_put_character('\n');
  EXPECT_EQ(out_a, "x\r\n");  // "\n" goes out as "\r\n"
  EXPECT_EQ(out_b, "\r\n");
  driver_b.disabled = CONSOLE_DISABLED_OUTPUT;
  driver_a.disabled = CONSOLE_DISABLED_INPUT;  // output still enabled
  console_put_character('y');
  EXPECT_EQ(out_a, "x\r\ny");
  EXPECT_EQ(out_b, "\r\n");
}

TEST_F(OwnConsoles, RejectedConfigurationResetsEveryConsole) {
  console_configuration config = {800, 600, 32, 0, 0, 0, 0, nullptr};
  // A width other than the default makes the later check for 80 prove that the reset restored it.
  console_width = 100;
  fail_b = 1;
  // A accepts the configuration, B refuses it, then both are called with null. That gives two
  // calls each, and B's error is what the caller gets.
  EXPECT_EQ(console_apply_configuration(&config), error(ZENOTSUP, MC_OTHER, 1));
  EXPECT_EQ(config_calls_a, 2);  // the configuration, then the reset
  EXPECT_EQ(last_config_a, nullptr);
  EXPECT_EQ(config_calls_b, 2);
  EXPECT_EQ(console_width, 80);
  EXPECT_EQ(console_height, 25);
  fail_b = 0;
  EXPECT_EQ(console_apply_configuration(&config), 0);
  // Still the configuration and not null: success is not followed by a reset.
  EXPECT_EQ(last_config_a, &config);
}

TEST_F(ConsoleTest, CarriageReturnReadsAsNewline) {
  console_queue_keys("a\r");
  EXPECT_TRUE(console_key_waiting());
  EXPECT_EQ(console_get_character(), 'a');
  EXPECT_EQ(console_get_character(), '\n');
  EXPECT_FALSE(console_key_waiting());
}

int background_steps = 0;
void background_step() { background_steps++; }
constinit const process_descriptor background_desc = PROC_DESC_STATIC_PERMANENT(background_step);

TEST_F(ConsoleTest, WaitsForKeysRunTheScheduler) {
  // The list node starts out linked to itself. The process lives on the stack, so it must be
  // removed before the test returns; the checks in between are EXPECTs, which carry on after a
  // failure and still reach the removal.
  process proc = {{&proc.list, &proc.list}, &background_desc, nullptr};
  process_add(&proc);
  console_queue_key('k', 200);
  EXPECT_EQ(console_get_character(), 'k');
  int after_plain_wait = background_steps;
  EXPECT_GT(after_plain_wait, 0);
  // No key is queued any more, so this wait runs into its timeout, and the scheduler must have run
  // during it too.
  EXPECT_EQ(console_get_key(100), -1);
  EXPECT_GT(background_steps, after_plain_wait);
  process_remove(&proc);
}

TEST_F(ConsoleTest, WaitingForAKeyIdlesUntilItArrives) {
  console_queue_key('k', 500);
  // Read before the wait so that only idling during the wait counts.
  int idles = zuvo_test::fake_idle_count();
  EXPECT_EQ(console_get_character(), 'k');
  EXPECT_GE(zuvo_test::fake_ticks(), 500u);
  EXPECT_GT(zuvo_test::fake_idle_count(), idles);
}

struct KeyCase {
  const char* name;
  std::string keys;
  int expected;
  size_t left = 0;  // characters not part of the key
};

TEST_F(ConsoleTest, EscapeSequencesDecodeToKeyCodes) {
  // The numeric codes equal (parameter + 1) * 256 + final character: for "3~" that is 4 * 256 +
  // 126 = 1150. A separator is skipped without ending the number, so "1;5" reads as 15. ESC and a
  // letter keep the letter's low five bits: 'O' is 0x4f and gives 0x0f, leaving the 'A' queued.
  // The literals before "b" and "B" are split because those letters are hex digits and would
  // extend the \x1b escape.
  const KeyCase cases[] = {
      {"plain", "a", 'a'},
      {"up", "\x1b[A", KEY_UP},
      {"down", "\x1b[B", KEY_DOWN},
      {"right", "\x1b[C", KEY_RIGHT},
      {"left", "\x1b[D", KEY_LEFT},
      {"end", "\x1b[F", KEY_END},
      {"home", "\x1b[H", KEY_HOME},
      {"delete", "\x1b[3~", 1150},
      {"page up", "\x1b[5~", 1662},
      {"page down", "\x1b[6~", 1918},
      {"F5", "\x1b[15~", 4222},
      {"parameters and intermediates skipped", "\x1b[1;5A", key_ansi(15, 'A')},
      {"SS3 form reads as Ctrl-O", "\x1bOA", 0x0f, 1},
      {"ESC b is Ctrl-B", "\x1b" "b", KEY_CTRL_B},
      {"ESC B is Ctrl-B", "\x1b" "B", KEY_CTRL_B},
      {"over-long parameter stays in range", "\x1b[99999999999999999999~", key_ansi(0x7fff, '~')},
  };
  for (const auto& c : cases) {
    zuvo_test::console_input_clear();
    console_queue_keys(c.keys);
    EXPECT_EQ(console_get_key(0), c.expected) << c.name;
    EXPECT_EQ(zuvo_test::console_input_pending(), c.left) << c.name;
  }
}

TEST_F(ConsoleTest, LoneEscapeAfterItsTimeout) {
  console_queue_key(KEY_ESCAPE);
  console_queue_key('[', 300);  // too late to belong to the escape
  EXPECT_EQ(console_get_key(0), KEY_ESCAPE);
  uint64_t now = zuvo_test::fake_ticks();
  EXPECT_GE(now, CONSOLE_ESCAPE_TIMEOUT);
  EXPECT_LT(now, 300u);
  // A timeout of zero waits without limit: the clock is still short of 300 here, yet the key is
  // returned.
  EXPECT_EQ(console_get_key(0), '[');
}

TEST_F(ConsoleTest, SequenceCutShortReadsAsEscape) {
  console_queue_keys("\x1b[1");
  EXPECT_EQ(console_get_key(0), KEY_ESCAPE);
  // The characters after the escape are consumed and lost, not handed out as later keys.
  EXPECT_EQ(zuvo_test::console_input_pending(), 0u);
}

// The whole sequence takes 400 ticks, longer than one escape timeout, so it decodes only because
// the timeout starts afresh with each character.
TEST_F(ConsoleTest, SlowSequenceWithinEachTimeoutDecodes) {
  console_queue_key(KEY_ESCAPE, 0);
  console_queue_key('[', 200);
  console_queue_key('A', 400);
  EXPECT_EQ(console_get_key(0), KEY_UP);
}

TEST_F(ConsoleTest, KeyTimeout) {
  EXPECT_EQ(console_get_character_timeout(100), -1);
  EXPECT_GE(zuvo_test::fake_ticks(), 100u);
  EXPECT_EQ(console_get_key(50), -1);
  // The clock has already advanced through the two waits above, so the key's time is taken from
  // the current tick.
  console_queue_key('z', zuvo_test::fake_ticks() + 10);
  EXPECT_EQ(console_get_key(50), 'z');
}

struct PromptCase {
  const char* name;
  int key_pressed;  // -1: none
  int wanted;
  int expected;
};

TEST_F(ConsoleTest, PromptForKey) {
  const PromptCase cases[] = {
      {"wanted key", KEY_CTRL_B, KEY_CTRL_B, 0},
      {"other key", 'x', KEY_CTRL_B, error(ZECANCELED, MC_OTHER, 34)},
      {"no key", -1, KEY_CTRL_B, error(ZETIMEDOUT, MC_OTHER, 34)},
      {"any key", 'x', 0, 0},
  };
  for (const auto& c : cases) {
    zuvo_test::console_input_clear();
    zuvo_test::console_clear();
    // The clock is not reset between cases, hence the relative time; 1000 ticks falls well inside
    // the prompt's 4096.
    if (c.key_pressed >= 0) console_queue_key(c.key_pressed, zuvo_test::fake_ticks() + 1000);
    EXPECT_EQ(prompt_for_key("Press", 4096, c.wanted), c.expected) << c.name;
    // Five "\b \b" groups, one for each letter of "Press", wipe the prompt whatever the outcome.
    EXPECT_EQ(zuvo_test::console_output(), "Press\b \b\b \b\b \b\b \b\b \b") << c.name;
  }
}

}  // namespace
