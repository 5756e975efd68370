// SiS 900/7016 driver, through the legacy NIC wrapper, against a
// register-level controller: the station address by chip revision (EEPROM,
// reload into the filter, the shared EEPROM's grant), the receive filter
// and configuration set-up, the PHY scan and each PHY kind's link mode,
// frames through both descriptor lists, and the faults: a hung reset, a
// transmitter that keeps its descriptor or reports errors, received
// frames with error bits or sizes outside the buffers, link loss.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/ethernet/sis900.h"
#include "net/ethernet.h"
#include "tests/host/fake_sis900.h"
#include "tests/host/host_console.h"
#include "tests/host/legacy_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Tests build the controller with make(), change its registers or fault knobs, and only then call
// probe(): the probe itself reads the EEPROM, scans the PHYs and programs the link mode, so a
// later change would miss it.
class Sis900 : public legacy_nic_test<fake_sis900> {
 protected:
};

TEST_F(Sis900, CarriesFramesThroughBothLists) {
  auto& d = make();
  console_clear();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "sis900");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_TRUE(printed("sis900_probe: SiS 900 Internal MII PHY transceiver found at address 1.\n"));
  EXPECT_TRUE(printed("sis900_probe: Using SiS 900 Internal MII PHY as default\n"));
  EXPECT_TRUE(printed("sis900_read_mode: Media Link On 100mbps full-duplex \n"));
  // The filter takes the address as three 16-bit words, low byte first: word 0 holds bytes 0 and 1
  // of the MAC.
  for (int i = 0; i < 3; i++) EXPECT_EQ(d.filter[i], load_le16(d.mac + 2 * i)) << "station address";
  for (int i = 4; i < 12; i++) EXPECT_EQ(d.filter[i], 0xffff) << "hash word " << i;
  EXPECT_EQ(d.filter[12], 0) << "eight hash words on this revision";
  EXPECT_EQ(d.regs.value(0x48), 0xe0000000u);
  EXPECT_EQ(d.regs.value(0x04), 0x008u);
  EXPECT_EQ(d.regs.value(0x24), 0xd0001030u) << "100 Mb/s full duplex transmit";
  EXPECT_EQ(d.regs.value(0x34), 0x10000020u) << "100 Mb/s full duplex receive";
  EXPECT_TRUE(d.rx_on());
  open();
  for (int i = 0; i < 9; i++) {  // round the receive list twice
    ASSERT_EQ(send(own_frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), own_frame(60 + i, static_cast<uint8_t>(i)));
    bytes f = frame(64 + i, static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(d.deliver(f));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{f}) << "a status size of 68 is a 64-byte frame";
  }
  ASSERT_TRUE(d.deliver(frame(1514, 0x44)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(1514, 0x44)});

  // The driver pads: a 20-byte payload goes out as 60 bytes, zeros after it.
  legacy_transmit(20, 0x0800);
  // The 20-byte payload follows a 14-byte header, so data ends at offset 34 and 26 zeros fill the
  // frame up to 60 bytes.
  ASSERT_EQ(d.sent.back().size(), 60u);
  EXPECT_EQ(load_be16(d.sent.back().data() + 12), 0x0800);
  EXPECT_EQ(bytes(d.sent.back().begin() + 34, d.sent.back().end()), bytes(26, 0));

  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs.value(0x14), 0x00010725u);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.regs.value(0x14), 0u);
  remove();
  EXPECT_FALSE(d.rx_on());
  EXPECT_EQ(d.regs.value(0x18), 0u);
}

