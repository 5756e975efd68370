// Timer-source selection, delays and sleeps.
#include "core/timer.h"
#include "core/init.h"
#include "core/process.h"
#include "core/console.h"

namespace zuvo {

ZT_DEFINE(timer_sources);

constinit const timer_source* timer_current = nullptr;

void timer_select() {
  for_each_table_entry(source, timer_sources) {
    if (!source->probe || source->probe() == 0) {
      timer_current = source;
      return;
    }
  }
}

uint64_t current_ticks() { return timer_current ? timer_current->current_ticks() : 0; }

void delay_microseconds(uint64_t n) {
  if (timer_current) timer_current->udelay(n);
}

void delay_milliseconds(uint64_t n) {
  if (!timer_current) return;
  while (n--) timer_current->udelay(1000);
}

// Ctrl-C from the console that has a key waiting interrupts a sleep.
bool interrupt_key_pressed() {
  console_driver* console = console_input_source();
  if (!console || !console->getchar) return false;
  return console->getchar() == KEY_CTRL_C;
}

// A second is over when two readings differ by more than 1023 ticks.
static unsigned int sleep_seconds(unsigned int seconds, bool interruptible) {
  uint64_t second_start = current_ticks();
  while (seconds) {
    uint64_t now = current_ticks();
    if (now - second_start > TICKS_PER_SEC - 1) {
      seconds--;
      second_start = now;
      continue;
    }
    scheduler_step();
    if (interruptible && interrupt_key_pressed()) return seconds;
    cpu_idle();
  }
  return 0;
}

unsigned int sleep_interruptible(unsigned int seconds) { return sleep_seconds(seconds, true); }

void sleep_fixed(unsigned int seconds) { sleep_seconds(seconds, false); }

INIT_FUNCTION(init_timer, ZT_INIT_TIMER, timer_select);

}  // namespace zuvo
