// ANSI escape sequence parser for consoles that draw text themselves: the
// console feeds each output character and draws only what the parser gives
// back; finished sequences go to the console's handler table.
#pragma once

#include "core/types.h"

namespace zuvo {

struct ansi_escape_context;

constexpr unsigned int ANSI_ESCAPE_MAX_PARAMS = 5;

struct ansi_escape_handler {
  // Intermediate and final characters, each shifted in from the right
  // ("?" << 8 | "l"); 0 ends the table.
  uint32_t function;
  void (*handle)(ansi_escape_context* ctx, unsigned int count, const int32_t* params);
};

struct ansi_escape_context {
  const ansi_escape_handler* handlers;
  int32_t count;                              // 0: not inside a sequence
  int32_t params[ANSI_ESCAPE_MAX_PARAMS];     // -1: absent
  uint32_t function;
};

// -1 when the character belongs to an escape sequence, else the character.
int ansi_escape_feed(ansi_escape_context* ctx, int character);

}  // namespace zuvo
