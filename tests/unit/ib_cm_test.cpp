// The communication manager against a CM peer written from the wire
// layouts of ConnectRequest, ConnectReply, ConnectReject, ReadyToUse and
// the disconnect messages.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/process.h"
#include "core/xfer.h"
#include "infiniband/ib_cm.h"
#include "infiniband/ib_cmrc.h"
#include "tests/host/test_sinks.h"
#include "tests/host/ib_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Accepts or rejects connection requests on its GSI queue pair.
struct cm_peer : ib_peer {
  ib_fabric* fabric = nullptr;
  // Travels in bytes 24 to 27 of every reply; the tests expect it back at byte 28 of ReadyToUse
  // and of the disconnect answer.
  uint32_t id = 0x00777700;
  // A 24-bit number, like psn below. Both go out shifted left by 8, so 0x000812 becomes the bytes
  // 00 08 12 00 and the low byte stays free.
  uint32_t qpn = 0x000812;
  uint32_t psn = 0x00abcdef & 0xffffff;
  int reject_reason = 0;  // 0: accept
  bool silent = false;    // requests go unanswered
  // Accepted datagrams in order of arrival, kept even while silent is set. Tests take the request
  // from the front and the latest answer from the back.
  std::vector<ib_bytes> got;
  ib_bytes last_rep;
  uint16_t last_slid = 0;
  // Filters first, records second, answers last: only attribute 0x0010 gets a reply, built in one
  // 256-byte buffer whose common part serves both the accepting and the rejecting form.
  void receive(ib_fabric& f, const ib_wire_packet& pkt) override {
    const ib_bytes& m = pkt.payload;
    // The size is tested before any byte is read, and it covers each fixed offset used below and
    // by the tests.
    if (m.size() != 256 || m[1] != 0x07 || m[2] != 2) return;
    got.push_back(m);
    last_slid = pkt.slid;
    if (be16_at(m, 16) != 0x0010 || silent) return;
    ib_bytes a(256, 0);
    a[0] = 1, a[1] = 0x07, a[2] = 2, a[3] = 0x03;
    // The eight bytes at 8 identify the transaction and go back unchanged. The requester's own id
    // moves from byte 24 to byte 28, since byte 24 now holds the id of the answering side.
    std::copy(m.begin() + 8, m.begin() + 16, a.begin() + 8);
    put_be32(a, 24, id);
    std::copy(m.begin() + 24, m.begin() + 28, a.begin() + 28);
    if (reject_reason) {
      put_be16(a, 16, 0x0012);
      put_be16(a, 34, static_cast<uint16_t>(reject_reason));
      // 108 + 148 = 256, so the private data of a rejection runs to the last byte of the datagram.
      for (int i = 0; i < 148; i++) a[108 + i] = static_cast<uint8_t>(0x40 + i);
    } else {
      put_be16(a, 16, 0x0013);
      put_be32(a, 36, qpn << 8);
      put_be32(a, 44, psn << 8);
      // 60 + 196 = 256 here. Each byte holds its own index, so a test reading data[5] == 5 also
      // proves the starting offset.
      for (int i = 0; i < 196; i++) a[60 + i] = static_cast<uint8_t>(i);
      last_rep = a;
    }
    send(f, a, pkt.slid);
  }
  // Also called directly by tests, to repeat a reply or to start a disconnect without any request
  // having come in.
  void send(ib_fabric& f, const ib_bytes& mad, uint16_t dlid) {
    ib_wire_packet r;
    r.slid = lid;
    r.dlid = dlid;
    r.src_qpn = 1;
    r.dest_qpn = 1;
    r.qkey = 0x80010000;
    r.payload = mad;
    f.send(r, this);
  }
  size_t count(uint16_t attr) const {
    size_t n = 0;
    for (auto& m : got) n += be16_at(m, 16) == attr;
    return n;
  }
};

