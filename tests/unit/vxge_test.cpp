// Neterion X3100 driver against a register-level adapter: probe through the
// table of contents and the byte swapper, the firmware's answers and its
// version requirement, the first assigned vpath, frames through the FIFO
// and the ring round their wraps, and the faults: a reset that never ends,
// a firmware that never answers or refuses, register offsets past the
// window, a frame length refused, received lengths and transfer codes out
// of range, a full FIFO, link changes through the alarm, and an adapter
// that reads all ones. Ends with the proof against real servers through
// the model's rings.
#include "drivers/ethernet/vxge.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "net/ethernet.h"
#include "tests/host/fake_vxge.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

// The net device the driver bound, from its private record.
net_device* fake_vxge::bound_netdev(pci_device* pci) {
  auto* dev = static_cast<vxge_device*>(pci_get_drvdata(pci));
  return dev ? dev->ndev : nullptr;
}

namespace {

int vxge_error(uint32_t base) { return error(base, MC_DRIVER, VXGE_MODULE); }

bool printed(const std::string& text) { return console_output().find(text) != std::string::npos; }

constexpr uint64_t vpbit(uint32_t v) { return 1ull << (63 - v); }

class Vxge : public pci_nic_test<fake_vxge> {
 protected:
  void SetUp() override {
    pci_nic_test<fake_vxge>::SetUp();
    console_clear();
  }
  vxge_nic* nic() { return priv<vxge_nic>(); }
  vxge_device* vx() { return nic()->vdev; }
  fake_vxge& up(fake_vxge::options o = {}) {
    auto& d = make(o);
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
  uint64_t common(uint32_t reg) { return dev->reg(fake_vxge::COMMON + reg); }
  // Polls until the FIFO has completed everything handed to the adapter.
  void drain() {
    for (int i = 0; i < 200; i++) net_device_poll(netdev);
  }
};

TEST_F(Vxge, ProbeOpenClose) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "vxge-x3100");
  const uint8_t mac[6] = {0x00, 0x17, 0xd5, 0x00, 0x00, 0x10};
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(mac, mac + 6));
  EXPECT_STREQ(vx()->hw_info.fw_version.text, "1.8.1");
  EXPECT_STREQ(vx()->hw_info.fw_date.text, "3/27/2011");
  EXPECT_STREQ(vx()->hw_info.flash_version.text, "1.8.2");
  EXPECT_EQ(std::string(vx()->hw_info.serial_number, 16), "SER0123456789ABC");
  EXPECT_EQ(std::string(vx()->hw_info.product_desc), "Neterion X3100 Series 10GbE PCIe Adapter");
  EXPECT_EQ(vx()->magic, VXGE_MAGIC);
  EXPECT_FALSE(printed("WARNING"));

  open();
  EXPECT_TRUE(d.enabled(0));
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ((d.vp(0, 0xc88) >> 48) & 0x3fff, 1526u);
  EXPECT_EQ(d.rx_credit(), 16u);
  EXPECT_EQ(vx()->vpaths_deployed, vpbit(0));
  EXPECT_EQ(common(0xe88), ~(vpbit(0) | vpbit(1)));  // vpath 0's traffic bits unmasked
  EXPECT_EQ(common(0xe70) >> 32, VXGE_MASK_ALL_DISABLE);
  net_device_irq(netdev, 1);
  EXPECT_EQ(common(0xe70) >> 32, VXGE_MASK_ALL_ENABLE);
  net_device_irq(netdev, 0);
  EXPECT_EQ(common(0xe70) >> 32, VXGE_MASK_ALL_DISABLE);

  int resets = d.vpath_resets;
  net_device_close(netdev);
  EXPECT_EQ(d.vpath_resets, resets + 1);
  EXPECT_EQ((d.vp(0, 0xc88) >> 48) & 0x3fff, 0u);
  EXPECT_EQ(vx()->vpaths_deployed, 0u);
  EXPECT_EQ(nic()->vpath, nullptr);
  EXPECT_EQ(common(0xe88), ~0ull);
  // Reopened from scratch.
  open();
  ASSERT_EQ(send(frame(60, 1)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 1));
  remove();
}

TEST_F(Vxge, CarriesFramesRoundBothRings) {
  auto& d = up();
  // 700 frames each way: five wraps of the FIFO, five of the ring and its
  // link slot, whose credit the receive doorbell must carry each time (the
  // model consumes credit for it; without, reception would stall).
  for (int i = 0; i < 700; i++) {
    bytes out = frame(60 + i % 1400, static_cast<uint8_t>(i));
    ASSERT_EQ(send(out), 0) << i;
    EXPECT_EQ(d.sent.back(), out);
    bytes in = frame(64 + (i * 7) % 1450, static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(d.deliver(in)) << i;
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{in}) << i;
  }
  EXPECT_EQ(netdev->tx_stats.good, 700u);
  EXPECT_EQ(netdev->rx_stats.good, 700u);
  // The largest frame the buffers take.
  ASSERT_TRUE(d.deliver(frame(1522, 0x44)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(1522, 0x44)});
}

