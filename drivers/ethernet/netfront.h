// Xen paravirtual network frontend: a transmit ring and a receive ring,
// one page each, shared with the backend domain through grant references
// and announced in XenStore with an event channel; frames move page by
// page. Polled.
#pragma once

#include "core/list.h"
#include "drivers/bus/xen.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t NETFRONT_MODULE = 0x69;

// Grant references of a device: the transmit ring page, 16 transmit slots,
// the receive ring page, 32 receive slots.
enum : uint32_t {
  NETFRONT_REF_TX_RING = 0,
  NETFRONT_REF_TX_SLOTS = 1,
  NETFRONT_REF_RX_RING = 17,
  NETFRONT_REF_RX_SLOTS = 18,
  NETFRONT_REFS = 50,
};
constexpr uint32_t NETFRONT_TX_SLOTS = 16;
constexpr uint32_t NETFRONT_RX_SLOTS = 32;
// Receive buffers kept posted.
constexpr uint32_t NETFRONT_RX_FILL = 18;

// Shared ring page: four indexes, then entries from 0x40 on.
enum : uint32_t {
  NETIF_REQ_PROD = 0,
  NETIF_REQ_EVENT = 4,
  NETIF_RSP_PROD = 8,
  NETIF_RSP_EVENT = 12,
  NETIF_RING_ENTRIES_AT = 0x40,
};
// The largest power of two of entries that fits after the header.
constexpr uint32_t NETIF_RING_ENTRIES = 256;
constexpr uint32_t NETIF_TX_ENTRY = 12;  // request {ref, offset, flags, id, size}; response {id, status}
constexpr uint32_t NETIF_RX_ENTRY = 8;   // request {id, ref at +4}; response {id, offset, flags, status}
static_assert(NETIF_RING_ENTRIES * NETIF_TX_ENTRY <= XEN_PAGE_SIZE - NETIF_RING_ENTRIES_AT &&
              2 * NETIF_RING_ENTRIES * NETIF_RX_ENTRY > XEN_PAGE_SIZE - NETIF_RING_ENTRIES_AT);

enum : uint16_t {
  NETTXF_DATA_VALIDATED = 0x2,
  NETTXF_MORE_DATA = 0x4,
  NETRXF_MORE_DATA = 0x4,
};

struct netfront_ring {
  uint8_t* page;          // shared ring page, while open
  const char* ref_key;    // XenStore key of the page's reference
  uint32_t ref;           // the page's grant reference
  uint32_t count;         // slots
  io_buffer** buffers;    // by slot id
  const uint32_t* refs;   // grant references by slot id
  uint8_t* ids;           // free slot ids, a circular queue
  uint32_t id_prod;       // ids taken
  uint32_t id_cons;       // ids given back
  uint32_t busy;          // one bit per slot id in use
  uint32_t req_prod;      // requests written (published when notifying)
  uint32_t rsp_cons;      // responses taken
};

struct netfront_nic {
  xen_device* xendev;
  uint32_t refs[NETFRONT_REFS];
  netfront_ring tx;
  io_buffer* tx_buffers[NETFRONT_TX_SLOTS];
  io_buffer* tx_frames[NETFRONT_TX_SLOTS];  // the frame each busy slot's page belongs to
  uint8_t tx_ids[NETFRONT_TX_SLOTS];
  netfront_ring rx;
  io_buffer* rx_buffers[NETFRONT_RX_SLOTS];
  uint8_t rx_ids[NETFRONT_RX_SLOTS];
  list_links rx_partial;  // fragments of a frame awaiting its last piece
  uint32_t port;          // event channel to the backend, while open
};

int netfront_probe(xen_device* xendev);
void netfront_remove(xen_device* xendev);

}  // namespace zuvo
