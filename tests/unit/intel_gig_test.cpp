// Intel descriptor rings and gigabit driver against a register-level
// controller: address sources, reset, ring set-up, transmit completion and
// the full ring, receive refill and errors, interrupt causes, link state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "drivers/ethernet/intel.h"
#include "net/ethernet.h"
#include "tests/host/fake_intel.h"
#include "tests/host/pci_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Most tests here build a simulated controller with make(), adjust its registers or behaviour, and
// then run the driver through probe() and the generic net_device calls. Whatever reset or the
// address lookup should see has to be set between make() and probe(), and frames move only once
// the device is open. Completed and received frames are picked up by net_device_poll, so counters
// and received() are read after it. Results are checked from both ends: the registers and frames
// the fake recorded, and the state of netdev. The last two tests need no device and check
// descriptor bytes and the id table.
constexpr uint32_t ICR = 0xc0, RD = 0x2800, TD = 0x3800, RAL = 0x5400, RAH = 0x5404;

class IntelGig : public pci_nic_test<fake_intel_gig> {
 protected:
  ixq_nic* nic() { return priv<ixq_nic>(); }
  // This overload hides the fixture's send, hence the qualified call. The whole frame is filled
  // with the tag, so a sent frame can be compared with bytes(len, tag).
  int send(uint8_t tag, size_t len = 60) { return pci_nic_test::send(bytes(len, tag)); }
};

TEST_F(IntelGig, AddressFromReceiveAddressZeroNeedsNoEeprom) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "82540em");
  EXPECT_STREQ(netdev->name, "net0");
  EXPECT_EQ(memcmp(netdev->hw_addr, d.mac, 6), 0);
  EXPECT_EQ(d.eeprom_reads, 0);
  EXPECT_EQ(netdev->link_rc, 0);
  EXPECT_EQ(d.phy_resets, 0);  // link was up at reset time
  EXPECT_GE(d.device_resets, 1);
}

TEST_F(IntelGig, EepromAddressWithEitherDoneBitAndPortXor) {
  const uint8_t stored[6] = {0x00, 0x1b, 0x21, 0x00, 0x00, 0x10};
  struct {
    fake_intel_gig::eeprom_kind kind;
    uint32_t fn;
    uint8_t last;
  } cases[] = {
      {fake_intel_gig::eeprom_kind::done_bit1, 0, 0x10},
      {fake_intel_gig::eeprom_kind::done_bit4, 1, 0x11},
      {fake_intel_gig::eeprom_kind::done_bit1, 3, 0x13},
  };
  for (auto& c : cases) {
    auto& d = make(0x100e, c.fn);
    if (c.fn) d.fn->set8(0x0e, 0x80);  // multi-function
    // A PCI scan looks at function 0 first and goes on to the others only if its header type has
    // the multi-function bit, so a controller at function 1 or 3 needs this companion.
    if (c.fn) pci.add_config_only(0, 0, 3, 0, 0x8086, 0x100e).set8(0x0e, 0x80);
    d.mac_in_ral = false;
    // With both address registers zero there is no usable address in them, which sends the driver
    // to the EEPROM.
    d.regs.value(RAL) = 0;
    d.regs.value(RAH) = 0;
    d.eeprom_type = c.kind;
    d.eeprom_mac(stored);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.eeprom_reads, 4);  // the format probe, then three words
    EXPECT_EQ(memcmp(netdev->hw_addr, stored, 5), 0);
    // The function number is XORed into the last byte: 0x10 ^ 1 = 0x11 and 0x10 ^ 3 = 0x13, while
    // function 0 leaves 0x10 unchanged.
    EXPECT_EQ(netdev->hw_addr[5], c.last);
    drop();
  }
}

