// Keyboard map "pl".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Rewrites two bytes above 0x7f to 0x3c and 0x3e; the AltGr list holds just its terminator.
static constinit const keymap_key pl_basic[] = {
    {0xdc, 0x3c},
    {0xfc, 0x3e},
    {0, 0},
};

static constinit const keymap_key pl_altgr[] = {
    {0, 0},
};

KEYBOARD_MAP(pl_keymap, ZT_KEYMAP_PL, "pl", pl_basic, pl_altgr);

}  // namespace zuvo
