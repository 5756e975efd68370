// 802.1Q VLAN devices: net devices of their own over a trunk device, named
// after the trunk and the tag, following the trunk's link and open state.
#pragma once

#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t VLAN_MODULE = 48;
constexpr size_t VLAN_HLEN = 4;  // tag control field, encapsulated protocol
constexpr uint16_t VLAN_PROTO = 0x8100;
constexpr unsigned int VLAN_MAX_TAG = 4094;
constexpr unsigned int VLAN_MAX_PRIORITY = 7;

// Private area of a VLAN device.
struct vlan_device {
  net_device* trunk;
  uint32_t tag;
  uint32_t priority;
};
static_assert(sizeof(vlan_device) == 16 || sizeof(void*) != 8);

extern const net_device_operations vlan_operations;
extern const net_protocol vlan_protocol;

// Creates the VLAN device of `tag` on `trunk`, or gives the existing one
// the new priority.
int vlan_create(net_device* trunk, unsigned int tag, unsigned int priority);
int vlan_destroy(net_device* netdev);

net_device* vlan_find(net_device* trunk, unsigned int tag);
unsigned int vlan_tag_of(net_device* netdev);
bool vlan_can_be_trunk(net_device* netdev);
// Frames the receive ring a device's frames arrive through holds (see
// net_device::rx_frames_held): a VLAN device's are its trunk's.
uint32_t vlan_rx_frames_held(net_device* netdev);
inline bool is_vlan_device(const net_device* netdev) { return netdev->op == &vlan_operations; }

// For drivers whose hardware strips the tag: a received frame of `tag`
// (0: untagged), and an error seen on one.
void vlan_offload_receive(net_device* trunk, unsigned int tag, io_buffer* iobuf);
void vlan_offload_receive_error(net_device* trunk, unsigned int tag, io_buffer* iobuf, int rc);

}  // namespace zuvo
