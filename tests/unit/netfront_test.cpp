// The Xen network frontend over the fake hypervisor and its netback
// (tests/host/fake_xen, fake_netback), and its proof against real peers.
#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"
#include "core/malloc.h"
#include "drivers/bus/xenbus.h"
#include "drivers/bus/xengrant.h"
#include "drivers/ethernet/netfront.h"
#include "tests/host/fake_netback.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr int32_t nf_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, NETFRONT_MODULE, disc);
}

bool recorded(const net_device_statistics& stats, int rc) {
  for (const auto& slot : stats.errors)
    if (slot.count && slot.rc == rc) return true;
  return false;
}

class Netfront : public pci_nic_test<fake_xen_vif> {
 protected:
  fake_xen& xen() { return dev->xen; }
  fake_netback& vif() { return dev->vif; }
  netfront_nic* nic() { return priv<netfront_nic>(); }
  std::string front(const char* key) {
    auto it = xen().store.find(vif().front + "/" + key);
    return it == xen().store.end() ? "(none)" : it->second;
  }
  // Grant entries that let another domain in.
  int grants_permitting() {
    int n = 0;
    for (uint32_t ref = 0; ref < xen().grant_entries(); ref++)
      if (load_le16(xen().grant_entry(ref)) & XENGRANT_TYPE_MASK) n++;
    return n;
  }
  // The keys an open frontend announces, none of which outlive it.
  void expect_announcements_gone() {
    for (const char* key : {"tx-ring-ref", "rx-ring-ref", "event-channel", "request-rx-copy",
                            "feature-sg", "feature-no-csum-offload", "feature-rx-notify"})
      EXPECT_EQ(front(key), "(none)") << key;
    EXPECT_TRUE(xen().channels.empty());
    EXPECT_EQ(grants_permitting(), 0);
    EXPECT_TRUE(xen().mapped.empty());
  }
  void up() {
    make();
    ASSERT_EQ(probe(), 0);
    ASSERT_NE(netdev, nullptr);
    open();
  }
};

TEST_F(Netfront, ProbeReadsTheAddressAndLeavesTheBackendWaiting) {
  make();
  ASSERT_EQ(probe(), 0);
  ASSERT_NE(netdev, nullptr);
  const uint8_t mac[6] = {0x00, 0x16, 0x3e, 0x5a, 0x17, 0x01};
  EXPECT_EQ(memcmp(netdev->hw_addr, mac, 6), 0);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(front("state"), "1");
  EXPECT_EQ(vif().state(), XENBUS_STATE_INIT_WAIT);
  // Fifty references reserved, none giving access yet.
  int reserved = 0;
  for (uint32_t ref = 0; ref < xen().grant_entries(); ref++)
    if (load_le16(xen().grant_entry(ref) + 2) == XEN_DOMID_SELF) reserved++;
  EXPECT_EQ(reserved, 50);
  expect_announcements_gone();
}

TEST_F(Netfront, OpenConnectsTheBackendAndFramesCrossBothWays) {
  up();
  EXPECT_TRUE(vif().connected);
  EXPECT_EQ(vif().state(), XENBUS_STATE_CONNECTED);
  EXPECT_EQ(front("state"), "4");
  EXPECT_EQ(front("tx-ring-ref"), std::to_string(nic()->refs[NETFRONT_REF_TX_RING]));
  EXPECT_EQ(front("rx-ring-ref"), std::to_string(nic()->refs[NETFRONT_REF_RX_RING]));
  EXPECT_EQ(front("event-channel"), std::to_string(nic()->port));
  EXPECT_EQ(front("request-rx-copy"), "1");
  EXPECT_EQ(front("feature-rx-notify"), "1");
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(vif().rx_posted(), NETFRONT_RX_FILL);

  for (uint8_t tag = 1; tag <= 3; tag++) ASSERT_EQ(send(frame(60 + tag, tag)), 0);
  EXPECT_EQ(dev->sent, (std::vector<bytes>{frame(61, 1), frame(62, 2), frame(63, 3)}));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 3u);

  ASSERT_TRUE(dev->deliver(frame(1514, 0x22)));
  ASSERT_TRUE(dev->deliver(frame(64, 0x23)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), (std::vector<bytes>{frame(1514, 0x22), frame(64, 0x23)}));
  EXPECT_EQ(vif().rx_posted(), NETFRONT_RX_FILL);
  EXPECT_TRUE(xen().faults.empty()) << xen().faults.front();
}

TEST_F(Netfront, AFrameAcrossAPageBoundaryTakesTwoSlots) {
  up();
  io_buffer* iobuf = io_buffer_alloc(8192);
  io_buffer_reserve(iobuf, 0xf00);
  bytes f = frame(1514, 0x5a);
  for (size_t i = 6; i < f.size(); i++) f[i] = static_cast<uint8_t>(i);
  memcpy(io_buffer_put(iobuf, f.size()), f.data(), f.size());
  ASSERT_EQ(net_device_transmit(netdev, iobuf), 0);
  using req = std::pair<uint16_t, uint16_t>;
  EXPECT_EQ(vif().tx_requests, (std::vector<req>{{0xf00, 1514}, {0, 1258}}));
  EXPECT_EQ(dev->sent.back(), f);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  EXPECT_EQ(nic()->tx.busy, 0u);
}

