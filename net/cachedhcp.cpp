// Cached DHCP packets from the firmware, and synthesised packets.
#include "net/cachedhcp.h"

#include "core/errors.h"
#include "core/init.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/settings/settings_table.h"
#include "net/dhcp.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "net/resolv.h"
#include "net/tcpip.h"

namespace zuvo {

static constexpr int CACHEDHCP_ENOMEM = error(ZENOMEM, MC_CORE, CACHEDHCP_MODULE);
static constexpr int CACHEDHCP_EEXIST = error(ZEEXIST, MC_CORE, CACHEDHCP_MODULE);
static constexpr int CACHEDHCP_EINVAL = error(ZEINVAL, MC_CORE, CACHEDHCP_MODULE);

constinit cached_dhcp_packet cached_dhcpack = {"dhcp", nullptr};
constinit cached_dhcp_packet cached_proxydhcp = {"proxydhcp", nullptr};
constinit cached_dhcp_packet cached_pxebs = {"pxebs", nullptr};

static cached_dhcp_packet* const cached_packets[] = {&cached_dhcpack, &cached_proxydhcp,
                                                     &cached_pxebs};

static void cached_dhcp_free(cached_dhcp_packet* cache) {
  dhcppkt_put(cache->dhcppkt);
  cache->dhcppkt = nullptr;
}

int cached_dhcp_record(cached_dhcp_packet* cache, const void* data, size_t len) {
  cached_dhcp_free(cache);
  // A packet without a whole header has no option area to present.
  if (len < DHCP_HEADER_LEN) return CACHEDHCP_EINVAL;

  dhcp_packet* pkt = static_cast<dhcp_packet*>(heap_zalloc(sizeof(dhcp_packet) + len));
  if (!pkt) return CACHEDHCP_ENOMEM;
  reference_init(&pkt->refcnt, nullptr);
  memcpy(pkt + 1, data, len);
  dhcp_packet_init(pkt, pkt + 1, len);

  size_t kept = DHCP_HEADER_LEN + pkt->options.used_len;
  dhcp_packet* shrunk = static_cast<dhcp_packet*>(heap_realloc(pkt, sizeof(dhcp_packet) + kept));
  if (shrunk) {
    pkt = shrunk;
    dhcp_packet_init(pkt, pkt + 1, kept);
  } else {
    dhcp_packet_init(pkt, pkt + 1, len);
  }

  for (cached_dhcp_packet* other : cached_packets) {
    dhcp_packet* held = other->dhcppkt;
    if (held && held->options.used_len == pkt->options.used_len &&
        memcmp(held->dhcphdr, pkt->dhcphdr, dhcp_packet_len(pkt)) == 0) {
      dhcppkt_put(pkt);
      return CACHEDHCP_EEXIST;
    }
  }
  cache->dhcppkt = pkt;
  return 0;
}

int cached_dhcp_apply(cached_dhcp_packet* cache, net_device* netdev) {
  dhcp_packet* pkt = cache->dhcppkt;
  if (!pkt) return 0;
  settings_block* parent = nullptr;
  if (netdev) {
    size_t len = netdev->ll_protocol->ll_addr_len;
    if (len > sizeof(pkt->dhcphdr->chaddr)) len = sizeof(pkt->dhcphdr->chaddr);
    if (memcmp(pkt->dhcphdr->chaddr, netdev->ll_addr, len) != 0) return 0;
    parent = &netdev->settings.block;
  }
  int rc = settings_register(&pkt->settings, parent, cache->name);
  if (rc != 0) return rc;
  cached_dhcp_free(cache);
  return 0;
}

int cached_dhcp_probe(net_device* netdev) { return cached_dhcp_apply(&cached_dhcpack, netdev); }

void cached_dhcp_startup() {
  cached_dhcp_apply(&cached_proxydhcp, nullptr);
  cached_dhcp_apply(&cached_pxebs, nullptr);
  // A DHCPACK that no device claimed is dropped with the rest.
  for (cached_dhcp_packet* cache : cached_packets) cached_dhcp_free(cache);
}

void cached_dhcp_reset_for_test() {
  for (cached_dhcp_packet* cache : cached_packets) cached_dhcp_free(cache);
}

NET_DEVICE_WATCHER(cached_dhcp_watcher, ZT_WATCHER_CACHEDHCP, "cachedhcp", cached_dhcp_probe,
                   nullptr, nullptr);
STARTUP_RECORD(cached_dhcp_startup_record, ZT_STARTUP_CACHEDHCP, "cachedhcp", cached_dhcp_startup,
               nullptr);

// ---- Synthesised packets -----------------------------------------------------

// Credentials are never handed to a booted program.
static bool fake_dhcp_secret_tag(uint32_t tag) {
  return tag == username_setting.tag || tag == password_setting.tag ||
         tag == reverse_username_setting.tag || tag == reverse_password_setting.tag;
}

// Where a value goes: a boot file name that fits its BOOTP field (with
// room for the terminating zero readers expect) goes there, a longer one
// into option 67 alone, as servers send it; a server name stays where the
// server put it, in the server-name field or in option 66. Values longer
// than one option are split over several instances (RFC 3396).
static int fake_dhcp_store(dhcp_packet* pkt, uint32_t tag, const void* data, size_t len,
                           bool in_field) {
  char* field = tag == 66   ? pkt->dhcphdr->sname
                : tag == 67 ? pkt->dhcphdr->file
                            : nullptr;
  size_t room = tag == 66 ? sizeof(pkt->dhcphdr->sname) : sizeof(pkt->dhcphdr->file);
  if (!field || (len < room && (tag == 67 || in_field)))
    return dhcp_packet_store(pkt, tag, data, len);
  int rc = dhcp_options_store_split(&pkt->options, tag, data, len);
  if (rc == 0) memset(field, 0, room);
  return rc;
}

// True when the value of `tag` in `block` (none: the whole tree) comes
// from the header field of a received packet rather than from an option.
static bool fake_dhcp_from_field(settings_block* block, const setting* request) {
  settings_block* origin = nullptr;
  setting_fetch(block, request, &origin, nullptr, nullptr, 0);
  if (!origin || origin->op != &dhcp_packet_settings_operations) return false;
  return dhcp_packet_field_holds(container_of(origin, dhcp_packet, settings),
                                 static_cast<uint32_t>(request->tag));
}

int fake_dhcp_copy_settings(dhcp_packet* pkt, settings_block* block, uint32_t encap) {
  for (uint32_t inner = 1; inner <= 254; inner++) {
    uint32_t tag = dhcp_encap_tag(encap, inner);
    if (!encap && (tag == 43 || tag == 175)) {
      int rc = fake_dhcp_copy_settings(pkt, block, tag);
      if (rc != 0) return rc;
      continue;
    }
    if (fake_dhcp_secret_tag(tag)) continue;
    const setting request = {nullptr, nullptr, nullptr, tag, nullptr};
    void* value = nullptr;
    int len = setting_fetch_raw_alloc(block, &request, &value);
    if (len < 0) continue;
    bool in_field = tag == 66 && fake_dhcp_from_field(block, &request);
    int rc = fake_dhcp_store(pkt, tag, value, static_cast<size_t>(len), in_field);
    heap_free(value);
    // A value that does not fit the packet is left out alone.
    if (rc != 0 && error_base_of(rc) != ZENOSPC) return rc;
  }
  return 0;
}

// Loaders take their next server from the server address. When the
// settings give none but option 66 names the TFTP server, as many servers
// do, the server address is that one: the option's address, or the
// address its name was resolved to when it was used. Option 66 itself
// stays as it was.
static void fake_dhcp_boot_server(dhcp_packet* pkt) {
  if (pkt->dhcphdr->siaddr) return;
  char name[256];
  int len = dhcp_packet_fetch(pkt, 66, name, sizeof(name));
  if (len <= 0 || static_cast<size_t>(len) >= sizeof(name)) return;
  name[len] = '\0';
  socket_address sa = {};
  if (socket_address_from_text(name, &sa) != 0 && resolve_name_recall(name, &sa) != 0) return;
  if (sa.family == AF_IPV4) pkt->dhcphdr->siaddr = sa_ipv4(&sa);
}

int fake_dhcp_discover_create(net_device* netdev, void* data, size_t max_len) {
  dhcp_packet pkt;
  return dhcp_create_request(&pkt, netdev, DHCPDISCOVER, dhcp_last_xid, 0, data, max_len);
}

int fake_dhcp_ack_create(net_device* netdev, void* data, size_t max_len) {
  dhcp_packet pkt;
  int rc = dhcp_create_packet(&pkt, netdev, DHCPACK, dhcp_last_xid, nullptr, 0, data, max_len);
  if (rc != 0) return rc;
  // The device's own values are copied last, so they win over global ones.
  rc = fake_dhcp_copy_settings(&pkt, nullptr, 0);
  if (rc != 0) return rc;
  rc = fake_dhcp_copy_settings(&pkt, &netdev->settings.block, 0);
  if (rc != 0) return rc;
  fake_dhcp_boot_server(&pkt);
  return 0;
}

int fake_pxe_boot_server_ack_create(net_device* netdev, void* data, size_t max_len) {
  settings_block* proxy = settings_find_child(nullptr, "proxydhcp");
  settings_block* pxebs = settings_find_child(nullptr, "pxebs");
  if (!proxy && !pxebs) return fake_dhcp_ack_create(netdev, data, max_len);

  dhcp_packet pkt;
  int rc = dhcp_create_packet(&pkt, netdev, DHCPACK, dhcp_last_xid, nullptr, 0, data, max_len);
  if (rc != 0) return rc;
  uint32_t ip = 0;
  setting_fetch_ipv4(&netdev->settings.block, &ip_setting, &ip);
  pkt.dhcphdr->ciaddr = ip;
  if (proxy && (rc = fake_dhcp_copy_settings(&pkt, proxy, 0)) != 0) return rc;
  if (pxebs && (rc = fake_dhcp_copy_settings(&pkt, pxebs, 0)) != 0) return rc;
  fake_dhcp_boot_server(&pkt);
  return 0;
}

}  // namespace zuvo
