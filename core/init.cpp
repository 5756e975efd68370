// Initialisation, start-up and shut-down.
#include "core/init.h"
#include "core/console.h"

namespace zuvo {

// Runs the entries of three tables; start-up goes forward once, guarded by a flag that shut-down
// clears, so the two can alternate.
ZT_DEFINE(init_fns);
ZT_DEFINE(startup_fns);
ZT_DEFINE(quiescers);

static constinit bool started = false;

void init_functions_run() {
  for_each_table_entry(fn, init_fns) fn->initialise();
}

void startup_all() {
  if (started) return;
  for_each_table_entry(rec, startup_fns)
    if (rec->startup) rec->startup();
  started = true;
}

void shutdown_all(int flags) {
  if (!started) return;
  // Backwards, so a record is shut down before those started ahead of it; end() lies past the last
  // entry, hence the decrement first.
  for (auto* rec = startup_fns_table.end(); rec != startup_fns_table.begin();) {
    --rec;
    if ((*rec)->shutdown) (*rec)->shutdown(flags);
  }
  console_reset();
  started = false;
}

bool startup_done() { return started; }

void quiesce() {
  for_each_table_entry(q, quiescers) q->quiesce();
}

void unquiesce() {
  for_each_table_entry(q, quiescers) q->unquiesce();
}

void startup_reset_for_test() { started = false; }

}  // namespace zuvo
