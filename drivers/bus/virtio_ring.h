// Virtio split virtqueues and the records of the virtio PCI transport
// (drivers/bus/virtio_pci.h). Ring fields are little-endian, as the
// processor stores them.
#pragma once

#include "core/dma.h"
#include "drivers/bus/pci.h"

namespace zuvo {

// Error module of the ring and the transport.
constexpr uint32_t VIRTIO_MODULE = 0x7f;

enum : uint16_t {
  VRING_DESC_F_NEXT = 1,
  VRING_DESC_F_WRITE = 2,
  VRING_AVAIL_F_NO_INTERRUPT = 1,
  VRING_USED_F_NO_NOTIFY = 1,
};

struct vring_desc {
  uint64_t addr;
  uint32_t len;
  uint16_t flags;
  uint16_t next;
};
static_assert(sizeof(vring_desc) == 16);

struct vring_avail {
  uint16_t flags;
  uint16_t idx;
  uint16_t ring[];
};

struct vring_used_elem {
  uint32_t id;
  uint32_t len;
};

struct vring_used {
  uint16_t flags;
  uint16_t idx;
  vring_used_elem ring[];
};

// View of one ring laid out in a memory block.
struct vring {
  uint32_t num;
  vring_desc* desc;
  vring_avail* avail;
  vring_used* used;
};

// One register block of the modern interface.
enum : uint32_t {
  VIRTIO_REGION_NONE = 0,
  VIRTIO_REGION_MEMORY = 1,
  VIRTIO_REGION_PORT = 2,
  VIRTIO_REGION_PCI_CONFIG = 3,
};

struct virtio_region {
  uintptr_t base;  // processor address, port number or offset in the BAR, by mode
  size_t length;   // bytes usable
  uint8_t bar;
  uint32_t mode;
};

struct virtio_modern_device {
  pci_device* pci;
  uint32_t cfg_cap_pos;  // PCI-configuration-access capability
  virtio_region common;
  virtio_region device;
  virtio_region isr;
  uint32_t notify_cap_pos;
};

struct virtqueue {
  void* memory;  // DMA block holding the ring, the token array and the header area
  size_t memory_len;
  dma_mapping map;
  dma_device* dma;
  vring ring;
  uint16_t free_head;      // first descriptor of the free chain
  uint16_t last_used_idx;  // how far the used ring has been consumed
  uint8_t* tokens;         // one pointer per descriptor (unaligned in the block)
  void* header;            // zero-filled area shared by every chain of the queue
  int queue_index;
  virtio_region notification;  // modern interface only
};

// One piece of a chain; device-readable pieces come first.
struct vring_list_entry {
  uint64_t addr;
  uint32_t length;
};

// Bytes of the ring part of a block for `num` entries (descriptor table,
// available ring padded to a page, used ring).
constexpr size_t vring_ring_bytes(uint32_t num) {
  return ((16 * static_cast<size_t>(num) + 2 * static_cast<size_t>(num) + 4 + 4095) & ~size_t{4095}) +
         8 * static_cast<size_t>(num) + 4;
}

void vring_lay_out(vring* vr, uint32_t num, void* memory);
void vring_add_buf(virtqueue* vq, const vring_list_entry* list, unsigned int out, unsigned int in,
                   void* token, unsigned int index);
bool vring_has_used(virtqueue* vq);
// Token of the next used chain; null when the device names a descriptor
// that heads no chain in flight (the entry is consumed and ignored).
void* vring_get_buf(virtqueue* vq, uint32_t* len);
void vring_release_chain(virtqueue* vq, uint16_t head);
void vring_publish(virtio_modern_device* vdev, uintptr_t ioaddr, virtqueue* vq, uint16_t count);

// Chains the device still holds (published and not yet used).
inline uint16_t vring_in_flight(const virtqueue* vq) {
  return static_cast<uint16_t>(vq->ring.avail->idx - vq->last_used_idx);
}

}  // namespace zuvo
