// IBA7322 driver against a register-level adapter: the probe (chip reset
// with the PCI configuration kept, GUID from either EEPROM address, the
// per-port registers and queue-pair maps, the SerDes register bus) and its
// faults (no EEPROM, a reset that never ends, a register bus that never
// answers); which ports register; each port's link through interrupts,
// PortInfo Sets and close; receive contexts per port; packets through the
// common and VL 15 send buffers and back through the queue-pair maps,
// header queues and eager buffers, with busy buffers and bad entries; and
// both ports on the software fabric, where the subnet manager brings them
// active and IP over Infiniband gets a lease and downloads a file, and where
// an SRP disk is refused at once (no reliable connection).
#include "drivers/infiniband_hca/iba7322.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/open.h"
#include "core/process.h"
#include "core/xfer.h"
#include "infiniband/ib_pathrec.h"
#include "net/storage/srp.h"
#include "core/retry.h"
#include "core/timer.h"
#include "infiniband/ib_mad.h"
#include "infiniband/ib_mi.h"
#include "infiniband/ipoib.h"
#include "net/netdevice.h"
#include "tests/host/fake_iba7322.h"
#include "tests/host/host_timer.h"
#include "tests/host/iba_fabric.h"
#include "tests/host/ib_wire.h"
#include "tests/host/ipoib_proof.h"
#include "tests/host/srp_proof.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr int hca_error(uint32_t base) { return error(base, MC_DRIVER, IBA7322_MODULE); }
static_assert(hca_error(ZENODEV) == -0x2c764087 && hca_error(ZETIMEDOUT) == -0x4c764092 &&
              hca_error(ZENOMEM) == -0x31764089);

struct completion {
  ib_queue_pair* qp;
  bool is_send;
  int rc;
  std::vector<uint8_t> data;
};
std::vector<completion> completions;

void on_send(ib_device*, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
  completions.push_back({qp, true, rc, {}});
  io_buffer_free(iobuf);
}
void on_recv(ib_device*, ib_queue_pair* qp, ib_address_vector*, ib_address_vector*,
             io_buffer* iobuf, int rc) {
  completions.push_back({qp, false, rc, std::vector<uint8_t>(iobuf->data, iobuf->tail)});
  io_buffer_free(iobuf);
}
const ib_completion_queue_operations cq_ops = {on_send, on_recv};
io_buffer* alloc_rx(size_t len) { return io_buffer_alloc_aligned(len, len, 0); }
const ib_queue_pair_operations qp_ops = {alloc_rx};

const uint8_t GUID[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x73, 0x22, 0x10};

class Iba7322 : public ::testing::Test {
 protected:
  root_state_guard restore_;
  fake_pci_bus pci;
  fake_bus hw;
  std::unique_ptr<fake_iba7322> dev;
  pci_device pcidev{};
  bool bound = false;

  void SetUp() override {
    fake_time_reset();
    hw.logging = false;
    completions.clear();
  }
  void TearDown() override { remove(); }
  fake_iba7322& make(uint8_t eeprom_addr = 0x51) {
    remove();
    dev = std::make_unique<fake_iba7322>(pci, hw, eeprom_addr);
    return *dev;
  }
  int probe() {
    int rc = fake_pci_probe(*dev->fn, &pcidev);
    bound = rc == 0;
    return rc;
  }
  void remove() {
    if (bound) pci_remove(&pcidev);
    bound = false;
  }
  // The registered device of `port`, null when none.
  static ib_device* port(unsigned int n) {
    for (ib_device* d = ib_next_device(nullptr); d; d = ib_next_device(d))
      if (d->port == n) return d;
    return nullptr;
  }
  static int devices() {
    int n = 0;
    for (ib_device* d = ib_next_device(nullptr); d; d = ib_next_device(d)) n++;
    return n;
  }
  uint64_t reg(uint32_t off) { return dev->read(off, 8); }
};

