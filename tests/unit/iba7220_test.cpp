// IBA7220 driver against a register-level adapter: the probe with the GUID
// from either EEPROM address, the SerDes tables and microcode, and each
// probe fault (no EEPROM, no image, a microcode byte that reads back
// altered, SerDes access or transactions failing, a reset that never ends);
// the link state through interrupts, PortInfo Sets and close; receive
// contexts and the shared send-buffer promise; packets through the PIO send
// buffers and back through header queues and eager buffers, with busy
// buffers, error flags, management traffic on context 0, skipped eager
// buffers and header lengths out of range; and the adapter on the software
// fabric, where the subnet manager brings the port active and IP over
// Infiniband gets a lease and downloads a file, answers follow the LID the
// packets carry, and an SRP disk is refused at once (no reliable connection).
#include "drivers/infiniband_hca/iba7220.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/process.h"
#include "core/open.h"
#include "core/xfer.h"
#include "infiniband/ib_pathrec.h"
#include "net/storage/srp.h"
#include "infiniband/ib_mad.h"
#include "core/retry.h"
#include "infiniband/ib_mi.h"
#include "infiniband/ipoib.h"
#include "tests/host/fake_iba7220.h"
#include "tests/host/host_timer.h"
#include "tests/host/iba_fabric.h"
#include "tests/host/ib_wire.h"
#include "tests/host/ipoib_proof.h"
#include "tests/host/srp_proof.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr int hca_error(uint32_t base) { return error(base, MC_DRIVER, IBA7220_MODULE); }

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

class Iba7220 : public ::testing::Test {
 protected:
  root_state_guard restore_;
  fake_pci_bus pci;
  fake_bus hw;
  std::unique_ptr<fake_iba7220> dev;
  pci_device pcidev{};
  ib_device* ibdev = nullptr;
  std::vector<uint8_t> image = std::vector<uint8_t>(IBA7220_MICROCODE_LEN);
  iba7220_image built_in_ = iba7220_microcode;

  void SetUp() override {
    fake_time_reset();
    hw.logging = false;
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    iba7220_microcode = {image.data(), image.size()};
    completions.clear();
  }
  void TearDown() override {
    remove();
    iba7220_microcode = built_in_;
  }
  fake_iba7220& make(uint8_t eeprom_addr = 0x51) {
    remove();
    dev = std::make_unique<fake_iba7220>(pci, hw, eeprom_addr);
    return *dev;
  }
  int probe() {
    int rc = fake_pci_probe(*dev->fn, &pcidev);
    if (rc == 0) ibdev = static_cast<ib_device*>(pci_get_drvdata(&pcidev));
    return rc;
  }
  void remove() {
    if (ibdev) pci_remove(&pcidev);
    ibdev = nullptr;
  }
  uint64_t reg(uint32_t off) { return dev->read(off, 8); }
};

TEST_F(Iba7220, ProbeReadsTheGuidFromEitherEepromAddressAndProgramsTheSerdes) {
  for (uint8_t addr : {0x51, 0x50}) {
    SCOPED_TRACE(addr);
    auto& d = make(addr);
    ASSERT_EQ(probe(), 0);
    const uint8_t guid[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x72, 0x20, 0x01};
    EXPECT_EQ(std::memcmp(ibdev->node_guid, guid, 8), 0);
    EXPECT_EQ(std::memcmp(ibdev->gid.bytes + 8, guid, 8), 0);
    EXPECT_EQ(ibdev->port, 1u);
    EXPECT_EQ(ibdev->link_width_supported, 3);
    EXPECT_EQ(d.uc_mem, image);
    // First table, every channel: 0xd4 at register 6 of channels 0 to 3.
    for (uint32_t ch = 0; ch < 4; ch++) EXPECT_EQ(d.serdes[0x10006 | ch << 4], 0xd4);
    // Second table writes 0x10 at 0x4e07, the third clears the bits 0x38 of it.
    for (uint32_t ch = 0; ch < 4; ch++) EXPECT_EQ(d.serdes[0x14e07 | ch << 4], 0x00);
    // A masked entry (0x0f0311f6) on register 6 of block 0x1000, every channel.
    for (uint32_t ch = 0; ch < 4; ch++) EXPECT_EQ(d.serdes[0x11006 | ch << 4], 0x03);
    EXPECT_EQ(reg(0x0c8), 0x000004ff43200503ull);
    EXPECT_EQ(reg(0x1c0), 0xcu);
    EXPECT_EQ(reg(0x100), 9ull << 35);
    EXPECT_EQ(reg(0x108), 0xdead0u);
    EXPECT_EQ(reg(0x008) & 4, 0u);
    EXPECT_EQ(reg(0x3e0) & 1, 1u);
    EXPECT_NE(reg(0x1e0), 0u);
    remove();
    EXPECT_EQ(reg(0x1c0), 0u);
  }
}

