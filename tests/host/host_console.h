// Captured console for host tests: everything printed lands in a buffer.
#pragma once

#include <string>

namespace zuvo_test {

// Text printed since the last clear.
const std::string& console_output();
void console_clear();
// Number of console resets seen.
int console_resets();
// Queues keys for the console's input; they are read in order.
void console_push_keys(const std::string& keys);
// Discards queued keys.
void console_clear_keys();

}  // namespace zuvo_test
