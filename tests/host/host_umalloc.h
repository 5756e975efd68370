// Host user memory: C-library blocks with a size header, and failure
// injection for tests.
#pragma once

#include <cstddef>

namespace zuvo_test {

// Makes the allocation `n` calls from now fail (0: the next one); -1 stops
// failing. Frees never fail and do not count.
void umalloc_fail_after(int n);
// Makes every allocation from `n` calls from now on fail; -1 stops failing.
void umalloc_fail_from(int n);
// Resizes that moved a block, and the bytes they copied, since the start.
size_t umalloc_moves();
size_t umalloc_bytes_copied();
// The size a live block was last given.
size_t umalloc_size(const void* block);
// Live user-memory blocks.
size_t umalloc_live_blocks();
// Hands every urealloc to `realloc` instead (the firmware's user memory over
// a test's fake firmware); null gives the C-library blocks back. The counts
// above are of the C-library blocks only.
void umalloc_route(void* (*realloc)(void* old, size_t new_size));

}  // namespace zuvo_test
