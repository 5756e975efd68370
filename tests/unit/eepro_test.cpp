// The "eepro" ISA driver against its adapter model (tests/host/fake_eepro):
// identification without a write, the station address from the EEPROM,
// both buffer-memory layouts, frames both ways through the receive ring and
// the transmit area with their wrap, and the faults: a bad receive status,
// a byte count past the packet buffer, a link outside the receive area.
// Against real servers it carries a DHCP lease and a download.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "drivers/ethernet/eepro.h"
#include "tests/host/fake_eepro.h"
#include "tests/host/host_console.h"
#include "tests/host/isa_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using options = fake_eepro::options;

bytes to_card(const fake_eepro& d, size_t len, uint8_t tag) {
  bytes f(len);
  std::memcpy(f.data(), d.opt.mac, 6);
  for (size_t i = 6; i < len; i++) f[i] = static_cast<uint8_t>(tag + i);
  return f;
}

class Eepro : public isa_nic_test<fake_eepro> {
 protected:
  void SetUp() override {
    isa_nic_test::SetUp();
    console_clear();
    isa_only("eepro");
  }
  void poll_all() {
    for (int i = 0; i < 40; i++) net_device_poll(netdev);
  }
  bytes own(size_t len, uint8_t tag) {
    bytes f = frame(len, tag);
    std::memcpy(f.data() + 6, netdev->hw_addr, 6);
    return f;
  }
};

TEST_F(Eepro, StationAddressAndLayoutFromTheEeprom) {
  struct {
    const char* what;
    bool type3, bnc;
    uint8_t pages[4];  // receive lower, upper, transmit lower, upper
    uint16_t rx_start, rx_stop, tx_start;
    const char* message;
  } cases[] = {
      {"normal", false, false, {0x00, 0x5f, 0x60, 0x7f}, 0x0000, 0x5ffe, 0x6000, ", Rx mem 24K, if TP\n"},
      {"type 3", true, true, {0x20, 0x7f, 0x00, 0x1f}, 0x2000, 0x7ffe, 0x0000, ", Rx mem 24K, if BNC\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    options o;
    o.type3 = c.type3;
    o.bnc = c.bnc;
    const uint8_t mac[6] = {0x55, 0x66, 0x33, 0x44, 0x11, 0x22};
    std::memcpy(o.mac, mac, 6);
    console_clear();
    auto& d = make(o);
    EXPECT_EQ(d.eeprom[2], 0x1122);
    EXPECT_EQ(d.eeprom[4], 0x5566);
    ASSERT_EQ(probe(), 0);
    ASSERT_NE(netdev, nullptr);
    EXPECT_EQ(std::memcmp(netdev->hw_addr, mac, 6), 0);
    EXPECT_EQ(std::memcmp(&d.banks[2][4], mac, 6), 0);
    EXPECT_EQ(eepro.type, c.type3 ? 3 : 0);
    EXPECT_NE(console_output().find(c.message), std::string::npos) << console_output();
    uint8_t lo = c.type3 ? 0x0b : 0x0a, hi = c.type3 ? 0x0a : 0x0b;
    EXPECT_EQ(d.banks[1][8], c.pages[0]);
    EXPECT_EQ(d.banks[1][9], c.pages[1]);
    EXPECT_EQ(d.banks[1][lo], c.pages[2]);
    EXPECT_EQ(d.banks[1][hi], c.pages[3]);
    EXPECT_EQ(d.reg16(0, 4), c.rx_start);
    EXPECT_EQ(d.reg16(0, 6), c.rx_stop);
    EXPECT_EQ(d.reg16(0, 0x0a), c.tx_start);
    EXPECT_TRUE(d.receiving);
    EXPECT_EQ(d.banks[2][d.opt.type3 ? 0x0b : 0x0a] & 0x10, 0);
    drop();
  }
}

TEST_F(Eepro, IdentificationWritesNothing) {
  struct {
    const char* what;
    int id;  // what the ID register reads each time; -1: no adapter (floating)
  } cases[] = {
      {"no adapter", -1},
      {"counter does not step", 0x64},
      {"counter at its top", 0xe4},
      {"other bits", 0x20},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    drop();
    machine = std::make_unique<fake_isa_machine>(hw);
    if (c.id >= 0) machine->ports[0x302] = static_cast<uint8_t>(c.id);
    size_t from = hw.log.size();
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(netdev, nullptr);
    EXPECT_TRUE(ports_written(from).empty());
    remove();
  }
}

TEST_F(Eepro, FramesThroughTheRingAndTheTransmitArea) {
  for (bool type3 : {false, true}) {
    SCOPED_TRACE(type3);
    options o;
    o.type3 = type3;
    auto& d = make(o);
    ASSERT_EQ(probe(), 0);
    open();
    // Enough full frames to wrap both the transmit area and the ring.
    std::vector<uint16_t> starts;
    for (int i = 0; i < 12; i++) {
      bytes f = own(i % 2 ? 1514 : 61, static_cast<uint8_t>(i));
      ASSERT_EQ(send(f), 0);
      net_device_poll(netdev);
      starts.push_back(d.reg16(0, 0x0a));
      ASSERT_EQ(d.sent.size(), static_cast<size_t>(i + 1));
      EXPECT_EQ(d.sent.back(), f) << i;
    }
    // Back to the area start once a block would reach the limit.
    EXPECT_EQ(std::count(starts.begin(), starts.end(), eepro.tx_start), 2) ;
    for (uint16_t s : starts) EXPECT_LT(s + 1524u, eepro.tx_limit + 0u);
    for (int round = 0; round < 4; round++) {
      std::vector<bytes> in;
      for (size_t len : {60u, 61u, 1514u, 1513u, 800u}) in.push_back(to_card(d, len, static_cast<uint8_t>(len + round)));
      for (auto& f : in) ASSERT_TRUE(d.deliver(f));
      poll_all();
      EXPECT_EQ(received(), in) << round;
    }
    drop();
  }
}

TEST_F(Eepro, BadBlocksAreSteppedOver) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  struct {
    const char* what;
    int status, count, link;
    const char* message;
  } cases[] = {
      {"receive error", 0x2001, -1, -1, "Receive error 2001\n"},
      {"count past the buffer", -1, 0x3000, -1, "frame of 12288 bytes dropped"},
      {"link outside the ring", -1, -1, 0x7000, "bad receive link 7000"},
      {"odd link", -1, -1, 0x0101, "bad receive link 101"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    console_clear();
    d.rx_status = c.status;
    d.rx_count = c.count;
    d.rx_link = c.link;
    ASSERT_TRUE(d.deliver(to_card(d, 100, 1)));
    poll_all();
    EXPECT_TRUE(received().empty());
    EXPECT_NE(console_output().find(c.message), std::string::npos) << console_output();
    bytes good = to_card(d, 200, 2);
    ASSERT_TRUE(d.deliver(good));
    poll_all();
    EXPECT_EQ(received(), std::vector<bytes>{good});
  }
}

class PeerFakeNicEepro : public tap_nic_test<fake_eepro, isa_nic_test<fake_eepro>> {
 protected:
  fake_eepro& make_device() override {
    isa_only("eepro");
    return make();
  }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicEepro, DhcpLeaseAndHttpDownloadThroughTheRing) { lease_and_download(); }

}  // namespace
