// Host console driver: captures output for tests.
#include "tests/host/host_console.h"

#include "ui/console.h"

namespace {

std::string* captured() {
  static std::string text;
  return &text;
}
int resets = 0;

std::string* keys() {
  static std::string queued;
  return &queued;
}

int host_console_iskey() { return !keys()->empty(); }

int host_console_getchar() {
  if (keys()->empty()) return 0;
  int c = static_cast<unsigned char>(keys()->front());
  keys()->erase(0, 1);
  return c;
}

void host_console_put(int character) { captured()->push_back(static_cast<char>(character)); }

int host_console_configure(zuvo::console_configuration* config) {
  if (!config) resets++;
  return 0;
}

}  // namespace

namespace zuvo {
constinit console_driver host_console = {0, host_console_put, host_console_getchar,
                                         host_console_iskey,
                                         host_console_configure, CONSOLE_USAGE_ALL};
CONSOLE_DRIVER(host_console, ZT_CONSOLE_HOST);
}  // namespace zuvo

namespace zuvo_test {
const std::string& console_output() { return *captured(); }
void console_clear() { captured()->clear(); }
int console_resets() { return resets; }
void console_push_keys(const std::string& k) { keys()->append(k); }
void console_clear_keys() { keys()->clear(); }
}  // namespace zuvo_test
