// DHCP client and PXE boot-server discovery. A session is a small state
// machine (discovery, request, ProxyDHCP, PXEBS) driven by its retry timer
// and by the replies its datagram socket delivers.
#include "net/dhcp.h"

#include "core/errors.h"
#include "core/feature.h"
#include "core/job.h"
#include "core/lib/string.h"
#include "core/lib/uuid.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/random.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "core/socket.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "net/tcpip.h"

namespace zuvo {

// Obtains an IPv4 configuration and PXE boot information by exchanging DHCP packets over one
// datagram socket per session. dhcp_set_state selects a state and makes the retry timer expire at
// once; the state's expired handler then sends through dhcp_tx, which builds the common request
// and lets the state add its own options and destination. Replies enter through dhcp_deliver,
// which validates them before the state's rx handler moves the session on or ends it in
// dhcp_finished. Accepted packets leave the session as registered settings blocks. A session is
// reference counted, and its addresses stay in network byte order throughout.
static constexpr int DHCP_ENOMEM = error(ZENOMEM, MC_NET, DHCP_MODULE);
static constexpr int DHCP_ENOSPC = error(ZENOSPC, MC_NET, DHCP_MODULE);
static constexpr int DHCP_EINVAL = error(ZEINVAL, MC_NET, DHCP_MODULE);
// The extra number tells the two kinds of malformed reply in dhcp_deliver apart: 1 for a short
// header, 2 for bad options.
static constexpr int DHCP_EINVAL_SHORT = error(ZEINVAL, MC_NET, DHCP_MODULE, 1);
static constexpr int DHCP_EINVAL_OPTIONS = error(ZEINVAL, MC_NET, DHCP_MODULE, 2);
static constexpr int DHCP_ETIMEDOUT = error(ZETIMEDOUT, MC_NET, DHCP_MODULE);

// Nameless definitions for single fetches of the PXE options.
constinit const setting pxe_discovery_control_setting = {nullptr, nullptr, &setting_type_uint8,
                                                         dhcp_encap_tag(43, 6), nullptr};
constinit const setting pxe_discovery_mcast_setting = {nullptr, nullptr, &setting_type_ipv4,
                                                       dhcp_encap_tag(43, 7), nullptr};
// Fetched as raw bytes because entries vary in length; pxe_boot_server_discovery_start walks them.
constinit const setting pxe_boot_servers_setting = {nullptr, nullptr, &setting_type_hex,
                                                    dhcp_encap_tag(43, 8), nullptr};
constinit const setting pxe_boot_menu_setting = {nullptr, nullptr, &setting_type_hex,
                                                 dhcp_encap_tag(43, 9), nullptr};

// Set by dhcp_start and reused by the synthesised packets, so that they carry the transaction id
// of the latest DHCP session. Boot-server sessions leave it alone. It is zero until the first
// start.
constinit uint32_t dhcp_last_xid = 0;
// Counts replies too short or with broken options. Well-formed replies meant for another client
// are not counted.
constinit uint32_t dhcp_malformed_replies = 0;

// BOOTP op of a created packet, by message type.
static constexpr uint8_t dhcp_op[] = {1, 1, 2, 1, 1, 2, 2, 1};

// Each row is tag, length, value, and the lengths are kept by hand. Adding a tag to the parameter
// request list means raising its 23 and DHCP_REQUEST_OPTIONS_LEN as well; with a stale length, a
// reader would take the next value byte for a tag.
constinit const uint8_t dhcp_request_options[DHCP_REQUEST_OPTIONS_LEN] = {
    53, 1, 0,                       // message type (replaced)
    57, 2, 0x05, 0xc0,              // maximum message size 1472
    93, 2, 0, 7,                    // client system architecture: EFI x86-64
    94, 3, 1, 3, 10,                // client network interface: UNDI 3.10
    60, 32, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't', ':', 'A', 'r', 'c', 'h', ':', '0', '0',
    '0', '0', '7', ':', 'U', 'N', 'D', 'I', ':', '0', '0', '3', '0', '1', '0',
    77, 4, 'Z', 'u', 'v', 'o',      // user class
    55, 23, 1, 3, 6, 7, 12, 15, 17, 26, 43, 60, 66, 67, 119, 128, 129, 130, 131, 132, 133, 134,
    135, 175, 203,                  // parameter request list
    255,
};

// The feature options in the order the list gives them: DNS, EFI, HTTP,
// iSCSI, menus, TFTP, SRP, VLAN, AoE.
static constexpr uint8_t dhcp_feature_order[] = {23, 36, 19, 17, 39, 21, 27, 38, 18};

static bool dhcp_feature_present(uint8_t option) {
  for_each_table_entry(row, features)
    if (row->dhcp_option == option) return true;
  return false;
}

// The version, then an option of value 1 for each feature built in.
static size_t dhcp_feature_list(uint8_t* list) {
  static constexpr uint8_t version[] = {235, 3, 1, 0, 0};
  memcpy(list, version, sizeof(version));
  size_t len = sizeof(version);
  // Walking the fixed order rather than the feature table keeps the list independent of table
  // order. Each present feature takes three bytes, tag, length 1 and value 1, so two features give
  // 5 + 6 = 11 bytes.
  for (uint8_t option : dhcp_feature_order) {
    if (!dhcp_feature_present(option)) continue;
    list[len++] = option;
    list[len++] = 1;
    list[len++] = 1;
  }
  return len;
}
// Callers size their buffer by DHCP_FEATURES_MAX and dhcp_feature_list does no bounds check, so
// this ties the two together: 5 version bytes plus 9 features of 3 bytes make 32.
static_assert(5 + 3 * sizeof(dhcp_feature_order) == DHCP_FEATURES_MAX);

// ---- Building packets ------------------------------------------------------

static size_t dhcp_chaddr_len(const net_device* netdev) {
  size_t len = netdev->ll_protocol->ll_addr_len;
  return len < 16 ? len : 16;
}

// A route whose address is still zero does not count as configured.
static bool dhcp_device_has_ipv4_address(const net_device* netdev) {
  list_for_each_entry(route, &ipv4_miniroutes, ipv4_miniroute, list)
    if (route->netdev == netdev && route->address) return true;
  return false;
}

// Lays out the header, copies the caller's option template behind it and then sets the message
// type. The buffer is cleared to max_len first, so unset fields and the unused option space are
// zero. On failure the packet may be partly built and must not be sent.
int dhcp_create_packet(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid,
                       const void* options, size_t options_len, void* data, size_t max_len) {
  if (max_len < DHCP_HEADER_LEN + options_len) return DHCP_ENOSPC;
  const link_layer_protocol* ll = netdev->ll_protocol;
  memset(data, 0, max_len);
  dhcphdr* hdr = static_cast<dhcphdr*>(data);
  // Message types beyond the table count as requests. DHCPACK, type 5, gives op 2, a reply.
  hdr->op = msgtype < array_size(dhcp_op) ? dhcp_op[msgtype] : 1;
  hdr->htype = static_cast<uint8_t>(from_be16(ll->ll_proto));
  hdr->hlen = ll->ll_addr_len;
  // Stored without byte swapping; servers echo it unchanged, and dhcp_deliver compares it in the
  // same form.
  hdr->xid = xid;
  hdr->magic = DHCP_MAGIC_COOKIE;
  memcpy(hdr->chaddr, netdev->ll_addr, dhcp_chaddr_len(netdev));
  // The template has to be in place before dhcp_packet_init looks at the option area. The store of
  // option 53 below then replaces the template's placeholder.
  if (options_len) memcpy(hdr + 1, options, options_len);
  if ((ll->flags & LL_NAME_ONLY_BROADCAST_DHCP) || dhcp_device_has_ipv4_address(netdev))
    hdr->flags = to_be16(DHCP_FLAG_BROADCAST);
  dhcp_packet_init(pkt, data, max_len);
  return dhcp_packet_store(pkt, 53, &msgtype, 1);
}

// A string setting stored over a template option, when it has a value.
static int dhcp_override_option(dhcp_packet* pkt, const setting* request, uint32_t tag) {
  uint8_t value[256];
  // The result is the setting's full length, which can exceed the buffer, hence the check below.
  // An absent or empty setting leaves the template's option as it was.
  int len = setting_fetch(nullptr, request, nullptr, nullptr, value, sizeof(value));
  if (len <= 0) return 0;
  if (static_cast<size_t>(len) > sizeof(value)) return DHCP_ENOSPC;
  return dhcp_packet_store(pkt, tag, value, static_cast<size_t>(len));
}

// Starts from the template and stores values specific to the device and machine over it. The two
// overrides come last so that configured user and vendor classes win. The first store that fails
// ends the build.
int dhcp_create_request(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid,
                        uint32_t ciaddr, void* data, size_t max_len) {
  int rc = dhcp_create_packet(pkt, netdev, msgtype, xid, dhcp_request_options,
                              sizeof(dhcp_request_options), data, max_len);
  if (rc != 0) return rc;
  // Zero while an address is still being sought. ProxyDHCP and boot-server requests carry the
  // address already obtained, because session->local has been set by then.
  pkt->dhcphdr->ciaddr = ciaddr;

  uint8_t features[DHCP_FEATURES_MAX];
  // The array is filled while the arguments are evaluated, so it is complete when the store runs.
  // This has to precede the bus id, which goes inside option 175: storing the whole option later
  // would overwrite it.
  if ((rc = dhcp_packet_store(pkt, 175, features, dhcp_feature_list(features))) != 0) return rc;

  uint8_t busid[5] = {};
  // The result is not needed: without a bus id, five zero bytes are sent.
  setting_fetch(&netdev->settings.block, &busid_setting, nullptr, nullptr, busid, sizeof(busid));
  if ((rc = dhcp_packet_store(pkt, dhcp_encap_tag(175, 177), busid, sizeof(busid))) != 0)
    return rc;

  const link_layer_protocol* ll = netdev->ll_protocol;
  // A hardware type byte followed by the link-layer address: 7 bytes for Ethernet. The buffer has
  // room for the longest address a device can hold.
  uint8_t client_id[1 + sizeof(netdev->ll_addr)];
  client_id[0] = pkt->dhcphdr->htype;
  memcpy(client_id + 1, netdev->ll_addr, ll->ll_addr_len);
  if ((rc = dhcp_packet_store(pkt, 61, client_id, 1u + ll->ll_addr_len)) != 0) return rc;

  uint8_t uuid[17];
  // The UUID is fetched one byte in, leaving room for the leading type byte, which is 0. Without a
  // UUID the option is left out.
  if (setting_fetch_uuid(nullptr, &uuid_setting, uuid + 1) >= 0) {
    uuid[0] = 0;
    uuid_swap_fields(uuid + 1);
    if ((rc = dhcp_packet_store(pkt, 97, uuid, sizeof(uuid))) != 0) return rc;
  }

  if ((rc = dhcp_override_option(pkt, &user_class_setting, 77)) != 0) return rc;
  return dhcp_override_option(pkt, &vendor_class_setting, 60);
}

// ---- Sessions ----------------------------------------------------------------

struct dhcp_session;

// What differs between the phases. tx adds options to a prepared request and fills in the
// destination, rx judges a validated reply, and expired decides between sending again and moving
// on. The timeouts are in seconds and bound the retry timer.
struct dhcp_session_state {
  const char* name;
  int (*tx)(dhcp_session* session, dhcp_packet* pkt, socket_address* peer);
  void (*rx)(dhcp_session* session, dhcp_packet* pkt, const socket_address* peer,
             uint8_t msgtype, uint32_t server_id, uint32_t pseudo_id);
  void (*expired)(dhcp_session* session);
  uint8_t tx_msgtype;
  uint8_t min_timeout_sec;
  uint8_t max_timeout_sec;
};

// Allocated zeroed, so a new session has no offers and both priorities at 0. The interfaces and
// the timer share its reference count.
struct dhcp_session {
  reference_count refcnt;
  interface job;
  interface xfer;
  net_device* netdev;
  socket_address local;
  const dhcp_session_state* state;
  uint32_t xid;
  uint32_t offer;           // network order; 0 = none
  uint32_t server;          // server identifier of the offer
  int8_t priority;
  uint8_t no_pxedhcp;
  bool offer_boots;         // the offer names something to boot from
  uint32_t proxy_server;
  // A reference of its own, released when a later offer replaces it or when the session is freed.
  dhcp_packet* proxy_offer;
  int8_t proxy_priority;
  uint16_t pxe_type;
  // Points into pxe_addresses and advances as servers fail to answer; the zero terminator marks
  // the end.
  const uint32_t* pxe_attempt;  // zero-terminated
  const uint32_t* pxe_accept;   // zero-terminated; none = any server
  retry_timer timer;
  // Timer expiries over the whole session. State changes do not reset it, so it limits deferrals
  // and feeds the elapsed-time field across phases.
  uint32_t count;
  // When the current state was entered, in ticks; dhcp_set_state restarts it.
  uint64_t start;
  uint32_t pxe_addresses[];     // PXE sessions only
};

extern const dhcp_session_state dhcp_state_discover;
extern const dhcp_session_state dhcp_state_request;
extern const dhcp_session_state dhcp_state_proxy;
extern const dhcp_session_state dhcp_state_pxebs;

static void dhcp_free(reference_count* refcnt) {
  dhcp_session* session = container_of(refcnt, dhcp_session, refcnt);
  netdev_put(session->netdev);
  dhcppkt_put(session->proxy_offer);
  heap_free(session);
}

// The single way out, for success, failure and a job closed from outside. The timer stops first so
// that it cannot fire on a finished session. The shutdowns may release references, so a caller
// without one of its own must not touch the session afterwards.
static void dhcp_finished(dhcp_session* session, int rc) {
  retry_timer_stop(&session->timer);
  interface_shutdown(&session->xfer, rc);
  interface_shutdown(&session->job, rc);
}

// Entering a state sends nothing directly: the timer is set to expire at once and the state's
// expired handler sends. Restarting the clock matters, since those handlers compare the state's
// age with their time limits. Entering the current state again is valid and gives it a fresh
// period.
static void dhcp_set_state(dhcp_session* session, const dhcp_session_state* state) {
  session->state = state;
  session->start = current_ticks();
  retry_timer_stop(&session->timer);
  session->timer.min_timeout = static_cast<uint64_t>(state->min_timeout_sec) * TICKS_PER_SEC;
  session->timer.max_timeout = static_cast<uint64_t>(state->max_timeout_sec) * TICKS_PER_SEC;
  retry_timer_start_fixed(&session->timer, 0);
}

static uint64_t dhcp_state_age(const dhcp_session* session) {
  return current_ticks() - session->start;
}

// Goes back to discovery after a pause. One deferral a second and the limit of 180 expiries bound
// the waiting to about three minutes.
static void dhcp_defer(dhcp_session* session) {
  if (session->count > 180) return;  // the timer runs on to its failure
  dhcp_set_state(session, &dhcp_state_discover);
  // Replaces the immediate expiry that dhcp_set_state has just set up.
  retry_timer_start_fixed(&session->timer, TICKS_PER_SEC);
}

static int dhcp_tx(dhcp_session* session);

// True when the packet names something to boot: a boot file on a server,
// or a boot menu.
static bool dhcp_has_pxeopts(dhcp_packet* pkt) {
  // Fetching into no buffer gives just the length, so this tests for a non-empty file name.
  bool file = pkt->dhcphdr->siaddr && dhcp_packet_fetch(pkt, 67, nullptr, 0) > 0;
  return file || dhcp_packet_fetch(pkt, dhcp_encap_tag(43, 9), nullptr, 0) > 0;
}

// True when an offer names something to boot: a boot file, a SAN root
// path, or the PXE vendor class (a boot menu or a ProxyDHCP answer to
// come). A server address alone does not count: a next-server without a
// file boots nothing, and many routers give their own in every offer.
static bool dhcp_offer_boots(dhcp_packet* pkt, bool pxeclient) {
  return pxeclient || dhcp_packet_fetch(pkt, 67, nullptr, 0) > 0 ||
         dhcp_packet_fetch(pkt, 17, nullptr, 0) > 0;
}

// discovery

static int dhcp_discovery_tx(dhcp_session*, dhcp_packet*, socket_address* peer) {
  sa_set_ipv4(peer, 0xffffffffu);
  peer->port = to_be16(BOOTPS_PORT);
  return 0;
}

// Chooses the address offer and the ProxyDHCP offer independently; one packet can become both, and
// then the request follows at once. Several offers may arrive before the state changes, each
// weighed against the one held.
static void dhcp_discovery_rx(dhcp_session* session, dhcp_packet* pkt, const socket_address* peer,
                              uint8_t msgtype, uint32_t server_id, uint32_t pseudo_id) {
  uint32_t offer = pkt->dhcphdr->yiaddr;
  char vendor_class[9];
  // The returned length is that of the whole option, so a longer class such as the 32-byte one in
  // the template still passes the test. The nine bytes have no terminator and are compared with
  // memcmp.
  int vci_len = dhcp_packet_fetch(pkt, 60, vendor_class, sizeof(vendor_class));
  bool pxeclient = vci_len >= 9 && memcmp(vendor_class, "PXEClient", 9) == 0;
  int8_t priority = 0;
  dhcp_packet_fetch(pkt, dhcp_encap_tag(175, 1), &priority, 1);
  uint8_t no_pxedhcp = 0;
  dhcp_packet_fetch(pkt, dhcp_encap_tag(175, 176), &no_pxedhcp, 1);

  // Of offers of equal priority the later one is taken, except that one
  // with boot information is never replaced by one without (a router's
  // plain offer beside a boot server's).
  bool boots = dhcp_offer_boots(pkt, pxeclient);
  // With a bootable offer of priority 0 held, a plain offer of priority 0 is passed over, while a
  // plain one of priority 1 replaces it.
  bool better = priority > session->priority ||
                (priority == session->priority && (boots || !session->offer_boots));
  // DHCPNONE admits plain BOOTP replies, which have no message type. A negative priority rules an
  // offer out, even when none is held.
  if (offer && socket_address_port(peer) == BOOTPS_PORT &&
      (msgtype == DHCPOFFER || msgtype == DHCPNONE) && priority >= 0 &&
      (!session->offer || better)) {
    session->offer = offer;
    session->server = server_id;
    session->priority = priority;
    session->no_pxedhcp = no_pxedhcp;
    session->offer_boots = boots;
  }
  // Neither source port nor message type matters here. The held priority starts at 0 and never
  // falls, so negative ones are refused; of equal ones the later wins.
  if (pseudo_id && pxeclient && priority >= session->proxy_priority) {
    dhcppkt_put(session->proxy_offer);
    // dhcp_deliver drops its own reference when the handler returns, so the session takes another.
    session->proxy_offer = dhcppkt_get(pkt);
    session->proxy_server = pseudo_id;
    session->proxy_priority = priority;
  }
  // Without a ProxyDHCP offer, and unless the server says none is needed, the address offer waits
  // more than two seconds for one. If no further packet arrives, dhcp_discovery_expired makes the
  // same move.
  if (session->offer &&
      (session->no_pxedhcp || session->proxy_offer || dhcp_state_age(session) > 2 * TICKS_PER_SEC))
    dhcp_set_state(session, &dhcp_state_request);
}

static void dhcp_discovery_expired(dhcp_session* session) {
  if (session->offer && dhcp_state_age(session) > 2 * TICKS_PER_SEC) {
    dhcp_set_state(session, &dhcp_state_request);
    return;
  }
  dhcp_tx(session);
  // The packet was sent anyway, but on a blocked link it may not get through. Deferring restarts
  // the state's clock, so the wait for offers does not run out meanwhile.
  if (net_device_link_blocked(session->netdev)) dhcp_defer(session);
}

// request

static int dhcp_request_tx(dhcp_session* session, dhcp_packet* pkt, socket_address* peer) {
  int rc = dhcp_packet_store(pkt, 54, &session->server, 4);
  if (rc == 0) rc = dhcp_packet_store(pkt, 50, &session->offer, 4);
  if (rc != 0) return rc;
  sa_set_ipv4(peer, 0xffffffffu);
  peer->port = to_be16(BOOTPS_PORT);
  return 0;
}

// Accepts an acknowledgement that matches both the server and the address requested, then settles
// the boot information. Other replies are ignored and the timer keeps resending.
static void dhcp_request_rx(dhcp_session* session, dhcp_packet* pkt, const socket_address* peer,
                            uint8_t msgtype, uint32_t server_id, uint32_t) {
  if (socket_address_port(peer) != BOOTPS_PORT) return;
  if (msgtype == DHCPNAK) {
    // Only the server asked can refuse; the refused offer is forgotten so
    // that discovery starts afresh.
    if (server_id != session->server) return;
    session->offer = 0;
    session->server = 0;
    session->priority = 0;
    session->no_pxedhcp = 0;
    session->offer_boots = false;
    dhcp_defer(session);
    return;
  }
  if (msgtype != DHCPACK && msgtype != DHCPNONE) return;
  if (server_id != session->server) return;
  if (pkt->dhcphdr->yiaddr != session->offer) return;

  // Set only once the lease is confirmed; a ProxyDHCP request that follows takes its client
  // address from here.
  sa_set_ipv4(&session->local, session->offer);
  int rc = settings_register(&pkt->settings, &session->netdev->settings.block, "dhcp");
  if (rc != 0) {
    dhcp_finished(session, rc);
    return;
  }
  // A ProxyDHCP offer that already names a boot file or menu is registered as it is. One that does
  // not means asking its server, with the lease already registered.
  if (session->proxy_offer && !session->no_pxedhcp) {
    if (!dhcp_has_pxeopts(session->proxy_offer)) {
      dhcp_set_state(session, &dhcp_state_proxy);
      return;
    }
    rc = settings_register(&session->proxy_offer->settings, nullptr, "proxydhcp");
    if (rc != 0) {
      dhcp_finished(session, rc);
      return;
    }
  }
  dhcp_finished(session, 0);
}

static void dhcp_request_expired(dhcp_session* session) { dhcp_tx(session); }

// ProxyDHCP

static int dhcp_proxy_tx(dhcp_session* session, dhcp_packet* pkt, socket_address* peer) {
  int rc = dhcp_packet_store(pkt, 54, &session->proxy_server, 4);
  if (rc != 0) return rc;
  sa_set_ipv4(peer, session->proxy_server);
  peer->port = to_be16(PXE_PORT);
  return 0;
}

// Replies that fail a check are ignored, leaving the state to its timer. An accepted one ends the
// session with the result of registering it.
static void dhcp_proxy_rx(dhcp_session* session, dhcp_packet* pkt, const socket_address* peer,
                          uint8_t msgtype, uint32_t, uint32_t pseudo_id) {
  if (socket_address_port(peer) != PXE_PORT) return;
  if (msgtype != DHCPOFFER && msgtype != DHCPACK) return;
  if (pseudo_id != session->proxy_server) return;
  if (!dhcp_has_pxeopts(pkt)) return;
  int rc = settings_register(&pkt->settings, nullptr, "proxydhcp");
  dhcp_finished(session, rc);
}

static void dhcp_proxy_expired(dhcp_session* session) {
  // Silence from the ProxyDHCP server is no failure: the address configuration was registered
  // before this state began.
  if (dhcp_state_age(session) > 2 * TICKS_PER_SEC) {
    dhcp_finished(session, 0);
    return;
  }
  dhcp_tx(session);
}

// PXE boot-server request

static int dhcp_pxebs_tx(dhcp_session* session, dhcp_packet* pkt, socket_address* peer) {
  uint8_t item[4];
  store_be16(item, session->pxe_type);
  store_be16(item + 2, 0);
  int rc = dhcp_packet_store(pkt, dhcp_encap_tag(43, 71), item, sizeof(item));
  if (rc != 0) return rc;
  uint32_t dest = *session->pxe_attempt;
  sa_set_ipv4(peer, dest);
  peer->port = to_be16(dest == 0xffffffffu ? BOOTPS_PORT : PXE_PORT);
  return 0;
}

// No list accepts everyone, whereas an empty list, which starts with its terminator, accepts
// nobody.
static bool dhcp_pxebs_accept(dhcp_session* session, uint32_t server) {
  if (!session->pxe_accept) return true;
  for (const uint32_t* accept = session->pxe_accept; *accept; accept++)
    if (*accept == server) return true;
  return false;
}

static void dhcp_pxebs_rx(dhcp_session* session, dhcp_packet* pkt, const socket_address* peer,
                          uint8_t msgtype, uint32_t, uint32_t pseudo_id) {
  // Stays zero when the reply lacks the item, which then counts as type 0 in the comparison below.
  uint8_t item[4] = {};
  dhcp_packet_fetch(pkt, dhcp_encap_tag(43, 71), item, sizeof(item));
  uint16_t port = socket_address_port(peer);
  if (port != BOOTPS_PORT && port != PXE_PORT) return;
  if (msgtype != DHCPACK) return;
  if (!dhcp_pxebs_accept(session, pseudo_id)) return;
  if (load_be16(item) != session->pxe_type) return;
  int rc = settings_register(&pkt->settings, nullptr, "pxebs");
  dhcp_finished(session, rc);
}

static void dhcp_pxebs_expired(dhcp_session* session) {
  // Each address gets a little over three seconds. Entering the same state again restarts that
  // period for the next one; running out of addresses is a timeout.
  if (dhcp_state_age(session) > 3 * TICKS_PER_SEC) {
    session->pxe_attempt++;
    if (*session->pxe_attempt)
      dhcp_set_state(session, &dhcp_state_pxebs);
    else
      dhcp_finished(session, DHCP_ETIMEDOUT);
    return;
  }
  dhcp_tx(session);
}

constinit const dhcp_session_state dhcp_state_discover = {
    "discovery", dhcp_discovery_tx, dhcp_discovery_rx, dhcp_discovery_expired, DHCPDISCOVER, 1, 10};
constinit const dhcp_session_state dhcp_state_request = {
    "request", dhcp_request_tx, dhcp_request_rx, dhcp_request_expired, DHCPREQUEST, 0, 10};
constinit const dhcp_session_state dhcp_state_proxy = {
    "ProxyDHCP", dhcp_proxy_tx, dhcp_proxy_rx, dhcp_proxy_expired, DHCPREQUEST, 0, 10};
constinit const dhcp_session_state dhcp_state_pxebs = {
    "PXEBS", dhcp_pxebs_tx, dhcp_pxebs_rx, dhcp_pxebs_expired, DHCPREQUEST, 1, 10};

static int dhcp_tx(dhcp_session* session) {
  // Started first, so that a failed transmission is retried.
  retry_timer_start(&session->timer);

  io_buffer* iobuf = data_transfer_alloc_io_buffer(&session->xfer, DHCP_MIN_LEN);
  if (!iobuf) return DHCP_ENOMEM;
  dhcp_packet pkt;
  int rc = dhcp_create_request(&pkt, session->netdev, session->state->tx_msgtype, session->xid,
                               sa_ipv4(&session->local), iobuf->data, DHCP_MIN_LEN);
  if (rc == 0) {
    // The low two bits are free for what is held: 2 for an address offer, 1 for a ProxyDHCP offer.
    // The first packet has count 1 and gives 4; a request at count 2 with both held gives 8 + 2 +
    // 1 = 11.
    uint32_t secs = session->count * 4 + (session->offer ? 2 : 0) + (session->proxy_offer ? 1 : 0);
    pkt.dhcphdr->secs = to_be16(static_cast<uint16_t>(secs));
    socket_address peer = {};
    peer.family = AF_IPV4;
    rc = session->state->tx(session, &pkt, &peer);
    if (rc == 0) {
      // The packet was built directly in the buffer's storage, so its length is claimed only now
      // that the state has added its options.
      io_buffer_put(iobuf, dhcp_packet_len(&pkt));
      data_transfer_metadata meta = {};
      meta.src = &session->local;
      meta.dest = &peer;
      meta.netdev = session->netdev;
      // Delivery takes over the buffer, on failure too; the free below serves just the paths that
      // never got here. The metadata names the device because a broadcast address does not select
      // one.
      return data_transfer_deliver(&session->xfer, iobuf, &meta);
    }
  }
  io_buffer_free(iobuf);
  return rc;
}

static void dhcp_timer_expired(retry_timer* timer, int over) {
  dhcp_session* session = container_of(timer, dhcp_session, timer);
  if (over) {
    dhcp_finished(session, DHCP_ETIMEDOUT);
    return;
  }
  // Counted before the handler runs, so the first transmission already sees 1.
  session->count++;
  session->state->expired(session);
}

// Takes over the buffer and releases it at the single exit. The packet is a separate copy because
// a handler may keep it as an offer or register it long after the buffer is gone. Variables are
// declared at the top because a goto may not jump over an initialisation.
static int dhcp_deliver(dhcp_session* session, io_buffer* iobuf, data_transfer_metadata* meta) {
  int rc = 0;
  size_t len = io_buffer_length(iobuf);
  dhcp_packet* pkt = nullptr;
  const socket_address* peer = meta ? meta->src : nullptr;
  net_device* netdev = session->netdev;
  uint8_t msgtype = DHCPNONE;
  uint32_t server_id = 0;
  uint32_t pseudo_id;

  if (!peer) {
    rc = DHCP_EINVAL;
    goto done;
  }
  // A reply without a whole header, or whose options run past its end, is
  // counted and dropped before anything is read from it.
  if (len < DHCP_HEADER_LEN) {
    dhcp_malformed_replies++;
    rc = DHCP_EINVAL_SHORT;
    goto done;
  }
  pkt = dhcp_packet_alloc_copy(iobuf->data, len);
  if (!pkt) {
    rc = DHCP_ENOMEM;
    goto done;
  }
  if (dhcp_options_check(&pkt->options) != 0) {
    dhcp_malformed_replies++;
    rc = DHCP_EINVAL_OPTIONS;
    goto done;
  }
  dhcp_packet_fetch(pkt, 53, &msgtype, 1);
  dhcp_packet_fetch(pkt, 54, &server_id, 4);
  // ProxyDHCP servers may omit the server identifier, so the next-server address and then the
  // sender's address stand in for it.
  pseudo_id = server_id ? server_id : pkt->dhcphdr->siaddr ? pkt->dhcphdr->siaddr : sa_ipv4(peer);

  // Replies are often broadcast, so those for other clients arrive here too.
  if (pkt->dhcphdr->xid != session->xid ||
      memcmp(pkt->dhcphdr->chaddr, netdev->ll_addr, dhcp_chaddr_len(netdev)) != 0) {
    rc = DHCP_EINVAL;
    goto done;
  }
  {
    // The state may end the session; keep it until the handler returns.
    reference_holder hold(&session->refcnt);
    session->state->rx(session, pkt, peer, msgtype, server_id, pseudo_id);
  }

done:
  dhcppkt_put(pkt);
  io_buffer_free(iobuf);
  return rc;
}

// Closing the job from outside ends the session with the given status.
static const interface_operation dhcp_job_ops[] = {
    INTF_OP(close, dhcp_finished),
};
static constinit const interface_descriptor dhcp_job_desc =
    INTF_DESC(dhcp_session, job, dhcp_job_ops);

static const interface_operation dhcp_xfer_ops[] = {
    INTF_OP(deliver, dhcp_deliver),
};
static constinit const interface_descriptor dhcp_xfer_desc =
    INTF_DESC(dhcp_session, xfer, dhcp_xfer_ops);

// The caller owns the returned reference and passes it to dhcp_session_open or drops it. The extra
// bytes follow the structure and hold pxe_addresses.
static dhcp_session* dhcp_session_alloc(net_device* netdev, size_t extra) {
  dhcp_session* session = static_cast<dhcp_session*>(heap_zalloc(sizeof(dhcp_session) + extra));
  if (!session) return nullptr;
  reference_init(&session->refcnt, dhcp_free);
  interface_init(&session->job, &dhcp_job_desc, &session->refcnt);
  interface_init(&session->xfer, &dhcp_xfer_desc, &session->refcnt);
  retry_timer_init(&session->timer, dhcp_timer_expired, &session->refcnt);
  session->netdev = netdev_get(netdev);
  session->local.family = AF_IPV4;
  session->local.port = to_be16(BOOTPC_PORT);
  session->xid = static_cast<uint32_t>(random());
  return session;
}

// Consumes the caller's reference in both outcomes; afterwards the plugged interfaces and the
// running timer keep the session alive. A failure to open is reported by the return value, since
// the job is not plugged in yet.
static int dhcp_session_open(dhcp_session* session, interface* job,
                             const dhcp_session_state* state) {
  socket_address peer = {};
  peer.family = AF_IPV4;
  int rc = data_transfer_open_socket(&session->xfer, SOCKET_DATAGRAM, &peer, &session->local);
  if (rc != 0) {
    dhcp_finished(session, rc);
    reference_put(&session->refcnt);
    return rc;
  }
  dhcp_set_state(session, state);
  interface_plug_both(&session->job, job);
  reference_put(&session->refcnt);
  return 0;
}

int dhcp_start(interface* job, net_device* netdev) {
  // What a ProxyDHCP or boot server answered an earlier configuration
  // (of this or another device) is no part of this one.
  static constexpr const char* stale_names[] = {"proxydhcp", "pxebs"};
  for (const char* name : stale_names)
    if (settings_block* stale = settings_find_child(nullptr, name)) settings_unregister(stale);
  dhcp_session* session = dhcp_session_alloc(netdev, 0);
  if (!session) return DHCP_ENOMEM;
  // Recorded before the socket is opened, so it changes even if opening fails.
  dhcp_last_xid = session->xid;
  return dhcp_session_open(session, job, &dhcp_state_discover);
}

// Builds the addresses to try, in the order multicast, broadcast, then listed servers of the
// wanted type, and starts asking them. Each control bit narrows this: 2 drops multicast, 1 drops
// broadcast, and 4 accepts replies from listed servers alone.
int pxe_boot_server_discovery_start(interface* job, net_device* netdev, uint16_t pxe_type) {
  uint8_t* servers = nullptr;
  int servers_len = setting_fetch_raw_alloc(nullptr, &pxe_boot_servers_setting,
                                            reinterpret_cast<void**>(&servers));
  size_t list_len = servers_len > 0 ? static_cast<size_t>(servers_len) : 0;

  // Room for the multicast and broadcast addresses, every listed address
  // (each takes at least its own four bytes of the list) and a terminator.
  dhcp_session* session = dhcp_session_alloc(netdev, 2 * 4 + list_len + 4);
  if (!session) {
    heap_free(servers);
    return DHCP_ENOMEM;
  }
  uint32_t ip = 0;
  setting_fetch_ipv4(&netdev->settings.block, &ip_setting, &ip);
  sa_set_ipv4(&session->local, ip);
  session->pxe_type = pxe_type;

  uint64_t control = setting_fetch_unsigned_or_zero(nullptr, &pxe_discovery_control_setting);
  uint32_t* cursor = session->pxe_addresses;
  session->pxe_attempt = cursor;
  if (!(control & 2)) {
    uint32_t mcast = 0;
    setting_fetch_ipv4(nullptr, &pxe_discovery_mcast_setting, &mcast);
    if (mcast) *cursor++ = mcast;
  }
  if (!(control & 1)) *cursor++ = 0xffffffffu;
  // Taken after the multicast and broadcast entries, so the accepted servers are the tail of the
  // same array and share its terminator.
  if (control & 4) session->pxe_accept = cursor;
  // An entry is a two-byte type, a count and four bytes per address: two servers take 3 + 8 = 11
  // bytes. An entry running past the end stops the walk, keeping what was found before it.
  for (size_t offset = 0; offset + 3 <= list_len;) {
    uint16_t type = load_be16(servers + offset);
    size_t count = servers[offset + 2];
    size_t entry_len = 3 + 4 * count;
    if (offset + entry_len > list_len) break;
    if (type == pxe_type) {
      // Addresses in the list need not be aligned, hence the byte copy.
      for (size_t i = 0; i < count; i++) memcpy(cursor++, servers + offset + 3 + 4 * i, 4);
    }
    offset += entry_len;
  }
  *cursor = 0;
  heap_free(servers);

  // Nothing to ask, for example when control is 3 and no listed server has the type. The session
  // has not been opened, so dropping the one reference frees it.
  if (!*session->pxe_attempt) {
    reference_put(&session->refcnt);
    return DHCP_EINVAL;
  }
  return dhcp_session_open(session, job, &dhcp_state_pxebs);
}

NET_DEVICE_CONFIGURATOR(dhcp_configurator, ZT_CONFIGURATOR_DHCP, "dhcp", nullptr, dhcp_start);

}  // namespace zuvo
