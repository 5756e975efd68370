// Unreliable-datagram headers built and parsed against the wire layout, and
// the port description read through a local management-datagram function.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "infiniband/ib_packet.h"
#include "infiniband/ib_smc.h"
#include "tests/host/ib_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Datagram headers are built and parsed here byte by byte, and a port query fills the device
// record from management attributes. IbPacket owns a small completion queue and queue pair, and
// its build() returns the finished bytes of one packet. IbParse adds parse(), fed by wire_ud(),
// which lays packets out without using the builder, so an error common to both directions would
// still show. The port query calls agent(), which logs attributes in asked_attrs and fails where
// local_mad_fails_at says; both are globals that a test sets before a query. The queue pair gets
// no receive buffers, because its allocator returns null.
io_buffer* no_iob(size_t) { return nullptr; }
const ib_queue_pair_operations no_refill = {no_iob};

class IbPacket : public ib_fabric_test {
 protected:
  ib_completion_queue* cq = nullptr;
  ib_queue_pair* qp = nullptr;
  void SetUp() override {
    ib_fabric_test::SetUp();
    ASSERT_EQ(ib_create_cq(ibdev, 4, nullptr, &cq), 0);
    ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_UD, 1, cq, 1, cq, &no_refill, "ud", &qp), 0);
    // The fixture does not open the device, so the values that the header tests expect as SLID and
    // P_Key are written straight into its record.
    ibdev->lid = 2;
    ibdev->pkey = 0xffff;
  }
  void TearDown() override {
    // The queue pair uses the completion queue, so it is destroyed first.
    ib_destroy_qp(ibdev, qp);
    ib_destroy_cq(ibdev, cq);
    ib_fabric_test::TearDown();
  }
  ib_bytes build(ib_queue_pair* q, const ib_address_vector& av, size_t payload_len) {
    io_buffer* iob = io_buffer_alloc(256);
    // Headers are pushed in front of the payload, so their room must be reserved before any data
    // is put. Payload and reserve together have to fit the 256 bytes.
    io_buffer_reserve(iob, IB_MAX_HEADER_LEN);
    std::memset(io_buffer_put(iob, payload_len), 0xaa, payload_len);
    EXPECT_EQ(ib_build_ud_headers(ibdev, iob, q, payload_len, &av), 0);
    ib_bytes out(iob->data, iob->tail);
    io_buffer_free(iob);
    return out;
  }
};

TEST_F(IbPacket, HeadersCarryLengthPadAndAddressesAsLaidOut) {
  ib_address_vector av{};
  av.lid = 7;
  av.sl = 5;
  av.qpn = 0x123456;
  av.qkey = 0x11223344;
  qp->send.psn = 0x000abc;
  ib_bytes pkt = build(qp, av, 13);
  // Local route header 8, base transport header 12, datagram header 8 and the payload: 41 bytes.
  // The pad is announced in the headers but is not in the buffer.
  ASSERT_EQ(pkt.size(), 8u + 12 + 8 + 13);
  EXPECT_EQ(pkt[0], 0x00);               // VL 0
  EXPECT_EQ(pkt[1], 0x52);               // SL 5, LNH 2
  EXPECT_EQ(be16_at(pkt, 2), 7);         // DLID
  // The 16 is the payload with its 3 pad bytes and the 4 is the invariant CRC: 48 bytes, or 12
  // words.
  EXPECT_EQ(be16_at(pkt, 4), 12);        // (8+12+8+16+4)/4 words
  EXPECT_EQ(be16_at(pkt, 6), 2);         // SLID
  EXPECT_EQ(pkt[8], 0x64);
  EXPECT_EQ(pkt[9], 0x30);               // pad 3
  EXPECT_EQ(be16_at(pkt, 10), 0xffff);   // P_Key
  EXPECT_EQ(be32_at(pkt, 12), 0x123456u);
  EXPECT_EQ(be32_at(pkt, 16), 0x000abcu);
  EXPECT_EQ(be32_at(pkt, 20), 0x11223344u);
  EXPECT_EQ(be32_at(pkt, 24), static_cast<uint32_t>(qp->qpn));
  // Building a packet uses up one sequence number.
  EXPECT_EQ(qp->send.psn, 0x000abdu);
}