struct change {
  int rc;
  ib_bytes data;
};
// The callback has no context argument of the test's own, so it finds the running fixture's vector
// here. SetUp() must set it before a connection is created.
std::vector<change>* changes;
// Copies the bytes so a test can look at them after the callback has returned; null data is
// recorded as an empty vector.
void record_change(ib_device*, ib_queue_pair*, ib_cm_connection*, int rc, void* data, size_t len) {
  auto* p = static_cast<uint8_t*>(data);
  changes->push_back({rc, p ? ib_bytes(p, p + len) : ib_bytes()});
}
const ib_cm_connection_operations record_op = {record_change};

io_buffer* no_iob(size_t) { return nullptr; }
const ib_queue_pair_operations no_refill = {no_iob};

class IbCm : public ib_fabric_test {
 protected:
  cm_peer peer;
  std::vector<change> seen;
  ib_completion_queue* cq = nullptr;
  ib_queue_pair* qp = nullptr;
  ib_cm_connection* conn = nullptr;
  const uint8_t service[8] = {0x00, 0x02, 0xc9, 0x00, 0x00, 0x00, 0x5a, 0x5a};
  // The peer joins the fabric and the change log is in place before the port comes up, and the
  // completion queue exists before the queue pair that uses it.
  void SetUp() override {
    ib_fabric_test::SetUp();
    peer.fabric = &fabric;
    peer.lid = 0x40;
    peer.gid = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0xc9, 0x09, 0, 0, 0, 0x40};
    fabric.peers.push_back(&peer);
    changes = &seen;
    open_active();
    ASSERT_EQ(ib_create_cq(ibdev, 4, nullptr, &cq), 0);
    ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_RC, 4, cq, 4, cq, &no_refill, "SRP", &qp), 0);
  }
  // Undoes the setup from the top down: the connection uses the queue pair, which uses the
  // completion queue, which needs the device. A test that destroys its connection itself must null
  // conn.
  void TearDown() override {
    if (conn) ib_cm_connection_destroy(ibdev, qp, conn);
    ib_path_cache_reset_for_test();
    ib_destroy_qp(ibdev, qp);
    ib_destroy_cq(ibdev, cq);
    ib_close(ibdev);
    ib_fabric_test::TearDown();
  }
  // The default 200 bytes of private data are more than a request can hold, so that cutting is
  // exercised. An ASSERT failing in here leaves only this helper, not the calling test.
  void connect(const gid16& to, size_t private_len = 200) {
    ib_gid dgid;
    std::memcpy(dgid.bytes, to.data(), 16);
    std::vector<uint8_t> priv(private_len);
    for (size_t i = 0; i < private_len; i++) priv[i] = static_cast<uint8_t>(0x80 + i);
    conn = ib_cm_connection_create(ibdev, qp, &dgid, service, priv.data(), priv.size(), &record_op);
    ASSERT_NE(conn, nullptr);
    run(5);
  }
};

