// TCP: connections opened actively, one segment in flight, data delivered
// in order from a receive queue sorted by sequence number, graceful close
// through FIN and TIME_WAIT, resets for unacceptable acknowledgements.
#include "net/tcp.h"

#include "core/errors.h"
#include "core/init.h"
#include "core/iobuf.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/crypto/rbg.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/netdevice.h"
#include "net/resolv.h"
#include "net/vlan.h"

namespace zuvo {

constinit list_links tcp_connections = LIST_HEAD_INIT(tcp_connections);

// Option kinds.
enum : uint8_t {
  TCP_OPT_END = 0,
  TCP_OPT_NOP = 1,
  TCP_OPT_MSS = 2,
  TCP_OPT_WS = 3,
  TCP_OPT_SACK_PERMITTED = 4,
  TCP_OPT_SACK = 5,
  TCP_OPT_TS = 8,
};

// Flags byte of the receive-queue prefix.
constexpr uint8_t TCP_RX_FIN = 0x01;

// The receive-queue prefix, read and written bytewise (buffers carry no
// particular alignment after the headers are pulled).
struct tcp_rx_prefix {
  uint32_t seq;  // first byte
  uint32_t nxt;  // after the last byte and the FIN
  uint8_t flags;
};

struct tcp_options {
  bool ws, sack_permitted, ts;
  uint8_t ws_shift;
  uint32_t tsval;
};

// Bytes the timestamps option takes in every segment (with its padding).
constexpr size_t TCP_TS_LEN = 12;

static int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

static bool tcp_has(const tcp_connection* conn, uint32_t bits) {
  return (conn->tcp_state & bits) == bits;
}
static bool tcp_syn_received(const tcp_connection* conn) {
  return tcp_has(conn, tcp_state_rcvd(TCP_SYN));
}
static bool tcp_syn_acked(const tcp_connection* conn) {
  return tcp_has(conn, tcp_state_acked(TCP_SYN));
}
static bool tcp_fin_sent(const tcp_connection* conn) {
  return tcp_has(conn, tcp_state_sent(TCP_FIN));
}
// Both sides have seen the other's SYN.
static bool tcp_established(const tcp_connection* conn) {
  return tcp_syn_received(conn) && tcp_syn_acked(conn);
}
static bool tcp_closed_gracefully(const tcp_connection* conn) {
  return tcp_has(conn, tcp_state_acked(TCP_FIN) | tcp_state_rcvd(TCP_FIN));
}
// Control flags sent and not yet acknowledged.
static uint8_t tcp_unacked_flags(const tcp_connection* conn) {
  return static_cast<uint8_t>(conn->tcp_state & ~(conn->tcp_state >> 8) & 0xff);
}

static size_t address_length(uint16_t family) { return family == AF_IPV6 ? 16 : 4; }

static void tcp_xmit(tcp_connection* conn);
static void tcp_close(tcp_connection* conn, int rc);
static int tcp_xfer_deliver(tcp_connection* conn, io_buffer* iobuf, data_transfer_metadata* meta);
static size_t tcp_xfer_window(tcp_connection* conn);
static int tcp_progress(tcp_connection* conn, job_progress_record* progress);
static void tcp_xfer_close(tcp_connection* conn, int rc);
static void tcp_expired(retry_timer* timer, int over);
static void tcp_keepalive_expired(retry_timer* timer, int over);
static void tcp_wait_expired(retry_timer* timer, int over);

static const interface_operation tcp_xfer_ops[] = {
    INTF_OP(deliver, tcp_xfer_deliver),
    INTF_OP(window, tcp_xfer_window),
    INTF_OP(job_progress, tcp_progress),
    INTF_OP(close, tcp_xfer_close),
};
static constinit const interface_descriptor tcp_xfer_desc =
    INTF_DESC(tcp_connection, xfer, tcp_xfer_ops);
static constinit const process_descriptor tcp_process_desc =
    PROC_DESC(tcp_connection, process, tcp_xmit);

// ---- Opening --------------------------------------------------------------------------------

// Through a device that drops frames once its receive ring is full, a
// window beyond the ring overflows it in every burst the peer sends, and the
// data behind each lost frame waits out of order in its buffers: the window
// there is as many full segments of `seg` bytes as the ring holds. Rounded
// up to the unit of the window scale (and to 4) when it is not a multiple,
// so that scaling takes none of them away. Returns whether the ring bounds
// the window.
static bool tcp_bound_window(tcp_connection* conn, size_t seg) {
  conn->rcv_win_max = TCP_MAX_WINDOW;
  net_device* netdev = tcpip_route_net_device(&conn->peer);
  uint32_t frames = netdev ? vlan_rx_frames_held(netdev) : 0;
  if (!frames) return false;
  uint64_t unit = 1ull << conn->rcv_win_scale;
  if (unit < 4) unit = 4;
  uint64_t ring = (frames * static_cast<uint64_t>(seg) + unit - 1) / unit * unit;
  if (ring >= conn->rcv_win_max) return false;
  conn->rcv_win_max = static_cast<uint32_t>(ring);
  return true;
}

// Data in a full segment of the peer: the MSS less the timestamps option
// the segment carries when timestamps are in use.
static size_t tcp_segment_data(const tcp_connection* conn, bool ts) {
  return ts && conn->mss > TCP_TS_LEN ? conn->mss - TCP_TS_LEN : conn->mss;
}

static int tcp_port_available(int port) {
  list_for_each_entry(conn, &tcp_connections, tcp_connection, list)
    if (conn->local_port == static_cast<uint32_t>(port)) return error(ZEADDRINUSE, MC_NET, TCP_MODULE);
  return 0;
}

int tcp_open(interface* xfer, socket_address* peer, socket_address* local) {
  int rc;
  size_t mtu;
  tcp_connection* conn = static_cast<tcp_connection*>(heap_zalloc(sizeof(tcp_connection)));
  if (!conn) return error(ZENOMEM, MC_NET, TCP_MODULE);
  reference_init(&conn->refcnt, nullptr);
  list_init(&conn->list);
  interface_init(&conn->xfer, &tcp_xfer_desc, &conn->refcnt);
  process_init_stopped(&conn->process, &tcp_process_desc, &conn->refcnt);
  retry_timer_init(&conn->timer, tcp_expired, &conn->refcnt);
  retry_timer_init(&conn->keepalive, tcp_keepalive_expired, &conn->refcnt);
  retry_timer_init(&conn->wait, tcp_wait_expired, &conn->refcnt);
  list_init(&conn->tx_queue);
  list_init(&conn->rx_queue);
  conn->tcp_state = TCP_SYN_SENT;
  conn->peer = *peer;

  // The initial sequence number must not be guessable by an off-path host.
  rc = rbg_random_bytes(&conn->snd_seq, sizeof(conn->snd_seq));
  if (rc != 0) goto err;

  mtu = tcpip_path_mtu(peer);
  if (mtu <= TCP_HLEN) {
    rc = error(ZENETUNREACH, MC_NET, TCP_MODULE);
    goto err;
  }
  conn->mss = mtu - TCP_HLEN;
  // A window bounded by a ring is offered with the smallest scale that can
  // express it, whose unit then divides a ringful of full segments exactly:
  // rounding up would let the peer send a sliver beyond the ring. The scale
  // covers the larger window of a peer that declines timestamps; the SYN
  // offers them, so its window is the smaller one of a peer that takes them,
  // and it grows at the SYN-ACK if the peer declines (a window offered may
  // not shrink).
  conn->rcv_win_shift = TCP_RX_WINDOW_SCALE;
  tcp_bound_window(conn, tcp_segment_data(conn, false));
  {
    uint32_t plain = conn->rcv_win_max;
    if (tcp_bound_window(conn, tcp_segment_data(conn, true))) {
      conn->rcv_win_shift = 0;
      while ((65535ull << conn->rcv_win_shift) < plain) conn->rcv_win_shift++;
    }
  }

  rc = tcpip_bind_port(local, tcp_port_available);
  if (rc < 0) goto err;
  conn->local_port = static_cast<uint32_t>(rc);

  // The SYN leaves at the next timer check.
  retry_timer_start_fixed(&conn->timer, 0);
  pending_get(&conn->pending_flags);
  interface_plug_both(&conn->xfer, xfer);
  list_insert_after(&conn->list, &tcp_connections);
  return 0;

err:
  reference_put(&conn->refcnt);
  return rc;
}

// ---- Closing --------------------------------------------------------------------------------

static void tcp_free_queues(tcp_connection* conn) {
  list_for_each_entry_safe(iob, tmp, &conn->tx_queue, io_buffer, list) {
    list_del(&iob->list);
    io_buffer_free(iob);
    pending_put(&conn->pending_data);
  }
  list_for_each_entry_safe(iob, tmp, &conn->rx_queue, io_buffer, list) {
    list_del(&iob->list);
    io_buffer_free(iob);
  }
}

static int tcp_receive_ack(tcp_connection* conn, uint32_t ack, uint32_t win);

static void tcp_close(tcp_connection* conn, int rc) {
  interface_shutdown(&conn->xfer, rc);
  conn->flags |= TCP_XFER_CLOSED;

  if (!tcp_syn_received(conn)) {
    // Nothing to say goodbye to: the record goes at once.
    conn->tcp_state = TCP_CLOSED;
    tcp_free_queues(conn);
    pending_put(&conn->pending_flags);
    process_remove(&conn->process);
    retry_timer_stop(&conn->timer);
    retry_timer_stop(&conn->keepalive);
    retry_timer_stop(&conn->wait);
    if (!list_unlinked(&conn->list)) {
      list_del(&conn->list);
      reference_put(&conn->refcnt);
    }
    return;
  }

  if (!tcp_syn_acked(conn)) tcp_receive_ack(conn, conn->snd_seq + 1, 0);
  retry_timer_stop(&conn->keepalive);
  // With data still queued, the FIN follows once it is acknowledged.
  if (list_empty(&conn->tx_queue) && !tcp_fin_sent(conn)) {
    conn->tcp_state |= tcp_state_sent(TCP_FIN);
    process_add(&conn->process);
    pending_get(&conn->pending_flags);
  }
}

// ---- Application interface ------------------------------------------------------------------

static size_t tcp_xfer_window(tcp_connection* conn) {
  if (!list_empty(&conn->tx_queue)) return 0;
  if (!tcp_syn_acked(conn) || tcp_fin_sent(conn)) return 0;
  return conn->snd_win < TCP_PATH_MTU_DATA ? conn->snd_win : TCP_PATH_MTU_DATA;
}

static int tcp_xfer_deliver(tcp_connection* conn, io_buffer* iobuf, data_transfer_metadata*) {
  // An empty buffer would never be acknowledged away and would stall the queue.
  if (io_buffer_length(iobuf) == 0) {
    io_buffer_free(iobuf);
    return 0;
  }
  list_insert_before(&iobuf->list, &conn->tx_queue);
  pending_get(&conn->pending_data);
  tcp_xmit(conn);
  return 0;
}

static int tcp_progress(tcp_connection* conn, job_progress_record* progress) {
  if (!tcp_established(conn)) snprintf(progress->message, sizeof(progress->message), "connecting");
  return 0;
}

static void tcp_xfer_close(tcp_connection* conn, int rc) {
  tcp_close(conn, rc);
  tcp_xmit(conn);
}

// ---- Transmit -------------------------------------------------------------------------------

// Bytes at the head of the transmit queue, at most `max`; copied to `out`
// when given (nothing is removed).
static size_t tcp_queued_data(tcp_connection* conn, size_t max, uint8_t* out) {
  size_t len = 0;
  list_for_each_entry(iob, &conn->tx_queue, io_buffer, list) {
    if (len == max) break;
    size_t frag = io_buffer_length(iob);
    if (frag > max - len) frag = max - len;
    if (out) memcpy(out + len, iob->data, frag);
    len += frag;
  }
  return len;
}

static tcp_rx_prefix tcp_prefix(const io_buffer* iob) {
  tcp_rx_prefix p;
  memcpy(&p.seq, iob->data, 4);
  memcpy(&p.nxt, iob->data + 4, 4);
  p.flags = iob->data[8];
  return p;
}

// The block of queued out-of-order data containing `seq`, merging adjacent
// and overlapping entries; false when `seq` lies in no block.
static bool tcp_sack_block_of(tcp_connection* conn, uint32_t seq, tcp_sack_block* block) {
  bool open = false;
  uint32_t left = 0, right = 0;
  list_for_each_entry(iob, &conn->rx_queue, io_buffer, list) {
    tcp_rx_prefix p = tcp_prefix(iob);
    if (!open || seq_diff(p.seq, right) > 0) {
      if (open && seq_diff(seq, left) >= 0 && seq_diff(seq, right) < 0) break;
      left = p.seq;
      right = p.nxt;
      open = true;
    } else if (seq_diff(p.nxt, right) > 0) {
      right = p.nxt;
    }
  }
  if (!open || seq_diff(seq, left) < 0 || seq_diff(seq, right) >= 0) return false;
  block->left = left;
  block->right = right;
  return true;
}

// SACK blocks for the next segment: the one around the hint first, then the
// remembered ones still present; the result is remembered.
static unsigned int tcp_sack_blocks(tcp_connection* conn, uint32_t hint) {
  tcp_sack_block blocks[3];
  unsigned int count = 0;
  if (tcp_sack_block_of(conn, hint, &blocks[0])) count = 1;
  for (const tcp_sack_block& old : conn->sack) {
    if (count == 3) break;
    if (old.left == old.right) continue;
    tcp_sack_block b;
    if (!tcp_sack_block_of(conn, old.left, &b)) continue;
    bool repeat = false;
    for (unsigned int i = 0; i < count; i++) repeat |= blocks[i].left == b.left;
    if (!repeat) blocks[count++] = b;
  }
  memset(conn->sack, 0, sizeof(conn->sack));
  memcpy(conn->sack, blocks, count * sizeof(blocks[0]));
  return count;
}

// A `probe` carries no data and the sequence number before the send
// sequence, which the peer can only answer with an acknowledgement.
static void tcp_transmit_segment(tcp_connection* conn, uint32_t sack_seq, bool probe = false) {
  size_t len = 0;
  if (!probe && tcp_syn_acked(conn) && !tcp_fin_sent(conn)) {
    size_t max = conn->snd_win < TCP_PATH_MTU_DATA ? conn->snd_win : TCP_PATH_MTU_DATA;
    len = tcp_queued_data(conn, max, nullptr);
  }
  uint8_t flags = tcp_unacked_flags(conn);
  uint32_t seq_len = static_cast<uint32_t>(len) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
  // Nothing in flight before: a first send, not a retransmission.
  if (seq_len && !conn->snd_sent) conn->rtx_since = current_ticks();
  conn->snd_sent = seq_len;
  if (seq_len == 0 && !(conn->flags & TCP_ACK_PENDING) && !probe) return;
  if (seq_len) retry_timer_start(&conn->timer);

  io_buffer* iobuf = io_buffer_alloc(len + TCP_MAX_HEADER_LEN);
  if (!iobuf) return;
  io_buffer_reserve(iobuf, TCP_MAX_HEADER_LEN);
  tcp_queued_data(conn, len, static_cast<uint8_t*>(io_buffer_put(iobuf, len)));

  // The advertised window never shrinks here.
  uint64_t win = 65535ull << conn->rcv_win_scale;
  if (win > conn->rcv_win_max) win = conn->rcv_win_max;
  size_t app_win = data_transfer_window(&conn->xfer);
  if (win > app_win) win = app_win;
  win &= ~3ull;
  if (win > conn->rcv_win) conn->rcv_win = static_cast<uint32_t>(win);

  uint8_t opts[40];
  size_t olen = 0;
  auto ts_block = [&](void) {
    opts[olen++] = TCP_OPT_NOP;
    opts[olen++] = TCP_OPT_NOP;
    opts[olen++] = TCP_OPT_TS;
    opts[olen++] = 10;
    store_be32(&opts[olen], static_cast<uint32_t>(current_ticks()));
    store_be32(&opts[olen + 4], conn->ts_echo);
    olen += 8;
  };
  if (flags & TCP_SYN) {
    ts_block();
    opts[olen++] = TCP_OPT_NOP;
    opts[olen++] = TCP_OPT_NOP;
    opts[olen++] = TCP_OPT_SACK_PERMITTED;
    opts[olen++] = 2;
    opts[olen++] = TCP_OPT_NOP;
    opts[olen++] = TCP_OPT_WS;
    opts[olen++] = 3;
    opts[olen++] = conn->rcv_win_shift;
    opts[olen++] = TCP_OPT_MSS;
    opts[olen++] = 4;
    store_be16(&opts[olen], static_cast<uint16_t>(conn->mss > 0xffff ? 0xffff : conn->mss));
    olen += 2;
  } else {
    if (conn->flags & TCP_TS_ENABLED) ts_block();
    if ((conn->flags & TCP_SACK_ENABLED) && !list_empty(&conn->rx_queue)) {
      unsigned int n = tcp_sack_blocks(conn, sack_seq);
      if (n) {
        opts[olen++] = TCP_OPT_NOP;
        opts[olen++] = TCP_OPT_NOP;
        opts[olen++] = TCP_OPT_SACK;
        opts[olen++] = static_cast<uint8_t>(2 + 8 * n);
        for (unsigned int i = 0; i < n; i++) {
          store_be32(&opts[olen], conn->sack[i].left);
          store_be32(&opts[olen + 4], conn->sack[i].right);
          olen += 8;
        }
      }
    }
  }

  size_t hlen = TCP_HLEN + olen;
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_push(iobuf, hlen));
  uint16_t sport = to_be16(static_cast<uint16_t>(conn->local_port));
  memcpy(hdr, &sport, 2);
  memcpy(hdr + 2, &conn->peer.port, 2);
  store_be32(hdr + 4, probe ? conn->snd_seq - 1 : conn->snd_seq);
  store_be32(hdr + 8, conn->rcv_ack);
  hdr[12] = static_cast<uint8_t>((hlen / 4) << 4);
  hdr[13] = static_cast<uint8_t>(flags | (len ? TCP_PSH : 0));
  store_be16(hdr + 14, static_cast<uint16_t>(conn->rcv_win >> conn->rcv_win_scale));
  store_be16(hdr + 16, 0);
  store_be16(hdr + 18, 0);
  memcpy(hdr + TCP_HLEN, opts, olen);
  uint16_t csum = tcpip_checksum(hdr, hlen + len);
  memcpy(hdr + 16, &csum, 2);

