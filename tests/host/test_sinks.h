// The ends that tests plug to what they drive: the receiver of a data
// transfer (the user of an HTTP or TFTP download, the far end of an
// opener) and the parent end of a job (a DHCP exchange, say).
#pragma once

#include <string>

#include "core/interface.h"
#include "core/refcnt.h"
#include "core/xfer.h"
#include "core/xferbuf.h"

namespace zuvo_test {

// Collects deliveries in a user-memory transfer buffer and counts closes
// (restarting its interface at each, so it can be plugged again) and
// window changes.
struct buffer_sink {
  zuvo::reference_count refcnt;
  zuvo::interface xfer;
  void* data;
  zuvo::data_transfer_buffer buffer;
  int closes;
  int status;  // of the last close
  int window_changes;

  buffer_sink();
  ~buffer_sink();  // unplugged (not closed), buffer freed
  buffer_sink(const buffer_sink&) = delete;
  buffer_sink& operator=(const buffer_sink&) = delete;
  // Unplugged and empty again, counts cleared.
  void reset();
  std::string text() const { return std::string(static_cast<const char*>(data), buffer.len); }
};

// Keeps a job's close status: 1 while the job runs.
struct job_sink {
  zuvo::interface job;
  int status;

  job_sink();
  // Closes a job still running (with -1), so that nothing outlives the test.
  ~job_sink();
  job_sink(const job_sink&) = delete;
  job_sink& operator=(const job_sink&) = delete;
};

}  // namespace zuvo_test
