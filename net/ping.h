// Echo ("ping") sockets: each sends echo requests to its peer under an
// identifier of its own and receives the replies that carry it.
#pragma once

#include "core/interface.h"
#include "core/list.h"
#include "core/refcnt.h"
#include "core/socket.h"

namespace zuvo {

struct io_buffer;

constexpr uint32_t PING_MODULE = 58;

struct ping_socket {
  reference_count refcnt;
  list_links list;
  socket_address peer;
  uint16_t identifier;
  interface xfer;
};

// Open ping sockets, newest first.
extern list_links ping_sockets;

// Socket opener for echo semantics: `local` may ask for an identifier.
int ping_open(interface* xfer, socket_address* peer, socket_address* local);

// Hands an echo reply (the whole ICMP message) to the socket with its
// identifier: the payload goes out with the sequence number as offset.
int ping_receive(io_buffer* iobuf, socket_address* st_src);

}  // namespace zuvo
