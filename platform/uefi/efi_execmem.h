// Executable memory from firmware pages.
#pragma once

#include "core/types.h"

namespace zuvo {

// Firmware pages of a code memory type below 4 GiB: firmware that maps data
// memory non-executable leaves code pages executable. Null on failure or
// for a length of 0.
void* efi_execmem_alloc(size_t len);
void efi_execmem_free(void* ptr, size_t len);

}  // namespace zuvo