TEST_F(Iba7322, ProbeResetsTheChipReadsTheGuidAndSetsUpBothPorts) {
  for (uint8_t addr : {0x51, 0x50}) {
    SCOPED_TRACE(addr);
    auto& d = make(addr);
    uint32_t serdes_before = d.serdes[0x20084];
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.resets, 1);
    EXPECT_EQ(d.fn->get32(0x10) & ~0xfu, fake_iba7322::MMIO_BASE);  // configuration restored
    ASSERT_EQ(devices(), 2);
    ib_device* p1 = port(1);
    ib_device* p2 = port(2);
    ASSERT_TRUE(p1 && p2);
    for (ib_device* p : {p1, p2}) {
      EXPECT_EQ(std::memcmp(p->node_guid, GUID, 8), 0);
      EXPECT_EQ(p->ports, 2u);
      EXPECT_EQ(p->link_width_supported, 2);
      EXPECT_EQ(p->link_speed_supported, 1);
      EXPECT_EQ(p->dev, &pcidev.dev);
    }
    // Port GUIDs: the EEPROM GUID with the port index in the last bit.
    EXPECT_EQ(std::memcmp(p1->gid.bytes + 8, GUID, 8), 0);
    EXPECT_EQ(std::memcmp(p2->gid.bytes + 8, GUID, 7), 0);
    EXPECT_EQ(p2->gid.bytes[15], GUID[7] | 1);

    EXPECT_EQ(reg(0x1c0), 4u);
    EXPECT_EQ(reg(0x100), 1ull << 47);
    for (uint32_t base : {0x1000u, 0x2000u}) {
      SCOPED_TRACE(base);
      EXPECT_EQ(reg(base + 0x100), 7ull << 39);
      EXPECT_EQ(reg(base + 0x1c0), 8u);
      EXPECT_EQ(reg(base + 0x108), 0xdead0u);
      EXPECT_EQ(reg(base + 0x280), 0x1f7u);
      EXPECT_EQ(reg(base + 0x2f8), 9u);
      EXPECT_EQ(reg(base + 0x560), 0x000000ff43200503ull);
      EXPECT_EQ(reg(base + 0x568), (0x00000000000301ffull & 0xfffffffffffcfe82ull) | 0x24);
      EXPECT_EQ(reg(base + 0x5d8), 0u);
    }
    EXPECT_EQ(reg(0x1110), 0x14831040u);
    EXPECT_EQ(reg(0x1118), 0x41ccu);
    EXPECT_EQ(reg(0x2110), 0x16939461u);
    EXPECT_EQ(reg(0x2118), 0x45edu);
    EXPECT_EQ(reg(0x1170), 0u);
    EXPECT_EQ(reg(0x2170), 1u);
    EXPECT_EQ(reg(0x118), 8u);
    EXPECT_EQ(reg(0x120), 0x18u);
    EXPECT_NE(reg(0x1e0), 0u);
    // Register 4 of every lane of both targets lost its data bits 9-11.
    EXPECT_EQ(d.serdes_writes, 8);
    for (uint32_t target : {2u, 3u})
      for (uint32_t lane = 0; lane < 4; lane++) {
        uint32_t key = target << 16 | ((lane / 2 + lane) << 7 | 4);
        EXPECT_EQ(d.serdes[key], (0x00000e21u | lane << 4) & ~0xe00u) << std::hex << key;
      }
    EXPECT_EQ(d.serdes[0x20084], serdes_before & ~0xe00u);
    EXPECT_EQ(reg(0x460), 0u);  // register bus released
    remove();
    EXPECT_EQ(devices(), 0);
    EXPECT_EQ(reg(0x1c0), 0u);
  }
}

TEST_F(Iba7322, ProbeFaults) {
  struct fault {
    const char* name;
    void (*apply)(fake_iba7322&);
    int rc;
  };
  const fault faults[] = {
      {"no EEPROM", [](fake_iba7322& d) { d.eeprom.present = false; }, hca_error(ZENODEV)},
      {"reset never ends", [](fake_iba7322& d) { d.reset_stuck = true; }, hca_error(ZETIMEDOUT)},
      {"SerDes bus never ready", [](fake_iba7322& d) { d.serdes_deaf = true; }, 0},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    auto& d = make();
    f.apply(d);
    uint64_t before = fake_time_microseconds();
    EXPECT_EQ(probe(), f.rc);
    // Bounded: the reset's second and at most 500 polls of the bus.
    EXPECT_LT(fake_time_microseconds() - before, 1100000u);
    EXPECT_EQ(devices(), f.rc ? 0 : 2);
    if (!f.rc) {
      EXPECT_EQ(d.serdes_writes, 0);
      EXPECT_EQ(reg(0x460), 0u);
      EXPECT_EQ(reg(0x15d8), 0u);
    }
    remove();
  }
}

