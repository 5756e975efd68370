// Multi-function 10-gigabit adapter driver against a card model with its
// firmware: probe through each BAR size's CRB window, firmware start (or
// not, when another function started it) and the port's address; receive
// and transmit contexts asked of the firmware and given back, with the
// firmware's error statuses and a firmware that never answers; frames
// through the command, receive and status rings; status entries the driver
// must not trust; interrupts, link changes, and the "clp" settings over the
// card's CLP registers. Ends with the proof against real servers.
#include <gtest/gtest.h>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/settings/settings_table.h"
#include "drivers/ethernet/nx.h"
#include "net/ethernet.h"
#include "tests/host/fake_nx.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int nx_error(uint32_t base, uint32_t disc = 0) { return error(base, MC_DRIVER, NX_MODULE, disc); }
uint32_t base_of(int rc) { return error_base_of(rc); }

uint32_t errors_of(const net_device_statistics& s, uint32_t base) {
  uint32_t n = 0;
  for (const auto& e : s.errors)
    if (e.rc && error_base_of(e.rc) == base) n += e.count;
  return n;
}

constexpr uint32_t MIB = fake_nx::MIB;

class Nx : public pci_nic_test<fake_nx> {
 protected:
  nx_nic* n() { return priv<nx_nic>(); }
  fake_nx& up(unsigned int port = 0, uint32_t bar = 32 * MIB) {
    auto& d = make(port, bar, false);
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
  bytes to_us(size_t len, uint8_t tag) {
    bytes f(len, tag);
    std::copy(netdev->ll_addr, netdev->ll_addr + 6, f.begin());
    return f;
  }
};

TEST_F(Nx, ProbesThroughEveryWindowAndPort) {
  for (uint32_t bar : {2 * MIB, 32 * MIB, 128 * MIB}) {
    for (unsigned int port = 0; port < 4; port++) {
      SCOPED_TRACE(testing::Message() << "bar " << bar << " port " << port);
      auto& d = make(port, bar, false);
      ASSERT_EQ(probe(), 0);
      EXPECT_STREQ(pcidev.dev.driver_name, "nx");
      EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac[port], d.mac[port] + 6));
      EXPECT_EQ(d.peg_starts, 1);
      EXPECT_EQ(d.reg(0x2202250), 0xf00fu);
      // Function 0 sets up every function of the card; the others none.
      for (auto* f : d.siblings) EXPECT_EQ(f->get32(0xc8), port == 0 ? 0xf1000u : 0x1234u);
      EXPECT_EQ(d.fn->get32(0xc8), port == 0 ? 0xf1000u : 0x1234u);
      EXPECT_NE(settings_find_child(&netdev->settings.block, "clp"), nullptr);
      open();
      ASSERT_EQ(send(frame(60, 0x11)), 0);
      EXPECT_EQ(d.sent.back(), frame(60, 0x11));
      remove();
      EXPECT_FALSE(d.rx.live || d.tx.live);
    }
  }
}

TEST_F(Nx, SecondFunctionFindsFirmwareRunning) {
  auto& d = make(1u, 32 * MIB, true);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(d.peg_starts, 0);
  EXPECT_EQ(d.reg(0x22021fc), 0u);
  open();
}

