// Jump scrolling.
#include "ui/jump_scroll.h"

#include "core/console.h"

namespace zuvo {

// Turns navigation keys into moves for a scrolling list, applies them to the current item and then
// shifts the visible page. Callers run jump_scroll_key, jump_scroll_move and
// jump_scroll_recalculate in that order on one jump_scroller. Page keys aim at the item just
// outside the visible page, so the last step turns the page.
int32_t jump_scroll_key(const jump_scroller* scroll, int key) {
  int64_t current = scroll->current;
  int64_t first = scroll->first;
  int64_t move;
  switch (key) {
    case KEY_UP: return -1;
    case KEY_DOWN: return +1;
    case KEY_PAGE_UP: move = first - 1 - current; break;
    case KEY_PAGE_DOWN: move = first + scroll->rows - current; break;
    case KEY_HOME: move = -static_cast<int64_t>(scroll->count); break;
    case KEY_END: move = scroll->count; break;
    default: return 0;
  }
  // The operands are unsigned 32-bit values, so their difference can exceed the int32_t result.
  if (move > INT32_MAX) move = INT32_MAX;
  if (move < INT32_MIN) move = INT32_MIN;
  return static_cast<int32_t>(move);
}

int jump_scroll_move(jump_scroller* scroll, int32_t move) {
  int64_t target = static_cast<int64_t>(scroll->current) + move;
  if (target < 0) {
    scroll->current = 0;
    return +1;
  }
  if (scroll->count == 0 || target > static_cast<int64_t>(scroll->count) - 1) {
    scroll->current = scroll->count ? scroll->count - 1 : 0;
    return -1;
  }
  scroll->current = static_cast<uint32_t>(target);
  return move > 0 ? +1 : -1;
}

// With 10 rows and first 0, a current of 25 gives first 20.
int jump_scroll_recalculate(jump_scroller* scroll) {
  if (scroll->current >= scroll->first && scroll->current - scroll->first < scroll->rows)
    return 0;
  // A screen too small for any row still shows one.
  uint32_t rows = scroll->rows ? scroll->rows : 1;
  while (scroll->current < scroll->first) scroll->first = scroll->first > rows ? scroll->first - rows : 0;
  while (scroll->current - scroll->first >= rows) scroll->first += rows;
  return 1;
}

}  // namespace zuvo
