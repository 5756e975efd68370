/*
 * Models a Xen host inside the test process. The guest finds it through CPUID and names a
 * hypercall page by MSR; calls into that page reach host_xen_hypercall(), which turns the entry's
 * offset into a number for hypercall() to dispatch. Guest frames are host addresses shifted right
 * by 12, so both sides work on the same memory. The hooks act on `current`, which the constructor
 * sets and the destructor restores, so nested instances must end in reverse order. XenStore
 * requests pass from the ring through req_buf_ to store_message(), and replies return through
 * out_.
 */
#include "tests/host/fake_xen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "core/byteorder.h"
#include "tests/host/host_execmem.h"
#include "tests/host/host_timer.h"
#include "tests/host/low_arena.h"

using zuvo::load_le16;
using zuvo::load_le32;
using zuvo::load_le64;
using zuvo::store_le16;
using zuvo::store_le32;
using zuvo::store_le64;

namespace zuvo_test {

namespace {

fake_xen* current = nullptr;

// Low memory is never given back: windows and pages of earlier instances
// are kept for later ones.
std::multimap<size_t, uint8_t*>& spare_blocks() {
  static std::multimap<size_t, uint8_t*> spare;
  return spare;
}
// Reuses a block of exactly this size if there is one. It still holds its old contents, so the
// constructor fills the window and the store page itself.
uint8_t* low_block(size_t size) {
  auto it = spare_blocks().find(size);
  if (it == spare_blocks().end()) return static_cast<uint8_t*>(low_arena_alloc(size, size));
  uint8_t* p = it->second;
  spare_blocks().erase(it);
  return p;
}

constexpr uint32_t PAGE = 4096;
constexpr uint16_t DOMID_SELF = 0x7ff0;
// Xen's hypercall page holds one 32-byte entry per hypercall number.
constexpr uint32_t HYPERCALL_ENTRY = 32;

uint8_t* frame_pointer(uint64_t frame) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(frame << 12));
}
// Drops the offset within the page, so this undoes frame_pointer() for page-aligned pointers
// alone.
uint64_t frame_of(const void* p) { return reinterpret_cast<uintptr_t>(p) >> 12; }

bool model_cpuid(zuvo::fake_cpu_model*, uint32_t function, uint32_t, zuvo::cpuid_registers* out) {
  if (!current || !current->opt.present) return false;
  uint32_t base = current->opt.cpuid_base;
  // The first leaf gives the highest leaf in EAX and the signature "XenVMMXenVMM" across EBX, ECX
  // and EDX.
  if (function == base) {
    *out = {base + 2, load_le32("XenV"), load_le32("MMXe"), load_le32("nVMM")};
    return true;
  }
  // Version 4.17, major number in the upper half. Hypercall 17 must report the same.
  if (function == base + 1) {
    *out = {4u << 16 | 17, 0, 0, 0};
    return true;
  }
  // How many hypercall pages the guest has to provide, and the MSR that takes their address.
  if (function == base + 2) {
    *out = {current->opt.hypercall_pages, current->opt.hypercall_msr, 0, 0};
    return true;
  }
  return false;
}

bool model_msr_write(zuvo::fake_cpu_model*, uint32_t msr, uint64_t value) {
  if (!current || !current->opt.present || msr != current->opt.hypercall_msr) return false;
  // The hypervisor writes its entry code into the page the guest names.
  current->hypercall_page = frame_pointer(value >> 12);
  // These bytes are filler: in the host build hypercalls arrive through host_xen_hypercall().
  std::memset(current->hypercall_page, 0xc3, PAGE);
  return true;
}

}  // namespace

fake_xen::fake_xen(fake_pci_bus& pci) : fake_xen(pci, options{}) {}

