// Fake firmware file systems and a fake PXE Base Code for host tests: a
// Simple File System volume with a label and files held by path, File
// protocol instances that count what is open, and a PXE Base Code whose
// mode holds cached packets and whose TFTP method serves files by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/uefi/efi_proto_file.h"
#include "platform/uefi/efi_proto_net.h"
#include "tests/host/fake_firmware.h"

namespace zuvo_test {

struct fake_volume {
  zuvo::efi_simple_file_system_protocol sfs{};  // first: the protocol pointer is the record
  zuvo::efi_handle handle = nullptr;
  std::string label;
  // Files by absolute path with backslashes ("\\EFI\\BOOT\\x.efi").
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<std::string> opened;     // paths asked for, in order
  int open_count = 0;                  // roots and files not yet closed
  size_t max_read = SIZE_MAX;          // largest piece one Read returns
  uint64_t stated_size = UINT64_MAX;   // else File Info states this size
  uint64_t info_len = UINT64_MAX;      // else GetInfo answers this many bytes
  zuvo::efi_status fail_open_volume = zuvo::EFI_SUCCESS;
};

// A volume on `handle` (a new device handle when null).
fake_volume& add_fake_volume(fake_firmware& fwr, zuvo::efi_handle handle = nullptr,
                             const std::string& label = "");

struct fake_pxe {
  zuvo::efi_pxe_base_code_protocol pxe{};
  alignas(8) uint8_t mode[9000]{};  // the whole mode record, zeroed
  std::map<std::string, std::vector<uint8_t>> files;  // TFTP files by name
  std::vector<std::string> requests;                  // "op name@a.b.c.d"
  zuvo::efi_pxe_base_code_mode& m() {
    return *reinterpret_cast<zuvo::efi_pxe_base_code_mode*>(mode);
  }
};

// Installs PXE Base Code on `handle`.
fake_pxe& add_fake_pxe(fake_firmware& fwr, zuvo::efi_handle handle);

// A BOOTP packet with the given boot-file name and next-server address.
void fake_bootp(zuvo::efi_pxe_base_code_packet& packet, const std::string& file,
                const uint8_t server[4], uint8_t marker = 0);

// A Loaded Image file path of one file-path node holding `path`.
std::vector<uint8_t> fake_file_path(const std::string& path);

// Removes every fake volume and PXE Base Code.
void fake_filesys_reset();

}  // namespace zuvo_test
