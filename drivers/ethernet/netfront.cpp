// Xen network frontend.
#include "drivers/ethernet/netfront.h"
#include "core/byteorder.h"
#include "core/lib/base16.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "drivers/bus/io.h"
#include "drivers/bus/xenbus.h"
#include "drivers/bus/xengrant.h"
#include "drivers/bus/xenstore.h"
#include "net/ethernet.h"

namespace zuvo {

static int netfront_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, NETFRONT_MODULE, disc);
}

// Keys announcing what the frontend asks for, written at open in this order.
static const char* const netfront_features[] = {"request-rx-copy", "feature-sg",
                                                "feature-no-csum-offload", "feature-rx-notify"};

static xen_hypervisor* nic_xen(netfront_nic* nic) { return nic->xendev->xen; }
static uint16_t nic_backend(netfront_nic* nic) {
  return static_cast<uint16_t>(nic->xendev->backend_id);
}

static uint8_t* ring_entry(netfront_ring* ring, uint32_t index, uint32_t size) {
  return ring->page + NETIF_RING_ENTRIES_AT + (index & (NETIF_RING_ENTRIES - 1)) * size;
}

// Backend state handshake: back to closed unless the backend already waits
// for a frontend, then initialising until it does.
static int netfront_reset(netfront_nic* nic) {
  xen_device* xendev = nic->xendev;
  int state = xenbus_backend_state(xendev);
  if (state < 0) return state;
  int rc;
  if (state != XENBUS_STATE_INIT_WAIT) {
    if ((rc = xenbus_set_state(xendev, XENBUS_STATE_CLOSED))) return rc;
    if ((rc = xenbus_backend_wait(xendev, XENBUS_STATE_CLOSED))) return rc;
  }
  if ((rc = xenbus_set_state(xendev, XENBUS_STATE_INITIALISING))) return rc;
  return xenbus_backend_wait(xendev, XENBUS_STATE_INIT_WAIT);
}

// Slots.

static int netfront_push(netfront_nic* nic, netfront_ring* ring, io_buffer* iobuf,
                         const void* addr, uint16_t* id_out, uint32_t* ref_out) {
  if (ring->id_prod - ring->id_cons >= ring->count) return netfront_err(ZENOBUFS, 2);
  uint8_t id = ring->ids[ring->id_prod & (ring->count - 1)];
  uint64_t frame = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(addr)) >> XEN_PAGE_SHIFT;
  if (!xengrant_permit(nic_xen(nic), ring->refs[id], nic_backend(nic), frame))
    return netfront_err(ZERANGE, 1);
  ring->buffers[id] = iobuf;
  ring->busy |= 1u << id;
  ring->id_prod++;
  *id_out = id;
  *ref_out = ring->refs[id];
  return 0;
}

static io_buffer* netfront_pull(netfront_nic* nic, netfront_ring* ring, uint32_t id) {
  xengrant_end(nic_xen(nic), ring->refs[id]);
  io_buffer* iobuf = ring->buffers[id];
  ring->buffers[id] = nullptr;
  ring->busy &= ~(1u << id);
  ring->ids[ring->id_cons & (ring->count - 1)] = static_cast<uint8_t>(id);
  ring->id_cons++;
  return iobuf;
}

// Publishes the requests written since `old` and tells the backend when it
// asked to be told.
static void netfront_publish(netfront_nic* nic, netfront_ring* ring, uint32_t old) {
  wmb();
  xen_shared_store32(ring->page + NETIF_REQ_PROD, ring->req_prod);
  mb();
  uint32_t event = xen_shared_load32(ring->page + NETIF_REQ_EVENT);
  if (ring->req_prod - event < ring->req_prod - old) xen_event_send(nic_xen(nic), nic->port);
}

// Rings.