TEST_F(IbPacket, ManagementDatagramsUseLane15AndThePsnWrapsOnTheWire) {
  ASSERT_EQ(ib_open(ibdev), 0);
  ib_queue_pair* smi = ib_find_qp_by_qpn(ibdev, 0);
  ib_address_vector av{};
  // The largest 24-bit number, so the packet after the next one has to carry 0.
  smi->send.psn = 0xffffff;
  ib_bytes first = build(smi, av, 4);
  ib_bytes second = build(smi, av, 4);
  // The virtual lane is in the upper four bits: 15.
  EXPECT_EQ(first[0], 0xf0);
  EXPECT_EQ(be32_at(first, 24), 0u);  // source QP: the wire number 0
  EXPECT_EQ(be32_at(first, 16), 0xffffffu);
  EXPECT_EQ(be32_at(second, 16), 0u);
  EXPECT_EQ(first[9] & 0x30, 0);      // 4 bytes need no pad
  ib_close(ibdev);
}

TEST_F(IbPacket, AGlobalRouteHeaderFollowsTheLocalOneWhenWanted) {
  ib_address_vector av{};
  av.lid = 0xc001;
  av.gid_present = 1;
  for (int i = 0; i < 16; i++) av.gid.bytes[i] = static_cast<uint8_t>(0xf0 + i);
  ib_bytes pkt = build(qp, av, 13);
  ASSERT_EQ(pkt.size(), 8u + 40 + 12 + 8 + 13);
  // Link next header 3 announces a global route header; without one it is 2.
  EXPECT_EQ(pkt[1] & 3, 3);
  EXPECT_EQ(be16_at(pkt, 4), (8 + 40 + 12 + 8 + 16 + 4) / 4);
  EXPECT_EQ(be32_at(pkt, 8), 0x60000000u);
  // This length counts what follows the global header: payload 13, pad 3, then transport headers
  // 12 + 8 and CRC 4, in all 40 bytes.
  EXPECT_EQ(be16_at(pkt, 12), 13 + 3 + 24);
  EXPECT_EQ(pkt[14], 0x1b);
  EXPECT_EQ(0, std::memcmp(&pkt[16], ibdev->gid.bytes, 16));
  EXPECT_EQ(0, std::memcmp(&pkt[32], av.gid.bytes, 16));
  // The transport header moves from byte 8 to byte 48, behind the 40 bytes of global header.
  EXPECT_EQ(pkt[48], 0x64);
}

// A received packet as laid out on the wire, written here from the layout.
ib_bytes wire_ud(uint16_t dlid, uint16_t slid, uint8_t lnh, const uint8_t* dgid, uint32_t dqpn,
                 uint32_t sqpn, uint32_t qkey, const ib_bytes& payload, uint8_t opcode = 0x64) {
  // The outer remainder turns 4 into 0 for lengths that are already a multiple of four: 5 bytes
  // need 3, 8 bytes need none.
  size_t pad = (4 - payload.size() % 4) % 4;
  size_t grh = lnh == 3 ? 40 : 0;
  ib_bytes p(8 + grh + 20, 0);
  p[1] = static_cast<uint8_t>(0x40 | lnh);  // SL 4
  put_be16(p, 2, dlid);
  // For 5 payload bytes without a global header: 28 + 5 + 3 + 4 = 40 bytes, or 10 words. The CRC
  // is counted but not appended.
  put_be16(p, 4, static_cast<uint16_t>((p.size() + payload.size() + pad + 4) / 4));
  put_be16(p, 6, slid);
  if (grh) {
    put_be32(p, 8, 0x60000000);
    p[14] = 0x1b;
    for (int i = 0; i < 16; i++) p[16 + i] = static_cast<uint8_t>(0x10 + i);  // source GID
    std::memcpy(&p[32], dgid, 16);
  }
  size_t b = 8 + grh;
  p[b] = opcode;
  p[b + 1] = static_cast<uint8_t>(pad << 4);
  put_be32(p, b + 4, dqpn);
  put_be32(p, b + 12, qkey);
  put_be32(p, b + 16, sqpn);
  p.insert(p.end(), payload.begin(), payload.end());
  p.insert(p.end(), pad, 0);
  return p;
}

// What one parse reported. parse() zeroes it first, so fields that a refused packet leaves unset
// read as zero.
struct parsed {
  int rc;
  ib_queue_pair* qp;
  size_t len;
  ib_address_vector dest, source;
};

