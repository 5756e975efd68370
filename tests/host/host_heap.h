// The heap's static pool in host builds, and a fresh system heap for tests
// that need one to themselves.
#pragma once

#include "core/malloc.h"

namespace zuvo_test {

// For its lifetime the system heap is empty and seeded with a spare pool of
// its own; the heap in use before, and every block taken from it, comes
// back untouched when it goes (the spare pool is then poisoned, so anything
// still pointing into it is reported).
class fresh_heap {
 public:
  fresh_heap();
  ~fresh_heap();
  fresh_heap(const fresh_heap&) = delete;
  fresh_heap& operator=(const fresh_heap&) = delete;

 private:
  zuvo::heap saved_;
};

}  // namespace zuvo_test