static int netfront_create_ring(netfront_nic* nic, netfront_ring* ring) {
  for (uint32_t i = 0; i < ring->count; i++) ring->ids[i] = static_cast<uint8_t>(i);
  ring->id_prod = ring->id_cons = 0;
  ring->busy = 0;
  ring->req_prod = ring->rsp_cons = 0;
  ring->page = static_cast<uint8_t*>(heap_alloc_block(XEN_PAGE_SIZE, XEN_PAGE_SIZE, 0));
  if (!ring->page) return netfront_err(ZENOMEM, 2);
  memset(ring->page, 0, XEN_PAGE_SIZE);
  xen_shared_store32(ring->page + NETIF_REQ_EVENT, 1);
  xen_shared_store32(ring->page + NETIF_RSP_EVENT, 1);
  int rc = 0;
  uint64_t frame = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ring->page)) >> XEN_PAGE_SHIFT;
  if (!xengrant_permit(nic_xen(nic), ring->ref, nic_backend(nic), frame)) {
    rc = netfront_err(ZERANGE, 2);
  } else {
    rc = xenstore_write_num(nic_xen(nic), ring->ref, nic->xendev->key, ring->ref_key);
    if (rc) xengrant_end(nic_xen(nic), ring->ref);
  }
  if (rc) {
    heap_free_block(ring->page, XEN_PAGE_SIZE);
    ring->page = nullptr;
  }
  return rc;
}

// Gives back every slot still in use; buffers are freed when `free_buffers`
// (receive), else left to their owner (transmit: the net-device core's queue).
// A page the backend still has mapped (one that never disconnected) is
// abandoned rather than freed, since the backend may still write to it.
static void netfront_destroy_ring(netfront_nic* nic, netfront_ring* ring, bool free_buffers) {
  if (!ring->page) return;
  for (uint32_t id = 0; id < ring->count; id++) {
    if (!(ring->busy & (1u << id))) continue;
    bool mapped = xengrant_end(nic_xen(nic), ring->refs[id]);
    io_buffer* iobuf = netfront_pull(nic, ring, id);
    if (iobuf && free_buffers && !mapped) io_buffer_free(iobuf);
  }
  xenstore_rm(nic_xen(nic), nic->xendev->key, ring->ref_key);
  if (!xengrant_end(nic_xen(nic), ring->ref)) heap_free_block(ring->page, XEN_PAGE_SIZE);
  ring->page = nullptr;
}

static void netfront_discard_partial(netfront_nic* nic) {
  list_for_each_entry_safe(iobuf, tmp, &nic->rx_partial, io_buffer, list) {
    list_del(&iobuf->list);
    io_buffer_free(iobuf);
  }
}

static void netfront_close_port(netfront_nic* nic) {
  uint8_t close[4];
  store_le32(close, nic->port);
  xen_hypercall(nic_xen(nic), XEN_HYPERCALL_EVENT_CHANNEL_OP, XEN_EVTCHN_CLOSE, xen_arg(close));
}

static void netfront_refill_rx(net_device* netdev) {
  auto* nic = static_cast<netfront_nic*>(netdev->priv);
  netfront_ring* rx = &nic->rx;
  uint32_t old = rx->req_prod;
  while (rx->id_prod - rx->id_cons < NETFRONT_RX_FILL) {
    io_buffer* iobuf = io_buffer_alloc(XEN_PAGE_SIZE);
    if (!iobuf) break;
    uint16_t id;
    uint32_t ref;
    int rc = netfront_push(nic, rx, iobuf, iobuf->data, &id, &ref);
    if (rc) {
      net_device_receive_error(netdev, iobuf, rc);
      break;
    }
    uint8_t* req = ring_entry(rx, rx->req_prod++, NETIF_RX_ENTRY);
    store_le16(req, id);
    store_le16(req + 2, 0);
    store_le32(req + 4, ref);
  }
  if (rx->req_prod != old) netfront_publish(nic, rx, old);
}

// Net-device operations.

