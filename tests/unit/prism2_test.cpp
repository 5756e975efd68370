// Prism2 (hfa384x) drivers, on PCI and behind a PLX9052 bridge, through
// the legacy NIC wrapper against a register-level chip: the records the
// probe writes, joining and its failures, the card search in the CIS,
// frames both ways (an odd last byte merged into the chip's word),
// transmit exceptions, out-of-range receive lengths, a chip whose
// commands never finish, and the stack over the PCI driver against real
// servers.
#include <gtest/gtest.h>

#include <string>

#include "core/byteorder.h"
#include "core/errors.h"
#include "drivers/wireless/hfa384x.h"
#include "tests/host/fake_prism2.h"
#include "tests/host/legacy_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Probes the PCI and PLX drivers against a simulated chip and checks what reaches the chip, the
// console and the network stack. A test builds the chip with make(), sets its replies or faults,
// and only then calls probe(), which runs initialisation and the join. Outgoing frames are read
// back from the model's transmitted and sent lists; incoming ones go in through deliver() and come
// out of received() after a poll. The legacy wrapper holds one NIC at a time, so a failed probe
// has to release it before another can succeed.
class Prism2 : public legacy_nic_test<fake_prism2> {
 protected:
  // Join failures, a missing card and dead commands all end in this same error, so the tests tell
  // the causes apart by the console message.
  const int no_device = error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3);
  // Records are compared as raw bytes, low byte first: word(0x908) is {0x08, 0x09}.
  bytes word(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
};

TEST_F(Prism2, PciProbeWritesTheRecordsAndCarriesFrames) {
  auto& d = make();
  console_clear();
  ASSERT_EQ(probe(), 0) << console_output();
  EXPECT_STREQ(pcidev.dev.driver_name, "prism2_pci");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_TRUE(printed("Prism2.5 has registers at 0xfe800000\n"));
  EXPECT_TRUE(printed("Attempting to autojoin to any available access point (attempt 1)...done\n"));
  EXPECT_TRUE(printed("WARNING: Using legacy NIC wrapper on")) << console_output();
  EXPECT_EQ(d.inits, 1);
  EXPECT_EQ(d.enables, 1);
  EXPECT_EQ(d.inten, 0);
  EXPECT_EQ(d.records[0xfc07], word(0x908));
  EXPECT_EQ(d.records[0xfc84], word(0x000f));
  EXPECT_EQ(d.records[0xfc2a], word(1));
  EXPECT_EQ(d.records[0xfc02], bytes(34, 0)) << "any network";
  EXPECT_EQ(d.records[0xfc00], word(1));

  open();
  bytes out = own_frame(100, 0x33);
  ASSERT_EQ(send(out), 0);
  ASSERT_EQ(d.transmitted.size(), 1u);
  // The buffer starts with the descriptor and headers: the length field is at offset 44, the
  // EtherType at 68 and the payload at 70.
  const bytes& b = d.transmitted[0].buffer;
  EXPECT_EQ(load_le16(&b[12]), 0x000e);
  EXPECT_EQ(load_le16(&b[14]), 0x0108);
  EXPECT_EQ(bytes(b.begin() + 18, b.begin() + 24), bytes(d.bssid, d.bssid + 6)) << "to the BSSID";
  EXPECT_EQ(bytes(b.begin() + 24, b.begin() + 30), bytes(d.mac, d.mac + 6));
  // A 100-byte Ethernet frame less its 14-byte header leaves 86 bytes of payload, and the length
  // field counts 70 more than the payload.
  EXPECT_EQ(load_le16(&b[44]), 86 + 70);
  EXPECT_EQ(bytes(b.begin() + 60, b.begin() + 68), (bytes{0xaa, 0xaa, 0x03, 0, 0, 0, 0, 0}));
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0], out);

  bytes in = frame(80, 0x44);
  in[12] = 0x08;
  in[13] = 0x06;
  ASSERT_TRUE(d.deliver(in));
  EXPECT_FALSE(d.deliver(frame(60, 0x45))) << "the next frame waits for the receive buffer";
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{in}) << "addresses from the descriptor, the whole frame";

  // A second legacy NIC is refused.
  pci_device second{};
  EXPECT_EQ(fake_pci_probe(*d.fn, &second), error(ZEBUSY, MC_DRIVER, LEGACY_MODULE, 1));
}

