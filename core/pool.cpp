// Pooled connections.
#include "core/pool.h"

namespace zuvo {

// Moves a connection between idle and in use: adding it links it and starts its timer, and either
// detaching or expiry unlinks it. Expiry unlinks before calling the owner, so the callback finds
// the record self-linked.
static void pool_expired(retry_timer* timer, int over) {
  pooled_connection* pool = container_of(timer, pooled_connection, timer);
  list_del(&pool->list);
  pool->expired(pool);
}

void pool_init(pooled_connection* pool, void (*expired)(pooled_connection*),
               reference_count* refcnt) {
  list_init(&pool->list);
  retry_timer_init(&pool->timer, pool_expired, refcnt);
  pool->expired = expired;
  pool->flags = 0;
}

void pool_add(pooled_connection* pool, list_links* list, uint64_t expiry) {
  list_del(&pool->list);  // never on two lists at once
  list_insert_before(&pool->list, list);
  retry_timer_start_fixed(&pool->timer, expiry);
}

void pool_connection_detach(pooled_connection* pool) {
  list_del(&pool->list);
  retry_timer_stop(&pool->timer);
  // Assignment clears POOL_RECYCLABLE and POOL_ALIVE too, so pool_is_reopenable holds until
  // pool_mark_alive is called.
  pool->flags = POOL_REUSED;
}

void pool_recycle(interface* intf) { interface_poke(intf, op_key::pool_recycle); }
void pool_reopen(interface* intf) { interface_poke(intf, op_key::pool_reopen); }

}  // namespace zuvo
