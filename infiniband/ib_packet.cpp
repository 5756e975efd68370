// Unreliable-datagram headers.
#include "infiniband/ib_packet.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"

namespace zuvo {

namespace {

// Builds and parses the headers of unreliable datagrams in software. Building pushes them
// innermost first, DETH, BTH, optional GRH and then LRH, so each lands in front of the one before;
// parsing pulls them in wire order and looks up the receiving queue pair last. Both sides count
// the padding and the 4-byte invariant CRC in the packet length, but neither writes nor checks
// those bytes.
constexpr int32_t PKT_EINVAL = error(ZEINVAL, MC_NET, IB_PACKET_MODULE);
constexpr int32_t PKT_ENOTSUP = error(ZENOTSUP, MC_NET, IB_PACKET_MODULE);
constexpr int32_t PKT_ENODEV = error(ZENODEV, MC_NET, IB_PACKET_MODULE);

constexpr uint8_t LNH_LOCAL = 2;   // BTH follows the LRH
constexpr uint8_t LNH_GLOBAL = 3;  // GRH follows the LRH

}  // namespace

int ib_build_ud_headers(ib_device* ibdev, io_buffer* iobuf, ib_queue_pair* qp,
                        size_t payload_len, const ib_address_vector* dest) {
  // Bytes needed to reach a multiple of four: a payload of 5 gives 3, one of 8 gives 0 thanks to
  // the outer mask.
  size_t pad = (4 - (payload_len & 3)) & 3;

  // The pushes need up to 68 bytes of headroom: 8 + 12 + 40 + 8.
  auto* deth = static_cast<uint8_t*>(io_buffer_push(iobuf, IB_DETH_LEN));
  store_be32(deth, static_cast<uint32_t>(dest->qkey));
  store_be32(deth + 4, static_cast<uint32_t>(qp->ext_qpn) & 0xffffff);

  auto* bth = static_cast<uint8_t*>(io_buffer_push(iobuf, IB_BTH_LEN));
  bth[0] = IB_OPCODE_UD_SEND;
  bth[1] = static_cast<uint8_t>(pad << 4);
  store_be16(bth + 2, ibdev->pkey);
  store_be32(bth + 4, static_cast<uint32_t>(dest->qpn) & 0xffffff);
  // The counter runs on in full and only its low 24 bits are sent, so the PSN wraps from 0xffffff
  // to 0.
  store_be32(bth + 8, qp->send.psn++ & 0xffffff);

  size_t grh_len = 0;
  if (dest->gid_present) {
    grh_len = IB_GRH_LEN;
    auto* grh = static_cast<uint8_t*>(io_buffer_push(iobuf, IB_GRH_LEN));
    store_be32(grh, 0x60000000);
    // Counts what follows the GRH, CRC included: a 256-byte payload gives 256 + 0 + 12 + 8 + 4 =
    // 280.
    store_be16(grh + 4, static_cast<uint16_t>(payload_len + pad + IB_BTH_LEN + IB_DETH_LEN + 4));
    grh[6] = IB_GRH_NEXT_HEADER;
    grh[7] = 0;
    memcpy(grh + 8, ibdev->gid.bytes, 16);
    memcpy(grh + 24, dest->gid.bytes, 16);
  }

  auto* lrh = static_cast<uint8_t*>(io_buffer_push(iobuf, IB_LRH_LEN));
  // Queue pair 0 sends on virtual lane 15, the one reserved for subnet management; the others use
  // lane 0.
  lrh[0] = qp->ext_qpn == 0 ? 0xf0 : 0x00;
  lrh[1] = static_cast<uint8_t>((dest->sl & 0x0f) << 4 | (grh_len ? LNH_GLOBAL : LNH_LOCAL));
  store_be16(lrh + 2, static_cast<uint16_t>(dest->lid));
  size_t total = IB_LRH_LEN + grh_len + IB_BTH_LEN + IB_DETH_LEN + payload_len + pad + 4;
  // The length is in 4-byte words, which the padding makes exact: 256 bytes without a GRH give 288
  // / 4 = 72.
  store_be16(lrh + 4, static_cast<uint16_t>(total / 4));
  store_be16(lrh + 6, ibdev->lid);
  return 0;
}

int ib_parse_ud_headers(ib_device* ibdev, io_buffer* iobuf, ib_queue_pair** qp,
                        size_t* payload_len, ib_address_vector* dest, ib_address_vector* source) {
  if (qp) *qp = nullptr;
  if (payload_len) *payload_len = 0;
  *dest = {};
  *source = {};

  // Each header is checked for length before it is pulled. On an error the headers already pulled
  // stay off the buffer and the address vectors may be partly filled.
  if (io_buffer_length(iobuf) < IB_LRH_LEN) return PKT_EINVAL;
  auto* lrh = static_cast<const uint8_t*>(static_cast<void*>(iobuf->data));
  io_buffer_pull(iobuf, IB_LRH_LEN);
  size_t pulled = IB_LRH_LEN;
  dest->lid = load_be16(lrh + 2);
  source->lid = load_be16(lrh + 6);
  dest->sl = source->sl = lrh[1] >> 4;
  uint8_t lnh = lrh[1] & 3;
  if (lnh != LNH_LOCAL && lnh != LNH_GLOBAL) return PKT_ENOTSUP;
  size_t words = load_be16(lrh + 4);

  if (lnh == LNH_GLOBAL) {
    if (io_buffer_length(iobuf) < IB_GRH_LEN) return PKT_EINVAL;
    auto* grh = static_cast<const uint8_t*>(static_cast<void*>(iobuf->data));
    io_buffer_pull(iobuf, IB_GRH_LEN);
    pulled += IB_GRH_LEN;
    dest->gid_present = source->gid_present = 1;
    memcpy(dest->gid.bytes, grh + 24, 16);
    memcpy(source->gid.bytes, grh + 8, 16);
  }

  if (io_buffer_length(iobuf) < IB_BTH_LEN) return PKT_EINVAL;
  auto* bth = static_cast<const uint8_t*>(static_cast<void*>(iobuf->data));
  io_buffer_pull(iobuf, IB_BTH_LEN);
  pulled += IB_BTH_LEN;
  if (bth[0] != IB_OPCODE_UD_SEND) return PKT_ENOTSUP;
  dest->qpn = load_be32(bth + 4) & 0xffffff;
  size_t pad = (bth[1] >> 4) & 3;

  if (io_buffer_length(iobuf) < IB_DETH_LEN) return PKT_EINVAL;
  auto* deth = static_cast<const uint8_t*>(static_cast<void*>(iobuf->data));
  io_buffer_pull(iobuf, IB_DETH_LEN);
  pulled += IB_DETH_LEN;
  // The packet's Q_Key is reported in the source vector; the destination's stays 0.
  source->qkey = load_be32(deth);
  source->qpn = load_be32(deth + 4) & 0xffffff;

  if (payload_len) {
    // A packet length smaller than its own headers yields no payload
    // rather than a wrapped-around length.
    size_t whole = words * 4;
    // Undoes the sum made when building: 72 words are 288 bytes, less 28 of headers and 4 of CRC,
    // leaving 256.
    size_t overhead = pulled + 4 + pad;
    *payload_len = whole > overhead ? whole - overhead : 0;
  }

  if (qp) {
    // Multicast is looked up by group GID, as its queue pair number names no single receiver. LID
    // 0xffff lies above the range and goes by number.
    if (dest->lid >= IB_LID_MULTICAST_START && dest->lid <= IB_LID_MULTICAST_END &&
        dest->gid_present) {
      *qp = ib_find_qp_by_mgid(ibdev, &dest->gid);
    } else {
      *qp = ib_find_qp_by_qpn(ibdev, dest->qpn);
    }
    if (!*qp) return PKT_ENODEV;
  }
  return 0;
}

}  // namespace zuvo
