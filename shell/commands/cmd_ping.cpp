// "ping": echo requests to a host until Ctrl-C or the count is reached.
#include "core/errors.h"
#include "core/job.h"
#include "core/lib/stdio.h"
#include "net/pinger.h"
#include "shell/command.h"
#include "shell/options.h"

namespace zuvo {

// Runs a ping job in the foreground: the command line is laid over preset defaults, a pinger is
// created on job_monitor, and the command waits there until the job ends. Results are printed by
// ping_callback while the wait runs.
struct ping_options {
  uint32_t size;
  uint64_t timeout;
  uint32_t count;
  int32_t quiet;
};

static const option_descriptor ping_opts[] = {
    OPTION_DESC("size", 's', required_argument, ping_options, size, option_parse_integer),
    OPTION_DESC("timeout", 't', required_argument, ping_options, timeout, option_parse_timeout),
    OPTION_DESC("count", 'c', required_argument, ping_options, count, option_parse_integer),
    OPTION_DESC("quiet", 'q', no_argument, ping_options, quiet, option_parse_flag),
};
static constinit const command_descriptor ping_cmd =
    COMMAND_DESC(ping_options, ping_opts, 1, 1, "<host>");

static void ping_callback(const socket_address* src, unsigned int sequence, size_t len, int rc) {
  const char* from = src ? socket_address_to_text(src) : nullptr;
  printf("%zd bytes from %s: seq=%d", len, from ? from : "<none>", static_cast<int>(sequence));
  if (rc != 0) printf(": %s", error_message_text(rc));
  printf("\n");
}

static int ping_exec(int argc, char** argv) {
  // The defaults go in before parsing, so an option that is not given keeps its preset, such as
  // size 64.
  ping_options opts = {64, 1024, 0, 0};
  int rc = command_options_reparse(argc, argv, &ping_cmd, &opts);
  if (rc != 0) return rc;
  rc = pinger_create(&job_monitor, argv[optind], opts.timeout, opts.size, opts.count,
                     opts.quiet ? nullptr : ping_callback);
  if (rc != 0) {
    printf("Could not start ping: %s\n", error_message_text(rc));
    return rc;
  }
  rc = job_monitor_wait(nullptr, 0);
  // Quiet silences this line and the callback, but not a failure to start; rc is returned in
  // either case.
  if (rc != 0 && !opts.quiet) printf("Finished: %s\n", error_message_text(rc));
  return rc;
}

COMMAND(ping_command, ZT_CMD_PING, "ping", ping_exec);

}  // namespace zuvo
