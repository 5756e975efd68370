// Executable memory: whole pages that the platform maps executable, for code
// that another party writes and the program then calls (a hypervisor's
// hypercall pages). The heap and user memory may be mapped non-executable,
// so such code never goes there. The platform layer provides the two
// routines: firmware code pages below 4 GiB in zuvo.efi, a tracked low
// arena with failure injection in host tests.
#pragma once

#include "core/types.h"

namespace zuvo {

constexpr size_t EXECMEM_PAGE = 4096;

// `len` bytes (rounded up to whole pages), 4096-aligned, below 4 GiB, not
// zeroed. Null on failure, and for a length of 0.
void* execmem_alloc(size_t len);
// Gives back an area from execmem_alloc with the length it was taken with.
// Null is ignored.
void execmem_free(void* ptr, size_t len);

}  // namespace zuvo
