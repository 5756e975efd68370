// Port description from the adapter's own management agent: subnet
// management Get requests sent through a driver's local-MAD function.
#pragma once

#include "infiniband/ib_device.h"
#include "infiniband/ib_mad.h"

namespace zuvo {

// The driver's: replaces the request in the datagram by the agent's answer.
using ib_local_mad_t = int (*)(ib_device* ibdev, ib_mad* mad);

int ib_subnet_local_get(ib_device* ibdev, uint16_t attr_id, uint32_t attr_mod,
                        ib_local_mad_t local_mad, ib_mad* mad);
int ib_subnet_query_port(ib_device* ibdev, ib_local_mad_t local_mad);
inline int ib_subnet_query_init(ib_device* ibdev, ib_local_mad_t local_mad) {
  return ib_subnet_query_port(ibdev, local_mad);
}
int ib_subnet_query_update(ib_device* ibdev, ib_local_mad_t local_mad);

}  // namespace zuvo
