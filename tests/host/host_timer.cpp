// The host timer source and processor idle over a virtual clock. It sorts
// ahead of every real source, so it is the one selected in host builds; it
// is selected before any test runs.
#include "tests/host/host_timer.h"

#include "core/timer.h"

namespace {

// One tick is 15625 units and one microsecond 16 (1024 x 15625 = 16 x 10^6),
// so ticks and microseconds both stay exact.
constexpr uint64_t UNITS_PER_TICK = 15625;
constexpr uint64_t UNITS_PER_US = 16;

uint64_t units = 0;
uint64_t idle_ticks = 32;
int idles = 0;

std::function<void()>& idle_hook() {
  static std::function<void()> hook;
  return hook;
}

uint64_t host_ticks() { return units / UNITS_PER_TICK; }
void host_udelay(uint64_t us) { units += us * UNITS_PER_US; }

struct select_host_timer {
  select_host_timer() { zuvo::timer_select(); }
} selected;

}  // namespace

namespace zuvo {

constinit const timer_source host_timer = {"host", nullptr, host_ticks, host_udelay};
TIMER_SOURCE(host_timer, ZT_TIMER_HOST);

void cpu_idle() {
  units += idle_ticks * UNITS_PER_TICK;
  idles++;
  if (idle_hook()) idle_hook()();
}

}  // namespace zuvo

namespace zuvo_test {

uint64_t fake_ticks() { return host_ticks(); }
void fake_time_advance_ticks(uint64_t ticks) { units += ticks * UNITS_PER_TICK; }
void fake_time_advance_microseconds(uint64_t us) { units += us * UNITS_PER_US; }
uint64_t fake_time_microseconds() { return units / UNITS_PER_US; }
void fake_idle_ticks(uint64_t ticks) { idle_ticks = ticks; }
int fake_idle_count() { return idles; }
void fake_idle_hook(std::function<void()> hook) { idle_hook() = std::move(hook); }

void fake_time_reset() {
  units = 0;
  idle_ticks = 32;
  idles = 0;
  idle_hook() = nullptr;
  zuvo::timer_select();
}

}  // namespace zuvo_test