TEST_F(Netfront, AFrameAnsweredLastFragmentFirstKeepsNoGrantOnItsPages) {
  up();
  vif().tx_hold = true;
  io_buffer* iobuf = io_buffer_alloc(8192);
  io_buffer_reserve(iobuf, 0xf00);
  memset(io_buffer_put(iobuf, 1514), 0x5a, 1514);
  ASSERT_EQ(net_device_transmit(netdev, iobuf), 0);
  // A fresh ring hands out slots 0 and 1 to the two fragments.
  const uint16_t first = 0, last = 1;
  ASSERT_EQ(nic()->tx.busy, 3u);
  ASSERT_EQ(nic()->tx_frames[first], iobuf);
  int before = grants_permitting();
  vif().push_tx_response(last, 0);
  net_device_poll(netdev);
  // The frame is complete and freed: neither of its pages is granted any more.
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  EXPECT_EQ(nic()->tx.busy, 0u);
  EXPECT_EQ(grants_permitting(), before - 2);
  EXPECT_EQ(load_le16(xen().grant_entry(nic()->tx.refs[first])) & XENGRANT_TYPE_MASK, 0);
  // The first fragment's late answer names a slot no longer outstanding.
  vif().push_tx_response(first, 0);
  net_device_poll(netdev);
  EXPECT_TRUE(recorded(netdev->tx_stats, nf_err(ZEPROTO, 1)));
}

TEST_F(Netfront, TransmitRefusesFramesWithoutFreeSlots) {
  up();
  vif().tx_hold = true;
  int notified = xen().sends[nic()->port];
  for (int i = 0; i < 15; i++) ASSERT_EQ(send(frame(60, 1)), 0);
  // One slot left: a frame across a page boundary does not fit, a small one does.
  io_buffer* two = io_buffer_alloc(8192);
  io_buffer_reserve(two, 0xff0);
  memset(io_buffer_put(two, 100), 0x7, 100);
  EXPECT_EQ(net_device_transmit(netdev, two), nf_err(ZENOBUFS, 1));
  ASSERT_EQ(send(frame(60, 2)), 0);
  EXPECT_EQ(send(frame(60, 3)), nf_err(ZENOBUFS, 1));
  // The backend told the frontend to notify only for the first request.
  EXPECT_EQ(xen().sends[nic()->port] - notified, 1);
  vif().tx_hold = false;
  vif().process_tx();
  net_device_poll(netdev);
  EXPECT_EQ(dev->sent.size(), 16u);
  EXPECT_EQ(netdev->tx_stats.good, 16u);
  ASSERT_EQ(send(frame(60, 4)), 0);
  EXPECT_EQ(dev->sent.back(), frame(60, 4));
}

