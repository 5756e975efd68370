// The netvsc driver and the RNDIS layer. Against the Hyper-V host model:
// registration with the adapter's address and link, frames both ways,
// deferral past 32 transmits, cancellation at close, completions and
// transfer pages the driver must refuse, failed opens, a rescinded channel
// and the reopen after a bus reset. Against a scripted transport: the
// RNDIS replies and malformed messages that the model never sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>

#include "core/byteorder.h"
#include "core/malloc.h"
#include "drivers/bus/hyperv.h"
#include "drivers/ethernet/netvsc.h"
#include "net/ethernet.h"
#include "tests/host/fake_hyperv.h"
#include "tests/host/host_timer.h"
#include "tests/host/host_umalloc.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Clears the sign bit and bits 0 to 12 of the negated code. Two errors that differ only in those
// low bits compare equal, so a test need not know which of a module's raising points returned the
// error.
uint32_t what(int rc) { return static_cast<uint32_t>(-rc) & 0x7fffe000u; }
uint32_t nv_error(uint32_t base) { return what(error(base, MC_DRIVER, NETVSC_MODULE)); }
uint32_t rndis_error(uint32_t base) { return what(error(base, MC_NET, RNDIS_MODULE)); }
uint32_t bus_error(uint32_t base) { return what(error(base, MC_OTHER, VMBUS_MODULE)); }

// The first six bytes are 0xff, the broadcast address, and the rest is the tag, so f[6] tells one
// frame from another. The length must be at least 6, because memset writes six bytes whatever the
// size.
bytes frame(size_t len, uint8_t tag) {
  bytes f(len, tag);
  memset(f.data(), 0xff, 6);
  return f;
}

// Reserves 64 bytes in front of the frame for headers pushed on the way down, and the 128 extra
// bytes leave another 64 behind it. The buffer is handed over to net_device_transmit and is not
// freed here, even when that returns an error.
int send(net_device* netdev, const bytes& f) {
  io_buffer* iobuf = io_buffer_alloc(f.size() + 128);
  io_buffer_reserve(iobuf, 64);
  memcpy(io_buffer_put(iobuf, f.size()), f.data(), f.size());
  return net_device_transmit(netdev, iobuf);
}

// Polls once and then empties the receive queue, copying each frame out before its buffer is
// freed. Tests also call it just for the poll, since completions and link changes are taken in
// there too.
std::vector<bytes> received(net_device* netdev) {
  std::vector<bytes> out;
  net_device_poll(netdev);
  while (io_buffer* iobuf = net_device_receive_dequeue(netdev)) {
    out.emplace_back(iobuf->data, iobuf->tail);
    io_buffer_free(iobuf);
  }
  return out;
}

// Slots with a zero count are skipped because their rc records no error. The code passed in must
// already be reduced by what(), as the *_error helpers do.
bool has_error(const net_device_statistics& stats, uint32_t code) {
  for (const auto& slot : stats.errors) {
    if (slot.count && what(slot.rc) == code) return true;
  }
  return false;
}

// Runs the driver on the global hv_root_device, so state would leak from one test into the next
// without SetUp. The accessors walk from the root's first child to the driver's private data and
// hold only between probe() and remove().
class Netvsc : public ::testing::Test {
 protected:
  fake_hyperv host;
  root_device* root = &hv_root_device;
  net_device* netdev = nullptr;
  // Heap and umalloc levels before the test, which TearDown expects to find again.
  uint64_t heap_before = 0;
  size_t umalloc_before = 0;

