// The MT25218/MT25204 driver against the adapter model (tests/host/fake_mt25218).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/infiniband_hca/mt25218.h"
#include "infiniband/ib_device.h"
#include "infiniband/ib_mad.h"
#include "infiniband/ib_mi.h"
#include "tests/host/fake_mt25218.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "infiniband/ib_pathrec.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/transfer/tftp.h"
#include "core/open.h"
#include "core/xfer.h"
#include "infiniband/ib_srp.h"
#include "net/storage/blockdev.h"
#include "net/storage/srp.h"
#include "tests/host/host_timer.h"
#include "tests/host/ib_fabric.h"
#include "tests/host/ipoib_node.h"
#include "tests/host/ipoib_proof.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"
#include "tests/host/srp_cm_peer.h"
#include "tests/host/srp_proof.h"
#include "tests/host/fake_storage.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const int32_t MT_EBUSY = -0x0a714090;
const int32_t MT_EIO = -0x1d714098;
const int32_t MT_ENFILE = -0x29714089;

struct completions {
  std::vector<std::pair<io_buffer*, int>> sends;
  struct recv {
    io_buffer* iobuf;
    int rc;
    ib_address_vector dest, source;
  };
  std::vector<recv> recvs;
};
completions* seen;

void on_send(ib_device*, ib_queue_pair*, io_buffer* iobuf, int rc) {
  seen->sends.emplace_back(iobuf, rc);
}
void on_recv(ib_device*, ib_queue_pair*, ib_address_vector* dest, ib_address_vector* source,
             io_buffer* iobuf, int rc) {
  seen->recvs.push_back({iobuf, rc, dest ? *dest : ib_address_vector{},
                         source ? *source : ib_address_vector{}});
}
const ib_completion_queue_operations cq_ops = {on_send, on_recv};
io_buffer* alloc_iob(size_t len) { return io_buffer_alloc(len); }
const ib_queue_pair_operations qp_ops = {alloc_iob};

class Mt25218 : public ::testing::Test {
 protected:
  root_state_guard restore_;
  fake_pci_bus pci;
  fake_bus hw;
  fake_mt25218 dev{pci, hw};
  pci_device pcidev{};
  bool bound = false;
  completions got;

  uint64_t heap_before = 0;
  uint64_t heap_kept_by_stack = 0;  // at most this much kept by layers above the driver
  void SetUp() override {
    fake_time_reset();
    seen = &got;
    heap_before = system_heap.used_bytes;
  }
  void TearDown() override {
    if (bound) pci_remove(&pcidev);
    EXPECT_GE(system_heap.used_bytes, heap_before);
    EXPECT_LE(system_heap.used_bytes, heap_before + heap_kept_by_stack) << "heap not given back";
  }
  int probe() {
    int rc = fake_pci_probe(*dev.fn, &pcidev);
    bound = rc == 0 && pci_get_drvdata(&pcidev);
    return rc;
  }
  mt25218* hca() { return static_cast<mt25218*>(pci_get_drvdata(&pcidev)); }
  ib_device* port(int n) { return hca()->ibdev[n - 1]; }
  // An opened port 1 with a completion queue and a UD queue pair.
  ib_completion_queue* cq = nullptr;
  ib_queue_pair* qp = nullptr;
  void open_with_ud_qp() {
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(ib_open(port(1)), 0);
    ASSERT_EQ(ib_create_cq(port(1), 8, &cq_ops, &cq), 0);
    ASSERT_EQ(ib_create_qp(port(1), IB_QPT_UD, 4, cq, 4, cq, &qp_ops, "test", &qp), 0);
    qp->qkey = 0x11111111;
    ASSERT_EQ(ib_modify_qp(port(1), qp), 0);
    ib_poll_cq(port(1), cq);  // the core fills the receive ring
  }
  // Destroys the queues; the buffers they still held come back cancelled.
  void close_all() {
    got.recvs.clear();
    got.sends.clear();
    if (qp) ib_destroy_qp(port(1), qp);
    if (cq) ib_destroy_cq(port(1), cq);
    qp = nullptr;
    cq = nullptr;
    for (auto& r : got.recvs) io_buffer_free(r.iobuf);
    for (auto& [b, rc] : got.sends) io_buffer_free(b);
    ib_close(port(1));
  }
};