  int rc = tcpip_transmit(iobuf, &tcp_protocol, nullptr, &conn->peer, nullptr,
                          reinterpret_cast<uint16_t*>(hdr + 16));
  if (rc == 0) conn->flags &= ~TCP_ACK_PENDING;
}

// Step of the "tcp_xmit" process, and the transmit path of every event.
static void tcp_xmit(tcp_connection* conn) {
  // A connection that has gone from the list has nothing more to send.
  if (list_unlinked(&conn->list)) return;
  // One segment in flight at a time.
  if (retry_timer_running(&conn->timer)) return;
  tcp_transmit_segment(conn, conn->rcv_ack);
}

// RST+ACK answering a segment whose acknowledgement we cannot accept.
static int tcp_xmit_reset(const uint8_t* in_hdr, const socket_address* st_src,
                          const socket_address* st_dest) {
  io_buffer* iobuf = io_buffer_alloc(TCP_MAX_HEADER_LEN);
  if (!iobuf) return error(ZENOMEM, MC_NET, TCP_MODULE);
  io_buffer_reserve(iobuf, TCP_MAX_HEADER_LEN);
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_push(iobuf, TCP_HLEN));
  memcpy(hdr, in_hdr + 2, 2);
  memcpy(hdr + 2, in_hdr, 2);
  memcpy(hdr + 4, in_hdr + 8, 4);
  memcpy(hdr + 8, in_hdr + 4, 4);
  hdr[12] = (TCP_HLEN / 4) << 4;
  hdr[13] = TCP_RST | TCP_ACK;
  memset(hdr + 14, 0, 6);
  uint16_t csum = tcpip_checksum(hdr, TCP_HLEN);
  memcpy(hdr + 16, &csum, 2);
  return tcpip_transmit(iobuf, &tcp_protocol, st_dest, st_src, nullptr,
                        reinterpret_cast<uint16_t*>(hdr + 16));
}

