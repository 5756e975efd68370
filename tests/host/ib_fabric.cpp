// The software Infiniband subnet: adapters, fabric routing and the subnet
// manager with its subnet administrator.
#include "tests/host/ib_fabric.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "infiniband/ib_mad.h"

using namespace zuvo;

namespace zuvo_test {

// Simulates an Infiniband subnet in memory: software adapters behind the driver operations, a
// fabric that routes packets by LID, and a subnet manager that brings ports up and answers
// administrator queries. A posted send crosses the fabric at once, but an adapter reports
// completions and received packets to the core only when a completion queue is polled. The
// manager's sweep starts the bring-up, and replies then move a port on stage by stage. The
// big-endian helpers use at(), so an offset past the end throws.
uint16_t be16_at(const ib_bytes& b, size_t off) {
  return static_cast<uint16_t>(b.at(off) << 8 | b.at(off + 1));
}
uint32_t be32_at(const ib_bytes& b, size_t off) {
  return static_cast<uint32_t>(be16_at(b, off)) << 16 | be16_at(b, off + 2);
}
void put_be16(ib_bytes& b, size_t off, uint16_t v) {
  b.at(off) = static_cast<uint8_t>(v >> 8);
  b.at(off + 1) = static_cast<uint8_t>(v);
}
void put_be32(ib_bytes& b, size_t off, uint32_t v) {
  put_be16(b, off, static_cast<uint16_t>(v >> 16));
  put_be16(b, off + 2, static_cast<uint16_t>(v));
}
void put_be64(ib_bytes& b, size_t off, uint64_t v) {
  put_be32(b, off, static_cast<uint32_t>(v >> 32));
  put_be32(b, off + 4, static_cast<uint32_t>(v));
}

namespace {

constexpr uint32_t HCA_MODULE = 0x7e;  // the software adapter's own error codes
const int32_t HCA_EIO = error(ZEIO, MC_DRIVER, HCA_MODULE);
const int32_t HCA_ENOBUFS = error(ZENOBUFS, MC_DRIVER, HCA_MODULE);
const int32_t HCA_EINVAL = error(ZEINVAL, MC_DRIVER, HCA_MODULE);

// The private area holds just a pointer to the adapter, stored there by soft_hca_create.
soft_hca* hca_of(ib_device* ibdev) { return *static_cast<soft_hca**>(ibdev->drv_priv); }

gid16 to_gid(const ib_gid& g) {
  gid16 out;
  memcpy(out.data(), g.bytes, 16);
  return out;
}

int hca_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
  // One counter serves all adapters, so no two queues share a number.
  static uint64_t cqn = 0x80;
  cq->cqn = cqn++;
  // Indexing alone creates the queue's empty completion list.
  hca_of(ibdev)->completions[cq];
  return 0;
}

void hca_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
  hca_of(ibdev)->completions.erase(cq);
}

int hca_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
  soft_hca* hca = hca_of(ibdev);
  // An injected failure returns before a number is taken, so the next success gets the number this
  // call would have had.
  if (hca->create_qp_failures > 0) {
    hca->create_qp_failures--;
    return HCA_EIO;
  }
  qp->qpn = hca->next_qpn++;
  hca->posted_recv[qp];
  return 0;
}

int hca_modify_qp(ib_device*, ib_queue_pair*) { return 0; }

void hca_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
  soft_hca* hca = hca_of(ibdev);
  hca->posted_recv.erase(qp);
  // The fabric reads the queue pair through these entries when it routes multicast, so none may
  // outlive it.
  std::erase_if(hca->attachments, [qp](auto& a) { return a.first == qp; });
  // Completions not yet reported are lost with the queue pair; the core
  // completes whatever is still in the slots.
  for (auto& [cq, list] : hca->completions)
    std::erase_if(list, [qp](auto& c) { return c.qpn == qp->qpn; });
}

