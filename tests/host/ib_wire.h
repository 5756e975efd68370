// Unreliable-datagram packets as an Infiniband link carries them, for the
// models of adapters that leave the headers to the host: the local route
// header (with the packet length counting the invariant CRC), an optional
// global route header, the base and datagram extended transport headers.
// Written from the Infiniband architecture's header layouts.
#pragma once

#include "tests/host/ib_fabric.h"

namespace zuvo_test {

// The headers of `pkt` for its payload (padded to 4 bytes by the pad count).
ib_bytes ib_wire_headers(const ib_wire_packet& pkt);
// Parses headers and payload (the payload cut to the length the local route
// header gives); false when the bytes are no datagram.
bool ib_wire_parse(const ib_bytes& bytes, ib_wire_packet* pkt);

}  // namespace zuvo_test
