// Boot sequence and autoboot.
#pragma once

#include "core/tables.h"
#include "core/types.h"

namespace zuvo {

struct net_device;
struct settings_block;
struct uri;

constexpr uint32_t AUTOBOOT_MODULE = 3;

// Boot flags of boot_from_uri.
enum : int {
  BOOT_NO_SAN_DESCRIBE = 1,
  BOOT_NO_SAN_BOOT = 2,
  BOOT_KEEP_SAN = 4,
};

// Runs the boot sequence for one device, or for every device when none.
int boot_sequence_run(net_device* netdev);
int netboot_interface(net_device* netdev);
int boot_from_uri(uri* filename, uri** root_paths, unsigned int root_path_count,
                  unsigned int drive, const char* san_filename, int flags);
// The boot file's URI from the block that gives "filename" (none: the
// whole tree), or none.
uri* boot_filename_fetch(settings_block* block);
// True when Ctrl-B was pressed within the prompt's time.
bool autoboot_ctrl_b_prompt();
// Boots the PXE menu's first item from its boot server; ENOTSUP when that
// gives nothing to boot.
int pxe_menu_boot(net_device* netdev);

// Limits the network boot to the device with this link-layer address.
void autoboot_device_set_link_address(const void* ll_addr, size_t len);
bool autoboot_device_matches(net_device* netdev);

// Test support: removes the device filter.
void autoboot_reset_for_test();

}  // namespace zuvo
