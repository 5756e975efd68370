// The shared body of the interface commands, and "ifopen", "ifclose",
// "ifstat", "ifconf" ("dhcp"), "iflinkwait" and "autoboot".
#include "shell/commands/ifcmd.h"

#include "net/ifmgmt.h"
#include "shell/autoboot.h"
#include "shell/command.h"
#include "shell/net_options.h"

namespace zuvo {

// The device to run after `netdev` in registration order. A payload may
// unregister its own device (the walk holds a reference, so the record is
// still there): the walk then goes on with the next device registered after it.
static net_device* interface_next(net_device* netdev) {
  // The removed entry's own links can no longer be followed, so the search goes by index: if 2 is
  // removed from 1, 2, 3, the first larger index is 3.
  if (list_unlinked(&netdev->list)) {
    list_for_each_entry(other, &net_devices, net_device, list)
      if (other->index > netdev->index) return other;
    return nullptr;
  }
  list_links* next = netdev->list.next;
  // The list is circular and its head is not a device, so arriving at the head means the walk is
  // over.
  return next == &net_devices ? nullptr : list_entry(next, net_device, list);
}

int interface_command_run(int argc, char** argv, const interface_command_descriptor* ifcmd) {
  // Room for whichever option record the descriptor names: 256 bytes, aligned for 64-bit members.
  // A larger record would not fit.
  alignas(uint64_t) uint8_t opts[UINT8_MAX + 1];
  int rc = command_options_parse(argc, argv, &ifcmd->cmd, opts);
  if (rc != 0) return rc;

  if (optind < argc) {
    rc = 0;
    for (int i = optind; i < argc; i++) {
      net_device* netdev;
      rc = option_parse_net_device(argv[i], &netdev);
      // The error stays in rc only until the next name is handled: "ifopen bad net0" returns
      // net0's status, while "ifopen net0 bad" returns the lookup error.
      if (rc != 0) continue;
      rc = ifcmd->payload(netdev, opts);
      if (rc == 0 && ifcmd->stop_on_first_success) return 0;
    }
    return rc;
  }

  // Stays the result only if no device is registered, since each payload run overwrites it.
  rc = IFCMD_ENODEV;
  net_device* netdev =
      list_empty(&net_devices) ? nullptr : list_entry(net_devices.next, net_device, list);
  while (netdev) {
    // The reference keeps the record valid if the payload unregisters the device. Every way out of
    // the loop body has to drop it.
    netdev_get(netdev);
    rc = ifcmd->payload(netdev, opts);
    if (rc == 0 && ifcmd->stop_on_first_success) {
      netdev_put(netdev);
      return 0;
    }
    // The successor is looked up after the payload, so changes the payload made to the list are
    // seen, and before the put, since the record may not outlive that.
    net_device* next = interface_next(netdev);
    netdev_put(netdev);
    netdev = next;
  }
  return rc;
}

// ---- "ifopen", "ifclose", "ifstat" -------------------------------------------

static int ifopen_payload(net_device* netdev, void*) { return net_interface_open(netdev); }

static int ifclose_payload(net_device* netdev, void*) {
  net_interface_close(netdev);
  // Closing yields no status to pass on, so the device counts as done.
  return 0;
}

static int ifstat_payload(net_device* netdev, void*) {
  net_interface_status(netdev);
  return 0;
}

// With a stop value of 0 the walk covers every device even after a success, and the command's
// status is that of the last one.
static constinit const interface_command_descriptor ifopen_cmd =
    IFCOMMAND_DESC_NO_OPTIONS(ifopen_payload, 0);
static constinit const interface_command_descriptor ifclose_cmd =
    IFCOMMAND_DESC_NO_OPTIONS(ifclose_payload, 0);
static constinit const interface_command_descriptor ifstat_cmd =
    IFCOMMAND_DESC_NO_OPTIONS(ifstat_payload, 0);

static int ifopen_exec(int argc, char** argv) { return interface_command_run(argc, argv, &ifopen_cmd); }
static int ifclose_exec(int argc, char** argv) { return interface_command_run(argc, argv, &ifclose_cmd); }
static int ifstat_exec(int argc, char** argv) { return interface_command_run(argc, argv, &ifstat_cmd); }

// ---- "ifconf" and "dhcp" -----------------------------------------------------

struct ifconf_options {
  uint64_t timeout;
  const net_device_configurator* configurator;
};

static int ifconf_payload(net_device* netdev, ifconf_options* opts) {
  int rc = net_interface_configure(netdev, opts->configurator, opts->timeout);
  // A device that could not be configured is closed, so that it does not stay open while the walk
  // tries the next one.
  if (rc != 0) net_device_close(netdev);
  return rc;
}

static constinit const option_descriptor ifconf_opts[] = {
    OPTION_DESC("configurator", 'c', required_argument, ifconf_options, configurator,
                option_parse_configurator),
    OPTION_DESC("timeout", 't', required_argument, ifconf_options, timeout, option_parse_timeout),
};
// The 1 ends the walk at the first device that is configured: if the first fails and the second
// succeeds, the third is not touched and the command returns 0.
static constinit const interface_command_descriptor ifconf_cmd =
    IFCOMMAND_DESC(ifconf_options, ifconf_opts, ifconf_payload, 1);

static int ifconf_exec(int argc, char** argv) { return interface_command_run(argc, argv, &ifconf_cmd); }

// ---- "iflinkwait" ------------------------------------------------------------

struct iflinkwait_options {
  uint64_t timeout;
};

static int iflinkwait_payload(net_device* netdev, iflinkwait_options* opts) {
  int rc = net_interface_link_wait(netdev, opts->timeout, 1);
  // As with ifconf, a device whose wait fails is closed before the walk moves on.
  if (rc != 0) net_device_close(netdev);
  return rc;
}

static constinit const option_descriptor iflinkwait_opts[] = {
    OPTION_DESC("timeout", 't', required_argument, iflinkwait_options, timeout,
                option_parse_timeout),
};
// Stops at the first device whose link wait succeeds. The timeout applies to each wait separately,
// so three devices without a link can take three timeouts.
static constinit const interface_command_descriptor iflinkwait_cmd =
    IFCOMMAND_DESC(iflinkwait_options, iflinkwait_opts, iflinkwait_payload, 1);

static int iflinkwait_exec(int argc, char** argv) {
  return interface_command_run(argc, argv, &iflinkwait_cmd);
}

// ---- "autoboot" --------------------------------------------------------------

// Network-boots each device in turn; unlike the boot sequence no device
// filter applies and a success does not end the walk.
static int autoboot_interface_payload(net_device* netdev, void*) {
  // The status matters only for the last device, as a later one replaces it.
  return netboot_interface(netdev);
}

static constinit const interface_command_descriptor autoboot_cmd =
    IFCOMMAND_DESC_NO_OPTIONS(autoboot_interface_payload, 0);

static int autoboot_exec(int argc, char** argv) {
  return interface_command_run(argc, argv, &autoboot_cmd);
}

// dhcp is a second name for ifconf: both run ifconf_exec and so share its options and its stop at
// the first success.
COMMAND(dhcp_command, ZT_CMD_DHCP, "dhcp", ifconf_exec);
COMMAND(ifopen_command, ZT_CMD_IFOPEN, "ifopen", ifopen_exec);
COMMAND(ifclose_command, ZT_CMD_IFCLOSE, "ifclose", ifclose_exec);
COMMAND(ifstat_command, ZT_CMD_IFSTAT, "ifstat", ifstat_exec);
COMMAND(ifconf_command, ZT_CMD_IFCONF, "ifconf", ifconf_exec);
COMMAND(iflinkwait_command, ZT_CMD_IFLINKWAIT, "iflinkwait", iflinkwait_exec);
COMMAND(autoboot_command, ZT_CMD_AUTOBOOT, "autoboot", autoboot_exec);

}  // namespace zuvo
