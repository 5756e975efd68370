// Keyboard map "gr".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Maps 0xfc to 0x3e, which the 7-bit mask would otherwise make 0x7c, and 0xdc to 0x3c.
static constinit const keymap_key gr_basic[] = {
    {0xdc, 0x3c},
    {0xfc, 0x3e},
    {0, 0},
};

static constinit const keymap_key gr_altgr[] = {
    {0, 0},
};

KEYBOARD_MAP(gr_keymap, ZT_KEYMAP_GR, "gr", gr_basic, gr_altgr);

}  // namespace zuvo