// previous_ takes the old `current` in the initializer list, before the body replaces it.
fake_xen::fake_xen(fake_pci_bus& pci, const options& o)
    : opt(o), cpu_scope_(&cpu_), previous_(current) {
  cpu_.cpuid = model_cpuid;
  cpu_.msr_write = model_msr_write;
  current = this;
  fn = &pci.add(0, 0, 3, 0, 0x5853, opt.device_id, 0xff8000);
  window = low_block(opt.window_size);
  // Window space with no page placed in it reads as 0xff. memory_op() restores that whenever a
  // page leaves a frame.
  std::memset(window, 0xff, opt.window_size);
  fn->set32(0x10, 0xc001);
  fn->bar_size[0] = 0x100;
  // The BAR has 32 bits, so the window has to lie in low memory. Bit 3 marks it prefetchable.
  fn->set32(0x14, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)) | 0x8);
  fn->bar_size[1] = opt.window_size;
  shared_backing_.assign(PAGE, 0);
  // Holds the contents of grant table pages while they are not placed in the window;
  // shared_backing_ does so for the shared-info page.
  grant_backing_.assign(size_t{opt.grant_frames} * PAGE, 0);
  store_page = low_block(PAGE);
  std::memset(store_page, 0, PAGE);
  store["/local/domain/" + std::to_string(opt.domid) + "/name"] = "guest";
  fake_idle_hook([this] {
    // A lazy daemon takes a few bytes per idle call, so one request may need several calls.
    if (current == this) store_poll(store_lazy ? store_chunk : SIZE_MAX);
  });
}

fake_xen::~fake_xen() {
  // The hook captured this object, so it goes before anything else is taken down.
  fake_idle_hook(nullptr);
  current = previous_;
  // The function stays in the bus list: move it out of the way.
  fn->bus = 0xfe;
  spare_blocks().emplace(opt.window_size, window);
  spare_blocks().emplace(PAGE, store_page);
}

std::string fake_xen::home() const { return "/local/domain/" + std::to_string(opt.domid); }

std::string fake_xen::absolute(const std::string& path) const {
  // With domain 7, "name" becomes "/local/domain/7/name", while a path that starts with "/" is
  // kept.
  return !path.empty() && path[0] == '/' ? path : home() + "/" + path;
}

// Hypercalls.

int64_t fake_xen::hypercall(uint32_t number, uint64_t a1, uint64_t a2, uint64_t a3) {
  // Counted before dispatch, so unsupported numbers show up in `calls` too.
  calls[number]++;
  auto* arg = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a2));
  switch (number) {
    case 12:
      return memory_op(a1, arg);
    case 17:
      if (a1 == 0) return 4 << 16 | 17;
      if (a1 == 1) {
        if (extra_version_result) return extra_version_result;
        // The whole 16-byte field is written, so the guest's buffer must have that much room.
        std::memset(arg, 0, 16);
        std::memcpy(arg, "-fake", 5);
        return 0;
      }
      return -XEN_ENOSYS;
    case 20:
      return grant_op(a1, arg, a3);
    case 32:
      return event_op(a1, arg);
    case 34:
      return hvm_op(a1, arg);
    default:
      return -XEN_ENOSYS;
  }
}

// Finds where a page's contents are now: its window frame if it is placed, else its backing store.
// The caller checks the index, and the pointer is stale once the page moves.
uint8_t* fake_xen::space_page(uint32_t space, uint64_t index) {
  for (auto& [frame, where] : physmap)
    if (where.first == space && where.second == index) return frame_pointer(frame);
  return space == 0 ? shared_backing_.data() : grant_backing_.data() + index * PAGE;
}

