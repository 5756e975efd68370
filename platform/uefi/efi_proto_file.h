// UEFI file-system protocols the system reads from: Simple File System,
// the File protocol and the file and file-system information records.
#pragma once

#include "platform/uefi/efi.h"

namespace zuvo {

struct efi_file_protocol;

struct efi_simple_file_system_protocol {
  uint64_t revision;
  efi_status(EFIAPI* open_volume)(efi_simple_file_system_protocol* self,
                                  efi_file_protocol** root);
};

struct efi_file_protocol {
  uint64_t revision;
  efi_status(EFIAPI* open)(efi_file_protocol* self, efi_file_protocol** new_handle,
                           const char16_t* name, uint64_t mode, uint64_t attributes);
  efi_status(EFIAPI* close)(efi_file_protocol* self);
  efi_status(EFIAPI* remove)(efi_file_protocol* self);
  efi_status(EFIAPI* read)(efi_file_protocol* self, uint64_t* size, void* buffer);
  efi_status(EFIAPI* write)(efi_file_protocol* self, uint64_t* size, void* buffer);
  efi_status(EFIAPI* get_position)(efi_file_protocol* self, uint64_t* position);
  efi_status(EFIAPI* set_position)(efi_file_protocol* self, uint64_t position);
  efi_status(EFIAPI* get_info)(efi_file_protocol* self, const efi_guid* type, uint64_t* size,
                               void* buffer);
  efi_status(EFIAPI* set_info)(efi_file_protocol* self, const efi_guid* type, uint64_t size,
                               void* buffer);
  efi_status(EFIAPI* flush)(efi_file_protocol* self);
};

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

// File Info: size of the record, file size, physical size, three times,
// attributes, then the name. Only the fixed part is read.
constexpr size_t EFI_FILE_INFO_FILE_SIZE = 8;      // offset of the file size
constexpr size_t EFI_FILE_INFO_FIXED_LEN = 80;     // bytes before the name
// File System Info: size, read-only, volume size, free space, block size,
// then the volume label.
constexpr size_t EFI_FILE_SYSTEM_INFO_LABEL = 36;  // offset of the label

inline constexpr efi_guid efi_simple_file_system_protocol_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid efi_file_info_guid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid efi_file_system_info_guid = {
    0x09576e93, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Device path node of a file path (media type, file-path subtype): the
// node header and the name as UCS-2 with its terminating zero.
constexpr uint8_t EFI_DEVICE_PATH_MEDIA_TYPE = 4;
constexpr uint8_t EFI_MEDIA_FILE_PATH_SUBTYPE = 4;

}  // namespace zuvo