// ---- Receive --------------------------------------------------------------------------------

static int tcp_rx_options(const uint8_t* p, size_t len, tcp_options* o) {
  size_t i = 0;
  while (i < len) {
    uint8_t kind = p[i];
    if (kind == TCP_OPT_END) break;
    if (kind == TCP_OPT_NOP) {
      i++;
      continue;
    }
    if (len - i < 2) return error(ZEINVAL, MC_NET, TCP_MODULE);
    size_t olen = p[i + 1];
    size_t min = kind == TCP_OPT_WS ? 3 : kind == TCP_OPT_TS ? 10 : 2;
    if (olen < min || olen > len - i) return error(ZEINVAL, MC_NET, TCP_MODULE);
    switch (kind) {
      case TCP_OPT_WS:
        o->ws = true;
        o->ws_shift = p[i + 2];
        break;
      case TCP_OPT_SACK_PERMITTED:
        o->sack_permitted = true;
        break;
      case TCP_OPT_TS:
        o->ts = true;
        o->tsval = load_be32(p + i + 2);
        break;
      default:
        break;
    }
    i += olen;
  }
  return 0;
}

// The connection a segment belongs to: both ports and both addresses.
static tcp_connection* tcp_demux(const socket_address* st_src, const socket_address* st_dest,
                                 uint16_t sport, uint16_t dport) {
  list_for_each_entry(conn, &tcp_connections, tcp_connection, list) {
    if (conn->local_port != dport || conn->peer.port != sport) continue;
    if (conn->peer.family != st_src->family ||
        memcmp(conn->peer.address, st_src->address, address_length(st_src->family)) != 0)
      continue;
    if (conn->local.family &&
        (conn->local.family != st_dest->family ||
         memcmp(conn->local.address, st_dest->address, address_length(st_dest->family)) != 0))
      continue;
    return conn;
  }
  return nullptr;
}

