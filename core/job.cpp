// Job control, the job monitor, pending operations and sync.
#include "core/job.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/process.h"
#include "core/timer.h"
#include "core/console.h"

namespace zuvo {

// Waits for a job by running the scheduler until the job closes the monitor's interface.
// job_monitor_wait marks the shared status as in progress and polls between steps; the close
// handler stores the final status, which ends the loop. Status and interface are global, so waits
// must not overlap or nest. sync_wait reuses this with a small job that ends once the total kept
// by pending_get and pending_put is zero.
static constexpr uint32_t JOB_MODULE = 7;
static constexpr int JOB_IN_PROGRESS = error(ZEINPROGRESS, MC_CORE, JOB_MODULE);

int job_progress(interface* intf, job_progress_record* progress) {
  memset(progress, 0, sizeof(*progress));
  // A far end without a handler yields 0 and leaves the record zeroed, which reads as no progress
  // and no total.
  return INTF_CALL(intf, job_progress, 0, progress);
}

static constinit int job_monitor_status = 0;

// The job has ended (or is being ended by the monitor): keep its status and
// make the monitor ready for the next job.
static void job_monitor_close(interface* monitor, int status) {
  job_monitor_status = status;
  interface_restart(monitor, status);
}

static constinit const interface_operation job_monitor_ops[] = {
    INTF_OP(close, job_monitor_close),
};
static constinit const interface_descriptor job_monitor_desc = {0, array_size(job_monitor_ops),
                                                               job_monitor_ops, 0};
constinit interface job_monitor = {&null_interface, nullptr, &job_monitor_desc,
                                   &job_monitor_desc};

void job_monitor_erase(int count) {
  // Steps back, overwrites with blanks and steps back again, leaving the cursor where the erased
  // text began.
  for (int i = 0; i < count; i++) console_put_character('\b');
  for (int i = 0; i < count; i++) console_put_character(' ');
  for (int i = 0; i < count; i++) console_put_character('\b');
}

int job_monitor_wait(const char* message, uint64_t timeout) {
  if (message) printf("%s...", message);
  job_monitor_status = JOB_IN_PROGRESS;
  uint64_t now = current_ticks();
  uint64_t last_shown = now, last_progress = now, previous = now;
  uint64_t last_completed = 0;
  int shown = 0;
  job_progress_record progress;

  while (job_monitor_status == JOB_IN_PROGRESS) {
    scheduler_step();
    // A job that ended during the step leaves its own status untouched:
    // no further progress query, repaint or timeout may override it.
    if (job_monitor_status != JOB_IN_PROGRESS) break;
    now = current_ticks();
    // Polls at most once per tick value, while scheduler steps go on without a pause.
    if (now == previous) continue;

    // A key other than Ctrl-C is read here and dropped.
    if (console_key_waiting() && console_get_character() == KEY_CTRL_C) {
      job_monitor_status = error(ZECANCELED, MC_CORE, JOB_MODULE);
      break;
    }

    int rc = job_progress(&job_monitor, &progress);
    // The far end filled in the message, so it is terminated here before printf reads it as a
    // string.
    progress.message[sizeof(progress.message) - 1] = '\0';
    if (progress.completed != last_completed) last_progress = now;
    // The timeout counts from the last change in completed, so a slow job that keeps moving is not
    // cut off; 0 turns it off. An error from the progress query takes precedence over the plain
    // timeout status.
    if (timeout && now - last_progress >= timeout) {
      job_monitor_status = rc ? rc : error(ZETIMEDOUT, MC_CORE, JOB_MODULE);
      break;
    }

    if (now - last_shown > 1023 && message) {
      job_monitor_erase(shown);
      if (progress.total > 127) {
        // Dividing both by 128 first keeps the product with 100 from overflowing, and a total
        // above 127 keeps the divisor from being zero: 640 of 1280 gives 5 * 100 / 10 = 50.
        uint64_t percent = (progress.completed >> 7) * 100 / (progress.total >> 7);
        shown = printf("%3d%%", static_cast<int>(percent));
      } else {
        printf(".");
        shown = 0;  // dots stay and accumulate
      }
      if (progress.message[0]) shown += printf(" [%s]", progress.message);
      last_shown = now;
    }
    last_completed = progress.completed;
    previous = now;
  }

  // Restarting the monitor closes a job that has not ended by itself.
  int status = job_monitor_status;
  job_monitor_close(&job_monitor, status);
  job_monitor_erase(shown);
  if (message) {
    if (status)
      printf(" %s\n", error_message_text(status));
    else
      printf(" ok\n");
  }
  return status;
}

constinit int32_t pending_total = 0;

void pending_get(pending_operation* pending) {
  pending->count++;
  pending_total++;
}

void pending_put(pending_operation* pending) {
  // Skipping a zero count keeps the total from dropping for an operation it does not include.
  if (!pending->count) return;
  pending_total--;
  pending->count--;
}

static int sync_progress(interface* sync, job_progress_record* progress) {
  // The monitor's progress poll doubles as the check: closing here runs job_monitor_close with
  // status 0, which ends the wait.
  if (pending_total == 0) interface_close(sync, 0);
  return 0;
}

static constinit const interface_operation sync_ops[] = {
    INTF_OP(job_progress, sync_progress),
};
static constinit const interface_descriptor sync_desc = {0, array_size(sync_ops), sync_ops, 0};
static constinit interface sync_job = {&null_interface, nullptr, &sync_desc, &sync_desc};

int sync_wait(uint64_t timeout) {
  // Plugged anew for each wait, because restarting the monitor afterwards unplugs both ends.
  interface_plug_both(&job_monitor, &sync_job);
  return job_monitor_wait(nullptr, timeout);
}

}  // namespace zuvo
