// The "EFI" image type: UEFI executables started through the firmware.
#pragma once

#include "platform/uefi/efi.h"

namespace zuvo {

struct image;

int efi_image_probe(image* img);
int efi_image_exec(image* img);

// Called with the new image's handle just before it starts; does nothing.
void efi_wrap_hook(efi_handle handle);

// The net device being booted from: the child handle of its Simple Network
// device and that handle's device path.
struct efi_image_boot_device {
  efi_handle handle;
  efi_device_path_protocol* path;
};

// A protocol installed on the boot device's child handle for the program.
struct efi_image_protocol_hooks {
  int (*install)(efi_handle handle);
  void (*uninstall)(efi_handle handle);
};

// What starting an image needs from the Simple Network provider and from
// the file-system, PXE Base Code and download protocols offered to booted
// programs. The Simple Network provider (efi_snp.cpp) fills in the boot
// device and the claim; without a hook an image starts without a boot
// device or those protocols, and the task priority alone is lowered around
// the start in place of releasing the claim.
struct efi_image_services {
  // False when no net device has been opened.
  bool (*boot_device)(efi_image_boot_device* device);
  efi_image_protocol_hooks file;
  efi_image_protocol_hooks pxe;
  efi_image_protocol_hooks download;
  void (*claim_adjust)(int delta);
};

extern efi_image_services efi_image_hooks;

}  // namespace zuvo
