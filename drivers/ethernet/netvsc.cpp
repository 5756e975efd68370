// Hyper-V synthetic network adapter.
#include "drivers/ethernet/netvsc.h"

#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "core/umalloc.h"

namespace zuvo {

// Carries RNDIS messages over a VMBus channel and gives the host a receive buffer to place inbound
// packets in. netvsc_probe wires the state into an RNDIS device; netvsc_open then shares the
// buffer, opens the channel and runs the NVSP handshake one request at a time through
// netvsc_control. Everything is polled: completions and packets reach the callbacks only through
// netvsc_poll_one, both from netvsc_poll and while a control request waits. Transaction ids tie
// the two directions together, numbers below NETVSC_TX_SLOTS naming transmit slots and higher ones
// naming requests. Received packets are acknowledged through a small pending queue, because the
// outbound ring may be full when they arrive.
static int netvsc_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, NETVSC_MODULE, disc);
}

static netvsc_device* netvsc_of(rndis_device* rndis) {
  return static_cast<netvsc_device*>(rndis->priv);
}

// The channel's driver data is the rndis_device, not the netvsc_device, so the lookup takes two
// steps; netvsc_probe stores it before registering.
static netvsc_device* netvsc_of(vmbus_device* vmdev) {
  return netvsc_of(static_cast<rndis_device*>(vmbus_get_drvdata(vmdev)));
}

// --- Receive completions ---

// Sends the completions that waited for room, oldest first; true when the
// queue has room for another.
static bool netvsc_flush_completions(netvsc_device* nv) {
  // Both counters run freely and are reduced only when indexing. NETVSC_RX_PENDING is 16, which
  // divides 2^32, so the difference and the index stay right when the counters wrap.
  while (nv->rx_pending_cons != nv->rx_pending_prod) {
    uint64_t xid = nv->rx_pending[nv->rx_pending_cons % NETVSC_RX_PENDING];
    int rc = vmbus_send_completion(nv->vmdev, xid, nullptr, 0);
    if (rc == VMBUS_RING_FULL) break;
    // Sent, or the channel is gone and the host no longer waits for it.
    nv->rx_pending_cons++;
  }
  return nv->rx_pending_prod - nv->rx_pending_cons < NETVSC_RX_PENDING;
}

// Takes one inbound packet, unless the completion queue is full: a packet
// taken then could not give its receive section back. A rescind is noticed
// either way.
static int netvsc_poll_one(netvsc_device* nv) {
  if (!netvsc_flush_completions(nv)) return vmbus_revoked(nv->vmdev) ? VMBUS_REVOKED : 0;
  return vmbus_poll(nv->vmdev);
}

// --- Requests ---

static int netvsc_control(netvsc_device* nv, uint32_t number, const uint8_t* msg) {
  // Sends one request and polls until netvsc_recv_completion clears wait_xid, leaving the verdict
  // in wait_rc. Setting wait_xid after the send loses nothing, since completions are only
  // dispatched by the polling below. Poll errors other than a revoke do not end the wait, which
  // lasts about a second at most.
  int rc = vmbus_send_control(nv->vmdev, VMBUS_ID_BASE + number, msg, NVSP_MESSAGE_LEN);
  if (rc) return rc;
  nv->wait_xid = number;
  for (uint32_t i = 0; i < NETVSC_CONTROL_POLLS; i++) {
    if (!nv->wait_xid) return nv->wait_rc;
    // A rescinded channel will never answer.
    if (netvsc_poll_one(nv) == VMBUS_REVOKED) {
      nv->wait_xid = 0;
      return VMBUS_REVOKED;
    }
    mdelay(1);
  }
  // Clearing the id keeps an answer that arrives after the timeout from being taken for the reply
  // to a later request.
  nv->wait_xid = 0;
  vmbus_dump_channel(nv->vmdev);
  return netvsc_err(ZETIMEDOUT, 1);
}

static int netvsc_check_init(const uint8_t* data, size_t len) {
  if (len < NVSP_MESSAGE_LEN) return netvsc_err(ZEINVAL, 1);
  if (load_le32(data) != NVSP_INIT_COMPLETE || load_le32(data + 0xc) != NVSP_SUCCESS)
    return netvsc_err(ZEPROTO, 1);
  return 0;
}

