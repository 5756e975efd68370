// "ntp": corrects the clock from an NTP server.
#include "core/errors.h"
#include "core/job.h"
#include "core/lib/stdio.h"
#include "net/ntp.h"
#include "shell/command.h"
#include "shell/options.h"

namespace zuvo {

// Runs a clock-setting job in the foreground: it starts the job for the named server on
// job_monitor, then waits there, so a failure to start and a failure of the job itself share one
// message and return code.
struct ntp_options {};

static constinit const command_descriptor ntp_cmd = COMMAND_DESC_NO_OPTIONS(1, 1, "<server>");

static int ntp_exec(int argc, char** argv) {
  ntp_options opts;
  int rc = command_options_parse(argc, argv, &ntp_cmd, &opts);
  if (rc != 0) return rc;
  rc = ntp_start(&job_monitor, argv[optind]);
  if (rc == 0) rc = job_monitor_wait("", 0);
  if (rc != 0) printf("Could not get time and date: %s\n", error_message_text(rc));
  return rc;
}

COMMAND(ntp_command, ZT_CMD_NTP, "ntp", ntp_exec);

}  // namespace zuvo