class IbParse : public IbPacket {
 protected:
  // The packet has to fit 256 bytes. The buffer is freed before returning, so a test sees lengths
  // and addresses but not the payload.
  parsed parse(const ib_bytes& wire) {
    io_buffer* iob = io_buffer_alloc(256);
    std::memcpy(io_buffer_put(iob, wire.size()), wire.data(), wire.size());
    parsed r{};
    r.rc = ib_parse_ud_headers(ibdev, iob, &r.qp, &r.len, &r.dest, &r.source);
    io_buffer_free(iob);
    return r;
  }
};

TEST_F(IbParse, UnicastMatchesByQueuePairAndMulticastByGroup) {
  // The leading 0xff marks a multicast GID; the bytes not listed are zero.
  uint8_t mgid[16] = {0xff, 0x12, 0x40, 0x1b};
  ib_bytes payload = {1, 2, 3, 4, 5};
  parsed uni = parse(wire_ud(2, 9, 2, mgid, static_cast<uint32_t>(qp->qpn), 0x42, 0x1111, payload));
  ASSERT_EQ(uni.rc, 0);
  EXPECT_EQ(uni.qp, qp);
  // Five and not eight: the three pad bytes are taken off again.
  EXPECT_EQ(uni.len, 5u);
  EXPECT_EQ(uni.source.lid, 9u);
  EXPECT_EQ(uni.source.qpn, 0x42u);
  EXPECT_EQ(uni.source.qkey, 0x1111u);
  EXPECT_EQ(uni.source.sl, 4u);
  EXPECT_EQ(uni.dest.lid, 2u);
  EXPECT_EQ(uni.dest.gid_present, 0u);

  ib_gid group;
  std::memcpy(group.bytes, mgid, 16);
  ASSERT_EQ(ib_multicast_attach(ibdev, qp, &group), 0);
  // The destination QP field of a multicast packet is 0xffffff; the group decides.
  parsed multi = parse(wire_ud(0xc001, 9, 3, mgid, 0xffffff, 0x42, 0x1111, payload));
  ASSERT_EQ(multi.rc, 0);
  EXPECT_EQ(multi.qp, qp);
  EXPECT_EQ(multi.len, 5u);
  EXPECT_EQ(multi.source.gid_present, 1u);
  EXPECT_EQ(multi.source.gid.bytes[0], 0x10);
  EXPECT_EQ(0, std::memcmp(multi.dest.gid.bytes, mgid, 16));
  // Without a global route header a multicast LID is matched by QP number.
  parsed nogrh = parse(wire_ud(0xc001, 9, 2, mgid, 0xffffff, 0x42, 0x1111, payload));
  EXPECT_EQ(nogrh.rc, -0x2c186087);
  // Detached here because TearDown destroys the queue pair.
  ib_multicast_detach(ibdev, qp, &group);
}

