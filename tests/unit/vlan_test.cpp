// VLAN devices: naming, tag insertion and removal, following the trunk's
// open and link state, destruction, and the "vcreate"/"vdestroy" commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/settings/settings_table.h"
#include "net/icmp.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/vlan.h"
#include "shell/command.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t trunk_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x05};
const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x09};

std::string text(int rc) { return error_message_text(rc); }

const int32_t VLAN_EINVAL = error(ZEINVAL, MC_NET, VLAN_MODULE);
const int32_t VLAN_ENOTTY = error(ZENOTTY, MC_NET, VLAN_MODULE);

// Tells whether the code was recorded at all, not how often. Slots with a zero count are passed
// over.
bool has_error(const net_device_statistics& stats, int rc) {
  for (const auto& slot : stats.errors)
    if (slot.count && slot.rc == rc) return true;
  return false;
}

// Builds what follows the 0x8100 type: the tag word, the inner type and the payload, big-endian. A
// tag word of 0x602a with type 0x0800 gives 60 2a 08 00. The outer type comes from the caller.
bytes tagged(uint16_t tci, uint16_t proto, const bytes& payload) {
  bytes t = {static_cast<uint8_t>(tci >> 8), static_cast<uint8_t>(tci),
             static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
  t.insert(t.end(), payload.begin(), payload.end());
  return t;
}

bytes echo_request(uint32_t from, uint32_t to) {
  bytes m = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'v', 'l', 'a', 'n'};
  // Computed while the checksum field is still zero and copied in as it stands, with no byte swap.
  uint16_t c = tcpip_checksum(m.data(), m.size());
  memcpy(&m[2], &c, 2);
  ipv4_fields f{from, to, 1};
  return ipv4_packet(f, m);
}

class Vlan : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  fake_nic* nic = nullptr;
  net_device* trunk;

  void SetUp() override {
    fake_time_reset();
    console_clear();
    nic = fake_nic_alloc(trunk_mac);
    // Frames complete inside the transmit call, so the tests can read the transmit counts right
    // after a send.
    nic->mode = completion_mode::in_transmit;
    trunk = nic->netdev;
    ASSERT_EQ(net_device_register(trunk), 0);
  }
  void TearDown() override {
    ipv4_reset_for_test();
    // Null when the test has already freed the trunk itself.
    if (nic) fake_nic_free(nic);
  }
  std::string run(const char* line, int* rc) {
    // Cleared first, so the text returned belongs to this command alone.
    console_clear();
    *rc = command_line_run(line);
    return console_output();
  }
  net_device* vlan(const char* name = "net0-42") { return net_device_find(name); }
  // Sends `payload` as an IPv4 frame from `netdev`.
  int send(net_device* netdev, size_t len) {
    // The 64 bytes reserved in front leave room for the 14-byte Ethernet header and the 4-byte
    // tag, which are pushed on later without copying the payload.
    io_buffer* iobuf = io_buffer_alloc(64 + len);
    io_buffer_reserve(iobuf, 64);
    memset(io_buffer_put(iobuf, len), 0xab, len);
    return net_transmit(iobuf, netdev, &ipv4_protocol, peer_mac, netdev->ll_addr);
  }
};

