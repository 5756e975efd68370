// Editing of a text in a caller's buffer, key by key.
#include "ui/editstring.h"
#include "core/lib/string.h"
#include "core/console.h"

namespace zuvo {

// Edits zero-terminated text in place inside a buffer the caller owns and must keep alive. Typed
// characters and deleting keys all go through one delete-and-insert routine, which clips to the
// text and the buffer, moves the cursor and records the changed range; movement keys change only
// the cursor. Initialisation keeps existing text and puts the cursor after it.
void edit_string_init(edit_string* string, char* buf, size_t len) {
  memset(string, 0, sizeof(*string));
  string->buf = buf;
  string->len = len;
  string->cursor = static_cast<uint32_t>(strnlen(buf, len ? len - 1 : 0));
}

void edit_string_insert_delete(edit_string* string, size_t count, const char* text) {
  if (!string->len) return;
  size_t old_len = strnlen(string->buf, string->len - 1);
  // Terminates a buffer that was full without a zero, since the move below copies the terminator
  // along with the tail.
  string->buf[old_len] = '\0';
  size_t cursor = string->cursor > old_len ? old_len : string->cursor;
  if (count > old_len - cursor) count = old_len - cursor;
  size_t insert = text ? strlen(text) : 0;
  // Deleted characters make room for new ones: size 8, 6 characters and 1 deleted leave room for
  // 2. Longer text is cut off.
  size_t room = string->len - 1 - old_len + count;
  if (insert > room) insert = room;
  size_t new_len = old_len - count + insert;

  string->mod_start = static_cast<uint32_t>(cursor);
  // Uses the longer of both lengths so that a redraw also covers the characters a shorter text
  // leaves behind.
  string->mod_end = static_cast<uint32_t>(old_len > new_len ? old_len : new_len);
  memmove(string->buf + cursor + insert, string->buf + cursor + count, old_len - cursor - count + 1);
  if (insert) memcpy(string->buf + cursor, text, insert);
  string->cursor = static_cast<uint32_t>(cursor + insert);
}

void edit_string_replace(edit_string* string, const char* text) {
  // Saved before the cursor is set to 0, because the routine below does not record it.
  string->mod_cursor = string->cursor;
  string->cursor = 0;
  edit_string_insert_delete(string, ~static_cast<size_t>(0), text);
}

static bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

int edit_string_key(edit_string* string, int key) {
  // Starts with an empty changed range, which is what a key that only moves the cursor leaves.
  string->mod_cursor = string->mod_start = string->mod_end = string->cursor;
  size_t len = string->len ? strnlen(string->buf, string->len - 1) : 0;
  if (key >= 32 && key <= 126) {
    char text[2] = {static_cast<char>(key), '\0'};
    edit_string_insert_delete(string, 0, text);
    return 0;
  }
  switch (key) {
    case KEY_CTRL_K:
      // The huge count is clipped to what follows the cursor, so this deletes to the end of the
      // text.
      edit_string_insert_delete(string, ~static_cast<size_t>(0), nullptr);
      return 0;
    case KEY_CTRL_D:
    case KEY_DELETE:
      edit_string_insert_delete(string, 1, nullptr);
      return 0;
    case KEY_CTRL_A:
    case KEY_HOME:
      string->cursor = 0;
      return 0;
    case KEY_CTRL_E:
    case KEY_END:
      string->cursor = static_cast<uint32_t>(len);
      return 0;
    case KEY_CTRL_B:
    case KEY_LEFT:
      if (string->cursor) string->cursor--;
      return 0;
    case KEY_CTRL_F:
    case KEY_RIGHT:
      if (string->cursor < len) string->cursor++;
      return 0;
    case KEY_BACKSPACE:
      if (string->cursor) {
        string->cursor--;
        edit_string_insert_delete(string, 1, nullptr);
      }
      return 0;
    case KEY_CTRL_U: {
      size_t count = string->cursor;
      string->cursor = 0;
      edit_string_insert_delete(string, count, nullptr);
      return 0;
    }
    case KEY_CTRL_W: {
      uint32_t start = string->cursor;
      while (start && is_blank(string->buf[start - 1])) start--;
      while (start && !is_blank(string->buf[start - 1])) start--;
      size_t count = string->cursor - start;
      string->cursor = start;
      edit_string_insert_delete(string, count, nullptr);
      return 0;
    }
    default:
      return key;
  }
}

}  // namespace zuvo