int hca_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av, io_buffer* iobuf) {
  soft_hca* hca = hca_of(ibdev);
  // The index keeps growing and the remainder picks the slot: with 4 entries, index 5 uses slot 1.
  // A slot still holding a buffer means the ring is full, and nothing has changed yet when that is
  // refused.
  uint32_t slot = static_cast<uint32_t>(qp->send.next_idx % qp->send.num_wqes);
  if (qp->send.iobufs[slot]) return HCA_ENOBUFS;
  qp->send.iobufs[slot] = iobuf;
  qp->send.next_idx++;
  ib_wire_packet pkt;
  pkt.slid = hca->lid;
  pkt.dlid = static_cast<uint16_t>(av->lid);
  pkt.sl = static_cast<uint8_t>(av->sl);
  pkt.src_qpn = static_cast<uint32_t>(qp->ext_qpn);
  pkt.dest_qpn = static_cast<uint32_t>(av->qpn);
  pkt.qkey = static_cast<uint32_t>(av->qkey);
  pkt.grh = av->gid_present != 0;
  pkt.sgid = hca->gid;
  pkt.dgid = to_gid(av->gid);
  pkt.payload.assign(iobuf->data, iobuf->tail);
  hca->sent.push_back(pkt);
  // The send is queued as successful whatever the fabric does with the packet, even if nobody
  // receives it. It carries qpn, which the poll looks up, while the packet carries ext_qpn.
  hca->completions[qp->send.cq].push_back({qp->qpn, true, slot, 0, {}, {}});
  hca->fabric->send(pkt, hca);
  return 0;
}

int hca_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
  uint32_t slot = static_cast<uint32_t>(qp->recv.next_idx % qp->recv.num_wqes);
  if (qp->recv.iobufs[slot]) return HCA_ENOBUFS;
  qp->recv.iobufs[slot] = iobuf;
  qp->recv.next_idx++;
  hca_of(ibdev)->posted_recv[qp].push_back(slot);
  return 0;
}

// Places queued packets into posted receive buffers of queue pairs that
// complete on this queue.
void hca_receive_into(soft_hca* hca, ib_completion_queue* cq) {
  for (auto it = hca->inbox.begin(); it != hca->inbox.end();) {
    ib_queue_pair* qp = ib_find_qp_by_qpn(hca->ibdev, it->first);
    const ib_wire_packet& pkt = it->second;
    // Queue pairs of type IB_QPT_SMI skip the key check, as send_smp puts no key in its packets.
    if (!qp || (qp->type != IB_QPT_SMI && pkt.qkey != qp->qkey)) {
      it = hca->inbox.erase(it);  // no such queue pair, or a Q_Key it does not accept
      continue;
    }
    auto posted = hca->posted_recv.find(qp);
    // The packet stays queued until its own completion queue is polled and a buffer is posted. The
    // scan goes on, so one starved queue pair does not hold up the others.
    if (qp->recv.cq != cq || posted == hca->posted_recv.end() || posted->second.empty()) {
      ++it;
      continue;
    }
    uint32_t slot = posted->second.front();
    posted->second.pop_front();
    io_buffer* iobuf = qp->recv.iobufs[slot];
    int rc = 0;
    // The posted slot is used up in either case, so the core gets the buffer back with an error
    // instead of waiting for it.
    if (pkt.payload.size() > io_buffer_tailroom(iobuf)) {
      hca->oversized_drops++;
      rc = HCA_EINVAL;  // local length error: the buffer stays empty
    } else {
      memcpy(io_buffer_put(iobuf, pkt.payload.size()), pkt.payload.data(), pkt.payload.size());
    }
    soft_hca::completion c{qp->qpn, false, slot, rc, {}, {}};
    c.dest.qpn = pkt.dest_qpn;
    c.dest.lid = pkt.dlid;
    c.dest.sl = pkt.sl;
    c.dest.gid_present = pkt.grh;
    memcpy(c.dest.gid.bytes, pkt.dgid.data(), 16);
    c.source.qpn = pkt.src_qpn;
    c.source.qkey = pkt.qkey;
    c.source.lid = pkt.slid;
    c.source.sl = pkt.sl;
    c.source.gid_present = pkt.grh;
    memcpy(c.source.gid.bytes, pkt.sgid.data(), 16);
    hca->completions[cq].push_back(c);
    it = hca->inbox.erase(it);
  }
}