TEST_F(Sis900, StationAddressByRevision) {
  struct {
    const char* what;
    uint8_t revision;
    uint16_t signature;
    // Makes the grant arrive late, or with -1 not at all, so the probe has to wait for it and also
    // give up.
    int grant_after;
    bool found;
    const char* message;
  } cases[] = {
      {"0x81: none", 0x81, 0x0900, 3, false, "sis900_probe: Error MAC address not found\n"},
      {"0x82: reloaded into the filter", 0x82, 0, 3, true, nullptr},
      {"0x90: reloaded into the filter", 0x90, 0, 3, true, nullptr},
      {"0x91: the shared EEPROM granted", 0x91, 0, 5, true, "Alternate function\n"},
      {"0x91: never granted", 0x91, 0x0900, -1, false, "sis900_probe: Error MAC address not found\n"},
      {"EEPROM blank", 0x02, 0xffff, 3, false, "sis900_probe: Error EERPOM read FFFF\n"},
      {"EEPROM zero", 0x02, 0x0000, 3, false, "sis900_probe: Error EERPOM read 0\n"},
  };
  // The signature goes into EEPROM word 0 on every row. The 0x82, 0x90 and granted 0x91 rows carry
  // 0 there and still succeed, so that word is refused only on the 0x02 rows. The never-granted
  // 0x91 row carries 0x0900, so its failure comes from the missing grant and not from the word.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(0x0900, c.revision);
    d.eeprom.mem[0] = c.signature;
    d.grant_after = c.grant_after;
    console_clear();
    uint64_t start = fake_time_microseconds();
    int rc = probe();
    // Simulated time, so a wait for a grant that never comes has to end within 100 ms.
    EXPECT_LE(fake_time_microseconds() - start, 100000u);
    if (c.message) EXPECT_TRUE(printed(c.message)) << console_output();
    if (!c.found) {
      EXPECT_EQ(rc, error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
      // The revision 0x02 rows print two messages: the one naming the value read, then the general
      // one that the other failures print alone.
      if (c.revision == 0x02) EXPECT_TRUE(printed("sis900_probe: Error MAC address not found\n"));
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
    // Revision 0x91 reads the shared EEPROM directly; the other revisions that succeed get their
    // address through exactly one reload.
    EXPECT_EQ(d.reloads, c.revision == 0x91 ? 0 : 1);
    EXPECT_FALSE(d.mear_granted()) << "the EEPROM is handed back";
  }
}

// The configuration value and the hash size vary separately: 0x90 and 0x91 both expect 0x408, but
// 0x90 fills 16 hash words and 0x91 only 8.
TEST_F(Sis900, ConfigurationAndHashByRevision) {
  struct {
    uint8_t revision;
    uint32_t cfg;
    int hash_words;
    uint32_t command_bit;
  } cases[] = {{0x02, 0x008, 8, 0}, {0x03, 0x408, 16, 0}, {0x84, 0x008, 8, 0x200},
               {0x8f, 0x008, 8, 0}, {0x90, 0x408, 16, 0}, {0x91, 0x408, 8, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "revision " << std::hex << int(c.revision));
    auto& d = make(0x0900, c.revision);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.regs.value(0x04), c.cfg);
    // Words past the revision's count must stay 0, so a driver that filled all 16 on an 8-word
    // chip would fail here.
    for (int i = 0; i < 16; i++) EXPECT_EQ(d.filter[4 + i], i < c.hash_words ? 0xffff : 0) << i;
    // Only the 0x200 bit is compared, because the command register also carries other state; of
    // these revisions 0x84 alone expects it set.
    EXPECT_EQ(d.regs.read(0x00, 4) & 0x200, c.command_bit);
  }
}

TEST_F(Sis900, LastTablePhyInAddressOrderIsUsed) {
  auto& d = make();
  // An ICS 1893 at 5, 10 Mb/s half duplex; an unknown PHY at 9 is passed over.
  d.phy(5)[1] = 0x782d;
  d.phy(5)[2] = 0x0015;
  // The low four bits of this identifier word are the PHY's revision: 0xf441 here and 0xf440 in
  // LinkModeOfEachPhyKind are both recognised as the ICS 1893.
  d.phy(5)[3] = 0xf441;
  // In this PHY's register 0x11, 0x8000 means 100 Mb/s, 0x4000 full duplex and 0x0001 link, so
  // 0x0001 alone is a link at 10 Mb/s half duplex.
  d.phy(5)[0x11] = 0x0001;
  d.phy(9)[1] = 0x782d;
  d.phy(9)[2] = 0x1234;
  d.phy(9)[3] = 0x5670;
  console_clear();
  ASSERT_EQ(probe(), 0);
  // Both known PHYs are reported as found, but only the one at address 5 becomes the default and
  // sets the MAC's mode.
  EXPECT_TRUE(printed("sis900_probe: SiS 900 Internal MII PHY transceiver found at address 1.\n"));
  EXPECT_TRUE(printed("sis900_probe: ICS 1893 Integrated PHYceiver transceiver found at address 5.\n"));
  EXPECT_FALSE(printed("address 9"));
  EXPECT_TRUE(printed("sis900_probe: Using ICS 1893 Integrated PHYceiver as default\n"));
  EXPECT_TRUE(printed("ics1893_read_mode: Media Link On 10mbps half-duplex \n"));
  EXPECT_EQ(d.regs.value(0x24), 0x10001010u);
  EXPECT_EQ(d.regs.value(0x34), 0x30u);
}

