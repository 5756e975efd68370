// NTP client (RFC 5905, client mode): requests with a random transmit
// fraction, retried with back-off; the first reply from the server asked
// that echoes one of our transmit timestamps corrects the clock offset.
#include "net/ntp.h"

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/crypto/rbg.h"
#include "core/timer.h"
#include "core/wall_clock.h"
#include "core/xfer.h"
#include "net/protocol.h"
#include "net/resolv.h"

namespace zuvo {

// Runs one clock query as a reference-counted object between the caller's job and a datagram
// socket. Resolving the name leads to a redirect, which records the server and opens the real
// socket; once its window opens, the timer sends the first request and the retries. Replies that
// fail the checks are dropped and the wait goes on, while an accepted one adjusts the clock
// offset. Success, timeout and errors all end in ntp_close.
static constexpr uint8_t NTP_CLIENT_REQUEST = 0xe3;  // leap 3, version 4, mode 3
static constexpr uint8_t NTP_MODE_SERVER = 4;

static void ntp_close(ntp_client* ntp, int rc) {
  retry_timer_stop(&ntp->timer);
  interface_shutdown_list(rc, &ntp->xfer, &ntp->job, nullptr);
}

static void ntp_send(ntp_client* ntp) {
  io_buffer* iobuf = data_transfer_alloc_io_buffer(&ntp->xfer, NTP_PACKET_LEN);
  if (!iobuf) return;  // the next retry tries again
  uint8_t* pkt = static_cast<uint8_t*>(io_buffer_put(iobuf, NTP_PACKET_LEN));
  memset(pkt, 0, NTP_PACKET_LEN);
  pkt[0] = NTP_CLIENT_REQUEST;
  // Keeps the low 32 bits, as the packet field does; the arithmetic on these values is modulo
  // 2^32.
  uint32_t seconds = static_cast<uint32_t>(time_now() + NTP_EPOCH_OFFSET);
  store_be32(pkt + 40, seconds);
  // Seconds and cookie form the transmit timestamp, which a server copies into its reply's
  // originate field, read at bytes 24 and 28 in ntp_receive.
  store_be32(pkt + 44, ntp->cookie);
  if (!ntp->sent) ntp->first_sent = seconds;
  ntp->last_sent = seconds;
  // Set before delivery, since ntp_receive rejects everything until a request counts as sent.
  ntp->sent = true;
  data_transfer_deliver_io_buffer(&ntp->xfer, iobuf);
}

static void ntp_expired(retry_timer* timer, int over) {
  ntp_client* ntp = container_of(timer, ntp_client, timer);
  if (over) {
    ntp_close(ntp, error(ZETIMEDOUT, MC_NET, NTP_MODULE));
    return;
  }
  // Restarted before sending, so a failed allocation still gets another try and a close during the
  // send leaves the timer stopped.
  retry_timer_start(&ntp->timer);
  ntp_send(ntp);
}

// Starts the first request only; once one is sent or the timer runs, further window changes are
// ignored.
static void ntp_window_changed(ntp_client* ntp) {
  if (ntp->sent || retry_timer_running(&ntp->timer)) return;
  if (!data_transfer_window(&ntp->xfer)) return;
  // A zero delay sends the first request through ntp_expired, which also arms the retries.
  retry_timer_start_fixed(&ntp->timer, 0);
}

// The name has resolved: note the server's address, then move to the real
// socket and start asking.
static int ntp_redirect(ntp_client* ntp, int type, va_list args) {
  if (type == LOCATION_SOCKET) {
    // Reads through a copy because data_transfer_reopen_va still needs args from the start.
    va_list peek;
    va_copy(peek, args);
    va_arg(peek, int);
    const socket_address* peer = va_arg(peek, socket_address*);
    va_end(peek);
    if (peer) ntp->server = *peer;
  }
  reference_holder hold(&ntp->refcnt);
  int rc = data_transfer_reopen_va(&ntp->xfer, type, args);
  if (rc == 0)
    ntp_window_changed(ntp);
  else
    ntp_close(ntp, rc);
  return rc;
}

// Whether a datagram's source is the server we asked.
static bool ntp_from_server(const ntp_client* ntp, const data_transfer_metadata* meta) {
  if (!meta || !meta->src) return false;
  const socket_address* src = meta->src;
  if (socket_address_port(src) != NTP_PORT) return false;
  if (src->family != ntp->server.family) return false;
  // An unknown family gives length 0 and is refused; comparing zero bytes would otherwise match
  // any address.
  size_t len = src->family == AF_IPV4 ? 4 : src->family == AF_IPV6 ? 16 : 0;
  return len && memcmp(src->address, ntp->server.address, len) == 0;
}

static int ntp_receive(ntp_client* ntp, io_buffer* iobuf, data_transfer_metadata* meta) {
  size_t len = io_buffer_length(iobuf);
  const uint8_t* pkt = iobuf->data;
  // The length test must precede the reads from pkt. The low three bits hold the mode: 0x24 & 7 is
  // 4, a server reply.
  bool accept = ntp->sent && ntp_from_server(ntp, meta) && len >= NTP_PACKET_LEN &&
                (pkt[0] & 7) == NTP_MODE_SERVER && load_be32(pkt + 28) == ntp->cookie;
  // The originate seconds must be those of a request we sent.
  uint32_t originate = accept ? load_be32(pkt + 24) : 0;
  // Unsigned subtraction tests the range even across a wrap. With requests from 100 to 108,
  // originate 104 gives 4, within 8; 99 wraps to a huge value and is refused.
  if (accept && originate - ntp->first_sent > ntp->last_sent - ntp->first_sent) accept = false;
  uint8_t stratum = accept ? pkt[1] : 0;
  uint32_t receive = accept ? load_be32(pkt + 32) : 0;
  // The needed fields were copied out above, as pkt points into this buffer.
  io_buffer_free(iobuf);
  if (!accept) return 0;

  // Stratum 0 marks a reply that carries no usable time, so the query ends instead of retrying.
  if (stratum == 0) {
    ntp_close(ntp, error(ZEPROTO, MC_NET, NTP_MODULE));
    return 0;
  }
  // The signed cast allows either direction: originate 1000 with receive 1005 adds 5, with 995 it
  // subtracts 5.
  wall_clock_offset += static_cast<int32_t>(receive - originate);
  ntp_close(ntp, 0);
  return 0;
}

static const interface_operation ntp_job_ops[] = {
    INTF_OP(close, ntp_close),
};
static constinit const interface_descriptor ntp_job_desc = INTF_DESC(ntp_client, job, ntp_job_ops);
static const interface_operation ntp_xfer_ops[] = {
    INTF_OP(deliver, ntp_receive),
    INTF_OP(window_changed, ntp_window_changed),
    INTF_OP(redirect, ntp_redirect),
    INTF_OP(close, ntp_close),
};
static constinit const interface_descriptor ntp_xfer_desc =
    INTF_DESC(ntp_client, xfer, ntp_xfer_ops);

int ntp_start(interface* job, const char* hostname) {
  ntp_client* ntp = static_cast<ntp_client*>(heap_zalloc(sizeof(ntp_client)));
  if (!ntp) return error(ZENOMEM, MC_NET, NTP_MODULE);
  reference_init(&ntp->refcnt, nullptr);
  interface_init(&ntp->job, &ntp_job_desc, &ntp->refcnt);
  interface_init(&ntp->xfer, &ntp_xfer_desc, &ntp->refcnt);
  retry_timer_init(&ntp->timer, ntp_expired, &ntp->refcnt, TICKS_PER_SEC,
                   10 * TICKS_PER_SEC);

  // Drawn once per query, so a late answer to an earlier retry still matches.
  int rc = rbg_random_bytes(&ntp->cookie, sizeof(ntp->cookie));
  if (rc == 0) {
    socket_address peer = {};
    peer.port = to_be16(NTP_PORT);
    rc = socket_open_by_name(&ntp->xfer, SOCKET_DATAGRAM, &peer, hostname, nullptr);
  }
  // On failure the caller's job is not plugged in and learns of the error through the return value
  // alone.
  if (rc != 0)
    ntp_close(ntp, rc);
  else
    interface_plug_both(&ntp->job, job);
  reference_put(&ntp->refcnt);
  return rc;
}

}  // namespace zuvo
