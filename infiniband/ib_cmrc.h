// A message channel over one connection-managed reliable connection: the
// first message delivered travels as the connection request's private
// data, the peer's answer comes back as the first message received, and
// every later message is one send or receive on the RC queue pair.
#pragma once

#include "core/interface.h"
#include "infiniband/ib_device.h"

namespace zuvo {

constexpr uint32_t IB_CMRC_MODULE = 0x21;

int ib_cmrc_open(interface* xfer, ib_device* ibdev, const ib_gid* dgid, const uint8_t* service_id,
                 const char* name);

}  // namespace zuvo
