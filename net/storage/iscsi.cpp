// iSCSI sessions: root paths, login negotiation with CHAP, the PDU transmit
// and receive machines and the SCSI command path.
#include "core/feature.h"
#include "net/storage/iscsi.h"

#include "core/acpi.h"
#include "core/crypto/chap.h"
#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/base16.h"
#include "core/lib/base64.h"
#include "core/lib/stdio.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/lib/uuid.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/random.h"
#include "core/crypto/rbg.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/socket.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/resolv.h"
#include "net/storage/scsi.h"
#include "platform/uefi/efi_path.h"

namespace zuvo {

static constexpr int iscsi_error(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_NET, ISCSI_MODULE, disc);
}
static constexpr int ISCSI_ENOMEM = iscsi_error(ZENOMEM);
static constexpr int ISCSI_EIO = iscsi_error(ZEIO);
static constexpr int ISCSI_ENODEV = iscsi_error(ZENODEV);
static constexpr int ISCSI_EINVAL = iscsi_error(ZEINVAL);
static constexpr int ISCSI_EOPNOTSUPP = iscsi_error(ZEOPNOTSUPP);
static constexpr int ISCSI_ECANCELED = iscsi_error(ZECANCELED);
static constexpr int ISCSI_ECONNRESET = iscsi_error(ZECONNRESET);
static constexpr int ISCSI_EPROTO = iscsi_error(ZEPROTO);

namespace {

enum tx_state : uint8_t { TX_IDLE, TX_BHS, TX_AHS, TX_DATA };
enum rx_state : uint8_t { RX_BHS, RX_AHS, RX_DATA, RX_DATA_PADDING };

struct iscsi_session {
  reference_count refcnt;
  interface control;  // to the SCSI device
  interface data;     // to the SCSI command in progress
  interface socket;   // to the TCP stream
  char* initiator_iqn;
  char* target_address;
  uint16_t target_port;
  char* target_iqn;
  uint32_t status;
  char* initiator_username;
  char* initiator_password;
  char* target_username;
  char* target_password;
  uint8_t chap_challenge[17];  // identifier, then the challenge bytes
  chap_response chap;
  uint16_t isid_qualifier;
  uint32_t itt;
  uint32_t ttt;
  uint32_t transfer_offset;
  uint32_t transfer_len;
  uint32_t cmdsn;
  uint32_t statsn;
  uint8_t tx_bhs[ISCSI_BHS_LEN];
  tx_state tx;
  process process;
  uint8_t rx_bhs[ISCSI_BHS_LEN];
  rx_state rx;
  size_t rx_offset;
  size_t rx_len;
  uint8_t* rx_buffer;
  scsi_cmd* command;
  socket_address target_sockaddr;
  uint8_t lun[SCSI_LUN_LEN];
  acpi_descriptor desc;
  bool challenge_sent;  // a challenge awaits the target's CHAP_R
  bool reconnected;     // the rest of the buffer being received is stale
};

}  // namespace

static constinit uint16_t iscsi_tag_index = 0;

void iscsi_reset_for_test(uint16_t next_index) { iscsi_tag_index = next_index; }

static uint32_t iscsi_new_itt() { return ISCSI_TAG_MAGIC | ++iscsi_tag_index; }

static uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
static void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
static uint32_t bhs_data_len(const uint8_t* bhs) {
  return static_cast<uint32_t>(bhs[5]) << 16 | static_cast<uint32_t>(bhs[6]) << 8 | bhs[7];
}
static void bhs_set_data_len(uint8_t* bhs, size_t len) {
  bhs[5] = static_cast<uint8_t>(len >> 16);
  bhs[6] = static_cast<uint8_t>(len >> 8);
  bhs[7] = static_cast<uint8_t>(len);
}
static size_t pad4(size_t len) { return (4 - (len & 3)) & 3; }

