// Directly driven ConnectX-class adapters (ConnectIB, or NODNIC not
// offered) on the model of tests/host/fake_connectib.h: the command queue
// with its mailboxes and statuses, page hand-over, bring-up and bring-down,
// completion queues and queue pairs, events; and, joined to the software
// fabric, the port made active by the subnet manager, an IPoIB DHCP lease
// and a TFTP download through the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/malloc.h"
#include "core/retry.h"
#include "core/timer.h"
#include "drivers/infiniband_hca/connectx.h"
#include "infiniband/ib_device.h"
#include "infiniband/ib_mi.h"
#include "net/netdevice.h"
#include "tests/host/fake_connectib.h"
#include "tests/host/host_timer.h"
#include "tests/host/ib_fabric.h"
#include "tests/host/ipoib_node.h"
#include "tests/host/ipoib_proof.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

class Connectib : public ::testing::Test {
 protected:
  root_state_guard restore_;
  fake_pci_bus pci;
  fake_bus hw;
  std::unique_ptr<fake_connectib> dev;
  pci_device pcidev{};
  bool bound = false;
  uint64_t heap_before = 0;
  uint64_t heap_kept_by_stack = 0;  // at most this much kept by layers above the driver

  void SetUp() override {
    fake_time_reset();
    dev = std::make_unique<fake_connectib>(pci, hw);
    heap_before = system_heap.used_bytes;
  }
  void TearDown() override {
    if (bound) pci_remove(&pcidev);
    bound = false;
    EXPECT_LE(system_heap.used_bytes, heap_before + heap_kept_by_stack) << "heap not given back";
  }
  fake_connectib& remake(const fake_connectib::options& o) {
    TearDown();
    dev.reset();
    dev = std::make_unique<fake_connectib>(pci, hw, o);
    return *dev;
  }
  int probe() {
    int rc = fake_pci_probe(*dev->fn, &pcidev);
    bound = rc == 0 && pci_get_drvdata(&pcidev);
    return rc;
  }
  connectx_hca* hca() { return static_cast<connectx_hca*>(pci_get_drvdata(&pcidev)); }
  ib_device* port() { return hca()->ports[0]; }
  // Nothing the bring-up took is still held by the adapter.
  void expect_all_given_back() {
    EXPECT_TRUE(dev->pages.empty());
    EXPECT_EQ(dev->uars, 0u);
    EXPECT_EQ(dev->pds, 0u);
    EXPECT_EQ(dev->mkeys, 0u);
    EXPECT_FALSE(dev->eq_live);
    EXPECT_FALSE(dev->enabled);
    EXPECT_TRUE(dev->gw->semaphores_free());
  }
};

TEST_F(Connectib, ProbeBringsUpDescribesThePortAndBringsDown) {
  int nodnic_reads = 0;
  dev->gw->space_read = [&](uint16_t space, uint32_t) { return nodnic_reads += space == 4, 0u; };
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(nodnic_reads, 0) << "a ConnectIB is never asked for NODNIC";
  ASSERT_NE(port(), nullptr);
  EXPECT_EQ(port()->port_state, IB_PORT_STATE_INIT);
  EXPECT_EQ(std::vector<uint8_t>(port()->node_guid, port()->node_guid + 8),
            std::vector<uint8_t>(dev->node_guid.begin(), dev->node_guid.end()));
  EXPECT_EQ(port()->gid.bytes[0], 0xfe);
  EXPECT_EQ(port()->gid.bytes[15], dev->node_guid[7] + 1);
  EXPECT_EQ(dev->pkey_out_len, 528u) << "16 + 4 * 2^7: one full mailbox block";
  // 100 boot pages as 62 + 38, then the init pages; all taken back at the
  // bring-down that follows the probe.
  EXPECT_EQ(dev->most_pages_per_command, 62u);
  auto count = [&](uint16_t op) { return std::count(dev->commands.begin(), dev->commands.end(), op); };
  EXPECT_EQ(count(CONNECTX_MANAGE_PAGES), 3 + 2) << "given 62, 38, 20; taken back 62, 58";
  EXPECT_TRUE(dev->caps_set);
  EXPECT_EQ(dev->gw->register_log.size(), 2u) << "port speed: query and write";
  EXPECT_TRUE(dev->gw->semaphores_free()) << "ConnectIB keeps no utils";
  expect_all_given_back();
  // Open brings the adapter up again; close brings it down.
  ASSERT_EQ(ib_open(port()), 0);
  EXPECT_TRUE(dev->initialised);
  EXPECT_EQ(dev->pages.size(), 120u);
  EXPECT_EQ(dev->qps.size(), 2u) << "management queue pairs";
  ib_close(port());
  expect_all_given_back();
  EXPECT_TRUE(dev->cqs.empty());
  EXPECT_TRUE(dev->qps.empty());
}

