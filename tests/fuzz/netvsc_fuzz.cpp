// The Hyper-V synthetic NIC facing a host that sends anything: VMBus
// packets of any type, length and transaction id in the inbound ring, NVSP
// messages, RNDIS messages through the receive buffer, ring indexes of its
// choosing. The adapter is opened against the Hyper-V model; each record is
// then a kind byte, a parameter byte and a payload, followed
// by a poll of the adapter and a service round of the host:
//   kind 0  a VMBus packet: the parameter's bits 0-2 pick the type (6
//           in-band, 7 transfer pages, 9, 10, 11 completion, else the
//           payload's byte 1), bits 3-5 the header's length beyond 16 bytes
//           in 8-byte units (taken from the payload, the rest is its data),
//           bit 6 the completion-requested flag; with bit 7 the transaction
//           id is a transmit slot's or a request's (the payload's byte 0
//           picks which), else byte 0 itself
//   kind 1  an RNDIS message (the payload) through a receive section, on the
//           control channel when bit 0 is set
//   kind 2  an Ethernet frame of the payload's bytes the host delivers
//   kind 3  a frame the stack transmits (the payload); bit 0 holds the
//           host's completions, bit 1 releases those held
//   kind 4  the payload written raw into the inbound ring at its write
//           index, the index moved on by the parameter times 8
//   kind 5  the host stops (bit 0 set) or resumes reading the guest's rings
// Nothing is read or written past the rings and buffers, and every block
// of the run is given back. The adapter is opened once; after each run the
// host catches up, what it left in the guest's rings is dropped and both
// sides go back to the state the open left (empty rings at offset 0, free
// transmit slots and receive sections, the link as it was), so that an
// input behaves the same whatever ran before it. A run that leaves the
// adapter where that cannot be done (a transmit never completed) closes and
// reopens it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/byteorder.h"
#include "core/iobuf.h"
#include "drivers/bus/hyperv.h"
#include "drivers/bus/vmbus.h"
#include "drivers/ethernet/netvsc.h"
#include "net/netdevice.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_hyperv.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr uint32_t CHANNEL = 14;
const uint16_t packet_types[] = {VMBUS_DATA_INBAND, VMBUS_DATA_XFER_PAGES, VMBUS_DATA_GPA_DIRECT,
                                 VMBUS_CANCELLATION, VMBUS_COMPLETION};

void drop_received(net_device* netdev) {
  while (io_buffer* iobuf = net_device_receive_dequeue(netdev)) io_buffer_free(iobuf);
}

// A host completes only what it has read: before a completion of the
// input's making (which may name a transmit in flight) the host takes what
// the guest sent, even while it otherwise leaves the guest's ring unread.
void read_first(fake_hyperv& host) {
  bool stalled = host.read_stalled;
  host.read_stalled = false;
  host.service();
  host.read_stalled = stalled;
}

fake_hyperv* model;
net_device* netdev;
netvsc_device* nv;
int link_rc;  // the link as the open left it

netvsc_device* open_adapter() {
  if (net_device_open(netdev) != 0) abort();
  auto* vmdev = list_entry(hv_root_device.dev.children.next, vmbus_device, dev.siblings);
  return static_cast<netvsc_device*>(static_cast<rndis_device*>(vmbus_get_drvdata(vmdev))->priv);
}

// The bus probed and the adapter registered and opened, once for every run.
size_t set_up() {
  fake_time_reset();
  vmbus_reset_for_test();
  model = new fake_hyperv();
  model->add_nic(CHANNEL);
  root_device* root = &hv_root_device;
  list_init(&root->dev.children);
  root->priv = nullptr;
  if (hv_probe(root) != 0 || list_empty(&root->dev.children)) abort();
  auto* vmdev = list_entry(root->dev.children.next, vmbus_device, dev.siblings);
  netdev = static_cast<rndis_device*>(vmbus_get_drvdata(vmdev))->netdev;
  nv = open_adapter();
  link_rc = netdev->link_rc;
  return zuvo_fuzz::heap_blocks();
}

void empty_ring(fake_hyperv::ring& r) {
  memset(r.data(), 0, r.len);
  r.write_index() = r.read_index() = 0;
}

// The host reads and completes everything, the guest takes what it can,
// and what is left in the guest's inbound ring (which the input may have
// made unreadable) is dropped; the rounds stop once nothing moves.
void catch_up(fake_hyperv& host) {
  host.read_stalled = false;
  host.hold_completions = false;
  for (int round = 0; round < 8; round++) {
    fake_hyperv::channel* ch = host.nic();
    if (!ch || !ch->open) return;
    host.release_completions(ch->held.size());
    host.service();
    net_device_poll(netdev);
    drop_received(netdev);
    fake_hyperv::ring& r = ch->to_guest;
    bool settled = r.write_index() == r.read_index() && ch->backlog.empty() && ch->held.empty() &&
                   nv->tx_prod == nv->tx_cons && list_empty(&netdev->tx_deferred) &&
                   nv->rx_pending_prod == nv->rx_pending_cons;
    if (settled) return;
    if (round >= 2) {
      // Unreadable or never-ending: the guest will not take it. The host
      // then completes again each transmit the guest still waits for (its
      // completion may have been in what was dropped).
      r.write_index() &= (r.len - 8);
      r.read_index() = r.write_index();
      ch->backlog.clear();
      bytes done(32, 0);
      store_le32(&done[0], 108);  // RNDIS packet complete
      store_le32(&done[4], 1);
      for (uint32_t slot = 0; slot < NETVSC_TX_SLOTS; slot++) {
        if (nv->tx_iobufs[slot])
          host.packet_to_guest(CHANNEL, VMBUS_COMPLETION, 0, VMBUS_ID_BASE + slot, {}, done);
      }
    }
  }
}