static void iscsi_close(iscsi_session* s, int rc);
static void iscsi_close_connection(iscsi_session* s, int rc);
static int iscsi_open_connection(iscsi_session* s);
static void iscsi_start_login(iscsi_session* s);

// Forgets a secret, wiping it first.
static void free_secret(char*& text) {
  if (text) {
    memset(text, 0, strlen(text));
    heap_free(text);
    text = nullptr;
  }
}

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

static void iscsi_start_tx(iscsi_session* s) {
  memset(s->tx_bhs, 0, sizeof(s->tx_bhs));
  s->tx = TX_BHS;
  process_add(&s->process);
}

// Text appended to a login request, or measured when there is no buffer.
namespace {
struct text_out {
  char* buf;
  size_t size;
  size_t used;
  void add(const char* text) {
    size_t len = strlen(text);
    if (buf && used + len <= size) memcpy(buf + used, text, len);
    used += len;
  }
  void end() {
    if (buf && used < size) buf[used] = '\0';
    used++;
  }
  void pair(const char* key, const char* value) {
    add(key);
    add("=");
    add(value);
    end();
  }
};
}  // namespace

static size_t iscsi_login_strings(iscsi_session* s, char* buf, size_t size) {
  text_out out = {buf, size, 0};
  uint32_t st = s->status;
  if (st & ISCSI_STATUS_STRINGS_SECURITY) {
    out.pair("InitiatorName", s->initiator_iqn);
    out.pair("TargetName", s->target_iqn);
    out.pair("SessionType", "Normal");
    out.pair("AuthMethod", s->target_username      ? "CHAP"
                           : s->initiator_username ? "CHAP,None"
                                                   : "None");
  }
  if (st & ISCSI_STATUS_STRINGS_CHAP_ALGORITHM) out.pair("CHAP_A", "5");
  if (st & ISCSI_STATUS_STRINGS_CHAP_RESPONSE) {
    out.pair("CHAP_N", s->initiator_username ? s->initiator_username : "");
    char hex[2 * 64 + 3] = "0x";
    size_t n = s->chap.response_length;
    if (n > 64) n = 64;
    base16_encode(0, s->chap.response, n, hex + 2, sizeof(hex) - 2);
    out.pair("CHAP_R", hex);
  }
  if (st & ISCSI_STATUS_STRINGS_CHAP_CHALLENGE) {
    char id[8];
    snprintf(id, sizeof(id), "%d", s->chap_challenge[0]);
    out.pair("CHAP_I", id);
    char hex[2 * 16 + 3] = "0x";
    base16_encode(0, s->chap_challenge + 1, 16, hex + 2, sizeof(hex) - 2);
    out.pair("CHAP_C", hex);
  }
  if (st & ISCSI_STATUS_STRINGS_OPERATIONAL) {
    static const char* const keys[][2] = {
        {"HeaderDigest", "None"},        {"DataDigest", "None"},
        {"MaxConnections", "1"},         {"InitialR2T", "Yes"},
        {"ImmediateData", "No"},         {"MaxRecvDataSegmentLength", "8192"},
        {"MaxBurstLength", "262144"},    {"FirstBurstLength", "65536"},
        {"DefaultTime2Wait", "0"},       {"DefaultTime2Retain", "0"},
        {"MaxOutstandingR2T", "1"},      {"DataPDUInOrder", "Yes"},
        {"DataSequenceInOrder", "Yes"},  {"ErrorRecoveryLevel", "0"},
    };
    for (auto& kv : keys) out.pair(kv[0], kv[1]);
  }
  return out.used;
}

