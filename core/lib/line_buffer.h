// Line buffer for the header lines of line-oriented protocols.
#pragma once

#include "core/types.h"

namespace zuvo {

// Lines taken so far, each ended by one NUL in place of its LF (or CR LF);
// the data stays terminated after `len` bytes.
struct line_buffer {
  char* data;      // heap
  size_t len;
  size_t consumed;  // bytes taken by the last append
};

// Takes data up to and including the first LF (all of it when there is
// none) and returns the count taken, or EINVAL for a NUL among those bytes,
// or ENOMEM (both leave the buffer as it was and count nothing taken).
ssize_t line_buffer_append(line_buffer* buf, const char* data, size_t len);

// The line that the last append completed, or none.
char* line_buffer_completed_line(line_buffer* buf);

// Frees the data and zeroes the record.
void line_buffer_empty(line_buffer* buf);

}  // namespace zuvo
