// "config" and "login": the settings editor and the login form.
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "shell/command.h"
#include "shell/options.h"
#include "shell/setting_options.h"
#include "ui/login_ui.h"
#include "ui/settings_ui.h"

namespace zuvo {

// Opens the two interactive settings screens from the command line. Both handlers have the same
// shape: parse the arguments, return at once on a parse error, then hand over to a screen and
// return its status as the command's own. The option records are empty because neither command has
// options; they only give the parser a record to work on.
struct config_options {};
static constinit const command_descriptor config_cmd =
    COMMAND_DESC_NO_OPTIONS(0, 1, "[<scope>]");

static int config_exec(int argc, char** argv) {
  config_options opts;
  int rc = command_options_parse(argc, argv, &config_cmd, &opts);
  if (rc) return rc;
  char root_name[] = "";
  settings_block* block;
  // The scope is optional, so optind may already equal argc here. The editor opens only once this
  // lookup has produced a block.
  rc = option_parse_settings_block(optind < argc ? argv[optind] : root_name, &block);
  if (rc) return rc;
  return settings_editor_run(block);
}

struct login_options {};
static constinit const command_descriptor login_cmd = COMMAND_DESC_NO_OPTIONS(0, 0, nullptr);

static int login_exec(int argc, char** argv) {
  login_options opts;
  int rc = command_options_parse(argc, argv, &login_cmd, &opts);
  if (rc) return rc;
  rc = login_form_run();
  if (rc) printf("Could not set credentials: %s\n", error_message_text(rc));
  return rc;
}

COMMAND(config_command, ZT_CMD_CONFIG, "config", config_exec);
COMMAND(login_command, ZT_CMD_LOGIN, "login", login_exec);

}  // namespace zuvo
