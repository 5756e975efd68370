// The interactive shell and the "shell" and "help" commands.
#include "shell/shell.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "shell/command.h"
#include "shell/options.h"
#include "ui/readline.h"

namespace zuvo {

// Reads a line, runs it and frees it, over and over, until a stop request for the command sequence
// comes in. The status returned is that of the last line run, and the history lives as long as the
// loop.
static const char shell_prompt[] = "Zuvo> ";

int shell_loop() {
  readline_history history{};
  int rc = 0;
  do {
    char* line;
    // A failed read runs nothing and leaves rc alone, but the stop check still follows.
    if (readline_history_read(shell_prompt, nullptr, &history, 0, &line) == 0) {
      rc = command_line_run(line);
      heap_free(line);
    }
  } while (!shell_stop_check(SHELL_STOP_COMMAND_SEQUENCE));
  readline_history_free(&history);
  return rc;
}

static int help_exec(int, char**) {
  printf("\nAvailable commands:\n\n");
  size_t column = 0;
  for_each_table_entry(cmd, commands) {
    column += static_cast<size_t>(printf("  %s", cmd->name));
    // Names are padded to columns of 16: "  help" takes 6 and gets 10 blanks. Past 64 the row
    // ends, so no padding is written.
    if (column > 64) {
      printf("\n");
      column = 0;
    } else {
      while (column % 16) column += static_cast<size_t>(printf(" "));
    }
  }
  printf("\n\nType \"<command> --help\" for further information\n\n");
  return 0;
}

struct shell_options {};
static constinit const command_descriptor shell_cmd = COMMAND_DESC_NO_OPTIONS(0, 0, nullptr);

static int shell_exec(int argc, char** argv) {
  shell_options opts;
  int rc = command_options_parse(argc, argv, &shell_cmd, &opts);
  if (rc) return rc;
  return shell_loop();
}

COMMAND(shell_command, ZT_CMD_SHELL, "shell", shell_exec);
COMMAND(help_command, ZT_CMD_HELP, "help", help_exec);

}  // namespace zuvo