static void tcp_receive_sequence(tcp_connection* conn, uint32_t len) {
  conn->rcv_ack += len;
  conn->rcv_win = len < conn->rcv_win ? conn->rcv_win - len : 0;
  conn->ts_echo = conn->ts_recent;
  for (tcp_sack_block& b : conn->sack) {
    if (seq_diff(b.left, conn->rcv_ack) < 0) b.left = conn->rcv_ack;
    if (seq_diff(b.right, conn->rcv_ack) < 0) b.right = conn->rcv_ack;
  }
  conn->flags |= TCP_ACK_PENDING;
}

// Removes acknowledged bytes from the transmit queue.
static void tcp_tx_acked(tcp_connection* conn, uint32_t len) {
  while (len && !list_empty(&conn->tx_queue)) {
    io_buffer* iob = list_entry(conn->tx_queue.next, io_buffer, list);
    size_t frag = io_buffer_length(iob);
    if (frag > len) frag = len;
    io_buffer_pull(iob, frag);
    len -= static_cast<uint32_t>(frag);
    if (io_buffer_length(iob) == 0) {
      list_del(&iob->list);
      io_buffer_free(iob);
      pending_put(&conn->pending_data);
    }
  }
}

static int tcp_receive_ack(tcp_connection* conn, uint32_t ack, uint32_t win) {
  uint32_t acked = ack - conn->snd_seq;
  if (acked > conn->snd_sent) {
    // Stale or bogus: harmless once established, a sign of a confused
    // peer (or an old connection) before.
    return tcp_established(conn) ? 0 : error(ZEINVAL, MC_NET, TCP_MODULE);
  }
  conn->snd_win = win;
  conn->keepalive_probes = 0;
  if (!tcp_fin_sent(conn)) retry_timer_start_fixed(&conn->keepalive, TCP_KEEPALIVE_TICKS);
  if (acked == 0) return 0;

  retry_timer_stop(&conn->timer);
  uint32_t outstanding = tcp_unacked_flags(conn) & (TCP_SYN | TCP_FIN);
  if (outstanding) {
    acked--;
    pending_put(&conn->pending_flags);
  }
  conn->snd_seq = ack;
  conn->snd_sent = 0;
  tcp_tx_acked(conn, acked);
  conn->tcp_state |= tcp_state_acked(outstanding);

  if (list_empty(&conn->tx_queue) && (conn->flags & TCP_XFER_CLOSED) && !tcp_fin_sent(conn)) {
    conn->tcp_state |= tcp_state_sent(TCP_FIN);
    pending_get(&conn->pending_flags);
  }
  return 0;
}

