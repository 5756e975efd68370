// Number parsing.
#pragma once

#include "core/types.h"

namespace zuvo {

// Parses an unsigned number (64-bit on every build). Skips white space; a
// "-" negates the result, a "+" is skipped. Base 0 means 10, or 8 after a
// leading "0", or 16 after "0x"/"0X"; with an explicit base 16 a "0x" prefix
// is not skipped (parsing stops at the "x"). Digits 0-9, a-z, A-Z (10-35);
// parsing stops at the first character whose value is not below the base.
// No overflow check. *end (when given) is set to the first unparsed character.
uint64_t strtoul(const char* text, char** end, int base);

}  // namespace zuvo
