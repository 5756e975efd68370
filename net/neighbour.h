// The neighbour cache: network address to link-layer address per device,
// holding packets back while discovery runs.
#pragma once

#include "core/retry.h"
#include "net/netdevice.h"
#include "net/protocol.h"

namespace zuvo {

// Describes a cache entry that is both a stored address and a waiting place for packets. Its timer
// tells which: running while ll_dest is still unknown, stopped once ll_dest may be used.
constexpr uint32_t NEIGHBOUR_MODULE = 55;
constexpr uint64_t NEIGHBOUR_MIN_TIMEOUT = 128;
constexpr uint64_t NEIGHBOUR_MAX_TIMEOUT = 3072;

struct neighbour_discovery {
  const char* name;
  int (*tx_request)(net_device* netdev, const net_protocol* net_protocol, const void* net_dest,
                    const void* net_source);
};

struct neighbour {
  reference_count refcnt;
  list_links list;
  // Counted reference, taken in neighbour_create and dropped in neighbour_free.
  net_device* netdev;
  const net_protocol* net_protocol;
  // Holds net_addr_len bytes, 16 for IPv6; a protocol with longer addresses would need this and
  // net_source enlarged.
  uint8_t net_dest[16];
  uint8_t ll_dest[20];
  // Null in an entry created by neighbour_define; read when the timer expires.
  const neighbour_discovery* discovery;
  uint8_t net_source[16];
  retry_timer timer;
  // Packets in order of arrival, owned by the entry until sent or failed.
  list_links tx_queue;
};

extern list_links neighbours;

int neighbour_transmit(io_buffer* iobuf, net_device* netdev, const net_protocol* net_protocol,
                       const void* net_dest, const neighbour_discovery* discovery,
                       const void* net_source, const void* ll_source);
int neighbour_update(net_device* netdev, const net_protocol* net_protocol, const void* net_dest,
                     const void* ll_dest);
int neighbour_define(net_device* netdev, const net_protocol* net_protocol, const void* net_dest,
                     const void* ll_dest);
neighbour* neighbour_find(net_device* netdev, const net_protocol* net_protocol,
                          const void* net_dest);
void neighbour_flush(net_device* netdev);
unsigned int neighbour_discard();

}  // namespace zuvo
