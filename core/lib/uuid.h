// UUID text.
#pragma once

#include "core/types.h"

namespace zuvo {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of 16 bytes in stored order (the
// leading fields read big-endian), in a static buffer that the next call
// overwrites.
const char* uuid_to_text(const uint8_t* bytes);

// Byte-swaps the leading 32-bit field and the two 16-bit fields after it,
// converting between the firmware's little-endian GUID layout and the
// big-endian UUID layout.
void uuid_swap_fields(uint8_t* bytes);

}  // namespace zuvo
