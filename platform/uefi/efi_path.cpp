// UEFI device paths.
#include "platform/uefi/efi_path.h"
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/uri.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "net/storage/san_target.h"
#include "net/tcpip.h"
#include "net/vlan.h"
#include "platform/uefi/efi_driver.h"

namespace zuvo {

// Builds device paths as runs of length-prefixed nodes closed by an end node. The builders prepare
// their own nodes in a temporary buffer, and efi_paths_concat copies them behind a parent path
// into one heap block that the caller frees. Control usually enters at efi_describe, which obtains
// a san_target and lets efi_san_path pick the builder for its kind. The AoE and iSCSI builders
// extend the result of efi_netdev_path, the SRP builder starts from the bare device, and URI paths
// have no parent.
static void efi_path_set_length(efi_device_path_protocol* node, size_t len) {
  node->length[0] = static_cast<uint8_t>(len);
  node->length[1] = static_cast<uint8_t>(len >> 8);
}

// Advances by the node's own stated length, so the caller must first check that the length covers
// at least the header.
static efi_device_path_protocol* efi_path_next(efi_device_path_protocol* node) {
  return reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(node) +
                                                     efi_device_path_node_length(node));
}

efi_device_path_protocol* efi_path_end(efi_device_path_protocol* path) {
  while (path->type != EFI_DEVICE_PATH_END_TYPE) {
    // A stated length of 0 would otherwise keep the walk on the same node forever.
    if (efi_device_path_node_length(path) < sizeof(*path)) break;
    path = efi_path_next(path);
  }
  return path;
}

// A path that is just an end node has length 0, so it adds nothing when concatenated.
size_t efi_path_len(efi_device_path_protocol* path) {
  return static_cast<size_t>(reinterpret_cast<uint8_t*>(efi_path_end(path)) -
                             reinterpret_cast<uint8_t*>(path));
}

void efi_path_terminate(efi_device_path_protocol* end) {
  end->type = EFI_DEVICE_PATH_END_TYPE;
  end->subtype = EFI_DEVICE_PATH_END_ENTIRE;
  efi_path_set_length(end, sizeof(*end));
}

// Walks the arguments twice, once to add up lengths and once to copy, which is why va_start is
// called again. The list must close with a null pointer, since nothing else stops either walk. The
// inputs are only read, so they may live on the stack and stay owned by the caller.
efi_device_path_protocol* efi_paths_concat(efi_device_path_protocol* first, ...) {
  va_list args;
  size_t len = 0;
  va_start(args, first);
  for (auto* p = first; p; p = va_arg(args, efi_device_path_protocol*)) len += efi_path_len(p);
  va_end(args);

  // The sum leaves out every end node, so room for one is added: a 20-byte parent and a 37-byte
  // MAC node need 57 + 4 = 61 bytes.
  auto* path = static_cast<uint8_t*>(heap_zalloc(len + sizeof(efi_device_path_protocol)));
  if (!path) return nullptr;
  uint8_t* pos = path;
  va_start(args, first);
  for (auto* p = first; p; p = va_arg(args, efi_device_path_protocol*)) {
    size_t n = efi_path_len(p);
    memcpy(pos, p, n);
    pos += n;
  }
  va_end(args);
  efi_path_terminate(reinterpret_cast<efi_device_path_protocol*>(pos));
  return reinterpret_cast<efi_device_path_protocol*>(path);
}

efi_device_path_protocol* efi_netdev_path_build(efi_device_path_protocol* parent,
                                                const uint8_t* ll_addr, size_t ll_addr_len,
                                                uint16_t ll_proto, uint16_t vlan_tag) {
  efi_mac_address_path mac{};
  // The MAC field holds 32 bytes; a longer address would overrun it in the memcpy below.
  if (ll_addr_len > sizeof(mac.mac)) return nullptr;
  // Packing matters: the nodes must touch, because a path walk finds the next node purely by
  // adding the length.
  struct {
    efi_mac_address_path mac;
    efi_vlan_path vlan;
    efi_device_path_protocol end;
  } ZUVO_PACKED tail{};
  tail.mac.header = {EFI_DEVICE_PATH_MESSAGING, EFI_MESSAGING_MAC, {sizeof(tail.mac), 0}};
  memcpy(tail.mac.mac, ll_addr, ll_addr_len);
  tail.mac.if_type = static_cast<uint8_t>(ll_proto);
  efi_device_path_protocol* end = &tail.end;
  if (vlan_tag) {
    tail.vlan.header = {EFI_DEVICE_PATH_MESSAGING, EFI_MESSAGING_VLAN, {sizeof(tail.vlan), 0}};
    tail.vlan.vlan_id = vlan_tag;
  } else {
    // Without a tag the end node is written over the start of the unused VLAN node, so the walk
    // stops right after the MAC node: 37 bytes are copied instead of 37 + 6 = 43.
    end = &tail.vlan.header;
  }
  efi_path_terminate(end);
  return efi_paths_concat(parent, &tail.mac.header, nullptr);
}