void hca_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
  soft_hca* hca = hca_of(ibdev);
  hca_receive_into(hca, cq);
  // Completions may post more work on this queue; those wait for the next poll.
  std::deque<soft_hca::completion> batch;
  batch.swap(hca->completions[cq]);
  for (auto& c : batch) {
    ib_work_queue* wq = ib_find_work_queue(cq, c.qpn, c.is_send);
    // A handler run earlier in this batch may have destroyed the queue pair. hca_destroy_qp cannot
    // reach entries already moved into the batch, so they are dropped here.
    if (!wq) continue;
    io_buffer* iobuf = wq->iobufs[c.slot];
    if (!iobuf) continue;
    // Emptied before the callback, since the handler may post again and an occupied slot would be
    // refused.
    wq->iobufs[c.slot] = nullptr;
    if (c.is_send) {
      ib_send_completed(ibdev, wq->qp, iobuf, c.rc);
    } else {
      ib_receive_completed(ibdev, wq->qp, &c.dest, &c.source, iobuf, c.rc);
    }
  }
}

void hca_poll_eq(ib_device* ibdev) {
  soft_hca* hca = hca_of(ibdev);
  if (!hca->port_event) return;
  // Cleared before the callback, so a port change made while it runs is kept for the next poll.
  hca->port_event = false;
  ib_port_state_changed(ibdev);
}

int hca_open(ib_device* ibdev) {
  // Physical link up: the port waits for the subnet manager.
  soft_hca* hca = hca_of(ibdev);
  ibdev->port_state = IB_PORT_STATE_INIT;
  hca->port_event = true;
  hca->link_up = true;
  return 0;
}

void hca_close(ib_device* ibdev) {
  soft_hca* hca = hca_of(ibdev);
  hca->inbox.clear();
  hca->port_event = false;
  // The next sweep sees this, forgets the port and removes its forwarding entry.
  hca->link_up = false;
  hca->lid = 0;
}

int hca_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
  hca_of(ibdev)->attachments.emplace_back(qp, to_gid(*gid));
  return 0;
}

void hca_mcast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
  auto& a = hca_of(ibdev)->attachments;
  // Removes a single matching attachment; an unknown pair is ignored.
  auto it = std::find(a.begin(), a.end(), std::make_pair(qp, to_gid(*gid)));
  if (it != a.end()) a.erase(it);
}

// Applies the port-state field of a PortInfo Set: Init to Armed to Active,
// or Down from anywhere; 0 asks for no change.
int hca_set_port_info(ib_device* ibdev, ib_mad* mad) {
  soft_hca* hca = hca_of(ibdev);
  if (hca->refuse_port_info) return HCA_EIO;
  // The attribute data starts at byte 64 of the packet, and the low four bits of its byte 32 are
  // the wanted state.
  uint8_t want = mad->bytes[64 + 32] & 0x0f;
  uint8_t now = ibdev->port_state;
  bool ok = want == 0 || want == IB_PORT_STATE_DOWN || want == now ||
            (want == IB_PORT_STATE_ARMED && now == IB_PORT_STATE_INIT) ||
            (want == IB_PORT_STATE_ACTIVE && now == IB_PORT_STATE_ARMED);
  // Refused before anything is stored, so LID and prefix stay as they were. Asking for Active
  // while still in Init ends here.
  if (!ok) return HCA_EINVAL;
  // The port's own address, stamped on what it sends from now on.
  const uint8_t* d = &mad->bytes[64];
  // Only the upper half, the subnet prefix, is replaced; the port GUID below it stays as
  // soft_hca_create set it.
  memcpy(hca->gid.data(), d + 8, 8);
  // Taken from every accepted Set, even one that asks for no state change, so a sender must always
  // fill in the LID.
  hca->lid = static_cast<uint16_t>(d[16] << 8 | d[17]);
  if (want && want != now) {
    ibdev->port_state = want;
    hca->port_event = true;
  }
  return 0;
}

