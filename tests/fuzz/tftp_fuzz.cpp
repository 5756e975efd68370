// TFTP replies (OACK, DATA, ERROR and anything else) to a transfer over fake
// datagram sockets. The first byte picks the URI: tftp://, tftm://
// (multicast option) or mtftp:// (PXE multicast with its fallback). Each
// record is then a control byte and a packet:
//   bits 0-1  the source: the server's transfer port, another port of the
//             server, another host, the server's request port
//   bit 2     delivered on the multicast socket (when one is open)
//   bit 3     time passes first (a retransmission or a timeout)
// The transfer's data goes to a sink that keeps only its length; every
// socket, timer and the request are gone after the run.
#include <cstring>

#include "core/open.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/transfer/tftp.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_sockets.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"

using namespace zuvo;

namespace {

fake_sockets* sockets;
zuvo_fuzz::length_sink* user;

using zuvo_fuzz::run_processes;

bool is_multicast(const fake_socket* s) { return s->peer.address[0] >= 224; }

// The newest open socket of the kind.
fake_socket* open_socket(bool multicast) {
  for (auto it = sockets->sockets.rbegin(); it != sockets->sockets.rend(); ++it)
    if (!(*it)->closed && is_multicast(it->get()) == multicast) return it->get();
  return nullptr;
}

size_t set_up() {
  zuvo_test::fake_time_reset();
  sockets = new fake_sockets();
  user = zuvo_fuzz::length_sink_create();
  zuvo_test::console_clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  interface_shutdown(&user->xfer, 0);
  for (auto& s : sockets->sockets) interface_shutdown(&s->xfer, 0);
  run_processes();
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
  if (size < 1) return 0;
  static const char* const uris[] = {"tftp://192.0.2.1/boot/file.efi",
                                     "tftm://192.0.2.1/boot/file.efi",
                                     "mtftp://192.0.2.1/boot/file.efi"};
  uri* u = uri_parse(uris[data[0] % 3]);
  if (!u) abort();
  int rc = data_transfer_open_uri(&user->xfer, u);
  uri_put(u);
  run_processes();
  retry_timers_check();  // the request
  run_processes();

  const socket_address sources[] = {
      fake_ipv4(192, 0, 2, 1, 40000), fake_ipv4(192, 0, 2, 1, 40001),
      fake_ipv4(192, 0, 2, 99, 40000), fake_ipv4(192, 0, 2, 1, data[0] & 4 ? 1759 : 69)};
  zuvo_fuzz::records in{data + 1, size - 1};
  const uint8_t* record;
  size_t len;
  for (int n = 0; rc == 0 && n < 64 && !user->closes && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t ctl = record[0];
    if (ctl & 8) {
      zuvo_test::fake_time_advance_ticks(20000);
      retry_timers_check();
      run_processes();
    }
    fake_socket* s = (ctl & 4) ? open_socket(true) : nullptr;
    if (!s) s = open_socket(false);
    if (!s) break;
    fake_socket_send(s, std::string(reinterpret_cast<const char*>(record + 1), len - 1),
                     &sources[ctl & 3]);
    run_processes();
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "tftp");
  return 0;
}