TEST_F(Nx, ProbeFaultsEndWithClearErrors) {
  struct Case {
    const char* what;
    uint32_t bar;
    void (*fault)(fake_nx&);
    int rc;
  } cases[] = {
      {"BAR of no known size", 64 * MIB, [](fake_nx&) {}, nx_error(ZEINVAL, 2)},
      {"boot ROM unfinished", 32 * MIB, [](fake_nx& d) { d.rom_done = false; }, nx_error(ZEIO, 3)},
      {"command peg never ready", 32 * MIB, [](fake_nx& d) { d.cmdpeg_hang = true; },
       nx_error(ZETIMEDOUT, 4)},
      {"receive peg never ready", 32 * MIB, [](fake_nx& d) { d.rcvpeg_hang = true; },
       nx_error(ZETIMEDOUT, 5)},
      {"port not enabled", 32 * MIB, [](fake_nx& d) { d.crb[0x22020fc] = 0xe; }, nx_error(ZENOTSUP, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(0u, c.bar, false);
    c.fault(d);
    uint64_t before = fake_time_microseconds();
    EXPECT_EQ(probe(), c.rc);
    EXPECT_TRUE(list_empty(&net_devices));
    // Bounded waits: 50 s for the command peg, 2 s for the receive peg.
    EXPECT_LE(fake_time_microseconds() - before, 53000000u);
  }
}

TEST_F(Nx, OpenAsksForContextsAndCloseGivesThemBack) {
  auto& d = up(2);
  EXPECT_TRUE(d.rx.live && d.tx.live);
  EXPECT_EQ(d.rx.ring_size, 32u);
  EXPECT_EQ(d.rx.status_size, 32u);
  EXPECT_EQ(d.rx.buf_size, 1546u);
  EXPECT_EQ(d.tx.size, 8u);
  EXPECT_EQ(d.rx.producer, 16u);  // sixteen buffers posted
  EXPECT_EQ(d.bad_signatures, 0);
  bytes bcast(6, 0xff), mac(netdev->ll_addr, netdev->ll_addr + 6);
  EXPECT_EQ(d.filters, (std::set<bytes>{bcast, mac}));
  EXPECT_EQ(n()->rx_id, d.rx.id);
  EXPECT_EQ(n()->tx_id, d.tx.id);
  net_device_irq(netdev, 1);
  EXPECT_EQ(d.rx.int_enable, 1u);
  EXPECT_EQ(d.int_mask, 0xfbffu);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.rx.int_enable, 0u);
  int held = d.fn->allocs - d.fn->frees;
  net_device_close(netdev);
  EXPECT_FALSE(d.rx.live || d.tx.live);
  EXPECT_EQ(d.commands, (std::vector<uint32_t>{7, 9, 10, 8}));
  EXPECT_LT(d.fn->allocs - d.fn->frees, held);
  EXPECT_EQ(d.bad_descriptors, 0);
  // And again: fresh contexts over a fresh area.
  open();
  EXPECT_TRUE(d.rx.live && d.tx.live);
  EXPECT_EQ(d.rx.producer, 16u);
}

TEST_F(Nx, FirmwareCommandFailuresUndoTheOpen) {
  struct Case {
    const char* what;
    uint32_t command, status;
    bool silent;
    int rc;
  } cases[] = {
      {"receive context: error status", 7, 2, false, nx_error(ZEIO, 1)},
      {"receive context: firmware timed out", 7, 3, false, nx_error(ZETIMEDOUT, 1)},
      {"receive context: unknown status", 7, 9, false, nx_error(ZEPROTO, 1)},
      {"receive context: no answer", 7, 0, true, nx_error(ZETIMEDOUT, 2)},
      {"transmit context: error status", 9, 2, false, nx_error(ZEIO, 1)},
      {"transmit context: no answer", 9, 0, true, nx_error(ZETIMEDOUT, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(0u, 32 * MIB, false);
    ASSERT_EQ(probe(), 0);
    int allocs = d.fn->allocs - d.fn->frees;
    if (c.silent) d.silent_command = c.command;
    else d.command_status[c.command] = c.status;
    uint64_t before = fake_time_microseconds();
    EXPECT_EQ(net_device_open(netdev), c.rc);
    EXPECT_LE(fake_time_microseconds() - before, 2100000u);
    if (c.silent) EXPECT_GE(fake_time_microseconds() - before, 2000000u);
    // What was created is destroyed, what was allocated is freed.
    EXPECT_FALSE(d.rx.live || d.tx.live);
    EXPECT_EQ(d.fn->allocs - d.fn->frees, allocs);
    d.silent_command = 0;
    d.command_status.clear();
    open();
    ASSERT_EQ(send(frame(60, 2)), 0);
    EXPECT_EQ(d.sent.size(), 1u);
  }
}

TEST_F(Nx, CloseFreesEverythingWhenTheFirmwareRefuses) {
  auto& d = up();
  d.tx_hold = true;
  ASSERT_EQ(send(frame(60, 1)), 0);
  ASSERT_EQ(send(frame(60, 2)), 0);
  int allocs = d.fn->allocs - d.fn->frees;
  d.command_status[10] = 2;
  d.command_status[8] = 2;
  net_device_close(netdev);
  EXPECT_LT(d.fn->allocs - d.fn->frees, allocs);
  EXPECT_EQ(netdev->tx_stats.bad, 2u);
  EXPECT_EQ(errors_of(netdev->tx_stats, ZECANCELED), 2u);
}

TEST_F(Nx, CarriesFramesRoundEveryRing) {
  auto& d = up(1);
  for (int i = 0; i < 70; i++) {
    uint8_t tag = static_cast<uint8_t>(i);
    ASSERT_EQ(send(frame(60 + i, tag)), 0);
    EXPECT_EQ(d.sent.back(), frame(60 + i, tag));
    bytes in = to_us(64 + i, static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(d.deliver(in, i % 3 == 0 ? 2 : 0));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{in});
  }
  // A full-sized frame, and frames for nobody stay on the wire.
  bytes big = to_us(1514, 0x5a);
  ASSERT_TRUE(d.deliver(big, 2));
  bytes other = frame(60, 3);
  other[0] = 0x02;
  ASSERT_TRUE(d.deliver(other));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{big});
  EXPECT_EQ(netdev->tx_stats.good, 70u);
  EXPECT_EQ(netdev->rx_stats.good, 71u);
  EXPECT_EQ(d.bad_descriptors, 0);
}

// The status entry's length counts from the start of the buffer: the frame
// is what lies between the offset and that length, up to the buffer's end.
TEST_F(Nx, FrameRunsFromTheOffsetToTheLength) {
  auto& d = up();
  struct {
    unsigned int offset;
    size_t size;
  } cases[] = {{0, 60}, {2, 60}, {31, 60}, {0, 1546}, {2, 1544}, {31, 1515}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
    bytes in = to_us(c.size, static_cast<uint8_t>(c.offset + c.size));
    ASSERT_TRUE(d.deliver(in, c.offset));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{in});
  }
  EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(Nx, SevenOutstandingFillTheCommandRing) {
  auto& d = up();
  net_device_poll(netdev);  // the address filters' slots come back
  d.tx_hold = true;
  for (int i = 0; i < 7; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0) << i;
  EXPECT_EQ(send(frame(60, 7)), nx_error(ZENOBUFS));
  EXPECT_TRUE(d.sent.empty());
  // A consumer index past the ring completes nothing.
  uint32_t done = netdev->tx_stats.good + netdev->tx_stats.bad;
  store_le32(n()->area + NX_AREA_TX_CONSUMER, 9);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good + netdev->tx_stats.bad, done);
  d.release();
  net_device_poll(netdev);
  EXPECT_EQ(d.sent.size(), 7u);
  EXPECT_EQ(netdev->tx_stats.good, 7u);
  ASSERT_EQ(send(frame(60, 8)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 8));
}

TEST_F(Nx, StatusEntriesAreCheckedBeforeUse) {
  auto& d = up();
  auto status = [](uint64_t len, uint64_t handle, uint64_t offset, uint64_t opcode) {
    return len << 12 | handle << 28 | offset << 48 | 1ull << 56 | opcode << 58;
  };
  // Opcode 5 is cleared and skipped; the frame behind it arrives.
  ASSERT_TRUE(d.post_status(status(60, 0, 0, 5)));
  bytes good = to_us(60, 0x44);
  ASSERT_TRUE(d.deliver(good));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{good});
  EXPECT_EQ(d.rx.status_consumer, 2u);

  // Handles never posted (or past the slots) hand nothing up.
  uint32_t bad = netdev->rx_stats.bad;
  for (uint64_t handle : {16ull, 0xffffull}) ASSERT_TRUE(d.post_status(status(60, handle, 0, 3)));
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(netdev->rx_stats.bad, bad + 2);

  // Lengths past the buffer, and offsets at or past the length (no frame
  // between them): dropped, every buffer comes back to the ring.
  struct {
    uint64_t len, offset;
    uint32_t base;
  } malformed[] = {
      {1547, 0, ZEOVERFLOW}, {1547, 10, ZEOVERFLOW}, {0xffff, 31, ZEOVERFLOW},
      {10, 10, ZEPROTO},     {5, 20, ZEPROTO},       {31, 31, ZEPROTO},
  };
  for (auto& c : malformed) {
    SCOPED_TRACE(testing::Message() << "length " << c.len << " offset " << c.offset);
    uint32_t before = errors_of(netdev->rx_stats, c.base);
    expect_bad_frames_recycled(
        40,
        [&] {
          uint64_t handle = load_le64(n()->area + NX_AREA_RX + d.rx.consumer * 16) & 0xffff;
          d.rx.consumer = (d.rx.consumer + 1) % 32;
          return d.post_status(status(c.len, handle, c.offset, 4));
        },
        good, [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(errors_of(netdev->rx_stats, c.base), before + 40);
  }

  // An entry with no length yet is left for a later poll.
  ASSERT_TRUE(d.post_status(status(0, 0, 0, 3)));
  uint32_t at = d.rx.status_consumer;
  ASSERT_TRUE(d.deliver(good));
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(d.rx.status_consumer, at);
}

TEST_F(Nx, InterruptsGatePolling) {
  auto& d = up();
  net_device_irq(netdev, 1);
  bytes f = to_us(60, 0x21);
  ASSERT_TRUE(d.deliver(f));
  d.irq_pending = false;  // not this port's interrupt
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  d.irq_pending = true;
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{f});
  EXPECT_FALSE(d.irq_pending);  // acknowledged through the port's target status register
  net_device_irq(netdev, 0);
  ASSERT_TRUE(d.deliver(f));
  d.irq_pending = false;
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{f});
}

