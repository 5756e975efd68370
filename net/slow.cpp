// Slow protocols: LACP and markers. The system answers LACP as a passive
// one-port aggregate so that the switch can add the port, and keeps the
// link blocked until the partner collects and distributes.
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/table_order.h"
#include "net/slow.h"

namespace zuvo {

constinit const uint8_t slow_protocols_address[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};

// Offsets within an LACPDU.
enum : size_t {
  LACP_ACTOR = 2,
  LACP_PARTNER = 22,
  LACP_COLLECTOR = 42,
  LACP_TERMINATOR = 58,
  LACP_INFO_LEN = 20,
  // Within an actor or partner TLV.
  LACP_SYSTEM = 4,
  LACP_STATE = 16,
};

static int slow_answer(io_buffer* iobuf, net_device* netdev) {
  return net_transmit(iobuf, netdev, &slow_protocol, slow_protocols_address, netdev->ll_addr);
}

static int lacp_receive(io_buffer* iobuf, net_device* netdev) {
  uint8_t* p = static_cast<uint8_t*>(iobuf->data);
  uint8_t* actor = p + LACP_ACTOR;
  uint8_t* partner = p + LACP_PARTNER;
  if (memcmp(actor + LACP_SYSTEM, netdev->ll_addr, 6) == 0) {
    io_buffer_free(iobuf);
    return error(ZELOOP, MC_NET, SLOW_MODULE);
  }
  uint8_t state = actor[LACP_STATE];
  const uint8_t up = LACP_STATE_IN_SYNC | LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
  if ((state & up) != up)
    net_device_link_block(netdev,
                          state & LACP_STATE_FAST ? LACP_BLOCK_FAST_TICKS : LACP_BLOCK_SLOW_TICKS);
  else
    net_device_link_unblock(netdev);

  // The answer: the received actor becomes our partner.
  memcpy(partner, actor, LACP_INFO_LEN);
  partner[0] = 2;
  partner[1] = LACP_INFO_LEN;
  memset(partner + 17, 0, 3);
  memset(actor, 0, LACP_INFO_LEN);
  actor[0] = 1;
  actor[1] = LACP_INFO_LEN;
  store_be16(actor + 2, 0xffff);
  memcpy(actor + LACP_SYSTEM, netdev->ll_addr, 6);
  store_be16(actor + 10, 1);  // key
  store_be16(actor + 12, 255);  // port priority
  store_be16(actor + 14, 1);  // port
  actor[LACP_STATE] = static_cast<uint8_t>(LACP_STATE_AGGREGATABLE | up | (state & LACP_STATE_FAST));
  p[1] = 1;  // version
  memset(p + LACP_COLLECTOR, 0, LACP_PDU_LEN - LACP_COLLECTOR);
  p[LACP_COLLECTOR] = 3;
  p[LACP_COLLECTOR + 1] = 16;
  return slow_answer(iobuf, netdev);
}

static int slow_receive(io_buffer* iobuf, net_device* netdev, const void*, const void*,
                        uint32_t) {
  size_t len = io_buffer_length(iobuf);
  if (len < LACP_PDU_LEN) {
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_NET, SLOW_MODULE);
  }
  io_buffer_unput(iobuf, len - LACP_PDU_LEN);
  uint8_t* p = static_cast<uint8_t*>(iobuf->data);
  switch (p[0]) {
    case SLOW_SUBTYPE_LACP:
      return lacp_receive(iobuf, netdev);
    case SLOW_SUBTYPE_MARKER:
      if (p[2] == 1) {
        p[2] = 2;  // information becomes response
        return slow_answer(iobuf, netdev);
      }
      break;
    default:
      break;
  }
  io_buffer_free(iobuf);
  return error(ZEINVAL, MC_NET, SLOW_MODULE);
}

NET_PROTOCOL(slow_protocol, ZT_NETPROTO_SLOW, "Slow", slow_receive, nullptr, to_be16(ETH_P_SLOW),
             0);

}  // namespace zuvo
