// The slow protocols (LACP and markers): an aggregated port that is not
// yet collecting and distributing blocks the link.
#pragma once

#include "core/tables.h"
#include "net/netdevice.h"
#include "net/protocol.h"

namespace zuvo {

constexpr uint32_t SLOW_MODULE = 42;

extern const net_protocol slow_protocol;

// Slow protocols.
constexpr uint16_t ETH_P_SLOW = 0x8809;
constexpr size_t LACP_PDU_LEN = 110;
extern const uint8_t slow_protocols_address[6];
enum : uint8_t {
  SLOW_SUBTYPE_LACP = 1,
  SLOW_SUBTYPE_MARKER = 2,
};
enum : uint8_t {
  LACP_STATE_FAST = 0x02,
  LACP_STATE_AGGREGATABLE = 0x04,
  LACP_STATE_IN_SYNC = 0x08,
  LACP_STATE_COLLECTING = 0x10,
  LACP_STATE_DISTRIBUTING = 0x20,
};
constexpr uint64_t LACP_BLOCK_FAST_TICKS = 2048;
constexpr uint64_t LACP_BLOCK_SLOW_TICKS = 31744;

}  // namespace zuvo
