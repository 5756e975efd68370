// NE2000-compatible drivers against a card model (tests/host/fake_ne2000):
// the card kind found from its buffer memory, frames both ways through the
// remote-DMA port (padding, odd lengths, the ring's wrap), the ISA presence
// test and bus probe (also of a card used before), and the faults: memory
// or remote DMA that does not answer, a bogus receive header, a ring
// overflow, a multicast filter that does not hold. The PCI clone carries a DHCP lease and a download against
// real servers too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/malloc.h"
#include "drivers/ethernet/ne2000.h"
#include "net/ethernet.h"
#include "tests/host/fake_isa.h"
#include "tests/host/fake_ne2000.h"
#include "tests/host/host_console.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using options = fake_ne2000::options;

// A frame to the card of `len` bytes, each byte after the header distinct.
bytes frame_to(const fake_ne2000& card, size_t len, uint8_t tag) {
  bytes f(len);
  std::memcpy(f.data(), card.mac, 6);
  for (size_t i = 6; i < len; i++) f[i] = static_cast<uint8_t>(tag + i);
  return f;
}

// The card as the ISA bus finds it: an ISA machine whose other ports float,
// with the "ne" row alone in the ISA driver table.
struct isa_card {
  fake_pci_bus pci;
  fake_bus hw;
  std::unique_ptr<fake_ne2000> card;
  std::unique_ptr<fake_isa_machine> machine;
  root_device root{};
  table_span<isa_driver> saved = isa_drivers_table;
  isa_driver* row = nullptr;

  explicit isa_card(options o) {
    o.isa = true;
    hw.logging = false;
    card = std::make_unique<fake_ne2000>(pci, hw, o);
    machine = std::make_unique<fake_isa_machine>(hw);
    for (isa_driver* d : isa_drivers_table)
      if (std::strcmp(d->name, "ne") == 0) row = d;
    static isa_driver* rows[1];
    rows[0] = row;
    isa_drivers_table = {rows, rows + 1};
    list_init(&root.dev.children);
  }
  ~isa_card() {
    isa_bus_remove(&root);
    isa_drivers_table = saved;
  }
  net_device* netdev() {
    if (list_empty(&root.dev.children)) return nullptr;
    auto* isa = list_entry(root.dev.children.next, isa_device, dev.siblings);
    return static_cast<net_device*>(isa_get_drvdata(isa));
  }
};

class Ne2000 : public pci_nic_test<fake_ne2000> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    legacy_nic_in_use = 0;
    console_clear();
  }
  void poll_all() {
    for (int i = 0; i < 64; i++) net_device_poll(netdev);
  }
  // A card bound by the PCI driver (through the driver table) or by the ISA
  // bus probe (kept in `isa`); its net device, null when none was bound.
  std::unique_ptr<isa_card> isa;
  net_device* bind(options o, fake_ne2000** card) {
    isa.reset();
    if (!o.isa) {
      *card = &make(o);
      return probe() == 0 ? netdev : nullptr;
    }
    drop();
    isa = std::make_unique<isa_card>(o);
    *card = isa->card.get();
    return isa_bus_probe(&isa->root) == 0 ? isa->netdev() : nullptr;
  }
  void TearDown() override {
    isa.reset();
    pci_nic_test::TearDown();
  }
};