  void SetUp() override {
    fake_time_reset();
    net_device_reset_for_test();
    vmbus_reset_for_test();
    // Measured after the resets, so that whatever they change in the heap is not charged to the
    // test.
    heap_before = system_heap.used_bytes;
    umalloc_before = umalloc_live_blocks();
    list_init(&root->dev.children);
    // A null priv marks the root as unbound, which is what TearDown looks at.
    root->priv = nullptr;
    // ch() and the calls that name a channel use this same number 14.
    host.add_nic(14);
  }
  void TearDown() override {
    // Removal has to come before the heap checks, or the memory of a bound adapter would count as
    // lost. A test that removed the root itself has left priv null and skips this.
    if (root->priv) remove();
    EXPECT_EQ(system_heap.used_bytes, heap_before) << "heap not given back";
    EXPECT_EQ(umalloc_live_blocks(), umalloc_before);
    // The streamed text is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(host.faults.empty()) << host.faults.front();
  }
  void probe() {
    ASSERT_EQ(hv_probe(root), 0);
    ASSERT_FALSE(list_empty(&root->dev.children));
    netdev = rndis()->netdev;
  }
  void remove() {
    hv_remove(root);
    netdev = nullptr;
  }
  void open() {
    probe();
    ASSERT_EQ(net_device_open(netdev), 0);
  }
  // Takes the first child without checking for one; on an empty list this would turn the list head
  // itself into a bogus device.
  vmbus_device* vmdev() { return list_entry(root->dev.children.next, vmbus_device, dev.siblings); }
  rndis_device* rndis() { return static_cast<rndis_device*>(vmbus_get_drvdata(vmdev())); }
  netvsc_device* nv() { return static_cast<netvsc_device*>(rndis()->priv); }
  fake_hyperv::channel& ch() { return host.channels.at(14); }
  // The channel checks concern channel 14, while gpadls belongs to the whole host, so memory still
  // shared through another channel would show here as well.
  void expect_closed_at_host() {
    EXPECT_FALSE(ch().open);
    EXPECT_FALSE(ch().rx_established);
    EXPECT_TRUE(host.gpadls.empty());
  }
};

TEST_F(Netvsc, ProbeRegistersTheAdapterWithItsAddressAndLink) {
  probe();
  EXPECT_EQ(netdev->dev, &vmdev()->dev);
  EXPECT_STREQ(vmdev()->dev.driver_name, "netvsc");
  EXPECT_EQ(memcmp(netdev->hw_addr, host.mac, 6), 0);
  EXPECT_EQ(memcmp(netdev->ll_addr, host.mac, 6), 0);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(net_device_find("net0"), netdev);
  // Queried, then halted and closed until the net device is opened.
  EXPECT_FALSE(ch().rndis_up);
  expect_closed_at_host();
  remove();
  EXPECT_EQ(net_device_find("net0"), nullptr);

  // Has to change before the second probe, since the link state is read during registration.
  host.media_connected = false;
  list_init(&root->dev.children);
  probe();
  EXPECT_FALSE(net_device_link_ok(netdev));
}

TEST_F(Netvsc, OpenCarriesFramesBothWaysAndCloseUndoesIt) {
  open();
  EXPECT_TRUE(ch().open);
  EXPECT_TRUE(ch().rx_established);
  EXPECT_EQ(ch().rx_pageset, NETVSC_RX_PAGESET);
  EXPECT_EQ(ch().filter, RNDIS_FILTER_ALL);

  // 60 and 1514 bytes are the shortest and longest standard Ethernet frames, without the checksum.
  bytes out = frame(60, 0x11), big = frame(1514, 0x22);
  ASSERT_EQ(send(netdev, out), 0);
  ASSERT_EQ(send(netdev, big), 0);
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[0], out);
  EXPECT_EQ(host.sent[1], big);
  received(netdev);  // the completions
  EXPECT_EQ(netdev->tx_stats.good, 2u);
  EXPECT_TRUE(list_empty(&netdev->tx_queue));

  bytes in1 = frame(64, 0x33), in2 = frame(1514, 0x44);
  // Both frames are queued before the one poll that follows, so that poll has to take more than
  // one packet and keep their order.
  ASSERT_TRUE(host.deliver(in1));
  ASSERT_TRUE(host.deliver(in2));
  auto got = received(netdev);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], in1);
  EXPECT_EQ(got[1], in2);
  EXPECT_TRUE(ch().rx_in_flight.empty()) << "receive-buffer sections not completed";

  // The indication is a message in the channel, so the link changes only once the next poll has
  // read it.
  host.indicate_status(14, RNDIS_STATUS_MEDIA_DISCONNECT);
  received(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  host.indicate_status(14, RNDIS_STATUS_MEDIA_CONNECT);
  received(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));

  net_device_close(netdev);
  EXPECT_EQ(ch().filter, 0u);
  EXPECT_FALSE(ch().rndis_up);
  expect_closed_at_host();
  // Compared as a difference, so frames dropped earlier in the test do not matter.
  size_t dropped = host.frames_dropped;
  EXPECT_TRUE(host.deliver(in1));  // a closed adapter's frames are lost, as on a wire
  EXPECT_EQ(host.frames_dropped, dropped + 1);
}