TEST_F(Netfront, BackendTransmitErrorsCompleteTheFrameWithTheirStatus) {
  up();
  vif().tx_status = -1;
  ASSERT_EQ(send(frame(60, 1)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.bad, 1u);
  EXPECT_TRUE(recorded(netdev->tx_stats, nf_err(ZEIO, 1)));
  EXPECT_EQ(nic()->tx.busy, 0u);
}

TEST_F(Netfront, FramesInPiecesAreJoined) {
  struct Case {
    size_t piece;
    uint16_t offset;
  } cases[] = {{600, 0}, {600, 2}, {1000, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    up();
    vif().rx_fragment = c.piece;
    vif().rx_offset = c.offset;
    bytes f = frame(1514, 0);
    for (size_t i = 6; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(dev->deliver(f));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{f});
  }
}

TEST_F(Netfront, AFailedPieceDropsTheFrameGatheredSoFar) {
  up();
  uint16_t first = vif().take_rx_request(), second = vif().take_rx_request();
  vif().push_rx_response(first, 0, NETRXF_MORE_DATA, 100);
  vif().push_rx_response(second, 0, NETRXF_MORE_DATA, -1);
  ASSERT_TRUE(dev->deliver(frame(64, 0x33)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(64, 0x33)});
  EXPECT_TRUE(recorded(netdev->rx_stats, nf_err(ZEIO, 1)));
  EXPECT_TRUE(list_empty(&nic()->rx_partial));
  EXPECT_EQ(vif().rx_posted(), NETFRONT_RX_FILL);
}

TEST_F(Netfront, ResponsesTheBackendCannotHaveSentAreRefused) {
  struct Case {
    const char* what;
    void (*act)(fake_netback&);
    bool tx;
    int rc;
    bool link;  // the ring is refused as a whole: the link reports it
  } cases[] = {
      {"transmit id beyond the slots", [](fake_netback& b) { b.push_tx_response(40, 0); }, true,
       nf_err(ZEPROTO, 1), false},
      {"transmit id not outstanding", [](fake_netback& b) { b.push_tx_response(5, 0); }, true,
       nf_err(ZEPROTO, 1), false},
      {"receive id beyond the slots", [](fake_netback& b) { b.push_rx_response(99, 0, 0, 60); },
       false, nf_err(ZEPROTO, 2), false},
      {"receive data past its page",
       [](fake_netback& b) { b.push_rx_response(b.take_rx_request(), 200, 0, 4000); }, false,
       nf_err(ZEPROTO, 3), false},
      {"transmit producer far ahead", [](fake_netback& b) { b.set_rsp_prod(true, 1000); }, true,
       nf_err(ZEPROTO, 4), true},
      {"receive producer far ahead", [](fake_netback& b) { b.set_rsp_prod(false, 1000); }, false,
       nf_err(ZEPROTO, 5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    up();
    if (c.tx) {
      // One frame outstanding in slot 0.
      vif().tx_hold = true;
      ASSERT_EQ(send(frame(60, 1)), 0);
    }
    c.act(vif());
    net_device_poll(netdev);
    if (c.link)
      EXPECT_EQ(netdev->link_rc, c.rc);
    else
      EXPECT_TRUE(recorded(c.tx ? netdev->tx_stats : netdev->rx_stats, c.rc));
    EXPECT_TRUE(received().empty());
  }
}

TEST_F(Netfront, ABackendThatNeverConnectsFailsOpenWithinFiveSeconds) {
  make();
  vif().never_connect = true;
  ASSERT_EQ(probe(), 0);
  uint64_t start = fake_ticks();
  EXPECT_EQ(net_device_open(netdev),
            error(ZETIMEDOUT, MC_OTHER, XEN_BUS_MODULE, XENBUS_STATE_INIT_WAIT));
  EXPECT_LE(fake_ticks() - start, XENBUS_BACKEND_TIMEOUT_TICKS + 64);
  EXPECT_EQ(front("state"), "1");
  expect_announcements_gone();
  EXPECT_EQ(nic()->tx.page, nullptr);
  // The backend comes round: the next open works.
  vif().never_connect = false;
  open();
  EXPECT_TRUE(vif().connected);
}

TEST_F(Netfront, CloseAndRemoveLeaveACleanHypervisor) {
  up();
  ASSERT_EQ(send(frame(60, 1)), 0);
  vif().tx_hold = true;
  ASSERT_EQ(send(frame(60, 2)), 0);  // still on the ring at close
  ASSERT_TRUE(dev->deliver(frame(80, 3)));
  net_device_close(netdev);
  EXPECT_FALSE(vif().connected);
  EXPECT_EQ(front("state"), "1");
  EXPECT_EQ(vif().state(), XENBUS_STATE_INIT_WAIT);
  expect_announcements_gone();
  EXPECT_TRUE(xen().faults.empty()) << xen().faults.front();
  remove();
  EXPECT_EQ(xen().leftover(), "");
}

TEST_F(Netfront, RingPagesABackendStillMapsAreNotGivenBack) {
  make();
  ASSERT_EQ(probe(), 0);
  uint64_t before = system_heap.used_bytes;
  open();
  uint8_t* tx_page = nic()->tx.page;
  vif().never_disconnect = true;
  net_device_close(netdev);
  EXPECT_EQ(netdev->link_rc, error(ZETIMEDOUT, MC_OTHER, XEN_BUS_MODULE, XENBUS_STATE_CONNECTED));
  // The two ring pages stay allocated; no grant lets the backend map anew.
  EXPECT_EQ(system_heap.used_bytes - before, 2u * 4096);
  EXPECT_EQ(grants_permitting(), 0);
  EXPECT_EQ(xen().mapped.size(), 2u);
  // What the backend writes there lands in memory nobody else was given.
  std::memset(tx_page, 0x5a, 4096);
  // Once it lets go the entries can be handed out again.
  vif().never_disconnect = false;
  xen().unmap_grant(nic()->tx.ref);
  xen().unmap_grant(nic()->rx.ref);
}

// What the "devices" shut-down does: the PCI root device's removal takes
// the open frontend and the platform device down, so a booted system finds
// no grant, channel or window page of ours.
TEST_F(Netfront, ShutDownThroughThePciRootLeavesACleanHypervisor) {
  make();
  uint32_t saved_limit = pci_scan_limit;
  pci_scan_limit = 0x100;
  root_device root{};
  list_init(&root.dev.children);
  ASSERT_EQ(pci_root_probe(&root), 0);
  net_device* found = net_device_find("net0");
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(net_device_open(found), 0);
  ASSERT_TRUE(dev->deliver(frame(64, 1)));
  pci_root_remove(&root);
  pci_scan_limit = saved_limit;
  EXPECT_EQ(xen().leftover(), "");
  EXPECT_FALSE(vif().connected);
  EXPECT_EQ(front("state"), "1");
  EXPECT_EQ(net_device_find("net0"), nullptr);
}

// The stack over netfront and the fake netback, the backend's wire on a tap:
// a DHCP lease from dnsmasq and a file from nginx through the rings.
class PeerFakeNicXen : public tap_nic_test<fake_xen_vif> {
 protected:
  fake_xen_vif& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicXen, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
