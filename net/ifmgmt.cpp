// Interface management. Waits go through the job monitor on one static
// wait record whose progress operation runs the current check.
#include "net/ifmgmt.h"

#include "core/job.h"
#include "core/lib/stdio.h"
#include "net/fragment.h"
#include "net/ipv4.h"
#include "net/ipv6.h"
#include "net/protocol.h"

namespace zuvo {

// Brings a device up in stages: open it, wait for its link, start configuration and wait for that
// to settle, each stage returning early on an error. Both waits share one static record that holds
// the device, the configurator and a check. The record is plugged into the job monitor, and the
// check closes the job with the wait's result once its condition holds, so waits must not overlap
// or nest. The remaining code prints device state and walks two collected tables, to which the
// IPv4 and IPv6 entries are added here.
static_assert(-IFCONF_NONE_SUCCEEDED == 0x040ee186);
// The number is written out again for the message table; the assertion above breaks the build if
// it drifts from the negated constant.
ERROR_MESSAGE(err_ifconf_none, ZT_ERR_IFCONF_NONE, 0x040ee186,
              "No configuration methods succeeded");

ZT_DEFINE(routing_families);
ZT_DEFINE(ip_statistics_families);

// The message is printed here, so callers such as net_interface_link_wait only pass the code on.
int net_interface_open(net_device* netdev) {
  int rc = net_device_open(netdev);
  if (rc != 0) printf("Could not open %s: %s\n", netdev->name, error_message_text(rc));
  return rc;
}

void net_interface_close(net_device* netdev) { net_device_close(netdev); }

static void net_interface_error_slots(const char* label, const net_device_statistics* stats) {
  for (const net_device_error_slot& slot : stats->errors) {
    // A slot with a zero count is unused and its rc means nothing.
    if (!slot.count) continue;
    printf("  [%s: %d x \"%s\"]\n", label, static_cast<int>(slot.count),
           error_message_text(slot.rc));
  }
}

void net_interface_status(net_device* netdev) {
  const link_layer_protocol* ll = netdev->ll_protocol;
  // A device without an underlying hardware device, or a driver without a name, prints as an empty
  // string instead of passing a null pointer to %s.
  printf("%s: %s using %s on %s (%s) [%s]\n", netdev->name, ll->ntoa(netdev->ll_addr),
         netdev->dev && netdev->dev->driver_name ? netdev->dev->driver_name : "",
         netdev->dev ? netdev->dev->name : "", ll->name,
         net_device_is_open(netdev) ? "open" : "closed");
  printf("  [Link:%s%s, TX:%d TXE:%d RX:%d RXE:%d]\n", netdev->link_rc == 0 ? "up" : "down",
         net_device_link_blocked(netdev) ? " (blocked)" : "",
         static_cast<int>(netdev->tx_stats.good), static_cast<int>(netdev->tx_stats.bad),
         static_cast<int>(netdev->rx_stats.good), static_cast<int>(netdev->rx_stats.bad));
  // link_rc holds the reason the link is down; 0 means up, so there is nothing to explain.
  if (netdev->link_rc != 0) printf("  [Link status: %s]\n", error_message_text(netdev->link_rc));
  net_interface_error_slots("TXE", &netdev->tx_stats);
  net_interface_error_slots("RXE", &netdev->rx_stats);
}

// ---- Waits -------------------------------------------------------------------

struct ifpoller {
  interface job;
  net_device* netdev;
  const net_device_configurator* configurator;
  int (*check)(ifpoller* poller);
};

// With no check set the poll does nothing and the job stays open.
static int ifpoller_progress(ifpoller* poller, job_progress_record*) {
  return poller->check ? poller->check(poller) : 0;
}

static constinit const interface_operation ifpoller_ops[] = {
    INTF_OP(job_progress, ifpoller_progress),
};
static constinit const interface_descriptor ifpoller_desc =
    INTF_DESC(ifpoller, job, ifpoller_ops);
// The job interface starts out connected to null_interface, so the record is valid before its
// first wait.
static constinit ifpoller ifpoller_record = {
    {&null_interface, nullptr, &ifpoller_desc, &ifpoller_desc}, nullptr, nullptr, nullptr};

// Fills the shared record before plugging it in, because the monitor may call the check as soon as
// the two are connected. A second wait started from inside a check would overwrite the first one's
// fields.
static int ifpoller_wait(net_device* netdev, const net_device_configurator* configurator,
                         uint64_t timeout, int (*check)(ifpoller*)) {
  ifpoller_record.netdev = netdev;
  ifpoller_record.configurator = configurator;
  ifpoller_record.check = check;
  interface_plug_both(&job_monitor, &ifpoller_record.job);
  int rc = job_monitor_wait("", timeout);
  // Also needed after a timeout, when the check has not closed the job: the static record must not
  // stay attached to the monitor.
  interface_unplug(&ifpoller_record.job);
  ifpoller_record.check = nullptr;
  return rc;
}

// The return value 0 only says that the poll went well; closing the job is what ends the wait.
static int ifpoller_link_check(ifpoller* poller) {
  if (poller->netdev->link_rc == 0) interface_close(&poller->job, 0);
  return 0;
}

int net_interface_link_wait(net_device* netdev, uint64_t timeout, int always_wait) {
  int rc = net_interface_open(netdev);
  if (rc != 0) return rc;
  // Polling once first lets a link state that is already known show up in link_rc before the
  // decision to wait.
  net_device_poll(netdev);
  // With always_wait set, a link that is already up still goes through the monitor, where the
  // first check ends the wait.
  if (netdev->link_rc == 0 && !always_wait) return 0;
  printf("Waiting for link-up on %s", netdev->name);
  return ifpoller_wait(netdev, nullptr, timeout, ifpoller_link_check);
}

static int ifpoller_configure_check(ifpoller* poller) {
  net_device* netdev = poller->netdev;
  // This looks at the whole device, so a wait for one configurator also lasts until the others on
  // the device are finished.
  if (net_device_configuration_in_progress(netdev)) return 0;
  int rc;
  if (poller->configurator) {
    // A named configurator reports its own code. If the device has no configuration record for it,
    // the result is IFCONF_NONE_SUCCEEDED.
    net_device_configuration* config = net_device_configuration_of(netdev, poller->configurator);
    rc = config ? config->rc : IFCONF_NONE_SUCCEEDED;
  } else {
    // Without a named configurator the separate failure codes are not passed on; the result is
    // either 0 or the general error.
    rc = net_device_configuration_ok(netdev) ? 0 : IFCONF_NONE_SUCCEEDED;
  }
  interface_close(&poller->job, rc);
  return 0;
}

int net_interface_configure(net_device* netdev, const net_device_configurator* configurator,
                            uint64_t timeout) {
  // The link wait has its own limit, so the whole call can last LINK_WAIT_TIMEOUT ticks plus the
  // caller's timeout.
  int rc = net_interface_link_wait(netdev, LINK_WAIT_TIMEOUT, 0);
  if (rc != 0) return rc;
  if (configurator) {
    rc = net_device_configure(netdev, configurator);
    if (rc != 0) {
      printf("Could not configure %s via %s: %s\n", netdev->name, configurator->name,
             error_message_text(rc));
      return rc;
    }
  } else {
    rc = net_device_configure_all(netdev);
    if (rc != 0) {
      printf("Could not configure %s: %s\n", netdev->name, error_message_text(rc));
      return rc;
    }
  }
  printf("Configuring %s%s%s(%s %s)", configurator ? "[" : "",
         configurator ? configurator->name : "", configurator ? "] " : "", netdev->name,
         netdev->ll_protocol->ntoa(netdev->ll_addr));
  return ifpoller_wait(netdev, configurator, timeout, ifpoller_configure_check);
}

// ---- Routes and statistics ---------------------------------------------------

void ipv4_route_print(net_device* netdev) {
  list_for_each_entry(route, &ipv4_miniroutes, ipv4_miniroute, list) {
    if (route->netdev != netdev) continue;
    printf("%s: %s/", netdev->name, ipv4_address_to_text(route->address));
    // The netmask needs its own printf: ipv4_address_to_text returns one static buffer, and two
    // calls in one argument list would print the same text twice.
    printf("%s", ipv4_address_to_text(route->netmask));
    if (route->gateway) printf(" gw %s", ipv4_address_to_text(route->gateway));
    if (!net_device_is_open(netdev)) printf(" (inaccessible)");
    printf("\n");
  }
}

ROUTING_FAMILY(ipv4_routing_family, ZT_ROUTING_IPV4, ipv4_route_print);
ROUTING_FAMILY(ipv6_routing_family, ZT_ROUTING_IPV6, ipv6_route_print);

// Devices form the outer loop, so the routes of all families for one device are printed together.
void route_print_all() {
  list_for_each_entry(netdev, &net_devices, net_device, list)
    for_each_table_entry(family, routing_families) family->print(netdev);
}

// The entry points at the live counters, so ip_statistics_print shows their values at the time of
// the call.
IP_STATISTICS_FAMILY(ipv4_statistics_family, ZT_IPSTATS_IPV4, 4, &ipv4_stats);
IP_STATISTICS_FAMILY(ipv6_statistics_family, ZT_IPSTATS_IPV6, 6, &ipv6_stats);

void ip_statistics_print() {
  for_each_table_entry(family, ip_statistics_families) {
    const ip_statistics* s = family->stats;
    printf("IP version %d:\n", static_cast<int>(family->version));
    printf("  InReceives:%ld InMcastPkts:%ld InBcastPkts:%ld InOctets:%ld\n", s->in_receives,
           s->in_mcast_pkts, s->in_bcast_pkts, s->in_octets);
    printf("  InHdrErrors:%ld InAddrErrors:%ld InUnknownProtos:%ld InTruncatedPkts:%ld\n",
           s->in_hdr_errors, s->in_addr_errors, s->in_unknown_protos, s->in_truncated_pkts);
    printf("  ReasmReqds:%ld ReasmOKs:%ld ReasmFails:%ld\n", s->reasm_reqds, s->reasm_oks,
           s->reasm_fails);
    printf("  InDelivers:%ld OutRequests:%ld OutNoRoutes:%ld\n", s->in_delivers,
           s->out_requests, s->out_no_routes);
    printf("  OutTransmits:%ld OutMcastPkts:%ld OutBcastPkts:%ld OutOctets:%ld\n",
           s->out_transmits, s->out_mcast_pkts, s->out_bcast_pkts, s->out_octets);
  }
}

}  // namespace zuvo
