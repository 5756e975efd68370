// Timer sources, delays and sleeps over the fake clock.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "core/process.h"
#include "core/timer.h"
#include "tests/host/host_timer.h"
#include "core/console.h"

using namespace zuvo;

namespace {

// Timer rows of our own.
int delays_asked = 0;
uint64_t delay_total = 0;
int probe_fails() { return -1; }
int probe_works() { return 0; }
uint64_t ticks_100() { return 100; }
uint64_t ticks_200() { return 200; }
// Tallies calls as well as microseconds, so a test can tell one long delay from several short
// ones.
void count_delay(uint64_t us) {
  delays_asked++;
  delay_total += us;
}
constinit const timer_source hv_failing = {"Hyper-V", probe_fails, ticks_100, count_delay};
constinit const timer_source hv_working = {"Hyper-V", probe_works, ticks_100, count_delay};
// A null probe counts as success: selection takes this row as soon as the rows before it have
// failed.
constinit const timer_source efi_like = {"efi", nullptr, ticks_200, count_delay};

// Swaps the global source table for two rows held in the fixture itself, so the table must be put
// back before the fixture is destroyed.
class TimerSelect : public ::testing::Test {
 protected:
  table_span<const timer_source> saved = timer_sources_table;
  void TearDown() override {
    timer_sources_table = saved;
    // Selects again from the restored table; otherwise timer_current would still point at a test
    // row, or be null, in later tests.
    timer_select();
  }
  // Only installs the rows, in order of preference; timer_current changes at the next
  // timer_select().
  void use(const timer_source* a, const timer_source* b) {
    rows[0] = a;
    rows[1] = b;
    timer_sources_table = {rows, rows + 2};
  }
  const timer_source* rows[2];
};

TEST_F(TimerSelect, FailingProbeFallsThroughToTheNextSource) {
  use(&hv_failing, &efi_like);
  timer_select();
  EXPECT_STREQ(timer_current->name, "efi");
  EXPECT_EQ(current_ticks(), 200u);
  use(&hv_working, &efi_like);
  timer_select();
  EXPECT_STREQ(timer_current->name, "Hyper-V");
  EXPECT_EQ(current_ticks(), 100u);
}

TEST_F(TimerSelect, DelaysGoThroughTheSourceAndNothingWithoutOne) {
  use(&efi_like, &hv_working);
  timer_select();
  delays_asked = 0;
  delay_total = 0;
  delay_microseconds(7);
  delay_milliseconds(3);  // three delays of 1000 microseconds
  EXPECT_EQ(delays_asked, 4);
  // 7 + 3 * 1000 microseconds, over 1 + 3 calls.
  EXPECT_EQ(delay_total, 3007u);
  timer_current = nullptr;
  EXPECT_EQ(current_ticks(), 0u);
  delay_microseconds(5);
  delay_milliseconds(5);
  // Still 4: without a source, both delay calls return without reaching count_delay.
  EXPECT_EQ(delays_asked, 4);
}

TEST(FakeTime, HostSourceIsSelectedAndDelaysAdvanceVirtualTime) {
  zuvo_test::fake_time_reset();
  EXPECT_STREQ(timer_current->name, "host");
  mdelay(10000);  // ten virtual seconds, at once
  EXPECT_EQ(zuvo_test::fake_time_microseconds(), 10000000u);
  // The clock runs at 1024 ticks a second, so 10 seconds make 10240.
  EXPECT_EQ(current_ticks(), 10240u);
  // A tick lasts 1000000 / 1024 = 976.56 microseconds, so 976 would fall short of the next one.
  udelay(977);  // just over one tick
  EXPECT_EQ(current_ticks(), 10241u);
}

// A console whose keys appear at given ticks.
struct timed_key {
  uint64_t at;
  int key;
};
// Must be queued in rising tick order, because only the front entry is checked against the clock.
std::deque<timed_key> keys;
int console_iskey() { return !keys.empty() && keys.front().at <= zuvo_test::fake_ticks(); }
// Needs a queued key: call it only after console_iskey() has returned nonzero, as front() on an
// empty deque is undefined.
int console_getchar() {
  int k = keys.front().key;
  keys.pop_front();
  return k;
}
console_driver test_console = {0, nullptr, console_getchar, console_iskey, nullptr, CONSOLE_USAGE_ALL};
console_driver* const test_consoles[] = {&test_console};

// A permanent process that counts its steps.
int steps = 0;
void count_step() { steps++; }
constinit const process_descriptor counter_desc = PROC_DESC_STATIC_PERMANENT(count_step);
process counter = {{&counter.list, &counter.list}, &counter_desc, nullptr};

class Sleep : public ::testing::Test {
 protected:
  table_span<console_driver> saved = console_drivers_table;
  void SetUp() override {
    zuvo_test::fake_time_reset();
    process_reset_for_test();
    // The process object is static and shared by these tests, so its node is linked to itself
    // again before it is added.
    list_init(&counter.list);
    process_add(&counter);
    steps = 0;
    // A test may leave a key unread, as FixedSleepIgnoresKeys does.
    keys.clear();
    console_drivers_table = {test_consoles, test_consoles + 1};
  }
  void TearDown() override {
    console_drivers_table = saved;
    process_reset_for_test();
  }
};

TEST_F(Sleep, ZeroSecondsReturnsAtOnce) {
  EXPECT_EQ(sleep_interruptible(0), 0u);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(zuvo_test::fake_idle_count(), 0);
}

TEST_F(Sleep, WholeSecondsStepTheSchedulerAndHaltBetweenSteps) {
  EXPECT_EQ(sleep_interruptible(2), 0u);
  // Each second ends at the first reading more than 1023 ticks on; each idle
  // halt lasts one 32-tick timer interrupt.
  EXPECT_EQ(zuvo_test::fake_ticks(), 2048u);
  // 2048 ticks / 32 per halt = 64 halts, with one scheduler step for each.
  EXPECT_EQ(zuvo_test::fake_idle_count(), 64);
  EXPECT_EQ(steps, 64);
}

TEST_F(Sleep, CtrlCInTheSecondOfThreeSecondsLeavesTwo) {
  // Key 3 is Ctrl-C. Tick 1500 lies in the second second (1024 to 2047), so one whole second is
  // done and 3 - 1 = 2 are left.
  keys.push_back({1500, 3});
  EXPECT_EQ(sleep_interruptible(3), 2u);
  EXPECT_TRUE(keys.empty());
  // With 32-tick halts the key is first seen at tick 1504, so the sleep ends there and not at the
  // end of the second.
  EXPECT_LT(zuvo_test::fake_ticks(), 1600u);
}

TEST_F(Sleep, OtherKeysAreConsumedAndDoNotStopTheSleep) {
  keys.push_back({100, 'a'});
  keys.push_back({200, '\r'});
  EXPECT_EQ(sleep_interruptible(1), 0u);
  EXPECT_TRUE(keys.empty());
  EXPECT_GE(zuvo_test::fake_ticks(), 1024u);
}

TEST_F(Sleep, FixedSleepIgnoresKeys) {
  // The same Ctrl-C would end an interruptible sleep in its first second.
  keys.push_back({10, 3});
  sleep_fixed(2);
  EXPECT_EQ(keys.size(), 1u);  // never read
  EXPECT_EQ(zuvo_test::fake_ticks(), 2048u);
  EXPECT_GT(steps, 0);
}

TEST_F(Sleep, DisabledInputIsNotRead) {
  test_console.disabled = CONSOLE_DISABLED_INPUT;
  keys.push_back({0, 3});
  EXPECT_EQ(sleep_interruptible(1), 0u);
  // The console is static, so the flag has to be cleared for later tests, and for the key check
  // below to read the waiting key.
  test_console.disabled = 0;
  EXPECT_FALSE(keys.empty());
  // Takes the Ctrl-C off the queue, which is why the second call finds nothing.
  EXPECT_TRUE(interrupt_key_pressed());
  EXPECT_FALSE(interrupt_key_pressed());  // no key
}

}  // namespace
