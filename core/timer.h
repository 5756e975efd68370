// Time base: a tick counter of nominally 1024 ticks a second from the first
// usable timer source, busy delays through the same source, and sleeps that
// keep the scheduler running.
#pragma once

#include "core/tables.h"

namespace zuvo {

constexpr uint64_t TICKS_PER_SEC = 1024;

struct timer_source {
  const char* name;
  int (*probe)();                // 0 when usable; none means always usable
  uint64_t (*current_ticks)();
  void (*udelay)(uint64_t microseconds);
};

ZT_DECLARE(const timer_source, timer_sources);

#define TIMER_SOURCE(var, key) ZT_ENTRY(timer_sources, key, var)

// The selected source; null until selection.
extern const timer_source* timer_current;

// Init function: takes the first source whose probe is absent or succeeds.
void timer_select();
// Ticks of the current source, 0 while none is selected.
uint64_t current_ticks();
// Busy delays; nothing without a source.
void delay_microseconds(uint64_t n);
void delay_milliseconds(uint64_t n);
inline void udelay(uint64_t n) { delay_microseconds(n); }
inline void mdelay(uint64_t n) { delay_milliseconds(n); }

// Consumes a waiting key; true when it was Ctrl-C.
bool interrupt_key_pressed();
// Sleeps whole seconds, stepping the scheduler and halting between steps;
// Ctrl-C ends it early. Returns the seconds not slept.
unsigned int sleep_interruptible(unsigned int seconds);
// The same, not interruptible.
void sleep_fixed(unsigned int seconds);

// Halts the processor until the next interrupt (the platform provides it).
void cpu_idle();

}  // namespace zuvo
