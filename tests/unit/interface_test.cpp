// Reference counts, lists and interface plumbing.
#include <gtest/gtest.h>

#include "core/interface.h"

using namespace zuvo;

namespace {

// Exercises reference counts, linked lists and the interfaces through which objects call each
// other. The interface tests use small objects on the stack that share one count between two
// interfaces, with a descriptor deciding how each interface answers a call. node_init has to run
// before anything is plugged; calls then travel to the destination of the interface they are made
// on. A plug holds a reference on the destination's object, so the tests unplug again and expect
// the counts to return to 0.
struct counted {
  reference_count refcnt;
  int freed;
};

// The cast works only while refcnt is the first member of counted. Nothing is really released, so
// the object can still be read afterwards.
void counted_free(reference_count* r) { reinterpret_cast<counted*>(r)->freed++; }

TEST(Refcount, PutFreesOnlyBelowZero) {
  counted c = {};
  // A fresh count of 0 already stands for one holder, so the steps below go 0, 1, 0, -1 and the
  // free function runs at -1.
  reference_init(&c.refcnt, counted_free);
  reference_get(&c.refcnt);  // count 1
  reference_put(&c.refcnt);  // count 0: still held once
  EXPECT_EQ(c.freed, 0);
  reference_put(&c.refcnt);
  EXPECT_EQ(c.freed, 1);
  reference_get(nullptr);  // null-safe
  reference_put(nullptr);
}

TEST(List, MoveLeadingAndJoinTail) {
  list_links head = LIST_HEAD_INIT(head), moved = LIST_HEAD_INIT(moved);
  list_links e[4];
  // Inserting before the head appends, giving the order e0 e1 e2 e3.
  for (auto& x : e) list_insert_before(&x, &head);
  list_move_leading(&moved, &head, &head);  // entry is the head: nothing moves
  EXPECT_TRUE(list_empty(&moved));
  // The move includes the named entry, so e0 and e1 go and e2 and e3 stay.
  list_move_leading(&moved, &head, &e[1]);
  EXPECT_EQ(moved.next, &e[0]);
  EXPECT_EQ(moved.prev, &e[1]);
  EXPECT_EQ(head.next, &e[2]);
  EXPECT_EQ(e[2].prev, &head);
  list_join_tail(&moved, &head);  // e2 e3 e0 e1
  EXPECT_TRUE(list_empty(&moved));
  EXPECT_EQ(head.prev, &e[1]);
  EXPECT_EQ(e[3].next, &e[0]);
  list_join_tail(&moved, &head);  // empty: nothing changes
  EXPECT_EQ(head.prev, &e[1]);
}

// A test object with two interfaces side by side (a filter), recording calls.
struct node {
  reference_count refcnt;
  interface up;
  interface down;
  int closes;
  int last_status;
  size_t window;
};

void node_close(node* n, int status) {
  n->closes++;
  n->last_status = status;
}
size_t node_window(node* n) { return n->window; }

constinit const interface_operation close_ops[] = {INTF_OP(close, node_close)};
constinit const interface_operation window_ops[] = {INTF_OP(window, node_window)};
constinit const interface_descriptor closing_desc = INTF_DESC(node, up, close_ops);
constinit const interface_descriptor window_desc = INTF_DESC(node, up, window_ops);
// A call arriving at up that the node does not handle itself is passed on through down; the next
// descriptor does the same in the other direction.
constinit const interface_descriptor pure_up_desc = INTF_DESC_PASSTHRU_PURE(node, up, down);
constinit const interface_descriptor pure_down_desc = INTF_DESC_PASSTHRU_PURE(node, down, up);

void node_init(node* n, const interface_descriptor* up, const interface_descriptor* down) {
  *n = {};
  // Nodes live on the stack, so dropping the last reference must not try to free their memory.
  reference_init(&n->refcnt, reference_free_static);
  interface_init(&n->up, up, &n->refcnt);
  interface_init(&n->down, down ? down : &null_interface_descriptor, &n->refcnt);
}

// The second macro argument names the method and the third is the result when no object on the
// path implements it.
size_t window_of(interface* intf) { return INTF_CALL(intf, window, ~static_cast<size_t>(0)); }

TEST(Interface, NullInterfaceStaysPut) {
  node a;
  node_init(&a, &closing_desc, nullptr);
  interface_plug(&null_interface, &a.up);
  EXPECT_EQ(null_interface.dest, &null_interface);
  EXPECT_EQ(a.refcnt.count, 0);
  interface_close(&a.up, -1);  // destination is the null interface: nothing happens
  EXPECT_EQ(a.closes, 0);
}

TEST(Interface, PlugHoldsReferences) {
  node a, b;
  node_init(&a, &closing_desc, nullptr);
  node_init(&b, &closing_desc, nullptr);
  interface_plug_both(&a.up, &b.up);
  EXPECT_EQ(a.refcnt.count, 1);
  EXPECT_EQ(b.refcnt.count, 1);
  // The close runs the handler at the far end: b records the status, and a's own handler is not
  // called.
  interface_close(&a.up, -5);
  EXPECT_EQ(b.closes, 1);
  EXPECT_EQ(b.last_status, -5);
  // Unplugging a drops the reference held on b, and the next line does the reverse.
  interface_unplug(&a.up);
  interface_unplug(&b.up);
  EXPECT_EQ(a.refcnt.count, 0);
  EXPECT_EQ(b.refcnt.count, 0);
}

TEST(Interface, ShutdownListSuppressesMutualCloses) {
  node a;
  node_init(&a, &closing_desc, &closing_desc);
  // Point the second interface's descriptor at the same close handler.
  interface_plug_both(&a.up, &a.down);
  // Both ends belong to one node, so an ordinary close of up would come back through down and be
  // counted. The nullptr ends the list.
  interface_shutdown_list(-3, &a.up, &a.down, nullptr);
  EXPECT_EQ(a.closes, 0);
  EXPECT_EQ(a.up.dest, &null_interface);
  EXPECT_EQ(a.down.dest, &null_interface);
}

TEST(Interface, CloseWithoutHandlerRestartsFarEnd) {
  node a, b;
  node_init(&a, &closing_desc, nullptr);
  node_init(&b, &window_desc, nullptr);  // no close handler
  interface_plug_both(&a.up, &b.up);
  interface_close(&a.up, -7);
  // b is restarted: unplugged with its initial descriptor restored; its own
  // close reaches a, which did not shut itself down first.
  EXPECT_EQ(b.up.dest, &null_interface);
  EXPECT_EQ(b.up.desc, &window_desc);
  EXPECT_EQ(a.closes, 1);
  // node_close only records the call, so a.up is still plugged into b until this line.
  interface_unplug(&a.up);
}

TEST(Interface, PassThroughChains) {
  node end, f1, f2, user;
  node_init(&end, &window_desc, nullptr);
  end.window = 1234;
  node_init(&f1, &pure_up_desc, &pure_down_desc);
  node_init(&f2, &pure_up_desc, &pure_down_desc);
  node_init(&user, &closing_desc, nullptr);
  // user -> f1.up ; f1.down -> f2.up ; f2.down -> end.up
  interface_plug(&user.up, &f1.up);
  // These plugs go one way only, which is enough for calls travelling from user towards end.
  interface_plug(&f1.down, &f2.up);
  interface_plug(&f2.down, &end.up);
  EXPECT_EQ(window_of(&user.up), 1234u);
  interface_unplug(&f2.down);
  EXPECT_EQ(window_of(&user.up), ~static_cast<size_t>(0));  // no implementer: unlimited
  interface_unplug(&user.up);
  interface_unplug(&f1.down);
  EXPECT_EQ(f1.refcnt.count, 0);
  EXPECT_EQ(f2.refcnt.count, 0);
  EXPECT_EQ(end.refcnt.count, 0);
}

TEST(Interface, InsertFilter) {
  node a, b, f;
  node_init(&a, &closing_desc, nullptr);
  node_init(&b, &window_desc, nullptr);
  node_init(&f, &pure_up_desc, &pure_down_desc);
  b.window = 9;
  interface_plug_both(&a.up, &b.up);
  // The filter's up side faces a and its down side faces b, with both directions of each link
  // replaced.
  interface_insert(&a.up, &f.up, &f.down);
  EXPECT_EQ(a.up.dest, &f.up);
  EXPECT_EQ(f.down.dest, &b.up);
  EXPECT_EQ(b.up.dest, &f.down);
  EXPECT_EQ(window_of(&a.up), 9u);
  // Two links with two directions each hold four references, hence four unplugs.
  interface_unplug(&a.up);
  interface_unplug(&f.up);
  interface_unplug(&f.down);
  interface_unplug(&b.up);
  EXPECT_EQ(a.refcnt.count + b.refcnt.count + f.refcnt.count, 0);
}

}  // namespace
