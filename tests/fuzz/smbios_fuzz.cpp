// SMBIOS structure table: the input after its first byte is the table, found
// through a 64-bit entry point (first byte even) or a 32-bit one whose
// structure count is the first byte. Every structure of the first types is
// looked up, read, and its strings read, and the "smbios" settings fetch
// reads fields and strings by tag.
#include <cstring>
#include <vector>

#include "core/smbios.h"
#include "core/settings/settings.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/host_platform_settings.h"
#include "core/settings/smbios_settings.h"

using namespace zuvo;

namespace {

void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0xffff) return 0;
  std::vector<uint8_t> table(data + 1, data + size);  // exactly the table's bytes
  uint8_t entry[32] = {};
  auto address = reinterpret_cast<uintptr_t>(table.data());
  if (data[0] % 2 == 0) {
    memcpy(entry, "_SM3_", 5);
    entry[7] = 3;
    entry[8] = data[0] >> 4;
    put_le(entry + 12, table.size(), 4);
    put_le(entry + 16, address, 8);
    zuvo_test::smbios_set_entry(entry, nullptr);
  } else {
    if (address > 0xffffffff) return 0;  // a 32-bit entry point cannot reach it
    memcpy(entry, "_SM_", 4);
    entry[6] = 2;
    entry[7] = 8;
    put_le(entry + 22, table.size(), 2);
    put_le(entry + 24, address, 4);
    put_le(entry + 28, data[0] >> 1, 2);
    zuvo_test::smbios_set_entry(nullptr, entry);
  }

  for (unsigned int type = 0; type < 5; type++) {
    for (unsigned int instance = 0; instance < 3; instance++) {
      smbios_structure s;
      if (smbios_find_structure(type, instance, &s) != 0) break;
      if (s.offset + s.header.len + s.strings_len > table.size()) abort();
      std::vector<uint8_t> formatted(s.header.len);
      smbios_read_structure(&s, formatted.data(), formatted.size());
      for (unsigned int index = 0; index < 4; index++) {
        std::vector<uint8_t> text(8);
        smbios_read_string(&s, index, text.data(), text.size());
      }
    }
  }

  // Fields by tag: instance 0, types 0-3, a few offsets and lengths.
  static const uint8_t offsets[] = {0, 1, 4, 5, 8, 0x19, 0xff};
  static const uint8_t lengths[] = {0, 1, 2, 4, 16, 0xff};
  for (unsigned int type = 0; type < 4; type++) {
    for (uint8_t offset : offsets) {
      for (uint8_t len : lengths) {
        setting request = {"fuzz", nullptr, len == 16 ? &setting_type_uuid : nullptr,
                           static_cast<uint64_t>(type) << 16 | offset << 8 | len, &smbios_scope};
        std::vector<uint8_t> out(len ? len : 8);
        smbios_settings_fetch(nullptr, &request, out.data(), out.size());
      }
    }
  }
  zuvo_test::smbios_set_entry(nullptr, nullptr);
  return 0;
}