TEST_F(Ne2000, CardKindFromItsBufferMemory) {
  struct {
    const char* what;
    bool isa, wide;
    uint16_t ioaddr;
    uint8_t tx, rx, stop, dcr;
    uint32_t frames;  // full-length frames the receive ring holds
  } cases[] = {
      {"16-bit PCI clone", false, true, 0xc100, 0x40, 0x46, 0x80, 0x49, 9},
      {"16-bit ISA card", true, true, 0x300, 0x40, 0x46, 0x80, 0x49, 9},
      {"8-bit ISA card", true, false, 0x300, 0x20, 0x26, 0x40, 0x48, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    options o;
    o.isa = c.isa;
    o.wide = c.wide;
    o.ioaddr = c.ioaddr;
    fake_ne2000* card;
    net_device* nd = bind(o, &card);
    ASSERT_NE(nd, nullptr);
    ne_state* ne = static_cast<ne_state*>(static_cast<legacy_nic*>(nd->priv)->priv_data);
    EXPECT_EQ(ne->tx_start, c.tx);
    EXPECT_EQ(ne->rx_start, c.rx);
    EXPECT_EQ(ne->rx_stop, c.stop);
    EXPECT_EQ(nd->rx_frames_held, c.frames);
    EXPECT_EQ(ne->base, c.ioaddr);
    EXPECT_EQ(std::memcmp(nd->hw_addr, card->mac, 6), 0) << "station address from the PROM";
    // The controller as the reset leaves it: ring, station address,
    // started, normal transmit, broadcast and multicast taken; the
    // multicast filter clear while the device is closed, all open once it
    // is opened.
    EXPECT_EQ(card->pstart, c.rx);
    EXPECT_EQ(card->pstop, c.stop);
    EXPECT_EQ(card->bnry, c.stop - 1);
    EXPECT_EQ(card->curr, c.rx);
    EXPECT_EQ(card->tpsr, c.tx);
    EXPECT_EQ(card->dcr, c.dcr);
    EXPECT_EQ(std::memcmp(card->par, card->mac, 6), 0);
    EXPECT_TRUE(std::all_of(card->mar, card->mar + 8, [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(net_device_open(nd), 0);
    EXPECT_TRUE(std::all_of(card->mar, card->mar + 8, [](uint8_t b) { return b == 0xff; }));
    EXPECT_TRUE(card->running);
    EXPECT_EQ(card->tcr, 0);
    EXPECT_EQ(card->rcr, 0x0c);
    EXPECT_EQ(card->width_faults, 0);
    EXPECT_EQ(card->stray_data, 0);
    EXPECT_EQ(card->resets, 1);
    EXPECT_NE(console_output().find("WARNING: Using legacy NIC wrapper on"), std::string::npos);
    console_clear();
  }
}

TEST_F(Ne2000, FramesBothWaysAcrossTheRingsWrap) {
  auto& card = make();
  ASSERT_EQ(probe(), 0);
  open();
  // A 1-byte payload leaves as a 60-byte frame with the card's address as
  // the source and the type in network order.
  bytes out = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x88, 0xb5, 0x7a};
  ASSERT_EQ(send(out), 0);
  ASSERT_EQ(card.sent.size(), 1u);
  bytes want(60, 0);
  std::memcpy(want.data(), out.data(), 6);
  std::memcpy(want.data() + 6, card.mac, 6);
  want[12] = 0x88, want[13] = 0xb5, want[14] = 0x7a;
  EXPECT_EQ(card.sent[0], want);
  EXPECT_EQ(netdev->tx_stats.good, 1u);

  // Frames of every length class, odd ones included, many times round the
  // ring: each arrives whole, wrapped or not.
  const size_t lens[] = {60, 61, 333, 1514, 1001, 127, 1513};
  std::vector<bytes> got, expected;
  int wraps = 0;
  for (int i = 0; i < 60; i++) {
    bytes f = frame_to(card, lens[i % 7], static_cast<uint8_t>(i));
    uint8_t before = card.curr;
    ASSERT_TRUE(card.deliver(f)) << i;
    if (card.curr < before) wraps++;
    expected.push_back(f);
    net_device_poll(netdev);
    for (auto& r : received()) got.push_back(r);
  }
  EXPECT_GE(wraps, 2);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(card.width_faults, 0);
  EXPECT_EQ(card.overflows, 0);
}

TEST_F(Ne2000, MemoryThatDoesNotAnswer) {
  // The PCI driver refuses the card; the ISA driver goes on as if 16-bit.
  options o;
  o.no_memory = true;
  make(o);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
  EXPECT_EQ(net_device_find("net0"), nullptr);
  EXPECT_EQ(legacy_nic_in_use, 0);
  drop();

  o.isa = true;
  o.ioaddr = 0x300;
  fake_ne2000* card;
  ASSERT_NE(bind(o, &card), nullptr);
  EXPECT_EQ(card->pstop, 0x80);
}

TEST_F(Ne2000, RemoteDmaThatNeverCompletesIsWaitedForBoundedly) {
  options o;
  o.rdc_stuck = true;
  make(o);
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
  EXPECT_LT(fake_time_microseconds() - t0, 100000u) << "bounded, not forever";
}

TEST_F(Ne2000, IsaProbeTestsPresenceRestoresAndBindsOneCard) {
  options o;
  o.ioaddr = 0x320;
  isa_card bus(o);
  bus.hw.logging = true;
  // A second card at 0x340 answers too, but the wrapper drives one at a time.
  fake_ne2000 second(bus.pci, bus.hw, [] {
    options s;
    s.isa = true;
    s.ioaddr = 0x340;
    return s;
  }());
  ASSERT_EQ(isa_bus_probe(&bus.root), 0);
  std::vector<std::string> names;
  list_for_each_entry(d, &bus.root.dev.children, isa_device, dev.siblings)
      names.push_back(d->dev.name);
  EXPECT_EQ(names, std::vector<std::string>{"ISA0320"});
  ASSERT_NE(bus.netdev(), nullptr);
  EXPECT_STREQ(bus.netdev()->dev->driver_name, "ne");
  EXPECT_EQ(second.resets, 0) << "refused before its probe";

  // At 0x300 the bus floats: it gives back the 0xff written through page 1
  // on page 0, where a card's tally reads 0; the command register and the
  // probed register then get back what they read.
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  for (auto& a : bus.hw.log)
    if (a.kind == 'w' && a.port && (a.addr == 0x300 || a.addr == 0x30d))
      writes.emplace_back(a.addr, a.value);
  std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0x300, 0x61}, {0x30d, 0xff}, {0x300, 0x21}, {0x300, 0xff}, {0x30d, 0xff}};
  EXPECT_EQ(writes, want);
  isa_device at300{};
  at300.ioaddr = 0x300;
  EXPECT_EQ(ne_isa_probe(&at300), error(ZENODEV, MC_DRIVER, NE2000_MODULE, 1));
}

// The presence test finds a card whatever an earlier program left in it: a
// multicast filter with bits set (an operating system that turned
// multicast on, as IPv6 does) or tally counters that have counted.
TEST_F(Ne2000, IsaCardFoundWhateverAnotherProgramLeft) {
  struct {
    const char* what;
    std::array<uint8_t, 8> mar;
    std::array<uint8_t, 3> tally;
  } rows[] = {
      {"as powered up", {}, {}},
      {"one filter bit in byte 5", {0, 0, 0, 0, 0, 0x02, 0, 0}, {}},
      {"the whole filter set, counters counted", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       {3, 7, 200}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    options o;
    o.isa = true;
    o.ioaddr = 0x300;
    o.mar_at_start = r.mar;
    o.tally_at_start = r.tally;
    fake_ne2000* card;
    net_device* nd = bind(o, &card);
    ASSERT_NE(nd, nullptr) << "the card is there";
    EXPECT_EQ(nd->dev->desc.ioaddr, 0x300u);
  }
}

// A card that zuvo has used answers the next presence test (zuvo started
// again, or chained from itself): closed or removed, its multicast filter
// is clear again; open, the card takes multicast.
TEST_F(Ne2000, IsaCardFoundAgainAfterUse) {
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "closed");
    options o;
    o.isa = true;
    o.ioaddr = 0x300;
    fake_ne2000* card;
    net_device* nd = bind(o, &card);
    ASSERT_NE(nd, nullptr);
    bytes multicast = frame_to(*card, 80, 7);
    const uint8_t all_nodes[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    std::copy(all_nodes, all_nodes + 6, multicast.begin());
    for (int round = 0; round < 2; round++) {
      ASSERT_EQ(net_device_open(nd), 0);
      ASSERT_TRUE(card->deliver(multicast)) << "round " << round;
      net_device_poll(nd);
      io_buffer* iobuf = net_device_receive_dequeue(nd);
      ASSERT_NE(iobuf, nullptr);
      EXPECT_EQ(bytes(iobuf->data, iobuf->tail), multicast);
      io_buffer_free(iobuf);
      net_device_close(nd);
      EXPECT_EQ(card->mar[5], 0) << "round " << round;
    }
    if (removed) {
      isa_bus_remove(&isa->root);
      EXPECT_EQ(legacy_nic_in_use, 0);
      ASSERT_EQ(isa_bus_probe(&isa->root), 0);
      ASSERT_NE(isa->netdev(), nullptr) << "the card is there";
      EXPECT_EQ(isa->netdev()->dev->desc.ioaddr, 0x300u);
    } else {
      // The card passes the presence test; only the one wrapped device at
      // a time keeps it from a second binding.
      isa_device again{};
      again.ioaddr = 0x300;
      EXPECT_EQ(ne_isa_probe(&again), error(ZEBUSY, MC_DRIVER, LEGACY_MODULE, 1));
    }
  }
}

TEST_F(Ne2000, BogusHeaderIsReportedAndTheRingGoesOn) {
  struct {
    const char* what;
    int length;
  } cases[] = {{"too short", 20}, {"too long", 1600}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& card = make();
    ASSERT_EQ(probe(), 0);
    open();
    console_clear();
    bytes a = frame_to(card, 100, 1), b = frame_to(card, 100, 2), d = frame_to(card, 100, 4);
    ASSERT_TRUE(card.deliver(a));
    ASSERT_TRUE(card.deliver(b, c.length));
    ASSERT_TRUE(card.deliver(frame_to(card, 100, 3)));
    poll_all();
    // What follows the bogus header cannot be found: it is dropped with it.
    EXPECT_EQ(received(), std::vector<bytes>{a});
    EXPECT_EQ(console_output(), "Bogus packet, ignoring\n");
    ASSERT_TRUE(card.deliver(d));
    poll_all();
    EXPECT_EQ(received(), std::vector<bytes>{d});
    EXPECT_EQ(console_output(), "Bogus packet, ignoring\n") << "met once, not at every poll";
  }
}

TEST_F(Ne2000, RingOverflowIsRecoveredOnBothBuses) {
  for (bool on_isa : {false, true}) {
    SCOPED_TRACE(on_isa ? "ISA" : "PCI");
    options o;
    o.isa = on_isa;
    o.ioaddr = on_isa ? 0x300 : 0xc100;
    fake_ne2000* card;
    net_device* nd = bind(o, &card);
    ASSERT_NE(nd, nullptr);
    ASSERT_EQ(net_device_open(nd), 0);
    int taken = 0;
    while (card->deliver(frame_to(*card, 1000, static_cast<uint8_t>(taken)))) taken++;
    EXPECT_GT(taken, 5);
    EXPECT_EQ(card->overflows, 1);
    EXPECT_FALSE(card->deliver(frame_to(*card, 60, 0))) << "the card holds off while overflowed";

    net_device_poll(nd);
    EXPECT_EQ(card->isr & 0x10, 0) << "overflow cleared";
    EXPECT_EQ(card->tcr, 0) << "out of loopback";
    EXPECT_TRUE(card->running);
    EXPECT_EQ(card->curr, card->bnry + 1) << "ring emptied";
    EXPECT_EQ(net_device_receive_dequeue(nd), nullptr) << "the ring's frames are lost";
    bytes after = frame_to(*card, 200, 9);
    ASSERT_TRUE(card->deliver(after));
    net_device_poll(nd);
    io_buffer* iobuf = net_device_receive_dequeue(nd);
    ASSERT_NE(iobuf, nullptr);
    EXPECT_EQ(bytes(iobuf->data, iobuf->tail), after);
    io_buffer_free(iobuf);
  }
}

TEST_F(Ne2000, MulticastFilterThatDoesNotHoldIsReported) {
  options o;
  o.mar_stuck = true;
  make(o);
  ASSERT_EQ(probe(), 0);
  std::string want;
  for (int i = 0; i < 8; i++)
    want += "Error SMC 83C690 Multicast filter read/write mishap " + std::to_string(i) + "\n";
  EXPECT_EQ(console_output().substr(0, want.size()), want);
}

TEST_F(Ne2000, RemoveFreesTheWrapperForTheNextCard) {
  make();
  size_t used = system_heap.used_bytes;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(legacy_nic_in_use, 1);
  remove();
  EXPECT_EQ(legacy_nic_in_use, 0);
  EXPECT_EQ(system_heap.used_bytes, used);
  auto& card = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(card.resets, 1);
}

TEST(Ne2000Ids, TableAsGiven) {
  const pci_driver* drv = nullptr;
  for (pci_driver* d : pci_drivers_table)
    if (std::strcmp(d->ids[0].name, "rtl8029") == 0) drv = d;
  ASSERT_NE(drv, nullptr);
  struct row {
    std::string name;
    uint16_t vendor, device;
    bool operator==(const row&) const = default;
  };
  std::vector<row> got, want = {
      {"rtl8029", 0x10ec, 0x8029},      {"dlink-528", 0x1186, 0x0300},
      {"winbond940", 0x1050, 0x0940},   {"winbond940f", 0x1050, 0x5a5a},
      {"compexrl2000", 0x11f6, 0x1401}, {"ktiet32p2", 0x8e2e, 0x3000},
      {"nv5000sc", 0x4a14, 0x5000},     {"holtek80232", 0x12c3, 0x0058},
      {"holtek80229", 0x12c3, 0x5598},  {"surecom-ne34", 0x10bd, 0x0e34},
      {"via86c926", 0x1106, 0x0926}};
  for (uint32_t i = 0; i < drv->id_count; i++)
    got.push_back({drv->ids[i].name, drv->ids[i].vendor, drv->ids[i].device});
  EXPECT_EQ(got, want);
  for (isa_driver* d : isa_drivers_table) {
    if (std::strcmp(d->name, "ne") != 0) continue;
    EXPECT_EQ(std::vector<uint16_t>(d->probe_addrs, d->probe_addrs + d->addr_count),
              (std::vector<uint16_t>{0x300, 0x280, 0x320, 0x340, 0x380, 0x220}));
    EXPECT_EQ(d->vendor_id, 0xd041);
    EXPECT_EQ(d->prod_id, 0x0600);
  }
}

class PeerFakeNicNe2000 : public tap_nic_test<fake_ne2000> {
 protected:
  fake_ne2000& make_device() override {
    legacy_nic_in_use = 0;
    return make();
  }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicNe2000, DhcpLeaseAndHttpDownloadThroughTheRing) { lease_and_download(); }

}  // namespace
