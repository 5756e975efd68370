// UDP: connections matched by local port and address, datagram checks,
// and sending through the network protocol of the destination's family.
#include "net/udp.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/resolv.h"

namespace zuvo {

// Opens UDP connections and moves datagrams between them and the IP layer. The open functions
// share udp_open_common, which links each new connection into the udp_connections list. Outgoing
// data enters through the xfer interface at udp_deliver, which prepends the header and hands the
// datagram to tcpip_transmit. Incoming datagrams reach udp_receive, which checks them, walks the
// list with udp_matches and delivers to the first connection that fits. Ports stay in network byte
// order in the connections and socket addresses, so they are compared and copied without
// conversion.
constinit list_links udp_connections = LIST_HEAD_INIT(udp_connections);

// Passed to tcpip_bind_port as its port check. Only the port is compared, so two connections
// cannot share one even when their local addresses differ.
static int udp_port_available(int port) {
  uint16_t be = to_be16(static_cast<uint16_t>(port));
  list_for_each_entry(conn, &udp_connections, udp_connection, list)
    if (conn->local.port == be) return error(ZEADDRINUSE, MC_NET, UDP_MODULE);
  return 0;
}

// A peer that names one host, as opposed to a broadcast or multicast group
// or no address at all.
static bool udp_peer_is_host(const socket_address* peer) {
  if (peer->family == AF_IPV4) {
    uint32_t a = sa_ipv4(peer);
    uint8_t first = peer->address[0];
    return a != 0 && a != 0xffffffffu && (first < 224 || first > 239);
  }
  if (peer->family == AF_IPV6) {
    static constexpr uint8_t zero[16] = {};
    return memcmp(peer->address, zero, 16) != 0 && peer->address[0] != 0xff;
  }
  return false;
}

static int udp_deliver(udp_connection* conn, io_buffer* iobuf, data_transfer_metadata* meta);
static io_buffer* udp_alloc_buffer(udp_connection* conn, size_t len);
static void udp_close(udp_connection* conn, int rc);

static const interface_operation udp_xfer_ops[] = {
    INTF_OP(deliver, udp_deliver),
    INTF_OP(alloc_iob, udp_alloc_buffer),
    INTF_OP(close, udp_close),
};
static constinit const interface_descriptor udp_xfer_desc =
    INTF_DESC(udp_connection, xfer, udp_xfer_ops);

// A null peer or local leaves that address all zero, which udp_matches treats as a wildcard for
// the local side. A promiscuous connection skips port binding and stays unconnected.
int udp_open_common(interface* xfer, const socket_address* peer, const socket_address* local,
                    bool promiscuous) {
  udp_connection* conn = static_cast<udp_connection*>(heap_zalloc(sizeof(udp_connection)));
  if (!conn) return error(ZENOMEM, MC_NET, UDP_MODULE);
  reference_init(&conn->refcnt, nullptr);
  interface_init(&conn->xfer, &udp_xfer_desc, &conn->refcnt);
  if (peer) conn->peer = *peer;
  if (local) conn->local = *local;
  if (!promiscuous) {
    int port = tcpip_bind_port(local, udp_port_available);
    if (port < 0) {
      // Nothing is plugged or listed yet, so dropping the initial reference is all the cleanup
      // there is.
      reference_put(&conn->refcnt);
      return port;
    }
    conn->local.port = to_be16(static_cast<uint16_t>(port));
    conn->connected = peer && udp_peer_is_host(peer);
  }
  interface_plug_both(&conn->xfer, xfer);
  // The list takes over the initial reference; udp_close gives it back when it unlinks the
  // connection.
  list_insert_after(&conn->list, &udp_connections);
  return 0;
}

int udp_open_socket(interface* xfer, socket_address* peer, socket_address* local) {
  return udp_open_common(xfer, peer, local, false);
}

int udp_open_promiscuous(interface* xfer) { return udp_open_common(xfer, nullptr, nullptr, true); }

static void udp_close(udp_connection* conn, int rc) {
  interface_shutdown(&conn->xfer, rc);
  // The unlinked check makes a repeated close harmless: the list's reference is dropped once only.
  if (!list_unlinked(&conn->list)) {
    list_del(&conn->list);
    reference_put(&conn->refcnt);
  }
}

static io_buffer* udp_alloc_buffer(udp_connection*, size_t len) {
  io_buffer* iobuf = io_buffer_alloc(UDP_MAX_HLEN + len);
  // Reserving the space up front lets udp_deliver and the lower layers prepend headers without
  // moving the payload.
  if (iobuf) io_buffer_reserve(iobuf, UDP_MAX_HLEN);
  return iobuf;
}

// Takes ownership of the buffer, so the early error returns free it. Addresses given in the
// metadata override the connection's own for this one datagram.
static int udp_deliver(udp_connection* conn, io_buffer* iobuf, data_transfer_metadata* meta) {
  int rc = io_buffer_ensure_headroom(iobuf, UDP_MAX_HLEN);
  if (rc != 0) {
    io_buffer_free(iobuf);
    return rc;
  }
  const socket_address* src = meta && meta->src ? meta->src : &conn->local;
  const socket_address* dest = meta && meta->dest ? meta->dest : &conn->peer;
  net_device* netdev = meta ? meta->netdev : nullptr;
  size_t len = io_buffer_length(iobuf) + UDP_HLEN;
  // The length field has 16 bits and counts the header, so the largest payload is 65535 - 8 =
  // 65527 bytes.
  if (len > 0xffff) {
    io_buffer_free(iobuf);
    return error(ZEMSGSIZE, MC_NET, UDP_MODULE);
  }
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_push(iobuf, UDP_HLEN));
  memcpy(hdr, &src->port, 2);
  memcpy(hdr + 2, &dest->port, 2);
  store_be16(hdr + 4, static_cast<uint16_t>(len));
  // The checksum covers its own field, which therefore has to be zero while the sum is taken.
  store_be16(hdr + 6, 0);
  uint16_t csum = tcpip_checksum(hdr, len);
  memcpy(hdr + 6, &csum, 2);
  // The network layer folds the pseudo-header into the field in place.
  rc = tcpip_transmit(iobuf, &udp_protocol, src, dest, netdev, reinterpret_cast<uint16_t*>(hdr + 6));
  return rc;
}

