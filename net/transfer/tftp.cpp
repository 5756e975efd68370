// TFTP (RFC 1350) with options (RFC 2347), block size (RFC 2348), transfer
// size (RFC 2349) and multicast (RFC 2090), plus PXE multicast TFTP.
#include "core/feature.h"
#include "net/transfer/tftp.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/stdio.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/resolv.h"

namespace zuvo {

ZT_DEFINE(tftp_options);

static int tftp_error(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_NET, TFTP_MODULE, disc);
}

static void set_port(socket_address* sa, uint32_t port) {
  uint8_t* p = reinterpret_cast<uint8_t*>(&sa->port);
  p[0] = static_cast<uint8_t>(port >> 8);
  p[1] = static_cast<uint8_t>(port);
}


static void tftp_free(reference_count* refcnt) {
  tftp_request* tftp = container_of(refcnt, tftp_request, refcnt);
  uri_put(tftp->uri);
  bitmap_free(&tftp->bitmap);
  heap_free(tftp);
}

static void tftp_done(tftp_request* tftp, int rc) {
  retry_timer_stop(&tftp->timer);
  interface_shutdown_list(rc, &tftp->socket, &tftp->mc_socket, &tftp->xfer, nullptr);
}

static int tftp_reopen(tftp_request* tftp) {
  interface_restart(&tftp->socket, 0);
  tftp->flags &= ~TFTP_FL_SEND_ACK;
  tftp->peer = {};
  socket_address server = {};
  set_port(&server, tftp->port);
  return socket_open_by_name(&tftp->socket, SOCKET_DATAGRAM, &server, tftp->uri->host, nullptr);
}

static int tftp_reopen_mc(tftp_request* tftp, socket_address* group) {
  interface_restart(&tftp->mc_socket, 0);
  return data_transfer_open_socket(&tftp->mc_socket, SOCKET_DATAGRAM, group, group);
}

static int tftp_deliver_to_peer(tftp_request* tftp, io_buffer* iob, bool to_peer) {
  data_transfer_metadata meta = data_transfer_empty_metadata;
  if (to_peer) meta.dest = &tftp->peer;
  return data_transfer_deliver(&tftp->socket, iob, &meta);
}

static int tftp_send_rrq(tftp_request* tftp) {
  const char* path = tftp->uri->path + 1;
  size_t len = strlen(path) + 42;
  io_buffer* iob = data_transfer_alloc_io_buffer(&tftp->socket, len);
  if (!iob) return tftp_error(ZENOMEM);
  char* p = static_cast<char*>(io_buffer_put(iob, len));
  size_t used = 0;
  p[used++] = 0;
  p[used++] = TFTP_RRQ;
  used += static_cast<size_t>(snprintf(p + used, len - used, "%s%coctet%c", path, 0, 0));
  if (tftp->flags & TFTP_FL_RRQ_SIZES) {
    size_t window = data_transfer_window(&tftp->xfer);
    size_t blksize = window < TFTP_MAX_BLKSIZE ? window : TFTP_MAX_BLKSIZE;
    used += static_cast<size_t>(snprintf(p + used, len - used, "blksize%c%zd%ctsize%c0%c", 0,
                                         blksize, 0, 0, 0));
  }
  if (tftp->flags & TFTP_FL_RRQ_MULTICAST)
    used += static_cast<size_t>(snprintf(p + used, len - used, "multicast%c%c", 0, 0));
  io_buffer_unput(iob, len - used);
  // Always to the address the socket was opened to.
  return tftp_deliver_to_peer(tftp, iob, false);
}

static int tftp_send_ack(tftp_request* tftp) {
  io_buffer* iob = data_transfer_alloc_io_buffer(&tftp->socket, 4);
  if (!iob) return tftp_error(ZENOMEM);
  uint8_t* p = static_cast<uint8_t*>(io_buffer_put(iob, 4));
  uint32_t block = bitmap_first_gap(&tftp->bitmap);
  p[0] = 0;
  p[1] = TFTP_ACK;
  p[2] = static_cast<uint8_t>(block >> 8);
  p[3] = static_cast<uint8_t>(block);
  return tftp_deliver_to_peer(tftp, iob, true);
}