TEST_F(Iba7322, PortsRegisterByLanesOrChipRevision) {
  struct row {
    uint8_t lanes1, lanes2, revision;
    bool port1, port2;
  };
  const row rows[] = {
      {4, 0, 2, true, false}, {0, 4, 2, false, true}, {0, 0, 6, true, true}, {1, 4, 2, true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.lanes1) << "/" << int(r.lanes2) << " rev " << int(r.revision));
    auto& d = make();
    d.lanes[0] = r.lanes1;
    d.lanes[1] = r.lanes2;
    d.revision = r.revision;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(port(1) != nullptr, r.port1);
    EXPECT_EQ(port(2) != nullptr, r.port2);
    if (r.port1) EXPECT_STREQ(port(1)->name, "inf0");
    remove();
    EXPECT_EQ(devices(), 0);
  }
}

class Iba7322Up : public Iba7322 {
 protected:
  ib_completion_queue* cq[3] = {};
  std::vector<std::pair<ib_device*, ib_queue_pair*>> qps;

  void SetUp() override {
    Iba7322::SetUp();
    make();
    ASSERT_EQ(probe(), 0);
    for (unsigned int p = 1; p <= 2; p++) ASSERT_EQ(ib_create_cq(port(p), 16, &cq_ops, &cq[p]), 0);
  }
  void TearDown() override {
    for (auto& [d, qp] : qps) ib_destroy_qp(d, qp);
    qps.clear();
    for (unsigned int p = 1; p <= 2; p++)
      if (cq[p]) ib_destroy_cq(port(p), cq[p]);
    Iba7322::TearDown();
  }
  ib_queue_pair* create(unsigned int p, uint32_t type, uint32_t send = 4, uint32_t recv = 4,
                        int* rc_out = nullptr) {
    ib_queue_pair* qp = nullptr;
    int rc = ib_create_qp(port(p), type, send, cq[p], recv, cq[p], &qp_ops, "test", &qp);
    if (rc_out) *rc_out = rc;
    if (rc == 0) qps.emplace_back(port(p), qp);
    return rc == 0 ? qp : nullptr;
  }
  io_buffer* rx_buffer(size_t offset = 0) {
    return io_buffer_alloc_aligned(IBA_EAGER_SIZE, IBA_EAGER_SIZE, offset);
  }
  int send(unsigned int p, ib_queue_pair* from, uint64_t to_qpn, const std::vector<uint8_t>& payload,
           uint32_t lid = 7) {
    io_buffer* iobuf = io_buffer_alloc(payload.size());
    std::memcpy(io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
    ib_address_vector av{};
    av.qpn = to_qpn;
    av.qkey = 0x1234;
    av.lid = lid;
    int rc = ib_post_send(port(p), from, &av, iobuf);
    if (rc) io_buffer_free(iobuf);
    return rc;
  }
  // A datagram from the wire for `qpn`.
  static ib_bytes headers_for(uint32_t qpn, size_t payload, uint32_t qkey = 0x1234) {
    ib_wire_packet pkt;
    pkt.dlid = 3;
    pkt.slid = 9;
    pkt.dest_qpn = qpn;
    pkt.src_qpn = 0x77;
    pkt.qkey = qkey;
    pkt.payload.resize(payload);
    return ib_wire_headers(pkt);
  }
  std::vector<int> receive_codes() {
    std::vector<int> rcs;
    for (auto& c : completions)
      if (!c.is_send) rcs.push_back(c.rc);
    return rcs;
  }
};

TEST_F(Iba7322Up, EachPortsLinkFollowsItsInterruptsPortInfoSetsAndClose) {
  struct leds {
    uint64_t link, active;
  };
  const leds led[3] = {{}, {1ull << 1, 1ull << 0}, {1ull << 3, 1ull << 2}};
  for (unsigned int p = 1; p <= 2; p++) {
    SCOPED_TRACE(p);
    ib_device* d = port(p);
    uint32_t base = 0x1000 * p;
    ASSERT_EQ(d->op->open(d), 0);
    EXPECT_TRUE(dev->link_enabled(p));
    EXPECT_FALSE(dev->link_enabled(3 - p) && p == 1);
    d->op->poll_eq(d);
    EXPECT_EQ(d->port_state, IB_PORT_STATE_INIT);
    EXPECT_EQ(reg(0x0c8) & (led[p].link | led[p].active), led[p].link);
    EXPECT_EQ(reg(base + 0x088) >> 58 & 1, 0u);  // interrupt cleared

    dev->ddr[p - 1] = true;
    dev->link_change(p, 3);
    d->op->poll_eq(d);
    EXPECT_EQ(d->port_state, IB_PORT_STATE_ACTIVE);
    EXPECT_EQ(d->link_width_active, 2);
    EXPECT_EQ(d->link_speed_active, 2);
    EXPECT_EQ(reg(0x0c8) & (led[p].link | led[p].active), led[p].link | led[p].active);

    ib_mad mad{};
    uint64_t control = reg(base + 0x560);
    dev->wide[p - 1] = false;
    EXPECT_EQ(d->op->set_port_info(d, &mad), 0);  // state 0: the link is left alone
    EXPECT_EQ(reg(base + 0x560), control);
    EXPECT_EQ(d->link_width_active, 1);
    mad.bytes[IB_SMP_DATA + 32] = IB_PORT_STATE_ARMED;
    EXPECT_EQ(d->op->set_port_info(d, &mad), 0);
    EXPECT_EQ(reg(base + 0x560) >> 19 & 3, 2u);
    EXPECT_EQ(d->port_state, IB_PORT_STATE_ARMED);

    d->op->close(d);
    EXPECT_FALSE(dev->link_enabled(p));
    EXPECT_EQ(d->port_state, IB_PORT_STATE_ARMED);  // until the next link interrupt
    dev->link_change(p, 0);
    d->op->poll_eq(d);
    EXPECT_EQ(d->port_state, IB_PORT_STATE_DOWN);
    EXPECT_EQ(reg(0x0c8) & (led[p].link | led[p].active), 0u);
  }
}

TEST_F(Iba7322Up, EachPortOwnsThreeContexts) {
  int rc = 0;
  const unsigned int ctx_of_port[3][3] = {{}, {0, 2, 4}, {1, 3, 5}};
  for (unsigned int p = 1; p <= 2; p++) {
    SCOPED_TRACE(p);
    for (unsigned int i = 0; i < 3; i++) {
      ib_queue_pair* qp = create(p, IB_QPT_UD);
      ASSERT_NE(qp, nullptr);
      EXPECT_EQ(qp->qpn, 2 * i);
      EXPECT_TRUE(dev->context_enabled(ctx_of_port[p][i]));
    }
    EXPECT_EQ(create(p, IB_QPT_UD, 4, 4, &rc), nullptr);
    EXPECT_EQ(rc, hca_error(ZENOENT));
  }
  // A destroyed queue pair gives its context back to its own port.
  auto [d, qp] = qps[4];  // port 2, context 3
  ib_destroy_qp(d, qp);
  qps.erase(qps.begin() + 4);
  EXPECT_FALSE(dev->context_enabled(3));
  EXPECT_TRUE(dev->context_enabled(2));
  EXPECT_EQ(create(1, IB_QPT_UD, 4, 4, &rc), nullptr);
  ib_queue_pair* again = create(2, IB_QPT_UD);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->qpn, 2u);
  EXPECT_TRUE(dev->context_enabled(3));
}