efi_device_path_protocol* efi_uri_text_path(const char* text) {
  size_t len = strlen(text) + 1;
  size_t node_len = sizeof(efi_device_path_protocol) + len;
  if (node_len > 0xffff) return nullptr;
  auto* path = static_cast<uint8_t*>(heap_zalloc(node_len + sizeof(efi_device_path_protocol)));
  if (!path) return nullptr;
  auto* node = reinterpret_cast<efi_device_path_protocol*>(path);
  node->type = EFI_DEVICE_PATH_MESSAGING;
  node->subtype = EFI_MESSAGING_URI;
  efi_path_set_length(node, node_len);
  memcpy(path + sizeof(*node), text, len);
  efi_path_terminate(reinterpret_cast<efi_device_path_protocol*>(path + node_len));
  return node;
}

constinit const efi_guid efi_bus_device_path_guid = {
    0xd5bdd835, 0x6478, 0x4c25, {0x97, 0xd9, 0x25, 0xa8, 0xd0, 0xed, 0x4c, 0x6e}};

namespace {
// A device's own bus-device node, for devices with no firmware device above.
struct efi_bus_path_buffer {
  // The end node must directly follow the bus node, so that the buffer can be walked as a complete
  // path.
  efi_bus_device_path node;
  efi_device_path_protocol end;
} ZUVO_PACKED;
}  // namespace

// The path the nodes describing `dev` go below: its nearest firmware
// device's path, or a bus-device node built in `bus`. Null for a firmware
// device without a path.
static efi_device_path_protocol* efi_device_parent_path(device_node* dev,
                                                        efi_bus_path_buffer* bus) {
  // This path is borrowed from the firmware device, so callers must not free it. The fallback
  // below points into the caller's buffer instead, which must outlive its use.
  if (efi_device* efidev = efi_device_find_ancestor(dev)) return efidev->path;
  const device_description& desc = dev->desc;
  *bus = {};
  bus->node.header = {EFI_DEVICE_PATH_HARDWARE, EFI_HARDWARE_VENDOR, {sizeof(bus->node), 0}};
  bus->node.vendor = efi_bus_device_path_guid;
  store_le32(bus->node.bus_type, desc.bus_type);
  store_le32(bus->node.location, desc.location);
  // Just the low 32 bits of the I/O address fit in the node.
  store_le32(bus->node.ioaddr, static_cast<uint32_t>(desc.ioaddr));
  efi_path_terminate(&bus->end);
  return &bus->node.header;
}

efi_device_path_protocol* efi_netdev_path(net_device* netdev) {
  if (!netdev || !netdev->dev) return nullptr;
  efi_bus_path_buffer bus;
  efi_device_path_protocol* parent = efi_device_parent_path(netdev->dev, &bus);
  if (!parent) return nullptr;
  // The parent may point into the local `bus`; that works because the build copies it into the
  // heap before this function returns. The protocol number is stored big-endian and is swapped
  // first, so that its low byte becomes the interface type.
  return efi_netdev_path_build(parent, netdev->ll_addr, netdev->ll_protocol->ll_addr_len,
                               from_be16(netdev->ll_protocol->ll_proto),
                               static_cast<uint16_t>(vlan_tag_of(netdev)));
}

efi_device_path_protocol* efi_ib_srp_path(const san_target* target) {
  if (!target->device) return nullptr;
  efi_bus_path_buffer bus;
  efi_device_path_protocol* parent = efi_device_parent_path(target->device, &bus);
  if (!parent) return nullptr;
  struct {
    efi_infiniband_path ib;
    efi_device_path_protocol end;
  } ZUVO_PACKED tail{};
  tail.ib.header = {EFI_DEVICE_PATH_MESSAGING, EFI_MESSAGING_INFINIBAND, {sizeof(tail.ib), 0}};
  tail.ib.resource_flags = EFI_INFINIBAND_RESOURCE_STORAGE;
  memcpy(tail.ib.port_gid, target->port_gid, sizeof(tail.ib.port_gid));
  memcpy(tail.ib.service_id, target->service_id, sizeof(tail.ib.service_id));
  memcpy(tail.ib.target_port_id, target->target_port_id, sizeof(tail.ib.target_port_id));
  memcpy(tail.ib.device_id, target->device_id, sizeof(tail.ib.device_id));
  efi_path_terminate(&tail.end);
  return efi_paths_concat(parent, &tail.ib.header, nullptr);
}

