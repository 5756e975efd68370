// Runs an old-style synchronous driver (probe, poll, transmit, irq on one
// shared record) as an Ethernet net device. One such device at a time.
#pragma once

#include "core/device.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t LEGACY_MODULE = 0x25;

struct legacy_nic_operations;

struct legacy_nic {
  legacy_nic_operations* nic_op;
  uint32_t flags;  // zeroed at probe; not used by the wrapper
  uint8_t* node_addr;      // the net device's hardware address: probe writes the MAC here
  uint8_t* packet;         // receive buffer of the current poll
  uint32_t packetlen;      // set by poll: the frame's length, Ethernet header included
  uint32_t ioaddr;         // the driver's own
  uint8_t irqno;           // in from the bus device's description, out after probe
  uint32_t mbps;           // zeroed at probe; not used by the wrapper
  uint32_t duplex;         // zeroed at probe; not used by the wrapper
  void* priv_data;         // the driver's own
  uint32_t rx_frames;      // set by probe: frames the receive ring holds before the chip drops one
};

enum legacy_irq_action { LEGACY_IRQ_DISABLE = 0, LEGACY_IRQ_ENABLE = 1, LEGACY_IRQ_FORCE = 2 };

struct legacy_nic_operations {
  int (*connect)(legacy_nic* nic);
  // 1 when a frame is (with retrieve 0: would be) available; with retrieve
  // 1 the frame is copied to nic->packet and its length set.
  int (*poll)(legacy_nic* nic, int retrieve);
  void (*transmit)(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                   const char* packet);
  void (*irq)(legacy_nic* nic, legacy_irq_action action);
  // Optional (null in most drivers): run when the net device opens and
  // closes, for a card that must look different to the next probe while
  // nobody uses it.
  void (*open)(legacy_nic* nic);
  void (*close)(legacy_nic* nic);
};

int legacy_nic_connect_dummy(legacy_nic* nic);
void legacy_nic_irq_dummy(legacy_nic* nic, legacy_irq_action action);

constexpr size_t LEGACY_RX_BUFFER = 1514;
constexpr size_t LEGACY_MIN_FRAME = 60;

int legacy_nic_probe(void* hwdev, void (*set_drvdata)(void* hwdev, void* priv), device_node* dev,
                     int (*probe)(legacy_nic* nic, void* hwdev),
                     void (*disable)(legacy_nic* nic, void* hwdev));
void legacy_nic_remove(void* hwdev, void* (*get_drvdata)(void* hwdev),
                       void (*disable)(legacy_nic* nic, void* hwdev));

// Builds a frame for the wire in `buf`: the destination, the station
// address, the type (network byte order) and the payload, zero-padded to
// the minimum frame. Returns its length; `buf` holds ETH_HLEN + size bytes
// and at least LEGACY_MIN_FRAME.
size_t legacy_nic_frame(const legacy_nic* nic, uint8_t* buf, const char* dest, unsigned int type,
                        unsigned int size, const char* data);

// Driver-data accessors for a wrapped PCI device (hwdev is its pci_device).
void legacy_pci_set_drvdata(void* hwdev, void* priv);
void* legacy_pci_get_drvdata(void* hwdev);

// The shared record and whether a wrapped device exists.
extern legacy_nic legacy_nic_record;
extern int legacy_nic_in_use;

}  // namespace zuvo