TEST_F(Sis900, NoKnownPhyIsRefused) {
  auto& d = make();
  // Changing the first identifier word of the only PHY is enough to make it match no table entry.
  d.phy()[2] = 0x1234;
  console_clear();
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
  EXPECT_TRUE(printed("sis900_probe: No MII transceivers found!\n"));
  // The refused probe must leave the legacy wrapper's in-use flag clear.
  EXPECT_FALSE(legacy_nic_in_use);
}

// The expected values combine independent parts. In tx, full duplex adds 0xc0000000 and the low
// byte is 0x30 at 100 Mb/s or 0x10 at 10 Mb/s; in rx, full duplex adds 0x10000000 and the low byte
// is 0x20 or 0x30. An EDB master adds 0x00500000 to both.
TEST_F(Sis900, LinkModeOfEachPhyKind) {
  struct {
    const char* what;
    uint16_t id2, id3;
    // Register and value pairs written over the fake's defaults. Register 1 is the standard MII
    // status: 0x4000 is 100 full, 0x2000 100 half, 0x1000 10 full, 0x0800 10 half and 0x0004 link.
    // With link down, the RTL 8201 and VIA 6103 rows still take their mode from the abilities:
    // 0x7809 has no link bit but gives 100 full, and 0x0001 has no abilities and falls to 10 half.
    std::vector<std::pair<unsigned int, uint16_t>> regs;
    bool edb;
    uint32_t tx, rx;
    const char* message;
  } cases[] = {
      {"SiS: link off", 0x001d, 0x8000, {{0x12, 0x4000}}, false, 0x10001010, 0x30,
       "sis900_read_mode: Media Link Off\n"},
      {"SiS: 100 half, EDB master", 0x001d, 0x8000, {{0x12, 0x0080}}, true, 0x10501030, 0x00500020,
       "sis900_read_mode: Media Link On 100mbps half-duplex \n"},
      {"RTL 8201: 100 full, link off", 0x0000, 0x8200, {{1, 0x7809}}, false, 0xd0001030,
       0x10000020, "rtl8201_read_config_mode: Media Link Off\n"},
      {"AMD 10BASE-T: 100 full", 0x0000, 0x6b70, {{1, 0x782d}, {0x18, 0x000d}}, false, 0xd0001030,
       0x10000020, "amd79c901_read_mode: Media Link On 100mbps full-duplex \n"},
      {"AMD 10BASE-T: link off", 0x0000, 0x6b70, {{1, 0x782d}, {0x18, 0}}, false, 0x10001010,
       0x30, "amd79c901_read_mode: Media Link Off\n"},
      {"AMD home network", 0x0000, 0x6b90, {{1, 0x0004}}, false, 0x10001010, 0x30,
       "amd79c901_read_mode:Media Link On 1mbps half-duplex \n"},
      {"ICS 1893: 100 full", 0x0015, 0xf440, {{0x11, 0xc001}}, false, 0xd0001030, 0x10000020,
       "ics1893_read_mode: Media Link On 100mbps full-duplex \n"},
      {"ICS 1893: link off", 0x0015, 0xf440, {{0x11, 0x8000}}, false, 0x10001030, 0x20,
       "ics1893_read_mode: Media Link Off\n"},
      {"RTL 8201: 100 half", 0x0000, 0x8200, {{1, 0x2004}}, false, 0x10001030, 0x20,
       "rtl8201_read_mode: Media Link On 100mbps half-duplex \n"},
      {"VIA 6103: 10 full", 0x0101, 0x8f20, {{1, 0x1004}}, false, 0xd0001010, 0x10000030,
       "vt6103_read_mode: Media Link On 10mbps full-duplex \n"},
      {"VIA 6103: 10 half", 0x0101, 0x8f20, {{1, 0x0804}}, false, 0x10001010, 0x30,
       "vt6103_read_mode: Media Link On 10mbps half-duplex \n"},
      {"VIA 6103: no abilities, link off", 0x0101, 0x8f20, {{1, 0x0001}}, false, 0x10001010, 0x30,
       "vt6103_read_config_mode: Media Link Off\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.phy()[2] = c.id2;
    d.phy()[3] = c.id3;
    for (auto [reg, value] : c.regs) d.phy()[reg] = value;
    d.edb_master = c.edb;
    console_clear();
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(printed(c.message)) << console_output();
    // Checked straight after probe(), with no open() or poll: the mode must already be programmed
    // by then.
    EXPECT_EQ(d.regs.value(0x24), c.tx);
    EXPECT_EQ(d.regs.value(0x34), c.rx);
  }
}

TEST_F(Sis900, BadReceivedFramesRecycleTheirDescriptors) {
  struct {
    const char* what;
    uint32_t errors;
    // The size the controller reports, check bytes included; -1 leaves the real one. The error row
    // shows this in its message: 80040068 is 0x80000000, the error bit 0x00040000 and 0x68, which
    // is 104, a 100-byte frame plus 4 check bytes.
    int size;
    const char* message;
  } cases[] = {{"error bits", 0x00040000, -1,
                "sis900_poll: Corrupted packet received, buffer status = 80040068\n"},
               {"size past the buffers", 0, 1600, nullptr},
               {"size at its maximum", 0, 0xfff, nullptr},
               {"size under the CRC", 0, 2, nullptr},
               {"shorter than a header", 0, 10, nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    console_clear();
    // A driver that kept the descriptor of a dropped frame would run out of them, and the good
    // frame would not arrive.
    expect_bad_frames_recycled(
        6, [&] { return d.deliver(frame(100, 0x55), c.errors, c.size); }, frame(100, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    if (c.message) EXPECT_TRUE(printed(c.message)) << console_output();
  }
}

TEST_F(Sis900, HungResetAndTransmitterFaultsAreBounded) {
  auto& d = make();
  d.reset_hangs = true;
  uint64_t start = fake_time_microseconds();
  ASSERT_EQ(probe(), 0) << "the reset wait ends after its reads";
  EXPECT_LE(fake_time_microseconds() - start, 100000u);
  open();

  d.tx_error = 0x04000000;
  console_clear();
  // A transmit error does not reach the caller: send() still returns 0 and only the console tells.
  // The status 400003C is the error bit 0x04000000 plus the length, 0x3c or 60.
  ASSERT_EQ(send(own_frame(60, 1)), 0);
  EXPECT_EQ(d.sent.size(), 1u) << "sent once, not retried";
  EXPECT_TRUE(printed("sis900_transmit: Transmit error, Tx status 400003C.\n")) << console_output();

  // The controller now keeps the descriptor, so 0x80000000 stays set over the length 0x3c and the
  // driver polls until its timeout. The wait happens inside send(), which again returns 0.
  d.tx_hold = true;
  console_clear();
  start = fake_time_microseconds();
  ASSERT_EQ(send(own_frame(60, 2)), 0);
  uint64_t waited = fake_time_microseconds() - start;
  EXPECT_GE(waited, 3900000u);
  EXPECT_LE(waited, 4200000u) << "4096 ticks";
  EXPECT_TRUE(printed("sis900_transmit: TX Timeout! Tx status 8000003C.\n")) << console_output();
  d.tx_hold = false;
  // A different length and fill tell this frame from the one that timed out.
  ASSERT_EQ(send(own_frame(61, 3)), 0);
  EXPECT_EQ(d.sent.back(), own_frame(61, 3)) << "the next frame goes out";
}

TEST_F(Sis900, ProbeNeedsAnIoAddress) {
  auto& d = make();
  // Offset 0x10 in configuration space is the first base address register; 0 there leaves the
  // driver no I/O address.
  d.fn->set32(0x10, 0);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
}

// The descriptors hold 32-bit addresses: memory the device could only
// reach above 4 GiB is refused, and given back.
TEST_F(Sis900, DmaMemoryAbove4GiBIsRefused) {
  auto& d = make();
  // Shifts the addresses the device sees by 4 GiB, so none fits in a 32-bit descriptor field.
  d.fn->map_offset = 1ull << 32;
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
  // Equal counts show that the refused probe released whatever DMA memory it had allocated.
  EXPECT_EQ(d.fn->allocs, d.fn->frees);
}

TEST_F(Sis900, IdTable) {
  for (auto [device, name] :
       {std::pair<uint16_t, const char*>{0x0900, "sis900"}, {0x7016, "sis7016"}}) {
    make(device);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
  }
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicSis900 : public tap_nic_test<fake_sis900> {
 protected:
  fake_sis900& make_device() override { return make(); }
  // Frames from the tap side enter through the fake's receiver, so they pass through the driver's
  // receive list like any other.
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicSis900, DhcpLeaseAndHttpDownloadThroughTheLists) { lease_and_download(); }

}  // namespace
