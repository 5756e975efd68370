// The transport end of the SRP target model (fake_srp_target.h) carried
// over the software fabric as a node with a communication manager: the
// login request arrives as a connection request's private data, the login
// answer leaves as the reply's (or the rejection's) private data, and later
// IUs travel as sends on the reliable connection.
#pragma once

#include <deque>
#include <functional>

#include "core/interface.h"
#include "core/refcnt.h"
#include "tests/host/fake_srp_target.h"
#include "tests/host/ib_fabric.h"

namespace zuvo_test {

struct srp_cm_peer;
// A plain record for the peer's end of the target model's socket.
struct srp_peer_end {
  zuvo::reference_count refcnt;
  zuvo::interface intf;
  srp_cm_peer* peer;
};

struct srp_cm_peer : ib_peer {
  srp_peer_end end;  // plugged to the target model's socket
  fake_srp_target target;
  ib_fabric* fabric = nullptr;
  uint32_t qpn = 0x000913;  // the connection's end here
  uint32_t rep_qpn = 0;     // the QPN the reply names (0: qpn)
  static constexpr uint32_t REP_PSN = 0x123456;  // the reply's starting PSN
  int cm_reject = 0;      // reject every request with this reason
  uint16_t req_slid = 0;  // where the request came from: where CM answers go
  bool connected = false;
  bool check_psn = false; // drop IUs whose PSN is not the next one expected
  ib_bytes req;           // the last request
  size_t pad_rsp = 0;     // bytes appended to every SRP_RSP
  // The initiator's end as its connection request names it: primary path
  // (LID and GID), queue pair and starting PSN; then the next PSN each way.
  uint16_t initiator_lid = 0;
  gid16 initiator_gid{};
  uint32_t initiator_qpn = 0, send_psn = 0, expect_psn = REP_PSN;
  int ius_in = 0, ius_dropped = 0;
  // Applied to every IU before it leaves for the initiator (a test's fault).
  std::function<void(ib_wire_packet&)> tamper;
  // Carries an IU (source LID and QPN this peer's, destination the
  // initiator's queue pair) to the initiator; unset: onto the fabric.
  std::function<void(const ib_wire_packet&)> to_initiator;

  srp_cm_peer();
  ~srp_cm_peer() override;

  // Connection requests on the general services queue pair; IUs on the
  // connection's queue pair.
  void receive(ib_fabric& f, const ib_wire_packet& pkt) override;
  // Sends one CM answer to the last request with `priv` as private data.
  void answer_cm(ib_fabric& f, uint16_t attr, const ib_bytes& priv);
  // What the target model answers: the login answer rides on the CM
  // exchange, everything later on the connection.
  void on_answer(const ib_bytes& iu);
};

}  // namespace zuvo_test
