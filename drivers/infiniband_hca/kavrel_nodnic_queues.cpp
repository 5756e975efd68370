// The NODNIC layer's Infiniband operations: completion queue and queue
// pair over the port's rings, posting, completion polling and link polling.
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "drivers/bus/io.h"
#include "drivers/infiniband_hca/kavrel_nodnic.h"

namespace zuvo {

// Carries out the Infiniband core's queue operations on a port's hardware rings. Posting puts a
// buffer in the slot chosen by the running index, writes the ring entry and rings the doorbell;
// polling reads completions, finds the work queue they belong to, empties the slot and hands the
// buffer to the core. Both sides share the iobufs array, where a non-null slot means that the
// adapter still owns the buffer. Indexes run freely and are masked on use, so ring sizes must be
// powers of two. Adapter-specific entry formats are reached through the callbacks record, which
// must be set before a queue is created.
int32_t kavrel_nodnic_error(uint32_t base) { return error(base, MC_DRIVER, KAVREL_NODNIC_MODULE); }

namespace {

// The entry sizes fix both the ring allocation and the slot offsets: receive slot 3 starts at byte
// 48, send slot 3 at byte 192.
constexpr size_t SEND_WQE_LEN = 64;
constexpr size_t RECV_WQE_LEN = 16;

kavrel_nodnic* adapter_of(ib_device* ibdev) { return static_cast<kavrel_nodnic*>(ibdev->drv_priv); }

nodnic_cq* cq_of(ib_completion_queue* cq) {
  return static_cast<kavrel_nodnic_cq*>(cq->drv_priv)->cq;
}

// Maps the whole buffer from head to end, in both directions, rather than just its current data. A
// buffer that already has a mapping keeps it.
int map_buffer(kavrel_nodnic* a, io_buffer* iobuf) {
  if (iobuf->map.dma) return 0;
  return dma_map(&a->pci->dma, &iobuf->map, iobuf->head, static_cast<size_t>(iobuf->end - iobuf->head),
                 DMA_BI);
}

// Only the mappings are dropped; the buffers stay in their slots and are not freed here.
void unmap_slots(ib_work_queue* wq) {
  for (uint32_t i = 0; i < wq->num_wqes; i++)
    if (wq->iobufs[i] && wq->iobufs[i]->map.dma) dma_unmap(&wq->iobufs[i]->map);
}

int kavrel_nodnic_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
  kavrel_nodnic* a = adapter_of(ibdev);
  kavrel_nodnic_port* p = kavrel_nodnic_port_of(ibdev);
  auto* w = static_cast<kavrel_nodnic_cq*>(heap_zalloc(sizeof(kavrel_nodnic_cq)));
  if (!w) return -1;
  size_t entry = a->callbacks->cqe_size();
  mlx_status st = nodnic_port_create_cq(&p->port, cq->num_cqes * entry, &w->cq);
  if (st) {
    nodnic_report("kavrel_nodnic_create_cq", "nodnic_port_create_cq failed (Status = %d)\n", st);
    heap_free(w);
    return st;
  }
  // The first pass of polling takes owner 0 as a new completion, so the entries need their
  // starting owner value before the ring is ever polled.
  a->callbacks->cqe_init_owner(w->cq->ring, cq->num_cqes);
  // The queue number is used only when arming through doorbell records, so it is not queried
  // otherwise.
  if (a->device.cq_dbr) {
    uint32_t cqn = 0;
    if ((st = nodnic_port_query(&p->port, NODNIC_PORT_CQN, &cqn))) {
      nodnic_report("kavrel_nodnic_create_cq", "failed to query cqn (Status = %d)\n", st);
      nodnic_port_destroy_cq(&p->port, w->cq);
      heap_free(w);
      return st;
    }
    cq->cqn = cqn;
  }
  // Set only on success. The destroy function treats a null wrapper as nothing to do.
  cq->drv_priv = w;
  return 0;
}

void kavrel_nodnic_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
  auto* w = static_cast<kavrel_nodnic_cq*>(cq->drv_priv);
  if (!w) return;
  nodnic_port_destroy_cq(&kavrel_nodnic_port_of(ibdev)->port, w->cq);
  heap_free(w);
  cq->drv_priv = nullptr;
}

int kavrel_nodnic_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
  kavrel_nodnic_port* p = kavrel_nodnic_port_of(ibdev);
  auto* w = static_cast<kavrel_nodnic_qp*>(heap_zalloc(sizeof(kavrel_nodnic_qp)));
  if (!w) return -1;
  mlx_status st = nodnic_port_create_qp(&p->port, qp->type, qp->send.num_wqes * SEND_WQE_LEN,
                                        qp->send.num_wqes, qp->recv.num_wqes * RECV_WQE_LEN,
                                        qp->recv.num_wqes, &w->qp);
  if (st) {
    nodnic_report("kavrel_nodnic_create_qp", "nodnic_port_create_qp failed (Status = %d)\n", st);
    heap_free(w);
    return st;
  }
  qp->drv_priv = w;
  return 0;
}

