// Winbond W89C840 driver, through the legacy NIC wrapper, against a
// register-level controller: the station address from the whole EEPROM,
// the PHY scan and the duplex from the first PHY, frames through both
// rings, and the faults: another identifier, no PHY, a transmitter that
// keeps its descriptor, a receive error (the chip and rings start again),
// frames that span buffers or have bad status bits or lengths outside the
// buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/ethernet/w89c840.h"
#include "net/ethernet.h"
#include "tests/host/fake_w89c840.h"
#include "tests/host/legacy_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Runs the driver's probe, open, transmit, poll and remove paths and checks what they leave in the
// fake chip's registers, its list of sent frames and the console. A test builds the fake with
// make(), and probe() must succeed before open() and any traffic. Outgoing frames pass through
// send() and end in d.sent; incoming ones start at d.deliver(), which only fills a descriptor, and
// reach received() after net_device_poll(). Faults are set on the fake or in PCI configuration
// space before the step that meets them, and tests with a case table build a new device for each
// row.
class W89c840 : public legacy_nic_test<fake_w89c840> {};

TEST_F(W89c840, CarriesFramesThroughBothRings) {
  auto& d = make();
  console_clear();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "winbond840");
  EXPECT_TRUE(printed(" driver Version 0.94 - December 12, 2003\n"));
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(d.station(), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(d.regs.value(0x00), 0xe010u);
  EXPECT_EQ(d.regs.value(0x38), 0xffffffffu);
  EXPECT_EQ(d.regs.value(0x3c), 0xffffffffu);
  EXPECT_EQ(d.regs.value(0x18), 0x20022232u) << "full duplex from the PHY";
  open();
  for (int i = 0; i < 5; i++) {  // round both rings
    // Length and fill change with each pass, so data left in a reused buffer cannot compare equal:
    // pass 2 sends 62 bytes filled from 2 and receives 66 filled from 0x82.
    ASSERT_EQ(send(own_frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), own_frame(60 + i, static_cast<uint8_t>(i)));
    bytes f = frame(64 + i, static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(d.deliver(f));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{f});
  }
  // Status 0x05ea0300: a length field of 1514 is a 1510-byte frame.
  ASSERT_TRUE(d.deliver(frame(1510, 0x44)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(1510, 0x44)});

  // A 14-byte header and 30 bytes of payload make 44, so the driver must pad to the 60-byte
  // minimum; bytes 44 to 59 are the 16 zeros checked below.
  legacy_transmit(30);
  ASSERT_EQ(d.sent.back().size(), 60u);
  EXPECT_EQ(bytes(d.sent.back().begin() + 44, d.sent.back().end()), bytes(16, 0));
  remove();
  // Both directions must be stopped by now, because a running chip would go on using the driver's
  // rings by DMA.
  EXPECT_FALSE(d.rx_on());
  EXPECT_FALSE(d.tx_on());
}

TEST_F(W89c840, DuplexFromTheFirstPhyAdvertisedFromTheLast) {
  struct {
    const char* what;
    uint16_t adv1, adv7, partner;
    // The two expected values differ only in bit 0x200, which is set for full duplex. Row one
    // gives 0x0021 & 0x45e1 = 0x0021, with no full-duplex mode in common; row two gives 0x01e1,
    // which includes 100 Mb/s full duplex (0x0100); row three gives 0x0041, where 0x0040 is 10
    // Mb/s full duplex.
    uint32_t config;
  } cases[] = {{"the last PHY advertises half duplex only", 0x01e1, 0x0021, 0x45e1, 0x20022032},
               {"the last PHY advertises full duplex", 0x0021, 0x01e1, 0x45e1, 0x20022232},
               {"10 Mb/s full duplex in common", 0x0021, 0x0061, 0x0041, 0x20022232},
               {"partner unreadable", 0x01e1, 0x01e1, 0xffff, 0x20022032}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    // In the MII register layout, register 4 holds the PHY's own advertisement and register 5 the
    // link partner's abilities.
    d.phy(1)[4] = c.adv1;
    d.phy(1)[5] = c.partner;
    d.phy(7)[1] = 0x782d;
    d.phy(7)[4] = c.adv7;
    // PHY 7 gets a partner value that would lead to the opposite duplex, so a driver reading
    // register 5 from the wrong PHY fails in the last three rows.
    d.phy(7)[5] = c.partner == 0xffff ? 0x45e1 : 0x0021;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.regs.value(0x18), c.config);
  }
}

TEST_F(W89c840, WithoutPhyTheDeviceStillComesUp) {
  auto& d = make();
  d.phys.phys.clear();
  console_clear();
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(printed("winbond-840 : MII PHY not found -- this device may not operate correctly.\n"));
  // With no PHY to ask, bit 0x200 stays clear and the chip runs in half duplex.
  EXPECT_EQ(d.regs.value(0x18), 0x20022032u);
  open();
  ASSERT_EQ(send(own_frame(60, 1)), 0);
  EXPECT_EQ(d.sent.size(), 1u);
}