static void iscsi_start_login(iscsi_session* s) {
  iscsi_start_tx(s);
  uint8_t* bhs = s->tx_bhs;
  bhs[0] = ISCSI_OP_LOGIN_REQUEST | ISCSI_FLAG_IMMEDIATE;
  bhs[1] = static_cast<uint8_t>(ISCSI_FLAG_FINAL | (s->status & ISCSI_STATUS_PHASE_MASK));
  bhs_set_data_len(bhs, iscsi_login_strings(s, nullptr, 0));
  bhs[8] = 0x40;
  bhs[9] = static_cast<uint8_t>(ISCSI_ISID_IANA >> 16);
  bhs[10] = static_cast<uint8_t>(ISCSI_ISID_IANA >> 8);
  bhs[11] = static_cast<uint8_t>(ISCSI_ISID_IANA);
  bhs[12] = static_cast<uint8_t>(s->isid_qualifier >> 8);
  bhs[13] = static_cast<uint8_t>(s->isid_qualifier);
  store_be32(bhs + 16, s->itt);
  store_be32(bhs + 24, s->cmdsn);
  store_be32(bhs + 28, s->statsn + 1);
}

static void iscsi_start_data_out(iscsi_session* s, uint32_t datasn) {
  uint32_t done = datasn * ISCSI_DATA_OUT_MAX;
  uint32_t remaining = s->transfer_len - done;
  uint32_t len = remaining < ISCSI_DATA_OUT_MAX ? remaining : ISCSI_DATA_OUT_MAX;
  iscsi_start_tx(s);
  uint8_t* bhs = s->tx_bhs;
  bhs[0] = ISCSI_OP_DATA_OUT;
  if (len == remaining) bhs[1] = ISCSI_FLAG_FINAL;
  bhs_set_data_len(bhs, len);
  memcpy(bhs + 8, s->command->lun, SCSI_LUN_LEN);
  store_be32(bhs + 16, s->itt);
  store_be32(bhs + 20, s->ttt);
  store_be32(bhs + 28, s->statsn + 1);
  store_be32(bhs + 36, datasn);
  store_be32(bhs + 40, s->transfer_offset + done);
}

