// Host executable memory: whole pages from the low arena, tracked so that
// tests and the hypervisor fakes can tell memory from the executable
// allocator from the heap, with failure injection.
#pragma once

#include <cstddef>

namespace zuvo_test {

// Makes the allocation `n` calls from now fail (0: the next one); -1 stops
// failing. Frees never fail and do not count.
void execmem_fail_after(int n);
// Areas taken and not yet given back.
size_t execmem_live_areas();
// True when [ptr, ptr + len) lies inside one live area.
bool execmem_holds(const void* ptr, size_t len);

}  // namespace zuvo_test
