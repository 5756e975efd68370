// "sleep" and "time".
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/timer.h"
#include "shell/command.h"
#include "shell/options.h"

namespace zuvo {

// Pauses for a number of seconds, or runs another command and prints how long it took. time
// returns that command's own status, so it can be put in front of a command without changing the
// result.
struct no_time_options {};

static constinit const command_descriptor sleep_cmd = COMMAND_DESC_NO_OPTIONS(1, 1, "<seconds>");

static int sleep_exec(int argc, char** argv) {
  no_time_options opts;
  int rc = command_options_parse(argc, argv, &sleep_cmd, &opts);
  if (rc) return rc;
  uint32_t seconds;
  rc = option_parse_integer(argv[optind], &seconds);
  if (rc) return rc;
  if (sleep_interruptible(seconds)) return error(ZECANCELED, MC_CORE, 2);
  return 0;
}

static constinit const command_descriptor time_cmd =
    COMMAND_DESC_NO_OPTIONS(1, MAX_ARGUMENTS, "<command>");

static int time_exec(int argc, char** argv) {
  no_time_options opts;
  int rc = command_options_parse(argc, argv, &time_cmd, &opts);
  if (rc) return rc;
  uint64_t start = current_ticks();
  // The rest of argv becomes the command's own: in "time sleep 2" sleep sees itself as argv[0].
  // That command may parse options and move the shared optind, so optind must not be used after
  // this call.
  rc = command_execute(argv[optind], argv + optind);
  // Multiplying before dividing keeps the tenths: two and a half seconds of ticks give 25, printed
  // as "2.5s". Smaller fractions are cut off, not rounded.
  uint64_t tenths = (current_ticks() - start) * 10 / TICKS_PER_SEC;
  printf("%s: %ld.%lds\n", argv[0], static_cast<int64_t>(tenths / 10), static_cast<int64_t>(tenths % 10));
  return rc;
}

COMMAND(sleep_command, ZT_CMD_SLEEP, "sleep", sleep_exec);
COMMAND(time_command, ZT_CMD_TIME, "time", time_exec);

}  // namespace zuvo
