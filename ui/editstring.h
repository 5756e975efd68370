// Editing of a text in a caller's buffer, key by key.
#pragma once

#include "core/types.h"

namespace zuvo {

struct edit_string {
  char* buf;            // zero-terminated text
  size_t len;           // buffer size: at most len - 1 characters
  uint32_t cursor;
  uint32_t mod_cursor;  // cursor before the last edit
  uint32_t mod_start;   // first changed character of the last edit
  uint32_t mod_end;     // end of the changed part
};

void edit_string_init(edit_string* string, char* buf, size_t len);
// Deletes up to `count` characters at the cursor and inserts `text` there.
void edit_string_insert_delete(edit_string* string, size_t count, const char* text);
// Replaces the whole text; the cursor ends after it.
void edit_string_replace(edit_string* string, const char* text);
// Applies an editing key: 0 when the key was an editing key, else the key.
int edit_string_key(edit_string* string, int key);

}  // namespace zuvo