static int netfront_open(net_device* netdev) {
  auto* nic = static_cast<netfront_nic*>(netdev->priv);
  xen_hypervisor* xen = nic_xen(nic);
  const char* key = nic->xendev->key;
  int features = 0;
  int rc = netfront_reset(nic);
  if (rc) return rc;
  if ((rc = netfront_create_ring(nic, &nic->tx))) return rc;
  if ((rc = netfront_create_ring(nic, &nic->rx))) goto err_rx;
  {
    // {16-bit domain, 16-bit remote domain, 32-bit port out at +4}
    uint8_t alloc[8] = {};
    store_le16(alloc, XEN_DOMID_SELF);
    store_le16(alloc + 2, nic_backend(nic));
    int64_t xrc = xen_hypercall(xen, XEN_HYPERCALL_EVENT_CHANNEL_OP, XEN_EVTCHN_ALLOC_UNBOUND,
                                xen_arg(alloc));
    if (xrc < 0) {
      rc = xen_error(MC_DRIVER, NETFRONT_MODULE, xrc);
      goto err_port;
    }
    nic->port = load_le32(alloc + 4);
  }
  if ((rc = xenstore_write_num(xen, nic->port, key, "event-channel"))) goto err_keys;
  for (; features < static_cast<int>(array_size(netfront_features)); features++)
    if ((rc = xenstore_write_num(xen, 1, key, netfront_features[features]))) goto err_keys;
  if ((rc = xenbus_set_state(nic->xendev, XENBUS_STATE_CONNECTED))) goto err_keys;
  if ((rc = xenbus_backend_wait(nic->xendev, XENBUS_STATE_CONNECTED))) {
    netfront_reset(nic);
    goto err_keys;
  }
  netfront_refill_rx(netdev);
  net_device_link_up(netdev);
  return 0;

err_keys:
  while (features--) xenstore_rm(xen, key, netfront_features[features]);
  xenstore_rm(xen, key, "event-channel");
  netfront_close_port(nic);
err_port:
  netfront_destroy_ring(nic, &nic->rx, true);
err_rx:
  netfront_destroy_ring(nic, &nic->tx, false);
  return rc;
}

static void netfront_close(net_device* netdev) {
  auto* nic = static_cast<netfront_nic*>(netdev->priv);
  xen_hypervisor* xen = nic_xen(nic);
  int rc = netfront_reset(nic);
  if (rc)
    net_device_link_error(netdev, rc);
  else
    net_device_link_down(netdev);
  for (const char* feature : netfront_features) xenstore_rm(xen, nic->xendev->key, feature);
  xenstore_rm(xen, nic->xendev->key, "event-channel");
  netfront_close_port(nic);
  netfront_discard_partial(nic);
  netfront_destroy_ring(nic, &nic->rx, true);
  netfront_destroy_ring(nic, &nic->tx, false);
}

static int netfront_transmit(net_device* netdev, io_buffer* iobuf) {
  auto* nic = static_cast<netfront_nic*>(netdev->priv);
  netfront_ring* tx = &nic->tx;
  size_t len = io_buffer_length(iobuf);
  uintptr_t addr = reinterpret_cast<uintptr_t>(iobuf->data);
  uint32_t offset = static_cast<uint32_t>(addr & (XEN_PAGE_SIZE - 1));
  uint32_t pages = static_cast<uint32_t>((len + offset + XEN_PAGE_SIZE - 1) >> XEN_PAGE_SHIFT);
  if (!len) return netfront_err(ZEINVAL, 2);
  if (tx->count - (tx->id_prod - tx->id_cons) < pages) return netfront_err(ZENOBUFS, 1);

  uint32_t old = tx->req_prod;
  size_t remaining = len;
  for (uint32_t p = 0; p < pages; p++) {
    size_t frag = XEN_PAGE_SIZE - offset;
    if (frag > remaining) frag = remaining;
    bool last = p + 1 == pages;
    uint16_t id;
    uint32_t ref;
    int rc = netfront_push(nic, tx, last ? iobuf : nullptr, reinterpret_cast<void*>(addr), &id,
                           &ref);
    if (rc) {
      // Take back the fragments already written; nothing was published.
      while (tx->req_prod != old)
        netfront_pull(nic, tx, load_le16(ring_entry(tx, --tx->req_prod, NETIF_TX_ENTRY) + 8));
      return rc;
    }
    nic->tx_frames[id] = iobuf;
    uint8_t* req = ring_entry(tx, tx->req_prod++, NETIF_TX_ENTRY);
    store_le32(req, ref);
    store_le16(req + 4, static_cast<uint16_t>(offset));
    store_le16(req + 6, static_cast<uint16_t>((last ? 0 : NETTXF_MORE_DATA) | NETTXF_DATA_VALIDATED));
    store_le16(req + 8, id);
    store_le16(req + 10, static_cast<uint16_t>(p == 0 ? len : frag));
    addr += frag;
    remaining -= frag;
    offset = 0;
  }
  netfront_publish(nic, tx, old);
  return 0;
}

