// The XenStore client and the Xen bus facing a store that answers anything.
// The Xen platform device is set up once against the model's store; then
// the store only takes requests, and each reply is the input's. The first
// record lists the requests (a byte each):
//   0 read a key, 1 read a number, 2 list a directory, 3 write a number,
//   4 remove a key, 5 probe the Xen bus (device types and ids listed, each
//   device's backend read; a "vif" is probed by its driver) and remove it
// Each later record answers the next request the client sends: a flag byte
// and the reply as the store writes it into the response ring (header and
// payload):
//   bit 0  the request's id put in (bytes 4-7)
//   bit 1  the payload length put in (bytes 12-15)
//   bit 2  the response producer moved on by the second byte beyond what
//          was written
// A request no record answers waits for the store and times out. Whatever
// the store writes, the client must not read past its buffers, and every
// reply and device must be gone after the run.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "core/byteorder.h"
#include "core/device.h"
#include "core/list.h"
#include "core/malloc.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/xen.h"
#include "drivers/bus/xenbus.h"
#include "drivers/bus/xenstore.h"
#include "net/netdevice.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_pci.h"
#include "tests/host/fake_xen.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

fake_pci_bus* pci;
fake_xen* xen;
pci_device pcidev;
xen_hypervisor* hv;

// The store's side of a run.
struct responder {
  zuvo_fuzz::records replies{nullptr, 0};
  uint32_t seen_prod = 0;  // request producer at the last request answered
  std::deque<uint8_t> out;
  uint32_t skew = 0;
} store;

size_t set_up() {
  fake_time_reset();
  pci = new fake_pci_bus();
  fake_xen::options o;
  o.grant_version = 2;
  xen = new fake_xen(*pci, o);
  xen->store[xen->home() + "/device/vbd/768/state"] = "1";
  if (fake_pci_probe(*xen->fn, &pcidev) != 0) abort();
  hv = static_cast<xen_hypervisor*>(pci_get_drvdata(&pcidev));
  xen->store_silent = true;
  return zuvo_fuzz::heap_blocks();
}

uint8_t* page() { return xen->store_page; }

// Called whenever the client idles: a new request gets the next reply,
// and the reply goes into the response ring as room allows.
void serve() {
  uint32_t prod = load_le32(page() + XENSTORE_REQ_PROD);
  if (prod != store.seen_prod) {
    uint8_t id[4];
    for (uint32_t i = 0; i < 4; i++) id[i] = page()[(store.seen_prod + 4 + i) & 1023];
    store.seen_prod = prod;
    const uint8_t* rec;
    size_t len;
    if (store.replies.next(&rec, &len) && len >= 1) {
      uint8_t flags = rec[0];
      bytes reply(rec + 1, rec + len);
      if ((flags & 1) && reply.size() >= 8) memcpy(&reply[4], id, 4);
      if ((flags & 2) && reply.size() >= 16)
        store_le32(&reply[12], static_cast<uint32_t>(reply.size() - 16));
      store.skew = (flags & 4) && reply.size() >= 2 ? reply[1] : 0;
      store.out.insert(store.out.end(), reply.begin(), reply.end());
    }
  }
  uint32_t cons = load_le32(page() + XENSTORE_RSP_CONS);
  uint32_t rprod = load_le32(page() + XENSTORE_RSP_PROD);
  bool wrote = false;
  while (!store.out.empty() && rprod - cons < XENSTORE_RING_SIZE) {
    page()[XENSTORE_RSP + (rprod & 1023)] = store.out.front();
    store.out.pop_front();
    rprod++;
    wrote = true;
  }
  if (wrote && store.out.empty()) {
    rprod += store.skew;
    store.skew = 0;
  }
  store_le32(page() + XENSTORE_RSP_PROD, rprod);
  if (wrote) xen->raise(hv->store_port);
  // A store with nothing more to say: the client's wait runs out at once
  // rather than idle by idle.
  if (!wrote && store.out.empty()) fake_time_advance_ticks(XENSTORE_TIMEOUT_TICKS);
}

// Both rings empty, no event pending, for the next run.
void put_back() {
  uint32_t req = load_le32(page() + XENSTORE_REQ_PROD);
  uint32_t rsp = load_le32(page() + XENSTORE_RSP_PROD);
  xen->store_indexes(req, rsp);
  xen->store_poll();
  uint64_t* word =
      reinterpret_cast<uint64_t*>(hv->shared + XEN_SHARED_EVTCHN_PENDING) + hv->store_port / 64;
  *word &= ~(1ull << (hv->store_port % 64));
  xen->faults.clear();
  xen->store_log.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  fake_idle_hook(serve);

  zuvo_fuzz::records in{data, size};
  const uint8_t* ops;
  size_t ops_len;
  if (!in.next(&ops, &ops_len)) return 0;
  store.replies = in;
  store.seen_prod = load_le32(page() + XENSTORE_REQ_PROD);
  store.out.clear();
  store.skew = 0;

  for (size_t i = 0; i < ops_len && i < 8; i++) {
    switch (ops[i] % 6) {
      case 0: {
        char* value = nullptr;
        if (xenstore_read(hv, &value, "device", "vif", "0", "backend") == 0) {
          // The value is NUL-terminated whatever the store sent.
          volatile size_t n = strlen(value);
          (void)n;
          heap_free(value);
        }
        break;
      }
      case 1: {
        uint64_t n;
        xenstore_read_num(hv, &n, "device", "vif", "0", "backend-id");
        break;
      }
      case 2: {
        char* names = nullptr;
        size_t len = 0;
        if (xenstore_directory(hv, &names, &len, "device") == 0) {
          volatile uint8_t last = static_cast<uint8_t>(names[len]);
          (void)last;
          heap_free(names);
        }
        break;
      }
      case 3:
        xenstore_write_num(hv, 4, "device", "vif", "0", "state");
        break;
      case 4:
        xenstore_rm(hv, "device", "vif", "0", "event-channel");
        break;
      case 5: {
        device_node parent{};
        list_init(&parent.children);
        if (xenbus_probe(hv, &parent) == 0) xenbus_remove(hv, &parent);
        break;
      }
    }
  }

  fake_idle_hook(nullptr);
  put_back();
  net_device_reset_for_test();
  fake_time_reset();
  zuvo_fuzz::expect_heap_blocks(baseline, "xenstore");
  return 0;
}
