// Infiniband device core.
#include "infiniband/ib_device.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/random.h"
#include "infiniband/ib_mi.h"
#include "infiniband/ib_sma.h"

namespace zuvo {

// Keeps the lists of registered and open devices and wraps each adapter's operations with the
// bookkeeping that is common to all. Registration offers a device to the drivers in the table; the
// first ib_open starts the hardware and its management interfaces and puts the device on the open
// list. ib_step walks that list, polling events and then completion queues, and the adapter's
// hooks report finished work through ib_send_completed and ib_receive_completed. Posting raises a
// queue's fill count and completion lowers it, so the two must stay paired.
ZT_DEFINE(ib_drivers);

namespace {

constexpr int32_t IB_ENOMEM = error(ZENOMEM, MC_NET, IB_CORE_MODULE);
constexpr int32_t IB_ENOBUFS = error(ZENOBUFS, MC_NET, IB_CORE_MODULE);
constexpr int32_t IB_EINVAL = error(ZEINVAL, MC_NET, IB_CORE_MODULE);
constexpr int32_t IB_ECANCELED = error(ZECANCELED, MC_NET, IB_CORE_MODULE);
constexpr int32_t IB_ENOTSUP = error(ZENOTSUP, MC_NET, IB_CORE_MODULE);
constexpr int32_t IB_ENOTCONN = error(ZENOTCONN, MC_NET, IB_CORE_MODULE);
// The last argument, 1 or 2, keeps the two in-progress codes apart so that each can have its own
// message below.
constexpr int32_t IB_EINPROGRESS_INIT = error(ZEINPROGRESS, MC_NET, IB_CORE_MODULE, 1);
constexpr int32_t IB_EINPROGRESS_ARMED = error(ZEINPROGRESS, MC_NET, IB_CORE_MODULE, 2);

list_links ib_devices = LIST_HEAD_INIT(ib_devices);
list_links open_ib_devices = LIST_HEAD_INIT(open_ib_devices);
uint32_t ib_naming_counter;

// Masks to 24 bits, the width of an InfiniBand packet sequence number, giving 0 to 0xffffff.
uint32_t fresh_psn() { return static_cast<uint32_t>(random()) & 0xffffff; }

}  // namespace

ERROR_MESSAGE(err_ib_initialising, ZT_ERR_IB_INITIALISING,
              static_cast<uint32_t>(-IB_EINPROGRESS_INIT), "Initialising");
ERROR_MESSAGE(err_ib_armed, ZT_ERR_IB_ARMED, static_cast<uint32_t>(-IB_EINPROGRESS_ARMED),
              "Armed");

// The adapter's private area lies directly behind the device in one zeroed allocation, so it lives
// and dies with the device.
ib_device* ib_device_alloc(size_t priv_size) {
  auto* ibdev = static_cast<ib_device*>(heap_zalloc(sizeof(ib_device) + priv_size));
  if (!ibdev) return nullptr;
  reference_init(&ibdev->refcnt, nullptr);
  list_init(&ibdev->list);
  list_init(&ibdev->open_list);
  list_init(&ibdev->cqs);
  list_init(&ibdev->qps);
  // Zero is not one of the port states, and ib_link_status would answer IB_EINVAL for it.
  ibdev->port_state = IB_PORT_STATE_DOWN;
  ibdev->lid = 0xffff;
  ibdev->pkey = 0xffff;
  ibdev->drv_priv = ibdev + 1;
  return ibdev;
}

int ib_device_register(ib_device* ibdev) {
  // The name uses the counter before it is raised and the index uses it after, so the first
  // unnamed device is "inf0" with index 1. A device that brings its own name still uses up a
  // number.
  if (!ibdev->name[0]) snprintf(ibdev->name, sizeof(ibdev->name), "inf%d", static_cast<int>(ib_naming_counter));
  ibdev->index = ++ib_naming_counter;
  reference_get(&ibdev->refcnt);
  list_insert_before(&ibdev->list, &ib_devices);
  const ib_driver* const* begin = ib_drivers_table.begin();
  for (const ib_driver* const* d = begin; d != ib_drivers_table.end(); ++d) {
    int rc = (*d)->probe(ibdev);
    if (rc == 0) continue;
    // Undoes only the probes that succeeded, newest first. If the third driver fails, the second
    // and then the first are removed; the third gets no remove call.
    while (d != begin) {
      --d;
      (*d)->remove(ibdev);
    }
    list_del(&ibdev->list);
    reference_put(&ibdev->refcnt);
    return rc;
  }
  return 0;
}

void ib_device_unregister(ib_device* ibdev) {
  const ib_driver* const* begin = ib_drivers_table.begin();
  for (const ib_driver* const* d = ib_drivers_table.end(); d != begin;) {
    --d;
    (*d)->remove(ibdev);
  }
  list_del(&ibdev->list);
  reference_put(&ibdev->refcnt);
  // Numbering restarts only when no device is left. With "inf0" gone but "inf1" still registered,
  // the next device becomes "inf2", so live names do not clash.
  if (list_empty(&ib_devices)) ib_naming_counter = 0;
}

ib_device* ib_find_device_by_gid(const ib_gid* gid) {
  list_for_each_entry(ibdev, &ib_devices, ib_device, list) {
    if (memcmp(&ibdev->gid, gid, sizeof(*gid)) == 0) return ibdev;
  }
  return nullptr;
}

ib_device* ib_last_opened_device() {
  if (list_empty(&open_ib_devices)) return nullptr;
  // ib_open inserts at the front, so the first entry is the newest one still open.
  return list_entry(open_ib_devices.next, ib_device, open_list);
}

// Pass null to start; null comes back after the last device. The list head is not embedded in a
// device, so it must be caught before list_entry.
ib_device* ib_next_device(ib_device* prev) {
  list_links* next = prev ? prev->list.next : ib_devices.next;
  return next == &ib_devices ? nullptr : list_entry(next, ib_device, list);
}

// Only the first opener does the work; later ones just raise the count and need a matching
// ib_close. A failure unwinds the completed steps in reverse and sets the count to 0, so the
// caller must not close.
int ib_open(ib_device* ibdev) {
  if (ibdev->open_count++ != 0) return 0;
  int rc = ibdev->op->open(ibdev);
  if (rc != 0) goto err_open;
  rc = ib_management_interface_create(ibdev, IB_QPT_SMI, &ibdev->smi);
  if (rc != 0) goto err_smi;
  rc = ib_sma_create(ibdev, ibdev->smi);
  if (rc != 0) goto err_sma;
  rc = ib_management_interface_create(ibdev, IB_QPT_GSI, &ibdev->gsi);
  if (rc != 0) goto err_gsi;
  list_insert_after(&ibdev->open_list, &open_ib_devices);
  ib_notify_drivers(ibdev);
  return 0;

err_gsi:
  ib_sma_destroy(ibdev, ibdev->smi);
err_sma:
  ib_management_interface_destroy(ibdev, ibdev->smi);
  ibdev->smi = nullptr;
err_smi:
  ibdev->op->close(ibdev);
err_open:
  ibdev->open_count = 0;
  return rc;
}

void ib_close(ib_device* ibdev) {
  // A close without a matching open is ignored, which keeps the unsigned count from wrapping below
  // 0.
  if (ibdev->open_count == 0 || --ibdev->open_count != 0) return;
  // Drivers are told while both management interfaces still exist, but open_count already reads 0,
  // which is how they can recognise a close.
  ib_notify_drivers(ibdev);
  list_del(&ibdev->open_list);
  ib_management_interface_destroy(ibdev, ibdev->gsi);
  ibdev->gsi = nullptr;
  ib_sma_destroy(ibdev, ibdev->smi);
  ib_management_interface_destroy(ibdev, ibdev->smi);
  ibdev->smi = nullptr;
  ibdev->op->close(ibdev);
  ibdev->port_state = IB_PORT_STATE_DOWN;
}

void ib_notify_drivers(ib_device* ibdev) {
  for_each_table_entry(d, ib_drivers) d->notify(ibdev);
}

void ib_port_state_changed(ib_device* ibdev) { ib_notify_drivers(ibdev); }

int ib_link_status(const ib_device* ibdev) {
  switch (ibdev->port_state) {
    case IB_PORT_STATE_DOWN: return IB_ENOTCONN;
    case IB_PORT_STATE_INIT: return IB_EINPROGRESS_INIT;
    case IB_PORT_STATE_ARMED: return IB_EINPROGRESS_ARMED;
    case IB_PORT_STATE_ACTIVE: return 0;
    default: return IB_EINVAL;
  }
}

int ib_create_cq(ib_device* ibdev, uint32_t num_cqes, const ib_completion_queue_operations* op,
                 ib_completion_queue** out) {
  auto* cq = static_cast<ib_completion_queue*>(heap_zalloc(sizeof(ib_completion_queue)));
  if (!cq) return IB_ENOMEM;
  cq->ibdev = ibdev;
  // Linked before the adapter's hook runs, so a failing hook has to be followed by unlinking. The
  // caller's pointer is written only on success.
  list_insert_before(&cq->list, &ibdev->cqs);
  cq->num_cqes = num_cqes;
  list_init(&cq->work_queues);
  cq->op = op;
  int rc = ibdev->op->create_cq(ibdev, cq);
  if (rc != 0) {
    list_del(&cq->list);
    heap_free(cq);
    return rc;
  }
  *out = cq;
  return 0;
}

void ib_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
  ibdev->op->destroy_cq(ibdev, cq);
  list_del(&cq->list);
  heap_free(cq);
}

