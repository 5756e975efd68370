// Link-level control traffic that decides whether a link may carry
// traffic yet: spanning-tree BPDUs, the slow protocols (LACP and markers)
// and 802.1X EAPOL with EAP. Each holds the net device's link-block timer.
#pragma once

#include "core/tables.h"
#include "net/netdevice.h"
#include "net/protocol.h"

namespace zuvo {

constexpr uint32_t STP_MODULE = 63;
constexpr uint32_t SLOW_MODULE = 42;
constexpr uint32_t EAPOL_MODULE = 37;
constexpr uint32_t EAP_MODULE = 75;

extern const net_protocol stp_protocol;
extern const net_protocol slow_protocol;
extern const net_protocol eapol_protocol;

// Spanning tree.
constexpr size_t STP_BPDU_MIN_LEN = 38;  // from the LLC header
constexpr uint8_t STP_FL_FORWARDING = 0x20;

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

// EAPOL and EAP.
constexpr uint16_t ETH_P_EAPOL = 0x888e;
constexpr size_t EAPOL_HEADER_LEN = 4;
enum : uint8_t {
  EAPOL_TYPE_EAP = 0,
  EAPOL_TYPE_START = 1,
  EAPOL_TYPE_KEY = 3,
};
enum : uint8_t {
  EAP_CODE_REQUEST = 1,
  EAP_CODE_RESPONSE = 2,
  EAP_CODE_SUCCESS = 3,
  EAP_CODE_FAILURE = 4,
};
constexpr uint8_t EAP_TYPE_IDENTITY = 1;
constexpr uint64_t EAP_BLOCK_TICKS = 46080;  // 45 s

struct eapol_handler {
  uint8_t type;
  int (*rx)(io_buffer* iobuf, net_device* netdev, const void* ll_source);
};
static_assert(sizeof(eapol_handler) == 16 || sizeof(void*) != 8);
ZT_DECLARE(const eapol_handler, eapol_handlers);
#define EAPOL_HANDLER(var, key, ...)                                              \
  constinit const ::zuvo::eapol_handler var = {__VA_ARGS__};                      \
  ZT_ENTRY(eapol_handlers, key, var)

int eapol_eap_receive(io_buffer* iobuf, net_device* netdev, const void* ll_source);
// Watches one EAP message from the authenticator; nothing is answered.
int eap_receive(net_device* netdev, const void* data, size_t len);

}  // namespace zuvo
