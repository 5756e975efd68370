// User memory from firmware pages.
#pragma once

#include "core/types.h"

namespace zuvo {

// Allocates, resizes (keeping the common prefix) and frees (size 0, giving
// UNOWHERE) user-memory blocks; null on failure with the old block intact.
// A block grows in place when the pages after it are free.
void* efi_user_memory_realloc(void* old, size_t new_size);

}  // namespace zuvo
