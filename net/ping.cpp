// Echo sockets: requests leave under the socket's identifier with the
// delivery offset as sequence number; replies find their socket by
// identifier.
#include "net/ping.h"

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/xfer.h"
#include "net/icmp.h"

namespace zuvo {

// Links echo sockets to ICMP through a list searched by identifier. Opening a socket binds a free
// identifier and lists it; data delivered to it gains an echo header and goes to its peer, while a
// reply is stripped of that header and passed to the socket's user with the sequence number as
// offset. A socket stays listed until it is closed.
constinit list_links ping_sockets = LIST_HEAD_INIT(ping_sockets);

// Callback for tcpip_bind_port: 0 means no listed socket uses the identifier.
static int ping_identifier_available(int port) {
  list_for_each_entry(ping, &ping_sockets, ping_socket, list)
    if (ping->identifier == port) return error(ZEADDRINUSE, MC_NET, PING_MODULE);
  return 0;
}

// Takes over the buffer, freeing it if the headroom cannot be had.
static int ping_deliver(ping_socket* ping, io_buffer* iobuf, data_transfer_metadata* meta) {
  if (io_buffer_ensure_headroom(iobuf, ICMP_ECHO_HEADROOM) != 0) {
    io_buffer_free(iobuf);
    return error(ZENOBUFS, MC_NET, PING_MODULE);
  }
  // Only the low 16 bits fit, so offset 65537 goes out as sequence 1; without metadata it is 0.
  uint16_t sequence = static_cast<uint16_t>(meta ? meta->offset : 0);
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_push(iobuf, ICMP_ECHO_HLEN));
  hdr[0] = 0;  // the type comes with the destination's family
  hdr[1] = 0;
  store_be16(hdr + 2, 0);
  store_be16(hdr + 4, ping->identifier);
  store_be16(hdr + 6, sequence);
  return icmp_transmit_echo_request(iobuf, &ping->peer);
}

static io_buffer* ping_alloc_buffer(ping_socket*, size_t len) {
  io_buffer* iobuf = io_buffer_alloc(len + ICMP_ECHO_HEADROOM);
  // Reserving the headroom now lets ping_deliver push its header in front of the data.
  if (iobuf) io_buffer_reserve(iobuf, ICMP_ECHO_HEADROOM);
  return iobuf;
}

static void ping_close(ping_socket* ping, int rc) {
  interface_shutdown(&ping->xfer, rc);
  // Being listed also marks that the list's reference is still held, so a repeated close does not
  // drop it twice.
  if (!list_unlinked(&ping->list)) {
    list_del(&ping->list);
    reference_put(&ping->refcnt);
  }
}

static const interface_operation ping_xfer_ops[] = {
    INTF_OP(deliver, ping_deliver),
    INTF_OP(alloc_iob, ping_alloc_buffer),
    INTF_OP(close, ping_close),
};
static constinit const interface_descriptor ping_xfer_desc =
    INTF_DESC(ping_socket, xfer, ping_xfer_ops);

int ping_open(interface* xfer, socket_address* peer, socket_address* local) {
  ping_socket* ping = static_cast<ping_socket*>(heap_zalloc(sizeof(ping_socket)));
  if (!ping) return error(ZENOMEM, MC_NET, PING_MODULE);
  reference_init(&ping->refcnt, nullptr);
  list_init(&ping->list);
  interface_init(&ping->xfer, &ping_xfer_desc, &ping->refcnt);
  if (peer) ping->peer = *peer;
  // Binding comes before plugging and listing, so on failure dropping the sole reference is all
  // the cleanup needed.
  int id = tcpip_bind_port(local, ping_identifier_available);
  if (id < 0) {
    reference_put(&ping->refcnt);
    return id;
  }
  ping->identifier = static_cast<uint16_t>(id);
  interface_plug_both(&ping->xfer, xfer);
  // The reference from creation passes to the list here, to be dropped by ping_close.
  list_insert_after(&ping->list, &ping_sockets);
  return 0;
}

// Consumes the buffer on both paths; the caller must have made sure it holds a whole echo header.
int ping_receive(io_buffer* iobuf, socket_address* st_src) {
  uint16_t identifier = load_be16(iobuf->data + 4);
  uint16_t sequence = load_be16(iobuf->data + 6);
  ping_socket* found = nullptr;
  list_for_each_entry(ping, &ping_sockets, ping_socket, list) {
    if (ping->identifier == identifier) {
      found = ping;
      break;
    }
  }
  if (!found) {
    io_buffer_free(iobuf);
    return error(ZENOTCONN, MC_NET, PING_MODULE);
  }
  io_buffer_pull(iobuf, ICMP_ECHO_HLEN);
  data_transfer_metadata meta = {};
  // Mirrors ping_deliver: a reply with sequence 5 arrives at absolute offset 5.
  meta.flags = DATA_TRANSFER_ABSOLUTE;
  meta.offset = sequence;
  meta.src = st_src;
  return data_transfer_deliver(&found->xfer, iobuf, &meta);
}

constinit socket_opener ping_socket_opener = {SOCKET_ECHO, ping_open};
SOCKET_OPENER(ping_socket_opener, ZT_SOCKET_ECHO);

}  // namespace zuvo
