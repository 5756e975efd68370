// Reference counts: 0 means one holder; the object is freed when a drop
// takes the count below 0.
#pragma once

#include "core/types.h"

namespace zuvo {

struct reference_count {
  int32_t count;
  // Called with the record when the last reference goes; none means the
  // record's address is freed with heap_free.
  void (*free)(reference_count* refcnt);
};

void reference_get(reference_count* refcnt);
void reference_put(reference_count* refcnt);
void reference_free_static(reference_count* refcnt);

inline void reference_init(reference_count* refcnt, void (*free)(reference_count*)) {
  refcnt->count = 0;
  refcnt->free = free;
}

// Holds one reference for a scope.
struct reference_holder {
  reference_count* refcnt;
  explicit reference_holder(reference_count* r) : refcnt(r) { reference_get(r); }
  ~reference_holder() { reference_put(refcnt); }
  reference_holder(const reference_holder&) = delete;
  reference_holder& operator=(const reference_holder&) = delete;
};

}  // namespace zuvo
