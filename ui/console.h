// Console core: every character goes to each enabled console driver.
#pragma once

#include "core/tables.h"

namespace zuvo {

struct pixel_buffer;

// Requested console geometry (pixels), colour depth, margins and an
// optional background picture.
struct console_configuration {
  uint32_t width;
  uint32_t height;
  uint32_t depth;
  uint32_t left;
  uint32_t right;
  uint32_t top;
  uint32_t bottom;
  pixel_buffer* pixbuf;
};

// Usage classes a console can be restricted to.
enum : int {
  CONSOLE_USAGE_STDOUT = 0x1,
  CONSOLE_USAGE_DEBUG = 0x2,
  CONSOLE_USAGE_TUI = 0x4,
  CONSOLE_USAGE_LOG = 0x8,
  CONSOLE_USAGE_ALL = 0xf,
};

// Disabled flags.
enum : int {
  CONSOLE_DISABLED_INPUT = 0x1,
  CONSOLE_DISABLED_OUTPUT = 0x2,
  CONSOLE_DISABLED = CONSOLE_DISABLED_OUTPUT | CONSOLE_DISABLED_INPUT,
};

struct console_driver {
  int disabled;
  void (*putchar)(int character);
  int (*getchar)();
  int (*iskey)();
  // Reconfigures the console; none restores the default configuration.
  int (*configure)(console_configuration* config);
  int usage;
};

ZT_DECLARE(console_driver, console_drivers);

#define CONSOLE_DRIVER(var, key) ZT_ENTRY(console_drivers, key, var)

void console_put_character(int character);
// The first console with input enabled that has a key waiting, or none.
console_driver* console_input_source();
bool console_key_waiting();
// Waits for a key (stepping the scheduler); "\r" is returned as "\n".
int console_get_character();
// Resets every console to its default configuration.
void console_reset();

}  // namespace zuvo
