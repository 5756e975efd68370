// Falcon driver against a controller model of both revisions, ASIC and
// FPGA: storage choice and the configuration block, option settings on the
// EEPROM, reset and memory set-up that never finish, the buffer table and
// queue tables, frames through the rings, receive and transmit events from
// the device that do not fit, the gigabit autonegotiation result, the
// 10-gigabit PHY types and their MMD resets, the link wait, the board's
// power sequence over I2C. Ends with the proof against real servers.
#include "drivers/ethernet/falcon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/settings/settings.h"
#include "tests/host/fake_falcon.h"
#include "tests/host/host_console.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int ferr(uint32_t base) { return error(base, MC_DRIVER, FALCON_MODULE); }

bytes to_station(const fake_falcon& d, size_t len, uint8_t tag) {
  bytes f = frame(len, tag);
  std::memcpy(f.data(), d.mac, 6);
  return f;
}

// PHY registers of a 10-gigabit PHY whose MMDs of `mask` are present.
void present_mmds(fake_falcon& d, uint32_t mask) {
  d.c45[4u << 16 | 5] = static_cast<uint16_t>(mask);
  for (uint32_t n = 0; n < 32; n++)
    if (mask & (1u << n)) d.c45[n << 16 | 8] = 0x8000;
  d.c45[3u << 16 | 0xd000] = 8;
}

class Falcon : public pci_nic_test<fake_falcon> {
 protected:
  falcon_nic* n() { return priv<falcon_nic>(); }
};

TEST_F(Falcon, IdsRevisionsAndPhyKind) {
  struct {
    falcon_model m;
    const char* name;
    bool xg;
  } cases[] = {
      {{2, true, true}, "falconb0", true},
      {{1, true, true}, "falcon", true},
      {{1, false, true}, "falcon", true},    // A1 FPGA: the id register says 10-gigabit
      {{1, false, false, 2}, "falcon", false},
      {{1, true, false, 2}, "falcon", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + std::to_string(c.m.asic) + std::to_string(c.m.phy_10g));
    auto& d = make(c.m);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, c.name);
    EXPECT_EQ(n()->revision, c.m.revision);
    EXPECT_EQ(n()->is_asic, c.m.asic ? 1u : 0u);
    EXPECT_EQ(n()->phy_10g != 0, c.xg);
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
    EXPECT_TRUE(net_device_link_ok(netdev)) << "reported up at probe";
    int resets = d.resets;
    remove();
    EXPECT_EQ(d.resets, resets + 1);
  }
}

TEST_F(Falcon, B0FpgaClearsItsMemoryAtReset) {
  falcon_model fpga{2, false, true};
  auto& d = make(fpga);
  hw.logging = false;  // a few million stores
  ASSERT_EQ(probe(), 0);
  d.write(0x2fffff8, 4, 0x1234);
  open();
  EXPECT_EQ(d.reg(0x0004), 0x00010000u);
  EXPECT_EQ(d.reg(0x000c), 0x00030000u);
  EXPECT_EQ(d.reg(0x2fffff8), 0u);
}

TEST_F(Falcon, StorageAndConfiguration) {
  // Both present: the block comes from the flash, options live on the EEPROM.
  auto& d = make();
  std::memset(&d.eeprom_mem[0x310], 0x22, 6);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(n()->config_nvs, &n()->flash.nvs);
  EXPECT_EQ(n()->nvo.nvs, &n()->eeprom.nvs);
  EXPECT_EQ(n()->eeprom.nvs.size, 8192u) << "configuration bit 1 clear: the large form";
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));

  falcon_model small;
  small.small_eeprom = true;
  make(small);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(n()->eeprom.nvs.size, 512u);
  EXPECT_EQ(n()->eeprom.munge_address, 1u);

  falcon_model eeprom_only;
  eeprom_only.flash = false;
  make(eeprom_only);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(n()->config_nvs, &n()->eeprom.nvs);

  falcon_model flash_only;
  flash_only.eeprom = false;
  make(flash_only);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(n()->nvo.nvs, nullptr) << "no option block without an EEPROM";

  struct {
    falcon_model m;
    int rc;
  } bad[] = {
      {{2, true, true, 5, 2, false, false}, ferr(ZEIO)},          // no storage at all
      {{2, true, true, 5, 2, true, true, false, 1}, ferr(ZEINVAL)},  // version 1
      {{2, true, true, 5, 4}, ferr(ZEINVAL)},                      // board type 4
      {{2, true, true, 0, 2}, ferr(ZEINVAL)},                      // PHY type 0
      {{2, true, true, 7, 2}, ferr(ZEINVAL)},                      // PHY type 7
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.rc);
    make(c.m);
    EXPECT_EQ(probe(), c.rc);
    EXPECT_EQ(netdev, nullptr);
  }
  make().flash_mem[0x3a0] = 0;  // bad magic
  EXPECT_EQ(probe(), ferr(ZEINVAL));
  make().spi_hangs = true;
  EXPECT_EQ(probe(), ferr(ZETIMEDOUT));
}