TEST_F(Iba7322Up, ReceiveBuffersMustBeWholeAlignedEagerBuffers) {
  ib_queue_pair* qp = create(2, IB_QPT_UD);  // context 1: eager array at +0x2000
  ASSERT_NE(qp, nullptr);
  io_buffer* good = rx_buffer();
  EXPECT_EQ(ib_post_recv(port(2), qp, good), 0);
  EXPECT_EQ(dev->eager_entry(1, 0),
            (fake_dma(*dev->fn).offset + reinterpret_cast<uintptr_t>(good->data)) / 2048 |
                1ull << 37);
  io_buffer* odd = rx_buffer(64);
  EXPECT_EQ(ib_post_recv(port(2), qp, odd), hca_error(ZEINVAL));
  io_buffer_free(odd);
}

TEST_F(Iba7322Up, DatagramsLeaveThroughTheCommonPoolTaggedWithTheirPort) {
  ib_queue_pair* a = create(2, IB_QPT_UD);
  ASSERT_NE(a, nullptr);
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  dev->hold_sends = true;
  ASSERT_EQ(send(2, a, 0x20, payload), 0);
  ASSERT_EQ(dev->sent.size(), 1u);
  const auto& pkt = dev->sent[0];
  EXPECT_LT(pkt.buffer, 32u);
  EXPECT_EQ(pkt.control >> 63, 0u);
  EXPECT_EQ(pkt.control >> 58 & 1, 1u);  // port 2
  EXPECT_EQ(pkt.control & 0x7ff, (28 + 12 + 8) / 4 - 1);
  ib_wire_packet wire;
  ASSERT_TRUE(ib_wire_parse(pkt.bytes, &wire));
  EXPECT_EQ(wire.dest_qpn, 0x20u);
  EXPECT_EQ(wire.dlid, 7);
  EXPECT_EQ(wire.payload, payload);
  ib_poll_cq(port(2), cq[2]);
  EXPECT_TRUE(completions.empty());  // still busy in the availability block
  dev->release_sends();
  ib_poll_cq(port(2), cq[2]);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_TRUE(completions[0].is_send);
  EXPECT_EQ(completions[0].rc, 0);
  // A payload that would spill past its 4 KiB buffer is refused.
  EXPECT_EQ(send(2, a, 0x20, std::vector<uint8_t>(4096 - 8 - 28 + 1, 1)), hca_error(ZEINVAL));
  EXPECT_EQ(dev->sent.size(), 1u);
}

