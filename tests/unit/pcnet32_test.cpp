// pcnet32 driver against a register-level controller: access-mode
// detection and chip identification, station address sources, options
// from the address, the PHY scan and the subsystem, the initialisation
// block, frames through both rings, and the faults: no answer, unknown
// chips, initialisation that never reports done, a full transmit ring,
// transmit completions reported alone, received frames with the error bit
// or lengths past the buffer, and a controller that moved past a
// descriptor.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/malloc.h"
#include "drivers/ethernet/pcnet32.h"
#include "net/ethernet.h"
#include "tests/host/fake_pcnet32.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int pcnet_error(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, PCNET32_MODULE, disc); }

class Pcnet32 : public pci_nic_test<fake_pcnet32> {
 protected:
  pcnet32_private* p() { return priv<pcnet32_private>(); }
};

TEST_F(Pcnet32, CarriesFramesInEitherPortWidth) {
  struct {
    const char* what;
    fake_pcnet32::options o;
    bool init_stuck;
  } cases[] = {{"16-bit ports", {}, false},
               {"32-bit ports", {.dword = true}, false},
               {"initialisation never reports done", {}, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(c.o);
    d.init_stuck = c.init_stuck;
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, "pcnet32");
    EXPECT_EQ(p()->access, c.o.dword ? &pcnet32_dwio : &pcnet32_wio);
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.prom, d.prom + 6));
    EXPECT_TRUE(net_device_link_ok(netdev));
    open();
    EXPECT_TRUE(d.running()) << "started whether or not initialisation reported done";
    EXPECT_EQ(d.ib.rx_len, 32u);
    EXPECT_EQ(d.ib.tx_len, 16u);
    EXPECT_EQ(bytes(d.ib.padr, d.ib.padr + 6), bytes(d.prom, d.prom + 6));
    EXPECT_EQ(bytes(d.ib.ladrf, d.ib.ladrf + 8), bytes(8, 0xff));
    EXPECT_EQ(d.ib.mode, 0u);
    EXPECT_EQ(d.bcr[20], 2u);
    EXPECT_EQ(d.csr[4], 0x915u);
    for (int i = 0; i < 40; i++) {  // round both rings
      ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
      EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(i)));
      ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
      net_device_poll(netdev);
      EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
    }
    EXPECT_EQ(netdev->tx_stats.good, 40u);
    net_device_close(netdev);
    EXPECT_EQ(d.bcr[20], 0u);
    EXPECT_FALSE(d.running());
  }
}

TEST_F(Pcnet32, ProbeRefusesWhatIsNotAKnownChip) {
  struct {
    const char* what;
    fake_pcnet32::options o;
    int rc;
  } cases[] = {{"no port width answers", {.silent = true}, pcnet_error(ZENODEV, 1)},
               {"identification low bits", {.id_low = 2}, pcnet_error(ZENODEV, 2)},
               {"unknown version", {.version = 0x2629}, pcnet_error(ZENODEV, 2)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.o);
    EXPECT_EQ(probe(), c.rc);
    EXPECT_EQ(net_device_find("net0"), nullptr);
  }
}

TEST_F(Pcnet32, StationAddressSources) {
  const bytes good = {0x00, 0x0c, 0x29, 0x0a, 0x0b, 0x0c}, other = {0x00, 0x0c, 0x29, 0x77, 0x88, 0x99},
              multicast = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}, zero(6, 0);
  struct {
    const char* what;
    bytes csr, prom;
    int rc;
    bytes want;
  } cases[] = {{"both agree", good, good, 0, good},
               {"they differ: the PROM's", other, good, 0, good},
               {"CSR multicast, PROM valid", multicast, good, 0, good},
               {"CSR valid, PROM zero", good, zero, 0, good},
               {"neither valid", multicast, zero, pcnet_error(ZEADDRNOTAVAIL, 1), {}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    std::copy(c.csr.begin(), c.csr.end(), d.csr_mac);
    std::copy(c.prom.begin(), c.prom.end(), d.prom);
    ASSERT_EQ(probe(), c.rc);
    if (c.rc == 0) EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), c.want);
  }
}

