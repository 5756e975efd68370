// Joins an adapter model that leaves packet headers to the host (the QLogic
// IBA7220 and IBA7322 models) to the software fabric: each port gets a
// place on the fabric and membership of every multicast group, packets from
// the fabric enter the model as whole headers plus payload on the wire side
// of their port, and what the model sends from its PIO buffers is parsed
// from its headers and goes out on the fabric.
#pragma once

#include <functional>
#include <vector>

#include "tests/host/ib_fabric.h"

namespace zuvo_test {

class iba_fabric_glue {
 public:
  // What a model's wire side makes of an arriving packet.
  enum class taken { yes, later, dropped };
  // `into(port, headers, payload)` hands a packet to the model's port
  // (1-based); `sent(i, &port, &bytes)` reads its i-th sent packet, false
  // past the last.
  using into_fn = std::function<taken(unsigned int, const ib_bytes&, const ib_bytes&)>;
  using sent_fn = std::function<bool(size_t, unsigned int*, ib_bytes*)>;
  // `link(port)` tells whether the model's port has its physical link up.
  using link_fn = std::function<bool(unsigned int)>;
  iba_fabric_glue(ib_fabric& fabric, ib_subnet_manager& sm, into_fn into, sent_fn sent,
                  link_fn link);
  ~iba_fabric_glue();

  // Puts the model's port `port` (its registered device) on switch port
  // `switch_port`.
  void join(unsigned int port, zuvo::ib_device* ibdev, int switch_port);
  // One round: the subnet manager's sweep, then the wire both ways.
  void shuttle();
  size_t packets_in = 0, packets_out = 0;

 private:
  struct member : ib_peer {
    iba_fabric_glue* glue = nullptr;
    unsigned int index = 0;
    void receive(ib_fabric& fabric, const ib_wire_packet& pkt) override;
  };
  ib_fabric& fabric_;
  ib_subnet_manager& sm_;
  into_fn into_;
  sent_fn sent_;
  link_fn link_;
  soft_hca wire_[2];
  member groups_[2];
  unsigned int port_of_[2] = {};
  bool joined_[2] = {};
  size_t forwarded_ = 0;
};

}  // namespace zuvo_test
