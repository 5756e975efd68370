// atl1e driver against a register-level controller: controller types,
// address sources, the PHY set-up, frames through the transmit ring and
// both receive pages, link changes, and the faults: a reset or address load
// that never ends, a PHY bus that stays busy, fatal interrupt causes, a
// full ring, consumer indices and receive lengths from the controller that
// lie outside the ring or page, headers out of sequence and error frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/errors.h"
#include "drivers/ethernet/atl1e.h"
#include "net/ethernet.h"
#include "tests/host/fake_atl1e.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Different failures share a base code such as ZEIO, so disc is what tells the tests which step of
// the driver failed.
int atl1e_error(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, ATL1E_MODULE, disc); }

// A test takes a simulated controller from make() or up(), makes it misbehave through its fields,
// and lets the driver notice in net_device_poll(). Interrupt causes and link changes have no
// effect on the driver before that poll.
class Atl1e : public pci_nic_test<fake_atl1e> {
 protected:
  atl1e_adapter* a() { return priv<atl1e_adapter>(); }
  // Probed, opened, and the link reported by the first poll.
  fake_atl1e& up(fake_atl1e::options o = {}) {
    auto& d = make(o);
    hw.log.clear();
    EXPECT_EQ(probe(), 0);
    open();
    // Opening alone does not report the link, and sending without a link is refused, so tests that
    // send need this poll first.
    net_device_poll(netdev);
    EXPECT_TRUE(net_device_link_ok(netdev));
    return d;
  }
};