TEST_F(Iba7220, ProbeFaultsLeaveNoDeviceBehind) {
  struct fault {
    const char* name;
    void (*apply)(fake_iba7220&, Iba7220*);
    int rc;
  };
  const fault faults[] = {
      {"no EEPROM", [](fake_iba7220& d, Iba7220*) { d.eeprom.present = false; }, hca_error(ZENODEV)},
      {"no microcode image", [](fake_iba7220&, Iba7220*) { iba7220_microcode = {nullptr, 0}; },
       hca_error(ZENOENT)},
      {"microcode reads back altered", [](fake_iba7220& d, Iba7220*) { d.uc_corrupt = 4095; },
       hca_error(ZEIO)},
      {"SerDes access never granted", [](fake_iba7220& d, Iba7220*) { d.serdes_deaf = true; },
       hca_error(ZETIMEDOUT)},
      {"SerDes transactions fail", [](fake_iba7220& d, Iba7220*) { d.xact_fails = true; },
       hca_error(ZEIO)},
      {"SerDes reset never done", [](fake_iba7220& d, Iba7220*) { d.reset_stuck = true; },
       hca_error(ZETIMEDOUT)},
  };
  static_assert(hca_error(ZENODEV) == -0x2c734087 && hca_error(ZEIO) == -0x1d734098);
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    iba7220_microcode = {image.data(), image.size()};
    auto& d = make();
    f.apply(d, this);
    EXPECT_EQ(probe(), f.rc);
    EXPECT_EQ(ib_next_device(nullptr), nullptr);
  }
}

