// HTTP responses to a transaction for http://192.0.2.1/f over a fake stream
// socket: status line, headers ("Content-Length", "Transfer-Encoding",
// "Location", "Retry-After", "WWW-Authenticate", ...) and "identity" or
// "chunked" bodies, delivered in pieces cut at pseudo-random offsets.
//   [0]  bit 0 a HEAD request, bit 1 credentials in the URI, bit 2 the
//        server closes the connection after the last piece, bit 3 time
//        passes after it (retries and the pool's expiry), bits 4-7 seed the
//        cuts
//   [1]  longest piece (0: all at once)
//   then the bytes the server sends (later requests, after redirects,
//   retries and challenges, are answered from the rest of the same bytes)
// The body goes to a sink that keeps only its length, so announced sizes
// cost no memory. Every connection and timer is gone after the run.
#include <cstring>

#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/transfer/http.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_sockets.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"

using namespace zuvo;

namespace {

fake_sockets* sockets;
zuvo_fuzz::length_sink* user;

using zuvo_fuzz::run_processes;

// The socket the transaction talks to now: the newest one still open.
fake_socket* current() {
  for (auto it = sockets->sockets.rbegin(); it != sockets->sockets.rend(); ++it)
    if (!(*it)->closed) return it->get();
  return nullptr;
}

size_t set_up() {
  zuvo_test::fake_time_reset();
  if (drbg_instantiate(&rbg_state, nullptr, 0) != 0) abort();
  sockets = new fake_sockets();
  user = zuvo_fuzz::length_sink_create();
  zuvo_test::console_clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  interface_shutdown(&user->xfer, 0);
  for (auto& s : sockets->sockets) interface_shutdown(&s->xfer, 0);
  run_processes();
  zuvo_test::fake_time_advance_ticks(HTTP_CONN_EXPIRY + 1);
  retry_timers_check();
  run_processes();
  for (auto& s : sockets->sockets) interface_shutdown(&s->xfer, 0);
  sockets->sockets.clear();
  retry_reset_for_test();
  process_reset_for_test();
  zuvo_fuzz::length_sink_reset(user);
  zuvo_test::console_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  if (size < 2) return 0;
  uint8_t flags = data[0];
  size_t longest = data[1];
  uint32_t cut = flags >> 4 | 0x100;
  const char* text = reinterpret_cast<const char*>(data + 2);
  size_t left = size - 2;

  uri* u = uri_parse((flags & 2) ? "http://Mufasa:Circle%20Of%20Life@192.0.2.1/dir/index.html"
                                 : "http://192.0.2.1/dir/index.html");
  if (!u) abort();
  int rc = http_open_transaction(&user->xfer, (flags & 1) ? &http_head : &http_get, u, nullptr,
                                 nullptr);
  uri_put(u);
  run_processes();
  while (rc == 0 && left && !user->closes) {
    fake_socket* s = current();
    if (!s) break;
    size_t piece = left;
    if (longest) {
      cut = cut * 1103515245u + 12345u;
      piece = 1 + (cut >> 16) % longest;
      if (piece > left) piece = left;
    }
    fake_socket_send(s, std::string(text, piece));
    text += piece;
    left -= piece;
    run_processes();
  }
  if ((flags & 4) && current()) {
    interface_shutdown(&current()->xfer, 0);
    run_processes();
  }
  if (flags & 8) {
    zuvo_test::fake_time_advance_ticks(5 * 1024 + 1);
    retry_timers_check();
    run_processes();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "http_response");
  return 0;
}
