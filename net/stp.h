// Spanning-tree BPDUs: a port that is not forwarding blocks the link for
// the BPDU's forward delay (the net device's link-block timer).
#pragma once

#include "core/tables.h"
#include "net/netdevice.h"
#include "net/protocol.h"

namespace zuvo {

constexpr uint32_t STP_MODULE = 63;

extern const net_protocol stp_protocol;

// Spanning tree.
constexpr size_t STP_BPDU_MIN_LEN = 38;  // from the LLC header
constexpr uint8_t STP_FL_FORWARDING = 0x20;

}  // namespace zuvo
