// Data-transfer interfaces, transfer buffers and the opener tables.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/socket.h"
#include "core/umalloc.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "tests/host/host_umalloc.h"
#include "core/xferbuf.h"
#include "tests/host/test_sinks.h"

using namespace zuvo;

namespace {

using sink = zuvo_test::buffer_sink;

// A sender with one interface and nothing implemented.
struct source {
  // The object lives on the stack or inside another one, so its counter is set up with
  // reference_free_static where it is used at all, and dropping the last reference frees nothing.
  reference_count refcnt;
  interface xfer;
};
const interface_descriptor source_desc = INTF_DESC_PURE(source, xfer);

// Joins a source to a recording sink, the shortest path data can take. Tests send through src and
// inspect s.
struct connected {
  sink s;
  source src;
  connected() {
    src = {};
    reference_init(&src.refcnt, reference_free_static);
    interface_init(&src.xfer, &source_desc, &src.refcnt);
    interface_plug_both(&src.xfer, &s.xfer);
  }
  // Breaks the link while both ends still exist; the members are destroyed only after this body.
  ~connected() {
    interface_unplug(&src.xfer);
  }
  std::string contents() const { return s.text(); }
};

TEST(Xfer, UnpluggedInterfaceDefaults) {
  source src = {};
  interface_init(&src.xfer, &source_desc, nullptr);
  io_buffer* iobuf = io_buffer_alloc(10);
  EXPECT_EQ(data_transfer_deliver_io_buffer(&src.xfer, iobuf), error(ZEPIPE, MC_CORE, 14));
  // All ones means no limit: with nobody attached, nothing restricts the sender.
  EXPECT_EQ(data_transfer_window(&src.xfer), ~static_cast<size_t>(0));
  EXPECT_EQ(data_transfer_buffer_query(&src.xfer), nullptr);
}

TEST(Xfer, RelativeAbsoluteAndSeek) {
  connected c;
  ASSERT_EQ(data_transfer_deliver_raw(&c.src.xfer, "0123456789", 10), 0);
  // A relative delivery with an offset of 5 at position 10 writes at 15.
  data_transfer_metadata meta = {};
  meta.offset = 5;
  ASSERT_EQ(data_transfer_deliver_raw_meta(&c.src.xfer, "ab", 2, &meta), 0);
  // The 10 bytes already delivered, the offset of 5 and the 2 new bytes make 17. Positions 10 to
  // 14 are a gap that was never delivered.
  EXPECT_EQ(c.s.buffer.pos, 17u);
  EXPECT_EQ(c.s.buffer.len, 17u);
  // Seek to 100, then 10 relative bytes land at 100..110.
  ASSERT_EQ(data_transfer_seek(&c.src.xfer, 100), 0);
  // A seek past the end also extends the length, which is how a sender announces the size to come.
  EXPECT_EQ(c.s.buffer.len, 100u);
  ASSERT_EQ(data_transfer_deliver_raw(&c.src.xfer, "ABCDEFGHIJ", 10), 0);
  EXPECT_EQ(c.s.buffer.pos, 110u);
  EXPECT_EQ(c.contents().substr(100), "ABCDEFGHIJ");
  // An absolute delivery overwrites in place.
  meta.flags = DATA_TRANSFER_ABSOLUTE;
  meta.offset = 1;
  ASSERT_EQ(data_transfer_deliver_raw_meta(&c.src.xfer, "xy", 2, &meta), 0);
  EXPECT_EQ(c.contents().substr(0, 5), "0xy34");
  // An absolute delivery moves the position too: offset 1 plus 2 bytes is 3, where the next
  // relative delivery would continue.
  EXPECT_EQ(c.s.buffer.pos, 3u);
  // The length keeps the furthest end reached and does not shrink when earlier bytes are
  // rewritten.
  EXPECT_EQ(c.s.buffer.len, 110u);
}

TEST(Xfer, BufferWriteFailures) {
  connected c;
  ASSERT_EQ(data_transfer_deliver_raw(&c.src.xfer, "abc", 3), 0);
  // The offset is two below the wrap of size_t, so offset plus 3 comes out as 1. Without an
  // overflow check this would look like a tiny write that fits.
  EXPECT_EQ(data_transfer_buffer_write(&c.s.buffer, ~static_cast<size_t>(0) - 1, "xyz", 3),
            error(ZEOVERFLOW, MC_CORE, 24));
  // Every allocation fails from here until the -1, so the retry with the exact size fails as well
  // and the buffer must keep its old contents.
  zuvo_test::umalloc_fail_from(0);
  EXPECT_EQ(data_transfer_deliver_raw(&c.src.xfer, "defg", 4), error(ZENOSPC, MC_CORE, 24));
  zuvo_test::umalloc_fail_from(-1);
  EXPECT_EQ(c.s.buffer.len, 3u);
  EXPECT_EQ(c.s.buffer.pos, 3u);
  EXPECT_EQ(c.contents(), "abc");
  // Without memory for room ahead, the exact size still does.
  zuvo_test::umalloc_fail_after(0);
  EXPECT_EQ(data_transfer_deliver_raw(&c.src.xfer, "defg", 4), 0);
  EXPECT_EQ(c.contents(), "abcdefg");
  // Only the larger, growing request was refused here; the retry asked for just 3 + 4 = 7 bytes.
  EXPECT_EQ(zuvo_test::umalloc_size(c.s.data), 7u);
}

// Data of unannounced size arriving in small pieces: the area grows ahead
// of the data, so it is copied a few times in all rather than once per
// piece; the length stays exact and trimming gives the room back. A size
// announced first (a seek) is taken exactly, with nothing to trim.
TEST(Xfer, BufferGrowsAheadOfUnannouncedData) {
  // 8388608 bytes in pieces of 1432 take 5857 full deliveries and a last one of 1384 bytes, so the
  // end of a piece never coincides with the total before that.
  constexpr size_t total = 8 << 20, piece = 1432;
  std::string block(piece, 'b');
  {
    connected c;
    size_t moves = zuvo_test::umalloc_moves(), copied = zuvo_test::umalloc_bytes_copied();
    for (size_t done = 0; done < total; done += piece) {
      size_t n = total - done < piece ? total - done : piece;
      // Stamps each piece with its number modulo 256, which is checked after trimming to show that
      // no piece moved while the area was being reallocated.
      block[0] = static_cast<char>(done / piece);
      ASSERT_EQ(data_transfer_deliver_raw(&c.src.xfer, block.data(), n), 0);
      ASSERT_EQ(c.s.buffer.len, done + n);
    }
    // Fewer than 40 moves for 5858 deliveries is possible only if the area grows by much more than
    // one piece at a time.
    EXPECT_LT(zuvo_test::umalloc_moves() - moves, 40u);
    EXPECT_LT(zuvo_test::umalloc_bytes_copied() - copied, 3 * total);
    EXPECT_GE(zuvo_test::umalloc_size(c.s.data), total);
    data_transfer_buffer_trim(&c.s.buffer);
    EXPECT_EQ(c.s.buffer.len, total);
    EXPECT_EQ(zuvo_test::umalloc_size(c.s.data), total);
    std::string got = c.contents();
    for (size_t i = 0; i < total; i += piece)
      ASSERT_EQ(got[i], static_cast<char>(i / piece)) << i;
  }
  {
    connected c;
    ASSERT_EQ(data_transfer_seek(&c.src.xfer, 3 * piece), 0);
    // Going back to 0 leaves length and area as they are, so the three pieces that follow fill
    // 4296 bytes already allocated.
    ASSERT_EQ(data_transfer_seek(&c.src.xfer, 0), 0);
    EXPECT_EQ(zuvo_test::umalloc_size(c.s.data), 3 * piece);
    size_t moves = zuvo_test::umalloc_moves();
    for (int i = 0; i < 3; i++)
      ASSERT_EQ(data_transfer_deliver_raw(&c.src.xfer, block.data(), piece), 0);
    data_transfer_buffer_trim(&c.s.buffer);
    // Neither the writes nor the trim reallocated anything, because the area was exact from the
    // start.
    EXPECT_EQ(zuvo_test::umalloc_moves(), moves);
    EXPECT_EQ(c.s.buffer.len, 3 * piece);
  }
}

// A filter passing everything through but implementing deliver itself.
struct filter {
  reference_count refcnt;
  interface up;
  interface down;
};
// Handles deliveries from the up side by sending them out on the down side, buffer and metadata
// unchanged.
int filter_deliver(filter* f, io_buffer* iobuf, data_transfer_metadata* meta) {
  return data_transfer_deliver(&f->down, iobuf, meta);
}
const interface_operation filter_ops[] = {INTF_OP(deliver, filter_deliver)};
const interface_descriptor filter_up_desc = INTF_DESC_PASSTHRU(filter, up, filter_ops, down);
const interface_descriptor filter_down_desc = INTF_DESC_PASSTHRU_PURE(filter, down, up);

// A caller given the buffer writes into it directly and bypasses everything in between. It is
// therefore offered only when the interface that takes deliveries is the one that owns it.
TEST(Xfer, BufferQueryNeedsTheDeliverer) {
  connected c;
  EXPECT_EQ(data_transfer_buffer_query(&c.src.xfer), &c.s.buffer);
  filter f = {};
  reference_init(&f.refcnt, reference_free_static);
  interface_init(&f.up, &filter_up_desc, &f.refcnt);
  interface_init(&f.down, &filter_down_desc, &f.refcnt);
  // Puts the filter into the existing link: the source now reaches f.up, and f.down leads to the
  // sink.
  interface_insert(&c.src.xfer, &f.up, &f.down);
  EXPECT_EQ(data_transfer_buffer_query(&c.src.xfer), nullptr);
  ASSERT_EQ(data_transfer_deliver_raw(&c.src.xfer, "via", 3), 0);
  EXPECT_EQ(c.contents(), "via");
  // f is declared after c and so is destroyed first; every link to it has to be cut before that.
  interface_unplug(&c.src.xfer);
  interface_unplug(&c.s.xfer);
  interface_unplug(&f.up);
  interface_unplug(&f.down);
}

// Openers for a "test" scheme: plug the interface to a waiting sink.
sink* next_target;
std::string* next_opened;  // where the URI text the opener was asked for goes
int test_open(interface* intf, uri* u) {
  char* text = uri_format_alloc(u);
  if (next_opened) *next_opened = text;
  heap_free(text);
  interface_plug_both(intf, &next_target->xfer);
  return 0;
}
// Returns 7, which no other path here gives, to show that the opener's result is passed back
// unchanged.
int test_socket_open(interface*, socket_address*, socket_address*) { return 7; }
uri_opener test_opener = {"test", test_open};
uri_opener* test_openers[] = {&test_opener};
socket_opener test_socket = {SOCKET_DATAGRAM, test_socket_open};
socket_opener* test_sockets[] = {&test_socket};

// Swaps in the test tables for its lifetime. The member initialisers save the real tables before
// the constructor body replaces them, and the destructor also drops the working URI so that it
// cannot affect later tests.
struct opener_tables {
  table_span<uri_opener> saved_uri = uri_openers_table;
  table_span<socket_opener> saved_socket = socket_openers_table;
  opener_tables() {
    uri_openers_table = {test_openers, test_openers + 1};
    socket_openers_table = {test_sockets, test_sockets + 1};
  }
  ~opener_tables() {
    uri_openers_table = saved_uri;
    socket_openers_table = saved_socket;
    working_uri_change(nullptr);
  }
};

TEST(Open, SchemesAndRelativeReferences) {
  opener_tables tables;
  std::string opened;
  sink target;
  next_opened = &opened;
  next_target = &target;
  source src = {};
  reference_init(&src.refcnt, reference_free_static);
  interface_init(&src.xfer, &source_desc, &src.refcnt);

  // Schemes are matched without regard to case: the table holds "test".
  EXPECT_EQ(uri_opener_find("TEST"), &test_opener);
  EXPECT_EQ(data_transfer_open(&src.xfer, LOCATION_URI_STRING, "https://h/x"),
            error(ZENOTSUP, MC_CORE, 9));
  EXPECT_EQ(data_transfer_open(&src.xfer, LOCATION_URI_STRING, "x"),
            error(ZENOTSUP, MC_CORE, 9));  // relative, and no working URI
  uri* base = uri_parse("test://server/dir/script");
  working_uri_change(base);
  // The working URI keeps its own reference, so the one from parsing can be dropped before the
  // relative open below uses it.
  uri_put(base);
  EXPECT_EQ(data_transfer_open(&src.xfer, LOCATION_URI_STRING, "file.efi"), 0);
  // The relative name replaces the last segment, "script", and keeps the directory.
  EXPECT_EQ(opened, "test://server/dir/file.efi");
  EXPECT_EQ(src.xfer.dest, &target.xfer);

  EXPECT_EQ(data_transfer_open(&src.xfer, LOCATION_SOCKET, SOCKET_DATAGRAM, nullptr, nullptr), 7);
  EXPECT_EQ(data_transfer_open(&src.xfer, LOCATION_SOCKET, 4, nullptr, nullptr),
            error(ZENOTSUP, MC_CORE, 9));
  EXPECT_EQ(data_transfer_open(&src.xfer, 9), error(ZENOTSUP, MC_CORE, 9));
  interface_unplug(&src.xfer);
  interface_unplug(&target.xfer);
  // opened is a local string, so the global pointer to it must not outlive this test.
  next_opened = nullptr;
}

TEST(Open, DefaultRedirectReopensTheFarEnd) {
  opener_tables tables;
  connected c;  // c.src does not implement redirect
  sink moved;
  std::string opened;
  next_opened = &opened;
  next_target = &moved;
  // The sink asks its peer to move: the peer is reopened at the new place.
  EXPECT_EQ(data_transfer_redirect(&c.s.xfer, LOCATION_URI_STRING, "test://elsewhere/y"), 0);
  EXPECT_EQ(opened, "test://elsewhere/y");
  EXPECT_EQ(c.src.xfer.dest, &moved.xfer);
  EXPECT_EQ(moved.window_changes, 1);
  EXPECT_EQ(c.s.closes, 1);  // the restart closed the old connection
  // A failed reopen closes the far end with the error.
  interface_plug_both(&c.src.xfer, &c.s.xfer);
  int closes = c.s.closes;
  EXPECT_EQ(data_transfer_redirect(&c.s.xfer, LOCATION_URI_STRING, "nope://x"),
            error(ZENOTSUP, MC_CORE, 9));
  EXPECT_GT(c.s.closes, closes);
  interface_unplug(&moved.xfer);
  next_opened = nullptr;
}

// Accepts a single address and leaves sa untouched, so the family checked in the test can only
// have been set by the caller.
int fake_from_text(const char* text, socket_address* sa) {
  return zuvo::strcmp(text, "1.2.3.4") == 0 ? 0 : -1;
}
int fake6_from_text(const char* text, socket_address* sa) {
  return zuvo::strchr(text, ':') ? 0 : -1;
}
const char* fake_to_text(const socket_address*) { return "v4"; }
socket_address_converter conv4 = {AF_IPV4, fake_to_text, fake_from_text};
socket_address_converter conv6 = {AF_IPV6, nullptr, fake6_from_text};
socket_address_converter* convs[] = {&conv4, &conv6};

// Text is offered to each converter in turn until one returns 0. "fe80::1" is refused by the first
// and taken by the second; "host.example" is refused by both.
TEST(SocketAddressText, ConvertersInTableOrder) {
  auto saved = sockaddr_converters_table;
  sockaddr_converters_table = {convs, convs + 2};
  socket_address sa = {};
  EXPECT_EQ(socket_address_from_text("1.2.3.4", &sa), 0);
  EXPECT_EQ(sa.family, AF_IPV4);
  EXPECT_STREQ(socket_address_to_text(&sa), "v4");
  EXPECT_EQ(socket_address_from_text("fe80::1", &sa), 0);
  EXPECT_EQ(sa.family, AF_IPV6);
  EXPECT_EQ(socket_address_from_text("host.example", &sa), error(ZEINVAL, MC_NET, 56));
  sa.family = 7;
  // No converter has family 7, which gives a null pointer rather than some default text.
  EXPECT_EQ(socket_address_to_text(&sa), nullptr);
  sockaddr_converters_table = saved;
}

}  // namespace