static void tcp_rx_syn(tcp_connection* conn, uint32_t seq, const tcp_options* opts,
                       const socket_address* st_dest) {
  if (!tcp_syn_received(conn)) {
    conn->rcv_ack = seq;
    if (opts->ts) conn->flags |= TCP_TS_ENABLED;
    if (opts->sack_permitted) conn->flags |= TCP_SACK_ENABLED;
    if (opts->ws) {
      // Shifts beyond 14 would scale windows past 2^30 (RFC 7323).
      conn->snd_win_scale =
          opts->ws_shift > TCP_MAX_WINDOW_SCALE ? TCP_MAX_WINDOW_SCALE : opts->ws_shift;
      conn->rcv_win_scale = conn->rcv_win_shift;
    }
    conn->local = socket_address{};
    conn->local.family = st_dest->family;
    memcpy(conn->local.address, st_dest->address, address_length(st_dest->family));
    // Full segments of the peer carry the timestamps within our MSS when
    // it takes them; without them the window grows to whole segments of the
    // MSS (the window scale now agreed sets the rounding).
    tcp_bound_window(conn, tcp_segment_data(conn, opts->ts));
  } else if (seq != conn->rcv_ack) {
    return;
  }
  tcp_receive_sequence(conn, 1);
  conn->tcp_state |= tcp_state_rcvd(TCP_SYN) | tcp_state_sent(TCP_ACK);
}

