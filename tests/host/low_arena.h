// Memory below 4 GiB for host tests, where the firmware keeps the heap and
// DMA-able memory: 32-bit bus addresses taken from it are exact, so a driver
// that truncates an address shows it.
#pragma once

#include <cstddef>

namespace zuvo_test {

// size bytes, aligned to `alignment` (a power of two), zero-filled, never
// given back. Aborts the test program when the arena is used up.
void* low_arena_alloc(size_t size, size_t alignment = 16);

}  // namespace zuvo_test
