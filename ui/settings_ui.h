// The settings editor: browses the settings tree one block at a time and
// edits, stores and deletes values in place.
#pragma once

#include "core/types.h"

namespace zuvo {

struct settings_block;

// Runs on the block (none: the root) until Ctrl-X; 0.
int settings_editor_run(settings_block* block);

}  // namespace zuvo
