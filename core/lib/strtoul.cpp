// Number parsing.
#include "core/lib/stdlib.h"
#include "core/lib/ctype.h"

namespace zuvo {

// Value of a digit in any base up to 36, or 36 for a non-digit.
static unsigned digit_value(char c) {
  if (isdigit(c)) return static_cast<unsigned>(c - '0');
  if (islower(c)) return static_cast<unsigned>(c - 'a' + 10);
  if (isupper(c)) return static_cast<unsigned>(c - 'A' + 10);
  return 36;
}

uint64_t strtoul(const char* text, char** end, int base) {
  const char* p = text;
  while (isspace(*p)) p++;
  bool negate = false;
  if (*p == '-') {
    negate = true;
    p++;
  } else if (*p == '+') {
    p++;
  }
  if (base == 0) {
    base = 10;
    if (*p == '0') {
      p++;
      base = 8;
      if (*p == 'x' || *p == 'X') {
        p++;
        base = 16;
      }
    }
  }
  // A base outside 2-36 accepts no digit.
  unsigned radix = base >= 2 && base <= 36 ? static_cast<unsigned>(base) : 0;
  uint64_t value = 0;
  for (;; p++) {
    unsigned digit = digit_value(*p);
    if (digit >= radix) break;
    value = value * radix + digit;
  }
  if (negate) value = 0 - value;
  if (end) *end = const_cast<char*>(p);
  return value;
}

}  // namespace zuvo
