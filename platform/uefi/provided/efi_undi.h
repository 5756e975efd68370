// A software UNDI for the system's own net devices: one "!PXE" structure
// shared by every device, a Network Interface Identifier per child handle,
// and the command dispatcher that carries each UNDI command out with the
// child's Simple Network methods.
#pragma once

#include "platform/uefi/efi_proto_net.h"

namespace zuvo {

struct efi_snp_device;

// The shared "!PXE" structure.
extern efi_undi_pxe efi_undi_structure;

// The UNDI entry point (firmware calling convention): the argument is the
// address of a command descriptor block.
void EFIAPI efi_undi_issue(uint64_t cdb_addr);

// Fills the device's identifier and raises the structure's interface count.
void efi_undi_device_init(efi_snp_device* snpdev);

// Test support: the structure as before the first device.
void efi_undi_reset_for_test();

// Fill-header parameter blocks.
struct efi_undi_cpb_fill_header {
  uint8_t src_addr[32];
  uint8_t dest_addr[32];
  uint64_t media_header;
  uint32_t packet_len;
  uint16_t protocol;  // network byte order
  uint16_t media_header_len;
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_cpb_fill_header) == 80);

struct efi_undi_fragment {
  uint64_t frag_addr;
  uint32_t frag_len;
  uint32_t reserved;
} ZUVO_PACKED;

struct efi_undi_cpb_fill_header_fragmented {
  uint8_t src_addr[32];
  uint8_t dest_addr[32];
  uint32_t packet_len;
  uint16_t protocol;  // network byte order
  uint16_t media_header_len;
  uint16_t frag_cnt;
  uint16_t reserved;
  efi_undi_fragment frag_desc[16];
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_cpb_fill_header_fragmented) == 332);

}  // namespace zuvo
