// Retry timers against exact tick lists on the fake clock.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/retry.h"
#include "core/timer.h"
#include "tests/host/host_timer.h"

using namespace zuvo;

namespace {

// Steps retry timers by hand: the clock moves only when a test advances it, and retry_step then
// fires at most one due timer. The handler finds the owner around its timer and appends the expiry
// to a global list, which the tests compare whole. Owners live on the stack, so a timer has to
// expire or be stopped before its owner goes out of scope.
struct owner {
  reference_count refcnt;
  retry_timer timer;
  const char* name;
  bool restart;
};

// {name, tick, over} of every expiry.
struct expiry {
  std::string name;
  uint64_t tick;
  int over;
  bool operator==(const expiry&) const = default;
};
std::vector<expiry> expiries;

void owner_expired(retry_timer* timer, int over) {
  owner* o = container_of(timer, owner, timer);
  expiries.push_back({o->name, current_ticks(), over});
  EXPECT_FALSE(retry_timer_running(timer));
  if (o->restart) retry_timer_start(timer);
}

// Zero for min or max selects the defaults, a first timeout of 256 ticks and a ceiling of 10240.
void owner_init(owner* o, const char* name, uint64_t min = 0, uint64_t max = 0) {
  reference_init(&o->refcnt, reference_free_static);
  retry_timer_init(&o->timer, owner_expired, &o->refcnt, min, max);
  o->name = name;
  o->restart = false;
}

// Runs the retry step once per tick until `ticks` have passed.
void run_ticks(uint64_t ticks) {
  for (uint64_t i = 0; i < ticks; i++) {
    // One tick per step makes the recorded tick exact; after a longer jump an expiry is recorded
    // late.
    zuvo_test::fake_time_advance_ticks(1);
    retry_step();
  }
}

class Retry : public ::testing::Test {
 protected:
  void SetUp() override {
    zuvo_test::fake_time_reset();
    retry_reset_for_test();
    expiries.clear();
  }
  // Clears the list again because a failed ASSERT can leave a timer queued whose owner is gone.
  void TearDown() override { retry_reset_for_test(); }
};

// Timeouts of 256, 512, 1024, 2048, 4096, 8192 and 10240 add up to the ticks listed. Doubling 8192
// gives 16384, above 10240, so that expiry is the first to signal over.
TEST_F(Retry, BackoffDoublesToTheMaximumAndSignalsOver) {
  owner o;
  owner_init(&o, "t");
  o.restart = true;
  retry_timer_start(&o.timer);
  EXPECT_EQ(o.timer.timeout, 256u);
  EXPECT_EQ(o.refcnt.count, 1);  // the running timer's reference
  run_ticks(26368);
  EXPECT_EQ(expiries, (std::vector<expiry>{{"t", 256, 0},
                                           {"t", 768, 0},
                                           {"t", 1792, 0},
                                           {"t", 3840, 0},
                                           {"t", 7936, 0},
                                           {"t", 16128, 1},
                                           {"t", 26368, 1}}));
  EXPECT_EQ(o.timer.timeout, 10240u);
  o.restart = false;
  retry_timer_stop(&o.timer);
  EXPECT_EQ(o.refcnt.count, 0);
}

TEST_F(Retry, OwnMaximumAndDoublingEdge) {
  // Over needs the doubled value to exceed the maximum: 6000 gives 12000 and is capped at 10240,
  // while 5120 gives exactly 10240 and is not over.
  struct {
    uint64_t timeout, max, next;
    int over;
  } cases[] = {{6000, 0, 10240, 1}, {4000, 0, 8000, 0}, {5120, 0, 10240, 0},
               {100, 150, 150, 1},  {0, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    expiries.clear();
    owner o;
    owner_init(&o, "t", 0, c.max);
    retry_timer_start_fixed(&o.timer, c.timeout);
    zuvo_test::fake_time_advance_ticks(c.timeout);
    retry_step();
    ASSERT_EQ(expiries.size(), 1u);  // due exactly when the timeout has passed
    EXPECT_EQ(expiries[0].over, c.over);
    EXPECT_EQ(o.timer.timeout, c.next);
    EXPECT_EQ(o.timer.count, 1u);
    EXPECT_EQ(o.refcnt.count, 0);  // the timer's reference dropped after the handler
  }
}

TEST_F(Retry, OneExpiryPerStepNewestFirst) {
  owner a, b;
  owner_init(&a, "a");
  owner_init(&b, "b");
  retry_timer_start_fixed(&a.timer, 10);
  retry_timer_start_fixed(&b.timer, 10);  // started last: nearest the front
  // Both were due at 10, but an expiry carries the tick of the step that ran it.
  zuvo_test::fake_time_advance_ticks(20);
  retry_step();
  EXPECT_EQ(expiries, (std::vector<expiry>{{"b", 20, 0}}));
  retry_step();
  EXPECT_EQ(expiries, (std::vector<expiry>{{"b", 20, 0}, {"a", 20, 0}}));
  retry_step();
  EXPECT_EQ(expiries.size(), 2u);
}

TEST_F(Retry, AdaptiveStartHonoursTheMinimum) {
  struct {
    // A minimum of 3 still starts at 7, whether the old timeout was 0 or 5; minimums of 20 and 300
    // apply as given.
    uint64_t min, timeout, start_with;
  } cases[] = {{0, 0, 256}, {3, 0, 7}, {3, 5, 7}, {300, 0, 300}, {0, 1000, 1000}, {20, 8, 20}};
  for (const auto& c : cases) {
    owner o;
    owner_init(&o, "t", c.min);
    o.timer.timeout = c.timeout;
    retry_timer_start(&o.timer);
    EXPECT_EQ(o.timer.timeout, c.start_with) << c.min << " " << c.timeout;
    retry_timer_stop(&o.timer);
  }
}

TEST_F(Retry, StopAdaptsOnlyWhenNothingFiredSince) {
  owner o;
  owner_init(&o, "t");
  retry_timer_start(&o.timer);
  zuvo_test::fake_time_advance_ticks(100);
  retry_timer_stop(&o.timer);
  // The timeout loses an eighth and gains half the elapsed time, so steady answers settle it at
  // four times their delay.
  EXPECT_EQ(o.timer.timeout, 256u - 32u + 50u);  // 274
  EXPECT_FALSE(retry_timer_running(&o.timer));
  retry_timer_stop(&o.timer);  // not running: nothing
  EXPECT_EQ(o.timer.timeout, 274u);

  // Fired once, restarted by its owner and stopped: the count absorbs it.
  retry_timer_start(&o.timer);
  run_ticks(274);
  ASSERT_EQ(expiries.size(), 1u);
  EXPECT_EQ(o.timer.timeout, 548u);
  retry_timer_start(&o.timer);
  zuvo_test::fake_time_advance_ticks(10);
  // The expiry left count at 1. This stop only takes it back to 0 and ignores the 10 ticks as a
  // measurement.
  retry_timer_stop(&o.timer);
  EXPECT_EQ(o.timer.count, 0u);
  EXPECT_EQ(o.timer.timeout, 548u);
  EXPECT_EQ(o.refcnt.count, 0);
}

TEST_F(Retry, RestartInPlaceKeepsOneReference) {
  owner o;
  owner_init(&o, "t");
  retry_timer_start_fixed(&o.timer, 50);
  zuvo_test::fake_time_advance_ticks(40);
  retry_timer_start_fixed(&o.timer, 50);  // running: restarted, not queued twice
  EXPECT_EQ(o.refcnt.count, 1);
  // The restart at tick 40 moves the expiry to 90, so tick 89 must still be quiet.
  run_ticks(49);
  EXPECT_TRUE(expiries.empty());
  run_ticks(1);
  EXPECT_EQ(expiries, (std::vector<expiry>{{"t", 90, 0}}));
  EXPECT_EQ(o.refcnt.count, 0);
}

TEST_F(Retry, ZeroTimeoutFiresAtTheNextCheck) {
  owner o;
  owner_init(&o, "t");
  retry_timer_start_fixed(&o.timer, 0);
  // The clock has not moved: zero elapsed ticks already satisfy a zero timeout, but the handler
  // waits for this step.
  retry_step();
  EXPECT_EQ(expiries, (std::vector<expiry>{{"t", 0, 0}}));
}

}  // namespace