TEST_F(Mt25218, IdTableBindsBothAdapters) {
  for (uint16_t id : {0x6282, 0x6274}) {
    fake_pci_bus p2;
    fake_bus h2;
    fake_mt25218 d2(p2, h2, id);
    pci_device pd{};
    ASSERT_EQ(fake_pci_probe(*d2.fn, &pd), 0);
    ASSERT_NE(pci_get_drvdata(&pd), nullptr);
    EXPECT_STREQ(pd.id->name, id == 0x6282 ? "mt25218" : "mt25204");
    pci_remove(&pd);
  }
}

TEST_F(Mt25218, ProbeLeavesTheAdapterStoppedAndTheFirstOpenStartsIt) {
  ASSERT_EQ(probe(), 0);
  EXPECT_FALSE(dev.hca_up);
  EXPECT_FALSE(dev.fw_running);
  EXPECT_TRUE(dev.icm.empty());
  EXPECT_EQ(port(1)->port, 1u);
  EXPECT_EQ(port(2)->port, 2u);
  EXPECT_EQ(port(2)->gid.bytes[15], 0x62);  // port GUID from the firmware's agent
  EXPECT_EQ(memcmp(port(1)->node_guid, dev.node_guid.data(), 8), 0);
  int resets = dev.resets;

  ASSERT_EQ(ib_open(port(2)), 0);
  EXPECT_TRUE(dev.hca_up);
  EXPECT_TRUE(dev.port_open[1]);
  EXPECT_FALSE(dev.port_open[0]);
  EXPECT_EQ(port(2)->port_state, IB_PORT_STATE_INIT);
  // The firmware area is reused: mapped again from the same memory.
  ib_close(port(2));
  EXPECT_FALSE(dev.hca_up);
  EXPECT_FALSE(dev.fw_running);
  EXPECT_TRUE(dev.icm.empty() && dev.aux.empty());
  EXPECT_EQ(dev.resets, resets + 1);
  ASSERT_EQ(ib_open(port(1)), 0);
  EXPECT_TRUE(dev.hca_up);
  ib_close(port(1));
}

TEST_F(Mt25218, OneMemoryKeyAndProtectionDomainEverywhereAndSpecialQpns) {
  open_with_ud_qp();
  EXPECT_EQ(dev.mkey >> 8, 16u);  // 2^4 reserved memory regions
  EXPECT_EQ(port(1)->rdma_key, dev.mkey);
  EXPECT_EQ(dev.eq.key, dev.mkey);
  EXPECT_EQ(dev.eq.pd, dev.mpt_pd);
  for (auto& [n, c] : dev.cqs) {
    EXPECT_EQ(c.key, dev.mkey);
    EXPECT_EQ(c.pd, dev.mpt_pd);
    EXPECT_EQ(c.eqn, dev.eqn);
  }
  for (auto& [n, q] : dev.qps) {
    EXPECT_EQ(q.key, dev.mkey);
    EXPECT_EQ(q.pd, dev.mpt_pd);
  }
  // 8 reserved queue pairs: SMI at 8 and 9, GSI at 10 and 11, ordinary from 12.
  EXPECT_EQ(dev.special_base[0], 8u);
  EXPECT_EQ(dev.special_base[1], 10u);
  EXPECT_EQ(port(1)->smi->qp->qpn, 8u);
  EXPECT_EQ(port(1)->gsi->qp->qpn, 10u);
  EXPECT_EQ(qp->qpn & 0xfff, 12u);
  EXPECT_EQ(dev.qps[static_cast<uint32_t>(qp->qpn)].state, 3u);
  EXPECT_EQ(dev.qps[static_cast<uint32_t>(qp->qpn)].qkey, 0x11111111u);
  close_all();
}

