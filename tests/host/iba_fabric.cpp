// Adapter models with software-built headers on the software fabric.
#include "tests/host/iba_fabric.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "tests/host/ib_wire.h"

namespace zuvo_test {

namespace {
// Carries packets between an adapter model and the software fabric, one round per shuttle call.
// Inbound packets queue in a port's wire entry until the model takes them; outbound ones are read
// from the model's sent list, parsed and routed. A port takes part only after it has joined.
constexpr uint32_t MULTICAST_QPN = 0xffffff;
}

iba_fabric_glue::iba_fabric_glue(ib_fabric& fabric, ib_subnet_manager& sm, into_fn into,
                                 sent_fn sent, link_fn link)
    : fabric_(fabric),
      sm_(sm),
      into_(std::move(into)),
      sent_(std::move(sent)),
      link_(std::move(link)) {}

// The fabric's lists hold raw pointers to this object's wire and group entries, so the fabric must
// outlive the glue.
iba_fabric_glue::~iba_fabric_glue() {
  auto& hcas = fabric_.hcas;
  for (soft_hca& w : wire_) hcas.erase(std::remove(hcas.begin(), hcas.end(), &w), hcas.end());
  for (auto& [mlid, members] : fabric_.peer_groups)
    for (member& g : groups_)
      members.erase(std::remove(members.begin(), members.end(), &g), members.end());
}

void iba_fabric_glue::join(unsigned int port, zuvo::ib_device* ibdev, int switch_port) {
  // Takes the first free of two slots, so at most two ports may join.
  unsigned int i = 0;
  while (joined_[i]) i++;
  joined_[i] = true;
  port_of_[i] = port;
  wire_[i].ibdev = ibdev;
  wire_[i].fabric = &fabric_;
  wire_[i].switch_port = switch_port;
  groups_[i].glue = this;
  groups_[i].index = i;
  fabric_.hcas.push_back(&wire_[i]);
}

// A group packet from another node reaches the port as multicast.
void iba_fabric_glue::member::receive(ib_fabric&, const ib_wire_packet& pkt) {
  soft_hca& w = glue->wire_[index];
  // A source LID equal to the one behind this switch port marks the port's own multicast coming
  // back.
  if (!pkt.grh || !w.link_up || pkt.slid == glue->fabric_.lid_at(w.switch_port)) return;
  ib_wire_packet copy = pkt;
  copy.dest_qpn = MULTICAST_QPN;
  w.deliver(MULTICAST_QPN, copy);
}

void iba_fabric_glue::shuttle() {
  // Link states are refreshed before the sweep because it acts on them.
  for (unsigned int i = 0; i < 2; i++)
    if (joined_[i]) wire_[i].link_up = link_(port_of_[i]);
  sm_.sweep();
  for (unsigned int i = 0; i < 2; i++)
    if (joined_[i]) sm_.add_to_groups(&groups_[i]);
  for (unsigned int i = 0; i < 2; i++) {
    if (!joined_[i]) continue;
    // Datagrams wait on the wire until the model has a buffer for them.
    wire_[i].drain([&](uint64_t qpn, ib_wire_packet pkt) {
      pkt.dest_qpn = static_cast<uint32_t>(qpn);
      taken t = into_(port_of_[i], ib_wire_headers(pkt), pkt.payload);
      if (t == taken::yes) packets_in++;
      // A dropped packet leaves the queue like an accepted one, but uncounted; only `later` keeps
      // it for the next round.
      return t != taken::later;
    });
  }
  unsigned int port = 0;
  ib_bytes bytes;
  while (sent_(forwarded_, &port, &bytes)) {
    // Advanced before parsing, so a packet that is no datagram is passed over once and not read
    // again.
    forwarded_++;
    ib_wire_packet pkt;
    if (!ib_wire_parse(bytes, &pkt)) continue;
    for (unsigned int i = 0; i < 2; i++) {
      if (!joined_[i] || port_of_[i] != port) continue;
      packets_out++;
      fabric_.send(pkt, &wire_[i]);
    }
  }
}

}  // namespace zuvo_test
