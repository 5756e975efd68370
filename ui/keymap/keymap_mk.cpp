// Keyboard map "mk".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Maps 0xdc and 0xfc before the 7-bit mask can reduce them; AltGr input has no pairs.
static constinit const keymap_key mk_basic[] = {
    {0xdc, 0x3c},
    {0xfc, 0x3e},
    {0, 0},
};

static constinit const keymap_key mk_altgr[] = {
    {0, 0},
};

KEYBOARD_MAP(mk_keymap, ZT_KEYMAP_MK, "mk", mk_basic, mk_altgr);

}  // namespace zuvo
