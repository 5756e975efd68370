// Jobs: anything the user waits for. A job answers progress queries on its
// interface and ends by closing it with its status. One global monitor
// waits for one job at a time; pending-operation counters let "sync" wait
// until every counted operation has finished.
#pragma once

#include "core/interface.h"

namespace zuvo {

struct job_progress_record {
  uint64_t completed;
  uint64_t total;  // 0 when no total is given
  char message[32];
};
static_assert(sizeof(job_progress_record) == 48);

// Operation key: the record is zeroed before the far end is asked.
int job_progress(interface* intf, job_progress_record* progress);

// The job monitor's interface: plug a job to it, then wait.
extern interface job_monitor;
void job_monitor_erase(int count);
int job_monitor_wait(const char* message, uint64_t timeout);

struct pending_operation {
  int32_t count;
};
extern int32_t pending_total;
void pending_get(pending_operation* pending);
void pending_put(pending_operation* pending);
inline bool pending_active(const pending_operation* pending) { return pending->count != 0; }

// Waits until nothing is pending anywhere (or the timeout passes).
int sync_wait(uint64_t timeout);

}  // namespace zuvo