int64_t fake_xen::memory_op(uint64_t cmd, uint8_t* arg) {
  uint16_t dom = load_le16(arg);
  if (dom != DOMID_SELF && dom != opt.domid) return -XEN_EPERM;
  if (cmd == 7) {
    uint32_t space = load_le32(arg + 4);
    uint64_t index = load_le64(arg + 8);
    uint64_t frame = load_le64(arg + 16);
    // Space 0 is the single shared-info page; space 1 is the grant table, indexed by frame.
    if ((space == 0 && index != 0) || (space == 1 && index >= opt.grant_frames) || space > 1)
      return -XEN_EINVAL;
    // A 0x10000-byte window at 0x100000 covers frames 0x100 to 0x10f.
    uint64_t first = frame_of(window), last = first + opt.window_size / PAGE;
    if (frame < first || frame >= last) {
      faults.push_back("page placed outside the platform window");
      return -XEN_EINVAL;
    }
    // Counts the placements that passed the checks above, whether or not they then succeed. The
    // default of -1 matches none.
    if (physmap_adds++ == fail_physmap_at) return -XEN_ENOMEM;
    if (physmap.count(frame)) return -XEN_EINVAL;
    // The page moves: what it held goes with it.
    uint8_t* from = space_page(space, index);
    // Copied while the old placement is still recorded and its frame intact; the loop below wipes
    // that frame. A page is thus in one frame at most.
    std::memcpy(frame_pointer(frame), from, PAGE);
    for (auto it = physmap.begin(); it != physmap.end(); ++it)
      if (it->second == std::make_pair(space, index)) {
        std::memset(frame_pointer(it->first), 0xff, PAGE);
        physmap.erase(it);
        break;
      }
    physmap[frame] = {space, index};
    return 0;
  }
  if (cmd == 15) {
    uint64_t frame = load_le64(arg + 8);
    auto it = physmap.find(frame);
    if (it == physmap.end()) return -XEN_EINVAL;
    // Chosen directly from the record, because space_page() would return the window frame itself
    // while the page is still placed.
    uint8_t* backing = it->second.first == 0 ? shared_backing_.data()
                                             : grant_backing_.data() + it->second.second * PAGE;
    // Grant entries and pending events written through the window survive its removal this way.
    std::memcpy(backing, frame_pointer(frame), PAGE);
    std::memset(frame_pointer(frame), 0xff, PAGE);
    physmap.erase(it);
    return 0;
  }
  return -XEN_ENOSYS;
}

int64_t fake_xen::grant_op(uint64_t cmd, uint8_t* arg, uint64_t count) {
  // Takes one operation per call; batches are refused.
  if (count != 1) return -XEN_EINVAL;
  switch (cmd) {
    case 6:
      store_le32(arg + 4, opt.grant_frames);
      store_le32(arg + 8, 64);
      // The status travels in the structure, and the hypercall itself succeeds even when the
      // status reports an error.
      store_le16(arg + 12, static_cast<uint16_t>(query_size_status));
      return 0;
    case 8:
      // Recorded even when refused. The layout of the table follows opt.grant_version, not this
      // request.
      set_version_asked = load_le32(arg);
      return set_version_asked == 1 || set_version_asked == 2 ? 0 : -XEN_EINVAL;
    case 10:
      if (!opt.grant_version) return -XEN_ENOSYS;
      store_le32(arg + 4, opt.grant_version);
      return 0;
    default:
      return -XEN_ENOSYS;
  }
}

int64_t fake_xen::event_op(uint64_t cmd, uint8_t* arg) {
  switch (cmd) {
    case 4: {
      uint32_t port = load_le32(arg);
      // Counted before the port is looked up, so sends to closed or unknown ports are counted as
      // well.
      sends[port]++;
      if (port == opt.store_port) {
        if (!store_lazy) store_poll();
        return 0;
      }
      auto it = channels.find(port);
      if (it == channels.end()) return -XEN_EINVAL;
      // A send on a channel no backend has bound succeeds and does nothing.
      if (it->second.bound && it->second.on_send) it->second.on_send();
      return 0;
    }
    case 6: {
      uint16_t dom = load_le16(arg);
      if (dom != DOMID_SELF && dom != opt.domid) return -XEN_EPERM;
      // Numbers are not reused after a close, so a stale port fails instead of reaching a newer
      // channel.
      uint32_t port = next_port_++;
      channels[port] = channel{load_le16(arg + 2), false, nullptr};
      store_le32(arg + 4, port);
      return 0;
    }
    case 3: {
      uint32_t port = load_le32(arg);
      if (!channels.erase(port)) return -XEN_EINVAL;
      return 0;
    }
    default:
      return -XEN_ENOSYS;
  }
}

