// The SMBIOS walker over the structure table that the platform locates.
#include "core/smbios.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"

namespace zuvo {

// Finds SMBIOS structures by walking the platform's table in place, and copies out their formatted
// bytes or strings. The first search or version query locates the table and caches its record for
// later calls. A search fills in a smbios_structure holding offsets, not pointers, which the two
// read functions then resolve against the cached table address.
static constexpr uint32_t SMBIOS_MODULE = 18;

static constinit smbios smbios_table = {};
static constinit bool smbios_located = false;


// Only success is cached, so a failed locate is tried again on the next call.
static int smbios_locate() {
  if (smbios_located) return 0;
  int rc = find_smbios(&smbios_table);
  if (rc != 0) return rc;
  smbios_located = true;
  return 0;
}

// Does not locate the table itself: callers need an earlier successful smbios_locate, which a
// found structure implies.
static const uint8_t* smbios_bytes() {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(smbios_table.address));
}

int smbios_find_structure(unsigned int type, unsigned int instance,
                          smbios_structure* structure) {
  int rc = smbios_locate();
  if (rc != 0) return rc;
  const uint8_t* table = smbios_bytes();
  uint64_t table_len = smbios_table.length;
  const int32_t not_found = error(ZENOENT, MC_OTHER, SMBIOS_MODULE);

  uint64_t offset = 0;
  for (uint32_t count = 0;; count++) {
    if (offset + 4 >= table_len) return not_found;
    if (smbios_table.count && count >= smbios_table.count) return not_found;
    smbios_header header = {table[offset], table[offset + 1], load_le16(table + offset + 2)};
    // The formatted area holds at least the header and ends within the table.
    if (header.len < 4 || offset + header.len > table_len) return not_found;
    // The string area ends at the first double NUL.
    uint64_t strings = offset + header.len;
    // With no strings the two NULs directly follow the formatted area, so end stays at strings and
    // strings_len becomes 2.
    uint64_t end = strings;
    while (end + 1 < table_len && !(table[end] == 0 && table[end + 1] == 0)) end++;
    if (end + 1 >= table_len) return not_found;
    // Type 127 ends the walk only when no count is given; with a count it can be searched for like
    // any other type.
    if (!smbios_table.count && header.type == 127) return not_found;
    if (header.type == type) {
      if (instance == 0) {
        structure->header = header;
        structure->offset = static_cast<size_t>(offset);
        structure->strings_len = static_cast<size_t>(end + 2 - strings);
        return 0;
      }
      // Only structures of the wanted type count down, so instance 1 is the second match.
      instance--;
    }
    offset = end + 2;
  }
}

int smbios_read_structure(const smbios_structure* structure, void* data, size_t len) {
  size_t copy = len < structure->header.len ? len : structure->header.len;
  if (copy) memcpy(data, smbios_bytes() + structure->offset, copy);
  return 0;
}

// Strings count from 1. The result is the full text length even when len cuts the copy short, and
// no NUL is added: a 10-byte string with len 4 copies 4 and returns 10.
int smbios_read_string(const smbios_structure* structure, unsigned int index, void* data,
                       size_t len) {
  const int32_t not_found = error(ZENOENT, MC_OTHER, SMBIOS_MODULE);
  if (index == 0) return not_found;
  auto* text = reinterpret_cast<const char*>(smbios_bytes() + structure->offset +
                                             structure->header.len);
  const char* end = text + structure->strings_len;
  // An empty string is the end of the area.
  for (unsigned int i = 1; text < end; i++) {
    size_t text_len = strnlen(text, static_cast<size_t>(end - text));
    if (text_len == 0) break;
    if (i == index) {
      size_t copy = len < text_len ? len : text_len;
      if (copy) memcpy(data, text, copy);
      return static_cast<int>(text_len);
    }
    text += text_len + 1;
  }
  return not_found;
}

// A locate error is returned in place of the version.
int smbios_version() {
  int rc = smbios_locate();
  if (rc != 0) return rc;
  return smbios_table.version;
}

void smbios_reset_for_test() {
  smbios_table = {};
  smbios_located = false;
}

}  // namespace zuvo