// 0 when the reset is accepted (the connection is then closed).
static bool tcp_rx_rst_accepted(tcp_connection* conn, uint32_t seq) {
  if (tcp_syn_received(conn)) {
    // A zero window still accepts a reset exactly at the next expected byte.
    uint32_t win = conn->rcv_win ? conn->rcv_win : 1;
    return seq - conn->rcv_ack < win;
  }
  return tcp_syn_acked(conn);
}

static void tcp_rx_enqueue(tcp_connection* conn, uint32_t seq, bool fin, io_buffer* iobuf) {
  uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf));
  uint32_t nxt = seq + len + (fin ? 1 : 0);
  bool drop = !tcp_syn_received(conn) || seq_diff(seq, conn->rcv_ack + conn->rcv_win) >= 0 ||
              seq_diff(nxt, conn->rcv_ack) < 0 || (len == 0 && !fin);
  if (drop || io_buffer_headroom(iobuf) < TCP_RX_PREFIX_LEN) {
    io_buffer_free(iobuf);
    return;
  }
  uint8_t* p = static_cast<uint8_t*>(io_buffer_push(iobuf, TCP_RX_PREFIX_LEN));
  memcpy(p, &seq, 4);
  memcpy(p + 4, &nxt, 4);
  p[8] = fin ? TCP_RX_FIN : 0;
  memset(p + 9, 0, 3);
  list_links* before = &conn->rx_queue;
  list_for_each_entry(q, &conn->rx_queue, io_buffer, list) {
    if (seq_diff(tcp_prefix(q).seq, seq) > 0) {
      before = &q->list;
      break;
    }
  }
  list_insert_before(&iobuf->list, before);
}

