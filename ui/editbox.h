// Edit boxes: an edit string shown in a fixed-width field of a text window,
// scrolled so that the cursor stays visible.
#pragma once

#include "ui/editstring.h"

namespace zuvo {

struct text_window;

enum : uint32_t {
  EDIT_BOX_HIDE = 0x1,  // show "*" for each character (passwords)
};

struct edit_box {
  edit_string string;
  text_window* win;   // the standard window when none is given
  uint32_t row;
  uint32_t column;
  uint32_t width;
  uint32_t first;     // first visible character
  uint32_t flags;
};

// The cursor starts at the end of the text already in the buffer.
void edit_box_init(edit_box* box, char* buf, size_t len, text_window* win, uint32_t row,
                   uint32_t column, uint32_t width, uint32_t flags);
void edit_box_draw(edit_box* box);
inline int edit_box_key(edit_box* box, int key) { return edit_string_key(&box->string, key); }

}  // namespace zuvo
