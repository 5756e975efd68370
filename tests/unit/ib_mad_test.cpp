// Management interfaces and the subnet management agent: what is answered,
// what is dropped, transactions and their retransmission.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "infiniband/ib_mi.h"
#include "tests/host/ib_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Hand-built management datagrams are delivered to an opened port, and the answers, the port state
// they change and the course of transactions are checked. The fixture silences the simulated
// manager's subnet-management answers, so the tests send their own requests through ask(), which
// delivers one packet, lets the device run and returns the payloads it sent. The transaction tests
// go the other way: they create a request on ibdev->gsi, and record_and_destroy() stores the
// result in an outcome found through owner_priv. The device has to be open when a test ends,
// because TearDown closes it.
class IbMad : public ib_fabric_test {
 protected:
  void SetUp() override {
    ib_fabric_test::SetUp();
    sm.answer_smp = false;  // these tests play the subnet manager themselves
    ASSERT_EQ(ib_open(ibdev), 0);
    run(1);
    // Clearing comes after the run, so packets sent while opening are not counted in a test.
    hca->sent.clear();
  }
  void TearDown() override {
    ib_close(ibdev);
    ib_fabric_test::TearDown();
  }
  // Gives the port LID 2 as a subnet manager's PortInfo Set would: the
  // adapter's port and the switch's forwarding table as well as the agent's
  // record of it.
  void assign_lid() {
    ibdev->lid = 2;
    ibdev->sm_lid = 1;
    hca->lid = 2;
    fabric.forwarding[2] = hca->switch_port;
  }
  // A subnet-management request from LID 1 as the wire carries it.
  static ib_bytes smp(uint8_t cls, uint8_t method, uint16_t attr, uint32_t mod = 0) {
    ib_bytes m(256, 0);
    m[0] = 1;
    m[1] = cls;
    m[2] = 1;
    m[3] = method;
    // The upper half, 0x11223344, is what a test looks for at byte 8 of the answer.
    put_be64(m, 8, 0x1122334455667788ull);
    put_be16(m, 16, attr);
    put_be32(m, 20, mod);
    return m;
  }
  // Hands the datagram to queue pair 0 and returns what the agent sent back.
  std::vector<ib_bytes> ask(const ib_bytes& mad, uint16_t slid = 1) {
    ib_wire_packet pkt;
    pkt.slid = slid;
    // A request from the permissive LID is addressed to it as well, as directed-route packets are
    // before LIDs are assigned. Others go to the port's LID of the moment, which an earlier
    // PortInfo Set may have changed.
    pkt.dlid = slid == IB_PERMISSIVE_LID ? IB_PERMISSIVE_LID : ibdev->lid;
    pkt.payload = mad;
    // Only packets caused by this datagram are returned. They stay in hca->sent, where a test can
    // still check their addresses.
    hca->sent.clear();
    hca->deliver(0, pkt);
    run(2);
    std::vector<ib_bytes> out;
    for (auto& p : hca->sent) out.push_back(p.payload);
    return out;
  }
};