const ib_device_operations soft_hca_operations = {
    hca_create_cq, hca_destroy_cq, hca_create_qp, hca_modify_qp, hca_destroy_qp,
    hca_post_send, hca_post_recv,  hca_poll_cq,   hca_poll_eq,   hca_open,
    hca_close,     hca_mcast_attach, hca_mcast_detach, hca_set_port_info, nullptr,
};

}  // namespace

// The caller owns the result and gives it back with soft_hca_destroy; the fabric only keeps a
// pointer. The device is allocated but not registered here.
soft_hca* soft_hca_create(ib_fabric& fabric, const uint8_t node_guid[8], const char* bus_name) {
  auto* hca = new soft_hca;
  hca->fabric = &fabric;
  hca->ibdev = ib_device_alloc(sizeof(soft_hca*));
  *static_cast<soft_hca**>(hca->ibdev->drv_priv) = hca;
  std::snprintf(hca->dev.name, sizeof(hca->dev.name), "%s", bus_name);
  hca->dev.driver_name = "softhca";
  list_init(&hca->dev.siblings);
  list_init(&hca->dev.children);
  hca->ibdev->dev = &hca->dev;
  hca->ibdev->op = &soft_hca_operations;
  hca->ibdev->port = 1;
  hca->ibdev->ports = 1;
  memcpy(hca->ibdev->node_guid, node_guid, 8);
  // Port GUID: the node GUID with the last byte advanced by the port number.
  memcpy(&hca->ibdev->gid.bytes[8], node_guid, 8);
  // Only the last byte moves, without a carry: 0x10 becomes 0x11, and 0xff wraps to 0x00.
  hca->ibdev->gid.bytes[15] = static_cast<uint8_t>(hca->ibdev->gid.bytes[15] + 1);
  // The port's own GID: the default subnet prefix until the subnet manager sets one.
  hca->gid = {0xfe, 0x80};
  memcpy(hca->gid.data() + 8, &hca->ibdev->gid.bytes[8], 8);
  hca->ibdev->link_width_supported = 0x03;  // 1x, 4x
  hca->ibdev->link_width_enabled = 0x03;
  hca->ibdev->link_width_active = 0x02;     // 4x
  hca->ibdev->link_speed_supported = 0x1;   // 2.5 Gb/s
  hca->ibdev->link_speed_enabled = 0x1;
  hca->ibdev->link_speed_active = 0x1;
  fabric.hcas.push_back(hca);
  // Read after the push, so the first adapter sits on port 1. The manager keys its node states and
  // routes by this number.
  hca->switch_port = static_cast<int>(fabric.hcas.size());
  return hca;
}

// Leaves the fabric first, so nothing more is routed to the adapter while it closes. The adapter
// itself is deleted last, because closing still calls operations that reach it through the
// device's private area.
void soft_hca_destroy(soft_hca* hca) {
  auto& v = hca->fabric->hcas;
  v.erase(std::remove(v.begin(), v.end(), hca), v.end());
  while (hca->ibdev->open_count) ib_close(hca->ibdev);
  if (!list_unlinked(&hca->ibdev->list)) ib_device_unregister(hca->ibdev);
  ib_device_put(hca->ibdev);
  delete hca;
}

