// Jump scrolling: a list longer than the screen moves a page at a time.
#pragma once

#include "core/types.h"

namespace zuvo {

struct jump_scroller {
  uint32_t rows;     // visible rows
  uint32_t count;    // items
  uint32_t current;
  uint32_t first;    // first visible item
};

// The move a key asks for (0 for keys that do not move).
int32_t jump_scroll_key(const jump_scroller* scroll, int key);
// Moves the current item, clamped to the list; returns the direction in
// which to go on past an item that cannot be chosen (+1 or -1).
int jump_scroll_move(jump_scroller* scroll, int32_t move);
// Moves the first visible item by whole pages so that the current item is
// visible; 1 when it changed.
int jump_scroll_recalculate(jump_scroller* scroll);

}  // namespace zuvo
