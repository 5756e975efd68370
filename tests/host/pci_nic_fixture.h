// The fixture of every PCI network driver's tests: a fake PCI bus (no
// firmware), a fake register bus, the fake device, and the driver bound to
// it through the driver table: probe, open, send, receive, drop, remove.
//
// Adding a PCI network driver
// ===========================
// 1. drivers/ethernet/<family>.cpp, plus <family>.h when the tests need its
//    registers or records. The driver reaches the hardware only through
//    drivers/bus/io.h (readl/writel, inb/outb, barriers), the PCI seam of
//    drivers/bus/pci.h (pci_read_config_*, pci_bar_start, pci_map_memory)
//    and its device's DMA operations (dma_alloc, dma_map,
//    io_buffer_alloc_mapped); descriptor fields go through core/byteorder.h;
//    registers and bits have names. Probe failures and remove end with
//    net_device_release(). The id table and PCI_DRIVER(var, ZT_PCI_<FAMILY>)
//    close the file; the key is already in core/table_order.h.
// 2. tests/host/fake_<family>.{h,cpp}: the device, written from the
//    hardware description and not from the driver. Its constructor takes
//    (fake_pci_bus& pci, fake_bus& hw, ...model options), adds its function
//    with pci.add(seg, bus, dev, fn, vendor, device, class), sets and sizes
//    its BARs, and maps fake_register_files with hw.map_mmio/map_ports. Its
//    DMA engines follow the ring addresses, sizes and indices the driver
//    programmed (through fake_dma), never fixed offsets, and check the
//    descriptor bits the hardware would act on. It keeps the frames it put
//    on the wire in `std::vector<bytes> sent` and takes frames from the wire
//    with a `bool deliver(const bytes& frame, ...)` that returns false when
//    no receive buffer is posted. Fault knobs (a reset that never ends, a
//    length past the buffer, a silent EEPROM) are plain members.
// 3. tests/unit/<family>_test.cpp:
//        class Family : public pci_nic_test<fake_family> {};
//        TEST_F(Family, CarriesFrames) {
//          auto& d = make(/* model options */);
//          ASSERT_EQ(probe(), 0);
//          open();
//          ASSERT_EQ(send(frame(60, 0x11)), 0);
//          EXPECT_EQ(d.sent.back(), frame(60, 0x11));
//          ASSERT_TRUE(d.deliver(frame(64, 0x22)));
//          net_device_poll(netdev);
//          EXPECT_EQ(received(), std::vector<bytes>{frame(64, 0x22)});
//        }
//    Tables of cases in one test over make()/drop() rather than near-copies;
//    test what can be observed (frames, statistics, error codes, link).
//    A driver shadowed by an earlier record for the same ids is tested by
//    setting `driver = &its_pci_driver;` before probe().
// 4. The proof against real peers, in the family's test file (today's four
//    drivers have theirs in tests/unit/tap_nic_test.cpp): a suite named
//    PeerFakeNic<Family> over tap_nic_test<fake_family>
//    (tests/host/tap_nic_fixture.h) joins the fake's wire to a tap and gets
//    a DHCP lease from dnsmasq and a file from nginx through the fake's
//    rings; `make check` runs every such suite (tests/netns/tap_http.sh nic).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "drivers/bus/pci.h"
#include "net/netdevice.h"
#include "tests/host/fake_hw.h"
#include "tests/host/host_timer.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

// A frame of `len` bytes of `tag`, to the broadcast address.
inline bytes frame(size_t len, uint8_t tag) {
  bytes f(len, tag);
  std::memset(f.data(), 0xff, len < 6 ? len : 6);
  return f;
}

template <typename Fake>
class pci_nic_test : public ::testing::Test {
 protected:
  fake_pci_bus pci;
  fake_bus hw;
  std::unique_ptr<Fake> dev;
  zuvo::pci_device pcidev{};
  zuvo::net_device* netdev = nullptr;  // the bound driver's, once probed
  // When set, probe() binds this record instead of the table's first
  // match: the tests of a driver whose ids an earlier record also lists.
  const zuvo::pci_driver* driver = nullptr;

  void SetUp() override {
    fake_time_reset();
    zuvo::net_device_reset_for_test();
  }
  void TearDown() override { drop(); }

  // A new device (after dropping the one before) built as
  // Fake(pci, hw, args...).
  template <typename... Args>
  Fake& make(Args&&... args) {
    drop();
    dev = std::make_unique<Fake>(pci, hw, std::forward<Args>(args)...);
    return *dev;
  }
  // The bus scan's probe of the device's function; the driver's status.
  // A fake whose net device is not the function's driver data (one behind
  // a bus of its own) names it with bound_netdev(pci).
  int probe() {
    int rc = driver ? fake_pci_probe_with(*dev->fn, &pcidev, driver) : fake_pci_probe(*dev->fn, &pcidev);
    if (rc != 0) return rc;
    if constexpr (requires { dev->bound_netdev(&pcidev); })
      netdev = dev->bound_netdev(&pcidev);
    else
      netdev = static_cast<zuvo::net_device*>(zuvo::pci_get_drvdata(&pcidev));
    return rc;
  }
  void open() { ASSERT_EQ(zuvo::net_device_open(netdev), 0); }
  // The driver's remove, as at unplug.
  void remove() {
    if (netdev) zuvo::pci_remove(&pcidev);
    netdev = nullptr;
  }
  // Removes the driver and takes the device away, ready for make().
  void drop() {
    remove();
    zuvo::net_device_reset_for_test();
    dev.reset();
  }
  // A frame as a driver that builds the Ethernet header itself sends it:
  // the bound device's station address as its source.
  bytes own_frame(size_t len, uint8_t tag) {
    bytes f = frame(len, tag);
    std::memcpy(f.data() + 6, netdev->hw_addr, 6);
    return f;
  }
  int send(const bytes& f) {
    zuvo::io_buffer* iobuf = zuvo::io_buffer_alloc(f.size());
    std::memcpy(zuvo::io_buffer_put(iobuf, f.size()), f.data(), f.size());
    return zuvo::net_device_transmit(netdev, iobuf);
  }
  // Frames the driver handed up, in order, taken off the receive queue.
  std::vector<bytes> received() {
    std::vector<bytes> out;
    while (zuvo::io_buffer* iobuf = zuvo::net_device_receive_dequeue(netdev)) {
      out.emplace_back(iobuf->data, iobuf->tail);
      zuvo::io_buffer_free(iobuf);
    }
    return out;
  }
  // More bad frames than the ring holds, each given by `deliver_bad` and
  // dropped at one poll; then `good`, given by `deliver_good`, arrives: every
  // slot the bad frames took came back to the device.
  template <typename Bad, typename Good>
  void expect_bad_frames_recycled(int count, Bad deliver_bad, const bytes& good,
                                  Good deliver_good) {
    for (int i = 0; i < count; i++) {
      ASSERT_TRUE(deliver_bad()) << i;
      zuvo::net_device_poll(netdev);
    }
    EXPECT_TRUE(received().empty());
    ASSERT_TRUE(deliver_good(good));
    zuvo::net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{good});
  }
  template <typename Nic>
  Nic* priv() {
    return static_cast<Nic*>(netdev->priv);
  }
};

}  // namespace zuvo_test