TEST_F(Prism2, OddLengthMergesTheLastByte) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  // Two odd lengths take the merging path; the even 62 checks that a whole last word leaves the
  // following byte alone too.
  for (size_t len : {3u, 61u, 62u}) {
    SCOPED_TRACE(len);
    legacy_transmit(len, 0x88b5);
    const bytes& b = d.transmitted.back().buffer;
    EXPECT_EQ(load_be16(&b[68]), 0x88b5);
    EXPECT_EQ(b[70], 1);
    EXPECT_EQ(b[72], 3);
    // With length 3 the last byte is b[72], which holds 3; the longer payloads end in a zero byte.
    EXPECT_EQ(b[70 + len - 1], len == 3 ? 3 : 0) << "the last byte";
    // For length 61 the last payload byte is b[130] and shares a 16-bit word with b[131]. The
    // driver has to keep the 0xee already there, not write a whole word of its own.
    EXPECT_EQ(b[70 + len], 0xee) << "the chip's byte after it is kept";
    // The length is not rounded up to whole words: 61 gives 131.
    EXPECT_EQ(load_le16(&b[44]), len + 70);
  }
}

TEST_F(Prism2, JoinResults) {
  struct {
    const char* what;
    // Link status reported to each join attempt in turn: 1 is connected, 2 is not. An empty list
    // means that no info frame arrives.
    std::deque<uint16_t> results;
    uint16_t type;
    bool ok;
    const char* message;
  } cases[] = {
      {"second attempt joins", {2, 1}, 0xf200, true, "Link not connected (status 0x2)\n"},
      {"never connected", {2, 2}, 0xf200, false, "Too many failed attempts - aborting\n"},
      {"no info frame", {}, 0xf200, false, "hfa384x: Timed out waiting for Info event\n"},
      {"wrong info type", {1}, 0xf201, false,
       "Unexpected info frame type 0xf201 (not LinkStatus type)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.join_results = c.results;
    d.info_type = c.type;
    console_clear();
    // Read from the simulated clock, so the length of the driver's wait can be checked.
    uint64_t start = fake_time_microseconds();
    EXPECT_EQ(probe(), c.ok ? 0 : no_device);
    EXPECT_TRUE(printed(c.message)) << console_output();
    // A failed join must give the wrapper back, or the next case would be refused as busy.
    EXPECT_EQ(legacy_nic_in_use, c.ok ? 1 : 0);
    if (c.results.empty()) EXPECT_GE(fake_time_microseconds() - start, 1900000u) << "about 2 s";
  }
}

TEST_F(Prism2, PlxFindsTheCardInTheCis) {
  auto& d = make(fake_prism2::PLX, uint16_t{0x16ab}, uint16_t{0x1102});
  console_clear();
  ASSERT_EQ(probe(), 0) << console_output();
  EXPECT_STREQ(pcidev.dev.driver_name, "wdt11");
  EXPECT_TRUE(printed("PLX9052 has local config registers at 0xd000\n"));
  EXPECT_TRUE(printed("Prism2 has attribute memory at 0xfe900000 and I/O base at 0xd100\n"));
  EXPECT_TRUE(printed("Searching for PCMCIA card...\n...found Intersil PRISM2\n")) << console_output();
  EXPECT_EQ(d.cor_writes, bytes{0x41});
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  open();
  ASSERT_EQ(send(own_frame(60, 0x21)), 0);
  EXPECT_EQ(d.sent.back(), own_frame(60, 0x21));

  struct {
    const char* what;
    // Each tuple is a code, a length and that many data bytes, and code 0xff ends the chain. In
    // the first case code 0x01 with length 2 skips 0xd9 and 0xff, and the next 0xff is the end. In
    // the second every tuple reads as code 1, length 1, so the walk advances three bytes at a time
    // and never meets an end code.
    bytes cis;
  } empty[] = {{"no version-1 tuple", {0x01, 0x02, 0xd9, 0xff, 0xff}},
               {"no end: the walk stops at the window", bytes(0x1f0, 0x01)}};
  for (auto& c : empty) {
    SCOPED_TRACE(c.what);
    auto& e = make(fake_prism2::PLX, uint16_t{0x1385}, uint16_t{0x4100});
    e.set_cis(c.cis);
    console_clear();
    EXPECT_EQ(probe(), no_device);
    EXPECT_TRUE(printed("...nothing found\n")) << console_output();
    // The register write happens even when the search then finds nothing.
    EXPECT_EQ(e.cor_writes, bytes{0x41});
    EXPECT_EQ(e.inits, 0) << "no chip probed without a card";
  }
}

TEST_F(Prism2, TransmitExceptionAndBadReceiveLengths) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // 0x21 has two bits set, 0x20 and 0x01, and the driver prints one line for each.
  d.tx_error_status = 0x21;
  console_clear();
  legacy_transmit(20);
  EXPECT_TRUE(printed("Tx exception occurred with fid 0x")) << console_output();
  EXPECT_TRUE(printed("hfa384x: Tx error occurred (status 0x21):\n ...acknowledgement error\n"
                      " ...retry error\n"))
      << console_output();
  d.tx_error_status = 0;

  // 9 is less than the ten bytes that stand before the payload on transmit (offsets 60 to 69), and
  // 1511 is more than those ten plus a 1500-byte payload.
  for (int len : {0, 9, 1511, 0xffff}) {
    SCOPED_TRACE(len);
    // Delivery succeeds only if the previous bad frame was dropped and its receive buffer handed
    // back to the chip.
    ASSERT_TRUE(d.deliver(frame(60, 0x55), len));
    net_device_poll(netdev);
    EXPECT_TRUE(received().empty());
  }
  bytes good = frame(1514, 0x66);  // the largest the buffer holds
  ASSERT_TRUE(d.deliver(good));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{good});
}

