// Hex text of byte strings.
#pragma once

#include "core/types.h"

namespace zuvo {

// The sixteen digits, in either case.
inline constexpr char base16_digits_lower[] = "0123456789abcdef";
inline constexpr char base16_digits_upper[] = "0123456789ABCDEF";

// Each byte as two lower-case hex digits, with `separator` (unless 0)
// between bytes. Stores what fits, terminates when there is room, and
// returns the full text length.
size_t base16_encode(char separator, const void* data, size_t len, char* buf, size_t size);

// Pairs of hex digits (either case), each pair after the first preceded by
// exactly `separator` when it is not 0. Returns the byte count (bytes beyond
// `size` are counted but not stored) or EINVAL.
int base16_decode(char separator, const char* text, void* buf, size_t size);

}  // namespace zuvo
