// Retry timers on one list, checked by the permanent process "retry_step".
#include "core/retry.h"
#include "core/process.h"
#include "core/timer.h"

namespace zuvo {

// Newly started timers go to the front.
static constinit list_links timers = LIST_HEAD_INIT(timers);

// The owner's reference is taken only on the step from stopped to running. A restart just moves
// the start time and timeout, so the single drop at stop or expiry balances it.
void retry_timer_start_fixed(retry_timer* timer, uint64_t timeout) {
  if (!timer->running) {
    list_insert_after(&timer->list, &timers);
    reference_get(timer->refcnt);
    timer->running = 1;
  }
  timer->start = current_ticks();
  timer->timeout = timeout;
}

void retry_timer_start(retry_timer* timer) {
  uint64_t lower = RETRY_DEFAULT_MIN_TIMEOUT;
  if (timer->min_timeout)
    lower = timer->min_timeout > RETRY_MIN_TIMEOUT_FLOOR ? timer->min_timeout : RETRY_MIN_TIMEOUT_FLOOR;
  retry_timer_start_fixed(timer, timer->timeout > lower ? timer->timeout : lower);
}

void retry_timer_stop(retry_timer* timer) {
  if (!timer->running) return;
  list_del(&timer->list);
  timer->running = 0;
  if (timer->count) {
    timer->count--;
  } else {
    uint64_t elapsed = current_ticks() - timer->start;
    // Moves towards four times the elapsed time, where both corrections cancel: 256 with 100
    // elapsed gives 256 - 32 + 50 = 274.
    timer->timeout = timer->timeout - timer->timeout / 8 + elapsed / 2;
  }
  reference_put(timer->refcnt);
}

void retry_timers_check() {
  uint64_t now = current_ticks();
  list_for_each_entry(timer, &timers, retry_timer, list) {
    // The unsigned difference stays right when the tick counter wraps.
    if (now - timer->start < timer->timeout) continue;
    uint64_t max = timer->max_timeout ? timer->max_timeout : RETRY_DEFAULT_MAX_TIMEOUT;
    list_del(&timer->list);
    timer->count++;
    timer->running = 0;
    uint64_t doubled = 2 * timer->timeout;
    int over = doubled > max;
    timer->timeout = over ? max : doubled;
    // Read first because the callback may change the timer; the drop below can free the owner that
    // holds it.
    reference_count* refcnt = timer->refcnt;
    timer->expired(timer, over);  // may restart the timer, which takes a new reference
    reference_put(refcnt);
    // The callback may have changed the list, so the walk cannot go on.
    return;
  }
}

void retry_step() { retry_timers_check(); }

void retry_reset_for_test() {
  while (!list_empty(&timers)) {
    retry_timer* timer = list_entry(timers.next, retry_timer, list);
    list_del(&timer->list);
    timer->running = 0;
  }
}

PERMANENT_PROCESS(retry_step_process, ZT_PROCESS_RETRY_STEP, retry_step);

}  // namespace zuvo
