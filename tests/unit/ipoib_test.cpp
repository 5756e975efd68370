// IP over Infiniband on the software fabric: the port goes active, the
// broadcast group is joined, DHCP gives a lease over IPoIB, a file downloads
// by TFTP through an IPoIB peer, "ibstat" shows the device; and the edge
// cases of addressing, ARP rewriting and malformed datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "infiniband/ib_pathrec.h"
#include "infiniband/ipoib.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/transfer/tftp.h"
#include "shell/command.h"
#include "tests/host/host_console.h"
#include "tests/host/ib_fixture.h"
#include "tests/host/ipoib_node.h"
#include "tests/host/ipoib_proof.h"
#include "tests/host/net_packets.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

class Ipoib : public ib_fabric_test {
 protected:
  ipoib_node peer{fabric, sm};
  net_device* netdev = nullptr;
  void SetUp() override {
    ib_fabric_test::SetUp();
    fabric.peers.push_back(&peer);
    netdev = ipoib_netdev_of(ibdev);
    ASSERT_NE(netdev, nullptr);
  }
  void TearDown() override {
    image_reset_for_test();
    tftp_reset_for_test();
    if (net_device_is_open(netdev)) net_device_close(netdev);
    ib_path_cache_reset_for_test();
    ipv4_reset_for_test();
    process_reset_for_test();
    ib_fabric_test::TearDown();
  }
  // Opens the net device and runs until the broadcast join has ended.
  void open_and_join() {
    ASSERT_EQ(net_device_open(netdev), 0);
    for (int i = 0; i < 100 && netdev->link_rc != 0; i++) run(1);
    ASSERT_EQ(netdev->link_rc, 0) << error_message_text(netdev->link_rc);
    ASSERT_TRUE(peer.join_broadcast());
  }
  // Lets the system's own processes run, with the subnet manager sweeping.
  struct background {
    ticker sweep;
    explicit background(ib_subnet_manager& sm)
        : sweep([&sm] {
            sm.sweep();
            fake_time_advance_ticks(1);
          }) {
      process_start_permanent();
    }
  };
};

TEST_F(Ipoib, LinkAddressComesFromThePortGuidWithoutItsMiddleBytes) {
  const uint8_t guid[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x01, 0x02, 0x03};
  uint8_t ll[6];
  ipoib_init_link_address(guid, ll);
  const uint8_t want[6] = {0x00, 0x02, 0xc9, 0x01, 0x02, 0x03};
  EXPECT_EQ(0, std::memcmp(ll, want, 6));
  // This device's port GUID ends ...:12:34:51.
  const uint8_t mine[6] = {0x00, 0x02, 0xc9, 0x12, 0x34, 0x51};
  EXPECT_EQ(0, std::memcmp(netdev->ll_addr, mine, 6));
  EXPECT_STREQ(netdev->ll_protocol->name, "IPoIB");
}

