// Files on the firmware's file-system volumes: the "file" URI opener and
// the small file routines that the autoexec loader shares.
#pragma once

#include "core/interface.h"
#include "platform/uefi/efi_proto_file.h"

namespace zuvo {

struct uri;

// Error module numbers (class 7 for raw firmware statuses, else "other").
constexpr uint32_t EFI_MODULE_LOCAL = 0x25;
constexpr uint32_t EFI_MODULE_AUTOEXEC = 0x27;
constexpr uint32_t EFI_MODULE_CACHEDHCP = 0x28;

// Opens the file a "file" URI names: "file:path" or "file:/path" on the
// volume the program was loaded from, "file://label/path" on the volume
// with that label (letter case ignored). Relative paths resolve against
// the program's own file path.
int efi_local_open(interface* xfer, uri* u);

// The file size that File Info gives; an answer too short to hold it is
// EINVAL.
int efi_file_size(efi_file_protocol* file, uint64_t* size, uint32_t module);
// Opens `name` (8-bit text; backslashes separate directories) for reading.
int efi_file_open_read(efi_file_protocol* dir, const char* name, efi_file_protocol** file,
                       uint32_t module);

}  // namespace zuvo