TEST_F(IntelGig, SilentEepromFailsProbe) {
  auto& d = make();
  d.mac_in_ral = false;
  d.regs.value(RAL) = 0;
  d.regs.value(RAH) = 0;
  d.eeprom_type = fake_intel_gig::eeprom_kind::silent;
  EXPECT_EQ(probe(), error(ZENOENT, MC_DRIVER, 0x65, 1));
  EXPECT_TRUE(list_empty(&net_devices));
  // A multicast address in receive address 0 is not taken either.
  auto& e = make();
  // The low byte of this register is the first byte of the address, and bit 0 of that byte marks a
  // group address. The driver therefore turns to the EEPROM, which stays silent, and probe fails
  // as above.
  e.regs.at(RAL).reset = 0x01;
  e.eeprom_type = fake_intel_gig::eeprom_kind::silent;
  EXPECT_EQ(probe(), error(ZENOENT, MC_DRIVER, 0x65, 1));
}

TEST_F(IntelGig, LinkDownAtResetResetsThePhyUnlessTheModelForbids) {
  struct {
    uint16_t device;
    int phy_resets;
  } cases[] = {{0x100e, 1}, {0x1502, 0}};  // 82579lm: no PHY reset
  for (auto& c : cases) {
    auto& d = make(c.device);
    d.link = false;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.phy_resets, c.phy_resets);
    EXPECT_EQ(netdev->link_rc, NETDEV_LINK_DOWN);
    // A link change cause brings the link state along.
    ASSERT_EQ(net_device_open(netdev), 0);
    d.link = true;
    // Bit 2 is the link status change cause. The poll acts on it and replaces the link-down state
    // left by probe.
    d.regs.value(ICR) |= 0x04;
    net_device_poll(netdev);
    EXPECT_EQ(netdev->link_rc, 0);
    drop();
  }
}

// The model flags of the id table: packet-buffer set-up before the reset
// (0x01), no automatic speed detection (0x08) and the model register bit
// set at open (0x10).
TEST_F(IntelGig, ModelFlagsShapeResetAndOpen) {
  constexpr uint32_t CTRL = 0x0, PBA = 0x1000, PBS = 0x1008, FEXTNVM = 0x5bbc;
  struct {
    uint16_t device;
    bool packet_buffer;
    bool speed_detect;
    bool model_bit;
  } cases[] = {
      {0x100e, false, true, false},  // 82540em: none
      {0x104a, true, true, false},   // 82566dm: 0x01
      {0x1523, false, false, false}, // i350-b: 0x08
      {0x156f, false, true, true},   // i219lm: 0x14
  };
  for (auto& c : cases) {
    auto& d = make(c.device);
    std::vector<std::pair<uint32_t, uint64_t>> writes;
    for (uint32_t reg : {CTRL, PBA, PBS, FEXTNVM}) {
      auto before = d.regs.at(reg).on_write;
      // Each hook records the write and then passes it to the handler it replaces, so the fake
      // still reacts to resets. The hooks hold a reference to writes, which is local to this
      // iteration, so the device is dropped before the vector goes away.
      d.regs.at(reg).on_write = [&writes, reg, before](uint64_t v) {
        writes.emplace_back(reg, v);
        if (before) before(v);
      };
    }
    ASSERT_EQ(probe(), 0) << c.device;
    auto first_reset = std::find_if(writes.begin(), writes.end(), [](auto& w) {
      return w.first == CTRL && (w.second & 0x04000000);
    });
    ASSERT_NE(first_reset, writes.end());
    std::vector<std::pair<uint32_t, uint64_t>> before_reset(writes.begin(), first_reset);
    std::vector<std::pair<uint32_t, uint64_t>> pb = {{PBA, 8}, {PBS, 0x10}};
    EXPECT_EQ(before_reset == pb, c.packet_buffer) << c.device;
    // Searching backwards finds the value CTRL is left with after the resets. The assertion above
    // has already proved that a CTRL write exists, so the result can be dereferenced.
    auto last_ctrl = std::find_if(writes.rbegin(), writes.rend(),
                                  [](auto& w) { return w.first == CTRL; });
    EXPECT_EQ((last_ctrl->second & 0x20) != 0, c.speed_detect) << c.device;
    EXPECT_EQ(last_ctrl->second & 0x1808, 0u) << c.device;

    writes.clear();
    ASSERT_EQ(net_device_open(netdev), 0);
    // Flags 0x14 contain 0x10, which makes the i219lm the one case that expects this bit.
    EXPECT_EQ((d.regs.value(FEXTNVM) & 0x2000) != 0, c.model_bit) << c.device;
    drop();
  }
}

