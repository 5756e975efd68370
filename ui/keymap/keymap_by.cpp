// Keyboard map "by".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Maps 0xdc to 0x3c, which the 7-bit mask would otherwise make 0x5c; AltGr adds nothing.
static constinit const keymap_key by_basic[] = {
    {0xdc, 0x3c},
    {0xfc, 0x3e},
    {0, 0},
};

static constinit const keymap_key by_altgr[] = {
    {0, 0},
};

KEYBOARD_MAP(by_keymap, ZT_KEYMAP_BY, "by", by_basic, by_altgr);

}  // namespace zuvo
