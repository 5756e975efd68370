// Hyper-V synthetic network adapter: a VMBus channel carrying RNDIS
// messages wrapped in NVSP messages. The driver opens the channel, hands
// the host a 64 KiB receive buffer, and moves RNDIS messages both ways;
// the RNDIS layer owns the net device.
#pragma once

#include "drivers/bus/vmbus.h"
#include "drivers/ethernet/rndis.h"

namespace zuvo {

constexpr uint32_t NETVSC_MODULE = 0x6b;

// NVSP message types.
enum : uint32_t {
  NVSP_INIT = 1,
  NVSP_INIT_COMPLETE = 2,
  NVSP_NDIS_VERSION = 100,
  NVSP_SEND_RX_BUFFER = 101,
  NVSP_RX_BUFFER_COMPLETE = 102,
  NVSP_REVOKE_RX_BUFFER = 103,
  NVSP_RNDIS_PACKET = 107,
};
constexpr uint32_t NVSP_VERSION = 2;
constexpr uint32_t NVSP_NDIS_MAJOR = 6;
constexpr uint32_t NVSP_NDIS_MINOR = 1;
constexpr uint32_t NVSP_SUCCESS = 1;
constexpr size_t NVSP_MESSAGE_LEN = 32;
constexpr uint32_t NVSP_CHANNEL_DATA = 0;
constexpr uint32_t NVSP_CHANNEL_CONTROL = 1;

// Transaction numbers above the base: transmit slots, then requests.
constexpr uint32_t NETVSC_TX_SLOTS = 32;
enum : uint32_t {
  NETVSC_XID_INIT = 0x20,
  NETVSC_XID_NDIS_VERSION = 0x21,
  NETVSC_XID_RX_ESTABLISH = 0x22,
  NETVSC_XID_RX_REVOKE = 0x23,
};

constexpr uint16_t NETVSC_RX_PAGESET = 0xbead;
constexpr size_t NETVSC_RX_BUFFER_LEN = 0x10000;
constexpr uint32_t NETVSC_RING_LEN = 4096;
constexpr size_t NETVSC_MTU = 512;
// Completions of received packets waiting for room in the outbound ring;
// while this many wait, no further packet is taken from the inbound ring.
constexpr uint32_t NETVSC_RX_PENDING = 16;
constexpr uint32_t NETVSC_CONTROL_POLLS = 1000;  // 1 ms apart

// The f8615163-df3e-46c5-913f-f2d2f965ed0e offer type, as the host sends it.
#define NETVSC_TYPE_GUID                                                                  \
  {0x63, 0x51, 0x61, 0xf8, 0x3e, 0xdf, 0xc5, 0x46, 0x91, 0x3f, 0xf2, 0xd2, 0xf9, 0x65, 0xed, \
   0x0e}

struct netvsc_rx_buffer {
  vmbus_xfer_pages pages;
  uint32_t establish_type;
  uint32_t establish_xid;
  uint32_t revoke_type;
  uint32_t revoke_xid;
  size_t len;
  uint8_t* data;  // user memory
  uint32_t gpadl;
};

struct netvsc_device {
  vmbus_device* vmdev;
  rndis_device* rndis;
  device_node* dev;
  // Transmit ring: free slot numbers in a circular queue indexed by the
  // counters, and the buffer in flight in each slot.
  uint32_t tx_count;
  io_buffer** tx_iobufs;
  uint8_t* tx_ids;
  uint32_t tx_prod, tx_cons;
  uint8_t tx_id_array[NETVSC_TX_SLOTS];
  io_buffer* tx_iobuf_array[NETVSC_TX_SLOTS];
  netvsc_rx_buffer rx;
  // Transaction ids of received packets whose completion (which gives the
  // host its receive section back) is still to be sent, oldest first.
  uint64_t rx_pending[NETVSC_RX_PENDING];
  uint32_t rx_pending_prod, rx_pending_cons;
  uint32_t wait_xid;  // 0 = nothing awaited
  int32_t wait_rc;
};

int netvsc_probe(vmbus_device* vmdev);
int netvsc_reset(vmbus_device* vmdev);
void netvsc_remove(vmbus_device* vmdev);

}  // namespace zuvo