TEST_F(Atl1e, CarriesFramesThroughTheRingAndBothPages) {
  auto& d = up();
  EXPECT_STREQ(pcidev.dev.driver_name, "atl1e_26");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.eeprom_mac, d.eeprom_mac + 6));
  EXPECT_EQ(a()->speed, 1000);
  EXPECT_EQ(a()->duplex, 2);
  EXPECT_EQ(d.regs.value(0x1480), 0x6001cccu | 0x23 | 0x200000);
  // The station address is split: its last four bytes go here and its first two in the next
  // register. For 52:54:00:12:34:56 that is 0x00123456 and 0x5254.
  EXPECT_EQ(d.regs.value(0x1488), load_be32(d.eeprom_mac + 2));
  EXPECT_EQ(d.regs.value(0x148c), load_be16(d.eeprom_mac));
  EXPECT_EQ(d.regs.value(0x155c), 32u);
  EXPECT_EQ(d.regs.value(0x1558), 0x2000u);
  EXPECT_EQ(d.regs.value(0x1544) % 32, 0u);
  EXPECT_EQ(d.regs.value(0x1548), d.regs.value(0x1544) + 0x2600) << "page 1 right after page 0";
  // The low three bits of the PCI command register enable I/O space, memory space and bus
  // mastering; without the last the controller could not reach the rings.
  EXPECT_EQ(d.fn->get16(0x04) & 7, 7u);
  EXPECT_EQ(d.fn->get32(0x44), 0u);
  // DMA codes capped by the controller: write 2 (of 3), read 3 (under 5).
  EXPECT_EQ(d.regs.value(0x15c0), 0x247c04u | (2u << 7) | (3u << 4));
  EXPECT_EQ(d.regs.value(0x1582), 1024u);
  EXPECT_EQ(d.regs.value(0x15a8), ((0x2800u / 5) << 16 & 0xfff0000) | ((4 * 0x2800u / 5) & 0xfff));

  // 200 frames of varied size round the transmit ring several times and
  // fill both pages more than once; each is handed up whole.
  std::vector<bytes> want;
  for (int i = 0; i < 200; i++) {
    // Lengths run from 60 up to at most 1459 here and 1513 for the received frames, within the
    // 1514 bytes of an untagged Ethernet frame. The fill value changes with i, so a stale or
    // swapped buffer shows up.
    bytes out = frame(60 + (i * 37) % 1400, static_cast<uint8_t>(i));
    ASSERT_EQ(send(out), 0);
    EXPECT_EQ(d.sent.back(), out);
    bytes in = frame(60 + (i * 53) % 1454, static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(d.deliver(in)) << i;
    want.push_back(in);
    // Polling in each round reclaims the transmit slot and frees page space. Without it the ring
    // would refuse a frame after 31 sends.
    net_device_poll(netdev);
  }
  EXPECT_EQ(received(), want);
  EXPECT_EQ(d.sent.size(), 200u);
  EXPECT_EQ(netdev->tx_stats.good, 200u);
  EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(Atl1e, AFrameOf64BytesTakes96BytesOfItsPage) {
  auto& d = up();
  ASSERT_TRUE(d.deliver(frame(60, 1)));  // 64 with the check sequence
  // The 64 bytes grow by 32 for what the page holds besides the frame. Driver and controller must
  // step by the same amount, or the second frame would be looked for in the wrong place.
  EXPECT_EQ(d.fill, 96u);
  ASSERT_TRUE(d.deliver(frame(60, 2)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), (std::vector<bytes>{frame(60, 1), frame(60, 2)}));
  // Two steps of 96 bytes; the offset stays in page 0 as that page is not used up yet.
  EXPECT_EQ(a()->rx_page[0].read_offset, 192u);
}

TEST_F(Atl1e, ControllerTypes) {
  struct {
    const char* what;
    fake_atl1e::options o;
    uint32_t type;
    // The revision decides before bit 17 does: 0xf0 gives type 2 although the bit is set, while
    // 0xef, one below, still goes by the bit.
    int gbit_writes;  // of PHY register 9
  } cases[] = {{"bit 17 set", {}, 0, 2},
               {"bit 17 clear", {.master_bit17 = false}, 1, 2},
               {"revision 0xf0", {.revision = 0xf0}, 2, 0},
               {"revision 0xef", {.revision = 0xef, .master_bit17 = false}, 1, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up(c.o);
    EXPECT_EQ(a()->hw.type, c.type);
    int gbit = 0;
    for (auto [reg, v] : d.phy_writes)
      if (reg == 9) {
        gbit++;
        // Type 0 writes 0x200 to register 9 and type 1 writes zero; type 2 must not write it at
        // all, which the count below checks.
        EXPECT_EQ(v, c.type == 0 ? 0x200 : 0);
      }
    EXPECT_EQ(gbit, c.gbit_writes);
    EXPECT_EQ(d.phy[4], 0xde0);
    // The comparison covers order and number as well as values: these five writes happen once over
    // probe and open together.
    EXPECT_EQ(d.debug_writes, (std::vector<std::pair<uint16_t, uint16_t>>{
                                  {0xb, 0xbc00}, {0, 0x2ef}, {0x12, 0x4c04}, {4, 0x8bbb}, {5, 0x2c46}}));
    bool type2 = c.type == 2;
    // These four registers are written once on types 0 and 1 and left alone on type 2.
    for (uint32_t reg : {0x1582u, 0x1584u, 0x15a4u, 0x15a8u})
      EXPECT_EQ(d.writes_to(reg), type2 ? 0 : 1) << std::hex << reg;
    ASSERT_EQ(send(frame(60, 3)), 0);
    EXPECT_EQ(d.sent.size(), 1u);
  }
}

TEST_F(Atl1e, AddressWithoutAnEeprom) {
  auto& d = make(fake_atl1e::options{.eeprom = false});
  ASSERT_EQ(probe(), 0);
  // With no EEPROM to load from, the address already in the controller is used.
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.boot_mac, d.boot_mac + 6));
  EXPECT_EQ(d.writes_to(0x218), 0) << "no load started";
  EXPECT_EQ(d.regs.value(0x200) & 0x2000, 0u);
  // A changed link-layer address is what configure programs.
  netdev->ll_addr[5] = 0x42;
  open();
  EXPECT_EQ(d.regs.value(0x1488) & 0xff, 0x42u);
}

TEST_F(Atl1e, ProbeFailuresWaitBoundedly) {
  struct {
    const char* what;
    void (*fault)(fake_atl1e&);
    // Upper bound on the simulated time a probe may take, with 20 ms of slack added at the check.
    // The missing BAR has 0 because nothing needs waiting for.
    uint64_t max_ms;
    uint32_t disc;
  } cases[] = {{"reset never ends", [](fake_atl1e& d) { d.reset_stuck = true; }, 50, 5},
               {"address load never ends", [](fake_atl1e& d) { d.eeprom_stuck = true; }, 1100, 6},
               {"no memory BAR", [](fake_atl1e& d) { d.fn->set32(0x10, 0); }, 0, 10}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    // The fault goes in after make(), which supplies the controller, and before probe(), which has
    // to meet it.
    c.fault(d);
    uint64_t t0 = fake_time_microseconds();
    EXPECT_EQ(probe(), atl1e_error(ZEIO, c.disc));
    EXPECT_LE((fake_time_microseconds() - t0) / 1000, c.max_ms + 20);
    // A failed probe must not leave a registered device behind.
    EXPECT_EQ(net_device_find("net0"), nullptr);
  }
}

