// Pooled connections: a finished connection may wait in an idle pool so
// that the next request to the same server reuses it.
#pragma once

#include "core/interface.h"
#include "core/retry.h"

namespace zuvo {

// Flags.
enum : uint32_t {
  POOL_RECYCLABLE = 0x1,  // the user said the connection may be reused
  POOL_REUSED = 0x2,      // taken from the pool
  POOL_ALIVE = 0x4,       // data has arrived since it was taken from the pool
};

struct pooled_connection {
  list_links list;  // in a pool list; self-linked when not pooled
  retry_timer timer;  // idle timer
  void (*expired)(pooled_connection* pool);  // closes the whole connection
  uint32_t flags;
};

void pool_init(pooled_connection* pool, void (*expired)(pooled_connection*),
               reference_count* refcnt);
void pool_add(pooled_connection* pool, list_links* list, uint64_t expiry);
void pool_connection_detach(pooled_connection* pool);

inline bool pool_is_reusable(const pooled_connection* pool) {
  return pool->flags & POOL_RECYCLABLE;
}
inline void pool_recyclable(pooled_connection* pool) { pool->flags |= POOL_RECYCLABLE; }
inline void pool_mark_alive(pooled_connection* pool) { pool->flags |= POOL_ALIVE; }
// True when a reused connection failed before any data arrived.
inline bool pool_is_reopenable(const pooled_connection* pool) {
  return (pool->flags & (POOL_REUSED | POOL_ALIVE)) == POOL_REUSED;
}

// Operation keys without arguments.
void pool_recycle(interface* intf);  // user -> connection: this use is finished
void pool_reopen(interface* intf);   // connection -> user: repeat on a fresh connection

}  // namespace zuvo
