// A Xen hypervisor for host tests of HVM guest support, written from the
// guest interface: the platform PCI device with its memory window, the
// CPUID signature leaves and the hypercall-page MSR, hypercalls through
// that page (memory, version, grant-table, event-channel and HVM
// operations), pages placed into the window by guest frame, the grant
// table, event channels with the shared-info pending bitmap, and a XenStore
// daemon on the ring page. Backends (fake_netback) use its grants,
// channels and store watches.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/host/fake_cpu.h"
#include "tests/host/fake_pci.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

// Xen's error numbers, as hypercalls return them negated.
enum : int { XEN_EPERM = 1, XEN_ENOENT = 2, XEN_ENOMEM = 12, XEN_EINVAL = 22, XEN_ENOSYS = 38 };

class fake_xen {
 public:
  struct options {
    bool present = true;               // the signature is in the CPUID leaves
    uint32_t cpuid_base = 0x40000000;  // where the leaves start
    uint32_t hypercall_pages = 1;
    uint32_t hypercall_msr = 0x40000000;
    uint32_t grant_frames = 4;
    uint32_t grant_version = 1;  // what "get version" reports; 0: the operation fails
    uint32_t window_size = 0x10000;
    uint32_t store_port = 1;
    uint16_t domid = 7;
    uint16_t device_id = 0x0001;
  };
  explicit fake_xen(fake_pci_bus& pci);
  fake_xen(fake_pci_bus& pci, const options& o);
  ~fake_xen();
  fake_xen(const fake_xen&) = delete;
  fake_xen& operator=(const fake_xen&) = delete;

  options opt;
  fake_pci_function* fn;
  uint8_t* window;  // the memory window (BAR 1)

  // What the guest set up.
  uint8_t* hypercall_page = nullptr;
  std::map<uint64_t, std::pair<uint32_t, uint64_t>> physmap;  // frame -> space, index
  uint32_t set_version_asked = 0;
  std::map<uint32_t, int> calls;  // hypercalls made, by number

  // Fault knobs.
  int fail_physmap_at = -1;        // the n-th (0-based) placement fails
  int physmap_adds = 0;
  int64_t extra_version_result = 0;  // non-zero: extra version fails with it
  int16_t query_size_status = 0;

  // Event channels: ports other than the store's, allocated by the guest.
  struct channel {
    uint16_t remote = 0;
    bool bound = false;
    std::function<void()> on_send;  // the remote end's handler once bound
  };
  std::map<uint32_t, channel> channels;
  std::map<uint32_t, int> sends;  // events sent by the guest, by port
  // Marks a port pending in the shared-info page (an event to the guest).
  void raise(uint32_t port);

  // Grant table, as the hypervisor sees it.
  uint8_t* grant_entry(uint32_t ref);
  uint32_t grant_entries() const;
  // The page a grant gives `domid`, or null (and `fault` says why).
  uint8_t* granted_page(uint32_t ref, uint16_t domid, bool write);
  // A backend's lasting mapping of a grant, and its end.
  uint8_t* map_grant(uint32_t ref, uint16_t domid);
  void unmap_grant(uint32_t ref);
  std::map<uint32_t, uint16_t> mapped;  // ref -> domain
  // Whatever the guest did wrong, first fault first.
  std::vector<std::string> faults;

  // XenStore. Paths without a leading "/" are the guest's, under home().
  std::map<std::string, std::string> store;
  std::string home() const;
  std::string absolute(const std::string& path) const;
  // Calls `fn(path)` after every guest write or removal under `prefix`.
  int watch(const std::string& prefix, std::function<void(const std::string&)> fn);
  void unwatch(int id);
  std::vector<std::string> store_log;  // "WRITE path" and so on
  // Daemon fault knobs.
  bool store_silent = false;        // takes requests, never answers
  int64_t store_len_override = -1;  // the next reply's length field
  bool store_wrong_id = false;      // replies carry another request id
  bool store_lazy = false;          // ignores events; consumes `store_chunk` bytes per idle
  uint32_t store_chunk = 16;
  uint8_t* store_page;
  // Starts both rings at these indexes (before the guest's first request).
  void store_indexes(uint32_t req, uint32_t rsp);
  // Takes requests from the ring and writes queued replies.
  void store_poll(size_t limit = SIZE_MAX);

  // What a booted operating system would find: "" when nothing of the
  // guest's is left (no window pages, no grant permitting access, no
  // channel but the store's, no grant mapped), else the first leftover.
  std::string leftover();

 private:
  zuvo::fake_cpu_model cpu_{};
  zuvo::fake_cpu_scope cpu_scope_;
  fake_xen* previous_;
  bytes shared_backing_;
  bytes grant_backing_;
  bytes req_buf_;
  std::deque<uint8_t> out_;
  struct watch_entry {
    int id;
    std::string prefix;
    std::function<void(const std::string&)> fn;
  };
  std::vector<watch_entry> watches_;
  int next_watch_ = 1;
  uint32_t next_port_ = 5;

 public:
  int64_t hypercall(uint32_t number, uint64_t a1, uint64_t a2, uint64_t a3);

 private:
  int64_t memory_op(uint64_t cmd, uint8_t* arg);
  int64_t grant_op(uint64_t cmd, uint8_t* arg, uint64_t count);
  int64_t event_op(uint64_t cmd, uint8_t* arg);
  int64_t hvm_op(uint64_t cmd, uint8_t* arg);
  uint8_t* space_page(uint32_t space, uint64_t index);
  void store_message(uint32_t type, uint32_t id, uint32_t tx, const std::string& payload);
  void store_reply(uint32_t type, uint32_t id, const std::string& payload);
  void fire(const std::string& path);
};

}  // namespace zuvo_test
