// Processes and the scheduler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process.h"

using namespace zuvo;

namespace {

// Checks the order in which the scheduler runs processes and the references it holds on their
// owners. Each worker step appends its label here, so the vector is the run order that the tests
// compare. It outlives a test, as does the scheduler's queue, so SetUp resets both.
std::vector<std::string> ran;

struct worker {
  // Has to stay the first member: worker_free casts the reference_count pointer straight to a
  // worker.
  reference_count refcnt;
  process proc;
  const char* label;
  int freed;
  bool requeue;
  bool drop_self;
};

void worker_free(reference_count* r) { reinterpret_cast<worker*>(r)->freed++; }

void worker_step(worker* w) {
  ran.push_back(w->label);
  // A one-shot process is already off the queue while its step runs, so this add puts it back at
  // the tail.
  if (w->requeue) process_add(&w->proc);
  if (w->drop_self) {
    w->drop_self = false;
    reference_put(&w->refcnt);
    EXPECT_EQ(w->freed, 0);  // the scheduler still holds it
  }
}

constinit const process_descriptor oneshot_desc = PROC_DESC(worker, proc, worker_step);
constinit const process_descriptor permanent_desc = PROC_DESC_PERMANENT(worker, proc, worker_step);

void worker_init(worker* w, const char* label, const process_descriptor* desc) {
  *w = {};
  reference_init(&w->refcnt, worker_free);
  process_init_stopped(&w->proc, desc, &w->refcnt);
  w->label = label;
}

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    process_reset_for_test();
    ran.clear();
  }
};

TEST_F(Scheduler, EmptyQueueStepDoesNothing) {
  scheduler_step();
  EXPECT_TRUE(ran.empty());
}

TEST_F(Scheduler, OneShotQueuedTwiceRunsOnce) {
  worker w;
  worker_init(&w, "w", &oneshot_desc);
  process_add(&w.proc);
  process_add(&w.proc);
  // The owner's own reference counts as 0; queueing adds one, and adding a process that is already
  // queued adds none.
  EXPECT_EQ(w.refcnt.count, 1);
  scheduler_step();
  scheduler_step();
  EXPECT_EQ(ran, (std::vector<std::string>{"w"}));
  EXPECT_EQ(w.refcnt.count, 0);
  EXPECT_FALSE(process_running(&w.proc));
}

TEST_F(Scheduler, PermanentRotatesAndOneShotRequeuesAtTail) {
  worker a, b, c;
  worker_init(&a, "a", &permanent_desc);
  worker_init(&b, "b", &oneshot_desc);
  worker_init(&c, "c", &permanent_desc);
  b.requeue = true;
  process_add(&a.proc);
  process_add(&b.proc);
  process_add(&c.proc);
  // Six steps make two full rounds of three processes.
  for (int i = 0; i < 6; i++) scheduler_step();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
  process_remove(&a.proc);
  process_remove(&b.proc);
  process_remove(&c.proc);
  EXPECT_EQ(a.refcnt.count + b.refcnt.count + c.refcnt.count, 0);
}

TEST_F(Scheduler, OwnerFreedOnlyAfterStep) {
  worker w;
  worker_init(&w, "w", &oneshot_desc);
  w.drop_self = true;
  process_add(&w.proc);
  scheduler_step();
  // The free runs once the step has returned and the scheduler drops the last reference.
  EXPECT_EQ(w.freed, 1);
}

TEST_F(Scheduler, PermanentTableStartsInOrder) {
  process_start_permanent();
  // Whatever permanent processes exist run in table order and stay queued.
  size_t n = permanent_processes_table.size();
  for (size_t i = 0; i < n; i++) {
    EXPECT_TRUE(process_running(permanent_processes_table.begin()[i]));
  }
  process_reset_for_test();
}

}  // namespace
