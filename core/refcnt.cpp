// Reference counting.
#include "core/refcnt.h"
#include "core/malloc.h"

namespace zuvo {

// Counts holders from 0 and, when a drop finds the count already at 0, calls the record's free
// function or heap_free.
void reference_get(reference_count* refcnt) {
  if (refcnt) refcnt->count++;
}

void reference_put(reference_count* refcnt) {
  if (!refcnt) return;
  if (refcnt->count-- != 0) return;
  if (refcnt->free)
    refcnt->free(refcnt);
  else
    heap_free(refcnt);
}

void reference_free_static(reference_count*) {}

}  // namespace zuvo
