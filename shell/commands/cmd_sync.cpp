// "sync": waits until every pending operation has finished.
#include "core/errors.h"
#include "core/job.h"
#include "core/lib/stdio.h"
#include "shell/command.h"
#include "shell/options.h"

namespace zuvo {

// Passes an optional timeout to sync_wait and returns its status, with a message if the wait
// fails. The record is not preset here, so the parser has to supply the 0 that means no limit when
// --timeout is absent.
struct sync_options {
  uint64_t timeout;  // ticks, 0 = none
};
static constinit const option_descriptor sync_opts[] = {
    OPTION_DESC("timeout", 't', required_argument, sync_options, timeout, option_parse_timeout),
};
static constinit const command_descriptor sync_cmd =
    COMMAND_DESC(sync_options, sync_opts, 0, 0, nullptr);

static int sync_exec(int argc, char** argv) {
  sync_options opts;
  int rc = command_options_parse(argc, argv, &sync_cmd, &opts);
  if (rc) return rc;
  rc = sync_wait(opts.timeout);
  if (rc) printf("Operations did not complete: %s\n", error_message_text(rc));
  return rc;
}

COMMAND(sync_command, ZT_CMD_SYNC, "sync", sync_exec);

}  // namespace zuvo
