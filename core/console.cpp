// Console core: output fan-out, key input with escape decoding, the
// press-a-key prompt and console configuration.
#include "core/console.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/process.h"
#include "core/timer.h"

namespace zuvo {

// Sends output to the consoles whose usage matches the current mask, and polls the same table for
// input. Key reading is layered: the escape decoder uses the timed read, which hands over to the
// blocking read once a key is waiting. The waits step the scheduler, so other processes keep
// running meanwhile. Configuration walks the table too and falls back to defaults when a driver
// fails.
ZT_DEFINE(console_drivers);

constinit int32_t console_width = 80;
constinit int32_t console_height = 25;
constinit uint32_t console_usage = CONSOLE_USAGE_STDOUT;

uint32_t console_set_usage(uint32_t usage) {
  uint32_t old = console_usage;
  console_usage = usage;
  return old;
}

int console_put_character(int character) {
  // The nested call sends the carriage return to the consoles first; '\r' itself does not recurse
  // again.
  if (character == '\n') console_put_character('\r');
  for_each_table_entry(console, console_drivers) {
    if (!(console->disabled & CONSOLE_DISABLED_OUTPUT) && (console->usage & console_usage) &&
        console->putchar)
      console->putchar(character);
  }
  return character;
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
    cpu_idle();
    scheduler_step();
  }
}

int console_get_character_timeout(uint64_t timeout) {
  uint64_t start = current_ticks();
  for (;;) {
    // Unsigned subtraction keeps the elapsed time right even if the tick counter wraps. A timeout
    // of 0 skips this test and waits for ever.
    if (timeout && current_ticks() - start >= timeout) return -1;
    scheduler_step();
    if (console_key_waiting()) return console_get_character();
    cpu_idle();
  }
}

int console_get_key(uint64_t timeout) {
  int character = console_get_character_timeout(timeout);
  if (character != KEY_ESCAPE) return character;

  // A lone ESC is reported only after this wait runs out. A letter instead is folded to upper case
  // and reduced by 64: 'a' (0x61) becomes 0x41, then 1, KEY_CTRL_A.
  character = console_get_character_timeout(CONSOLE_ESCAPE_TIMEOUT);
  if (character < 0) return KEY_ESCAPE;
  // ESC and a letter reads as the Ctrl code of that letter.
  if ((character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z'))
    return (character & ~0x20) - 64;

  // The character after ESC (normally "[") opens the sequence; digits give
  // its parameter and the first character above "?" ends it.
  int n = 0;
  for (;;) {
    character = console_get_character_timeout(CONSOLE_ESCAPE_TIMEOUT);
    // A sequence that stalls yields a plain ESC; the characters already read from it are dropped.
    if (character < 0) return KEY_ESCAPE;
    if (character >= '0' && character <= '9') {
      // Keep the parameter within range however long the digit run is.
      if (n < 0x7fff) n = n * 10 + (character - '0');
      // One more digit takes n to 327669 at most, so the int cannot overflow before this clamp.
      if (n > 0x7fff) n = 0x7fff;
      continue;
    }
    // ESC [ 3 ~ arrives with n = 3 and '~' (126): (4 << 8) + 126 = 1150, KEY_DELETE.
    if (character > '?') return key_ansi(n, character);
  }
}

int prompt_for_key(const char* text, uint64_t timeout, int key) {
  printf("%s", text);
  int pressed = console_get_key(timeout);
  // Steps back, blanks and steps back once per byte of text. This runs before the result is
  // examined, so the prompt disappears on timeout as well.
  for (size_t i = strlen(text); i; i--) printf("\b \b");
  if (pressed < 0) return error(ZETIMEDOUT, MC_OTHER, 34);
  if (key && pressed != key) return error(ZECANCELED, MC_OTHER, 34);
  return 0;
}

int console_apply_configuration(console_configuration* config) {
  // Set before the walk so that a size chosen by a driver's configure is not overwritten.
  console_width = 80;
  console_height = 25;
  for_each_table_entry(console, console_drivers) {
    if (!console->configure) continue;
    int rc = console->configure(config);
    if (rc) {
      // Also undoes the drivers configured before the failure. The reset passes no configuration,
      // so a failure inside it cannot recurse again, and the caller still gets the first error.
      if (config) console_apply_configuration(nullptr);
      return rc;
    }
  }
  return 0;
}

void console_reset() { console_apply_configuration(nullptr); }

void console_reset_for_test() {
  console_width = 80;
  console_height = 25;
  console_usage = CONSOLE_USAGE_STDOUT;
}

}  // namespace zuvo