TEST_F(Nx, LinkFollowsThePortsNibble) {
  auto& d = up(3);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.set_link(2);
  for (int i = 0; i < 4095; i++) net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  d.set_link(7);  // no state this driver knows
  for (int i = 0; i < 4096; i++) net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  d.set_link(1);
  for (int i = 0; i < 4096; i++) net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
}

TEST_F(Nx, ClpSettingsOverTheCardsRegisters) {
  auto& d = make(1u, 2 * MIB, false);
  ASSERT_EQ(probe(), 0);
  settings_block* clp = settings_find_child(&netdev->settings.block, "clp");
  ASSERT_NE(clp, nullptr);
  setting item5{"item5", "", &setting_type_hex, 5, &nx_clp_scope};
  setting other{"item5", "", &setting_type_hex, 5, nullptr};
  EXPECT_TRUE(setting_applies_to(clp, &mac_setting));
  EXPECT_TRUE(setting_applies_to(clp, &item5));
  EXPECT_FALSE(setting_applies_to(clp, &other));

  // A 20-byte value is read in three transactions.
  bytes value(20);
  for (int i = 0; i < 20; i++) value[i] = static_cast<uint8_t>(0xa0 + i);
  d.clp[5] = value;
  uint8_t buf[32] = {};
  EXPECT_EQ(setting_fetch_raw(clp, &item5, buf, sizeof(buf)), 20);
  EXPECT_EQ(bytes(buf, buf + 20), value);
  ASSERT_EQ(d.clp_commands.size(), 3u);
  for (unsigned int i = 0; i < 3; i++) {
    EXPECT_EQ(d.clp_commands[i] & 0xff, 6u);             // fetch of item 5
    EXPECT_EQ((d.clp_commands[i] >> 8) & 0xff, 1u);      // port
    EXPECT_EQ(d.clp_commands[i] >> 24, i);               // offset / 8
  }
  // A short buffer takes the front of the value, and no more.
  uint8_t small[12];
  std::memset(small, 0xee, sizeof(small));
  EXPECT_EQ(setting_fetch_raw(clp, &item5, small, 10), 20);
  EXPECT_EQ(bytes(small, small + 10), bytes(value.begin(), value.begin() + 10));
  EXPECT_EQ(small[10], 0xee);

  // Stores: the address as item 1, a longer value in 8-byte parts.
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  d.clp_commands.clear();
  EXPECT_EQ(setting_store(clp, &mac_setting, mac, 6), 0);
  EXPECT_EQ(d.clp[1], bytes(mac, mac + 6));
  ASSERT_EQ(d.clp_commands.size(), 1u);
  EXPECT_EQ(d.clp_commands[0], 1u | 1u << 8 | 6u << 16 | 0x80u);
  bytes longer(19, 0x5c);
  longer[18] = 0x01;
  EXPECT_EQ(setting_store(clp, &item5, longer.data(), longer.size()), 0);
  EXPECT_EQ(d.clp[5], longer);
  uint8_t back[8];
  EXPECT_EQ(setting_fetch_raw(clp, &mac_setting, back, sizeof(back)), 6);
  EXPECT_EQ(bytes(back, back + 6), bytes(mac, mac + 6));

  // Faults, as the block answers them: too long, the card's error status,
  // a card that is never ready.
  bytes huge(256, 1);
  EXPECT_EQ(base_of(clp->op->store(clp, &item5, huge.data(), huge.size())), ZEINVAL);
  d.clp_error = 0x3;
  EXPECT_EQ(clp->op->fetch(clp, &item5, buf, sizeof(buf)), nx_error(ZEIO, 2));
  EXPECT_LT(setting_fetch_raw(clp, &item5, buf, sizeof(buf)), 0);
  d.clp_error = 0;
  d.clp_stuck = true;
  uint64_t before = fake_time_microseconds();
  EXPECT_EQ(clp->op->store(clp, &mac_setting, mac, 6), nx_error(ZETIMEDOUT, 3));
  EXPECT_LE(fake_time_microseconds() - before, 1100000u);
}

class PeerFakeNicNx : public tap_nic_test<fake_nx> {
 protected:
  fake_nx& make_device() override { return make(0u, 32 * MIB, false); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicNx, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
