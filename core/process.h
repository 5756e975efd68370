// Cooperative processes on one run queue, stepped by whoever waits.
#pragma once

#include "core/list.h"
#include "core/refcnt.h"
#include "core/tables.h"

namespace zuvo {

struct process;

struct process_descriptor {
  const char* name;
  uint64_t offset;            // of the process record inside its owner
  void (*step)(void* object);
  uint32_t permanent;         // 1 = stays queued
};

struct process {
  list_links list;
  const process_descriptor* desc;
  reference_count* refcnt;
};

template <auto H>
struct process_thunk;
template <typename O, void (*H)(O*)>
struct process_thunk<H> {
  static void call(void* object) { H(static_cast<O*>(object)); }
};

#define PROC_DESC(type, member, step_fn) \
  ::zuvo::process_descriptor{#step_fn, offsetof(type, member), &::zuvo::process_thunk<&step_fn>::call, 0}
#define PROC_DESC_PERMANENT(type, member, step_fn) \
  ::zuvo::process_descriptor{#step_fn, offsetof(type, member), &::zuvo::process_thunk<&step_fn>::call, 1}
// Descriptor of an ownerless process whose step takes no object.
#define PROC_DESC_STATIC_PERMANENT(step_fn) \
  ::zuvo::process_descriptor{#step_fn, 0, [](void*) { step_fn(); }, 1}

inline void process_init_stopped(process* proc, const process_descriptor* desc,
                                 reference_count* refcnt) {
  list_init(&proc->list);
  proc->desc = desc;
  proc->refcnt = refcnt;
}

void* process_object(process* proc);
bool process_running(const process* proc);
void process_add(process* proc);
void process_remove(process* proc);
void scheduler_step();
void process_start_permanent();

// Permanent processes started at initialisation.
ZT_DECLARE(process, permanent_processes);

// Declares a static permanent process record and its table row.
#define PERMANENT_PROCESS(var, key, step_fn)                                              \
  static constinit const ::zuvo::process_descriptor var##_desc =                          \
      PROC_DESC_STATIC_PERMANENT(step_fn);                                                \
  constinit ::zuvo::process var = {{&var.list, &var.list}, &var##_desc, nullptr};         \
  ZT_ENTRY(permanent_processes, key, var)

// Test support: empties the run queue without running anything.
void process_reset_for_test();

}  // namespace zuvo
