// PXE Base Code for booted programs on the boot device's child handle,
// with a companion protocol that hands out two stored packets. Every
// network operation runs through the system's own stack.
#pragma once

#include "core/interface.h"
#include "core/list.h"
#include "core/process.h"
#include "core/refcnt.h"
#include "core/xfer.h"
#include "platform/uefi/efi_proto_net.h"
#include "core/xferbuf.h"

namespace zuvo {

struct net_device;
struct net_protocol;
struct tcpip_net_protocol;

constexpr uint32_t EFI_MODULE_PXE = 0x2c;

inline constexpr efi_guid efi_boot_info_protocol_guid = {
    0x78ee99fb, 0x6a5e, 0x4186, {0x97, 0xde, 0xcd, 0x0a, 0xba, 0x34, 0x5a, 0x74}};

struct efi_pxe {
  reference_count refcnt;
  list_links list;
  net_device* netdev;  // referenced
  const char* name;
  efi_handle handle;
  efi_pxe_base_code_protocol base;
  efi_pxe_base_code_mode mode;
  efi_boot_info_protocol info;
  const tcpip_net_protocol* tcpip;
  const net_protocol* net;
  data_transfer_buffer buffer;
  void* buffer_data;  // the caller's buffer
  size_t blksize;     // all ones: no limit
  interface tftp;
  int32_t rc;         // last TFTP status
  bool size_only;     // asking the size: nothing is stored
  bool size_known;    // the server told the file's size
  bool data_seen;     // a block has arrived
  bool overflowed;    // data arrived past the caller's buffer
  uint64_t file_size; // as the server told it
  uint64_t received;  // end of the data delivered so far
  interface udp;
  list_links queue;   // received datagrams
  process process;
};

extern list_links efi_pxes;

int efi_pxe_install(efi_handle handle, net_device* netdev);
// Installs on the child handle of a Simple Network device of the system.
int efi_pxe_install_on(efi_handle handle);
void efi_pxe_uninstall(efi_handle handle);
efi_pxe* efi_pxe_find(efi_handle handle);
// Whether the UDP connections left open and idle between a booted
// program's calls are all that hold these claims; closing them releases
// their claims (the next UDP call opens again).
bool efi_pxe_only_idle_claims(uint32_t claims);
void efi_pxe_close_idle();

}  // namespace zuvo
