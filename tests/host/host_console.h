// Captured console for tests: everything printed lands in a buffer, and keys
// queued by a test are read back as console input.
#pragma once

#include <cstdint>
#include <string>

#include "core/console.h"

namespace zuvo_test {

// Text printed since the last clear, without the "\r" sent before each "\n".
const std::string& console_output();
// The same with every character as printed.
const std::string& console_raw_output();
void console_clear();
// Keeps printed text (the default) or, off, drops it as it is printed: for
// runs that never read it back.
void console_capture(bool on);
// Number of console resets seen.
int console_resets();
// Configurations applied (not counting resets), the last one, and the status
// the console gives for the next ones (0 accepts).
int console_configurations();
const zuvo::console_configuration& console_last_configuration();
void console_configure_result(int rc);
// Queues keys for the console's input; they are read in order.
void console_push_keys(const std::string& keys);
// Discards queued keys.
void console_clear_keys();

// Queues input characters, readable at once or from a given fake tick on.
void console_queue_keys(const std::string& keys, uint64_t at_tick = 0);
void console_queue_key(int character, uint64_t at_tick = 0);
// Drops queued input; returns how many characters were still queued.
size_t console_input_clear();
size_t console_input_pending();
// Older names: queue keys readable at once, drop queued keys.
void console_push_keys(const std::string& keys);
void console_clear_keys();

}  // namespace zuvo_test