TEST_F(Atl1e, OpenFailures) {
  struct {
    const char* what;
    void (*fault)(fake_atl1e&);
    int rc;
  } cases[] = {{"PHY bus stays busy", [](fake_atl1e& d) { d.mdio_stuck = true; }, atl1e_error(ZEIO, 7)},
               {"fatal cause at configure", [](fake_atl1e& d) { d.fatal_at_config = true; },
                atl1e_error(ZEIO, 8)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.mdio_stuck = true;  // the probe's PHY set-up fails and is retried at open
    // The probe succeeds even though the PHY did not answer; that leaves the PHY set-up to open,
    // where the first case fails it again.
    ASSERT_EQ(probe(), 0);
    d.mdio_stuck = false;
    c.fault(d);
    // Taken after the probe, so the later check counts only the reset made while the failed open
    // cleans up.
    int resets = d.resets;
    uint64_t t0 = fake_time_microseconds();
    EXPECT_EQ(net_device_open(netdev), c.rc);
    EXPECT_LE((fake_time_microseconds() - t0) / 1000, 60u);
    EXPECT_EQ(a()->ring, nullptr) << "rings freed";
    EXPECT_EQ(d.resets, resets + 1) << "controller reset";
    // The fault gone, the device opens.
    d.mdio_stuck = d.fatal_at_config = false;
    open();
    net_device_poll(netdev);
    EXPECT_TRUE(net_device_link_ok(netdev));
  }
}

TEST_F(Atl1e, TransmitRingFullAndLinkDown) {
  auto& d = up();
  d.tx_hold = true;
  // The controller holds every frame back, so none of the 31 slots is reclaimed and the next send
  // is refused with ZEBUSY.
  for (int i = 0; i < 31; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 0x40)), atl1e_error(ZEBUSY, 1));
  d.send_held();
  // The controller has taken the frames by now, but it is this poll that counts them as good and
  // makes room for the next send.
  net_device_poll(netdev);
  EXPECT_EQ(d.sent.size(), 31u);
  EXPECT_EQ(netdev->tx_stats.good, 31u);
  ASSERT_EQ(send(frame(60, 0x41)), 0);

  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  // Losing the link clears bit 1 of this register. The send below then fails with a different code
  // from the full ring, so callers can tell the two apart.
  EXPECT_EQ(d.regs.value(0x1480) & 2, 0u);
  EXPECT_EQ(send(frame(60, 0x42)), atl1e_error(ZEINVAL, 2));
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(send(frame(60, 0x43)), 0);
}

TEST_F(Atl1e, ConsumerIndexOutsideTheRingCompletesNothing) {
  auto& d = up();
  ASSERT_EQ(send(frame(60, 1)), 0);
  ASSERT_EQ(send(frame(60, 2)), 0);
  // 0x1234 is 4660, far beyond the ring. Trusting it would complete frames that are still in
  // flight, so both must stay pending.
  d.consumer_override = 0x1234;
  d.raise(1u << 8);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 0u);
  // Back to the real index. The second event completes both frames, so the bad index did no
  // lasting harm to the ring state.
  d.consumer_override = -1;
  d.raise(1u << 8);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 2u);
}