int64_t fake_xen::hvm_op(uint64_t cmd, uint8_t* arg) {
  if (cmd != 1) return -XEN_ENOSYS;
  // The parameter's index is at offset 4 and its 64-bit value goes to offset 8: 1 is the frame of
  // the store page, 2 the store's event port.
  switch (load_le32(arg + 4)) {
    case 1:
      store_le64(arg + 8, frame_of(store_page));
      return 0;
    case 2:
      store_le64(arg + 8, opt.store_port);
      return 0;
    default:
      return -XEN_EINVAL;
  }
}

void fake_xen::raise(uint32_t port) {
  // The pending bitmap starts at 0x800 in the shared-info page, wherever that page is now. Port 70
  // is bit 6 of the word at 0x808.
  uint8_t* word = space_page(0, 0) + 0x800 + (port / 64) * 8;
  __atomic_fetch_or(reinterpret_cast<uint64_t*>(word), 1ull << (port % 64), __ATOMIC_SEQ_CST);
}

// Grants.

uint32_t fake_xen::grant_entries() const {
  // Entries take 8 bytes in version 1 and 16 in version 2, so four frames hold 2048 or 1024.
  return opt.grant_frames * PAGE / (opt.grant_version == 2 ? 16 : 8);
}

uint8_t* fake_xen::grant_entry(uint32_t ref) {
  size_t size = opt.grant_version == 2 ? 16 : 8;
  size_t at = ref * size;
  // The table's pages are looked up one by one, as they need not be adjacent once placed. In
  // version 1, reference 600 is at byte 4800, which is offset 704 of page 1. The caller keeps
  // `ref` below grant_entries().
  return space_page(1, at / PAGE) + at % PAGE;
}

uint8_t* fake_xen::granted_page(uint32_t ref, uint16_t domid, bool) {
  if (ref >= grant_entries()) {
    faults.push_back("grant reference " + std::to_string(ref) + " beyond the table");
    return nullptr;
  }
  uint8_t* e = grant_entry(ref);
  uint16_t flags = load_le16(e);
  // The low two flag bits are the entry's type, and 1 permits access. The domain beside them must
  // be the one that asks.
  if ((flags & 3) != 1 || load_le16(e + 2) != domid) {
    faults.push_back("grant " + std::to_string(ref) + " does not permit domain " +
                     std::to_string(domid));
    return nullptr;
  }
  // Version 1 keeps a 32-bit frame number at offset 4, version 2 a 64-bit one at offset 8.
  uint64_t frame = opt.grant_version == 2 ? load_le64(e + 8) : load_le32(e + 4);
  return frame_pointer(frame);
}

// While mapped, the entry shows it: reading and writing bits beside the type.
uint8_t* fake_xen::map_grant(uint32_t ref, uint16_t domid) {
  uint8_t* page = granted_page(ref, domid, true);
  if (!page) return nullptr;
  mapped[ref] = domid;
  // Set atomically, so the guest's other flag bits in the same word are kept.
  __atomic_fetch_or(reinterpret_cast<uint16_t*>(grant_entry(ref)), uint16_t{0x18}, __ATOMIC_SEQ_CST);
  return page;
}

void fake_xen::unmap_grant(uint32_t ref) {
  // A second unmap does nothing, so it cannot disturb an entry the guest has since reused.
  if (!mapped.erase(ref)) return;
  __atomic_fetch_and(reinterpret_cast<uint16_t*>(grant_entry(ref)), uint16_t(~0x18), __ATOMIC_SEQ_CST);
}

std::string fake_xen::leftover() {
  // Checked first: past this point no page is in the window, so the grant entries below are read
  // from the backing store.
  if (!physmap.empty()) return "a page is still placed in the platform window";
  for (uint32_t ref = 0; ref < grant_entries(); ref++)
    if (load_le16(grant_entry(ref)) & 3) return "grant " + std::to_string(ref) + " still permits access";
  if (!channels.empty()) return "event channel " + std::to_string(channels.begin()->first) + " open";
  if (!mapped.empty()) return "grant " + std::to_string(mapped.begin()->first) + " still mapped";
  return "";
}

// XenStore daemon.