TEST_F(Iba7322Up, SubnetManagementLeavesThroughThePortsVl15Buffer) {
  for (unsigned int p = 1; p <= 2; p++) {
    SCOPED_TRACE(p);
    completions.clear();
    dev->sent.clear();
    ib_queue_pair* smi = create(p, IB_QPT_SMI);
    ASSERT_NE(smi, nullptr);
    dev->hold_sends = true;
    const std::vector<uint8_t> mad(256, 0x11);
    ASSERT_EQ(send(p, smi, 0, mad, 0xffff), 0);
    ASSERT_EQ(dev->sent.size(), 1u);
    EXPECT_EQ(dev->sent[0].buffer, 0xa0u + p - 1);
    EXPECT_EQ(dev->sent[0].control >> 63, 1u);
    EXPECT_EQ(dev->sent[0].control >> 58 & 1, p - 1);
    // One buffer: a second datagram waits for it.
    EXPECT_EQ(send(p, smi, 0, mad, 0xffff), hca_error(ZENOBUFS));
    dev->release_sends();
    ib_poll_cq(port(p), cq[p]);
    ASSERT_EQ(completions.size(), 1u);
    // The buffer comes back with the other generation and is used again.
    dev->hold_sends = false;
    ASSERT_EQ(send(p, smi, 0, mad, 0xffff), 0);
    ib_poll_cq(port(p), cq[p]);
    EXPECT_EQ(completions.size(), 2u);
    EXPECT_EQ(dev->sent.size(), 2u);
    EXPECT_EQ(dev->sent[1].buffer, 0xa0u + p - 1);
  }
}

