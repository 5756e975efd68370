// Path records and multicast membership against the software subnet
// administrator.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "core/errors.h"
#include "infiniband/ib_mcast.h"
#include "infiniband/ib_pathrec.h"
#include "tests/host/ib_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// A node the subnet administrator knows, somewhere on the fabric.
struct quiet_peer : ib_peer {
  std::vector<ib_wire_packet> got;
  void receive(ib_fabric&, const ib_wire_packet& pkt) override { got.push_back(pkt); }
};

// Fixture with an active port and two peers that the administrator can look up. The local peer has
// the subnet prefix fe80::, the remote one a different prefix, and that difference decides whether
// a resolved path keeps its global route header. Path answers carry the service level and rate set
// here.
class IbSa : public ib_fabric_test {
 protected:
  quiet_peer local, remote;
  void SetUp() override {
    ib_fabric_test::SetUp();
    local.lid = 0x20;
    local.gid = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0xc9, 0, 0, 0, 0, 0x20};
    remote.lid = 0x30;
    remote.gid = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0x07, 0x00, 0x02, 0xc9, 0, 0, 0, 0, 0x30};
    // The fabric keeps pointers, so the peers are members of the fixture and not locals of SetUp.
    fabric.peers.push_back(&local);
    fabric.peers.push_back(&remote);
    sm.path_sl = 2;
    sm.path_rate = 6;
    open_active();
  }
  void TearDown() override {
    // Emptied while the device is still open, so that no path or pending query of this test is
    // left for the next one.
    ib_path_cache_reset_for_test();
    ib_close(ibdev);
    ib_fabric_test::TearDown();
  }
  // An address with only the GID filled in, which is where path resolution starts; LID, service
  // level and rate stay 0 until an answer supplies them.
  static ib_address_vector to(const gid16& gid) {
    ib_address_vector av{};
    av.gid_present = 1;
    std::memcpy(av.gid.bytes, gid.data(), 16);
    return av;
  }
};

TEST_F(IbSa, OneQueryPerDestinationAndTheAnswerComesFromTheCache) {
  ib_address_vector av = to(local.gid);
  int queries = sm.sa_queries;
  // The first call starts the query and reports that the path is not known yet. The second finds
  // that query pending and must not start another.
  EXPECT_EQ(ib_path_resolve(ibdev, &av), -0x2d1c608e);
  EXPECT_EQ(ib_path_resolve(ibdev, &av), -0x2d1c608e);
  run(3);
  EXPECT_EQ(sm.sa_queries - queries, 1);
  ASSERT_EQ(ib_path_resolve(ibdev, &av), 0);
  EXPECT_EQ(av.lid, 0x20u);
  EXPECT_EQ(av.sl, 2u);
  EXPECT_EQ(av.rate, 6u);
  EXPECT_EQ(av.gid_present, 0u);  // same subnet: no global route header
  // The query the SA saw asked for this destination from this port.
  const ib_bytes& q = sm.received.back();
  EXPECT_EQ(q[1], 0x03);
  EXPECT_EQ(q[2], 2);
  EXPECT_EQ(be16_at(q, 16), 0x0035);
  // The lower half of the component mask: bits 2 and 3 select destination and source GID, the two
  // fields compared below.
  EXPECT_EQ(be32_at(q, 48 + 4), 0x0cu);
  EXPECT_EQ(0, std::memcmp(&q[56 + 8], local.gid.data(), 16));
  EXPECT_EQ(0, std::memcmp(&q[56 + 24], ibdev->gid.bytes, 16));

  ib_address_vector far = to(remote.gid);
  EXPECT_EQ(ib_path_resolve(ibdev, &far), -0x2d1c608e);
  run(3);
  ASSERT_EQ(ib_path_resolve(ibdev, &far), 0);
  EXPECT_EQ(far.lid, 0x30u);
  EXPECT_EQ(far.gid_present, 1u);  // another subnet keeps it
}