// A reset takes the configuration space away for a while and brings it back
// at its power-on values: the driver waits for the vendor identifier, puts
// back what it saved (the chip's own dwords at 0x58 and 0x5c excepted), and
// the windows decode again. Each open and close resets once more.
TEST_F(Mt25218, ResetWaitsForTheConfigurationSpaceAndPutsItBack) {
  for (int busy : {0, 1, 3, 999}) {
    SCOPED_TRACE(busy);
    fake_pci_bus p2;
    fake_bus h2;
    fake_mt25218 d2(p2, h2);
    d2.reset_busy_reads = busy;
    pci_device pd{};
    uint64_t t0 = fake_time_microseconds();
    ASSERT_EQ(fake_pci_probe(*d2.fn, &pd), 0);
    int resets = d2.resets;
    EXPECT_GE(resets, 1);
    // One vendor read a millisecond until it answers, after each reset.
    EXPECT_EQ(d2.config_reads_lost, busy * resets);
    EXPECT_GE(fake_time_microseconds() - t0, 1000u * (busy + 1) * resets);
    EXPECT_TRUE(d2.decoding());
    EXPECT_EQ(d2.window_accesses_lost, 0);
    EXPECT_EQ(d2.vendor_dword_writes, 0);
    auto* h = static_cast<mt25218*>(pci_get_drvdata(&pd));
    ASSERT_EQ(ib_open(h->ibdev[0]), 0);
    ib_close(h->ibdev[0]);
    EXPECT_GT(d2.resets, resets);
    EXPECT_TRUE(d2.decoding());
    EXPECT_EQ(d2.window_accesses_lost, 0);
    pci_remove(&pd);
  }
}

// A reset whose configuration space never comes back: the driver goes on
// after a bounded wait of 1000 reads, and the firmware it then cannot reach
// fails the probe with an error instead of a hang.
TEST_F(Mt25218, AResetThatNeverEndsIsWaitedForBoundedly) {
  dev.reset_busy_reads = 1 << 30;
  uint64_t t0 = fake_time_microseconds();
  int rc = probe();
  EXPECT_LT(rc, 0);
  EXPECT_FALSE(bound);
  EXPECT_EQ(rc, MT_EBUSY) << error_message_text(rc);
  EXPECT_EQ(dev.config_reads_lost, 1000 * dev.resets);
  EXPECT_GE(fake_time_microseconds() - t0, 1000000u * dev.resets);
  EXPECT_GT(dev.window_accesses_lost, 0);
}

TEST_F(Mt25218, CommandRegisterStuckBusyFailsWithoutWriting) {
  ASSERT_EQ(probe(), 0);
  dev.stuck = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(ib_open(port(1)), MT_EBUSY);  // written once, never completes
  EXPECT_GE(fake_time_microseconds() - t0, 2000000u);
  int writes = dev.hcr_writes;
  EXPECT_EQ(ib_open(port(1)), MT_EBUSY);  // the go bit is still set: nothing written
  EXPECT_EQ(dev.hcr_writes, writes);
  dev.stuck = false;
}

TEST_F(Mt25218, FirmwareFailureStatusesFailTheProbeAndUndoIt) {
  for (uint16_t op : {0x004, 0xff6, 0x003, 0xffd, 0x007, 0x00d, 0x013, 0x012, 0x023, 0x024}) {
    SCOPED_TRACE(op);
    fake_pci_bus p2;
    fake_bus h2;
    fake_mt25218 d2(p2, h2);
    d2.fail[op] = 0x05;
    pci_device pd{};
    EXPECT_EQ(fake_pci_probe(*d2.fn, &pd), MT_EIO);
    EXPECT_EQ(pci_get_drvdata(&pd), nullptr);
    EXPECT_FALSE(d2.hca_up);
    EXPECT_TRUE(d2.icm.empty() && d2.aux.empty());
    EXPECT_EQ(d2.fa_bytes, 0u);
    EXPECT_FALSE(d2.eq.ring);
    EXPECT_EQ(ib_next_device(nullptr), nullptr);
  }
}