TEST_F(IbCm, AnAcceptedRequestConnectsTheQueuePairAndAnswersReadyToUse) {
  connect(peer.gid);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rc, 0);
  ASSERT_EQ(seen[0].data.size(), 196u);
  EXPECT_EQ(seen[0].data[5], 5);
  EXPECT_EQ(qp->av.qpn, peer.qpn);
  EXPECT_EQ(qp->av.lid, peer.lid);
  EXPECT_EQ(qp->send.psn, peer.psn);
  ASSERT_EQ(peer.count(0x0010), 1u);
  // This and rtu below refer into peer.got, which may move its elements when it grows, so both are
  // read before the peer is sent anything more.
  const ib_bytes& req = peer.got[0];
  EXPECT_EQ(req[3], 0x03);
  EXPECT_EQ(be32_at(req, 24), conn->local_id);
  EXPECT_EQ(0, std::memcmp(&req[32], service, 8));
  EXPECT_EQ(0, std::memcmp(&req[40], ib_test_guid, 8));
  // The shift binds tighter than the or: the queue pair number fills the upper three bytes and the
  // lowest byte is 1.
  EXPECT_EQ(be32_at(req, 56), static_cast<uint32_t>(qp->qpn << 8 | 1));
  EXPECT_EQ(be32_at(req, 68) >> 8, qp->recv.psn & 0xffffff);
  EXPECT_EQ(req[71], 0xa7);
  EXPECT_EQ(be16_at(req, 76), fabric.lid_at(hca->switch_port));  // as the subnet manager assigned
  // connect() passed only a GID, so this LID can only have come from resolving the path.
  EXPECT_EQ(be16_at(req, 78), peer.lid);
  EXPECT_EQ(0, std::memcmp(&req[96], peer.gid.data(), 16));
  // Private data cut to the 92 bytes that end the datagram.
  EXPECT_EQ(req[164], 0x80);
  // 164 + 91 = 255, the last byte of the datagram, and 0x80 + 91 = 0xdb; the remaining 108 of the
  // 200 bytes are not sent.
  EXPECT_EQ(req[164 + 91], static_cast<uint8_t>(0x80 + 91));
  ASSERT_EQ(peer.count(0x0014), 1u);
  const ib_bytes& rtu = peer.got.back();
  EXPECT_EQ(be32_at(rtu, 24), conn->local_id);
  EXPECT_EQ(be32_at(rtu, 28), peer.id);

  // A repeated reply (our ReadyToUse lost) is answered again, not reported.
  peer.send(fabric, peer.last_rep, ibdev->lid);
  run(2);
  EXPECT_EQ(peer.count(0x0014), 2u);
  EXPECT_EQ(seen.size(), 1u);
}

// The peer puts 148 private bytes in every rejection, whatever the reason, but only reason 28 is
// expected to pass them on; the other rows must report none.
TEST_F(IbCm, RejectsMapToTheirReasons) {
  struct row {
    int reason;
    int32_t rc;
    size_t data;
  } rows[] = {{28, -0x3d1e6083, 148}, {8, -0x2c1e6087, 0}, {10, -0x071e6094, 0}, {5, -0x411e608f, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.reason);
    seen.clear();
    peer.reject_reason = r.reason;
    connect(peer.gid);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rc, r.rc);
    EXPECT_EQ(seen[0].data.size(), r.data);
    if (r.data) EXPECT_EQ(seen[0].data[0], 0x40);
    // The next row connects over the same queue pair, so the old connection goes first. Nulling
    // conn keeps TearDown() from destroying it again.
    ib_cm_connection_destroy(ibdev, qp, conn);
    conn = nullptr;
  }
}

TEST_F(IbCm, DisconnectRequestsAreAnsweredKnownOrNot) {
  connect(peer.gid);
  ASSERT_EQ(seen.size(), 1u);
  // The first pass names the live connection. The second flips some bits of its id to get one that
  // belongs to no connection, and still expects an answer.
  for (uint32_t echoed : {conn->local_id, conn->local_id ^ 0x5a5a}) {
    ib_bytes dreq(256, 0);
    dreq[0] = 1, dreq[1] = 0x07, dreq[2] = 2, dreq[3] = 0x03;
    // Adding the id makes the transaction differ between the passes, so the comparison at byte 12
    // cannot be met by the answer to the earlier request.
    put_be64(dreq, 8, 0xd0d0d0d0d0ull + echoed);
    put_be16(dreq, 16, 0x0015);
    put_be32(dreq, 24, peer.id);
    put_be32(dreq, 28, echoed);
    dreq[36] = 0x99;
    size_t dreps = peer.count(0x0016);
    peer.send(fabric, dreq, ibdev->lid);
    run(2);
    ASSERT_EQ(peer.count(0x0016), dreps + 1);
    const ib_bytes& drep = peer.got.back();
    // The ids swap places: what the request carried at byte 28 returns at byte 24, even when no
    // connection owns it.
    EXPECT_EQ(be32_at(drep, 24), echoed);
    EXPECT_EQ(be32_at(drep, 28), peer.id);
    EXPECT_EQ(be32_at(drep, 12), be32_at(dreq, 12));
  }
  // Only the matching one reached the owner.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].rc, -0x381e6093);
  // The private data starts at byte 36, and 256 - 36 = 220.
  ASSERT_EQ(seen[1].data.size(), 220u);
  EXPECT_EQ(seen[1].data[0], 0x99);
}

