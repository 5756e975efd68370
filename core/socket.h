// Socket addresses and their text forms.
#pragma once

#include "core/byteorder.h"
#include "core/tables.h"

namespace zuvo {

// Address families.
enum : uint16_t {
  AF_UNSPECIFIED = 0,
  AF_IPV4 = 1,
  AF_IPV6 = 2,
};

// Socket semantics, the key of the socket-opener table.
enum : int {
  SOCKET_STREAM = 1,
  SOCKET_DATAGRAM = 2,
  SOCKET_ECHO = 3,
};

// Flags.
enum : uint16_t {
  SOCKET_PRIVILEGED_PORT = 0x400,  // bind a local port from 1 to 1023
};

struct socket_address {
  uint16_t family;
  uint16_t flags;
  uint16_t port;      // network order; 0 = any
  uint16_t scope_id;  // net-device index; 0 = none
  uint8_t address[24];
};
static_assert(sizeof(socket_address) == 32);

// Port in host order.
inline uint16_t socket_address_port(const socket_address* sa) {
  return load_be16(&sa->port);
}

// Text converter of one address family (collected table).
struct socket_address_converter {
  uint16_t family;
  // Text in the converter's static buffer, overwritten by the next call.
  const char* (*to_text)(const socket_address* sa);
  // 0 when the text is an address of this family (filled in), else an error.
  int (*from_text)(const char* text, socket_address* sa);
};

ZT_DECLARE(socket_address_converter, sockaddr_converters);
#define SOCKADDR_CONVERTER(var, key) ZT_ENTRY(sockaddr_converters, key, var)

const char* socket_address_to_text(const socket_address* sa);
int socket_address_from_text(const char* text, socket_address* sa);

}  // namespace zuvo
