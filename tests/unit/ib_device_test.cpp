// Infiniband device core: registry and naming, opening and closing, queue
// bookkeeping, posting and completion, multicast attachment, link status,
// and the port brought up by the subnet manager on the software fabric.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include <cstdio>
#include <cstring>
#include "tests/host/ib_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// IB driver records that log their calls.
std::vector<std::string> driver_log;
// Index of the driver whose probe fails; -1 matches neither driver.
int fail_probe_of = -1;
// Logs before it decides the result, so a failing probe shows up in the log too.
int probe(int which, ib_device* ibdev) {
  driver_log.push_back("probe" + std::to_string(which) + " " + ibdev->name);
  return which == fail_probe_of ? error(ZEIO, MC_NET, 0x7d) : 0;
}
int probe0(ib_device* d) { return probe(0, d); }
int probe1(ib_device* d) { return probe(1, d); }
// Records the port state as it is during the call, which lets a test tell whether the notification
// came before or after a state change.
void notify0(ib_device* d) { driver_log.push_back("notify0 state " + std::to_string(d->port_state)); }
void notify1(ib_device*) { driver_log.push_back("notify1"); }
void remove0(ib_device*) { driver_log.push_back("remove0"); }
void remove1(ib_device*) { driver_log.push_back("remove1"); }
const ib_driver log_driver0 = {"log0", probe0, notify0, remove0};
const ib_driver log_driver1 = {"log1", probe1, notify1, remove1};
const ib_driver* const log_drivers[] = {&log_driver0, &log_driver1};

// Points the table of IB drivers at the logging records for one test.
class logged_drivers {
 public:
  // The log and the failure choice are globals that outlive a test, so they are reset here along
  // with the swap of the table.
  logged_drivers() : saved_(ib_drivers_table) {
    // The second pointer is one past the last record; the 2 must follow the length of log_drivers.
    ib_drivers_table = {log_drivers, log_drivers + 2};
    driver_log.clear();
    fail_probe_of = -1;
  }
  ~logged_drivers() { ib_drivers_table = saved_; }

 private:
  table_span<const ib_driver> saved_;
};

// As a member, the table swap happens when the fixture is constructed, before SetUp(), and is
// undone only after TearDown(). Devices registered and removed in between see the logging drivers
// throughout.
class IbDevice : public ib_fabric_test {
 protected:
  logged_drivers drivers_;
};

TEST_F(IbDevice, NamesCountFromZeroAndRestartWhenTheRegistryEmpties) {
  EXPECT_STREQ(ibdev->name, "inf0");
  // Indexes count from 1 although names count from 0: inf0 has index 1 and inf1 has index 2.
  EXPECT_EQ(ibdev->index, 1u);
  soft_hca* second = soft_hca_create(fabric, ib_test_guid, "0000:02:00.0");
  soft_hca* named = soft_hca_create(fabric, ib_test_guid, "0000:03:00.0");
  // A name set before registration is kept. The device still uses up an index, 3 here.
  std::snprintf(named->ibdev->name, sizeof(named->ibdev->name), "ibx");
  ASSERT_EQ(ib_device_register(second->ibdev), 0);
  ASSERT_EQ(ib_device_register(named->ibdev), 0);
  EXPECT_STREQ(second->ibdev->name, "inf1");
  EXPECT_EQ(second->ibdev->index, 2u);
  EXPECT_STREQ(named->ibdev->name, "ibx");
  EXPECT_EQ(named->ibdev->index, 3u);
  // Null asks for the first device; passing a device gives the one registered after it.
  EXPECT_EQ(ib_next_device(nullptr), ibdev);
  EXPECT_EQ(ib_next_device(ibdev), second->ibdev);
  soft_hca_destroy(second);
  soft_hca_destroy(named);
  // Only with the last device gone does the numbering restart. The fixture's pointers are then set
  // to the new adapter, because TearDown() works on them.
  soft_hca_destroy(hca);
  hca = soft_hca_create(fabric, ib_test_guid, "0000:01:00.0");
  ibdev = hca->ibdev;
  ASSERT_EQ(ib_device_register(ibdev), 0);
  EXPECT_STREQ(ibdev->name, "inf0");
  EXPECT_EQ(ibdev->index, 1u);
}