TEST_F(Vlan, VcreateNamesTheDeviceAndTagsWhatItSends) {
  int rc;
  EXPECT_EQ(run("vcreate -t 42 -p 3 net0", &rc), "");
  ASSERT_EQ(rc, 0);
  net_device* v = vlan();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(is_vlan_device(v));
  EXPECT_EQ(vlan_tag_of(v), 42u);
  // Zero stands for a device without a tag, but a VLAN device may also have tag 0, as created
  // below. Only is_vlan_device() tells the two apart.
  EXPECT_EQ(vlan_tag_of(trunk), 0u);
  EXPECT_EQ(memcmp(v->ll_addr, trunk_mac, 6), 0);
  EXPECT_EQ(v->dev, trunk->dev);
  EXPECT_TRUE(v->state & NETDEV_IRQ_UNSUPPORTED);  // the fake has no interrupt
  EXPECT_EQ(vlan_find(trunk, 42), v);

  ASSERT_EQ(net_device_open(trunk), 0);
  // Only the trunk was opened, and the VLAN device follows it.
  EXPECT_TRUE(net_device_is_open(v));
  nic->sent.clear();
  ASSERT_EQ(send(v, 10), 0);
  ASSERT_EQ(nic->sent.size(), 1u);
  bytes expect(peer_mac, peer_mac + 6);
  expect.insert(expect.end(), trunk_mac, trunk_mac + 6);
  // The priority fills the top three bits of the tag word and the tag the low twelve: 3 << 13 is
  // 0x6000, and with 42 (0x2a) that makes 0x602a.
  bytes tag = tagged(0x602a, 0x0800, bytes(10, 0xab));
  expect.push_back(0x81);
  expect.push_back(0x00);
  expect.insert(expect.end(), tag.begin(), tag.end());
  EXPECT_EQ(nic->sent[0], expect);
  // The trunk accounts for the frame.
  EXPECT_EQ(trunk->tx_stats.good, 1u);
  // The VLAN device counts nothing itself once the trunk has taken the frame, so one frame is not
  // counted twice.
  EXPECT_EQ(v->tx_stats.good + v->tx_stats.bad, 0u);

  // Again with another priority: the same device, the new priority.
  EXPECT_EQ(run("vcreate --tag 42 --priority 5 net0", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vlan(), v);
  nic->sent.clear();
  ASSERT_EQ(send(v, 10), 0);
  ASSERT_EQ(nic->sent.size(), 1u);
  // The tag word is at 14, after 12 bytes of addresses and the two-byte type. Priority 5 gives
  // 0xa000, and 0x2a is added.
  EXPECT_EQ(load_be16(&nic->sent[0][14]), 0xa02a);

  // The highest tag allowed, as 4095 is refused. Tag 0 is allowed too.
  EXPECT_EQ(run("vcreate -t 4094 net0", &rc), "");
  EXPECT_NE(vlan("net0-4094"), nullptr);
  EXPECT_EQ(run("vcreate -t 0 net0", &rc), "");
  EXPECT_NE(vlan("net0-0"), nullptr);
}

TEST_F(Vlan, CommandErrors) {
  int rc;
  // Given priority 3 so that the end of the test can show that the refused priority 8 left it
  // alone.
  ASSERT_EQ(vlan_create(trunk, 42, 3), 0);
  struct Case {
    const char* line;
    std::string output;
    int rc;
  } cases[] = {
      {"vcreate -t 4095 net0", "Could not create VLAN device: " + text(VLAN_EINVAL) + "\n",
       VLAN_EINVAL},
      {"vcreate -t 5 -p 8 net0", "Could not create VLAN device: " + text(VLAN_EINVAL) + "\n",
       VLAN_EINVAL},
      // Checked also when only the priority of an existing device would change.
      {"vcreate -t 42 -p 8 net0", "Could not create VLAN device: " + text(VLAN_EINVAL) + "\n",
       VLAN_EINVAL},
      {"vcreate -t 5 net0-42", "Could not create VLAN device: " + text(VLAN_ENOTTY) + "\n",
       VLAN_ENOTTY},
      {"vcreate -t 5 nosuch", "\"nosuch\": no such network device\n",
       error(ZENODEV, MC_CORE, 22)},
      {"vcreate -t x net0", "\"x\": invalid integer value\n", error(ZEINVAL, MC_CORE, 22, 1)},
      {"vdestroy net0", "Could not destroy VLAN device: " + text(VLAN_ENOTTY) + "\n", VLAN_ENOTTY},
      {"vdestroy nosuch", "\"nosuch\": no such network device\n", error(ZENODEV, MC_CORE, 22)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.line, &rc), c.output) << c.line;
    EXPECT_EQ(rc, c.rc) << c.line;
  }
  // A match at position 0 means that the output starts with this text, whatever help follows it.
  EXPECT_EQ(run("vcreate", &rc).rfind("Usage:\n\n  vcreate [-t|--tag <tag>] [-p|--priority "
                                      "<priority>] <trunk interface>\n", 0), 0u);
  EXPECT_EQ(run("vdestroy", &rc).rfind("Usage:\n\n  vdestroy <VLAN interface>\n", 0), 0u);
  // Nothing was created by the failures; the priority is still 3.
  int count = 0;
  list_for_each_entry(netdev, &net_devices, net_device, list) count++;
  // The trunk and net0-42.
  EXPECT_EQ(count, 2);
  ASSERT_EQ(net_device_open(trunk), 0);
  nic->sent.clear();
  ASSERT_EQ(send(vlan(), 4), 0);
  EXPECT_EQ(load_be16(&nic->sent.at(0)[14]), 0x602a);
}