// Delivers whatever the queue holds in order from the acknowledgement on.
static void tcp_process_rx_queue(tcp_connection* conn) {
  while (!list_empty(&conn->rx_queue)) {
    io_buffer* iob = list_entry(conn->rx_queue.next, io_buffer, list);
    tcp_rx_prefix p = tcp_prefix(iob);
    if (seq_diff(p.seq, conn->rcv_ack) > 0) break;
    list_del(&iob->list);
    io_buffer_pull(iob, TCP_RX_PREFIX_LEN);
    uint32_t len = static_cast<uint32_t>(io_buffer_length(iob));
    uint32_t already = conn->rcv_ack - p.seq;
    if (already > len) already = len;
    io_buffer_pull(iob, already);
    len -= already;
    if (len) {
      tcp_receive_sequence(conn, len);
      data_transfer_deliver_io_buffer(&conn->xfer, iob);
    } else {
      io_buffer_free(iob);
    }
    if ((p.flags & TCP_RX_FIN) && p.nxt - 1 == conn->rcv_ack) {
      tcp_receive_sequence(conn, 1);
      conn->tcp_state |= tcp_state_rcvd(TCP_FIN);
      tcp_close(conn, 0);
    }
  }
}

int tcp_receive(io_buffer* iobuf, net_device*, socket_address* st_src, socket_address* st_dest,
                uint16_t pshdr_csum) {
  int rc;
  size_t len = io_buffer_length(iobuf);
  const uint8_t* hdr = iobuf->data;
  size_t hlen;
  tcp_options opts = {};
  tcp_connection* conn;
  uint16_t sport, dport, window;
  uint32_t seq, ack;
  uint8_t flags;

  if (len < TCP_HLEN) goto invalid;
  hlen = (hdr[12] >> 4) * 4u;
  if (hlen < TCP_HLEN || hlen > len) goto invalid;
  if (tcpip_checksum_continue(pshdr_csum, hdr, len) != 0) goto invalid;
  memcpy(&sport, hdr, 2);
  dport = load_be16(hdr + 2);
  seq = load_be32(hdr + 4);
  ack = load_be32(hdr + 8);
  flags = hdr[13];
  window = load_be16(hdr + 14);

  conn = tcp_demux(st_src, st_dest, sport, dport);
  if (tcp_rx_options(hdr + TCP_HLEN, hlen - TCP_HLEN, &opts) != 0) goto invalid;
  io_buffer_pull(iobuf, hlen);
  if (!conn) {
    io_buffer_free(iobuf);
    return error(ZENOTCONN, MC_NET, TCP_MODULE);
  }

  {
    reference_holder hold(&conn->refcnt);
    if (opts.ts) conn->ts_recent = opts.tsval;
    size_t old_window = tcp_xfer_window(conn);

    if (flags & TCP_ACK) {
      if (tcp_receive_ack(conn, ack, static_cast<uint32_t>(window) << conn->snd_win_scale) != 0) {
        // Never answer a reset with a reset.
        if (!(flags & TCP_RST)) tcp_xmit_reset(hdr, st_src, st_dest);
        io_buffer_free(iobuf);
        return error(ZEINVAL, MC_NET, TCP_MODULE);
      }
    }

    if (tcp_syn_received(conn) && seq != conn->rcv_ack) conn->flags |= TCP_ACK_PENDING;

    if (flags & TCP_SYN) {
      tcp_rx_syn(conn, seq, &opts, st_dest);
      seq++;
    }

    // A segment at or before the acknowledgement point (the next in order,
    // or a retransmission of data already acknowledged) is echoed with its
    // own timestamp, as RFC 7323 has it: answering a retransmission with
    // the first attempt's timestamp makes the peer take the time since
    // then for a round trip, and its retransmission timeout grows by
    // seconds on a lossy link. Segments beyond a gap keep the earlier echo.
    if (opts.ts && tcp_syn_received(conn) && seq_diff(seq, conn->rcv_ack) <= 0 &&
        seq_diff(opts.tsval, conn->ts_echo) >= 0)
      conn->ts_echo = opts.tsval;

    if ((flags & TCP_RST) && tcp_rx_rst_accepted(conn, seq)) {
      conn->tcp_state = TCP_CLOSED;
      tcp_close(conn, error(ZECONNRESET, MC_NET, TCP_MODULE));
      io_buffer_free(iobuf);
      return error(ZECONNRESET, MC_NET, TCP_MODULE);
    }

    // The buffer is queued or dropped; acknowledgements, window changes and
    // the close sequence proceed either way.
    tcp_rx_enqueue(conn, seq, flags & TCP_FIN, iobuf);
    tcp_process_rx_queue(conn);

    if (list_empty(&conn->rx_queue)) {
      process_add(&conn->process);
    } else if (!retry_timer_running(&conn->timer)) {
      tcp_transmit_segment(conn, seq);
    }

    if (tcp_closed_gracefully(conn)) retry_timer_start_fixed(&conn->wait, TCP_TIME_WAIT_TICKS);

    if (tcp_xfer_window(conn) != old_window) data_transfer_window_changed(&conn->xfer);
  }
  return 0;

invalid:
  rc = error(ZEINVAL, MC_NET, TCP_MODULE);
  io_buffer_free(iobuf);
  return rc;
}

// ---- Timers ---------------------------------------------------------------------------------

