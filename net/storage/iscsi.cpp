// iSCSI sessions and the PDU engine: root paths, connections, the transmit
// and receive machines and the SCSI command path. Login and CHAP are in
// iscsi_login.cpp.
#include "core/feature.h"
#include "net/storage/iscsi.h"

#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/lib/stdlib.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/random.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/resolv.h"
#include "net/storage/iscsi_session.h"
#include "net/storage/san_target.h"

namespace zuvo {

// Runs an iSCSI session over one stream socket. iscsi_open parses the root path, fetches the
// settings, connects, queues the first login request and puts a SCSI device on the control
// interface. Sending is a state machine stepped by a process, one PDU at a time from tx_bhs;
// receiving walks through header, additional header, data and padding and passes data segments to
// a handler chosen by opcode. A command stays in s->command from iscsi_scsi_command until
// iscsi_scsi_done, and its task tag links the PDUs of both directions. Errors from either machine
// end in iscsi_close.
static constinit uint16_t iscsi_tag_index = 0;

void iscsi_reset_for_test(uint16_t next_index) { iscsi_tag_index = next_index; }

// The counter has 16 bits, so it wraps from 0xffff to 0 without touching the magic upper half. It
// is incremented before use: from 0 the first tag is 0x18ae0001.
static uint32_t iscsi_new_itt() { return ISCSI_TAG_MAGIC | ++iscsi_tag_index; }

// The bytes needed to reach a multiple of four: 5 gives 3, 8 gives 0.
static size_t pad4(size_t len) { return (4 - (len & 3)) & 3; }

// Forgets a secret, wiping it first.
static void free_secret(char*& text) {
  if (text) {
    memset(text, 0, strlen(text));
    heap_free(text);
    text = nullptr;
  }
}

// Runs when the last reference goes. The session was allocated zeroed, so one that failed early in
// iscsi_open arrives here with its unset pointers still null.
static void iscsi_free(reference_count* refcnt) {
  auto* s = container_of(refcnt, iscsi_session, refcnt);
  heap_free(s->initiator_iqn);
  heap_free(s->target_address);
  heap_free(s->target_iqn);
  heap_free(s->initiator_username);
  free_secret(s->initiator_password);
  heap_free(s->target_username);
  free_secret(s->target_password);
  chap_end(&s->chap);
  heap_free(s->rx_buffer);
  heap_free(s->command);
  memset(s->chap_challenge, 0, sizeof(s->chap_challenge));
  heap_free(s);
}

// ---- Transmission ----------------------------------------------------------------

void iscsi_start_tx(iscsi_session* s) {
  // This clears the header, so callers fill in tx_bhs after the call; the process sends it on a
  // later step. A PDU still going out would be overwritten.
  memset(s->tx_bhs, 0, sizeof(s->tx_bhs));
  s->tx = ISCSI_TX_BHS;
  process_add(&s->process);
}

// Queues Data-Out PDU number `datasn` of the current R2T burst. A burst of 1300 bytes goes out as
// 512, 512 and 276 bytes, and only the last carries the final flag.
static void iscsi_start_data_out(iscsi_session* s, uint32_t datasn) {
  uint32_t done = datasn * ISCSI_DATA_OUT_MAX;
  uint32_t remaining = s->transfer_len - done;
  uint32_t len = remaining < ISCSI_DATA_OUT_MAX ? remaining : ISCSI_DATA_OUT_MAX;
  iscsi_start_tx(s);
  uint8_t* bhs = s->tx_bhs;
  bhs[0] = ISCSI_OP_DATA_OUT;
  if (len == remaining) bhs[1] = ISCSI_FLAG_FINAL;
  iscsi_bhs_set_data_len(bhs, len);
  memcpy(bhs + 8, s->command->lun, SCSI_LUN_LEN);
  store_be32(bhs + 16, s->itt);
  store_be32(bhs + 20, s->ttt);
  // Acknowledges the statuses up to statsn by naming the next one expected.
  store_be32(bhs + 28, s->statsn + 1);
  store_be32(bhs + 36, datasn);
  // `done` counts from the start of the burst, but this field counts from the start of the
  // command's buffer. iscsi_tx_data reads it back to find the bytes to send.
  store_be32(bhs + 40, s->transfer_offset + done);
}

// Works out the segment from tx_bhs alone, so the header must still be the one just sent. Data and
// padding share one buffer, though the header's length leaves the padding out.
static int iscsi_tx_data(iscsi_session* s) {
  const uint8_t* bhs = s->tx_bhs;
  size_t len = iscsi_bhs_data_len(bhs);
  size_t pad = pad4(len);
  io_buffer* iob = data_transfer_alloc_io_buffer(&s->socket, len + pad);
  if (!iob) return ISCSI_ENOMEM;
  auto* data = static_cast<uint8_t*>(io_buffer_put(iob, len + pad));
  switch (bhs[0] & ISCSI_OP_MASK) {
    case ISCSI_OP_LOGIN_REQUEST:
      // `len` was measured by the same function in iscsi_start_login, so the status flags and the
      // strings must not change in between.
      iscsi_login_strings(s, reinterpret_cast<char*>(data), len);
      break;
    case ISCSI_OP_DATA_OUT:
      // The R2T range was checked against the buffer when it arrived.
      memcpy(data, static_cast<const uint8_t*>(s->command->data_out) + load_be32(bhs + 40), len);
      break;
    default:
      memset(data, 0, len);
      break;
  }
  memset(data + len, 0, pad);
  return data_transfer_deliver_io_buffer(&s->socket, iob);
}

static void iscsi_tx_done(iscsi_session* s) {
  const uint8_t* bhs = s->tx_bhs;
  switch (bhs[0] & ISCSI_OP_MASK) {
    case ISCSI_OP_LOGIN_REQUEST:
      // These keys have been sent; without clearing their flags the next login request would
      // repeat them.
      s->status &= ~ISCSI_STATUS_STRINGS_MASK;
      chap_end(&s->chap);
      break;
    case ISCSI_OP_DATA_OUT:
      if (!(bhs[1] & ISCSI_FLAG_FINAL)) iscsi_start_data_out(s, load_be32(bhs + 36) + 1);
      break;
    default:
      break;
  }
}

// Sends as much of the PDU as the window allows. Without a window the process is taken off the run
// list with s->tx marking where to resume, and iscsi_socket_window_changed puts it back.
static void iscsi_tx_step(iscsi_session* s) {
  for (;;) {
    int rc = 0;
    iscsi_tx_state next = ISCSI_TX_IDLE;
    switch (s->tx) {
      case ISCSI_TX_IDLE:
        process_remove(&s->process);
        return;
      case ISCSI_TX_BHS:
        if (!data_transfer_window(&s->socket)) {
          process_remove(&s->process);
          return;
        }
        rc = data_transfer_deliver_raw(&s->socket, s->tx_bhs, sizeof(s->tx_bhs));
        next = ISCSI_TX_AHS;
        break;
      // Requests carry no additional header, so this state only passes on to the next.
      case ISCSI_TX_AHS:
        next = ISCSI_TX_DATA;
        break;
      case ISCSI_TX_DATA:
        if (iscsi_bhs_data_len(s->tx_bhs)) {
          if (!data_transfer_window(&s->socket)) {
            process_remove(&s->process);
            return;
          }
          rc = iscsi_tx_data(s);
        }
        next = ISCSI_TX_IDLE;
        break;
    }
    if (rc) {
      iscsi_close(s, rc);
      return;
    }
    s->tx = next;
    // The machine must be idle and the process removed before iscsi_tx_done runs, because that may
    // queue the next Data-Out PDU. Done the other way round, the new PDU would be cancelled.
    if (next == ISCSI_TX_IDLE) {
      process_remove(&s->process);
      iscsi_tx_done(s);
      return;
    }
  }
}

static constinit const process_descriptor iscsi_process_desc =
    PROC_DESC_PERMANENT(iscsi_session, process, iscsi_tx_step);

// ---- Reception of PDUs ---------------------------------------------------------------

// Gathers a data segment into the receive buffer; true once it is whole.
int iscsi_collect(iscsi_session* s, const void* data, size_t len, size_t remaining,
                  bool* whole) {
  size_t total = iscsi_bhs_data_len(s->rx_bhs);
  *whole = false;
  // The target chooses this length, so it is capped before it sizes an allocation.
  if (total > ISCSI_MAX_COLLECT) return iscsi_error(ZEPROTO, 8);
  if (!s->rx_buffer) {
    // The extra zero byte gives even an empty segment a buffer. Callers free rx_buffer and reset
    // it to null once the segment is whole; otherwise the next PDU would write into the old block.
    s->rx_buffer = static_cast<uint8_t*>(heap_zalloc(total + 1));
    if (!s->rx_buffer) return ISCSI_ENOMEM;
  }
  // iscsi_socket_deliver advances rx_offset only after the handler returns, so here it is still
  // the position of this fragment.
  memcpy(s->rx_buffer + s->rx_offset, data, len);
  *whole = remaining == 0;
  return 0;
}

// Completes the command. scsi_response may lead to the next command before it returns, and that
// one takes a new tag and plugs s->data again. Comparing the tags keeps the restart from cutting
// off the new command.
static void iscsi_scsi_done(iscsi_session* s, int rc, scsi_rsp* rsp) {
  uint32_t itt = s->itt;
  heap_free(s->command);
  // Must be null before s->data is used: iscsi_scsi_command would refuse a follow-up command, and
  // iscsi_data_close would take down the whole session.
  s->command = nullptr;
  if (rsp) scsi_response(&s->data, rsp);
  if (s->itt == itt) interface_restart(&s->data, rc);
}

// Whether a command PDU answers the command in progress.
static bool iscsi_for_command(iscsi_session* s) {
  // s->itt keeps its value after a command ends, so the tag alone would also match a late PDU for
  // a finished command.
  return s->command && load_be32(s->rx_bhs + 16) == s->itt;
}

static int iscsi_rx_scsi_response(iscsi_session* s, const void* data, size_t len,
                                  size_t remaining) {
  bool whole;
  if (int rc = iscsi_collect(s, data, len, remaining, &whole); rc || !whole) return rc;
  const uint8_t* bhs = s->rx_bhs;
  size_t total = iscsi_bhs_data_len(bhs);
  scsi_rsp rsp = {};
  rsp.status = bhs[3];
  uint32_t residual = load_be32(bhs + 44);
  // The sign tells the direction: an overflow of 100 bytes gives 100, an underflow of 100 gives
  // -100.
  if (bhs[1] & ISCSI_RSP_OVERFLOW) rsp.overrun = static_cast<ssize_t>(residual);
  else if (bhs[1] & ISCSI_RSP_UNDERFLOW) rsp.overrun = -static_cast<ssize_t>(residual);
  // The segment opens with a two-byte sense length, so a shorter one holds no sense data.
  if (total >= 2) {
    size_t sense_len = load_be16(s->rx_buffer);
    // Never read past the segment, whatever the length field claims.
    if (sense_len > total - 2) sense_len = total - 2;
    scsi_parse_sense(s->rx_buffer + 2, sense_len, &rsp.sense);
  }
  heap_free(s->rx_buffer);
  s->rx_buffer = nullptr;
  if (!iscsi_for_command(s)) return 0;  // not ours: ignored
  // Byte 2 is the iSCSI response: nonzero means the target did not complete the command, and the
  // session ends. A SCSI status in byte 3 is passed up in `rsp` instead.
  if (bhs[2] != 0) return ISCSI_EIO;
  iscsi_scsi_done(s, 0, &rsp);
  return 0;
}

static int iscsi_rx_data_in(iscsi_session* s, const void* data, size_t len, size_t remaining) {
  const uint8_t* bhs = s->rx_bhs;
  if (!iscsi_for_command(s)) return 0;  // not ours: ignored
  // The PDU's buffer offset plus the fragment's place in the PDU. The sum has 64 bits so that an
  // offset near 0xffffffff cannot wrap round and pass the range check.
  uint64_t offset = static_cast<uint64_t>(load_be32(bhs + 40)) + s->rx_offset;
  if (offset + len > s->command->data_in_len) return iscsi_error(ZERANGE, 1);
  if (len) memcpy(static_cast<uint8_t*>(s->command->data_in) + offset, data, len);
  // The last Data-In PDU can carry the status itself, and then this completes the command. It
  // waits for the last fragment because s->command is freed here and earlier fragments still need
  // it.
  if (remaining == 0 && (bhs[1] & ISCSI_DATA_STATUS)) iscsi_scsi_done(s, 0, nullptr);
  return 0;
}

static int iscsi_rx_r2t(iscsi_session* s, const void*, size_t, size_t remaining) {
  if (remaining) return 0;
  const uint8_t* bhs = s->rx_bhs;
  if (!iscsi_for_command(s)) return 0;  // not ours: ignored
  uint32_t offset = load_be32(bhs + 40);
  uint32_t len = load_be32(bhs + 44);
  if (static_cast<uint64_t>(offset) + len > s->command->data_out_len)
    return iscsi_error(ZERANGE, 2);
  // Only one R2T may be outstanding: the previous burst must be finished.
  if (s->tx != ISCSI_TX_IDLE) return iscsi_error(ZEPROTO, 9);
  s->ttt = load_be32(bhs + 20);
  s->transfer_offset = offset;
  s->transfer_len = len;
  iscsi_start_data_out(s, 0);
  return 0;
}

// Runs for each fragment, and once with length 0 for a PDU without data, so a handler can rely on
// a call where `remaining` is 0.
static int iscsi_rx_data(iscsi_session* s, const void* data, size_t len, size_t remaining) {
  const uint8_t* bhs = s->rx_bhs;
  s->cmdsn = load_be32(bhs + 28);
  s->statsn = load_be32(bhs + 24);
  switch (bhs[0] & ISCSI_OP_MASK) {
    case ISCSI_OP_LOGIN_RESPONSE: return iscsi_rx_login_response(s, data, len, remaining);
    case ISCSI_OP_SCSI_RESPONSE: return iscsi_rx_scsi_response(s, data, len, remaining);
    case ISCSI_OP_DATA_IN: return iscsi_rx_data_in(s, data, len, remaining);
    case ISCSI_OP_R2T: return iscsi_rx_r2t(s, data, len, remaining);
    case ISCSI_OP_NOP_IN: return 0;
    default: return remaining ? 0 : iscsi_error(ZENOTSUP, 2);
  }
}

// Takes over `iob` and feeds its bytes through the four receive states. PDUs need not line up with
// buffers: of 60 bytes, 48 may complete a header and 12 start the data, and s->rx with rx_offset
// carries the position over to the next call.
static int iscsi_socket_deliver(iscsi_session* s, io_buffer* iob, data_transfer_metadata*) {
  // Handlers can close the session and drop other references while this loop still uses it.
  reference_holder hold(&s->refcnt);
  const uint8_t* data = iob->data;
  size_t left = io_buffer_length(iob);
  int rc = 0;
  s->reconnected = false;
  for (;;) {
    size_t len;
    switch (s->rx) {
      case ISCSI_RX_BHS: len = ISCSI_BHS_LEN; break;
      case ISCSI_RX_AHS: len = 4 * static_cast<size_t>(s->rx_bhs[4]); break;
      case ISCSI_RX_DATA: len = iscsi_bhs_data_len(s->rx_bhs); break;
      default: len = pad4(iscsi_bhs_data_len(s->rx_bhs)); break;
    }
    // A state of length 0 is run even with no bytes left, so a PDU without data is handled at once
    // instead of at the next delivery.
    if (!left && s->rx_offset < len) break;
    size_t frag = len - s->rx_offset;
    if (frag > left) frag = left;
    size_t remaining = len - s->rx_offset - frag;
    if (s->rx == ISCSI_RX_BHS) memcpy(s->rx_bhs + s->rx_offset, data, frag);
    else if (s->rx == ISCSI_RX_DATA) rc = iscsi_rx_data(s, data, frag, remaining);
    // After a login redirect the leftover bytes belong to the old connection and the receive state
    // has been reset. Going on would advance rx_offset for the new one.
    if (rc || s->reconnected) break;
    data += frag;
    left -= frag;
    s->rx_offset += frag;
    if (s->rx_offset == len) {
      s->rx = static_cast<iscsi_rx_state>((s->rx + 1) % 4);
      s->rx_offset = 0;
    }
  }
  io_buffer_free(iob);
  if (rc) iscsi_close(s, rc);
  return rc;
}

// ---- Connections and sessions --------------------------------------------------------

void iscsi_close_connection(iscsi_session* s, int rc) {
  // Resets what belongs to the connection but keeps the names, credentials and other interfaces,
  // so iscsi_open_connection can follow. A status of 0 also closes the SCSI window.
  interface_restart(&s->socket, rc);
  s->status = 0;
  s->tx = ISCSI_TX_IDLE;
  process_remove(&s->process);
  s->rx = ISCSI_RX_BHS;
  s->rx_offset = 0;
  chap_end(&s->chap);
  heap_free(s->rx_buffer);
  s->rx_buffer = nullptr;
}

void iscsi_close(iscsi_session* s, int rc) {
  // A clean close still means the disk is gone, so the interfaces are told of an error.
  if (!rc) rc = ISCSI_ECONNRESET;
  reference_holder hold(&s->refcnt);
  process_remove(&s->process);
  iscsi_close_connection(s, rc);
  interface_shutdown_list(rc, &s->socket, &s->control, &s->data, nullptr);
}

int iscsi_open_connection(iscsi_session* s) {
  socket_address peer = {};
  store_be16(&peer.port, s->target_port);
  if (int rc = socket_open_by_name(&s->socket, SOCKET_STREAM, &peer, s->target_address, nullptr))
    return rc;
  // Plain assignment drops the flags of an earlier connection, so after a redirect the target has
  // to prove itself again for mutual CHAP.
  s->status = ISCSI_STATUS_SECURITY | ISCSI_STATUS_STRINGS_SECURITY;
  if (s->target_username) s->status |= ISCSI_STATUS_AUTH_REVERSE_REQUIRED;
  s->challenge_sent = false;
  s->isid_qualifier = static_cast<uint16_t>(random());
  // One tag serves all login requests on this connection.
  s->itt = iscsi_new_itt();
  iscsi_start_login(s);
  return 0;
}

static void iscsi_socket_window_changed(iscsi_session* s) {
  if (s->tx != ISCSI_TX_IDLE) process_add(&s->process);
}

static int iscsi_socket_redirect(iscsi_session* s, int type, va_list args) {
  // The peer address is read through a copy of the argument list, because `args` is still needed
  // for the reopen below. It is kept for the iBFT; a null peer leaves the earlier value in place.
  if (type == LOCATION_SOCKET) {
    va_list peek;
    va_copy(peek, args);
    va_arg(peek, int);
    const socket_address* peer = va_arg(peek, socket_address*);
    va_end(peek);
    if (peer) s->target_sockaddr = *peer;
  }
  reference_holder hold(&s->refcnt);
  int rc = data_transfer_reopen_va(&s->socket, type, args);
  if (rc)
    iscsi_close(s, rc);
  else
    iscsi_socket_window_changed(s);
  return rc;
}

static int iscsi_scsi_command(iscsi_session* s, interface* parent, scsi_cmd* command) {
  if ((s->status & ISCSI_STATUS_PHASE_MASK) != ISCSI_STATUS_FULL_FEATURE || s->command)
    return ISCSI_EOPNOTSUPP;
  // The session keeps its own copy because PDUs refer to the command long after this call. The
  // data buffers are not copied and must stay valid until completion.
  s->command = static_cast<scsi_cmd*>(heap_zalloc(sizeof(*command)));
  if (!s->command) return ISCSI_ENOMEM;
  *s->command = *command;
  s->itt = iscsi_new_itt();
  iscsi_start_tx(s);
  uint8_t* bhs = s->tx_bhs;
  bhs[0] = ISCSI_OP_SCSI_COMMAND;
  bhs[1] = static_cast<uint8_t>(ISCSI_FLAG_FINAL | ISCSI_CMD_SIMPLE |
                                (command->data_in ? ISCSI_CMD_READ : 0) |
                                (command->data_out ? ISCSI_CMD_WRITE : 0));
  memcpy(bhs + 8, command->lun, SCSI_LUN_LEN);
  store_be32(bhs + 16, s->itt);
  // The OR gives the transfer length as long as at least one of the two lengths is zero.
  store_be32(bhs + 20, static_cast<uint32_t>(command->data_in_len | command->data_out_len));
  store_be32(bhs + 24, s->cmdsn);
  store_be32(bhs + 28, s->statsn + 1);
  memcpy(bhs + 32, command->cdb, SCSI_CDB_LEN);
  interface_plug_both(&s->data, parent);
  // With the top bit cleared the tag cannot be mistaken for a negative error code.
  return static_cast<int>(s->itt & 0x7fffffff);
}

static size_t iscsi_scsi_window(iscsi_session* s) {
  return ((s->status & ISCSI_STATUS_PHASE_MASK) == ISCSI_STATUS_FULL_FEATURE && !s->command) ? 1
                                                                                            : 0;
}

static void iscsi_data_close(iscsi_session* s, int rc) {
  interface_restart(&s->data, rc);
  // A half-finished exchange cannot be resumed at error recovery level 0.
  if (s->command) iscsi_close(s, rc ? rc : ISCSI_ECANCELED);
}

static acpi_descriptor* iscsi_describe(iscsi_session* s) { return &s->desc; }

// The pointers borrow from the session and are valid only while it lives. A configured target
// username means mutual CHAP whatever the login state, while one-way CHAP shows only after the
// target has picked it, and is forgotten when the connection closes.
void iscsi_boot_info_of(acpi_descriptor* desc, iscsi_boot_info* info) {
  iscsi_session* s = container_of(desc, iscsi_session, desc);
  info->initiator_iqn = s->initiator_iqn;
  info->target_iqn = s->target_iqn;
  info->target_sockaddr = &s->target_sockaddr;
  info->lun = s->lun;
  info->chap_type = s->target_username                           ? 2
                    : (s->status & ISCSI_STATUS_AUTH_FORWARD_REQUIRED) ? 1
                                                                 : 0;
  info->initiator_username = info->chap_type ? s->initiator_username : nullptr;
  info->initiator_password = info->chap_type ? s->initiator_password : nullptr;
  info->target_username = info->chap_type == 2 ? s->target_username : nullptr;
  info->target_password = info->chap_type == 2 ? s->target_password : nullptr;
}

static int iscsi_san_describe(iscsi_session* s, san_target* target) {
  target->kind = SAN_TARGET_ISCSI;
  target->sockaddr = &s->target_sockaddr;
  memcpy(target->lun, s->lun, sizeof(target->lun));
  target->target_name = s->target_iqn ? s->target_iqn : "";
  return 0;
}

static constinit const interface_operation iscsi_control_ops[] = {
    INTF_OP(scsi_command, iscsi_scsi_command),
    INTF_OP(window, iscsi_scsi_window),
    INTF_OP(close, iscsi_close),
    INTF_OP(acpi_describe, iscsi_describe),
    INTF_OP(san_describe, iscsi_san_describe),
};
static constinit const interface_descriptor iscsi_control_desc =
    INTF_DESC(iscsi_session, control, iscsi_control_ops);

static constinit const interface_operation iscsi_data_ops[] = {
    INTF_OP(close, iscsi_data_close),
};
static constinit const interface_descriptor iscsi_data_desc =
    INTF_DESC(iscsi_session, data, iscsi_data_ops);

static constinit const interface_operation iscsi_socket_ops[] = {
    INTF_OP(deliver, iscsi_socket_deliver),
    INTF_OP(window_changed, iscsi_socket_window_changed),
    INTF_OP(redirect, iscsi_socket_redirect),
    INTF_OP(close, iscsi_close),
};
static constinit const interface_descriptor iscsi_socket_desc =
    INTF_DESC(iscsi_session, socket, iscsi_socket_ops);

// Splits the root path into its five fields; ":" inside "[...]" does not split.
static int iscsi_parse_root_path(iscsi_session* s, const char* root_path) {
  // Separators are overwritten with terminators, so this works on a copy. The fields point into
  // it, and whatever is kept is duplicated before it is freed.
  char* copy = strdup(root_path);
  if (!copy) return ISCSI_ENOMEM;
  char* fields[5];
  char* p = copy;
  int n = 0;
  fields[n++] = p;
  int depth = 0;
  // Stops at the fourth separator so that colons in the target name survive:
  // "server::3261:1:iqn.example:disk" yields "iqn.example:disk" as its last field.
  for (; *p && n < 5; p++) {
    if (*p == '[') depth++;
    else if (*p == ']' && depth) depth--;
    else if (*p == ':' && !depth) {
      *p = '\0';
      fields[n++] = p + 1;
    }
  }
  int rc = 0;
  if (n < 5) {
    rc = iscsi_error(ZEINVAL, 1);
  } else {
    char* server = fields[0];
    size_t server_len = strlen(server);
    if (server_len >= 2 && server[0] == '[' && server[server_len - 1] == ']') {
      server[server_len - 1] = '\0';
      server++;
    }
    s->target_address = *server ? strdup(server) : nullptr;
    char* end;
    uint64_t port = strtoul(fields[2], &end, 10);
    if (*end || port > 0xffff) rc = iscsi_error(ZEINVAL, 1);
    // An empty port field parses as 0, which selects the default port.
    s->target_port = port ? static_cast<uint16_t>(port) : ISCSI_PORT;
    if (!rc && *server && !s->target_address) rc = ISCSI_ENOMEM;
    if (!rc) rc = scsi_parse_lun(fields[3], s->lun);
    if (!rc && *fields[4]) {
      s->target_iqn = strdup(fields[4]);
      if (!s->target_iqn) rc = ISCSI_ENOMEM;
    }
  }
  heap_free(copy);
  return rc;
}

int iscsi_open(interface* block, uri* u) {
  if (!u->opaque) return iscsi_error(ZEINVAL, 3);
  auto* s = static_cast<iscsi_session*>(heap_zalloc(sizeof(iscsi_session)));
  if (!s) return ISCSI_ENOMEM;
  reference_init(&s->refcnt, iscsi_free);
  interface_init(&s->control, &iscsi_control_desc, &s->refcnt);
  interface_init(&s->data, &iscsi_data_desc, &s->refcnt);
  interface_init(&s->socket, &iscsi_socket_desc, &s->refcnt);
  process_init_stopped(&s->process, &iscsi_process_desc, &s->refcnt);
  acpi_init(&s->desc, &ibft_model, &s->refcnt);
  int rc = iscsi_parse_root_path(s, u->opaque);
  if (!rc) rc = iscsi_fetch_settings(s);
  if (!rc && !s->target_address) rc = iscsi_error(ZENOTSUP, 3);
  if (!rc && !s->target_iqn) rc = iscsi_error(ZEINVAL, 4);
  if (!rc) rc = iscsi_open_connection(s);
  if (!rc) rc = scsi_open(block, &s->control, s->lun);
  // Failures from every stage after the allocation end here; strings already stored are released
  // by iscsi_free.
  if (rc) iscsi_close(s, rc);
  // Gives up the opener's own reference; after success the session lives on through its
  // interfaces.
  reference_put(&s->refcnt);
  return rc;
}

static constinit uri_opener iscsi_uri_opener = {"iscsi", iscsi_open};
URI_OPENER(iscsi_uri_opener, ZT_URI_ISCSI);

FEATURE(feature_iscsi, ZT_FEATURE_ISCSI, "iSCSI", 17);

}  // namespace zuvo