TEST_F(Mt25218, PortComesUpThroughTheFirmwareAgentAndEvents) {
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(ib_open(port(1)), 0);
  ib_mad mad{};
  mad.bytes[0] = 1;
  mad.bytes[1] = 1;
  mad.bytes[2] = 1;
  mad.bytes[3] = 2;
  mad.bytes[17] = 0x15;
  mad.bytes[23] = 1;
  mad.bytes[64 + 17] = 7;  // LID 7
  mad.bytes[64 + 19] = 1;
  mad.bytes[64 + 32] = 3;  // Armed
  ASSERT_EQ(ib_set_port_info(port(1), &mad), 0);
  EXPECT_EQ(port(1)->port_state, IB_PORT_STATE_ARMED);
  EXPECT_EQ(port(1)->lid, 7);
  // The subnet manager activates the port: an event, seen at the next poll.
  dev.port_state[0] = 4;
  ASSERT_TRUE(dev.raise_port_event(1));
  uint32_t consumed = dev.eq_consumer;
  ib_poll_event_queue(port(1));
  EXPECT_EQ(port(1)->port_state, IB_PORT_STATE_ACTIVE);
  EXPECT_GT(dev.eq_consumer, consumed);
  // A refused MAD status fails the Set.
  mad.bytes[64 + 32] = 0;
  mad.bytes[17] = 0x77;
  EXPECT_EQ(ib_set_port_info(port(1), &mad), MT_EIO);
  ib_close(port(1));
}

TEST_F(Mt25218, NinthOrdinaryQueuePairFailsAndRandomisedQpns) {
  open_with_ud_qp();
  std::vector<ib_queue_pair*> qps;
  for (int i = 0; i < 7; i++) {
    ib_queue_pair* q;
    ASSERT_EQ(ib_create_qp(port(1), IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &q), 0);
    qps.push_back(q);
  }
  ib_queue_pair* q;
  EXPECT_EQ(ib_create_qp(port(1), IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &q), MT_ENFILE);
  uint64_t first = qps[0]->qpn;
  ib_destroy_qp(port(1), qps[0]);
  ASSERT_EQ(ib_create_qp(port(1), IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &qps[0]), 0);
  EXPECT_EQ(qps[0]->qpn & 0xfff, first & 0xfff);
  EXPECT_NE(qps[0]->qpn & 0xfff000, first & 0xfff000);
  for (ib_queue_pair* x : qps) ib_destroy_qp(port(1), x);
  close_all();
}

TEST_F(Mt25218, UdSendWalksTheRingAndCompletes) {
  open_with_ud_qp();
  ib_address_vector av{};
  av.qpn = 0x123;
  av.qkey = 0x22222222;
  av.lid = 0x0042;
  av.sl = 3;
  io_buffer* frames[6];
  for (int i = 0; i < 6; i++) {  // more than the ring holds: wraps around
    frames[i] = io_buffer_alloc(64);
    memset(io_buffer_put(frames[i], 10 + i), i, 10 + i);
    ASSERT_EQ(ib_post_send(port(1), qp, &av, frames[i]), 0);
    ib_poll_cq(port(1), cq);
  }
  std::vector<fake_mt25218::packet> ud;
  for (auto& p : dev.sent)
    if (p.qpn == qp->qpn) ud.push_back(p);
  ASSERT_EQ(ud.size(), 6u);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(ud[i].dest_qpn, 0x123u);
    EXPECT_EQ(ud[i].qkey, 0x22222222u);
    EXPECT_EQ(ud[i].dlid, 0x42u);
    EXPECT_EQ(ud[i].sl, 3u);
    EXPECT_EQ(ud[i].data_key, dev.mkey);
    EXPECT_EQ(ud[i].data, std::vector<uint8_t>(10 + i, static_cast<uint8_t>(i)));
  }
  ASSERT_EQ(got.sends.size(), 6u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(got.sends[i].first, frames[i]);
  for (auto& [b, rc] : got.sends) {
    EXPECT_EQ(rc, 0);
    io_buffer_free(b);
  }
  close_all();
}