// Option settings stored through the SPI data-out path into the option
// region of the EEPROM (0x100, 240 bytes) and read back at the next probe,
// on either EEPROM form: the small one carries address bit 8 in the command.
TEST_F(Falcon, OptionSettingsStoredAndFetchedOverSpi) {
  struct {
    const char* what;
    bool small;
    size_t block;
  } cases[] = {{"large EEPROM", false, 16}, {"small EEPROM", true, 8}};
  const setting* hostname = setting_definition_find("hostname");
  ASSERT_NE(hostname, nullptr);
  const std::string value = "falcon-option-settings-written-block-by-block";
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    falcon_model m;
    m.small_eeprom = c.small;
    auto& d = make(m);
    ASSERT_EQ(probe(), 0);
    settings_block* nvo = settings_find_child(&netdev->settings.block, "nvo");
    ASSERT_NE(nvo, nullptr);
    std::vector<uint8_t> before = d.eeprom_mem;
    ASSERT_EQ(setting_store(nvo, hostname, value.data(), value.size()), 0);
    ASSERT_FALSE(d.writes.empty());
    for (const auto& w : d.writes) {
      EXPECT_FALSE(w.flash) << "options live on the EEPROM";
      EXPECT_GE(w.address, 0x100u);
      EXPECT_LE(w.address + w.len, 0x1f0u) << "inside the option region";
      EXPECT_LE(w.address % c.block + w.len, c.block) << "one block per write";
    }
    auto at = std::search(d.eeprom_mem.begin() + 0x100, d.eeprom_mem.begin() + 0x1f0,
                          value.begin(), value.end());
    EXPECT_NE(at, d.eeprom_mem.begin() + 0x1f0) << "the value lies in the option region";
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x100, d.eeprom_mem.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 0x1f0, before.end(), d.eeprom_mem.begin() + 0x1f0));

    // The next probe reads it back from the EEPROM.
    std::vector<uint8_t> kept = d.eeprom_mem;
    auto& again = make(m);
    again.eeprom_mem = kept;
    ASSERT_EQ(probe(), 0);
    nvo = settings_find_child(&netdev->settings.block, "nvo");
    ASSERT_NE(nvo, nullptr);
    char text[64] = {};
    EXPECT_EQ(setting_fetch_string(nvo, hostname, text, sizeof(text)),
              static_cast<int>(value.size()));
    EXPECT_EQ(std::string(text), value);
  }
}

TEST_F(Falcon, SpiRefusesForeignDevicesAndLongTransfers) {
  make();
  ASSERT_EQ(probe(), 0);
  spi_device other{};
  uint8_t buf[32];
  EXPECT_EQ(falcon_spi_rw(&n()->spi, &other, 3, 0, nullptr, buf, 4), ferr(ZEINVAL));
  EXPECT_EQ(falcon_spi_rw(&n()->spi, &n()->flash, 3, 0, nullptr, buf, 17), ferr(ZEINVAL));
  EXPECT_EQ(falcon_spi_rw(&n()->spi, &n()->flash, 3, 0x310, nullptr, buf, 16), 0);
  EXPECT_EQ(bytes(buf, buf + 6), bytes(dev->mac, dev->mac + 6));
}

TEST_F(Falcon, OpenCarriesFramesAndCloses) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    open();
    // Buffer ids 0, 1 and 2 for events, transmit and receive, every time.
    ASSERT_EQ(d.buffer_table.size(), 3u);
    EXPECT_EQ(d.ring_of(2), reinterpret_cast<uintptr_t>(n()->evq.ring));
    EXPECT_EQ(d.ring_of(1), reinterpret_cast<uintptr_t>(n()->txq.ring));
    EXPECT_EQ(d.ring_of(0), reinterpret_cast<uintptr_t>(n()->rxq.ring));
    EXPECT_EQ(d.rx_posted(), 15u);
    EXPECT_EQ(d.reg(0x200) & 0x10000, 0x10000u);
    EXPECT_EQ(d.reg(0x800) & 0x3ff, (0xd4u << 1 | 1)) << "B0 register 0x800";
    EXPECT_EQ(d.reg(0x1200), 0x0a530f00u) << "MAC bytes 0-3";
    EXPECT_EQ(d.reg(0xc80), 0xffff0017u) << "10-gigabit speed";
    ASSERT_EQ(send(frame(42, 0x11)), 0);
    EXPECT_EQ(d.sent.back(), frame(42, 0x11));
    ASSERT_TRUE(d.deliver(to_station(d, 64, 0x22)));
    ASSERT_TRUE(d.deliver(frame(60, 0x33)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), (std::vector<bytes>{to_station(d, 64, 0x22), frame(60, 0x33)}));
    EXPECT_EQ(d.rx_posted(), 15u);
    EXPECT_EQ(d.ev_rptr, 3u);
    net_device_close(netdev);
    EXPECT_EQ(d.ring_of(0) | d.ring_of(1) | d.ring_of(2), 0u);
    EXPECT_EQ(n()->next_buffer_id, 0u);
  }
}

