// Setting names and reference expansion, on the settings tree: each line of
// the input is "<name>=<value>" (stored, parsed by the name's type, creating
// blocks as the shell's "set" does), "?<name>" (fetched and formatted) or any
// other text (expanded); inputs with more than 32 dots are left out. The
// tree is put back after every run.
#include <algorithm>
#include <vector>

#include "core/malloc.h"
#include "core/settings/settings.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = [] {
    zuvo_fuzz::settings_snapshot();
    return zuvo_fuzz::heap_blocks();
  }();
  // Every block a name creates re-sorts its siblings by fetching through
  // their subtrees: past a few dozen, runs only get slower.
  if (std::count(data, data + size, '.') > 32) return 0;
  zuvo_fuzz::pieces lines{reinterpret_cast<const char*>(data), size};
  std::string line;
  for (int n = 0; n < 16 && lines.next(&line); n++) {
    line = line.c_str();  // up to a NUL
    settings_block* block;
    setting request;
    if (line[0] == '?') {
      std::vector<char> name(line.begin() + 1, line.end());
      name.push_back('\0');
      if (setting_name_parse(name.data(), settings_find_child, &block, &request) != 0) continue;
      char* value = nullptr;
      if (setting_fetch_formatted_alloc(block, &request, nullptr, nullptr, &value) >= 0)
        heap_free(value);
      std::vector<char> formatted(64);
      setting_name_format(block, &request, formatted.data(), formatted.size());
    } else if (size_t eq = line.find('='); eq != std::string::npos) {
      std::vector<char> name(line.begin(), line.begin() + eq);
      name.push_back('\0');
      if (setting_name_parse(name.data(), settings_find_or_create_child, &block, &request) != 0)
        continue;
      setting_store_parsed(block, &request, line.c_str() + eq + 1);
    } else {
      char* expanded = nullptr;
      if (settings_expand(line.c_str(), &expanded) == 0) heap_free(expanded);
    }
  }
  zuvo_fuzz::settings_restore();
  zuvo_fuzz::expect_heap_blocks(baseline, "setting_name");
  return 0;
}
