// SAN boot seam: hooking a SAN disk into the firmware, describing SAN disks
// in boot firmware tables, booting one and unhooking it are the firmware
// layer's work. It contributes one provider row; without one (host builds)
// each call fails with ENOTSUP.
#pragma once

#include "core/tables.h"

namespace zuvo {

struct uri;

struct san_boot_provider {
  const char* name;
  // Registers a SAN device over `uris` as `drive` and hands it to the
  // firmware; returns the drive number or an error. Bit 0 of `flags`: do
  // not describe the device in boot firmware tables.
  int (*hook)(unsigned int drive, uri** uris, unsigned int count, unsigned int flags);
  void (*unhook)(unsigned int drive);
  // Installs the boot firmware tables of every model.
  int (*describe)();
  // Boots `filename` (or the default boot file) from the drive; returns only on failure.
  int (*boot)(unsigned int drive, const char* filename);
};

ZT_DECLARE(const san_boot_provider, san_boot_providers);
#define SAN_BOOT_PROVIDER(var, key, ...)                                              \
  constinit const ::zuvo::san_boot_provider var = {__VA_ARGS__};                      \
  ZT_ENTRY(san_boot_providers, key, var)

int san_block_hook(unsigned int drive, uri** uris, unsigned int count, unsigned int flags);
void san_block_unhook(unsigned int drive);
int san_describe();
int san_boot(unsigned int drive, const char* filename);

}  // namespace zuvo