TEST_F(Vxge, ReceiveBudgetAndDoorbellCredit) {
  auto& d = up();
  // Four descriptors are credited at open; each four re-armed give four more.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(d.deliver(frame(80, static_cast<uint8_t>(i))));
  EXPECT_FALSE(d.deliver(frame(80, 9)));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 4u);
  EXPECT_EQ(d.rx_credit(), 16u);

  // A first-revision adapter is credited what its configuration register
  // holds; eight frames are taken a poll at most.
  fake_vxge::options first;
  first.revision = 1;
  auto& r = make(first);
  r.reg(fake_vxge::VPATH + 0xa98) = 0xe000 | 200;  // bits above 12 are not the count
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(r.rx_credit(), 200u);
  for (int i = 0; i < 12; i++) ASSERT_TRUE(r.deliver(frame(80, static_cast<uint8_t>(i))));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 8u);
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 4u);
}

TEST_F(Vxge, FirmwareVersionRequirement) {
  struct {
    uint32_t major, minor, build;
    int rc;
  } cases[] = {{1, 6, 0, 0},
               {1, 9, 3, 0},
               {1, 5, 9, vxge_error(ZEACCES)},
               {2, 0, 0, vxge_error(ZEACCES)},
               {0, 7, 0, vxge_error(ZEACCES)}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.build);
    console_clear();
    fake_vxge::options o;
    o.fw_major = c.major;
    o.fw_minor = c.minor;
    o.fw_build = c.build;
    make(o);
    EXPECT_EQ(probe(), c.rc);
    char current[80];
    snprintf(current, sizeof(current), "vxge: Adapter's current firmware version: %u.%u.%u\n",
             c.major, c.minor, c.build);
    EXPECT_EQ(printed(current), c.rc != 0) << console_output();
    EXPECT_EQ(printed("vxge: Upgrade firmware to version 1.6.0\n"), c.rc != 0);
    EXPECT_EQ(printed("vxge: WARNING!! Driver loading failed!!\n"), c.rc != 0);
    if (c.rc) EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
  }
}

TEST_F(Vxge, ProbeFailures) {
  struct fault {
    const char* what;
    void (*arrange)(fake_vxge&);
    fake_vxge::options o;
    bool warns;
  };
  fake_vxge::options defaults;
  fake_vxge::options function1 = defaults;
  function1.func_id = 1;
  fake_vxge::options no_vpath = defaults;
  no_vpath.vpath_mask = 1ull << 40;  // beyond vpath 16
  fault cases[] = {
      {"adapter stays in reset", [](fake_vxge& d) { d.boot_reset_busy = true; }, defaults, true},
      {"firmware never answers", [](fake_vxge& d) { d.fw_stuck = true; }, defaults, true},
      {"firmware refuses", [](fake_vxge& d) { d.fw_refuses = true; }, defaults, true},
      {"first vpath of another function", nullptr, function1, false},
      {"no vpath among 0 to 16", nullptr, no_vpath, true},
      {"receive configuration not ours",
       [](fake_vxge& d) { d.reg(fake_vxge::VPMGMT + 0x1e0) |= 1ull << 56; }, defaults, true},
      {"swapper that cannot be set", [](fake_vxge& d) { d.opt.swapper = 4; }, defaults, true},
      {"no table of contents", [](fake_vxge& d) { d.reg(d.legacy_base + 0x38) = 0; }, defaults,
       true},
      {"table of contents past the window",
       [](fake_vxge& d) { d.reg(d.legacy_base + 0x38) = 0xfffff00; }, defaults, true},
      {"common block past the window",
       [](fake_vxge& d) { d.reg(fake_vxge::TOC + 0x50) = 0xfffff00; }, defaults, true},
      {"vpath block past the window",
       [](fake_vxge& d) { d.reg(fake_vxge::TOC + 0x390) = ~0ull - 0x100; }, defaults, true},
      {"MAC table of group and zero entries only",
       [](fake_vxge& d) {
         d.mac_table[0].assign(100, {0x010000000001ull, 0});
         d.mac_table[0][50].first = 0;
       },
       defaults, true},
      {"MAC table that never answers", [](fake_vxge& d) { d.mac_unanswered = 1000000; }, defaults,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    console_clear();
    auto& d = make(c.o);
    if (c.arrange) c.arrange(d);
    uint64_t start = fake_time_microseconds();
    EXPECT_EQ(probe(), vxge_error(ZEINVAL));
    EXPECT_LT(fake_time_microseconds() - start, 30'000'000u) << "bounded waits";
    EXPECT_EQ(net_device_find("net0"), nullptr);
    EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
    EXPECT_EQ(printed("vxge: WARNING!! Driver loading failed!!\n"), c.warns);
  }
}

TEST_F(Vxge, MacTableAndSwapper) {
  // Group and zero entries are skipped; answers without success repeated.
  auto& d = make();
  d.mac_table[0] = {{0x0300000000aaull, 0}, {0, 0}, {0x0017d5abcdefull, 0xffffffffffffull}};
  d.mac_unanswered = 3;
  ASSERT_EQ(probe(), 0);
  const uint8_t mac[6] = {0x00, 0x17, 0xd5, 0xab, 0xcd, 0xef};
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(mac, mac + 6));

  for (int mode = 0; mode < 4; mode++) {
    SCOPED_TRACE(mode);
    fake_vxge::options o;
    o.swapper = mode;
    auto& s = make(o);
    hw.log.clear();
    ASSERT_EQ(probe(), 0);
    bool swap_written = hw.last_write(fake_vxge::MMIO_BASE + s.legacy_base + 0x18) >= 0;
    bool flip_written = hw.last_write(fake_vxge::MMIO_BASE + s.legacy_base + 0x20) >= 0;
    EXPECT_EQ(swap_written, (mode & 1) != 0);
    EXPECT_EQ(flip_written, (mode & 2) != 0);
  }
}