TEST_F(IbDevice, FailedProbeRemovesOnlyTheEarlierDriversAndLeavesTheDeviceOut) {
  soft_hca* second = soft_hca_create(fabric, ib_test_guid, "0000:02:00.0");
  driver_log.clear();
  fail_probe_of = 1;
  EXPECT_EQ(ib_device_register(second->ibdev), error(ZEIO, MC_NET, 0x7d));
  // Driver 0 had succeeded and is undone; driver 1 failed its own probe, so its remove is not
  // called.
  EXPECT_EQ(driver_log, (std::vector<std::string>{"probe0 inf1", "probe1 inf1", "remove0"}));
  EXPECT_EQ(ib_next_device(ibdev), nullptr);
  ib_gid gid = second->ibdev->gid;
  gid.bytes[15] ^= 0x40;  // a GID no registered device has
  EXPECT_EQ(ib_find_device_by_gid(&gid), nullptr);
  EXPECT_EQ(ib_find_device_by_gid(&ibdev->gid), ibdev);
  soft_hca_destroy(second);
  // The counter is not rolled back.
  soft_hca* third = soft_hca_create(fabric, ib_test_guid, "0000:03:00.0");
  fail_probe_of = -1;
  ASSERT_EQ(ib_device_register(third->ibdev), 0);
  // The failed device used up inf1, and the fixture's device keeps the registry from being empty,
  // so the numbering goes on.
  EXPECT_STREQ(third->ibdev->name, "inf2");
  soft_hca_destroy(third);
}

TEST_F(IbDevice, OpensAreCountedAndTheLastCloseNotifiesBeforeThePortGoesDown) {
  ASSERT_EQ(ib_open(ibdev), 0);
  ASSERT_NE(ibdev->smi, nullptr);
  ASSERT_NE(ibdev->gsi, nullptr);
  EXPECT_EQ(ib_last_opened_device(), ibdev);
  ASSERT_EQ(ib_open(ibdev), 0);
  EXPECT_EQ(ibdev->open_count, 2u);
  // Takes the count from 2 to 1, so the device stays open and remains the last opened one.
  ib_close(ibdev);
  EXPECT_EQ(ib_last_opened_device(), ibdev);
  driver_log.clear();
  // Set by hand so that the log can prove the order: state 4 in the notification means the drivers
  // were told while the port still counted as active.
  ibdev->port_state = IB_PORT_STATE_ACTIVE;
  ib_close(ibdev);
  EXPECT_EQ(driver_log, (std::vector<std::string>{"notify0 state 4", "notify1"}));
  EXPECT_EQ(ibdev->port_state, IB_PORT_STATE_DOWN);
  EXPECT_EQ(ib_last_opened_device(), nullptr);
  EXPECT_EQ(ibdev->smi, nullptr);
  EXPECT_TRUE(list_empty(&ibdev->qps));
  EXPECT_TRUE(list_empty(&ibdev->cqs));
}

// Opening creates the SMI queue pair and then the GSI one. Failing each in turn checks both the
// first step's cleanup and the undoing of a step that had already succeeded.
TEST_F(IbDevice, AFailedOpenUndoesItsStepsAndCanBeRetried) {
  for (int failures : {1, 2}) {  // the SMI, then the GSI queue pair
    SCOPED_TRACE(failures);
    hca->create_qp_failures = 1;
    if (failures == 2) {
      // Let the SMI through, fail the GSI.
      hca->create_qp_failures = 0;
      const ib_device_operations* real = ibdev->op;
      // A lambda converts to a plain function pointer only if it captures nothing, so what it
      // needs has static storage and is set anew on each run.
      static ib_device_operations ops;
      static const ib_device_operations* real_ops;
      static int calls;
      // Copies the whole table and replaces one entry, so the other operations are still the
      // adapter's own.
      ops = *real;
      real_ops = real;
      calls = 0;
      ops.create_qp = [](ib_device* d, ib_queue_pair* q) {
        // Call 1, for the SMI, goes through to the adapter; call 2, for the GSI, fails.
        return ++calls == 2 ? error(ZEIO, MC_DRIVER, 0x7e) : real_ops->create_qp(d, q);
      };
      ibdev->op = &ops;
      EXPECT_EQ(ib_open(ibdev), error(ZEIO, MC_DRIVER, 0x7e));
      // Restored before the retry below, which must reach the real operations.
      ibdev->op = real;
    } else {
      EXPECT_EQ(ib_open(ibdev), error(ZEIO, MC_DRIVER, 0x7e));
    }
    EXPECT_EQ(ibdev->open_count, 0u);
    EXPECT_EQ(ibdev->smi, nullptr);
    EXPECT_TRUE(list_empty(&ibdev->qps));
    EXPECT_TRUE(list_empty(&ibdev->cqs));
    EXPECT_EQ(ib_last_opened_device(), nullptr);
  }
  // Succeeds on the same device after both failures, so neither left anything behind that blocks
  // an open.
  EXPECT_EQ(ib_open(ibdev), 0);
  ib_close(ibdev);
}

