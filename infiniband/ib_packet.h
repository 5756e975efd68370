// Headers of an unreliable-datagram packet (local route, optional global
// route, base and datagram extended transport headers), built and parsed in
// software for adapters that leave them to the host.
#pragma once

#include "infiniband/ib_device.h"

namespace zuvo {

constexpr uint32_t IB_PACKET_MODULE = 0x18;

constexpr size_t IB_LRH_LEN = 8;
constexpr size_t IB_GRH_LEN = 40;
constexpr size_t IB_BTH_LEN = 12;
constexpr size_t IB_DETH_LEN = 8;
constexpr size_t IB_MAX_HEADER_LEN = IB_LRH_LEN + IB_GRH_LEN + IB_BTH_LEN + IB_DETH_LEN;

constexpr uint8_t IB_OPCODE_UD_SEND = 0x64;
constexpr uint8_t IB_GRH_NEXT_HEADER = 0x1b;
constexpr uint16_t IB_LID_MULTICAST_START = 0xc000;
constexpr uint16_t IB_LID_MULTICAST_END = 0xfffe;

// Pushes the headers in front of the buffer's data for a payload of
// `payload_len` bytes (held in the buffer or sent separately); advances the
// send PSN. Returns 0.
int ib_build_ud_headers(ib_device* ibdev, io_buffer* iobuf, ib_queue_pair* qp,
                        size_t payload_len, const ib_address_vector* dest);
// Pulls the headers off the front of the buffer, filling both address
// vectors and, when asked for, the receiving queue pair and payload length.
int ib_parse_ud_headers(ib_device* ibdev, io_buffer* iobuf, ib_queue_pair** qp,
                        size_t* payload_len, ib_address_vector* dest, ib_address_vector* source);

}  // namespace zuvo