// The subnet manager routes, answers path records and sweeps from what it
// assigned and what arrives on the wire: a port whose own record of its
// LID, GID or state went wrong is not followed by the fabric.
TEST_F(IbSa, TheFabricFollowsWhatTheSubnetManagerAssignedNotThePortsRecord) {
  uint16_t lid = fabric.lid_at(hca->switch_port);
  ASSERT_NE(lid, 0);
  ASSERT_EQ(ibdev->lid, lid);
  gid16 port_gid = hca->gid;  // the prefix the subnet manager set and the port GUID
  ibdev->lid = 0x77;
  // One flipped bit makes a GID that no port on the fabric has.
  ibdev->gid.bytes[15] ^= 0x40;
  ibdev->port_state = IB_PORT_STATE_INIT;
  gid16 recorded;
  std::memcpy(recorded.data(), ibdev->gid.bytes, 16);

  // Path records: the port's true GID has its assigned LID; the recorded one is unknown.
  static int seen_rc;
  // The handler is a plain function pointer, so its lambda cannot capture; results pass through
  // statics that are reset before each query.
  static uint32_t seen_lid;
  static const ib_path_record_operations op = {
      [](ib_device* d, ib_path_record_query* q, int rc, ib_address_vector* av) {
        seen_rc = rc;
        seen_lid = av ? av->lid : 0;
        // The handler owns the finished query and has to destroy it.
        ib_path_record_query_destroy(d, q);
      }};
  for (auto [gid, rc, want_lid] : {std::tuple{port_gid, 0, uint32_t{lid}},
                                   std::tuple{recorded, -0x281c6090, 0u}}) {
    ib_address_vector av = to(gid);
    seen_rc = 1;
    seen_lid = 0;
    ASSERT_NE(ib_path_record_query_create(ibdev, &av, &op), nullptr);
    run(3);
    EXPECT_EQ(seen_rc, rc);
    if (rc == 0) EXPECT_EQ(seen_lid, want_lid);
  }
  // Routing: by the assigned LID, not the recorded one.
  ib_wire_packet pkt;
  pkt.slid = local.lid;
  pkt.dest_qpn = 1;
  // Emptied so that the inbox shows only what the two sends below put there.
  hca->inbox.clear();
  pkt.dlid = 0x77;
  fabric.send(pkt, &local);
  EXPECT_TRUE(hca->inbox.empty());
  pkt.dlid = lid;
  fabric.send(pkt, &local);
  EXPECT_EQ(hca->inbox.size(), 1u);
  hca->inbox.clear();
  // The sweep: the link stayed up, so the port is not set up again.
  size_t smps = sm.received.size();
  run(5);
  EXPECT_EQ(sm.nodes[hca->switch_port].stage, 4);
  EXPECT_EQ(fabric.lid_at(hca->switch_port), lid);
  // Whatever arrived during the run is class 0x03, subnet administration. Setting the port up
  // again would have brought subnet-management classes, 0x01 or 0x81.
  for (size_t i = smps; i < sm.received.size(); i++) EXPECT_EQ(sm.received[i][1], 0x03);
  // The record is put right again before TearDown closes the device.
  ibdev->lid = lid;
  std::memcpy(ibdev->gid.bytes, port_gid.data(), 16);
}

TEST_F(IbSa, AnUnknownDestinationIsUnreachableAndForgotten) {
  static int seen_rc;
  static const ib_path_record_operations op = {
      [](ib_device* d, ib_path_record_query* q, int rc, ib_address_vector*) {
        seen_rc = rc;
        ib_path_record_query_destroy(d, q);
      }};
  gid16 nowhere = local.gid;
  // The prefix of a known peer with a GUID that nobody has.
  nowhere[15] = 0x99;
  ib_address_vector av = to(nowhere);
  seen_rc = 1;
  ASSERT_NE(ib_path_record_query_create(ibdev, &av, &op), nullptr);
  run(3);
  EXPECT_EQ(seen_rc, -0x281c6090);

  int queries = sm.sa_queries;
  EXPECT_EQ(ib_path_resolve(ibdev, &av), -0x2d1c608e);
  run(3);
  // The refusal removed the cache entry, so this call starts a second query. Had the entry been
  // kept, the count below would be 1.
  EXPECT_EQ(ib_path_resolve(ibdev, &av), -0x2d1c608e);  // a fresh query
  run(3);
  EXPECT_EQ(sm.sa_queries - queries, 2);
}

