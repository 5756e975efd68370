// Host stand-ins for the platform's SMBIOS entry point and wall clock.
#include "tests/host/host_platform_settings.h"

#include "core/smbios.h"
#include "core/wall_clock.h"

namespace {
const void* fake_entry64 = nullptr;
const void* fake_entry32 = nullptr;
uint64_t fake_seconds = 0;
}  // namespace

namespace zuvo {

int find_smbios(smbios* smbios) { return smbios_entry_parse(fake_entry64, fake_entry32, smbios); }

uint64_t wall_clock_seconds() { return fake_seconds; }

}  // namespace zuvo

namespace zuvo_test {

void smbios_set_entry(const void* entry64, const void* entry32) {
  fake_entry64 = entry64;
  fake_entry32 = entry32;
  zuvo::smbios_reset_for_test();
}

void wall_clock_set(uint64_t seconds) { fake_seconds = seconds; }

}  // namespace zuvo_test