class Iba7220Up : public Iba7220 {
 protected:
  ib_completion_queue* cq = nullptr;
  void SetUp() override {
    Iba7220::SetUp();
    make();
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(ib_create_cq(ibdev, 16, &cq_ops, &cq), 0);
  }
  void TearDown() override {
    for (ib_queue_pair* qp : qps) ib_destroy_qp(ibdev, qp);
    qps.clear();
    if (cq) ib_destroy_cq(ibdev, cq);
    Iba7220::TearDown();
  }
  std::vector<ib_queue_pair*> qps;
  int create(uint32_t type, uint32_t send, uint32_t recv = 4) {
    ib_queue_pair* qp = nullptr;
    int rc = ib_create_qp(ibdev, type, send, cq, recv, cq, &qp_ops, "test", &qp);
    if (rc == 0) qps.push_back(qp);
    return rc;
  }
  io_buffer* rx_buffer(size_t offset = 0) {
    return io_buffer_alloc_aligned(IBA7220_EAGER_SIZE, IBA7220_EAGER_SIZE, offset);
  }
  int send(ib_queue_pair* from, uint64_t to_qpn, const std::vector<uint8_t>& payload) {
    io_buffer* iobuf = io_buffer_alloc(payload.size());
    std::memcpy(io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
    ib_address_vector av{};
    av.qpn = to_qpn;
    av.qkey = 0x1234;
    av.lid = 7;
    return ib_post_send(ibdev, from, &av, iobuf);
  }
};

TEST_F(Iba7220Up, LinkFollowsInterruptsPortInfoSetsAndClose) {
  ASSERT_EQ(ibdev->op->open(ibdev), 0);
  EXPECT_TRUE(dev->link_enabled());
  ibdev->op->poll_eq(ibdev);
  EXPECT_EQ(ibdev->port_state, IB_PORT_STATE_INIT);
  EXPECT_EQ(reg(0x0d8) & 0xc, 0x8u);  // link LED only
  EXPECT_EQ(reg(0x088) >> 48 & 1, 0u);

  dev->wide = dev->ddr = true;
  dev->link_change(3);
  ibdev->op->poll_eq(ibdev);
  EXPECT_EQ(ibdev->port_state, IB_PORT_STATE_ACTIVE);
  EXPECT_EQ(ibdev->link_width_active, 2);
  EXPECT_EQ(ibdev->link_speed_active, 2);
  EXPECT_EQ(reg(0x0d8) & 0xc, 0xcu);

  // A Set with port state 0 leaves the link alone but refreshes the port.
  ib_mad mad{};
  uint64_t control = reg(0x0c8);
  dev->wide = false;
  EXPECT_EQ(ibdev->op->set_port_info(ibdev, &mad), 0);
  EXPECT_EQ(reg(0x0c8), control);
  EXPECT_EQ(ibdev->link_width_active, 1);
  // Asking for Armed requests link state 2 and reports it.
  mad.bytes[IB_SMP_DATA + 32] = IB_PORT_STATE_ARMED;
  EXPECT_EQ(ibdev->op->set_port_info(ibdev, &mad), 0);
  EXPECT_EQ(reg(0x0c8) >> 19 & 3, 2u);
  EXPECT_EQ(ibdev->port_state, IB_PORT_STATE_ARMED);

  ibdev->op->close(ibdev);
  EXPECT_FALSE(dev->link_enabled());
  EXPECT_EQ(ibdev->port_state, IB_PORT_STATE_ARMED);  // until the next link interrupt
  dev->link_change(0);
  ibdev->op->poll_eq(ibdev);
  EXPECT_EQ(ibdev->port_state, IB_PORT_STATE_DOWN);
  EXPECT_EQ(reg(0x0d8) & 0xc, 0u);
}

TEST_F(Iba7220Up, FiveContextsAndThirtyTwoPromisedSendEntries) {
  ASSERT_EQ(create(IB_QPT_UD, 8), 0);
  ASSERT_EQ(create(IB_QPT_UD, 8), 0);
  ASSERT_EQ(create(IB_QPT_UD, 8), 0);
  EXPECT_EQ(create(IB_QPT_UD, 9), hca_error(ZENOBUFS));
  EXPECT_FALSE(dev->context_enabled(3));  // the refused one gave its context back
  ASSERT_EQ(create(IB_QPT_UD, 8), 0);
  EXPECT_EQ(qps[3]->qpn, 6u);
  EXPECT_EQ(create(IB_QPT_UD, 1), hca_error(ZENOBUFS));
  ASSERT_EQ(create(IB_QPT_UD, 0), 0);
  EXPECT_EQ(qps[4]->qpn, 8u);
  EXPECT_EQ(create(IB_QPT_UD, 0), hca_error(ZENOENT));
  for (unsigned int ctx = 0; ctx < IBA7220_CONTEXTS; ctx++) EXPECT_TRUE(dev->context_enabled(ctx));
  ib_destroy_qp(ibdev, qps[1]);
  qps.erase(qps.begin() + 1);
  EXPECT_FALSE(dev->context_enabled(1));
  EXPECT_EQ(create(IB_QPT_UD, 8), 0);
  EXPECT_EQ(qps.back()->qpn, 2u);
}

TEST_F(Iba7220Up, ReceiveBuffersMustBeWholeAlignedEagerBuffers) {
  ASSERT_EQ(create(IB_QPT_UD, 2), 0);
  io_buffer* good = rx_buffer();
  EXPECT_EQ(ib_post_recv(ibdev, qps[0], good), 0);
  EXPECT_EQ(dev->eager_entry(0, 0),
            (fake_dma(*dev->fn).offset + reinterpret_cast<uintptr_t>(good->data)) / 2048 |
                1ull << 37);
  io_buffer* odd = rx_buffer(64);
  EXPECT_EQ(ib_post_recv(ibdev, qps[0], odd), hca_error(ZEINVAL));
  io_buffer_free(odd);
}

TEST_F(Iba7220Up, PacketsGoOutThroughSendBuffersAndComeBackThroughEagerBuffers) {
  ASSERT_EQ(create(IB_QPT_UD, 4), 0);  // context 0, qpn 0
  ASSERT_EQ(create(IB_QPT_UD, 4), 0);  // context 1, qpn 2
  ib_queue_pair* a = qps[0];
  ib_queue_pair* b = qps[1];
  for (int i = 0; i < 3; i++) ASSERT_EQ(ib_post_recv(ibdev, b, rx_buffer()), 0);

  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  dev->hold_sends = true;
  ASSERT_EQ(send(a, 2, payload), 0);
  ASSERT_EQ(dev->sent.size(), 1u);
  const auto& pkt = dev->sent[0];
  EXPECT_EQ(pkt.control >> 63, 1u);
  size_t hdr_len = 28;  // local route, base and datagram headers
  EXPECT_EQ(pkt.control & 0x7ff, (hdr_len + 12 + 8) / 4 - 1);
  EXPECT_EQ(std::vector<uint8_t>(pkt.bytes.begin() + hdr_len, pkt.bytes.begin() + hdr_len + 10),
            payload);
  ib_poll_cq(ibdev, cq);
  EXPECT_TRUE(completions.empty());  // buffer still busy
  dev->release_sends();
  ib_poll_cq(ibdev, cq);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_TRUE(completions[0].is_send);
  EXPECT_EQ(completions[0].rc, 0);
  completions.clear();
  // A payload that would spill past its 4 KiB send buffer is refused.
  EXPECT_EQ(send(a, 2, std::vector<uint8_t>(4096 - 8 - 28 + 1, 1)), hca_error(ZEINVAL));
  EXPECT_EQ(dev->sent.size(), 1u);

  std::vector<uint8_t> headers(pkt.bytes.begin(), pkt.bytes.begin() + hdr_len);
  ASSERT_TRUE(dev->deliver(1, headers, payload));
  ASSERT_TRUE(dev->deliver(1, headers, payload, 0x100));  // an error flag
  ib_poll_cq(ibdev, cq);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[0].qp, b);
  EXPECT_EQ(completions[0].rc, 0);
  EXPECT_EQ(completions[0].data, std::vector<uint8_t>(payload.begin(), payload.begin() + 10));
  EXPECT_EQ(completions[1].rc, hca_error(ZEIO));
  EXPECT_EQ(dev->eager_entry(1, 0), 0u);  // completed entries are zeroed
  EXPECT_EQ(reg(0x200000 + 0x10000 + 0x08), (2 * 96) / 4 | 1ull << 32);
}

