// Net devices: the record a driver fills and registers, the registry with
// names and indices, opening and closing, link state, watchers and
// configurators, and the queues that move frames between stack and driver.
#pragma once

#include "core/device.h"
#include "core/errors.h"
#include "core/interface.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/process.h"
#include "core/refcnt.h"
#include "core/retry.h"
#include "core/settings/settings.h"
#include "core/tables.h"

namespace zuvo {

struct net_device;
struct link_layer_protocol;
struct net_protocol;
struct dma_device;

// Error modules of the net-device core.
constexpr uint32_t NETDEV_MODULE = 8;
constexpr uint32_t NETDEV_NULL_MODULE = 9;

// Link and configuration states with texts of their own.
constexpr int32_t NETDEV_LINK_UNKNOWN = error(ZEINPROGRESS, MC_NET, NETDEV_MODULE, 1);
constexpr int32_t NETDEV_LINK_DOWN = error(ZENOTCONN, MC_NET, NETDEV_MODULE, 1);
constexpr int32_t NETDEV_CONFIG_UNUSED = error(ZEINPROGRESS, MC_NET, NETDEV_MODULE, 2);
constexpr int32_t NETDEV_CONFIG_INCOMPLETE = error(ZEINPROGRESS, MC_NET, NETDEV_MODULE, 3);

// State bits.
enum : uint32_t {
  NETDEV_OPEN = 0x01,
  NETDEV_IRQ_ENABLED = 0x02,
  NETDEV_RX_FROZEN = 0x04,
  NETDEV_IRQ_UNSUPPORTED = 0x08,
  NETDEV_TX_IN_PROGRESS = 0x10,
  NETDEV_POLL_IN_PROGRESS = 0x20,
};

struct net_device_operations {
  int (*open)(net_device* netdev);
  void (*close)(net_device* netdev);
  int (*transmit)(net_device* netdev, io_buffer* iobuf);
  void (*poll)(net_device* netdev);
  void (*irq)(net_device* netdev, int enable);
};

// Open and transmit fail with ENODEV; the rest do nothing.
extern const net_device_operations net_device_null_operations;

struct net_device_error_slot {
  int32_t rc;
  uint32_t count;
};

struct net_device_statistics {
  uint32_t good;
  uint32_t bad;
  net_device_error_slot errors[4];
};

struct net_device_watcher {
  const char* name;
  int (*probe)(net_device* netdev);
  void (*notify)(net_device* netdev);
  void (*remove)(net_device* netdev);
};
ZT_DECLARE(const net_device_watcher, net_device_watchers);
#define NET_DEVICE_WATCHER(var, key, ...)                                         \
  constinit const ::zuvo::net_device_watcher var = {__VA_ARGS__};                 \
  ZT_ENTRY(net_device_watchers, key, var)

struct net_device_configurator {
  const char* name;
  int (*applies)(net_device* netdev);
  int (*start)(interface* job, net_device* netdev);
};
ZT_DECLARE(const net_device_configurator, net_device_configurators);
#define NET_DEVICE_CONFIGURATOR(var, key, ...)                                    \
  constinit const ::zuvo::net_device_configurator var = {__VA_ARGS__};            \
  ZT_ENTRY(net_device_configurators, key, var)

struct net_device_configuration {
  net_device* netdev;
  const net_device_configurator* configurator;
  int32_t rc;
  interface job;
};

struct net_device {
  reference_count refcnt;
  list_links list;
  list_links open_list;
  uint32_t index;
  char name[12];
  device_node* dev;
  dma_device* dma;
  const net_device_operations* op;
  const link_layer_protocol* ll_protocol;
  uint8_t hw_addr[8];
  uint8_t ll_addr[20];
  const uint8_t* ll_broadcast;
  uint32_t state;
  int32_t link_rc;
  retry_timer link_block;
  size_t max_pkt_len;
  size_t mtu;
  list_links tx_queue;
  list_links tx_deferred;
  list_links rx_queue;
  net_device_statistics tx_stats;
  net_device_statistics rx_stats;
  generic_settings settings;
  void* priv;
  // Successful completions reported while a transmit was under way, whose
  // deferred buffers are resent once that transmit has returned.
  uint32_t tx_resend_owed;
  // Frames the device holds for the stack before it must drop one (its
  // receive ring), set by a driver whose device drops rather than hold the
  // sender back; 0 otherwise. TCP offers a peer reached through the device
  // no more window than that many segments. A VLAN device leaves it 0: its
  // trunk's applies (vlan_rx_frames_held).
  uint32_t rx_frames_held;
  net_device_configuration configs[];
};

// Registry.
net_device* net_device_alloc(size_t priv_len);
int net_device_register(net_device* netdev);
void net_device_unregister(net_device* netdev);
int net_device_open(net_device* netdev);
void net_device_close(net_device* netdev);
void net_device_notify_watchers(net_device* netdev);
void net_device_irq(net_device* netdev, int enable);

inline net_device* netdev_get(net_device* netdev) {
  reference_get(&netdev->refcnt);
  return netdev;
}
inline void netdev_put(net_device* netdev) { reference_put(&netdev->refcnt); }
// A driver's last word on a net device it no longer drives (after a failed
// probe, or at remove once unregistered): the null operations take the
// place of its own, and its reference is dropped.
inline void net_device_release(net_device* netdev) {
  netdev->op = &net_device_null_operations;
  netdev_put(netdev);
}
inline bool net_device_is_open(const net_device* netdev) { return netdev->state & NETDEV_OPEN; }

// Link state.
void net_device_link_error(net_device* netdev, int rc);
inline void net_device_link_up(net_device* netdev) { net_device_link_error(netdev, 0); }
void net_device_link_down(net_device* netdev);
void net_device_link_block(net_device* netdev, uint64_t timeout);
void net_device_link_unblock(net_device* netdev);
bool net_device_link_blocked(const net_device* netdev);
bool net_device_link_ok(const net_device* netdev);

// Lookups (borrowed pointers).
extern list_links net_devices;
net_device* net_device_find(const char* name);
net_device* net_device_find_by_index(uint32_t index);
net_device* net_device_find_by_link_address(const link_layer_protocol* ll_protocol,
                                            const void* ll_addr);
net_device* net_device_last_opened();

// Configurations.
const net_device_configurator* net_device_configurator_find(const char* name);
int net_device_configure(net_device* netdev, const net_device_configurator* configurator);
int net_device_configure_all(net_device* netdev);
bool net_device_configuration_in_progress(net_device* netdev);
bool net_device_configuration_ok(net_device* netdev);
void net_device_configuration_close(net_device_configuration* config, int rc);
net_device_configuration* net_device_configuration_of(net_device* netdev,
                                                      const net_device_configurator* c);

// Transmit and receive, for protocols.
int net_transmit(io_buffer* iobuf, net_device* netdev, const net_protocol* net_protocol,
                 const void* ll_dest, const void* ll_source);
int net_receive(io_buffer* iobuf, net_device* netdev, uint16_t net_proto, const void* ll_dest,
                const void* ll_source, uint32_t flags);

// Transmit and receive, for drivers.
int net_device_transmit(net_device* netdev, io_buffer* iobuf);
void net_device_transmit_complete_error(net_device* netdev, io_buffer* iobuf, int rc);
inline void net_device_transmit_complete(net_device* netdev, io_buffer* iobuf) {
  net_device_transmit_complete_error(netdev, iobuf, 0);
}
void net_device_transmit_complete_next_error(net_device* netdev, int rc);
inline void net_device_transmit_complete_next(net_device* netdev) {
  net_device_transmit_complete_next_error(netdev, 0);
}
// Counts a buffer already off the transmit queue, unmaps and frees it.
void net_device_transmit_finish(net_device* netdev, io_buffer* iobuf, int rc);
void net_device_transmit_flush(net_device* netdev);
void net_device_transmit_defer(net_device* netdev, io_buffer* iobuf);
void net_device_receive(net_device* netdev, io_buffer* iobuf);
void net_device_receive_error(net_device* netdev, io_buffer* iobuf, int rc);
void net_device_poll(net_device* netdev);
io_buffer* net_device_receive_dequeue(net_device* netdev);
void net_device_receive_flush(net_device* netdev);

// Statistics and the receive path's process.
void net_device_record_error(net_device_statistics* stats, int rc);
void net_poll();
unsigned int net_device_discard_deferred();

// Test support: forgets every registered device and resets the counter.
void net_device_reset_for_test();

}  // namespace zuvo
