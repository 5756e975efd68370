// A read-only file system over the registered images, offered to booted
// programs on the boot device's handle: one root directory holding every
// image, plus "initrd.magic", the images joined as a cpio archive.
#pragma once

#include "core/refcnt.h"
#include "platform/uefi/efi_proto_file.h"
#include "platform/uefi/efi_proto_net.h"

namespace zuvo {

constexpr uint32_t EFI_MODULE_FILE = 0x2b;

inline constexpr efi_guid efi_disk_io_protocol_guid = {
    0xce345171, 0xba0b, 0x11d2, {0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid efi_block_io_protocol_guid = {
    0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// File protocol with the revision-2 slots (left empty).
struct efi_file_protocol_rev2 {
  efi_file_protocol base;
  void* open_ex;
  void* read_ex;
  void* write_ex;
  void* flush_ex;
};

struct efi_file;
struct efi_file_reader {
  efi_file* file;
  uint64_t offset;   // running offset within the file
  uint8_t* data;     // none: zero fill
  uint64_t room;
};

struct image;
struct efi_file {
  reference_count refcnt;
  efi_file_protocol_rev2 file;
  image* img;  // referenced, or none
  const char* name;
  uint64_t pos;
  void (*read)(efi_file_reader* reader);
};

int efi_file_install(efi_handle handle);
void efi_file_uninstall(efi_handle handle);

// The Simple File System instance (exposed for tests).
extern efi_simple_file_system_protocol efi_simple_file_system;

}  // namespace zuvo