TEST_F(Netvsc, TheThirtyThirdTransmitWaitsForAFreeSlot) {
  open();
  host.hold_completions = true;
  // Tags run from 0 to 32. The last send also returns 0: a full set of slots defers the frame and
  // is not an error to the caller.
  for (int i = 0; i < 33; i++) ASSERT_EQ(send(netdev, frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(host.sent.size(), 32u);
  EXPECT_FALSE(list_empty(&netdev->tx_deferred));
  // One completion frees one slot, and the same poll that reads it sends the deferred frame. Byte
  // 6 of the 33rd frame is 32, which shows that it is the one that waited.
  host.release_completions(1);
  received(netdev);
  ASSERT_EQ(host.sent.size(), 33u);
  EXPECT_EQ(host.sent[32][6], 32);
  EXPECT_TRUE(list_empty(&netdev->tx_deferred));
  host.hold_completions = false;
  // 33 frames were sent and one was completed above, which leaves 32.
  host.release_completions(32);
  received(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 33u);
}

TEST_F(Netvsc, ReceiveSectionsComeBackAfterTheOutboundRingWasFull) {
  open();
  // The host stops reading what the guest sends, and the guest's outbound
  // ring fills to the brim.
  host.read_stalled = true;
  // Sends until the ring has no room. Id 0 is just filler here, and as the host reads nothing,
  // each packet stays in the ring.
  while (vmbus_send_cancellation(vmdev(), 0) == 0) {
  }
  // Every receive section the host has carries a frame meanwhile; the
  // completions that would free them find no room.
  // Frames are told apart by their tag (the byte after the destination).
  std::vector<uint8_t> sent, got;
  // deliver returns false once no receive section is free, which ends the loop; sent keeps the
  // tags in order for the comparison at the end.
  for (uint8_t tag = 0; host.deliver(frame(100, tag)); tag++) sent.push_back(tag);
  ASSERT_GE(sent.size(), 16u);
  // Polls once and notes the tags. A frame of the wrong length is noted as 0xff, so damage shows
  // up as a difference from sent.
  auto take = [&] {
    for (bytes& f : received(netdev)) got.push_back(f.size() == 100 ? f[6] : 0xff);
  };
  // With the outbound ring full, these polls can pass frames up but cannot return a section, so
  // the in-flight count must still equal the number delivered.
  for (int i = 0; i < 4; i++) take();
  EXPECT_GT(got.size(), 0u) << "frames whose completion waits are still received";
  EXPECT_EQ(ch().rx_in_flight.size(), sent.size());

  // Once the host reads again, every section is given back and every frame
  // arrives, in order.
  host.read_stalled = false;
  // Each round lets the host read, which makes room, and then polls so that the driver can send
  // completions it owes. The limit of 8 rounds turns a lost completion into a failure instead of
  // an endless loop.
  for (int i = 0; i < 8 && !ch().rx_in_flight.empty(); i++) {
    host.service();
    take();
  }
  // Reads the completions that the last poll may have written after the host's last turn.
  host.service();
  EXPECT_TRUE(ch().rx_in_flight.empty()) << ch().rx_in_flight.size() << " sections never released";
  EXPECT_EQ(got, sent);
  ASSERT_TRUE(host.deliver(frame(100, 0x77)));
  auto after = received(netdev);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], frame(100, 0x77));
  // Drops the records left by the filler cancellations, which belong to no transmit.
  ch().cancellations.clear();
}

TEST_F(Netvsc, CloseCancelsTransmitsInFlight) {
  open();
  host.hold_completions = true;
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(netdev, frame(60, 1)), 0);
  // Taken before the close, so the later difference counts just what the close failed.
  uint32_t bad = netdev->tx_stats.bad;
  net_device_close(netdev);
  // One cancellation per slot in flight: the frames, and the filter set and
  // halt that close itself sent.
  std::deque<uint64_t> held = ch().held;
  ASSERT_EQ(held.size(), 5u);
  // A copy, like held, so sorting leaves the host's records alone. Both are sorted because the
  // order of cancellation does not matter, only that the ids match one for one.
  std::vector<uint64_t> cancelled = ch().cancellations;
  std::sort(cancelled.begin(), cancelled.end());
  std::sort(held.begin(), held.end());
  EXPECT_TRUE(std::equal(held.begin(), held.end(), cancelled.begin(), cancelled.end()));
  EXPECT_EQ(netdev->tx_stats.bad - bad, 3u);  // only the frames go back to the net device
  EXPECT_TRUE(has_error(netdev->tx_stats, nv_error(ZECANCELED)));
  expect_closed_at_host();
}

