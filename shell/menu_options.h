// Menus as command arguments.
#pragma once

#include "ui/menu.h"

namespace zuvo {

// A menu by name; no text finds the menu that has none.
int option_parse_menu(char* text, text_menu** menu);

}  // namespace zuvo
