// Keyboard map "ro".
#include "ui/keymap/keymap.h"

namespace zuvo {

// Registers a map whose lists hold just the terminator, so lookups change no byte.
static constinit const keymap_key ro_basic[] = {
    {0, 0},
};

static constinit const keymap_key ro_altgr[] = {
    {0, 0},
};

KEYBOARD_MAP(ro_keymap, ZT_KEYMAP_RO, "ro", ro_basic, ro_altgr);

}  // namespace zuvo