TEST_F(Netvsc, CompletionsAndRangesTheDriverMustRefuse) {
  open();
  // A completion for transmit slot 5, which holds nothing.
  ASSERT_TRUE(host.packet_to_guest(14, VMBUS_COMPLETION, 0, VMBUS_ID_BASE + 5, {}, bytes(32, 0)));
  received(netdev);
  EXPECT_TRUE(has_error(netdev->rx_stats, nv_error(ZEPIPE)));

  // A transfer-page range reaching past the 64 KiB receive buffer.
  bytes rest(16, 0);
  // The words are the page set, the number of ranges, then the length and offset of the one range.
  // 0xff00 + 0x200 = 0x10100, which is 0x100 past the end at 0x10000.
  store_le16(&rest[0], NETVSC_RX_PAGESET);
  store_le32(&rest[4], 1);
  store_le32(&rest[8], 0x200);
  store_le32(&rest[12], 0xff00);
  bytes msg(32, 0);
  store_le32(&msg[0], NVSP_RNDIS_PACKET);
  ASSERT_TRUE(host.packet_to_guest(14, VMBUS_DATA_XFER_PAGES, 1, 99, rest, msg));
  received(netdev);
  EXPECT_TRUE(has_error(netdev->rx_stats, nv_error(ZERANGE)));
  // The packet stays: the host gets no completion for data never taken.
  vmbus_device* v = vmdev();
  // The refused packet would be met again at each poll. Copying the ring's write index over its
  // read index afterwards empties the ring, so the next packet is the first one seen.
  EXPECT_TRUE(vmbus_has_data(v));
  *reinterpret_cast<uint32_t*>(v->in + 4) = *reinterpret_cast<uint32_t*>(v->in);

  // A data packet without an RNDIS message is refused and its buffers freed.
  store_le32(&rest[12], 0);
  store_le32(&msg[0], 1);
  ASSERT_TRUE(host.packet_to_guest(14, VMBUS_DATA_XFER_PAGES, 1, 100, rest, msg));
  received(netdev);
  EXPECT_TRUE(has_error(netdev->rx_stats, nv_error(ZEINVAL)));
}

TEST_F(Netvsc, FailedOpensLeaveNothingAtTheHost) {
  // Each case sets one fault at the host and names the reduced error that open must return.
  struct failure {
    const char* what;
    void (*set)(fake_hyperv&);
    uint32_t code;
  };
  const failure cases[] = {
      {"NVSP init refused", [](fake_hyperv& h) { h.nvsp_init_status = 0; }, nv_error(ZEPROTO)},
      {"host silent", [](fake_hyperv& h) { h.answer_nvsp = false; }, nv_error(ZETIMEDOUT)},
      {"channel refused", [](fake_hyperv& h) { h.open_status = 3; }, bus_error(ZEPROTO)},
  };
  // Probing opens the channel and queries the adapter itself, so it runs while the host still
  // behaves.
  probe();
  for (const failure& c : cases) {
    SCOPED_TRACE(c.what);
    c.set(host);
    EXPECT_EQ(what(net_device_open(netdev)), c.code);
    expect_closed_at_host();
    // Puts back all three settings whichever one the case changed, so no fault carries over into
    // the next case.
    host.nvsp_init_status = 1;
    host.answer_nvsp = true;
    host.open_status = 0;
  }
  // The same adapter must open and send after three failures, which shows that they left nothing
  // behind in the driver either.
  ASSERT_EQ(net_device_open(netdev), 0);
  ASSERT_EQ(send(netdev, frame(60, 5)), 0);
  EXPECT_EQ(host.sent.size(), 1u);
}

