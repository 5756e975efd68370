// DHCPv6 replies to a client on the fake NIC (link-local
// fe80::5054:ff:fe12:3456, server fe80::1): advertisements and replies with
// status codes, IA_NA and IAADDR options nested in each other, server
// identifiers, and the "dhcpv6" settings block a reply becomes. The first
// byte: bit 0 a stateful client (solicit, advertise, request, reply), else
// an information request. Each record is a control byte and a message:
//   bit 0  the transaction id of the latest request put in
//   bit 1  our client identifier (from the latest request) appended
//   bit 2  from port 547 (else 5547)     bit 3  time passes first
// When a reply registers the settings block, every setting it can hold is
// fetched and formatted from it. The client, its socket and its settings
// are gone after the run.
#include <cstring>

#include "core/random.h"
#include "core/retry.h"
#include "core/timer.h"
#include "core/settings/settings_table.h"
#include "net/dhcpv6.h"
#include "net/ipv6.h"
#include "net/neighbour.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/test_sinks.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t server_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x01};
const uint8_t uuid[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                          0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

fake_nic* nic;
zuvo_test::job_sink* sink;
ip6addr link;
ip6addr server;
bytes client_id;  // the client identifier option of the latest request

// Remembers the client identifier option of the newest request; the frames
// are dropped.
void catch_request() {
  for (const bytes& f : nic->sent) {
    if (f.size() < 62 + 8 || f[14 + 6] != 17 || load_be16(&f[56]) != DHCPV6_SERVER_PORT) continue;
    const uint8_t* opt = &f[62 + 4];
    size_t left = f.size() - 62 - 4;
    while (left >= 4) {
      size_t len = load_be16(opt + 2);
      if (len + 4 > left) break;
      if (load_be16(opt) == DHCPV6_CLIENT_ID) client_id.assign(opt, opt + 4 + len);
      opt += 4 + len;
      left -= 4 + len;
    }
  }
  nic->sent.clear();
}

void timers() {
  for (int i = 0; i < 4; i++) retry_timers_check();
  catch_request();
}

// Every setting the block can hold, fetched and formatted.
void read_settings() {
  settings_block* block = settings_find_child(&nic->netdev->settings.block, "dhcpv6");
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
  link = ip6("fe80::5054:ff:fe12:3456");
  server = ip6("fe80::1");
  nic = fake_nic_alloc(our_mac);
  nic->mode = completion_mode::in_transmit;
  if (net_device_register(nic->netdev) != 0 || net_device_open(nic->netdev) != 0) abort();
  if (setting_store(nullptr, &uuid_setting, uuid, 16) != 0) abort();
  if (neighbour_define(nic->netdev, &ipv6_protocol, server.data(), server_mac) != 0) abort();
  sink = new zuvo_test::job_sink();
  zuvo_fuzz::settings_snapshot();
  nic->sent.clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  zuvo_fuzz::job_sink_reset(sink);
  retry_timers_check();
  zuvo_fuzz::settings_restore();  // the "dhcpv6" block a reply registered
  retry_reset_for_test();
  random_reset_for_test();
  client_id.clear();
  nic->sent.clear();
  nic->rx.clear();
  console_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  if (size < 1) return 0;
  if (dhcpv6_start(&sink->job, nic->netdev, data[0] & 1) != 0) abort();
  timers();  // the first request

  zuvo_fuzz::records in{data + 1, size - 1};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 16 && sink->status == 1 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t ctl = record[0];
    if (ctl & 8) {
      fake_time_advance_ticks(4 * TICKS_PER_SEC);
      timers();
    }
    bytes msg(record + 1, record + len);
    if ((ctl & 1) && msg.size() >= 4) {
      uint32_t xid = dhcpv6_last_xid & 0xffffff;
      msg[1] = static_cast<uint8_t>(xid >> 16);
      msg[2] = static_cast<uint8_t>(xid >> 8);
      msg[3] = static_cast<uint8_t>(xid);
    }
    if (ctl & 2) msg.insert(msg.end(), client_id.begin(), client_id.end());
    uint16_t sport = (ctl & 4) ? DHCPV6_SERVER_PORT : 5547;
    bytes udp = udp6_datagram(server, link, sport, DHCPV6_CLIENT_PORT, msg);
    nic->rx.push_back(eth_frame(our_mac, server_mac, 0x86dd, ipv6_packet({server, link, 17}, udp)));
    net_poll();
    if (sink->status != 1) read_settings();
    timers();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "dhcpv6");
  return 0;
}