TEST_F(Iba7220Up, ManagementTrafficOnContextZeroReachesItsQueuePair) {
  ASSERT_EQ(create(IB_QPT_SMI, 2), 0);
  ASSERT_EQ(create(IB_QPT_GSI, 2), 0);
  ib_queue_pair* smi = qps[0];
  ib_queue_pair* gsi = qps[1];
  for (int i = 0; i < 2; i++) ASSERT_EQ(ib_post_recv(ibdev, smi, rx_buffer()), 0);
  ASSERT_EQ(send(gsi, 1, std::vector<uint8_t>(256, 0x5a)), 0);
  std::vector<uint8_t> headers(dev->sent[0].bytes.begin(), dev->sent[0].bytes.begin() + 28);
  uint32_t smi_fill = smi->recv.fill, gsi_fill = gsi->recv.fill;
  ASSERT_TRUE(dev->deliver(0, headers, std::vector<uint8_t>(256, 0x5a)));
  ib_poll_cq(ibdev, cq);
  completion* got = nullptr;
  for (auto& c : completions)
    if (!c.is_send) got = &c;
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->qp, gsi);
  EXPECT_EQ(got->rc, 0);
  EXPECT_EQ(got->data.size(), 256u);
  // One unit of fill moved from the SMI queue pair to the GSI one before the
  // completion took it back; the refill then tops both up to their rings.
  EXPECT_LT(gsi_fill, gsi->recv.num_wqes);
  EXPECT_EQ(smi->recv.fill, smi->recv.num_wqes);
  EXPECT_EQ(gsi->recv.fill, gsi->recv.num_wqes);
  (void)smi_fill;
}

