// Formatted output into 16-bit wide text for the firmware's wide-string
// interfaces.
#pragma once

#include "core/types.h"
#include "core/lib/stdio.h"

namespace zuvo {

// Formats with the system's formatter; returns the length the whole text
// needs (without the zero). With a non-zero size the text is ended with a
// zero at min(length, size - 1).
int efi_vsnprintf(char16_t* buf, size_t size, const char* fmt, va_list args);
int efi_snprintf(char16_t* buf, size_t size, const char* fmt, ...) ZUVO_PRINTF(3, 4);

}  // namespace zuvo
