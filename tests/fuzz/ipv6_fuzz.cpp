// IPv6 datagrams with extension headers (hop-by-hop and destination
// options, routing, fragments that are reassembled) to the fake NIC
// (fe80::5054:ff:fe12:3456), which holds a UDP socket on port 7. Each
// record is a control byte, the next-header value, then the payload after
// the fixed header:
//   bits 0-1  the destination: our address, all nodes, another address,
//             our solicited-node group
//   bit 2  the upper-layer checksum (UDP or ICMPv6, found by walking the
//          extension headers as a receiver does) put right
//   bit 3  a payload length 8 bytes longer than the payload
//   bit 4  the fragment timeout passes first
// Reassembly, the neighbour cache and the socket's data are put back after
// every run.
#include <cstring>

#include "core/retry.h"
#include "net/fragment.h"
#include "net/ipv6.h"
#include "net/neighbour.h"
#include "net/udp.h"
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

fake_nic* nic;
xfer_sink* bound;
ip6addr destinations[4];
ip6addr peer;

// Offset of the upper-layer header in `payload` and its protocol, walking
// the extension headers; false when the chain runs out first or goes on in
// a later fragment.
bool upper_layer(const bytes& payload, uint8_t next, size_t* offset, uint8_t* proto) {
  size_t at = 0;
  for (int hops = 0; hops < 16; hops++) {
    if (next == 0 || next == 43 || next == 60) {
      if (at + 8 > payload.size()) return false;
      size_t len = (payload[at + 1] + 1u) * 8;
      next = payload[at];
      at += len;
    } else if (next == 44) {
      if (at + 8 > payload.size() || (load_be16(&payload[at + 2]) & 0xfff9)) return false;
      next = payload[at];
      at += 8;
    } else {
      *offset = at;
      *proto = next;
      return true;
    }
  }
  return false;
}

void fix_checksum(const ip6addr& dest, uint8_t next, bytes& payload) {
  size_t at;
  uint8_t proto;
  if (!upper_layer(payload, next, &at, &proto) || at > payload.size()) return;
  size_t csum = proto == 58 ? 2 : proto == 17 ? 6 : 0;
  if (!csum || at + csum + 2 > payload.size()) return;
  bytes upper(payload.begin() + at, payload.end());
  ipv6_upper_checksum(peer, dest, proto, upper, csum);
  if (proto == 17 && upper[6] == 0 && upper[7] == 0) upper[6] = upper[7] = 0xff;
  memcpy(&payload[at + csum], &upper[csum], 2);
}

size_t set_up() {
  fake_time_reset();
  nic = fake_nic_alloc(our_mac);
  nic->mode = completion_mode::in_transmit;
  if (net_device_register(nic->netdev) != 0 || net_device_open(nic->netdev) != 0) abort();
  destinations[0] = ip6("fe80::5054:ff:fe12:3456");
  destinations[1] = ip6("ff02::1");
  destinations[2] = ip6("2001:db8::9");
  destinations[3] = ip6("ff02::1:ff12:3456");
  peer = ip6("fe80::9");
  if (neighbour_define(nic->netdev, &ipv6_protocol, peer.data(), peer_mac) != 0) abort();
  bound = new xfer_sink();
  socket_address local = sockaddr_ipv6(ip6("::"), 7);
  if (udp_open_socket(&bound->xfer, nullptr, &local) != 0) abort();
  nic->sent.clear();
  console_clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  fake_time_advance_ticks(FRAGMENT_TIMEOUT + 1);
  retry_timers_check();  // fragments still waiting
  neighbour_flush(nic->netdev);  // what solicitations taught it, and the peer
  while (neighbour_discard()) {
  }
  if (neighbour_define(nic->netdev, &ipv6_protocol, peer.data(), peer_mac) != 0) abort();
  ipv6_reset_for_test();
  ipv6_settings_apply();
  nic->sent.clear();
  bound->got.clear();
  bound->from.clear();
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
    if (len < 2) continue;
    uint8_t ctl = record[0];
    uint8_t next = record[1];
    if (ctl & 0x10) {
      fake_time_advance_ticks(FRAGMENT_TIMEOUT + 1);
      retry_timers_check();
    }
    const ip6addr& dest = destinations[ctl & 3];
    bytes payload(record + 2, record + len);
    if (ctl & 4) fix_checksum(dest, next, payload);
    ipv6_fields f{peer, dest, next};
    if (ctl & 8) f.payload_adjust = 8;
    uint8_t to_mac[6] = {0x33, 0x33, dest[12], dest[13], dest[14], dest[15]};
    if ((ctl & 3) == 0 || (ctl & 3) == 2) memcpy(to_mac, our_mac, 6);
    nic->rx.push_back(eth_frame(to_mac, peer_mac, 0x86dd, ipv6_packet(f, payload)));
    net_poll();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "ipv6");
  return 0;
}