static int netvsc_check_rx_buffer(const uint8_t* data, size_t len) {
  if (len < 28) return netvsc_err(ZEINVAL, 2);
  if (load_le32(data) != NVSP_RX_BUFFER_COMPLETE || load_le32(data + 4) != NVSP_SUCCESS)
    return netvsc_err(ZEPROTO, 2);
  return 0;
}

// --- Transmit slots ---

static void netvsc_release_slot(netvsc_device* nv, uint32_t slot) {
  // tx_cons counts ids given back and tx_prod ids taken, so their difference is the number in
  // flight. After slots 0, 1 and 2 are sent, a completion of slot 1 writes 1 into tx_ids[0]; it is
  // reused once the queue comes round, as the 33rd send. The mask needs NETVSC_TX_SLOTS to be a
  // power of two.
  nv->tx_iobufs[slot] = nullptr;
  nv->tx_ids[nv->tx_cons & (NETVSC_TX_SLOTS - 1)] = static_cast<uint8_t>(slot);
  nv->tx_cons++;
}

static void netvsc_reset_slots(netvsc_device* nv) {
  for (uint32_t i = 0; i < nv->tx_count; i++) nv->tx_ids[i] = static_cast<uint8_t>(i);
  nv->tx_prod = nv->tx_cons = 0;
}

// --- Channel callbacks ---

static int netvsc_recv_control(vmbus_device*, uint64_t, const void*, size_t) {
  return netvsc_err(ZENOTSUP, 1);
}

static int netvsc_recv_cancellation(vmbus_device*, uint64_t) {
  return netvsc_err(ZENOTSUP, 2);
}

static int netvsc_recv_completion(vmbus_device* vmdev, uint64_t xid, const void* data,
                                  size_t len) {
  netvsc_device* nv = netvsc_of(vmdev);
  // The subtraction is unsigned, so an id below the base turns into a huge number, matches nothing
  // below and ends as ZEPIPE.
  uint64_t number = xid - VMBUS_ID_BASE;
  // A slot number with no buffer recorded, such as a second completion for the same slot, also
  // falls through to ZEPIPE, because request numbers start at 0x20.
  if (number < NETVSC_TX_SLOTS && nv->tx_iobufs[number]) {
    io_buffer* iobuf = nv->tx_iobufs[number];
    // The slot is freed before the buffer is reported, so a transmit started from that report
    // finds it available.
    netvsc_release_slot(nv, static_cast<uint32_t>(number));
    rndis_transmit_complete(nv->rndis, iobuf, 0);
    return 0;
  }
  auto* msg = static_cast<const uint8_t*>(data);
  int rc;
  if (number == NETVSC_XID_INIT)
    rc = netvsc_check_init(msg, len);
  else if (number == NETVSC_XID_RX_ESTABLISH)
    rc = netvsc_check_rx_buffer(msg, len);
  else if (nv->wait_xid && number == nv->wait_xid)
    rc = 0;
  else
    return netvsc_err(ZEPIPE, 1);
  // A late init or receive-buffer answer is still checked, but it must not overwrite wait_rc when
  // nobody is waiting for it.
  if (nv->wait_xid && number == nv->wait_xid) {
    nv->wait_xid = 0;
    nv->wait_rc = rc;
  }
  return rc;
}

static void free_list(list_links* list) {
  // The safe form of the walk is needed because each entry is unlinked and freed inside the loop.
  list_for_each_entry_safe(iob, tmp, list, io_buffer, list) {
    list_del(&iob->list);
    io_buffer_free(iob);
  }
}

