// The "smbios" settings block: fields and strings of SMBIOS structures,
// addressed by numeric tags (instance, type, offset, length).
#include "core/errors.h"
#include "core/init.h"
#include "core/lib/string.h"
#include "core/lib/uuid.h"
#include "core/settings/settings.h"
#include "core/smbios.h"
#include "core/settings/smbios_settings.h"

namespace zuvo {

static constexpr uint32_t SMBIOS_MODULE = 18;

static bool smbios_settings_applies(settings_block*, const setting* setting) {
  return setting->scope == &smbios_scope;
}

int smbios_settings_fetch(settings_block*, setting* setting, void* data, size_t len) {
  unsigned int instance = static_cast<unsigned int>(setting->tag >> 24 & 0xff);
  unsigned int type = static_cast<unsigned int>(setting->tag >> 16 & 0xff);
  unsigned int offset = static_cast<unsigned int>(setting->tag >> 8 & 0xff);
  unsigned int field_len = static_cast<unsigned int>(setting->tag & 0xff);

  smbios_structure structure;
  int rc = smbios_find_structure(type, instance, &structure);
  if (rc != 0) return rc;
  uint8_t formatted[256];
  smbios_read_structure(&structure, formatted, structure.header.len);

  if (field_len == 0 || offset == 0) {
    // Offset 0: the length is the string index; else the byte at the offset.
    unsigned int index;
    if (offset == 0) {
      index = field_len;
    } else {
      if (offset >= structure.header.len) return error(ZERANGE, MC_OTHER, SMBIOS_MODULE, 1);
      index = formatted[offset];
    }
    rc = smbios_read_string(&structure, index, data, len);
    if (rc < 0) return rc;
    if (!setting->type) setting->type = &setting_type_string;
    return rc;
  }

  // A field that does not lie within the formatted area is refused.
  if (offset + field_len > structure.header.len)
    return error(ZERANGE, MC_OTHER, SMBIOS_MODULE, 2);
  uint8_t* field = formatted + offset;
  if ((setting->type == &setting_type_uuid || setting->type == &setting_type_guid) &&
      field_len == 16) {
    // From version 2.6 on, SMBIOS keeps the leading UUID fields little-endian.
    int version = smbios_version();
    if (version > 0x0205) uuid_swap_fields(field);
  }
  if (data && len) memcpy(data, field, len < field_len ? len : field_len);
  if (!setting->type) setting->type = &setting_type_hex;
  return static_cast<int>(field_len);
}

static constinit const settings_operations smbios_settings_operations = {
    nullptr, smbios_settings_applies, nullptr, smbios_settings_fetch, nullptr};

static constinit settings_block smbios_settings_block = SETTINGS_BLOCK_INIT(
    smbios_settings_block, "smbios", &smbios_settings_operations, &smbios_scope);

static void smbios_settings_init() {
  settings_register(&smbios_settings_block, nullptr, "smbios");
}

INIT_FUNCTION(smbios_settings_init_fn, ZT_INIT_SMBIOS, smbios_settings_init);

}  // namespace zuvo
