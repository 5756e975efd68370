// Unreliable-datagram packet headers on the wire.
#include "tests/host/ib_wire.h"

#include <algorithm>

namespace zuvo_test {

namespace {
// Translates between the fabric's decoded packets and the raw header bytes of an unreliable
// datagram. The builder returns the headers alone, while the parser expects headers and payload in
// one buffer. Both find the transport headers at an offset that moves by 40 bytes when a global
// route header is present.
constexpr size_t LRH = 8, GRH = 40, BTH = 12, DETH = 8, ICRC = 4;
constexpr uint8_t LNH_LOCAL = 2, LNH_GLOBAL = 3, UD_SEND_ONLY = 0x64, NEXT_IBA = 0x1b;

uint32_t be24(const ib_bytes& b, size_t off) {
  return uint32_t{b.at(off)} << 16 | uint32_t{b.at(off + 1)} << 8 | b.at(off + 2);
}
void put_be24(ib_bytes& b, size_t off, uint32_t v) {
  b.at(off) = static_cast<uint8_t>(v >> 16);
  b.at(off + 1) = static_cast<uint8_t>(v >> 8);
  b.at(off + 2) = static_cast<uint8_t>(v);
}
}  // namespace

ib_bytes ib_wire_headers(const ib_wire_packet& pkt) {
  size_t grh = pkt.grh ? GRH : 0;
  // Brings the payload to a multiple of four: 5 bytes need 3, and the outer modulo turns the 4
  // that 8 bytes would give into 0.
  size_t pad = (4 - pkt.payload.size() % 4) % 4;
  ib_bytes h(LRH + grh + BTH + DETH, 0);
  h[0] = pkt.dest_qpn == 0 ? 0xf0 : 0x00;  // VL 15 for subnet management, link version 0
  h[1] = static_cast<uint8_t>(pkt.sl << 4 | (pkt.grh ? LNH_GLOBAL : LNH_LOCAL));
  put_be16(h, 2, pkt.dlid);
  // Counted in 4-byte words: a 5-byte payload without a global header gives (28 + 5 + 3 + 4) / 4 =
  // 10.
  put_be16(h, 4, static_cast<uint16_t>((h.size() + pkt.payload.size() + pad + ICRC) / 4));
  put_be16(h, 6, pkt.slid);
  if (pkt.grh) {
    h[8] = 0x60;  // IP version 6
    put_be16(h, 8 + 4, static_cast<uint16_t>(BTH + DETH + pkt.payload.size() + pad + ICRC));
    h[8 + 6] = NEXT_IBA;
    h[8 + 7] = 1;
    std::copy(pkt.sgid.begin(), pkt.sgid.end(), h.begin() + 8 + 8);
    std::copy(pkt.dgid.begin(), pkt.dgid.end(), h.begin() + 8 + 24);
  }
  size_t b = LRH + grh;
  h[b] = UD_SEND_ONLY;
  h[b + 1] = static_cast<uint8_t>(pad << 4);
  put_be16(h, b + 2, 0xffff);
  put_be24(h, b + 5, pkt.dest_qpn);
  put_be32(h, b + BTH, pkt.qkey);
  put_be24(h, b + BTH + 5, pkt.src_qpn);
  return h;
}

bool ib_wire_parse(const ib_bytes& bytes, ib_wire_packet* pkt) {
  if (bytes.size() < LRH + BTH + DETH) return false;
  uint8_t lnh = bytes[1] & 3;
  if (lnh != LNH_LOCAL && lnh != LNH_GLOBAL) return false;
  size_t grh = lnh == LNH_GLOBAL ? GRH : 0;
  size_t hdr = LRH + grh + BTH + DETH;
  if (bytes.size() < hdr) return false;
  *pkt = {};
  pkt->sl = bytes[1] >> 4;
  pkt->dlid = be16_at(bytes, 2);
  pkt->slid = be16_at(bytes, 6);
  size_t whole = 4 * (be16_at(bytes, 4) & 0x7ff);
  if (grh) {
    pkt->grh = true;
    std::copy(bytes.begin() + 8 + 8, bytes.begin() + 8 + 24, pkt->sgid.begin());
    std::copy(bytes.begin() + 8 + 24, bytes.begin() + 8 + 40, pkt->dgid.begin());
  }
  size_t b = LRH + grh;
  if (bytes[b] != UD_SEND_ONLY) return false;
  size_t pad = (bytes[b + 1] >> 4) & 3;
  pkt->dest_qpn = be24(bytes, b + 5);
  pkt->qkey = be32_at(bytes, b + BTH);
  pkt->src_qpn = be24(bytes, b + BTH + 5);
  // Must precede the subtraction, which is unsigned and would wrap. A length of 10 words with pad
  // 3 leaves 40 - 28 - 3 - 4 = 5 payload bytes.
  if (whole < hdr + pad + ICRC) return false;
  size_t payload = whole - hdr - pad - ICRC;
  // The pad and CRC may be absent from the buffer; headers and payload may not.
  if (bytes.size() < hdr + payload) return false;
  pkt->payload.assign(bytes.begin() + static_cast<long>(hdr),
                      bytes.begin() + static_cast<long>(hdr + payload));
  return true;
}

}  // namespace zuvo_test