TEST_F(Mt25218, UdReceiveStripsTheRouteHeaderAndReportsTheSender) {
  open_with_ud_qp();
  std::vector<uint8_t> payload(100, 0xab);
  ASSERT_TRUE(dev.deliver(static_cast<uint32_t>(qp->qpn), payload, 0x0033, 0x456, {}));
  ib_poll_cq(port(1), cq);
  ASSERT_EQ(got.recvs.size(), 1u);
  auto& r = got.recvs[0];
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(io_buffer_length(r.iobuf), 100u);
  EXPECT_EQ(r.iobuf->data[0], 0xab);
  EXPECT_EQ(r.source.lid, 0x33u);
  EXPECT_EQ(r.source.qpn, 0x456u);
  EXPECT_EQ(r.dest.qpn, qp->qpn);
  io_buffer_free(r.iobuf);
  close_all();
}

TEST_F(Mt25218, BadReceiveCompletionsGetTheirAnswer) {
  open_with_ud_qp();
  struct bad {
    const char* what;
    fake_mt25218::rx_opts o;
    bool reported;
  } cases[] = {
      {"error opcode", {-1, -1, 0xfe}, true},
      {"byte count beyond the buffer", {4096, -1, 0}, true},
      {"byte count shorter than the route header", {20, -1, 0}, true},
      {"request address past the ring", {-1, 64 * 4, 0}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    got.recvs.clear();
    ASSERT_TRUE(dev.deliver(static_cast<uint32_t>(qp->qpn), {1, 2, 3}, 5, 6, c.o));
    ib_poll_cq(port(1), cq);
    if (c.reported) {
      ASSERT_EQ(got.recvs.size(), 1u);
      EXPECT_LT(got.recvs[0].rc, 0);
      EXPECT_EQ(io_buffer_length(got.recvs[0].iobuf), 0u);
      io_buffer_free(got.recvs[0].iobuf);
    } else {
      EXPECT_TRUE(got.recvs.empty());  // only consumed: the buffer stays in its slot
    }
  }
  close_all();
}

TEST_F(Mt25218, SecondQueuePairOnAGroupIsRefused) {
  open_with_ud_qp();
  ib_queue_pair* other;
  ASSERT_EQ(ib_create_qp(port(1), IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &other), 0);
  ib_gid g{{0xff, 0x12, 0x40, 0x1b, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}};
  ASSERT_EQ(ib_multicast_attach(port(1), qp, &g), 0);
  EXPECT_EQ(ib_multicast_attach(port(1), other, &g), MT_EBUSY);
  ib_multicast_detach(port(1), qp, &g);
  EXPECT_EQ(ib_multicast_attach(port(1), other, &g), 0);
  ib_multicast_detach(port(1), other, &g);
  ib_destroy_qp(port(1), other);
  close_all();
}

// The adapter on the software fabric: the subnet manager's packets reach the
// firmware's agent through the switch port, datagrams for the general
// services queue pair and others go through the model's receive rings, and
// what the model sends from its rings goes out on the fabric.
class Mt25218Fabric : public Mt25218 {
 protected:
  ib_fabric fabric;
  ib_subnet_manager sm{fabric};
  soft_hca wire;  // the adapter's place on the fabric
  size_t forwarded = 0;

  void join() {
    ib_mad_reset_for_test();
    fabric.peers.push_back(&sm);
    wire.ibdev = port(1);
    wire.fabric = &fabric;
    wire.switch_port = 1;
    fabric.hcas.push_back(&wire);
  }
  static uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | p[1] << 8 | p[2]; }
  // The adapter's port as a member of the fabric's multicast groups: a group
  // packet from another node goes to the queue pair the adapter's group
  // entry for the destination GID names.
  struct group_port : ib_peer {
    Mt25218Fabric* t;
    explicit group_port(Mt25218Fabric* f) : t(f) {}
    void receive(ib_fabric&, const ib_wire_packet& pkt) override {
      if (!pkt.grh || pkt.slid == t->dev.lid[0]) return;
      if (uint32_t qpn = t->dev.multicast_qpn(pkt.dgid)) t->wire.deliver(qpn, pkt);
    }
  } groups{this};
  // The subnet manager's sweep and the wire between the fabric and the model.
  void shuttle() {
    wire.link_up = dev.port_open[0] && dev.link_up;
    sm.sweep();
    sm.add_to_groups(&groups);
    // Datagrams wait on the wire until a receive request is posted.
    wire.drain([&](uint64_t qpn, const ib_wire_packet& pkt) {
      if (qpn == 0) {
        ib_wire_packet reply = pkt;
        reply.payload = dev.smp_from_wire(1, pkt.payload);
        std::swap(reply.slid, reply.dlid);
        fabric.send(reply, &wire);
        return true;
      }
      uint32_t local = qpn == 1 ? dev.special_base[1] : static_cast<uint32_t>(qpn);
      auto q = dev.qps.find(local);
      if (q != dev.qps.end() && q->second.service == 0) {
        int dropped = dev.rc_dropped;
        return dev.deliver_rc(local, pkt.payload, pkt.slid, pkt.src_qpn, pkt.psn) ||
               dev.rc_dropped != dropped;
      }
      return dev.deliver(local, pkt.payload, pkt.slid, pkt.src_qpn, {});
    });
    for (; forwarded < dev.sent.size(); forwarded++) {
      const auto& s = dev.sent[forwarded];
      ib_wire_packet pkt;
      pkt.slid = dev.lid[0];
      pkt.payload = s.data;
      pkt.sgid = ib_model_port_gid(dev.node_guid, 1);
      if (!s.ud_headers.empty()) {
        // Headers built by the driver: local route, optional global route, base and datagram.
        const uint8_t* h = s.ud_headers.data();
        pkt.dlid = static_cast<uint16_t>(h[2] << 8 | h[3]);
        size_t off = 8;
        if ((h[1] & 3) == 3) {
          pkt.grh = true;
          memcpy(pkt.dgid.data(), h + 8 + 24, 16);
          off += 40;
        }
        pkt.dest_qpn = be24(h + off + 5);
        pkt.qkey = uint32_t(h[off + 12]) << 24 | be24(h + off + 13);
        pkt.src_qpn = be24(h + off + 17);
      } else {
        pkt.dlid = static_cast<uint16_t>(s.dlid);
        pkt.dest_qpn = s.dest_qpn;
        pkt.qkey = s.qkey;
        pkt.src_qpn = s.qpn;
        pkt.psn = s.psn;
        pkt.grh = s.grh;
        pkt.dgid = s.dgid;
      }
      fabric.send(pkt, &wire);
    }
  }
  void tick() {
    shuttle();
    ib_step();
    retry_timers_check();
    fake_time_advance_ticks(1);
  }

  // Port 1's IP over Infiniband device.
  net_device* port1_netdev() {
    for (uint32_t i = 0; i < 8; i++) {
      net_device* n = net_device_find_by_index(i);
      if (n && n->dev == port(1)->dev && n->hw_addr[7] == port(1)->gid.bytes[15]) return n;
    }
    return nullptr;
  }
};

