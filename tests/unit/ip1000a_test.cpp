// IP1000A driver against a register-level controller: the station address
// from the EEPROM, the PHY found and reset over the bit-bashed PHY control
// byte (with the gigabit advertisement only on gigabit parts), frames
// through both linked rings, link events, and the faults: resets and
// EEPROM reads that never finish, no PHY or one that never leaves reset,
// no register window, a full transmit ring, received descriptors with
// error bits or lengths past the buffer.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/errors.h"
#include "drivers/bus/mii.h"
#include "drivers/ethernet/ip1000a.h"
#include "net/ethernet.h"
#include "tests/host/fake_ip1000a.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Each test builds a fake device with make(), lets the driver claim it with probe(), and for
// traffic calls open() as well, in that order. Frames then go out by send() into d.sent and come
// in by d.deliver(), and net_device_poll() makes the driver notice finished transmits, received
// frames and link changes. Faults are set on the fake between make() and probe(), or while the
// device is open. Expected codes come from ip_error(), whose last argument tells apart failures
// that share a base error.
int ip_error(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, IP1000A_MODULE, disc); }

class Ip1000a : public pci_nic_test<fake_ip1000a> {
 protected:
  ip1000a_nic* nic() { return priv<ip1000a_nic>(); }
  // Clause-22 writes to a PHY register, from the frames on the MDIO lines.
  int phy_writes(unsigned int reg) {
    // A clause-22 write starts with the bits 0101, a read with 0110, and the register number sits
    // in bits 22 to 18. Writing 0x0200 to register 9 of PHY 1 is the frame 0x50a60200: the top
    // nibble is 5, and shifted right by 18 and masked with 31 it gives 9. The PHY address is not
    // compared, so writes to any address count.
    return static_cast<int>(std::count_if(dev->phys.frames.begin(), dev->phys.frames.end(),
                                          [reg](uint32_t f) {
                                            return (f >> 28) == 0x5 && ((f >> 18) & 31) == reg;
                                          }));
  }
};

TEST_F(Ip1000a, CarriesFramesWithEitherPhy) {
  for (bool gigabit : {true, false}) {
    SCOPED_TRACE(gigabit ? "gigabit PHY" : "10/100 PHY");
    auto& d = make(gigabit);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, "ip1000a");
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6),
              (bytes{0x00, 0x0e, 0x2e, 0x11, 0x22, 0x33}));
    EXPECT_EQ(nic()->mii.address, fake_ip1000a::PHY_ADDRESS);
    // Register 9 is the 1000BASE-T control register and 0x0200 in it advertises gigabit full
    // duplex, so a 10/100 PHY must see no write to it.
    EXPECT_EQ(phy_writes(9), gigabit ? 1 : 0);
    if (gigabit) EXPECT_EQ(d.phy()[9], 0x0200);
    EXPECT_GE(phy_writes(0), 1) << "PHY reset";
    EXPECT_TRUE(net_device_link_ok(netdev));
    open();
    EXPECT_EQ(d.regs.value(0x6c), 0x09000020u);
    EXPECT_EQ(d.regs.value(0x88), 0x000fu);
    size_t before = hw.log.size();
    net_device_irq(netdev, 1);
    EXPECT_EQ(hw.log.size(), before) << "interrupts are left alone";
    // Ten passes take each ring round twice and two entries into a third turn, so an index that
    // fails to wrap shows up. Sent and delivered frames differ in length and fill, so neither can
    // be mistaken for the other.
    for (int i = 0; i < 10; i++) {  // round both 4-entry rings
      ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
      EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(i)));
      ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
      net_device_poll(netdev);
      EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
    }
    ASSERT_TRUE(d.deliver(frame(1514, 0x44)));  // a full-size frame fills its buffer
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(1514, 0x44)});
    EXPECT_EQ(netdev->tx_stats.good, 10u);
    // Resets made before this point are counted too, so only the difference shows that closing
    // makes exactly one.
    int resets = d.resets;
    net_device_close(netdev);
    EXPECT_EQ(d.resets, resets + 1);
    EXPECT_FALSE(d.running());
  }
}

