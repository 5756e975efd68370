// Virtio PCI transport: the legacy I/O-port interface and the modern
// (virtio 1.0) interface located through vendor-specific capabilities,
// whose register blocks lie in memory space, I/O space, or behind a
// window in PCI configuration space.
#pragma once

#include "drivers/bus/virtio_ring.h"

namespace zuvo {

// Legacy register block (I/O ports from BAR 0).
enum : uint16_t {
  VIRTIO_PCI_HOST_FEATURES = 0x00,
  VIRTIO_PCI_GUEST_FEATURES = 0x04,
  VIRTIO_PCI_QUEUE_PFN = 0x08,
  VIRTIO_PCI_QUEUE_NUM = 0x0c,
  VIRTIO_PCI_QUEUE_SEL = 0x0e,
  VIRTIO_PCI_QUEUE_NOTIFY = 0x10,
  VIRTIO_PCI_STATUS = 0x12,
  VIRTIO_PCI_ISR = 0x13,
  VIRTIO_PCI_CONFIG = 0x14,
};

// Capability layout and types.
enum : uint32_t {
  VIRTIO_PCI_CAP_CFG_TYPE = 3,
  VIRTIO_PCI_CAP_BAR = 4,
  VIRTIO_PCI_CAP_OFFSET = 8,
  VIRTIO_PCI_CAP_LENGTH = 12,
  VIRTIO_PCI_NOTIFY_CAP_MULT = 16,
  VIRTIO_PCI_CAP_PCI_CFG = 16,  // data window of the access capability
};
enum : uint8_t {
  VIRTIO_PCI_CAP_COMMON_CFG = 1,
  VIRTIO_PCI_CAP_NOTIFY_CFG = 2,
  VIRTIO_PCI_CAP_ISR_CFG = 3,
  VIRTIO_PCI_CAP_DEVICE_CFG = 4,
  VIRTIO_PCI_CAP_PCI_CFG_TYPE = 5,
};

// Common configuration offsets.
enum : uint32_t {
  VIRTIO_PCI_COMMON_DFSELECT = 0x00,
  VIRTIO_PCI_COMMON_DF = 0x04,
  VIRTIO_PCI_COMMON_GFSELECT = 0x08,
  VIRTIO_PCI_COMMON_GF = 0x0c,
  VIRTIO_PCI_COMMON_NUMQ = 0x12,
  VIRTIO_PCI_COMMON_STATUS = 0x14,
  VIRTIO_PCI_COMMON_Q_SELECT = 0x16,
  VIRTIO_PCI_COMMON_Q_SIZE = 0x18,
  VIRTIO_PCI_COMMON_Q_ENABLE = 0x1c,
  VIRTIO_PCI_COMMON_Q_NOFF = 0x1e,
  VIRTIO_PCI_COMMON_Q_DESCLO = 0x20,
  VIRTIO_PCI_COMMON_Q_DESCHI = 0x24,
  VIRTIO_PCI_COMMON_Q_AVAILLO = 0x28,
  VIRTIO_PCI_COMMON_Q_AVAILHI = 0x2c,
  VIRTIO_PCI_COMMON_Q_USEDLO = 0x30,
  VIRTIO_PCI_COMMON_Q_USEDHI = 0x34,
};

// Device status bits.
enum : uint8_t {
  VIRTIO_CONFIG_S_ACKNOWLEDGE = 1,
  VIRTIO_CONFIG_S_DRIVER = 2,
  VIRTIO_CONFIG_S_DRIVER_OK = 4,
  VIRTIO_CONFIG_S_FEATURES_OK = 8,
  VIRTIO_CONFIG_S_FAILED = 0x80,
};

// Largest ring the modern interface sets up.
constexpr uint32_t VIRTIO_MODERN_MAX_QUEUE = 256;
// Polls of 1 ms a modern reset may take before it counts as failed.
constexpr uint32_t VIRTIO_RESET_POLLS = 1000;

int virtqueue_alloc_memory(virtqueue* vq, uint32_t num, size_t header_size);
void virtqueue_free_memory(virtqueue* vq);

void virtio_legacy_reset(uintptr_t ioaddr);
// The queue size, -1 when the queue is absent or already active, or a
// negative error.
int virtio_legacy_setup_queue(uintptr_t ioaddr, int index, virtqueue* vq, dma_device* dma,
                              size_t header_size);

uint32_t virtio_cap_find(pci_device* pci, uint8_t cfg_type);
int virtio_cap_map(pci_device* pci, uint32_t pos, size_t minlen, uint32_t align, uint64_t start,
                   size_t size, virtio_region* region);
void virtio_region_unmap(virtio_region* region);

uint8_t virtio_region_read8(virtio_modern_device* vdev, virtio_region* region, size_t offset);
uint16_t virtio_region_read16(virtio_modern_device* vdev, virtio_region* region, size_t offset);
uint32_t virtio_region_read32(virtio_modern_device* vdev, virtio_region* region, size_t offset);
void virtio_region_write8(virtio_modern_device* vdev, virtio_region* region, uint8_t value,
                          size_t offset);
void virtio_region_write16(virtio_modern_device* vdev, virtio_region* region, uint16_t value,
                           size_t offset);
void virtio_region_write32(virtio_modern_device* vdev, virtio_region* region, uint32_t value,
                           size_t offset);
void virtio_region_write64(virtio_modern_device* vdev, virtio_region* region, uint64_t value,
                           size_t offset_lo, size_t offset_hi);

// 0, or ETIMEDOUT when the device never reports status 0.
int virtio_modern_reset(virtio_modern_device* vdev);
void virtio_modern_add_status(virtio_modern_device* vdev, uint8_t bits);
uint64_t virtio_modern_get_features(virtio_modern_device* vdev);
int virtio_modern_setup_queues(virtio_modern_device* vdev, uint32_t count, virtqueue* vqs,
                               dma_device* dma, size_t header_size);
void virtio_modern_notify(virtio_modern_device* vdev, virtqueue* vq);

}  // namespace zuvo
