// UEFI device paths: length, concatenation and the paths that describe the
// system's own devices and SAN targets to the firmware and to booted
// programs. SAN protocols describe their targets neutrally (san_target);
// every node naming a target is built here from that description.
#pragma once

#include "core/interface.h"
#include "platform/uefi/efi.h"

namespace zuvo {

// Node types and subtypes built here (messaging nodes).
constexpr uint8_t EFI_DEVICE_PATH_MESSAGING = 3;
constexpr uint8_t EFI_MESSAGING_MAC = 11;
constexpr uint8_t EFI_MESSAGING_VLAN = 20;
constexpr uint8_t EFI_MESSAGING_URI = 24;
constexpr uint8_t EFI_MESSAGING_ISCSI = 19;
constexpr uint8_t EFI_MESSAGING_SATA = 18;
constexpr uint8_t EFI_MESSAGING_INFINIBAND = 9;
constexpr uint8_t EFI_DEVICE_PATH_HARDWARE = 1;
constexpr uint8_t EFI_HARDWARE_VENDOR = 4;

// Root node of a device the system found itself on a bus the firmware does
// not describe (an ISA card, say): a hardware vendor node with the system's
// GUID and the bus type, location and I/O address of the device's
// description, each little-endian.
struct efi_bus_device_path {
  efi_device_path_protocol header;  // 1, 4, 32
  efi_guid vendor;
  uint8_t bus_type[4];
  uint8_t location[4];
  uint8_t ioaddr[4];
} ZUVO_PACKED;
static_assert(sizeof(efi_bus_device_path) == 32);
extern const efi_guid efi_bus_device_path_guid;

struct efi_mac_address_path {
  efi_device_path_protocol header;  // 3, 11, 37
  uint8_t mac[32];
  uint8_t if_type;
} ZUVO_PACKED;
static_assert(sizeof(efi_mac_address_path) == 37);

struct efi_vlan_path {
  efi_device_path_protocol header;  // 3, 20, 6
  uint16_t vlan_id;
} ZUVO_PACKED;
static_assert(sizeof(efi_vlan_path) == 6);

struct efi_iscsi_node {
  efi_device_path_protocol header;  // 3, 19, 19 + target name length
  uint16_t protocol;                // 0: TCP
  uint16_t options;
  uint8_t lun[8];
  uint16_t tpgt;
  // target name with its terminating zero follows
} ZUVO_PACKED;
static_assert(sizeof(efi_iscsi_node) == 18);

struct efi_sata_path {
  efi_device_path_protocol header;  // 3, 18, 10
  uint16_t hba_port;
  uint16_t multiplier_port;
  uint16_t lun;
} ZUVO_PACKED;
static_assert(sizeof(efi_sata_path) == 10);

// Resource flags of an InfiniBand node naming a storage protocol target.
constexpr uint32_t EFI_INFINIBAND_RESOURCE_STORAGE = 0x8;

struct efi_infiniband_path {
  efi_device_path_protocol header;  // 3, 9, 48
  uint32_t resource_flags;
  uint8_t port_gid[16];
  uint8_t service_id[8];
  uint8_t target_port_id[8];
  uint8_t device_id[8];
} ZUVO_PACKED;
static_assert(sizeof(efi_infiniband_path) == 48);

// The first node whose type is the end type (any subtype). A node that
// claims a length shorter than its header is malformed and ends the path.
efi_device_path_protocol* efi_path_end(efi_device_path_protocol* path);
// Bytes before the end node.
size_t efi_path_len(efi_device_path_protocol* path);
// The nodes of each path in order (each without its end node) and one end
// node, in a zeroed heap allocation that the caller frees; the list ends
// with null. Null when out of memory.
efi_device_path_protocol* efi_paths_concat(efi_device_path_protocol* first, ...);

// Fills an end-of-path node.
void efi_path_terminate(efi_device_path_protocol* end);

// A network device's path below its firmware device's path: a MAC address
// node (the link-layer address, rest zero, interface type = low byte of
// the link layer's protocol number), a VLAN node when the tag is non-zero,
// and the end node. Null when out of memory or the address is too long.
efi_device_path_protocol* efi_netdev_path_build(efi_device_path_protocol* parent,
                                                const uint8_t* ll_addr, size_t ll_addr_len,
                                                uint16_t ll_proto, uint16_t vlan_tag);

struct device_node;
struct net_device;
struct socket_address;
struct san_target;
struct uri;

// The path of the nearest firmware device above a network device, then its
// MAC address node (and VLAN node when tagged). A device on a bus of the
// system's own, with no firmware device above it, is rooted at its bus
// device node instead. Null without a device, for a firmware device without
// a path, or out of memory.
efi_device_path_protocol* efi_netdev_path(net_device* netdev);

// An AoE target: its network device's path and a SATA node carrying the
// shelf (major) and slot (minor).
efi_device_path_protocol* efi_aoe_path(net_device* netdev, uint16_t major, uint8_t minor);

// An iSCSI target: the path of the network device that routes to the
// target's portal, then an iSCSI node with the LUN and target name.
efi_device_path_protocol* efi_iscsi_path(const socket_address* portal, const uint8_t lun[8],
                                         const char* target_name);

// An SRP target over Infiniband: the path of the firmware device above the
// Infiniband adapter's bus device (or its bus-device node), then an
// InfiniBand node with the storage resource flag and the target's
// identifiers, copied as the describer holds them.
efi_device_path_protocol* efi_ib_srp_path(const san_target* target);

// A one-node URI path holding `text` with its terminating zero.
efi_device_path_protocol* efi_uri_text_path(const char* text);

// A one-node URI path holding the URI's text form without its user name and
// password: a device path is visible to every booted program.
efi_device_path_protocol* efi_uri_device_path(const uri* u);

// The device path of a described SAN target: the AoE, iSCSI, SRP or URI
// path above. Null for an unknown kind, a target with no device below a
// firmware device, or when out of memory.
efi_device_path_protocol* efi_san_path(const san_target* target);

// Asks the object behind an interface to describe its SAN target and
// returns that target's new device path (the caller frees it); null when it
// describes none.
efi_device_path_protocol* efi_describe(interface* intf);

}  // namespace zuvo
