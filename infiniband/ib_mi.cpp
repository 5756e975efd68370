// Management interfaces and their transactions.
#include "infiniband/ib_mi.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Runs the management queue pairs: sends datagrams, repeats requests until they are answered or
// time out, and sorts what arrives. A request is copied into a transaction on its interface's
// list, and its timer makes every transmission, the first included. A received datagram goes to
// the transaction with the same identifier, otherwise to the first handler in the table that fits
// its class, version and attribute. The transaction's completion callback reports answer, timeout
// and cancellation alike, and its owner destroys the transaction.
ZT_DEFINE(ib_mad_handlers);

namespace {

constexpr int32_t MI_ENOMEM = error(ZENOMEM, MC_NET, IB_MI_MODULE);
constexpr int32_t MI_EINVAL = error(ZEINVAL, MC_NET, IB_MI_MODULE);
constexpr int32_t MI_ETIMEDOUT = error(ZETIMEDOUT, MC_NET, IB_MI_MODULE);
constexpr int32_t MI_ECANCELED = error(ZECANCELED, MC_NET, IB_MI_MODULE);

// Both work queues report to one completion queue, whose 8 entries cover the 4 sends and 2
// receives that can be outstanding.
constexpr uint32_t MI_NUM_CQES = 8;
constexpr uint32_t MI_NUM_SEND_WQES = 4;
constexpr uint32_t MI_NUM_RECV_WQES = 2;

// Shared by all interfaces, so identifiers drawn on the SMI and the GSI do not collide until the
// 32-bit counter wraps.
uint32_t tid_counter;

const ib_completion_queue_operations mi_cq_op = {nullptr, ib_management_interface_receive};

io_buffer* mi_alloc_iob(size_t len) { return io_buffer_alloc(len); }
const ib_queue_pair_operations mi_qp_op = {mi_alloc_iob};

// Timer callback of a transaction. Until the timer gives up, it rearms first and then sends, so a
// failed send still has a next expiry. Once over, the callback may free the request, which is
// therefore not touched again.
void mad_request_retry(retry_timer* timer, int over) {
  ib_mad_request* req = container_of(timer, ib_mad_request, timer);
  ib_management_interface* mi = req->mi;
  if (over) {
    req->op->complete(mi->ibdev, mi, req, MI_ETIMEDOUT, nullptr, nullptr);
    return;
  }
  retry_timer_start(&req->timer);
  // A failed transmission is retried at the next expiry.
  (void)ib_mad_send(mi->ibdev, mi, &req->mad, &req->av);
}

}  // namespace

ib_address_vector ib_sa_address(const ib_device* ibdev) {
  ib_address_vector av{};
  av.qpn = 1;
  // Read at the time of the call: a transaction keeps this copy, so a later change of subnet
  // manager does not redirect its retransmissions.
  av.lid = ibdev->sm_lid;
  av.sl = ibdev->sm_sl;
  av.qkey = IB_GSI_QKEY;
  return av;
}

int ib_management_interface_create(ib_device* ibdev, uint32_t type, ib_management_interface** out) {
  auto* mi = static_cast<ib_management_interface*>(heap_zalloc(sizeof(ib_management_interface)));
  if (!mi) return MI_ENOMEM;
  mi->ibdev = ibdev;
  list_init(&mi->requests);
  int rc = ib_create_cq(ibdev, MI_NUM_CQES, &mi_cq_op, &mi->cq);
  if (rc != 0) goto err_cq;
  rc = ib_create_qp(ibdev, type, MI_NUM_SEND_WQES, mi->cq, MI_NUM_RECV_WQES, mi->cq, &mi_qp_op,
                    type == IB_QPT_SMI ? "SMI" : "GSI", &mi->qp);
  if (rc != 0) goto err_qp;
  // Set before the receive ring is filled, because the receive path finds its interface through
  // this pointer.
  mi->qp->owner_priv = mi;
  mi->qp->qkey = type == IB_QPT_SMI ? 0 : IB_GSI_QKEY;
  rc = ib_modify_qp(ibdev, mi->qp);
  if (rc != 0) goto err_modify;
  ib_refill_receive_ring(ibdev, mi->qp);
  *out = mi;
  return 0;

err_modify:
  ib_destroy_qp(ibdev, mi->qp);
err_qp:
  ib_destroy_cq(ibdev, mi->cq);
err_cq:
  heap_free(mi);
  return rc;
}

void ib_management_interface_destroy(ib_device* ibdev, ib_management_interface* mi) {
  if (!mi) return;
  // Each completion destroys its transaction, so take the head each time.
  while (!list_empty(&mi->requests)) {
    ib_mad_request* req = list_entry(mi->requests.next, ib_mad_request, list);
    // This may free the request, so the check that follows compares addresses only and does not
    // read through it.
    req->op->complete(ibdev, mi, req, MI_ECANCELED, nullptr, nullptr);
    // An owner that kept its transaction still loses it here.
    if (mi->requests.next == &req->list) ib_mad_request_destroy(ibdev, mi, req);
  }
  ib_destroy_qp(ibdev, mi->qp);
  ib_destroy_cq(ibdev, mi->cq);
  heap_free(mi);
}