// The state is written straight into the device, so no port has to come up. States 0 and 7 lie
// outside the known 1 to 4 and must give an error instead of passing as a link that is down.
TEST_F(IbDevice, LinkStatusFollowsThePortState) {
  struct row {
    uint8_t state;
    uint32_t code;
    const char* text;
  } rows[] = {
      {1, 0x38136093, "The socket is not connected"}, {2, 0x1a136194, "Initialising"},
      {3, 0x1a136294, "Armed"}, {4, 0, nullptr}, {0, 0x1c136082, "Invalid argument"},
      {7, 0x1c136082, "Invalid argument"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.state);
    ibdev->port_state = r.state;
    int rc = ib_link_status(ibdev);
    // The table holds positive codes while the call returns them negated; for the active state
    // both are 0.
    EXPECT_EQ(rc, -static_cast<int32_t>(r.code));
    // rfind with position 0 is a prefix test: the message may go on after the expected words.
    if (r.text) EXPECT_EQ(std::string(error_message_text(rc)).rfind(r.text, 0), 0u);
  }
}

TEST_F(IbDevice, ThePortGoesActiveUnderTheSubnetManager) {
  ASSERT_EQ(ib_open(ibdev), 0);
  EXPECT_EQ(ib_link_status(ibdev), error(ZEINPROGRESS, MC_NET, 0x13, 1));
  driver_log.clear();
  // Stops as soon as the port is active; 50 rounds is only the limit that keeps a failing test
  // from hanging.
  for (int i = 0; i < 50 && ibdev->port_state != IB_PORT_STATE_ACTIVE; i++) run(1);
  run(2);  // the adapter reports the last change at its next poll
  EXPECT_EQ(ib_link_status(ibdev), 0);
  EXPECT_EQ(ibdev->lid, 2);
  EXPECT_EQ(ibdev->sm_lid, 1);
  EXPECT_EQ(ibdev->gid.bytes[0], 0xfe);
  EXPECT_EQ(ibdev->gid.bytes[1], 0x80);
  EXPECT_EQ(sm.nodes[hca->switch_port].stage, 4);
  // Every state the adapter reported reached the drivers: init, armed, active.
  std::vector<std::string> notes;
  for (auto& s : driver_log)
    if (s.rfind("notify0", 0) == 0) notes.push_back(s);
  EXPECT_EQ(notes, (std::vector<std::string>{"notify0 state 2", "notify0 state 3",
                                              "notify0 state 4"}));
  ib_close(ibdev);
}

// ---- queues and the data path -------------------------------------------------

struct completions_log {
  // The handlers free each buffer after noting its address, so these pointers must not be
  // followed; the tests use the codes and the counts.
  std::vector<std::pair<io_buffer*, int>> sends, recvs;
};
completions_log* current_log;
// A completion hands the buffer over to the handler, which has to free it whether the code is
// success or failure.
void log_send(ib_device*, ib_queue_pair*, io_buffer* iob, int rc) {
  current_log->sends.emplace_back(iob, rc);
  io_buffer_free(iob);
}
void log_recv(ib_device*, ib_queue_pair*, ib_address_vector*, ib_address_vector*, io_buffer* iob,
              int rc) {
  current_log->recvs.emplace_back(iob, rc);
  io_buffer_free(iob);
}
const ib_completion_queue_operations log_cq_op = {log_send, log_recv};
// Refilling gets no buffer, so the receive ring holds just what a test posts and its fill can be
// checked exactly.
io_buffer* no_iob(size_t) { return nullptr; }
const ib_queue_pair_operations no_refill = {no_iob};

class IbQueues : public IbDevice {
 protected:
  completions_log log;
  ib_completion_queue* cq = nullptr;
  ib_queue_pair* qp = nullptr;
  // The queue pair takes two sends and two receives, so the eight entries of the completion queue
  // can hold the completions of a full load.
  void SetUp() override {
    IbDevice::SetUp();
    current_log = &log;
    ASSERT_EQ(ib_create_cq(ibdev, 8, &log_cq_op, &cq), 0);
    ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_UD, 2, cq, 2, cq, &no_refill, "test", &qp), 0);
  }
  void TearDown() override {
    // Null when a test has destroyed the queue pair itself. The completion queue goes after it, as
    // both of its work queues complete there.
    if (qp) ib_destroy_qp(ibdev, qp);
    ib_destroy_cq(ibdev, cq);
    IbDevice::TearDown();
  }
  static io_buffer* payload(size_t room = 2048) {
    io_buffer* iob = io_buffer_alloc(room);
    std::memcpy(io_buffer_put(iob, 4), "ping", 4);
    return iob;
  }
};