// A record for another identifier, to reach the probe's own check.
int other_probe(pci_device* pci) {
  // The driver's real probe and disable routines are used here; only the identifier table differs,
  // so the refusal comes from w840_probe itself.
  return legacy_nic_probe(pci, legacy_pci_set_drvdata, &pci->dev, w840_probe, w840_disable);
}
void other_remove(pci_device* pci) { legacy_nic_remove(pci, legacy_pci_get_drvdata, w840_disable); }
const pci_device_id other_ids[] = {{"other", 0x1050, 0x0940, 0}};
pci_driver other_driver = {other_ids, 1, 0, 0, other_probe, other_remove};

TEST_F(W89c840, AnotherIdentifierIsRefused) {
  make(0x1050, 0x0940);
  driver = &other_driver;
  console_clear();
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
  EXPECT_EQ(console_output(), "device ID : 940 - is not a Compex RL100ATX NIC.\n");
}

TEST_F(W89c840, ReceiveErrorStartsChipAndRingsAgain) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  ASSERT_TRUE(d.deliver(frame(100, 0x11)));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
  // Counted from here, so resets made during probe and open do not matter.
  int resets = d.resets;
  ASSERT_TRUE(d.deliver(frame(100, 0x22), 0x8000));  // error summary, in descriptor 1
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(d.resets, resets + 1);
  EXPECT_EQ(d.regs.value(0x18), 0x20022232u) << "still full duplex";
  // The good frame and the bad one used descriptors 0 and 1. Driver and chip must both return to
  // 0, or a poll would look at a different descriptor from the one just filled.
  for (int i = 0; i < 3; i++) {  // from descriptor 0 again
    ASSERT_TRUE(d.deliver(frame(100, static_cast<uint8_t>(0x30 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(100, static_cast<uint8_t>(0x30 + i))});
  }
}

TEST_F(W89c840, BadReceivedFramesGiveTheirDescriptorsBack) {
  struct {
    const char* what;
    size_t len;
    uint32_t bits;
    // The length field includes the 4-byte CRC: 2000 means 1996 bytes, more than a 1536-byte
    // buffer; 2 would go negative; 10 leaves 6, less than the 14-byte header. In the second row
    // 104 is 0x68, which with the extra bit gives status 0x08680300.
    int length;
    const char* message;
  } cases[] = {
      {"spanning two buffers", 1600, 0, -1,
       "winbond-840 : Oversized Ethernet frame spanned multiple buffers, entry 0 status 200 !\n"},
      {"bits 27-29", 100, 0x08000000, -1,
       "winbond-840 : Oversized Ethernet frame spanned multiple buffers, entry 0 status 8680300 !\n"},
      {"length past the buffers", 100, 0, 2000, nullptr},
      {"length under the CRC", 100, 0, 2, nullptr},
      {"shorter than a header", 100, 0, 10, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    console_clear();
    // A poll takes one descriptor: a frame over two needs a second one.
    bool spans = c.len > 1536;
    expect_bad_frames_recycled(
        6,
        [&] {
          // 1600 bytes fill one buffer of 1536 and put 64 in the next, so this poll takes the
          // second descriptor before another frame arrives.
          if (spans) net_device_poll(netdev);
          return d.deliver(frame(c.len, 0x55), c.bits, c.length);
        },
        frame(100, 0x66),
        [&](const bytes& f) {
          if (spans) net_device_poll(netdev);
          return d.deliver(f);
        });
    if (c.message) EXPECT_TRUE(printed(c.message)) << console_output();
  }
}

TEST_F(W89c840, TransmitterThatKeepsItsDescriptor) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  console_clear();
  uint64_t start = fake_time_microseconds();
  // The timeout does not reach the caller: send() still returns 0, and only the clock and the
  // console show it.
  ASSERT_EQ(send(own_frame(60, 1)), 0);
  uint64_t waited = fake_time_microseconds() - start;
  // The window allows for ticks slightly shorter than a millisecond, down to 0.97 ms each.
  EXPECT_GE(waited, 9700000u);
  EXPECT_LE(waited, 10000000u) << "10000 ticks";
  EXPECT_TRUE(printed("winbond-840 : transmission TIMEOUT : status 80000000\n")) << console_output();
  d.tx_hold = false;
  ASSERT_EQ(send(own_frame(61, 2)), 0);
  EXPECT_EQ(d.sent.back(), own_frame(61, 2)) << "the next frame goes out from the other entry";
}

TEST_F(W89c840, ProbeNeedsAnIoAddress) {
  auto& d = make();
  // Offset 0x10 is the first base address register, where the probe finds its I/O address.
  d.fn->set32(0x10, 0);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
}

TEST_F(W89c840, IdTable) {
  struct {
    uint16_t vendor, device;
    const char* name;
  } ids[] = {{0x1050, 0x0840, "winbond840"}, {0x11f6, 0x2011, "compexrl100atx"}};
  for (auto& id : ids) {
    make(id.vendor, id.device);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, id.name);
  }
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicW89c840 : public tap_nic_test<fake_w89c840> {
 protected:
  fake_w89c840& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicW89c840, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