TEST_F(Connectib, FailingCommandsUnwindTheBringUp) {
  for (uint16_t op : {CONNECTX_ENABLE_HCA, CONNECTX_QUERY_PAGES, CONNECTX_MANAGE_PAGES,
                      CONNECTX_QUERY_HCA_CAP, CONNECTX_SET_HCA_CAP, CONNECTX_INIT_HCA,
                      CONNECTX_ALLOC_UAR, CONNECTX_CREATE_EQ, CONNECTX_ALLOC_PD,
                      CONNECTX_CREATE_MKEY}) {
    SCOPED_TRACE(testing::Message() << std::hex << op);
    remake({});
    dev->fail[op] = 0x04;
    EXPECT_EQ(probe(), -1);
    expect_all_given_back();
  }
  // A command the adapter never hands back: 10 s, then the bring-up fails.
  remake({});
  dev->stuck = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(probe(), -1);
  EXPECT_LE(fake_time_microseconds() - t0, 12 * 11000000u);
  EXPECT_GE(fake_time_microseconds() - t0, 10000000u);
}

TEST_F(Connectib, AdapterWithoutNodnicIsDrivenDirectly) {
  fake_connectib::options o;
  o.device = 0x1017;
  remake(o);
  ASSERT_EQ(probe(), 0);
  EXPECT_NE(hca()->utils, nullptr) << "utils kept for the adapter's life";
  EXPECT_NE(dev->gw->semaphore, 0u);
  pci_remove(&pcidev);
  bound = false;
  EXPECT_TRUE(dev->gw->semaphores_free());
}

// Queue operations on an open port with a UD queue pair.
class ConnectibQueues : public Connectib {
 protected:
  ib_completion_queue* cq = nullptr;
  ib_queue_pair* qp = nullptr;
  std::vector<std::pair<int, size_t>> recvs;  // status, length
  std::vector<int> sends;
  static ConnectibQueues* self;
  static void on_send(ib_device*, ib_queue_pair*, io_buffer* iobuf, int rc) {
    self->sends.push_back(rc);
    io_buffer_free(iobuf);
  }
  static void on_recv(ib_device*, ib_queue_pair*, ib_address_vector*, ib_address_vector*,
                      io_buffer* iobuf, int rc) {
    self->recvs.emplace_back(rc, io_buffer_length(iobuf));
    io_buffer_free(iobuf);
  }
  static constexpr ib_completion_queue_operations cq_ops = {on_send, on_recv};
  static constexpr ib_queue_pair_operations qp_ops = {io_buffer_alloc};
  void SetUp() override {
    Connectib::SetUp();
    self = this;
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(ib_open(port()), 0);
    ASSERT_EQ(ib_create_cq(port(), 8, &cq_ops, &cq), 0);
    ASSERT_EQ(ib_create_qp(port(), IB_QPT_UD, 4, cq, 4, cq, &qp_ops, "test", &qp), 0);
    qp->qkey = 0x11111111;
    ASSERT_EQ(ib_modify_qp(port(), qp), 0);
  }
  void TearDown() override {
    if (qp) ib_destroy_qp(port(), qp);
    if (cq) ib_destroy_cq(port(), cq);
    if (bound) ib_close(port());
    Connectib::TearDown();
  }
  io_buffer* buffer(size_t len) {
    io_buffer* b = io_buffer_alloc(len);
    memset(io_buffer_put(b, len), 0x5a, len);
    return b;
  }
};
ConnectibQueues* ConnectibQueues::self;

