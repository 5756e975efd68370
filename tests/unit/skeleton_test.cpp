// The skeleton driver: matched by its id, probed, and left unbound with
// ENOTSUP, having released everything it took.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/malloc.h"
#include "drivers/ethernet/skeleton.h"
#include "tests/host/fake_hw.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

TEST(Skeleton, ProbeFailsCleanlyAndReleasesWhatItTook) {
  fake_time_reset();
  net_device_reset_for_test();
  fake_pci_bus pci;
  fake_bus hw;
  fake_register_file regs{"skel"};
  fake_pci_function& f = pci.add(0, 0, 7, 0, 0x5ce1, 0x5ce1, 0x020000);
  f.set32(0x10, 0xfeb80000);
  f.bar_size[0] = 0x100;
  hw.map_mmio(0xfeb80000, 0x100, &regs);
  pci_device dev{};
  size_t used = system_heap.used_bytes;
  EXPECT_EQ(fake_pci_probe(f, &dev), error(ZENOTSUP, MC_DRIVER, SKELETON_MODULE, 1));
  EXPECT_STREQ(dev.dev.driver_name, "skel");
  EXPECT_EQ(system_heap.used_bytes, used) << "the net device is gone";
  EXPECT_EQ(net_device_find("net0"), nullptr);

  // Without a memory window the probe fails before its reset.
  f.set32(0x10, 0);
  EXPECT_EQ(fake_pci_probe(f, &dev), error(ZENODEV, MC_DRIVER, SKELETON_MODULE, 1));
  EXPECT_EQ(system_heap.used_bytes, used);
  hw.unmap(&regs);
}
