// Infiniband device core: the registry of adapter ports ("inf%d"), their
// completion queues and queue pairs, the bookkeeping of posted work and the
// "ib_step" process that polls every open device.
#pragma once

#include "core/device.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/refcnt.h"
#include "core/tables.h"

namespace zuvo {

// Defines the objects shared by adapters, the device core and protocol users. A device owns lists
// of completion queues and queue pairs; each queue pair embeds a send and a receive work queue,
// and each of those is also linked into the completion queue that reports its work. Adapters plug
// in below through ib_device_operations, while users plug in above through completion callbacks
// and the driver table. Receive buffers are supplied by the queue pair's own allocator whenever a
// poll finds room.
constexpr uint32_t IB_CORE_MODULE = 0x13;
constexpr size_t IB_MAX_PAYLOAD = 2048;  // receive buffers offer this much tailroom

// Port states (PortInfo encoding).
enum ib_port_state_code : uint8_t {
  IB_PORT_STATE_DOWN = 1,
  IB_PORT_STATE_INIT = 2,
  IB_PORT_STATE_ARMED = 3,
  IB_PORT_STATE_ACTIVE = 4,
};

// The first two serve the management interfaces and are given the external numbers 0 and 1; the
// others use the number the adapter assigned.
enum ib_queue_pair_type : uint32_t {
  IB_QPT_SMI = 0,
  IB_QPT_GSI = 1,
  IB_QPT_UD = 2,
  IB_QPT_RC = 3,
  IB_QPT_ETH = 4,
};

struct ib_gid {
  uint8_t bytes[16];  // subnet prefix then interface GUID, network order
};

// Zero in qkey or rate means unset: ib_post_send fills in the queue pair's key and a default rate
// before the adapter sees the vector.
struct ib_address_vector {
  uint64_t qpn;
  uint64_t qkey;
  uint32_t lid;
  uint32_t rate;  // static-rate code, 0 unset
  uint32_t sl;
  uint32_t gid_present;
  ib_gid gid;
  uint32_t vlan_present;
  uint32_t vlan;
};

struct ib_device;
struct ib_queue_pair;
struct ib_completion_queue;
struct ib_management_interface;
union ib_mad;

struct ib_work_queue {
  ib_queue_pair* qp;
  uint32_t is_send;
  ib_completion_queue* cq;
  list_links list;  // in the completion queue's work queues
  // Starts at a random 24-bit value when the queue pair is created.
  uint32_t psn;
  uint32_t num_wqes;
  // Entries posted and not yet completed; posting is refused once it reaches num_wqes.
  uint32_t fill;
  uint64_t next_idx;
  // Points into the queue pair's own allocation, so it is not freed separately. A non-null slot
  // marks a buffer that ib_destroy_qp must cancel.
  io_buffer** iobufs;
  void* drv_priv;
};

struct ib_multicast_gid {
  list_links list;
  ib_gid gid;
};

struct ib_queue_pair_operations {
  // Called with IB_MAX_PAYLOAD to refill the receive ring; null ends that refill without an error.
  io_buffer* (*alloc_iob)(size_t len);
};

struct ib_queue_pair {
  ib_device* ibdev;
  list_links list;
  const char* name;
  uint64_t qpn;
  // The number peers address, which differs from qpn when an adapter keeps a management queue pair
  // under another internal number.
  uint64_t ext_qpn;
  uint32_t type;
  uint64_t qkey;
  ib_work_queue send;
  ib_work_queue recv;
  list_links mgids;
  // Default destination, used when ib_post_send gets a null dest.
  ib_address_vector av;
  const ib_queue_pair_operations* op;
  void* drv_priv;
  // Belongs to the queue pair's creator, whose callbacks receive only the queue pair and recover
  // their own state from here.
  void* owner_priv;
};

// A callback takes over the buffer along with the call. If the table or one of its entries is
// null, the core frees the buffer itself.
struct ib_completion_queue_operations {
  void (*complete_send)(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf, int rc);
  void (*complete_recv)(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest,
                        ib_address_vector* source, io_buffer* iobuf, int rc);
};

struct ib_completion_queue {
  ib_device* ibdev;
  list_links list;
  uint64_t cqn;
  uint32_t num_cqes;
  uint64_t next_idx;
  list_links work_queues;
  const ib_completion_queue_operations* op;
  void* drv_priv;
};

// Implemented by each adapter. Hooks returning int give 0 for success; after a failed create the
// core unlinks and frees the object, so the hook must leave nothing pointing at it.
struct ib_device_operations {
  int (*create_cq)(ib_device* ibdev, ib_completion_queue* cq);
  void (*destroy_cq)(ib_device* ibdev, ib_completion_queue* cq);
  int (*create_qp)(ib_device* ibdev, ib_queue_pair* qp);
  int (*modify_qp)(ib_device* ibdev, ib_queue_pair* qp);
  void (*destroy_qp)(ib_device* ibdev, ib_queue_pair* qp);
  int (*post_send)(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest, io_buffer* iobuf);
  int (*post_recv)(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf);
  void (*poll_cq)(ib_device* ibdev, ib_completion_queue* cq);
  void (*poll_eq)(ib_device* ibdev);
  int (*open)(ib_device* ibdev);
  void (*close)(ib_device* ibdev);
  int (*mcast_attach)(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid);
  void (*mcast_detach)(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid);
  int (*set_port_info)(ib_device* ibdev, ib_mad* mad);    // optional
  int (*set_pkey_table)(ib_device* ibdev, ib_mad* mad);   // optional
};

struct ib_device {
  reference_count refcnt;
  list_links list;
  // Linked only while open_count is above 0; ib_step polls just the devices on this list.
  list_links open_list;
  uint32_t index;
  // Seven characters and the terminator, so generated names fit up to "inf9999".
  char name[8];
  device_node* dev;
  list_links cqs;
  list_links qps;
  const ib_device_operations* op;
  uint32_t port;
  uint32_t ports;
  // Nested opens are counted, and the hardware is closed when the last one is given back.
  uint32_t open_count;
  uint8_t port_state;
  uint8_t link_width_supported;
  uint8_t link_width_enabled;
  uint8_t link_width_active;
  uint8_t link_speed_supported;
  uint8_t link_speed_enabled;
  uint8_t link_speed_active;
  uint8_t node_guid[8];
  ib_gid gid;
  uint16_t lid;
  uint16_t sm_lid;
  uint8_t sm_sl;
  uint16_t pkey;
  uint32_t rdma_key;
  ib_management_interface* smi;
  ib_management_interface* gsi;
  uint8_t mac[6];
  // Set by ib_device_alloc to the private area behind this structure.
  void* drv_priv;
};

// Protocol users of a device ("IPoIB").
struct ib_driver {
  const char* name;
  // A nonzero result fails the whole registration, and drivers that had already accepted the
  // device get remove.
  int (*probe)(ib_device* ibdev);
  // Serves opening, closing and port changes alike without saying which, so the driver has to read
  // the device's state.
  void (*notify)(ib_device* ibdev);
  void (*remove)(ib_device* ibdev);
};
ZT_DECLARE(const ib_driver, ib_drivers);

// Defines the constant driver and enters it in the table, whose order is also the probe order;
// removal runs backwards.
#define IB_DRIVER(var, key, ...) \
  constinit const ::zuvo::ib_driver var = __VA_ARGS__; \
  ZT_ENTRY(ib_drivers, key, var)

// Registry.
ib_device* ib_device_alloc(size_t priv_size);
int ib_device_register(ib_device* ibdev);
void ib_device_unregister(ib_device* ibdev);
// Gives back the reference that ib_device_alloc started with; registration holds a separate one
// until ib_device_unregister.
inline void ib_device_put(ib_device* ibdev) { reference_put(&ibdev->refcnt); }
ib_device* ib_find_device_by_gid(const ib_gid* gid);
ib_device* ib_last_opened_device();
int ib_open(ib_device* ibdev);
void ib_close(ib_device* ibdev);
void ib_port_state_changed(ib_device* ibdev);
void ib_notify_drivers(ib_device* ibdev);
int ib_link_status(const ib_device* ibdev);
// Walks the registered devices in registration order.
ib_device* ib_next_device(ib_device* prev);

// Queues.
int ib_create_cq(ib_device* ibdev, uint32_t num_cqes, const ib_completion_queue_operations* op,
                 ib_completion_queue** out);
// Destroy the queue pairs that use it first, since their work queues are linked into it.
void ib_destroy_cq(ib_device* ibdev, ib_completion_queue* cq);
int ib_create_qp(ib_device* ibdev, uint32_t type, uint32_t num_send_wqes,
                 ib_completion_queue* send_cq, uint32_t num_recv_wqes,
                 ib_completion_queue* recv_cq, const ib_queue_pair_operations* op,
                 const char* name, ib_queue_pair** out);
int ib_modify_qp(ib_device* ibdev, ib_queue_pair* qp);
void ib_destroy_qp(ib_device* ibdev, ib_queue_pair* qp);
ib_queue_pair* ib_find_qp_by_qpn(ib_device* ibdev, uint64_t qpn);
ib_queue_pair* ib_find_qp_by_mgid(ib_device* ibdev, const ib_gid* gid);
ib_work_queue* ib_find_work_queue(ib_completion_queue* cq, uint64_t qpn, int is_send);

// Data path.
int ib_post_send(ib_device* ibdev, ib_queue_pair* qp, const ib_address_vector* dest,
                 io_buffer* iobuf);
int ib_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf);
// Adapters call this once per finished send, as it also gives the queue entry back.
void ib_send_completed(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf, int rc);
void ib_receive_completed(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest,
                          ib_address_vector* source, io_buffer* iobuf, int rc);
void ib_refill_receive_ring(ib_device* ibdev, ib_queue_pair* qp);
void ib_poll_cq(ib_device* ibdev, ib_completion_queue* cq);
void ib_poll_event_queue(ib_device* ibdev);

// Multicast and port management.
int ib_multicast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid);
void ib_multicast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid);
int ib_set_port_info(ib_device* ibdev, ib_mad* mad);
int ib_set_pkey_table(ib_device* ibdev, ib_mad* mad);

// Step routine of the permanent process "ib_step".
void ib_step();

}  // namespace zuvo