TEST_F(ConnectibQueues, EdgeCases) {
  // A new ring of 8 entries reads as empty: opcode 0x0f and owner 1.
  const auto& c = dev->cqs[static_cast<uint32_t>(cq->cqn)];
  ASSERT_EQ(c.log, 3u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(dev->dma.at(c.ring)[i * 64 + 0x3f], 0xf1) << i;
  ib_poll_cq(port(), cq);
  EXPECT_EQ(cq->next_idx, 0u);
  // A second bring-up while up, and modify in state 3, send nothing.
  size_t n = dev->commands.size();
  EXPECT_EQ(connectx_bring_up(hca()), 0);
  EXPECT_EQ(ib_modify_qp(port(), qp), 0);
  EXPECT_EQ(dev->commands.size(), n);
  EXPECT_EQ(dev->qps[static_cast<uint32_t>(qp->qpn)].qkey, 0x11111111u);
  // Three sends: send counter 6 in the doorbell record.
  ib_address_vector av = {};
  av.qpn = 0x77;
  av.qkey = 0x1234;
  av.lid = 9;
  for (int i = 0; i < 3; i++) ASSERT_EQ(ib_post_send(port(), qp, &av, buffer(100)), 0);
  ASSERT_EQ(dev->sent.size(), 3u);
  EXPECT_EQ(dev->sent[0].dest_qpn, 0x77u);
  EXPECT_EQ(dev->sent[0].qkey, 0x1234u);
  EXPECT_EQ(dev->sent[0].dlid, 9u);
  EXPECT_EQ(dev->sent[0].payload, std::vector<uint8_t>(100, 0x5a));
  const uint8_t* dbr = dev->dma.at(dev->qps[static_cast<uint32_t>(qp->qpn)].dbr);
  EXPECT_EQ(dbr[6], 0x00);
  EXPECT_EQ(dbr[7], 0x06) << "send counter after three sends";
  // The fourth fills the ring; a fifth straight to the driver finds its slot
  // occupied and leaves the counter as it is.
  ASSERT_EQ(ib_post_send(port(), qp, &av, buffer(100)), 0);
  io_buffer* extra = buffer(100);
  EXPECT_EQ(port()->op->post_send(port(), qp, &av, extra), connectx_error(ZENOMEM));
  io_buffer_free(extra);
  EXPECT_EQ(dbr[7], 0x08);
  ib_poll_cq(port(), cq);
  EXPECT_EQ(sends, (std::vector<int>{0, 0, 0, 0}));
  // A receive of 100 bytes.
  ASSERT_TRUE(dev->deliver(static_cast<uint32_t>(qp->qpn), std::vector<uint8_t>(100, 1), 5, 0x99, 0,
                           false, {}, {}));
  ib_poll_cq(port(), cq);
  ASSERT_EQ(recvs.size(), 1u);
  EXPECT_EQ(recvs[0], std::make_pair(0, size_t(100)));
  // A completion of 100 bytes extends the buffer by 60: the header place
  // took the first 40.
  ASSERT_TRUE(dev->deliver(static_cast<uint32_t>(qp->qpn), std::vector<uint8_t>(60, 3), 5, 0x99, 0,
                           false, {}, {}));
  ib_poll_cq(port(), cq);
  ASSERT_EQ(recvs.size(), 2u);
  EXPECT_EQ(recvs[1], std::make_pair(0, size_t(60)));
  recvs.erase(recvs.begin());
  // More than the buffer holds: an error completion, nothing written past it.
  ASSERT_TRUE(dev->deliver(static_cast<uint32_t>(qp->qpn), std::vector<uint8_t>(4000, 2), 5, 0x99,
                           0, false, {}, {}));
  ib_poll_cq(port(), cq);
  ASSERT_EQ(recvs.size(), 2u);
  EXPECT_NE(recvs[1].first, 0);
  // An event of another type is consumed without a port refresh.
  n = dev->commands.size();
  ASSERT_TRUE(dev->raise_port_event(0));
  uint8_t* e = dev->dma.at(dev->eq.ring) + ((dev->eq.prod - 1) & 7) * 64;
  e[0x01] = 4;
  ib_poll_event_queue(port());
  EXPECT_EQ(dev->commands.size(), n);
  EXPECT_EQ(dev->eq.consumer, dev->eq.prod);
  // A port-change event refreshes the port.
  dev->port_state = IB_PORT_STATE_ARMED;
  ASSERT_TRUE(dev->raise_port_event(4));
  ib_poll_event_queue(port());
  EXPECT_EQ(port()->port_state, IB_PORT_STATE_ARMED);
}

TEST_F(ConnectibQueues, LimitsAndFailures) {
  ib_queue_pair* bad = nullptr;
  EXPECT_EQ(ib_create_qp(port(), IB_QPT_RC, 4, cq, 4, cq, &qp_ops, "rc", &bad), connectx_error(ZEINVAL));
  EXPECT_EQ(ib_create_qp(port(), IB_QPT_UD, 128, cq, 4, cq, &qp_ops, "big", &bad),
            connectx_error(ZEINVAL));
  ib_completion_queue* big = nullptr;
  EXPECT_EQ(ib_create_cq(port(), 128, &cq_ops, &big), connectx_error(ZEINVAL));
  // A failing command's status comes back as an error carrying it, and the
  // create leaves nothing behind.
  dev->fail[CONNECTX_CREATE_CQ] = 0x05;
  int rc = ib_create_cq(port(), 8, &cq_ops, &big);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(static_cast<uint32_t>(-rc) & 0xff, 0x05u);
  EXPECT_EQ(dev->cqs.size(), 3u);  // the two management queues' and ours
  EXPECT_EQ(port()->op->mcast_attach(port(), nullptr, &port()->gid), connectx_error(ZEFAULT));
  ib_gid g = {{0xff, 0x12, 0x40, 0x1b}};
  ASSERT_EQ(ib_multicast_attach(port(), qp, &g), 0);
  std::array<uint8_t, 16> key{};
  std::memcpy(key.data(), g.bytes, 16);
  EXPECT_EQ(dev->group_members(key), std::set<uint32_t>{static_cast<uint32_t>(qp->qpn)});
  ib_multicast_detach(port(), qp, &g);
  EXPECT_TRUE(dev->group_members(key).empty());
}

// The adapter on the software fabric: the subnet manager makes the port
// active, IP over Infiniband gets a lease and downloads a file.
class ConnectibIpoib : public Connectib {
 protected:
  ib_fabric fabric;
  ib_subnet_manager sm{fabric};
  soft_hca wire;
  ipoib_node peer{fabric, sm};
  net_device* netdev = nullptr;
  size_t forwarded = 0;

  struct group_port : ib_peer {
    ConnectibIpoib* t;
    explicit group_port(ConnectibIpoib* f) : t(f) {}
    void receive(ib_fabric&, const ib_wire_packet& pkt) override {
      if (!pkt.grh || pkt.slid == t->dev->lid) return;
      for (uint32_t qpn : t->dev->group_members(pkt.dgid)) t->wire.deliver(qpn, pkt);
    }
  } groups{this};

  void shuttle() {
    wire.link_up = dev->port_state >= 2;  // the link trained: Initialise or later
    sm.sweep();
    sm.add_to_groups(&groups);
    wire.drain([&](uint64_t qpn, const ib_wire_packet& pkt) {
      if (qpn == 0) {
        ib_wire_packet reply = pkt;
        reply.payload = dev->smp_from_wire(pkt.payload);
        std::swap(reply.slid, reply.dlid);
        fabric.send(reply, &wire);
        return true;
      }
      return dev->deliver(static_cast<uint32_t>(qpn), pkt.payload, pkt.slid, pkt.src_qpn, pkt.sl,
                          pkt.grh, pkt.sgid, pkt.dgid);
    });
    for (; forwarded < dev->sent.size(); forwarded++) {
      const auto& s = dev->sent[forwarded];
      ib_wire_packet pkt;
      pkt.slid = dev->lid;
      pkt.sgid = ib_model_port_gid(dev->node_guid, 1);
      pkt.dlid = static_cast<uint16_t>(s.dlid);
      pkt.dest_qpn = s.dest_qpn;
      pkt.qkey = s.qkey;
      pkt.src_qpn = s.src_qpn;
      pkt.sl = static_cast<uint8_t>(s.sl);
      pkt.grh = s.grh;
      pkt.dgid = s.dgid;
      pkt.payload = s.payload;
      fabric.send(pkt, &wire);
    }
  }
  void tick() {
    shuttle();
    ib_step();
    retry_timers_check();
    fake_time_advance_ticks(1);
  }
  net_device* port_netdev() {
    for (uint32_t i = 0; i < 8; i++) {
      net_device* n = net_device_find_by_index(i);
      if (n && n->dev == port()->dev) return n;
    }
    return nullptr;
  }
  void SetUp() override {
    Connectib::SetUp();
    retry_reset_for_test();
    ib_mad_reset_for_test();
    ASSERT_EQ(probe(), 0);
    fabric.peers.push_back(&sm);
    wire.ibdev = port();
    wire.fabric = &fabric;
    wire.switch_port = 1;
    fabric.hcas.push_back(&wire);
    fabric.peers.push_back(&peer);
    netdev = port_netdev();
    ASSERT_NE(netdev, nullptr);
    ASSERT_EQ(net_device_open(netdev), 0);
    for (int i = 0; i < 300 && netdev->link_rc != 0; i++) tick();
    ASSERT_EQ(port()->port_state, IB_PORT_STATE_ACTIVE);
    ASSERT_EQ(netdev->link_rc, 0) << error_message_text(netdev->link_rc);
    ASSERT_TRUE(peer.join_broadcast());
  }
  void TearDown() override {
    if (netdev && net_device_is_open(netdev)) net_device_close(netdev);
    ipoib_proof_reset();
    Connectib::TearDown();
  }
  void step() {
    shuttle();
    fake_time_advance_ticks(1);
  }
};

TEST_F(ConnectibIpoib, PortActiveAndDhcpLease) {
  EXPECT_EQ(port()->lid, dev->lid);
  EXPECT_EQ(port()->sm_lid, sm.lid);
  ipoib_background bg([this] { step(); });
  ipoib_expect_dhcp_lease(netdev, peer);
  heap_kept_by_stack = 160;  // the stack's record after its first lease
}

TEST_F(ConnectibIpoib, TftpDownload) {
  ipoib_background bg([this] { step(); });
  ipoib_expect_tftp_download(netdev, peer);
  EXPECT_GT(dev->sent.size(), 3u) << "through the model's send rings";
}

}  // namespace
