// The command-line runner: each line of the input is run as a command line
// (splitting, "&&" "||" ";" chains, comments, "${...}" expansion) with the
// system's commands, less those that wait for the user or the clock
// (zuvo_fuzz::waiting_commands), while the clock moves as the firmware
// waits; inputs with more than 32 dots or 16
// references are left out. The settings tree, menus, images, the console
// and the stop request are put back after every run.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/image/image.h"
#include "shell/command.h"
#include "tests/fuzz/fuzz_support.h"
#include "ui/menu.h"

using namespace zuvo;

namespace {

// "${" openings in the input.
size_t references(const uint8_t* data, size_t size) {
  size_t n = 0;
  for (size_t i = 1; i < size; i++) n += data[i - 1] == '$' && data[i] == '{';
  return n;
}

std::vector<const command*>& safe_commands() {
  static auto* rows = new std::vector<const command*>();
  return *rows;
}

void select_commands() {
  for_each_table_entry(cmd, commands) {
    bool skip = false;
    for (const char* name : zuvo_fuzz::waiting_commands) skip = skip || strcmp(cmd->name, name) == 0;
    if (!skip) safe_commands().push_back(cmd);
  }
  commands_table.first = safe_commands().data();
  commands_table.last = safe_commands().data() + safe_commands().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = [] {
    select_commands();
    zuvo_fuzz::settings_snapshot();
    return zuvo_fuzz::heap_blocks();
  }();
  zuvo_fuzz::run_begin();
  // Every settings block a setting name creates re-sorts its siblings by
  // fetching through their subtrees, and every reference expanded copies
  // and rescans the whole text (so values that repeat their own references
  // grow and slow down geometrically): past a few dozen of either, runs
  // only get slower.
  if (size > 4096 || std::count(data, data + size, '.') > 32 || references(data, size) > 16)
    return 0;
  zuvo_fuzz::waiting_clock_start();
  zuvo_fuzz::pieces lines{reinterpret_cast<const char*>(data), size};
  std::string line;
  for (int n = 0; n < 8 && lines.next(&line); n++) {
    command_line_run(line.c_str());
    if (shell_stop_check(SHELL_STOP_COMMAND_SEQUENCE)) break;
  }
  shell_stop_check(SHELL_STOP_COMMAND_SEQUENCE);  // forget a stop request
  menu_reset_for_test();  // menus the "menu" and "item" commands built
  image_reset_for_test();  // images a command registered
  zuvo_fuzz::waiting_clock_stop();
  zuvo_fuzz::settings_restore();
  zuvo_fuzz::expect_heap_blocks(baseline, "exec");
  return 0;
}
