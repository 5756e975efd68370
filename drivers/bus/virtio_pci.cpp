// Virtio PCI transport.
#include "drivers/bus/virtio_pci.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pcicap.h"

namespace zuvo {

// Queue memory.

int virtqueue_alloc_memory(virtqueue* vq, uint32_t num, size_t header_size) {
  // The block holds the ring, then the token array, then the header area. The extra 4095 bytes let
  // vring_lay_out round the ring's start up to a page boundary wherever the block begins. For 256
  // entries and a 12-byte header area, ring is 10244 and len is 4095 + 10244 + 2048 + 12 = 16399.
  size_t ring = vring_ring_bytes(num);
  size_t len = 4095 + ring + 8 * static_cast<size_t>(num) + header_size;
  void* memory = dma_alloc(vq->dma, &vq->map, len, len);
  if (!memory) return error(ZENOMEM, MC_DRIVER, VIRTIO_MODULE, 1);
  // The queue code relies on these zeros: a null token means no chain in flight at that
  // descriptor, and the ring indexes must start at 0 to agree with last_used_idx.
  memset(memory, 0, len);
  vq->memory = memory;
  vq->memory_len = len;
  // Placed after the furthest point the aligned ring can reach, so tokens and ring do not overlap.
  // The position follows no alignment rule, which is why tokens are read and written with memcpy.
  vq->tokens = static_cast<uint8_t*>(memory) + 4095 + ring;
  vq->header = vq->tokens + 8 * static_cast<size_t>(num);
  return 0;
}

void virtqueue_free_memory(virtqueue* vq) {
  // Clearing both fields below makes a second call do nothing. The device must have stopped using
  // the ring before its memory goes back.
  if (vq->memory && vq->memory_len) dma_free(&vq->map, vq->memory, vq->memory_len);
  vq->memory = nullptr;
  vq->memory_len = 0;
  vq->tokens = nullptr;
}

// Legacy interface.

static uint16_t legacy_port(uintptr_t ioaddr, uint16_t reg) {
  return static_cast<uint16_t>(ioaddr + reg);
}

void virtio_legacy_reset(uintptr_t ioaddr) {
  outb(0, legacy_port(ioaddr, VIRTIO_PCI_STATUS));
  // Reading the legacy interrupt status register also clears it, so no old interrupt cause is left
  // after the reset.
  inb(legacy_port(ioaddr, VIRTIO_PCI_ISR));
}

int virtio_legacy_setup_queue(uintptr_t ioaddr, int index, virtqueue* vq, dma_device* dma,
                              size_t header_size) {
  // The size and page frame registers below act on the queue selected here, so this write has to
  // come first.
  outw(static_cast<uint16_t>(index), legacy_port(ioaddr, VIRTIO_PCI_QUEUE_SEL));
  uint16_t num = inw(legacy_port(ioaddr, VIRTIO_PCI_QUEUE_NUM));
  // Size 0 means the queue does not exist, and a nonzero page frame means it is already active.
  // Both cases return before vq is touched, so the caller has nothing to free.
  if (!num) return -1;
  if (inl(legacy_port(ioaddr, VIRTIO_PCI_QUEUE_PFN))) return -1;
  vq->queue_index = index;
  vq->dma = dma;
  int rc = virtqueue_alloc_memory(vq, num, header_size);
  if (rc) return rc;
  // The device gets a single page frame and works out the available and used rings from it and the
  // queue size, so the layout must be the one the legacy interface prescribes.
  vring_lay_out(&vq->ring, num, vq->memory);
  vq->free_head = 0;
  vq->last_used_idx = 0;
  // The page frame register holds 32 bits: a ring the device cannot reach
  // is not handed over.
  uint64_t pfn = dma_address(&vq->map, vq->ring.desc) >> 12;
  // Frames are 4 KiB, so address 0x12345000 becomes frame 0x12345, and 32 bits of frame number
  // reach addresses below 2^44.
  if (pfn >> 32) {
    virtqueue_free_memory(vq);
    return error(ZENOMEM, MC_DRIVER, VIRTIO_MODULE, 2);
  }
  outl(static_cast<uint32_t>(pfn), legacy_port(ioaddr, VIRTIO_PCI_QUEUE_PFN));
  return num;
}

// Capabilities.

uint32_t virtio_cap_find(pci_device* pci, uint8_t cfg_type) {
  for (uint32_t pos = pci_find_capability(pci, PCI_CAP_ID_VENDOR); pos;
       pos = pci_find_next_capability(pci, pos, PCI_CAP_ID_VENDOR)) {
    // Both start as 0xff, a value the checks below reject should a read leave them untouched.
    uint8_t type = 0xff, bar = 0xff;
    pci_read_config_byte(pci, pos + VIRTIO_PCI_CAP_CFG_TYPE, &type);
    pci_read_config_byte(pci, pos + VIRTIO_PCI_CAP_BAR, &bar);
    // Only BARs 0 to 5 exist. A capability naming another is passed over and the search goes on,
    // so a later one of the same type can still be found.
    if (bar > 5) continue;
    if (type == cfg_type) return pos;
  }
  return 0;
}

// Turns part of a capability's register block into a region: start skips into the block, minlen is
// what the caller must have, and size caps what it gets. With offset 0x3000, length 0x1000, start
// 12, minlen 2 and size 2, where is 0x300c and the 4084 usable bytes are cut to 2. The region is
// written only after the checks pass.
int virtio_cap_map(pci_device* pci, uint32_t pos, size_t minlen, uint32_t align, uint64_t start,
                   size_t size, virtio_region* region) {
  uint8_t bar;
  uint32_t offset, length;
  pci_read_config_byte(pci, pos + VIRTIO_PCI_CAP_BAR, &bar);
  pci_read_config_dword(pci, pos + VIRTIO_PCI_CAP_OFFSET, &offset);
  pci_read_config_dword(pci, pos + VIRTIO_PCI_CAP_LENGTH, &length);
  if (bar > 5) return error(ZEINVAL, MC_DRIVER, VIRTIO_MODULE, 1);
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (length <= start || length - start < minlen) return error(ZEINVAL, MC_DRIVER, VIRTIO_MODULE, 2);
  uint64_t usable = length - start;
  uint64_t where = static_cast<uint64_t>(offset) + start;
  if (where > 0xffffffffu) return error(ZEINVAL, MC_DRIVER, VIRTIO_MODULE, 3);
  // The mask works only when align is a power of two.
  if (where & (align - 1)) return error(ZEINVAL, MC_DRIVER, VIRTIO_MODULE, 4);
  if (usable > size) usable = size;
  // BAR registers are four bytes apart, so BAR 2 is read at PCI_BASE_ADDRESS_0 + 8.
  uint32_t bar_reg = PCI_BASE_ADDRESS_0 + 4u * bar;
  uint64_t bar_size = pci_bar_size(pci, bar_reg);
  if (where + minlen > bar_size) return error(ZEINVAL, MC_DRIVER, VIRTIO_MODULE, 5);
  // Never let the region reach past the end of the BAR.
  if (where + usable > bar_size) usable = bar_size - where;

  *region = {0, static_cast<size_t>(usable), bar, VIRTIO_REGION_NONE};
  uint64_t bar_start = pci_bar_start(pci, bar_reg);
  if (bar_start) {
    uint32_t raw;
    pci_read_config_dword(pci, bar_reg, &raw);
    // Bit 0 of a BAR register is set for I/O space and clear for memory space.
    if (raw & 1) {
      region->mode = VIRTIO_REGION_PORT;
      region->base = static_cast<uintptr_t>(bar_start + where);
    } else {
      region->mode = VIRTIO_REGION_MEMORY;
      region->base = reinterpret_cast<uintptr_t>(
          pci_map_memory(pci, bar_start + where, static_cast<size_t>(usable)));
    }
  }
  // Base is still 0 when the BAR has no address or the memory mapping gave null. The registers are
  // then reached through configuration space, and base becomes an offset within the BAR instead of
  // an address.
  if (!region->base) {
    region->mode = VIRTIO_REGION_PCI_CONFIG;
    region->base = static_cast<uintptr_t>(where);
  }
  return 0;
}

void virtio_region_unmap(virtio_region*) {}

// Region access.

static void virtio_window_prepare(virtio_modern_device* vdev, virtio_region* region,
                                  size_t offset, uint32_t width) {
  // Points the configuration access capability at one register. The window is shared by all
  // regions of the device, so it is set again before each access, and nothing else may move it
  // between this call and the data access.
  pci_device* pci = vdev->pci;
  uint32_t cap = vdev->cfg_cap_pos;
  pci_write_config_byte(pci, cap + VIRTIO_PCI_CAP_BAR, region->bar);
  pci_write_config_dword(pci, cap + VIRTIO_PCI_CAP_LENGTH, width);
  pci_write_config_dword(pci, cap + VIRTIO_PCI_CAP_OFFSET,
                         static_cast<uint32_t>(region->base + offset));
}

// Accesses outside the region read as 0 and are dropped, like an unmapped
// region.
static bool region_covers(const virtio_region* region, size_t offset, uint32_t width) {
  // Comparing width with the space left avoids an overflow in offset + width. With length 8 and
  // offset 6, a 4-byte access is refused because only 2 bytes remain.
  return region->mode != VIRTIO_REGION_NONE && offset <= region->length &&
         width <= region->length - offset;
}

static uint32_t region_read(virtio_modern_device* vdev, virtio_region* region, size_t offset,
                            uint32_t width) {
  if (!region_covers(region, offset, width)) return 0;
  // Memory and port regions are accessed directly. The default case covers the configuration
  // window, since region_covers has already turned away a region without a mode.
  switch (region->mode) {
    case VIRTIO_REGION_MEMORY: {
      void* p = reinterpret_cast<void*>(region->base + offset);
      return width == 1 ? readb(p) : width == 2 ? readw(p) : readl(p);
    }
    case VIRTIO_REGION_PORT: {
      auto port = static_cast<uint16_t>(region->base + offset);
      return width == 1 ? inb(port) : width == 2 ? inw(port) : inl(port);
    }
    default: {
      // The window is aimed first; the read of the data field at the same width then fetches the
      // device register.
      virtio_window_prepare(vdev, region, offset, width);
      uint32_t at = vdev->cfg_cap_pos + VIRTIO_PCI_CAP_PCI_CFG;
      if (width == 1) {
        uint8_t v;
        pci_read_config_byte(vdev->pci, at, &v);
        return v;
      }
      if (width == 2) {
        uint16_t v;
        pci_read_config_word(vdev->pci, at, &v);
        return v;
      }
      uint32_t v;
      pci_read_config_dword(vdev->pci, at, &v);
      return v;
    }
  }
}

static void region_write(virtio_modern_device* vdev, virtio_region* region, uint32_t value,
                         size_t offset, uint32_t width) {
  if (!region_covers(region, offset, width)) return;
  switch (region->mode) {
    case VIRTIO_REGION_MEMORY: {
      void* p = reinterpret_cast<void*>(region->base + offset);
      if (width == 1) writeb(static_cast<uint8_t>(value), p);
      else if (width == 2) writew(static_cast<uint16_t>(value), p);
      else writel(value, p);
      return;
    }
    case VIRTIO_REGION_PORT: {
      auto port = static_cast<uint16_t>(region->base + offset);
      if (width == 1) outb(static_cast<uint8_t>(value), port);
      else if (width == 2) outw(static_cast<uint16_t>(value), port);
      else outl(value, port);
      return;
    }
    default: {
      // The order matters: the write to the data field goes to whichever register the window names
      // at that moment.
      virtio_window_prepare(vdev, region, offset, width);
      uint32_t at = vdev->cfg_cap_pos + VIRTIO_PCI_CAP_PCI_CFG;
      if (width == 1) pci_write_config_byte(vdev->pci, at, static_cast<uint8_t>(value));
      else if (width == 2) pci_write_config_word(vdev->pci, at, static_cast<uint16_t>(value));
      else pci_write_config_dword(vdev->pci, at, value);
      return;
    }
  }
}

uint8_t virtio_region_read8(virtio_modern_device* vdev, virtio_region* region, size_t offset) {
  return static_cast<uint8_t>(region_read(vdev, region, offset, 1));
}
uint16_t virtio_region_read16(virtio_modern_device* vdev, virtio_region* region, size_t offset) {
  return static_cast<uint16_t>(region_read(vdev, region, offset, 2));
}
uint32_t virtio_region_read32(virtio_modern_device* vdev, virtio_region* region, size_t offset) {
  return region_read(vdev, region, offset, 4);
}
void virtio_region_write8(virtio_modern_device* vdev, virtio_region* region, uint8_t value,
                          size_t offset) {
  region_write(vdev, region, value, offset, 1);
}
void virtio_region_write16(virtio_modern_device* vdev, virtio_region* region, uint16_t value,
                           size_t offset) {
  region_write(vdev, region, value, offset, 2);
}
void virtio_region_write32(virtio_modern_device* vdev, virtio_region* region, uint32_t value,
                           size_t offset) {
  region_write(vdev, region, value, offset, 4);
}
void virtio_region_write64(virtio_modern_device* vdev, virtio_region* region, uint64_t value,
                           size_t offset_lo, size_t offset_hi) {
  // Split into two 32-bit writes, low half first, so the device can briefly see a mixed value. In
  // this file it is used for ring addresses before the queue is enabled.
  region_write(vdev, region, static_cast<uint32_t>(value), offset_lo, 4);
  region_write(vdev, region, static_cast<uint32_t>(value >> 32), offset_hi, 4);
}

// Modern interface.

int virtio_modern_reset(virtio_modern_device* vdev) {
  // Writing 0 only requests the reset. It is complete when the status reads back as 0, so the ring
  // memory must stay allocated until this returns 0.
  virtio_region_write8(vdev, &vdev->common, 0, VIRTIO_PCI_COMMON_STATUS);
  for (uint32_t i = 0; i < VIRTIO_RESET_POLLS; i++) {
    if (virtio_region_read8(vdev, &vdev->common, VIRTIO_PCI_COMMON_STATUS) == 0) return 0;
    mdelay(1);
  }
  return error(ZETIMEDOUT, MC_DRIVER, VIRTIO_MODULE, 1);
}

void virtio_modern_add_status(virtio_modern_device* vdev, uint8_t bits) {
  // Status bits accumulate during setup, so the old ones are read and written back with the new.
  // Writing the new bits alone would drop the earlier steps.
  uint8_t status = virtio_region_read8(vdev, &vdev->common, VIRTIO_PCI_COMMON_STATUS);
  virtio_region_write8(vdev, &vdev->common, static_cast<uint8_t>(status | bits),
                       VIRTIO_PCI_COMMON_STATUS);
}

uint64_t virtio_modern_get_features(virtio_modern_device* vdev) {
  // The 64 feature bits are read through one 32-bit register. The select register picks the half:
  // 0 for bits 0 to 31, 1 for bits 32 to 63.
  virtio_region_write32(vdev, &vdev->common, 0, VIRTIO_PCI_COMMON_DFSELECT);
  uint32_t lo = virtio_region_read32(vdev, &vdev->common, VIRTIO_PCI_COMMON_DF);
  virtio_region_write32(vdev, &vdev->common, 1, VIRTIO_PCI_COMMON_DFSELECT);
  uint32_t hi = virtio_region_read32(vdev, &vdev->common, VIRTIO_PCI_COMMON_DF);
  return static_cast<uint64_t>(hi) << 32 | lo;
}

// Sets up queues 0 to count - 1 in two passes: the first gives each its memory, addresses and
// notification register, the second enables them. An error return frees nothing, so memory already
// recorded in vqs is left for the caller to release.
int virtio_modern_setup_queues(virtio_modern_device* vdev, uint32_t count, virtqueue* vqs,
                               dma_device* dma, size_t header_size) {
  virtio_region* common = &vdev->common;
  uint16_t queues = virtio_region_read16(vdev, common, VIRTIO_PCI_COMMON_NUMQ);
  if (queues < count) return error(ZENOENT, MC_DRIVER, VIRTIO_MODULE, 1);
  uint32_t multiplier;
  pci_read_config_dword(vdev->pci, vdev->notify_cap_pos + VIRTIO_PCI_NOTIFY_CAP_MULT, &multiplier);

  for (uint32_t i = 0; i < count; i++) {
    virtqueue* vq = &vqs[i];
    // The queue registers used below refer to the selected queue, so this write starts each round.
    virtio_region_write16(vdev, common, static_cast<uint16_t>(i), VIRTIO_PCI_COMMON_Q_SELECT);
    uint32_t size = virtio_region_read16(vdev, common, VIRTIO_PCI_COMMON_Q_SIZE);
    if (!size) return error(ZENOENT, MC_DRIVER, VIRTIO_MODULE, 2);
    // A power of two has one bit set, so size & (size - 1) is 0: 256 & 255 passes, while 192 & 191
    // is 128 and fails. Ring slots are free-running 16-bit indexes modulo the size, which stays
    // continuous across the wrap only for powers of two.
    if (size & (size - 1)) return error(ZEINVAL, MC_DRIVER, VIRTIO_MODULE, 6);
    if (size > VIRTIO_MODERN_MAX_QUEUE) size = VIRTIO_MODERN_MAX_QUEUE;

    vq->queue_index = static_cast<int>(i);
    vq->dma = dma;
    uint16_t notify_off = virtio_region_read16(vdev, common, VIRTIO_PCI_COMMON_Q_NOFF);
    int rc = virtqueue_alloc_memory(vq, size, header_size);
    if (rc) return rc;
    vring_lay_out(&vq->ring, size, vq->memory);
    vq->free_head = 0;
    vq->last_used_idx = 0;

    // Tells the device the size the ring was laid out for, which may be below the one it offered.
    // The two must agree, or they would wrap at different slots.
    virtio_region_write16(vdev, common, static_cast<uint16_t>(size), VIRTIO_PCI_COMMON_Q_SIZE);
    virtio_region_write64(vdev, common, dma_address(&vq->map, vq->ring.desc),
                          VIRTIO_PCI_COMMON_Q_DESCLO, VIRTIO_PCI_COMMON_Q_DESCHI);
    virtio_region_write64(vdev, common, dma_address(&vq->map, vq->ring.avail),
                          VIRTIO_PCI_COMMON_Q_AVAILLO, VIRTIO_PCI_COMMON_Q_AVAILHI);
    virtio_region_write64(vdev, common, dma_address(&vq->map, vq->ring.used),
                          VIRTIO_PCI_COMMON_Q_USEDLO, VIRTIO_PCI_COMMON_Q_USEDHI);

    // The queue's notification register lies notify_off * multiplier bytes into the notify block:
    // offset 3 with multiplier 4 gives byte 12. The product is formed in 64 bits so that it cannot
    // wrap before the range checks.
    rc = virtio_cap_map(vdev->pci, vdev->notify_cap_pos, 2, 2,
                        static_cast<uint64_t>(notify_off) * multiplier, 2, &vq->notification);
    if (rc) return rc;
  }
  // Enabling waits until all queues have their addresses, because an enabled queue may be used by
  // the device with whatever its registers hold.
  for (uint32_t i = 0; i < count; i++) {
    virtio_region_write16(vdev, common, static_cast<uint16_t>(i), VIRTIO_PCI_COMMON_Q_SELECT);
    virtio_region_write16(vdev, common, 1, VIRTIO_PCI_COMMON_Q_ENABLE);
  }
  return 0;
}

void virtio_modern_notify(virtio_modern_device* vdev, virtqueue* vq) {
  // The region was mapped at this queue's own register, hence offset 0. The value written is the
  // queue index.
  virtio_region_write16(vdev, &vq->notification, static_cast<uint16_t>(vq->queue_index), 0);
}

}  // namespace zuvo
