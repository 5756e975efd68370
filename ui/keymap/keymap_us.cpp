// Keyboard map "us".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Registers a map without pairs, so bytes reach the Ctrl and Caps Lock steps unmapped.
static constinit const keymap_key us_basic[] = {
    {0, 0},
};

static constinit const keymap_key us_altgr[] = {
    {0, 0},
};

KEYBOARD_MAP(us_keymap, ZT_KEYMAP_US, "us", us_basic, us_altgr);

}  // namespace zuvo
