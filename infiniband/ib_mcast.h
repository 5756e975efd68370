// Multicast membership: joining a queue pair to a group by MCMemberRecord
// Set (attached in the adapter at once) and leaving it by Delete.
#pragma once

#include "infiniband/ib_mi.h"

namespace zuvo {

constexpr uint32_t IB_MCAST_MODULE = 0x1d;

// Component-mask bits of an MCMemberRecord.
constexpr uint64_t IB_SA_MCMEMBER_REC_MGID = 1ull << 0;
constexpr uint64_t IB_SA_MCMEMBER_REC_PORT_GID = 1ull << 1;
constexpr uint64_t IB_SA_MCMEMBER_REC_QKEY = 1ull << 2;
constexpr uint64_t IB_SA_MCMEMBER_REC_PKEY = 1ull << 7;
constexpr uint64_t IB_SA_MCMEMBER_REC_SL = 1ull << 12;
constexpr uint64_t IB_SA_MCMEMBER_REC_JOIN_STATE = 1ull << 16;

struct ib_multicast_membership {
  ib_queue_pair* qp;
  ib_address_vector* av;  // the group: its gid is the MGID; the join's answer lands here
  uint32_t attached;
  ib_mad_request* madx;   // the join while it is pending
  void (*complete)(ib_multicast_membership* membership, int rc);
};

int ib_multicast_join(ib_device* ibdev, ib_queue_pair* qp, ib_multicast_membership* membership,
                      ib_address_vector* av, uint64_t mask,
                      void (*complete)(ib_multicast_membership* membership, int rc));
void ib_multicast_leave(ib_device* ibdev, ib_queue_pair* qp, ib_multicast_membership* membership);

}  // namespace zuvo
