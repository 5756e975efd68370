// TCP/IP glue and UDP: checksum, port binding, connection matching.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "core/open.h"
#include "core/process.h"
#include "core/settings/settings_table.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/udp.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

TEST(InternetChecksum, Rfc1071Example) {
  uint8_t data[10] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  uint16_t csum = tcpip_checksum(data, 8);
  memcpy(&data[8], &csum, 2);
  EXPECT_EQ(data[8], 0x22);
  EXPECT_EQ(data[9], 0x0d);
  EXPECT_EQ(tcpip_checksum(data, 10), 0);  // a block with its own checksum sums to 0
  // Continuing over two halves equals one pass; an odd tail is zero-padded.
  EXPECT_EQ(tcpip_checksum_continue(tcpip_checksum(data, 4), data + 4, 4), csum);
  const uint8_t odd[3] = {0x01, 0x02, 0x03};
  const uint8_t padded[4] = {0x01, 0x02, 0x03, 0x00};
  EXPECT_EQ(tcpip_checksum(odd, 3), tcpip_checksum(padded, 4));
}

int taken_below = 0;
int available_above(int port) { return port > taken_below ? 0 : -1; }
int never_available(int) { return error(ZEADDRINUSE, MC_NET, UDP_MODULE); }

TEST(TcpipBind, PortRanges) {
  socket_address priv = {};
  priv.flags = SOCKET_PRIVILEGED_PORT;
  for (int i = 0; i < 200; i++) {
    int p = tcpip_bind_port(&priv, available_above);
    EXPECT_GE(p, 1);
    EXPECT_LE(p, 1023);
    int q = tcpip_bind_port(nullptr, available_above);
    EXPECT_GE(q, 1025);
    EXPECT_LE(q, 65535);
  }
  socket_address fixed = sockaddr_ipv4(0, 68);
  EXPECT_EQ(tcpip_bind_port(&fixed, available_above), 68);
  EXPECT_EQ(tcpip_bind_port(&fixed, never_available), error(ZEADDRINUSE, MC_NET, UDP_MODULE));
  EXPECT_EQ(tcpip_bind_port(nullptr, never_available), error(ZEADDRINUSE, MC_NET, TCPIP_MODULE));
}

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x05};
const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x09};

class Udp : public ::testing::Test {
 protected:
  fake_nic* nic = nullptr;
  uint32_t us = ip4(10, 0, 0, 5), peer = ip4(10, 0, 0, 9), other = ip4(10, 0, 0, 7);
  void SetUp() override {
    fake_time_reset();
    nic = fake_nic_alloc(our_mac);
    ASSERT_EQ(net_device_register(nic->netdev), 0);
    ASSERT_EQ(net_device_open(nic->netdev), 0);
    ASSERT_EQ(setting_store(&nic->netdev->settings.block, &ip_setting, &us, 4), 0);
  }
  void TearDown() override {
    ipv4_reset_for_test();
    fake_nic_free(nic);
  }
  void receive(uint32_t from, uint16_t sport, uint16_t dport, const bytes& payload,
               bool checksum = true) {
    receive_raw(from, udp_datagram(from, us, sport, dport, payload, checksum));
  }
  void receive_raw(uint32_t from, const bytes& udp) {
    nic->rx.push_back(eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet({from, us}, udp)));
    net_poll();
  }
};

TEST_F(Udp, BoundPortHearsAnySourceAndZeroChecksumIsAccepted) {
  xfer_sink sink;
  socket_address local = sockaddr_ipv4(0, 68);
  ASSERT_EQ(udp_open_socket(&sink.xfer, nullptr, &local), 0);
  receive(peer, 67, 68, {1});
  receive(other, 67, 68, {2}, false);
  receive(other, 67, 69, {3});  // nobody there
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[1], bytes{2});
  EXPECT_EQ(sink.from[1].port, to_be16(67));
  EXPECT_EQ(memcmp(sink.from[1].address, &other, 4), 0);
  EXPECT_EQ(nic->netdev->rx_stats.errors[0].rc, error(ZENOTCONN, MC_NET, UDP_MODULE));

  // A second socket on the same port is refused.
  xfer_sink again;
  EXPECT_EQ(udp_open_socket(&again.xfer, nullptr, &local), error(ZEADDRINUSE, MC_NET, UDP_MODULE));

  // A promiscuous connection opened later takes port 68's datagrams.
  xfer_sink promisc;
  ASSERT_EQ(udp_open_promiscuous(&promisc.xfer), 0);
  receive(peer, 67, 68, {4});
  EXPECT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(promisc.got.size(), 1u);
  interface_close(&promisc.xfer, 0);
  interface_close(&sink.xfer, 0);
}

