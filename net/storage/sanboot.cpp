// SAN boot seam: dispatch to the firmware layer's provider.
#include "net/storage/sanboot.h"

#include "core/errors.h"
#include "net/storage/san.h"

namespace zuvo {

// Sends each SAN boot call to the first row of the provider table, looked up afresh on every call.
// With an empty table the calls return ENOTSUP, except the unhook, which has no result and does
// nothing.
ZT_DEFINE(san_boot_providers);

static constexpr int SANBOOT_ENOTSUP = error(ZENOTSUP, MC_CORE, SAN_MODULE, 1);

// The loop body returns at once, so the first entry wins and any others are ignored.
static const san_boot_provider* san_boot_provider_find() {
  for_each_table_entry(provider, san_boot_providers) return provider;
  return nullptr;
}

int san_block_hook(unsigned int drive, uri** uris, unsigned int count, unsigned int flags) {
  const san_boot_provider* provider = san_boot_provider_find();
  return provider ? provider->hook(drive, uris, count, flags) : SANBOOT_ENOTSUP;
}

void san_block_unhook(unsigned int drive) {
  if (const san_boot_provider* provider = san_boot_provider_find()) provider->unhook(drive);
}

int san_describe() {
  const san_boot_provider* provider = san_boot_provider_find();
  return provider ? provider->describe() : SANBOOT_ENOTSUP;
}

int san_boot(unsigned int drive, const char* filename) {
  const san_boot_provider* provider = san_boot_provider_find();
  return provider ? provider->boot(drive, filename) : SANBOOT_ENOTSUP;
}

}  // namespace zuvo
