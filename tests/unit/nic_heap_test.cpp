// Heap taken by NICs whose receive rings come from the heap, with two of
// them open at once: full rings of full-length frames through the stack's
// own polling cost each device its ring and one poll's frames, far from
// the pool's end.
#include <gtest/gtest.h>

#include <memory>

#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/bus/pci.h"
#include "drivers/ethernet/pcnet32.h"
#include "net/netdevice.h"
#include "tests/host/fake_pcnet32.h"
#include "tests/host/host_timer.h"
#include "tests/host/pci_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

TEST(NicHeap, TwoPcnet32OpenWithFullRings) {
  fake_time_reset();
  net_device_reset_for_test();
  fake_pci_bus pci;
  fake_bus hw;
  io_buffer* one = io_buffer_alloc(PCNET32_RX_BUF_LEN);
  uint64_t buffer_cost = system_heap.used_bytes;
  io_buffer_free(one);
  buffer_cost -= system_heap.used_bytes;

  uint64_t before = system_heap.used_bytes;
  system_heap.max_used_bytes = before;
  std::unique_ptr<fake_pcnet32> dev[2];
  pci_device pcidev[2] = {};
  net_device* netdev[2];
  for (int i = 0; i < 2; i++) {
    fake_pcnet32::options o;
    o.io_base = static_cast<uint16_t>(0xc100 + 0x40 * i);
    o.slot = static_cast<uint8_t>(6 + i);
    dev[i] = std::make_unique<fake_pcnet32>(pci, hw, o);
    dev[i]->prom[5] = dev[i]->csr_mac[5] = static_cast<uint8_t>(0x10 + i);
    ASSERT_EQ(fake_pci_probe(*dev[i]->fn, &pcidev[i]), 0);
    netdev[i] = static_cast<net_device*>(pci_get_drvdata(&pcidev[i]));
    ASSERT_EQ(net_device_open(netdev[i]), 0);
  }
  // Rounds of a full ring on each, taken as the "net_step" process takes
  // them: each device polled, then its frames handed up and freed.
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 2; i++)
      for (unsigned int n = 0; n < PCNET32_NUM_RX; n++) ASSERT_TRUE(dev[i]->deliver(frame(1514, 0x40)));
    for (unsigned int n = 0; n < 2 * PCNET32_NUM_RX / PCNET32_RX_BUDGET; n++) net_poll();
    for (int i = 0; i < 2; i++) EXPECT_TRUE(dev[i]->deliver(frame(1514, 0x41))) << "ring drained";
    for (unsigned int n = 0; n < 2; n++) net_poll();
  }
  for (int i = 0; i < 2; i++) EXPECT_EQ(netdev[i]->rx_stats.good, 99u);

  // Each device within 72 KiB: its ring of 32 buffers, the 8 frames of a
  // poll waiting for the stack, the descriptor rings and the device record
  // (a poll that took the whole ring held 64 buffers, 104 KiB).
  EXPECT_GE(72 * 1024, (PCNET32_NUM_RX + PCNET32_RX_BUDGET) * buffer_cost + 2048);
  EXPECT_LE(system_heap.max_used_bytes - before, 2 * 72 * 1024u);
  EXPECT_LT(system_heap.max_used_bytes, HEAP_POOL_SIZE / 2);

  for (int i = 0; i < 2; i++) pci_remove(&pcidev[i]);
  net_device_reset_for_test();
  EXPECT_EQ(system_heap.used_bytes, before);
}

}  // namespace