namespace {

void work_queue_init(ib_work_queue* wq, ib_queue_pair* qp, int is_send, ib_completion_queue* cq,
                     uint32_t num_wqes, io_buffer** slots) {
  wq->qp = qp;
  // Reduced to exactly 0 or 1 because ib_find_work_queue compares the value for equality.
  wq->is_send = is_send ? 1 : 0;
  wq->cq = cq;
  list_insert_before(&wq->list, &cq->work_queues);
  wq->psn = fresh_psn();
  wq->num_wqes = num_wqes;
  wq->iobufs = slots;
}

}  // namespace

int ib_create_qp(ib_device* ibdev, uint32_t type, uint32_t num_send_wqes,
                 ib_completion_queue* send_cq, uint32_t num_recv_wqes,
                 ib_completion_queue* recv_cq, const ib_queue_pair_operations* op,
                 const char* name, ib_queue_pair** out) {
  // One allocation holds the queue pair and both slot arrays, send slots first. With 4 send and 2
  // receive entries there are 6 pointers, and the receive slots start at index 4.
  size_t slots = static_cast<size_t>(num_send_wqes) + num_recv_wqes;
  auto* qp = static_cast<ib_queue_pair*>(heap_zalloc(sizeof(ib_queue_pair) + slots * sizeof(io_buffer*)));
  if (!qp) return IB_ENOMEM;
  auto** slot_area = reinterpret_cast<io_buffer**>(qp + 1);
  qp->ibdev = ibdev;
  list_insert_before(&qp->list, &ibdev->qps);
  qp->type = type;
  work_queue_init(&qp->send, qp, 1, send_cq, num_send_wqes, slot_area);
  work_queue_init(&qp->recv, qp, 0, recv_cq, num_recv_wqes, slot_area + num_send_wqes);
  list_init(&qp->mgids);
  qp->op = op;
  qp->name = name;
  int rc = ibdev->op->create_qp(ibdev, qp);
  if (rc != 0) {
    list_del(&qp->send.list);
    list_del(&qp->recv.list);
    list_del(&qp->list);
    heap_free(qp);
    return rc;
  }
  // Read after the hook, which has to have filled in qpn by then. The two management types answer
  // to the fixed numbers 0 and 1, whatever number the adapter uses internally.
  qp->ext_qpn = type == IB_QPT_SMI ? 0 : type == IB_QPT_GSI ? 1 : qp->qpn;
  *out = qp;
  return 0;
}

