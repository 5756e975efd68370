// The SRP target model as a communication-managed node on the fabric.
#include "tests/host/srp_cm_peer.h"

#include <algorithm>

#include "core/xfer.h"

using namespace zuvo;

namespace zuvo_test {

namespace {

// Puts an SRP target model behind a fabric node. Connection requests and data packets enter
// through receive(), which passes their SRP bytes to the target's socket; the target's answers
// return through this function to on_answer(). The first answer settles the connection and travels
// in a management reply, while later ones go out as data packets. answer_cm() builds on the
// request saved by receive(), so a request must have come in first.
int peer_deliver(srp_peer_end* e, io_buffer* iobuf, data_transfer_metadata*) {
  srp_cm_peer* p = e->peer;
  const auto* d = static_cast<const uint8_t*>(iobuf->data);
  ib_bytes iu(d, d + io_buffer_length(iobuf));
  io_buffer_free(iobuf);
  // on_answer() reads the first byte unchecked, so empty answers stop here.
  if (!iu.empty()) p->on_answer(iu);
  return 0;
}
constinit const interface_operation peer_ops[] = {INTF_OP(deliver, peer_deliver)};
constinit const interface_descriptor peer_desc = INTF_DESC(srp_peer_end, intf, peer_ops);

}  // namespace

srp_cm_peer::srp_cm_peer() {
  end.peer = this;
  reference_init(&end.refcnt, reference_free_static);
  interface_init(&end.intf, &peer_desc, &end.refcnt);
  interface_plug_both(&end.intf, &target.port.socket);
}

srp_cm_peer::~srp_cm_peer() { interface_unplug(&end.intf); }

void srp_cm_peer::receive(ib_fabric& f, const ib_wire_packet& pkt) {
  const ib_bytes& m = pkt.payload;
  if (pkt.dest_qpn == qpn) {  // an IU on the reliable connection
    // expect_psn stays put on a mismatch, so later packets are dropped too until the expected
    // number arrives.
    if (check_psn && pkt.psn != expect_psn) {
      ius_dropped++;  // out of sequence
      return;
    }
    // Sequence numbers are 24 bits wide: 0xffffff is followed by 0.
    expect_psn = (expect_psn + 1) & 0xffffff;
    ius_in++;
    data_transfer_deliver_raw(&end.intf, m.data(), m.size());
    return;
  }
  // The exact size makes the fixed offsets below valid; the last read, 92 bytes from 164, ends at
  // 256.
  if (m.size() != 256 || m[1] != 0x07 || be16_at(m, 16) != 0x0010) return;
  req = m;
  req_slid = pkt.slid;
  // The connection's path is the one the request names: its primary local
  // port LID and GID.
  initiator_lid = be16_at(m, 76);
  std::copy(m.begin() + 80, m.begin() + 96, initiator_gid.begin());
  // The 24-bit value sits in the upper three bytes of its word: 0x00030000 gives 0x000300.
  initiator_qpn = be32_at(m, 56) >> 8;
  send_psn = be32_at(m, 68) >> 8;
  // The same number is announced in the reply, so the initiator's first packet must carry it.
  expect_psn = REP_PSN;
  if (cm_reject) {
    ib_bytes rej(148, 0);
    answer_cm(f, 0x0012, rej);
    return;
  }
  // Comes last because the answer may arrive within this call and needs the state saved above.
  data_transfer_deliver_raw(&end.intf, &m[164], 92);
}

void srp_cm_peer::answer_cm(ib_fabric& f, uint16_t attr, const ib_bytes& priv) {
  ib_bytes a(256, 0);
  a[0] = 1, a[1] = 0x07, a[2] = 2, a[3] = 0x03;
  // The request's transaction ID and, below, its communication ID are echoed so the initiator can
  // match the reply.
  std::copy(req.begin() + 8, req.begin() + 16, a.begin() + 8);
  put_be16(a, 16, attr);
  put_be32(a, 24, 0x00888800);
  std::copy(req.begin() + 24, req.begin() + 28, a.begin() + 28);
  // Either layout fills the message to its end: 108 + 148 and 60 + 196 are both 256. Longer
  // private data is cut to fit.
  size_t at = 108, room = 148;
  if (attr == 0x0012) {
    put_be16(a, 34, static_cast<uint16_t>(cm_reject));
  } else {
    // A nonzero rep_qpn is announced instead of the real number, though receive() still matches on
    // qpn.
    put_be32(a, 36, (rep_qpn ? rep_qpn : qpn) << 8);
    put_be32(a, 44, REP_PSN << 8);
    at = 60, room = 196;
  }
  std::copy(priv.begin(), priv.begin() + std::min(priv.size(), room), a.begin() + at);
  ib_wire_packet r;
  r.slid = lid;
  r.dlid = req_slid;
  r.src_qpn = r.dest_qpn = 1;
  r.qkey = 0x80010000;
  r.payload = a;
  f.send(r, this);
}

void srp_cm_peer::on_answer(const ib_bytes& iu) {
  if (!connected) {
    connected = iu[0] == 0xc0;
    answer_cm(*fabric, connected ? 0x0013 : 0x0012, iu);
    return;
  }
  ib_wire_packet in;
  in.slid = lid;
  in.dlid = initiator_lid;
  in.sgid = gid;
  in.dgid = initiator_gid;
  in.src_qpn = qpn;
  in.dest_qpn = initiator_qpn;
  in.psn = send_psn;
  send_psn = (send_psn + 1) & 0xffffff;
  in.payload = iu;
  if (iu[0] == 0xc1) in.payload.resize(iu.size() + pad_rsp, 0);
  // Runs after numbering and padding, so the hook sees the final packet and can change any field
  // of it.
  if (tamper) tamper(in);
  if (to_initiator) to_initiator(in);
  else if (fabric) fabric->send(in, this);
}

}  // namespace zuvo_test
