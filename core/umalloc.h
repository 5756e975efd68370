// User memory: large blocks (image data, pixel buffers, big driver areas)
// taken from the platform rather than the heap. One routine does
// allocation, resizing and freeing; the platform layer provides it.
#pragma once

#include "core/types.h"

namespace zuvo {

// The zero-size block: not null, never dereferenced, ignored when freed.
#define UNOWHERE (reinterpret_cast<void*>(~static_cast<uintptr_t>(0)))

// Resizes a block (null or UNOWHERE: none yet) to `new_size` bytes, keeping
// the common prefix. Size 0 frees and gives UNOWHERE. Failure gives null and
// leaves the old block untouched.
void* urealloc(void* old, size_t new_size);

inline void* umalloc(size_t size) { return urealloc(nullptr, size); }
inline void ufree(void* ptr) { urealloc(ptr, 0); }

}  // namespace zuvo