TEST_F(IbMad, WrongLengthsVersionsAndAttributesAreDroppedUnanswered) {
  ib_bytes good = smp(0x01, 0x01, 0x0011);
  // The template itself is answered, so the rows made from it by one change are dropped for that
  // change.
  ASSERT_EQ(ask(good).size(), 1u);
  ib_bytes short_mad(good.begin(), good.end() - 1);
  ib_bytes long_mad = good;
  long_mad.push_back(0);
  ib_bytes v2 = good;
  v2[0] = 2;
  ib_bytes class_v2 = good;
  class_v2[2] = 2;
  struct row {
    const char* what;
    ib_bytes mad;
  } rows[] = {
      {"255 bytes", short_mad},
      {"257 bytes", long_mad},
      {"base version 2", v2},
      {"class version 2", class_v2},
      {"unknown attribute", smp(0x01, 0x01, 0x0017)},
      {"SA class nobody serves", smp(0x03, 0x01, 0x0035)},
      // Answers are never answered: two agents (or a port whose LID was
      // set to the sender's) would echo each other for ever.
      {"NodeInfo GetResp", smp(0x01, 0x81, 0x0011)},
      {"PortInfo GetResp", smp(0x01, 0x81, 0x0015, 1)},
      {"directed-route GetResp", smp(0x81, 0x81, 0x0011)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(ask(r.mad).empty());
  }
  // The interface still answers afterwards, its receive ring refilled.
  EXPECT_EQ(ask(good).size(), 1u);
  // Eleven datagrams have come in by now, nine of them dropped. A drop that kept its receive
  // buffer would leave fill below num_wqes.
  EXPECT_EQ(ibdev->smi->qp->recv.fill, ibdev->smi->qp->recv.num_wqes);
}

TEST_F(IbMad, NodeAndGuidInfoDescribeThePort) {
  auto answers = ask(smp(0x01, 0x01, 0x0011));
  ASSERT_EQ(answers.size(), 1u);
  const ib_bytes& a = answers[0];
  EXPECT_EQ(a[3], 0x81);
  EXPECT_EQ(be32_at(a, 8), 0x11223344u);  // transaction identifier kept
  // Attribute data starts at byte 64 of the datagram; offsets added to d count from there.
  const size_t d = 64;
  EXPECT_EQ(a[d + 2], 1);  // channel adapter
  EXPECT_EQ(a[d + 3], 1);  // ports
  EXPECT_EQ(0, std::memcmp(&a[d + 12], ib_test_guid, 8));
  // The port GUID is the lower half of the port's GID.
  EXPECT_EQ(0, std::memcmp(&a[d + 20], &ibdev->gid.bytes[8], 8));
  // One partition key, and below it the number of the port that answered.
  EXPECT_EQ(be16_at(a, d + 28), 1);
  EXPECT_EQ(a[d + 36], 1);
  // The answer went back to the requester's queue pair 0 on lane 15's QP.
  EXPECT_EQ(hca->sent[0].dlid, 1);
  EXPECT_EQ(hca->sent[0].dest_qpn, 0u);
  EXPECT_EQ(hca->sent[0].src_qpn, 0u);

  answers = ask(smp(0x01, 0x01, 0x0014));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(0, std::memcmp(&answers[0][d], &ibdev->gid.bytes[8], 8));
}

TEST_F(IbMad, NodeDescriptionNamesHostGuidAndBusDevice) {
  auto answers = ask(smp(0x01, 0x01, 0x0010));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answers[0][64])),
            "Zuvo 00:02:c9:03:00:12:34:50 (0000:01:00.0)");
  // The name appears in the next answer without the device being reopened.
  ASSERT_EQ(setting_store(nullptr, &hostname_setting, "node7", 5), 0);
  answers = ask(smp(0x01, 0x01, 0x0010));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answers[0][64])),
            "Zuvo node7 00:02:c9:03:00:12:34:50 (0000:01:00.0)");
}

TEST_F(IbMad, DirectedRouteAnswersCarryDirectionAndReturnPortUpToHop63) {
  ib_bytes req = smp(0x81, 0x01, 0x0011);
  // Byte 6 is the hop pointer and byte 7 the hop count.
  req[6] = 1;
  req[7] = 1;
  auto answers = ask(req, IB_PERMISSIVE_LID);
  ASSERT_EQ(answers.size(), 1u);
  // The top bit of the status field is the direction bit, set on the way back.
  EXPECT_EQ(be16_at(answers[0], 4) & 0x8000, 0x8000);
  // The return path starts at byte 192, and the hop pointer, here 1, selects the entry that
  // receives the port number.
  EXPECT_EQ(answers[0][192 + 1], 1);
  // The return path has 64 entries. Hop 63 writes byte 192 + 63 = 255, the last of the datagram;
  // hop 64 would write past its end, so such a request must be dropped.
  for (uint8_t hop : {63, 64, 255}) {
    SCOPED_TRACE(hop);
    req[6] = hop;
    EXPECT_EQ(ask(req, IB_PERMISSIVE_LID).size(), hop <= 63 ? 1u : 0u);
  }
}