// Options: the automatic selection by default, 0x82 for an address from
// 00:e0:75, the port bits when two PHYs answer; they show in BCR9 and the
// mode word of the initialisation block.
TEST_F(Pcnet32, OptionsFromAddressAndPhys) {
  struct {
    const char* what;
    uint16_t version;
    bytes mac;
    std::vector<unsigned int> phys;
    uint16_t bcr9, mode;
    uint16_t bcr33;
  } cases[] = {
      {"default", 0x2621, {0x00, 0x0c, 0x29, 1, 2, 3}, {}, 0, 0, 0},
      {"00:e0:75", 0x2621, {0x00, 0xe0, 0x75, 1, 2, 3}, {}, 1, 0x100, 0},
      {"one PHY", 0x2625, {0x00, 0x0c, 0x29, 1, 2, 3}, {5}, 0, 0, 5 << 5},
      {"two PHYs", 0x2625, {0x00, 0x0c, 0x29, 1, 2, 3}, {2, 7}, 0, 0x180, 7 << 5},
      {"PHY 31 skipped on 0x2624", 0x2624, {0x00, 0x0c, 0x29, 1, 2, 3}, {4, 31}, 0, 0, 4 << 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(fake_pcnet32::options{.version = c.version});
    std::copy(c.mac.begin(), c.mac.end(), d.prom);
    std::copy(c.mac.begin(), c.mac.end(), d.csr_mac);
    for (unsigned int a : c.phys) d.phys[a] = std::vector<uint16_t>(32, 0x1234);
    d.bcr[9] = 3;
    ASSERT_EQ(probe(), 0);
    open();
    EXPECT_EQ(d.bcr[9] & 3, c.bcr9);
    EXPECT_EQ(d.ib.mode, c.mode);
    EXPECT_EQ(d.bcr[33] & 0x3e0, c.bcr33);
    if (c.version == 0x2624) EXPECT_EQ(d.bcr[18] & 0x860, 0x860);
  }
}

// Sixteen frames the controller still holds fill the ring; a further one
// is refused until it lets them go, and then takes a slot back itself.
TEST_F(Pcnet32, FullTransmitRing) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  for (int i = 0; i < 16; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 16)), pcnet_error(ZENOTSUP, 1));
  d.send_held();
  ASSERT_EQ(send(frame(60, 17)), 0);
  EXPECT_EQ(d.sent.size(), 17u);
  EXPECT_EQ(netdev->tx_stats.good, 16u);
}

// Completions reported by the transmit-done bit alone are collected: a
// sender that receives nothing does not fill the ring for good.
TEST_F(Pcnet32, TransmitDoneAloneCollectsCompletions) {
  make();
  ASSERT_EQ(probe(), 0);
  open();
  net_device_poll(netdev);  // takes the initialisation-done status
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
    net_device_poll(netdev);
  }
  EXPECT_EQ(netdev->tx_stats.good, 20u);
  EXPECT_EQ(p()->tx_fill, 0u);
}

// Receive buffers the heap could not give are asked for again at every
// poll, even one with no status to report: a ring that ran dry receives
// nothing that would report itself.
TEST_F(Pcnet32, RingThatRanDryIsRefilled) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  for (int i = 0; i < 32; i++) ASSERT_TRUE(d.deliver(frame(60, static_cast<uint8_t>(i))));
  std::vector<void*> hog;
  while (void* b = heap_alloc_block(1608, 2048, 0)) hog.push_back(b);
  for (unsigned int i = 0; i < PCNET32_NUM_RX / PCNET32_RX_BUDGET; i++)
    net_device_poll(netdev);  // takes every frame, gets no buffer back
  EXPECT_EQ(received().size(), 32u);  // their memory is free again
  EXPECT_FALSE(d.deliver(frame(60, 0x70)));
  net_device_poll(netdev);
  EXPECT_TRUE(d.deliver(frame(60, 0x71)));
  for (void* b : hog) heap_free_block(b, 1608);
}

