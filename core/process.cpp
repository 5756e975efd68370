// Processes and the scheduler.
#include "core/process.h"

namespace zuvo {

// Runs queued processes round-robin, one per scheduler_step, taking from the front and adding at
// the back. A process added through process_add holds a reference on its counter until
// process_remove drops it.
static constinit list_links run_queue = LIST_HEAD_INIT(run_queue);

ZT_DEFINE(permanent_processes);

void* process_object(process* proc) {
  return reinterpret_cast<char*>(proc) - proc->desc->offset;
}

bool process_running(const process* proc) { return !list_unlinked(&proc->list); }

void process_add(process* proc) {
  if (process_running(proc)) return;
  reference_get(proc->refcnt);
  list_insert_before(&proc->list, &run_queue);
}

void process_remove(process* proc) {
  if (!process_running(proc)) return;
  list_del(&proc->list);
  reference_put(proc->refcnt);
}

void scheduler_step() {
  if (list_empty(&run_queue)) return;
  process* proc = list_entry(run_queue.next, process, list);
  reference_count* refcnt = proc->refcnt;
  // process_remove below drops the queue's reference, which could be the last one while the step
  // still needs the object.
  reference_get(refcnt);  // held for the whole step
  if (proc->desc->permanent) {
    list_del(&proc->list);
    list_insert_before(&proc->list, &run_queue);
  } else {
    // Dequeued before its step runs, so the step can call process_add to run again.
    process_remove(proc);
  }
  proc->desc->step(process_object(proc));
  reference_put(refcnt);
}

void process_start_permanent() {
  for_each_table_entry(proc, permanent_processes) process_add(proc);
}

void process_reset_for_test() {
  while (!list_empty(&run_queue)) list_del(run_queue.next);
}

}  // namespace zuvo

#include "core/init.h"
namespace zuvo {
INIT_FUNCTION(init_processes, ZT_INIT_PROCESSES, process_start_permanent);
}  // namespace zuvo
