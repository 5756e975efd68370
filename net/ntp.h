// NTP client: one query to a named server whose answer corrects the
// wall-clock offset by whole seconds.
#pragma once

#include "core/interface.h"
#include "core/refcnt.h"
#include "core/retry.h"
#include "core/socket.h"

namespace zuvo {

constexpr uint32_t NTP_MODULE = 73;
constexpr uint16_t NTP_PORT = 123;
constexpr size_t NTP_PACKET_LEN = 48;
// Seconds from the NTP era (1900) to the Unix epoch (1970).
constexpr uint64_t NTP_EPOCH_OFFSET = 2208988800ull;

struct ntp_client {
  reference_count refcnt;
  interface job;
  interface xfer;
  retry_timer timer;
  // The server asked, once its name has resolved; only it is heard.
  socket_address server;
  // Fraction of every request's transmit timestamp: random per query so a
  // reply proves it saw one of our requests.
  uint32_t cookie;
  // Transmit seconds of the first and the latest request sent.
  uint32_t first_sent;
  uint32_t last_sent;
  bool sent;
};

// Queries `hostname` on port 123; the job ends with 0 once the clock offset
// has been corrected.
int ntp_start(interface* job, const char* hostname);

}  // namespace zuvo
