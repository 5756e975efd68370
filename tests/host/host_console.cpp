// Host console driver: captures output for tests.
#include "tests/host/host_console.h"

#include "ui/console.h"

namespace {

std::string* captured() {
  static std::string text;
  return &text;
}
int resets = 0;

void host_console_put(int character) { captured()->push_back(static_cast<char>(character)); }

int host_console_configure(zuvo::console_configuration* config) {
  if (!config) resets++;
  return 0;
}

}  // namespace

namespace zuvo {
constinit console_driver host_console = {0, host_console_put, nullptr, nullptr,
                                         host_console_configure, CONSOLE_USAGE_ALL};
CONSOLE_DRIVER(host_console, ZT_CONSOLE_HOST);
}  // namespace zuvo

namespace zuvo_test {
const std::string& console_output() { return *captured(); }
void console_clear() { captured()->clear(); }
int console_resets() { return resets; }
}  // namespace zuvo_test
