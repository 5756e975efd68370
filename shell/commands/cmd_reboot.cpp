// "poweroff" and "reboot".
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/reboot.h"
#include "shell/command.h"
#include "shell/options.h"

namespace zuvo {

// Powers the machine off or restarts it. Each command parses its arguments against a descriptor
// that allows no positional ones, and a parse error returns before the machine is touched.
struct poweroff_options {};
static constinit const command_descriptor poweroff_cmd = COMMAND_DESC_NO_OPTIONS(0, 0, nullptr);

static int poweroff_exec(int argc, char** argv) {
  poweroff_options opts;
  int rc = command_options_parse(argc, argv, &poweroff_cmd, &opts);
  if (rc) return rc;
  rc = poweroff();
  // Reaching this line means poweroff() came back and the machine is still running, so the failure
  // is printed without testing rc.
  printf("Could not power off: %s\n", error_message_text(rc));
  return rc;
}

struct reboot_options {
  int32_t warm;
};
static constinit const option_descriptor reboot_opts[] = {
    OPTION_DESC("warm", 'w', no_argument, reboot_options, warm, option_parse_flag),
};
static constinit const command_descriptor reboot_cmd =
    COMMAND_DESC(reboot_options, reboot_opts, 0, 0, nullptr);

static int reboot_exec(int argc, char** argv) {
  reboot_options opts;
  int rc = command_options_parse(argc, argv, &reboot_cmd, &opts);
  if (rc) return rc;
  // The flag is nonzero only if --warm was given; the return below matters only if this call comes
  // back.
  reboot(opts.warm);
  return 0;
}

COMMAND(poweroff_command, ZT_CMD_POWEROFF, "poweroff", poweroff_exec);
COMMAND(reboot_command, ZT_CMD_REBOOT, "reboot", reboot_exec);

}  // namespace zuvo
