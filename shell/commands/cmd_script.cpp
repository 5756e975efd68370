// Script-control commands: "echo", "exit", "isset", "iseq".
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "shell/command.h"
#include "shell/options.h"

namespace zuvo {

// Gives scripts output, tests and a way to stop. isset and iseq answer through their status, 0 for
// true and an error for false, while exit returns a chosen status and asks the shell to stop. The
// descriptors fix how many arguments each command takes, which is what lets the code index argv
// directly.
struct echo_options {
  int32_t no_newline;
};
static constinit const option_descriptor echo_opts[] = {
    OPTION_DESC("n", 'n', no_argument, echo_options, no_newline, option_parse_flag),
};
static constinit const command_descriptor echo_cmd = COMMAND_DESC(echo_options, echo_opts, 0, MAX_ARGUMENTS, "[...]");

static int echo_exec(int argc, char** argv) {
  echo_options opts;
  int rc = command_options_parse(argc, argv, &echo_cmd, &opts);
  if (rc) return rc;
  // No count is passed, so the list has to end with argv's null pointer. The joined text is owned
  // here and freed after printing.
  char* text = arguments_concatenate(argv + optind);
  if (!text) return error(ZENOMEM, MC_CORE, 2);
  printf("%s%s", text, opts.no_newline ? "" : "\n");
  heap_free(text);
  return 0;
}

struct no_options {};
static constinit const command_descriptor exit_cmd = COMMAND_DESC_NO_OPTIONS(0, 1, "[<status>]");

static int exit_exec(int argc, char** argv) {
  no_options opts;
  int rc = command_options_parse(argc, argv, &exit_cmd, &opts);
  if (rc) return rc;
  uint32_t status = 0;
  if (optind < argc) {
    // A malformed status returns before the stop request, so "exit abc" fails without asking the
    // shell to stop.
    rc = option_parse_integer(argv[optind], &status);
    if (rc) return rc;
  }
  shell_stop_request(SHELL_STOP_COMMAND_SEQUENCE);
  return static_cast<int>(status);
}

static constinit const command_descriptor isset_cmd = COMMAND_DESC_NO_OPTIONS(1, 1, "<value>");

static int isset_exec(int argc, char** argv) {
  no_options opts;
  int rc = command_options_parse(argc, argv, &isset_cmd, &opts);
  if (rc) return rc;
  // Exactly one argument must be present, but it may be empty, and an empty one is what counts as
  // not set.
  return argv[optind][0] ? 0 : error(ZENOENT, MC_CORE, 2);
}

static constinit const command_descriptor iseq_cmd =
    COMMAND_DESC_NO_OPTIONS(2, 2, "<value1> <value2>");

static int iseq_exec(int argc, char** argv) {
  no_options opts;
  int rc = command_options_parse(argc, argv, &iseq_cmd, &opts);
  if (rc) return rc;
  // The comparison is of text, not numbers: "1" and "01" differ.
  return strcmp(argv[optind], argv[optind + 1]) == 0 ? 0 : error(ZERANGE, MC_CORE, 2);
}

COMMAND(echo_command, ZT_CMD_ECHO, "echo", echo_exec);
COMMAND(exit_command, ZT_CMD_EXIT, "exit", exit_exec);
COMMAND(isset_command, ZT_CMD_ISSET, "isset", isset_exec);
COMMAND(iseq_command, ZT_CMD_ISEQ, "iseq", iseq_exec);

}  // namespace zuvo
