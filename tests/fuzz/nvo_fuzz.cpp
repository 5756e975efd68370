// An option block kept on a network card's EEPROM, as the Realtek, Falcon
// and Myri-10G drivers register it: byte 0 picks the region of one of them
// (64, 240 or 512 bytes), the rest is the region's contents (checksum byte,
// then DHCP-style options; zeros past the input). It is registered as "nvo",
// settings are fetched from it, one is stored (the checksum put right and
// the region written back) and another deleted, and it is registered again
// from what was written: an image the check accepted must stay well formed,
// and unregistering must leave nothing behind.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "drivers/bus/nvo.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

namespace {

struct mem_nvs {
  nvs_device nvs;
  std::vector<uint8_t> mem;
};

int mem_read(nvs_device* nvs, uint32_t a, void* data, size_t len) {
  auto* m = reinterpret_cast<mem_nvs*>(nvs);
  if (a + len > m->mem.size()) abort();  // the block reads only its region
  memcpy(data, m->mem.data() + a, len);
  return 0;
}
int mem_write(nvs_device* nvs, uint32_t a, const void* data, size_t len) {
  auto* m = reinterpret_cast<mem_nvs*>(nvs);
  if (a + len > m->mem.size()) abort();
  memcpy(m->mem.data() + a, data, len);
  return 0;
}

reference_count static_ref{0, [](reference_count*) {}};

void exercise(nvo_block* nvo) {
  static const uint32_t tags[] = {1, 3, 17, 43, 175, 203, 255};
  for (uint32_t tag : tags) {
    setting request = {"fuzz", nullptr, nullptr, tag, nullptr};
    uint8_t value[64];
    setting_fetch(&nvo->settings, &request, nullptr, nullptr, value, sizeof(value));
  }
  char name[32];
  setting_fetch_string(&nvo->settings, &hostname_setting, name, sizeof(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = zuvo_fuzz::heap_blocks();
  static const size_t regions[] = {64, 240, 512};
  if (size < 1) return 0;
  size_t len = regions[data[0] % 3];
  if (size - 1 > len) return 0;
  mem_nvs dev;
  dev.mem.assign(data + 1, data + size);
  dev.mem.resize(len, 0);
  dev.nvs = {0, static_cast<uint32_t>(len), 16, mem_read, mem_write};
  zuvo_fuzz::settings_snapshot();

  for (int pass = 0; pass < 2; pass++) {
    nvo_block nvo{};
    nvo_init(&nvo, &dev.nvs, 0, len, nullptr, &static_ref);
    if (nvo_register(&nvo, settings_root()) != 0) abort();
    exercise(&nvo);
    if (pass == 0) {
      setting_store(&nvo.settings, &hostname_setting, "fuzz", 4);
      setting request = {"fuzz", nullptr, nullptr, 17, nullptr};
      setting_store(&nvo.settings, &request, nullptr, 0);
      if (dhcp_options_check(&nvo.dhcpopts) != 0) abort();
    }
    nvo_unregister(&nvo);
  }
  // A "next-server" option leaves the working URI pointing at its server.
  zuvo_fuzz::settings_restore();
  zuvo_fuzz::expect_heap_blocks(baseline, "nvo");
  return 0;
}
