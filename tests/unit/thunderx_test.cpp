// ThunderX SoC NIC drivers against a register-level PF and BGX: pairing in
// both probe orders, port types and LMAC counts, the LMAC reset with and
// without autonegotiation, MAC addresses from the board vendor's
// NIC-configuration protocol or random, frames through the queue sets,
// and the faults: an unsupported port type, completions with errors,
// lengths and offsets past the buffer, a status register claiming more
// entries than the ring holds, queues that do not stop, and link changes.
// Ends with the proof against real servers through the model's rings.
#include "drivers/ethernet/thunderx.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "net/ethernet.h"
#include "tests/host/fake_firmware.h"
#include "tests/host/fake_pci.h"
#include "tests/host/fake_thunderx.h"
#include "tests/host/host_timer.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

net_device* fake_thunderx::bound_netdev(pci_device* pci) {
  void* priv = pci_get_drvdata(pci);
  if (!priv) return nullptr;
  thunder_bgx* bgx = fn == bgx_fn ? static_cast<thunder_bgx*>(priv)
                                  : static_cast<thunder_pf*>(priv)->bgx[opt.bgx_index];
  return bgx && bgx->lmac[0].vnic ? bgx->lmac[0].vnic->netdev : nullptr;
}

namespace {

int thunder_error(uint32_t base) { return error(base, MC_DRIVER, THUNDER_MODULE); }

bytes mac_of(const net_device* netdev) { return bytes(netdev->hw_addr, netdev->hw_addr + 6); }

// The board vendor's NIC-configuration protocol, as its firmware names it.
constexpr efi_guid board_config_guid = {
    0xc12b1873, 0xac17, 0x4176, {0xac, 0x77, 0x7e, 0xcb, 0x4d, 0xef, 0xff, 0xec}};

// Both functions: the test probes `first`, the fixture probes `fn`. The
// board firmware carries the model's configuration protocol on a handle
// of its own, and the program's firmware set-up looks it up.
template <typename Base>
class thunder_pair : public Base {
 protected:
  pci_device first_pci{};
  bool first_probed = false;
  std::unique_ptr<fake_firmware> board;

  void boot_firmware(fake_thunderx& d) {
    board.reset();
    board = std::make_unique<fake_firmware>();
    if (void* iface = d.config_interface())
      board->install(board->add_handle(), board_config_guid, iface);
    ASSERT_EQ(board->init(), EFI_SUCCESS);
  }

