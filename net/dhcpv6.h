// DHCPv6 client (RFC 8415): information request when stateless; solicit,
// advertise, request and reply when stateful. The reply becomes the
// "dhcpv6" settings block of the device.
#pragma once

#include "core/errors.h"
#include "core/interface.h"

namespace zuvo {

struct net_device;

constexpr uint32_t DHCPV6_MODULE = 59;

constexpr uint16_t DHCPV6_CLIENT_PORT = 546;
constexpr uint16_t DHCPV6_SERVER_PORT = 547;

// Message types.
enum : uint8_t {
  DHCPV6_SOLICIT = 1,
  DHCPV6_ADVERTISE = 2,
  DHCPV6_REQUEST = 3,
  DHCPV6_REPLY = 7,
  DHCPV6_INFORMATION_REQUEST = 11,
};

// Option codes.
enum : uint16_t {
  DHCPV6_CLIENT_ID = 1,
  DHCPV6_SERVER_ID = 2,
  DHCPV6_IA_NA = 3,
  DHCPV6_IAADDR = 5,
  DHCPV6_OPTION_REQUEST = 6,
  DHCPV6_ELAPSED_TIME = 8,
  DHCPV6_STATUS_CODE = 13,
  DHCPV6_USER_CLASS = 15,
  DHCPV6_VENDOR_CLASS = 16,
  DHCPV6_DNS_SERVERS = 23,
  DHCPV6_DOMAIN_LIST = 24,
  DHCPV6_BOOTFILE_URL = 59,
  DHCPV6_BOOTFILE_PARAM = 60,
  DHCPV6_CLIENT_ARCH = 61,
  DHCPV6_CLIENT_NII = 62,
};

// "No addresses available" (status code 2).
constexpr int32_t DHCPV6_NO_ADDRESSES = error(ZEPROTO, MC_NET, DHCPV6_MODULE, 2);

// Starts a client whose job interface is plugged to `job`.
int dhcpv6_start(interface* job, net_device* netdev, bool stateful);

// Transaction identifier of the last client started (test support).
extern uint32_t dhcpv6_last_xid;
// Replies dropped because they were malformed or not for us.
extern uint32_t dhcpv6_ignored_replies;

}  // namespace zuvo
