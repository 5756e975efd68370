// Name resolution: resolvers tried in table order (numeric literals, then
// DNS), and sockets opened by host name.
#pragma once

#include "core/interface.h"
#include "core/socket.h"
#include "core/tables.h"

namespace zuvo {

constexpr uint32_t RESOLV_MODULE = 11;

struct resolver {
  const char* name;
  // Starts resolving `name`; the answer comes as resolution_done on `resolv`
  // (the template `sa` keeps its port and flags), then a close with the status.
  int (*resolve)(interface* resolv, const char* name, socket_address* sa);
};
static_assert(sizeof(resolver) == 16 || sizeof(void*) != 8);

ZT_DECLARE(const resolver, resolvers);
#define RESOLVER(var, key, ...)                                   \
  constinit const ::zuvo::resolver var = {__VA_ARGS__};           \
  ZT_ENTRY(resolvers, key, var)

// Operation key: delivers the resolved address (no default).
void resolve_done(interface* intf, socket_address* sa);

// Resolves `name` for the requester plugged at `resolv`, trying each
// resolver in turn while the previous one fails.
int resolve_name_start(interface* resolv, const char* name, socket_address* sa);

// The address the most recent resolution gave, when it was of `name`
// (compared without case): 0, or ENOENT. Asks no resolver.
int resolve_name_recall(const char* name, socket_address* sa);

// Opens a socket of the given semantics at `name` (the peer template gives
// the port); the caller's interface is redirected to the real socket once
// the name resolves.
int socket_open_by_name(interface* xfer, int semantics, socket_address* peer, const char* name,
                        socket_address* local);

}  // namespace zuvo
