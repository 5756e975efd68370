// Formatted output into a new heap block.
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/malloc.h"

namespace zuvo {

// Formats twice: a pass without a buffer measures the text, then another fills a heap block one
// byte longer, which the caller owns. The first pass uses up args, hence the copy.
int vasprintf(char** text, const char* fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  int len = vsnprintf(nullptr, 0, fmt, args);
  *text = static_cast<char*>(heap_malloc(static_cast<size_t>(len) + 1));
  if (!*text) {
    va_end(again);
    return error(ZENOMEM, MC_CORE, 0);
  }
  vsnprintf(*text, static_cast<size_t>(len) + 1, fmt, again);
  va_end(again);
  return len;
}

int asprintf(char** text, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int len = vasprintf(text, fmt, args);
  va_end(args);
  return len;
}

}  // namespace zuvo