TEST_F(Falcon, TransmitRingAndCompletions) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  for (int i = 0; i < 510; i++) ASSERT_EQ(send(frame(60, uint8_t(i))), 0);
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 510u);
  // Consumer 510: an event for index 511 completes two and wraps to slot 0.
  d.tx_hold = true;
  ASSERT_EQ(send(frame(60, 1)), 0);
  ASSERT_EQ(send(frame(60, 2)), 0);
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 512u);
  EXPECT_EQ(n()->txq.cons % 512, 0u);
  // 511 outstanding: the next is refused; one event lets it in.
  d.tx_hold = true;
  for (int i = 0; i < 511; i++) ASSERT_EQ(send(frame(60, uint8_t(i))), 0);
  io_buffer* extra = io_buffer_alloc(60);
  EXPECT_EQ(netdev->op->transmit(netdev, extra), ferr(ZENOBUFS));
  io_buffer_free(extra);
  // An event past what was handed over completes nothing.
  ASSERT_TRUE(d.event(511, 2u << 28));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 512u);
  ASSERT_TRUE(d.event(0, 2u << 28));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 513u);
  ASSERT_EQ(send(frame(60, 3)), 0);
  // Closing completes what is left as sent.
  net_device_close(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1024u);
  EXPECT_EQ(netdev->tx_stats.bad, 0u);
}

TEST_F(Falcon, ReceiveEventsFromTheDevice) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // Without the good bit: freed silently.
  ASSERT_TRUE(d.deliver(to_station(d, 60, 1), {-1, false}));
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(netdev->rx_stats.bad, 0u);
  // A length past the buffer.
  ASSERT_TRUE(d.deliver(to_station(d, 60, 2), {1601}));
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(errors_of(netdev->rx_stats, ferr(ZEINVAL)), 1u);
  expect_bad_frames_recycled(
      40, [&] { return d.deliver(to_station(d, 60, 3), {0x3fff}); }, to_station(d, 60, 4),
      [&](const bytes& f) { return d.deliver(f); });
  // An event whose second word is all ones stops the scan.
  uint32_t rptr = n()->evq.rptr;
  ASSERT_TRUE(d.event(60u << 16, 0xffffffff));
  net_device_poll(netdev);
  EXPECT_EQ(n()->evq.rptr, rptr);
  // A receive event with no buffer outstanding takes none.
  uint8_t* slot = n()->evq.ring + rptr * 8;
  store_le32(slot + 4, 1u << 24);
  for (io_buffer*& b : n()->rxq.buf) {
    io_buffer_free(b);
    b = nullptr;
  }
  n()->rxq.cons = n()->rxq.prod;
  uint32_t cons = n()->rxq.cons;
  net_device_poll(netdev);
  EXPECT_EQ(n()->rxq.cons, cons);
  EXPECT_EQ(n()->rxq.prod - cons, 15u);
}

TEST_F(Falcon, ControllerSetUpOfA1) {
  falcon_model gig{1, true, false, 2};
  auto& d = make(gig);
  d.c22 = {{1, 4}, {0x11, 0x400}, {4, 0x1e1 | 0x400}, {9, 0x200}, {5, 0x1e1}, {10, 0x800}};
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(d.reg(0x800) & 0xfffff, (2u << 6 | 0xc0000 | 8u << 1 | 1));
  // Both ends advertise 1000-full: that mode, not 1000-half.
  EXPECT_TRUE(n()->link_flags & FALCON_LINK_1000FD);
  EXPECT_FALSE(n()->link_flags & FALCON_LINK_1000HD);
  EXPECT_EQ(d.reg(0xe00 + 16), 0x7004u | 0x200 | 1) << "gigabit, full duplex";
  EXPECT_EQ(d.reg(0xc80), 0xffff0016u);
  EXPECT_EQ(d.reg(0xe00 + 16 * 0x11), uint32_t(d.mac[0]) << 16 | uint32_t(d.mac[1]) << 24);
  net_device_close(netdev);
  // Link down after the PHY step: every MAC attempt fails at once.
  d.c22[1] = 0;
  EXPECT_EQ(net_device_open(netdev), ferr(ZEAGAIN));

  falcon_model xg{1, true, true, 5};
  auto& x = make(xg);
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(x.reg(0x800) & 0xfffff, 0xc0000u) << "A1 with a 10-gigabit PHY: a, b, f all 0";
  EXPECT_EQ(x.reg(0x11800), 3u) << "A1 receive pointer table";
}

