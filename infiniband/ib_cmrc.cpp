// Connection-managed reliable-connection transport.
#include "infiniband/ib_cmrc.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/xfer.h"
#include "infiniband/ib_cm.h"

namespace zuvo {

namespace {

// Carries an interface's messages over one reliable-connected queue pair whose setup is left to
// the connection manager. ib_cmrc_open prepares the device, completion queue and queue pair, but
// no connection request starts until the first ib_cmrc_deliver. ib_cmrc_changed then sets the
// connected flag that steers later deliveries and the window. Failures in delivery and in the
// callbacks meet in ib_cmrc_close, which shuts the interface at once and leaves the teardown to a
// process.
constexpr int32_t CMRC_ENOMEM = error(ZENOMEM, MC_NET, IB_CMRC_MODULE);
constexpr int32_t CMRC_EIO = error(ZEIO, MC_NET, IB_CMRC_MODULE);
// Sends and receives share this queue: at most 4 + 2 = 6 requests are outstanding, so 8 entries
// hold all their completions. Raising either count below means checking this one.
constexpr uint32_t CMRC_NUM_CQES = 8;
constexpr uint32_t CMRC_NUM_SEND_WQES = 4;
constexpr uint32_t CMRC_NUM_RECV_WQES = 2;

struct ib_cmrc_connection {
  reference_count refcnt;
  const char* name;
  interface xfer;
  ib_device* ibdev;
  ib_completion_queue* cq;
  ib_queue_pair* qp;
  ib_cm_connection* conn;
  ib_gid dgid;
  uint8_t service_id[8];
  uint32_t connected;
  process shutdown;
};

void ib_cmrc_close(ib_cmrc_connection* cmrc, int rc);

void ib_cmrc_shutdown(ib_cmrc_connection* cmrc) {
  ib_device* ibdev = cmrc->ibdev;
  if (cmrc->conn) ib_cm_connection_destroy(ibdev, cmrc->qp, cmrc->conn);
  cmrc->conn = nullptr;
  // The queue pair goes before the completion queue, because cancelling its leftover buffers still
  // reads the completion queue's operations.
  ib_destroy_qp(ibdev, cmrc->qp);
  ib_destroy_cq(ibdev, cmrc->cq);
  ib_close(ibdev);
  // Removed only now so that the process still counts as running while ib_destroy_qp cancels
  // buffers; the ib_cmrc_close calls those completions make then return early.
  process_remove(&cmrc->shutdown);
  reference_put(&cmrc->refcnt);
}

const process_descriptor cmrc_shutdown_desc = PROC_DESC(ib_cmrc_connection, shutdown, ib_cmrc_shutdown);

// Defers the teardown because callers may be inside a completion callback: ib_send_completed still
// lowers the queue's fill count after the callback returns, so the queue pair must outlive it. A
// second close is ignored, and the first rc is the one the interface sees.
void ib_cmrc_close(ib_cmrc_connection* cmrc, int rc) {
  if (process_running(&cmrc->shutdown)) return;
  interface_shutdown(&cmrc->xfer, rc);
  process_add(&cmrc->shutdown);
}

void ib_cmrc_changed(ib_device*, ib_queue_pair* qp, ib_cm_connection*, int rc, void* private_data,
                     size_t private_data_len) {
  auto* cmrc = static_cast<ib_cmrc_connection*>(qp->owner_priv);
  cmrc->connected = rc == 0;
  // Private data is delivered even when rc reports a failure, so the user gets the peer's answer
  // before the close below.
  if (private_data && private_data_len) {
    int drc = data_transfer_deliver_raw(&cmrc->xfer, private_data, private_data_len);
    if (drc != 0) {
      ib_cmrc_close(cmrc, drc);
      return;
    }
  }
  // The window has just moved between 0 and IB_MAX_PAYLOAD with the connected flag, so the other
  // end is told to look again.
  data_transfer_window_changed(&cmrc->xfer);
  if (rc != 0) ib_cmrc_close(cmrc, rc);
}

const ib_cm_connection_operations cmrc_cm_op = {ib_cmrc_changed};

void ib_cmrc_complete_send(ib_device*, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
  auto* cmrc = static_cast<ib_cmrc_connection*>(qp->owner_priv);
  io_buffer_free(iobuf);
  if (rc != 0) ib_cmrc_close(cmrc, rc);
}

void ib_cmrc_complete_recv(ib_device*, ib_queue_pair* qp, ib_address_vector*, ib_address_vector*,
                           io_buffer* iobuf, int rc) {
  auto* cmrc = static_cast<ib_cmrc_connection*>(qp->owner_priv);
  if (rc != 0) {
    io_buffer_free(iobuf);
    ib_cmrc_close(cmrc, rc);
    return;
  }
  // Unlike the error branch above, nothing is freed here: the buffer is handed over with the call,
  // whatever it returns.
  rc = data_transfer_deliver_io_buffer(&cmrc->xfer, iobuf);
  if (rc != 0) ib_cmrc_close(cmrc, rc);
}

const ib_completion_queue_operations cmrc_cq_op = {ib_cmrc_complete_send, ib_cmrc_complete_recv};

io_buffer* cmrc_alloc_iob(size_t len) { return io_buffer_alloc(len); }
const ib_queue_pair_operations cmrc_qp_op = {cmrc_alloc_iob};

// Consumes iobuf on each path. Once connected it posts a send, whose completion frees the buffer;
// before that, the first message becomes the connection request and a second one closes the
// channel with CMRC_EIO.
int ib_cmrc_deliver(ib_cmrc_connection* cmrc, io_buffer* iobuf, data_transfer_metadata*) {
  int rc;
  if (cmrc->connected) {
    rc = ib_post_send(cmrc->ibdev, cmrc->qp, nullptr, iobuf);
    if (rc != 0) {
      io_buffer_free(iobuf);
      ib_cmrc_close(cmrc, rc);
    }
    return rc;
  }
  if (!cmrc->conn) {
    cmrc->conn = ib_cm_connection_create(cmrc->ibdev, cmrc->qp, &cmrc->dgid, cmrc->service_id,
                                         iobuf->data, io_buffer_length(iobuf), &cmrc_cm_op);
    io_buffer_free(iobuf);
    if (!cmrc->conn) {
      ib_cmrc_close(cmrc, CMRC_ENOMEM);
      return CMRC_ENOMEM;
    }
    return 0;
  }
  io_buffer_free(iobuf);
  ib_cmrc_close(cmrc, CMRC_EIO);
  return CMRC_EIO;
}

// Stays 0 until the connection is up, although ib_cmrc_deliver accepts one message in that state
// to start it.
size_t ib_cmrc_window(ib_cmrc_connection* cmrc) { return cmrc->connected ? IB_MAX_PAYLOAD : 0; }

device_node* ib_cmrc_identify_device(ib_cmrc_connection* cmrc) { return cmrc->ibdev->dev; }

const interface_operation cmrc_xfer_ops[] = {
    INTF_OP(deliver, ib_cmrc_deliver),
    INTF_OP(window, ib_cmrc_window),
    INTF_OP(close, ib_cmrc_close),
    INTF_OP(device_identify, ib_cmrc_identify_device),
};
constinit const interface_descriptor cmrc_xfer_desc =
    INTF_DESC(ib_cmrc_connection, xfer, cmrc_xfer_ops);

}  // namespace

int ib_cmrc_open(interface* xfer, ib_device* ibdev, const ib_gid* dgid, const uint8_t* service_id,
                 const char* name) {
  auto* cmrc = static_cast<ib_cmrc_connection*>(heap_zalloc(sizeof(ib_cmrc_connection)));
  if (!cmrc) return CMRC_ENOMEM;
  reference_init(&cmrc->refcnt, nullptr);
  cmrc->name = name;
  cmrc->ibdev = ibdev;
  cmrc->dgid = *dgid;
  memcpy(cmrc->service_id, service_id, 8);
  interface_init(&cmrc->xfer, &cmrc_xfer_desc, &cmrc->refcnt);
  process_init_stopped(&cmrc->shutdown, &cmrc_shutdown_desc, &cmrc->refcnt);
  int rc = ib_open(ibdev);
  if (rc != 0) goto err_open;
  rc = ib_create_cq(ibdev, CMRC_NUM_CQES, &cmrc_cq_op, &cmrc->cq);
  if (rc != 0) goto err_cq;
  rc = ib_create_qp(ibdev, IB_QPT_RC, CMRC_NUM_SEND_WQES, cmrc->cq, CMRC_NUM_RECV_WQES, cmrc->cq,
                    &cmrc_qp_op, name, &cmrc->qp);
  if (rc != 0) goto err_qp;
  // The completion and connection callbacks find their way back through this pointer, so it is set
  // before any buffer is posted.
  cmrc->qp->owner_priv = cmrc;
  interface_plug_both(&cmrc->xfer, xfer);
  // The connection now owns itself until its shutdown drops this reference.
  return 0;

err_qp:
  ib_destroy_cq(ibdev, cmrc->cq);
err_cq:
  ib_close(ibdev);
err_open:
  reference_put(&cmrc->refcnt);
  return rc;
}

}  // namespace zuvo
