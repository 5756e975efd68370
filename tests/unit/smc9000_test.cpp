// The "SMC9000" ISA driver against its chip model (tests/host/fake_smc9000):
// identification without writes on an empty address, chip names, the PHY
// brought up over the bit-banged MII, frames through the MMU's packets
// (odd lengths through the control byte), and the faults: allocation that
// never completes or fails, a transmission that never completes, a receive
// count out of range, receive errors, a PHY whose reset never ends. Against
// real servers it carries a DHCP lease and a download.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "drivers/ethernet/smc9000.h"
#include "tests/host/fake_smc9000.h"
#include "tests/host/host_console.h"
#include "tests/host/isa_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using options = fake_smc9000::options;

// The addressed MAC fills bytes 0 to 5, and each later byte is tag + its index modulo 256, so
// frames with different tags or lengths can be told apart. len must be at least 6, since the MAC
// is copied in whatever the length.
bytes to_card(const fake_smc9000& d, size_t len, uint8_t tag) {
  bytes f(len);
  std::memcpy(f.data(), d.opt.mac, 6);
  for (size_t i = 6; i < len; i++) f[i] = static_cast<uint8_t>(tag + i);
  return f;
}

class Smc9000 : public isa_nic_test<fake_smc9000> {
 protected:
  void SetUp() override {
    isa_nic_test::SetUp();
    console_clear();
    isa_only("SMC9000");
  }
  // Sixteen polls leave room to spare for the largest batch queued here, five frames.
  void poll_all() {
    for (int i = 0; i < 16; i++) net_device_poll(netdev);
  }
  // Needs a probed netdev. The driver's transmit call takes destination, type and payload but no
  // source address, so the frame on the wire carries the card's own; writing it at offset 6 lets
  // the sent bytes be compared whole.
  bytes own(size_t len, uint8_t tag) {
    bytes f = frame(len, tag);
    std::memcpy(f.data() + 6, netdev->hw_addr, 6);
    return f;
  }
};

// The high nibble is the chip id and the low one the revision: 0x46 is id 4, revision 6. Id 4
// covers two chips, so there the revision picks the name. Unknown ids give null.
TEST(Smc9000Names, ChipIdAndRevision) {
  EXPECT_STREQ(smc9000_chip_name(0x46), "SMC91C96");
  EXPECT_STREQ(smc9000_chip_name(0x45), "SMC91C94");
  EXPECT_STREQ(smc9000_chip_name(0x31), "SMC91C90/91C92");
  EXPECT_STREQ(smc9000_chip_name(0x91), "SMC91C11xFD");
  EXPECT_EQ(smc9000_chip_name(0x61), nullptr);
  EXPECT_EQ(smc9000_chip_name(0xa0), nullptr);
}

