// iSCSI login: the text keys of each negotiation stage, one-way and mutual
// CHAP, login responses and the settings that name and authenticate the
// initiator.
#include "core/lib/base16.h"
#include "core/lib/base64.h"
#include "core/lib/stdio.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/lib/uuid.h"
#include "core/malloc.h"
#include "core/crypto/rbg.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/xfer.h"
#include "net/storage/iscsi_session.h"

namespace zuvo {

// ---- Login requests ----------------------------------------------------------------

// Text appended to a login request, or measured when there is no buffer.
namespace {
// Carries out the login exchange. iscsi_start_login builds each request from s->status, whose low
// bits give the stage and whose string flags select the keys to send. Response text is collected,
// split into key=value strings and passed to handlers, which compute the CHAP values and set flags
// for the next request. iscsi_rx_login_response then checks the status bytes and starts another
// request, follows a redirect or opens the session for commands. iscsi_fetch_settings must run
// before the first login, because the requests use the names it stores.
struct text_out {
  char* buf;
  size_t size;
  size_t used;
  // Counts the bytes even when none are copied, so a run without a buffer gives the exact size. A
  // piece that does not fit is left out whole.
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

// Runs twice for each request, first to measure and then to write. Both runs must give the same
// length, so it changes nothing in the session.
size_t iscsi_login_strings(iscsi_session* s, char* buf, size_t size) {
  text_out out = {buf, size, 0};
  uint32_t st = s->status;
  if (st & ISCSI_STATUS_STRINGS_SECURITY) {
    out.pair("InitiatorName", s->initiator_iqn);
    out.pair("TargetName", s->target_iqn);
    out.pair("SessionType", "Normal");
    // With a target username only CHAP is offered, since mutual authentication depends on it. With
    // just an initiator username the target may also choose None.
    out.pair("AuthMethod", s->target_username      ? "CHAP"
                           : s->initiator_username ? "CHAP,None"
                                                   : "None");
  }
  // 5 stands for MD5, the algorithm the CHAP handlers below compute with.
  if (st & ISCSI_STATUS_STRINGS_CHAP_ALGORITHM) out.pair("CHAP_A", "5");
  if (st & ISCSI_STATUS_STRINGS_CHAP_RESPONSE) {
    out.pair("CHAP_N", s->initiator_username ? s->initiator_username : "");
    // Room for "0x", 128 digits and the terminator. A 16-byte MD5 response takes 34 characters.
    char hex[2 * 64 + 3] = "0x";
    size_t n = s->chap.response_length;
    if (n > 64) n = 64;
    base16_encode(0, s->chap.response, n, hex + 2, sizeof(hex) - 2);
    out.pair("CHAP_R", hex);
  }
  if (st & ISCSI_STATUS_STRINGS_CHAP_CHALLENGE) {
    char id[8];
    // Byte 0 of chap_challenge is the identifier, sent in decimal; the 16 bytes after it are the
    // challenge itself.
    snprintf(id, sizeof(id), "%d", s->chap_challenge[0]);
    out.pair("CHAP_I", id);
    char hex[2 * 16 + 3] = "0x";
    base16_encode(0, s->chap_challenge + 1, 16, hex + 2, sizeof(hex) - 2);
    out.pair("CHAP_C", hex);
  }
  if (st & ISCSI_STATUS_STRINGS_OPERATIONAL) {
    // These offers match what the engine does: no digests, no unsolicited data and one R2T at a
    // time, with 8192 equal to ISCSI_MAX_COLLECT. Changing one calls for a matching change in the
    // engine.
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

void iscsi_start_login(iscsi_session* s) {
  // Has to come first, because it clears the header filled in below.
  iscsi_start_tx(s);
  uint8_t* bhs = s->tx_bhs;
  bhs[0] = ISCSI_OP_LOGIN_REQUEST | ISCSI_FLAG_IMMEDIATE;
  // The phase bits are sent as they stand: the security stage gives 0x81 (current stage 0, next 1)
  // and the operational stage 0x87 (current 1, next 3).
  bhs[1] = static_cast<uint8_t>(ISCSI_FLAG_FINAL | (s->status & ISCSI_STATUS_PHASE_MASK));
  iscsi_bhs_set_data_len(bhs, iscsi_login_strings(s, nullptr, 0));
  // ISID: the random-qualifier format, our enterprise number, the qualifier.
  store_be32(bhs + 8, 0x40u << 24 | ISCSI_ISID_IANA);
  store_be16(bhs + 12, s->isid_qualifier);
  store_be32(bhs + 16, s->itt);
  store_be32(bhs + 24, s->cmdsn);
  store_be32(bhs + 28, s->statsn + 1);
}

// ---- Received text keys ------------------------------------------------------------

int iscsi_large_binary_decode(const char* text, void* buf, size_t size) {
  // Both encodings need their prefix, and plain decimal is refused. "0x0a1b" decodes to 2 bytes.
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
  // Inside brackets a colon belongs to the address, so the port is looked for only after the
  // closing one.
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
    // Only a comma may follow the number: "host:3261,1" gives port 3261, and the portal group is
    // ignored.
    if (end == rest + 1 || (*end && *end != ',') || n == 0 || n > 0xffff)
      return iscsi_error(ZEPROTO, 7);
    port = static_cast<uint16_t>(n);
  }
  size_t len = static_cast<size_t>(host_end - host);
  if (!len) return iscsi_error(ZEPROTO, 7);
  auto* address = static_cast<char*>(heap_zalloc(len + 1));
  if (!address) return ISCSI_ENOMEM;
  memcpy(address, host, len);
  // The old address is replaced only once the new value has parsed. Nothing reconnects here; that
  // waits for a redirect status in the same response.
  heap_free(s->target_address);
  s->target_address = address;
  s->target_port = port;
  return 0;
}

static int iscsi_handle_auth_method(iscsi_session* s, const char* value) {
  // Any other choice leaves CHAP off. If mutual CHAP is required, the check at the end of the
  // login then fails.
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
  // A repeated CHAP_I starts over, so the earlier computation is released first.
  chap_end(&s->chap);
  if (int rc = chap_begin(&s->chap, &md5_algorithm)) return rc;
  // CHAP hashes the identifier, the secret and the challenge, in that order. The challenge is
  // added by iscsi_handle_chap_c.
  uint8_t byte = static_cast<uint8_t>(id);
  chap_add(&s->chap, &byte, 1);
  if (s->initiator_password) chap_add(&s->chap, s->initiator_password, strlen(s->initiator_password));
  return 0;
}

static int iscsi_handle_chap_c(iscsi_session* s, const char* value) {
  // The identifier must come first: it started the computation.
  if (!s->chap.digest) return iscsi_error(ZEPROTO, 2);
  // The decoded value is shorter than its text, so the text length is a large enough buffer.
  size_t size = strlen(value);
  auto* buf = static_cast<uint8_t*>(heap_zalloc(size ? size : 1));
  if (!buf) return ISCSI_ENOMEM;
  int len = iscsi_large_binary_decode(value, buf, size);
  if (len < 0) {
    heap_free(buf);
    return len;
  }
  // The decoder's result also counts bytes it dropped, so it is limited to what the buffer holds.
  chap_add(&s->chap, buf, static_cast<size_t>(len) < size ? static_cast<size_t>(len) : size);
  heap_free(buf);
  chap_compute_response(&s->chap);
  s->status |= ISCSI_STATUS_STRINGS_CHAP_RESPONSE;
  if (s->target_username) {
    s->status |= ISCSI_STATUS_STRINGS_CHAP_CHALLENGE;
    // Drawn once here and not while writing the strings, which happens twice: an identifier of 7
    // and one of 200 differ in length, and the measured size would no longer fit.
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
  // Recomputes what the target should have answered, from our identifier, the target's secret and
  // our challenge.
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
    // The lengths must agree before the comparison, or memcmp would look at bytes that were never
    // decoded.
    if (static_cast<size_t>(rc) != expected.response_length) {
      rc = iscsi_error(ZEPROTO, 4);
    } else if (memcmp(buf, expected.response, expected.response_length) != 0) {
      rc = iscsi_error(ZEACCES, 2);
    } else {
      s->status |= ISCSI_STATUS_AUTH_REVERSE_OK;
      // A challenge accepts one correct response; a second CHAP_R is refused until a new challenge
      // is made.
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
  // Tested before the lookup, so a rejected key fails the login even when it has no handler.
  if (strcmp(value, "Reject") == 0) return iscsi_error(ZEPROTO, 6);
  for (const auto& h : iscsi_string_handlers) {
    // The length test stops prefixes from matching: "CHAP" would otherwise pass for "CHAP_A".
    if (strlen(h.key) == key_len && strncmp(string, h.key, key_len) == 0) return h.handle(s, value);
  }
  // Keys without a handler are accepted without being looked at.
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
    // Steps over the terminator: for "A=1" and "B=2" `pos` goes from 0 to 4 to 8.
    pos += n + 1;
  }
  return 0;
}

// ---- Login responses ---------------------------------------------------------------

int iscsi_rx_login_response(iscsi_session* s, const void* data, size_t len,
                            size_t remaining) {
  bool whole;
  if (int rc = iscsi_collect(s, data, len, remaining, &whole); rc || !whole) return rc;
  const uint8_t* bhs = s->rx_bhs;
  size_t total = iscsi_bhs_data_len(bhs);
  // The text comes before the status because a redirect depends on TargetAddress having been
  // stored.
  int rc = iscsi_handle_strings(s, reinterpret_cast<char*>(s->rx_buffer), total);
  heap_free(s->rx_buffer);
  s->rx_buffer = nullptr;
  if (rc) return rc;

  uint8_t status_class = bhs[36];
  uint8_t detail = bhs[37];
  if (status_class == 1) {
    // Redirected: log in again at the address the target named.
    iscsi_close_connection(s, 0);
    // Makes iscsi_socket_deliver drop the rest of its buffer. Only the connection was closed, so
    // the SCSI device stays attached through the redirect.
    s->reconnected = true;
    return iscsi_open_connection(s);
  }
  // Failures blamed on the initiator: 1 is authentication, 2 authorization, 3 a target not found
  // and 4 a target removed.
  if (status_class == 2) {
    switch (detail) {
      case 1: return iscsi_error(ZEPERM, 1);
      case 2: return iscsi_error(ZEPERM, 2);
      case 3:
      case 4: return ISCSI_ENODEV;
      default: return iscsi_error(ZENOTSUP, 1);
    }
  }
  // Failures on the target's side: 1 means the service is unavailable, 2 that it is out of
  // resources.
  if (status_class == 3) {
    switch (detail) {
      case 1: return iscsi_error(ZEIO, 1);
      case 2: return iscsi_error(ZEIO, 2);
      default: return iscsi_error(ZENOTSUP, 4);
    }
  }
  if (status_class) return ISCSI_EINVAL;

  if (bhs[1] & ISCSI_FLAG_FINAL) {
    // String flags just set by the handlers go too, since they belong to the stage being left. The
    // authentication flags lie above both masks and survive.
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
    // Either the next stage begins or, without the transit bit, the same stage goes on with the
    // keys the handlers asked for.
    iscsi_start_login(s);
    return 0;
  }
  // A target that skipped authenticating itself is not the one we want.
  if ((s->status & ISCSI_STATUS_AUTH_REVERSE_REQUIRED) &&
      !(s->status & ISCSI_STATUS_AUTH_REVERSE_OK))
    return ISCSI_EPROTO;
  // iscsi_scsi_window now returns 1 if no command is pending, and this prompts the SCSI side to
  // look again.
  data_transfer_window_changed(&s->control);
  return 0;
}

// ---- Names and credentials ---------------------------------------------------------

static char* fetch_text(const setting& which) {
  char* text = nullptr;
  if (setting_fetch_string_alloc(nullptr, &which, &text) < 0) return nullptr;
  // An empty setting counts as unset, so callers only test for null.
  if (text && !*text) {
    heap_free(text);
    return nullptr;
  }
  return text;
}

int iscsi_fetch_settings(iscsi_session* s) {
  s->initiator_username = fetch_text(username_setting);
  s->initiator_password = fetch_text(password_setting);
  s->target_username = fetch_text(reverse_username_setting);
  s->target_password = fetch_text(reverse_password_setting);
  s->initiator_iqn = fetch_text(initiator_iqn_setting);
  // Without a configured name one is built from the hostname, or failing that from the UUID; with
  // neither the open fails.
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
  // Each username needs its password and the reverse, and target credentials need initiator
  // credentials as well, since mutual CHAP builds on the one-way exchange.
  if ((s->initiator_username && !s->initiator_password) ||
      (!s->initiator_username && s->initiator_password) ||
      (s->target_username && !s->target_password) ||
      (!s->target_username && s->target_password) ||
      ((s->target_username || s->target_password) && !initiator))
    return iscsi_error(ZEINVAL, 2);
  return 0;
}

}  // namespace zuvo