TEST_F(Iba7322Up, TheQueuePairMapPicksTheContextAndManagementReachesItsQueuePair) {
  ib_queue_pair* smi = create(2, IB_QPT_SMI);  // context 1
  ib_queue_pair* gsi = create(2, IB_QPT_GSI);  // context 3
  ib_queue_pair* ud = create(2, IB_QPT_UD);    // context 5
  ASSERT_TRUE(smi && gsi && ud);
  for (int i = 0; i < 2; i++) ASSERT_EQ(ib_post_recv(port(2), smi, rx_buffer()), 0);
  for (int i = 0; i < 2; i++) ASSERT_EQ(ib_post_recv(port(2), ud, rx_buffer()), 0);
  const std::vector<uint8_t> payload(100, 0x5a);
  // Unicast to queue pair 4 of port 2 lands in context 5.
  ASSERT_TRUE(dev->receive(2, headers_for(4, payload.size()), payload));
  // A general-services datagram lands in context 1 and completes on the GSI
  // queue pair.
  ASSERT_TRUE(dev->receive(2, headers_for(1, payload.size(), 0x80010000), payload));
  // Nothing for a queue pair the map does not cover.
  EXPECT_FALSE(dev->receive(2, headers_for(0x300, payload.size()), payload));
  // A datagram for an ordinary queue pair that turns up in the management
  // context is not handed over in a management buffer.
  ASSERT_TRUE(dev->deliver(1, headers_for(4, payload.size()), payload));
  ib_poll_cq(port(2), cq[2]);
  std::vector<ib_queue_pair*> to;
  for (auto& c : completions)
    if (!c.is_send) {
      to.push_back(c.qp);
      EXPECT_EQ(c.rc, c.qp == smi ? hca_error(ZEIO) : 0);
      EXPECT_EQ(c.data, payload);
    }
  EXPECT_EQ(to, (std::vector<ib_queue_pair*>{gsi, smi, ud}));
  EXPECT_EQ(dev->dropped, 1);
}

TEST_F(Iba7322Up, BadReceiveEntriesCompleteWithErrors) {
  ib_queue_pair* ud = create(1, IB_QPT_UD);  // context 0
  ib_queue_pair* b = create(1, IB_QPT_UD, 2, 8);  // context 2
  ASSERT_TRUE(ud && b);
  for (int i = 0; i < 7; i++) ASSERT_EQ(ib_post_recv(port(1), b, rx_buffer()), 0);
  ib_bytes h = headers_for(2, 4);
  // Skipping to eager entry 2: entries 0 and 1 come back cancelled.
  ASSERT_TRUE(dev->deliver(2, h, {9, 9, 9, 9}, 0, 2));
  // An error flag.
  ASSERT_TRUE(dev->deliver(2, h, {9, 9, 9, 9}, 0x100, 3));
  // A header length past the entry.
  ASSERT_TRUE(dev->deliver(2, h, {9, 9, 9, 9}, 0, 4, 30));
  // A payload length (from the packet length) larger than the buffer.
  ib_bytes big = headers_for(2, 3000);
  ASSERT_TRUE(dev->deliver(2, big, {9, 9, 9, 9}, 0, 5));
  // An index past every posted buffer gives the last one back cancelled.
  ASSERT_TRUE(dev->deliver(2, h, {}, 0, 4095));
  ib_poll_cq(port(1), cq[1]);
  EXPECT_EQ(receive_codes(),
            (std::vector<int>{hca_error(ZECANCELED), hca_error(ZECANCELED), 0, hca_error(ZEIO),
                              hca_error(ZEIO), hca_error(ZEPROTO), hca_error(ZECANCELED)}));
  EXPECT_EQ(b->recv.fill, b->recv.num_wqes);  // every completion accounted, then refilled
  EXPECT_EQ(dev->eager_entry(2, 0), 0u);    // completed entries are zeroed
  EXPECT_EQ(reg(0x200000 + 0x20000 + 0x08), (5 * 96) / 4 | 1ull << 32);

  // Context 0 has 1024 eager entries: index 2000 names none, and only the
  // oldest buffer fails, on the context's own queue pair.
  completions.clear();
  ASSERT_GT(ud->recv.fill, 1u);  // topped up by the poll above
  ASSERT_TRUE(dev->deliver(0, h, {9, 9, 9, 9}, 0, 2000));
  ib_poll_cq(port(1), cq[1]);
  ASSERT_EQ(receive_codes(), std::vector<int>{hca_error(ZEIO)});
  EXPECT_EQ(completions[0].qp, ud);
}