TEST_F(Mt25218Fabric, SubnetManagerBringsThePortActiveAndTheBroadcastGroupIsJoined) {
  ASSERT_EQ(probe(), 0);
  join();
  // Opened as the network stack would.
  net_device* netdev = port1_netdev();
  ASSERT_NE(netdev, nullptr);
  ASSERT_EQ(net_device_open(netdev), 0);
  for (int i = 0; i < 50 && port(1)->port_state != IB_PORT_STATE_ACTIVE; i++) tick();
  ASSERT_EQ(port(1)->port_state, IB_PORT_STATE_ACTIVE);
  EXPECT_EQ(dev.port_state[0], IB_PORT_STATE_ACTIVE);
  EXPECT_EQ(port(1)->lid, dev.lid[0]);
  EXPECT_NE(port(1)->lid, 0);
  EXPECT_EQ(port(1)->sm_lid, sm.lid);
  // IP over Infiniband joins its broadcast group: its queue pair attached,
  // the subnet administrator asked and answered through the general
  // services queue pair.
  auto attached = [&] {
    for (auto& [i, e] : dev.mgm)
      if (e[0x20] & 0x80) return true;
    return false;
  };
  for (int i = 0; i < 200 && netdev->link_rc != 0; i++) tick();
  EXPECT_GT(sm.sa_queries, 0);
  EXPECT_TRUE(attached());
  EXPECT_EQ(netdev->link_rc, 0);
  net_device_close(netdev);
  retry_reset_for_test();
}

