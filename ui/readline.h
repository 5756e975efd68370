// Line input with editing and a history of recent lines.
#pragma once

#include "core/types.h"

namespace zuvo {

constexpr unsigned int READLINE_HISTORY_ENTRIES = 8;
// Longest line: the buffer holds this many characters plus the terminator.
constexpr size_t READLINE_MAX = 1024;

struct readline_history_entry {
  char* string;  // saved line, or none
  char* temp;    // edited copy while the line is being typed, or none
};

// The slot at `next` is always empty, so 7 earlier lines can be recalled.
struct readline_history {
  readline_history_entry entries[READLINE_HISTORY_ENTRIES];
  uint32_t next;   // counts up; the slot is next modulo 8
  uint32_t depth;  // 0 = the line being typed, 1 = the newest saved line
};

// Reads a line (a new heap text in *line, freed by the caller). The timeout
// (ticks, 0 = none) applies to the first key only.
int readline_history_read(const char* prompt, const char* prefill, readline_history* history,
                          uint64_t timeout, char** line);
void readline_history_free(readline_history* history);

}  // namespace zuvo