TEST_F(Ip1000a, ProbeFaults) {
  // The two controller timeouts share ZETIMEDOUT and differ in their last number, 1 for the reset
  // and 2 for the EEPROM. The PHY rows expect codes of the MII module, which the driver must hand
  // on unchanged.
  struct {
    const char* what;
    void (*fault)(fake_ip1000a&);
    int rc;
  } cases[] = {
      {"reset never ends", [](fake_ip1000a& d) { d.reset_stuck = true; }, ip_error(ZETIMEDOUT, 1)},
      {"EEPROM read never ends", [](fake_ip1000a& d) { d.eeprom_stuck = true; },
       ip_error(ZETIMEDOUT, 2)},
      {"no PHY", [](fake_ip1000a& d) { d.phys.phys.clear(); }, error(ZENOENT, MC_DRIVER, MII_MODULE)},
      {"PHY stays in reset", [](fake_ip1000a& d) { d.phys.phys[1].reset_reads = -1; },
       error(ZETIMEDOUT, MC_DRIVER, MII_MODULE)},
      {"no register window", [](fake_ip1000a& d) { d.fn->set32(0x10, 0); }, ip_error(ZENODEV, 1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    c.fault(d);
    uint64_t start = fake_time_microseconds();
    EXPECT_EQ(probe(), c.rc);
    EXPECT_LE(fake_time_microseconds() - start, 3000000u) << "bounded waiting";
    // A failed probe must not leave a network device registered.
    EXPECT_EQ(net_device_find("net0"), nullptr);
  }
}

TEST_F(Ip1000a, EepromIsReadOnly) {
  make();
  ASSERT_EQ(probe(), 0);
  uint16_t word = 0;
  EXPECT_EQ(nvs_write(&nic()->eeprom, 0, &word, sizeof(word)), ip_error(ZENOTSUP, 1));
}

TEST_F(Ip1000a, FifthTransmitWhileFourOutstanding) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // Held frames keep their descriptors in use, so four sends fill the ring and the fifth is
  // refused. Once they are sent, the poll frees the entries and a further send succeeds.
  d.tx_hold = true;
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(frame(100, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(100, 9)), ip_error(ZENOBUFS, 1));
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 4u);
  EXPECT_EQ(d.regs.value(0x5e) & 0x4, 0u) << "taken by the transmit status read";
  ASSERT_EQ(send(frame(100, 0x42)), 0);
  EXPECT_EQ(d.sent.back(), frame(100, 0x42));
}

TEST_F(Ip1000a, BadReceivedDescriptorsRecycleTheirSlot) {
  // A length of 1515 is one past the largest frame of 1514 bytes, and 0xffff is the most 16 bits
  // can hold.
  struct {
    const char* what;
    uint8_t errors;
    int length;
    int rc;
  } cases[] = {{"error bits", 0x01, -1, ip_error(ZEIO, 1)},
               {"top error bit", 0x20, -1, ip_error(ZEIO, 1)},
               {"length past the buffer", 0, 1515, ip_error(ZEIO, 2)},
               {"length at its maximum", 0, 0xffff, ip_error(ZEIO, 2)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    // Six bad frames are more than the ring's four entries, so a slot that was not given back
    // would stop reception before the good frame arrives.
    expect_bad_frames_recycled(
        6, [&] { return d.deliver(frame(100, 0x55), c.errors, c.length); }, frame(100, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(netdev->rx_stats.bad, 6u);
    EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
  }
}

TEST_F(Ip1000a, LinkEventsAreReadFromThePhyControlByte) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  // Link events and transmit completions share the register at 0x5e: bit 0x100 here, bit 0x4 in
  // the transmit ring test.
  EXPECT_EQ(d.regs.value(0x5e) & 0x100, 0u) << "acknowledged";
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
}

TEST_F(Ip1000a, IdTable) {
  make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "ip1000a");
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicIp1000a : public tap_nic_test<fake_ip1000a> {
 protected:
  fake_ip1000a& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicIp1000a, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
