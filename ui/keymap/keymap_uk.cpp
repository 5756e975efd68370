// Keyboard map "uk".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Swaps 0x22 and 0x40, which works because the lookup stops at its first match, and replaces 0x5c
// and 0x7c.
static constinit const keymap_key uk_basic[] = {
    {0x22, 0x40},
    {0x40, 0x22},
    {0x5c, 0x23},
    {0x7c, 0x7e},
    {0, 0},
};

static constinit const keymap_key uk_altgr[] = {
    {0, 0},
};

KEYBOARD_MAP(uk_keymap, ZT_KEYMAP_UK, "uk", uk_basic, uk_altgr);

}  // namespace zuvo