int ib_modify_qp(ib_device* ibdev, ib_queue_pair* qp) { return ibdev->op->modify_qp(ibdev, qp); }

void ib_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
  // The adapter lets go of the queue pair first; only then are buffers still in the slots handed
  // back with IB_ECANCELED. Each slot is cleared before its completion runs.
  ibdev->op->destroy_qp(ibdev, qp);
  for (uint32_t i = 0; i < qp->send.num_wqes; i++) {
    io_buffer* iobuf = qp->send.iobufs[i];
    if (!iobuf) continue;
    qp->send.iobufs[i] = nullptr;
    ib_send_completed(ibdev, qp, iobuf, IB_ECANCELED);
  }
  for (uint32_t i = 0; i < qp->recv.num_wqes; i++) {
    io_buffer* iobuf = qp->recv.iobufs[i];
    if (!iobuf) continue;
    qp->recv.iobufs[i] = nullptr;
    // Cancelled receives carry no addresses, so complete_recv handlers must check rc before
    // touching dest or source.
    ib_receive_completed(ibdev, qp, nullptr, nullptr, iobuf, IB_ECANCELED);
  }
  // Multicast entries the owner left behind go with the queue pair.
  list_for_each_entry_safe(m, tmp, &qp->mgids, ib_multicast_gid, list) {
    list_del(&m->list);
    heap_free(m);
  }
  list_del(&qp->send.list);
  list_del(&qp->recv.list);
  list_del(&qp->list);
  heap_free(qp);
}

