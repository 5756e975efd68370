// DNS replies to a live query from the resolver on the fake NIC (name
// server 10.0.0.53): answers with compression pointers, CNAME chains that
// restart the query, wrong ids, questions and types. The first byte picks
// the name asked for (bit 0: a bare name resolved through the search list
// "example.com", "lab"). Each record is a control byte and a reply:
//   bit 0  the id of the latest query put in
//   bit 1  the latest query's question section put in front of the rest
//          (header of 12 bytes from the record, then its question, then
//          the record's remaining bytes)
//   bit 2  from port 5353 (else 53)      bit 3  time passes first
// The resolution, its socket and a search list are gone after the run.
#include <cstring>

#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/dns.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/resolv.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x05};
const uint8_t server_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x35};
const uint32_t us = ip4(10, 0, 0, 5);
const uint32_t name_server = ip4(10, 0, 0, 53);

struct requester {
  reference_count refcnt;
  interface resolv;
  int answers = 0;
  int rc = 1;  // 1: not finished
};
void requester_done(requester* r, socket_address*) { r->answers++; }
void requester_close(requester* r, int rc) {
  r->rc = rc;
  interface_shutdown(&r->resolv, rc);
}
const interface_operation requester_ops[] = {
    INTF_OP(resolution_done, requester_done),
    INTF_OP(close, requester_close),
};
const interface_descriptor requester_desc = INTF_DESC(requester, resolv, requester_ops);

fake_nic* nic;
requester* req;
bytes last_query;  // the newest query's DNS message
uint16_t last_port;

// Remembers the newest query sent; the frames are dropped.
void catch_query() {
  for (const bytes& f : nic->sent) {
    if (f.size() < 42 + 12 || f[23] != 17 || load_be16(&f[36]) != 53) continue;
    last_query.assign(f.begin() + 42, f.end());
    last_port = load_be16(&f[34]);
  }
  nic->sent.clear();
}

void answer(const bytes& msg, uint16_t sport) {
  nic->rx.push_back(zuvo_fuzz::udp_frame(our_mac, server_mac, name_server, us, sport, last_port,
                                         msg.data(), msg.size()));
  net_poll();
}

size_t set_up() {
  fake_time_reset();
  if (drbg_instantiate(&rbg_state, nullptr, 0) != 0) abort();
  nic = fake_nic_alloc(our_mac);
  nic->mode = completion_mode::in_transmit;
  if (net_device_register(nic->netdev) != 0 || net_device_open(nic->netdev) != 0) abort();
  if (setting_store(&nic->netdev->settings.block, &ip_setting, &us, 4) != 0) abort();
  // The name server stays for every run, beside the address: storing it
  // per run would walk the whole tree with the applicators twice a run.
  if (setting_store(&nic->netdev->settings.block, &dns_setting, &name_server, 4) != 0) abort();
  if (neighbour_define(nic->netdev, &ipv4_protocol, &name_server, server_mac) != 0) abort();
  req = new requester();
  reference_init(&req->refcnt, reference_free_static);
  interface_init(&req->resolv, &requester_desc, &req->refcnt);
  zuvo_fuzz::settings_snapshot();
  nic->sent.clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  interface_shutdown(&req->resolv, 0);
  for (int i = 0; i < 4; i++) scheduler_step();
  zuvo_fuzz::settings_restore();  // a search list goes too
  retry_reset_for_test();
  process_reset_for_test();
  req->answers = 0;
  req->rc = 1;
  last_query.clear();
  nic->sent.clear();
  nic->rx.clear();
  console_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  if (size < 1) return 0;
  if (data[0] & 1) {
    static const uint8_t search[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                                     3, 'l', 'a', 'b', 0};
    setting_store(nullptr, &dnssl_setting, search, sizeof(search));
  }
  socket_address tmpl = {};
  tmpl.port = to_be16(80);
  if (resolve_name_start(&req->resolv, (data[0] & 1) ? "boot" : "boot.example.com", &tmpl) != 0)
    abort();
  scheduler_step();      // the numeric resolver declines
  retry_timers_check();  // the first question
  catch_query();

  zuvo_fuzz::records in{data + 1, size - 1};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 16 && req->rc == 1 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t ctl = record[0];
    if (ctl & 8) {
      fake_time_advance_ticks(1024);
      retry_timers_check();
      catch_query();
    }
    bytes msg(record + 1, record + len);
    if ((ctl & 2) && msg.size() >= 12 && last_query.size() >= 12) {
      dns_name q = {last_query.data(), 12, last_query.size()};
      int end = dns_skip(&q);
      if (end > 0 && static_cast<size_t>(end) + 4 <= last_query.size()) {
        msg.insert(msg.begin() + 12, last_query.begin() + 12, last_query.begin() + end + 4);
        store_be16(&msg[4], 1);
      }
    }
    if ((ctl & 1) && msg.size() >= 2 && last_query.size() >= 2)
      memcpy(msg.data(), last_query.data(), 2);
    answer(msg, (ctl & 4) ? 5353 : 53);
    for (int i = 0; i < 2; i++) scheduler_step();
    catch_query();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "dns_reply");
  return 0;
}
