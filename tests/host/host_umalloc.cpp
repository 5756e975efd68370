// Host user memory with failure injection.
#include "tests/host/host_umalloc.h"

#include <cstdlib>
#include <cstring>

#include "core/umalloc.h"

namespace {
// Serves user memory from the C library, with the block's size in a 16-byte header in front of it.
// One function allocates, resizes and frees: it obtains the new block first and only then copies
// and releases the old one, so a failed request leaves the old block intact.
int fail_countdown = -1;
bool fail_all = false;
size_t live = 0;
size_t moves = 0;
size_t copied = 0;
void* (*route)(void*, size_t) = nullptr;
constexpr size_t HEADER = 16;
}  // namespace

namespace zuvo {

void* urealloc(void* old, size_t new_size) {
  if (route) return route(old, new_size);
  // Size 0 means free: the result is then UNOWHERE, since null stands for failure.
  void* fresh = UNOWHERE;
  if (new_size) {
    // A countdown of 2 lets two allocations through and fails the third, ending at -1, which turns
    // failing off.
    if (fail_countdown >= 0 && fail_countdown-- == 0) {
      if (fail_all) fail_countdown = 0;  // and every one after it
      return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(new_size + HEADER));
    if (!block) return nullptr;
    std::memcpy(block, &new_size, sizeof(new_size));
    fresh = block + HEADER;
    live++;
  }
  if (old && old != UNOWHERE) {
    unsigned char* block = static_cast<unsigned char*>(old) - HEADER;
    size_t old_size;
    std::memcpy(&old_size, block, sizeof(old_size));
    if (new_size) {
      size_t n = old_size < new_size ? old_size : new_size;
      std::memcpy(fresh, old, n);
      moves++;
      copied += n;
    }
    std::free(block);
    live--;
  }
  return fresh;
}

}  // namespace zuvo

namespace zuvo_test {
void umalloc_fail_after(int n) {
  fail_countdown = n;
  fail_all = false;
}
void umalloc_fail_from(int n) {
  fail_countdown = n;
  fail_all = n >= 0;
}
size_t umalloc_moves() { return moves; }
size_t umalloc_bytes_copied() { return copied; }
size_t umalloc_size(const void* block) {
  size_t size;
  std::memcpy(&size, static_cast<const unsigned char*>(block) - HEADER, sizeof(size));
  return size;
}
size_t umalloc_live_blocks() { return live; }
void umalloc_route(void* (*realloc)(void*, size_t)) { route = realloc; }
}  // namespace zuvo_test