TEST_F(IbParse, MalformedPacketsAreRefused) {
  uint8_t gid[16] = {};
  uint32_t qpn = static_cast<uint32_t>(qp->qpn);
  ib_bytes good = wire_ud(2, 9, 2, gid, qpn, 1, 1, {9});
  ib_bytes global = wire_ud(2, 9, 3, gid, qpn, 1, 1, {9});
  ib_bytes bad_lnh = good;
  bad_lnh[1] = (bad_lnh[1] & 0xfc) | 1;
  // A packet length smaller than its headers gives an empty payload.
  ib_bytes short_len = good;
  // Two words are 8 bytes, but headers and CRC take 32. An unsigned 8 - 32 would be a huge length,
  // so the result must stop at 0.
  put_be16(short_len, 4, 2);
  // The short rows end one byte before a header is complete: at 8, 8 + 40, 8 + 12 and 8 + 12 + 8
  // bytes.
  struct row {
    const char* what;
    ib_bytes wire;
    int32_t rc;
  } rows[] = {
      {"short LRH", ib_bytes(good.begin(), good.begin() + 7), -0x1c186082},
      {"short GRH", ib_bytes(global.begin(), global.begin() + 47), -0x1c186082},
      {"short BTH", ib_bytes(good.begin(), good.begin() + 19), -0x1c186082},
      {"short DETH", ib_bytes(good.begin(), good.begin() + 27), -0x1c186082},
      {"raw LNH", bad_lnh, -0x3c186083},
      {"RC opcode", wire_ud(2, 9, 2, gid, qpn, 1, 1, {9}, 0x04), -0x3c186083},
      {"unknown QP", wire_ud(2, 9, 2, gid, 0x777, 1, 1, {9}), -0x2c186087},
      {"length below headers", short_len, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    parsed p = parse(r.wire);
    EXPECT_EQ(p.rc, r.rc);
    if (r.rc == 0) EXPECT_EQ(p.len, 0u);
  }
}

// ---- local port queries ----------------------------------------------------------

std::vector<uint16_t> asked_attrs;
// Compared with the number of attributes logged so far: 2 fails the third query, and -1 fails
// none.
int local_mad_fails_at = -1;
// Plays the adapter's local management function. It answers in place from byte 64 on, and a
// failing call is not logged. The GUID and prefix bytes start at different values (0xa0, 0xf0,
// 0xb0), so a field copied from the wrong attribute shows.
int agent(ib_device*, ib_mad* mad) {
  uint16_t attr = static_cast<uint16_t>(mad->bytes[16] << 8 | mad->bytes[17]);
  if (static_cast<int>(asked_attrs.size()) == local_mad_fails_at) return error(ZEIO, MC_DRIVER, 0x7e);
  asked_attrs.push_back(attr);
  EXPECT_EQ(mad->bytes[1], 0x01);
  EXPECT_EQ(mad->bytes[3], 0x01);
  uint8_t* d = &mad->bytes[64];
  switch (attr) {
    case 0x0011:
      for (int i = 0; i < 8; i++) d[12 + i] = static_cast<uint8_t>(0xa0 + i);
      break;
    case 0x0015:
      EXPECT_EQ(mad->bytes[23], 1);  // the port number as modifier
      for (int i = 0; i < 8; i++) d[8 + i] = static_cast<uint8_t>(0xf0 + i);
      d[16] = 0x00, d[17] = 0x21;  // LID
      d[18] = 0x00, d[19] = 0x01;  // SM LID
      // Link width enabled, supported and active.
      d[29] = 0x03, d[30] = 0x07, d[31] = 0x02;
      d[32] = 0x14;  // speed supported 1, state active
      d[35] = 0x21;  // speed active 2, enabled 1
      d[36] = 0x45;  // SM SL 5
      break;
    case 0x0014:
      for (int i = 0; i < 8; i++) d[i] = static_cast<uint8_t>(0xb0 + i);
      break;
    case 0x0016:
      d[0] = 0x80, d[1] = 0x01;
      break;
  }
  return 0;
}

TEST_F(IbPacket, PortQueryReadsEveryAttributeAndStopsAtTheFirstFailure) {
  asked_attrs.clear();
  local_mad_fails_at = -1;
  // Starts in another state, so the 4 checked below must come from the query.
  ibdev->port_state = IB_PORT_STATE_DOWN;
  ASSERT_EQ(ib_subnet_query_port(ibdev, agent), 0);
  EXPECT_EQ(asked_attrs, (std::vector<uint16_t>{0x0011, 0x0015, 0x0014, 0x0016}));
  EXPECT_EQ(ibdev->node_guid[0], 0xa0);
  EXPECT_EQ(ibdev->gid.bytes[0], 0xf0);
  // The GID is joined from two attributes: the prefix from PortInfo and the GUID from GUIDInfo.
  EXPECT_EQ(ibdev->gid.bytes[8], 0xb0);
  EXPECT_EQ(ibdev->lid, 0x21);
  EXPECT_EQ(ibdev->sm_lid, 1);
  EXPECT_EQ(ibdev->link_width_enabled, 3);
  EXPECT_EQ(ibdev->link_width_supported, 7);
  EXPECT_EQ(ibdev->link_width_active, 2);
  EXPECT_EQ(ibdev->port_state, 4);
  EXPECT_EQ(ibdev->link_speed_supported, 1);
  EXPECT_EQ(ibdev->link_speed_active, 2);
  EXPECT_EQ(ibdev->link_speed_enabled, 1);
  EXPECT_EQ(ibdev->sm_sl, 5);
  EXPECT_EQ(ibdev->pkey, 0x8001);
  EXPECT_EQ(ib_link_status(ibdev), 0);

  asked_attrs.clear();
  local_mad_fails_at = 2;  // GUIDInfo fails
  // Differs from the 0x8001 that agent() would report, so an unchanged value proves that the P_Key
  // was not read after the failure.
  ibdev->pkey = 0xffff;
  EXPECT_EQ(ib_subnet_query_update(ibdev, agent), error(ZEIO, MC_DRIVER, 0x7e));
  EXPECT_EQ(ibdev->pkey, 0xffff);  // later fields keep their values
}

}  // namespace