TEST_F(Vxge, LegacyBlockPlacement) {
  // Only a 16 MiB window has the legacy block at its middle.
  fake_vxge::options o;
  o.bar_size = 0x800000;
  auto& d = make(o);
  ASSERT_EQ(d.legacy_base, 0u);
  ASSERT_EQ(probe(), 0);
  open();
  ASSERT_EQ(send(frame(70, 3)), 0);
  EXPECT_EQ(d.sent.back(), frame(70, 3));
}

TEST_F(Vxge, FirstAssignedVpath) {
  struct {
    uint64_t mask;
    uint32_t vpath;
  } cases[] = {{vpbit(3) | vpbit(9), 3}, {vpbit(16), 16}, {vpbit(16) | 0xffff, 16}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.vpath);
    fake_vxge::options o;
    o.vpath_mask = c.mask;
    auto& d = make(o);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(nic()->vp_id, c.vpath);
    EXPECT_EQ(netdev->hw_addr[5], 0x10 + c.vpath);
    open();
    if (c.vpath == 16) {
      // Vpath 16's traffic interrupts live in the second word.
      EXPECT_EQ(vx()->tim_int_mask0[0] | vx()->tim_int_mask0[1], 0u);
      EXPECT_EQ(vx()->tim_int_mask1, 0x4000000080000000ull);
      EXPECT_EQ(common(0xe98) >> 32, 0x3fffffffu);
    } else {
      EXPECT_EQ(vx()->tim_int_mask0[0], 1ull << (63 - 4 * c.vpath));
      EXPECT_EQ(vx()->tim_int_mask0[1], 1ull << (62 - 4 * c.vpath));
    }
    ASSERT_EQ(send(frame(60, 5)), 0);
    EXPECT_EQ(d.sent.back(), frame(60, 5));
    ASSERT_TRUE(d.deliver(frame(60, 6)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(60, 6)});
    net_device_close(netdev);
    EXPECT_EQ(vx()->tim_int_mask1 | vx()->tim_int_mask0[0] | vx()->tim_int_mask0[1], 0u);
  }
}

TEST_F(Vxge, OpenFailures) {
  // A frame length above what the receive MAC takes: written, then refused.
  fake_vxge::options small;
  small.max_frame = 1400;  // 1426 < 1526
  auto& d = make(small);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(net_device_open(netdev), vxge_error(ZEPERM));
  EXPECT_EQ((d.vp(0, 0xc88) >> 48) & 0x3fff, 1526u);
  EXPECT_EQ(nic()->vpath, nullptr);
  EXPECT_EQ(vx()->vpaths_deployed, 0u);
  EXPECT_FALSE(d.enabled(0));

  // A vpath reset that never ends: a bounded wait, then refused.
  auto& s = make();
  ASSERT_EQ(probe(), 0);
  s.reset_stuck = true;
  uint64_t start = fake_time_microseconds();
  EXPECT_EQ(net_device_open(netdev), vxge_error(ZEPERM));
  EXPECT_LT(fake_time_microseconds() - start, 2'000'000u);
  EXPECT_EQ(nic()->vpath, nullptr);
  EXPECT_EQ(vx()->tim_int_mask0[0], 0u);
  // Once the reset ends, the device opens.
  s.reset_stuck = false;
  open();
  // Close with a reset that never ends: bounded, and the vpath is closed.
  s.reset_stuck = true;
  start = fake_time_microseconds();
  net_device_close(netdev);
  EXPECT_LT(fake_time_microseconds() - start, 2'000'000u);
  EXPECT_EQ(vx()->vpaths_deployed, 0u);
}