TEST_F(IntelGig, OpenPostsThirtyOneBuffersAndCarriesFrames) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  // Every slot of the thirty-two but one.
  EXPECT_EQ(d.regs.value(RD + 0x18), 31u);
  EXPECT_EQ(d.rx_posted(), 31);
  // The ring length is in bytes: 32 descriptors of 16 bytes each make 512.
  EXPECT_EQ(d.regs.value(RD + 0x08), 512u);
  EXPECT_EQ(d.regs.value(RD + 0x28) & 0x02000000, 0x02000000u);
  // The last two address bytes sit in the low 16 bits, and bit 31 marks the entry as valid.
  EXPECT_EQ(d.regs.value(RAH), 0x80000000u | d.mac[4] | d.mac[5] << 8);
  EXPECT_EQ(d.regs.value(0x100) & 0x0400801a, 0x0400801au);
  EXPECT_EQ(d.regs.value(0x400), 0x000400fau);

  ASSERT_EQ(send(0x11), 0);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0], bytes(60, 0x11));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);

  bytes in(64, 0x22);
  ASSERT_TRUE(d.deliver(in));
  net_device_poll(netdev);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], in);
  // The poll refills the slot it has just emptied, so the count is back at 31.
  EXPECT_EQ(d.rx_posted(), 31);

  // Close resets the controller and clears both queues; open works again.
  net_device_close(netdev);
  EXPECT_EQ(d.regs.value(RD + 0x08), 0u);
  EXPECT_EQ(d.regs.value(TD), 0u);
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(d.rx_posted(), 31);
}

TEST_F(IntelGig, ThirtySecondFrameInFlightIsRefusedUntilACompletion) {
  auto& d = make();
  // With the engine off, queued frames stay in flight until process_tx() is called by hand.
  d.tx_engine = false;
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  for (int i = 0; i < 31; i++) ASSERT_EQ(send(static_cast<uint8_t>(i)), 0) << i;
  // After 31 sends the tail is 31 and the head still 0. One more would wrap the tail to 0, and
  // equal head and tail mean an empty ring, so the frame is refused and counted as bad.
  EXPECT_EQ(send(31), error(ZENOBUFS, MC_DRIVER, 0x65, 1));
  EXPECT_EQ(netdev->tx_stats.bad, 1u);
  // The hardware finishes the frames; tail wrapped to slot 31.
  EXPECT_EQ(d.regs.value(TD + 0x18), 31u);
  d.process_tx();
  ASSERT_EQ(d.sent.size(), 31u);
  EXPECT_EQ(d.sent[30], bytes(60, 30));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 31u);
  EXPECT_EQ(send(32), 0);
}

TEST_F(IntelGig, ReceiveErrorsAreCountedAndTheSlotRefilled) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  ASSERT_TRUE(d.deliver(bytes(60, 1), 0x01));        // error bit
  ASSERT_TRUE(d.deliver(bytes(60, 2), 0, 4000));     // length past the buffer
  // A good frame behind two bad ones shows that the poll steps over them instead of stopping.
  ASSERT_TRUE(d.deliver(bytes(60, 3)));
  net_device_poll(netdev);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bytes(60, 3));
  EXPECT_EQ(netdev->rx_stats.bad, 2u);
  EXPECT_EQ(netdev->rx_stats.errors[0].rc, error(ZEIO, MC_DRIVER, 0x65, 1));
  EXPECT_EQ(d.rx_posted(), 31);
}