ib_queue_pair* ib_find_qp_by_qpn(ib_device* ibdev, uint64_t qpn) {
  list_for_each_entry(qp, &ibdev->qps, ib_queue_pair, list) {
    // Either number matches, so a management queue pair is found by 0 or 1 as well as by its
    // internal number. ib_find_work_queue, in contrast, knows only the internal one.
    if (qp->qpn == qpn || qp->ext_qpn == qpn) return qp;
  }
  return nullptr;
}

ib_queue_pair* ib_find_qp_by_mgid(ib_device* ibdev, const ib_gid* gid) {
  list_for_each_entry(qp, &ibdev->qps, ib_queue_pair, list) {
    list_for_each_entry(m, &qp->mgids, ib_multicast_gid, list) {
      if (memcmp(&m->gid, gid, sizeof(*gid)) == 0) return qp;
    }
  }
  return nullptr;
}

ib_work_queue* ib_find_work_queue(ib_completion_queue* cq, uint64_t qpn, int is_send) {
  list_for_each_entry(wq, &cq->work_queues, ib_work_queue, list) {
    if (wq->qp->qpn == qpn && wq->is_send == (is_send ? 1u : 0u)) return wq;
  }
  return nullptr;
}

int ib_post_send(ib_device* ibdev, ib_queue_pair* qp, const ib_address_vector* dest,
                 io_buffer* iobuf) {
  // With 4 entries, a fifth send before any completion gets IB_ENOBUFS. On any error the buffer
  // remains the caller's to free.
  if (qp->send.fill >= qp->send.num_wqes) return IB_ENOBUFS;
  // Works on a copy, so filling in the defaults changes neither the caller's vector nor the queue
  // pair's own.
  ib_address_vector av = dest ? *dest : qp->av;
  if (av.qkey == 0) av.qkey = qp->qkey;
  if (av.rate == 0) av.rate = 2;
  int rc = ibdev->op->post_send(ibdev, qp, &av, iobuf);
  if (rc != 0) return rc;
  qp->send.fill++;
  return 0;
}

int ib_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
  // Checked up front because the adapter may write up to IB_MAX_PAYLOAD bytes into the buffer.
  if (io_buffer_tailroom(iobuf) < IB_MAX_PAYLOAD) return IB_EINVAL;
  if (qp->recv.fill >= qp->recv.num_wqes) return IB_ENOBUFS;
  int rc = ibdev->op->post_recv(ibdev, qp, iobuf);
  if (rc != 0) return rc;
  qp->recv.fill++;
  return 0;
}

