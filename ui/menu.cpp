// Menus and the menu screen.
#include "core/feature.h"
#include "ui/menu.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/console.h"
#include "ui/jump_scroll.h"
#include "ui/text_window.h"

namespace zuvo {

// Builds menus in memory and runs the full-screen dialogue that picks an item. Menus hang on the
// text_menus list, and a menu owns its items, which menu_destroy frees with it. menu_show keeps
// the selection, page and countdown in a menu_screen on its stack: a key or timeout changes that
// state, the jump_scroll functions keep it within the list, and the drawing helpers repaint the
// affected rows. Items are addressed by index and found by walking the list.
static constexpr uint32_t MENU_SCREEN_MODULE = 44;

static constexpr uint32_t MENU_PAIR_NORMAL = 1;
static constexpr uint32_t MENU_PAIR_SELECTED = 2;
static constexpr uint32_t MENU_PAIR_SEPARATOR = 3;

static constexpr uint64_t TICKS_PER_SECOND = 1024;

constinit list_links text_menus = LIST_HEAD_INIT(text_menus);

// Copies text (if any) to *at and advances it.
static const char* store_text(char** at, const char* text) {
  if (!text) return nullptr;
  size_t len = strlen(text) + 1;
  memcpy(*at, text, len);
  const char* copy = *at;
  *at += len;
  return copy;
}

static size_t text_size(const char* text) { return text ? strlen(text) + 1 : 0; }

// A null name matches only another null, which is how the default menu is found.
static bool names_equal(const char* a, const char* b) {
  if (!a || !b) return !a && !b;
  return strcmp(a, b) == 0;
}

text_menu* menu_find(const char* name) {
  list_for_each_entry(menu, &text_menus, text_menu, list) {
    if (names_equal(menu->name, name)) return menu;
  }
  return nullptr;
}

// A menu of the same name is destroyed first, even if the allocation then fails, so pointers to
// the old menu or its items become invalid.
text_menu* menu_create(const char* name, const char* title) {
  if (text_menu* old = menu_find(name)) menu_destroy(old);
  if (!title) title = "";
  text_menu* menu = static_cast<text_menu*>(
      heap_zalloc(sizeof(*menu) + text_size(name) + text_size(title)));
  if (!menu) return nullptr;
  // The strings are packed right behind the struct in the same block, so one heap_free releases
  // everything.
  char* at = reinterpret_cast<char*>(menu + 1);
  menu->name = store_text(&at, name);
  menu->title = store_text(&at, title);
  list_init(&menu->items);
  // Inserting before the list head appends, which keeps creation order.
  list_insert_before(&menu->list, &text_menus);
  return menu;
}

text_menu_item* menu_item_add(text_menu* menu, const char* label, const char* text, int shortcut,
                              int is_default) {
  // A null text becomes an empty string so that drawing can measure it; a null label stays null
  // and marks a gap.
  if (!text) text = "";
  text_menu_item* item = static_cast<text_menu_item*>(
      heap_zalloc(sizeof(*item) + text_size(label) + text_size(text)));
  if (!item) return nullptr;
  char* at = reinterpret_cast<char*>(item + 1);
  item->label = store_text(&at, label);
  item->text = store_text(&at, text);
  item->shortcut = shortcut;
  item->is_default = is_default;
  list_insert_before(&item->list, &menu->items);
  return item;
}

void menu_destroy(text_menu* menu) {
  list_del(&menu->list);
  // The safe iterator fetches the next item beforehand, since the body frees the current one.
  list_for_each_entry_safe(item, tmp, &menu->items, text_menu_item, list) {
    list_del(&item->list);
    heap_free(item);
  }
  heap_free(menu);
}

void menu_reset_for_test() {
  list_for_each_entry_safe(menu, tmp, &text_menus, text_menu, list) menu_destroy(menu);
}

// The menu screen.

namespace {

struct menu_screen {
  text_menu* menu;
  jump_scroller scroll;
  uint64_t remaining;   // ticks; 0 = no countdown
  text_window* win;
};

// Returns null past the end of the list, which drawing relies on to blank unused rows.
text_menu_item* menu_item_at(text_menu* menu, uint32_t index) {
  uint32_t i = 0;
  list_for_each_entry(item, &menu->items, text_menu_item, list) {
    if (i++ == index) return item;
  }
  return nullptr;
}

uint32_t screen_width() { return console_width > 0 ? static_cast<uint32_t>(console_width) : 0; }
uint32_t screen_height() {
  return console_height > 0 ? static_cast<uint32_t>(console_height) : 0;
}

// Longest line drawn for an item; wider consoles show the first part.
constexpr size_t MENU_LINE_MAX = 512;

void menu_item_draw(menu_screen* screen, uint32_t index) {
  text_window* win = screen->win;
  // The list starts on screen row 3: with first 10, item 12 lands on row 5.
  uint32_t row = index + 3 - screen->scroll.first;
  if (text_window_move(win, row, 1) != 0) return;

  text_menu_item* item = menu_item_at(screen->menu, index);
  if (!item) {
    // Clears what a fuller page may have left on this row.
    text_window_clear_to_end_of_line(win);
    return;
  }

  bool current = index == screen->scroll.current;
  if (!item->label) {
    text_window_colour_set(win, MENU_PAIR_SEPARATOR);
  } else if (current) {
    text_window_colour_set(win, MENU_PAIR_SELECTED);
    text_window_attributes_on(win, TEXT_BOLD);
  }

  char line[MENU_LINE_MAX + 1];
  size_t width = screen_width();
  // At width 80 the line is 78 cells, leaving a column free at either side, and the text gets at
  // most 74 of them.
  size_t len = width >= 2 ? width - 2 : 0;
  if (len > MENU_LINE_MAX) len = MENU_LINE_MAX;
  memset(line, ' ', len);
  line[len] = '\0';
  size_t text_max = width >= 6 ? width - 6 : 0;
  size_t text_len = strlen(item->text);
  if (text_len > text_max) text_len = text_max;
  // Cuts the text again for lines capped at MENU_LINE_MAX, so the copy at offset 2 stays inside
  // the line.
  if (2 + text_len > len) text_len = len > 2 ? len - 2 : 0;
  memcpy(line + 2, item->text, text_len);

  if (current && screen->remaining) {
    char countdown[6];
    // Rounds up to whole seconds: 1025 ticks show as 2, 1024 as 1.
    snprintf(countdown, sizeof(countdown), "(%ld)",
             static_cast<int64_t>((screen->remaining + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND));
    size_t count_len = strlen(countdown);
    // Keeps two blanks after the countdown, and omits it when the line is too short.
    if (len >= count_len + 2) memcpy(line + len - 2 - count_len, countdown, count_len);
  }

  text_window_put_string(win, line, TEXT_NO_WRAP, len);
  text_window_colour_set(win, MENU_PAIR_NORMAL);
  text_window_attributes_off(win, TEXT_BOLD);
  text_window_move(win, row, 1);
}

void menu_items_draw(menu_screen* screen) {
  text_window* win = screen->win;
  text_window_colour_set(win, MENU_PAIR_SEPARATOR);
  if (text_window_move(win, 2, 3) == 0)
    text_window_add_string(win, screen->scroll.first ? "..." : "   ", 3);
  // The 64-bit sum cannot wrap.
  bool more = static_cast<uint64_t>(screen->scroll.first) + screen->scroll.rows <
              screen->scroll.count;
  if (screen_height() >= 2 && text_window_move(win, screen_height() - 2, 3) == 0)
    text_window_add_string(win, more ? "..." : "   ", 3);
  text_window_colour_set(win, MENU_PAIR_NORMAL);
  for (uint32_t i = 0; i < screen->scroll.rows; i++)
    menu_item_draw(screen, screen->scroll.first + i);
}

}  // namespace

int menu_show(text_menu* menu, uint64_t timeout, const char* default_label,
              text_menu_item** chosen) {
  menu_screen screen{};
  screen.menu = menu;
  screen.remaining = timeout;
  // Three rows above the list and two below are reserved: 25 console rows leave 20, on rows 3 to
  // 22, with the lower dots on row 23.
  int32_t rows = console_height - 5;
  screen.scroll.rows = rows > 0 ? static_cast<uint32_t>(rows) : 1;

  // The first selectable item, then the default one.
  bool found = false;
  uint32_t count = 0;
  list_for_each_entry(item, &menu->items, text_menu_item, list) {
    if (item->label) {
      if (!found) screen.scroll.current = count;
      found = true;
    }
    count++;
  }
  screen.scroll.count = count;
  // Returns before the text screen starts, so there is nothing to close. The move loop below also
  // depends on at least one selectable item.
  if (!found) return error(ZENOENT, MC_OTHER, MENU_SCREEN_MODULE);
  uint32_t index = 0;
  // A given default_label replaces the is_default flags altogether. The scan does not stop at a
  // match, so the last one wins.
  list_for_each_entry(item, &menu->items, text_menu_item, list) {
    // Only a selectable item can be the default.
    if (item->label &&
        (default_label ? strcmp(item->label, default_label) == 0 : item->is_default))
      screen.scroll.current = index;
    index++;
  }

  text_window* win = screen.win = text_screen_start();
  text_window_colour_set(win, MENU_PAIR_NORMAL);
  text_cursor_set(0);
  text_window_erase();
  text_window_attributes_on(win, TEXT_BOLD);
  size_t title_len = strlen(menu->title);
  size_t title_max = screen_width() >= 2 ? screen_width() - 2 : 0;
  if (title_len > title_max) title_len = title_max;
  if (text_window_move(win, 1, static_cast<uint32_t>((screen_width() - title_len) / 2)) == 0)
    text_window_add_string(win, menu->title, title_len);
  text_window_attributes_off(win, TEXT_BOLD);
  // The default may lie beyond the first page, so the page is settled before drawing.
  jump_scroll_recalculate(&screen.scroll);
  menu_items_draw(&screen);
  menu_item_draw(&screen, screen.scroll.current);

  int rc = 0;
  bool done = false;
  while (!done) {
    uint64_t step = 0;  // 0 waits without limit
    if (screen.remaining) {
      // The odd part of a second is waited for first, so later steps are whole seconds: 2560 ticks
      // run as 512, 1024, 1024.
      step = screen.remaining % TICKS_PER_SECOND;
      if (!step) step = TICKS_PER_SECOND;
      screen.remaining -= step;
    }
    uint32_t previous = screen.scroll.current;
    int key = console_get_key(step);
    int32_t move = 0;
    bool timed = key < 0;

    if (timed) {
      // The countdown has run out: the current item is chosen, with result 0.
      if (!screen.remaining) done = true;
    } else {
      // A key press stops the countdown for good, and later waits have no limit.
      screen.remaining = 0;
      if (key == '\n' || key == '\r') {
        done = true;
      } else if (key == KEY_ESCAPE || key == KEY_CTRL_C) {
        // The current item is still written to chosen on this path, so only a result of 0 means a
        // choice.
        rc = error(ZECANCELED, MC_OTHER, MENU_SCREEN_MODULE);
        done = true;
      } else {
        move = jump_scroll_key(&screen.scroll, key);
        text_menu_item* shortcut_item = nullptr;
        uint32_t shortcut_index = 0, i = 0;
        list_for_each_entry(item, &menu->items, text_menu_item, list) {
          // With duplicate shortcuts the last item wins.
          if (item->shortcut && item->shortcut == key) {
            shortcut_item = item;
            shortcut_index = i;
          }
          i++;
        }
        if (shortcut_item) {
          screen.scroll.current = shortcut_index;
          // A shortcut on a selectable item chooses it at once; on a gap it goes on to a
          // neighbouring selectable item.
          if (shortcut_item->label)
            done = true;
          else
            move = +1;
        }
      }
    }

    // Steps over gaps one item at a time after the first move. At a list end jump_scroll_move
    // reverses the direction, so the search turns back and ends on a selectable item.
    while (move) {
      int direction = jump_scroll_move(&screen.scroll, move);
      text_menu_item* item = menu_item_at(menu, screen.scroll.current);
      if (item && item->label) break;
      move = direction;
    }

    // A timeout redraws even without a move, to update the countdown.
    if (!done && (screen.scroll.current != previous || timed)) {
      menu_item_draw(&screen, previous);  // plain unless it is still the current one
      if (jump_scroll_recalculate(&screen.scroll)) menu_items_draw(&screen);
      menu_item_draw(&screen, screen.scroll.current);
    }
  }

  *chosen = menu_item_at(menu, screen.scroll.current);
  text_screen_end();
  return rc;
}

FEATURE(feature_menu, ZT_FEATURE_MENU, "Menu", 39);

}  // namespace zuvo
