// Fake time for host tests: the "host" timer source reads a virtual clock
// that only moves when a test, a delay or an idle halt moves it, so nothing
// really sleeps and timeouts of any length run at once.
#pragma once

#include <cstdint>
#include <functional>

namespace zuvo_test {

uint64_t fake_ticks();
void fake_time_advance_ticks(uint64_t ticks);
void fake_time_advance_microseconds(uint64_t us);
// Virtual time since start, in microseconds (rounded down).
uint64_t fake_time_microseconds();

// cpu_idle() advances time by this many ticks (default 32: one firmware
// timer interrupt) and counts itself.
void fake_idle_ticks(uint64_t ticks);
int fake_idle_count();
// Called at each cpu_idle() after time has moved; none to remove.
void fake_idle_hook(std::function<void()> hook);

// Back to tick 0, default idle step, no hook; selects the host source.
void fake_time_reset();

}  // namespace zuvo_test
