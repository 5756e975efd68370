// Keyboard-map selection and key translation.
#include "ui/keymap/keymap.h"
#include "core/lib/string.h"

namespace zuvo {

// Translates raw keys through the selected map, or through the first table entry while none is
// selected. keymap_translate_key undoes Caps Lock, searches the basic or AltGr list, then applies
// Ctrl or Caps Lock to the resulting letter, so both follow the mapped layout. A byte without a
// pair goes on unchanged.
ZT_DEFINE(keymaps);

static constinit const keyboard_map* selected_keymap = nullptr;

size_t keymap_pair_count(const keymap_key* list) {
  size_t count = 0;
  while (list && list[count].from) count++;
  return count;
}

static const keyboard_map* keymap_default() {
  return keymaps_table.size() ? *keymaps_table.begin() : nullptr;
}

const keyboard_map* keymap_selected() {
  return selected_keymap ? selected_keymap : keymap_default();
}

static bool is_letter(unsigned int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int keymap_translate_key(int character) {
  unsigned int c = static_cast<unsigned int>(character) & 0xff;
  // 0x20 is the case bit of ASCII letters: 'A' becomes 'a' before the lookup.
  if ((character & KEYMAP_CAPSLOCK_UNDO) && is_letter(c)) c ^= 0x20;
  if (const keyboard_map* keymap = keymap_selected()) {
    const keymap_key* list = (character & KEYMAP_ALTGR) ? keymap->altgr : keymap->basic;
    for (; list && list->from; list++) {
      if (list->from == c) {
        c = list->to;
        break;
      }
    }
  }
  if (is_letter(c)) {
    // Ctrl wins over Caps Lock: 'c' (0x63) becomes 3.
    if (character & KEYMAP_CTRL)
      c &= 0x1f;
    else if (character & KEYMAP_CAPSLOCK_REDO)
      c ^= 0x20;
  }
  return static_cast<int>(c & 0x7f);
}

const keyboard_map* keymap_find(const char* name) {
  for_each_table_entry(keymap, keymaps)
    if (strcmp(keymap->name, name) == 0) return keymap;
  return nullptr;
}

void keymap_select(const keyboard_map* keymap) { selected_keymap = keymap ? keymap : keymap_default(); }

}  // namespace zuvo
