// Growable bit maps.
#include "core/lib/bitmap.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Keeps bit n as bit n % 64 of block n / 64 in a heap array. Marking moves the first gap forward,
// so asking for the gap or for fullness needs no scan. Bits past the length in the last block must
// stay clear, because growing within that block exposes them without a reallocation.
static size_t block_count(uint32_t bits) { return (static_cast<size_t>(bits) + 63) / 64; }

int bitmap_resize(bitmap* map, uint32_t length) {
  size_t old_blocks = block_count(map->length);
  size_t new_blocks = block_count(length);
  if (new_blocks != old_blocks) {
    auto* blocks = static_cast<uint64_t*>(heap_malloc(new_blocks * sizeof(uint64_t)));
    if (!blocks) return error(ZENOMEM, MC_CORE, 15);
    size_t keep = old_blocks < new_blocks ? old_blocks : new_blocks;
    if (keep) memcpy(blocks, map->blocks, keep * sizeof(uint64_t));
    if (new_blocks > keep) memset(blocks + keep, 0, (new_blocks - keep) * sizeof(uint64_t));
    // Freed only after the copy; a failed allocation has returned before the map changed.
    if (old_blocks) heap_free(map->blocks);
    map->blocks = blocks;
  }
  if (length < map->length) {
    // Clear the cut-off bits of the last block so that growing again
    // starts them clear, and keep the first gap within the length.
    if (length % 64) map->blocks[length / 64] &= (static_cast<uint64_t>(1) << (length % 64)) - 1;
    if (map->first_gap > length) map->first_gap = length;
  }
  map->length = length;
  return 0;
}

bool bitmap_bit_is_set(const bitmap* map, uint32_t bit) {
  if (bit >= map->length) return false;
  return map->blocks[bit / 64] >> (bit % 64) & 1;
}

// With bits 0 and 2 marked the gap stays at 1; marking 1 then moves it to 3.
void bitmap_mark_bit(bitmap* map, uint32_t bit) {
  if (bit >= map->length) return;
  map->blocks[bit / 64] |= static_cast<uint64_t>(1) << (bit % 64);
  while (bitmap_bit_is_set(map, map->first_gap)) map->first_gap++;
}

void bitmap_free(bitmap* map) {
  if (map->blocks) heap_free(map->blocks);
  *map = {};
}

}  // namespace zuvo