TEST_F(Prism2, CommandsThatNeverFinish) {
  struct {
    const char* what;
    // With stuck the command register stays busy, so the first wait times out; with silent the
    // command is taken but its completion never shows, so the second one does.
    bool stuck, silent;
    const char* message;
  } cases[] = {{"busy forever", true, false, "hfa384x_cmd timeout(1), reg=0x8000.\n"},
               {"no completion event", false, true, "hfa384x_cmd timeout(2), reg=0x"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.cmd_stuck = c.stuck;
    d.cmd_silent = c.silent;
    console_clear();
    EXPECT_EQ(probe(), no_device);
    EXPECT_TRUE(printed(c.message)) << console_output();
    EXPECT_TRUE(printed("Initialize command returned")) << console_output();
    EXPECT_EQ(legacy_nic_in_use, 0);
  }
}

TEST_F(Prism2, BufferAccessErrorsAndRecordFailures) {
  auto& d = make();
  // A refused transmit rate record is only reported; the probe still succeeds.
  d.rid_write_result[0xfc84] = 0x05;
  console_clear();
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(printed("Set Transmit Rate command returned 0x5\n")) << console_output();
  // Set after the probe, so that only the transmit copy fails. The driver must then give up the
  // frame and not send a half-filled buffer.
  d.bap_error = true;
  console_clear();
  legacy_transmit(20);
  EXPECT_TRUE(printed("copy_to_bap(0x")) << console_output();
  EXPECT_TRUE(d.transmitted.empty()) << "nothing transmitted";
}

// The stack over the PCI driver, the chip's air side joined to the wire
// (skipped outside tests/netns/tap_http.sh nic).
class PeerFakeNicPrism2 : public tap_nic_test<fake_prism2> {
 protected:
  fake_prism2& make_device() override { return make(); }
  // Returns false while the chip's receive buffer is still occupied.
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicPrism2, DhcpLeaseAndHttpDownloadOverTheFirmware) { lease_and_download(); }

}  // namespace
