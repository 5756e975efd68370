// Keyboard maps: translate the characters a US-layout keyboard reports into
// those of a national layout at the same keys.
#pragma once

#include "core/tables.h"

namespace zuvo {

// Flags passed with a raw character (set by the firmware console).
enum : int {
  KEYMAP_CTRL = 0x100,          // Ctrl held
  KEYMAP_CAPSLOCK_REDO = 0x200, // Caps Lock, applied after mapping
  KEYMAP_CAPSLOCK_UNDO = 0x400, // Caps Lock, applied before mapping
  KEYMAP_CAPSLOCK = KEYMAP_CAPSLOCK_REDO | KEYMAP_CAPSLOCK_UNDO,
  KEYMAP_ALTGR = 0x800,         // AltGr held
};

// One translation; a list of them ends with a zero from byte.
struct keymap_key {
  uint8_t from;
  uint8_t to;
};

struct keyboard_map {
  const char* name;
  const keymap_key* basic;
  const keymap_key* altgr;
};

ZT_DECLARE(const keyboard_map, keymaps);

#define KEYBOARD_MAP(var, key, name_text, basic_list, altgr_list)                \
  constinit const ::zuvo::keyboard_map var = {name_text, basic_list, altgr_list}; \
  ZT_ENTRY(keymaps, key, var)

// Number of pairs in a list.
size_t keymap_pair_count(const keymap_key* list);

int keymap_translate_key(int character);
const keyboard_map* keymap_find(const char* name);
// Selects a map, or the default ("us") for none.
void keymap_select(const keyboard_map* keymap);
const keyboard_map* keymap_selected();

// Selects the map named by the "keymap" setting (the default when it is
// unset); ENOENT keeps the current map when no map has that name.
int keymap_apply();

}  // namespace zuvo
