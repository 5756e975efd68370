// Retry timers: call their owner back when a timeout passes, doubling the
// timeout at each expiry up to a maximum; stopped before expiring they adapt
// the timeout towards the time measured between start and stop.
#pragma once

#include "core/list.h"
#include "core/refcnt.h"

namespace zuvo {

constexpr uint64_t RETRY_DEFAULT_MIN_TIMEOUT = 256;   // a quarter second
constexpr uint64_t RETRY_DEFAULT_MAX_TIMEOUT = 10240; // ten seconds
constexpr uint64_t RETRY_MIN_TIMEOUT_FLOOR = 7;

struct retry_timer {
  list_links list;      // in the list of running timers
  uint32_t running;
  uint64_t timeout;     // ticks
  uint64_t min_timeout; // 0: the default
  uint64_t max_timeout; // 0: the default
  uint64_t start;       // ticks when last started
  uint32_t count;       // expiries since a stop last found the count at zero
  // Called after the timer stopped itself; `over` when the doubled timeout
  // exceeded the maximum (the sign to give up).
  void (*expired)(retry_timer* timer, int over);
  reference_count* refcnt;  // owner's, held while running
};

// Initialiser for a static timer.
#define RETRY_TIMER_STATIC(name, expired_fn) \
  {{&(name).list, &(name).list}, 0, 0, 0, 0, 0, 0, expired_fn, nullptr}

inline void retry_timer_init(retry_timer* timer, void (*expired)(retry_timer*, int),
                             reference_count* refcnt, uint64_t min_timeout = 0,
                             uint64_t max_timeout = 0) {
  list_init(&timer->list);
  timer->running = 0;
  timer->timeout = 0;
  timer->min_timeout = min_timeout;
  timer->max_timeout = max_timeout;
  timer->start = 0;
  timer->count = 0;
  timer->expired = expired;
  timer->refcnt = refcnt;
}

inline bool retry_timer_running(const retry_timer* timer) { return timer->running != 0; }

// Starts (or restarts in place) with the given timeout.
void retry_timer_start_fixed(retry_timer* timer, uint64_t timeout);
// Starts with the adaptive timeout, at least the minimum.
void retry_timer_start(retry_timer* timer);
void retry_timer_stop(retry_timer* timer);
// Fires at most one expired timer.
void retry_timers_check();
// Step routine of the permanent process "retry_step".
void retry_step();

// Test support: forgets every running timer (no references are dropped).
void retry_reset_for_test();

}  // namespace zuvo
