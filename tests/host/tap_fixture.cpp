/*
 * Runs peer programs on pipes, records what the stack hands to an application or a resolver's
 * caller, and moves the stack forward. The two receiving ends plug in through interface
 * descriptors, whose handlers copy data and status into plain fields for a test to inspect. Time
 * comes from one of two clocks: real_clock_start() selects the host's, while tap_step() advances
 * the virtual one by a tick per call and sleeps so that real peers can answer.
 */
#include "tests/host/tap_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/iobuf.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/xfer.h"
#include "net/netdevice.h"
#include "tests/host/host_timer.h"

extern char** environ;

using namespace zuvo;

namespace zuvo_test {

piped_child::piped_child(std::vector<std::string> args) {
  int inp[2], outp[2];
  if (pipe(inp) || pipe(outp)) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  // The child must not keep the write end of its own input, or it would not see end of file when
  // write_and_close() closes the parent's copy.
  posix_spawn_file_actions_addclose(&fa, inp[1]);
  posix_spawn_file_actions_addclose(&fa, outp[0]);
  std::vector<char*> argv;
  // These pointers reach into the strings of `args`, which is taken by value and outlives the
  // spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(inp[0]);
  close(outp[1]);
  in = inp[1];
  out = outp[0];
  fcntl(out, F_SETFL, O_NONBLOCK);
}

piped_child::~piped_child() {
  if (running()) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

// A status of -1 marks a child not yet reaped. waitpid() answers 0 while it runs, and the marker
// is then put back; once reaped, the stored status prevents a second wait on a pid the system may
// have reused.
bool piped_child::running() {
  if (pid < 0 || status != -1) return false;
  return waitpid(pid, &status, WNOHANG) == 0 ? (status = -1, true) : false;
}

// A child that could not be started keeps status -1, whose low seven bits are all set, so
// WIFEXITED is false and the answer is false.
bool piped_child::exited_ok() {
  return !running() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void piped_child::write_and_close(const bytes& data) {
  if (write(in, data.data(), data.size()) != static_cast<ssize_t>(data.size())) ADD_FAILURE();
  close(in);
  in = -1;
}

// The pipe is non-blocking, so the loop ends at end of file as well as when no output is ready.
void piped_child::drain(bytes* to) {
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(out, buf, sizeof(buf))) > 0) to->insert(to->end(), buf, buf + n);
}

namespace {

int app_deliver(xfer_app* a, io_buffer* iobuf, data_transfer_metadata*) {
  a->data.insert(a->data.end(), iobuf->data, iobuf->tail);
  io_buffer_free(iobuf);
  return 0;
}
void app_close(xfer_app* a, int rc) {
  a->closed_rc = rc;
  interface_shutdown(&a->xfer, rc);
}
const interface_operation app_ops[] = {INTF_OP(deliver, app_deliver), INTF_OP(close, app_close)};
const interface_descriptor app_desc = INTF_DESC(xfer_app, xfer, app_ops);

void requester_done(resolv_requester* r, socket_address* sa) { r->sa = *sa; }
void requester_close(resolv_requester* r, int rc) {
  r->rc = rc;
  interface_shutdown(&r->resolv, rc);
}
const interface_operation requester_ops[] = {INTF_OP(resolution_done, requester_done),
                                             INTF_OP(close, requester_close)};
const interface_descriptor requester_desc = INTF_DESC(resolv_requester, resolv, requester_ops);

uint64_t real_ticks() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  // Nanoseconds per tick is worked out first, which avoids multiplying the large clock value and
  // overflowing.
  return static_cast<uint64_t>(ns) / (1000000000 / TICKS_PER_SEC);
}
void real_udelay(uint64_t us) { usleep(static_cast<useconds_t>(us)); }

}  // namespace

xfer_app::xfer_app() {
  reference_init(&refcnt, reference_free_static);
  interface_init(&xfer, &app_desc, &refcnt);
}
// Shutting the interface down here keeps the stack from calling into an object that is gone.
xfer_app::~xfer_app() { interface_shutdown(&xfer, 0); }

resolv_requester::resolv_requester() {
  reference_init(&refcnt, reference_free_static);
  interface_init(&resolv, &requester_desc, &refcnt);
}
resolv_requester::~resolv_requester() { interface_shutdown(&resolv, 0); }

const timer_source real_clock = {"real", nullptr, real_ticks, real_udelay};

void real_clock_start() {
  fake_time_reset();
  // Selected after the reset, so that nothing the reset does to the current timer can replace it.
  timer_current = &real_clock;
  process_start_permanent();
}

void tap_step(int scheduler_steps) {
  net_poll();
  retry_timers_check();
  for (int i = 0; i < scheduler_steps; i++) scheduler_step();
  fake_time_advance_ticks(1);
  usleep(1000);
}

}  // namespace zuvo_test
