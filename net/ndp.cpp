// Neighbour discovery: solicitations and advertisements with link-layer
// address options, router advertisements turned into "ndp" settings
// blocks, and the "ipv6" configurator that solicits them.
#include "net/ndp.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/settings/settings_table.h"
#include "net/dhcpv6.h"
#include "net/icmp.h"
#include "net/ipv6.h"

namespace zuvo {

static constexpr int NDP_EINVAL = error(ZEINVAL, MC_NET, NDP_MODULE);
// The last argument tells apart causes that share one error number: 1 is a message shorter than
// its fixed part, 2 a malformed option, 3 a message whose sender or hop limit rules it out.
static constexpr int NDP_EINVAL_SHORT = error(ZEINVAL, MC_NET, NDP_MODULE, 1);
static constexpr int NDP_EINVAL_OPTION = error(ZEINVAL, MC_NET, NDP_MODULE, 2);
static constexpr int NDP_EINVAL_ORIGIN = error(ZEINVAL, MC_NET, NDP_MODULE, 3);
static constexpr int NDP_ENOENT = error(ZENOENT, MC_NET, NDP_MODULE);
static constexpr int NDP_ENOMEM = error(ZENOMEM, MC_NET, NDP_MODULE);

// Room reserved in front of the message so that the lower layers can prepend their headers, the
// 40-byte IPv6 header among them, without moving the data.
constexpr size_t NDP_HEADROOM = 104;
// Fixed parts of the messages. For received ones this is also the offset at which the option walk
// begins, so a message must be at least this long before its fields are read.
constexpr size_t NDP_RS_LEN = 8;
constexpr size_t NDP_NS_LEN = 24;
constexpr size_t NDP_RA_LEN = 16;
constexpr size_t NDP_PREFIX_LEN = 32;

static constexpr uint8_t all_routers[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                            0,    0,    0, 0, 0, 0, 0, 2};

// ---- Sending -------------------------------------------------------------------

static size_t ndp_ll_option_len(const net_device* netdev) {
  // Two bytes of type and length plus the address, rounded up to the 8-byte unit in which option
  // lengths are counted. A 6-byte address gives 8, a 20-byte one gives 24.
  return (netdev->ll_protocol->ll_addr_len + 2u + 7u) & ~static_cast<size_t>(7);
}

// Copies the fixed part, appends one link-layer address option holding the device's own address,
// and hands the result to the ICMPv6 transmit path. The caller picks source or target meaning
// through option_type and leaves the checksum to this function. The caller's message is not
// modified.
int ndp_transmit(net_device* netdev, const socket_address* st_src,
                 const socket_address* st_dest, const void* message, size_t len,
                 uint8_t option_type) {
  size_t opt_len = ndp_ll_option_len(netdev);
  io_buffer* iobuf = io_buffer_alloc(NDP_HEADROOM + len + opt_len);
  if (!iobuf) return NDP_ENOMEM;
  io_buffer_reserve(iobuf, NDP_HEADROOM);
  uint8_t* msg = static_cast<uint8_t*>(io_buffer_put(iobuf, len));
  memcpy(msg, message, len);
  uint8_t* opt = static_cast<uint8_t*>(io_buffer_put(iobuf, opt_len));
  // Clears the padding after the address, which is both sent and covered by the checksum.
  memset(opt, 0, opt_len);
  opt[0] = option_type;
  opt[1] = static_cast<uint8_t>(opt_len / 8);
  memcpy(opt + 2, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);
  // The checksum field must be zero while the sum is taken. This sum covers only the ICMPv6
  // message; the pointer to the field goes down with the packet so that the pseudo-header, which
  // needs the final addresses, can be added there.
  msg[2] = msg[3] = 0;
  uint16_t csum = tcpip_checksum(msg, len + opt_len);
  memcpy(msg + 2, &csum, 2);
  return tcpip_transmit(iobuf, &icmpv6_protocol, st_src, st_dest, netdev,
                        reinterpret_cast<uint16_t*>(msg + 2));
}

// The scope id is the device index, because link-local and ff02:: addresses mean nothing without
// the link they belong to.
static socket_address ndp_sockaddr(const net_device* netdev, const void* addr) {
  socket_address sa = {};
  sa.family = AF_IPV6;
  sa.scope_id = static_cast<uint16_t>(netdev->index);
  memcpy(sa.address, addr, 16);
  return sa;
}

// The question goes to the target's solicited-node group rather than to all nodes: for target
// fe80::5054:ff:fe12:3456 the destination is ff02::1:ff12:3456. The full target sits at byte 8,
// after the ICMPv6 header and four reserved bytes that the initialiser leaves zero.
int ndp_transmit_solicitation(net_device* netdev, const net_protocol*, const void* net_dest,
                              const void* net_source) {
  uint8_t msg[NDP_NS_LEN] = {ICMPV6_NEIGHBOUR_SOLICITATION};
  memcpy(msg + 8, net_dest, 16);
  uint8_t group[16];
  ipv6_solicited_node(static_cast<const uint8_t*>(net_dest), group);
  socket_address src = ndp_sockaddr(netdev, net_source);
  socket_address dest = ndp_sockaddr(netdev, group);
  return ndp_transmit(netdev, &src, &dest, msg, sizeof(msg), NDP_OPT_SOURCE_LL);
}

constinit const neighbour_discovery ndp_discovery = {"NDP", ndp_transmit_solicitation};

// No source is given here, so its choice is left to the transmit path.
static int ndp_transmit_router_solicitation(net_device* netdev) {
  uint8_t msg[NDP_RS_LEN] = {ICMPV6_ROUTER_SOLICITATION};
  socket_address dest = ndp_sockaddr(netdev, all_routers);
  return ndp_transmit(netdev, nullptr, &dest, msg, sizeof(msg), NDP_OPT_SOURCE_LL);
}

// ---- Option handlers -------------------------------------------------------------

static int ndp_ll_option_check(net_device* netdev, size_t len) {
  // The option's length is a multiple of 8 and may include padding, so only a minimum is checked.
  // It is measured against this device's address length, since that many bytes are read from
  // option + 2.
  return len < netdev->ll_protocol->ll_addr_len + 2u ? NDP_EINVAL_OPTION : 0;
}

// Answers a solicitation for one of the device's own addresses. Solicitations for other targets
// are ignored with success, before the sender is entered in the neighbour cache.
static int ndp_solicitation_source(net_device* netdev, const socket_address* st_src,
                                   uint8_t* message, const uint8_t* option, size_t len) {
  const uint8_t* target = message + 8;
  if (!ipv6_has_address(netdev, target)) return 0;
  int rc = ndp_ll_option_check(netdev, len);
  if (rc != 0) return rc;
  // The sender's mapping is stored before the reply goes out, so the unicast advertisement can be
  // addressed without first soliciting the sender in turn.
  rc = neighbour_define(netdev, &ipv6_protocol, st_src->address, option + 2);
  if (rc != 0) return rc;
  // 0x60 sets the solicited and override flags: this is a reply, and it may replace a link-layer
  // address the receiver has cached.
  uint8_t advert[NDP_NS_LEN] = {ICMPV6_NEIGHBOUR_ADVERTISEMENT, 0, 0, 0, 0x60};
  memcpy(advert + 8, target, 16);
  socket_address src = ndp_sockaddr(netdev, target);
  socket_address dest = ndp_sockaddr(netdev, st_src->address);
  return ndp_transmit(netdev, &src, &dest, advert, sizeof(advert), NDP_OPT_TARGET_LL);
}

// The mapping is keyed by the target address inside the message, at byte 8, not by the packet's
// source address.
static int ndp_advertisement_target(net_device* netdev, const socket_address*, uint8_t* message,
                                    const uint8_t* option, size_t len) {
  int rc = ndp_ll_option_check(netdev, len);
  if (rc != 0) return rc;
  return neighbour_update(netdev, &ipv6_protocol, message + 8, option + 2);
}

static int ndp_router_source(net_device* netdev, const socket_address* st_src, uint8_t*,
                             const uint8_t* option, size_t len) {
  int rc = ndp_ll_option_check(netdev, len);
  if (rc != 0) return rc;
  return neighbour_define(netdev, &ipv6_protocol, st_src->address, option + 2);
}

// Stores nothing, but fails the whole advertisement when a prefix option is too short. The
// settings code later reads such options up to byte 31 without checking again, so this must run
// before they are registered.
static int ndp_prefix_check(net_device*, const socket_address*, uint8_t*, const uint8_t*,
                            size_t len) {
  return len < NDP_PREFIX_LEN ? NDP_EINVAL_OPTION : 0;
}

// Chosen by the pair of message type and option type. A pair that is not listed is skipped without
// error.
static constexpr ndp_option_handler ndp_option_handlers[] = {
    {ICMPV6_NEIGHBOUR_SOLICITATION, NDP_OPT_SOURCE_LL, ndp_solicitation_source},
    {ICMPV6_NEIGHBOUR_ADVERTISEMENT, NDP_OPT_TARGET_LL, ndp_advertisement_target},
    {ICMPV6_ROUTER_ADVERTISEMENT, NDP_OPT_SOURCE_LL, ndp_router_source},
    {ICMPV6_ROUTER_ADVERTISEMENT, NDP_OPT_PREFIX, ndp_prefix_check},
};

// Walks the options from offset to the end of the message and runs the matching handler on each.
// In a 56-byte router advertisement the walk starts at 16; a length byte of 1 moves it to 24 and
// one of 4 to 56, where it ends. The first error stops the walk, but what earlier handlers stored
// stays in place.
int ndp_options(net_device* netdev, const socket_address* st_src, uint8_t* message,
                size_t offset, size_t len) {
  while (offset < len) {
    size_t remaining = len - offset;
    const uint8_t* option = message + offset;
    // A length of 0 would never advance the walk.
    if (remaining < 2 || option[1] == 0) return NDP_EINVAL_OPTION;
    size_t opt_len = option[1] * 8u;
    if (opt_len > remaining) return NDP_EINVAL_OPTION;
    for (const ndp_option_handler& h : ndp_option_handlers) {
      if (h.icmp_type != message[0] || h.option_type != option[0]) continue;
      int rc = h.rx(netdev, st_src, message, option, opt_len);
      if (rc != 0) return rc;
      break;
    }
    offset += opt_len;
  }
  return 0;
}

// Options of a walked message may be read again without bounds surprises:
// returns the next option at or after `offset` of `type`, or none.
static const uint8_t* ndp_find_option(const uint8_t* options, size_t len, uint8_t type,
                                      unsigned int occurrence, size_t* opt_len) {
  for (size_t at = 0; at + 2 <= len;) {
    size_t this_len = options[at + 1] * 8u;
    if (this_len == 0 || at + this_len > len) return nullptr;
    // The counter drops only when the type matches, so occurrence 0 is the first option of that
    // type and 1 the second.
    if (options[at] == type && occurrence-- == 0) {
      *opt_len = this_len;
      return options + at;
    }
    at += this_len;
  }
  return nullptr;
}

// Neighbour discovery comes only from the link itself: hop limit 255 and
// code 0.
static int ndp_check_origin(const uint8_t* message) {
  // Routers decrement the hop limit, so a packet that still has 255 cannot have been forwarded.
  // The caller must have checked the length first, as message[1] is read here.
  if (ipv6_received_hop_limit() != 255 || message[1] != 0) return NDP_EINVAL_ORIGIN;
  return 0;
}

// Serves both solicitations and advertisements: their fixed parts are equally long, and
// ndp_options tells them apart by the type in byte 0. The buffer is freed on every path.
int ndp_receive_neighbour(io_buffer* iobuf, net_device* netdev, socket_address* st_src,
                          socket_address*, icmp_header*) {
  size_t len = io_buffer_length(iobuf);
  int rc = len < NDP_NS_LEN ? NDP_EINVAL_SHORT : ndp_check_origin(iobuf->data);
  if (rc == 0) rc = ndp_options(netdev, st_src, iobuf->data, NDP_NS_LEN, len);
  io_buffer_free(iobuf);
  return rc;
}

// ---- Router advertisements as settings -------------------------------------------

struct ndp_settings;

// One prefix option presented as a settings block. It lives inside the ndp_settings allocation and
// shares its reference count, so the plain pointers back to ndp and into the option copy stay
// valid as long as the block does.
struct ndp_prefix_settings {
  settings_block block;
  char name[4];
  ndp_settings* ndp;
  const uint8_t* prefix;  // the prefix-information option
};

// One router advertisement kept as settings. The structure, its prefix blocks and a copy of the
// raw options share a single allocation, so one reference count covers them all.
struct ndp_settings {
  reference_count refcnt;
  settings_block block;
  net_device* netdev;  // the parent block keeps the device
  uint8_t router[16];
  uint16_t lifetime;
  size_t len;
  uint8_t* options;
  unsigned int prefix_count;
  ndp_prefix_settings prefixes[];
  // followed by the option area
};

static bool ndp_applies(settings_block*, const setting* request) {
  return request->scope == &ndp_settings_scope;
}

// Reads any option straight from the stored advertisement, with the tag saying where to look. From
// the low byte up it holds option type, offset in the option, length and occurrence: 0x00101003
// asks for 16 bytes at offset 16 of the first option of type 3. A length of 0 means everything
// from the offset to the end of the option.
static int ndp_fetch(settings_block* block, setting* request, void* data, size_t len) {
  ndp_settings* ndp = container_of(block, ndp_settings, block);
  uint8_t type = static_cast<uint8_t>(request->tag);
  size_t offset = static_cast<uint8_t>(request->tag >> 8);
  size_t want = static_cast<uint8_t>(request->tag >> 16);
  unsigned int occurrence = static_cast<uint8_t>(request->tag >> 24);
  size_t opt_len;
  const uint8_t* option = ndp_find_option(ndp->options, ndp->len, type, occurrence, &opt_len);
  if (!option) return NDP_ENOENT;
  // Also guarantees offset <= opt_len, so the subtraction below cannot wrap when want is 0.
  if (opt_len < offset + want) return NDP_EINVAL;
  size_t value_len = want ? want : opt_len - offset;
  if (data) memcpy(data, option + offset, len < value_len ? len : value_len);
  // A request that brings no type of its own is shown as hex, since the raw bytes carry no hint of
  // their format.
  if (!request->type) request->type = &setting_type_hex;
  return static_cast<int>(value_len);
}

static constinit const settings_operations ndp_settings_operations = {
    nullptr, ndp_applies, nullptr, ndp_fetch, nullptr};

static bool ndp_prefix_applies(settings_block*, const setting* request) {
  return request->scope == &ipv6_settings_scope;
}

// Derives ip6, len6 and gateway6 from one prefix option, which is how ipv6_settings_apply turns an
// advertisement into routes.
static int ndp_prefix_fetch(settings_block* block, setting* request, void* data, size_t len) {
  ndp_prefix_settings* p = container_of(block, ndp_prefix_settings, block);
  const uint8_t* prefix = p->prefix;
  uint8_t prefix_len = prefix[2];
  uint8_t flags = prefix[3];
  if (setting_compare(request, &ip6_setting) == 0) {
    if (load_be32(prefix + 4) == 0) return NDP_ENOENT;  // no longer valid
    uint8_t addr[16];
    memcpy(addr, prefix + 16, 16);
    // For an autonomous prefix the device makes its own address: the first 8 bytes come from the
    // prefix, the last 8 from the interface identifier. That only fits a prefix of exactly 64
    // bits. Otherwise the option's 16 bytes are returned as they stand.
    if (flags & NDP_PREFIX_AUTONOMOUS) {
      if (prefix_len != 64) return NDP_EINVAL;
      int rc = ipv6_interface_identifier(p->ndp->netdev, addr + 8);
      if (rc != 0) return rc;
    }
    // Copies no more than the caller's buffer holds but returns the full size, so a caller can
    // notice truncation.
    if (data) memcpy(data, addr, len < 16 ? len : 16);
    return 16;
  }
  if (setting_compare(request, &len6_setting) == 0) {
    // 255 marks a prefix that is not on-link. ipv6_settings_routes clamps it to 128, so the route
    // covers only the address itself and not its neighbours.
    if (len) *static_cast<uint8_t*>(data) = (flags & NDP_PREFIX_ON_LINK) ? prefix_len : 255;
    return 1;
  }
  if (setting_compare(request, &gateway6_setting) == 0) {
    // A router lifetime of 0 means the sender is not a default router, though its prefixes still
    // count.
    if (!p->ndp->lifetime) return NDP_ENOENT;
    if (data) memcpy(data, p->ndp->router, len < 16 ? len : 16);
    return 16;
  }
  return NDP_ENOENT;
}

static constinit const settings_operations ndp_prefix_operations = {
    nullptr, ndp_prefix_applies, nullptr, ndp_prefix_fetch, nullptr};

// Supplies the router for addresses whose own block has no gateway6. Returns false and leaves
// router untouched when there is no advertisement or its lifetime is 0.
bool ndp_default_router(net_device* netdev, uint8_t* router) {
  settings_block* block = settings_find_child(&netdev->settings.block, "ndp");
  // The block was found by name only; comparing the operations proves that it is embedded in an
  // ndp_settings before container_of relies on it.
  if (!block || block->op != &ndp_settings_operations) return false;
  ndp_settings* ndp = container_of(block, ndp_settings, block);
  if (!ndp->lifetime) return false;
  memcpy(router, ndp->router, 16);
  return true;
}

// Registers the advertisement's settings under the device.
static int ndp_register_settings(net_device* netdev, const socket_address* st_src,
                                 const uint8_t* message, size_t len) {
  // The subtraction below needs len >= NDP_RA_LEN, and the options must already have passed
  // ndp_options; the receive function ensures both.
  const uint8_t* options = message + NDP_RA_LEN;
  size_t options_len = len - NDP_RA_LEN;
  unsigned int count = 0;
  bool autonomous = false;
  size_t opt_len;
  // The count doubles as the occurrence to look for, so when the search fails it equals the number
  // of prefix options.
  while (const uint8_t* prefix =
             ndp_find_option(options, options_len, NDP_OPT_PREFIX, count, &opt_len)) {
    if (prefix[3] & NDP_PREFIX_AUTONOMOUS) autonomous = true;
    count++;
  }

  size_t size = sizeof(ndp_settings) + count * sizeof(ndp_prefix_settings) + options_len;
  auto* ndp = static_cast<ndp_settings*>(heap_zalloc(size));
  if (!ndp) return NDP_ENOMEM;
  reference_init(&ndp->refcnt, nullptr);
  settings_init(&ndp->block, &ndp_settings_operations, &ndp->refcnt, &ndp_settings_scope);
  // The link-local block has order -3, so an advertisement with an autonomous prefix sorts on one
  // side of it and one without on the other. The prefix blocks below follow the same rule.
  ndp->block.order = autonomous ? -2 : -4;
  ndp->netdev = netdev;
  memcpy(ndp->router, st_src->address, 16);
  ndp->lifetime = load_be16(message + 6);
  ndp->len = options_len;
  // The option copy starts right behind the last prefix block. A copy is needed because the
  // received buffer is freed once the advertisement has been handled.
  ndp->options = reinterpret_cast<uint8_t*>(&ndp->prefixes[count]);
  memcpy(ndp->options, options, options_len);
  ndp->prefix_count = count;

  // The parent is registered first so that the prefix blocks have somewhere to attach. If a later
  // one fails, unregistering the parent withdraws the whole advertisement.
  int rc = settings_register(&ndp->block, &netdev->settings.block, "ndp");
  for (unsigned int i = 0; rc == 0 && i < count; i++) {
    ndp_prefix_settings* p = &ndp->prefixes[i];
    p->ndp = ndp;
    // Points into the copy, not the message. It cannot be null, since the same bytes yielded count
    // matches above.
    p->prefix = ndp_find_option(ndp->options, ndp->len, NDP_OPT_PREFIX, i, &opt_len);
    settings_init(&p->block, &ndp_prefix_operations, &ndp->refcnt, &ndp_settings_scope);
    p->block.order = (p->prefix[3] & NDP_PREFIX_AUTONOMOUS) ? -2 : -4;
    snprintf(p->name, sizeof(p->name), "%d", static_cast<int>(i + 1));
    rc = settings_register(&p->block, &ndp->block, p->name);
  }
  if (rc != 0) settings_unregister(&ndp->block);
  // Gives up the reference from creation.
  reference_put(&ndp->refcnt);
  return rc;
}

// ---- The "ipv6" configurator -------------------------------------------------------

constinit list_links ipv6_configurations = LIST_HEAD_INIT(ipv6_configurations);

// The single end of a configuration, reached from success, failure, timeout and the closing of
// either interface. Being on the list marks it as active, so a repeated call returns at once and
// the list's reference is dropped only once.
static void ipv6_configuration_finish(ipv6_configuration* config, int rc) {
  if (list_unlinked(&config->list)) return;
  // Keeps the object alive while the interfaces close and until the function returns, even when
  // the list's reference was the last.
  reference_holder hold(&config->refcnt);
  interface_shutdown_list(rc, &config->job, &config->dhcp, nullptr);
  retry_timer_stop(&config->timer);
  list_del(&config->list);
  reference_put(&config->refcnt);
}

static ipv6_configuration* ipv6_configuration_of(net_device* netdev) {
  list_for_each_entry(config, &ipv6_configurations, ipv6_configuration, list)
    if (config->netdev == netdev) return config;
  return nullptr;
}

// Checks any router advertisement, which also records the router's link-layer address, but turns
// it into settings only while a configuration of this device is still soliciting. The M and O
// flags then decide whether DHCPv6 follows or the configuration is complete.
int ndp_receive_router_advertisement(io_buffer* iobuf, net_device* netdev,
                                     socket_address* st_src, socket_address*, icmp_header*) {
  uint8_t* message = iobuf->data;
  size_t len = io_buffer_length(iobuf);
  int rc = len < NDP_RA_LEN ? NDP_EINVAL_SHORT : ndp_check_origin(message);
  // Routers speak from their link-local address.
  if (rc == 0 && !ipv6_is_link_local(st_src->address)) rc = NDP_EINVAL_ORIGIN;
  if (rc == 0) rc = ndp_options(netdev, st_src, message, NDP_RA_LEN, len);
  ipv6_configuration* config = rc == 0 ? ipv6_configuration_of(netdev) : nullptr;
  // A running timer means no advertisement has been accepted yet. Stopping it ends the
  // solicitations and makes later advertisements leave the settings alone, also while DHCPv6 is in
  // progress.
  if (config && retry_timer_running(&config->timer)) {
    // Finishing the configuration drops the list's reference, so another is held for the rest of
    // this block.
    reference_holder hold(&config->refcnt);
    retry_timer_stop(&config->timer);
    rc = ndp_register_settings(netdev, st_src, message, len);
    if (rc != 0) {
      ipv6_configuration_finish(config, rc);
    } else if (message[5] & (NDP_RA_MANAGED | NDP_RA_OTHER)) {
      // On success the configuration stays open; it ends when DHCPv6 closes the dhcp interface.
      // The last argument is nonzero only if the router set the managed flag.
      rc = dhcpv6_start(&config->dhcp, netdev, message[5] & NDP_RA_MANAGED);
      if (rc != 0) ipv6_configuration_finish(config, rc);
    } else {
      ipv6_configuration_finish(config, 0);
    }
  }
  // Freed last, because message points into this buffer up to here.
  io_buffer_free(iobuf);
  return rc;
}

static void ipv6_configuration_free(reference_count* refcnt) {
  ipv6_configuration* config = container_of(refcnt, ipv6_configuration, refcnt);
  netdev_put(config->netdev);
  heap_free(config);
}

// Sends one solicitation per expiry until the timer reports that its back-off is used up. The
// transmit result is ignored, as the next expiry tries again.
static void ipv6_configuration_timeout(retry_timer* timer, int over) {
  ipv6_configuration* config = container_of(timer, ipv6_configuration, timer);
  if (over) {
    ipv6_configuration_finish(config, error(ZETIMEDOUT, MC_NET, NDP_MODULE));
    return;
  }
  // Started before sending so that the fixed delay below can replace the back-off. The blocked
  // counter starts at 0 and allows 181 such replacements, about three minutes; after that the
  // normal back-off and its timeout apply.
  retry_timer_start(&config->timer);
  ndp_transmit_router_solicitation(config->netdev);
  // A link that may not carry traffic yet gets a solicitation about every
  // second without the back-off giving up.
  if (net_device_link_blocked(config->netdev) && config->blocked++ <= 180)
    retry_timer_start_fixed(&config->timer, 1024);
}

// If the job's owner closes it, the whole configuration stops, DHCPv6 included.
static const interface_operation ipv6_config_job_ops[] = {
    INTF_OP(close, ipv6_configuration_finish),
};
static constinit const interface_descriptor ipv6_config_job_desc =
    INTF_DESC(ipv6_configuration, job, ipv6_config_job_ops);

// The result with which DHCPv6 closes becomes the result passed on to the job.
static const interface_operation ipv6_config_dhcp_ops[] = {
    INTF_OP(close, ipv6_configuration_finish),
};
static constinit const interface_descriptor ipv6_config_dhcp_desc =
    INTF_DESC(ipv6_configuration, dhcp, ipv6_config_dhcp_ops);

// Only sets things up and returns; success or failure arrives later through the job interface.
int ipv6_configure(interface* job, net_device* netdev) {
  auto* config = static_cast<ipv6_configuration*>(heap_zalloc(sizeof(ipv6_configuration)));
  if (!config) return NDP_ENOMEM;
  reference_init(&config->refcnt, ipv6_configuration_free);
  interface_init(&config->job, &ipv6_config_job_desc, &config->refcnt);
  interface_init(&config->dhcp, &ipv6_config_dhcp_desc, &config->refcnt);
  config->netdev = netdev_get(netdev);
  retry_timer_init(&config->timer, ipv6_configuration_timeout, &config->refcnt,
                   IPV6_CONFIG_MIN_TIMEOUT, IPV6_CONFIG_MAX_TIMEOUT);
  // A delay of 0 sends the first solicitation through the timeout handler too, so first and
  // repeated ones share one path.
  retry_timer_start_fixed(&config->timer, 0);
  interface_plug_both(&config->job, job);
  // The list takes over the reference from creation, which is why none is dropped here;
  // ipv6_configuration_finish does that.
  list_insert_after(&config->list, &ipv6_configurations);
  return 0;
}

ICMPV6_HANDLER(ndp_solicitation_handler, ZT_ICMPV6_NEIGHBOUR_SOLICITATION,
               ICMPV6_NEIGHBOUR_SOLICITATION, ndp_receive_neighbour);
ICMPV6_HANDLER(ndp_advertisement_handler, ZT_ICMPV6_NEIGHBOUR_ADVERTISEMENT,
               ICMPV6_NEIGHBOUR_ADVERTISEMENT, ndp_receive_neighbour);
ICMPV6_HANDLER(ndp_router_advertisement_handler, ZT_ICMPV6_ROUTER_ADVERTISEMENT,
               ICMPV6_ROUTER_ADVERTISEMENT, ndp_receive_router_advertisement);

NET_DEVICE_CONFIGURATOR(ipv6_configurator, ZT_CONFIGURATOR_IPV6, "ipv6", nullptr, ipv6_configure);

}  // namespace zuvo