int fake_xen::watch(const std::string& prefix, std::function<void(const std::string&)> fn) {
  // Registering does not call the handler; the first call comes with the first matching change.
  watches_.push_back({next_watch_, prefix, std::move(fn)});
  return next_watch_++;
}

void fake_xen::unwatch(int id) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it)
    if (it->id == id) {
      watches_.erase(it);
      return;
    }
}

void fake_xen::fire(const std::string& path) {
  // Walks a copy, because a handler may add or remove watches. One removed during the pass is
  // still called in that pass.
  auto list = watches_;
  for (auto& w : list)
    if (path.compare(0, w.prefix.size(), w.prefix) == 0) w.fn(path);
}

void fake_xen::store_indexes(uint32_t req, uint32_t rsp) {
  // Consumer and producer start equal, so both rings are empty. Starting near the top of the
  // 32-bit range, say at 0xfffffff8, makes the indexes wrap within the first message.
  store_le32(store_page + 0x800, req);
  store_le32(store_page + 0x804, req);
  store_le32(store_page + 0x808, rsp);
  store_le32(store_page + 0x80c, rsp);
}

void fake_xen::store_reply(uint32_t type, uint32_t id, const std::string& payload) {
  if (store_silent) return;
  uint8_t header[16];
  store_le32(header, type);
  store_le32(header + 4, store_wrong_id ? id + 1 : id);
  store_le32(header + 8, 0);
  uint32_t len = static_cast<uint32_t>(payload.size());
  if (store_len_override >= 0) {
    // Changes the length field of one reply; the payload that follows keeps its real size.
    len = static_cast<uint32_t>(store_len_override);
    store_len_override = -1;
  }
  store_le32(header + 12, len);
  out_.insert(out_.end(), header, header + 16);
  out_.insert(out_.end(), payload.begin(), payload.end());
}

void fake_xen::store_message(uint32_t type, uint32_t id, uint32_t tx, const std::string& payload) {
  // Errors are replies of type 16 whose payload is the error's name with a closing NUL.
  auto error = [&](const char* name) { store_reply(16, id, std::string(name) + '\0'); };
  if (tx != 0) return error("ENOENT");  // no transaction is open
  size_t nul = payload.find('\0');
  if (nul == std::string::npos) return error("EINVAL");
  std::string path = absolute(payload.substr(0, nul));
  // Everything after the first NUL is the value, which needs no terminator of its own.
  std::string value = payload.substr(nul + 1);
  switch (type) {
    case 1: {  // DIRECTORY
      store_log.push_back("DIRECTORY " + path);
      std::set<std::string> children;
      std::string prefix = path + "/";
      // Collects the path component right below the prefix. Keys /a/b/c and /a/b/d both give "b"
      // under /a, and the set keeps it once.
      for (auto& [key, v] : store)
        if (key.compare(0, prefix.size(), prefix) == 0)
          children.insert(key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size()));
      // A key without children gives an empty list. ENOENT is for a path that neither exists nor
      // has anything below it.
      if (children.empty() && !store.count(path)) return error("ENOENT");
      std::string out;
      for (auto& c : children) out += c + '\0';
      return store_reply(type, id, out);
    }
    case 2: {  // READ
      store_log.push_back("READ " + path);
      auto it = store.find(path);
      if (it == store.end()) return error("ENOENT");
      return store_reply(type, id, it->second);
    }
    case 11:  // WRITE
      store_log.push_back("WRITE " + path + " " + value);
      store[path] = value;
      store_reply(type, id, std::string("OK") + '\0');
      // Watches run after the store has changed and the reply is queued, so a handler sees the new
      // value.
      return fire(path);
    case 13: {  // RM
      store_log.push_back("RM " + path);
      bool found = false;
      for (auto it = store.begin(); it != store.end();) {
        // Comparing with the slash added removes /a/b and /a/b/c but keeps /a/bc.
        if (it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0) {
          it = store.erase(it);
          found = true;
        } else {
          ++it;
        }
      }
      if (!found) return error("ENOENT");
      store_reply(type, id, std::string("OK") + '\0');
      // One call with the removed path, not one for each key that went with it.
      return fire(path);
    }
    default:
      return error("ENOSYS");
  }
}

