// TCP (RFC 793 with window scaling, timestamps and SACK): an active-open
// client behind a data-transfer interface, one segment in flight at a time.
#pragma once

#include "core/interface.h"
#include "core/job.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/socket.h"
#include "net/tcpip.h"

namespace zuvo {

constexpr uint32_t TCP_MODULE = 10;

// Header control flags.
enum : uint8_t {
  TCP_FIN = 0x01,
  TCP_SYN = 0x02,
  TCP_RST = 0x04,
  TCP_PSH = 0x08,
  TCP_ACK = 0x10,
};

// The state word: flags sent (bits 0-7), flags acknowledged by the peer
// (bits 8-15) and flags received (bits 16-23).
constexpr uint32_t tcp_state_sent(uint32_t f) { return f; }
constexpr uint32_t tcp_state_acked(uint32_t f) { return f << 8; }
constexpr uint32_t tcp_state_rcvd(uint32_t f) { return f << 16; }
constexpr uint32_t TCP_SYN_SENT = tcp_state_sent(TCP_SYN);
constexpr uint32_t TCP_ESTABLISHED = tcp_state_rcvd(TCP_SYN) | tcp_state_sent(TCP_SYN | TCP_ACK) |
                                     tcp_state_acked(TCP_SYN);
constexpr uint32_t TCP_CLOSED = tcp_state_sent(TCP_RST);
static_assert(TCP_ESTABLISHED == 0x20212);

// Connection flags.
enum : uint32_t {
  TCP_XFER_CLOSED = 0x1,  // the application has closed its side
  TCP_TS_ENABLED = 0x2,   // timestamps in use
  TCP_ACK_PENDING = 0x4,  // an acknowledgement must be sent
  TCP_SACK_ENABLED = 0x8, // the peer permits SACK
};

constexpr size_t TCP_HLEN = 20;
// Headroom of every segment buffer: TCP header with options, IP and link.
constexpr size_t TCP_MAX_HEADER_LEN = 144;
// Data carried by one segment at most.
constexpr size_t TCP_PATH_MTU_DATA = 1208;
// Largest window we advertise.
constexpr uint32_t TCP_MAX_WINDOW = 262144;
// Our window-scale shift (unless a device's receive ring bounds the
// window), and the largest shift a peer may ask for.
constexpr uint8_t TCP_RX_WINDOW_SCALE = 9;
constexpr uint8_t TCP_MAX_WINDOW_SCALE = 14;
constexpr uint64_t TCP_KEEPALIVE_TICKS = 15360;
// Keepalive probes left unanswered before the peer is taken for gone: with
// the expiry after the last one, two minutes of silence.
constexpr uint32_t TCP_KEEPALIVE_PROBES = 7;
// Unanswered retransmission goes on at the retry timer's ceiling until a
// segment has waited this long since it was first sent (RFC 1122 4.2.3.5:
// at least 100 s for data, 3 minutes for a SYN).
constexpr uint64_t TCP_GIVE_UP_TICKS = 100 * 1024;
constexpr uint64_t TCP_SYN_GIVE_UP_TICKS = 180 * 1024;
constexpr uint64_t TCP_TIME_WAIT_TICKS = 245760;
constexpr uint64_t TCP_SHUTDOWN_TICKS = 1024;
// Bytes put in front of each buffer on the receive queue.
constexpr size_t TCP_RX_PREFIX_LEN = 12;

struct tcp_sack_block {
  uint32_t left;
  uint32_t right;
};

struct tcp_connection {
  reference_count refcnt;
  list_links list;
  uint32_t flags;
  interface xfer;
  socket_address peer;
  uint32_t local_port;
  size_t mss;
  uint32_t tcp_state;
  uint32_t snd_seq;
  uint32_t snd_sent;
  uint32_t snd_win;
  uint32_t rcv_ack;
  uint32_t rcv_win;
  uint32_t rcv_win_max;  // largest window offered (bounded by the device's ring)
  uint32_t ts_recent;  // TSval of the latest segment with a timestamp
  uint32_t ts_echo;    // TSecr for the next segment
  uint8_t snd_win_scale;
  uint8_t rcv_win_scale;
  uint8_t keepalive_probes;  // sent since the peer was last heard
  uint8_t rcv_win_shift;     // the window scale our SYN offers
  tcp_sack_block sack[3];
  list_links tx_queue;
  list_links rx_queue;
  process process;
  retry_timer timer;
  retry_timer keepalive;
  retry_timer wait;
  uint64_t rtx_since;  // ticks when the segment in flight was first sent
  pending_operation pending_flags;
  pending_operation pending_data;
  // Our address for this connection: given at open, else the one the
  // peer's first SYN was addressed to. Segments must come to it.
  socket_address local;
};

// Every connection, newest first.
extern list_links tcp_connections;
extern const tcpip_protocol tcp_protocol;

// Socket opener of stream semantics.
int tcp_open(interface* xfer, socket_address* peer, socket_address* local);
int tcp_receive(io_buffer* iobuf, net_device* netdev, socket_address* st_src,
                socket_address* st_dest, uint16_t pshdr_csum);
// Shut-down routine of the "tcp" start-up record.
void tcp_shutdown(int flags);
// Test support: frees every connection record at once.
void tcp_reset_for_test();
// Cache discarder: drops the highest queued out-of-order segment of each
// connection.
unsigned int tcp_discard();

}  // namespace zuvo
