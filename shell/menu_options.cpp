// Menus as command arguments.
#include "shell/menu_options.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "shell/options.h"

namespace zuvo {

// Stores the lookup's result before testing it, so a failure leaves null there; the message
// depends on whether a name was given.
int option_parse_menu(char* text, text_menu** menu) {
  *menu = menu_find(text);
  if (*menu) return 0;
  if (text)
    printf("\"%s\": no such menu\n", text);
  else
    printf("No default menu\n");
  return error(ZENOENT, MC_CORE, OPTIONS_MODULE);
}

}  // namespace zuvo