TEST_F(IbCm, AnUnresolvablePathReportsOnceAndSendsNoRequest) {
  gid16 nowhere = peer.gid;
  // Changes the last byte from 0x40 to 0x41, a GID the peer does not answer to.
  nowhere[15] = 0x41;
  connect(nowhere);
  // With the five rounds in connect() this makes 25, enough to show that the failure is reported
  // and then not repeated.
  run(20);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rc, -0x281c6090);
  EXPECT_EQ(peer.count(0x0010), 0u);
}

// ---- the reliable-connection channel ----------------------------------------

class IbCmrc : public IbCm {
 protected:
  buffer_sink sink;
  void open_channel() {
    ib_gid dgid;
    std::memcpy(dgid.bytes, peer.gid.data(), 16);
    ASSERT_EQ(ib_cmrc_open(&sink.xfer, ibdev, &dgid, service, "SRP"), 0);
  }
  int send(const std::string& msg) {
    return data_transfer_deliver_raw(&sink.xfer, msg.data(), msg.size());
  }
  // The channel puts off its teardown to the scheduler, so its effect on the device can be checked
  // only after these steps.
  void drain() {
    for (int i = 0; i < 8; i++) scheduler_step();
  }
  // The channel must let go of its queues and its hold on the device before the base fixture
  // closes that device.
  void TearDown() override {
    drain();
    process_reset_for_test();
    IbCm::TearDown();
  }
};

TEST_F(IbCmrc, TheFirstMessageRidesInTheRequestAndTheReplyComesBackFirst) {
  uint32_t opens = ibdev->open_count;
  open_channel();
  EXPECT_EQ(ibdev->open_count, opens + 1);
  // The window is still closed, yet the next line may send: one message is taken early, to travel
  // inside the request.
  EXPECT_EQ(data_transfer_window(&sink.xfer), 0u);
  ASSERT_EQ(send("login"), 0);
  run(5);
  ASSERT_EQ(peer.count(0x0010), 1u);
  EXPECT_EQ(std::string(peer.got[0].begin() + 164, peer.got[0].begin() + 169), "login");
  ASSERT_EQ(sink.buffer.len, 196u);  // the reply's private data, delivered upwards
  EXPECT_GE(sink.window_changes, 1);
  EXPECT_EQ(data_transfer_window(&sink.xfer), 2048u);
  // Later messages are sends on the queue pair, to the peer's QPN.
  size_t sent = hca->sent.size();
  ASSERT_EQ(send("read"), 0);
  ASSERT_EQ(hca->sent.size(), sent + 1);
  EXPECT_EQ(hca->sent.back().dest_qpn, peer.qpn);
  EXPECT_EQ(std::string(hca->sent.back().payload.begin(), hca->sent.back().payload.end()), "read");
  // A message received on the queue pair goes up as it is.
  ib_queue_pair* rc_qp = nullptr;
  // There is no break, so the last match in list order is kept; the fixture's own queue pair has
  // the same type and name.
  list_for_each_entry(q, &ibdev->qps, ib_queue_pair, list)
    if (q->type == IB_QPT_RC && std::string(q->name) == "SRP") rc_qp = q;
  ASSERT_NE(rc_qp, nullptr);
  run(1);  // the receive ring fills at the first poll
  ib_wire_packet in;
  in.payload = {'o', 'k'};
  hca->deliver(rc_qp->qpn, in);
  run(1);
  // 196 bytes from the reply plus the 2 of "ok".
  EXPECT_EQ(sink.buffer.len, 198u);
  // Closing twice tears down once, and the device is let go.
  interface_close(&sink.xfer, 0);
  drain();
  EXPECT_EQ(ibdev->open_count, opens);
}

