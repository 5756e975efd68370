// RNDIS host layer: turns a transport that carries RNDIS messages into an
// Ethernet net device. It builds and parses the messages and runs the
// initialise, query, set and halt exchanges by polling the transport.
#pragma once

#include "core/errors.h"
#include "core/iobuf.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t RNDIS_MODULE = 0x3d;

// Message types.
enum : uint32_t {
  RNDIS_PACKET_MSG = 1,
  RNDIS_INITIALISE_MSG = 2,
  RNDIS_HALT_MSG = 3,
  RNDIS_QUERY_MSG = 4,
  RNDIS_SET_MSG = 5,
  RNDIS_INDICATE_STATUS_MSG = 7,
  RNDIS_INITIALISE_CMPLT = 0x80000002,
  RNDIS_QUERY_CMPLT = 0x80000004,
  RNDIS_SET_CMPLT = 0x80000005,
};

constexpr uint32_t RNDIS_INIT_ID = 0xe110e110;
constexpr uint32_t RNDIS_MAX_TRANSFER = 2048;

// Object identifiers.
enum : uint32_t {
  RNDIS_OID_PACKET_FILTER = 0x0001010e,
  RNDIS_OID_MEDIA_CONNECT_STATUS = 0x00010114,
  RNDIS_OID_PERMANENT_ADDRESS = 0x01010101,
  RNDIS_OID_CURRENT_ADDRESS = 0x01010102,
};
constexpr uint32_t RNDIS_FILTER_ALL = 0x2f;  // directed, multicast, all multicast, broadcast, promiscuous

// Status indications.
enum : uint32_t {
  RNDIS_STATUS_MEDIA_CONNECT = 0x4001000b,
  RNDIS_STATUS_MEDIA_DISCONNECT = 0x4001000c,
  RNDIS_STATUS_IGNORED = 0x40020006,
};

constexpr size_t RNDIS_HEADER_LEN = 8;
constexpr size_t RNDIS_PACKET_BODY_LEN = 36;
constexpr size_t RNDIS_PACKET_HEADROOM = RNDIS_HEADER_LEN + RNDIS_PACKET_BODY_LEN;
constexpr size_t RNDIS_OID_BODY_LEN = 20;
constexpr uint32_t RNDIS_WAIT_POLLS = 1000;  // 1 ms apart

struct rndis_device;

struct rndis_operations {
  int (*open)(rndis_device* rndis);
  void (*close)(rndis_device* rndis);
  int (*transmit)(rndis_device* rndis, io_buffer* iobuf);
  void (*poll)(rndis_device* rndis);
};

struct rndis_device {
  net_device* netdev;
  const char* name;
  const rndis_operations* op;
  void* priv;  // the transport's area, right after this record
  uint32_t wait_id;
  int32_t wait_rc;
};

rndis_device* rndis_alloc(size_t priv_len);
int rndis_register(rndis_device* rndis);
void rndis_unregister(rndis_device* rndis);
void rndis_free(rndis_device* rndis);

// The transport hands back each buffer its transmit accepted, once.
void rndis_transmit_complete(rndis_device* rndis, io_buffer* iobuf, int rc);
// Called by the transport's transmit when it has no room: data messages
// wait in the net device, anything else is refused.
int rndis_transmit_defer(rndis_device* rndis, io_buffer* iobuf);
// A received message, from its header on; the layer takes the buffer.
void rndis_receive(rndis_device* rndis, io_buffer* iobuf);

}  // namespace zuvo
