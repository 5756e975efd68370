// A noise source for host tests: by default a well-mixed byte stream;
// tests may install their own sample routine and inject failures.
#pragma once

#include <cstdint>
#include <functional>

namespace zuvo_test {

struct fake_entropy_source {
  std::function<uint8_t(uint64_t index)> sample;  // null: the default stream
  int enable_result = 0;
  int sample_result = 0;  // returned by every sample call while non-zero
  uint64_t samples = 0;   // samples handed out (successful calls)
  int enables = 0;
  int disables = 0;
  bool enabled = false;
};

// The one source the host platform layer reads; reset() restores defaults.
fake_entropy_source& fake_entropy();
void fake_entropy_reset();

// The fake source at its defaults and the entropy core's health tests
// fresh, both when made and when it goes: for fixtures that break either.
struct fresh_entropy {
  fresh_entropy();
  ~fresh_entropy();
};

}  // namespace zuvo_test
