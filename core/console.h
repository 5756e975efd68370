// Console core: every character goes to each enabled console driver, every
// key comes from the first console that has one waiting.
#pragma once

#include "core/tables.h"

namespace zuvo {

struct pixel_buffer;

// Requested console layout, built by the "console" command.
struct console_configuration {
  uint32_t width;   // pixels
  uint32_t height;
  uint32_t depth;   // colour depth in bits
  uint32_t left;    // margins in pixels
  uint32_t right;
  uint32_t top;
  uint32_t bottom;
  pixel_buffer* pixbuf;  // background picture, or none
};

// Usage classes a console can be restricted to.
enum : uint32_t {
  CONSOLE_USAGE_STDOUT = 0x1,
  CONSOLE_USAGE_DEBUG = 0x2,
  CONSOLE_USAGE_TUI = 0x4,
  CONSOLE_USAGE_LOG = 0x8,
  CONSOLE_USAGE_ALL = 0xf,
};

// Disabled flags.
enum : uint32_t {
  CONSOLE_DISABLED_INPUT = 0x1,
  CONSOLE_DISABLED_OUTPUT = 0x2,
  CONSOLE_DISABLED = CONSOLE_DISABLED_INPUT | CONSOLE_DISABLED_OUTPUT,
};

struct console_driver {
  uint32_t disabled;
  void (*putchar)(int character);
  int (*getchar)();
  int (*iskey)();
  // Reconfigures the console; none restores the default configuration.
  int (*configure)(console_configuration* config);
  uint32_t usage;
};

ZT_DECLARE(console_driver, console_drivers);

#define CONSOLE_DRIVER(var, key) ZT_ENTRY(console_drivers, key, var)

// Console size in characters (80 x 25 until a console sets it).
extern int32_t console_width;
extern int32_t console_height;
// Kinds of output currently shown (CONSOLE_USAGE_*).
extern uint32_t console_usage;

// Changes the current usage mask and returns the previous one.
uint32_t console_set_usage(uint32_t usage);

// Key codes: plain characters are their 7-bit codes; a decoded escape
// sequence ESC [ n final is ((n + 1) << 8) + final.
constexpr int key_ansi(int n, int final_char) { return ((n + 1) << 8) + final_char; }
enum : int {
  KEY_CTRL_A = 0x01, KEY_CTRL_B = 0x02, KEY_CTRL_C = 0x03, KEY_CTRL_D = 0x04,
  KEY_CTRL_E = 0x05, KEY_CTRL_F = 0x06, KEY_BACKSPACE = 0x08, KEY_CTRL_K = 0x0b,
  KEY_CTRL_U = 0x15, KEY_CTRL_W = 0x17, KEY_ESCAPE = 0x1b,
  KEY_UP = key_ansi(0, 'A'),
  KEY_DOWN = key_ansi(0, 'B'),
  KEY_RIGHT = key_ansi(0, 'C'),
  KEY_LEFT = key_ansi(0, 'D'),
  KEY_END = key_ansi(0, 'F'),
  KEY_HOME = key_ansi(0, 'H'),
  KEY_DELETE = key_ansi(3, '~'),
  KEY_PAGE_UP = key_ansi(5, '~'),
  KEY_PAGE_DOWN = key_ansi(6, '~'),
};
static_assert(KEY_UP == 321 && KEY_DELETE == 1150 && KEY_PAGE_DOWN == 1918);

// Ticks to wait for each further character of an escape sequence.
constexpr uint64_t CONSOLE_ESCAPE_TIMEOUT = 256;

int console_put_character(int character);
// The first console with a key waiting, or none.
console_driver* console_input_source();
bool console_key_waiting();
// Waits (stepping the scheduler) for a character; "\r" reads as "\n".
int console_get_character();
// The same with a timeout in ticks (0 waits for ever); -1 when it runs out.
int console_get_character_timeout(uint64_t timeout);
// A character or a decoded escape sequence, or -1 on timeout.
int console_get_key(uint64_t timeout);
// Shows the text, waits for a key, erases the text again. 0 when the key is
// the wanted one (or any key when none is wanted), ECANCELED for another
// key, ETIMEDOUT when none came.
int prompt_for_key(const char* text, uint64_t timeout, int key);

// Applies a configuration to every configurable console; none resets them.
int console_apply_configuration(console_configuration* config);
// Resets every console to its default configuration.
void console_reset();

// Test support: default size and usage.
void console_reset_for_test();

}  // namespace zuvo
