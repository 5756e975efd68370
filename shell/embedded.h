// Images built into the program.
#pragma once

#include "core/types.h"

namespace zuvo {

struct image;

// The network-adapter menu script "nic-menu.zuvo" and its image record.
extern const char nic_menu_script[];
extern image nic_menu_image;

}  // namespace zuvo