// IP over Infiniband through the adapter to a second node that serves DHCP
// and TFTP: unicast and broadcast both ways through the model's rings.
class Mt25218Ipoib : public Mt25218Fabric {
 protected:
  ipoib_node peer{fabric, sm};
  net_device* netdev = nullptr;
  void SetUp() override {
    Mt25218Fabric::SetUp();
    retry_reset_for_test();
    ASSERT_EQ(probe(), 0);
    join();
    fabric.peers.push_back(&peer);
    netdev = port1_netdev();
    ASSERT_NE(netdev, nullptr);
    ASSERT_EQ(net_device_open(netdev), 0);
    for (int i = 0; i < 300 && netdev->link_rc != 0; i++) tick();
    ASSERT_EQ(netdev->link_rc, 0) << error_message_text(netdev->link_rc);
    ASSERT_TRUE(peer.join_broadcast());
  }
  void TearDown() override {
    image_reset_for_test();
    tftp_reset_for_test();
    if (netdev && net_device_is_open(netdev)) net_device_close(netdev);
    ib_path_cache_reset_for_test();
    ipv4_reset_for_test();
    process_reset_for_test();
    retry_reset_for_test();
    Mt25218Fabric::TearDown();
  }
  // The system's own processes run the adapter's polling and the timers; the
  // ticker moves the wire and virtual time.
  struct background {
    ticker step;
    explicit background(Mt25218Ipoib* t)
        : step([t] {
            t->shuttle();
            fake_time_advance_ticks(1);
          }) {
      process_start_permanent();
    }
  };
};

TEST_F(Mt25218Ipoib, DhcpLeaseThroughTheAdapter) {
  background bg(this);
  ipoib_expect_dhcp_lease(netdev, peer);
  // The network stack keeps a 160-byte record after the process's first
  // lease (over the software adapter too); the rest must all come back.
  heap_kept_by_stack = 160;
}

TEST_F(Mt25218Ipoib, AFileDownloadsByTftpThroughTheAdapter) {
  background bg(this);
  ipoib_expect_tftp_download(netdev, peer);
  // The blocks arrived through the model's receive rings as unicast to the
  // IPoIB queue pair.
  ASSERT_FALSE(peer.received.empty());
  EXPECT_GT(dev.sent.size(), 3u);
}

// An SRP disk through the adapter: the connection request and its reply
// cross the fabric through the general services queue pair, the SRP IUs
// through the reliable connection's rings of the model, which sends them to
// the other end the driver programmed into the queue pair's context and
// takes only what comes from there in sequence.
class Mt25218Srp : public Mt25218Fabric {
 protected:
  srp_cm_peer peer;
  fake_block_user user;