static void tcp_expired(retry_timer* timer, int over) {
  tcp_connection* conn = container_of(timer, tcp_connection, timer);
  // Past its back-off the timer goes on resending at its ceiling: outages
  // of a server or the path (a full accept backlog, a reboot, a switch
  // reconverging) often last longer than the back-off.
  uint64_t limit = (tcp_unacked_flags(conn) & TCP_SYN) ? TCP_SYN_GIVE_UP_TICKS : TCP_GIVE_UP_TICKS;
  if (over && current_ticks() - conn->rtx_since >= limit) {
    conn->tcp_state = TCP_CLOSED;
    tcp_close(conn, error(ZETIMEDOUT, MC_NET, TCP_MODULE));
    return;
  }
  tcp_xmit(conn);
}

// The peer has been silent for a keepalive period. A live peer answers the
// probe (or the retransmission in flight); one that vanished (powered off,
// partitioned, a load balancer that lost its state) would otherwise leave
// a receiving application waiting for ever.
static void tcp_keepalive_expired(retry_timer* timer, int) {
  tcp_connection* conn = container_of(timer, tcp_connection, keepalive);
  if (conn->keepalive_probes == TCP_KEEPALIVE_PROBES) {
    conn->tcp_state = TCP_CLOSED;
    tcp_close(conn, error(ZETIMEDOUT, MC_NET, TCP_MODULE));
    return;
  }
  conn->keepalive_probes++;
  retry_timer_start_fixed(&conn->keepalive, TCP_KEEPALIVE_TICKS);
  if (list_unlinked(&conn->list) || retry_timer_running(&conn->timer) ||
      (tcp_unacked_flags(conn) & (TCP_SYN | TCP_FIN)))
    return;
  tcp_transmit_segment(conn, conn->rcv_ack, true);
}

static void tcp_wait_expired(retry_timer* timer, int) {
  tcp_connection* conn = container_of(timer, tcp_connection, wait);
  conn->tcp_state = TCP_CLOSED;
  tcp_close(conn, 0);
}

// ---- Shut-down and memory pressure ----------------------------------------------------------

static bool tcp_lingering() {
  list_for_each_entry(conn, &tcp_connections, tcp_connection, list)
    if (!tcp_closed_gracefully(conn) || process_running(&conn->process)) return true;
  return false;
}

// Every connection record goes at once, without a goodbye to its peer.
static void tcp_free_all(int rc) {
  list_for_each_entry_safe(conn, tmp, &tcp_connections, tcp_connection, list) {
    reference_holder hold(&conn->refcnt);
    conn->tcp_state = TCP_CLOSED;
    tcp_close(conn, rc);
  }
}

void tcp_shutdown(int) {
  const int cancelled = error(ZECANCELED, MC_NET, TCP_MODULE);
  list_for_each_entry_safe(conn, tmp, &tcp_connections, tcp_connection, list) {
    if (conn->flags & TCP_XFER_CLOSED) continue;
    reference_holder hold(&conn->refcnt);
    tcp_close(conn, cancelled);
  }
  uint64_t start = current_ticks();
  while (tcp_lingering() && current_ticks() - start < TCP_SHUTDOWN_TICKS) scheduler_step();
  tcp_free_all(cancelled);
}

void tcp_reset_for_test() { tcp_free_all(error(ZECANCELED, MC_NET, TCP_MODULE)); }

unsigned int tcp_discard() {
  unsigned int count = 0;
  list_for_each_entry(conn, &tcp_connections, tcp_connection, list) {
    if (list_empty(&conn->rx_queue)) continue;
    io_buffer* iob = list_entry(conn->rx_queue.prev, io_buffer, list);
    list_del(&iob->list);
    io_buffer_free(iob);
    count++;
  }
  return count;
}

// ---- Registration ---------------------------------------------------------------------------

static int tcp_open_uri(interface* xfer, uri* u) {
  if (!u->host) return error(ZEINVAL, MC_NET, TCP_MODULE);
  socket_address peer = {};
  peer.port = to_be16(static_cast<uint16_t>(uri_port(u, 0)));
  return socket_open_by_name(xfer, SOCKET_STREAM, &peer, u->host, nullptr);
}

TCPIP_PROTOCOL(tcp_protocol, ZT_TCPIP_TCP, "TCP", tcp_receive, 0, 6);

constinit socket_opener tcp_socket_opener = {SOCKET_STREAM, tcp_open};
SOCKET_OPENER(tcp_socket_opener, ZT_SOCKET_STREAM);

constinit uri_opener tcp_uri_opener = {"tcp", tcp_open_uri};
URI_OPENER(tcp_uri_opener, ZT_URI_TCP);

STARTUP_RECORD(tcp_startup_record, ZT_STARTUP_TCP, "tcp", nullptr, tcp_shutdown);

CACHE_DISCARDER(tcp_cache_discarder, ZT_DISCARD_TCP, tcp_discard);

}  // namespace zuvo
