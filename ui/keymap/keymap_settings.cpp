// The "keymap" setting selects the keyboard map.
#include "core/errors.h"
#include "core/malloc.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "ui/keymap/keymap.h"

namespace zuvo {

// Looks up the map named in the settings and selects it, both on a direct call and as a settings
// applicator.
static constexpr uint32_t KEYMAP_MODULE = 88;

int keymap_apply() {
  char* name;
  if (setting_fetch_string_alloc(nullptr, &keymap_setting, &name) < 0) {
    keymap_select(nullptr);
    return 0;
  }
  const keyboard_map* keymap = keymap_find(name);
  // The name serves just the lookup, so it is freed before either exit.
  heap_free(name);
  if (!keymap) return error(ZENOENT, MC_OTHER, KEYMAP_MODULE);
  keymap_select(keymap);
  return 0;
}

// Drops the error code: an unknown name keeps the current map.
static void keymap_apply_settings() { keymap_apply(); }

SETTINGS_APPLICATOR(keymap_applicator, ZT_APPLICATOR_KEYMAP, keymap_apply_settings);

}  // namespace zuvo
