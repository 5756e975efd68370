// Whole DHCP replies (OFFER, ACK, NAK, BOOTP, ProxyDHCP, PXE boot-server
// ACKs) to a session on the fake NIC, and each reply as a settings block.
// The first byte: bit 0 runs PXE boot-server discovery (type from byte 1,
// the boot-server list 43.8 and control 43.6 from the first record, stored
// before the start) instead of DHCP discovery. Each record is a control
// byte and a DHCP payload:
//   bit 0  the last request's transaction id put in
//   bit 1  our MAC put in as chaddr
//   bit 2  from port 4011 (else 67)      bit 3  time passes first (1025 ticks)
//   bit 4  op 2 and the magic cookie put in
//   bit 5  the payload is also read as a settings block: every known setting
//          is fetched and formatted from it
// Settings blocks the replies registered, the session and its socket are
// gone after the run.
#include <cstring>
#include <vector>

#include "core/process.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "core/uri.h"
#include "net/cachedhcp.h"
#include "net/dhcp.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/transfer/tftp.h"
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
const uint8_t bcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint32_t server = ip4(10, 0, 0, 1);
const uint32_t our_ip = ip4(10, 0, 0, 5);

fake_nic* nic;
zuvo_test::job_sink* sink;

void deliver(const bytes& payload, uint16_t sport) {
  nic->rx.push_back(zuvo_fuzz::udp_frame(bcast_mac, server_mac, server, 0xffffffffu, sport, 68,
                                         payload.data(), payload.size()));
  net_poll();
}

// The transaction id of the latest request on the wire.
uint32_t last_xid() {
  uint32_t xid = dhcp_last_xid;
  if (!nic->sent.empty() && nic->sent.back().size() >= 42 + 8)
    memcpy(&xid, &nic->sent.back()[42 + 4], 4);
  return xid;
}

void timers() {
  for (int i = 0; i < 4; i++) retry_timers_check();
}

// Every setting fetched and formatted from the packet as a block (the
// callers' check for a whole header comes first, as on every receive path).
void read_as_settings(const uint8_t* data, size_t len) {
  if (len < DHCP_HEADER_LEN) return;
  dhcp_packet* pkt = dhcp_packet_alloc_copy(data, len);
  if (!pkt) return;
  if (dhcp_options_check(&pkt->options) == 0) {
    char text[256];
    uint8_t raw[64];
    for_each_table_entry(s, settings) {
      // Only those the packet can hold: the others would only search the
      // table for a definition that does, which is one of these.
      if (!setting_applies_to(&pkt->settings, s)) continue;
      setting_fetch(&pkt->settings, s, nullptr, nullptr, raw, sizeof(raw));
      setting_fetch_formatted(&pkt->settings, s, nullptr, nullptr, text, sizeof(text));
    }
  }
  dhcppkt_put(pkt);
}

size_t set_up() {
  fake_time_reset();
  nic = fake_nic_alloc(our_mac);
  if (net_device_register(nic->netdev) != 0 || net_device_open(nic->netdev) != 0) abort();
  sink = new zuvo_test::job_sink();
  zuvo_fuzz::settings_snapshot();
  nic->sent.clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  zuvo_fuzz::job_sink_reset(sink);
  timers();
  // The address a PXE run stored in the device's own block goes with the
  // rest; the applicators run once for both.
  bool had_address = !list_empty(&nic->netdev->settings.values);
  if (had_address) generic_settings_clear_all(&nic->netdev->settings.block);
  if (!zuvo_fuzz::settings_restore() && had_address) settings_applicators_run();
  // A next-server in a reply becomes the working URI: forget it.
  working_uri_change(nullptr);
  tftp_reset_for_test();
  cached_dhcp_reset_for_test();
  while (neighbour_discard()) {  // unicast requests wait for ARP there
  }
  fake_nic_complete(nic);  // frames still in the transmit ring
  retry_reset_for_test();
  process_reset_for_test();
  ipv4_reset_for_test();
  nic->sent.clear();
  nic->rx.clear();
  console_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  if (size < 2) return 0;
  zuvo_fuzz::records in{data + 2, size - 2};
  const uint8_t* record;
  size_t len;
  int rc;
  if (data[0] & 1) {
    // A boot-server list and discovery control as a ProxyDHCP reply gives
    // them. No applicator reads those two, so they are kept directly; the
    // store of the address runs the applicators once for all three.
    if (in.next(&record, &len) && len) {
      generic_settings_store_value(settings_root(), &pxe_discovery_control_setting, record, 1);
      generic_settings_store_value(settings_root(), &pxe_boot_servers_setting, record + 1,
                                   len - 1);
    }
    setting_store(&nic->netdev->settings.block, &ip_setting, &our_ip, 4);
    rc = pxe_boot_server_discovery_start(&sink->job, nic->netdev, data[1]);
  } else {
    rc = dhcp_start(&sink->job, nic->netdev);
  }
  if (rc == 0) timers();

  for (int n = 0; rc == 0 && n < 16 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t ctl = record[0];
    bytes payload(record + 1, record + len);
    if (ctl & 8) {
      fake_time_advance_ticks(1025);
      timers();
    }
    if (payload.size() >= DHCP_HEADER_LEN) {
      if (ctl & 1) {
        uint32_t xid = last_xid();
        memcpy(&payload[4], &xid, 4);
      }
      if (ctl & 2) memcpy(&payload[28], our_mac, 6);
      if (ctl & 16) {
        payload[0] = 2;
        memcpy(&payload[236], "\x63\x82\x53\x63", 4);
      }
    }
    if (ctl & 32) read_as_settings(payload.data(), payload.size());
    if (sink->status == 1) deliver(payload, (ctl & 4) ? PXE_PORT : BOOTPS_PORT);
    timers();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "dhcp_reply");
  return 0;
}
