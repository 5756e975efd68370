// DHCPv6 client: a small table of states (information request; solicit,
// request), one datagram socket from port 546 to ff02::1:2 port 547, and
// the reply kept as the read-only "dhcpv6" settings block.
#include "net/dhcpv6.h"

#include "core/lib/crc32.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/random.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "core/socket.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/protocol.h"

namespace zuvo {

// Runs a DHCPv6 exchange for one device, from the first message to the reply stored as settings.
// dhcpv6_start builds the client and arms a zero-delay timer; an expiry re-arms it and sends the
// current state's message, until the timer gives up. dhcpv6_rx then rejects a message and leaves
// the timer running, moves to the next state, or registers the options and finishes. The address
// and server DUID kept in the client carry the result of the solicit into the request. The timer
// and both interfaces share the client's one reference count.
static constexpr int DHCPV6_EINVAL = error(ZEINVAL, MC_NET, DHCPV6_MODULE);
static constexpr int DHCPV6_EINVAL_DUID = error(ZEINVAL, MC_NET, DHCPV6_MODULE, 1);
static constexpr int DHCPV6_EINVAL_OPTIONS = error(ZEINVAL, MC_NET, DHCPV6_MODULE, 2);
static constexpr int DHCPV6_EINVAL_XID = error(ZEINVAL, MC_NET, DHCPV6_MODULE, 3);
static constexpr int DHCPV6_ENOENT = error(ZENOENT, MC_NET, DHCPV6_MODULE);
static constexpr int DHCPV6_ENOMEM = error(ZENOMEM, MC_NET, DHCPV6_MODULE);
static constexpr int DHCPV6_ENOTTY = error(ZENOTTY, MC_NET, DHCPV6_MODULE);
static constexpr int DHCPV6_ETIMEDOUT = error(ZETIMEDOUT, MC_NET, DHCPV6_MODULE);

// dhcpv6_status turns a server's status code 2 into ZEPROTO with detail 2, so the 2 here must stay
// equal to that code for the text to be found.
ERROR_MESSAGE(err_dhcpv6_noaddrs, ZT_ERR_DHCPV6_NOADDRS,
              error_code_value(ZEPROTO, MC_NET, DHCPV6_MODULE, 2), "No addresses available");

constinit uint32_t dhcpv6_last_xid = 0;
// Grows on every non-zero result of dhcpv6_rx, which includes server status errors and failed
// allocations.
constinit uint32_t dhcpv6_ignored_replies = 0;

// A 2-byte DUID type followed by a 16-byte UUID.
constexpr size_t DHCPV6_DUID_LEN = 18;

// State flags.
enum : uint8_t {
  DHCPV6_TX_IA_NA = 0x01,
  DHCPV6_TX_IAADDR = 0x02,
  DHCPV6_RX_RECORD_SERVER_ID = 0x04,
  DHCPV6_RX_IA_NA = 0x08,
};

// One exchange: the message to send, the reply type that answers it, what to send and expect as
// flags, and the state to enter afterwards. A null next means that the reply ends the client.
struct dhcpv6_state {
  uint8_t tx_type;
  uint8_t rx_type;
  uint8_t flags;
  const dhcpv6_state* next;
};

// 0x0b is TX_IA_NA, TX_IAADDR and RX_IA_NA: the request names the address taken from the
// advertisement and expects it to be confirmed.
static constinit const dhcpv6_state dhcpv6_request = {DHCPV6_REQUEST, DHCPV6_REPLY, 0x0b, nullptr};
// 0x0d is TX_IA_NA, RX_RECORD_SERVER_ID and RX_IA_NA: no address is known yet, and the server that
// answers is remembered for the request.
static constinit const dhcpv6_state dhcpv6_solicit = {DHCPV6_SOLICIT, DHCPV6_ADVERTISE, 0x0d,
                                                      &dhcpv6_request};
// With no flags an address is neither asked for nor read, so leased stays zero and the settings
// block has no ip6 value.
static constinit const dhcpv6_state dhcpv6_information_request = {
    DHCPV6_INFORMATION_REQUEST, DHCPV6_REPLY, 0, nullptr};

struct dhcpv6_client {
  reference_count refcnt;
  interface job;
  interface xfer;
  net_device* netdev;  // a reference is held
  uint32_t xid;        // 24 bits
  uint32_t iaid;
  uint64_t start;
  uint8_t client_duid[DHCPV6_DUID_LEN];
  // Heap copy owned by the client. Null until an advertisement is accepted; once set, it is sent
  // in messages and replies must match it.
  uint8_t* server_duid;
  size_t server_duid_len;
  // All zeros means no address; the client is allocated zeroed, so this is the initial state.
  uint8_t leased[16];
  retry_timer timer;
  const dhcpv6_state* state;
  int rc;  // reported if the timer gives up
};

// ---- Options -------------------------------------------------------------------

// 0 when every option of the area lies inside it.
static int dhcpv6_options_check(const uint8_t* options, size_t len) {
  // An option is a 2-byte code, a 2-byte length and the data. Comparing with what is left, rather
  // than adding to `at`, avoids overflow: in a 10-byte area a length of 6 fits exactly and 7 is
  // rejected.
  for (size_t at = 0; at < len;) {
    if (len - at < 4) return DHCPV6_EINVAL_OPTIONS;
    size_t opt_len = load_be16(options + at + 2);
    if (opt_len > len - at - 4) return DHCPV6_EINVAL_OPTIONS;
    at += 4 + opt_len;
  }
  return 0;
}

// The first option of `code` in a checked area, or none.
static const uint8_t* dhcpv6_option(const uint8_t* options, size_t len, uint16_t code,
                                    size_t* data_len) {
  for (size_t at = 0; at + 4 <= len;) {
    size_t opt_len = load_be16(options + at + 2);
    // Cannot happen in a checked area; it keeps the walk in bounds all the same.
    if (opt_len > len - at - 4) return nullptr;
    if (load_be16(options + at) == code) {
      *data_len = opt_len;
      return options + at + 4;
    }
    at += 4 + opt_len;
  }
  return nullptr;
}

// A non-zero status code among the options as an error, else 0.
static int dhcpv6_status(const uint8_t* options, size_t len) {
  size_t status_len;
  const uint8_t* status = dhcpv6_option(options, len, DHCPV6_STATUS_CODE, &status_len);
  // A missing status option means success, as the protocol defines it.
  if (!status) return 0;
  // This is not a ZEPROTO error, so callers drop the message without recording it as the server's
  // verdict.
  if (status_len < 2) return DHCPV6_EINVAL;
  uint16_t code = load_be16(status);
  // Only the low four bits fit the detail: code 2 gives detail 2, and code 18 would give 2 as
  // well. The result is an error for every non-zero code.
  return code ? error(ZEPROTO, MC_NET, DHCPV6_MODULE, code & 15) : 0;
}

// A DUID option that must match `duid` exactly.
static int dhcpv6_check_duid(const uint8_t* options, size_t len, uint16_t code,
                             const uint8_t* duid, size_t duid_len) {
  size_t found_len;
  const uint8_t* found = dhcpv6_option(options, len, code, &found_len);
  if (!found) return DHCPV6_ENOENT;
  if (found_len != duid_len || memcmp(found, duid, duid_len) != 0) return DHCPV6_EINVAL_DUID;
  return 0;
}

// ---- Settings --------------------------------------------------------------------

struct dhcpv6_settings {
  reference_count refcnt;
  settings_block block;
  uint8_t leased[16];
  // Points just behind this record in the same allocation, so it has no separate lifetime.
  const uint8_t* options;
  size_t len;
  // followed by the options
};

// Claims DHCPv6-scoped settings and the generic ip6 setting, the two kinds dhcpv6_fetch can
// answer.
static bool dhcpv6_applies(settings_block*, const setting* request) {
  return request->scope == &dhcpv6_settings_scope || setting_compare(request, &ip6_setting) == 0;
}

// Returns the full length of the value even when `len` is smaller and the copy is cut short, so a
// caller can pass null data to learn the size.
static int dhcpv6_fetch(settings_block* block, setting* request, void* data, size_t len) {
  dhcpv6_settings* s = container_of(block, dhcpv6_settings, block);
  if (setting_compare(request, &ip6_setting) == 0) {
    if (ipv6_is_unspecified(s->leased)) return DHCPV6_ENOENT;
    if (data) memcpy(data, s->leased, len < 16 ? len : 16);
    return 16;
  }
  // Option codes have 16 bits. Without the upper limit the cast below would let tag 0x10017 answer
  // with option 23.
  if (request->scope != &dhcpv6_settings_scope || !request->tag || request->tag > 0xffff)
    return DHCPV6_ENOENT;
  size_t opt_len;
  const uint8_t* opt =
      dhcpv6_option(s->options, s->len, static_cast<uint16_t>(request->tag), &opt_len);
  if (!opt) return DHCPV6_ENOENT;
  if (data) memcpy(data, opt, len < opt_len ? len : opt_len);
  return static_cast<int>(opt_len);
}

static constinit const settings_operations dhcpv6_settings_operations = {
    nullptr, dhcpv6_applies, nullptr, dhcpv6_fetch, nullptr};

// Copies the leased address and the raw options into one allocation and registers it below the
// device's settings. The copy is needed because `options` points into a receive buffer that is
// freed soon after.
static int dhcpv6_register(dhcpv6_client* client, const uint8_t* options, size_t len) {
  auto* s = static_cast<dhcpv6_settings*>(heap_zalloc(sizeof(dhcpv6_settings) + len));
  if (!s) return DHCPV6_ENOMEM;
  reference_init(&s->refcnt, nullptr);
  settings_init(&s->block, &dhcpv6_settings_operations, &s->refcnt, &dhcpv6_settings_scope);
  s->block.order = -1;
  memcpy(s->leased, client->leased, 16);
  uint8_t* copy = reinterpret_cast<uint8_t*>(s + 1);
  memcpy(copy, options, len);
  s->options = copy;
  s->len = len;
  int rc = settings_register(&s->block, &client->netdev->settings.block, "dhcpv6");
  // Drops this function's own reference, whether or not registration worked; from here the block
  // lives only on references held elsewhere.
  reference_put(&s->refcnt);
  return rc;
}

// ---- The client ------------------------------------------------------------------

static void dhcpv6_finish(dhcpv6_client* client, int rc) {
  retry_timer_stop(&client->timer);
  interface_shutdown_list(rc, &client->xfer, &client->job, nullptr);
}

// Runs when the last reference goes, and returns the device reference taken in dhcpv6_start.
static void dhcpv6_free(reference_count* refcnt) {
  dhcpv6_client* client = container_of(refcnt, dhcpv6_client, refcnt);
  netdev_put(client->netdev);
  heap_free(client->server_duid);
  heap_free(client);
}

// Enters a state without sending anything: the zero-delay timer expires and dhcpv6_timer_expired
// sends. Resetting rc keeps a status error from the previous state from being reported if the new
// one times out.
static void dhcpv6_set_state(dhcpv6_client* client, const dhcpv6_state* state) {
  client->state = state;
  client->rc = DHCPV6_ETIMEDOUT;
  retry_timer_stop(&client->timer);
  retry_timer_start_fixed(&client->timer, 0);
}

// Writes the code and length and returns where the data goes; the caller must then advance by
// exactly `len`.
static uint8_t* put_option(uint8_t* p, uint16_t code, size_t len) {
  store_be16(p, code);
  store_be16(p + 2, static_cast<uint16_t>(len));
  return p + 4;
}

static constexpr char dhcpv6_vendor_class[] = "PXEClient:Arch:00007:UNDI:003010";
static constexpr char dhcpv6_default_user_class[] = "Zuvo";

// Builds and sends the message of the current state. The length is computed first and the buffer
// filled to match, so a change to an option must be made in both places.
static int dhcpv6_tx(dhcpv6_client* client) {
  const dhcpv6_state* state = client->state;
  char user_class[256];
  int uc = setting_fetch(nullptr, &user_class_setting, nullptr, nullptr, user_class,
                         sizeof(user_class));
  size_t uc_len;
  const char* uc_data = user_class;
  // An unset, empty or failed setting, or one longer than the buffer, falls back to the default
  // class.
  if (uc > 0 && static_cast<size_t>(uc) <= sizeof(user_class)) {
    uc_len = static_cast<size_t>(uc);
  } else {
    uc_data = dhcpv6_default_user_class;
    uc_len = sizeof(dhcpv6_default_user_class) - 1;
  }
  size_t vc_len = sizeof(dhcpv6_vendor_class) - 1;

  size_t len = 4 + (4 + DHCPV6_DUID_LEN);
  if (client->server_duid) len += 4 + client->server_duid_len;
  if (state->flags & DHCPV6_TX_IA_NA) {
    len += 4 + 12;
    if (state->flags & DHCPV6_TX_IAADDR) len += 4 + 24;
  }
  // Request list, vendor class, architecture, network interface, user class and elapsed time, in
  // the order written below. With the 32-byte vendor class and the default 4-byte user class, an
  // information request is 26 + 12 + 42 + 6 + 7 + 10 + 6 = 109 bytes.
  len += (4 + 8) + (4 + 4 + 2 + vc_len) + (4 + 2) + (4 + 3) + (4 + 2 + uc_len) + (4 + 2);

  io_buffer* iobuf = data_transfer_alloc_io_buffer(&client->xfer, len);
  if (!iobuf) return DHCPV6_ENOMEM;
  uint8_t* start = static_cast<uint8_t*>(io_buffer_put(iobuf, len));
  uint8_t* p = start;
  // Type in the top byte, identifier in the other three: type 11 with xid 0x123456 is stored as
  // 0x0b123456.
  store_be32(p, static_cast<uint32_t>(state->tx_type) << 24 | client->xid);
  p += 4;
  p = put_option(p, DHCPV6_CLIENT_ID, DHCPV6_DUID_LEN);
  memcpy(p, client->client_duid, DHCPV6_DUID_LEN);
  p += DHCPV6_DUID_LEN;
  if (client->server_duid) {
    p = put_option(p, DHCPV6_SERVER_ID, client->server_duid_len);
    memcpy(p, client->server_duid, client->server_duid_len);
    p += client->server_duid_len;
  }
  if (state->flags & DHCPV6_TX_IA_NA) {
    bool with_address = state->flags & DHCPV6_TX_IAADDR;
    // The address option is nested in the IA_NA, so its 4 + 24 bytes count towards the outer
    // length: 40 with an address, 12 without.
    p = put_option(p, DHCPV6_IA_NA, 12 + (with_address ? 4 + 24 : 0));
    store_be32(p, client->iaid);
    memset(p + 4, 0, 8);  // T1, T2
    p += 12;
    if (with_address) {
      p = put_option(p, DHCPV6_IAADDR, 24);
      memcpy(p, client->leased, 16);
      memset(p + 16, 0, 8);  // preferred and valid lifetimes
      p += 24;
    }
  }
  p = put_option(p, DHCPV6_OPTION_REQUEST, 8);
  store_be16(p, DHCPV6_DNS_SERVERS);
  store_be16(p + 2, DHCPV6_DOMAIN_LIST);
  store_be16(p + 4, DHCPV6_BOOTFILE_URL);
  store_be16(p + 6, DHCPV6_BOOTFILE_PARAM);
  p += 8;
  p = put_option(p, DHCPV6_VENDOR_CLASS, 4 + 2 + vc_len);
  store_be32(p, 343);
  store_be16(p + 4, static_cast<uint16_t>(vc_len));
  memcpy(p + 6, dhcpv6_vendor_class, vc_len);
  p += 6 + vc_len;
  p = put_option(p, DHCPV6_CLIENT_ARCH, 2);
  // The vendor class text spells the same number as Arch:00007; keep the two in step.
  store_be16(p, 7);
  p += 2;
  p = put_option(p, DHCPV6_CLIENT_NII, 3);
  p[0] = 1;
  p[1] = 3;
  p[2] = 10;
  p += 3;
  p = put_option(p, DHCPV6_USER_CLASS, 2 + uc_len);
  store_be16(p, static_cast<uint16_t>(uc_len));
  memcpy(p + 2, uc_data, uc_len);
  p += 2 + uc_len;
  p = put_option(p, DHCPV6_ELAPSED_TIME, 2);
  // Hundredths of a second since the client started, so 2.5 seconds is sent as 250. The field has
  // 16 bits and stays at 0xffff from about 655 seconds on.
  uint64_t elapsed = (current_ticks() - client->start) * 100 / TICKS_PER_SEC;
  store_be16(p, static_cast<uint16_t>(elapsed > 0xffff ? 0xffff : elapsed));
  return data_transfer_deliver(&client->xfer, iobuf, nullptr);
}

static void dhcpv6_timer_expired(retry_timer* timer, int over) {
  dhcpv6_client* client = container_of(timer, dhcpv6_client, timer);
  if (over) {
    dhcpv6_finish(client, client->rc);
    return;
  }
  // Armed before sending, and the result of the send is ignored: a failed send is simply tried
  // again at the next expiry.
  retry_timer_start(&client->timer);
  dhcpv6_tx(client);
}

// The reply's checks and effects; errors leave the client waiting.
static int dhcpv6_rx(dhcpv6_client* client, const uint8_t* msg, size_t len) {
  if (len < 4) return DHCPV6_EINVAL;
  const uint8_t* options = msg + 4;
  size_t options_len = len - 4;
  // Must come before any lookup, because dhcpv6_option expects a checked area.
  int rc = dhcpv6_options_check(options, options_len);
  if (rc != 0) return rc;
  // A reply names the transaction it answers.
  if ((load_be32(msg) & 0xffffff) != client->xid) return DHCPV6_EINVAL_XID;
  rc = dhcpv6_check_duid(options, options_len, DHCPV6_CLIENT_ID, client->client_duid,
                         DHCPV6_DUID_LEN);
  if (rc != 0) return rc;
  // Only set after an advertisement, so a request accepts a reply from the chosen server alone.
  if (client->server_duid) {
    rc = dhcpv6_check_duid(options, options_len, DHCPV6_SERVER_ID, client->server_duid,
                           client->server_duid_len);
    if (rc != 0) return rc;
  }
  const dhcpv6_state* state = client->state;
  if (msg[0] != state->rx_type) return DHCPV6_ENOTTY;
  rc = dhcpv6_status(options, options_len);
  if (rc != 0) {
    // The server's refusal is kept, not acted on: another reply may still succeed, and if none
    // does the timer reports this error instead of a timeout.
    if (error_base_of(rc) == ZEPROTO) client->rc = rc;
    return rc;
  }

  if (state->flags & DHCPV6_RX_IA_NA) {
    size_t ia_len;
    const uint8_t* ia = dhcpv6_option(options, options_len, DHCPV6_IA_NA, &ia_len);
    if (!ia) return DHCPV6_ENOENT;
    // The first 12 bytes are the IAID, T1 and T2; nested options follow. An IA_NA of 40 bytes
    // leaves 28, which is one address option with 24 bytes of data.
    if (ia_len < 12 || load_be32(ia) != client->iaid) return DHCPV6_EINVAL;
    const uint8_t* ia_options = ia + 12;
    size_t ia_options_len = ia_len - 12;
    if ((rc = dhcpv6_options_check(ia_options, ia_options_len)) != 0) return rc;
    // Status can appear at three levels: the message, the IA_NA and the address. Each is checked
    // before the address is taken.
    if ((rc = dhcpv6_status(ia_options, ia_options_len)) != 0) {
      if (error_base_of(rc) == ZEPROTO) client->rc = rc;
      return rc;
    }
    size_t addr_len;
    const uint8_t* addr = dhcpv6_option(ia_options, ia_options_len, DHCPV6_IAADDR, &addr_len);
    if (!addr) return DHCPV6_ENOENT;
    if (addr_len < 24) return DHCPV6_EINVAL;
    if ((rc = dhcpv6_options_check(addr + 24, addr_len - 24)) != 0) return rc;
    if ((rc = dhcpv6_status(addr + 24, addr_len - 24)) != 0) {
      if (error_base_of(rc) == ZEPROTO) client->rc = rc;
      return rc;
    }
    // For a solicit this is the address the request will name; for a request it is the one
    // published in the settings.
    memcpy(client->leased, addr, 16);
  }

  if (state->flags & DHCPV6_RX_RECORD_SERVER_ID) {
    size_t id_len;
    const uint8_t* id = dhcpv6_option(options, options_len, DHCPV6_SERVER_ID, &id_len);
    if (!id) return DHCPV6_EINVAL;
    // Copied because the message buffer is freed after this call. Asking for at least one byte
    // keeps an empty identifier from looking like a failed allocation.
    uint8_t* copy = static_cast<uint8_t*>(heap_malloc(id_len ? id_len : 1));
    if (!copy) return DHCPV6_ENOMEM;
    memcpy(copy, id, id_len);
    heap_free(client->server_duid);
    client->server_duid = copy;
    client->server_duid_len = id_len;
  }

  if (state->next) {
    dhcpv6_set_state(client, state->next);
    return 0;
  }
  // A failed registration becomes the result of the job. The reply itself was accepted, so 0 is
  // returned and it does not count as ignored.
  dhcpv6_finish(client, dhcpv6_register(client, options, options_len));
  return 0;
}

static int dhcpv6_receive(dhcpv6_client* client, io_buffer* iobuf, data_transfer_metadata*) {
  // dhcpv6_rx may finish the client and shut down its interfaces; this reference keeps it alive
  // until the function returns.
  reference_holder hold(&client->refcnt);
  int rc = dhcpv6_rx(client, iobuf->data, io_buffer_length(iobuf));
  if (rc != 0) dhcpv6_ignored_replies++;
  // The buffer belongs to this function on every path, and whatever must outlast it has been
  // copied by now.
  io_buffer_free(iobuf);
  return rc;
}

static const interface_operation dhcpv6_job_ops[] = {
    INTF_OP(close, dhcpv6_finish),
};
static constinit const interface_descriptor dhcpv6_job_desc =
    INTF_DESC(dhcpv6_client, job, dhcpv6_job_ops);

static const interface_operation dhcpv6_xfer_ops[] = {
    INTF_OP(deliver, dhcpv6_receive),
    INTF_OP(close, dhcpv6_finish),
};
static constinit const interface_descriptor dhcpv6_xfer_desc =
    INTF_DESC(dhcpv6_client, xfer, dhcpv6_xfer_ops);

// Returns 0 once the client is running, with later results delivered through `job`. On an error
// return `job` was never plugged, so the caller learns of the failure only from the return value.
int dhcpv6_start(interface* job, net_device* netdev, bool stateful) {
  auto* client = static_cast<dhcpv6_client*>(heap_zalloc(sizeof(dhcpv6_client)));
  if (!client) return DHCPV6_ENOMEM;
  reference_init(&client->refcnt, dhcpv6_free);
  interface_init(&client->job, &dhcpv6_job_desc, &client->refcnt);
  interface_init(&client->xfer, &dhcpv6_xfer_desc, &client->refcnt);
  retry_timer_init(&client->timer, dhcpv6_timer_expired, &client->refcnt);
  client->netdev = netdev_get(netdev);
  // Kept to 24 bits, since the message's top byte holds the type and replies are compared under
  // the same mask.
  client->xid = static_cast<uint32_t>(random()) & 0xffffff;
  dhcpv6_last_xid = client->xid;
  client->start = current_ticks();
  client->rc = DHCPV6_ETIMEDOUT;

  // DUID-UUID (type 4).
  client->client_duid[0] = 0;
  client->client_duid[1] = 4;
  int rc = setting_fetch_uuid(nullptr, &uuid_setting, client->client_duid + 2);
  if (rc < 0) {
    // The timer has not been started and no socket is open, so dropping the reference is enough
    // here.
    reference_put(&client->refcnt);
    return rc;
  }
  // Derived from the link-layer address alone, so the same device presents the same IAID each
  // time.
  client->iaid = ~crc32_reflected(0xffffffffu, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);
  dhcpv6_set_state(client, stateful ? &dhcpv6_solicit : &dhcpv6_information_request);

  socket_address local = {};
  local.family = AF_IPV6;
  local.port = to_be16(DHCPV6_CLIENT_PORT);
  // The destination is a link-local multicast address, which means nothing without the interface
  // to send it on.
  local.scope_id = static_cast<uint16_t>(netdev->index);
  socket_address peer = {};
  peer.family = AF_IPV6;
  peer.port = to_be16(DHCPV6_SERVER_PORT);
  peer.scope_id = static_cast<uint16_t>(netdev->index);
  static constexpr uint8_t all_servers[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                              0,    0,    0, 0, 0, 1, 0, 2};
  memcpy(peer.address, all_servers, 16);
  rc = data_transfer_open_socket(&client->xfer, SOCKET_DATAGRAM, &peer, &local);
  if (rc != 0) {
    // The timer was already armed by dhcpv6_set_state, so it has to be stopped as well as the
    // reference dropped.
    dhcpv6_finish(client, rc);
    reference_put(&client->refcnt);
    return rc;
  }
  interface_plug_both(&client->job, job);
  // Gives up the creation reference only after plugging, so that the client is still held while it
  // is being connected.
  reference_put(&client->refcnt);
  return 0;
}

}  // namespace zuvo
