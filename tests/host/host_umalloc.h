// Host user memory: C-library blocks with a size header, and failure
// injection for tests.
#pragma once

#include <cstddef>

namespace zuvo_test {

// Makes the allocation `n` calls from now fail (0: the next one); -1 stops
// failing. Frees never fail and do not count.
void umalloc_fail_after(int n);
// Live user-memory blocks.
size_t umalloc_live_blocks();

}  // namespace zuvo_test
