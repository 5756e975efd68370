// Keyboard map "lt".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Leaves basic input unmapped; the AltGr pairs map a byte to itself, so those keys come through
// unchanged.
static constinit const keymap_key lt_basic[] = {
    {0, 0},
};

static constinit const keymap_key lt_altgr[] = {
    {0x71, 0x71},
    {0x77, 0x77},
    {0x78, 0x78},
    {0x51, 0x51},
    {0x57, 0x57},
    {0, 0},
};

KEYBOARD_MAP(lt_keymap, ZT_KEYMAP_LT, "lt", lt_basic, lt_altgr);

}  // namespace zuvo
