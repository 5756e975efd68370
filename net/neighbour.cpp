// Neighbour cache: entries per (device, protocol, address), a queue of
// packets awaiting discovery, back-off of discovery requests.
#include "net/neighbour.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Maps network addresses to link-layer addresses and holds packets back until the mapping is
// known. A packet enters through neighbour_transmit, which finds or creates an entry; while that
// entry's timer runs, the packet waits on tx_queue and each expiry sends a discovery request. An
// answer comes in through neighbour_update or neighbour_define, stops the timer and releases the
// queue. A final timeout, a closed device or a call to discard destroys the entry and fails its
// waiting packets.
constinit list_links neighbours = LIST_HEAD_INIT(neighbours);

static void neighbour_free(reference_count* refcnt) {
  neighbour* n = container_of(refcnt, neighbour, refcnt);
  netdev_put(n->netdev);
  heap_free(n);
}

neighbour* neighbour_find(net_device* netdev, const net_protocol* net_protocol,
                          const void* net_dest) {
  list_for_each_entry(n, &neighbours, neighbour, list) {
    if (n->netdev == netdev && n->net_protocol == net_protocol &&
        memcmp(n->net_dest, net_dest, net_protocol->net_addr_len) == 0) {
      // Moving the hit to the front keeps the list in order of use, which neighbour_discard relies
      // on: with A, B, C listed, finding C gives C, A, B, and B is next to go.
      list_del(&n->list);
      list_insert_after(&n->list, &neighbours);
      return n;
    }
  }
  return nullptr;
}

// Unlinks first, so that a lookup made while the packets are being failed cannot find the entry.
// The final put drops the reference held for the list.
static void neighbour_destroy(neighbour* n, int rc) {
  list_del(&n->list);
  retry_timer_stop(&n->timer);
  while (!list_empty(&n->tx_queue)) {
    io_buffer* iobuf = list_entry(n->tx_queue.next, io_buffer, list);
    list_del(&iobuf->list);
    net_device_transmit_finish(n->netdev, iobuf, rc);
  }
  reference_put(&n->refcnt);
}

static void neighbour_timeout(retry_timer* timer, int fail) {
  neighbour* n = container_of(timer, neighbour, timer);
  if (fail) {
    neighbour_destroy(n, error(ZETIMEDOUT, MC_NET, NEIGHBOUR_MODULE));
    return;
  }
  // Restarted before the request goes out, so that an answer handled during tx_request leaves the
  // timer stopped.
  retry_timer_start(&n->timer);
  n->discovery->tx_request(n->netdev, n->net_protocol, n->net_dest, n->net_source);
}

static neighbour* neighbour_create(net_device* netdev, const net_protocol* net_protocol,
                                   const void* net_dest) {
  neighbour* n = static_cast<neighbour*>(heap_zalloc(sizeof(neighbour)));
  if (!n) return nullptr;
  reference_init(&n->refcnt, neighbour_free);
  n->netdev = netdev_get(netdev);
  n->net_protocol = net_protocol;
  memcpy(n->net_dest, net_dest, net_protocol->net_addr_len);
  retry_timer_init(&n->timer, neighbour_timeout, &n->refcnt, NEIGHBOUR_MIN_TIMEOUT,
                   NEIGHBOUR_MAX_TIMEOUT);
  list_init(&n->tx_queue);
  list_insert_after(&n->list, &neighbours);
  return n;
}

static void neighbour_discovered(neighbour* n, const void* ll_dest) {
  net_device* netdev = n->netdev;
  // Keeps the entry alive if sending leads to its destruction. The address is stored and the timer
  // stopped before draining, since a stopped timer tells neighbour_transmit that ll_dest is
  // usable.
  reference_holder hold(&n->refcnt);
  memcpy(n->ll_dest, ll_dest, netdev->ll_protocol->ll_addr_len);
  retry_timer_stop(&n->timer);
  while (!list_empty(&n->tx_queue)) {
    io_buffer* iobuf = list_entry(n->tx_queue.next, io_buffer, list);
    list_del(&iobuf->list);
    net_transmit(iobuf, netdev, n->net_protocol, n->ll_dest, netdev->ll_addr);
  }
}

int neighbour_transmit(io_buffer* iobuf, net_device* netdev, const net_protocol* net_protocol,
                       const void* net_dest, const neighbour_discovery* discovery,
                       const void* net_source, const void* ll_source) {
  neighbour* n = neighbour_find(netdev, net_protocol, net_dest);
  if (!n) {
    n = neighbour_create(netdev, net_protocol, net_dest);
    if (!n) {
      io_buffer_free(iobuf);
      return error(ZENOMEM, MC_NET, NEIGHBOUR_MODULE);
    }
    n->discovery = discovery;
    memcpy(n->net_source, net_source, net_protocol->net_addr_len);
    // The zero delay makes the first request come from neighbour_timeout, like the repeats. The
    // running timer also marks the entry as unresolved, so this packet is queued below.
    retry_timer_start_fixed(&n->timer, 0);
  }
  if (retry_timer_running(&n->timer)) {
    list_insert_before(&iobuf->list, &n->tx_queue);
    return 0;
  }
  return net_transmit(iobuf, netdev, net_protocol, n->ll_dest, ll_source);
}

int neighbour_update(net_device* netdev, const net_protocol* net_protocol, const void* net_dest,
                     const void* ll_dest) {
  neighbour* n = neighbour_find(netdev, net_protocol, net_dest);
  if (!n) return error(ZENOENT, MC_NET, NEIGHBOUR_MODULE);
  neighbour_discovered(n, ll_dest);
  return 0;
}

int neighbour_define(net_device* netdev, const net_protocol* net_protocol, const void* net_dest,
                     const void* ll_dest) {
  neighbour* n = neighbour_find(netdev, net_protocol, net_dest);
  if (!n) {
    // Such an entry has no discovery set; its timer is not started, so neighbour_timeout does not
    // need one.
    n = neighbour_create(netdev, net_protocol, net_dest);
    if (!n) return error(ZENOMEM, MC_NET, NEIGHBOUR_MODULE);
  }
  neighbour_discovered(n, ll_dest);
  return 0;
}

void neighbour_flush(net_device* netdev) {
  if (net_device_is_open(netdev)) return;
  // Empties the whole cache, entries of other devices included; their next packet starts discovery
  // again.
  while (!list_empty(&neighbours))
    neighbour_destroy(list_entry(neighbours.next, neighbour, list),
                      error(ZENODEV, MC_NET, NEIGHBOUR_MODULE));
}

unsigned int neighbour_discard() {
  if (list_empty(&neighbours)) return 0;
  // The tail is the least recently used entry; if it is still in discovery, its waiting packets
  // fail with it.
  neighbour_destroy(list_entry(neighbours.prev, neighbour, list),
                    error(ZENOBUFS, MC_NET, NEIGHBOUR_MODULE));
  return 1;
}

NET_DEVICE_WATCHER(neighbour_watcher, ZT_WATCHER_NEIGHBOUR, "Neighbour", nullptr, neighbour_flush,
                   neighbour_flush);
CACHE_DISCARDER(neighbour_discarder, ZT_DISCARD_NEIGHBOURS, neighbour_discard);

}  // namespace zuvo