  void SetUp() override {
    Mt25218Fabric::SetUp();
    process_reset_for_test();
    srp_reset_for_test();
    ASSERT_EQ(probe(), 0);
    join();
    srp_proof_peer(peer, fabric);
    peer.check_psn = true;
  }
  void TearDown() override {
    interface_shutdown(&user.block, 0);
    pump(10);
    ib_path_cache_reset_for_test();
    process_reset_for_test();
    while (port(1)->open_count) ib_close(port(1));
    retry_reset_for_test();
    Mt25218Fabric::TearDown();
  }
  void pump(int rounds = 20) {
    for (int i = 0; i < rounds; i++) {
      tick();
      scheduler_step();
      peer.target.respond();
    }
  }
  void bring_up() {
    ASSERT_EQ(ib_open(port(1)), 0);
    for (int i = 0; i < 50 && port(1)->port_state != IB_PORT_STATE_ACTIVE; i++) tick();
  }
};

TEST_F(Mt25218Srp, AnSrpDiskAttachesAndReadsTheRightSectors) {
  bring_up();
  srp_expect_attach_and_read(port(1), peer, user, [this] { pump(); });
  // The command and its response crossed the reliable connection's rings,
  // between the ends and at the sequence numbers the connection set up.
  uint32_t rc_qpn = 0;
  for (auto& [qpn, q] : dev.qps)
    if (q.service == 0) rc_qpn = qpn;
  ASSERT_NE(rc_qpn, 0u);
  const auto& q = dev.qps[rc_qpn];
  EXPECT_EQ(q.state, 3u);
  EXPECT_EQ(q.remote_qpn, peer.qpn);
  EXPECT_EQ(q.remote_lid, peer.lid);
  EXPECT_EQ(peer.initiator_qpn, rc_qpn);
  EXPECT_GE(peer.ius_in, 1);
  EXPECT_EQ(peer.ius_dropped, 0);
  EXPECT_EQ(dev.rc_dropped, 0);
  EXPECT_TRUE(wire.inbox.empty());
}

// A connection whose two ends disagree about each other carries no
// command: the login (on the general services queue pair) is accepted, but
// the SCSI layer's first command never completes, so the disk never
// becomes ready.
TEST_F(Mt25218Srp, AWrongConnectionContextCarriesNoCommand) {
  struct fault {
    const char* what;
    uint32_t rep_qpn;  // the reply names another queue pair
    std::function<void(ib_wire_packet&)> tamper;
    bool dropped_here;  // the adapter drops the target's answers
  };
  const fault faults[] = {
      {"reply names another queue pair", peer.qpn + 1, nullptr, false},
      {"answers from another queue pair", 0, [](ib_wire_packet& p) { p.src_qpn++; }, true},
      {"answers from another LID", 0, [](ib_wire_packet& p) { p.slid++; }, true},
      {"answers out of sequence", 0, [](ib_wire_packet& p) { p.psn++; }, true},
  };
  bring_up();
  ASSERT_EQ(port(1)->port_state, IB_PORT_STATE_ACTIVE);
  peer.target.memory_handle = port(1)->rdma_key;
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    peer.rep_qpn = f.rep_qpn;
    peer.tamper = f.tamper;
    peer.connected = false;
    peer.ius_in = peer.ius_dropped = 0;
    dev.rc_dropped = 0;
    fake_block_user u;
    ASSERT_EQ(data_transfer_open_uri_string(&u.block, srp_proof_root(port(1)).c_str()), 0);
    pump(100);
    EXPECT_TRUE(peer.connected);
    EXPECT_EQ(u.window_changes, 0);
    EXPECT_EQ(u.closes, 0);
    if (f.dropped_here) {
      EXPECT_EQ(peer.ius_in, 1);  // the command reached the target
      EXPECT_GT(dev.rc_dropped, 0);
    } else {
      EXPECT_EQ(peer.ius_in, 0);  // it went to the queue pair the reply named
    }
    interface_shutdown(&u.block, 0);
    pump(10);
  }
}

}  // namespace
