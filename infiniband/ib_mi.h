// Management interfaces on queue pairs 0 (SMI) and 1 (GSI): sending
// datagrams, transactions retransmitted until answered, and dispatch of the
// datagrams that answer no transaction through the management handlers.
#pragma once

#include "core/list.h"
#include "core/retry.h"
#include "core/tables.h"
#include "infiniband/ib_device.h"
#include "infiniband/ib_mad.h"

namespace zuvo {

constexpr uint32_t IB_MI_MODULE = 0x20;

struct ib_mad_request;

struct ib_management_interface {
  ib_device* ibdev;
  ib_completion_queue* cq;
  ib_queue_pair* qp;
  list_links requests;  // outstanding transactions, newest first
};

struct ib_mad_request_operations {
  // Called once with the answer (status 0) or the failure; the owner
  // destroys the transaction inside or after it.
  void (*complete)(ib_device* ibdev, ib_management_interface* mi, ib_mad_request* req, int rc,
                   ib_mad* mad, ib_address_vector* av);
};

struct ib_mad_request {
  ib_management_interface* mi;
  list_links list;
  retry_timer timer;
  ib_address_vector av;
  ib_mad mad;
  const ib_mad_request_operations* op;
  void* owner_priv;
};

struct ib_mad_handler {
  uint8_t mgmt_class;
  uint8_t class_version;
  uint16_t attr_id;  // host order here; compared with the datagram's
  void (*handle)(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                 ib_address_vector* av);
};
ZT_DECLARE(const ib_mad_handler, ib_mad_handlers);

#define IB_MAD_HANDLER(var, key, ...) \
  constinit const ::zuvo::ib_mad_handler var = __VA_ARGS__; \
  ZT_ENTRY(ib_mad_handlers, key, var)

int ib_management_interface_create(ib_device* ibdev, uint32_t type, ib_management_interface** out);
void ib_management_interface_destroy(ib_device* ibdev, ib_management_interface* mi);
void ib_management_interface_receive(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest,
                                     ib_address_vector* source, io_buffer* iobuf, int rc);
int ib_mad_send(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                const ib_address_vector* av);
ib_mad_request* ib_mad_request_create(ib_device* ibdev, ib_management_interface* mi,
                                      const ib_mad* mad, const ib_address_vector* av,
                                      const ib_mad_request_operations* op);
void ib_mad_request_destroy(ib_device* ibdev, ib_management_interface* mi, ib_mad_request* req);

// The subnet administrator's address as the device knows it.
ib_address_vector ib_sa_address(const ib_device* ibdev);

// Test support: the transaction-identifier counter back to 0.
void ib_mad_reset_for_test();

}  // namespace zuvo
