// Keyboard map "sr-latin".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Maps 0xdc to 0x3c and 0xfc to 0x3e for basic input; AltGr input finds no pair to apply.
static constinit const keymap_key sr_latin_basic[] = {
    {0xdc, 0x3c},
    {0xfc, 0x3e},
    {0, 0},
};

static constinit const keymap_key sr_latin_altgr[] = {
    {0, 0},
};

KEYBOARD_MAP(sr_latin_keymap, ZT_KEYMAP_SR_LATIN, "sr-latin", sr_latin_basic, sr_latin_altgr);

}  // namespace zuvo
