// Host console driver: captures output and plays back queued input.
#include "tests/host/host_console.h"

#include <deque>
#include <utility>

#include "tests/host/host_timer.h"
#include "core/console.h"

namespace {

// Keeps console output and input in memory. Printed characters arrive through the driver's put
// function and are stored twice, raw and without carriage returns, for tests to read back. Input
// waits in one queue whose entries carry a tick that is compared with the virtual clock. The state
// is shared by the whole program, so it carries over between tests until cleared.
struct host_console_state {
  std::string text;
  std::string raw;
  std::deque<std::pair<int, uint64_t>> input;  // character, first tick it is readable
};

// Built on first use, so a character printed during static initialization already finds
// constructed strings.
host_console_state* state() {
  static host_console_state s;
  return &s;
}
bool capture = true;
int resets = 0;
int configure_rc = 0;
int configurations = 0;
zuvo::console_configuration last_configuration{};

void host_console_put(int character) {
  if (!capture) return;
  state()->raw.push_back(static_cast<char>(character));
  if (character != '\r') state()->text.push_back(static_cast<char>(character));
}

int host_console_iskey() {
  auto& input = state()->input;
  // Only the front key counts: one queued for tick 50 holds back a later one queued for tick 0.
  return !input.empty() && input.front().second <= zuvo_test::fake_ticks();
}

int host_console_getchar() {
  auto& input = state()->input;
  if (input.empty()) return 0;
  // The key's tick is not checked here; that is left to host_console_iskey.
  int character = input.front().first;
  input.pop_front();
  return character;
}

int host_console_configure(zuvo::console_configuration* config) {
  if (!config) {
    resets++;
    return 0;
  }
  configurations++;
  // Recorded even when configure_rc then refuses it.
  last_configuration = *config;
  return configure_rc;
}

}  // namespace

namespace zuvo {
constinit console_driver host_console = {0, host_console_put, host_console_getchar,
                                         host_console_iskey, host_console_configure,
                                         CONSOLE_USAGE_ALL};
CONSOLE_DRIVER(host_console, ZT_CONSOLE_HOST);
}  // namespace zuvo

namespace zuvo_test {
const std::string& console_output() { return state()->text; }
const std::string& console_raw_output() { return state()->raw; }
void console_clear() {
  state()->text.clear();
  state()->raw.clear();
}
void console_capture(bool on) { capture = on; }
int console_resets() { return resets; }
int console_configurations() { return configurations; }
const zuvo::console_configuration& console_last_configuration() { return last_configuration; }
void console_configure_result(int rc) { configure_rc = rc; }

void console_queue_keys(const std::string& keys, uint64_t at_tick) {
  // The cast keeps bytes above 0x7f positive, so 0xff is queued as 255 and not as -1.
  for (char c : keys) console_queue_key(static_cast<unsigned char>(c), at_tick);
}
void console_queue_key(int character, uint64_t at_tick) {
  state()->input.emplace_back(character, at_tick);
}
size_t console_input_clear() {
  size_t pending = state()->input.size();
  state()->input.clear();
  return pending;
}
size_t console_input_pending() { return state()->input.size(); }
void console_push_keys(const std::string& keys) { console_queue_keys(keys); }
void console_clear_keys() { console_input_clear(); }
}  // namespace zuvo_test
