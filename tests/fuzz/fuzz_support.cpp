// Helpers shared by the fuzz targets.
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "core/iobuf.h"
#include "net/tcpip.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/random.h"
#include "core/settings/settings.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/transfer/tftp.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"

namespace zuvo_fuzz {

using namespace zuvo;

namespace {
uint64_t random_state;

// No target reads back what the firmware prints, and every run's text was
// only dropped again at its end: it is not kept at all.
[[maybe_unused]] const bool console_dropped = (zuvo_test::console_capture(false), true);
}  // namespace

void run_begin() {
  zuvo_test::fake_time_reset();
  random_seed(0x2545f491);
  random_state = 0x9e3779b97f4a7c15ull;
}

namespace {
// A user who gives up on a wait nothing else ends (a download from a "udp:"
// URI no datagram reaches): a Ctrl-C every minute.
constexpr uint64_t WAITING_CLOCK_PATIENCE = 60 * TICKS_PER_SEC;
unsigned int waiting_clock_turns;
uint64_t waiting_clock_next_key;

// One firmware timer tick every fourth turn: as in the firmware, where the
// queue turns many times per tick, each timer check but the first of a tick
// sees no new time, so a timer restarted for the next tick leaves the later
// ones their turn.
void waiting_clock_step() {
  if (++waiting_clock_turns % 4 != 0) return;
  zuvo_test::fake_time_advance_ticks(32);
  if (zuvo_test::fake_ticks() < waiting_clock_next_key) return;
  waiting_clock_next_key += WAITING_CLOCK_PATIENCE;
  if (!zuvo_test::console_input_pending()) zuvo_test::console_queue_key(KEY_CTRL_C);
}
constinit const process_descriptor waiting_clock_desc = PROC_DESC_STATIC_PERMANENT(waiting_clock_step);
constinit process waiting_clock = {{&waiting_clock.list, &waiting_clock.list}, &waiting_clock_desc,
                                   nullptr};
}  // namespace

void waiting_clock_start() {
  waiting_clock_turns = 0;
  waiting_clock_next_key = zuvo_test::fake_ticks() + WAITING_CLOCK_PATIENCE;
  process_add(&waiting_clock);
  process_start_permanent();  // the retry timers and the network poll, as in the firmware
}
void waiting_clock_stop() {
  zuvo_test::console_input_clear();
  process_remove(&waiting_clock);
  for_each_table_entry(proc, permanent_processes) process_remove(proc);
}

void expect_heap_blocks(size_t expected, const char* target) {
  size_t now = heap_blocks();
  if (now == expected) return;
  fprintf(stderr, "%s: %zu heap blocks after the run, %zu before: left behind\n", target, now,
          expected);
  abort();
}

bool records::next(const uint8_t** record, size_t* len) {
  if (left < 2) return false;
  size_t want = static_cast<size_t>(data[0]) << 8 | data[1];
  data += 2;
  left -= 2;
  *len = want < left ? want : left;
  *record = data;
  data += *len;
  left -= *len;
  return true;
}

bool pieces::next(std::string* piece, char separator) {
  if (done) return false;
  size_t i = 0;
  while (i < left && data[i] != separator) i++;
  piece->assign(data, i);
  if (i == left) {
    done = true;
  } else {
    data += i + 1;
    left -= i + 1;
  }
  return true;
}

std::string text_of(const uint8_t* data, size_t size) {
  size_t len = 0;
  while (len < size && data[len]) len++;
  return std::string(reinterpret_cast<const char*>(data), len);
}

namespace {

int length_sink_deliver(length_sink* sink, io_buffer* iob, data_transfer_metadata*) {
  sink->received += io_buffer_length(iob);
  io_buffer_free(iob);
  return 0;
}

void length_sink_close(length_sink* sink, int) {
  sink->closes++;
  interface_restart(&sink->xfer, 0);
}

const interface_operation length_sink_ops[] = {INTF_OP(deliver, length_sink_deliver),
                                               INTF_OP(close, length_sink_close)};
const interface_descriptor length_sink_desc = INTF_DESC(length_sink, xfer, length_sink_ops);

}  // namespace

length_sink* length_sink_create() {
  auto* sink = new length_sink();
  reference_init(&sink->refcnt, reference_free_static);
  interface_init(&sink->xfer, &length_sink_desc, &sink->refcnt);
  return sink;
}

void length_sink_reset(length_sink* sink) {
  sink->received = 0;
  sink->closes = 0;
}

void job_sink_reset(zuvo_test::job_sink* sink) {
  if (sink->status == 1) interface_close(&sink->job, -1);
  sink->status = 1;
}

std::vector<uint8_t> ipv4_frame(const uint8_t* dst_mac, const uint8_t* src_mac, uint32_t src,
                                uint32_t dst, uint8_t proto, size_t l4_len) {
  std::vector<uint8_t> frame(14 + 20 + l4_len, 0);
  memcpy(&frame[0], dst_mac, 6);
  memcpy(&frame[6], src_mac, 6);
  store_be16(&frame[12], 0x0800);
  uint8_t* ip = &frame[14];
  ip[0] = 0x45;
  store_be16(&ip[2], static_cast<uint16_t>(20 + l4_len));
  store_be16(&ip[4], 1);
  ip[8] = 64;
  ip[9] = proto;
  memcpy(&ip[12], &src, 4);
  memcpy(&ip[16], &dst, 4);
  uint16_t sum = tcpip_checksum(ip, 20);
  memcpy(&ip[10], &sum, 2);
  return frame;
}

uint16_t l4_checksum(uint32_t src, uint32_t dst, uint8_t proto, const uint8_t* l4, size_t len) {
  uint8_t pseudo[12] = {};
  memcpy(&pseudo[0], &src, 4);
  memcpy(&pseudo[4], &dst, 4);
  pseudo[9] = proto;
  store_be16(&pseudo[10], static_cast<uint16_t>(len));
  return tcpip_checksum_continue(tcpip_checksum(pseudo, sizeof(pseudo)), l4, len);
}

std::vector<uint8_t> udp_frame(const uint8_t* dst_mac, const uint8_t* src_mac, uint32_t src,
                               uint32_t dst, uint16_t sport, uint16_t dport,
                               const uint8_t* payload, size_t len) {
  std::vector<uint8_t> frame = ipv4_frame(dst_mac, src_mac, src, dst, 17, 8 + len);
  uint8_t* u = &frame[34];
  store_be16(&u[0], sport);
  store_be16(&u[2], dport);
  store_be16(&u[4], static_cast<uint16_t>(8 + len));
  if (len) memcpy(&u[8], payload, len);
  uint16_t sum = l4_checksum(src, dst, 17, u, 8 + len);
  if (!sum) sum = 0xffff;
  memcpy(&u[6], &sum, 2);
  return frame;
}

void run_processes() {
  for (int i = 0; i < 8; i++) scheduler_step();
}

namespace {

struct known_block {
  settings_block* block;
  bool empty_generic;  // a generic block with no values: emptied on restore
};

std::vector<known_block>& known() {
  static auto* blocks = new std::vector<known_block>();
  return *blocks;
}

bool is_generic_empty(settings_block* block) {
  if (block->op != &generic_settings_operations) return false;
  auto* generic = container_of(block, generic_settings, block);
  return list_empty(&generic->values);
}

void collect(settings_block* block) {
  known().push_back({block, is_generic_empty(block)});
  list_for_each_entry(child, &block->children, settings_block, siblings) collect(child);
}

bool is_known(settings_block* block) {
  for (auto& k : known())
    if (k.block == block) return true;
  return false;
}

// Unregisters the first block under `parent` that was not there before;
// false when there is none.
bool drop_one_new(settings_block* parent) {
  list_for_each_entry(child, &parent->children, settings_block, siblings) {
    if (!is_known(child)) {
      settings_unregister(child);
      return true;
    }
    if (drop_one_new(child)) return true;
  }
  return false;
}

// True when the tree holds exactly the snapshot's blocks, in the same order,
// and the blocks that were empty still are: the run changed nothing that
// settings_restore would put back.
bool tree_unchanged() {
  size_t at = 0;
  bool same = true;
  auto walk = [&](auto& self, settings_block* block) -> void {
    if (!same) return;
    if (at == known().size() || known()[at].block != block) {
      same = false;
      return;
    }
    if (known()[at].empty_generic && !is_generic_empty(block)) same = false;
    at++;
    list_for_each_entry(child, &block->children, settings_block, siblings) self(self, child);
  };
  walk(walk, settings_root());
  return same && at == known().size();
}

}  // namespace

namespace {
bool had_working_uri;
}  // namespace

void settings_snapshot() {
  known().clear();
  collect(settings_root());
  had_working_uri = cwuri != nullptr;
  zuvo_test::console_clear();
}

bool settings_restore() {
  // Most runs leave the tree alone: then there is nothing to undo, and the
  // applicators (which walk the whole tree for every setting) need not run.
  bool changed = !tree_unchanged();
  if (changed) {
    while (drop_one_new(settings_root())) {
    }
    for (auto& k : known())
      if (k.empty_generic) generic_settings_clear_all(k.block);
    // Modules that keep copies of settings (name servers, search lists, ...)
    // drop them when the values are gone.
    settings_applicators_run();
  }
  // A next-server value pointed the working URI at its server, and the URI
  // stays when the value goes: forget both. Also when the tree looks
  // untouched: the run may have stored the value and cleared it again.
  if (!had_working_uri && cwuri) {
    working_uri_change(nullptr);
    tftp_reset_for_test();
  }
  zuvo_test::console_clear();
  return changed;
}

}  // namespace zuvo_fuzz