// Both ports on the software fabric: the subnet manager's datagrams reach
// the subnet management agent through each port's context 0 or 1 and the
// agent's answers leave through the VL 15 buffers, everything else through
// the queue-pair maps and the common pool.
class Iba7322Fabric : public Iba7322 {
 protected:
  ib_fabric fabric;
  ib_subnet_manager sm{fabric};
  std::unique_ptr<iba_fabric_glue> glue;
  // Sent packets this returns true for do not reach the fabric.
  std::function<bool(const ib_bytes&)> off_wire;

  void SetUp() override {
    Iba7322::SetUp();
    retry_reset_for_test();
    ib_mad_reset_for_test();
    fabric.peers.push_back(&sm);
    make();
    ASSERT_EQ(probe(), 0);
    glue = std::make_unique<iba_fabric_glue>(
        fabric, sm,
        [this](unsigned int p, const ib_bytes& headers, const ib_bytes& payload) {
          int dropped = dev->dropped;
          if (dev->receive(p, headers, payload)) return iba_fabric_glue::taken::yes;
          return dev->dropped != dropped ? iba_fabric_glue::taken::dropped
                                         : iba_fabric_glue::taken::later;
        },
        [this](size_t i, unsigned int* p, ib_bytes* bytes) {
          if (i >= dev->sent.size()) return false;
          *p = static_cast<unsigned int>(dev->sent[i].control >> 58 & 1) + 1;
          *bytes = dev->sent[i].bytes;
          if (off_wire && off_wire(*bytes)) bytes->clear();
          return true;
        },
        [this](unsigned int p) { return dev->link_state[p - 1] != 0; });
    glue->join(1, port(1), 1);
    glue->join(2, port(2), 2);
  }
  void TearDown() override {
    close_both();
    glue.reset();
    retry_reset_for_test();
    Iba7322::TearDown();
  }
  void tick() {
    glue->shuttle();
    ib_step();
    retry_timers_check();
    fake_time_advance_ticks(1);
  }
  net_device* netdev_of(unsigned int p) { return ipoib_netdev_of(port(p)); }
  void close_both() {
    for (unsigned int p = 1; p <= 2; p++) {
      net_device* n = netdev_of(p);
      if (n && net_device_is_open(n)) net_device_close(n);
    }
  }
  void open_both() {
    for (unsigned int p = 1; p <= 2; p++) {
      ASSERT_NE(netdev_of(p), nullptr);
      ASSERT_EQ(net_device_open(netdev_of(p)), 0);
    }
    for (int i = 0; i < 300 && (netdev_of(1)->link_rc || netdev_of(2)->link_rc); i++) tick();
  }
};

TEST_F(Iba7322Fabric, SubnetManagerBringsBothPortsActive) {
  ASSERT_NE(netdev_of(1), netdev_of(2));
  open_both();
  for (unsigned int p = 1; p <= 2; p++) {
    SCOPED_TRACE(p);
    ib_device* d = port(p);
    EXPECT_EQ(d->port_state, IB_PORT_STATE_ACTIVE);
    EXPECT_EQ(dev->link_state[p - 1], 3u);  // the chip's own link went there
    EXPECT_NE(d->lid, 0);
    EXPECT_EQ(d->sm_lid, sm.lid);
    EXPECT_EQ(netdev_of(p)->link_rc, 0) << error_message_text(netdev_of(p)->link_rc);
  }
  EXPECT_NE(port(1)->lid, port(2)->lid);
  EXPECT_EQ(reg(0x0c8) & 0xf, 0xfu);  // both ports' link and active LEDs
  EXPECT_GT(sm.sa_queries, 0);
  // The agent's answers left through both VL 15 buffers.
  bool vl15[2] = {};
  for (auto& pkt : dev->sent)
    if (pkt.buffer >= 0xa0) vl15[pkt.buffer - 0xa0] = true;
  EXPECT_TRUE(vl15[0] && vl15[1]);
}