static int iscsi_tx_data(iscsi_session* s) {
  const uint8_t* bhs = s->tx_bhs;
  size_t len = bhs_data_len(bhs);
  size_t pad = pad4(len);
  io_buffer* iob = data_transfer_alloc_io_buffer(&s->socket, len + pad);
  if (!iob) return ISCSI_ENOMEM;
  auto* data = static_cast<uint8_t*>(io_buffer_put(iob, len + pad));
  switch (bhs[0] & ISCSI_OP_MASK) {
    case ISCSI_OP_LOGIN_REQUEST:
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

static void iscsi_tx_step(iscsi_session* s) {
  for (;;) {
    int rc = 0;
    tx_state next = TX_IDLE;
    switch (s->tx) {
      case TX_IDLE:
        process_remove(&s->process);
        return;
      case TX_BHS:
        if (!data_transfer_window(&s->socket)) {
          process_remove(&s->process);
          return;
        }
        rc = data_transfer_deliver_raw(&s->socket, s->tx_bhs, sizeof(s->tx_bhs));
        next = TX_AHS;
        break;
      case TX_AHS:
        next = TX_DATA;
        break;
      case TX_DATA:
        if (bhs_data_len(s->tx_bhs)) {
          if (!data_transfer_window(&s->socket)) {
            process_remove(&s->process);
            return;
          }
          rc = iscsi_tx_data(s);
        }
        next = TX_IDLE;
        break;
    }
    if (rc) {
      iscsi_close(s, rc);
      return;
    }
    s->tx = next;
    if (next == TX_IDLE) {
      process_remove(&s->process);
      iscsi_tx_done(s);
      return;
    }
  }
}

static constinit const process_descriptor iscsi_process_desc =
    PROC_DESC_PERMANENT(iscsi_session, process, iscsi_tx_step);

// ---- Login text ------------------------------------------------------------------

int iscsi_large_binary_decode(const char* text, void* buf, size_t size) {
  if (text[0] != '0') return iscsi_error(ZEPROTO, 3);
  int rc;
  switch (text[1]) {
    case 'x':
    case 'X':
      rc = base16_decode(0, text + 2, buf, size);
      break;
    case 'b':
    case 'B':
      rc = base64_decode(text + 2, buf, size);
      break;
    default:
      return iscsi_error(ZEPROTO, 3);
  }
  return rc < 0 ? ISCSI_EINVAL : rc;
}

static int iscsi_handle_target_address(iscsi_session* s, const char* value) {
  // "host[:port][,portal group]", the host perhaps a bracketed IPv6 address.
  const char* host = value;
  const char* host_end;
  const char* rest;
  if (*value == '[') {
    host = value + 1;
    host_end = strchr(host, ']');
    if (!host_end) return iscsi_error(ZEPROTO, 7);
    rest = host_end + 1;
  } else {
    host_end = value;
    while (*host_end && *host_end != ':' && *host_end != ',') host_end++;
    rest = host_end;
  }
  uint16_t port = ISCSI_PORT;
  if (*rest == ':') {
    char* end;
    uint64_t n = strtoul(rest + 1, &end, 0);
    if (end == rest + 1 || (*end && *end != ',') || n == 0 || n > 0xffff)
      return iscsi_error(ZEPROTO, 7);
    port = static_cast<uint16_t>(n);
  }
  size_t len = static_cast<size_t>(host_end - host);
  if (!len) return iscsi_error(ZEPROTO, 7);
  auto* address = static_cast<char*>(heap_zalloc(len + 1));
  if (!address) return ISCSI_ENOMEM;
  memcpy(address, host, len);
  heap_free(s->target_address);
  s->target_address = address;
  s->target_port = port;
  return 0;
}

static int iscsi_handle_auth_method(iscsi_session* s, const char* value) {
  if (strcmp(value, "CHAP") == 0) {
    s->status |= ISCSI_STATUS_AUTH_FORWARD_REQUIRED | ISCSI_STATUS_STRINGS_CHAP_ALGORITHM;
  }
  return 0;
}

static int iscsi_handle_chap_a(iscsi_session*, const char* value) {
  return strcmp(value, "5") == 0 ? 0 : iscsi_error(ZEPROTO, 1);
}

static int iscsi_handle_chap_i(iscsi_session* s, const char* value) {
  char* end;
  uint64_t id = strtoul(value, &end, 0);
  if (end == value || *end || id > 0xff) return iscsi_error(ZEPROTO, 2);
  chap_end(&s->chap);
  if (int rc = chap_begin(&s->chap, &md5_algorithm)) return rc;
  uint8_t byte = static_cast<uint8_t>(id);
  chap_add(&s->chap, &byte, 1);
  if (s->initiator_password) chap_add(&s->chap, s->initiator_password, strlen(s->initiator_password));
  return 0;
}

static int iscsi_handle_chap_c(iscsi_session* s, const char* value) {
  // The identifier must come first: it started the computation.
  if (!s->chap.digest) return iscsi_error(ZEPROTO, 2);
  size_t size = strlen(value);
  auto* buf = static_cast<uint8_t*>(heap_zalloc(size ? size : 1));
  if (!buf) return ISCSI_ENOMEM;
  int len = iscsi_large_binary_decode(value, buf, size);
  if (len < 0) {
    heap_free(buf);
    return len;
  }
  chap_add(&s->chap, buf, static_cast<size_t>(len) < size ? static_cast<size_t>(len) : size);
  heap_free(buf);
  chap_compute_response(&s->chap);
  s->status |= ISCSI_STATUS_STRINGS_CHAP_RESPONSE;
  if (s->target_username) {
    s->status |= ISCSI_STATUS_STRINGS_CHAP_CHALLENGE;
    if (int rc = rbg_random_bytes(s->chap_challenge, sizeof(s->chap_challenge)); rc < 0) return rc;
    s->challenge_sent = true;
  }
  return 0;
}

static int iscsi_handle_chap_n(iscsi_session* s, const char* value) {
  if (s->target_username && strcmp(value, s->target_username) != 0)
    return iscsi_error(ZEACCES, 1);
  return 0;
}

static int iscsi_handle_chap_r(iscsi_session* s, const char* value) {
  // A response to a challenge we never made proves nothing.
  if (!s->challenge_sent) return iscsi_error(ZEPROTO, 4);
  chap_response expected = {};
  if (int rc = chap_begin(&expected, &md5_algorithm)) return rc;
  chap_add(&expected, s->chap_challenge, 1);
  if (s->target_password) chap_add(&expected, s->target_password, strlen(s->target_password));
  chap_add(&expected, s->chap_challenge + 1, sizeof(s->chap_challenge) - 1);
  chap_compute_response(&expected);
  size_t size = strlen(value);
  auto* buf = static_cast<uint8_t*>(heap_zalloc(size ? size : 1));
  int rc = buf ? iscsi_large_binary_decode(value, buf, size) : ISCSI_ENOMEM;
  if (rc >= 0) {
    if (static_cast<size_t>(rc) != expected.response_length) {
      rc = iscsi_error(ZEPROTO, 4);
    } else if (memcmp(buf, expected.response, expected.response_length) != 0) {
      rc = iscsi_error(ZEACCES, 2);
    } else {
      s->status |= ISCSI_STATUS_AUTH_REVERSE_OK;
      s->challenge_sent = false;
      rc = 0;
    }
  }
  heap_free(buf);
  chap_end(&expected);
  return rc;
}

namespace {
struct iscsi_string_handler {
  const char* key;
  int (*handle)(iscsi_session* s, const char* value);
};
}  // namespace

static constinit const iscsi_string_handler iscsi_string_handlers[] = {
    {"TargetAddress", iscsi_handle_target_address},
    {"AuthMethod", iscsi_handle_auth_method},
    {"CHAP_A", iscsi_handle_chap_a},
    {"CHAP_I", iscsi_handle_chap_i},
    {"CHAP_C", iscsi_handle_chap_c},
    {"CHAP_N", iscsi_handle_chap_n},
    {"CHAP_R", iscsi_handle_chap_r},
};

// One "key=value" string (NUL-terminated, modified in place).
static int iscsi_handle_string(iscsi_session* s, char* string) {
  char* separator = strchr(string, '=');
  if (!separator) return iscsi_error(ZEPROTO, 5);
  size_t key_len = static_cast<size_t>(separator - string);
  const char* value = separator + 1;
  if (strcmp(value, "Reject") == 0) return iscsi_error(ZEPROTO, 6);
  for (const auto& h : iscsi_string_handlers) {
    if (strlen(h.key) == key_len && strncmp(string, h.key, key_len) == 0) return h.handle(s, value);
  }
  return 0;
}

static int iscsi_handle_strings(iscsi_session* s, char* data, size_t len) {
  size_t pos = 0;
  while (pos < len) {
    char* string = data + pos;
    size_t n = 0;
    while (pos + n < len && string[n]) n++;
    if (pos + n == len) break;  // incomplete last string
    if (int rc = iscsi_handle_string(s, string)) return rc;
    pos += n + 1;
  }
  return 0;
}

// ---- Reception of PDUs ---------------------------------------------------------------

// Gathers a data segment into the receive buffer; true once it is whole.
static int iscsi_collect(iscsi_session* s, const void* data, size_t len, size_t remaining,
                         bool* whole) {
  size_t total = bhs_data_len(s->rx_bhs);
  *whole = false;
  if (total > ISCSI_MAX_COLLECT) return iscsi_error(ZEPROTO, 8);
  if (!s->rx_buffer) {
    s->rx_buffer = static_cast<uint8_t*>(heap_zalloc(total + 1));
    if (!s->rx_buffer) return ISCSI_ENOMEM;
  }
  memcpy(s->rx_buffer + s->rx_offset, data, len);
  *whole = remaining == 0;
  return 0;
}

static int iscsi_rx_login_response(iscsi_session* s, const void* data, size_t len,
                                   size_t remaining) {
  bool whole;
  if (int rc = iscsi_collect(s, data, len, remaining, &whole); rc || !whole) return rc;
  const uint8_t* bhs = s->rx_bhs;
  size_t total = bhs_data_len(bhs);
  int rc = iscsi_handle_strings(s, reinterpret_cast<char*>(s->rx_buffer), total);
  heap_free(s->rx_buffer);
  s->rx_buffer = nullptr;
  if (rc) return rc;

  uint8_t status_class = bhs[36];
  uint8_t detail = bhs[37];
  if (status_class == 1) {
    // Redirected: log in again at the address the target named.
    iscsi_close_connection(s, 0);
    s->reconnected = true;
    return iscsi_open_connection(s);
  }
  if (status_class == 2) {
    switch (detail) {
      case 1: return iscsi_error(ZEPERM, 1);
      case 2: return iscsi_error(ZEPERM, 2);
      case 3:
      case 4: return ISCSI_ENODEV;
      default: return iscsi_error(ZENOTSUP, 1);
    }
  }
  if (status_class == 3) {
    switch (detail) {
      case 1: return iscsi_error(ZEIO, 1);
      case 2: return iscsi_error(ZEIO, 2);
      default: return iscsi_error(ZENOTSUP, 4);
    }
  }
  if (status_class) return ISCSI_EINVAL;

  if (bhs[1] & ISCSI_FLAG_FINAL) {
    s->status &= ~(ISCSI_STATUS_PHASE_MASK | ISCSI_STATUS_STRINGS_MASK);
    switch (bhs[1] & 0x03) {
      case 1:
        s->status |= ISCSI_STATUS_OPERATIONAL | ISCSI_STATUS_STRINGS_OPERATIONAL;
        break;
      case 3:
        s->status |= ISCSI_STATUS_FULL_FEATURE;
        break;
      default:
        return ISCSI_EIO;
    }
  }
  if ((s->status & ISCSI_STATUS_PHASE_MASK) != ISCSI_STATUS_FULL_FEATURE) {
    iscsi_start_login(s);
    return 0;
  }
  // A target that skipped authenticating itself is not the one we want.
  if ((s->status & ISCSI_STATUS_AUTH_REVERSE_REQUIRED) &&
      !(s->status & ISCSI_STATUS_AUTH_REVERSE_OK))
    return ISCSI_EPROTO;
  data_transfer_window_changed(&s->control);
  return 0;
}

static void iscsi_scsi_done(iscsi_session* s, int rc, scsi_rsp* rsp) {
  uint32_t itt = s->itt;
  heap_free(s->command);
  s->command = nullptr;
  if (rsp) scsi_response(&s->data, rsp);
  if (s->itt == itt) interface_restart(&s->data, rc);
}

// Whether a command PDU answers the command in progress.
static bool iscsi_for_command(iscsi_session* s) {
  return s->command && load_be32(s->rx_bhs + 16) == s->itt;
}

static int iscsi_rx_scsi_response(iscsi_session* s, const void* data, size_t len,
                                  size_t remaining) {
  bool whole;
  if (int rc = iscsi_collect(s, data, len, remaining, &whole); rc || !whole) return rc;
  const uint8_t* bhs = s->rx_bhs;
  size_t total = bhs_data_len(bhs);
  scsi_rsp rsp = {};
  rsp.status = bhs[3];
  uint32_t residual = load_be32(bhs + 44);
  if (bhs[1] & ISCSI_RSP_OVERFLOW) rsp.overrun = static_cast<ssize_t>(residual);
  else if (bhs[1] & ISCSI_RSP_UNDERFLOW) rsp.overrun = -static_cast<ssize_t>(residual);
  if (total >= 2) {
    size_t sense_len = static_cast<size_t>(s->rx_buffer[0]) << 8 | s->rx_buffer[1];
    // Never read past the segment, whatever the length field claims.
    if (sense_len > total - 2) sense_len = total - 2;
    scsi_parse_sense(s->rx_buffer + 2, sense_len, &rsp.sense);
  }
  heap_free(s->rx_buffer);
  s->rx_buffer = nullptr;
  if (!iscsi_for_command(s)) return 0;  // not ours: ignored
  if (bhs[2] != 0) return ISCSI_EIO;
  iscsi_scsi_done(s, 0, &rsp);
  return 0;
}

static int iscsi_rx_data_in(iscsi_session* s, const void* data, size_t len, size_t remaining) {
  const uint8_t* bhs = s->rx_bhs;
  if (!iscsi_for_command(s)) return 0;  // not ours: ignored
  uint64_t offset = static_cast<uint64_t>(load_be32(bhs + 40)) + s->rx_offset;
  if (offset + len > s->command->data_in_len) return iscsi_error(ZERANGE, 1);
  if (len) memcpy(static_cast<uint8_t*>(s->command->data_in) + offset, data, len);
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
  if (s->tx != TX_IDLE) return iscsi_error(ZEPROTO, 9);
  s->ttt = load_be32(bhs + 20);
  s->transfer_offset = offset;
  s->transfer_len = len;
  iscsi_start_data_out(s, 0);
  return 0;
}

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

static int iscsi_socket_deliver(iscsi_session* s, io_buffer* iob, data_transfer_metadata*) {
  reference_holder hold(&s->refcnt);
  const uint8_t* data = iob->data;
  size_t left = io_buffer_length(iob);
  int rc = 0;
  s->reconnected = false;
  for (;;) {
    size_t len;
    switch (s->rx) {
      case RX_BHS: len = ISCSI_BHS_LEN; break;
      case RX_AHS: len = 4 * static_cast<size_t>(s->rx_bhs[4]); break;
      case RX_DATA: len = bhs_data_len(s->rx_bhs); break;
      default: len = pad4(bhs_data_len(s->rx_bhs)); break;
    }
    if (!left && s->rx_offset < len) break;
    size_t frag = len - s->rx_offset;
    if (frag > left) frag = left;
    size_t remaining = len - s->rx_offset - frag;
    if (s->rx == RX_BHS) memcpy(s->rx_bhs + s->rx_offset, data, frag);
    else if (s->rx == RX_DATA) rc = iscsi_rx_data(s, data, frag, remaining);
    if (rc || s->reconnected) break;
    data += frag;
    left -= frag;
    s->rx_offset += frag;
    if (s->rx_offset == len) {
      s->rx = static_cast<rx_state>((s->rx + 1) % 4);
      s->rx_offset = 0;
    }
  }
  io_buffer_free(iob);
  if (rc) iscsi_close(s, rc);
  return rc;
}

// ---- Connections and sessions --------------------------------------------------------

static void iscsi_close_connection(iscsi_session* s, int rc) {
  interface_restart(&s->socket, rc);
  s->status = 0;
  s->tx = TX_IDLE;
  process_remove(&s->process);
  s->rx = RX_BHS;
  s->rx_offset = 0;
  chap_end(&s->chap);
  heap_free(s->rx_buffer);
  s->rx_buffer = nullptr;
}

static void iscsi_close(iscsi_session* s, int rc) {
  if (!rc) rc = ISCSI_ECONNRESET;
  reference_holder hold(&s->refcnt);
  process_remove(&s->process);
  iscsi_close_connection(s, rc);
  interface_shutdown_list(rc, &s->socket, &s->control, &s->data, nullptr);
}

static int iscsi_open_connection(iscsi_session* s) {
  socket_address peer = {};
  auto* p = reinterpret_cast<uint8_t*>(&peer.port);
  p[0] = static_cast<uint8_t>(s->target_port >> 8);
  p[1] = static_cast<uint8_t>(s->target_port);
  if (int rc = socket_open_by_name(&s->socket, SOCKET_STREAM, &peer, s->target_address, nullptr))
    return rc;
  s->status = ISCSI_STATUS_SECURITY | ISCSI_STATUS_STRINGS_SECURITY;
  if (s->target_username) s->status |= ISCSI_STATUS_AUTH_REVERSE_REQUIRED;
  s->challenge_sent = false;
  s->isid_qualifier = static_cast<uint16_t>(random());
  s->itt = iscsi_new_itt();
  iscsi_start_login(s);
  return 0;
}

static void iscsi_socket_window_changed(iscsi_session* s) {
  if (s->tx != TX_IDLE) process_add(&s->process);
}

static int iscsi_socket_redirect(iscsi_session* s, int type, va_list args) {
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
  store_be32(bhs + 20, static_cast<uint32_t>(command->data_in_len | command->data_out_len));
  store_be32(bhs + 24, s->cmdsn);
  store_be32(bhs + 28, s->statsn + 1);
  memcpy(bhs + 32, command->cdb, SCSI_CDB_LEN);
  interface_plug_both(&s->data, parent);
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

static efi_device_path_protocol* iscsi_efi_describe(iscsi_session* s) {
  return efi_iscsi_path(&s->target_sockaddr, s->lun, s->target_iqn ? s->target_iqn : "");
}

static constinit const interface_operation iscsi_control_ops[] = {
    INTF_OP(scsi_command, iscsi_scsi_command),
    INTF_OP(window, iscsi_scsi_window),
    INTF_OP(close, iscsi_close),
    INTF_OP(acpi_describe, iscsi_describe),
    INTF_OP(efi_describe, iscsi_efi_describe),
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
  char* copy = strdup(root_path);
  if (!copy) return ISCSI_ENOMEM;
  char* fields[5];
  char* p = copy;
  int n = 0;
  fields[n++] = p;
  int depth = 0;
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

static char* fetch_text(const setting& which) {
  char* text = nullptr;
  if (setting_fetch_string_alloc(nullptr, &which, &text) < 0) return nullptr;
  if (text && !*text) {
    heap_free(text);
    return nullptr;
  }
  return text;
}

static int iscsi_fetch_settings(iscsi_session* s) {
  s->initiator_username = fetch_text(username_setting);
  s->initiator_password = fetch_text(password_setting);
  s->target_username = fetch_text(reverse_username_setting);
  s->target_password = fetch_text(reverse_password_setting);
  s->initiator_iqn = fetch_text(initiator_iqn_setting);
  if (!s->initiator_iqn) {
    char* hostname = fetch_text(hostname_setting);
    uint8_t uuid[16];
    if (hostname) {
      asprintf(&s->initiator_iqn, "%s:%s", ISCSI_DEFAULT_IQN_PREFIX, hostname);
      heap_free(hostname);
      if (!s->initiator_iqn) return ISCSI_ENOMEM;
    } else if (setting_fetch_uuid(nullptr, &uuid_setting, uuid) >= 0) {
      asprintf(&s->initiator_iqn, "%s:%s", ISCSI_DEFAULT_IQN_PREFIX, uuid_to_text(uuid));
      if (!s->initiator_iqn) return ISCSI_ENOMEM;
    } else {
      return iscsi_error(ZEINVAL, 5);
    }
  }
  bool initiator = s->initiator_username || s->initiator_password;
  if ((s->initiator_username && !s->initiator_password) ||
      (!s->initiator_username && s->initiator_password) ||
      (s->target_username && !s->target_password) ||
      (!s->target_username && s->target_password) ||
      ((s->target_username || s->target_password) && !initiator))
    return iscsi_error(ZEINVAL, 2);
  return 0;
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
  if (rc) iscsi_close(s, rc);
  reference_put(&s->refcnt);
  return rc;
}

static constinit uri_opener iscsi_uri_opener = {"iscsi", iscsi_open};
URI_OPENER(iscsi_uri_opener, ZT_URI_ISCSI);

FEATURE(feature_iscsi, ZT_FEATURE_ISCSI, "iSCSI");

}  // namespace zuvo