// Reports success without any work, as do open, close and port_info below.
int modify_qp(ib_device*, ib_queue_pair*) { return 0; }

void kavrel_nodnic_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
  auto* w = static_cast<kavrel_nodnic_qp*>(qp->drv_priv);
  if (!w) return;
  // Buffers still posted are unmapped while the wrapper and both work queues are intact.
  unmap_slots(&qp->send);
  unmap_slots(&qp->recv);
  nodnic_port_destroy_qp(&kavrel_nodnic_port_of(ibdev)->port, w->qp);
  heap_free(w);
  qp->drv_priv = nullptr;
}

int kavrel_nodnic_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av,
                            io_buffer* iobuf) {
  kavrel_nodnic* a = adapter_of(ibdev);
  kavrel_nodnic_port* p = kavrel_nodnic_port_of(ibdev);
  // Refuses sends before DMA is enabled and while close is draining, which lets the drain loop
  // finish.
  if (!p->port.dma_enabled || (p->port.state & NODNIC_PORT_DRAINING))
    return kavrel_nodnic_error(ZENETDOWN);
  nodnic_qp* nq = kavrel_nodnic_qp_of(qp);
  ib_work_queue* wq = &qp->send;
  // With 64 entries, running index 70 gives 70 & 63 = slot 6.
  uint32_t slot = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
  // The slot stays occupied until polling sees its completion, so a full ring is refused rather
  // than overwritten.
  if (wq->iobufs[slot]) return kavrel_nodnic_error(ZENOBUFS);
  // The bound is the size of the callback table; a type past it, or one with no builder, is
  // reported as unsupported.
  nodnic_build_send_entry build = qp->type < 5 ? a->callbacks->build_send_entry[qp->type] : nullptr;
  if (!build) return kavrel_nodnic_error(ZENOTSUP);
  int rc = map_buffer(a, iobuf);
  if (rc) return rc;
  uint8_t* entry = nq->send.ring + slot * SEND_WQE_LEN;
  wq->iobufs[slot] = iobuf;
  // The builder gets the unmasked index, cut to 32 bits, along with the address of the slot's
  // entry.
  mlx_status st = build(ibdev, qp, av, iobuf, entry, static_cast<uint32_t>(wq->next_idx));
  if (st) {
    wq->iobufs[slot] = nullptr;
    dma_unmap(&iobuf->map);
    return st;
  }
  wq->next_idx++;
  // The entry must be visible to the adapter before the doorbell tells it to fetch, or it could
  // read stale contents.
  wmb();
  // The doorbell carries the index after the increment, cut to 16 bits: the count of entries
  // posted so far, not the slot just filled.
  st = p->port.send_doorbell(&p->port, &nq->send, static_cast<uint16_t>(wq->next_idx));
  if (a->callbacks->send_doorbell) a->callbacks->send_doorbell(ibdev, entry);
  return st;
}

int kavrel_nodnic_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
  kavrel_nodnic* a = adapter_of(ibdev);
  kavrel_nodnic_port* p = kavrel_nodnic_port_of(ibdev);
  nodnic_qp* nq = kavrel_nodnic_qp_of(qp);
  ib_work_queue* wq = &qp->recv;
  uint32_t slot = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
  if (wq->iobufs[slot]) return kavrel_nodnic_error(ZENOBUFS);
  int rc = map_buffer(a, iobuf);
  if (rc) return rc;
  wq->iobufs[slot] = iobuf;
  uint8_t* e = nq->recv.ring + slot * RECV_WQE_LEN;
  // The adapter writes from the tail onwards, and the length offered is the tailroom, so polling
  // can later extend the data with io_buffer_put.
  uint64_t addr = dma_address(&iobuf->map, iobuf->tail);
  store_be32(e, static_cast<uint32_t>(io_buffer_tailroom(iobuf)));
  store_be32(e + 4, a->device.lkey);
  // The address is split into big-endian halves: 0x123456000 is stored as 0x1 and then 0x23456000.
  store_be32(e + 8, static_cast<uint32_t>(addr >> 32));
  store_be32(e + 12, static_cast<uint32_t>(addr));
  wq->next_idx++;
  wmb();
  return p->port.recv_doorbell(&p->port, &nq->recv, static_cast<uint16_t>(wq->next_idx));
}

// The work queue on the completion queue for the entry's direction and QPN.
ib_work_queue* find_work_queue(kavrel_nodnic_port* p, ib_completion_queue* cq, uint32_t is_send,
                               uint32_t qpn) {
  // Both direction and number must match, because send and receive queues share the list. The
  // number is asked of the port for each candidate, and a queue whose query fails is passed over.
  list_for_each_entry(wq, &cq->work_queues, ib_work_queue, list) {
    if (wq->is_send != is_send) continue;
    nodnic_qp* nq = kavrel_nodnic_qp_of(wq->qp);
    uint32_t part_qpn = 0;
    if (nodnic_port_get_qpn(&p->port, is_send ? &nq->send : &nq->recv, &part_qpn)) continue;
    if (part_qpn == qpn) return wq;
  }
  return nullptr;
}

