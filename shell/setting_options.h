// Setting names as command arguments.
#pragma once

#include "core/settings/settings.h"

namespace zuvo {

// A parsed setting name: the block it lives in and its definition.
struct named_setting {
  settings_block* block;
  setting setting;
};

// Parses "[block.path/]name[:type]" in place; the text must outlive the result.
int option_parse_setting(char* text, named_setting* named,
                         settings_block* (*child)(settings_block*, const char*));
// The named blocks must exist.
int option_parse_existing_setting(char* text, named_setting* named);
// Missing blocks are created.
int option_parse_autovivified_setting(char* text, named_setting* named);

// A settings block by its dotted name; the empty name is the root.
int option_parse_settings_block(char* text, settings_block** block);

}  // namespace zuvo
