// The heap: small records for the whole system.
#pragma once

#include "core/types.h"

namespace zuvo {

void* heap_malloc(size_t size);
void* heap_zalloc(size_t size);
void heap_free(void* ptr);

}  // namespace zuvo
