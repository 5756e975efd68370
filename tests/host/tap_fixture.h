// Shared pieces of the tests against real peers over a tap interface: peer
// programs run as children, the application ends of TCP connections and
// name resolutions, and the stepping of the stack. Host test builds only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/interface.h"
#include "core/refcnt.h"
#include "core/timer.h"
#include "core/socket.h"
#include "tests/host/net_packets.h"

namespace zuvo_test {

// A child process with its standard input and output on pipes; killed if
// still running when it goes. `pid` is -1 when it could not be started.
struct piped_child {
  pid_t pid = -1;
  int in = -1, out = -1;
  int status = -1;

  explicit piped_child(std::vector<std::string> args);
  ~piped_child();
  bool running();
  bool exited_ok();
  // Writes all of `data` to its input (a test failure otherwise), then ends it.
  void write_and_close(const bytes& data);
  // Appends whatever output is ready, without waiting.
  void drain(bytes* to);
};

// The application end of a data transfer (a TCP connection): keeps what is
// delivered and the close's status (1 until closed).
struct xfer_app {
  zuvo::reference_count refcnt;
  zuvo::interface xfer;
  bytes data;
  int closed_rc = 1;
  xfer_app();
  ~xfer_app();
};

// The requester of a name resolution: keeps the address and the close's
// status (1 until closed).
struct resolv_requester {
  zuvo::reference_count refcnt;
  zuvo::interface resolv;
  zuvo::socket_address sa = {};
  int rc = 1;
  resolv_requester();
  ~resolv_requester();
};

// A timer source on the host's monotonic clock, for tests whose peers keep
// real time.
extern const zuvo::timer_source real_clock;
// Resets the virtual clock, selects real_clock and starts the permanent
// processes (network poll, retry timers), as those tests' set-up does.
void real_clock_start();

// One step of the stack on the virtual clock, about a millisecond of real
// and virtual time: network poll, retry timers, `scheduler_steps` scheduler
// steps, one tick.
void tap_step(int scheduler_steps);

// Calls `step` until done() or `seconds` of real time pass; done()'s last answer.
template <typename F>
bool run_steps_until(F done, int seconds, void (*step)()) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    step();
  }
  return done();
}

}  // namespace zuvo_test
