// Net-device queues: transmission with completion and deferral, reception,
// statistics, polling and the "net_step" process.
#include "core/errors.h"
#include "core/init.h"
#include "core/malloc.h"
#include "core/dma.h"
#include "net/netdevice.h"
#include "net/protocol.h"

namespace zuvo {

// Moves packets between the protocols and the device drivers. net_transmit adds the link-layer
// header, then net_device_transmit queues the buffer and hands it to the driver, which completes
// or defers it; a successful completion sends one deferred buffer again. Received buffers wait on
// rx_queue until net_poll strips the header and net_receive picks the protocol by number. The
// transmit functions take the buffer over even when they return an error. In-progress bits in the
// device state keep a driver's transmit and poll from nesting.
ZT_DEFINE(link_layer_protocols);
ZT_DEFINE(net_protocols);

// --- DMA mapping ---

// Maps a transmit buffer's data for the device to read.
static int netdev_map_for_transmit(net_device* netdev, io_buffer* iobuf) {
  return dma_map(netdev->dma, &iobuf->map, iobuf->data, io_buffer_length(iobuf), DMA_TX);
}

static bool iobuf_mapped(const io_buffer* iobuf) { return iobuf->map.dma != nullptr; }

static void iobuf_unmap(io_buffer* iobuf) {
  dma_unmap(&iobuf->map);
  // Clearing the map makes iobuf_mapped false, so the buffer is not unmapped twice.
  iobuf->map = {};
}

// --- Statistics ---

void net_device_record_error(net_device_statistics* stats, int rc) {
  stats->bad++;
  // A code already listed gains a count; otherwise the slot with the smallest count is reused, so
  // empty slots fill first. With counts 5, 2 and 9 and a new code, the slot holding 2 is
  // overwritten and restarts at 1. The slots can therefore add up to less than bad.
  net_device_error_slot* least = &stats->errors[0];
  for (net_device_error_slot& slot : stats->errors) {
    if (slot.count && slot.rc == rc) {
      slot.count++;
      return;
    }
    if (slot.count < least->count) least = &slot;
  }
  least->rc = rc;
  least->count = 1;
}

// --- Transmission ---

void net_device_transmit_finish(net_device* netdev, io_buffer* iobuf, int rc) {
  if (rc == 0)
    netdev->tx_stats.good++;
  else
    net_device_record_error(&netdev->tx_stats, rc);
  if (!iobuf) return;
  if (iobuf_mapped(iobuf)) iobuf_unmap(iobuf);
  io_buffer_free(iobuf);
}

static void net_device_discard_all_deferred(net_device* netdev) {
  while (!list_empty(&netdev->tx_deferred)) {
    io_buffer* iobuf = list_entry(netdev->tx_deferred.next, io_buffer, list);
    list_del(&iobuf->list);
    net_device_transmit_finish(netdev, iobuf, error(ZECANCELED, MC_NET, NETDEV_MODULE));
  }
}

// Sends the oldest deferred buffer again, if there is one.
static void net_device_resend_deferred(net_device* netdev) {
  if (list_empty(&netdev->tx_deferred)) return;
  io_buffer* iobuf = list_entry(netdev->tx_deferred.next, io_buffer, list);
  list_del(&iobuf->list);
  net_device_transmit(netdev, iobuf);
}

int net_device_transmit(net_device* netdev, io_buffer* iobuf) {
  // Queued before the checks, because the error paths complete the buffer and completion unlinks
  // it.
  list_insert_before(&iobuf->list, &netdev->tx_queue);
  if (netdev->state & NETDEV_TX_IN_PROGRESS) {
    int rc = error(ZEBUSY, MC_NET, NETDEV_MODULE);
    net_device_transmit_complete_error(netdev, iobuf, rc);
    return rc;
  }
  reference_holder hold(&netdev->refcnt);
  netdev->state |= NETDEV_TX_IN_PROGRESS;
  int rc = 0;
  if (!(netdev->state & NETDEV_OPEN))
    rc = error(ZENETUNREACH, MC_NET, NETDEV_MODULE);
  else if (netdev->dma && !iobuf_mapped(iobuf))
    rc = netdev_map_for_transmit(netdev, iobuf);
  // A driver that fails must leave the buffer on the queue, since it is completed below; one that
  // defers the buffer has to return 0.
  if (rc == 0) rc = netdev->op->transmit(netdev, iobuf);
  netdev->state &= ~NETDEV_TX_IN_PROGRESS;
  if (rc != 0) net_device_transmit_complete_error(netdev, iobuf, rc);

  // A driver that completed buffers from inside its transmit owes the
  // deferred queue one resend per successful completion; the transmit bit
  // kept them from going out then.
  while (netdev->tx_resend_owed) {
    // Lowered before the resend, because that call runs this same loop and would otherwise pay for
    // the same completion again.
    netdev->tx_resend_owed--;
    if (list_empty(&netdev->tx_deferred)) {
      netdev->tx_resend_owed = 0;
      break;
    }
    net_device_resend_deferred(netdev);
  }
  return rc;
}

// A failure also drops the deferred buffers and the resends owed for them. A success sends one
// deferred buffer, or notes it as owed while a transmit is running, since net_device_transmit
// would refuse it as busy.
void net_device_transmit_complete_error(net_device* netdev, io_buffer* iobuf, int rc) {
  list_del(&iobuf->list);
  net_device_transmit_finish(netdev, iobuf, rc);
  if (rc != 0) {
    net_device_discard_all_deferred(netdev);
    netdev->tx_resend_owed = 0;
  } else if (!list_empty(&netdev->tx_deferred)) {
    if (netdev->state & NETDEV_TX_IN_PROGRESS)
      netdev->tx_resend_owed++;
    else
      net_device_resend_deferred(netdev);
  }
}

void net_device_transmit_complete_next_error(net_device* netdev, int rc) {
  if (list_empty(&netdev->tx_queue)) return;
  net_device_transmit_complete_error(netdev, list_entry(netdev->tx_queue.next, io_buffer, list),
                                     rc);
}

void net_device_transmit_flush(net_device* netdev) {
  while (!list_empty(&netdev->tx_queue))
    net_device_transmit_complete_next_error(netdev, error(ZECANCELED, MC_NET, NETDEV_MODULE));
  // Needed when tx_queue was empty from the start; otherwise the first error completion has
  // already emptied the deferred list.
  net_device_discard_all_deferred(netdev);
}

void net_device_transmit_defer(net_device* netdev, io_buffer* iobuf) {
  // An existing DMA mapping stays in place, so a resend does not map the buffer again. The
  // deferral counts as an error, although the same buffer may later count as good.
  list_del(&iobuf->list);
  list_insert_before(&iobuf->list, &netdev->tx_deferred);
  net_device_record_error(&netdev->tx_stats, error(ZENOBUFS, MC_NET, NETDEV_MODULE));
}

// --- Reception ---

void net_device_receive(net_device* netdev, io_buffer* iobuf) {
  if (iobuf_mapped(iobuf)) iobuf_unmap(iobuf);
  list_insert_before(&iobuf->list, &netdev->rx_queue);
  // Counted on delivery by the driver, so a frame that then fails in net_poll appears under bad as
  // well.
  netdev->rx_stats.good++;
}

void net_device_receive_error(net_device* netdev, io_buffer* iobuf, int rc) {
  if (iobuf) {
    if (iobuf_mapped(iobuf)) iobuf_unmap(iobuf);
    io_buffer_free(iobuf);
  }
  if (rc == 0)
    netdev->rx_stats.good++;
  else
    net_device_record_error(&netdev->rx_stats, rc);
}

io_buffer* net_device_receive_dequeue(net_device* netdev) {
  if (list_empty(&netdev->rx_queue)) return nullptr;
  io_buffer* iobuf = list_entry(netdev->rx_queue.next, io_buffer, list);
  list_del(&iobuf->list);
  return iobuf;
}

void net_device_receive_flush(net_device* netdev) {
  while (io_buffer* iobuf = net_device_receive_dequeue(netdev))
    net_device_receive_error(netdev, iobuf, error(ZECANCELED, MC_NET, NETDEV_MODULE));
}

void net_device_poll(net_device* netdev) {
  if (!(netdev->state & NETDEV_OPEN) || (netdev->state & NETDEV_POLL_IN_PROGRESS)) return;
  reference_holder hold(&netdev->refcnt);
  netdev->state |= NETDEV_POLL_IN_PROGRESS;
  netdev->op->poll(netdev);
  netdev->state &= ~NETDEV_POLL_IN_PROGRESS;
}

// --- Protocol entry points ---

int net_transmit(io_buffer* iobuf, net_device* netdev, const net_protocol* net_protocol,
                 const void* ll_dest, const void* ll_source) {
  int rc = netdev->ll_protocol->push(netdev, iobuf, ll_dest, ll_source, net_protocol->net_proto);
  // A frame longer than the device takes is refused here rather than handed
  // to the driver (nothing fragments on transmit).
  if (rc == 0 && io_buffer_length(iobuf) > netdev->max_pkt_len)
    rc = error(ZEMSGSIZE, MC_NET, NETDEV_MODULE);
  if (rc != 0) {
    // The buffer is not on tx_queue yet, so it is finished directly;
    // net_device_transmit_complete_error would try to unlink it and would discard the deferred
    // buffers.
    net_device_transmit_finish(netdev, iobuf, rc);
    return rc;
  }
  return net_device_transmit(netdev, iobuf);
}

int net_receive(io_buffer* iobuf, net_device* netdev, uint16_t net_proto, const void* ll_dest,
                const void* ll_source, uint32_t flags) {
  for_each_table_entry(proto, net_protocols)
    if (proto->net_proto == net_proto) return proto->rx(iobuf, netdev, ll_dest, ll_source, flags);
  io_buffer_free(iobuf);
  return error(ZENOTSUP, MC_NET, NETDEV_MODULE);
}

// --- Polling ---

void net_poll() {
  list_for_each_entry_safe(netdev, tmp, &net_devices, net_device, list) {
    reference_holder hold(&netdev->refcnt);
    net_device_poll(netdev);
    // Freezing reception does not stop the driver from being polled; received frames stay queued
    // until it is lifted.
    if (netdev->state & NETDEV_RX_FROZEN) continue;
    while (io_buffer* iobuf = net_device_receive_dequeue(netdev)) {
      const void* ll_dest;
      const void* ll_source;
      uint16_t net_proto;
      uint32_t flags;
      int rc = netdev->ll_protocol->pull(netdev, iobuf, &ll_dest, &ll_source, &net_proto, &flags);
      if (rc != 0) {
        // Malformed frames are counted, not silently dropped.
        net_device_receive_error(netdev, iobuf, rc);
        continue;
      }
      rc = net_receive(iobuf, netdev, net_proto, ll_dest, ll_source, flags);
      // net_receive has taken the buffer, so just the error is counted. After a failed pull the
      // buffer is still held here, which is why that path frees it.
      if (rc != 0) net_device_record_error(&netdev->rx_stats, rc);
    }
  }
}

static void net_step() { net_poll(); }
PERMANENT_PROCESS(net_step_process, ZT_PROCESS_NET_STEP, net_step);

unsigned int net_device_discard_deferred() {
  unsigned int discarded = 0;
  list_for_each_entry(netdev, &net_devices, net_device, list) {
    if (list_empty(&netdev->tx_deferred)) continue;
    io_buffer* iobuf = list_entry(netdev->tx_deferred.next, io_buffer, list);
    list_del(&iobuf->list);
    // One buffer per device goes in a call, the oldest first. The statistics are left alone, as
    // the deferral was already recorded as an error.
    if (iobuf_mapped(iobuf)) iobuf_unmap(iobuf);
    io_buffer_free(iobuf);
    discarded++;
  }
  return discarded;
}

CACHE_DISCARDER(net_device_deferred_discarder, ZT_DISCARD_NETDEV_DEFERRED,
                net_device_discard_deferred);

}  // namespace zuvo