void kavrel_nodnic_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
  kavrel_nodnic* a = adapter_of(ibdev);
  kavrel_nodnic_port* p = kavrel_nodnic_port_of(ibdev);
  nodnic_cq* ncq = cq_of(cq);
  size_t entry_len = a->callbacks->cqe_size();
  for (;;) {
    const uint8_t* entry = ncq->ring + (cq->next_idx & (cq->num_cqes - 1)) * entry_len;
    nodnic_cqe_data d = {};
    a->callbacks->cqe_fill(entry, &d);
    // The expected owner value flips on each pass of the ring. With 128 entries, indexes 0 to 127
    // expect 0 and 128 to 255 expect 1, so an entry left from the previous pass ends the loop.
    if (d.owner != ((cq->next_idx & cq->num_cqes) ? 1 : 0)) break;
    rmb();
    // The entry is consumed before it is examined, so one that matches no queue or an empty slot
    // is skipped instead of stopping the loop for good.
    cq->next_idx++;
    int rc = d.is_error ? kavrel_nodnic_error(ZEIO) : 0;
    ib_work_queue* wq = find_work_queue(p, cq, d.is_send, d.qpn);
    if (!wq) continue;
    // The same masking as in posting, so a counter of 70 leads back to slot 6 of 64.
    uint32_t slot = d.wqe_counter & (wq->num_wqes - 1);
    io_buffer* iobuf = wq->iobufs[slot];
    if (!iobuf) continue;
    // The slot is emptied before the completion is reported, so the buffer has one owner at a time
    // and the slot can be posted again.
    wq->iobufs[slot] = nullptr;
    dma_unmap(&iobuf->map);
    ib_queue_pair* qp = wq->qp;
    if (d.is_send) {
      ib_send_completed(ibdev, qp, iobuf, rc);
    } else if (rc) {
      ib_receive_completed(ibdev, qp, nullptr, nullptr, iobuf, rc);
    } else if (d.byte_count > io_buffer_tailroom(iobuf)) {
      // More than the posted buffer holds: the adapter's length is not used.
      ib_receive_completed(ibdev, qp, nullptr, nullptr, iobuf, kavrel_nodnic_error(ZEOVERFLOW));
    } else {
      io_buffer_put(iobuf, d.byte_count);
      // The source address stays all zero, but its pointer is not null, which is how the Ethernet
      // handler tells a good frame.
      ib_address_vector dest = {}, source = {};
      dest.qpn = d.qpn;
      ib_receive_completed(ibdev, qp, &dest, &source, iobuf, 0);
    }
  }
}

void kavrel_nodnic_poll_eq(ib_device* ibdev) {
  kavrel_nodnic_port* p = kavrel_nodnic_port_of(ibdev);
  net_device* netdev = p->netdev;
  // Runs only for an open device whose link is not up, so this path reports a link coming up but
  // never one going down.
  if (!netdev || !net_device_is_open(netdev) || net_device_link_ok(netdev)) return;
  uint32_t state = 0;
  mlx_status st = nodnic_port_get_state(&p->port, &state);
  if (st) {
    nodnic_report("kavrel_nodnic_poll_eq", "nodnic_port_get_state failed (Status = %d)\n", st);
    return;
  }
  if (state == NODNIC_PORT_STATE_UP) p->type->state_change(adapter_of(ibdev), p, 1);
}

int open(ib_device*) { return 0; }
void close(ib_device*) {}

// Reads the first eight bytes as one big-endian number: 00 00 02 11 22 33 44 55 gives
// 0x021122334455.
uint64_t mac_of(const ib_gid* gid) { return load_be64(gid->bytes); }

int kavrel_nodnic_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
  // Other queue pair types have no MAC filter to set, so attaching them counts as success.
  if (qp->type != IB_QPT_ETH) return 0;
  return nodnic_port_add_mac_filter(&kavrel_nodnic_port_of(ibdev)->port, mac_of(gid));
}

void kavrel_nodnic_mcast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
  if (qp->type != IB_QPT_ETH) return;
  nodnic_port_remove_mac_filter(&kavrel_nodnic_port_of(ibdev)->port, mac_of(gid));
}

int port_info(ib_device*, ib_mad*) { return 0; }

}  // namespace

// Works only for an ib_device set up by probe, whose driver data is the adapter and whose port
// number is 1 or 2.
kavrel_nodnic_port* kavrel_nodnic_port_of(ib_device* ibdev) {
  return &adapter_of(ibdev)->ports[ibdev->port - 1];
}

constinit const ib_device_operations kavrel_nodnic_ib_operations = {
    kavrel_nodnic_create_cq,    kavrel_nodnic_destroy_cq,   kavrel_nodnic_create_qp,
    modify_qp,                  kavrel_nodnic_destroy_qp,   kavrel_nodnic_post_send,
    kavrel_nodnic_post_recv,    kavrel_nodnic_poll_cq,      kavrel_nodnic_poll_eq,
    open,                       close,                      kavrel_nodnic_mcast_attach,
    kavrel_nodnic_mcast_detach, port_info,                  port_info,
};

}  // namespace zuvo
