// Keyboard map "ru".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Turns 0x0d into 0x0a besides mapping 0xdc and 0xfc; with AltGr held none of these apply.
static constinit const keymap_key ru_basic[] = {
    {0x0d, 0x0a},
    {0xdc, 0x3c},
    {0xfc, 0x3e},
    {0, 0},
};

static constinit const keymap_key ru_altgr[] = {
    {0, 0},
};

KEYBOARD_MAP(ru_keymap, ZT_KEYMAP_RU, "ru", ru_basic, ru_altgr);

}  // namespace zuvo
