// Virtio network device over the legacy and modern PCI interfaces: queue 0
// receives, queue 1 transmits; no offloads, no control queue, polled.
#pragma once

#include "core/list.h"
#include "drivers/bus/virtio_ring.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t VIRTIO_NET_MODULE = 0x5c;

enum : uint32_t {
  VIRTIO_NET_F_MTU = 3,
  VIRTIO_NET_F_MAC = 5,
  VIRTIO_F_ANY_LAYOUT = 27,
  VIRTIO_F_VERSION_1 = 32,
  VIRTIO_F_IOMMU_PLATFORM = 33,
};
constexpr uint64_t virtio_feature(uint32_t bit) { return 1ull << bit; }
constexpr uint64_t VIRTIO_NET_LEGACY_FEATURES =
    virtio_feature(VIRTIO_NET_F_MTU) | virtio_feature(VIRTIO_NET_F_MAC);
constexpr uint64_t VIRTIO_NET_MODERN_FEATURES =
    VIRTIO_NET_LEGACY_FEATURES | virtio_feature(VIRTIO_F_ANY_LAYOUT) |
    virtio_feature(VIRTIO_F_VERSION_1) | virtio_feature(VIRTIO_F_IOMMU_PLATFORM);
static_assert(VIRTIO_NET_MODERN_FEATURES == 0x308000028ull);

// Device configuration: the station address at 0, the MTU (16 bits) at 10.
constexpr uint32_t VIRTIO_NET_CONFIG_MAC = 0;
constexpr uint32_t VIRTIO_NET_CONFIG_MTU = 10;

constexpr uint32_t VIRTIO_NET_RX_FILL = 8;
constexpr size_t VIRTIO_NET_HDR_LEGACY = 10;
constexpr size_t VIRTIO_NET_HDR_MODERN = 12;
constexpr size_t VIRTIO_NET_HDR_AREA = 12;
enum { VIRTIO_NET_RX_QUEUE = 0, VIRTIO_NET_TX_QUEUE = 1, VIRTIO_NET_QUEUES = 2 };

struct virtio_net_nic {
  uintptr_t ioaddr;     // legacy interface
  int virtio_version;   // 0 legacy, 1 modern
  virtio_modern_device vdev;
  virtqueue* virtqueue;  // receive and transmit, while open
  list_links rx_iobufs;  // buffers handed to the device for receiving
  uint32_t rx_num_iobufs;
  dma_device* dma;
};

int virtio_net_probe(pci_device* pci);
void virtio_net_remove(pci_device* pci);

}  // namespace zuvo