static int tftp_send_packet(tftp_request* tftp) {
  retry_timer_stop(&tftp->timer);
  retry_timer_start(&tftp->timer);
  // While the server's name still resolves, the request leaves when the
  // socket opens its window, the timer meanwhile running its normal course (one
  // due at once would be due at every check and, started at the front of
  // the list, would keep the resolver's own timer from ever firing).
  if (!data_transfer_window(&tftp->socket)) return 0;
  // A wait that has not timed out yet starts from the adapted timeout.
  if (!tftp->timer.count) tftp->fresh_timeout = tftp->timer.timeout;
  if (!tftp->peer.family) return tftp_send_rrq(tftp);
  if (tftp->flags & TFTP_FL_SEND_ACK) return tftp_send_ack(tftp);
  return 0;
}

static int tftp_presize(tftp_request* tftp, uint64_t size) {
  // An empty file still has its one (empty) block to acknowledge.
  if (size <= tftp->filesize && tftp->bitmap.length) return 0;
  // Offsets are 32-bit: larger files are refused rather than misplaced.
  if (size > 0xffffffffULL) return tftp_error(ZEFBIG);
  tftp->filesize = size;
  int rc = data_transfer_seek(&tftp->xfer, static_cast<int64_t>(size));
  if (rc == 0) rc = data_transfer_seek(&tftp->xfer, 0);
  if (rc) return rc;
  if (!tftp->blksize) return tftp_error(ZEINVAL);
  uint64_t blocks = size / tftp->blksize + 1;
  if (blocks > 0xffffffffULL) return tftp_error(ZEFBIG);
  return bitmap_resize(&tftp->bitmap, static_cast<uint32_t>(blocks));
}

