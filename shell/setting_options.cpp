// Setting names as command arguments.
#include "shell/setting_options.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "shell/options.h"

namespace zuvo {

// Splits a setting name into its block and its definition, with the lookup of each block on the
// path left to the routine passed in. The two wrappers differ only in that routine: one finds
// existing blocks, the other creates those that are lacking.
int option_parse_setting(char* text, named_setting* named,
                         settings_block* (*child)(settings_block*, const char*)) {
  int rc = setting_name_parse(text, child, &named->block, &named->setting);
  if (rc) printf("\"%s\": invalid setting\n", text);
  return rc;
}

int option_parse_existing_setting(char* text, named_setting* named) {
  return option_parse_setting(text, named, settings_find_child);
}

int option_parse_autovivified_setting(char* text, named_setting* named) {
  return option_parse_setting(text, named, settings_find_or_create_child);
}

// The result is stored before it is tested, so it is null after a failure.
int option_parse_settings_block(char* text, settings_block** block) {
  *block = settings_find_by_name(text);
  if (*block) return 0;
  printf("\"%s\": no such scope\n", text);
  return error(ZEINVAL, MC_CORE, OPTIONS_MODULE);
}

}  // namespace zuvo