// Tries directed route, then multicast, then unicast. Peers receive inside this call, so a peer
// that answers sends its reply before the first send returns. A packet that matches nothing is
// dropped silently.
void ib_fabric::send(const ib_wire_packet& pkt, const void* from) {
  if (pkt.dest_qpn == 0 && pkt.dlid == IB_PERMISSIVE_LID) {
    // Directed route: out to the switch port named by the initial path, or
    // back to the subnet manager.
    bool from_hca = std::find(hcas.begin(), hcas.end(), from) != hcas.end();
    // The sender is an untyped pointer, so an adapter is recognized by finding its address in the
    // list. The direction follows from that and not from the packet.
    if (from_hca) {
      for (ib_peer* p : peers)
        if (dynamic_cast<ib_subnet_manager*>(p)) p->receive(*this, pkt);
      return;
    }
    if (pkt.payload.size() < 256) return;
    // Entry 1 of the initial path, where send_smp writes the port. The size check above keeps this
    // read inside the payload.
    int port = pkt.payload[128 + 1];
    for (soft_hca* h : hcas)
      if (h->switch_port == port) h->deliver(0, pkt);
    return;
  }
  // LIDs from 0xc000 up are multicast, except the permissive 0xffff.
  if (pkt.dlid >= 0xc000 && pkt.dlid != IB_PERMISSIVE_LID) {
    for (soft_hca* h : hcas) {
      // Adapters match on the destination GID, so a packet without a GRH reaches none of them;
      // peers below are found by LID alone.
      if (h == from || !pkt.grh || !h->link_up) continue;
      // Each attached queue pair gets its own copy, addressed to its own number in place of the
      // packet's.
      for (auto& [qp, gid] : h->attachments)
        if (gid == pkt.dgid) h->deliver(qp->qpn, pkt);
    }
    auto group = peer_groups.find(pkt.dlid);
    if (group != peer_groups.end())
      for (ib_peer* p : group->second)
        if (p != from) p->receive(*this, pkt);
    return;
  }
  auto route = forwarding.find(pkt.dlid);
  // A forwarding entry settles the matter: if the link behind it is down, the packet is lost and
  // no peer is tried.
  if (route != forwarding.end()) {
    for (soft_hca* h : hcas)
      if (h->switch_port == route->second && h->link_up) h->deliver(pkt.dest_qpn, pkt);
    return;
  }
  for (ib_peer* p : peers) {
    if (p->lid == pkt.dlid) {
      p->receive(*this, pkt);
      return;
    }
  }
}

// Gives the GID soft_hca_create sets for port 1 of the same node; a GUID ending in 0x10 ends in
// 0x12 for port 2.
gid16 ib_model_port_gid(const std::array<uint8_t, 8>& node_guid, unsigned int port) {
  gid16 g{0xfe, 0x80};
  std::copy(node_guid.begin(), node_guid.end(), g.begin() + 8);
  g[15] = static_cast<uint8_t>(g[15] + port);
  return g;
}

// The table maps LID to port, so this searches it backwards; 0 means the port has no LID yet.
uint16_t ib_fabric::lid_at(int switch_port) const {
  for (auto& [lid, port] : forwarding)
    if (port == switch_port) return lid;
  return 0;
}

// ---- subnet manager ----------------------------------------------------------