TEST_F(Vlan, TaggedFramesReachTheirDeviceAndAnswersGoOutTagged) {
  ASSERT_EQ(vlan_create(trunk, 42, 3), 0);
  net_device* v = vlan();
  ASSERT_EQ(net_device_open(trunk), 0);
  uint32_t us = ip4(10, 0, 42, 5), peer = ip4(10, 0, 42, 9);
  // Stored in the VLAN device's own settings, so the address belongs to that device and not to the
  // trunk.
  ASSERT_EQ(setting_store(&v->settings.block, &ip_setting, &us, 4), 0);
  // The peer's hardware address is given in advance. Otherwise the first frame out would be an
  // address request and not the reply.
  ASSERT_EQ(neighbour_define(v, &ipv4_protocol, &peer, peer_mac), 0);
  nic->sent.clear();

  // The request comes in with priority 0. The reply must carry the device's own priority 3, not
  // the one received, so its tag word is 0x602a.
  nic->rx.push_back(eth_frame(trunk_mac, peer_mac, 0x8100,
                              tagged(0x002a, 0x0800, echo_request(peer, us))));
  net_poll();
  ASSERT_EQ(nic->sent.size(), 1u);
  const bytes& reply = nic->sent[0];
  EXPECT_EQ(load_be16(&reply[12]), 0x8100);
  EXPECT_EQ(load_be16(&reply[14]), 0x602a);
  EXPECT_EQ(load_be16(&reply[16]), 0x0800);
  // The IPv4 header starts at 18, after the Ethernet header and the tag, and is 20 bytes long.
  // Type 0 follows it.
  EXPECT_EQ(reply[18 + 20], 0);  // echo reply
  EXPECT_EQ(v->rx_stats.good, 1u);

  // A frame whose tag the hardware took off comes in through the offload
  // routine and is answered just the same.
  nic->sent.clear();
  io_buffer* iobuf = io_buffer_alloc(100);
  bytes frame = eth_frame(trunk_mac, peer_mac, 0x0800, echo_request(peer, us));
  memcpy(io_buffer_put(iobuf, frame.size()), frame.data(), frame.size());
  // The tag is passed beside the frame, which itself holds a plain 0x0800 header. The frame is
  // queued on the VLAN device and handled by the next poll.
  vlan_offload_receive(trunk, 42, iobuf);
  net_poll();
  ASSERT_EQ(nic->sent.size(), 1u);
  EXPECT_EQ(load_be16(&nic->sent[0][14]), 0x602a);
  EXPECT_EQ(nic->underruns, 0);

  // Frames nobody takes.
  nic->sent.clear();
  // No device has tag 7, which ends in ZEPIPE on the trunk.
  nic->rx.push_back(eth_frame(trunk_mac, peer_mac, 0x8100, tagged(0x0007, 0x0800, {1, 2, 3})));
  // Two bytes are too few for the tag word and inner type, so this one is ZEINVAL.
  nic->rx.push_back(eth_frame(trunk_mac, peer_mac, 0x8100, {0x00, 0x2a}));
  net_poll();
  EXPECT_TRUE(has_error(trunk->rx_stats, error(ZEPIPE, MC_NET, VLAN_MODULE)));
  EXPECT_TRUE(has_error(trunk->rx_stats, VLAN_EINVAL));
  EXPECT_TRUE(nic->sent.empty());

  iobuf = io_buffer_alloc(20);
  // Tag 9 has no device either, but this routine reports ZENODEV. The error goes to the trunk, as
  // there is no VLAN device to charge.
  vlan_offload_receive(trunk, 9, iobuf);
  EXPECT_TRUE(has_error(trunk->rx_stats, error(ZENODEV, MC_NET, VLAN_MODULE)));
  iobuf = io_buffer_alloc(20);
  uint32_t good = trunk->rx_stats.good;
  vlan_offload_receive(trunk, 0, iobuf);  // untagged: the trunk's own
  EXPECT_EQ(trunk->rx_stats.good, good + 1);
  // Throws away the empty buffer just queued, before a later poll could hand it to the stack.
  net_device_receive_flush(trunk);
  // Tag 42 does have a device, so the error is charged there and not to the trunk. No buffer is
  // needed to record it.
  vlan_offload_receive_error(trunk, 42, nullptr, error(ZEIO, MC_NET, 99));
  EXPECT_TRUE(has_error(v->rx_stats, error(ZEIO, MC_NET, 99)));
}

