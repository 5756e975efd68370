// The settings editor.
#include "ui/settings_ui.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "core/console.h"
#include "ui/editbox.h"
#include "ui/jump_scroll.h"
#include "ui/text_window.h"

namespace zuvo {

namespace {

// Passed to text_window_colour_set, which refuses numbers from 8 up. The colours come from the
// screen driver's pair table: PAIR_SELECTED (2), for instance, starts as colour 7 on colour 1.
enum : uint32_t {
  PAIR_NORMAL = 1,
  PAIR_SELECTED = 2,
  PAIR_MARKERS = 3,
  PAIR_EDIT = 4,
  PAIR_ALERT = 5,
  PAIR_URL = 6,
};

// A Ctrl-letter key arrives as the letter's code with only the low five bits kept: 'X' is 0x58, so
// Ctrl-X is 0x18.
constexpr int KEY_CTRL_X = 0x18;

constexpr uint32_t TITLE_ROW = 1;
constexpr uint32_t TOP_MARKER_ROW = 2;
constexpr uint32_t FIRST_ROW = 3;
constexpr uint32_t VALUE_COLUMN = 17;      // within a row's line
constexpr uint32_t EDIT_BOX_COLUMN = 18;   // on the screen: the line starts at column 1
// A name fills line positions 1 to 15 and position 16 stays blank, so VALUE_COLUMN must grow along
// with this width.
constexpr size_t NAME_WIDTH = 15;
constexpr size_t VALUE_SIZE = 256;
constexpr size_t NAME_SIZE = 32;
constexpr size_t LINE_MAX = 512;           // longest line drawn; wider screens show less

// The row being worked on, rebuilt whenever a row is selected.
struct editor_row {
  settings_block* block;    // block row: the child or parent to show
  settings_block* origin;   // setting row: where the value came from
  // The name doubles as the row's type: is_setting_row tests it, so select_row must leave it null
  // for blocks.
  setting definition;       // setting row: as fetched (name none for a block row)
  uint32_t screen_row;
  edit_box editbox;
  bool editing;
  bool secret;              // shown and edited as "*"
  // The edit box works on this buffer, so Enter stores straight from here and selecting the row
  // again drops whatever was typed.
  char value[VALUE_SIZE];
};

// There is one row record for the whole list. Drawing any other row overwrites it, so whoever does
// that must select the current row again before the next key is handled.
struct settings_editor {
  settings_block* block;
  jump_scroller scroll;
  editor_row row;
  text_window* win;
};

uint32_t screen_width() { return console_width > 0 ? static_cast<uint32_t>(console_width) : 0; }
uint32_t screen_height() {
  return console_height > 0 ? static_cast<uint32_t>(console_height) : 0;
}

// Row numbers counted up from the bottom of the screen (none when the screen
// is too small for them).
bool bottom_row(uint32_t from_bottom, uint32_t* row) {
  // On a 25-row screen, 6 gives row 19. A count equal to the height still gives row 0; anything
  // larger is refused, since the unsigned subtraction would wrap.
  if (screen_height() < from_bottom) return false;
  *row = screen_height() - from_bottom;
  return true;
}

// Fills the row with spaces in the window's current colour pair, so callers set the pair first. A
// row outside the window is left alone.
void clear_row(text_window* win, uint32_t row) {
  if (text_window_move(win, row, 0) == 0) text_window_clear_to_end_of_line(win);
}

void centred(text_window* win, uint32_t row, const char* format, ...) ZUVO_PRINTF(3, 4);
void centred(text_window* win, uint32_t row, const char* format, ...) {
  char line[LINE_MAX + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  size_t len = strlen(line);
  // Cut to the screen width, because text_window_add_string wraps and the rest would spill onto
  // the next row. An odd gap goes to the right: 21 characters on 80 columns start at column 29.
  if (len > screen_width()) len = screen_width();
  if (text_window_move(win, row, static_cast<uint32_t>((screen_width() - len) / 2)) == 0)
    text_window_add_string(win, line, len);
}

bool is_setting_row(const editor_row* row) { return row->definition.name != nullptr; }

// Credentials and keys are never shown on the screen.
bool is_secret(const setting* definition) {
  return setting_compare(definition, &password_setting) == 0 ||
         setting_compare(definition, &reverse_password_setting) == 0 ||
         setting_compare(definition, &key_setting) == 0;
}

// Clears a row record that may hold a secret; the store is kept even though
// the record is not read again.
void row_wipe(editor_row* row) {
  memset(row, 0, sizeof(*row));
  // The empty asm takes the pointer and claims to touch memory, so the compiler must assume the
  // zeroes are read and cannot drop the memset.
  asm volatile("" : : "r"(row) : "memory");
}

// Walks the block's rows to row `index`, filling in the row record; returns
// the number of rows.
uint32_t select_row(settings_editor* editor, uint32_t index) {
  editor_row* row = &editor->row;
  // Wiping also clears `editing`, so selecting a row ends an edit. An index past the last row
  // leaves the record empty.
  row_wipe(row);
  // scroll.first must be up to date before this call: index 12 with first 10 lands on screen row
  // 5.
  row->screen_row = index + FIRST_ROW - editor->scroll.first;
  settings_block* block = editor->block;
  uint32_t count = 0;

  // Rows are numbered parent first, then children, then settings. In a block with a parent and two
  // children, index 3 is the first setting. Counting goes on after the match because the total is
  // returned.
  if (block->parent) {
    if (count == index) {
      row->block = block->parent;
      snprintf(row->value, sizeof(row->value), "../");
    }
    count++;
  }
  list_for_each_entry(child, &block->children, settings_block, siblings) {
    if (count == index) {
      row->block = child;
      snprintf(row->value, sizeof(row->value), "%s/", child->name);
    }
    count++;
  }
  const setting* previous = nullptr;
  for_each_table_entry(definition, settings) {
    if (!setting_applies_to(block, definition)) continue;
    // Only the last accepted definition is compared, so a duplicate is skipped only when the table
    // keeps equal definitions next to each other.
    if (previous && setting_compare(previous, definition) == 0) continue;
    previous = definition;
    if (count == index) {
      row->definition = *definition;
      row->secret = is_secret(definition);
      // The copied definition is passed as an output too, and it is this fetched form that a later
      // store uses. The value was zeroed above, so if nothing is written it is drawn as not
      // specified.
      setting_fetch_formatted(block, definition, &row->origin, &row->definition, row->value,
                              sizeof(row->value));
    }
    count++;
  }

  // An 80-column screen gives a box 60 wide, over columns 18 to 77. At 20 columns or fewer the
  // width is held at 1 rather than wrapping below zero.
  uint32_t width = screen_width() > EDIT_BOX_COLUMN + 2 ? screen_width() - 20 : 1;
  edit_box_init(&row->editbox, row->value, sizeof(row->value), editor->win, row->screen_row,
                EDIT_BOX_COLUMN, width, row->secret ? EDIT_BOX_HIDE : 0);
  return count;
}

// Draws the selected row in the window's current colour pair.
void draw_row(settings_editor* editor) {
  editor_row* row = &editor->row;
  text_window* win = editor->win;
  size_t len = screen_width() >= 2 ? screen_width() - 2 : 0;
  if (len > LINE_MAX) len = LINE_MAX;
  char line[LINE_MAX + 1];
  // Starts from a full line of spaces so that a shorter value also erases what an earlier, longer
  // one left on the screen.
  memset(line, ' ', len);
  line[len] = '\0';

  // Copies text into the line, cut at its end, and returns the position after it. That result
  // later places the cursor.
  auto put = [&](size_t at, const char* text, size_t max) -> size_t {
    size_t n = strnlen(text, max);
    if (at >= len) return at;
    if (n > len - at) n = len - at;
    memcpy(line + at, text, n);
    return at + n;
  };

  size_t end;
  if (!is_setting_row(row)) {
    end = put(1, row->value, VALUE_SIZE);
  } else {
    char name[NAME_WIDTH];
    // Short names are padded with dots and long ones cut at 15 characters: a two-letter name is
    // followed by 13 dots.
    memset(name, '.', sizeof(name));
    size_t name_len = strnlen(row->definition.name, NAME_WIDTH);
    memcpy(name, row->definition.name, name_len);
    put(1, name, NAME_WIDTH);
    size_t value_max = screen_width() > 20 ? screen_width() - 20 : 0;
    char masked[VALUE_SIZE];
    const char* value = row->value;
    // Tested before the masking, so a secret that is not set reads as such instead of as an empty
    // mask.
    if (!value[0]) {
      value = "<not specified>";
    } else if (row->secret) {
      size_t n = strnlen(row->value, sizeof(masked) - 1);
      memset(masked, '*', n);
      masked[n] = '\0';
      value = masked;
    }
    end = put(VALUE_COLUMN, value, value_max);
  }

  // Bold marks blocks and values stored in this very block; a value that comes from elsewhere is
  // drawn plain.
  bool bold = !is_setting_row(row) || row->origin == editor->block;
  if (bold) text_window_attributes_on(win, TEXT_BOLD);
  if (text_window_move(win, row->screen_row, 1) == 0) {
    text_window_put_string(win, line, TEXT_NO_WRAP, len);
    // text_window_move only updates the window's own record. The screen is moved directly so that
    // the visible cursor rests after the text and not at the end of the padded line.
    uint32_t column = static_cast<uint32_t>(1 + end);
    if (text_window_move(win, row->screen_row, column) == 0)
      win->screen->move(win->screen, win->origin_row + row->screen_row,
                        win->origin_column + column);
  }
  if (bold) text_window_attributes_off(win, TEXT_BOLD);
}

void draw_all_rows(settings_editor* editor) {
  text_window* win = editor->win;
  jump_scroller* scroll = &editor->scroll;
  text_window_colour_set(win, PAIR_MARKERS);
  if (text_window_move(win, TOP_MARKER_ROW, 2) == 0)
    text_window_add_string(win, scroll->first ? "..." : "   ", 3);
  uint32_t marker_row;
  // Added in 64 bits so the sum cannot wrap. With first 10, 16 rows and 26 entries the sum equals
  // the count, so nothing lies below and no marker is drawn.
  bool more = static_cast<uint64_t>(scroll->first) + scroll->rows < scroll->count;
  if (bottom_row(6, &marker_row) && text_window_move(win, marker_row, 2) == 0)
    text_window_add_string(win, more ? "..." : "   ", 3);
  text_window_colour_set(win, PAIR_NORMAL);
  for (uint32_t i = 0; i < scroll->rows; i++) {
    uint32_t index = scroll->first + i;
    if (index < scroll->count) {
      select_row(editor, index);
      draw_row(editor);
    } else {
      // The block shown before may have had more rows, so unused lines are blanked.
      clear_row(win, FIRST_ROW + i);
    }
  }
  // The loop left the record on the last row drawn; this brings back the current one.
  select_row(editor, scroll->current);
}

void show_block(settings_editor* editor, settings_block* block) {
  text_window* win = editor->win;
  // All later fetches, stores and title text use the block returned here, which may differ from
  // the one asked for.
  editor->block = settings_redirect_target(block);
  // Reset before select_row, which works out the screen row from scroll.first. The count it
  // returns must in turn be set before draw_all_rows.
  editor->scroll.first = editor->scroll.current = 0;
  editor->scroll.count = select_row(editor, 0);

  clear_row(win, TITLE_ROW);
  text_window_attributes_on(win, TEXT_BOLD);
  bool root = editor->block == settings_root();
  centred(win, TITLE_ROW, "Zuvo configuration settings%s%s", root ? "" : " - ",
          root ? "" : settings_full_name(editor->block));
  text_window_attributes_off(win, TEXT_BOLD);
  draw_all_rows(editor);
  select_row(editor, 0);
}

void draw_info(settings_editor* editor) {
  text_window* win = editor->win;
  editor_row* row = &editor->row;
  uint32_t info_row, url_row;
  bool have_info = bottom_row(5, &info_row), have_url = bottom_row(4, &url_row);
  // Both lines are cleared before the row type is checked, so moving from a setting to a block
  // removes the old description.
  if (have_info) clear_row(win, info_row);
  if (have_url) clear_row(win, url_row);
  if (!is_setting_row(row)) return;

  char name[NAME_SIZE];
  // The name is formatted for the block that supplied the value, or for the block on show when
  // there is none.
  setting_name_format(row->origin ? row->origin : editor->block, &row->definition, name,
                      sizeof(name));
  if (have_info) {
    text_window_attributes_on(win, TEXT_BOLD);
    centred(win, info_row, "%s - %s", name,
            row->definition.description ? row->definition.description : "");
    text_window_attributes_off(win, TEXT_BOLD);
  }
  if (have_url) {
    text_window_colour_set(win, PAIR_URL);
    centred(win, url_row, ZUVO_DOCS_BASE "/cfg/%s", row->definition.name);
    text_window_colour_set(win, PAIR_NORMAL);
  }
}

void draw_instructions(settings_editor* editor) {
  text_window* win = editor->win;
  uint32_t row;
  if (!bottom_row(2, &row)) return;
  clear_row(win, row);
  if (editor->row.editing) {
    centred(win, row, "Enter - accept changes     Ctrl-C - discard changes");
  } else {
    bool here = is_setting_row(&editor->row) && editor->row.origin == editor->block;
    centred(win, row, "%sCtrl-X - exit configuration utility",
            here ? "Ctrl-D - delete setting     " : "");
  }
}

// The row is drawn last because draw_row leaves the screen cursor after the value, where it must
// be when editing turns it on. The pair goes back to normal for the drawing that follows.
void redraw(settings_editor* editor) {
  text_window* win = editor->win;
  draw_info(editor);
  draw_instructions(editor);
  text_window_colour_set(win, editor->row.editing ? PAIR_EDIT : PAIR_SELECTED);
  draw_row(editor);
  text_window_colour_set(win, PAIR_NORMAL);
  text_cursor_set(editor->row.editing);
}

// Borrows the instructions line, pauses, then blanks it. Callers ask for a redraw afterwards to
// bring the instructions back.
void alert(settings_editor* editor, int rc) {
  text_window* win = editor->win;
  uint32_t row;
  if (!bottom_row(2, &row)) return;
  clear_row(win, row);
  text_window_colour_set(win, PAIR_ALERT);
  centred(win, row, " %s ", error_message_text(rc));
  sleep_interruptible(2);
  text_window_colour_set(win, PAIR_NORMAL);
  clear_row(win, row);
}

// Fetches the value afresh and drops any edit, which makes it both the cancel step and the refresh
// after a store.
void reselect(settings_editor* editor) { select_row(editor, editor->scroll.current); }

}  // namespace

int settings_editor_run(settings_block* block) {
  settings_editor editor{};
  // Nine rows go to the title, markers, help and gaps. With 25 rows the list has 16, on rows 3 to
  // 18, the lower marker is on 19, the help on 20 and 21 and the instructions on 23.
  int32_t rows = console_height - 9;
  editor.scroll.rows = rows > 0 ? static_cast<uint32_t>(rows) : 1;
  text_window* win = editor.win = text_screen_start();
  text_window_colour_set(win, PAIR_NORMAL);
  text_cursor_set(0);
  // Comes after the colour is set, because the erase uses the window's current attributes.
  text_window_erase();
  show_block(&editor, block ? block : settings_root());

  bool need_redraw = true;
  for (;;) {
    if (need_redraw) {
      redraw(&editor);
      need_redraw = false;
    }
    editor_row* row = &editor.row;

    // Handled before scrolling and Ctrl-X, so while a value is edited those keys go to the edit
    // box and cannot move or exit.
    if (row->editing) {
      text_window_colour_set(win, PAIR_EDIT);
      edit_box_draw(&row->editbox);
      text_window_colour_set(win, PAIR_NORMAL);
      // Enter and Ctrl-C are judged by what the edit box hands back, not by the raw key.
      int key = edit_box_key(&row->editbox, console_get_key(0));
      if (key == '\n' || key == '\r') {
        int rc = setting_store_parsed(editor.block, &row->definition, row->value);
        // After a failed store the message is shown and the typed text is dropped; the stored
        // value is fetched again.
        if (rc) alert(&editor, rc);
        reselect(&editor);
        need_redraw = true;
      } else if (key == KEY_CTRL_C) {
        reselect(&editor);
        need_redraw = true;
      }
      continue;
    }

    int key = console_get_key(0);
    if (int32_t move = jump_scroll_key(&editor.scroll, key)) {
      uint32_t previous = editor.scroll.current;
      jump_scroll_move(&editor.scroll, move);
      // At either end of the list a move may change nothing, and then nothing is redrawn.
      if (editor.scroll.current != previous) {
        // The record still describes the old row here, so this must come before draw_all_rows or
        // reselect overwrites it.
        draw_row(&editor);  // the old row, plainly
        if (jump_scroll_recalculate(&editor.scroll)) draw_all_rows(&editor);
        reselect(&editor);
        need_redraw = true;
      }
      continue;
    }

    if (key == KEY_CTRL_X) break;
    if (!is_setting_row(row)) {
      if ((key == '\n' || key == '\r') && row->block) {
        // show_block wipes the row record, but the pointer was already passed by value.
        show_block(&editor, row->block);
        need_redraw = true;
      }
    } else if (key == KEY_CTRL_D) {
      // No data and zero length delete the setting. Selecting the row again then shows whatever
      // value now applies.
      int rc = setting_store(editor.block, &row->definition, nullptr, 0);
      if (rc) alert(&editor, rc);
      reselect(&editor);
      need_redraw = true;
    } else {
      // Any other key opens the edit and is passed on, so the first character typed is not lost.
      // Enter here only opens the box and stores nothing.
      row->editing = true;
      edit_box_key(&row->editbox, key);
      need_redraw = true;
    }
  }

  // The record may still hold a password or key, and it lies on the stack.
  row_wipe(&editor.row);
  text_screen_end();
  return 0;
}

}  // namespace zuvo
