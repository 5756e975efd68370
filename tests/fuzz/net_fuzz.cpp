// The receive path of the network stack: Ethernet, ARP, IPv4 and IPv6 with
// fragment reassembly, NDP, and UDP delivery to open sockets, through a fake NIC that
// holds 10.0.0.5/24 (gateway 10.0.0.1). The input is a sequence of records
// (see zuvo_fuzz::records), each a flags byte and an Ethernet frame:
//   bit 0  put a correct IPv4 header checksum in
//   bit 1  put a correct UDP checksum in (IPv6: UDP or ICMPv6)
//   bit 2  address the frame to the NIC's MAC
//   bit 3  let the fragment timeout pass before the frame
// so the fuzzer reaches past the checksums. Reassembly, the neighbour cache
// and the routes are put back after every run.
#include <cstring>

#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/fragment.h"
#include "net/ipv4.h"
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
const uint32_t our_ip = ip4(10, 0, 0, 5);
const uint32_t our_mask = ip4(255, 255, 255, 0);
const uint32_t gateway = ip4(10, 0, 0, 1);

fake_nic* nic;
xfer_sink* bound;      // port 68
xfer_sink* connected;  // 10.0.0.1:69 from a free port

void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// ICMPv6 or UDP right after the IPv6 header gets its checksum over the
// pseudo-header.
void fix_ipv6_checksum(bytes& frame) {
  if (frame.size() < 14 + 40 + 8) return;
  uint8_t* ip = &frame[14];
  uint8_t next = ip[6];
  size_t len = load16(ip + 4);
  if ((next != 58 && next != 17) || len < 8 || len > frame.size() - 14 - 40) return;
  uint8_t* upper = ip + 40;
  size_t at = next == 58 ? 2 : 6;
  uint8_t pseudo[40] = {};
  memcpy(pseudo, ip + 8, 32);
  pseudo[34] = static_cast<uint8_t>(len >> 8);
  pseudo[35] = static_cast<uint8_t>(len);
  pseudo[39] = next;
  store16(upper + at, 0);
  uint16_t sum = tcpip_checksum_continue(tcpip_checksum(pseudo, 40), upper, len);
  if (sum == 0 && next == 17) sum = 0xffff;
  memcpy(upper + at, &sum, 2);
}

void fix_checksums(bytes& frame, bool ip_sum, bool udp_sum) {
  if (frame.size() >= 14 && load16(&frame[12]) == 0x86dd) {
    if (udp_sum) fix_ipv6_checksum(frame);
    return;
  }
  if (frame.size() < 14 + 20 || load16(&frame[12]) != 0x0800) return;
  uint8_t* ip = &frame[14];
  size_t avail = frame.size() - 14;
  size_t ihl = (ip[0] & 0xf) * 4u;
  if (ihl < 20 || ihl > avail) return;
  if (ip_sum) {
    store16(ip + 10, 0);
    uint16_t sum = tcpip_checksum(ip, ihl);
    memcpy(ip + 10, &sum, 2);
  }
  size_t total = load16(ip + 2);
  if (!udp_sum || ip[9] != 17 || total < ihl + 8 || total > avail) return;
  uint8_t* udp = ip + ihl;
  size_t udp_len = total - ihl;
  uint8_t pseudo[12];
  memcpy(pseudo, ip + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = 17;
  store16(pseudo + 10, static_cast<uint16_t>(udp_len));
  store16(udp + 6, 0);
  uint16_t sum = tcpip_checksum_continue(static_cast<uint16_t>(~tcpip_checksum(pseudo, 12)), udp,
                                         udp_len);
  if (sum == 0) sum = 0xffff;
  memcpy(udp + 6, &sum, 2);
}

size_t set_up() {
  fake_time_reset();
  nic = fake_nic_alloc(our_mac);
  nic->mode = completion_mode::in_transmit;
  if (net_device_register(nic->netdev) != 0 || net_device_open(nic->netdev) != 0) abort();
  settings_block* block = &nic->netdev->settings.block;
  setting_store(block, &netmask_setting, &our_mask, 4);
  setting_store(block, &gateway_setting, &gateway, 4);
  setting_store(block, &ip_setting, &our_ip, 4);
  bound = new xfer_sink();
  socket_address local = sockaddr_ipv4(0, 68);
  if (udp_open_socket(&bound->xfer, nullptr, &local) != 0) abort();
  connected = new xfer_sink();
  socket_address peer = sockaddr_ipv4(gateway, 69);
  if (udp_open_socket(&connected->xfer, &peer, nullptr) != 0) abort();
  nic->sent.clear();
  console_clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  neighbour_flush(nic->netdev);
  while (neighbour_discard()) {
  }  // entries NDP learnt from solicitations
  ipv4_reset_for_test();  // pending fragments, routes, counters
  ipv4_add_miniroute(nic->netdev, our_ip, our_mask, gateway);
  ipv6_reset_for_test();  // IPv6 fragments, routes, counters; the link-local route again
  ipv6_settings_apply();
  nic->sent.clear();
  bound->got.clear();
  bound->from.clear();
  connected->got.clear();
  connected->from.clear();
  console_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  zuvo_fuzz::records in{data, size};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 64 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t flags = record[0];
    bytes frame(record + 1, record + len);
    if ((flags & 4) && frame.size() >= 6) memcpy(frame.data(), our_mac, 6);
    fix_checksums(frame, flags & 1, flags & 2);
    if (flags & 8) {
      fake_time_advance_ticks(FRAGMENT_TIMEOUT + 1);
      retry_timers_check();
    }
    nic->rx.push_back(std::move(frame));
    net_poll();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "net");
  return 0;
}
