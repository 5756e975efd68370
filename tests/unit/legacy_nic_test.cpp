// Legacy NIC wrapper: an old-style driver model probed on a bus device and
// driven through the net-device operations (open, poll, transmit, irq),
// the optional open and close hooks, the single-device rule, probe and
// register failures, and remove.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/iobuf.h"
#include "drivers/bus/legacy.h"
#include "net/ethernet.h"
#include "tests/host/host_console.h"

using namespace zuvo;

namespace {

// The old driver's view of its adapter.
struct fake_old_card {
  device_node dev{};
  void* drvdata = nullptr;
  bool present = true;
  std::deque<std::vector<uint8_t>> rx;
  struct sent {
    std::vector<uint8_t> dest;
    unsigned int type;
    std::vector<uint8_t> payload;
  };
  std::vector<sent> tx;
  std::vector<int> irqs;
  int disables = 0;
  int polls = 0;
};
fake_old_card* card = nullptr;
bool lie_about_length = false;

int old_poll(legacy_nic* nic, int retrieve) {
  card->polls++;
  if (card->rx.empty()) return 0;
  if (!retrieve) return 1;
  auto frame = card->rx.front();
  card->rx.pop_front();
  memcpy(nic->packet, frame.data(), frame.size());
  nic->packetlen = lie_about_length ? 4000 : static_cast<uint32_t>(frame.size());
  return 1;
}
void old_transmit(legacy_nic*, const char* dest, unsigned int type, unsigned int size,
                  const char* packet) {
  card->tx.push_back({std::vector<uint8_t>(dest, dest + 6), type,
                      std::vector<uint8_t>(packet, packet + size)});
}
void old_irq(legacy_nic*, legacy_irq_action action) { card->irqs.push_back(action); }
legacy_nic_operations old_ops = {legacy_nic_connect_dummy, old_poll, old_transmit, old_irq};

int old_probe(legacy_nic* nic, void* hw) {
  auto* c = static_cast<fake_old_card*>(hw);
  if (!c->present) return 0;
  static const uint8_t mac[6] = {0x00, 0x60, 0x08, 0x12, 0x34, 0x56};
  memcpy(nic->node_addr, mac, 6);
  nic->nic_op = &old_ops;
  nic->ioaddr = 0x300;
  EXPECT_EQ(nic->irqno, 10);  // from the bus device's description
  nic->irqno = 11;
  return 1;
}
void old_disable(legacy_nic*, void* hw) { static_cast<fake_old_card*>(hw)->disables++; }
void set_drvdata(void* hw, void* priv) { static_cast<fake_old_card*>(hw)->drvdata = priv; }
void* get_drvdata(void* hw) { return static_cast<fake_old_card*>(hw)->drvdata; }

class LegacyNic : public ::testing::Test {
 protected:
  fake_old_card a, b;
  void SetUp() override {
    net_device_reset_for_test();
    legacy_nic_in_use = 0;
    zuvo_test::console_clear();
    a.dev.desc.irq = 10;
    b.dev.desc.irq = 10;
    card = &a;
  }
  int probe(fake_old_card& c) {
    card = &c;
    return legacy_nic_probe(&c, set_drvdata, &c.dev, old_probe, old_disable);
  }
  void remove(fake_old_card& c) { legacy_nic_remove(&c, get_drvdata, old_disable); }
  net_device* netdev(fake_old_card& c) { return static_cast<net_device*>(c.drvdata); }
};

TEST_F(LegacyNic, ProbeRegistersAnEthernetDevice) {
  ASSERT_EQ(probe(a), 0);
  net_device* nd = netdev(a);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->dev, &a.dev);
  EXPECT_EQ(nd->priv, &legacy_nic_record);
  EXPECT_EQ(memcmp(nd->hw_addr, "\x00\x60\x08\x12\x34\x56", 6), 0);
  EXPECT_EQ(a.dev.desc.irq, 11u);  // written back after probe
  EXPECT_EQ(nd->link_rc, 0);
  EXPECT_NE(zuvo_test::console_output().find("WARNING: Using legacy NIC wrapper on 00:60:08:12:34:56\n"),
            std::string::npos);
  EXPECT_EQ(legacy_nic_in_use, 1);
  EXPECT_EQ(net_device_open(nd), 0);
  remove(a);
}