TEST_F(Vxge, DownDeviceOperations) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  io_buffer* iobuf = io_buffer_alloc(60);
  io_buffer_put(iobuf, 60);
  EXPECT_EQ(netdev->op->transmit(netdev, iobuf), vxge_error(ZEIO));
  io_buffer_free(iobuf);
  size_t writes = hw.log.size();
  netdev->op->close(netdev);  // not up: nothing to do
  netdev->op->poll(netdev);
  EXPECT_EQ(hw.log.size(), writes);
  EXPECT_TRUE(d.sent.empty());
}

TEST_F(Vxge, FullFifoAndOneCompletionPerPoll) {
  auto& d = up();
  d.tx_hold = true;
  for (int i = 0; i < 128; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0) << i;
  EXPECT_EQ(send(frame(60, 128)), vxge_error(ZENOBUFS));
  d.send_held();
  ASSERT_EQ(d.sent.size(), 128u);
  for (int i = 0; i < 128; i++) EXPECT_EQ(d.sent[i], frame(60, static_cast<uint8_t>(i)));
  // Every descriptor is back with the host, but slot 0's frame is not yet
  // completed: it is not handed out again.
  EXPECT_EQ(send(frame(60, 129)), vxge_error(ZENOBUFS));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 2u);
  ASSERT_EQ(send(frame(60, 130)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 130));
  drain();
  EXPECT_EQ(netdev->tx_stats.good, 129u);
}

TEST_F(Vxge, TransmitErrorCompletesWithError) {
  auto& d = up();
  d.tx_tcode = 3;
  ASSERT_EQ(send(frame(60, 1)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(errors_of(netdev->tx_stats, vxge_error(ZEINVAL)), 1u);
  d.tx_tcode = 0;
  ASSERT_EQ(send(frame(60, 2)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(Vxge, BadFramesAreDroppedAndTheirSlotsRearmed) {
  struct {
    const char* what;
    int length;
    uint32_t tcode;
    bool keep_owner;
  } cases[] = {{"transfer code", -1, 2, false},
               {"transfer code on a descriptor still owned", -1, 5, true},
               {"length past the buffer", 1527, 0, false},
               {"largest length field", 0x3fff, 0, false},
               {"shorter than the check sequence", 3, 0, false},
               {"zero length", 0, 0, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    expect_bad_frames_recycled(
        300,
        [&] {
          return d.deliver(frame(100, 0x55), c.length, c.tcode, c.keep_owner) &&
                 (net_device_poll(netdev), true);
        },
        frame(1518, 0x66), [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(errors_of(netdev->rx_stats, vxge_error(ZEINVAL)), 300u);
  }
  // Exactly the check sequence: an empty frame goes up.
  auto& d = up();
  ASSERT_TRUE(d.deliver(frame(20, 1), 4));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{bytes{}});
}

TEST_F(Vxge, LinkChangesThroughTheAlarm) {
  auto& d = up();
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(d.vp(0, 0xd48), 1ull << 60);
  EXPECT_EQ(d.vp(0, 0xd40), 0u);  // acknowledged
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(d.vp(0, 0xd48), 1ull << 56);
  // Link down at open: reported down until the alarm says up.
  net_device_close(netdev);
  d.reg(fake_vxge::VPMGMT + 0x260) = 0;
  open();
  EXPECT_FALSE(net_device_link_ok(netdev));
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
}

TEST_F(Vxge, AdapterReadingAllOnes) {
  auto& d = up();
  ASSERT_EQ(send(frame(60, 1)), 0);
  d.gone = true;
  size_t before = hw.log.size();
  EXPECT_EQ(vxge_device_begin_irq(vx()), VXGE_HW_ERR_SLOT_FREEZE);
  for (size_t i = before; i < hw.log.size(); i++) EXPECT_NE(hw.log[i].kind, 'w') << i;
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  d.gone = false;
  EXPECT_EQ(vxge_device_begin_irq(vx()), 0u);
}

class PeerFakeNicVxge : public tap_nic_test<fake_vxge> {
 protected:
  fake_vxge& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicVxge, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