TEST_F(Falcon, OpenFaults) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  d.reset_hangs = true;
  EXPECT_EQ(net_device_open(netdev), ferr(ZETIMEDOUT));
  EXPECT_TRUE(d.buffer_table.empty());
  d.reset_hangs = false;
  d.mem_setup_hangs = true;
  EXPECT_EQ(net_device_open(netdev), ferr(ZETIMEDOUT));
  d.mem_setup_hangs = false;
  d.xmac_reset_hangs = true;
  EXPECT_EQ(net_device_open(netdev), ferr(ZETIMEDOUT));
  EXPECT_EQ(n()->rxq.ring, nullptr) << "rings freed";
  d.xmac_reset_hangs = false;
  // A 10-gigabit link that never comes: 50 passes, then the error.
  d.link = false;
  console_clear();
  uint64_t start = fake_time_microseconds();
  EXPECT_EQ(net_device_open(netdev), ferr(ZETIMEDOUT));
  EXPECT_LT(fake_time_microseconds() - start, 7'000'000u) << "the first MAC attempt ends open";
  EXPECT_EQ(console_output(), "..........");
  for (io_buffer* b : n()->rxq.buf) EXPECT_EQ(b, nullptr);
}

TEST_F(Falcon, TenGigabitPhyTypes) {
  for (uint8_t type : {1, 3, 4, 6}) {
    SCOPED_TRACE(int(type));
    falcon_model m;
    m.phy_type = type;
    auto& d = make(m);
    uint32_t mask = type == 6 ? 0x20 : 0x1a;
    present_mmds(d, mask);
    ASSERT_EQ(probe(), 0);
    open();
    EXPECT_EQ(n()->link_flags, FALCON_LINK_10000FD);
    if (type == 6) EXPECT_EQ(d.c45[5u << 16 | 0xd000] & 0x800, 0x800);
    if (type == 1) EXPECT_EQ(d.c45[4u << 16 | 0xc041], 0xc8c8);
    net_device_close(netdev);
    // A missing MMD, or a reset that never ends.
    if (type != 4 && type != 6) {
      d.c45[4u << 16 | 5] = 0;
      EXPECT_EQ(net_device_open(netdev), ferr(ZEIO));
      d.c45[4u << 16 | 5] = static_cast<uint16_t>(mask);
    }
    if (type != 3) {
      d.mmd_reset_reads = -1;
      EXPECT_EQ(net_device_open(netdev), ferr(ZETIMEDOUT));
    }
    d.mmd_reset_reads = 2;
    d.mdio_error = true;
    EXPECT_NE(net_device_open(netdev), 0) << "MDIO errors";
  }
}

TEST_F(Falcon, LinkInTheThirdPass) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  // The link comes up in the third pass of the wait: one "." in all.
  d.link_after_checks = 2;
  console_clear();
  open();
  EXPECT_EQ(console_output(), ".");
  EXPECT_TRUE(net_device_link_ok(netdev));
}

TEST_F(Falcon, BoardPowerSequence) {
  falcon_model b1;
  b1.board_type = 1;
  auto& d = make(b1);
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(d.dev_b.mem[2], 0xa0);
  EXPECT_EQ(d.dev_a.mem[0x0b], 0x5a);
  net_device_close(netdev);
  EXPECT_EQ(d.dev_b.mem[2], 0xff);
  EXPECT_EQ(d.dev_b.mem[6], 0xff);
  // Device A reads back something else.
  d.dev_a.mem[5] = 0;
  EXPECT_EQ(net_device_open(netdev), ferr(ZEIO));
  d.dev_a.mem[5] = 0x5a;
  // Power never good: 20 tries, then the lines are put back.
  d.dev_b.mem[1] = 0;
  EXPECT_EQ(net_device_open(netdev), ferr(ZETIMEDOUT));
  EXPECT_EQ(d.dev_b.mem[2], 0xff);
  EXPECT_EQ(d.dev_b.mem[7], 0xff);
  d.dev_a.present = false;
  EXPECT_NE(net_device_open(netdev), 0) << "an I2C device that does not answer";
}

class PeerFakeNicFalcon : public tap_nic_test<fake_falcon> {
 protected:
  fake_falcon& make_device() override { return make(falcon_model{}); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicFalcon, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