TEST_F(Iba7220Up, SkippedEagerBuffersAndBadHeaderLengthsComplete) {
  ASSERT_EQ(create(IB_QPT_UD, 2), 0);
  ASSERT_EQ(create(IB_QPT_UD, 2, 8), 0);
  ib_queue_pair* b = qps[1];
  for (int i = 0; i < 5; i++) ASSERT_EQ(ib_post_recv(ibdev, b, rx_buffer()), 0);
  ASSERT_EQ(send(qps[0], 2, {9, 9, 9, 9}), 0);
  std::vector<uint8_t> headers(dev->sent[0].bytes.begin(), dev->sent[0].bytes.begin() + 28);
  // A packet in eager entry 2: entries 0 and 1 are given back cancelled.
  ASSERT_TRUE(dev->deliver(1, headers, {9, 9, 9, 9}, 0, 2));
  // A header length past the entry: the packet is bad, not read out of bounds.
  ASSERT_TRUE(dev->deliver(1, headers, {9, 9, 9, 9}, 0, 3, 30));
  // An eager index beyond the array fails only the oldest buffer.
  ASSERT_TRUE(dev->deliver(1, headers, {}, 0, 4095, -1));
  ib_poll_cq(ibdev, cq);
  std::vector<int> rcs;
  for (auto& c : completions)
    if (!c.is_send) rcs.push_back(c.rc);
  EXPECT_EQ(rcs, (std::vector<int>{hca_error(ZECANCELED), hca_error(ZECANCELED), 0,
                                   hca_error(ZEIO), hca_error(ZECANCELED)}));
  EXPECT_EQ(b->recv.fill, b->recv.num_wqes);  // every completion accounted, then refilled
}

// The adapter on the software fabric: the subnet manager's datagrams reach
// the subnet management agent through context 0, everything else through
// the context of its queue pair; what the send buffers carry goes out.
class Iba7220Fabric : public Iba7220 {
 protected:
  ib_fabric fabric;
  ib_subnet_manager sm{fabric};
  std::unique_ptr<iba_fabric_glue> glue;
  ipoib_node peer{fabric, sm};
  net_device* netdev = nullptr;
  // Sent packets this returns true for do not reach the fabric.
  std::function<bool(const ib_bytes&)> off_wire;

  void SetUp() override {
    Iba7220::SetUp();
    retry_reset_for_test();
    ib_mad_reset_for_test();
    fabric.peers.push_back(&sm);
    fabric.peers.push_back(&peer);
    make();
    ASSERT_EQ(probe(), 0);
    glue = std::make_unique<iba_fabric_glue>(
        fabric, sm,
        [this](unsigned int, const ib_bytes& headers, const ib_bytes& payload) {
          int dropped = dev->dropped;
          if (dev->receive(headers, payload)) return iba_fabric_glue::taken::yes;
          return dev->dropped != dropped ? iba_fabric_glue::taken::dropped
                                         : iba_fabric_glue::taken::later;
        },
        [this](size_t i, unsigned int* port, ib_bytes* bytes) {
          if (i >= dev->sent.size()) return false;
          *port = 1;
          *bytes = dev->sent[i].bytes;
          if (off_wire && off_wire(*bytes)) bytes->clear();
          return true;
        },
        [this](unsigned int) { return dev->link_state != 0; });
    glue->join(1, ibdev, 1);
    netdev = ipoib_netdev_of(ibdev);
    ASSERT_NE(netdev, nullptr);
    ASSERT_EQ(net_device_open(netdev), 0);
    for (int i = 0; i < 300 && netdev->link_rc != 0; i++) {
      glue->shuttle();
      ib_step();
      retry_timers_check();
      fake_time_advance_ticks(1);
    }
  }
  void TearDown() override {
    if (netdev && net_device_is_open(netdev)) net_device_close(netdev);
    ipoib_proof_reset();
    glue.reset();
    Iba7220::TearDown();
  }
  void wire_step() {
    glue->shuttle();
    fake_time_advance_ticks(1);
  }
};

TEST_F(Iba7220Fabric, SubnetManagerBringsThePortActive) {
  EXPECT_EQ(ibdev->port_state, IB_PORT_STATE_ACTIVE);
  EXPECT_EQ(dev->link_state, 3u);  // the chip's own link went there
  EXPECT_NE(ibdev->lid, 0);
  EXPECT_EQ(ibdev->sm_lid, sm.lid);
  EXPECT_EQ(reg(0x0d8) & 0xc, 0xcu);
  EXPECT_GT(sm.sa_queries, 0);
  EXPECT_EQ(netdev->link_rc, 0) << error_message_text(netdev->link_rc);
}

