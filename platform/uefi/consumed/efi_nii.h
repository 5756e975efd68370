// Net device over a card's software UNDI, published by the firmware
// through the Network Interface Identifier protocol 3.1.
#pragma once

#include "core/device.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_proto_net.h"
#include "platform/uefi/efi_proto_pci.h"

namespace zuvo {

// One mapping the UNDI asked for.
struct efi_nii_mapping {
  list_links list;
  uint64_t address;  // processor address
  void* mapping;     // PCI I/O mapping token
};

// Private area of a net device over an UNDI.
struct efi_nii_nic {
  efi_device* efidev;
  efi_nii_protocol* nii;
  efi_undi_pxe* undi;
  efi_undi_entry_fn issue;
  device_node dev;
  efi_handle pci_device;
  efi_pci_io_protocol* pci_io;
  uint32_t mem_bar;  // 6: none
  uint32_t io_bar;   // 6: none
  uint8_t broadcast[32];
  uint64_t max_frame_len;
  void* buffer;  // UNDI working memory (user memory)
  size_t buffer_len;
  efi_tpl saved_tpl;
  uint32_t media;  // the UNDI reports media status
  io_buffer* tx_iobuf;
  io_buffer* rx_iobuf;
  list_links mappings;
};

// Issues one UNDI command: a negative UNDI status code, or the status flags
// (low 14 bits) on success. `op` holds the op code and, in its upper half,
// the op flags.
int efi_nii_issue(efi_nii_nic* nic, uint32_t op, void* cpb, size_t cpb_len, void* db,
                  size_t db_len);

int efi_nii_start(efi_device* efidev);
void efi_nii_stop(efi_device* efidev);

}  // namespace zuvo