// Decimal digits making up the whole value, below 2^32 (or 2^64 for sizes).
static bool tftp_parse_decimal(const char* value, uint64_t limit, uint64_t* out) {
  uint64_t v = 0;
  if (!*value) return false;
  for (; *value; value++) {
    if (*value < '0' || *value > '9') return false;
    uint64_t digit = static_cast<uint64_t>(*value - '0');
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

static int tftp_process_blksize(tftp_request* tftp, const char* value) {
  uint64_t v;
  if (!tftp_parse_decimal(value, 0xffffffffULL, &v)) return tftp_error(ZEINVAL, 1);
  tftp->blksize = static_cast<uint32_t>(v);
  return 0;
}

static int tftp_process_tsize(tftp_request* tftp, const char* value) {
  uint64_t v;
  if (!tftp_parse_decimal(value, ~0ULL, &v)) return tftp_error(ZEINVAL, 2);
  tftp->tsize = v;
  return 0;
}

static int tftp_process_multicast(tftp_request* tftp, const char* value) {
  char copy[64];
  size_t len = strnlen(value, sizeof(copy));
  if (len >= sizeof(copy)) return tftp_error(ZEINVAL, 3);
  memcpy(copy, value, len + 1);
  char* addr = copy;
  char* port = strchr(addr, ',');
  if (!port) return tftp_error(ZEINVAL, 3);
  *port++ = '\0';
  char* master = strchr(port, ',');
  if (!master) return tftp_error(ZEINVAL, 4);
  *master++ = '\0';
  char* end;
  uint64_t is_master = strtoul(master, &end, 0);
  if (*end) return tftp_error(ZEINVAL, 5);
  if (!is_master) tftp->flags &= ~TFTP_FL_SEND_ACK;
  if (*addr && *port) {
    socket_address group = {};
    if (socket_address_from_text(addr, &group) != 0 || group.family != AF_IPV4)
      return tftp_error(ZEINVAL, 6);
    uint64_t port_number;
    if (!tftp_parse_decimal(port, 0xffff, &port_number)) return tftp_error(ZEINVAL, 7);
    set_port(&group, static_cast<uint32_t>(port_number));
    int rc = tftp_reopen_mc(tftp, &group);
    if (rc) return rc;
  }
  return 0;
}

static constinit const tftp_option tftp_option_blksize = {"blksize", tftp_process_blksize};
static constinit const tftp_option tftp_option_tsize = {"tsize", tftp_process_tsize};
static constinit const tftp_option tftp_option_multicast = {"multicast", tftp_process_multicast};
ZT_ENTRY(tftp_options, ZT_TFTP_OPT_BLKSIZE, tftp_option_blksize);
ZT_ENTRY(tftp_options, ZT_TFTP_OPT_TSIZE, tftp_option_tsize);
ZT_ENTRY(tftp_options, ZT_TFTP_OPT_MULTICAST, tftp_option_multicast);

static int tftp_rx_oack(tftp_request* tftp, const uint8_t* data, size_t len) {
  tftp->flags |= TFTP_FL_OACK;
  const char* p = reinterpret_cast<const char*>(data) + 2;
  const char* end = reinterpret_cast<const char*>(data) + len;
  while (p < end) {
    size_t name_len = strnlen(p, static_cast<size_t>(end - p));
    if (p + name_len >= end) break;
    const char* value = p + name_len + 1;
    size_t value_len = strnlen(value, static_cast<size_t>(end - value));
    if (value + value_len >= end) break;
    for_each_table_entry(option, tftp_options) {
      if (strcasecmp(option->name, p) == 0) {
        int rc = option->process(tftp, value);
        if (rc) return rc;
        break;
      }
    }
    p = value + value_len + 1;
  }
  if (tftp->tsize) {
    int rc = tftp_presize(tftp, tftp->tsize);
    if (rc) return rc;
  }
  return tftp_send_packet(tftp);
}

int64_t tftp_block_index(uint32_t first_gap, uint16_t block) {
  // Block n carries index n - 1 modulo 65536; take the candidate nearest
  // the block we wait for, so a late duplicate just before the wrap, or an
  // early block just after it, lands where it belongs.
  int64_t expected = first_gap;
  int64_t index = (expected & ~int64_t{0xffff}) | ((block + 0xffff) & 0xffff);
  if (index - expected > 0x8000 && index >= 0x10000) index -= 0x10000;
  else if (expected - index > 0x8000) index += 0x10000;
  // Block 0 is the first after a wrap: never right at the start.
  if (block == 0 && index - expected > 0x8000) return -1;
  return index;
}

static int tftp_place_data(tftp_request* tftp, io_buffer* iob);

// A new block ended a wait in which the timer fired: the server answers, so
// the next block's wait starts from the timeout adapted before the loss,
// not from the doubled one, and its own losses alone decide when to give up.
// Otherwise every lost block would carry its backoff into the following
// ones until a single further loss fails a transfer whose server is alive.
static void tftp_forget_backoff(tftp_request* tftp) {
  retry_timer* timer = &tftp->timer;
  if (!timer->count) return;
  retry_timer_stop(timer);
  timer->count = 0;
  timer->timeout = tftp->fresh_timeout;
}

static int tftp_rx_data(tftp_request* tftp, io_buffer* iob) {
  int rc = tftp_place_data(tftp, iob);
  if (rc > 0) {
    // Refused before delivery: the buffer is still ours.
    io_buffer_free(iob);
    return -rc;
  }
  return rc;
}

// Negative after the buffer was handed on, positive (the error's positive
// form) when it was refused before.
static int tftp_place_data(tftp_request* tftp, io_buffer* iob) {
  if (io_buffer_length(iob) < 4) return -tftp_error(ZEINVAL);
  uint16_t block = load_be16(iob->data + 2);
  int64_t index = tftp_block_index(bitmap_first_gap(&tftp->bitmap), block);
  if (index < 0 || index > 0xffffffffLL) return -tftp_error(ZEINVAL);
  io_buffer_pull(iob, 4);
  size_t len = io_buffer_length(iob);
  if (len > tftp->blksize) return -tftp_error(ZEINVAL);
  uint64_t offset = static_cast<uint64_t>(index) * tftp->blksize;
  if (offset + len > 0xffffffffULL) return -tftp_error(ZEFBIG);

  data_transfer_metadata meta = data_transfer_empty_metadata;
  meta.flags = DATA_TRANSFER_ABSOLUTE;
  meta.offset = static_cast<int64_t>(offset);
  int rc = data_transfer_deliver(&tftp->xfer, iob, &meta);
  if (rc) return rc;
  rc = tftp_presize(tftp, offset + len);
  if (rc) return rc;
  uint32_t gap = bitmap_first_gap(&tftp->bitmap);
  bitmap_mark_bit(&tftp->bitmap, static_cast<uint32_t>(index));
  if (bitmap_first_gap(&tftp->bitmap) != gap) tftp_forget_backoff(tftp);
  rc = tftp_send_packet(tftp);
  if (rc) return rc;
  if (bitmap_full(&tftp->bitmap)) tftp_done(tftp, 0);
  return 0;
}

void tftp_error_report(interface* intf, uint32_t code, const char* text, size_t len) {
  interface* dest;
  op_handler handler = interface_find_destination_operation(intf, op_key::tftp_error, &dest);
  if (handler.tftp_error) handler.tftp_error(interface_object(dest), code, text, len);
  interface_put(dest);
}

static int tftp_rx_error(tftp_request* tftp, const uint8_t* data, size_t len) {
  if (len < 4) return tftp_error(ZEINVAL);
  uint16_t code = load_be16(data + 2);
  tftp_error_report(&tftp->xfer, code, reinterpret_cast<const char*>(data) + 4, len - 4);
  int rc;
  switch (code) {
    case 1: rc = tftp_error(ZENOENT); break;
    case 2: rc = tftp_error(ZEACCES); break;
    case 4: rc = tftp_error(ZENOTTY); break;
    default: rc = tftp_error(ZENOTSUP); break;
  }
  tftp_done(tftp, rc);
  return 0;
}

static bool same_host(const socket_address* a, const socket_address* b) {
  size_t len = a->family == AF_IPV6 ? 16 : 4;
  return a->family == b->family && memcmp(a->address, b->address, len) == 0;
}

// 0 when the packet may be processed, else the reason to drop it.
static int tftp_check_source(tftp_request* tftp, const socket_address* src, bool unicast) {
  if (!tftp->peer.family) {
    // The first reply fixes the peer; it must come from the server.
    if (tftp->server.family ? !same_host(src, &tftp->server) : !unicast)
      return tftp_error(ZEINVAL);
    tftp->peer = *src;
    return 0;
  }
  if (!same_host(src, &tftp->peer) || src->port != tftp->peer.port) return tftp_error(ZEINVAL);
  return 0;
}

static void tftp_abort(tftp_request* tftp, int rc);

static int tftp_rx(tftp_request* tftp, io_buffer* iob, data_transfer_metadata* meta,
                   bool unicast) {
  size_t len = io_buffer_length(iob);
  int rc;
  if (len < 2 || !meta || !meta->src) {
    rc = tftp_error(ZEINVAL);
  } else if ((rc = tftp_check_source(tftp, meta->src, unicast)) != 0) {
    // A stray packet from someone else: dropped, the transfer goes on.
    io_buffer_free(iob);
    return rc;
  } else {
    reference_holder hold(&tftp->refcnt);
    switch (load_be16(iob->data)) {
      case TFTP_OACK: rc = tftp_rx_oack(tftp, iob->data, len); break;
      case TFTP_DATA:
        rc = tftp_rx_data(tftp, iob);
        iob = nullptr;
        break;
      case TFTP_ERROR: rc = tftp_rx_error(tftp, iob->data, len); break;
      default: rc = tftp_error(ZEINVAL); break;
    }
    if (iob) io_buffer_free(iob);
    // The server is told, so it stops resending rather than time out.
    if (rc) tftp_abort(tftp, rc);
    return rc;
  }
  io_buffer_free(iob);
  tftp_done(tftp, rc);
  return rc;
}

static int tftp_socket_deliver(tftp_request* tftp, io_buffer* iob, data_transfer_metadata* meta) {
  tftp->flags |= TFTP_FL_SEND_ACK;
  return tftp_rx(tftp, iob, meta, true);
}

static int tftp_mc_deliver(tftp_request* tftp, io_buffer* iob, data_transfer_metadata* meta) {
  return tftp_rx(tftp, iob, meta, false);
}

static void tftp_timer_expired(retry_timer* timer, int over) {
  tftp_request* tftp = container_of(timer, tftp_request, timer);
  int rc;
  if (tftp->flags & TFTP_FL_MTFTP_RECOVERY) {
    if (tftp->peer.family) {
      rc = tftp_reopen(tftp);
      if (rc == 0) rc = tftp_send_packet(tftp);
    } else if (++tftp->mtftp_timeouts <= MTFTP_MAX_TIMEOUTS) {
      rc = tftp_send_packet(tftp);
    } else {
      // Nobody is serving the group: plain TFTP on the standard port.
      tftp->flags = TFTP_FL_RRQ_SIZES;
      interface_restart(&tftp->mc_socket, 0);
      retry_timer_start_fixed(&tftp->timer, 0);
      bitmap_free(&tftp->bitmap);
      tftp->port = TFTP_PORT;
      rc = tftp_reopen(tftp);
      if (rc == 0) rc = tftp_send_packet(tftp);
    }
  } else if (over) {
    rc = tftp_error(ZETIMEDOUT);
  } else {
    rc = tftp_send_packet(tftp);
  }
  if (rc) tftp_done(tftp, rc);
}

static size_t tftp_xfer_window(tftp_request* tftp) { return tftp->blksize; }

// Ends the transfer with an ERROR packet to the server: code 8 (RFC 2347)
// when it ends right after the options were agreed, before any block.
static void tftp_abort(tftp_request* tftp, int rc) {
  static constexpr char message[] = "TFTP Aborted";
  io_buffer* iob = data_transfer_alloc_io_buffer(&tftp->socket, 4 + sizeof(message));
  if (iob) {
    uint8_t* p = static_cast<uint8_t*>(io_buffer_put(iob, 4 + sizeof(message)));
    bool after_options = (tftp->flags & TFTP_FL_OACK) && bitmap_first_gap(&tftp->bitmap) == 0;
    p[0] = 0;
    p[1] = TFTP_ERROR;
    p[2] = 0;
    p[3] = after_options ? 8 : 0;
    memcpy(p + 4, message, sizeof(message));
    tftp_deliver_to_peer(tftp, iob, tftp->peer.family != 0);
  }
  tftp_done(tftp, rc);
}

static constinit const interface_operation tftp_xfer_ops[] = {
    INTF_OP(window, tftp_xfer_window),
    INTF_OP(close, tftp_abort),
};
// The unicast socket closes only when its name did not resolve: the
// transfer ends with the resolver's error (a send to the closed socket
// would end it later, and only as a broken pipe).
static void tftp_socket_close(tftp_request* tftp, int rc) {
  tftp_done(tftp, rc ? rc : tftp_error(ZEPIPE));
}

// The server's name has resolved: a request still waiting leaves now.
static void tftp_socket_window_changed(tftp_request* tftp) {
  if (tftp->peer.family || !data_transfer_window(&tftp->socket)) return;
  int rc = tftp_send_packet(tftp);
  if (rc) tftp_done(tftp, rc);
}

static constinit const interface_operation tftp_socket_ops[] = {
    INTF_OP(deliver, tftp_socket_deliver),
    INTF_OP(close, tftp_socket_close),
    INTF_OP(window_changed, tftp_socket_window_changed),
};
static constinit const interface_operation tftp_mc_ops[] = {
    INTF_OP(deliver, tftp_mc_deliver),
};
static constinit const interface_descriptor tftp_xfer_desc =
    INTF_DESC(tftp_request, xfer, tftp_xfer_ops);
static constinit const interface_descriptor tftp_socket_desc =
    INTF_DESC(tftp_request, socket, tftp_socket_ops);
static constinit const interface_descriptor tftp_mc_desc =
    INTF_DESC(tftp_request, mc_socket, tftp_mc_ops);

int tftp_open_core(interface* xfer, uri* u, unsigned int default_port,
                   socket_address* multicast, uint32_t flags) {
  if (!u->host || !u->path || u->path[0] != '/') return tftp_error(ZEINVAL);
  auto* tftp = static_cast<tftp_request*>(heap_zalloc(sizeof(tftp_request)));
  if (!tftp) return tftp_error(ZENOMEM);
  reference_init(&tftp->refcnt, tftp_free);
  interface_init(&tftp->xfer, &tftp_xfer_desc, &tftp->refcnt);
  interface_init(&tftp->socket, &tftp_socket_desc, &tftp->refcnt);
  interface_init(&tftp->mc_socket, &tftp_mc_desc, &tftp->refcnt);
  retry_timer_init(&tftp->timer, tftp_timer_expired, &tftp->refcnt);
  tftp->uri = uri_get(u);
  tftp->blksize = TFTP_DEFAULT_BLKSIZE;
  tftp->flags = flags;
  tftp->port = static_cast<uint16_t>(uri_port(u, default_port));
  // A numeric host is the only source the first reply may come from.
  if (socket_address_from_text(u->host, &tftp->server) != 0) tftp->server = {};

  int rc = tftp_reopen(tftp);
  if (rc == 0 && multicast) rc = tftp_reopen_mc(tftp, multicast);
  if (rc) {
    tftp_done(tftp, rc);
  } else {
    retry_timer_start_fixed(&tftp->timer, 0);
    interface_plug_both(&tftp->xfer, xfer);
  }
  reference_put(&tftp->refcnt);
  return rc;
}

int tftp_open_uri(interface* xfer, uri* u) {
  return tftp_open_core(xfer, u, TFTP_PORT, nullptr, TFTP_FL_RRQ_SIZES);
}

int tftm_open_uri(interface* xfer, uri* u) {
  return tftp_open_core(xfer, u, TFTP_PORT, nullptr,
                        TFTP_FL_RRQ_SIZES | TFTP_FL_RRQ_MULTICAST);
}

int mtftp_open_uri(interface* xfer, uri* u) {
  socket_address group = {};
  group.family = AF_IPV4;
  group.address[0] = 239;
  group.address[1] = 255;
  group.address[2] = 1;
  group.address[3] = 1;
  set_port(&group, 3001);
  return tftp_open_core(xfer, u, MTFTP_PORT, &group, TFTP_FL_MTFTP_RECOVERY);
}

static constinit uri_opener tftp_uri_opener = {"tftp", tftp_open_uri};
static constinit uri_opener tftm_uri_opener = {"tftm", tftm_open_uri};
static constinit uri_opener mtftp_uri_opener = {"mtftp", mtftp_open_uri};
URI_OPENER(tftp_uri_opener, ZT_URI_TFTP);
URI_OPENER(tftm_uri_opener, ZT_URI_TFTM);
URI_OPENER(mtftp_uri_opener, ZT_URI_MTFTP);

static constinit uint32_t tftp_last_next_server = 0;

void tftp_reset_for_test() { tftp_last_next_server = 0; }

void tftp_apply_settings() {
  uint32_t address = 0;
  setting_fetch_ipv4(nullptr, &next_server_setting, &address);
  if (!address || address == tftp_last_next_server) return;
  socket_address sa = {};
  sa.family = AF_IPV4;
  memcpy(sa.address, &address, 4);
  const char* text = socket_address_to_text(&sa);
  if (!text) return;
  char buf[32];
  snprintf(buf, sizeof(buf), "tftp://%s/", text);
  uri* u = uri_parse(buf);
  if (!u) return;
  working_uri_change(u);
  uri_put(u);
  tftp_last_next_server = address;
}

SETTINGS_APPLICATOR(tftp_settings_applicator, ZT_APPLICATOR_TFTP, tftp_apply_settings);

FEATURE(feature_tftp, ZT_FEATURE_TFTP, "TFTP", 21);

}  // namespace zuvo