  // The fixture's function goes first, while the model is there: its
  // removal unpairs, so the other one's removal touches no register.
  void TearDown() override {
    Base::TearDown();
    remove_first();
    board.reset();
  }
  void remove_first() {
    if (first_probed) pci_remove(&first_pci);
    first_probed = false;
  }
  fake_thunderx& build(fake_thunderx::options o = {}) {
    remove_first();
    auto& d = this->make(o);
    boot_firmware(d);
    first_pci = {};
    EXPECT_EQ(fake_pci_probe(*d.first, &first_pci), 0);
    first_probed = true;
    return d;
  }
};

class Thunderx : public thunder_pair<pci_nic_test<fake_thunderx>> {
 protected:
  fake_thunderx& up(fake_thunderx::options o = {}) {
    auto& d = build(o);
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
};

TEST_F(Thunderx, BothProbeOrdersPairTheFunctions) {
  for (bool pf_first : {true, false}) {
    SCOPED_TRACE(pf_first ? "PF first" : "BGX first");
    fake_thunderx::options o;
    o.pf_first = pf_first;
    auto& d = build(o);
    EXPECT_EQ(net_device_find("net0"), nullptr) << "one function alone makes no net device";
    ASSERT_EQ(probe(), 0);
    ASSERT_NE(netdev, nullptr);
    EXPECT_EQ(net_device_find("net0"), netdev);
    EXPECT_EQ(mac_of(netdev), (bytes{0x00, 0x00, 0xd5, 0xa0, 0x00, 0x01}));
    EXPECT_EQ(netdev->dev, &(pf_first ? pcidev : first_pci).dev);
    EXPECT_TRUE(net_device_link_ok(netdev));
    open();
    ASSERT_EQ(send(frame(42, 0x11)), 0);  // announced as 60 bytes
    EXPECT_EQ(d.sent.back(), frame(42, 0x11));
    ASSERT_TRUE(d.deliver(frame(64, 0x22)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64, 0x22)});
    EXPECT_EQ(netdev->tx_stats.good, 1u);
    net_device_close(netdev);
    // Removing either function takes the net device away.
    remove_first();
    EXPECT_EQ(net_device_find("net0"), nullptr);
    netdev = nullptr;
    pci_remove(&pcidev);
  }
}

TEST_F(Thunderx, OtherNodeDoesNotPair) {
  fake_thunderx::options o;
  o.bgx_node = 1;
  build(o);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(net_device_find("net0"), nullptr);
  netdev = nullptr;
  pci_remove(&pcidev);
}

// A pairing that cannot complete (no VNIC windows) fails the second probe
// and leaves both sides as before: no net device, the first function
// still removable, the PF disabled when it was the one probed.
TEST_F(Thunderx, FailedPairingUnwinds) {
  for (bool pf_first : {true, false}) {
    SCOPED_TRACE(pf_first ? "PF first" : "BGX first");
    fake_thunderx::options o;
    o.pf_first = pf_first;
    o.vf_bar = false;
    o.lmac_count = 4;
    auto& d = build(o);
    EXPECT_EQ(probe(), thunder_error(ZENOMEM));
    EXPECT_EQ(net_device_find("net0"), nullptr);
    EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
    if (!pf_first) EXPECT_EQ(d.regs[d.pf_base()], 0u);
  }
}

TEST_F(Thunderx, PortTypesAndLmacCounts) {
  struct {
    uint32_t type;
    uint64_t count_reg;
    uint32_t bgx_index;
    int rc;
    uint32_t lmacs;
  } cases[] = {
      {2, 4, 0, 0, 2},  // RXAUI: a count of 4 means the type's own
      {3, 4, 0, 0, 4},
      {3, 3, 1, 0, 3},
      {1, 4, 0, 0, 1},
      {4, 1, 0, 0, 1},
      {3, 7, 0, 0, 4},  // more than four LMAC records: the type's count
      {0, 1, 0, thunder_error(ZENOTTY), 0},
      {5, 1, 0, thunder_error(ZENOTTY), 0},
      {7, 1, 0, thunder_error(ZENOTTY), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " count " << c.count_reg);
    fake_thunderx::options o;
    o.port_type = c.type;
    o.lmac_count = c.count_reg;
    o.bgx_index = c.bgx_index;
    auto& d = build(o);
    EXPECT_EQ(probe(), c.rc);
    for (uint32_t i = 0; i < 4; i++) {
      char name[8];
      snprintf(name, sizeof(name), "net%u", i);
      net_device* n = net_device_find(name);
      EXPECT_EQ(n != nullptr, i < c.lmacs) << name;
      if (!n) continue;
      EXPECT_EQ(n->hw_addr[5], i + 1);
      ASSERT_EQ(net_device_open(n), 0);
      // Each LMAC runs on the VNIC of its BGX index and number.
      uint32_t v = c.bgx_index * 4 + i;
      EXPECT_EQ(d.vnic(v, 0x10600), 2u);
      EXPECT_NE(d.rx_credit(v), 0u);
      net_device_close(n);
    }
    if (c.rc == 0) {
      EXPECT_EQ(d.regs[d.bgx_base() + 0x468], c.lmacs);
      if (c.type == 2) EXPECT_EQ(d.lmac_reg(1, 0) & 0x7ff, 2u << 8 | 0x0e);
    }
  }
}

TEST_F(Thunderx, MacAddressSources) {
  struct {
    const char* what;
    bool protocol;
    bool fails;
  } cases[] = {
      {"protocol", true, false}, {"no protocol", false, false}, {"property refused", true, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_thunderx::options o;
    o.config_protocol = c.protocol;
    o.pf_first = false;
    remove_first();
    auto& d = make(o);  // the BGX is probed first: its LMACs' addresses come at its probe
    boot_firmware(d);
    d.property_fails = c.fails;
    first_pci = {};
    ASSERT_EQ(fake_pci_probe(*d.first, &first_pci), 0);
    first_probed = true;
    ASSERT_EQ(probe(), 0);
    bytes mac = mac_of(netdev);
    if (c.protocol && !c.fails) {
      EXPECT_EQ(mac, (bytes{0x00, 0x00, 0xd5, 0xa0, 0x00, 0x01}));
    } else {
      EXPECT_NE(mac, bytes(6, 0));
      EXPECT_EQ(mac[0] & 3, 2) << "a locally administered unicast address";
    }
  }
}

TEST_F(Thunderx, SendQueueLimitAndErrors) {
  auto& d = up();
  for (int i = 0; i < 32; i++) ASSERT_EQ(send(frame(100, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(100, 32)), thunder_error(ZENOBUFS));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 32u);
  // A send completion with an error finishes the oldest frame with EIO.
  d.tx_error = 0x87;
  ASSERT_EQ(send(frame(100, 1)), 0);
  d.tx_error = 0;
  ASSERT_EQ(send(frame(100, 2)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(errors_of(netdev->tx_stats, thunder_error(ZEIO)), 1u);
  EXPECT_EQ(netdev->tx_stats.good, 33u);
  // Round the send ring and the completion ring several times.
  for (int i = 0; i < 700; i++) {
    ASSERT_EQ(send(frame(60 + i % 1000, static_cast<uint8_t>(i))), 0) << i;
    ASSERT_TRUE(d.deliver(frame(60 + i % 1400, static_cast<uint8_t>(i)))) << i;
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(60 + i % 1400, static_cast<uint8_t>(i))});
  }
  EXPECT_EQ(d.sent.size(), 734u);
}

TEST_F(Thunderx, ReceiveAlignmentAndBadFrames) {
  auto& d = up();
  ASSERT_TRUE(d.deliver(frame(80, 0x31), 0, 6));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(80, 0x31)});
  struct {
    const char* what;
    uint32_t align;
    int length;
    uint8_t err;
  } cases[] = {{"error byte", 0, -1, 0x44},
               {"length past the buffer", 0, 1537, 0},
               {"largest length", 0, 0xffff, 0},
               {"alignment and length past the buffer", 7, 1530, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& b = up();
    expect_bad_frames_recycled(
        100, [&] { return b.deliver(frame(60, 0x55), 0, c.align, c.length, c.err); },
        frame(1514, 0x66), [&](const bytes& f) { return b.deliver(f); });
    EXPECT_EQ(errors_of(netdev->rx_stats, thunder_error(ZEIO)), 100u);
  }
}

TEST_F(Thunderx, StatusClaimingMoreThanTheRing) {
  auto& d = up();
  ASSERT_TRUE(d.deliver(frame(70, 1)));
  d.extra_pending = 0xfff0;
  net_device_poll(netdev);
  // The one written entry counts; stale ones are not taken again.
  EXPECT_EQ(received(), std::vector<bytes>{frame(70, 1)});
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(netdev->rx_stats.bad, 0u);
  d.extra_pending = 0;
  ASSERT_TRUE(d.deliver(frame(70, 2)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(70, 2)});
}

TEST_F(Thunderx, QueuesThatDoNotStop) {
  auto& d = up();
  d.rq_stuck = d.sq_stuck = d.cq_stuck = true;
  uint64_t start = fake_time_microseconds();
  net_device_close(netdev);
  EXPECT_LT(fake_time_microseconds() - start, 1'000'000u) << "bounded waits";
  // Reopened, the ring is refilled without losing the buffers kept.
  d.rq_stuck = d.sq_stuck = d.cq_stuck = false;
  open();
  ASSERT_TRUE(d.deliver(frame(90, 3)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(90, 3)});
}

TEST_F(Thunderx, LinkChanges) {
  auto& d = up();
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.set_link(0, false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(d.lmac_reg(0, 0x10220), 0u);
  d.set_link(0, true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
}

// The LMAC reset at BGX probe: with the autonegotiation flag (bit 1 of
// LMAC 0's register 0x10068) every LMAC gets 0x10078, 0x10088 and 0x10090
// cleared and 0x10068 set to 2 between the SPU reset and its release;
// without it those registers are left alone.
TEST_F(Thunderx, LmacResetWithAndWithoutAutonegotiation) {
  struct {
    const char* what;
    uint64_t flag_reg;
    uint64_t lmacs;
    bool autoneg;
  } cases[] = {
      {"flag set", 2, 1, true},
      {"flag and bit 0 set, four LMACs", 3, 4, true},
      {"bit 0 only", 1, 2, false},
      {"flag clear", 0, 1, false},
  };
  constexpr uint64_t LEFTOVER = 0x5a5a;
  const std::vector<uint64_t> spu = {0x10000, 0x10068, 0x10078, 0x10088, 0x10090, 0x100a0, 0x100c8};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_thunderx::options o;
    o.lmac_count = c.lmacs;
    auto& d = build(o);  // the PF: the BGX comes next
    for (uint32_t i = 0; i < 4; i++)
      for (uint64_t r : {0x10078, 0x10088, 0x10090}) d.lmac_reg(i, static_cast<uint32_t>(r)) = LEFTOVER;
    d.lmac_reg(0, 0x10068) = c.flag_reg;
    hw.log.clear();
    ASSERT_EQ(probe(), 0);
    for (uint32_t i = 0; i < c.lmacs; i++) {
      SCOPED_TRACE(testing::Message() << "LMAC " << i);
      uint64_t block = d.bgx_base() + (uint64_t(i) << 20);
      std::vector<std::pair<uint64_t, uint64_t>> writes;
      for (const auto& a : hw.log)
        if (a.kind == 'w' && !a.port && a.addr >= block &&
            std::count(spu.begin(), spu.end(), a.addr - block))
          writes.emplace_back(a.addr - block, a.value);
      std::vector<std::pair<uint64_t, uint64_t>> want = {{0x10000, 0x8000}, {0x10000, 0x800}};
      if (c.autoneg)
        want.insert(want.end(), {{0x10078, 0}, {0x10088, 0}, {0x10090, 0}, {0x10068, 2}});
      want.insert(want.end(), {{0x100a0, 0}, {0x100c8, 0}, {0x10000, 0}});
      EXPECT_EQ(writes, want);
      EXPECT_EQ(d.lmac_reg(i, 0x10078), c.autoneg ? 0 : LEFTOVER);
    }
    ASSERT_NE(netdev, nullptr);
    EXPECT_TRUE(net_device_link_ok(netdev));
  }
}

class PeerFakeNicThunderx : public thunder_pair<tap_nic_test<fake_thunderx>> {
 protected:
  fake_thunderx& make_device() override { return build(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicThunderx, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
