// IP over Infiniband facing the fabric: datagrams of any content (the
// 4-byte encapsulation header, ARP with 20-byte addresses, IPv4 and
// whatever else) reach the open IPoIB net device, whose port is active and
// joined to the broadcast group, and frames of the input's making go out
// through it (the ARP it rewrites, unicast to peers it learned or not).
// Each record is a selector byte and the datagram:
//   bit 0  sent to the broadcast group (else to the port's own queue pair)
//   bit 1  with a global route header from the record's first 16 bytes
//   bit 2  the source queue pair number from the record (bytes 0-2)
//   bit 3  instead of arriving, the record is a frame the stack sends: a
//          6-byte destination, a 2-byte type, the payload
//   bit 4  time passes first (path-record answers, retransmissions)
// Nothing is read past a datagram, and the peers, paths and queries a run
// made are gone after it (the device is set up once).
#include <cstring>

#include "core/iobuf.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "infiniband/ib_device.h"
#include "infiniband/ib_mi.h"
#include "infiniband/ib_pathrec.h"
#include "infiniband/ipoib.h"
#include "net/netdevice.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/host_timer.h"
#include "tests/host/ib_fabric.h"
#include "tests/host/ipoib_node.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t guid[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x12, 0x34, 0x50};

void round(ib_subnet_manager& sm) {
  sm.sweep();
  ib_step();
  retry_timers_check();
  fake_time_advance_ticks(1);
}

void drop_received(net_device* netdev) {
  while (io_buffer* iob = net_device_receive_dequeue(netdev)) io_buffer_free(iob);
}

ib_fabric* fabric;
ib_subnet_manager* sm;
ipoib_node* peer;
soft_hca* hca;
ib_device* ibdev;
net_device* netdev;
ipoib_device* ipoib;

// The adapter registered, its port active, the IPoIB net device open and
// joined to the broadcast group: once for every run.
size_t set_up() {
  fake_time_reset();
  fabric = new ib_fabric();
  sm = new ib_subnet_manager(*fabric);
  peer = new ipoib_node(*fabric, *sm);
  fabric->peers.push_back(sm);
  fabric->peers.push_back(peer);
  hca = soft_hca_create(*fabric, guid, "0000:01:00.0");
  ibdev = hca->ibdev;
  if (ib_device_register(ibdev) != 0) abort();
  netdev = ipoib_netdev_of(ibdev);
  if (!netdev || net_device_open(netdev) != 0) abort();
  for (int i = 0; i < 100 && netdev->link_rc != 0; i++) round(*sm);
  if (netdev->link_rc != 0 || !peer->join_broadcast()) abort();
  for (int i = 0; i < 4; i++) round(*sm);
  ipoib = static_cast<ipoib_device*>(netdev->priv);
  drop_received(netdev);
  retry_reset_for_test();
  return zuvo_fuzz::heap_blocks();
}

// What a run learned goes: its peers, its paths, its queries' answers.
void put_back() {
  for (int i = 0; i < 2; i++) round(*sm);
  // Datagrams still waiting for a receive buffer are taken.
  for (int i = 0; i < 8 && !hca->inbox.empty(); i++) {
    round(*sm);
    fake_time_advance_ticks(TICKS_PER_SEC);
  }
  round(*sm);
  drop_received(netdev);
  while (ipoib_discard_peer()) {
  }
  ib_path_cache_reset_for_test();
  retry_reset_for_test();
  hca->sent.clear();
  peer->received.clear();
  sm->received.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  ib_mad_reset_for_test();
  {
    zuvo_fuzz::records in{data, size};
    const uint8_t* record;
    size_t len;
    for (int n = 0; n < 16 && in.next(&record, &len); n++) {
      if (len < 1) continue;
      uint8_t sel = record[0];
      const uint8_t* body = record + 1;
      size_t body_len = len - 1;
      if (sel & 0x10) {
        for (int i = 0; i < 4; i++) round(*sm);
      }
      if (sel & 8) {
        if (body_len < 8) continue;
        io_buffer* iob = io_buffer_alloc(body_len + 6 + 128);
        if (!iob) continue;
        io_buffer_reserve(iob, 64);
        uint8_t* eth = static_cast<uint8_t*>(io_buffer_put(iob, body_len + 6));
        memcpy(eth, body, 6);
        memcpy(eth + 6, netdev->ll_addr, 6);
        memcpy(eth + 12, body + 6, body_len - 6);
        net_device_transmit(netdev, iob);
      } else {
        if (body_len == 0) continue;  // the fabric carries no empty datagram
        ib_wire_packet pkt;
        pkt.slid = peer->lid;
        pkt.src_qpn = peer->qpn;
        pkt.qkey = static_cast<uint32_t>(ipoib->qp->qkey);
        pkt.sgid = peer->gid;
        if (sel & 1) {
          pkt.dlid = peer->mlid;
          pkt.dest_qpn = 0xffffff;
          pkt.dgid = peer->mgid;
        } else {
          pkt.dlid = ibdev->lid;
          pkt.dest_qpn = static_cast<uint32_t>(ipoib->qp->qpn);
        }
        pkt.grh = (sel & 3) != 0;
        if ((sel & 2) && body_len >= 16) memcpy(pkt.sgid.data(), body, 16);
        if ((sel & 4) && body_len >= 3)
          pkt.src_qpn = static_cast<uint32_t>(body[0]) << 16 | body[1] << 8 | body[2];
        pkt.payload.assign(body, body + body_len);
        hca->deliver(ipoib->qp->qpn, pkt);
      }
      ib_step();
      drop_received(netdev);
      hca->sent.clear();
      peer->received.clear();
      sm->received.clear();
    }

  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "ipoib");
  return 0;
}