TEST_F(IbQueues, SendsFillTheDefaultsAndAFullQueueRefusesWithTheBufferKept) {
  EXPECT_EQ(qp->ext_qpn, qp->qpn);
  // Packet sequence numbers have 24 bits, so the highest allowed start is 0xffffff.
  EXPECT_LT(qp->send.psn, 1u << 24);
  qp->qkey = 0x1234;
  qp->av.lid = 9;
  qp->av.qpn = 0x77;
  // Without an address vector the send uses the queue pair's own: LID 9, number 0x77 and key
  // 0x1234. The second send brings its own values, and those win.
  ASSERT_EQ(ib_post_send(ibdev, qp, nullptr, payload()), 0);
  ib_address_vector av{};
  av.lid = 5;
  av.qpn = 0x55;
  av.qkey = 0x99;
  av.rate = 6;
  ASSERT_EQ(ib_post_send(ibdev, qp, &av, payload()), 0);
  EXPECT_EQ(qp->send.fill, 2u);
  io_buffer* refused = payload();
  // The depth is 2 and nothing has been polled, so the third send is refused and must not appear
  // among the sent packets.
  EXPECT_EQ(ib_post_send(ibdev, qp, &av, refused), -0x2a136089);
  io_buffer_free(refused);  // still the caller's
  ASSERT_EQ(hca->sent.size(), 2u);
  EXPECT_EQ(hca->sent[0].dlid, 9);
  EXPECT_EQ(hca->sent[0].dest_qpn, 0x77u);
  EXPECT_EQ(hca->sent[0].qkey, 0x1234u);
  EXPECT_EQ(hca->sent[1].dlid, 5);
  EXPECT_EQ(hca->sent[1].qkey, 0x99u);
  // Slots are given back when the completions are polled, not when the packets leave.
  ib_poll_cq(ibdev, cq);
  EXPECT_EQ(log.sends.size(), 2u);
  EXPECT_EQ(qp->send.fill, 0u);
}

TEST_F(IbQueues, ReceiveBuffersNeedFullTailroomAndAFullRingRefuses) {
  // Half of the 2048 bytes that are accepted below; a refused buffer stays with the caller and
  // does not count in the fill.
  io_buffer* small = io_buffer_alloc(1024);
  EXPECT_EQ(ib_post_recv(ibdev, qp, small), -0x1c136082);
  io_buffer_free(small);
  ASSERT_EQ(ib_post_recv(ibdev, qp, io_buffer_alloc(2048)), 0);
  ASSERT_EQ(ib_post_recv(ibdev, qp, io_buffer_alloc(2048)), 0);
  io_buffer* extra = io_buffer_alloc(2048);
  EXPECT_EQ(ib_post_recv(ibdev, qp, extra), -0x2a136089);
  io_buffer_free(extra);
  EXPECT_EQ(qp->recv.fill, 2u);
}

TEST_F(IbQueues, DestroyingAQueuePairCancelsEveryPostedBuffer) {
  ASSERT_EQ(ib_post_send(ibdev, qp, nullptr, payload()), 0);
  ASSERT_EQ(ib_post_recv(ibdev, qp, io_buffer_alloc(2048)), 0);
  ASSERT_EQ(ib_post_recv(ibdev, qp, io_buffer_alloc(2048)), 0);
  // Nothing was polled since posting, so one send and two receives are outstanding. Each goes
  // through its completion handler with the cancel code, and that is where it is freed.
  ib_destroy_qp(ibdev, qp);
  qp = nullptr;
  ASSERT_EQ(log.sends.size(), 1u);
  EXPECT_EQ(log.sends[0].second, -0x0b136095);
  ASSERT_EQ(log.recvs.size(), 2u);
  EXPECT_EQ(log.recvs[0].second, -0x0b136095);
  EXPECT_EQ(log.recvs[1].second, -0x0b136095);
}