TEST_F(Smc9000, ProbedAtItsAddressOnly) {
  struct {
    const char* what;
    uint8_t revision;
    uint16_t base_reg;
    // The probe returns 0 either way, so only netdev shows whether the card was taken.
    bool bound;
  } cases[] = {
      {"91C11x", 0x91, 0, true},
      {"base register elsewhere", 0x91, 0x320 << 3, false},
      {"unnamed chip id", 0x61, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    options o;
    o.revision = c.revision;
    o.base_reg = c.base_reg;
    console_clear();
    make(o);
    // Marked after the card is made, so that only this probe's writes are judged.
    size_t from = hw.log.size();
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(netdev != nullptr, c.bound);
    // The other fifteen addresses float: nothing is written there.
    for (uint16_t p : ports_written(from)) EXPECT_TRUE(p >= 0x300 && p < 0x310) << std::hex << p;
    if (c.bound) {
      EXPECT_NE(console_output().find("SMC9000 Version 0.99 98-09-30\n"
                                      "SMC91C11xFD rev:1 I/O port:300 Interface:TP RAM:2048 bytes \n"),
                std::string::npos)
          << console_output();
      EXPECT_NE(console_output().find("PHY=LAN83C183 (LAN91C111 Internal)\n"), std::string::npos);
      EXPECT_EQ(std::memcmp(netdev->hw_addr, o.mac, 6), 0);
    }
    drop();
  }
}

TEST_F(Smc9000, PhyBroughtUpOverTheMii) {
  // Two bits of status_out shape the expected control word, on a base of 0x08ac: 0x0080 adds
  // 0x2000 for 100 Mbit/s and 0x0040 adds 0x1000 for full duplex. With 0x00c0 both are added,
  // giving 0x38ac. A reset that ends only on the sixth read counts as one that never ends.
  struct {
    const char* what;
    bool phy;
    int reset_reads;
    uint16_t status_out;
    uint16_t control;  // 0: left as reset
    const char* message;
  } cases[] = {
      {"full duplex, 100", true, 1, 0x00c0, 0x38ac, "PHY=LAN83C183"},
      {"100 only", true, 1, 0x0080, 0x28ac, "PHY=LAN83C183"},
      {"duplex only", true, 1, 0x0040, 0x18ac, "PHY=LAN83C183"},
      {"neither", true, 1, 0x0000, 0x08ac, "PHY=LAN83C183"},
      {"reset never ends", true, -1, 0x00c0, 0, "PHY=LAN83C183"},
      {"reset seen on the sixth read", true, 5, 0x00c0, 0, "PHY=LAN83C183"},
      {"no PHY", false, 0, 0, 0, "No PHY found\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    options o;
    o.phy = c.phy;
    console_clear();
    auto& d = make(o);
    if (c.phy) {
      // Set between make() and probe(), because the probe is what resets and reads the PHY.
      d.phys.phys[0].reset_reads = c.reset_reads;
      d.phys.phys[0].regs[0x12] = c.status_out;
    }
    ASSERT_EQ(probe(), 0);
    ASSERT_NE(netdev, nullptr);  // bound whatever the PHY did
    EXPECT_NE(console_output().find(c.message), std::string::npos) << console_output();
    EXPECT_EQ(d.phy_control, c.control);
    if (c.control) {
      // Register 4 advertises 10 and 100 Mbit/s in both duplexes; 0x1200 in register 0 enables
      // autonegotiation and restarts it.
      EXPECT_EQ(d.phys.phys[0].regs[4], 0x01e1);
      EXPECT_EQ(d.phys.phys[0].regs[0x13], 0x3fc0);
      EXPECT_EQ(d.phys.phys[0].regs[0], 0x1200);
    } else if (c.phy) {
      // The driver gave up on the reset before it advertised anything.
      EXPECT_EQ(d.phys.phys[0].regs[4], 0);
    }
    open();
    // Reception has to work in every row, even with no PHY or with the control word untouched.
    bytes f = to_card(d, 64, 9);
    ASSERT_TRUE(d.deliver(f));
    poll_all();
    EXPECT_EQ(received(), std::vector<bytes>{f});
    drop();
  }
}

TEST_F(Smc9000, FramesThroughThePacketMemory) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // Even and odd lengths, up to the 1514-byte maximum. Comparing whole frames catches a lost last
  // byte as well as a stray pad byte.
  for (size_t len : {60u, 61u, 75u, 76u, 1513u, 1514u}) {
    bytes f = own(len, static_cast<uint8_t>(len));
    ASSERT_EQ(send(f), 0);
    net_device_poll(netdev);
    ASSERT_FALSE(d.sent.empty()) << len;
    EXPECT_EQ(d.sent.back(), f) << len;
  }
  // Each transmitted packet went back to the MMU; a leaked one would still be marked used.
  EXPECT_TRUE(std::none_of(d.used.begin(), d.used.end(), [](bool u) { return u; }));
  // A 75-byte frame: 37 words, the last byte and the odd control byte.
  const char dest[6] = {1, 2, 3, 4, 5, 6};
  // 61 bytes of payload and the 14-byte header make 75. The previous frame had 1514 bytes, so that
  // size can only come from this direct call, which needs no poll.
  std::vector<char> payload(61, 'p');
  legacy_nic_record.nic_op->transmit(&legacy_nic_record, dest, 0x0800, 61, payload.data());
  EXPECT_EQ(d.sent.back().size(), 75u);

  std::vector<bytes> in;
  // All five wait in the card before the first poll, so the driver must drain them in order.
  for (size_t len : {60u, 64u, 65u, 1513u, 1514u}) in.push_back(to_card(d, len, static_cast<uint8_t>(len)));
  for (auto& f : in) ASSERT_TRUE(d.deliver(f));
  poll_all();
  EXPECT_EQ(received(), in);
}

TEST_F(Smc9000, FaultsLoseOnlyTheirFrame) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // Shows that both directions work after a fault. A failed ASSERT leaves only this lambda, not
  // the test.
  auto roundtrip = [&](uint8_t tag) {
    bytes out = own(90, tag);
    ASSERT_EQ(send(out), 0);
    net_device_poll(netdev);
    ASSERT_FALSE(d.sent.empty());
    EXPECT_EQ(d.sent.back(), out);
    bytes f = to_card(d, 90, tag);
    ASSERT_TRUE(d.deliver(f));
    poll_all();
    EXPECT_EQ(received(), std::vector<bytes>{f});
  };
  struct {
    const char* what;
    bool alloc_stuck, alloc_fail, tx_stuck;
    const char* message;
  } tx_cases[] = {
      {"allocation never completes", true, false, false,
       "SMC9000: Memory allocation timed out, resetting MMU.\n"},
      {"allocation fails", false, true, false, "SMC9000: Memory allocation failed. \n"},
      {"transmission never completes", false, false, true, "SMC9000: TX timed out, resetting board\n"},
  };
  for (auto& c : tx_cases) {
    SCOPED_TRACE(c.what);
    console_clear();
    d.alloc_stuck = c.alloc_stuck;
    d.alloc_fail = c.alloc_fail;
    d.tx_stuck = c.tx_stuck;
    size_t sent = d.sent.size();
    // The send still reports success; the loss shows only in the unchanged count and the console.
    ASSERT_EQ(send(own(60, 1)), 0);
    net_device_poll(netdev);
    EXPECT_EQ(d.sent.size(), sent);
    EXPECT_NE(console_output().find(c.message), std::string::npos) << console_output();
    // Cleared first, or the round trip would meet the same fault.
    d.alloc_stuck = d.alloc_fail = d.tx_stuck = false;
    roundtrip(static_cast<uint8_t>(0x10 + sent));
  }
  // Thirty tries for the allocation that never completes, one each for the failed allocation and
  // the stuck transmission, and three for the round trips. Checked before the receive cases, whose
  // round trips allocate too.
  EXPECT_EQ(d.allocations, 30 + 1 + 1 + 3);

  struct {
    const char* what;
    int count;
    bool error;
    const char* message;
  } rx_cases[] = {
      {"receive error", -1, true, "SMC9000: RX error\n"},
      {"count past the buffer", 2000, false, "RX length 2000"},
      {"count below a header", 8, false, "RX length 8"},
  };
  for (auto& c : rx_cases) {
    SCOPED_TRACE(c.what);
    console_clear();
    // Not cleared before the round trip below, which therefore relies on the model applying these
    // to a single delivery.
    d.rx_count = c.count;
    d.rx_error = c.error;
    ASSERT_TRUE(d.deliver(to_card(d, 100, 3)));
    poll_all();
    EXPECT_TRUE(received().empty());
    EXPECT_NE(console_output().find(c.message), std::string::npos) << console_output();
    roundtrip(0x40);
  }
}

// Does not inherit the Smc9000 fixture's SetUp, so make_device() has to select the driver itself.
class PeerFakeNicSmc9000 : public tap_nic_test<fake_smc9000, isa_nic_test<fake_smc9000>> {
 protected:
  fake_smc9000& make_device() override {
    isa_only("SMC9000");
    return make();
  }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicSmc9000, DhcpLeaseAndHttpDownloadThroughThePacketMemory) { lease_and_download(); }

}  // namespace