// Owns the buffers on the list: each is either passed to rndis_receive or freed on an error path.
// The completion is settled first, so a packet whose section cannot be given back is dropped with
// an error instead of delivered.
static int netvsc_recv_data(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len,
                            list_links* list) {
  netvsc_device* nv = netvsc_of(vmdev);
  if (len < NVSP_MESSAGE_LEN || load_le32(data) != NVSP_RNDIS_PACKET) {
    free_list(list);
    return netvsc_err(ZEINVAL, 3);
  }
  // The completion gives the host its receive section back. With the
  // outbound ring full it waits (behind any older one) and goes out once
  // the host has read; the data is already copied out and is delivered.
  int rc = netvsc_flush_completions(nv) && nv->rx_pending_cons == nv->rx_pending_prod
               ? vmbus_send_completion(vmdev, xid, nullptr, 0)
               : VMBUS_RING_FULL;
  if (rc == VMBUS_RING_FULL &&
      nv->rx_pending_prod - nv->rx_pending_cons < NETVSC_RX_PENDING) {
    nv->rx_pending[nv->rx_pending_prod++ % NETVSC_RX_PENDING] = xid;
    rc = 0;
  }
  if (rc) {
    free_list(list);
    return rc;
  }
  list_for_each_entry_safe(iob, tmp, list, io_buffer, list) {
    list_del(&iob->list);
    rndis_receive(nv->rndis, iob);
  }
  return 0;
}

static constinit const vmbus_channel_operations netvsc_channel_operations = {
    netvsc_recv_control, netvsc_recv_data, netvsc_recv_completion, netvsc_recv_cancellation};

static int netvsc_copy(vmbus_xfer_pages* pages, void* dest, size_t offset, size_t len) {
  netvsc_rx_buffer* rx = container_of(pages, netvsc_rx_buffer, pages);
  // Written as a subtraction so that a huge offset or length cannot overflow a sum. With a 0x10000
  // byte buffer, offset 0xfff0 leaves 0x10 bytes, so a length of 0x20 is refused.
  if (offset > rx->len || len > rx->len - offset) return netvsc_err(ZERANGE, 1);
  memcpy(dest, rx->data + offset, len);
  return 0;
}

static constinit const vmbus_xfer_pages_operations netvsc_xfer_operations = {netvsc_copy};

// --- Receive buffer ---

static void netvsc_release_rx_buffer(netvsc_device* nv) {
  netvsc_rx_buffer* rx = &nv->rx;
  // A non-null data pointer marks the buffer as shared with the host, so a call without one does
  // nothing.
  if (!rx->data) return;
  list_del(&rx->pages.list);
  // Leaves the node linked to itself. If the teardown below fails, data stays set and a later call
  // may unlink the node once more.
  list_init(&rx->pages.list);
  // While the host holds the GPADL it may still write into the buffer.
  if (vmbus_gpadl_teardown(nv->vmdev, rx->gpadl)) return;
  ufree(rx->data);
  rx->data = nullptr;
}

// --- RNDIS transport ---

static int netvsc_open(rndis_device* rndis) {
  netvsc_device* nv = netvsc_of(rndis);
  vmbus_device* vmdev = nv->vmdev;
  netvsc_rx_buffer* rx = &nv->rx;

  auto* buffer = static_cast<uint8_t*>(umalloc(rx->len));
  if (!buffer) return netvsc_err(ZENOMEM, 1);
  // A negative result is an error; otherwise the value is the GPADL handle, kept for the establish
  // message and for the teardown.
  int rc = vmbus_establish_gpadl(vmdev, buffer, rx->len);
  if (rc < 0) {
    ufree(buffer);
    return rc;
  }
  rx->data = buffer;
  rx->gpadl = static_cast<uint32_t>(rc);
  list_insert_after(&rx->pages.list, &vmdev->pages);

  nv->rx_pending_prod = nv->rx_pending_cons = 0;
  rc = vmbus_open(vmdev, &netvsc_channel_operations, NETVSC_RING_LEN, NETVSC_RING_LEN, NETVSC_MTU);
  if (rc) {
    netvsc_release_rx_buffer(nv);
    return rc;
  }

  uint8_t msg[NVSP_MESSAGE_LEN] = {};
  store_le32(msg, NVSP_INIT);
  store_le32(msg + 4, NVSP_VERSION);
  store_le32(msg + 8, NVSP_VERSION);
  rc = netvsc_control(nv, NETVSC_XID_INIT, msg);
  if (rc == 0) {
    memset(msg, 0, sizeof(msg));
    store_le32(msg, NVSP_NDIS_VERSION);
    store_le32(msg + 4, NVSP_NDIS_MAJOR);
    store_le32(msg + 8, NVSP_NDIS_MINOR);
    rc = netvsc_control(nv, NETVSC_XID_NDIS_VERSION, msg);
  }
  if (rc == 0) {
    // Done before the host learns of the receive buffer, since waiting for that answer polls the
    // channel and can already deliver packets.
    netvsc_reset_slots(nv);
    memset(msg, 0, sizeof(msg));
    store_le32(msg, rx->establish_type);
    store_le32(msg + 4, rx->gpadl);
    store_le16(msg + 8, rx->pages.pageset);
    rc = netvsc_control(nv, rx->establish_xid, msg);
  }
  if (rc) {
    for (uint32_t slot = 0; slot < nv->tx_count; slot++) {
      if (nv->tx_iobufs[slot]) netvsc_release_slot(nv, slot);
    }
    // The channel is closed before the GPADL is torn down and the memory freed, the same order as
    // in netvsc_close.
    vmbus_close(vmdev);
    netvsc_release_rx_buffer(nv);
  }
  return rc;
}