void ib_management_interface_receive(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector*,
                                     ib_address_vector* source, io_buffer* iobuf, int rc) {
  auto* mi = static_cast<ib_management_interface*>(qp->owner_priv);
  auto* mad = static_cast<ib_mad*>(static_cast<void*>(iobuf->data));
  // Anything but a successful receive of exactly 256 bytes with base version 1 is dropped without
  // an answer.
  if (rc != 0 || io_buffer_length(iobuf) != IB_MAD_SIZE ||
      mad->bytes[IB_MAD_BASE_VERSION] != IB_MGMT_BASE_VERSION) {
    io_buffer_free(iobuf);
    return;
  }
  ib_mad_request* match = nullptr;
  list_for_each_entry(req, &mi->requests, ib_mad_request, list) {
    if (memcmp(&req->mad.bytes[IB_MAD_TID], &mad->bytes[IB_MAD_TID], 8) == 0) {
      match = req;
      break;
    }
  }
  if (match) {
    // The datagram still lies in the receive buffer, which is freed below: a callback or handler
    // must copy what it wants to keep.
    match->op->complete(ibdev, mi, match, 0, mad, source);
  } else {
    // Dropping bit 7 lets directed-route datagrams (0x81) reach the handlers registered for the
    // LID-routed class (0x01).
    uint8_t cls = mad->bytes[IB_MAD_MGMT_CLASS] & 0x7f;
    uint8_t version = mad->bytes[IB_MAD_CLASS_VERSION];
    uint16_t attr = load_be16(&mad->bytes[IB_MAD_ATTR_ID]);
    for_each_table_entry(h, ib_mad_handlers) {
      if (h->mgmt_class == cls && h->class_version == version && h->attr_id == attr) {
        h->handle(ibdev, mi, mad, source);
        break;
      }
    }
  }
  io_buffer_free(iobuf);
}

int ib_mad_send(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                const ib_address_vector* av) {
  mad->bytes[IB_MAD_BASE_VERSION] = IB_MGMT_BASE_VERSION;
  static const uint8_t zero_tid[8] = {};
  // An all-zero identifier means none was chosen yet. It is written into the caller's datagram as
  // four fixed bytes and a big-endian counter, 1 for the first. A transaction passes its own copy,
  // so retransmissions keep the identifier and a late answer to an earlier one still matches.
  if (memcmp(&mad->bytes[IB_MAD_TID], zero_tid, 8) == 0) {
    memcpy(&mad->bytes[IB_MAD_TID], "Zuvo", 4);
    store_be32(&mad->bytes[IB_MAD_TID + 4], ++tid_counter);
  }
  if (mad->bytes[IB_MAD_MGMT_CLASS] == IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE) {
    uint16_t status = load_be16(&mad->bytes[IB_MAD_STATUS]);
    store_be16(&mad->bytes[IB_MAD_STATUS], status | IB_SMP_DIRECTION);
    uint8_t hop = mad->bytes[IB_MAD_HOP_POINTER];
    // The return path has 64 entries: hop 63 writes byte 192 + 63 = 255, the last of the datagram.
    if (hop > IB_SMP_MAX_HOP_POINTER) return MI_EINVAL;
    mad->bytes[IB_SMP_RETURN_PATH + hop] = static_cast<uint8_t>(ibdev->port);
  }
  io_buffer* iobuf = io_buffer_alloc(IB_MAD_SIZE);
  if (!iobuf) return MI_ENOMEM;
  memcpy(io_buffer_put(iobuf, IB_MAD_SIZE), mad->bytes, IB_MAD_SIZE);
  int rc = ib_post_send(ibdev, mi->qp, av, iobuf);
  // Only a failed post leaves the buffer with this function.
  if (rc != 0) io_buffer_free(iobuf);
  return rc;
}

ib_mad_request* ib_mad_request_create(ib_device* ibdev, ib_management_interface* mi,
                                      const ib_mad* mad, const ib_address_vector* av,
                                      const ib_mad_request_operations* op) {
  auto* req = static_cast<ib_mad_request*>(heap_zalloc(sizeof(ib_mad_request)));
  if (!req) return nullptr;
  req->mi = mi;
  retry_timer_init(&req->timer, mad_request_retry, nullptr);
  req->av = av ? *av : ib_sa_address(ibdev);
  req->mad = *mad;
  req->op = op;
  list_insert_after(&req->list, &mi->requests);
  // A delay of 0 leaves the first transmission to the timer callback, so the caller can still set
  // owner_priv after this returns.
  retry_timer_start_fixed(&req->timer, 0);
  return req;
}

void ib_mad_request_destroy(ib_device*, ib_management_interface*, ib_mad_request* req) {
  retry_timer_stop(&req->timer);
  list_del(&req->list);
  heap_free(req);
}

void ib_mad_reset_for_test() { tid_counter = 0; }

}  // namespace zuvo