efi_device_path_protocol* efi_aoe_path(net_device* netdev, uint16_t major, uint8_t minor) {
  // This parent is a heap copy, unlike the borrowed one in efi_ib_srp_path, so it is freed once
  // concatenated. A null netdev is caught inside efi_netdev_path.
  efi_device_path_protocol* parent = efi_netdev_path(netdev);
  if (!parent) return nullptr;
  struct {
    efi_sata_path sata;
    efi_device_path_protocol end;
  } ZUVO_PACKED tail{};
  tail.sata.header = {EFI_DEVICE_PATH_MESSAGING, EFI_MESSAGING_SATA, {sizeof(tail.sata), 0}};
  tail.sata.hba_port = major;
  tail.sata.multiplier_port = minor;
  efi_path_terminate(&tail.end);
  efi_device_path_protocol* path = efi_paths_concat(parent, &tail.sata.header, nullptr);
  heap_free(parent);
  return path;
}

efi_device_path_protocol* efi_iscsi_path(const socket_address* portal, const uint8_t lun[8],
                                         const char* target_name) {
  // A portal with no route may give no device; efi_netdev_path turns a null device into a null
  // path.
  efi_device_path_protocol* parent = efi_netdev_path(tcpip_route_net_device(portal));
  if (!parent) return nullptr;
  size_t name_len = strlen(target_name) + 1;
  size_t node_len = sizeof(efi_iscsi_node) + name_len;
  uint8_t* tail = nullptr;
  // A name too long for the 16-bit node length leaves `tail` null, which shares the out-of-memory
  // route: the parent is still freed and null is returned.
  if (node_len <= 0xffff)
    tail = static_cast<uint8_t*>(heap_zalloc(node_len + sizeof(efi_device_path_protocol)));
  efi_device_path_protocol* path = nullptr;
  if (tail) {
    auto* node = reinterpret_cast<efi_iscsi_node*>(tail);
    node->header.type = EFI_DEVICE_PATH_MESSAGING;
    node->header.subtype = EFI_MESSAGING_ISCSI;
    efi_path_set_length(&node->header, node_len);
    node->protocol = 0;
    node->options = 0x1000;
    // The tpgt field is not set here and stays zero from the zeroed allocation.
    memcpy(node->lun, lun, sizeof(node->lun));
    memcpy(tail + sizeof(*node), target_name, name_len);
    efi_path_terminate(reinterpret_cast<efi_device_path_protocol*>(tail + node_len));
    path = efi_paths_concat(parent, &node->header, nullptr);
    heap_free(tail);
  }
  heap_free(parent);
  return path;
}

efi_device_path_protocol* efi_uri_device_path(const uri* u) {
  // A shallow copy: clearing the two fields leaves the caller's URI intact, and the strings are
  // still shared with it, so `shown` must not be freed.
  uri shown = *u;
  shown.user = shown.password = nullptr;
  char* text = uri_format_alloc(&shown);
  if (!text) return nullptr;
  efi_device_path_protocol* path = efi_uri_text_path(text);
  heap_free(text);
  return path;
}

efi_device_path_protocol* efi_san_path(const san_target* target) {
  switch (target->kind) {
    case SAN_TARGET_AOE:
      return efi_aoe_path(target->netdev, target->shelf, target->slot);
    case SAN_TARGET_ISCSI:
      if (!target->sockaddr) return nullptr;
      // A missing name becomes an empty one, giving a node that ends in a lone zero byte rather
      // than a null pointer passed to strlen.
      return efi_iscsi_path(target->sockaddr, target->lun,
                            target->target_name ? target->target_name : "");
    case SAN_TARGET_URI:
      return target->target_uri ? efi_uri_device_path(target->target_uri) : nullptr;
    case SAN_TARGET_SRP:
      return efi_ib_srp_path(target);
    default:
      return nullptr;
  }
}

efi_device_path_protocol* efi_describe(interface* intf) {
  // Left unset until san_describe succeeds, so it must not be read on the failure path.
  san_target target;
  if (san_describe(intf, &target) != 0) return nullptr;
  return efi_san_path(&target);
}

}  // namespace zuvo
