// Pooled connections: idle expiry, detaching and pool order.
#include <gtest/gtest.h>

#include "core/pool.h"
#include "core/retry.h"
#include "tests/host/host_timer.h"

using namespace zuvo;

namespace {

// A stand-alone owner with the pooled part embedded, as container_of needs; closed counts the
// close calls, so a double close would show.
struct conn {
  reference_count refcnt;
  pooled_connection pool;
  int closed;
};

void conn_close(pooled_connection* pool) { container_of(pool, conn, pool)->closed++; }

// The connections live on the stack, so the count gets a release function that frees nothing. The
// pool is handed the same counter.
void conn_init(conn* c) {
  *c = {};
  reference_init(&c->refcnt, reference_free_static);
  pool_init(&c->pool, conn_close, &c->refcnt);
}

TEST(Pool, IdleConnectionClosedByTimer) {
  zuvo_test::fake_time_reset();
  list_links pool = LIST_HEAD_INIT(pool);
  conn c;
  conn_init(&c);
  pool_add(&c.pool, &pool, 10240);
  // One tick short of the limit. Moving the clock runs nothing by itself; retry_timers_check fires
  // what has expired.
  zuvo_test::fake_time_advance_ticks(10239);
  retry_timers_check();
  EXPECT_EQ(c.closed, 0);
  zuvo_test::fake_time_advance_ticks(1);
  retry_timers_check();
  EXPECT_EQ(c.closed, 1);
  EXPECT_TRUE(list_empty(&pool));
  EXPECT_EQ(c.refcnt.count, 0);  // the timer's reference is gone
}

TEST(Pool, PoolOrderAndDetach) {
  zuvo_test::fake_time_reset();
  list_links pool = LIST_HEAD_INIT(pool);
  conn a, b;
  conn_init(&a);
  conn_init(&b);
  pool_add(&a.pool, &pool, 100);
  pool_add(&b.pool, &pool, 100);
  EXPECT_EQ(pool.next, &a.pool.list);
  EXPECT_EQ(a.pool.list.next, &b.pool.list);

  // Both flags are set so that detaching can be seen to turn them into POOL_REUSED alone:
  // reopenable, no longer reusable.
  pool_recyclable(&a.pool);
  pool_mark_alive(&a.pool);
  pool_connection_detach(&a.pool);
  EXPECT_EQ(a.pool.flags, static_cast<uint32_t>(POOL_REUSED));
  EXPECT_FALSE(pool_is_reusable(&a.pool));
  EXPECT_TRUE(pool_is_reopenable(&a.pool));
  EXPECT_FALSE(retry_timer_running(&a.pool.timer));
  EXPECT_EQ(pool.next, &b.pool.list);
  // Well past both limits of 100, so only a stopped timer keeps a open.
  zuvo_test::fake_time_advance_ticks(200);
  retry_timers_check();
  EXPECT_EQ(a.closed, 0);
  EXPECT_EQ(b.closed, 1);
}

}  // namespace
