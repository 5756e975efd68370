// 802.1Q VLAN devices: the tag goes in on transmit through the trunk and
// comes off on receive, where the frame is queued again on the VLAN
// device; a watcher keeps each VLAN device's link and open state in line
// with its trunk's.
#include "net/vlan.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "net/ethernet.h"
#include "net/protocol.h"
#include "core/feature.h"

namespace zuvo {

static vlan_device* vlan_of(net_device* netdev) { return static_cast<vlan_device*>(netdev->priv); }

// ---- Operations, passed to the trunk ---------------------------------------

static int vlan_open(net_device* netdev) { return net_device_open(vlan_of(netdev)->trunk); }

static void vlan_close(net_device* netdev) { net_device_close(vlan_of(netdev)->trunk); }

static int vlan_transmit(net_device* netdev, io_buffer* iobuf) {
  vlan_device* vlan = vlan_of(netdev);
  net_device* trunk = vlan->trunk;
  const uint8_t* hdr = iobuf->data;
  const void* ll_dest;
  const void* ll_source;
  uint16_t net_proto;
  uint32_t flags;
  int rc = netdev->ll_protocol->pull(netdev, iobuf, &ll_dest, &ll_source, &net_proto, &flags);
  if (rc != 0) return rc;
  // The type or length field as it was written (pull reads an 802.3
  // frame's protocol from its LLC bytes instead).
  uint16_t encapsulated;
  memcpy(&encapsulated, hdr + 2 * ETH_ALEN, 2);
  uint8_t dest[ETH_ALEN], source[ETH_ALEN];
  memcpy(dest, ll_dest, ETH_ALEN);
  memcpy(source, ll_source, ETH_ALEN);
  // Room for the tag and the trunk's own link-layer header.
  rc = io_buffer_ensure_headroom(iobuf, VLAN_HLEN + trunk->ll_protocol->ll_header_len);
  if (rc != 0) return rc;
  uint8_t* tag = static_cast<uint8_t*>(io_buffer_push(iobuf, VLAN_HLEN));
  store_be16(tag, static_cast<uint16_t>(vlan->priority << 13 | vlan->tag));
  memcpy(tag + 2, &encapsulated, 2);

  // From here the buffer is the trunk's, and so are its statistics.
  list_del(&iobuf->list);
  net_transmit(iobuf, trunk, &vlan_protocol, dest, source);
  return 0;
}

static void vlan_poll(net_device* netdev) { net_device_poll(vlan_of(netdev)->trunk); }

static void vlan_irq(net_device* netdev, int enable) {
  net_device_irq(vlan_of(netdev)->trunk, enable);
}

constinit const net_device_operations vlan_operations = {vlan_open, vlan_close, vlan_transmit,
                                                         vlan_poll, vlan_irq};

// ---- Lookups -------------------------------------------------------------------

net_device* vlan_find(net_device* trunk, unsigned int tag) {
  list_for_each_entry(netdev, &net_devices, net_device, list) {
    if (!is_vlan_device(netdev)) continue;
    vlan_device* vlan = vlan_of(netdev);
    if (vlan->trunk == trunk && vlan->tag == tag) return netdev;
  }
  return nullptr;
}

unsigned int vlan_tag_of(net_device* netdev) {
  return is_vlan_device(netdev) ? vlan_of(netdev)->tag : 0;
}

// Read through to the trunk each time: a trunk's driver may learn its ring
// only when the trunk is opened, after its VLAN devices were made.
uint32_t vlan_rx_frames_held(net_device* netdev) {
  return (is_vlan_device(netdev) ? vlan_of(netdev)->trunk : netdev)->rx_frames_held;
}

bool vlan_can_be_trunk(net_device* netdev) {
  return netdev->ll_protocol->ll_addr_len == ETH_ALEN && !is_vlan_device(netdev);
}

// ---- Following the trunk -------------------------------------------------------

static void vlan_sync(net_device* netdev) {
  net_device* trunk = vlan_of(netdev)->trunk;
  if (netdev->link_rc != trunk->link_rc) net_device_link_error(netdev, trunk->link_rc);
  if (net_device_is_open(trunk) && !net_device_is_open(netdev))
    net_device_open(netdev);
  else if (!net_device_is_open(trunk) && net_device_is_open(netdev))
    net_device_close(netdev);
}

static void vlan_notify(net_device* trunk) {
  list_for_each_entry_safe(netdev, tmp, &net_devices, net_device, list)
    if (is_vlan_device(netdev) && vlan_of(netdev)->trunk == trunk) vlan_sync(netdev);
}

static void vlan_remove_trunk(net_device* trunk) {
  list_for_each_entry_safe(netdev, tmp, &net_devices, net_device, list)
    if (is_vlan_device(netdev) && vlan_of(netdev)->trunk == trunk) vlan_destroy(netdev);
}

// ---- Creation and destruction --------------------------------------------------

int vlan_create(net_device* trunk, unsigned int tag, unsigned int priority) {
  // Everything is checked before anything changes, also when only the
  // priority of an existing device is replaced.
  if (!vlan_can_be_trunk(trunk)) return error(ZENOTTY, MC_NET, VLAN_MODULE);
  if (tag > VLAN_MAX_TAG || priority > VLAN_MAX_PRIORITY)
    return error(ZEINVAL, MC_NET, VLAN_MODULE);
  if (net_device* existing = vlan_find(trunk, tag)) {
    vlan_of(existing)->priority = priority;
    return 0;
  }

  net_device* netdev = ethernet_device_alloc(sizeof(vlan_device));
  if (!netdev) return error(ZENOMEM, MC_NET, VLAN_MODULE);
  netdev->op = &vlan_operations;
  netdev->dev = trunk->dev;
  memcpy(netdev->hw_addr, trunk->ll_addr, ETH_ALEN);
  // A full-sized tagged frame must still fit what the trunk takes.
  size_t room = trunk->max_pkt_len > ETH_HLEN + VLAN_HLEN
                    ? trunk->max_pkt_len - ETH_HLEN - VLAN_HLEN
                    : 0;
  if (room < netdev->mtu) {
    netdev->mtu = room;
    netdev->max_pkt_len = room + ETH_HLEN;
  }
  vlan_device* vlan = vlan_of(netdev);
  vlan->trunk = netdev_get(trunk);
  vlan->tag = tag;
  vlan->priority = priority;
  snprintf(netdev->name, sizeof(netdev->name), "%s-%d", trunk->name, static_cast<int>(tag));
  if (!trunk->op->irq || (trunk->state & NETDEV_IRQ_UNSUPPORTED))
    netdev->state |= NETDEV_IRQ_UNSUPPORTED;

  int rc = net_device_register(netdev);
  if (rc != 0) {
    netdev_put(trunk);
    net_device_release(netdev);
    return rc;
  }
  vlan_sync(netdev);
  return 0;
}

int vlan_destroy(net_device* netdev) {
  if (!is_vlan_device(netdev)) return error(ZENOTTY, MC_NET, VLAN_MODULE);
  net_device* trunk = vlan_of(netdev)->trunk;
  // The null operations go in first: closing the VLAN device on its way out
  // must not close the trunk (and with it every other VLAN on it).
  netdev->op = &net_device_null_operations;
  net_device_unregister(netdev);
  netdev_put(netdev);
  netdev_put(trunk);
  return 0;
}

// ---- Reception -----------------------------------------------------------------

static int vlan_receive(io_buffer* iobuf, net_device* trunk, const void* ll_dest,
                        const void* ll_source, uint32_t) {
  int rc;
  net_device* netdev;
  uint8_t dest[ETH_ALEN], source[ETH_ALEN];
  uint16_t encapsulated;
  if (io_buffer_length(iobuf) < VLAN_HLEN) {
    rc = error(ZEINVAL, MC_NET, VLAN_MODULE);
    goto drop;
  }
  netdev = vlan_find(trunk, load_be16(iobuf->data) & 0x0fff);
  if (!netdev) {
    rc = error(ZEPIPE, MC_NET, VLAN_MODULE);
    goto drop;
  }
  // The new header is written over the old one: copy the addresses first.
  memcpy(dest, ll_dest, ETH_ALEN);
  memcpy(source, ll_source, ETH_ALEN);
  memcpy(&encapsulated, iobuf->data + 2, 2);
  io_buffer_pull(iobuf, VLAN_HLEN);
  rc = netdev->ll_protocol->push(netdev, iobuf, dest, source, encapsulated);
  if (rc != 0) goto drop;
  // Processed again from the VLAN device's receive queue.
  net_device_receive(netdev, iobuf);
  return 0;

drop:
  io_buffer_free(iobuf);
  return rc;
}

void vlan_offload_receive(net_device* trunk, unsigned int tag, io_buffer* iobuf) {
  if (tag == 0) {
    net_device_receive(trunk, iobuf);
    return;
  }
  if (net_device* netdev = vlan_find(trunk, tag))
    net_device_receive(netdev, iobuf);
  else
    net_device_receive_error(trunk, iobuf, error(ZENODEV, MC_NET, VLAN_MODULE));
}

void vlan_offload_receive_error(net_device* trunk, unsigned int tag, io_buffer* iobuf, int rc) {
  net_device* netdev = tag ? vlan_find(trunk, tag) : nullptr;
  net_device_receive_error(netdev ? netdev : trunk, iobuf, rc);
}

// ---- Tables --------------------------------------------------------------------

NET_PROTOCOL(vlan_protocol, ZT_NETPROTO_VLAN, "VLAN", vlan_receive, nullptr, to_be16(VLAN_PROTO),
             0);
NET_DEVICE_WATCHER(vlan_watcher, ZT_WATCHER_VLAN, "VLAN", nullptr, vlan_notify,
                   vlan_remove_trunk);
FEATURE(feature_vlan, ZT_FEATURE_VLAN, "VLAN", 38);

}  // namespace zuvo