TEST_F(Ipoib, LinkReportsJoiningUntilTheBroadcastJoinIsAnswered) {
  sm.answer_sa = false;
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(netdev->link_rc, -0x1a136194);  // the port initialising
  for (int i = 0; i < 20 && ibdev->port_state != IB_PORT_STATE_ACTIVE; i++) run(1);
  run(2);
  EXPECT_EQ(netdev->link_rc, -0x1a474194);
  EXPECT_EQ(std::string(error_message_text(netdev->link_rc)).rfind("Joining", 0), 0u);
  sm.answer_sa = true;
  run(600);  // the join's next retransmission
  EXPECT_EQ(netdev->link_rc, 0);
  ASSERT_EQ(sm.groups.size(), 1u);
  const gid16& mgid = sm.groups.begin()->first;
  const gid16 want = {0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(mgid, want);
}

TEST_F(Ipoib, DhcpLeaseOverIpoibWithTheClientIdentifierOfTheLinkLayer) {
  open_and_join();
  background bg(sm);
  ipoib_expect_dhcp_lease(netdev, peer);
  EXPECT_EQ(peer.client_flags & 0x8000, 0x8000);  // replies must be broadcast
  EXPECT_EQ(peer.client_htype, 1);
  EXPECT_EQ(peer.client_hlen, 6);
}

TEST_F(Ipoib, AFileDownloadsByTftpThroughTheIpoibPeer) {
  open_and_join();
  background bg(sm);
  ipoib_expect_tftp_download(netdev, peer);
  // The path to the peer came from the subnet administrator.
  ib_address_vector av{};
  std::memcpy(av.gid.bytes, peer.gid.data(), 16);
  ASSERT_EQ(ib_path_resolve(ibdev, &av), 0);
  EXPECT_EQ(av.lid, peer.lid);

  // "ibstat" shows the device, its link and its queue pairs.
  console_clear();
  ASSERT_EQ(command_line_run("ibstat"), 0);
  std::string out = console_output();
  EXPECT_EQ(out.rfind("inf0: 0002c903:00123451 using softhca on 0000:01:00.0 port 1 (open)\n"
                      "  [Link:up LID 2 prefix fe800000:00000000]\n"
                      "  QPN 0x48 send 0/4 recv 2/2 SMI\n"
                      "  QPN 0x49 send 0/4 recv 2/2 GSI\n"
                      "  QPN 0x4a send ",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find(" recv 4/4 net"), std::string::npos) << out;
}

// Until the subnet manager makes the port active, frames are refused as
// unreachable and nothing is sent.
// TCP bounds its window by the datagrams the device holds before it drops
// one: as many as the adapter has receive entries posted for.
TEST_F(Ipoib, FramesHeldAreTheReceiveEntriesPosted) {
  ASSERT_EQ(net_device_open(netdev), 0);
  ib_queue_pair* qp = static_cast<ipoib_device*>(netdev->priv)->qp;
  ASSERT_NE(qp, nullptr);
  size_t posted = hca->posted_recv[qp].size();
  EXPECT_GT(posted, 0u);
  EXPECT_EQ(netdev->rx_frames_held, posted);
}

TEST_F(Ipoib, TransmitBeforeThePortIsActiveIsUnreachable) {
  sm.answer_smp = false;
  ASSERT_EQ(net_device_open(netdev), 0);
  run(3);
  ASSERT_EQ(ibdev->port_state, IB_PORT_STATE_INIT);
  size_t sent = hca->sent.size();
  io_buffer* iob = io_buffer_alloc(128);
  uint8_t* eth = static_cast<uint8_t*>(io_buffer_put(iob, 14 + 28));
  std::memset(eth, 0xff, 6);
  std::memcpy(eth + 6, netdev->ll_addr, 6);
  eth[12] = 0x08, eth[13] = 0x06;
  EXPECT_EQ(net_device_transmit(netdev, iob), -0x28474090);
  EXPECT_EQ(hca->sent.size(), sent);
  EXPECT_EQ(netdev->tx_stats.bad, 1u);
}

// ---- datagram-level cases -----------------------------------------------------

class IpoibFrames : public Ipoib {
 protected:
  std::vector<ib_bytes> delivered;  // frames the stack received
  void SetUp() override {
    Ipoib::SetUp();
    open_and_join();
  }
  ipoib_device* ipoib() { return static_cast<ipoib_device*>(netdev->priv); }
  // Hands a datagram to the IPoIB queue pair; returns the frames the stack got.
  std::vector<ib_bytes> receive(const ib_wire_packet& pkt) {
    hca->deliver(ipoib()->qp->qpn, pkt);
    ib_poll_event_queue(ibdev);
    std::vector<ib_bytes> out;
    while (io_buffer* iob = net_device_receive_dequeue(netdev)) {
      out.emplace_back(iob->data, iob->tail);
      io_buffer_free(iob);
    }
    return out;
  }
  ib_wire_packet from_peer(uint16_t type, const ib_bytes& data, bool multicast = false) {
    ib_wire_packet pkt;
    pkt.slid = peer.lid;
    pkt.dlid = multicast ? peer.mlid : ibdev->lid;
    pkt.src_qpn = peer.qpn;
    pkt.dest_qpn = multicast ? 0xffffff : static_cast<uint32_t>(ipoib()->qp->qpn);
    pkt.qkey = peer.qkey;
    pkt.grh = multicast;
    pkt.sgid = peer.gid;
    pkt.dgid = peer.mgid;
    pkt.payload = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0};
    pkt.payload.insert(pkt.payload.end(), data.begin(), data.end());
    return pkt;
  }
  // A wire-form ARP request from the port at `qpn` and `lid`.
  ib_wire_packet arp_from(uint32_t qpn, uint16_t lid) {
    ib_bytes arp(56, 0);
    put_be16(arp, 0, 32);
    put_be16(arp, 2, 0x0800);
    arp[4] = 20;
    arp[5] = 4;
    put_be16(arp, 6, 1);
    put_be32(arp, 8, qpn);
    std::copy(peer.gid.begin(), peer.gid.end(), arp.begin() + 12);
    put_be32(arp, 28, 0x0a000001);
    put_be32(arp, 52, 0x0a000032);
    ib_wire_packet pkt = from_peer(0x0806, arp, true);
    pkt.src_qpn = qpn;
    pkt.slid = lid;
    return pkt;
  }
  // The keys of the peer cache, most recently used first.
  std::vector<ib_bytes> cached() {
    std::vector<ib_bytes> keys;
    list_for_each_entry(p, &ipoib()->peers, ipoib_peer, list) keys.emplace_back(p->key, p->key + 6);
    return keys;
  }
  // `tailroom`: room left behind the frame (-1: plenty).
  int transmit(const uint8_t* dest, uint16_t type, const ib_bytes& payload, int tailroom = -1) {
    io_buffer* iob = io_buffer_alloc(256);
    io_buffer_reserve(iob, tailroom < 0 ? 64
                                        : static_cast<size_t>(iob->end - iob->data) - 14 -
                                              payload.size() - static_cast<size_t>(tailroom));
    uint8_t* eth = static_cast<uint8_t*>(io_buffer_put(iob, 14));
    std::memcpy(eth, dest, 6);
    std::memcpy(eth + 6, netdev->ll_addr, 6);
    eth[12] = static_cast<uint8_t>(type >> 8);
    eth[13] = static_cast<uint8_t>(type);
    std::memcpy(io_buffer_put(iob, payload.size()), payload.data(), payload.size());
    return net_device_transmit(netdev, iob);  // a refused frame is completed there
  }
};

const uint8_t peer_mac[6] = {0x02, 0x00, 0x03, 0x00, 0x00, 0x20};  // QPN 0x300, LID 0x20

TEST_F(IpoibFrames, AReceivedArpRequestReachesTheStackInEthernetForm) {
  ib_bytes arp(56, 0);
  put_be16(arp, 0, 32);
  put_be16(arp, 2, 0x0800);
  arp[4] = 20;
  arp[5] = 4;
  put_be16(arp, 6, 1);
  put_be32(arp, 8, peer.qpn);
  std::copy(peer.gid.begin(), peer.gid.end(), arp.begin() + 12);
  put_be32(arp, 28, 0x0a000001);
  put_be32(arp, 52, 0x0a000032);
  auto frames = receive(from_peer(0x0806, arp, true));
  ASSERT_EQ(frames.size(), 1u);
  const ib_bytes& f = frames[0];
  ASSERT_EQ(f.size(), 14u + 28);
  EXPECT_EQ(ib_bytes(f.begin(), f.begin() + 6), ib_bytes(6, 0xff));  // to the group
  EXPECT_EQ(ib_bytes(f.begin() + 6, f.begin() + 12), ib_bytes(peer_mac, peer_mac + 6));
  EXPECT_EQ(be16_at(f, 14), 1);   // hardware type Ethernet
  EXPECT_EQ(f[14 + 4], 6);
  EXPECT_EQ(ib_bytes(f.begin() + 22, f.begin() + 28), ib_bytes(peer_mac, peer_mac + 6));
  EXPECT_EQ(be32_at(f, 28), 0x0a000001u);
  EXPECT_EQ(ib_bytes(f.begin() + 32, f.begin() + 38), ib_bytes(6, 0));
  EXPECT_EQ(be32_at(f, 38), 0x0a000032u);
  // The peer is learned: a reply to it goes out in wire form to its QPN.
  ib_bytes reply(28, 0);
  put_be16(reply, 0, 1);
  put_be16(reply, 2, 0x0800);
  reply[4] = 6;
  reply[5] = 4;
  put_be16(reply, 6, 2);
  std::copy(netdev->ll_addr, netdev->ll_addr + 6, reply.begin() + 8);
  put_be32(reply, 14, 0x0a000032);
  std::copy(peer_mac, peer_mac + 6, reply.begin() + 18);
  put_be32(reply, 24, 0x0a000001);
  int rc = transmit(peer_mac, 0x0806, reply);
  for (int i = 0; i < 5 && rc == -0x2d1c608e; i++) {  // the path record is awaited
    run(2);
    rc = transmit(peer_mac, 0x0806, reply);
  }
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  const ib_wire_packet& sent = hca->sent.back();
  EXPECT_EQ(sent.dest_qpn, peer.qpn);
  EXPECT_EQ(sent.dlid, peer.lid);
  ASSERT_EQ(sent.payload.size(), 4u + 56);
  EXPECT_EQ(be16_at(sent.payload, 0), 0x0806);
  EXPECT_EQ(be16_at(sent.payload, 4), 32);
  EXPECT_EQ(sent.payload[4 + 4], 20);
  EXPECT_EQ(be32_at(sent.payload, 4 + 8) & 0xffffff, static_cast<uint32_t>(ipoib()->qp->qpn));
  EXPECT_EQ(be32_at(sent.payload, 4 + 28), 0x0a000032u);
  EXPECT_EQ(be32_at(sent.payload, 4 + 32), peer.qpn);  // the peer's own 20-byte address
  EXPECT_EQ(be32_at(sent.payload, 4 + 52), 0x0a000001u);
}

TEST_F(IpoibFrames, DestinationsOfReceivedIpv4AndRefusedFrames) {
  ib_bytes ip = ipv4_packet({ip4(10, 0, 0, 1), ip4(10, 0, 0, 50)}, udp_datagram(ip4(10, 0, 0, 1), ip4(10, 0, 0, 50), 1, 2, {7}));
  auto uni = receive(from_peer(0x0800, ip));
  ASSERT_EQ(uni.size(), 1u);
  EXPECT_EQ(0, std::memcmp(uni[0].data(), netdev->ll_addr, 6));
  auto multi = receive(from_peer(0x0800, ip, true));
  ASSERT_EQ(multi.size(), 1u);
  EXPECT_EQ(ib_bytes(multi[0].begin(), multi[0].begin() + 6), ib_bytes(6, 0xff));

  uint32_t bad_before = netdev->rx_stats.bad;
  ib_wire_packet runt = from_peer(0x0800, {});
  runt.payload.resize(3);
  ib_bytes short_arp(40, 0);
  short_arp[4] = 20;  // claims 20-byte addresses but is cut short
  short_arp[5] = 4;
  for (const ib_wire_packet& p : {runt, from_peer(0x86dd, ip), from_peer(0x0806, short_arp)})
    EXPECT_TRUE(receive(p).empty());
  EXPECT_EQ(netdev->rx_stats.bad - bad_before, 3u);

  // Transmit: IPv6 is not carried, unknown unicast peers are refused, an
  // IPv4 packet to one asks ARP first.
  const uint8_t stranger[6] = {0x02, 0x00, 0x09, 0x99, 0x00, 0x44};
  EXPECT_EQ(transmit(stranger, 0x86dd, ip), -0x3e47428e);
  EXPECT_EQ(transmit(ib_bytes(6, 0xff).data(), 0x86dd, ip), -0x3c474083);
  EXPECT_EQ(transmit(stranger, 0x0806, ib_bytes(28, 0)), -0x3e47428e);
  size_t before = hca->sent.size();
  EXPECT_EQ(transmit(stranger, 0x0800, ip), -0x3e47438e);
  ASSERT_EQ(hca->sent.size(), before + 1);
  EXPECT_EQ(be16_at(hca->sent.back().payload, 0), 0x0806);  // the ARP request, broadcast
  EXPECT_EQ(hca->sent.back().dlid, peer.mlid);
}

// An ARP packet in the stack's form is widened to the wire form: a reply
// needs its target in the peer cache, and either needs room for 28 more
// bytes behind it.
TEST_F(IpoibFrames, ArpRepliesNeedTheirTargetCachedAndRoomToWiden) {
  ASSERT_EQ(receive(arp_from(peer.qpn, peer.lid)).size(), 1u);  // the peer is learned
  auto arp = [&](uint16_t op, const uint8_t* target) {
    ib_bytes a(28, 0);
    put_be16(a, 0, 1);
    put_be16(a, 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put_be16(a, 6, op);
    std::copy(netdev->ll_addr, netdev->ll_addr + 6, a.begin() + 8);
    put_be32(a, 14, 0x0a000032);
    std::copy(target, target + 6, a.begin() + 18);
    put_be32(a, 24, 0x0a000001);
    return a;
  };
  const uint8_t stranger[6] = {0x02, 0x00, 0x09, 0x99, 0x00, 0x44};
  const uint8_t group[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  struct row {
    const char* what;
    uint16_t op;
    const uint8_t* target;
    int tailroom;
    int rc;
  } rows[] = {
      {"reply to a stranger", 2, stranger, -1, -0x3e47418e},
      {"request without room", 1, stranger, 27, -0x2a474089},
      {"reply without room", 2, peer_mac, 0, -0x2a474089},
      {"request with just the room", 1, stranger, 28, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    size_t sent = hca->sent.size();
    uint32_t bad = netdev->tx_stats.bad;
    EXPECT_EQ(transmit(group, 0x0806, arp(r.op, r.target), r.tailroom), r.rc);
    EXPECT_EQ(hca->sent.size(), sent + (r.rc == 0));
    EXPECT_EQ(netdev->tx_stats.bad - bad, r.rc == 0 ? 0u : 1u);
    if (r.rc == 0) EXPECT_EQ(hca->sent.back().payload.size(), 4u + 56);
  }
}

// The heap's discarder takes the least recently used peer of the cache;
// traffic to a peer keeps it.
TEST_F(IpoibFrames, TheDiscarderForgetsTheLeastRecentlyUsedPeer) {
  bool registered = false;
  for_each_table_entry(d, cache_discarders) registered |= d->discard == ipoib_discard_peer;
  EXPECT_TRUE(registered);

  const ib_bytes a(peer_mac, peer_mac + 6);
  const ib_bytes b = {0x02, 0x00, 0x03, 0x01, 0x00, 0x21};  // QPN 0x301, LID 0x21
  ASSERT_EQ(receive(arp_from(0x300, 0x20)).size(), 1u);
  ASSERT_EQ(receive(arp_from(0x301, 0x21)).size(), 1u);
  EXPECT_EQ(cached(), (std::vector<ib_bytes>{b, a}));
  // A frame to the first moves it to the front (its path is still awaited).
  ib_bytes ip = ipv4_packet({ip4(10, 0, 0, 50), ip4(10, 0, 0, 1)},
                            udp_datagram(ip4(10, 0, 0, 50), ip4(10, 0, 0, 1), 1, 2, {7}));
  EXPECT_EQ(transmit(a.data(), 0x0800, ip), -0x2d1c608e);
  EXPECT_EQ(cached(), (std::vector<ib_bytes>{a, b}));

  EXPECT_EQ(ipoib_discard_peer(), 1u);
  EXPECT_EQ(cached(), (std::vector<ib_bytes>{a}));
  // The forgotten peer is a stranger again: an IPv4 frame to it asks ARP.
  EXPECT_EQ(transmit(b.data(), 0x0800, ip), -0x3e47438e);
  EXPECT_EQ(ipoib_discard_peer(), 1u);
  EXPECT_TRUE(cached().empty());
  EXPECT_EQ(ipoib_discard_peer(), 0u);
}

}  // namespace
