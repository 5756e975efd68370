// Line input with editing and a history of recent lines.
#include "ui/readline.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/console.h"
#include "ui/editstring.h"

namespace zuvo {

// Reads one line from the console, echoing edits with plain characters and backspaces. Each key
// goes through edit_string_key and is redrawn before Enter, Ctrl-C or the history keys are
// handled. The history is a ring of finished lines plus temporary copies of lines edited while
// browsing; those copies last until the call ends, when history_append drops them.
static constexpr uint32_t READLINE_MODULE = 50;

static char* text_copy(const char* text) {
  size_t len = strlen(text);
  char* copy = static_cast<char*>(heap_malloc(len + 1));
  if (copy) memcpy(copy, text, len + 1);
  return copy;
}

// Brings the screen up to date after an edit, with plain characters only.
static void readline_redraw(edit_string* string) {
  size_t len = strlen(string->buf);
  // Covers the changed range and both cursor positions. With mod_cursor 3, mod_start 2, mod_end 3,
  // cursor 2 and text "ab", it steps back once, prints a blank over the old character and steps
  // back again.
  uint32_t from = string->mod_cursor < string->mod_start ? string->mod_cursor : string->mod_start;
  uint32_t to = string->mod_end > string->cursor ? string->mod_end : string->cursor;
  for (uint32_t i = string->mod_cursor; i > from; i--) console_put_character('\b');
  for (uint32_t i = from; i < to; i++) console_put_character(i < len ? string->buf[i] : ' ');
  for (uint32_t i = to; i > string->cursor; i--) console_put_character('\b');
}

// Depth 0 is the slot for the line being typed, depth 1 the line entered last.
static readline_history_entry* history_entry(readline_history* history, uint32_t depth) {
  return &history->entries[(history->next - depth) % READLINE_HISTORY_ENTRIES];
}

// Moves through the history by one step (+1 older, -1 newer); the text
// being left is kept as the temporary copy of its entry.
static void history_move(readline_history* history, edit_string* string, int step) {
  int64_t depth = static_cast<int64_t>(history->depth) + step;
  if (depth < 0 || depth >= READLINE_HISTORY_ENTRIES) return;
  readline_history_entry* entry = history_entry(history, static_cast<uint32_t>(depth));
  // An edited copy takes precedence over the stored line; with neither, there is no line to move
  // to.
  const char* text = entry->temp ? entry->temp : entry->string;
  if (!text) return;
  readline_history_entry* current = history_entry(history, history->depth);
  // Copied before anything changes, so a lack of memory leaves text and history as they were.
  char* copy = text_copy(string->buf);
  if (!copy) return;
  heap_free(current->temp);
  current->temp = copy;
  history->depth = static_cast<uint32_t>(depth);
  text = entry->temp ? entry->temp : entry->string;
  edit_string_replace(string, text);
  readline_redraw(string);
}

static void history_append(readline_history* history, const char* line) {
  // An empty line is not recorded, but the cleanup below still runs.
  if (*line) {
    if (char* copy = text_copy(line)) {
      readline_history_entry* slot = history_entry(history, 0);
      heap_free(slot->string);
      slot->string = copy;
      history->next++;
      // After next advances, the new depth 0 slot may hold the oldest line, which is dropped to
      // make room.
      slot = history_entry(history, 0);
      heap_free(slot->string);
      slot->string = nullptr;
    }
  }
  for (auto& entry : history->entries) {
    heap_free(entry.temp);
    entry.temp = nullptr;
  }
  history->depth = 0;
}

int readline_history_read(const char* prompt, const char* prefill, readline_history* history,
                          uint64_t timeout, char** line) {
  *line = nullptr;
  if (prompt) printf("%s", prompt);
  printf("\x1b[?25h");

  char* buf = static_cast<char*>(heap_zalloc(READLINE_MAX));
  if (!buf) return error(ZENOMEM, MC_OTHER, READLINE_MODULE);
  edit_string string;
  edit_string_init(&string, buf, READLINE_MAX);
  if (prefill) {
    edit_string_replace(&string, prefill);
    readline_redraw(&string);
  }

  int rc;
  for (;;) {
    int key = console_get_key(timeout);
    if (key < 0) {
      rc = error(ZETIMEDOUT, MC_OTHER, READLINE_MODULE);
      break;
    }
    // The timeout limits only the wait for the first key.
    timeout = 0;
    key = edit_string_key(&string, key);
    readline_redraw(&string);
    if (key == '\r' || key == '\n') {
      size_t len = strlen(buf);
      // If shrinking fails the original block is still valid and is handed out instead.
      char* shrunk = static_cast<char*>(heap_realloc(buf, len + 1));
      *line = shrunk ? shrunk : buf;
      // The caller now owns the block, so the heap_free below must not receive it.
      buf = nullptr;
      rc = 0;
      break;
    }
    if (key == KEY_CTRL_C) {
      rc = error(ZECANCELED, MC_OTHER, READLINE_MODULE);
      break;
    }
    if (history && (key == KEY_UP || key == KEY_DOWN))
      history_move(history, &string, key == KEY_UP ? 1 : -1);
  }

  printf("\n");
  heap_free(buf);
  // After a timeout or cancel this records nothing, but still resets the depth and temporary
  // copies.
  if (history) history_append(history, *line ? *line : "");
  return rc;
}

void readline_history_free(readline_history* history) {
  for (auto& entry : history->entries) {
    heap_free(entry.string);
    heap_free(entry.temp);
    entry.string = entry.temp = nullptr;
  }
}

}  // namespace zuvo