// The backend's response producer, unless it claims more responses than
// there are requests outstanding: such a ring is refused and nothing read.
static bool netfront_responses(net_device* netdev, netfront_ring* ring, uint32_t* prod,
                               uint32_t disc) {
  *prod = xen_shared_load32(ring->page + NETIF_RSP_PROD);
  rmb();
  if (*prod - ring->rsp_cons <= ring->req_prod - ring->rsp_cons) return true;
  net_device_link_error(netdev, netfront_err(ZEPROTO, disc));
  return false;
}

static bool slot_in_use(const netfront_ring* ring, uint32_t id) {
  return id < ring->count && (ring->busy & (1u << id));
}

static void netfront_poll(net_device* netdev) {
  auto* nic = static_cast<netfront_nic*>(netdev->priv);
  netfront_ring* tx = &nic->tx;
  netfront_ring* rx = &nic->rx;
  if (!tx->page || !rx->page) return;
  uint32_t prod;

  if (netfront_responses(netdev, tx, &prod, 4)) {
    while (tx->rsp_cons != prod) {
      uint8_t* rsp = ring_entry(tx, tx->rsp_cons++, NETIF_TX_ENTRY);
      uint16_t id = load_le16(rsp);
      int16_t status = static_cast<int16_t>(load_le16(rsp + 2));
      if (!slot_in_use(tx, id)) {
        net_device_record_error(&netdev->tx_stats, netfront_err(ZEPROTO, 1));
        continue;
      }
      io_buffer* iobuf = netfront_pull(nic, tx, id);
      if (!iobuf) continue;  // an earlier fragment's slot
      // A backend that answers the last fragment first still holds grants
      // on the frame's earlier pages: they are withdrawn before the frame is
      // freed, so that no grant reaches freed memory.
      for (uint32_t other = 0; other < tx->count; other++)
        if (slot_in_use(tx, other) && nic->tx_frames[other] == iobuf) netfront_pull(nic, tx, other);
      net_device_transmit_complete_error(
          netdev, iobuf, status < 0 ? netfront_err(ZEIO, static_cast<uint32_t>(-status)) : 0);
    }
  }

  if (netfront_responses(netdev, rx, &prod, 5)) {
    while (rx->rsp_cons != prod) {
      uint8_t* rsp = ring_entry(rx, rx->rsp_cons++, NETIF_RX_ENTRY);
      uint16_t id = load_le16(rsp);
      uint16_t offset = load_le16(rsp + 2);
      uint16_t flags = load_le16(rsp + 4);
      int16_t status = static_cast<int16_t>(load_le16(rsp + 6));
      if (!slot_in_use(rx, id)) {
        net_device_receive_error(netdev, nullptr, netfront_err(ZEPROTO, 2));
        continue;
      }
      io_buffer* iobuf = netfront_pull(nic, rx, id);
      int rc = 0;
      if (status < 0)
        rc = netfront_err(ZEIO, static_cast<uint32_t>(-status));
      else if (static_cast<size_t>(offset) + static_cast<size_t>(status) > XEN_PAGE_SIZE ||
               static_cast<size_t>(offset) + static_cast<size_t>(status) > io_buffer_tailroom(iobuf))
        rc = netfront_err(ZEPROTO, 3);  // past the granted page
      if (rc) {
        netfront_discard_partial(nic);
        net_device_receive_error(netdev, iobuf, rc);
        continue;
      }
      io_buffer_reserve(iobuf, offset);
      io_buffer_put(iobuf, static_cast<size_t>(status));
      list_insert_before(&iobuf->list, &nic->rx_partial);
      if (flags & NETRXF_MORE_DATA) continue;
      io_buffer* whole = io_buffer_concatenate(&nic->rx_partial);
      if (!whole) {
        netfront_discard_partial(nic);
        net_device_receive_error(netdev, nullptr, netfront_err(ZENOMEM, 3));
        continue;
      }
      net_device_receive(netdev, whole);
    }
  }

  netfront_refill_rx(netdev);
}

