// Broadcom bnxt driver against a controller whose firmware answers the
// command channel: bring-up, open, close and removal as command tables for
// physical and virtual functions of both chip generations, short requests,
// firmware error statuses and a firmware that never answers, the resources
// freed by their records after a failed open, frames through the rings and
// the completion ring's phase, the boot VLAN on both paths, received frames
// rejected for their errors, source or VLAN, PHY set-up from the NVM
// options, and link events. Ends with the proof against real servers.
#include "drivers/ethernet/bnxt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"
#include "core/errors.h"
#include "net/ethernet.h"
#include "tests/host/fake_bnxt.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int bnxt_error(uint32_t base) { return error(base, MC_DRIVER, BNXT_MODULE); }


bytes tagged(bytes f, uint16_t tci) {
  uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(tci >> 8), static_cast<uint8_t>(tci)};
  f.insert(f.begin() + 12, tag, tag + 4);
  return f;
}

// A frame from a peer on the wire to the station.
bytes from_peer(size_t len, uint8_t tag) {
  bytes f = frame(len, tag);
  for (int i = 6; i < 12; i++) f[i] = static_cast<uint8_t>(0x50 + i);
  return f;
}

class Bnxt : public pci_nic_test<fake_bnxt> {
 protected:
  bnxt_nic* n() { return priv<bnxt_nic>(); }
  fake_bnxt& up(uint16_t device = 0x16d7, bool p5 = false) {
    auto& d = make(device, p5);
    EXPECT_EQ(probe(), 0);
    EXPECT_NE(netdev, nullptr);
    if (netdev) open();
    return d;
  }
};

TEST_F(Bnxt, IdsAndVirtualFunctions) {
  size_t vfs = 0;
  for (uint16_t dev : {0x16c0, 0x16c1, 0x16dc, 0xd802, 0x1750, 0x1809}) {
    SCOPED_TRACE(dev);
    auto& d = make(dev, dev >= 0x1750 && dev < 0x1810);
    ASSERT_EQ(probe(), 0);
    ASSERT_NE(netdev, nullptr);
    char name[16];
    snprintf(name, sizeof(name), "14e4-%04X", dev);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
    EXPECT_EQ(n()->vf, d.vf);
    vfs += n()->vf;
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  }
  EXPECT_EQ(vfs, 3u);
}

TEST_F(Bnxt, BringUpOpenCloseRemove) {
  auto& d = make();
  d.nvm[0x166] = 1;
  d.nvm[0x165] = 0;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(d.commands, (std::vector<uint16_t>{0x0000, 0x0011, 0x001d, 0x0015, 0x0190, 0x0016,
                                               0xfff1, 0xfff1, 0x0021, 0x0017, 0x0027}));
  EXPECT_TRUE(d.registered);
  EXPECT_EQ(d.last_req[0x0011][22], 1);
  EXPECT_EQ(load_le32(d.last_req[0x0017].data() + 24), 0x80138u);
  EXPECT_EQ(load_le16(d.last_req[0x0017].data() + 36), 1u);
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(n()->pci_command & 0x400, 0x400);
  d.commands.clear();
  open();
  EXPECT_EQ(d.commands, (std::vector<uint16_t>{0x00b0, 0x0050, 0x0050, 0x0050, 0x0060, 0x0040,
                                               0x0017, 0x0042, 0x0090, 0x0027, 0x0093}));
  EXPECT_EQ(d.live(), 7u);  // three rings, a context, a group, a virtual NIC, a filter
  EXPECT_EQ(d.rx_mask, 0xeu);
  EXPECT_TRUE(d.strip_vlan);
  EXPECT_EQ(load_le16(d.last_req[0x0050].data() + 46), n()->cq_id);
  EXPECT_EQ(load_le32(d.last_req[0x0050].data() + 64), 0u) << "receive ring: no context";
  EXPECT_EQ(n()->rx_posted, 8u);
  EXPECT_TRUE(net_device_link_ok(netdev));
  net_device_close(netdev);
  EXPECT_EQ(d.live(), 0u);
  EXPECT_EQ(d.rx_mask, 0u);
  EXPECT_EQ(n()->records, BNXT_HAS_DRIVER);
  open();
  EXPECT_EQ(d.live(), 7u);
  remove();
  EXPECT_EQ(d.live(), 0u);
  EXPECT_FALSE(d.registered);
}

