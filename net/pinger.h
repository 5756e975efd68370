// The pinger: a job that sends echo requests to a host at a fixed interval
// and reports every reply, late reply and timeout to a callback.
#pragma once

#include "core/interface.h"
#include "core/refcnt.h"
#include "core/retry.h"
#include "core/socket.h"

namespace zuvo {

constexpr uint32_t PINGER_MODULE = 27;

// Called with the reply's source (none for a timeout), its sequence number,
// payload length and status.
using pinger_callback = void (*)(const socket_address* src, unsigned int sequence, size_t len,
                                 int rc);

struct pinger {
  reference_count refcnt;
  interface job;
  interface xfer;
  retry_timer timer;
  uint64_t timeout;
  size_t len;
  uint16_t sequence;
  bool waiting;
  uint32_t remaining;  // 0: no limit
  int rc;
  pinger_callback callback;
};

// Pings `hostname` every `timeout` ticks with `len`-byte payloads, `count`
// times (0: until the job is closed); the job ends with 0 once a reply has
// come, else ETIMEDOUT, or with the error that stopped it.
int pinger_create(interface* job, const char* hostname, uint64_t timeout, size_t len,
                  unsigned int count, pinger_callback callback);

}  // namespace zuvo
