// "vcreate" and "vdestroy": VLAN devices on trunk devices.
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "net/vlan.h"
#include "shell/command.h"
#include "shell/net_options.h"
#include "shell/options.h"

namespace zuvo {

// Creates and destroys VLAN devices. Each command resolves its one interface name to a net_device
// and passes that to the VLAN layer; the name is the trunk for vcreate but the VLAN device itself
// for vdestroy.
struct vcreate_options {
  uint32_t tag;
  uint32_t priority;
};

// required_argument means that the option needs a value when given, not that the option must be
// given.
static const option_descriptor vcreate_opts[] = {
    OPTION_DESC("tag", 't', required_argument, vcreate_options, tag, option_parse_integer),
    OPTION_DESC("priority", 'p', required_argument, vcreate_options, priority,
                option_parse_integer),
};
static constinit const command_descriptor vcreate_cmd =
    COMMAND_DESC(vcreate_options, vcreate_opts, 1, 1, "<trunk interface>");

static int vcreate_exec(int argc, char** argv) {
  vcreate_options opts;
  int rc = command_options_parse(argc, argv, &vcreate_cmd, &opts);
  if (rc != 0) return rc;
  net_device* trunk;
  // trunk is uninitialised until this succeeds, so an unresolved name has to return before
  // vlan_create.
  rc = option_parse_net_device(argv[optind], &trunk);
  if (rc != 0) return rc;
  rc = vlan_create(trunk, opts.tag, opts.priority);
  if (rc != 0) printf("Could not create VLAN device: %s\n", error_message_text(rc));
  return rc;
}

struct vdestroy_options {};

static constinit const command_descriptor vdestroy_cmd =
    COMMAND_DESC_NO_OPTIONS(1, 1, "<VLAN interface>");

static int vdestroy_exec(int argc, char** argv) {
  vdestroy_options opts;
  int rc = command_options_parse(argc, argv, &vdestroy_cmd, &opts);
  if (rc != 0) return rc;
  net_device* netdev;
  rc = option_parse_net_device(argv[optind], &netdev);
  if (rc != 0) return rc;
  // After a successful destroy netdev must be treated as gone; the message below uses only rc.
  rc = vlan_destroy(netdev);
  if (rc != 0) printf("Could not destroy VLAN device: %s\n", error_message_text(rc));
  return rc;
}

COMMAND(vcreate_command, ZT_CMD_VCREATE, "vcreate", vcreate_exec);
COMMAND(vdestroy_command, ZT_CMD_VDESTROY, "vdestroy", vdestroy_exec);

}  // namespace zuvo
