// Command options: the input's words (split at white space, as the
// command-line runner splits them) are the argument vector of a command
// that takes every kind of option, with at most the first byte's count of
// plain arguments (inputs up to 1 KiB, the first 32 words, 32 dots at
// most). Parsed twice, as commands that re-parse do.
#include <algorithm>
#include <vector>

#include "shell/command.h"
#include "shell/options.h"
#include "shell/setting_options.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

namespace {

struct every_option {
  char* string;
  uint32_t number;
  uint64_t timeout;
  int32_t flag;
  int32_t key;
  named_setting existing;
  named_setting created;
};

constinit const option_descriptor every_options[] = {
    OPTION_DESC("string", 's', required_argument, every_option, string, option_parse_string),
    OPTION_DESC("number", 'n', required_argument, every_option, number, option_parse_integer),
    OPTION_DESC("timeout", 't', required_argument, every_option, timeout, option_parse_timeout),
    OPTION_DESC("flag", 'f', no_argument, every_option, flag, option_parse_flag),
    OPTION_DESC("key", 'k', optional_argument, every_option, key, option_parse_key),
    OPTION_DESC("existing", 'e', required_argument, every_option, existing,
                option_parse_existing_setting),
    OPTION_DESC("create", 'c', required_argument, every_option, created,
                option_parse_autovivified_setting),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = [] {
    zuvo_fuzz::settings_snapshot();
    return zuvo_fuzz::heap_blocks();
  }();
  // Longer lines, more words or deeper setting names add nothing to the
  // parse but settings blocks, and every block registered re-sorts its
  // siblings by fetching through their subtrees: the run's time would grow
  // with the cube of their number.
  if (size < 1 || size > 1024) return 0;
  if (std::count(data, data + size, '.') > 32) return 0;
  const command_descriptor cmd =
      COMMAND_DESC(every_option, every_options, 0, static_cast<uint8_t>(data[0] % 8), "<x>");
  std::string text = "fuzz " + zuvo_fuzz::text_of(data + 1, size - 1);
  std::vector<char> line(text.begin(), text.end());
  line.push_back('\0');
  int argc = command_line_split(line.data(), nullptr);
  std::vector<char*> argv(static_cast<size_t>(argc) + 1, nullptr);
  command_line_split(line.data(), argv.data());
  if (argc > 32) {
    argc = 32;
    argv[32] = nullptr;
  }

  every_option opts;
  options_reset();
  if (command_options_parse(argc, argv.data(), &cmd, &opts) == 0) {
    if (optind > argc) abort();
    options_reset();
    command_options_reparse(argc, argv.data(), &cmd, &opts);
  }
  if (optind > argc) abort();
  zuvo_fuzz::settings_restore();
  zuvo_fuzz::expect_heap_blocks(baseline, "options");
  return 0;
}