namespace {
constexpr uint8_t SM_GUID[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x00, 0x5e, 0x01};
constexpr uint8_t SUBNET_PREFIX[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
}  // namespace

ib_subnet_manager::ib_subnet_manager(ib_fabric& f) : fabric(f) {
  lid = 1;
  memcpy(gid.data(), SUBNET_PREFIX, 8);
  memcpy(gid.data() + 8, SM_GUID, 8);
  memcpy(subnet_prefix_gid.data(), SUBNET_PREFIX, 8);
}

// Builds a 256-byte management packet with the data at byte 64. The permissive LID selects
// directed routing through the given switch port; any other destination is routed by LID.
void ib_subnet_manager::send_smp(int port, uint8_t method, uint16_t attr, uint32_t mod,
                                 const ib_bytes& data, uint16_t dlid) {
  ib_bytes mad(256, 0);
  mad[0] = 1;
  mad[1] = dlid == IB_PERMISSIVE_LID ? 0x81 : 0x01;
  mad[2] = 1;
  mad[3] = method;
  if (mad[1] == 0x81) {
    mad[6] = 1;  // hop pointer
    mad[7] = 1;  // hop count
    put_be16(mad, 32, IB_PERMISSIVE_LID);
    put_be16(mad, 34, IB_PERMISSIVE_LID);
    mad[128 + 1] = static_cast<uint8_t>(port);
  }
  uint64_t tid = next_tid++;
  // Stored before sending, because receive identifies the answering port by this transaction
  // number.
  tid_port[tid] = port;
  put_be64(mad, 8, tid);
  put_be16(mad, 16, attr);
  put_be32(mad, 20, mod);
  std::copy(data.begin(), data.end(), mad.begin() + 64);
  ib_wire_packet pkt;
  pkt.slid = mad[1] == 0x81 ? IB_PERMISSIVE_LID : lid;
  pkt.dlid = dlid;
  pkt.src_qpn = 0;
  pkt.dest_qpn = 0;
  pkt.payload = mad;
  fabric.send(pkt, this);
}

// Starts bring-up on each port whose link is up and which is still at stage 0. Stage 1 waits for
// NodeInfo, 2 for the Armed reply, 3 for the Active reply, and 4 is done. Ports past stage 0 are
// left alone, so repeated sweeps do no harm.
void ib_subnet_manager::sweep() {
  if (!answer_smp) return;
  for (soft_hca* h : fabric.hcas) {
    node_state& n = nodes[h->switch_port];
    if (!h->link_up) {
      // Back to stage 0 without a LID, so a link that returns is set up afresh and gets a new one.
      if (n.lid) fabric.forwarding.erase(n.lid);
      n = {};
      continue;
    }
    if (n.stage != 0) continue;
    // Set before sending, as the reply is accepted only in the stage that expects it.
    n.stage = 1;
    send_smp(h->switch_port, 0x01, 0x0011, 0, {}, IB_PERMISSIVE_LID);
  }
}

void ib_subnet_manager::receive(ib_fabric&, const ib_wire_packet& pkt) {
  // Recorded before any check, so tests also see packets that are then ignored.
  received.push_back(pkt.payload);
  const ib_bytes& mad = pkt.payload;
  if (mad.size() != 256 || mad[0] != 1) return;
  if (mad[1] == 0x03) {
    answer_sa_query(pkt);
    return;
  }
  // Past this point only replies (method 0x81) to the manager's own requests matter.
  if ((mad[1] != 0x81 && mad[1] != 0x01) || mad[3] != 0x81) return;
  uint64_t tid = static_cast<uint64_t>(be32_at(mad, 8)) << 32 | be32_at(mad, 12);
  auto asked = tid_port.find(tid);
  if (asked == tid_port.end()) return;
  int port = asked->second;
  // Forgotten once answered, so a duplicate reply is ignored.
  tid_port.erase(asked);
  for (soft_hca* h : fabric.hcas) {
    if (h->switch_port != port) continue;
    node_state& n = nodes[port];
    uint16_t attr = be16_at(mad, 16);
    // The top status bit marks the return direction of a directed route and is no error: 0x8000
    // passes, 0x801c does not.
    bool ok = be16_at(mad, 4) & 0x7fff ? false : true;
    if (n.stage == 1 && attr == 0x0011) {
      n.lid = next_lid++;
      fabric.forwarding[n.lid] = port;
      std::copy(subnet_prefix_gid.begin(), subnet_prefix_gid.begin() + 8, n.gid.begin());
      std::copy(mad.begin() + 64 + 20, mad.begin() + 64 + 28, n.gid.begin() + 8);  // port GUID
      ib_bytes pi(64, 0);
      std::copy(subnet_prefix_gid.begin(), subnet_prefix_gid.begin() + 8, pi.begin() + 8);
      // Port LID at 16 and manager LID at 18, in the layout hca_set_port_info reads.
      put_be16(pi, 16, n.lid);
      put_be16(pi, 18, lid);
      pi[32] = 0x03;  // port state: Armed
      n.stage = 2;
      send_smp(h->switch_port, 0x02, 0x0015, 1, pi, IB_PERMISSIVE_LID);
    } else if (n.stage == 2 && attr == 0x0015 && ok && (mad[64 + 32] & 0x0f) == 3) {
      // Starts from the data the port returned, because the adapter takes prefix and LID from this
      // Set too. Only the state's four bits change, so 0x23 would become 0x24.
      ib_bytes pi(mad.begin() + 64, mad.begin() + 128);
      pi[32] = (pi[32] & 0xf0) | 0x04;  // port state: Active
      n.stage = 3;
      send_smp(h->switch_port, 0x02, 0x0015, 1, pi, IB_PERMISSIVE_LID);
    } else if (n.stage == 3 && attr == 0x0015 && ok) {
      n.stage = 4;
    }
    return;
  }
}

// Answers path lookups, group joins and group leaves by editing a copy of the request, so the
// transaction number and untouched fields come back as sent. Queries are counted even while
// answering is switched off.
void ib_subnet_manager::answer_sa_query(const ib_wire_packet& pkt) {
  sa_queries++;
  if (!answer_sa) return;
  ib_bytes mad = pkt.payload;
  uint8_t method = mad[3];
  uint16_t attr = be16_at(mad, 16);
  const size_t data = 56;
  gid16 port_gid{};
  uint16_t status = 0;
  if (attr == 0x0035 && method == 0x01) {
    gid16 dgid;
    std::copy(mad.begin() + data + 8, mad.begin() + data + 24, dgid.begin());
    uint16_t dlid = 0;
    for (auto& [port, n] : nodes)
      if (n.lid && n.gid == dgid) dlid = n.lid;
    // Searched after the adapters, so a peer with the same GID wins.
    for (ib_peer* p : fabric.peers)
      if (p->gid == dgid) dlid = p->lid;
    if (dlid) {
      put_be16(mad, data + 40, dlid);
      put_be16(mad, data + 42, pkt.slid);
      mad[data + 53] = path_sl & 0x0f;
      // The top two bits, value 2, mean exactly this rate: a path_rate of 3 gives 0x83.
      mad[data + 55] = static_cast<uint8_t>(0x80 | path_rate);
    } else {
      status = 0x0300;  // no records
    }
    mad[3] = 0x81;
  } else if (attr == 0x0038 && (method == 0x02 || method == 0x15)) {
    gid16 mgid;
    std::copy(mad.begin() + data, mad.begin() + data + 16, mgid.begin());
    std::copy(mad.begin() + data + 16, mad.begin() + data + 32, port_gid.begin());
    auto it = groups.find(mgid);
    if (method == 0x02 && refuse_joins) {
      status = 0x0200;  // invalid request
      mad[3] = 0x81;
    } else if (method == 0x02) {
      if (it == groups.end()) {
        // The first member's key becomes the group's, or 0x0b1b if it sends 0. Later members are
        // given that key whatever they ask for.
        uint32_t qkey = be32_at(mad, data + 32);
        it = groups.emplace(mgid, group{next_mlid++, qkey ? qkey : 0x0b1b, {}}).first;
      }
      // Joining twice lists the port twice; a single leave removes both entries.
      it->second.members.push_back(port_gid);
      put_be32(mad, data + 32, it->second.qkey);
      put_be16(mad, data + 36, it->second.mlid);
      mad[3] = 0x81;
    } else {
      // A group left empty is kept, so a later join finds the same LID and key.
      if (it != groups.end()) std::erase(it->second.members, port_gid);
      mad[3] = 0x95;
    }
  } else {
    status = 0x000c;  // unsupported method/attribute combination
    mad[3] = 0x81;
  }
  put_be16(mad, 4, status);
  ib_wire_packet reply;
  reply.slid = lid;
  reply.dlid = pkt.slid;
  reply.src_qpn = 1;
  reply.dest_qpn = pkt.src_qpn;
  // The well-known key of the general services queue pair, needed to pass the key check in
  // hca_receive_into.
  reply.qkey = 0x80010000;
  reply.payload = mad;
  fabric.send(reply, this);
}

// Subscribes a peer to the groups that exist now; call it again after new ones are created. Peers
// already listed are not added twice, which would deliver each packet to them twice.
void ib_subnet_manager::add_to_groups(ib_peer* member) {
  for (auto& [gid, g] : groups) {
    auto& members = fabric.peer_groups[g.mlid];
    if (std::find(members.begin(), members.end(), member) == members.end())
      members.push_back(member);
  }
}

}  // namespace zuvo_test
