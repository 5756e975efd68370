// Fakes for the storage layers.
#include "tests/host/fake_storage.h"

#include <algorithm>
#include <cstring>

#include "core/process.h"
#include "core/xfer.h"

using namespace zuvo;

namespace zuvo_test {

// Plays the outer ends of a storage stack: block users that count the events they receive, and a
// SCSI target that answers later than it is asked. A command enters through target_command, is
// recorded in seen and written, and waits as a task in pending. respond() takes tasks in arrival
// order, runs script on each, fills data_in, sends the response and closes the task's interface.
// pump() alternates this with scheduler steps, so replies arrive outside the call that issued the
// command.
static void request_close(fake_request* r, int rc) {
  r->closes++;
  r->status = rc;
  interface_restart(&r->data, rc);
}
static void request_capacity(fake_request* r, block_device_capacity* capacity) {
  r->reports++;
  r->capacity = *capacity;
}
static constinit const interface_operation request_ops[] = {
    INTF_OP(close, request_close), INTF_OP(capacity_report, request_capacity)};
static constinit const interface_descriptor request_desc =
    INTF_DESC(fake_request, data, request_ops);

fake_request::fake_request() {
  reference_init(&refcnt, reference_free_static);
  interface_init(&data, &request_desc, &refcnt);
}
fake_request::~fake_request() { interface_unplug(&data); }

static void user_window_changed(fake_block_user* u) { u->window_changes++; }
static void user_close(fake_block_user* u, int rc) {
  u->closes++;
  u->status = rc;
  interface_restart(&u->block, rc);
}
static constinit const interface_operation user_ops[] = {
    INTF_OP(window_changed, user_window_changed), INTF_OP(close, user_close)};
static constinit const interface_descriptor user_desc =
    INTF_DESC(fake_block_user, block, user_ops);

fake_block_user::fake_block_user() {
  reference_init(&refcnt, reference_free_static);
  interface_init(&block, &user_desc, &refcnt);
}
fake_block_user::~fake_block_user() { interface_shutdown(&block, 0); }

// The command is a plain struct copy, so its data_in pointer still names the issuer's buffer,
// which must stay valid until respond() has filled it. refcnt must stay the first member, because
// task_free casts its address back to the task.
struct fake_scsi_target::task {
  reference_count refcnt;
  interface intf;
  scsi_cmd command;
};

static void task_free(reference_count* refcnt) {
  delete reinterpret_cast<fake_scsi_target::task*>(refcnt);
}

static void task_close(fake_scsi_target::task* t, int rc) { interface_restart(&t->intf, rc); }
static constinit const interface_operation task_ops[] = {INTF_OP(close, task_close)};
static constinit const interface_descriptor task_desc =
    INTF_DESC(fake_scsi_target::task, intf, task_ops);

static size_t target_window(fake_scsi_port* p) { return p->target->window; }
// Returns the command's index in seen as its tag: 0 for the first, 2 for the third. A negative
// issue_rc returns before anything is recorded, so seen and written keep matching indexes.
static int target_command(fake_scsi_port* p, interface* data, scsi_cmd* command) {
  fake_scsi_target* t = p->target;
  if (t->issue_rc < 0) return t->issue_rc;
  t->seen.push_back(*command);
  t->written.emplace_back(static_cast<uint8_t*>(command->data_out),
                          static_cast<uint8_t*>(command->data_out) + command->data_out_len);
  auto* task = new fake_scsi_target::task{};
  reference_init(&task->refcnt, task_free);
  interface_init(&task->intf, &task_desc, &task->refcnt);
  task->command = *command;
  interface_plug_both(&task->intf, data);
  reference_get(&task->refcnt);  // the pending queue's
  t->pending.push_back(task);
  // Drops the reference made by reference_init; the queue's own remains until respond() or the
  // destructor puts it.
  reference_put(&task->refcnt);
  return static_cast<int>(t->seen.size() - 1);
}
static void target_close(fake_scsi_port* p, int rc) { interface_restart(&p->scsi, rc); }

static constinit const interface_operation target_ops[] = {
    INTF_OP(window, target_window), INTF_OP(scsi_command, target_command),
    INTF_OP(close, target_close)};
static constinit const interface_descriptor target_desc =
    INTF_DESC(fake_scsi_port, scsi, target_ops);

fake_scsi_target::fake_scsi_target() {
  reference_init(&port.refcnt, reference_free_static);
  interface_init(&port.scsi, &target_desc, &port.refcnt);
  port.target = this;
  script = [](const scsi_cmd&) { return scsi_reply{}; };
}

fake_scsi_target::~fake_scsi_target() {
  // Commands still unanswered are closed with status 0 and their queue references dropped before
  // the port itself shuts down.
  for (task* t : pending) {
    interface_shutdown(&t->intf, 0);
    reference_put(&t->refcnt);
  }
  pending.clear();
  interface_shutdown(&port.scsi, 0);
}

int fake_scsi_target::respond() {
  int answered = 0;
  // The queue is tested again after each answer, so a command issued while a response is handled
  // is answered and counted in this same call.
  while (!pending.empty()) {
    task* t = pending.front();
    pending.pop_front();
    scsi_reply reply = script(t->command);
    if (!reply.no_response) {
      // With 512 scripted bytes and a 36-byte buffer, 36 are copied. The cut does not set overrun;
      // a script that wants one reported gives it itself.
      size_t n = std::min(reply.data.size(), t->command.data_in_len);
      if (n) memcpy(t->command.data_in, reply.data.data(), n);
      scsi_rsp response = {};
      response.status = reply.status;
      response.overrun = reply.overrun;
      scsi_parse_sense(reply.sense.data(), reply.sense.size(), &response.sense);
      scsi_response(&t->intf, &response);
    }
    interface_shutdown(&t->intf, reply.close_status);
    reference_put(&t->refcnt);
    answered++;
  }
  return answered;
}

void fake_scsi_target::pump(int rounds) {
  for (int i = 0; i < rounds; i++) {
    scheduler_step();
    respond();
  }
}

}  // namespace zuvo_test
