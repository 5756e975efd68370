// VMBus: the Hyper-V paravirtual bus. Under the "Hyper-V" root device it
// negotiates a connection with the host, takes the host's channel offers,
// creates a device for each offer a driver of the VMBus driver table
// claims, and gives drivers channels: a pair of ring buffers in guest
// memory, described to the host by a GPADL, carrying VMBus packets.
#pragma once

#include "core/device.h"
#include "core/errors.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/tables.h"

namespace zuvo {

constexpr uint32_t VMBUS_MODULE = 0x47;

struct hv_hypervisor;
struct vmbus_device;

// SINT the host delivers VMBus control messages on, and the connection
// ids of control messages and channel signals.
constexpr uint32_t VMBUS_SINT = 2;
constexpr uint32_t VMBUS_MESSAGE_CONNECTION = 1;
constexpr uint32_t VMBUS_MESSAGE_TYPE = 1;
constexpr uint32_t VMBUS_EVENT_CONNECTION = 2;
// Control messages a poll takes at most from the slot.
constexpr uint32_t VMBUS_POLL_MESSAGES = 8;

// Control message types.
enum : uint32_t {
  VMBUS_OFFER_CHANNEL = 1,
  VMBUS_RESCIND_CHANNEL = 2,
  VMBUS_REQUEST_OFFERS = 3,
  VMBUS_ALL_OFFERS_DELIVERED = 4,
  VMBUS_OPEN_CHANNEL = 5,
  VMBUS_OPEN_CHANNEL_RESULT = 6,
  VMBUS_CLOSE_CHANNEL = 7,
  VMBUS_GPADL_HEADER = 8,
  VMBUS_GPADL_CREATED = 10,
  VMBUS_GPADL_TEARDOWN = 11,
  VMBUS_GPADL_TORNDOWN = 12,
  VMBUS_INITIATE_CONTACT = 14,
  VMBUS_VERSION_RESPONSE = 15,
  VMBUS_UNLOAD = 16,
  VMBUS_UNLOAD_RESPONSE = 17,
};

// Offsets in an offer.
enum : uint32_t {
  VMBUS_OFFER_TYPE = 0x08,
  VMBUS_OFFER_INSTANCE = 0x18,
  VMBUS_OFFER_CHANNEL_ID = 0xb8,
  VMBUS_OFFER_MONITOR_ID = 0xbc,
  VMBUS_OFFER_MONITOR_ALLOCATED = 0xbd,
};

// Protocol versions proposed, the first then the one this bus speaks.
constexpr uint32_t VMBUS_VERSION_PROBE = 0x30000;
constexpr uint32_t VMBUS_VERSION = 0xd;

// Open-channel message length and the bytes of user data it ends with.
constexpr size_t VMBUS_OPEN_LEN = 0x94;
constexpr size_t VMBUS_GPADL_HEADER_LEN = 0x1c;

// Ring-buffer header page.
enum : uint32_t {
  VMBUS_RING_WRITE = 0,
  VMBUS_RING_READ = 4,
  VMBUS_RING_INTERRUPT_MASK = 8,
  VMBUS_RING_HEADER_LEN = 4096,
};

// Packet types and header flags.
enum : uint16_t {
  VMBUS_DATA_INBAND = 6,
  VMBUS_DATA_XFER_PAGES = 7,
  VMBUS_DATA_GPA_DIRECT = 9,
  VMBUS_CANCELLATION = 10,
  VMBUS_COMPLETION = 11,
};
constexpr uint16_t VMBUS_COMPLETION_REQUESTED = 1;
constexpr size_t VMBUS_PACKET_HEADER_LEN = 16;
constexpr size_t VMBUS_PACKET_TRAILER_LEN = 8;
constexpr size_t VMBUS_XFER_RANGES = 0x18;  // first range of a transfer-page packet

// GPADL ids and transaction ids share this base.
constexpr uint32_t VMBUS_ID_BASE = 0x18ae0000;

// The interrupt page's second half holds one bit per channel the guest signals.
constexpr uint32_t VMBUS_INTERRUPT_TX_OFFSET = 2048;
constexpr uint32_t VMBUS_INTERRUPT_CHANNELS = 2048 * 8;
// Monitor page 2: trigger groups of 32 pending bits, from offset 8, 8 bytes each.
constexpr uint32_t VMBUS_MONITOR_GROUPS = 8;

struct vmbus_state {
  void* interrupt_page;
  void* monitor_page1;
  void* monitor_page2;
  const uint8_t* message;  // payload of the current host message
  root_device* root;       // whose children are the channels
};

struct vmbus_driver {
  const char* name;
  uint8_t type[16];  // offer type GUID, in the host's byte order
  int (*probe)(vmbus_device* vmdev);
  int (*reset)(vmbus_device* vmdev);
  void (*remove)(vmbus_device* vmdev);
};

ZT_DECLARE(const vmbus_driver, vmbus_drivers);
#define VMBUS_DRIVER(var, key) ZT_ENTRY(vmbus_drivers, key, var)

struct vmbus_channel_operations {
  int (*recv_control)(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len);
  int (*recv_data)(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len,
                   list_links* list);
  int (*recv_completion)(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len);
  int (*recv_cancellation)(vmbus_device* vmdev, uint64_t xid);
};

// A set of pages the host copies received data from (a receive buffer).
struct vmbus_xfer_pages;
struct vmbus_xfer_pages_operations {
  int (*copy)(vmbus_xfer_pages* pages, void* dest, size_t offset, size_t len);
};
struct vmbus_xfer_pages {
  list_links list;
  uint16_t pageset;
  const vmbus_xfer_pages_operations* op;
};

struct vmbus_device {
  device_node dev;
  hv_hypervisor* hv;
  uint8_t type[16];
  uint32_t channel;
  uint32_t monitor;
  int (*signal)(vmbus_device* vmdev);
  uint32_t out_len;
  uint32_t in_len;
  uint8_t* out;  // header pages; each ring's data follows its header
  uint8_t* in;
  uint32_t gpadl;
  const vmbus_channel_operations* op;
  size_t mtu;
  uint8_t* packet;
  list_links pages;
  const vmbus_driver* driver;
  void* priv;
  bool revoked;  // the host rescinded the offer
};

inline void vmbus_set_drvdata(vmbus_device* vmdev, void* priv) { vmdev->priv = priv; }
inline void* vmbus_get_drvdata(vmbus_device* vmdev) { return vmdev->priv; }

int vmbus_probe(hv_hypervisor* hv, root_device* rootdev);
void vmbus_remove(hv_hypervisor* hv, root_device* rootdev);
int vmbus_reset(hv_hypervisor* hv, root_device* rootdev);

int vmbus_open(vmbus_device* vmdev, const vmbus_channel_operations* op, uint32_t out_len,
               uint32_t in_len, size_t mtu);
void vmbus_close(vmbus_device* vmdev);

// The new GPADL's id (positive) or a negative status.
int vmbus_establish_gpadl(vmbus_device* vmdev, const void* data, size_t len);
int vmbus_gpadl_teardown(vmbus_device* vmdev, uint32_t gpadl);
// True when the GPADL was made before the last bus reset (the host forgot it).
bool vmbus_gpadl_is_obsolete(uint32_t gpadl);

int vmbus_send_control(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len);
int vmbus_send_data(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len,
                    io_buffer* iobuf);
int vmbus_send_completion(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len);
int vmbus_send_cancellation(vmbus_device* vmdev, uint64_t xid);

// Processes at most one inbound packet; 0 also when there is none.
int vmbus_poll(vmbus_device* vmdev);
// True when the inbound ring holds a packet.
bool vmbus_has_data(vmbus_device* vmdev);
// Takes the control messages waiting for nobody (as every poll does,
// without touching the rings); true when the host has rescinded the
// channel.
bool vmbus_revoked(vmbus_device* vmdev);
void vmbus_dump_channel(vmbus_device* vmdev);

// The error a channel the host rescinded gives.
constexpr int32_t VMBUS_REVOKED = error(ZENODEV, MC_OTHER, VMBUS_MODULE, 1);
// The error of a send that finds no room in the outbound ring (nothing is
// written; the same send may succeed once the host has read).
constexpr int32_t VMBUS_RING_FULL = error(ZENOBUFS, MC_OTHER, VMBUS_MODULE, 1);

// Test support: the GPADL counter and reset threshold back to their start.
void vmbus_reset_for_test();

}  // namespace zuvo
