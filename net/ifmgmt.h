// Interface management: opening, status, link waits and configuration of
// net devices, the routing tables and the IP statistics.
#pragma once

#include "core/tables.h"
#include "net/netdevice.h"

namespace zuvo {

struct ip_statistics;

constexpr uint32_t IFMGMT_MODULE = 14;
constexpr int32_t IFCONF_NONE_SUCCEEDED = error(ZEADDRNOTAVAIL, MC_OTHER, IFMGMT_MODULE, 1);

// Ticks that a configuration waits for the link.
constexpr uint64_t LINK_WAIT_TIMEOUT = 15 * 1024;

int net_interface_open(net_device* netdev);
void net_interface_close(net_device* netdev);
void net_interface_status(net_device* netdev);
int net_interface_link_wait(net_device* netdev, uint64_t timeout, int always_wait);
// Without a configurator every applicable one runs; a timeout of 0 waits
// without limit.
int net_interface_configure(net_device* netdev, const net_device_configurator* configurator,
                            uint64_t timeout);

// Routing-table printers of the address families (collected table).
struct routing_family {
  void (*print)(net_device* netdev);
};
ZT_DECLARE(const routing_family, routing_families);
#define ROUTING_FAMILY(var, key, fn)                                               \
  constinit const ::zuvo::routing_family var = {fn};                               \
  ZT_ENTRY(routing_families, key, var)

void route_print_all();
void ipv4_route_print(net_device* netdev);

// IP statistics of the address families (collected table).
struct ip_statistics_family {
  uint32_t version;
  ip_statistics* stats;
};
ZT_DECLARE(const ip_statistics_family, ip_statistics_families);
#define IP_STATISTICS_FAMILY(var, key, version, stats)                             \
  constinit const ::zuvo::ip_statistics_family var = {version, stats};             \
  ZT_ENTRY(ip_statistics_families, key, var)

void ip_statistics_print();

}  // namespace zuvo
