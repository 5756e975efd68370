// The "builtin" settings block.
#include "core/settings/builtin_settings.h"

#include "core/errors.h"
#include "core/init.h"
#include "core/lib/string.h"
#include "core/settings/settings_table.h"
#include "core/wall_clock.h"

namespace zuvo {

// Serves read-only settings from a table whose rows pair a setting with a function that writes its
// value. The block is registered directly under the root as "builtin". From then on setting_fetch
// asks builtin_settings_applies about the scope and calls builtin_settings_fetch, which runs the
// matching row. Fetch functions return the full length even when the buffer is absent or too
// small, so callers can measure first.
static constexpr uint32_t SETTINGS_MODULE = 12;

ZT_DEFINE(builtin_settings);

// Text copied like strncpy: what fits, the rest of the buffer zero.
static int builtin_text(const char* text, void* data, size_t len) {
  size_t text_len = strlen(text);
  if (data && len) strncpy(static_cast<char*>(data), text, len);
  return static_cast<int>(text_len);
}

int builtin_setting_number(uint32_t value, void* data, size_t len) {
  // Most significant byte first, so a short buffer gets the high bytes: 0x12345678 with len 2
  // gives 12 34.
  uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  if (data && len) memcpy(data, bytes, len < 4 ? len : 4);
  return 4;
}

static int unixtime_fetch(void* data, size_t len) {
  // Keeps the low 32 bits of the time.
  return builtin_setting_number(static_cast<uint32_t>(time_now()), data, len);
}
static int version_fetch(void* data, size_t len) { return builtin_text("1.0.0+", data, len); }
static int platform_fetch(void* data, size_t len) { return builtin_text("efi", data, len); }
static int buildarch_fetch(void* data, size_t len) { return builtin_text("x86_64", data, len); }

BUILTIN_SETTING(builtin_unixtime, ZT_BUILTIN_UNIXTIME, unixtime_setting, unixtime_fetch);
BUILTIN_SETTING(builtin_version, ZT_BUILTIN_VERSION, version_setting, version_fetch);
BUILTIN_SETTING(builtin_platform, ZT_BUILTIN_PLATFORM, platform_setting, platform_fetch);
BUILTIN_SETTING(builtin_buildarch, ZT_BUILTIN_BUILDARCH, buildarch_setting, buildarch_fetch);

static bool builtin_settings_applies(settings_block*, const setting* setting) {
  return setting->scope == &builtin_scope;
}

int builtin_settings_fetch(settings_block*, setting* setting, void* data, size_t len) {
  for_each_table_entry(row, builtin_settings)
    if (setting_compare(setting, row->setting) == 0) return row->fetch(data, len);
  // The error lets setting_fetch go on to the child blocks.
  return error(ZENOENT, MC_CORE, SETTINGS_MODULE);
}

// With no store function, setting_store answers ZENOTSUP for settings in this scope.
static constinit const settings_operations builtin_settings_operations = {
    nullptr, builtin_settings_applies, nullptr, builtin_settings_fetch, nullptr};

static constinit settings_block builtin_settings_block = SETTINGS_BLOCK_INIT(
    builtin_settings_block, "builtin", &builtin_settings_operations, nullptr);

static void builtin_settings_init() {
  settings_register(&builtin_settings_block, nullptr, "builtin");
}

INIT_FUNCTION(builtin_settings_init_fn, ZT_INIT_BUILTIN, builtin_settings_init);

}  // namespace zuvo
