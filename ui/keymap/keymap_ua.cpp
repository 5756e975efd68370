// Keyboard map "ua".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Gives 0xdc and 0xfc 7-bit replacements, 0x3c and 0x3e; the AltGr list ends at once.
static constinit const keymap_key ua_basic[] = {
    {0xdc, 0x3c},
    {0xfc, 0x3e},
    {0, 0},
};

static constinit const keymap_key ua_altgr[] = {
    {0, 0},
};

KEYBOARD_MAP(ua_keymap, ZT_KEYMAP_UA, "ua", ua_basic, ua_altgr);

}  // namespace zuvo
