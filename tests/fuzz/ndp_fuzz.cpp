// Neighbour discovery on the fake NIC (link-local fe80::5054:ff:fe12:3456):
// neighbour solicitations and advertisements, router advertisements with
// prefix, link-layer address, RDNSS and DNSSL options, and the "ipv6"
// configurator that waits for them (and starts DHCPv6 when they ask). The
// first byte: bit 0 the configurator runs. Each record is a control byte,
// the ICMPv6 type and code, and the message body:
//   bits 0-1  the destination: all nodes, our address, our solicited-node
//             group, another address
//   bit 2  the source is :: (else the router fe80::1)
//   bit 3  hop limit 64 (else 255)       bit 4  time passes first
//   bit 5  a wrong checksum (else a correct one)
// After each message every NDP setting is fetched and formatted from the
// device's "ndp" block. The neighbour cache, routes, settings and the
// configuration are put back after the run. Inputs with more than 8 prefix
// options are left out (prefix_options).
#include <cstring>

#include "core/random.h"
#include "core/retry.h"
#include "core/timer.h"
#include "core/settings/settings_table.h"
#include "net/ipv6.h"
#include "net/ndp.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t router_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x01};
const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

fake_nic* nic;
const net_device_configurator* ipv6_configurator;
ip6addr destinations[4];
ip6addr router;
ip6addr unspecified;

void read_settings() {
  settings_block* block = settings_find_child(&nic->netdev->settings.block, "ndp");
  if (!block) return;
  char text[256];
  uint8_t raw[64];
  for_each_table_entry(s, settings) {
    if (!setting_applies_to(block, s)) continue;
    setting_fetch(block, s, nullptr, nullptr, raw, sizeof(raw));
    setting_fetch_formatted(block, s, nullptr, nullptr, text, sizeof(text));
  }
}

size_t set_up() {
  fake_time_reset();
  nic = fake_nic_alloc(our_mac);
  nic->mode = completion_mode::in_transmit;
  if (net_device_register(nic->netdev) != 0 || net_device_open(nic->netdev) != 0) abort();
  if (setting_store(nullptr, &uuid_setting, uuid, 16) != 0) abort();
  ipv6_configurator = net_device_configurator_find("ipv6");
  if (!ipv6_configurator) abort();
  destinations[0] = ip6("ff02::1");
  destinations[1] = ip6("fe80::5054:ff:fe12:3456");
  destinations[2] = ip6("ff02::1:ff12:3456");
  destinations[3] = ip6("2001:db8::5");
  router = ip6("fe80::1");
  unspecified = ip6("::");
  zuvo_fuzz::settings_snapshot();
  nic->sent.clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  net_device_configuration* config = net_device_configuration_of(nic->netdev, ipv6_configurator);
  interface_close(&config->job, 0);  // the configurator, and a DHCPv6 client it started
  config->rc = 0;
  retry_timers_check();
  zuvo_fuzz::settings_restore();  // the "ndp" and "dhcpv6" blocks
  neighbour_flush(nic->netdev);
  while (neighbour_discard()) {
  }
  ipv6_reset_for_test();  // routes and counters; the link-local route again
  ipv6_settings_apply();
  retry_reset_for_test();
  random_reset_for_test();
  fake_nic_complete(nic);
  nic->sent.clear();
  nic->rx.clear();
  console_clear();
}

// Prefix options in the input's router advertisements (at most 16 records
// are read). Each prefix registers a settings block of its own and every
// registration runs the applicators through the grown tree, so the cost
// grows with the square of the count: an input with a hundred prefixes took
// 100 ms, and past a few dozen runs only get slower.
size_t prefix_options(const uint8_t* data, size_t size) {
  zuvo_fuzz::records in{data, size};
  const uint8_t* record;
  size_t len, n = 0;
  for (int r = 0; r < 16 && in.next(&record, &len); r++) {
    if (len < 3 || record[1] != 134) continue;
    // After the control byte, type and code: 12 bytes of the message, then options.
    for (size_t at = 3 + 12; at + 2 <= len && record[at + 1]; at += record[at + 1] * 8u)
      n += record[at] == 3;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  if (size < 1 || prefix_options(data + 1, size - 1) > 8) return 0;
  if (data[0] & 1) {
    if (net_device_configure(nic->netdev, ipv6_configurator) != 0) abort();
    retry_timers_check();  // the first router solicitation
  }
  zuvo_fuzz::records in{data + 1, size - 1};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 16 && in.next(&record, &len); n++) {
    if (len < 3) continue;
    uint8_t ctl = record[0];
    if (ctl & 0x10) {
      fake_time_advance_ticks(4 * TICKS_PER_SEC);
      for (int i = 0; i < 4; i++) retry_timers_check();
    }
    const ip6addr& from = (ctl & 4) ? unspecified : router;
    const ip6addr& to = destinations[ctl & 3];
    bytes body(record + 3, record + len);
    bytes icmp = icmpv6_message(from, to, record[1], record[2], body);
    if (ctl & 0x20) icmp[2] ^= 0x5a;
    uint8_t to_mac[6] = {0x33, 0x33, to[12], to[13], to[14], to[15]};
    if ((ctl & 3) == 1 || (ctl & 3) == 3) memcpy(to_mac, our_mac, 6);
    nic->rx.push_back(eth_frame(to_mac, router_mac, 0x86dd,
                                ipv6_packet({from, to, 58, (ctl & 8) ? uint8_t(64) : uint8_t(255)},
                                            icmp)));
    net_poll();
    read_settings();
    nic->sent.clear();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "ndp");
  return 0;
}