TEST_F(IbSa, ASilentAdministratorTimesOutAndAFifthDestinationEvictsTheFirst) {
  sm.answer_sa = false;
  static int seen_rc;
  static const ib_path_record_operations op = {
      [](ib_device* d, ib_path_record_query* q, int rc, ib_address_vector*) {
        seen_rc = rc;
        ib_path_record_query_destroy(d, q);
      }};
  ib_address_vector av = to(local.gid);
  seen_rc = 1;
  ASSERT_NE(ib_path_record_query_create(ibdev, &av, &op), nullptr);
  run(20000);  // bounded: six transmissions and the last wait
  EXPECT_EQ(seen_rc, -0x4c206092);

  gid16 g = local.gid;
  // The destinations end in 0x40 to 0x44, one more than the cache holds.
  for (uint8_t i = 0; i < 5; i++) {
    g[15] = static_cast<uint8_t>(0x40 + i);
    ib_address_vector dest = to(g);
    EXPECT_EQ(ib_path_resolve(ibdev, &dest), -0x2d1c608e);
  }
  run(1);
  // Four queries outstanding: the first destination's was cancelled.
  size_t outstanding = 0;
  // The query made directly above is no longer listed, because its handler destroyed it on the
  // timeout. Only those started by ib_path_resolve() are counted.
  list_for_each_entry(r, &ibdev->gsi->requests, ib_mad_request, list) outstanding++;
  EXPECT_EQ(outstanding, 4u);
  int queries = sm.sa_queries;
  g[15] = 0x40;
  ib_address_vector first = to(g);
  EXPECT_EQ(ib_path_resolve(ibdev, &first), -0x2d1c608e);
  run(1);
  // The four other queries are waiting too, but this run is far shorter than the first
  // retransmission wait of 256 ticks, so the one new packet is for the evicted destination.
  EXPECT_EQ(sm.sa_queries - queries, 1);  // asked again
}

// ---- multicast ------------------------------------------------------------------

struct join_result {
  int calls = 0;
  int rc = 1;
};
// join_done() gets no private pointer, so it finds its result here. SetUp points this at the
// running fixture's member, and it is valid only while that fixture lives.
join_result* current_join;
void join_done(ib_multicast_membership*, int rc) {
  current_join->calls++;
  current_join->rc = rc;
}
// Real buffers this time, because one test receives a datagram on this queue pair.
io_buffer* alloc_iob(size_t len) { return io_buffer_alloc(len); }
const ib_queue_pair_operations refill = {alloc_iob};

class IbMcast : public IbSa {
 protected:
  ib_completion_queue* cq = nullptr;
  ib_queue_pair* qp = nullptr;
  ib_multicast_membership membership{};
  ib_address_vector group{};
  join_result result;
  void SetUp() override {
    IbSa::SetUp();
    current_join = &result;
    ASSERT_EQ(ib_create_cq(ibdev, 8, nullptr, &cq), 0);
    ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_UD, 4, cq, 4, cq, &refill, "ud", &qp), 0);
    group.gid = {{0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}};
    // Zero before the join, so the key found afterwards must come from the administrator's answer.
    group.qkey = 0;
    group.sl = 0;
  }
  void TearDown() override {
    // Runs even when the test has left the group already, and so relies on a leave without a join
    // doing nothing. It has to come before the queue pair is destroyed.
    ib_multicast_leave(ibdev, qp, &membership);
    ib_destroy_qp(ibdev, qp);
    ib_destroy_cq(ibdev, cq);
    IbSa::TearDown();
  }
  // Counts the Delete requests (method 0x15) for the multicast member record, attribute 0x0038,
  // that reached the administrator, answered or not.
  size_t deletes_seen() const {
    size_t n = 0;
    for (auto& m : sm.received)
      if (m[1] == 0x03 && m[3] == 0x15 && be16_at(m, 16) == 0x0038) n++;
    return n;
  }
};

