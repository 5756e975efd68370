// Menus built by scripts item by item and shown full-screen with a title,
// a scrolling list, shortcut keys, a default item and an optional countdown.
#pragma once

#include "core/list.h"

namespace zuvo {

struct text_menu {
  list_links list;      // in the menu list, creation order
  const char* name;     // none: the default menu
  const char* title;
  list_links items;
};

struct text_menu_item {
  list_links list;
  const char* label;    // none: a gap line that cannot be chosen
  const char* text;
  int shortcut;         // key code, 0 = none
  int is_default;
};

extern list_links text_menus;

text_menu* menu_create(const char* name, const char* title);
text_menu_item* menu_item_add(text_menu* menu, const char* label, const char* text, int shortcut,
                              int is_default);
void menu_destroy(text_menu* menu);
text_menu* menu_find(const char* name);
// Shows the menu until an item is chosen (0), Escape or Ctrl-C (ECANCELED)
// or, with a timeout in ticks, the countdown runs out (the default is chosen).
int menu_show(text_menu* menu, uint64_t timeout, const char* default_label,
              text_menu_item** chosen);

// Test support: destroys every menu.
void menu_reset_for_test();

}  // namespace zuvo