TEST_F(Iba7322Fabric, APortThatLosesItsLinkComesBackActiveAndTheOtherStaysUp) {
  open_both();
  ASSERT_EQ(port(2)->port_state, IB_PORT_STATE_ACTIVE);
  dev->link_change(2, 0);
  tick();
  EXPECT_EQ(port(2)->port_state, IB_PORT_STATE_DOWN);
  EXPECT_NE(netdev_of(2)->link_rc, 0);
  EXPECT_EQ(reg(0x0c8) & 0xc, 0u);  // port 2's LEDs off
  EXPECT_EQ(port(1)->port_state, IB_PORT_STATE_ACTIVE);
  EXPECT_EQ(netdev_of(1)->link_rc, 0);
  // Training brings it back to Init; the subnet manager sweeps it again.
  dev->link_change(2, 1);
  for (int i = 0; i < 300 && netdev_of(2)->link_rc != 0; i++) tick();
  EXPECT_EQ(port(2)->port_state, IB_PORT_STATE_ACTIVE);
  EXPECT_EQ(dev->link_state[1], 3u);
  EXPECT_EQ(netdev_of(2)->link_rc, 0) << error_message_text(netdev_of(2)->link_rc);
}

// IP over Infiniband through one port to a node serving DHCP and TFTP, with
// the other port up on the same fabric.
class Iba7322Ipoib : public Iba7322Fabric, public ::testing::WithParamInterface<unsigned int> {
 protected:
  ipoib_node peer{fabric, sm};
  net_device* netdev = nullptr;
  void SetUp() override {
    Iba7322Fabric::SetUp();
    fabric.peers.push_back(&peer);
    open_both();
    netdev = netdev_of(GetParam());
    ASSERT_EQ(netdev->link_rc, 0) << error_message_text(netdev->link_rc);
    ASSERT_TRUE(peer.join_broadcast());
  }
  void TearDown() override {
    close_both();
    ipoib_proof_reset();
    Iba7322Fabric::TearDown();
  }
  // The ticker's part: the wire and virtual time.
  void wire_step() {
    glue->shuttle();
    fake_time_advance_ticks(1);
  }
};

TEST_P(Iba7322Ipoib, DhcpLeaseThroughThePort) {
  ipoib_background bg([this] { wire_step(); });
  ipoib_expect_dhcp_lease(netdev, peer);
}

TEST_P(Iba7322Ipoib, AFileDownloadsByTftpThroughThePort) {
  ipoib_background bg([this] { wire_step(); });
  size_t sent_before = dev->sent.size();
  ipoib_expect_tftp_download(netdev, peer);
  // The acknowledgements left from this port.
  size_t from_port = 0;
  for (size_t i = sent_before; i < dev->sent.size(); i++)
    if ((dev->sent[i].control >> 58 & 1) + 1 == GetParam()) from_port++;
  EXPECT_GT(from_port, 3u);
}

INSTANTIATE_TEST_SUITE_P(Ports, Iba7322Ipoib, ::testing::Values(1u, 2u));

// An SRP disk from either port. As on the IBA7220, the queue pairs send
// only what their software-built datagram headers make: the connection's
// queue pair is refused at creation and the disk fails at once.
class Iba7322Srp : public Iba7322Fabric, public ::testing::WithParamInterface<unsigned int> {
 protected:
  srp_cm_peer peer;

  void SetUp() override {
    Iba7322Fabric::SetUp();
    process_reset_for_test();
    srp_reset_for_test();
    srp_proof_peer(peer, fabric);
  }
  void TearDown() override {
    ib_path_cache_reset_for_test();
    process_reset_for_test();
    for (unsigned int p = 1; p <= 2; p++)
      while (port(p)->open_count) ib_close(port(p));
    Iba7322Fabric::TearDown();
  }
};

TEST_P(Iba7322Srp, AReliableConnectionIsRefusedAndTheDiskFailsAtOnce) {
  ib_device* d = port(GetParam());
  ASSERT_EQ(ib_open(d), 0);
  for (int i = 0; i < 100 && d->port_state != IB_PORT_STATE_ACTIVE; i++) tick();
  EXPECT_NO_FATAL_FAILURE(srp_expect_refused(d, peer, hca_error(ZENOTSUP)));
}

INSTANTIATE_TEST_SUITE_P(Ports, Iba7322Srp, ::testing::Values(1u, 2u));

}  // namespace