TEST_F(IbMcast, AJoinAttachesAtOnceAndTakesTheGroupsKeyAndLid) {
  ASSERT_EQ(ib_multicast_join(ibdev, qp, &membership, &group, IB_SA_MCMEMBER_REC_QKEY, join_done), 0);
  // No answer has arrived yet. Attaching first means that group traffic arriving ahead of the
  // answer already finds its queue pair.
  EXPECT_EQ(ib_find_qp_by_mgid(ibdev, &group.gid), qp);
  EXPECT_EQ(membership.attached, 1u);
  run(3);
  ASSERT_EQ(result.calls, 1);
  EXPECT_EQ(result.rc, 0);
  EXPECT_EQ(group.qkey, 0x0b1bu);
  EXPECT_EQ(group.lid, 0xc001u);
  // The queue pair takes the group's key as well, and the peer's datagram below carries it.
  EXPECT_EQ(qp->qkey, 0x0b1bu);
  // Null again, as the join's transaction is finished.
  EXPECT_EQ(membership.madx, nullptr);
  const ib_bytes& set = sm.received.back();
  EXPECT_EQ(set[3], 0x02);
  // Bits 0 to 2 select group GID, port GID and Q_Key, and bit 16 the join state. The Q_Key bit is
  // there because the join asked for it.
  EXPECT_EQ(be32_at(set, 48 + 4), 0x00010007u);
  EXPECT_EQ(be16_at(set, 56 + 40), 0xffff);  // full-member P_Key
  // The low four bits are the join state; 1 is a full member.
  EXPECT_EQ(set[56 + 48], 0x01);
  ASSERT_EQ(sm.groups.size(), 1u);
  EXPECT_EQ(sm.groups.begin()->second.members.size(), 1u);

  // A peer's datagram to the group reaches the attached queue pair.
  ib_wire_packet pkt;
  pkt.slid = 0x20;
  pkt.dlid = 0xc001;
  pkt.grh = true;
  std::memcpy(pkt.dgid.data(), group.gid.bytes, 16);
  pkt.dest_qpn = 0xffffff;
  pkt.qkey = 0x0b1b;
  pkt.payload = {1, 2, 3};
  run(1);  // the ring refills
  size_t before = qp->recv.fill;
  fabric.send(pkt, &local);
  // The packet stays in the adapter's inbox until the device next runs.
  EXPECT_EQ(hca->inbox.size(), 1u);
  run(1);
  EXPECT_TRUE(hca->inbox.empty());
  EXPECT_EQ(qp->recv.fill, before);  // consumed and refilled

  ib_multicast_leave(ibdev, qp, &membership);
  EXPECT_EQ(ib_find_qp_by_mgid(ibdev, &group.gid), nullptr);
  // The leave detaches at once, but its Delete reaches the administrator only when the device
  // runs.
  run(2);
  EXPECT_EQ(deletes_seen(), 1u);
  // The group itself remains; only its member is gone.
  EXPECT_TRUE(sm.groups.begin()->second.members.empty());
}

TEST_F(IbMcast, ARefusedJoinIsNotConnectedAndStaysAttachedUntilTheLeave) {
  sm.refuse_joins = true;
  ASSERT_EQ(ib_multicast_join(ibdev, qp, &membership, &group, 0, join_done), 0);
  run(3);
  ASSERT_EQ(result.calls, 1);
  EXPECT_EQ(result.rc, -0x381d6093);
  EXPECT_EQ(ib_find_qp_by_mgid(ibdev, &group.gid), qp);
  // A refused join still has to be left, since the queue pair would otherwise stay attached to the
  // group.
  ib_multicast_leave(ibdev, qp, &membership);
  EXPECT_EQ(ib_find_qp_by_mgid(ibdev, &group.gid), nullptr);
}

TEST_F(IbMcast, LeavingWithoutAJoinSendsNothingAndLeavingAPendingJoinCancelsIt) {
  size_t sent = hca->sent.size();
  ib_multicast_leave(ibdev, qp, &membership);
  EXPECT_EQ(hca->sent.size(), sent);

  sm.answer_sa = false;
  ASSERT_EQ(ib_multicast_join(ibdev, qp, &membership, &group, 0, join_done), 0);
  run(3);
  ib_multicast_leave(ibdev, qp, &membership);
  EXPECT_EQ(membership.madx, nullptr);
  // Long enough for a surviving join to use up its retransmissions and report a timeout through
  // join_done().
  run(20000);
  EXPECT_EQ(result.calls, 0);  // cancelled without completing
  // The leave sends its Delete although the join was never answered. With no answer to that
  // either, it is still seen just once in this long run, so it is not retransmitted.
  EXPECT_EQ(deletes_seen(), 1u);
}

}  // namespace