TEST_F(IbMad, PortInfoSetTakesOverTheFieldsAndReportsARefusal) {
  ib_bytes set = smp(0x01, 0x02, 0x0015, 1);
  const size_t d = 64;
  set[d + 8] = 0xfe;
  set[d + 9] = 0x80;
  put_be16(set, d + 16, 0x0033);
  put_be16(set, d + 18, 0x0001);
  set[d + 29] = 0;     // link width enabled: keep
  set[d + 32] = 0x03;  // port state: armed
  set[d + 35] = 0x00;  // speed enabled: keep
  set[d + 36] = 0x07;  // SM SL
  auto answers = ask(set);
  ASSERT_EQ(answers.size(), 1u);
  const ib_bytes& a = answers[0];
  EXPECT_EQ(a[3], 0x81);
  EXPECT_EQ(be16_at(a, 4), 0);
  EXPECT_EQ(ibdev->lid, 0x33);
  EXPECT_EQ(ibdev->sm_sl, 7);
  // The zeros in the Set left the enabled width and speed as they were.
  EXPECT_EQ(ibdev->link_width_enabled, 0x03);
  EXPECT_EQ(ibdev->link_speed_enabled, 0x1);
  EXPECT_EQ(ibdev->port_state, IB_PORT_STATE_ARMED);
  EXPECT_EQ(be16_at(a, d + 16), 0x33);
  EXPECT_EQ(a[d + 28], 1);
  EXPECT_EQ(a[d + 32] & 0x0f, 3);
  // The low four bits are the SM SL 7 just set; the upper four are the neighbour MTU code, 4.
  EXPECT_EQ(a[d + 36], 0x47);
  EXPECT_EQ(a[d + 41], 0x04);

  set[d + 32] = 0x04;
  ASSERT_EQ(ask(set).size(), 1u);
  // A separate Get shows that the port kept the new state, which an echo of the Set could not
  // prove.
  answers = ask(smp(0x01, 0x01, 0x0015, 1));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][d + 32] & 0x0f, 4);

  // The adapter refuses: the status says so, the values stay taken over.
  hca->refuse_port_info = true;
  put_be16(set, d + 16, 0x0044);
  answers = ask(set);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(be16_at(answers[0], 4), 0x0003);
  EXPECT_EQ(ibdev->lid, 0x44);
}

TEST_F(IbMad, PkeySetWithoutAdapterSupportChangesThePkeyAndSaysSo) {
  ib_bytes set = smp(0x01, 0x02, 0x0016);
  put_be16(set, 64, 0x8123);
  auto answers = ask(set);
  ASSERT_EQ(answers.size(), 1u);
  // The status is nonzero although the key did change, so a requester cannot read this status as
  // "nothing happened".
  EXPECT_EQ(be16_at(answers[0], 4), 0x0003);
  EXPECT_EQ(be16_at(answers[0], 64), 0x8123);
  EXPECT_EQ(ibdev->pkey, 0x8123);
}

// ---- transactions -------------------------------------------------------------

struct outcome {
  int calls = 0;
  // Starts at 1, so a 0 can only have been written by the callback.
  int rc = 1;
  ib_bytes answer;
};
// Completion handler of the transaction tests. It copies the answer first, since it then destroys
// the request; a test must not touch req after this has run. Without a datagram, answer stays
// empty.
void record_and_destroy(ib_device* ibdev, ib_management_interface* mi, ib_mad_request* req,
                        int rc, ib_mad* mad, ib_address_vector*) {
  auto* o = static_cast<outcome*>(req->owner_priv);
  o->calls++;
  o->rc = rc;
  if (mad) o->answer.assign(mad->bytes, mad->bytes + 256);
  ib_mad_request_destroy(ibdev, mi, req);
}
const ib_mad_request_operations record_op = {record_and_destroy};

