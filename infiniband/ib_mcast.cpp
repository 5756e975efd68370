// Multicast group membership.
#include "infiniband/ib_mcast.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"

namespace zuvo {

namespace {

// Joins a queue pair to a multicast group and takes it out again. A join attaches the adapter to
// the MGID first, then starts a retransmitted MCMemberRecord Set; its answer fills the caller's
// address vector, gives the queue pair the group's Q_Key and ends in the owner's callback. A leave
// detaches, drops a join still pending and sends a single Delete. The membership keeps pointers to
// the address vector and queue pair, so both must stay valid until it is done with.
constexpr int32_t MCAST_ENOMEM = error(ZENOMEM, MC_NET, IB_MCAST_MODULE);
constexpr int32_t MCAST_ENOTCONN = error(ZENOTCONN, MC_NET, IB_MCAST_MODULE);

constexpr uint64_t MCAST_BASE_MASK =
    IB_SA_MCMEMBER_REC_MGID | IB_SA_MCMEMBER_REC_PORT_GID | IB_SA_MCMEMBER_REC_JOIN_STATE;

void build_mcmember(const ib_device* ibdev, const ib_address_vector* group, uint8_t method,
                    uint64_t mask, ib_mad* mad) {
  memset(mad, 0, sizeof(*mad));
  mad->bytes[IB_MAD_MGMT_CLASS] = IB_MGMT_CLASS_SUBN_ADM;
  mad->bytes[IB_MAD_CLASS_VERSION] = 2;
  mad->bytes[IB_MAD_METHOD] = method;
  store_be16(&mad->bytes[IB_MAD_ATTR_ID], IB_SA_ATTR_MC_MEMBER_REC);
  store_be64(&mad->bytes[IB_SA_COMP_MASK], MCAST_BASE_MASK | mask);
  uint8_t* d = &mad->bytes[IB_SA_DATA];
  memcpy(d, group->gid.bytes, 16);
  memcpy(d + 16, ibdev->gid.bytes, 16);
  store_be32(d + 32, static_cast<uint32_t>(group->qkey));
  // Bit 15 marks full membership of the partition: 0x7fff goes out as 0xffff.
  store_be16(d + 40, static_cast<uint16_t>(ibdev->pkey | 0x8000));
  d[42] = static_cast<uint8_t>(group->rate);
  // The service level takes the top four bits: level 3 is stored as 0x30000000, and
  // multicast_complete shifts it back by 28.
  store_be32(d + 44, (group->sl & 0x0f) << 28);
  d[48] = 0x01;  // scope 0, join state: full member
}

void multicast_complete(ib_device* ibdev, ib_management_interface* mi, ib_mad_request* madx,
                        int rc, ib_mad* mad, ib_address_vector*) {
  auto* membership = static_cast<ib_multicast_membership*>(madx->owner_priv);
  // A failure arrives with a null datagram, so rc is tested before the status is read.
  if (rc == 0 && load_be16(&mad->bytes[IB_MAD_STATUS]) != 0) rc = MCAST_ENOTCONN;
  if (rc == 0) {
    const uint8_t* d = &mad->bytes[IB_SA_DATA];
    ib_address_vector* group = membership->av;
    group->qkey = load_be32(d + 32);
    group->lid = load_be16(d + 36);
    group->rate = d[42] & 0x3f;
    group->sl = load_be32(d + 44) >> 28;
    membership->qp->qkey = group->qkey;
    rc = ib_modify_qp(ibdev, membership->qp);
  }
  ib_mad_request_destroy(ibdev, mi, madx);
  membership->madx = nullptr;
  // Comes last, once the transaction is gone and madx is null, so the callback may leave the group
  // at once. After a failure `attached` is still 1 and a leave is needed to undo the attachment.
  membership->complete(membership, rc);
}

const ib_mad_request_operations multicast_op = {multicast_complete};

}  // namespace

int ib_multicast_join(ib_device* ibdev, ib_queue_pair* qp, ib_multicast_membership* membership,
                      ib_address_vector* av, uint64_t mask,
                      void (*complete)(ib_multicast_membership* membership, int rc)) {
  membership->qp = qp;
  membership->av = av;
  membership->complete = complete;
  int rc = ib_multicast_attach(ibdev, qp, &av->gid);
  if (rc != 0) return rc;
  membership->attached = 1;
  ib_mad mad;
  build_mcmember(ibdev, av, IB_MGMT_METHOD_SET, mask, &mad);
  membership->madx =
      ibdev->gsi ? ib_mad_request_create(ibdev, ibdev->gsi, &mad, nullptr, &multicast_op) : nullptr;
  if (!membership->madx) {
    ib_multicast_detach(ibdev, qp, &av->gid);
    membership->attached = 0;
    return MCAST_ENOMEM;
  }
  membership->madx->owner_priv = membership;
  return 0;
}

void ib_multicast_leave(ib_device* ibdev, ib_queue_pair* qp, ib_multicast_membership* membership) {
  if (!membership->attached) return;
  ib_multicast_detach(ibdev, qp, &membership->av->gid);
  membership->attached = 0;
  // Destroying a pending join stops its timer and unlinks it, so its callback is not run after the
  // leave.
  if (membership->madx) {
    ib_mad_request_destroy(ibdev, ibdev->gsi, membership->madx);
    membership->madx = nullptr;
  }
  if (!ibdev->gsi) return;
  ib_mad mad;
  build_mcmember(ibdev, membership->av, IB_MGMT_METHOD_DELETE, 0, &mad);
  ib_address_vector sa = ib_sa_address(ibdev);
  // Nobody waits for the answer; a lost Delete leaves the group to time out.
  (void)ib_mad_send(ibdev, ibdev->gsi, &mad, &sa);
}

}  // namespace zuvo
