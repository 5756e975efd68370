// Communication manager, active side: resolves the path to a remote port,
// sends a connection request with the caller's private data, connects the
// queue pair on the reply and answers ready-to-use; answers a remote
// disconnect request and tells the connection's owner.
#pragma once

#include "infiniband/ib_mi.h"
#include "infiniband/ib_pathrec.h"

namespace zuvo {

constexpr uint32_t IB_CM_MODULE = 0x1e;

struct ib_cm_connection;

struct ib_cm_connection_operations {
  void (*changed)(ib_device* ibdev, ib_queue_pair* qp, ib_cm_connection* conn, int rc,
                  void* private_data, size_t private_data_len);
};

struct ib_cm_connection {
  ib_device* ibdev;
  ib_queue_pair* qp;
  uint32_t local_id;
  uint32_t remote_id;
  uint8_t service_id[8];
  const ib_cm_connection_operations* op;
  list_links list;
  ib_path_record_query* path;
  ib_mad_request* madx;
  size_t private_data_len;
  uint8_t private_data[];
};

ib_cm_connection* ib_cm_connection_create(ib_device* ibdev, ib_queue_pair* qp,
                                          const ib_gid* dgid, const uint8_t* service_id,
                                          const void* private_data, size_t private_data_len,
                                          const ib_cm_connection_operations* op);
void ib_cm_connection_destroy(ib_device* ibdev, ib_queue_pair* qp, ib_cm_connection* conn);

}  // namespace zuvo
