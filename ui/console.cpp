// Console core.
#include "ui/console.h"

#include "core/process.h"

namespace zuvo {

// Sends output to every registered driver whose output is enabled and takes input from the first
// one in table order that reports a key. Disabled flags and missing callbacks are checked on each
// pass, so a driver may support only one direction.
ZT_DEFINE(console_drivers);

void console_put_character(int character) {
  for_each_table_entry(console, console_drivers) {
    if (!(console->disabled & CONSOLE_DISABLED_OUTPUT) && console->putchar)
      console->putchar(character);
  }
}

console_driver* console_input_source() {
  for_each_table_entry(console, console_drivers) {
    if (!(console->disabled & CONSOLE_DISABLED_INPUT) && console->iskey && console->iskey())
      return console;
  }
  return nullptr;
}

bool console_key_waiting() { return console_input_source() != nullptr; }

int console_get_character() {
  for (;;) {
    console_driver* console = console_input_source();
    if (console && console->getchar) {
      int character = console->getchar();
      return character == '\r' ? '\n' : character;
    }
    // Without this step, other processes would get no time while the loop waits for a key.
    scheduler_step();
  }
}

void console_reset() {
  for_each_table_entry(console, console_drivers)
    if (console->configure) console->configure(nullptr);
}

}  // namespace zuvo
