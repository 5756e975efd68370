// Host executable memory. Areas come from the low arena (below 4 GiB, as in
// the firmware) and, since the arena never gives memory back, freed areas
// are kept for reuse. Fresh areas are filled with breakpoint bytes: the
// allocator does not zero, and a caller relying on it shows.
#include "tests/host/host_execmem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "core/execmem.h"
#include "tests/host/low_arena.h"

namespace {

int fail_countdown = -1;
// Requests beyond this are refused, as firmware short of low memory would.
constexpr size_t LIMIT = 1u << 20;

std::map<uintptr_t, size_t>& live() {  // start -> bytes
  static std::map<uintptr_t, size_t> areas;
  return areas;
}
std::multimap<size_t, void*>& spare() {  // bytes -> start
  static std::multimap<size_t, void*> areas;
  return areas;
}

size_t whole_pages(size_t len) {
  return (len / zuvo::EXECMEM_PAGE + (len % zuvo::EXECMEM_PAGE ? 1 : 0)) * zuvo::EXECMEM_PAGE;
}

}  // namespace

namespace zuvo {

void* execmem_alloc(size_t len) {
  if (!len) return nullptr;
  if (fail_countdown >= 0 && fail_countdown-- == 0) return nullptr;
  if (len > LIMIT) return nullptr;
  size_t bytes = whole_pages(len);
  void* p;
  auto it = spare().find(bytes);
  if (it != spare().end()) {
    p = it->second;
    spare().erase(it);
  } else {
    p = zuvo_test::low_arena_alloc(bytes, EXECMEM_PAGE);
  }
  std::memset(p, 0xcc, bytes);
  live()[reinterpret_cast<uintptr_t>(p)] = bytes;
  return p;
}

void execmem_free(void* ptr, size_t len) {
  if (!ptr) return;
  auto it = live().find(reinterpret_cast<uintptr_t>(ptr));
  if (it == live().end()) {
    ADD_FAILURE() << "executable memory freed that was not taken";
    return;
  }
  if (it->second != whole_pages(len))
    ADD_FAILURE() << "executable memory of " << it->second << " bytes freed as " << len;
  spare().emplace(it->second, ptr);
  live().erase(it);
}

}  // namespace zuvo

namespace zuvo_test {

void execmem_fail_after(int n) { fail_countdown = n; }

size_t execmem_live_areas() { return live().size(); }

bool execmem_holds(const void* ptr, size_t len) {
  auto at = reinterpret_cast<uintptr_t>(ptr);
  auto it = live().upper_bound(at);
  if (it == live().begin()) return false;
  --it;
  return at - it->first <= it->second && len <= it->second - (at - it->first);
}

}  // namespace zuvo_test
