// The download protocol offered to booted programs: fetch any URI through
// the system's stack, with the data handed to the program's callbacks.
#pragma once

#include "core/interface.h"
#include "core/list.h"
#include "core/refcnt.h"
#include "platform/uefi/efi.h"

namespace zuvo {

constexpr uint32_t EFI_MODULE_DOWNLOAD = 0x2e;

inline constexpr efi_guid efi_download_protocol_guid = {
    0x3eaeaebd, 0xdecf, 0x493b, {0x9b, 0xd1, 0xcd, 0xb2, 0xde, 0xca, 0xe7, 0x19}};

using efi_download_data_fn = efi_status(EFIAPI*)(void* context, void* data, uint64_t len,
                                                 uint64_t offset);
using efi_download_finish_fn = void(EFIAPI*)(void* context, efi_status status);

struct efi_download_protocol {
  efi_status(EFIAPI* start)(efi_download_protocol* self, const char* uri,
                            efi_download_data_fn data, efi_download_finish_fn finish,
                            void* context, void** file);
  efi_status(EFIAPI* abort)(efi_download_protocol* self, void* file, efi_status status);
  efi_status(EFIAPI* poll)(efi_download_protocol* self);
};

// Reference-counted: the transfer on the other end of the interface holds
// a reference until its close has returned, so a close cannot free the
// record under it.
struct efi_download_file {
  reference_count refcnt;
  interface xfer;
  uint64_t offset;
  efi_download_data_fn data;
  efi_download_finish_fn finish;
  void* context;
  list_links list;  // open downloads, so that stale handles are refused
};

extern efi_download_protocol efi_download;

int efi_download_install(efi_handle handle);
// Also ends every download still open, without calling the program's
// callbacks.
void efi_download_uninstall(efi_handle handle);

}  // namespace zuvo
