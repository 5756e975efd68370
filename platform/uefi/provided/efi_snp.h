// Simple Network and Load File for the system's own net devices: a child
// handle below each net device's firmware device, and the network claim
// that keeps the firmware's callers off the devices while the system uses
// them.
#pragma once

#include "core/list.h"
#include "platform/uefi/efi_proto_driver.h"
#include "platform/uefi/efi_proto_net.h"

namespace zuvo {

struct net_device;
struct efi_device;

constexpr uint32_t EFI_MODULE_SNP = 0x2a;
constexpr uint32_t EFI_SNP_TX_RING = 32;
constexpr size_t EFI_SNP_STATISTICS_LEN = 208;

inline constexpr efi_guid efi_load_file_protocol_guid = {
    0x56ec3091, 0x954c, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct efi_snp_device {
  list_links list;
  net_device* netdev;            // referenced
  efi_device* efidev;            // the parent firmware device
  efi_handle handle;             // the child handle
  efi_simple_network_protocol snp;
  efi_nii_protocol nii;          // the software UNDI's identifier
  efi_simple_network_mode mode;
  uint32_t started;
  uint32_t interrupts;           // 0x01 receive, 0x02 transmit
  void* tx_done[EFI_SNP_TX_RING];
  uint32_t tx_prod;
  uint32_t tx_cons;
  list_links rx;                 // received frames not yet taken
  efi_component_name2_protocol name2;
  efi_load_file_protocol load_file;
  char16_t name[12];
  char16_t driver_name[16];
  char16_t controller_name[64];
  efi_device_path_protocol* path;
  // The setup form: its Config Access, package list, handle and path.
  efi_hii_config_access_protocol hii;
  void* package_list;            // heap
  efi_handle hii_child;
  efi_device_path_protocol* hii_child_path;
  void* hii_handle;              // the HII database's package-list handle
};

extern list_links efi_snp_devices;

// The claim count: non-zero while the system itself uses its devices.
uint32_t efi_snp_claim_count();
// Whether the claim refuses a booted program the devices. A claim held only
// by PXE UDP connections idle between the program's calls is released
// first: nothing steps the system while the program runs.
bool efi_snp_claimed();
// Raising from 0 raises the task priority; dropping to 0 restores it.
void efi_snp_claim_adjust(int delta);

void efi_snp_state_update(efi_snp_device* snpdev);
efi_snp_device* efi_snp_find(net_device* netdev);
efi_snp_device* efi_snp_find_by_handle(efi_handle handle);
efi_snp_device* efi_snp_device_of_last_opened();
void efi_snp_poll(efi_snp_device* snpdev);

// The net-device watcher "SNP".
int efi_snp_probe(net_device* netdev);
void efi_snp_notify(net_device* netdev);
void efi_snp_remove(net_device* netdev);

// Test support: forgets every device record and the claim.
void efi_snp_reset_for_test();

}  // namespace zuvo