TEST_F(Atl1e, ALinkEventEndsThePoll) {
  auto& d = up();
  ASSERT_EQ(send(frame(60, 1)), 0);
  ASSERT_TRUE(d.deliver(frame(60, 2)));
  // Three things are now waiting: a finished transmit, a received frame and the link event. The
  // first poll handles the link alone, and the next one finds the other two intact.
  d.set_link(true);  // a link interrupt with nothing changed
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(netdev->tx_stats.good, 0u);
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(Atl1e, BadReceiveHeaders) {
  struct {
    const char* what;
    fake_atl1e::rx_fault f;
    // A frame with error bits is dropped by itself and the page read on. An impossible length or
    // write-back position leaves no way to find the next header, so the controller is set up
    // again.
    bool reinit;      // the controller is reset and set up again
    // A bad length is met after the first frame was handed up. A bad write-back position is met
    // before any header is read, so that frame is lost as well.
    bool first_kept;  // the good frame before it is handed up
  } cases[] = {{"error bits", {.error = true}, false, true},
               {"length past what was written", {.length = 0x3000}, true, true},
               {"length under the check sequence", {.length = 3}, true, true},
               {"write-back past the page", {.written = 0x10000}, true, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    ASSERT_TRUE(d.deliver(frame(100, 1)));
    ASSERT_TRUE(d.deliver(frame(100, 2), c.f));
    int resets = d.resets;
    net_device_poll(netdev);
    EXPECT_EQ(received().size(), c.first_kept ? 1u : 0u);
    // One error is counted per event, even in the last case, where two frames are lost.
    EXPECT_EQ(netdev->rx_stats.bad, 1u);
    EXPECT_EQ(d.resets, resets + (c.reinit ? 1 : 0));
    net_device_poll(netdev);  // the link comes back after a reset
    ASSERT_TRUE(net_device_link_ok(netdev));
    ASSERT_TRUE(d.deliver(frame(100, 3)));
    net_device_poll(netdev);
    // The earlier call to received() also emptied the list, so just the frame sent after recovery
    // is left.
    EXPECT_EQ(received(), std::vector<bytes>{frame(100, 3)});
  }
}

TEST_F(Atl1e, HeaderOutOfSequence) {
  // With the link up the frame waits; with it down the controller is set
  // up again and the sequence starts over.
  auto& d = up();
  // The first frame after set-up carries sequence 7 where 0 is due.
  ASSERT_TRUE(d.deliver(frame(80, 1), {.seq = 7}));
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  // Still the single reset from bringing the device up: the odd header alone does not cause one.
  EXPECT_EQ(d.resets, 1);

  d.set_link(false);
  net_device_poll(netdev);
  ASSERT_FALSE(net_device_link_ok(netdev));
  // The unread header is still in the page. This cause makes the driver look at it again, now with
  // the link down, and that leads to the reset.
  d.raise(1u << 4);
  net_device_poll(netdev);
  EXPECT_EQ(d.resets, 2);
  EXPECT_EQ(a()->expected_seq, 0);
  d.set_link(true);
  net_device_poll(netdev);
  ASSERT_TRUE(d.deliver(frame(80, 2)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(80, 2)});
}

TEST_F(Atl1e, FatalCausesResetAndReconfigure) {
  struct {
    const char* what;
    uint32_t bits;
    // Bit 28 needs this column: it resets the controller with the link up and is ignored with it
    // down.
    bool link_up;
    bool reinit;
  } cases[] = {{"bit 10", 1u << 10, true, true},
               {"bit 11, link down", 1u << 11, false, true},
               {"bit 28, link up", 1u << 28, true, true},
               {"bit 28, link down", 1u << 28, false, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    // Holding the frame keeps it in the ring when the cause is raised, so the test can see what a
    // reset does with unsent frames.
    d.tx_hold = true;
    ASSERT_EQ(send(frame(60, 1)), 0);
    if (!c.link_up) {
      d.set_link(false);
      // The driver has to learn of the lost link before the fatal cause is raised, or both would
      // arrive in the same poll.
      net_device_poll(netdev);
    }
    int resets = d.resets;
    d.raise(c.bits);
    net_device_poll(netdev);
    EXPECT_EQ(d.resets, resets + (c.reinit ? 1 : 0));
    if (c.reinit) {
      EXPECT_TRUE(d.running());
      EXPECT_EQ(netdev->tx_stats.bad, 1u) << "the frame in the ring was not sent";
      EXPECT_EQ(netdev->tx_stats.good, 0u);
    }
    d.tx_hold = false;
    // Needed after a reset too, since the driver must see the link come up again before it accepts
    // frames.
    d.set_link(true);
    net_device_poll(netdev);
    ASSERT_TRUE(net_device_link_ok(netdev));
    ASSERT_EQ(send(frame(60, 2)), 0);
    // Compares the newest frame and not the number sent: where no reset took place, the held frame
    // was never dropped from the ring.
    EXPECT_EQ(d.sent.back(), frame(60, 2));
  }
}

TEST_F(Atl1e, CloseAndRemove) {
  auto& d = up();
  d.tx_hold = true;
  // A frame still in the ring at close must not be counted as sent, and the ring must be freed all
  // the same.
  ASSERT_EQ(send(frame(60, 1)), 0);
  net_device_close(netdev);
  EXPECT_EQ(a()->ring, nullptr);
  EXPECT_EQ(netdev->tx_stats.good, 0u);
  EXPECT_FALSE(d.running());
  // Opened again so that remove() meets a device in use and not one already closed.
  open();
  remove();
  EXPECT_EQ(d.regs.value(0x140c), 0x7e81u) << "PHY powered down";
}

TEST_F(Atl1e, IdTable) {
  // The name must come from the table entry that matches the device number, so each number is
  // probed on a controller of its own.
  for (auto [device, name] : {std::pair<uint16_t, const char*>{0x1026, "atl1e_26"}, {0x1066, "atl1e_66"}}) {
    make(fake_atl1e::options{.device = device});
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
  }
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicAtl1e : public tap_nic_test<fake_atl1e> {
 protected:
  fake_atl1e& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicAtl1e, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
