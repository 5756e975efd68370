// The "builtin" settings block: the build's fixed values, the last command
// status and the wall-clock time.
#pragma once

#include "core/settings/settings.h"

namespace zuvo {

struct builtin_setting {
  const setting* setting;
  int (*fetch)(void* data, size_t len);
};

ZT_DECLARE(const builtin_setting, builtin_settings);

#define BUILTIN_SETTING(var, key, definition, fetch_fn)                         \
  constinit const ::zuvo::builtin_setting var = {&(definition), fetch_fn};      \
  ZT_ENTRY(builtin_settings, key, var)

// A number as a builtin value: 4 bytes big-endian, as much as fits;
// returns 4.
int builtin_setting_number(uint32_t value, void* data, size_t len);

int builtin_settings_fetch(settings_block* block, setting* setting, void* data, size_t len);

}  // namespace zuvo
