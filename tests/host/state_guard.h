// Program-wide state that tests change by ordinary use of the system, put
// back when a guard goes: the settings tree (every block registered below
// the root, every value stored in the root, and what the system applied
// from them, such as the name servers) and the last command's status and
// stop request. A fixture that stores settings without naming a block,
// registers blocks it does not take out itself, or runs commands, holds one.
#pragma once

#include <gtest/gtest.h>

namespace zuvo_test {

class root_state_guard {
 public:
  root_state_guard() = default;
  ~root_state_guard();
  root_state_guard(const root_state_guard&) = delete;
  root_state_guard& operator=(const root_state_guard&) = delete;
};

// Leaves the system's random-bit generator uninstantiated, as at start,
// when it goes: for fixtures that instantiate it.
class system_rbg_guard {
 public:
  system_rbg_guard() = default;
  ~system_rbg_guard();
  system_rbg_guard(const system_rbg_guard&) = delete;
  system_rbg_guard& operator=(const system_rbg_guard&) = delete;
};

// A fixture whose only restoration is the root state guard's.
class root_state_test : public ::testing::Test {
  root_state_guard restore_;
};

}  // namespace zuvo_test
