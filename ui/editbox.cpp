// Edit boxes.
#include "ui/editbox.h"

#include "core/lib/string.h"
#include "ui/text_window.h"

namespace zuvo {

// Characters kept visible left of the cursor when scrolling back.
static constexpr uint32_t EDIT_BOX_LEFT_MARGIN = 3;

void edit_box_init(edit_box* box, char* buf, size_t len, text_window* win, uint32_t row,
                   uint32_t column, uint32_t width, uint32_t flags) {
  memset(box, 0, sizeof(*box));
  edit_string_init(&box->string, buf, len);
  box->win = win ? win : &text_standard_window;
  box->row = row;
  box->column = column;
  box->width = width;
  box->flags = flags;
}

void edit_box_draw(edit_box* box) {
  const edit_string* string = &box->string;
  uint32_t cursor = string->cursor;
  // The scan stops one short of the buffer size, as the edit string does, and a size of 0 means
  // the buffer is not read.
  size_t len = string->len ? strnlen(string->buf, string->len - 1) : 0;

  // Scrolling back leaves context: with first at 20 and the cursor at 20, first becomes 17.
  if (cursor < box->first + EDIT_BOX_LEFT_MARGIN)
    box->first = cursor > EDIT_BOX_LEFT_MARGIN ? cursor - EDIT_BOX_LEFT_MARGIN : 0;
  // Runs after the margin step so that it wins in narrow fields: width 10, first 0 and cursor 10
  // give first 1, with the cursor in the last column.
  if (box->width && cursor >= box->first + box->width) box->first = cursor - box->width + 1;

  text_window* win = box->win;
  if (text_window_move(win, box->row, box->column) != 0) return;
  for (uint32_t i = 0; i < box->width; i++) {
    size_t at = static_cast<size_t>(box->first) + i;
    char c = '_';
    if (at < len) c = (box->flags & EDIT_BOX_HIDE) ? '*' : string->buf[at];
    text_window_put_character(win, static_cast<unsigned char>(c), TEXT_WRAP);
  }

  // Put the screen's cursor where the next character goes.
  uint32_t column = box->column + (cursor - box->first);
  // Drawing left the window position behind the field, so it is moved back; the screen needs the
  // window's origin added.
  if (text_window_move(win, box->row, column) == 0)
    win->screen->move(win->screen, win->origin_row + box->row, win->origin_column + column);
}

}  // namespace zuvo