TEST_F(Udp, ConnectedSocketHearsOnlyItsPeer) {
  xfer_sink sink;
  socket_address to = sockaddr_ipv4(peer, 53);
  ASSERT_EQ(udp_open_socket(&sink.xfer, &to, nullptr), 0);
  uint16_t port = 0;
  list_for_each_entry(conn, &udp_connections, udp_connection, list) port = from_be16(conn->local.port);
  ASSERT_GT(port, 1024);
  receive(other, 53, port, {1});  // a stranger aiming at our port
  receive(peer, 53, port, {2});
  receive(peer, 1053, port, {3});  // the peer may answer from another port
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[0], bytes{2});
  EXPECT_EQ(sink.got[1], bytes{3});
  interface_close(&sink.xfer, 0);

  // Towards a broadcast address nobody is excluded.
  xfer_sink bcast;
  socket_address all = sockaddr_ipv4(ip4(255, 255, 255, 255), 67);
  socket_address local = sockaddr_ipv4(0, 68);
  ASSERT_EQ(udp_open_socket(&bcast.xfer, &all, &local), 0);
  receive(other, 67, 68, {4});
  EXPECT_EQ(bcast.got.size(), 1u);
  interface_close(&bcast.xfer, 0);
}

TEST_F(Udp, MalformedDatagramsAreCountedAndDropped) {
  xfer_sink sink;
  socket_address local = sockaddr_ipv4(0, 68);
  ASSERT_EQ(udp_open_socket(&sink.xfer, nullptr, &local), 0);
  bytes good = udp_datagram(peer, us, 67, 68, {1, 2, 3, 4});
  bytes too_long = good;
  store_be16(&too_long[4], 13);
  bytes too_short = good;
  store_be16(&too_short[4], 7);
  bytes bad_sum = good;
  bad_sum.back() ^= 1;
  for (const bytes& udp : {bytes(7, 0), too_long, too_short, bad_sum}) receive_raw(peer, udp);
  EXPECT_TRUE(sink.got.empty());
  EXPECT_EQ(nic->netdev->rx_stats.errors[0].rc, error(ZEINVAL, MC_NET, UDP_MODULE));
  EXPECT_EQ(nic->netdev->rx_stats.errors[0].count, 4u);
  // A length field shorter than the packet trims it.
  bytes trimmed = udp_datagram(peer, us, 67, 68, {1, 2}, false);
  trimmed.push_back(9);
  receive_raw(peer, trimmed);
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0], (bytes{1, 2}));
  interface_close(&sink.xfer, 0);
}

TEST_F(Udp, SendBuildsTheDatagramAndPathMtu) {
  xfer_sink sink;
  socket_address to = sockaddr_ipv4(ip4(10, 255, 255, 255), 9);
  socket_address local = sockaddr_ipv4(0, 7);
  ASSERT_EQ(udp_open_socket(&sink.xfer, &to, &local), 0);
  nic->sent.clear();
  ASSERT_EQ(sink.send({'h', 'i'}), 0);
  ASSERT_EQ(nic->sent.size(), 1u);
  bytes expect = udp_datagram(us, ip4(10, 255, 255, 255), 7, 9, {'h', 'i'});
  EXPECT_EQ(bytes(nic->sent[0].begin() + 34, nic->sent[0].end()), expect);
  EXPECT_EQ(tcpip_path_mtu(&to), 1480u);
  interface_close(&sink.xfer, 0);
}

TEST_F(Udp, UriOpensASocketTowardsItsHostAndPort) {
  xfer_sink sink;
  EXPECT_EQ(data_transfer_open_uri_string(&sink.xfer, "udp:nohost"),
            error(ZEINVAL, MC_NET, UDP_MODULE));
  ASSERT_EQ(neighbour_define(nic->netdev, &ipv4_protocol, &peer, peer_mac), 0);
  ASSERT_EQ(data_transfer_open_uri_string(&sink.xfer, "udp://10.0.0.9:5000/"), 0);
  scheduler_step();  // the numeric name resolves
  ASSERT_FALSE(list_empty(&udp_connections));
  udp_connection* conn = list_entry(udp_connections.next, udp_connection, list);
  EXPECT_EQ(sa_ipv4(&conn->peer), peer);
  uint16_t port = from_be16(conn->local.port);
  nic->sent.clear();
  ASSERT_EQ(sink.send({'h', 'i'}), 0);
  ASSERT_EQ(nic->sent.size(), 1u);
  EXPECT_EQ(bytes(nic->sent[0].begin() + 34, nic->sent[0].end()),
            udp_datagram(us, peer, port, 5000, {'h', 'i'}));
  receive(peer, 5000, port, {7});
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0], bytes{7});
  interface_close(&sink.xfer, 0);
}

}  // namespace
