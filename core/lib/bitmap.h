// Growable bit maps (e.g. blocks received so far).
#pragma once

#include "core/types.h"

namespace zuvo {

struct bitmap {
  uint64_t* blocks;    // heap
  uint32_t length;     // in bits
  uint32_t first_gap;  // index of the first clear bit
};

// Sets the length, reallocating the blocks when their number changes and
// zeroing what is added. Returns 0 or ENOMEM (the bitmap unchanged).
int bitmap_resize(bitmap* map, uint32_t length);
// False for bits beyond the length.
bool bitmap_bit_is_set(const bitmap* map, uint32_t bit);
// Sets a bit (bits beyond the length are ignored) and advances the first
// gap past every set bit.
void bitmap_mark_bit(bitmap* map, uint32_t bit);
// Frees the blocks and zeroes the record.
void bitmap_free(bitmap* map);

inline uint32_t bitmap_first_gap(const bitmap* map) { return map->first_gap; }
inline bool bitmap_full(const bitmap* map) { return map->first_gap >= map->length; }

}  // namespace zuvo