TEST_F(LegacyNic, TransmitPadsAndSplitsTheHeader) {
  ASSERT_EQ(probe(a), 0);
  net_device* nd = netdev(a);
  ASSERT_EQ(net_device_open(nd), 0);
  // A 42-byte ARP request: reaches the old transmit as 46 bytes, zero-padded.
  io_buffer* iob = io_buffer_alloc(64);
  ASSERT_NE(iob, nullptr);
  uint8_t* f = static_cast<uint8_t*>(io_buffer_put(iob, 42));
  memset(f, 0xff, 6);
  memcpy(f + 6, nd->hw_addr, 6);
  f[12] = 0x08, f[13] = 0x06;
  for (int i = 14; i < 42; i++) f[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(net_device_transmit(nd, iob), 0);
  ASSERT_EQ(a.tx.size(), 1u);
  EXPECT_EQ(a.tx[0].dest, std::vector<uint8_t>(6, 0xff));
  EXPECT_EQ(a.tx[0].type, 0x0806u);
  ASSERT_EQ(a.tx[0].payload.size(), 46u);
  EXPECT_EQ(a.tx[0].payload[0], 14);
  EXPECT_EQ(a.tx[0].payload[27], 41);
  for (int i = 28; i < 46; i++) EXPECT_EQ(a.tx[0].payload[i], 0) << i;
  EXPECT_TRUE(list_empty(&nd->tx_queue));
  EXPECT_EQ(nd->tx_stats.good, 1u);
  remove(a);
}

TEST_F(LegacyNic, PollHandsFramesUpAndIrqMapsActions) {
  ASSERT_EQ(probe(a), 0);
  net_device* nd = netdev(a);
  ASSERT_EQ(net_device_open(nd), 0);
  // Nothing waiting: the buffer is freed and nothing is handed up.
  net_device_poll(nd);
  EXPECT_EQ(a.polls, 1);
  EXPECT_EQ(net_device_receive_dequeue(nd), nullptr);
  std::vector<uint8_t> frame(60, 0xab);
  a.rx.push_back(frame);
  net_device_poll(nd);
  io_buffer* got = net_device_receive_dequeue(nd);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(got->data, got->tail), frame);
  io_buffer_free(got);
  // A length beyond the buffer is dropped as an error, not appended.
  lie_about_length = true;
  a.rx.push_back(frame);
  net_device_poll(nd);
  lie_about_length = false;
  EXPECT_EQ(net_device_receive_dequeue(nd), nullptr);
  EXPECT_EQ(nd->rx_stats.bad, 1u);
  net_device_irq(nd, 1);
  net_device_irq(nd, 0);
  EXPECT_EQ(a.irqs, (std::vector<int>{LEGACY_IRQ_ENABLE, LEGACY_IRQ_DISABLE}));
  remove(a);
}

TEST_F(LegacyNic, OnlyOneDeviceAndFailuresLeaveNothing) {
  // Probe failure: ENODEV, nothing registered, flag clear.
  a.present = false;
  EXPECT_EQ(probe(a), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
  EXPECT_EQ(legacy_nic_in_use, 0);
  EXPECT_EQ(net_device_find("net0"), nullptr);
  a.present = true;
  ASSERT_EQ(probe(a), 0);
  zuvo_test::console_clear();
  EXPECT_EQ(probe(b), error(ZEBUSY, MC_DRIVER, LEGACY_MODULE, 1));
  EXPECT_EQ(b.drvdata, nullptr);
  EXPECT_EQ(zuvo_test::console_output(), "");
  // After remove a new adapter can be wrapped.
  remove(a);
  EXPECT_EQ(a.disables, 1);
  EXPECT_EQ(legacy_nic_in_use, 0);
  ASSERT_EQ(probe(b), 0);
  remove(b);
}

// A driver that offers the optional open and close hooks has them run as
// the net device opens and closes, a removal of an open device included
// (before the disable); the drivers without them are the tests above.
std::vector<std::string> hook_calls;
void hooked_open(legacy_nic*) { hook_calls.push_back("open"); }
void hooked_close(legacy_nic*) { hook_calls.push_back("close"); }
legacy_nic_operations hooked_ops = {legacy_nic_connect_dummy, old_poll, old_transmit, old_irq,
                                    hooked_open, hooked_close};
int hooked_probe(legacy_nic* nic, void* hw) {
  if (!old_probe(nic, hw)) return 0;
  nic->nic_op = &hooked_ops;
  return 1;
}
void hooked_disable(legacy_nic*, void*) { hook_calls.push_back("disable"); }

TEST_F(LegacyNic, OpenAndCloseHooksWhenTheDriverHasThem) {
  hook_calls.clear();
  ASSERT_EQ(legacy_nic_probe(&a, set_drvdata, &a.dev, hooked_probe, hooked_disable), 0);
  net_device* nd = netdev(a);
  EXPECT_TRUE(hook_calls.empty()) << "registered closed";
  ASSERT_EQ(net_device_open(nd), 0);
  net_device_close(nd);
  ASSERT_EQ(net_device_open(nd), 0);
  legacy_nic_remove(&a, get_drvdata, hooked_disable);
  EXPECT_EQ(hook_calls, (std::vector<std::string>{"open", "close", "open", "close", "disable"}));
}

}  // namespace