// With the request unanswered the connection stays pending, and its one place for early data is
// taken by "login". The second send returns the same code that the sink is closed with.
TEST_F(IbCmrc, ASecondMessageBeforeTheReplyClosesWithEio) {
  peer.silent = true;
  open_channel();
  ASSERT_EQ(send("login"), 0);
  run(3);
  EXPECT_EQ(send("again"), -0x1d216098);
  EXPECT_EQ(sink.closes, 1);
  EXPECT_EQ(sink.status, -0x1d216098);
}

TEST_F(IbCmrc, ARejectionHandsItsPrivateDataUpThenCloses) {
  peer.reject_reason = 28;
  open_channel();
  ASSERT_EQ(send("login"), 0);
  run(5);
  EXPECT_EQ(sink.buffer.len, 148u);
  EXPECT_EQ(sink.closes, 1);
  EXPECT_EQ(sink.status, -0x3d1e6083);
}

// A remote disconnect and a failed receive in the same poll close the
// channel twice before its teardown runs: the upper layer sees one close,
// and the queues and the device are let go once.
TEST_F(IbCmrc, ClosingTwiceBeforeTheTeardownRunsTearsDownOnce) {
  // The fixture already holds the device open, so the count is compared with this starting value,
  // not with zero.
  uint32_t opens = ibdev->open_count;
  open_channel();
  ASSERT_EQ(send("login"), 0);
  run(5);
  ASSERT_EQ(data_transfer_window(&sink.xfer), 2048u);
  // Skips the fixture's queue pair by address because the names are equal. Returning null later on
  // is the proof that the channel's queue pair is gone.
  auto channel_qp = [&]() -> ib_queue_pair* {
    list_for_each_entry(q, &ibdev->qps, ib_queue_pair, list)
      if (q->type == IB_QPT_RC && q != qp) return q;  // not the fixture's own
    return nullptr;
  };
  ib_queue_pair* rc_qp = channel_qp();
  ASSERT_NE(rc_qp, nullptr);
  ib_bytes dreq(256, 0);
  dreq[0] = 1, dreq[1] = 0x07, dreq[2] = 2, dreq[3] = 0x03;
  put_be16(dreq, 16, 0x0015);
  put_be32(dreq, 24, peer.id);
  // conn is null in this test, so the id is read from the request the peer recorded.
  put_be32(dreq, 28, be32_at(peer.got[0], 24));  // the channel's communication id
  peer.send(fabric, dreq, ibdev->lid);
  ib_wire_packet big;
  big.payload.assign(4096, 0);  // larger than any receive buffer: an error completion
  hca->deliver(rc_qp->qpn, big);
  run(1);
  EXPECT_EQ(hca->oversized_drops, 1);
  EXPECT_EQ(peer.count(0x0016), 1u);  // the disconnect was answered
  EXPECT_EQ(sink.closes, 1);
  // Either event may close the channel first, so only the sign of the status is checked.
  EXPECT_LT(sink.status, 0);
  drain();
  EXPECT_EQ(ibdev->open_count, opens);
  EXPECT_EQ(channel_qp(), nullptr);
  // More polls and scheduler steps give a second teardown the chance to show itself as another
  // close or a count that is too low.
  run(3);
  drain();
  EXPECT_EQ(sink.closes, 1);
  EXPECT_EQ(ibdev->open_count, opens);
}

// The request is sent only with the first message, so here the peer sees nothing, but the hold on
// the device must still be released.
TEST_F(IbCmrc, ClosedBeforeAnyMessageTearsDownWithoutAConnection) {
  uint32_t opens = ibdev->open_count;
  open_channel();
  interface_close(&sink.xfer, 0);
  drain();
  EXPECT_EQ(ibdev->open_count, opens);
  EXPECT_EQ(peer.count(0x0010), 0u);
}

}  // namespace