// The chip's packets carry the LID the driver wrote into their software-built
// headers, and the fabric answers to that: a path query from a port whose
// recorded LID is wrong is answered towards a LID nobody has.
TEST_F(Iba7220Fabric, AnswersGoToTheLidThePacketsCarry) {
  ASSERT_EQ(ibdev->port_state, IB_PORT_STATE_ACTIVE);
  uint16_t lid = ibdev->lid;
  static int seen_rc;
  static const ib_path_record_operations op = {
      [](ib_device* d, ib_path_record_query* q, int rc, ib_address_vector*) {
        seen_rc = rc;
        ib_path_record_query_destroy(d, q);
      }};
  for (uint16_t recorded : {lid, static_cast<uint16_t>(lid + 0x10)}) {
    SCOPED_TRACE(recorded);
    ibdev->lid = recorded;
    ib_address_vector av{};
    av.gid_present = 1;
    std::memcpy(av.gid.bytes, peer.gid.data(), 16);
    seen_rc = 1;
    int queries = sm.sa_queries;
    ib_path_record_query* q = ib_path_record_query_create(ibdev, &av, &op);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 10 && seen_rc == 1; i++) {
      glue->shuttle();
      ib_step();
      retry_timers_check();
      fake_time_advance_ticks(1);
    }
    EXPECT_GT(sm.sa_queries, queries);  // asked either way
    if (recorded == lid) {
      EXPECT_EQ(seen_rc, 0);
    } else {
      EXPECT_EQ(seen_rc, 1);  // no answer came back
      ib_path_record_query_destroy(ibdev, q);
    }
  }
  ibdev->lid = lid;
}

TEST_F(Iba7220Fabric, DhcpLeaseThroughTheAdapter) {
  ASSERT_EQ(netdev->link_rc, 0);
  ASSERT_TRUE(peer.join_broadcast());
  ipoib_background bg([this] { wire_step(); });
  ipoib_expect_dhcp_lease(netdev, peer);
}

TEST_F(Iba7220Fabric, AFileDownloadsByTftpThroughTheAdapter) {
  ASSERT_EQ(netdev->link_rc, 0);
  ASSERT_TRUE(peer.join_broadcast());
  ipoib_background bg([this] { wire_step(); });
  size_t sent_before = dev->sent.size();
  ipoib_expect_tftp_download(netdev, peer);
  EXPECT_GT(dev->sent.size() - sent_before, 3u);
  EXPECT_GT(glue->packets_in, 3u);
}

// An SRP disk from the adapter. The chip does no transport processing: its
// queue pairs send only what their software-built datagram headers make, so
// a reliable connection could log in and then lose every command. The
// connection's queue pair is refused at creation, and the disk fails at
// once with that error instead of after the SAN layer's retries.
class Iba7220Srp : public Iba7220Fabric {
 protected:
  srp_cm_peer peer;

  void SetUp() override {
    Iba7220Fabric::SetUp();
    process_reset_for_test();
    srp_reset_for_test();
    srp_proof_peer(peer, fabric);
  }
  void TearDown() override {
    ib_path_cache_reset_for_test();
    Iba7220Fabric::TearDown();
  }
};

TEST_F(Iba7220Srp, AReliableConnectionIsRefusedAndTheDiskFailsAtOnce) {
  EXPECT_NO_FATAL_FAILURE(srp_expect_refused(ibdev, peer, hca_error(ZENOTSUP)));
  // Datagram queue pairs are still made.
  ib_completion_queue* cq = nullptr;
  ib_queue_pair* qp = nullptr;
  ASSERT_EQ(ib_create_cq(ibdev, 4, &cq_ops, &cq), 0);
  EXPECT_EQ(ib_create_qp(ibdev, IB_QPT_RC, 2, cq, 2, cq, &qp_ops, "rc", &qp), hca_error(ZENOTSUP));
  ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "ud", &qp), 0);
  ib_destroy_qp(ibdev, qp);
  ib_destroy_cq(ibdev, cq);
}

}  // namespace

// The build carries the maker's SerDes image, whole.
TEST(Iba7220Microcode, BuiltInImageIsWhole) {
  ASSERT_NE(iba7220_microcode.data, nullptr);
  EXPECT_EQ(iba7220_microcode.len, size_t{IBA7220_MICROCODE_LEN});
}