// A Get for the path-record attribute 0x0035 of the subnet administration class, whose class
// version is 2. Bytes 8 to 15 stay zero here; the transaction identifier is found there on the
// wire.
ib_mad path_query() {
  ib_mad mad{};
  mad.bytes[1] = 0x03;
  mad.bytes[2] = 2;
  mad.bytes[3] = 0x01;
  mad.bytes[17] = 0x35;
  return mad;
}

TEST_F(IbMad, TransactionsGetTheirIdentifierAndCompleteOnTheAnswer) {
  assign_lid();
  outcome o;
  ib_mad mad = path_query();
  // No address vector is given, so the destination checked below, queue pair 1 with the well-known
  // Q_Key 0x80010000, comes from the request code.
  ib_mad_request* req = ib_mad_request_create(ibdev, ibdev->gsi, &mad, nullptr, &record_op);
  ASSERT_NE(req, nullptr);
  // This has to be set before the device runs, because the callback reads it.
  req->owner_priv = &o;
  run(3);
  ASSERT_EQ(o.calls, 1);
  EXPECT_EQ(o.rc, 0);
  ASSERT_EQ(hca->sent.size(), 1u);
  const ib_bytes& q = hca->sent[0].payload;
  EXPECT_EQ(std::string(q.begin() + 8, q.begin() + 12), "Zuvo");
  EXPECT_EQ(be32_at(q, 12), 1u);
  EXPECT_EQ(hca->sent[0].dest_qpn, 1u);
  EXPECT_EQ(hca->sent[0].qkey, 0x80010000u);
  EXPECT_EQ(o.answer[3], 0x81);
  EXPECT_EQ(be16_at(o.answer, 4), 0x0300);  // the SA knows no such path
}

TEST_F(IbMad, AnUnansweredTransactionTimesOutAfterSixTransmissions) {
  assign_lid();
  sm.answer_sa = false;
  outcome o;
  ib_mad mad = path_query();
  ib_mad_request* req = ib_mad_request_create(ibdev, ibdev->gsi, &mad, nullptr, &record_op);
  req->owner_priv = &o;
  uint64_t start = fake_ticks();
  std::vector<uint64_t> sent_at;
  // Small steps give each packet its own time in sent_at. The limit ends the loop if the callback
  // does not come.
  while (o.calls == 0 && fake_ticks() - start < 40000) {
    size_t before = hca->sent.size();
    run(1);
    if (hca->sent.size() != before) sent_at.push_back(fake_ticks() - start);
  }
  ASSERT_EQ(o.calls, 1);
  EXPECT_EQ(o.rc, -0x4c206092);
  ASSERT_EQ(sent_at.size(), 6u);
  const uint64_t waits[] = {256, 512, 1024, 2048, 4096};
  for (size_t i = 0; i < 5; i++) EXPECT_NEAR(sent_at[i + 1] - sent_at[i], waits[i], 2);
  // One more doubled wait follows the sixth packet before the failure is reported. In all that is
  // 256 + 512 + 1024 + 2048 + 4096 + 8192 = 16128 ticks, well under the loop's limit.
  EXPECT_NEAR(fake_ticks() - start - sent_at[5], 8192, 2);
  // Every transmission carried the same transaction identifier.
  EXPECT_EQ(hca->sent.front().payload, hca->sent.back().payload);
}

TEST_F(IbMad, ClosingTheDeviceCancelsOutstandingTransactions) {
  sm.answer_sa = false;
  outcome o;
  ib_mad mad = path_query();
  ib_mad_request* req = ib_mad_request_create(ibdev, ibdev->gsi, &mad, nullptr, &record_op);
  req->owner_priv = &o;
  ib_close(ibdev);
  // The callback has run by the time ib_close() returns. It could not come later, since the
  // outcome lives on this test's stack.
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.rc, -0x0b206095);
  ASSERT_EQ(ib_open(ibdev), 0);  // for TearDown
}

}  // namespace
