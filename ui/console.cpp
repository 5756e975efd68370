// Console core.
#include "ui/console.h"

namespace zuvo {

ZT_DEFINE(console_drivers);

void console_put_character(int character) {
  for_each_table_entry(console, console_drivers) {
    if (!(console->disabled & CONSOLE_DISABLED_OUTPUT) && console->putchar)
      console->putchar(character);
  }
}

void console_reset() {
  for_each_table_entry(console, console_drivers)
    if (console->configure) console->configure(nullptr);
}

}  // namespace zuvo
