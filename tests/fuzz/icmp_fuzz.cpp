// ICMPv4 and ICMPv6 messages to the fake NIC (10.0.0.5/24 and
// fe80::5054:ff:fe12:3456): echo requests answered, echo replies handed to
// the open ping sockets (one per family, peer 10.0.0.9 and fe80::9), and
// errors and unknown types. Each record is a control byte and the message:
//   bit 0  ICMPv6 (else ICMPv4)          bit 1  a correct checksum
//   bit 2  the identifier of the family's ping socket put in (bytes 4-5)
//   bits 3-4  the source: the peer, another host, a broadcast or group
//             address, the unspecified address
//   bit 5  the family's ping socket sends a request first
// Ping sockets stay open across runs; what they received and the neighbour
// cache are put back after every run.
#include <cstring>

#include "core/open.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/icmp.h"
#include "net/ipv4.h"
#include "net/ipv6.h"
#include "net/neighbour.h"
#include "net/ping.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x09};
const uint32_t us = ip4(10, 0, 0, 5);
const uint32_t mask = ip4(255, 255, 255, 0);
const uint32_t v4_sources[4] = {ip4(10, 0, 0, 9), ip4(10, 0, 0, 77), ip4(10, 0, 0, 255), 0};

fake_nic* nic;
xfer_sink* ping[2];  // IPv4, IPv6
ip6addr link;
ip6addr v6_sources[4];

uint16_t identifier_of(int family) {
  list_for_each_entry(s, &ping_sockets, ping_socket, list)
    if (s->peer.family == family) return s->identifier;
  return 0;
}

void define_neighbours() {
  if (neighbour_define(nic->netdev, &ipv4_protocol, &v4_sources[0], peer_mac) != 0) abort();
  if (neighbour_define(nic->netdev, &ipv6_protocol, v6_sources[0].data(), peer_mac) != 0) abort();
}

size_t set_up() {
  fake_time_reset();
  nic = fake_nic_alloc(our_mac);
  nic->mode = completion_mode::in_transmit;
  if (net_device_register(nic->netdev) != 0 || net_device_open(nic->netdev) != 0) abort();
  settings_block* block = &nic->netdev->settings.block;
  setting_store(block, &netmask_setting, &mask, 4);
  setting_store(block, &ip_setting, &us, 4);
  link = ip6("fe80::5054:ff:fe12:3456");
  v6_sources[0] = ip6("fe80::9");
  v6_sources[1] = ip6("fe80::77");
  v6_sources[2] = ip6("ff02::1");
  v6_sources[3] = ip6("::");
  define_neighbours();
  for (int v6 = 0; v6 < 2; v6++) {
    ping[v6] = new xfer_sink();
    socket_address peer = v6 ? sockaddr_ipv6(v6_sources[0], 0, static_cast<uint16_t>(nic->netdev->index))
                             : sockaddr_ipv4(v4_sources[0], 0);
    if (data_transfer_open_socket(&ping[v6]->xfer, SOCKET_ECHO, &peer, nullptr) != 0) abort();
  }
  nic->sent.clear();
  console_clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  neighbour_flush(nic->netdev);
  while (neighbour_discard()) {
  }
  define_neighbours();
  for (xfer_sink* s : ping) {
    s->got.clear();
    s->from.clear();
  }
  fake_nic_complete(nic);
  nic->sent.clear();
  console_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  zuvo_fuzz::records in{data, size};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 32 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t ctl = record[0];
    bool v6 = ctl & 1;
    if (ctl & 0x20) {
      static const uint8_t request[] = "ping";
      data_transfer_deliver_raw(&ping[v6]->xfer, request, sizeof(request));
    }
    bytes msg(record + 1, record + len);
    if ((ctl & 4) && msg.size() >= 6) store_be16(&msg[4], identifier_of(v6 ? AF_IPV6 : AF_IPV4));
    int source = (ctl >> 3) & 3;
    if (v6) {
      if ((ctl & 2) && msg.size() >= 4) {
        msg[2] = msg[3] = 0;
        ipv6_upper_checksum(v6_sources[source], link, 58, msg, 2);
      }
      nic->rx.push_back(eth_frame(our_mac, peer_mac, 0x86dd,
                                  ipv6_packet({v6_sources[source], link, 58}, msg)));
    } else {
      if ((ctl & 2) && msg.size() >= 4) {
        msg[2] = msg[3] = 0;
        uint16_t sum = tcpip_checksum(msg.data(), msg.size());
        memcpy(&msg[2], &sum, 2);
      }
      ipv4_fields f{v4_sources[source], us};
      f.proto = 1;
      nic->rx.push_back(eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(f, msg)));
    }
    net_poll();
    nic->sent.clear();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "icmp");
  return 0;
}
