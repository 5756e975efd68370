// A process that runs a step of the test's once per scheduler round (moving
// virtual time, polling, pumping a fake wire), for tests whose jobs wait in
// the scheduler: queued while it lives, or from start() to stop().
#pragma once

#include <functional>

#include "core/process.h"
#include "core/refcnt.h"

namespace zuvo_test {

struct ticker {
  explicit ticker(std::function<void()> step, bool running = true);
  ~ticker();
  ticker(const ticker&) = delete;
  ticker& operator=(const ticker&) = delete;
  void start();
  void stop();

  std::function<void()> step;
  int steps = 0;  // rounds run so far

  // The process record (standard layout, as processes need).
  struct record {
    zuvo::reference_count refcnt;
    zuvo::process proc;
    ticker* owner;
  } rec;
};

}  // namespace zuvo_test