// Zero local fields match anything, so a connection with no local address, family or port accepts
// every datagram unless it is connected.
static bool udp_matches(const udp_connection* conn, const socket_address* st_src,
                        const socket_address* st_dest) {
  static constexpr uint8_t zero[24] = {};
  const socket_address* local = &conn->local;
  if (local->family && local->family != st_dest->family) return false;
  if (local->port && local->port != st_dest->port) return false;
  if (memcmp(local->address, zero, sizeof(zero)) != 0 &&
      memcmp(local->address, st_dest->address, sizeof(zero)) != 0)
    return false;
  // A socket opened towards one host hears only that host.
  if (conn->connected && (conn->peer.family != st_src->family ||
                          memcmp(conn->peer.address, st_src->address, sizeof(zero)) != 0))
    return false;
  return true;
}

int udp_receive(io_buffer* iobuf, net_device*, socket_address* st_src, socket_address* st_dest,
                uint16_t pshdr_csum) {
  int rc;
  size_t len = io_buffer_length(iobuf);
  const uint8_t* hdr = iobuf->data;
  size_t ulen;
  udp_connection* found = nullptr;

  if (len < UDP_HLEN) goto invalid;
  ulen = load_be16(hdr + 4);
  if (ulen < UDP_HLEN || ulen > len) goto invalid;
  // A zero checksum field means the sender computed none, and the check is skipped.
  if (load_be16(hdr + 6) != 0 && tcpip_checksum_continue(pshdr_csum, hdr, ulen) != 0)
    goto invalid;
  // The ports must be filled in before the search, because udp_matches compares st_dest->port.
  memcpy(&st_src->port, hdr, 2);
  memcpy(&st_dest->port, hdr + 2, 2);

  list_for_each_entry(conn, &udp_connections, udp_connection, list) {
    if (udp_matches(conn, st_src, st_dest)) {
      found = conn;
      break;
    }
  }
  // Drops bytes past the UDP length, such as link-layer padding. With 46 bytes received and a UDP
  // length of 30, 16 are cut here and 22 of payload remain after the header is pulled.
  io_buffer_unput(iobuf, len - ulen);
  io_buffer_pull(iobuf, UDP_HLEN);
  if (!found) {
    rc = error(ZENOTCONN, MC_NET, UDP_MODULE);
    goto drop;
  }
  {
    // The inner block keeps this initialised variable out of the path of the gotos above, which
    // C++ does not let jump over it.
    data_transfer_metadata meta = {};
    meta.src = st_src;
    meta.dest = st_dest;
    return data_transfer_deliver(&found->xfer, iobuf, &meta);
  }

invalid:
  rc = error(ZEINVAL, MC_NET, UDP_MODULE);
drop:
  io_buffer_free(iobuf);
  return rc;
}

TCPIP_PROTOCOL(udp_protocol, ZT_TCPIP_UDP, "UDP", udp_receive, 0xffff, 17);

constinit socket_opener udp_socket_opener = {SOCKET_DATAGRAM, udp_open_socket};
SOCKET_OPENER(udp_socket_opener, ZT_SOCKET_DATAGRAM);

// "udp://host:port": a datagram socket towards the host, resolved by name.
static int udp_open_uri(interface* xfer, uri* u) {
  if (!u->host) return error(ZEINVAL, MC_NET, UDP_MODULE);
  socket_address peer = {};
  // A URI without a port yields 0. The family stays unset here, as the host is still only a name.
  peer.port = to_be16(static_cast<uint16_t>(uri_port(u, 0)));
  return socket_open_by_name(xfer, SOCKET_DATAGRAM, &peer, u->host, nullptr);
}

constinit uri_opener udp_uri_opener = {"udp", udp_open_uri};
URI_OPENER(udp_uri_opener, ZT_URI_UDP);

}  // namespace zuvo
