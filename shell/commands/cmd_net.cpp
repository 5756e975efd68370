// Network state and boot-server commands: "pxebs", "ipstat", "route", "nstat".
#include "core/errors.h"
#include "core/job.h"
#include "core/lib/stdio.h"
#include "net/dhcp.h"
#include "net/ifmgmt.h"
#include "net/neighbour.h"
#include "net/protocol.h"
#include "shell/command.h"
#include "shell/commands/ifcmd.h"
#include "shell/net_options.h"
#include "shell/options.h"

namespace zuvo {

// Reports network state and runs boot server discovery for one interface. The reporting handlers
// share an argument-free descriptor; two of them hand over to a print function of the network
// code, and the third walks the neighbour list itself. Discovery is the only one that waits: it
// starts a job on the shared job monitor and blocks until that ends. The empty record serves every
// parser call because none of these commands has options.
struct no_net_options {};

// ---- "pxebs" -----------------------------------------------------------------

static constinit const command_descriptor pxebs_cmd =
    COMMAND_DESC_NO_OPTIONS(2, 2, "<interface> <server type>");

// Checks both arguments before any network activity, then starts the discovery and waits for its
// result, which becomes the command's status.
static int pxebs_exec(int argc, char** argv) {
  no_net_options opts;
  int rc = command_options_parse(argc, argv, &pxebs_cmd, &opts);
  if (rc != 0) return rc;
  net_device* netdev;
  rc = option_parse_net_device(argv[optind], &netdev);
  if (rc != 0) return rc;
  uint32_t type;
  rc = option_parse_integer(argv[optind + 1], &type);
  if (rc != 0) return rc;
  // Server types are 16 bits on the wire: a larger number would silently
  // ask for a different type.
  if (type > 0xffff) {
    // For example, 65537 would become 1 in the 16-bit cast below, so it is refused here with
    // ERANGE.
    rc = error(ZERANGE, MC_OTHER, IFCMD_MODULE);
    printf("Could not discover boot server on %s: %s\n", netdev->name, error_message_text(rc));
    return rc;
  }

  printf("PXEBS (%s type %d)", netdev->name, static_cast<int>(type));
  rc = pxe_boot_server_discovery_start(&job_monitor, netdev, static_cast<uint16_t>(type));
  // The wait happens only if the start succeeded, since otherwise there is no job to wait for.
  // Either failure ends in the same message below.
  if (rc == 0) rc = job_monitor_wait("", 0);
  if (rc != 0)
    printf("Could not discover boot server on %s: %s\n", netdev->name, error_message_text(rc));
  return rc;
}

// ---- "ipstat", "route" -------------------------------------------------------

static constinit const command_descriptor no_arguments_cmd = COMMAND_DESC_NO_OPTIONS(0, 0, nullptr);

static int ipstat_exec(int argc, char** argv) {
  no_net_options opts;
  int rc = command_options_parse(argc, argv, &no_arguments_cmd, &opts);
  if (rc != 0) return rc;
  ip_statistics_print();
  return 0;
}

static int route_exec(int argc, char** argv) {
  no_net_options opts;
  int rc = command_options_parse(argc, argv, &no_arguments_cmd, &opts);
  if (rc != 0) return rc;
  route_print_all();
  return 0;
}

// ---- "nstat" -----------------------------------------------------------------

static int nstat_exec(int argc, char** argv) {
  no_net_options opts;
  int rc = command_options_parse(argc, argv, &no_arguments_cmd, &opts);
  if (rc != 0) return rc;
  // Each neighbour gives one line: the device, the network protocol and address, then the
  // link-layer protocol and address.
  list_for_each_entry(n, &neighbours, neighbour, list) {
    const net_protocol* net = n->net_protocol;
    const link_layer_protocol* ll = n->netdev->ll_protocol;
    // Discovery runs while the entry's timer does; until then there is no
    // link-layer address.
    bool pending = retry_timer_running(&n->timer);
    printf("%s %s %s ", n->netdev->name, net->name, net->ntoa(n->net_dest));
    // The stored link-layer address is formatted only once discovery is over; a pending entry
    // shows a marker instead.
    printf("is %s %s", ll->name, pending ? "(incomplete)" : ll->ntoa(n->ll_dest));
    // The discovery method is named only while it is at work, and only if the entry has one.
    if (pending && n->discovery) printf(" (%s)", n->discovery->name);
    printf("\n");
  }
  return 0;
}

COMMAND(pxebs_command, ZT_CMD_PXEBS, "pxebs", pxebs_exec);
COMMAND(ipstat_command, ZT_CMD_IPSTAT, "ipstat", ipstat_exec);
COMMAND(nstat_command, ZT_CMD_NSTAT, "nstat", nstat_exec);
COMMAND(route_command, ZT_CMD_ROUTE, "route", route_exec);

}  // namespace zuvo
