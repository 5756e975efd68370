// UEFI device paths.
#include "platform/uefi/efi_path.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

static void efi_path_set_length(efi_device_path_protocol* node, size_t len) {
  node->length[0] = static_cast<uint8_t>(len);
  node->length[1] = static_cast<uint8_t>(len >> 8);
}

static efi_device_path_protocol* efi_path_next(efi_device_path_protocol* node) {
  return reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(node) +
                                                     efi_device_path_node_length(node));
}

efi_device_path_protocol* efi_path_end(efi_device_path_protocol* path) {
  while (path->type != EFI_DEVICE_PATH_END_TYPE) {
    if (efi_device_path_node_length(path) < sizeof(*path)) break;
    path = efi_path_next(path);
  }
  return path;
}

size_t efi_path_len(efi_device_path_protocol* path) {
  return static_cast<size_t>(reinterpret_cast<uint8_t*>(efi_path_end(path)) -
                             reinterpret_cast<uint8_t*>(path));
}

void efi_path_terminate(efi_device_path_protocol* end) {
  end->type = EFI_DEVICE_PATH_END_TYPE;
  end->subtype = EFI_DEVICE_PATH_END_ENTIRE;
  efi_path_set_length(end, sizeof(*end));
}

efi_device_path_protocol* efi_paths_concat(efi_device_path_protocol* first, ...) {
  va_list args;
  size_t len = 0;
  va_start(args, first);
  for (auto* p = first; p; p = va_arg(args, efi_device_path_protocol*)) len += efi_path_len(p);
  va_end(args);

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
  if (ll_addr_len > sizeof(mac.mac)) return nullptr;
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

efi_device_path_protocol* efi_describe(interface* intf) {
  return INTF_CALL(intf, efi_describe, static_cast<efi_device_path_protocol*>(nullptr));
}

}  // namespace zuvo