TEST_F(Vlan, FollowsTheTrunkOpenAndLinkState) {
  ASSERT_EQ(vlan_create(trunk, 42, 0), 0);
  ASSERT_EQ(vlan_create(trunk, 43, 0), 0);
  net_device* a = vlan("net0-42");
  net_device* b = vlan("net0-43");
  EXPECT_FALSE(net_device_is_open(a));
  // A new VLAN device takes over the trunk's link state at creation and does not wait for the next
  // change.
  EXPECT_EQ(a->link_rc, trunk->link_rc);

  // Opening one VLAN device opens the trunk and, through it, the others.
  ASSERT_EQ(net_device_open(a), 0);
  EXPECT_TRUE(net_device_is_open(trunk));
  EXPECT_TRUE(net_device_is_open(b));
  // The trunk's hardware is opened once, although three devices became open.
  EXPECT_EQ(nic->opens, 1);

  net_device_link_up(trunk);
  EXPECT_EQ(a->link_rc, 0);
  EXPECT_EQ(b->link_rc, 0);
  net_device_link_down(trunk);
  EXPECT_EQ(a->link_rc, NETDEV_LINK_DOWN);
  net_device_link_up(trunk);

  net_device_close(trunk);
  EXPECT_FALSE(net_device_is_open(a));
  EXPECT_FALSE(net_device_is_open(b));
  // The VLAN devices closed with the trunk, and opening it again brings them back.
  ASSERT_EQ(net_device_open(trunk), 0);
  EXPECT_TRUE(net_device_is_open(a));

  // Destroying one leaves the trunk and the other VLAN device as they were.
  int rc;
  EXPECT_EQ(run("vdestroy net0-42", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vlan("net0-42"), nullptr);
  EXPECT_TRUE(net_device_is_open(trunk));
  EXPECT_TRUE(net_device_is_open(b));
  // This is the explicit close above. Destroying net0-42 while it was open must not close the
  // trunk under net0-43.
  EXPECT_EQ(nic->closes, 1);

  // A VLAN device cannot carry VLANs itself.
  EXPECT_FALSE(vlan_can_be_trunk(b));
  EXPECT_EQ(vlan_create(b, 5, 0), VLAN_ENOTTY);

  // Unregistering the trunk destroys its VLAN devices.
  fake_nic_free(nic);
  // Stops TearDown() from freeing the same device a second time.
  nic = nullptr;
  EXPECT_TRUE(list_empty(&net_devices));
}

TEST_F(Vlan, FullSizedFramesFitTheTrunk) {
  // A trunk that takes 1514-byte frames leaves 1496 bytes for a tagged
  // frame's payload; one that takes 1518 leaves the full 1500. The frames
  // the trunk's receive ring holds bound the VLAN device's TCP windows too.
  trunk->rx_frames_held = 6;
  ASSERT_EQ(vlan_create(trunk, 42, 0), 0);
  net_device* v = vlan();
  // The largest frame less 14 bytes of Ethernet header and 4 of tag: 1514 - 18 = 1496, and for the
  // larger trunk below 1518 - 18 = 1500.
  EXPECT_EQ(v->mtu, 1496u);
  EXPECT_EQ(vlan_rx_frames_held(v), 6u);
  trunk->rx_frames_held = 9;  // learnt by the trunk's driver later
  // The trunk is asked at each call. A copy made at creation would still say 6.
  EXPECT_EQ(vlan_rx_frames_held(v), 9u);
  ASSERT_EQ(net_device_open(trunk), 0);
  nic->sent.clear();
  ASSERT_EQ(send(v, 1496), 0);
  ASSERT_EQ(nic->sent.size(), 1u);
  // A full payload with its tag comes to exactly the trunk's limit, 1496 + 18.
  EXPECT_EQ(nic->sent[0].size(), 1514u);

  const uint8_t mac2[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x06};
  fake_nic* big = fake_nic_alloc(mac2);
  // Set before the VLAN device is created, since its MTU is worked out from this limit.
  big->netdev->max_pkt_len = 1518;
  ASSERT_EQ(net_device_register(big->netdev), 0);
  ASSERT_EQ(vlan_create(big->netdev, 7, 0), 0);
  net_device* v7 = vlan_find(big->netdev, 7);
  ASSERT_NE(v7, nullptr);
  EXPECT_EQ(v7->mtu, 1500u);
  // Built from the trunk's actual name, so the test does not depend on the number the second
  // device was given.
  EXPECT_EQ(std::string(v7->name), std::string(big->netdev->name) + "-7");
  // TearDown() frees only the fixture's own device, so this one and its VLAN device have to go
  // here.
  fake_nic_free(big);
}

}  // namespace