TEST_F(IbQueues, QueuePairsAreFoundByWireNumberAndByMulticastGroup) {
  ASSERT_EQ(ib_open(ibdev), 0);
  // Looked up by the number used on the wire, 1, though the adapter gave the queue pair another
  // one. For an ordinary queue pair the two are equal.
  ib_queue_pair* gsi = ib_find_qp_by_qpn(ibdev, 1);
  ASSERT_NE(gsi, nullptr);
  EXPECT_STREQ(gsi->name, "GSI");
  EXPECT_NE(gsi->qpn, 1u);
  EXPECT_STREQ(ib_find_qp_by_qpn(ibdev, 0)->name, "SMI");
  EXPECT_EQ(ib_find_qp_by_qpn(ibdev, qp->qpn), qp);
  EXPECT_EQ(ib_find_qp_by_qpn(ibdev, 0xabcdef), nullptr);
  // The last argument picks the side: 0 the receive queue, 1 the send queue.
  EXPECT_EQ(ib_find_work_queue(cq, qp->qpn, 0), &qp->recv);
  EXPECT_EQ(ib_find_work_queue(cq, qp->qpn, 1), &qp->send);

  ib_gid group{};
  group.bytes[0] = 0xff;
  group.bytes[15] = 0x01;
  EXPECT_EQ(ib_find_qp_by_mgid(ibdev, &group), nullptr);
  // Attaching has to reach both the list searched by group and the adapter's own table; the checks
  // after the detach look at both again.
  ASSERT_EQ(ib_multicast_attach(ibdev, qp, &group), 0);
  EXPECT_EQ(ib_find_qp_by_mgid(ibdev, &group), qp);
  EXPECT_EQ(hca->attachments.size(), 1u);
  ib_multicast_detach(ibdev, qp, &group);
  EXPECT_EQ(ib_find_qp_by_mgid(ibdev, &group), nullptr);
  EXPECT_TRUE(hca->attachments.empty());
  ib_close(ibdev);
}

TEST_F(IbQueues, ReceivedPacketsCompleteWithBothAddressesAndOversizedOnesFail) {
  // The handler below captures nothing, so it reaches these through static pointers that are set
  // on each run.
  ib_address_vector seen_src{}, seen_dest{};
  static ib_address_vector* src_out;
  static ib_address_vector* dest_out;
  static std::string data;
  src_out = &seen_src;
  dest_out = &seen_dest;
  static const ib_completion_queue_operations keep_op = {
      log_send, [](ib_device*, ib_queue_pair*, ib_address_vector* d, ib_address_vector* s,
                   io_buffer* iob, int rc) {
        if (rc == 0) {
          *src_out = *s;
          *dest_out = *d;
          // Copied out before the buffer is freed further down.
          data.assign(reinterpret_cast<char*>(iob->data), io_buffer_length(iob));
        }
        current_log->recvs.emplace_back(iob, rc);
        io_buffer_free(iob);
      }};
  cq->op = &keep_op;
  qp->qkey = 0x11;
  ASSERT_EQ(ib_post_recv(ibdev, qp, io_buffer_alloc(2048)), 0);
  ASSERT_EQ(ib_post_recv(ibdev, qp, io_buffer_alloc(2048)), 0);
  ib_wire_packet pkt;
  pkt.slid = 7;
  pkt.dlid = 2;
  pkt.sl = 3;
  pkt.src_qpn = 0x99;
  pkt.dest_qpn = static_cast<uint32_t>(qp->qpn);
  pkt.qkey = 0x11;
  pkt.payload = {'h', 'i'};
  hca->deliver(qp->qpn, pkt);
  ib_wire_packet wrong_qkey = pkt;
  wrong_qkey.qkey = 0x12;
  // Dropped for its key without using up a buffer. Of three packets two complete, and the second
  // posted buffer is left for the oversized one.
  hca->deliver(qp->qpn, wrong_qkey);
  ib_wire_packet big = pkt;
  big.payload.assign(4096, 0);
  hca->deliver(qp->qpn, big);
  ib_poll_cq(ibdev, cq);
  ASSERT_EQ(log.recvs.size(), 2u);
  EXPECT_EQ(log.recvs[0].second, 0);
  EXPECT_EQ(data, "hi");
  EXPECT_EQ(seen_src.lid, 7u);
  EXPECT_EQ(seen_src.qpn, 0x99u);
  EXPECT_EQ(seen_src.qkey, 0x11u);
  EXPECT_EQ(seen_src.sl, 3u);
  EXPECT_EQ(seen_dest.qpn, qp->qpn);
  EXPECT_LT(log.recvs[1].second, 0);  // the oversized packet
  EXPECT_EQ(hca->oversized_drops, 1);
  // The failed receive used up its buffer as well, so both slots are free again.
  EXPECT_EQ(qp->recv.fill, 0u);
}

}  // namespace