TEST_F(Bnxt, NewerGenerationAndShortRequests) {
  auto& d = make(uint16_t{0x1750}, true);
  uint64_t start = fake_time_microseconds();
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(n()->p5);
  EXPECT_EQ(d.short_requests, 1) << "the 256-byte command";
  EXPECT_EQ(d.last_req[0x0193].size(), 0x100u);
  EXPECT_GE(fake_time_microseconds() - start, 100'000u);
  EXPECT_EQ(load_le32(d.last_req[0x0017].data() + 24), 0x80138u | 0x220080u);
  open();
  EXPECT_EQ(d.ring_grps.size(), 0u);
  EXPECT_EQ(d.live(), 7u);  // four rings, a context, a virtual NIC, a filter
  EXPECT_EQ(load_le32(d.last_req[0x0042].data() + 20), 0x70u);
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(from_peer(64 + i, static_cast<uint8_t>(i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{from_peer(64 + i, static_cast<uint8_t>(i))});
  }
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  net_device_close(netdev);
  EXPECT_EQ(d.live(), 0u);
}

TEST_F(Bnxt, VirtualFunction) {
  auto& d = make(uint16_t{0x16c1});
  d.vf_boot_vlan = 12;
  ASSERT_EQ(probe(), 0);
  for (uint16_t skipped : {0x0015, 0x0021, 0x0017, 0xfff1, 0x0020})
    EXPECT_EQ(d.last_req.count(skipped), 0u) << std::hex << skipped;
  EXPECT_EQ(d.last_req[0x0011][22], 0);
  EXPECT_EQ(n()->boot_vlan, 12u);
  open();
  EXPECT_EQ(load_le16(d.last_req[0x000f].data() + 22), 12u);
  EXPECT_EQ(load_le16(d.last_req[0x000f].data() + 24), n()->cq_id);
  EXPECT_EQ(load_le32(d.last_req[0x0090].data() + 16), 9u);
  ASSERT_EQ(send(frame(60, 1)), 0);
  EXPECT_EQ(d.sent.back(), tagged(frame(60, 1), 12));
}

TEST_F(Bnxt, CarriesFramesRoundTheRings) {
  auto& d = up();
  for (int i = 0; i < 70; i++) {  // the completion ring wraps more than once
    ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(from_peer(64 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{from_peer(64 + i, static_cast<uint8_t>(0x80 + i))});
  }
  EXPECT_EQ(netdev->tx_stats.good, 70u);
  EXPECT_EQ(d.cq_pending(), 0u);
  ASSERT_EQ(send(frame(42, 0x33)), 0);
  bytes padded = frame(42, 0x33);
  padded.resize(60, 0);
  EXPECT_EQ(d.sent.back(), padded);
  ASSERT_EQ(send(frame(1514, 0x34)), 0);
  EXPECT_EQ(d.sent.back(), frame(1514, 0x34));
  bytes other = from_peer(80, 1);
  other[0] = 0x02;  // to another station: the filter holds it back
  ASSERT_TRUE(d.deliver(other));
  EXPECT_EQ(d.filtered, 1);
}

// A transmit completion naming a slot past the ring is ignored; the
// frames after it complete as usual.
TEST_F(Bnxt, TransmitCompletionOutOfRange) {
  auto& d = up();
  d.tx_opaque = 20;
  ASSERT_EQ(send(frame(60, 1)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 0u);
  EXPECT_EQ(d.cq_pending(), 0u) << "the entry is consumed";
  d.tx_opaque = -1;
  ASSERT_EQ(send(frame(60, 2)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(Bnxt, FifteenInFlight) {
  auto& d = up();
  d.tx_hold = true;
  for (int i = 0; i < 15; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 15)), bnxt_error(ZENOBUFS));
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 15u);
  ASSERT_EQ(send(frame(60, 16)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 16));
}

// Every firmware failure during bring-up leaves no device, and a driver
// that was registered is unregistered.
TEST_F(Bnxt, BringUpFailures) {
  struct {
    const char* what;
    uint16_t command;
    int fault;  // 0 error status, 1 silent, 2 never valid, 3 response length past the buffer
    bool registers;
  } cases[] = {{"version error", 0x0000, 0, false},
               {"version never answered", 0x0000, 1, false},
               {"valid byte never set", 0x0000, 2, false},
               {"response length past the buffer", 0x0000, 3, false},
               {"reset error", 0x0011, 0, false},
               {"capabilities error", 0x0015, 0, true},
               {"configuration query never answered", 0x0016, 1, true},
               {"NVM read error", 0xfff1, 0, true},
               {"PHY query error", 0x0027, 0, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    switch (c.fault) {
      case 0: d.fail[c.command] = 3; break;
      case 1: d.silent.insert(c.command); break;
      case 2: d.never_valid = true; break;
      case 3: d.resp_len = 2000; break;
    }
    uint64_t start = fake_time_microseconds();
    EXPECT_EQ(probe(), 0);
    EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
    EXPECT_EQ(net_device_find("net0"), nullptr);
    EXPECT_FALSE(d.registered);
    EXPECT_EQ(d.last_req.count(0x001a), c.registers ? 1u : 0u);
    EXPECT_LT(fake_time_microseconds() - start, 200'000'000u) << "bounded";
    netdev = nullptr;
    remove();  // nothing to do for a device without driver data
  }
  // A failed resource query is tolerated: the resources go unconfigured.
  auto& d = make();
  d.fail[0x0190] = 3;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(load_le32(d.last_req[0x0017].data() + 24), 0u);
  EXPECT_EQ(load_le16(d.last_req[0x0017].data() + 36), 0u);
}

TEST_F(Bnxt, AFirmwareThatNeverAnswersTimesOut) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  d.silent.insert(0x0027);
  uint64_t start = fake_time_microseconds();
  bnxt_cmd_header(n(), n()->req, 0x0027, 0x18);
  EXPECT_EQ(bnxt_cmd_send(n(), 500, 0x18), 0xffff);
  EXPECT_EQ(n()->last_error, 0xffff);
  EXPECT_GE(fake_time_microseconds() - start, 500'000u);
  EXPECT_LT(fake_time_microseconds() - start, 600'000u);
  // A stale response of an earlier request does not count as this one's.
  d.silent.clear();
  d.fail[0x0027] = 7;
  bnxt_cmd_header(n(), n()->req, 0x0027, 0x18);
  EXPECT_EQ(bnxt_cmd_send(n(), 500, 0x18), 7);
}

TEST_F(Bnxt, CloseAfterAFailedOpenFreesWhatWasRecorded) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  d.fail[0x0060] = 4;
  EXPECT_EQ(net_device_open(netdev), bnxt_error(ZEIO));
  EXPECT_EQ(d.live(), 4u);
  d.commands.clear();
  net_device_close(netdev);  // not open: the driver's close as after a failure
  bnxt_run_steps(bnxt_close_steps, n());
  EXPECT_EQ(d.commands, (std::vector<uint16_t>{0x0051, 0x0051, 0x00b1, 0x0051}));
  EXPECT_EQ(d.live(), 0u);
  EXPECT_EQ(n()->records, BNXT_HAS_DRIVER);
  // A failed free ends the run and keeps its record.
  d.fail.clear();
  open();
  d.fail[0x0041] = 4;
  net_device_close(netdev);
  EXPECT_TRUE(n()->records & BNXT_HAS_VNIC);
  EXPECT_FALSE(n()->records & BNXT_HAS_L2_FILTER);
  EXPECT_TRUE(n()->records & BNXT_HAS_CQ);
}

TEST_F(Bnxt, BootVlan) {
  auto& d = make();
  d.nvm[0x166] = 1;
  d.nvm[0x165] = 5;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(n()->boot_vlan, 5u);
  open();
  ASSERT_EQ(send(frame(60, 1)), 0);
  EXPECT_EQ(d.sent.back(), tagged(frame(60, 1), 5));
  // Untagged from the wire is not wanted; VLAN 5 is, with its tag put back;
  // VLAN 7 is not.
  ASSERT_TRUE(d.deliver(from_peer(70, 2)));
  ASSERT_TRUE(d.deliver(tagged(from_peer(70, 3), 5)));
  ASSERT_TRUE(d.deliver(tagged(from_peer(70, 4), 7)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{tagged(from_peer(70, 3), 5)});
  EXPECT_EQ(n()->rx_drop_vlan, 2u);
  // A frame of the stack's own VLAN goes out as it is, and then only that
  // VLAN is taken in.
  ASSERT_EQ(send(tagged(frame(60, 5), 0x0064)), 0);
  EXPECT_EQ(d.sent.back(), tagged(frame(60, 5), 0x0064));
  ASSERT_TRUE(d.deliver(tagged(from_peer(70, 6), 5)));
  ASSERT_TRUE(d.deliver(tagged(from_peer(70, 7), 0x64)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{tagged(from_peer(70, 7), 0x64)});
  // Without a boot VLAN: untagged and any tag pass.
  auto& e = up();
  ASSERT_TRUE(e.deliver(tagged(from_peer(70, 8), 9)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{tagged(from_peer(70, 8), 9)});
}

TEST_F(Bnxt, BadFramesAreDroppedAndTheirSlotsRefilled) {
  struct {
    const char* what;
    fake_bnxt::rx_opts o;
    bool own_source;
  } cases[] = {{"error bits", {-1, -1, 0x0002}, false},
               {"length past the buffer", {1537, -1, 0}, false},
               {"length below a header", {13, -1, 0}, false},
               {"the station's own source address", {}, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    bytes bad = from_peer(100, 0x55);
    if (c.own_source) std::memcpy(bad.data() + 6, d.mac, 6);
    expect_bad_frames_recycled(
        20, [&] { return d.deliver(bad, c.o); }, from_peer(1514, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(errors_of(netdev->rx_stats, bnxt_error(ZEINVAL)), 20u);
    EXPECT_EQ(n()->rx_posted, 8u);
  }
  // A completion naming a slot that holds nothing is counted and ignored.
  auto& d = up();
  fake_bnxt::rx_opts o;
  o.slot = 9;
  ASSERT_TRUE(d.deliver(from_peer(80, 1), o));
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(n()->rx_drop_error, 1u);
}

TEST_F(Bnxt, PhySetupFromNvmOptions) {
  struct {
    uint32_t option;
    uint32_t flags;
    uint16_t speed;
  } cases[] = {{0, 1, 0}, {1, 5, 10}, {4, 5, 400}, {7, 5, 2000}, {9, 1, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto& d = make();
    d.link_up = false;
    d.nvm[0xcb] = c.option;
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(d.last_req.count(0x0020), 1u);
    const uint8_t* r = d.last_req[0x0020].data();
    EXPECT_EQ(load_le32(r + 16), c.flags);
    EXPECT_EQ(load_le16(r + 24), d.port_id);
    EXPECT_EQ(load_le16(r + 26), c.speed);
    if (c.flags == 1) {
      EXPECT_EQ(load_le32(r + 20), 0x17u);
      EXPECT_EQ(load_le16(r + 34), d.speeds);
    }
  }
  // A shared port is left as it is.
  auto& d = make();
  d.link_up = false;
  d.shared_port = true;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(d.last_req.count(0x0020), 0u);
}

TEST_F(Bnxt, LinkWaitAndEvents) {
  auto& d = make();
  d.link_up = false;
  ASSERT_EQ(probe(), 0);
  uint64_t start = fake_time_microseconds();
  open();
  EXPECT_GE(fake_time_microseconds() - start, 1'000'000u) << "ten rounds of 100 ms";
  EXPECT_FALSE(net_device_link_ok(netdev));
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
}

class PeerFakeNicBnxt : public tap_nic_test<fake_bnxt> {
 protected:
  fake_bnxt& make_device() override { return make(uint16_t{0x16d7}, false); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicBnxt, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