// The sanitiser's defaults for every target (ASAN_OPTIONS still overrides
// them): freed blocks wait in a 16 MiB quarantine, far more than one run
// frees, so a use after free within a run is still seen, without the
// default 256 MiB's cost of touching fresh memory for every allocation.
// Each allocation records two frames of its caller's stack, not thirty:
// the unwinding and storing was a sixth of the runs of targets that open a
// device per input; a finding is rerun with malloc_context_size=30 for the
// whole stacks of its blocks.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:malloc_context_size=2";
}

// The system's random bytes, wrapped at link time: a fixed xorshift
// sequence from run_begin() on.
extern "C" int __wrap__ZN4zuvo12rbg_generateEPKvmiPvm(const void*, size_t, int, void* output,
                                                     size_t length) {
  auto* out = static_cast<uint8_t*>(output);
  for (size_t i = 0; i < length; i++) {
    uint64_t& x = zuvo_fuzz::random_state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 32);
  }
  return 0;
}

// Setting references expanded for a command line, wrapped at link time: an
// expansion more than 1 KiB longer than its text fails, as it would when
// the heap runs out. A script whose loop doubles a value through its own
// references ("set x ${x}${x}", then "goto") otherwise builds values of
// hundreds of kilobytes from a few hundred bytes of input, and each run
// then spends its time copying and printing them, not parsing.
extern "C" {
char* __real__ZN4zuvo26settings_expand_referencesEPKc(const char* text);

char* __wrap__ZN4zuvo26settings_expand_referencesEPKc(const char* text) {
  char* expanded = __real__ZN4zuvo26settings_expand_referencesEPKc(text);
  if (expanded && strlen(expanded) > strlen(text) + 1024) {
    zuvo::heap_free(expanded);
    return nullptr;
  }
  return expanded;
}
}

