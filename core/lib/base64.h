// Base64 text of byte strings (standard alphabet, "=" padding).
#pragma once

#include "core/types.h"

namespace zuvo {

// Stores what fits, terminates when there is room, and returns the full
// text length (a multiple of 4).
size_t base64_encode(const void* data, size_t len, char* buf, size_t size);

// Zero-fills the buffer and decodes into it; white space is skipped
// anywhere. At most two "=", followed by nothing but white space, and the
// padding must be complete. Returns the byte count (bytes beyond `size` are
// counted but dropped) or EINVAL.
int base64_decode(const char* text, void* buf, size_t size);

}  // namespace zuvo
