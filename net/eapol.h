// 802.1X EAPOL with EAP: the link stays blocked while an authenticator
// runs its exchange.
#pragma once

#include "core/tables.h"
#include "net/netdevice.h"
#include "net/protocol.h"

namespace zuvo {

constexpr uint32_t EAPOL_MODULE = 37;
constexpr uint32_t EAP_MODULE = 75;

extern const net_protocol eapol_protocol;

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