void fake_xen::store_poll(size_t limit) {
  uint8_t* page = store_page;
  // Requests: take what the guest published, up to `limit` bytes.
  uint32_t cons = load_le32(page + 0x800), prod = load_le32(page + 0x804);
  // The indexes run freely and wrap at 32 bits, and the unsigned difference stays right: a
  // producer of 4 and a consumer of 0xfffffffc leave 8 bytes.
  if (prod - cons > 1024) {
    faults.push_back("XenStore request producer out of range");
    return;
  }
  size_t took = 0;
  while (cons != prod && took < limit) {
    req_buf_.push_back(page[cons & 1023]);
    cons++;
    took++;
  }
  // Publishing the consumer index frees this ring space for the guest, even if the message is
  // still incomplete.
  store_le32(page + 0x800, cons);
  bool answered = false;
  while (req_buf_.size() >= 16) {
    uint32_t len = load_le32(req_buf_.data() + 12);
    if (len > 4096) {
      faults.push_back("XenStore request longer than a message may be");
      req_buf_.clear();
      break;
    }
    // An incomplete message stays buffered until a later poll brings the rest.
    if (req_buf_.size() < 16 + len) break;
    std::string payload(req_buf_.begin() + 16, req_buf_.begin() + 16 + len);
    uint32_t type = load_le32(req_buf_.data()), id = load_le32(req_buf_.data() + 4);
    uint32_t tx = load_le32(req_buf_.data() + 8);
    // Removed before it is handled, so a watch handler that polls again does not meet the same
    // request twice.
    req_buf_.erase(req_buf_.begin(), req_buf_.begin() + 16 + len);
    store_message(type, id, tx, payload);
    answered = true;
  }
  // Replies: as much as the response ring has room for.
  uint32_t rcons = load_le32(page + 0x808), rprod = load_le32(page + 0x80c);
  bool wrote = false;
  // Stops when the guest has 1024 bytes unread; the rest stays in out_ for a later poll.
  while (!out_.empty() && rprod - rcons < 1024) {
    page[0x400 + (rprod & 1023)] = out_.front();
    out_.pop_front();
    rprod++;
    wrote = true;
  }
  // The producer index follows the bytes it covers, so the guest never sees it ahead of the data.
  store_le32(page + 0x80c, rprod);
  if (wrote || (answered && !store_silent)) raise(opt.store_port);
}

}  // namespace zuvo_test

namespace zuvo {

// The host build's way into the hypervisor: a call into the hypercall page.
int64_t host_xen_hypercall(void* entry, uint64_t a1, uint64_t a2, uint64_t a3) {
  zuvo_test::fake_xen* xen = zuvo_test::current;
  if (!xen || !xen->hypercall_page) {
    ADD_FAILURE() << "hypercall without a hypercall page";
    return -zuvo_test::XEN_ENOSYS;
  }
  auto* at = static_cast<uint8_t*>(entry);
  // The offset selects the hypercall: 0x180 / 32 is 12, the memory operations. An offset outside
  // the pages or between entries fails the test and is not dispatched.
  ptrdiff_t offset = at - xen->hypercall_page;
  if (offset < 0 || offset >= static_cast<ptrdiff_t>(xen->opt.hypercall_pages * 4096) ||
      offset % zuvo_test::HYPERCALL_ENTRY) {
    ADD_FAILURE() << "call into the hypercall page at offset " << offset;
    return -zuvo_test::XEN_ENOSYS;
  }
  // Firmware that maps data memory non-executable stops a call into any
  // other memory.
  if (!zuvo_test::execmem_holds(entry, zuvo_test::HYPERCALL_ENTRY))
    ADD_FAILURE() << "hypercall page not in executable memory";
  // Reached even when the executable-memory check has failed: that failure is recorded and the
  // guest carries on.
  return xen->hypercall(static_cast<uint32_t>(offset / zuvo_test::HYPERCALL_ENTRY), a1, a2, a3);
}

}  // namespace zuvo