static void netvsc_close(rndis_device* rndis) {
  netvsc_device* nv = netvsc_of(rndis);
  vmbus_device* vmdev = nv->vmdev;
  // Sections still owed go back first; the revoke ends the others.
  netvsc_flush_completions(nv);
  nv->rx_pending_prod = nv->rx_pending_cons = 0;
  // After a bus reset the old GPADL means nothing to the host, so there is nothing to revoke. The
  // result of the revoke is not used: closing goes on either way, and netvsc_release_rx_buffer
  // keeps the memory if the teardown fails.
  if (!vmbus_gpadl_is_obsolete(nv->rx.gpadl)) {
    uint8_t msg[NVSP_MESSAGE_LEN] = {};
    store_le32(msg, nv->rx.revoke_type);
    store_le16(msg + 4, nv->rx.pages.pageset);
    netvsc_control(nv, nv->rx.revoke_xid, msg);
  }
  // Polling for the revoke may already have completed some transmits normally. Those still holding
  // a buffer are cancelled under the id they were sent with and reported as ZECANCELED.
  for (uint32_t slot = 0; slot < nv->tx_count; slot++) {
    io_buffer* iobuf = nv->tx_iobufs[slot];
    if (!iobuf) continue;
    netvsc_release_slot(nv, slot);
    vmbus_send_cancellation(vmdev, VMBUS_ID_BASE + slot);
    rndis_transmit_complete(rndis, iobuf, netvsc_err(ZECANCELED, 1));
  }
  vmbus_close(vmdev);
  netvsc_release_rx_buffer(nv);
}

static int netvsc_transmit(rndis_device* rndis, io_buffer* iobuf) {
  netvsc_device* nv = netvsc_of(rndis);
  // Until the channel is reopened after a bus reset it leads nowhere.
  if (vmbus_gpadl_is_obsolete(nv->rx.gpadl)) return netvsc_err(ZEPIPE, 2);
  if (nv->tx_prod - nv->tx_cons >= nv->tx_count) return rndis_transmit_defer(rndis, iobuf);
  // Owed receive sections go before new data.
  netvsc_flush_completions(nv);
  uint32_t slot = nv->tx_ids[nv->tx_prod & (NETVSC_TX_SLOTS - 1)];
  uint8_t msg[NVSP_MESSAGE_LEN] = {};
  store_le32(msg, NVSP_RNDIS_PACKET);
  // The first word of an RNDIS message is its type, and a message shorter than that word counts as
  // control.
  bool data = io_buffer_length(iobuf) >= 4 && load_le32(iobuf->data) == RNDIS_PACKET_MSG;
  store_le32(msg + 4, data ? NVSP_CHANNEL_DATA : NVSP_CHANNEL_CONTROL);
  store_le32(msg + 8, 0xffffffff);
  store_le32(msg + 12, 0);
  int rc = vmbus_send_data(nv->vmdev, VMBUS_ID_BASE + slot, msg, sizeof(msg), iobuf);
  if (rc) return rc;
  // The slot is taken only once the send has succeeded. After a failure tx_prod is unchanged, so
  // the next transmit uses the same id and the buffer stays with the caller.
  nv->tx_iobufs[slot] = iobuf;
  nv->tx_prod++;
  return 0;
}

