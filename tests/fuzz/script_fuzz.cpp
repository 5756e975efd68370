// Script images: the input, after a "#!zuvo" line, is registered as an
// image and executed. That reaches the line reader (continued lines, CR LF,
// a continuation at the very end), labels and "goto" (forwards, backwards,
// missing labels), and the commands each line runs. The commands are the
// system's own less those that wait for the user or the clock, and "goto"
// counts its jumps: past 16 in one run it fails, which ends the script, so
// a loop ends too. Inputs with more than 32 dots or 16 references are left
// out, and an expanded line may be at most 1 KiB longer than its text
// (fuzz_support.cpp), so a loop that doubles a value ends early. Images,
// menus, settings, the console and the stop request are put back after
// every run.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/image/image.h"
#include "shell/command.h"
#include "tests/fuzz/fuzz_support.h"
#include "ui/menu.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"

using namespace zuvo;

namespace {

// "${" openings in the input.
size_t references(const uint8_t* data, size_t size) {
  size_t n = 0;
  for (size_t i = 1; i < size; i++) n += data[i - 1] == '$' && data[i] == '{';
  return n;
}

int (*real_goto)(int argc, char** argv);
int jumps;

int counted_goto(int argc, char** argv) {
  if (++jumps > 16) return error(ZELOOP, MC_IMAGE, 2);
  return real_goto(argc, argv);
}

const command goto_counted = {"goto", counted_goto};

std::vector<const command*>& rows() {
  static auto* list = new std::vector<const command*>();
  return *list;
}

void select_commands() {
  for_each_table_entry(cmd, commands) {
    bool skip = false;
    for (const char* name : zuvo_fuzz::waiting_commands) skip = skip || strcmp(cmd->name, name) == 0;
    if (skip) continue;
    if (strcmp(cmd->name, "goto") == 0) {
      real_goto = cmd->exec;
      rows().push_back(&goto_counted);
    } else {
      rows().push_back(cmd);
    }
  }
  if (!real_goto) abort();
  commands_table.first = rows().data();
  commands_table.last = rows().data() + rows().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = [] {
    zuvo_test::fake_time_reset();
    select_commands();
    image_reset_for_test();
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
  std::string text = "#!zuvo\n";
  text.append(reinterpret_cast<const char*>(data), size);
  zuvo_fuzz::waiting_clock_start();
  jumps = 0;
  image* img = image_register_memory("fuzz.zuvo", text.data(), text.size());
  if (img) image_execute(img);
  shell_stop_check(SHELL_STOP_COMMAND_SEQUENCE);  // forget a stop request
  image_reset_for_test();
  menu_reset_for_test();  // menus the "menu" and "item" commands built
  zuvo_fuzz::waiting_clock_stop();
  zuvo_fuzz::settings_restore();
  zuvo_fuzz::expect_heap_blocks(baseline, "script");
  return 0;
}
