// IPv6 settings: the applicator that turns each device's "ip6", "len6" and
// "gateway6" into routes, the "link" block giving every device its
// link-local address, and the "ipv6" setting type.
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/settings/settings_table.h"
#include "net/ipv6.h"
#include "net/ndp.h"

namespace zuvo {

// ---- Routes from settings ------------------------------------------------------

// A value of this setting held by this very block (not by a descendant).
static int ipv6_fetch_here(settings_block* block, const setting* request, void* data, size_t len) {
  settings_block* origin = nullptr;
  int rc = setting_fetch(block, request, &origin, nullptr, data, len);
  if (rc < 0) return rc;
  if (origin != settings_redirect_target(block)) return error(ZENOENT, MC_NET, IPV6_MODULE);
  return rc;
}

// A block's own "gateway6" comes first; a wider-scope address without one
// (from DHCPv6, or set by hand) goes through the device's default router,
// so that a router advertisement without prefix options still gives one.
static int ipv6_settings_routes(net_device* netdev, settings_block* block,
                                const uint8_t* default_router) {
  list_for_each_entry_reverse(child, &block->children, settings_block, siblings) {
    int rc = ipv6_settings_routes(netdev, child, default_router);
    if (rc != 0) return rc;
  }
  uint8_t address[16];
  if (ipv6_fetch_here(block, &ip6_setting, address, sizeof(address)) != 16) return 0;
  uint8_t len6 = 0;
  if (ipv6_fetch_here(block, &len6_setting, &len6, sizeof(len6)) != 1) len6 = 0;
  unsigned int prefix_len = len6 > 128 ? 128 : len6;
  uint8_t router[16];
  bool has_router = ipv6_fetch_here(block, &gateway6_setting, router, sizeof(router)) == 16;
  if (!has_router && default_router && !ipv6_is_link_local(address)) {
    memcpy(router, default_router, 16);
    has_router = true;
  }
  return ipv6_route_add(netdev, address, prefix_len, has_router ? router : nullptr);
}

int ipv6_settings_apply() {
  ipv6_route_del_all();
  list_for_each_entry(netdev, &net_devices, net_device, list) {
    uint8_t router[16];
    bool has_router = ndp_default_router(netdev, router);
    int rc = ipv6_settings_routes(netdev, &netdev->settings.block, has_router ? router : nullptr);
    if (rc != 0) return rc;
  }
  return 0;
}

static void ipv6_settings_applicator() { ipv6_settings_apply(); }
SETTINGS_APPLICATOR(ipv6_applicator, ZT_APPLICATOR_IPV6, ipv6_settings_applicator);

// ---- The "link" block: the device's link-local address ----------------------------

struct ipv6_link_settings {
  reference_count refcnt;
  settings_block block;
  net_device* netdev;  // the parent block keeps the device
};

static bool ipv6_link_applies(settings_block*, const setting* request) {
  return request->scope == &ipv6_settings_scope;
}

static int ipv6_link_fetch(settings_block* block, setting* request, void* data, size_t len) {
  ipv6_link_settings* link = container_of(block, ipv6_link_settings, block);
  if (setting_compare(request, &ip6_setting) == 0) {
    uint8_t addr[16];
    int rc = ipv6_link_local_address(link->netdev, addr);
    if (rc != 0) return rc;
    if (data) memcpy(data, addr, len < 16 ? len : 16);
    return 16;
  }
  if (setting_compare(request, &len6_setting) == 0) {
    if (len) *static_cast<uint8_t*>(data) = 64;
    return 1;
  }
  return error(ZENOENT, MC_NET, IPV6_MODULE);
}

static constinit const settings_operations ipv6_link_operations = {
    nullptr, ipv6_link_applies, nullptr, ipv6_link_fetch, nullptr};

static void ipv6_link_free(reference_count* refcnt) {
  heap_free(container_of(refcnt, ipv6_link_settings, refcnt));
}

static ipv6_link_settings* ipv6_link_of(net_device* netdev) {
  settings_block* child = settings_find_child(&netdev->settings.block, "link");
  if (!child || child->op != &ipv6_link_operations) return nullptr;
  return container_of(child, ipv6_link_settings, block);
}

static int ipv6_probe(net_device* netdev) {
  auto* link = static_cast<ipv6_link_settings*>(heap_zalloc(sizeof(ipv6_link_settings)));
  if (!link) return error(ZENOMEM, MC_NET, IPV6_MODULE);
  reference_init(&link->refcnt, ipv6_link_free);
  settings_init(&link->block, &ipv6_link_operations, &link->refcnt, &ipv6_settings_scope);
  link->block.order = -3;
  link->netdev = netdev;
  int rc = settings_register(&link->block, &netdev->settings.block, "link");
  reference_put(&link->refcnt);
  return rc;
}

static void ipv6_remove(net_device* netdev) {
  if (ipv6_link_settings* link = ipv6_link_of(netdev)) settings_unregister(&link->block);
}

NET_DEVICE_WATCHER(ipv6_watcher, ZT_WATCHER_IPV6, "IPv6", ipv6_probe, nullptr, ipv6_remove);

// The "ipv6" setting type over the address text forms; its errors are the
// settings module's, like those of every other type.
static constexpr int SETTING_TYPE_EINVAL = error(ZEINVAL, MC_CORE, 12);

static int ipv6_type_parse(const setting_type*, const char* text, void* raw, size_t len) {
  uint8_t addr[16];
  if (ipv6_address_from_text(text, addr) != 0) return SETTING_TYPE_EINVAL;
  if (raw) memcpy(raw, addr, len < 16 ? len : 16);
  return 16;
}

static int ipv6_type_format(const setting_type*, const void* raw, size_t raw_len, char* buf,
                            size_t len) {
  if (raw_len < 16) return SETTING_TYPE_EINVAL;
  return snprintf(buf, len, "%s", ipv6_address_to_text(raw));
}

SETTING_TYPE(setting_type_ipv6, ZT_TYPE_IPV6, "ipv6", ipv6_type_parse, ipv6_type_format, nullptr,
             nullptr);

}  // namespace zuvo