void ib_send_completed(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
  const ib_completion_queue_operations* op = qp->send.cq->op;
  if (op && op->complete_send) {
    op->complete_send(ibdev, qp, iobuf, rc);
  } else {
    io_buffer_free(iobuf);
  }
  // Lowered after the callback, so a callback that posts again on a full queue is still refused,
  // and the queue pair must not be freed inside it.
  qp->send.fill--;
}

void ib_receive_completed(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest,
                          ib_address_vector* source, io_buffer* iobuf, int rc) {
  const ib_completion_queue_operations* op = qp->recv.cq->op;
  if (op && op->complete_recv) {
    op->complete_recv(ibdev, qp, dest, source, iobuf, rc);
  } else {
    io_buffer_free(iobuf);
  }
  qp->recv.fill--;
}

void ib_refill_receive_ring(ib_device* ibdev, ib_queue_pair* qp) {
  while (qp->recv.fill < qp->recv.num_wqes) {
    io_buffer* iobuf = qp->op->alloc_iob(IB_MAX_PAYLOAD);
    // Running out of memory is not reported; the ring stays short and the next ib_poll_cq tries
    // again.
    if (!iobuf) return;
    if (ib_post_recv(ibdev, qp, iobuf) != 0) {
      io_buffer_free(iobuf);
      return;
    }
  }
}

void ib_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
  ibdev->op->poll_cq(ibdev, cq);
  // Refilling follows the poll so that entries freed by its completions are reused in the same
  // pass.
  list_for_each_entry(wq, &cq->work_queues, ib_work_queue, list) {
    if (!wq->is_send) ib_refill_receive_ring(ibdev, wq->qp);
  }
}

void ib_poll_event_queue(ib_device* ibdev) {
  // Events come first, so a state change is handled before the completions of the same step.
  ibdev->op->poll_eq(ibdev);
  list_for_each_entry(cq, &ibdev->cqs, ib_completion_queue, list) ib_poll_cq(ibdev, cq);
}

void ib_step() {
  list_for_each_entry(ibdev, &open_ib_devices, ib_device, open_list) ib_poll_event_queue(ibdev);
}

PERMANENT_PROCESS(ib_step_process, ZT_PROCESS_IB_STEP, ib_step);

int ib_multicast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
  auto* m = static_cast<ib_multicast_gid*>(heap_zalloc(sizeof(ib_multicast_gid)));
  if (!m) return IB_ENOMEM;
  m->gid = *gid;
  // The entry is listed before the adapter is asked and taken back if it refuses, so the list
  // holds just the attached groups afterwards.
  list_insert_before(&m->list, &qp->mgids);
  int rc = ibdev->op->mcast_attach(ibdev, qp, gid);
  if (rc != 0) {
    list_del(&m->list);
    heap_free(m);
  }
  return rc;
}

void ib_multicast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
  ibdev->op->mcast_detach(ibdev, qp, gid);
  list_for_each_entry(m, &qp->mgids, ib_multicast_gid, list) {
    if (memcmp(&m->gid, gid, sizeof(*gid)) == 0) {
      list_del(&m->list);
      heap_free(m);
      // Returning at once matters: the plain iterator would otherwise read its next link from the
      // freed entry. Only one entry goes per call, even if the same group was attached twice.
      return;
    }
  }
}

int ib_set_port_info(ib_device* ibdev, ib_mad* mad) {
  // Adapters may leave this hook null, and callers then get IB_ENOTSUP.
  if (!ibdev->op->set_port_info) return IB_ENOTSUP;
  return ibdev->op->set_port_info(ibdev, mad);
}

int ib_set_pkey_table(ib_device* ibdev, ib_mad* mad) {
  if (!ibdev->op->set_pkey_table) return IB_ENOTSUP;
  return ibdev->op->set_pkey_table(ibdev, mad);
}

}  // namespace zuvo