// Back to the state the open left, or a fresh open when the run left the
// adapter where the guest cannot be put back.
void restore(fake_hyperv& host) {
  catch_up(host);
  fake_hyperv::channel* ch = host.nic();
  vmbus_device* vmdev = nv->vmdev;
  bool sound = ch && ch->open && ch->rx_established && ch->rndis_up && !vmdev->revoked &&
               nv->tx_prod == nv->tx_cons && list_empty(&netdev->tx_deferred) &&
               list_empty(&netdev->tx_queue);
  if (!sound) {
    host.read_stalled = false;
    host.hold_completions = false;
    net_device_close(netdev);
    drop_received(netdev);
    if (ch) {
      ch->held.clear();
      ch->backlog.clear();
    }
    nv = open_adapter();
    ch = host.nic();
  }
  empty_ring(ch->from_guest);
  empty_ring(ch->to_guest);
  ch->backlog.clear();
  ch->held.clear();
  ch->packets.clear();
  ch->cancellations.clear();
  ch->rx_in_flight.clear();
  std::fill(ch->rx_section_busy.begin(), ch->rx_section_busy.end(), false);
  ch->tx_completed = 0;
  nv->tx_prod = nv->tx_cons = 0;
  for (uint32_t i = 0; i < NETVSC_TX_SLOTS; i++) nv->tx_ids[i] = static_cast<uint8_t>(i);
  nv->rx_pending_prod = nv->rx_pending_cons = 0;
  memset(nv->rx.data, 0, nv->rx.len);  // ranges of the input's making read what it holds
  if (netdev->link_rc != link_rc) net_device_link_error(netdev, link_rc);
  netdev->tx_stats = {};
  netdev->rx_stats = {};
  host.sent.clear();
  host.faults.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  {
    fake_hyperv& host = *model;
    zuvo_fuzz::records in{data, size};
    const uint8_t* record;
    size_t len;
    for (int n = 0; n < 24 && in.next(&record, &len); n++) {
      if (len < 2) continue;
      uint8_t kind = record[0], param = record[1];
      const uint8_t* body = record + 2;
      size_t body_len = len - 2;
      fake_hyperv::channel* ch = host.nic();
      if (!ch) break;
      switch (kind % 6) {
        case 0: {
          // The payload's first bytes: transaction number, then (for the
          // other types) the packet type; the rest of the header follows.
          uint8_t t = param & 7;
          uint16_t type = t < 5 ? packet_types[t] : (body_len > 1 ? body[1] : 0);
          size_t rest_len = (param >> 3 & 7) * 8u;
          bytes rest(rest_len, 0);
          std::copy(body, body + (rest_len < body_len ? rest_len : body_len), rest.begin());
          bytes payload(body + (rest_len < body_len ? rest_len : body_len), body + body_len);
          uint64_t xid = body_len ? body[0] : 0;
          if (param & 0x80) xid = VMBUS_ID_BASE + (xid & 0x3f);
          if (type == VMBUS_COMPLETION) read_first(host);
          host.packet_to_guest(CHANNEL, type, param >> 6 & 1, xid, rest, payload);
          break;
        }
        case 1:
          if (ch->open && ch->rx_established) host.send_rndis(CHANNEL, bytes(body, body + body_len), param & 1);
          break;
        case 2:
          host.deliver(bytes(body, body + body_len));
          break;
        case 3: {
          host.hold_completions = param & 1;
          if (param & 2) host.release_completions(ch->held.size());
          if (!body_len) break;
          io_buffer* iobuf = io_buffer_alloc(body_len + 128);
          if (!iobuf) break;
          io_buffer_reserve(iobuf, 64);
          memcpy(io_buffer_put(iobuf, body_len), body, body_len);
          net_device_transmit(netdev, iobuf);
          break;
        }
        case 4: {
          fake_hyperv::ring& r = ch->to_guest;
          if (!ch->open || !r.header) break;
          read_first(host);  // the raw bytes may complete a transmit
          uint32_t w = r.write_index() & (r.len - 1);
          for (size_t i = 0; i < body_len && i < r.len; i++) r.data()[(w + i) & (r.len - 1)] = body[i];
          r.write_index() = (w + param * 8u) & (r.len - 1);
          break;
        }
        case 5:
          host.read_stalled = param & 1;
          break;
      }
      net_device_poll(netdev);
      drop_received(netdev);
      host.service();
      host.sent.clear();
    }
    restore(host);
  }
  fake_time_reset();
  zuvo_fuzz::expect_heap_blocks(baseline, "netvsc");
  return 0;
}
