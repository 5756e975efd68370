// Communication manager.
#include "infiniband/ib_cm.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/random.h"

namespace zuvo {

namespace {

constexpr int32_t CM_EIO = error(ZEIO, MC_NET, IB_CM_MODULE);
constexpr int32_t CM_ENOTTY = error(ZENOTTY, MC_NET, IB_CM_MODULE);
constexpr int32_t CM_ENODEV = error(ZENODEV, MC_NET, IB_CM_MODULE);
constexpr int32_t CM_EALREADY = error(ZEALREADY, MC_NET, IB_CM_MODULE);
constexpr int32_t CM_EPERM = error(ZEPERM, MC_NET, IB_CM_MODULE);
constexpr int32_t CM_ENOTSUP = error(ZENOTSUP, MC_NET, IB_CM_MODULE);
constexpr int32_t CM_ENOTCONN = error(ZENOTCONN, MC_NET, IB_CM_MODULE);
constexpr int32_t CM_ENOMEM = error(ZENOMEM, MC_NET, IB_CM_MODULE);

constexpr uint16_t CM_ATTR_REQ = 0x0010;
constexpr uint16_t CM_ATTR_REJ = 0x0012;
constexpr uint16_t CM_ATTR_REP = 0x0013;
constexpr uint16_t CM_ATTR_RTU = 0x0014;
constexpr uint16_t CM_ATTR_DREQ = 0x0015;
constexpr uint16_t CM_ATTR_DREP = 0x0016;
// Offsets count from the start of the MAD, header included. Each offset and length add up to 256,
// so private data runs to the end of the message.
constexpr size_t CM_REQ_PRIVATE = 164, CM_REQ_PRIVATE_LEN = 92;
constexpr size_t CM_REP_PRIVATE = 60, CM_REP_PRIVATE_LEN = 196;
constexpr size_t CM_REJ_PRIVATE = 108, CM_REJ_PRIVATE_LEN = 148;
constexpr size_t CM_DREQ_PRIVATE = 36, CM_DREQ_PRIVATE_LEN = 220;
constexpr uint16_t CM_REJ_INVALID_SERVICE_ID = 8;
constexpr uint16_t CM_REJ_STALE_CONN = 10;
constexpr uint16_t CM_REJ_CONSUMER = 28;

// Connections stay listed from creation to destruction, so that incoming REP and DREQ messages can
// be matched by local id.
list_links ib_cm_connections = LIST_HEAD_INIT(ib_cm_connections);

// Clears the whole message first, so fields a caller leaves out go on the wire as zero. The
// transaction id is not filled in here.
void cm_header(ib_mad* mad, uint16_t attr) {
  memset(mad, 0, sizeof(*mad));
  mad->bytes[IB_MAD_MGMT_CLASS] = IB_MGMT_CLASS_CM;
  mad->bytes[IB_MAD_CLASS_VERSION] = 2;
  mad->bytes[IB_MAD_METHOD] = IB_MGMT_METHOD_SEND;
  store_be16(&mad->bytes[IB_MAD_ATTR_ID], attr);
}

// Serves RTU and DREP, which both start with the two ids. The transaction id is copied from the
// message being answered.
void cm_send_pair(ib_device* ibdev, ib_management_interface* mi, uint16_t attr, const uint8_t* tid,
                  const ib_address_vector* av, uint32_t local_id, uint32_t remote_id) {
  ib_mad mad;
  cm_header(&mad, attr);
  memcpy(&mad.bytes[IB_MAD_TID], tid, 8);
  store_be32(&mad.bytes[24], local_id);
  store_be32(&mad.bytes[28], remote_id);
  // Sent once; the peer repeats its message if this one is lost.
  (void)ib_mad_send(ibdev, mi, &mad, av);
}

ib_cm_connection* cm_find_by_local_id(uint32_t id) {
  list_for_each_entry(conn, &ib_cm_connections, ib_cm_connection, list) {
    if (conn->local_id == id) return conn;
  }
  return nullptr;
}

// Ends the REQ exchange. Failures are sorted in order: transport error, MAD status, then message
// type; mad is read only when rc is 0. Whatever the outcome, the request is destroyed and the
// owner hears through changed.
void ib_cm_request_complete(ib_device* ibdev, ib_management_interface* mi, ib_mad_request* madx,
                         int rc, ib_mad* mad, ib_address_vector* av) {
  auto* conn = static_cast<ib_cm_connection*>(madx->owner_priv);
  ib_queue_pair* qp = conn->qp;
  void* private_data = nullptr;
  size_t private_len = 0;
  if (rc == 0 && load_be16(&mad->bytes[IB_MAD_STATUS]) != 0) rc = CM_EIO;
  if (rc == 0) {
    conn->remote_id = load_be32(&mad->bytes[24]);
    uint16_t attr = load_be16(&mad->bytes[IB_MAD_ATTR_ID]);
    if (attr == CM_ATTR_REP) {
      // Queue pair number and PSN are 24-bit values in the upper three bytes of their words:
      // 0x00012300 yields 0x123.
      qp->av.qpn = load_be32(&mad->bytes[36]) >> 8;
      qp->send.psn = load_be32(&mad->bytes[44]) >> 8;
      private_data = &mad->bytes[CM_REP_PRIVATE];
      private_len = CM_REP_PRIVATE_LEN;
      rc = ib_modify_qp(ibdev, qp);
      // RTU tells the peer that this side is ready, so it is sent only after the queue pair has
      // been modified.
      if (rc == 0)
        cm_send_pair(ibdev, mi, CM_ATTR_RTU, &mad->bytes[IB_MAD_TID], av, conn->local_id,
                     conn->remote_id);
    } else if (attr == CM_ATTR_REJ) {
      uint16_t reason = load_be16(&mad->bytes[34]);
      // A consumer reject comes from the peer's application, so its private data is passed on;
      // other reasons are reduced to an error code.
      if (reason == CM_REJ_CONSUMER) {
        rc = CM_ENOTTY;
        private_data = &mad->bytes[CM_REJ_PRIVATE];
        private_len = CM_REJ_PRIVATE_LEN;
      } else {
        rc = reason == CM_REJ_INVALID_SERVICE_ID ? CM_ENODEV
             : reason == CM_REJ_STALE_CONN       ? CM_EALREADY
                                                 : CM_EPERM;
      }
    } else {
      rc = CM_ENOTSUP;
    }
  }
  // The answer lives in the receive buffer, which outlives this call.
  ib_mad_request_destroy(ibdev, mi, madx);
  // Cleared before the callback because the owner may destroy the connection there, and
  // ib_cm_connection_destroy would otherwise destroy the request a second time. Nothing touches
  // conn afterwards.
  conn->madx = nullptr;
  conn->op->changed(ibdev, qp, conn, rc, private_data, private_len);
}

const ib_mad_request_operations cm_request_op = {ib_cm_request_complete};

// Second stage of connecting: takes over the resolved address and sends the REQ. On failure the
// owner is told and no request exists.
void ib_cm_path_resolved(ib_device* ibdev, ib_path_record_query* query, int rc,
                      ib_address_vector* av) {
  auto* conn = static_cast<ib_cm_connection*>(query->owner_priv);
  ib_queue_pair* qp = conn->qp;
  if (rc == 0) qp->av = *av;  // the vector lives in the query
  ib_path_record_query_destroy(ibdev, query);
  conn->path = nullptr;
  if (rc != 0) {
    conn->op->changed(ibdev, qp, conn, rc, nullptr, 0);
    return;
  }
  ib_mad mad;
  cm_header(&mad, CM_ATTR_REQ);
  uint8_t* m = mad.bytes;
  store_be32(m + 24, conn->local_id);
  memcpy(m + 32, conn->service_id, 8);
  memcpy(m + 40, ibdev->node_guid, 8);
  // The 24-bit number goes into the upper three bytes, so queue pair 0x123 is stored as 0x12301.
  store_be32(m + 56, static_cast<uint32_t>(qp->qpn << 8 | 1));
  store_be32(m + 60, 1);
  m[67] = 0xa0;
  store_be32(m + 68, (qp->recv.psn & 0xffffff) << 8 | 0xa7);
  store_be16(m + 72, ibdev->pkey);
  m[74] = 0x4f;
  m[75] = 0xf0;
  store_be16(m + 76, ibdev->lid);
  store_be16(m + 78, static_cast<uint16_t>(qp->av.lid));
  memcpy(m + 80, ibdev->gid.bytes, 16);
  memcpy(m + 96, qp->av.gid.bytes, 16);
  m[115] = static_cast<uint8_t>(qp->av.rate & 0x3f);
  m[118] = static_cast<uint8_t>((qp->av.sl & 0x0f) << 4 | 0x08);
  m[119] = 0x98;
  // Private data beyond 92 bytes is cut off without an error: of 100 bytes the first 92 are sent.
  size_t len = conn->private_data_len < CM_REQ_PRIVATE_LEN ? conn->private_data_len
                                                           : CM_REQ_PRIVATE_LEN;
  memcpy(m + CM_REQ_PRIVATE, conn->private_data, len);
  // A copy, because the REQ goes to the peer's general services queue pair, number 1, while qp->av
  // later receives the number of the peer's own queue pair.
  ib_address_vector dest = qp->av;
  dest.qpn = 1;
  dest.qkey = IB_GSI_QKEY;
  conn->madx = ib_mad_request_create(ibdev, ibdev->gsi, &mad, &dest, &cm_request_op);
  if (!conn->madx) {
    conn->op->changed(ibdev, qp, conn, CM_ENOMEM, nullptr, 0);
    return;
  }
  // ib_cm_request_complete finds the connection through this pointer, so it must be set before the
  // request completes.
  conn->madx->owner_priv = conn;
}

const ib_path_record_operations cm_path_op = {ib_cm_path_resolved};

// Answers with another RTU and does nothing else: the queue pair is left alone and the owner is
// not called again. An unknown local id is ignored.
void ib_cm_rep_handler(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                    ib_address_vector* av) {
  ib_cm_connection* conn = cm_find_by_local_id(load_be32(&mad->bytes[28]));
  if (!conn) return;
  cm_send_pair(ibdev, mi, CM_ATTR_RTU, &mad->bytes[IB_MAD_TID], av, conn->local_id,
               conn->remote_id);
}

void ib_cm_dreq_handler(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                     ib_address_vector* av) {
  // Both ids are taken from the message up front, so the DREP does not depend on conn, which the
  // owner may destroy in changed. The DREP is also sent when no connection matches, so a peer
  // repeating its DREQ gets an answer.
  uint32_t local_id = load_be32(&mad->bytes[28]);
  uint32_t remote_id = load_be32(&mad->bytes[24]);
  ib_cm_connection* conn = cm_find_by_local_id(local_id);
  if (conn)
    conn->op->changed(ibdev, conn->qp, conn, CM_ENOTCONN, &mad->bytes[CM_DREQ_PRIVATE],
                      CM_DREQ_PRIVATE_LEN);
  cm_send_pair(ibdev, mi, CM_ATTR_DREP, &mad->bytes[IB_MAD_TID], av, local_id, remote_id);
}

}  // namespace

IB_MAD_HANDLER(cm_rep_mad_handler, ZT_IBMAD_CM_REP,
               {IB_MGMT_CLASS_CM, 2, CM_ATTR_REP, ib_cm_rep_handler});
IB_MAD_HANDLER(cm_dreq_mad_handler, ZT_IBMAD_CM_DREQ,
               {IB_MGMT_CLASS_CM, 2, CM_ATTR_DREQ, ib_cm_dreq_handler});

// Starts connecting and returns at once; the outcome arrives through op->changed. Null means that
// no memory or no path query was available. Private data is copied behind the record, but qp and
// op are kept as pointers and must outlive the connection.
ib_cm_connection* ib_cm_connection_create(ib_device* ibdev, ib_queue_pair* qp,
                                          const ib_gid* dgid, const uint8_t* service_id,
                                          const void* private_data, size_t private_data_len,
                                          const ib_cm_connection_operations* op) {
  auto* conn =
      static_cast<ib_cm_connection*>(heap_zalloc(sizeof(ib_cm_connection) + private_data_len));
  if (!conn) return nullptr;
  // Starts from an empty address holding just the destination GID; the path query supplies the
  // rest.
  qp->av = {};
  qp->av.gid_present = 1;
  qp->av.gid = *dgid;
  conn->ibdev = ibdev;
  conn->qp = qp;
  conn->local_id = static_cast<uint32_t>(random());
  memcpy(conn->service_id, service_id, 8);
  conn->op = op;
  conn->private_data_len = private_data_len;
  memcpy(conn->private_data, private_data, private_data_len);
  list_init(&conn->list);
  conn->path = ib_path_record_query_create(ibdev, &qp->av, &cm_path_op);
  // The connection is not yet on the list, so freeing it is enough.
  if (!conn->path) {
    heap_free(conn);
    return nullptr;
  }
  conn->path->owner_priv = conn;
  list_insert_after(&conn->list, &ib_cm_connections);
  return conn;
}

// Drops whichever step is still pending: the completion handlers null these pointers, so a
// finished query or request is not destroyed twice. No DREQ is sent to the peer here.
void ib_cm_connection_destroy(ib_device* ibdev, ib_queue_pair*, ib_cm_connection* conn) {
  list_del(&conn->list);
  if (conn->madx) ib_mad_request_destroy(ibdev, ibdev->gsi, conn->madx);
  if (conn->path) ib_path_record_query_destroy(ibdev, conn->path);
  heap_free(conn);
}

}  // namespace zuvo
