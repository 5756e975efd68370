// TCP segments from a peer (10.0.0.9:80) to a connection of ours
// (10.0.0.5) on the fake NIC. Each run opens a connection; the first input
// byte says whether the handshake is completed (bit 0) and the first record
// is then the SYN-ACK's options. Every further record is one segment:
//   [0]    actions: bits 0-1 how seq is formed (0 the next expected byte,
//          1 plus the delta, 2 minus it, 3 the delta as is), bits 2-3 the
//          same for ack against what we sent (0 everything, 1 nothing),
//          bit 4 the application sends data first, bit 5 it closes first,
//          bit 6 time passes first (record[8] * 256 ticks), bit 7 the
//          segment goes to a port with no connection
//   [1]    TCP flags          [2-3] seq delta   [4-5] ack delta
//   [6-7]  window             [8]   options length (at most 40), options,
//          then data
// Checksums are always right so the fuzzer reaches the state machine.
// Every connection is closed and freed after the run.
#include <cstring>
#include <utility>

#include "core/open.h"
#include "core/byteorder.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/tcp.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x05};
const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x09};
const uint32_t us = ip4(10, 0, 0, 5);
const uint32_t peer = ip4(10, 0, 0, 9);
const uint16_t peer_port = 80;
constexpr uint32_t PEER_ISN = 1000;

// The application end of the connection.
struct app {
  reference_count refcnt;
  interface xfer;
  size_t received = 0;
};
int app_deliver(app* a, io_buffer* iobuf, data_transfer_metadata*) {
  a->received += io_buffer_length(iobuf);
  io_buffer_free(iobuf);
  return 0;
}
// Restarted, not shut down: the same end opens the next run's connection.
void app_close(app* a, int rc) { interface_restart(&a->xfer, rc); }
const interface_operation app_ops[] = {INTF_OP(deliver, app_deliver), INTF_OP(close, app_close)};
const interface_descriptor app_desc = INTF_DESC(app, xfer, app_ops);

fake_nic* nic;
app* the_app;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

tcp_connection* connection() {
  return list_empty(&tcp_connections) ? nullptr
                                      : list_entry(tcp_connections.next, tcp_connection, list);
}

// One segment with a correct checksum over the pseudo-header.
void inject(uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
            const uint8_t* options, size_t options_len, const uint8_t* data, size_t data_len) {
  size_t padded = (options_len + 3) & ~size_t{3};
  size_t tcp_len = 20 + padded + data_len;
  bytes frame = zuvo_fuzz::ipv4_frame(our_mac, peer_mac, peer, us, 6, tcp_len);
  uint8_t* t = &frame[34];
  store_be16(&t[0], peer_port);
  store_be16(&t[2], dport);
  store_be32(&t[4], seq);
  store_be32(&t[8], ack);
  t[12] = static_cast<uint8_t>((20 + padded) / 4 << 4);
  t[13] = flags;
  store_be16(&t[14], window);
  if (options_len) memcpy(&t[20], options, options_len);
  if (data_len) memcpy(&t[20 + padded], data, data_len);
  uint16_t sum = zuvo_fuzz::l4_checksum(peer, us, 6, t, tcp_len);
  memcpy(&t[16], &sum, 2);
  nic->rx.push_back(std::move(frame));
  net_poll();
}

void steps() {
  for (int i = 0; i < 4; i++) scheduler_step();
}

size_t set_up() {
  fake_time_reset();
  if (drbg_instantiate(&rbg_state, nullptr, 0) != 0) abort();
  nic = fake_nic_alloc(our_mac);
  nic->mode = completion_mode::in_transmit;
  if (net_device_register(nic->netdev) != 0 || net_device_open(nic->netdev) != 0) abort();
  if (setting_store(&nic->netdev->settings.block, &ip_setting, &us, 4) != 0) abort();
  if (neighbour_define(nic->netdev, &ipv4_protocol, &peer, peer_mac) != 0) abort();
  the_app = new app();
  reference_init(&the_app->refcnt, reference_free_static);
  interface_init(&the_app->xfer, &app_desc, &the_app->refcnt);
  nic->sent.clear();
  console_clear();
  return zuvo_fuzz::heap_blocks();
}

// Closes the application side, then lets every connection's TIME_WAIT
// timer run out at once, which frees it whatever its state.
void put_back() {
  interface_close(&the_app->xfer, 0);
  for (int guard = 0; guard < 64 && connection(); guard++) {
    tcp_connection* conn = connection();
    retry_timer_stop(&conn->timer);
    retry_timer_stop(&conn->keepalive);
    retry_timer_start_fixed(&conn->wait, 0);
    retry_timers_check();
  }
  if (connection()) abort();
  steps();
  nic->sent.clear();
  nic->rx.clear();
  the_app->received = 0;
  console_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  if (size < 1) return 0;
  bool handshake = data[0] & 1;
  zuvo_fuzz::records in{data + 1, size - 1};
  const uint8_t* record;
  size_t len;

  socket_address sa = sockaddr_ipv4(peer, peer_port);
  if (data_transfer_open_socket(&the_app->xfer, SOCKET_STREAM, &sa, nullptr) != 0) abort();
  retry_timers_check();  // the SYN
  tcp_connection* conn = connection();
  uint16_t local_port = static_cast<uint16_t>(conn->local_port);
  uint32_t isn = conn->snd_seq;
  if (handshake && in.next(&record, &len)) {
    inject(local_port, PEER_ISN, isn + 1, TCP_SYN | TCP_ACK, 65535, record, len > 40 ? 40 : len,
           nullptr, 0);
    steps();
  }

  for (int n = 0; n < 32 && in.next(&record, &len); n++) {
    if (len < 9) continue;
    uint8_t act = record[0];
    if (act & 0x10) {
      bytes payload(static_cast<size_t>(record[2]) * 8, 'd');
      data_transfer_deliver_raw(&the_app->xfer, payload.data(), payload.size());
    }
    if (act & 0x20) interface_close(&the_app->xfer, 0);
    if (act & 0x40) {
      fake_time_advance_ticks(static_cast<uint64_t>(record[8]) * 256);
      retry_timers_check();
    }
    steps();
    conn = connection();
    uint32_t next = conn ? conn->rcv_ack : PEER_ISN + 1;
    uint32_t snd = conn ? conn->snd_seq : isn;
    uint32_t sent = conn ? conn->snd_sent : 0;
    uint32_t dseq = load16(record + 2), dack = load16(record + 4);
    uint32_t seq = (act & 3) == 0 ? next : (act & 3) == 1 ? next + dseq
                 : (act & 3) == 2 ? next - dseq : dseq << 16 | dack;
    uint32_t ack = (act & 0xc) == 0 ? snd + sent : (act & 0xc) == 4 ? snd
                 : (act & 0xc) == 8 ? snd + dack : dack << 16 | dseq;
    size_t olen = record[8] > 40 ? 40 : record[8];
    if (olen > len - 9) olen = len - 9;
    const uint8_t* options = record + 9;
    inject((act & 0x80) ? static_cast<uint16_t>(local_port + 1) : local_port, seq, ack, record[1],
           load16(record + 6), options, olen, options + olen, len - 9 - olen);
    steps();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "tcp");
  return 0;
}
