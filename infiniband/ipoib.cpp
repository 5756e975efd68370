// IP over Infiniband.
#include "infiniband/ipoib.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/retry.h"
#include "infiniband/ib_pathrec.h"
#include "net/ethernet.h"
#include "net/ipv4.h"
#include "net/protocol.h"

namespace zuvo {

namespace {

// Presents an Infiniband port as an Ethernet-like net device. Transmit strips the 14-byte header,
// turns the destination into an address vector and adds the 4-byte header; receive does the
// reverse. Because a 20-byte address doesn't fit the stack's 6-byte form, the peer list maps
// made-up MACs to real addresses, and it is filled from received ARP packets. ARP is therefore
// rewritten in both directions, while IPv4 payloads pass unchanged. Sending needs an active port
// and an open queue pair, and the broadcast group is joined again whenever the port changes.
constexpr int32_t IPOIB_ENOMEM = error(ZENOMEM, MC_DRIVER, IPOIB_MODULE);
constexpr int32_t IPOIB_EINVAL = error(ZEINVAL, MC_DRIVER, IPOIB_MODULE);
constexpr int32_t IPOIB_ENETUNREACH = error(ZENETUNREACH, MC_DRIVER, IPOIB_MODULE);
constexpr int32_t IPOIB_ENXIO_REPLY = error(ZENXIO, MC_DRIVER, IPOIB_MODULE, 1);
constexpr int32_t IPOIB_ENXIO_OTHER = error(ZENXIO, MC_DRIVER, IPOIB_MODULE, 2);
constexpr int32_t IPOIB_ENXIO_IPV4 = error(ZENXIO, MC_DRIVER, IPOIB_MODULE, 3);
constexpr int32_t IPOIB_ENOBUFS = error(ZENOBUFS, MC_DRIVER, IPOIB_MODULE);
constexpr int32_t IPOIB_ENOTSUP = error(ZENOTSUP, MC_DRIVER, IPOIB_MODULE);
constexpr int32_t IPOIB_EIO = error(ZEIO, MC_DRIVER, IPOIB_MODULE);
constexpr int32_t IPOIB_ENOTTY = error(ZENOTTY, MC_DRIVER, IPOIB_MODULE);
constexpr int32_t IPOIB_JOINING = error(ZEINPROGRESS, MC_DRIVER, IPOIB_MODULE, 1);

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr uint16_t ARP_HTYPE_ETHERNET = 1;
constexpr uint16_t ARP_HTYPE_INFINIBAND = 32;
constexpr uint16_t ARP_OP_REPLY = 2;
constexpr size_t ARP_HEAD_LEN = 8;
constexpr size_t IPOIB_HLEN = 4;
// An ARP packet holds two hardware addresses, so it grows by 2 * (20 - 6) = 28 bytes on the way
// out.
constexpr size_t ARP_GROWTH = 2 * (IPOIB_ALEN - ETH_ALEN);
constexpr uint32_t IPOIB_BROADCAST_QPN = 0xffffff;
// One completion queue serves both directions, so it must have room for 8 sends and 4 receives
// together.
constexpr uint32_t IPOIB_NUM_CQES = 16;
constexpr uint32_t IPOIB_NUM_SEND_WQES = 8;
constexpr uint32_t IPOIB_NUM_RECV_WQES = 4;
// Swapping a 4-byte header for a 14-byte one on receive needs 10 spare bytes in front of the data.
constexpr size_t IPOIB_RX_HEADROOM = ETH_HLEN - IPOIB_HLEN;

// Bytes 4 and 5 are placeholders: ipoib_port_state_changed writes the partition key there.
const uint8_t ipoib_broadcast_mgid[16] = {0xff, 0x12, 0x40, 0x1b, 0, 0, 0, 0,
                                          0,    0,    0,    0,    0xff, 0xff, 0xff, 0xff};

list_links ipoib_devices = LIST_HEAD_INIT(ipoib_devices);

ipoib_device* ipoib_of(net_device* netdev) { return static_cast<ipoib_device*>(netdev->priv); }

uint32_t mac_qpn(const ipoib_mac* mac) {
  return static_cast<uint32_t>(mac->bytes[1]) << 16 | mac->bytes[2] << 8 | mac->bytes[3];
}
// Stores the number big-endian in bytes 1 to 3 and leaves byte 0 alone: 0x012345 becomes 01 23 45,
// which mac_qpn reads back.
void set_mac_qpn(ipoib_mac* mac, uint32_t qpn) {
  mac->bytes[1] = static_cast<uint8_t>(qpn >> 16);
  mac->bytes[2] = static_cast<uint8_t>(qpn >> 8);
  mac->bytes[3] = static_cast<uint8_t>(qpn);
}

// Builds the MAC by which the stack knows a peer, from the sender's queue pair number and LID.
// Number 0x000412 with LID 0x0007 gives 02:00:04:12:00:07. The first byte has the group bit clear,
// so ipoib_transmit looks the address up instead of broadcasting.
void peer_mac_of(const ib_address_vector* source, uint8_t* key) {
  key[0] = 0x02;
  key[1] = static_cast<uint8_t>(source->qpn >> 16);
  key[2] = static_cast<uint8_t>(source->qpn >> 8);
  key[3] = static_cast<uint8_t>(source->qpn);
  store_be16(key + 4, static_cast<uint16_t>(source->lid));
}

// Moves a hit to the front, which keeps the list in order of use for ipoib_discard_peer. Changing
// the list inside the loop works only because the function returns straight away.
ipoib_peer* peer_find(ipoib_device* ipoib, const uint8_t* key) {
  list_for_each_entry(peer, &ipoib->peers, ipoib_peer, list) {
    if (memcmp(peer->key, key, ETH_ALEN) == 0) {
      list_del(&peer->list);
      list_insert_after(&peer->list, &ipoib->peers);
      return peer;
    }
  }
  return nullptr;
}

void peers_flush(ipoib_device* ipoib) {
  list_for_each_entry_safe(peer, tmp, &ipoib->peers, ipoib_peer, list) {
    list_del(&peer->list);
    heap_free(peer);
  }
}

// The result becomes the link state: rc 0 replaces IPOIB_JOINING and marks the link as up,
// anything else is shown as the link error.
void ipoib_join_complete(ib_multicast_membership* membership, int rc) {
  ipoib_device* ipoib = container_of(membership, ipoib_device, broadcast_membership);
  net_device_link_error(ipoib->netdev, rc);
}

// Rebuilds all that depends on the port's GID and partition key, then joins the broadcast group
// again. It also runs while the net device is closed; qp is then null, and only the addresses and
// link state are refreshed.
void ipoib_port_state_changed(ipoib_device* ipoib) {
  ib_device* ibdev = ipoib->ibdev;
  // Leave before the group address below is rewritten, since the old membership belongs to the old
  // address.
  if (ipoib->qp) ib_multicast_leave(ibdev, ipoib->qp, &ipoib->broadcast_membership);
  memcpy(&ipoib->mac.bytes[4], ibdev->gid.bytes, 8);
  // Offset 4 skips the reserved byte and queue pair number, and the next 4 reach bytes 4 and 5 of
  // the group GID. Setting the top bit marks full membership: 0x7fff becomes 0xffff.
  store_be16(&ipoib->broadcast.bytes[4 + 4], static_cast<uint16_t>(ibdev->pkey | 0x8000));
  ipoib->broadcast_av = {};
  ipoib->broadcast_av.qpn = IPOIB_BROADCAST_QPN;
  ipoib->broadcast_av.gid_present = 1;
  memcpy(ipoib->broadcast_av.gid.bytes, &ipoib->broadcast.bytes[4], 16);
  int rc = ib_link_status(ibdev);
  // A working port is not enough to carry traffic, so the link shows as joining until
  // ipoib_join_complete reports.
  net_device_link_error(ipoib->netdev, rc == 0 ? IPOIB_JOINING : rc);
  if (ibdev->open_count && ibdev->port_state == IB_PORT_STATE_ACTIVE && ipoib->qp) {
    rc = ib_multicast_join(ibdev, ipoib->qp, &ipoib->broadcast_membership, &ipoib->broadcast_av,
                           0, ipoib_join_complete);
    // Covers a join that could not even be started; later failures arrive through
    // ipoib_join_complete.
    if (rc != 0) net_device_link_error(ipoib->netdev, rc);
  }
}

// ---- data path -------------------------------------------------------------------

// Stack-form ARP (6-byte hardware addresses) to the wire form in place.
int arp_to_wire(ipoib_device* ipoib, io_buffer* iobuf) {
  // The checks and the peer lookup come before the first write, so a packet that is refused is
  // left unchanged. The caller must have made sure of the 8-byte head, because arp[5] is read
  // before the length is tested.
  if (io_buffer_tailroom(iobuf) < ARP_GROWTH) return IPOIB_ENOBUFS;
  uint8_t* arp = iobuf->data;
  size_t plen = arp[5];
  if (io_buffer_length(iobuf) < ARP_HEAD_LEN + 2 * (ETH_ALEN + plen)) return IPOIB_EINVAL;
  const ipoib_mac* target = nullptr;
  if (load_be16(arp + 6) == ARP_OP_REPLY) {
    // The stack's reply names its target by the 6-byte key, which must be swapped for the full
    // address. For IPv4 it lies at 8 + 6 + 4 = 18.
    ipoib_peer* peer = peer_find(ipoib, arp + ARP_HEAD_LEN + ETH_ALEN + plen);
    if (!peer) return IPOIB_ENXIO_REPLY;
    target = &peer->mac;
  }
  // The longer addresses overwrite the old positions, so both protocol addresses are saved first.
  // plen comes from one byte, hence 255.
  uint8_t spa[255], tpa[255];
  memcpy(spa, arp + ARP_HEAD_LEN + ETH_ALEN, plen);
  memcpy(tpa, arp + ARP_HEAD_LEN + 2 * ETH_ALEN + plen, plen);
  // For IPv4 the packet grows from 8 + 2 * (6 + 4) = 28 to 8 + 2 * (20 + 4) = 56 bytes.
  io_buffer_put(iobuf, ARP_GROWTH);
  store_be16(arp, ARP_HTYPE_INFINIBAND);
  arp[4] = IPOIB_ALEN;
  uint8_t* p = arp + ARP_HEAD_LEN;
  memcpy(p, ipoib->mac.bytes, IPOIB_ALEN);
  memcpy(p + IPOIB_ALEN, spa, plen);
  if (target) {
    memcpy(p + IPOIB_ALEN + plen, target->bytes, IPOIB_ALEN);
  } else {
    // A request doesn't know its target's hardware address yet, so the field is zero.
    memset(p + IPOIB_ALEN + plen, 0, IPOIB_ALEN);
  }
  memcpy(p + 2 * IPOIB_ALEN + plen, tpa, plen);
  // Only the 8-byte head and the four addresses remain.
  iobuf->tail = arp + ARP_HEAD_LEN + 2 * (IPOIB_ALEN + plen);
  return 0;
}

// Wire-form ARP to the stack form in place, learning the sender.
int arp_from_wire(ipoib_device* ipoib, io_buffer* iobuf, const uint8_t* peer_key) {
  uint8_t* arp = iobuf->data;
  size_t plen = arp[5];
  if (io_buffer_length(iobuf) < ARP_HEAD_LEN + 2 * (IPOIB_ALEN + plen)) return IPOIB_EINVAL;
  uint8_t* p = arp + ARP_HEAD_LEN;
  // Any well-formed ARP packet teaches its sender's address, requests as well as replies.
  ipoib_peer* peer = peer_find(ipoib, peer_key);
  if (!peer) {
    peer = static_cast<ipoib_peer*>(heap_zalloc(sizeof(ipoib_peer)));
    if (!peer) return IPOIB_ENOMEM;
    memcpy(peer->key, peer_key, ETH_ALEN);
    list_insert_after(&peer->list, &ipoib->peers);
  }
  // Written for known peers too, so a changed address replaces the old one under the same key.
  memcpy(peer->mac.bytes, p, IPOIB_ALEN);
  uint8_t spa[255], tpa[255];
  memcpy(spa, p + IPOIB_ALEN, plen);
  memcpy(tpa, p + 2 * IPOIB_ALEN + plen, plen);
  store_be16(arp, ARP_HTYPE_ETHERNET);
  arp[4] = ETH_ALEN;
  // The stack will file this key in its neighbour cache and later send to it, and ipoib_transmit
  // then finds the peer by it.
  memcpy(p, peer_key, ETH_ALEN);
  memcpy(p + ETH_ALEN, spa, plen);
  if (load_be16(arp + 6) == ARP_OP_REPLY) {
    // A reply was addressed to this port's 20-byte address; the stack expects to see its own
    // 6-byte one.
    memcpy(p + ETH_ALEN + plen, ipoib->netdev->ll_addr, ETH_ALEN);
  } else {
    memset(p + ETH_ALEN + plen, 0, ETH_ALEN);
  }
  memcpy(p + 2 * ETH_ALEN + plen, tpa, plen);
  iobuf->tail = p + 2 * (ETH_ALEN + plen);
  return 0;
}

// An ARP request for an IPv4 peer missing from the cache. It is sent
// straight to the broadcast group in wire form: the stack's own ARP would
// go back through this device's transmit, which is still running.
int ipoib_arp_request(ipoib_device* ipoib, const uint8_t* target_ip, const uint8_t* source_ip) {
  // The size is 4 + 8 + 2 * (20 + 4) = 60 bytes.
  io_buffer* iobuf = io_buffer_alloc(IPOIB_HLEN + ARP_HEAD_LEN + 2 * (IPOIB_ALEN + 4));
  if (!iobuf) return IPOIB_ENOMEM;
  list_init(&iobuf->list);  // not on the net device's queue: freed on completion
  auto* p = static_cast<uint8_t*>(io_buffer_put(iobuf, IPOIB_HLEN + ARP_HEAD_LEN + 2 * (IPOIB_ALEN + 4)));
  // Zeroing also supplies the reserved half of the IPoIB header and the unknown target hardware
  // address.
  memset(p, 0, io_buffer_length(iobuf));
  store_be16(p, ETHERTYPE_ARP);
  uint8_t* arp = p + IPOIB_HLEN;
  store_be16(arp, ARP_HTYPE_INFINIBAND);
  store_be16(arp + 2, ETHERTYPE_IPV4);
  arp[4] = IPOIB_ALEN;
  arp[5] = 4;
  store_be16(arp + 6, 1);  // request
  memcpy(arp + ARP_HEAD_LEN, ipoib->mac.bytes, IPOIB_ALEN);
  memcpy(arp + ARP_HEAD_LEN + IPOIB_ALEN, source_ip, 4);
  memcpy(arp + ARP_HEAD_LEN + 2 * IPOIB_ALEN + 4, target_ip, 4);
  int rc = ib_post_send(ipoib->ibdev, ipoib->qp, &ipoib->broadcast_av, iobuf);
  // Once posted, the buffer belongs to the completion path, so it is freed here only when posting
  // failed.
  if (rc != 0) io_buffer_free(iobuf);
  return rc;
}

// Resolves the destination first and rewrites the packet second. The error returns don't free
// iobuf; it stays with the caller.
int ipoib_transmit(net_device* netdev, io_buffer* iobuf) {
  ipoib_device* ipoib = ipoib_of(netdev);
  ib_device* ibdev = ipoib->ibdev;
  if (io_buffer_length(iobuf) < ETH_HLEN) return IPOIB_EINVAL;
  if (ibdev->port_state != IB_PORT_STATE_ACTIVE || !ipoib->qp) return IPOIB_ENETUNREACH;
  uint8_t dest_mac[ETH_ALEN];
  // Copied out, along with the type, because the header is stripped and partly overwritten by the
  // new one.
  memcpy(dest_mac, iobuf->data, ETH_ALEN);
  uint16_t proto = load_be16(iobuf->data + 12);
  io_buffer_pull(iobuf, ETH_HLEN);

  ib_address_vector av;
  // The group bit covers broadcast and multicast alike: both go to the one broadcast group.
  if (dest_mac[0] & 0x01) {
    av = ipoib->broadcast_av;
  } else {
    ipoib_peer* peer = peer_find(ipoib, dest_mac);
    if (peer) {
      av = {};
      av.qpn = mac_qpn(&peer->mac);
      // Peers in the group share its queue key, so the one held for broadcast is used for unicast
      // too.
      av.qkey = ipoib->broadcast_av.qkey;
      av.gid_present = 1;
      memcpy(av.gid.bytes, &peer->mac.bytes[4], 16);
      int rc = ib_path_resolve(ibdev, &av);
      if (rc != 0) return rc;
    } else if (proto == ETHERTYPE_IPV4 && io_buffer_length(iobuf) >= 20) {
      const uint8_t* ip = iobuf->data;
      int rc = ipoib_arp_request(ipoib, ip + 16, ip + 12);
      // This packet is not queued and fails even when the request went out. A later one gets
      // through once the answer has been learned by arp_from_wire.
      return rc != 0 ? rc : IPOIB_ENXIO_IPV4;
    } else {
      return IPOIB_ENXIO_OTHER;
    }
  }

  if (proto == ETHERTYPE_ARP) {
    if (io_buffer_length(iobuf) < ARP_HEAD_LEN) return IPOIB_EINVAL;
    // ARP that already carries 20-byte addresses is sent as it stands.
    if (iobuf->data[4] == ETH_ALEN) {
      int rc = arp_to_wire(ipoib, iobuf);
      if (rc != 0) return rc;
    }
  } else if (proto != ETHERTYPE_IPV4) {
    return IPOIB_ENOTSUP;
  }
  // The 14 bytes just stripped leave room for these 4.
  auto* hdr = static_cast<uint8_t*>(io_buffer_push(iobuf, IPOIB_HLEN));
  store_be16(hdr, proto);
  store_be16(hdr + 2, 0);
  return ib_post_send(ibdev, ipoib->qp, &av, iobuf);
}

void ipoib_complete_send(ib_device*, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
  auto* ipoib = static_cast<ipoib_device*>(qp->owner_priv);
  // Buffers from the stack sit on the net device's queue, whereas ipoib_arp_request leaves its own
  // off any list. That alone tells the two apart, so list_init there must stay.
  if (list_unlinked(&iobuf->list)) {
    io_buffer_free(iobuf);  // one of this device's own ARP requests
    return;
  }
  net_device_transmit_complete_error(ipoib->netdev, iobuf, rc);
}

// Checks the datagram, strips the IPoIB header and puts an Ethernet header in its place. Every
// failure hands the buffer to net_device_receive_error, so it leaves this function exactly once.
void ipoib_complete_recv(ib_device*, ib_queue_pair* qp, ib_address_vector* dest,
                         ib_address_vector* source, io_buffer* iobuf, int rc) {
  auto* ipoib = static_cast<ipoib_device*>(qp->owner_priv);
  net_device* netdev = ipoib->netdev;
  if (rc != 0) {
    net_device_receive_error(netdev, iobuf, rc);
    return;
  }
  if (io_buffer_length(iobuf) < IPOIB_HLEN) {
    net_device_receive_error(netdev, iobuf, IPOIB_EIO);
    return;
  }
  // Without a source there is no key to give the stack as the sender's MAC.
  if (!source) {
    net_device_receive_error(netdev, iobuf, IPOIB_ENOTTY);
    return;
  }
  uint16_t proto = load_be16(iobuf->data);
  io_buffer_pull(iobuf, IPOIB_HLEN);
  uint8_t peer_key[ETH_ALEN];
  peer_mac_of(source, peer_key);
  if (proto == ETHERTYPE_ARP) {
    // arp_from_wire reads the address lengths from the 8-byte head before its own check, so the
    // head must be present.
    if (io_buffer_length(iobuf) < ARP_HEAD_LEN) {
      net_device_receive_error(netdev, iobuf, IPOIB_EINVAL);
      return;
    }
    if (iobuf->data[4] == IPOIB_ALEN) {
      rc = arp_from_wire(ipoib, iobuf, peer_key);
      if (rc != 0) {
        net_device_receive_error(netdev, iobuf, rc);
        return;
      }
    }
  } else if (proto != ETHERTYPE_IPV4) {
    net_device_receive_error(netdev, iobuf, IPOIB_ENOTSUP);
    return;
  }
  auto* eth = static_cast<uint8_t*>(io_buffer_push(iobuf, ETH_HLEN));
  // A missing destination, or one without a GID, counts as unicast.
  bool multicast = dest && dest->gid_present && dest->gid.bytes[0] == 0xff;
  memcpy(eth, multicast ? eth_broadcast : netdev->ll_addr, ETH_ALEN);
  memcpy(eth + ETH_ALEN, peer_key, ETH_ALEN);
  store_be16(eth + 12, proto);
  net_device_receive(netdev, iobuf);
}

const ib_completion_queue_operations ipoib_cq_op = {ipoib_complete_send, ipoib_complete_recv};

io_buffer* ipoib_alloc_rx_buffer(size_t len) {
  // The data starts IPOIB_RX_HEADROOM bytes before an aligned address, room
  // for the Ethernet-style header that replaces the IPoIB header.
  size_t align = 1;
  while (align < len) align <<= 1;
  // With len 2048 the alignment is 2048 and the offset 2038, so the data begins on a 2048-byte
  // boundary after the 10 reserved bytes. Since align is a power of two, the remainder is also
  // right when the subtraction wraps: align 8 gives 6, and 6 + 10 = 16.
  io_buffer* iobuf = io_buffer_alloc_aligned(len + IPOIB_RX_HEADROOM, align,
                                             (align - IPOIB_RX_HEADROOM) % align);
  if (iobuf) io_buffer_reserve(iobuf, IPOIB_RX_HEADROOM);
  return iobuf;
}

const ib_queue_pair_operations ipoib_qp_op = {ipoib_alloc_rx_buffer};

int ipoib_open(net_device* netdev) {
  ipoib_device* ipoib = ipoib_of(netdev);
  ib_device* ibdev = ipoib->ibdev;
  int rc = ib_open(ibdev);
  if (rc != 0) return rc;
  rc = ib_create_cq(ibdev, IPOIB_NUM_CQES, &ipoib_cq_op, &ipoib->cq);
  if (rc != 0) goto err_cq;
  rc = ib_create_qp(ibdev, IB_QPT_UD, IPOIB_NUM_SEND_WQES, ipoib->cq, IPOIB_NUM_RECV_WQES,
                    ipoib->cq, &ipoib_qp_op, netdev->name, &ipoib->qp);
  if (rc != 0) goto err_qp;
  // The completion handlers find the device through owner_priv, so it must be set before receives
  // are posted or the group is joined.
  ipoib->qp->owner_priv = ipoib;
  set_mac_qpn(&ipoib->mac, static_cast<uint32_t>(ipoib->qp->qpn));
  ib_refill_receive_ring(ibdev, ipoib->qp);
  // Comes last because the join needs the queue pair and a non-zero open count.
  ipoib_port_state_changed(ipoib);
  return 0;

err_qp:
  ib_destroy_cq(ibdev, ipoib->cq);
  ipoib->cq = nullptr;
err_cq:
  ib_close(ibdev);
  return rc;
}

// Undoes ipoib_open in reverse: the group is left while the queue pair still exists, and the queue
// pair goes before the completion queue it uses. Clearing qp makes later port changes skip the
// join.
void ipoib_close(net_device* netdev) {
  ipoib_device* ipoib = ipoib_of(netdev);
  ib_device* ibdev = ipoib->ibdev;
  peers_flush(ipoib);
  if (ipoib->qp) ib_multicast_leave(ibdev, ipoib->qp, &ipoib->broadcast_membership);
  set_mac_qpn(&ipoib->mac, 0);
  if (ipoib->qp) ib_destroy_qp(ibdev, ipoib->qp);
  ipoib->qp = nullptr;
  if (ipoib->cq) ib_destroy_cq(ibdev, ipoib->cq);
  ipoib->cq = nullptr;
  ib_close(ibdev);
}

void ipoib_poll(net_device* netdev) {
  ib_poll_event_queue(ipoib_of(netdev)->ibdev);
  retry_timers_check();
}

const net_device_operations ipoib_operations = {ipoib_open, ipoib_close, ipoib_transmit,
                                                ipoib_poll, nullptr};

// ---- IB driver ------------------------------------------------------------------

int ipoib_probe(ib_device* ibdev) {
  net_device* netdev = net_device_alloc(sizeof(ipoib_device));
  if (!netdev) return IPOIB_ENOMEM;
  netdev->ll_protocol = &ipoib_protocol;
  netdev->max_pkt_len = IB_MAX_PAYLOAD;
  netdev->ll_broadcast = eth_broadcast;
  netdev->op = &ipoib_operations;
  netdev->dev = ibdev->dev;
  // Datagrams beyond the posted receive entries are lost.
  netdev->rx_frames_held = IPOIB_NUM_RECV_WQES;
  ipoib_device* ipoib = ipoib_of(netdev);
  // A null qp marks the device as closed for ipoib_transmit and ipoib_port_state_changed.
  memset(ipoib, 0, sizeof(*ipoib));
  ipoib->netdev = netdev;
  ipoib->ibdev = ibdev;
  list_init(&ipoib->peers);
  memcpy(netdev->hw_addr, &ibdev->gid.bytes[8], 8);
  memcpy(netdev->ll_addr, ibdev->mac, ETH_ALEN);
  // The device's own address is filled in three steps: the GUID half here, the queue pair number
  // on open, the GID prefix on a port change.
  memcpy(&ipoib->mac.bytes[12], &ibdev->gid.bytes[8], 8);
  set_mac_qpn(&ipoib->broadcast, IPOIB_BROADCAST_QPN);
  memcpy(&ipoib->broadcast.bytes[4], ipoib_broadcast_mgid, 16);
  list_insert_before(&ipoib->list, &ipoib_devices);
  int rc = net_device_register(netdev);
  if (rc != 0) {
    list_del(&ipoib->list);
    net_device_release(netdev);
    return rc;
  }
  return 0;
}

void ipoib_notify(ib_device* ibdev) {
  list_for_each_entry(ipoib, &ipoib_devices, ipoib_device, list) {
    if (ipoib->ibdev == ibdev) ipoib_port_state_changed(ipoib);
  }
}

void ipoib_remove(ib_device* ibdev) {
  // The ipoib_device lives in the net device's private area, so it must be off the list before the
  // release, and the loop needs its next entry saved.
  list_for_each_entry_safe(ipoib, tmp, &ipoib_devices, ipoib_device, list) {
    if (ipoib->ibdev != ibdev) continue;
    net_device* netdev = ipoib->netdev;
    net_device_unregister(netdev);
    list_del(&ipoib->list);
    net_device_release(netdev);
  }
}

}  // namespace

// Drops the two middle bytes of the GUID: 02:11:22:ff:fe:33:44:55 becomes 02:11:22:33:44:55.
void ipoib_init_link_address(const void* hw_addr, void* ll_addr) {
  const auto* guid = static_cast<const uint8_t*>(hw_addr);
  auto* out = static_cast<uint8_t*>(ll_addr);
  out[0] = guid[0];
  out[1] = guid[1];
  out[2] = guid[2];
  out[3] = guid[5];
  out[4] = guid[6];
  out[5] = guid[7];
}

net_device* ipoib_netdev_of(ib_device* ibdev) {
  list_for_each_entry(ipoib, &ipoib_devices, ipoib_device, list) {
    if (ipoib->ibdev == ibdev) return ipoib->netdev;
  }
  return nullptr;
}

// Frees at most one peer per device, the least recently used one at the tail. A return of 0 means
// there was nothing to give up. A discarded peer is learned again from its next ARP packet.
unsigned int ipoib_discard_peer() {
  unsigned int freed = 0;
  list_for_each_entry(ipoib, &ipoib_devices, ipoib_device, list) {
    if (list_empty(&ipoib->peers)) continue;
    ipoib_peer* peer = list_entry(ipoib->peers.prev, ipoib_peer, list);
    list_del(&peer->list);
    heap_free(peer);
    freed++;
  }
  return freed;
}

// Uses the Ethernet hardware type, 1, which is what arp_from_wire writes into received packets;
// arp_receive would refuse them if the two differed.
LINK_LAYER_PROTOCOL(ipoib_protocol, ZT_LL_IPOIB, "IPoIB", ethernet_push_header,
                    ethernet_pull_header, ipoib_init_link_address, ethernet_address_to_text,
                    ethernet_multicast_address, ethernet_mac_address, ethernet_eui64, to_be16(1),
                    8, ETH_ALEN, ETH_HLEN, LL_NAME_ONLY_BROADCAST_DHCP);

IB_DRIVER(ipoib_driver, ZT_IBDRV_IPOIB, {"IPoIB", ipoib_probe, ipoib_notify, ipoib_remove});

CACHE_DISCARDER(ipoib_peer_discarder, ZT_DISCARD_IPOIB_PEERS, ipoib_discard_peer);

ERROR_MESSAGE(err_ipoib_joining, ZT_ERR_IPOIB_JOINING, static_cast<uint32_t>(-IPOIB_JOINING),
              "Joining");

}  // namespace zuvo
