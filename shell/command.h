// Commands and the command-line runner.
#pragma once

#include "core/tables.h"

namespace zuvo {

struct command {
  const char* name;
  int (*exec)(int argc, char** argv);
};

ZT_DECLARE(const command, commands);

#define COMMAND(var, key, name_text, handler)                        \
  constinit const ::zuvo::command var = {name_text, handler};        \
  ZT_ENTRY(commands, key, var)

// Stop levels: abandon the rest of the line ("goto"), end the shell or script ("exit").
enum : int {
  SHELL_STOP_COMMAND = 1,
  SHELL_STOP_COMMAND_SEQUENCE = 2,
};

int command_line_run(const char* line);
int command_execute(const char* name, char** argv);
int command_line_split(char* text, char** argv);
void shell_stop_request(int level);
bool shell_stop_check(int level);
char* arguments_concatenate(char** argv);

// Positive form of the last non-zero command status (the "errno" setting).
uint32_t command_last_errno();
// Test support: no command status and no stop request.
void command_reset_for_test();

}  // namespace zuvo
