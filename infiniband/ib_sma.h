// Subnet management agent: answers the subnet manager's NodeInfo,
// NodeDescription, GUIDInfo, PortInfo and P_KeyTable queries from the
// device's port description. It keeps no state of its own.
#pragma once

#include "infiniband/ib_mi.h"

namespace zuvo {

int ib_sma_create(ib_device* ibdev, ib_management_interface* mi);
void ib_sma_destroy(ib_device* ibdev, ib_management_interface* mi);

}  // namespace zuvo