static const net_device_operations netfront_operations = {
    netfront_open, netfront_close, netfront_transmit, netfront_poll, nullptr};

// Probe and remove.

static void netfront_ring_setup(netfront_ring* ring, const char* key, uint32_t ref, uint32_t count,
                                io_buffer** buffers, const uint32_t* refs, uint8_t* ids) {
  ring->ref_key = key;
  ring->ref = ref;
  ring->count = count;
  ring->buffers = buffers;
  ring->refs = refs;
  ring->ids = ids;
}

int netfront_probe(xen_device* xendev) {
  net_device* netdev = ethernet_device_alloc(sizeof(netfront_nic));
  if (!netdev) return netfront_err(ZENOMEM, 1);
  auto* nic = static_cast<netfront_nic*>(netdev->priv);
  memset(nic, 0, sizeof(*nic));
  netdev->op = &netfront_operations;
  netdev->dev = &xendev->dev;
  nic->xendev = xendev;
  list_init(&nic->rx_partial);

  int rc = xengrant_alloc(xendev->xen, nic->refs, NETFRONT_REFS);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  netfront_ring_setup(&nic->tx, "tx-ring-ref", nic->refs[NETFRONT_REF_TX_RING], NETFRONT_TX_SLOTS,
                      nic->tx_buffers, &nic->refs[NETFRONT_REF_TX_SLOTS], nic->tx_ids);
  netfront_ring_setup(&nic->rx, "rx-ring-ref", nic->refs[NETFRONT_REF_RX_RING], NETFRONT_RX_SLOTS,
                      nic->rx_buffers, &nic->refs[NETFRONT_REF_RX_SLOTS], nic->rx_ids);

  char* mac;
  rc = xenstore_read(xendev->xen, &mac, xendev->key, "mac");
  if (rc == 0) {
    int n = base16_decode(':', mac, netdev->hw_addr, ETH_ALEN);
    heap_free(mac);
    // Exactly six bytes: a shorter text would leave part of the address unset.
    if (n != static_cast<int>(ETH_ALEN)) rc = n < 0 ? n : netfront_err(ZEINVAL, 1);
  }
  if (rc == 0) {
    netfront_reset(nic);
    rc = net_device_register(netdev);
  }
  if (rc) {
    xengrant_invalidate(xendev->xen, nic->refs, NETFRONT_REFS);
    net_device_release(netdev);
    return rc;
  }
  net_device_link_down(netdev);
  xendev->priv = netdev;
  return 0;
}

void netfront_remove(xen_device* xendev) {
  auto* netdev = static_cast<net_device*>(xendev->priv);
  auto* nic = static_cast<netfront_nic*>(netdev->priv);
  net_device_unregister(netdev);
  xengrant_invalidate(xendev->xen, nic->refs, NETFRONT_REFS);
  net_device_release(netdev);
}

XEN_DRIVER(netfront_driver, ZT_XEN_NETFRONT, "netfront", "vif", netfront_probe, netfront_remove);

}  // namespace zuvo