TEST_F(IntelGig, CausesDriveThePoll) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  // No cause: nothing is collected, nothing refilled.
  ASSERT_TRUE(d.deliver(bytes(60, 1)));
  // The frame already lies in the ring; clearing the causes leaves the poll no reason to look at
  // it.
  d.regs.value(ICR) = 0;
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  // Overrun collects and counts ENOBUFS; an unexpected cause counts ENOTSUP.
  d.regs.value(ICR) = 0x40 | 0x100;
  // One poll handles both bits: 0x40 is the overrun, which collects the frame left waiting above
  // and is recorded on the receive side, while 0x100 is the unexpected cause, recorded on the
  // transmit side.
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(netdev->rx_stats.errors[0].rc, error(ZENOBUFS, MC_DRIVER, 0x65, 2));
  EXPECT_EQ(netdev->tx_stats.errors[0].rc, error(ZENOTSUP, MC_DRIVER, 0x65, 2));
  // Interrupt mask for causes 0, 2 and 7.
  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs.value(0xd0), 0x85u);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.regs.value(0xd0), 0u);
}

TEST_F(IntelGig, ForcedReceiveCausePollsWithoutACause) {
  // The id table gives this model flag 0x2, and its poll collects the frame with no cause set,
  // unlike the default model in CausesDriveThePoll.
  auto& d = make(0x100f);  // 82545em
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  ASSERT_TRUE(d.deliver(bytes(60, 5)));
  d.regs.value(ICR) = 0;
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(IntelGig, QueueThatNeverStopsIsClearedWithinABoundedWait) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  // Set only after open, so that just the stopping of the queues in close is affected.
  d.queue_stuck = true;
  uint64_t before = fake_time_microseconds();
  net_device_close(netdev);
  uint64_t waited = fake_time_microseconds() - before;
  EXPECT_LE(waited, 2 * 100000u + 200000u);  // two queues of 100 ms, the resets' 80 ms
  EXPECT_EQ(d.regs.value(RD + 0x08), 0u);
  EXPECT_EQ(d.regs.value(RD), 0u);
}

TEST(IntelRings, DescriptorFormats) {
  uint8_t d[16];
  memset(d, 0xee, sizeof(d));
  ixq_fill_tx_legacy(d, 0x1122334455667788ull, 60);
  const uint8_t legacy[16] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 60, 0, 0, 0x0b, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(d, legacy, 16), 0);
  ixq_fill_tx_advanced(d, 0x1000, 60);
  // The payload length is stored a second time from bit 14 of the last word: 60 << 14 = 0xf0000,
  // which puts 0x0f in byte 14.
  const uint8_t advanced[16] = {0, 0x10, 0, 0, 0, 0, 0, 0, 60, 0, 0x30, 0x2b, 0x00, 0x00, 0x0f, 0};
  EXPECT_EQ(memcmp(d, advanced, 16), 0);
  memset(d, 0xee, sizeof(d));
  ixq_fill_rx(d, 0x2000, 2048);
  // Bytes 10 and 11 keep the 0xee pattern because the fill leaves them alone, and the buffer
  // length of 2048 appears nowhere in the descriptor.
  const uint8_t rx[16] = {0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0xee, 0xee, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(d, rx, 16), 0);
}

TEST(IntelIds, TableHoldsEveryModel) {
  int count = 0;
  const pci_driver* gig = nullptr;
  for_each_table_entry(driver, pci_drivers) {
    if (driver->probe == gig_probe) gig = driver;
  }
  ASSERT_NE(gig, nullptr);
  count = static_cast<int>(gig->id_count);
  EXPECT_EQ(count, 155);
  // Returns -1 for a device that is not in the table, so a missing entry cannot pass for one with
  // flags 0, as 0x10d3 has.
  auto flags = [&](uint16_t device) -> int {
    for (uint32_t i = 0; i < gig->id_count; i++)
      if (gig->ids[i].device == device) return static_cast<int>(gig->ids[i].driver_data);
    return -1;
  };
  EXPECT_EQ(flags(0x100f), 0x2);
  EXPECT_EQ(flags(0x1049), 0x1);
  EXPECT_EQ(flags(0x1523), 0x8);
  EXPECT_EQ(flags(0x15b7), 0x14);
  EXPECT_EQ(flags(0x10d3), 0);
  EXPECT_STREQ(gig->ids[0].name, "dh8900cc");
}

}  // namespace