static void netvsc_poll(rndis_device* rndis) {
  netvsc_device* nv = netvsc_of(rndis);
  net_device* netdev = rndis->netdev;
  int rc;
  // Drains the inbound ring, stopping at the first error or when the pending queue is full; in
  // that case the next poll retries the owed completions first.
  do {
    rc = netvsc_poll_one(nv);
  } while (rc == 0 && vmbus_has_data(nv->vmdev) &&
           nv->rx_pending_prod - nv->rx_pending_cons < NETVSC_RX_PENDING);
  if (rc == VMBUS_REVOKED) {
    // Reported only on a change of link state, as a revoked channel gives the same result on every
    // poll.
    if (netdev->link_rc != rc) net_device_link_error(netdev, rc);
  } else if (rc) {
    net_device_receive_error(netdev, nullptr, rc);
  }
}

static constinit const rndis_operations netvsc_rndis_operations = {netvsc_open, netvsc_close,
                                                                   netvsc_transmit, netvsc_poll};

// --- VMBus driver ---

int netvsc_probe(vmbus_device* vmdev) {
  rndis_device* rndis = rndis_alloc(sizeof(netvsc_device));
  if (!rndis) return netvsc_err(ZENOMEM, 2);
  rndis->op = &netvsc_rndis_operations;
  rndis->netdev->dev = &vmdev->dev;

  netvsc_device* nv = netvsc_of(rndis);
  nv->vmdev = vmdev;
  nv->rndis = rndis;
  nv->dev = &vmdev->dev;
  nv->tx_count = NETVSC_TX_SLOTS;
  nv->tx_iobufs = nv->tx_iobuf_array;
  nv->tx_ids = nv->tx_id_array;
  // A self-linked node is a valid starting state before netvsc_open inserts it into the channel's
  // list.
  list_init(&nv->rx.pages.list);
  nv->rx.pages.pageset = NETVSC_RX_PAGESET;
  nv->rx.pages.op = &netvsc_xfer_operations;
  nv->rx.establish_type = NVSP_SEND_RX_BUFFER;
  nv->rx.establish_xid = NETVSC_XID_RX_ESTABLISH;
  nv->rx.revoke_type = NVSP_REVOKE_RX_BUFFER;
  nv->rx.revoke_xid = NETVSC_XID_RX_REVOKE;
  nv->rx.len = NETVSC_RX_BUFFER_LEN;
  vmbus_set_drvdata(vmdev, rndis);

  int rc = rndis_register(rndis);
  if (rc) rndis_free(rndis);
  return rc;
}

int netvsc_reset(vmbus_device* vmdev) {
  net_device* netdev = static_cast<rndis_device*>(vmbus_get_drvdata(vmdev))->netdev;
  if (!net_device_is_open(netdev)) return 0;
  // Closing and reopening builds a new GPADL and repeats the handshake; until then netvsc_transmit
  // refuses frames because the old handle is obsolete. A device that is not open holds no channel
  // state to rebuild.
  net_device_close(netdev);
  return net_device_open(netdev);
}

void netvsc_remove(vmbus_device* vmdev) {
  auto* rndis = static_cast<rndis_device*>(vmbus_get_drvdata(vmdev));
  // Unregistering comes first because the driver state lives inside the rndis device that is freed
  // next.
  rndis_unregister(rndis);
  rndis_free(rndis);
}

static constinit const vmbus_driver netvsc_driver = {"netvsc", NETVSC_TYPE_GUID, netvsc_probe,
                                                     netvsc_reset, netvsc_remove};
VMBUS_DRIVER(netvsc_driver, ZT_VMBUS_NETVSC);

}  // namespace zuvo