// The system's string comparisons, wrapped at link time: libFuzzer's hooks
// see both strings and the result, as they do for the C library's.
extern "C" {
void __sanitizer_weak_hook_strcmp(void* caller_pc, const char* s1, const char* s2, int result);
void __sanitizer_weak_hook_strncmp(void* caller_pc, const char* s1, const char* s2, size_t n,
                                   int result);
void __sanitizer_weak_hook_strcasecmp(void* caller_pc, const char* s1, const char* s2, int result);
void __sanitizer_weak_hook_strncasecmp(void* caller_pc, const char* s1, const char* s2, size_t n,
                                       int result);
int __real__ZN4zuvo6strcmpEPKcS1_(const char* a, const char* b);
int __real__ZN4zuvo7strncmpEPKcS1_m(const char* a, const char* b, size_t n);
int __real__ZN4zuvo10strcasecmpEPKcS1_(const char* a, const char* b);
int __real__ZN4zuvo11strncasecmpEPKcS1_m(const char* a, const char* b, size_t n);

int __wrap__ZN4zuvo6strcmpEPKcS1_(const char* a, const char* b) {
  int rc = __real__ZN4zuvo6strcmpEPKcS1_(a, b);
  __sanitizer_weak_hook_strcmp(__builtin_return_address(0), a, b, rc);
  return rc;
}
int __wrap__ZN4zuvo7strncmpEPKcS1_m(const char* a, const char* b, size_t n) {
  int rc = __real__ZN4zuvo7strncmpEPKcS1_m(a, b, n);
  __sanitizer_weak_hook_strncmp(__builtin_return_address(0), a, b, n, rc);
  return rc;
}
int __wrap__ZN4zuvo10strcasecmpEPKcS1_(const char* a, const char* b) {
  int rc = __real__ZN4zuvo10strcasecmpEPKcS1_(a, b);
  __sanitizer_weak_hook_strcasecmp(__builtin_return_address(0), a, b, rc);
  return rc;
}
int __wrap__ZN4zuvo11strncasecmpEPKcS1_m(const char* a, const char* b, size_t n) {
  int rc = __real__ZN4zuvo11strncasecmpEPKcS1_m(a, b, n);
  __sanitizer_weak_hook_strncasecmp(__builtin_return_address(0), a, b, n, rc);
  return rc;
}
}
