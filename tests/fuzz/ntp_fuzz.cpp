// NTP replies to a query for 192.0.2.123 over a fake datagram socket. Each
// record is a control byte and a packet:
//   bit 0  the latest request's transmit timestamp put in as the originate
//          timestamp (bytes 24-31), as a true server echoes it
//   bits 1-2  the source: the server's port 123, another port of the
//          server, another host, the server again
//   bit 3  time passes first (a retransmission, or the query's timeout)
// The query, its socket and the clock offset it set are gone after the run.
#include <cstring>

#include "core/byteorder.h"
#include "core/crypto/rbg.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "core/wall_clock.h"
#include "net/ntp.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_sockets.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/test_sinks.h"

using namespace zuvo;

namespace {

fake_sockets* sockets;
zuvo_test::job_sink* sink;

using zuvo_fuzz::run_processes;

fake_socket* open_socket() {
  for (auto it = sockets->sockets.rbegin(); it != sockets->sockets.rend(); ++it)
    if (!(*it)->closed) return it->get();
  return nullptr;
}

size_t set_up() {
  zuvo_test::fake_time_reset();
  if (drbg_instantiate(&rbg_state, nullptr, 0) != 0) abort();
  sockets = new fake_sockets();
  sink = new zuvo_test::job_sink();
  zuvo_test::console_clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  zuvo_fuzz::job_sink_reset(sink);
  for (auto& s : sockets->sockets) interface_shutdown(&s->xfer, 0);
  run_processes();
  sockets->sockets.clear();
  retry_reset_for_test();
  process_reset_for_test();
  wall_clock_offset = 0;
  zuvo_test::console_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  if (ntp_start(&sink->job, "192.0.2.123") != 0) abort();
  run_processes();
  retry_timers_check();  // the first request

  const socket_address sources[] = {fake_ipv4(192, 0, 2, 123, NTP_PORT),
                                    fake_ipv4(192, 0, 2, 123, 1123),
                                    fake_ipv4(192, 0, 2, 124, NTP_PORT),
                                    fake_ipv4(192, 0, 2, 123, NTP_PORT)};
  zuvo_fuzz::records in{data, size};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 16 && sink->status == 1 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t ctl = record[0];
    if (ctl & 8) {
      zuvo_test::fake_time_advance_ticks(4 * TICKS_PER_SEC);
      retry_timers_check();
      run_processes();
    }
    fake_socket* s = open_socket();
    if (!s) break;
    std::string pkt(reinterpret_cast<const char*>(record + 1), len - 1);
    if ((ctl & 1) && pkt.size() >= 32 && !s->sent.empty() && s->sent.back().size() >= 48)
      memcpy(&pkt[24], &s->sent.back()[40], 8);
    fake_socket_send(s, pkt, &sources[(ctl >> 1) & 3]);
    run_processes();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "ntp");
  return 0;
}
