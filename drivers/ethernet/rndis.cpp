// RNDIS host layer.
#include "drivers/ethernet/rndis.h"

#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "net/ethernet.h"

namespace zuvo {

// Wraps Ethernet frames in RNDIS messages for sending and unwraps received ones, and runs the
// control exchanges that bring a session up and down. Outgoing messages go through the transport's
// transmit operation, and incoming ones enter at rndis_receive, which dispatches on message type.
// Control requests are synchronous: the sender records an id in wait_id and polls the transport
// until a completion with that id clears it and leaves a result in wait_rc. One such pair exists
// per device, so only one request can be outstanding. The transport must be open before the
// initialise exchange, which precedes filter and query requests.
static int rndis_err(uint32_t base, uint32_t disc) {
  return error(base, MC_NET, RNDIS_MODULE, disc);
}

static rndis_device* rndis_of(net_device* netdev) {
  return static_cast<rndis_device*>(netdev->priv);
}

// --- Sending ---

static io_buffer* rndis_alloc_message(size_t body_len) {
  // Headroom for the header is reserved up front so that rndis_send_message can prepend it in
  // place.
  io_buffer* iobuf = io_buffer_alloc(body_len + RNDIS_HEADER_LEN);
  if (iobuf) io_buffer_reserve(iobuf, RNDIS_HEADER_LEN);
  return iobuf;
}

// The length is read after the push, so it covers header and body: a 16-byte initialise body gives
// 24. On failure the buffer, header included, still belongs to the caller.
static int rndis_send_message(rndis_device* rndis, io_buffer* iobuf, uint32_t type) {
  auto* header = static_cast<uint8_t*>(io_buffer_push(iobuf, RNDIS_HEADER_LEN));
  store_le32(header, type);
  store_le32(header + 4, static_cast<uint32_t>(io_buffer_length(iobuf)));
  return rndis->op->transmit(rndis, iobuf);
}

// Zero in wait_id means nobody is waiting, so request ids must be nonzero. Each pass polls and
// then sleeps 1 ms, which bounds the wait at roughly one second plus polling time.
static int rndis_wait(rndis_device* rndis, uint32_t id) {
  rndis->wait_id = id;
  for (uint32_t i = 0; i < RNDIS_WAIT_POLLS; i++) {
    rndis->op->poll(rndis);
    mdelay(1);
    if (!rndis->wait_id) return rndis->wait_rc;
  }
  // Clearing the id makes rndis_wake ignore a reply that arrives after the timeout.
  rndis->wait_id = 0;
  return rndis_err(ZETIMEDOUT, 1);
}

static void rndis_wake(rndis_device* rndis, uint32_t id, int rc) {
  if (!rndis->wait_id || rndis->wait_id != id) return;
  rndis->wait_id = 0;
  rndis->wait_rc = rc;
}

// Null data selects a query, anything else a set. The OID doubles as the request id, which is how
// rndis_query_result knows what a reply describes.
static int rndis_oid(rndis_device* rndis, uint32_t oid, const void* data, size_t len) {
  io_buffer* iobuf = rndis_alloc_message(RNDIS_OID_BODY_LEN + len);
  if (!iobuf) return rndis_err(ZENOMEM, 1);
  auto* body = static_cast<uint8_t*>(io_buffer_put(iobuf, RNDIS_OID_BODY_LEN + len));
  store_le32(body, oid);
  store_le32(body + 4, oid);
  store_le32(body + 8, static_cast<uint32_t>(len));
  // The offset counts from the start of the body, not of the message, so the data directly follows
  // the 20 fixed bytes.
  store_le32(body + 12, RNDIS_OID_BODY_LEN);
  store_le32(body + 16, 0);
  if (len) memcpy(body + RNDIS_OID_BODY_LEN, data, len);
  int rc = rndis_send_message(rndis, iobuf, data ? RNDIS_SET_MSG : RNDIS_QUERY_MSG);
  if (rc) {
    io_buffer_free(iobuf);
    return rc;
  }
  return rndis_wait(rndis, oid);
}

static int rndis_initialise(rndis_device* rndis) {
  io_buffer* iobuf = rndis_alloc_message(16);
  if (!iobuf) return rndis_err(ZENOMEM, 2);
  auto* body = static_cast<uint8_t*>(io_buffer_put(iobuf, 16));
  store_le32(body, RNDIS_INIT_ID);
  store_le32(body + 4, 1);
  store_le32(body + 8, 0);
  store_le32(body + 12, RNDIS_MAX_TRANSFER);
  int rc = rndis_send_message(rndis, iobuf, RNDIS_INITIALISE_MSG);
  if (rc) {
    io_buffer_free(iobuf);
    return rc;
  }
  return rndis_wait(rndis, RNDIS_INIT_ID);
}

// Halt has no completion to wait for, so success means only that the transport accepted the
// message.
static int rndis_send_halt(rndis_device* rndis) {
  io_buffer* iobuf = rndis_alloc_message(4);
  if (!iobuf) return rndis_err(ZENOMEM, 3);
  store_le32(io_buffer_put(iobuf, 4), 0);
  int rc = rndis_send_message(rndis, iobuf, RNDIS_HALT_MSG);
  if (rc) io_buffer_free(iobuf);
  return rc;
}

static int rndis_set_filter(rndis_device* rndis, uint32_t filter) {
  uint8_t value[4];
  store_le32(value, filter);
  return rndis_oid(rndis, RNDIS_OID_PACKET_FILTER, value, sizeof(value));
}

// --- Net-device operations ---

static int rndis_open(net_device* netdev) {
  rndis_device* rndis = rndis_of(netdev);
  int rc = rndis->op->open(rndis);
  if (rc) return rc;
  rc = rndis_initialise(rndis);
  if (rc) {
    // No session was established, so the transport is closed without a halt.
    rndis->op->close(rndis);
    return rc;
  }
  rc = rndis_set_filter(rndis, RNDIS_FILTER_ALL);
  // The reply updates the link state through rndis_query_result before the wait ends.
  if (rc == 0) rc = rndis_oid(rndis, RNDIS_OID_MEDIA_CONNECT_STATUS, nullptr, 0);
  if (rc) {
    rndis_send_halt(rndis);
    rndis->op->close(rndis);
  }
  return rc;
}

static void rndis_close(net_device* netdev) {
  rndis_device* rndis = rndis_of(netdev);
  // Results are ignored here so that the halt and the transport close happen even if the device no
  // longer answers.
  rndis_set_filter(rndis, 0);
  rndis_send_halt(rndis);
  rndis->op->close(rndis);
}

static int rndis_transmit(net_device* netdev, io_buffer* iobuf) {
  rndis_device* rndis = rndis_of(netdev);
  size_t len = io_buffer_length(iobuf);
  // Checked before anything is pushed, so a refused buffer is returned unchanged.
  if (io_buffer_headroom(iobuf) < RNDIS_PACKET_HEADROOM) return rndis_err(ZENOBUFS, 1);
  auto* body = static_cast<uint8_t*>(io_buffer_push(iobuf, RNDIS_PACKET_BODY_LEN));
  memset(body, 0, RNDIS_PACKET_BODY_LEN);
  store_le32(body, RNDIS_PACKET_BODY_LEN);
  // This is the frame length taken before the push. A 60-byte frame gets offset 36, data length 60
  // and a total message length of 104.
  store_le32(body + 4, static_cast<uint32_t>(len));
  int rc = rndis_send_message(rndis, iobuf, RNDIS_PACKET_MSG);
  // On failure the caller keeps the buffer as it gave it.
  if (rc) io_buffer_pull(iobuf, RNDIS_PACKET_HEADROOM);
  return rc;
}

static void rndis_poll(net_device* netdev) {
  rndis_device* rndis = rndis_of(netdev);
  rndis->op->poll(rndis);
}

static void rndis_irq(net_device*, int) {}

static constinit const net_device_operations rndis_operations_table = {
    rndis_open, rndis_close, rndis_transmit, rndis_poll, rndis_irq};

// --- The transport's side ---

rndis_device* rndis_alloc(size_t priv_len) {
  net_device* netdev = ethernet_device_alloc(sizeof(rndis_device) + priv_len);
  if (!netdev) return nullptr;
  netdev->op = &rndis_operations_table;
  rndis_device* rndis = rndis_of(netdev);
  // The record and the transport's private area share one allocation, so a single clear covers
  // both.
  memset(rndis, 0, sizeof(*rndis) + priv_len);
  rndis->netdev = netdev;
  rndis->priv = reinterpret_cast<uint8_t*>(rndis) + sizeof(*rndis);
  return rndis;
}

// Opens a short session to learn the addresses and link state, then halts and closes it, so the
// net device is registered with these filled in and the transport idle.
int rndis_register(rndis_device* rndis) {
  rndis->name = rndis->netdev->dev ? rndis->netdev->dev->name : "";
  int rc = rndis->op->open(rndis);
  if (rc) return rc;
  rc = rndis_initialise(rndis);
  if (rc) {
    rndis->op->close(rndis);
    return rc;
  }
  rc = rndis_oid(rndis, RNDIS_OID_PERMANENT_ADDRESS, nullptr, 0);
  if (rc == 0) rc = rndis_oid(rndis, RNDIS_OID_CURRENT_ADDRESS, nullptr, 0);
  if (rc == 0) rc = rndis_oid(rndis, RNDIS_OID_MEDIA_CONNECT_STATUS, nullptr, 0);
  rndis_send_halt(rndis);
  rndis->op->close(rndis);
  if (rc) return rc;
  return net_device_register(rndis->netdev);
}

void rndis_unregister(rndis_device* rndis) { net_device_unregister(rndis->netdev); }

void rndis_free(rndis_device* rndis) {
  // The record lives in the net device's own private area, so the pointer is saved before the
  // reference is dropped. Swapping the operations first keeps any remaining holder from calling
  // back into this layer.
  net_device* netdev = rndis->netdev;
  netdev->op = &net_device_null_operations;
  netdev_put(netdev);
}

void rndis_transmit_complete(rndis_device* rndis, io_buffer* iobuf, int rc) {
  if (io_buffer_length(iobuf) < RNDIS_HEADER_LEN) {
    net_device_transmit_finish(rndis->netdev, nullptr, rndis_err(ZEINVAL, 1));
    return;
  }
  // The type field tells the two owners apart: data buffers came from the net device and are
  // completed there, while control messages were allocated here and are just freed.
  if (load_le32(iobuf->data) == RNDIS_PACKET_MSG)
    net_device_transmit_complete_error(rndis->netdev, iobuf, rc);
  else
    io_buffer_free(iobuf);
}

int rndis_transmit_defer(rndis_device* rndis, io_buffer* iobuf) {
  if (io_buffer_length(iobuf) < RNDIS_PACKET_HEADROOM || load_le32(iobuf->data) != RNDIS_PACKET_MSG)
    return rndis_err(ZENOTSUP, 1);
  // Strips all 44 header bytes so that a later rndis_transmit can build them afresh. After a
  // successful deferral the transport's transmit must report success, or rndis_transmit would
  // strip another 44.
  io_buffer_pull(iobuf, RNDIS_PACKET_HEADROOM);
  net_device_transmit_defer(rndis->netdev, iobuf);
  return 0;
}

static void rndis_rx_packet(rndis_device* rndis, io_buffer* iobuf) {
  size_t len = io_buffer_length(iobuf);
  if (len < RNDIS_PACKET_BODY_LEN) {
    net_device_receive_error(rndis->netdev, iobuf, rndis_err(ZEINVAL, 2));
    return;
  }
  uint32_t offset = load_le32(iobuf->data);
  uint32_t data_len = load_le32(iobuf->data + 4);
  // Testing the offset first keeps the subtraction from wrapping. With 100 bytes, offset 36 and
  // data length 60, 60 fits in the remaining 64.
  if (offset > len || data_len > len - offset) {
    net_device_receive_error(rndis->netdev, iobuf, rndis_err(ZEINVAL, 3));
    return;
  }
  io_buffer_pull(iobuf, offset);
  // Cuts off whatever follows the frame, such as the 4 spare bytes in that example.
  iobuf->tail = iobuf->data + data_len;
  net_device_receive(rndis->netdev, iobuf);
}

// Needs at least 16 bytes of body, which rndis_receive checks. The information offset is relative
// to the body, so a 6-byte address at offset 16 needs a body of 22.
static int rndis_query_result(rndis_device* rndis, const uint8_t* body, size_t len) {
  if (load_le32(body + 4) != 0) return rndis_err(ZEIO, 1);
  uint32_t info_len = load_le32(body + 8);
  uint32_t info_off = load_le32(body + 12);
  if (info_off > len || info_len > len - info_off) return rndis_err(ZEINVAL, 4);
  const uint8_t* info = body + info_off;
  net_device* netdev = rndis->netdev;
  switch (load_le32(body)) {
    case RNDIS_OID_PERMANENT_ADDRESS:
      memcpy(netdev->hw_addr, info, info_len < sizeof(netdev->hw_addr) ? info_len : sizeof(netdev->hw_addr));
      return 0;
    case RNDIS_OID_CURRENT_ADDRESS:
      memcpy(netdev->ll_addr, info, info_len < sizeof(netdev->ll_addr) ? info_len : sizeof(netdev->ll_addr));
      return 0;
    case RNDIS_OID_MEDIA_CONNECT_STATUS:
      if (info_len != 4) return rndis_err(ZEPROTO, 1);
      // Zero means connected; any other value is taken as link down.
      if (load_le32(info) == 0)
        net_device_link_error(netdev, 0);
      else
        net_device_link_down(netdev);
      return 0;
    default:
      return rndis_err(ZEPROTO, 2);
  }
}

static void rndis_rx_status(rndis_device* rndis, io_buffer* iobuf) {
  if (io_buffer_length(iobuf) < 12) {
    net_device_receive_error(rndis->netdev, iobuf, rndis_err(ZEINVAL, 5));
    return;
  }
  switch (load_le32(iobuf->data)) {
    case RNDIS_STATUS_MEDIA_CONNECT:
      net_device_link_error(rndis->netdev, 0);
      break;
    case RNDIS_STATUS_MEDIA_DISCONNECT:
      net_device_link_down(rndis->netdev);
      break;
    case RNDIS_STATUS_IGNORED:
      break;
    default:
      net_device_receive_error(rndis->netdev, iobuf, rndis_err(ZENOTSUP, 2));
      return;
  }
  io_buffer_free(iobuf);
}

// Takes ownership on every path: packet and status handlers dispose of the buffer themselves,
// completions are freed at the end, and the rest go to the receive error path.
void rndis_receive(rndis_device* rndis, io_buffer* iobuf) {
  if (io_buffer_length(iobuf) < RNDIS_HEADER_LEN) {
    net_device_receive_error(rndis->netdev, iobuf, rndis_err(ZEINVAL, 6));
    return;
  }
  uint32_t type = load_le32(iobuf->data);
  io_buffer_pull(iobuf, RNDIS_HEADER_LEN);
  const uint8_t* body = iobuf->data;
  size_t len = io_buffer_length(iobuf);
  switch (type) {
    case RNDIS_PACKET_MSG:
      rndis_rx_packet(rndis, iobuf);
      return;
    case RNDIS_INITIALISE_CMPLT:
      // A completion that is too short is dropped without waking the waiter, which then runs into
      // its timeout.
      if (len >= 44) rndis_wake(rndis, load_le32(body), load_le32(body + 4) ? rndis_err(ZEIO, 2) : 0);
      break;
    case RNDIS_QUERY_CMPLT:
      // The result is parsed as an argument, before rndis_wake compares ids, so even a late reply
      // updates the addresses or link state.
      if (len >= 16) rndis_wake(rndis, load_le32(body), rndis_query_result(rndis, body, len));
      break;
    case RNDIS_SET_CMPLT:
      if (len >= 8) rndis_wake(rndis, load_le32(body), load_le32(body + 4) ? rndis_err(ZEIO, 3) : 0);
      break;
    case RNDIS_INDICATE_STATUS_MSG:
      rndis_rx_status(rndis, iobuf);
      return;
    default:
      net_device_receive_error(rndis->netdev, iobuf, rndis_err(ZEPROTO, 3));
      return;
  }
  io_buffer_free(iobuf);
}

}  // namespace zuvo