TEST_F(Pcnet32, BadFramesAreDroppedAndTheirSlotsRefilled) {
  struct {
    const char* what;
    bool error;
    int length;
  } cases[] = {{"error bit", true, -1},
               {"length past the buffer", false, 1541},
               {"shorter than the check sequence", false, 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    expect_bad_frames_recycled(
        33, [&] { return d.deliver(frame(100, 0x55), c.error, c.length); }, frame(100, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(netdev->rx_stats.bad, 33u);
  }
}

// Frames written past a descriptor the controller moved over are handed up
// at once, and that descriptor's frame when it comes.
TEST_F(Pcnet32, FramesPastASkippedDescriptor) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  ASSERT_TRUE(d.deliver(frame(70, 1), false, -1, true));  // into slot 1
  ASSERT_TRUE(d.deliver(frame(70, 2)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), (std::vector<bytes>{frame(70, 1), frame(70, 2)}));
  for (int i = 0; i < 29; i++) ASSERT_TRUE(d.deliver(frame(70, static_cast<uint8_t>(3 + i))));
  ASSERT_TRUE(d.deliver(frame(70, 0x40)));  // the skipped slot 0, once round
  for (unsigned int i = 0; i < PCNET32_NUM_RX / PCNET32_RX_BUDGET; i++) net_device_poll(netdev);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 30u);
  EXPECT_NE(std::find(got.begin(), got.end(), frame(70, 0x40)), got.end());
}

// A full ring costs its own buffers and those of the frames one poll hands
// up, which the stack frees only after the poll: a poll takes at most
// PCNET32_RX_BUDGET frames, and the next ones take the rest in order even
// when nothing more arrives.
TEST_F(Pcnet32, PollHandsUpABudgetOfFrames) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // A peer's window stays within the slots not waiting for a refill.
  EXPECT_EQ(netdev->rx_frames_held, PCNET32_NUM_RX - PCNET32_RX_BUDGET);
  io_buffer* one = io_buffer_alloc(PCNET32_RX_BUF_LEN);
  uint64_t before = system_heap.used_bytes;
  io_buffer_free(one);
  uint64_t buffer_cost = before - system_heap.used_bytes;
  for (int i = 0; i < 32; i++) ASSERT_TRUE(d.deliver(frame(70, static_cast<uint8_t>(i))));
  std::vector<int> tags;
  for (unsigned int i = 0; i < PCNET32_NUM_RX / PCNET32_RX_BUDGET; i++) {
    uint64_t used = system_heap.used_bytes;
    net_device_poll(netdev);
    EXPECT_LE(system_heap.used_bytes - used, PCNET32_RX_BUDGET * buffer_cost);
    std::vector<bytes> got = received();
    EXPECT_EQ(got.size(), PCNET32_RX_BUDGET);
    for (const bytes& f : got) tags.push_back(f[6]);
  }
  ASSERT_EQ(tags.size(), 32u);
  for (int i = 0; i < 32; i++) EXPECT_EQ(tags[i], i);
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
}

// Frames that arrive while the driver hands ring slots back (each one as
// soon as the controller owns a descriptor, to the next owned one in ring
// order when the current is not) come up in arrival order: the slots are
// given back from the current index on, also where they wrap past the end
// of the ring, so the controller never finds an owned descriptor ahead of
// the one the driver reads next.
TEST_F(Pcnet32, FramesArrivingDuringRefillStayInOrder) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.rx_scan = true;
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 7; j++) ASSERT_TRUE(d.deliver(frame(70, 0)));
    net_device_poll(netdev);
  }
  ASSERT_EQ(received().size(), 28u);
  ASSERT_EQ(p()->rx_current, 28u);
  for (int i = 0; i < 32; i++) ASSERT_TRUE(d.deliver(frame(70, static_cast<uint8_t>(0x10 + i))));

  uint8_t next = 0x60;
  hw.on_barrier = [&] {
    if (next < 0x65 && d.deliver(frame(70, next))) next++;
  };
  net_device_poll(netdev);  // slots 28-31 and 0-3 taken and given back, frames arriving
  hw.on_barrier = nullptr;
  ASSERT_EQ(next, 0x65);
  std::vector<int> tags;
  for (int i = 0; i < 6; i++) {
    for (const bytes& f : received()) tags.push_back(f[6]);
    net_device_poll(netdev);
  }
  std::vector<int> want;
  for (int i = 0; i < 32; i++) want.push_back(0x10 + i);
  for (int i = 0; i < 5; i++) want.push_back(0x60 + i);
  EXPECT_EQ(tags, want);
}

TEST_F(Pcnet32, IdTable) {
  for (auto [device, name] : {std::pair<uint16_t, const char*>{0x2000, "pcnet32"},
                              {0x2625, "pcnetfastiii"}, {0x2001, "amdhomepna"}}) {
    make(fake_pcnet32::options{.device = device});
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
  }
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicPcnet32 : public tap_nic_test<fake_pcnet32> {
 protected:
  fake_pcnet32& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicPcnet32, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