TEST_F(Netvsc, RescindedChannelTakesTheLinkDownAndCloses) {
  open();
  host.rescind(14);
  received(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(netdev->link_rc, VMBUS_REVOKED);
  // The send must fail in the guest, so the host's count may not move.
  size_t sent = host.sent.size();
  EXPECT_NE(send(netdev, frame(60, 1)), 0);
  EXPECT_EQ(host.sent.size(), sent);
  // Measured on the fake clock: a wait for the host would advance it, and close must stay under
  // 100 ms.
  uint64_t before = fake_time_microseconds();
  net_device_close(netdev);
  EXPECT_LT(fake_time_microseconds() - before, 100000u) << "close waited on a rescinded channel";
  EXPECT_TRUE(host.gpadls.empty());
}

// The host stops reading, the completions owed fill their queue (so no
// packet is taken), and then the host rescinds the channel: the link goes
// down at once and nothing waits for the host any more.
TEST_F(Netvsc, RescindWhileTheCompletionQueueIsFull) {
  open();
  host.read_stalled = true;
  while (vmbus_send_cancellation(vmdev(), 0) == 0) {
  }
  while (host.deliver(frame(100, 1))) {
  }
  // Each poll takes frames and, with the outbound ring full, queues the completions it owes until
  // that queue is full too.
  for (int i = 0; i < 4; i++) received(netdev);
  // The indices are not wrapped to the queue size, so their difference is the number of entries,
  // and equal to the capacity means full.
  ASSERT_EQ(nv()->rx_pending_prod - nv()->rx_pending_cons, NETVSC_RX_PENDING);
  // Shows that a full queue alone leaves the link up, so the change below comes from the rescind.
  ASSERT_TRUE(net_device_link_ok(netdev));

  host.rescind(14);
  received(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(netdev->link_rc, VMBUS_REVOKED);
  EXPECT_EQ(send(netdev, frame(60, 2)), VMBUS_REVOKED);
  uint64_t before = fake_time_microseconds();
  net_device_close(netdev);
  EXPECT_LT(fake_time_microseconds() - before, 100000u) << "close waited on a rescinded channel";
  EXPECT_TRUE(host.gpadls.empty());
  ch().cancellations.clear();
}

TEST_F(Netvsc, BusResetReopensTheOpenAdapter) {
  open();
  // Kept to prove that the receive buffer is shared anew: a handle above the old one cannot be a
  // leftover from before the reset.
  uint32_t old_rx = nv()->rx.gpadl;
  hv_quiesce();
  // The host loses its state between quiesce and unquiesce, so the driver has to set everything up
  // again and cannot rely on what it had agreed before.
  host.forget();
  hv_unquiesce();
  EXPECT_TRUE(net_device_is_open(netdev));
  EXPECT_TRUE(ch().open);
  EXPECT_TRUE(ch().rx_established);
  EXPECT_GT(nv()->rx.gpadl, old_rx);
  ASSERT_EQ(send(netdev, frame(60, 9)), 0);
  EXPECT_EQ(host.sent.size(), 1u);
  ASSERT_TRUE(host.deliver(frame(60, 8)));
  EXPECT_EQ(received(netdev).size(), 1u);
}

TEST_F(Netvsc, RemovalAtShutdownLeavesACleanHypervisor) {
  open();
  host.hold_completions = true;
  ASSERT_EQ(send(netdev, frame(60, 9)), 0);
  // The "devices" shut-down routine removes the root devices on its list.
  list_insert_after(&root->dev.siblings, &devices);
  devices_remove_root();
  netdev = nullptr;
  EXPECT_TRUE(list_empty(&devices));
  EXPECT_EQ(root->priv, nullptr);
  // Compared by count: the held frame and whatever close sent must each have been cancelled.
  EXPECT_EQ(ch().cancellations.size(), ch().held.size());
  expect_closed_at_host();
  EXPECT_FALSE(host.connected);
  EXPECT_FALSE(host.hypercall_page_enabled());
  EXPECT_FALSE(host.synic_enabled());
  EXPECT_EQ(host.msr(HV_MSR_SIMP), 0u);
  EXPECT_EQ(host.msr(HV_MSR_SIEFP), 0u);
  EXPECT_NE(host.msr(HV_MSR_SINT0 + VMBUS_SINT) & HV_SINT_MASKED, 0u);
}

// --- The RNDIS layer over a scripted transport ---

struct scripted {
  std::vector<bytes> sent;           // every message transmitted
  std::deque<bytes> inbox;           // messages the next poll hands over
  std::function<void(scripted&, const bytes&)> answer;
  int polls = 0, opens = 0, closes = 0;
};

// The operations are lambdas without captures, so they find the running test's script here. The
// fixture sets it before use and clears it last.
scripted* script = nullptr;

// Builds type, total length, request id and status in the first 16 bytes, then the tail. The
// length is taken from the real size, so it is right for any tail.
bytes completion(uint32_t type, uint32_t id, uint32_t status, const bytes& tail = {}) {
  bytes m(16 + tail.size(), 0);
  store_le32(&m[0], type);
  store_le32(&m[4], static_cast<uint32_t>(m.size()));
  store_le32(&m[8], id);
  store_le32(&m[12], status);
  std::copy(tail.begin(), tail.end(), m.begin() + 16);
  return m;
}

// The offset counts from the request id at byte 8, so the default 16 means byte 24: 16 bytes of
// header plus the 8 for length and offset. Tests pass another offset or status to spoil the reply.
bytes query_reply(uint32_t id, const bytes& info, uint32_t status = 0, uint32_t offset = 16) {
  bytes tail(8 + info.size(), 0);
  store_le32(&tail[0], static_cast<uint32_t>(info.size()));
  store_le32(&tail[4], offset);
  std::copy(info.begin(), info.end(), tail.begin() + 8);
  return completion(RNDIS_QUERY_CMPLT, id, status, tail);
}

// A well-behaved remote: answers everything, with these values.
struct remote_values {
  bytes permanent = {2, 0, 0, 0, 0, 1};
  bytes current = {2, 0, 0, 0, 0, 2};
  bytes media = {0, 0, 0, 0};
};

// Initialise, set and query are answered with the id of the request; other types, such as halt and
// data packets, get no reply. A message under 12 bytes has no id to read and counts as id 0.
void answer_like(scripted& s, const bytes& m, const remote_values& v) {
  uint32_t type = load_le32(&m[0]);
  uint32_t id = m.size() >= 12 ? load_le32(&m[8]) : 0;
  if (type == RNDIS_INITIALISE_MSG) s.inbox.push_back(completion(RNDIS_INITIALISE_CMPLT, id, 0, bytes(36, 0)));
  if (type == RNDIS_SET_MSG) s.inbox.push_back(completion(RNDIS_SET_CMPLT, id, 0));
  if (type == RNDIS_QUERY_MSG) {
    uint32_t oid = load_le32(&m[12]);
    // A query for anything but the two addresses gets the media status.
    const bytes& info = oid == RNDIS_OID_PERMANENT_ADDRESS ? v.permanent
                        : oid == RNDIS_OID_CURRENT_ADDRESS ? v.current
                                                           : v.media;
    s.inbox.push_back(query_reply(id, info));
  }
}

// The entries are positional: open, close, transmit, poll. Their order must match the fields of
// rndis_operations.
const rndis_operations scripted_ops = {
    [](rndis_device*) {
      script->opens++;
      return 0;
    },
    [](rndis_device*) { script->closes++; },
    [](rndis_device* r, io_buffer* iobuf) {
      // Copied first, because rndis_transmit_complete gives the buffer back and its data may not
      // be read after that.
      bytes m(iobuf->data, iobuf->tail);
      script->sent.push_back(m);
      rndis_transmit_complete(r, iobuf, 0);
      if (script->answer) script->answer(*script, m);
      return 0;
    },
    [](rndis_device* r) {
      script->polls++;
      while (!script->inbox.empty()) {
        bytes m = script->inbox.front();
        // The message leaves the inbox before it is handed on, so the loop ends even though the
        // test's own copy is gone. The new buffer passes to rndis_receive and is not freed here.
        script->inbox.pop_front();
        io_buffer* iobuf = io_buffer_alloc(m.size());
        memcpy(io_buffer_put(iobuf, m.size()), m.data(), m.size());
        rndis_receive(r, iobuf);
      }
    },
};

class Rndis : public ::testing::Test {
 protected:
  scripted s;
  remote_values values;
  device_node node{"test-bus"};
  rndis_device* dev = nullptr;
  // Set by reg() on success only, so TearDown does not unregister a device whose registration
  // failed.
  bool registered = false;

  void SetUp() override {
    fake_time_reset();
    net_device_reset_for_test();
    script = &s;
    // Reads values at the time of each request, so a test may still change them after SetUp.
    s.answer = [this](scripted& sc, const bytes& m) { answer_like(sc, m, values); };
    dev = rndis_alloc(16);
    ASSERT_NE(dev, nullptr);
    dev->op = &scripted_ops;
    dev->netdev->dev = &node;
  }
  void TearDown() override {
    if (registered) rndis_unregister(dev);
    rndis_free(dev);
    script = nullptr;
  }
  int reg() {
    int rc = rndis_register(dev);
    registered = rc == 0;
    return rc;
  }
  std::vector<uint32_t> sent_types() const {
    std::vector<uint32_t> types;
    for (const bytes& m : s.sent) types.push_back(load_le32(&m[0]));
    return types;
  }
};

TEST_F(Rndis, RegistrationTakesAddressesAndLinkThenHalts) {
  values.permanent = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // only 8 bytes fit
  values.current = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  values.media = {1, 0, 0, 0};  // disconnected
  ASSERT_EQ(reg(), 0);
  EXPECT_EQ(memcmp(dev->netdev->hw_addr, values.permanent.data(), 8), 0);
  EXPECT_EQ(memcmp(dev->netdev->ll_addr, values.current.data(), 6), 0);
  EXPECT_FALSE(net_device_link_ok(dev->netdev));
  EXPECT_STREQ(dev->name, "test-bus");
  // The order matters: nothing can be queried before the initialise, and the halt leaves the
  // remote idle until the device is opened.
  EXPECT_EQ(sent_types(), (std::vector<uint32_t>{RNDIS_INITIALISE_MSG, RNDIS_QUERY_MSG, RNDIS_QUERY_MSG,
                                                 RNDIS_QUERY_MSG, RNDIS_HALT_MSG}));
  EXPECT_EQ(load_le32(&s.sent[0][8]), RNDIS_INIT_ID);
  EXPECT_EQ(load_le32(&s.sent[0][20]), RNDIS_MAX_TRANSFER);
  EXPECT_EQ(s.opens, 1);
  EXPECT_EQ(s.closes, 1);
}

TEST_F(Rndis, BadRepliesFailRegistration) {
  struct reply_case {
    const char* what;
    std::function<bytes(uint32_t id)> media_reply;
    uint32_t code;
  };
  // A reply that matches the request but is wrong fails at once: offset 40 means byte 48 of a
  // 28-byte message. One with another id, or cut to 12 bytes, is not taken as the answer at all,
  // so the request runs into its timeout.
  const reply_case cases[] = {
      {"status", [](uint32_t id) { return query_reply(id, {0, 0, 0, 0}, 1); }, rndis_error(ZEIO)},
      {"offset past the body", [](uint32_t id) { return query_reply(id, {0, 0, 0, 0}, 0, 40); }, rndis_error(ZEINVAL)},
      {"two-byte status", [](uint32_t id) { return query_reply(id, {0, 0}); }, rndis_error(ZEPROTO)},
      {"another request's id", [](uint32_t) { return query_reply(RNDIS_OID_PACKET_FILTER, {0, 0, 0, 0}); },
       rndis_error(ZETIMEDOUT)},
      {"too short to read",
       [](uint32_t id) {
         bytes m = completion(RNDIS_QUERY_CMPLT, id, 0);
         m.resize(12);
         return m;
       },
       rndis_error(ZETIMEDOUT)},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.what);
    s.sent.clear();
    s.polls = 0;
    // Spoils just the media status reply; the initialise and the address queries succeed, so the
    // failure comes from the reply under test.
    s.answer = [&](scripted& sc, const bytes& m) {
      if (load_le32(&m[0]) == RNDIS_QUERY_MSG && load_le32(&m[12]) == RNDIS_OID_MEDIA_CONNECT_STATUS)
        sc.inbox.push_back(c.media_reply(load_le32(&m[8])));
      else
        answer_like(sc, m, values);
    };
    // Called directly and not through reg(), as no case succeeds and there is nothing to
    // unregister.
    EXPECT_EQ(what(rndis_register(dev)), c.code);
    // The remote was initialised before the query failed, so it must still be halted, and the
    // transport closed as often as it was opened.
    EXPECT_EQ(sent_types().back(), RNDIS_HALT_MSG);
    EXPECT_EQ(s.opens, s.closes);
    if (c.code == rndis_error(ZETIMEDOUT)) EXPECT_GE(s.polls, 1000);
  }
}

TEST_F(Rndis, MalformedMessagesAreReceiveErrors) {
  ASSERT_EQ(reg(), 0);
  ASSERT_EQ(net_device_open(dev->netdev), 0);
  // Offsets count from byte 8. packet(36, 60, 96) is 104 bytes long with its frame from 44 to 104,
  // an exact fit; a length of 100 would end at 144, and offset 200 starts past the end even with
  // length 0.
  auto packet = [](uint32_t offset, uint32_t len, size_t body) {
    bytes m(8 + body, 0);
    store_le32(&m[0], RNDIS_PACKET_MSG);
    store_le32(&m[4], static_cast<uint32_t>(m.size()));
    store_le32(&m[8], offset);
    store_le32(&m[12], len);
    return m;
  };
  auto status = [](uint32_t code) {
    bytes m(20, 0);
    store_le32(&m[0], RNDIS_INDICATE_STATUS_MSG);
    store_le32(&m[4], 20);
    store_le32(&m[8], code);
    return m;
  };
  struct bad {
    const char* what;
    bytes msg;
    uint32_t code;
  };
  const bad cases[] = {
      {"shorter than a header", bytes{1, 0, 0}, rndis_error(ZEINVAL)},
      {"packet body too short", packet(36, 0, 20), rndis_error(ZEINVAL)},
      {"frame past the message", packet(36, 100, 36 + 60), rndis_error(ZEINVAL)},
      {"offset past the message", packet(200, 0, 36 + 60), rndis_error(ZEINVAL)},
      {"unknown status", status(0x40010099), rndis_error(ZENOTSUP)},
      {"unknown message", completion(0x80000099, 0, 0), rndis_error(ZEPROTO)},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t bad_before = dev->netdev->rx_stats.bad;
    s.inbox.push_back(c.msg);
    net_device_poll(dev->netdev);
    EXPECT_EQ(dev->netdev->rx_stats.bad - bad_before, 1u);
    EXPECT_TRUE(has_error(dev->netdev->rx_stats, c.code));
    // A refused message must not also leave a frame in the receive queue.
    EXPECT_EQ(net_device_receive_dequeue(dev->netdev), nullptr);
  }
  // A good one: the frame at its offset.
  bytes good = packet(36, 60, 36 + 60);
  // 44 is the 8-byte header plus offset 36. The counting pattern makes a frame that starts or ends
  // a byte off show in its last byte.
  for (int i = 0; i < 60; i++) good[44 + i] = static_cast<uint8_t>(i);
  s.inbox.push_back(good);
  net_device_poll(dev->netdev);
  io_buffer* iobuf = net_device_receive_dequeue(dev->netdev);
  ASSERT_NE(iobuf, nullptr);
  EXPECT_EQ(io_buffer_length(iobuf), 60u);
  EXPECT_EQ(iobuf->data[59], 59);
  io_buffer_free(iobuf);
}

TEST_F(Rndis, CloseClearsTheFilterAndHaltsEvenWhenTheSetTimesOut) {
  ASSERT_EQ(reg(), 0);
  ASSERT_EQ(net_device_open(dev->netdev), 0);
  ASSERT_GE(s.sent.size(), 2u);
  // The filter set is the last message but one that open sends. This refers into s.sent, so it has
  // to be read before the clear below.
  const bytes& set = s.sent[s.sent.size() - 2];
  EXPECT_EQ(load_le32(&set[0]), RNDIS_SET_MSG);
  // The value follows 20 bytes of set body (id, OID, length, offset and a reserved word), which
  // puts it at byte 28.
  EXPECT_EQ(load_le32(&set[8 + 20]), RNDIS_FILTER_ALL);
  s.sent.clear();
  // Without an answer the set request times out, and close has to go on to the halt regardless.
  s.answer = nullptr;
  net_device_close(dev->netdev);
  ASSERT_EQ(sent_types(), (std::vector<uint32_t>{RNDIS_SET_MSG, RNDIS_HALT_MSG}));
  EXPECT_EQ(load_le32(&s.sent[0][8 + 4]), RNDIS_OID_PACKET_FILTER);
  EXPECT_EQ(load_le32(&s.sent[0][8 + 20]), 0u);
  EXPECT_EQ(s.opens, s.closes);
}

}  // namespace
