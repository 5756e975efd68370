// The thin DMA wrappers over a device's operations.
#include "core/dma.h"
#include "core/errors.h"

namespace zuvo {

// Forwards each DMA request to the operations table of the device. Mapping and allocation take the
// device as an argument, while unmapping and freeing find it in map->dma, so releasing a mapping
// whose dma is null does nothing.
constexpr uint32_t DMA_MODULE = 0x26;

int dma_map(dma_device* dma, dma_mapping* map, void* addr, size_t len, int flags) {
  if (!dma || !dma->op) return error(ZENODEV, MC_CORE, DMA_MODULE);
  return dma->op->map(dma, map, addr, len, flags);
}

void dma_unmap(dma_mapping* map) {
  if (map->dma && map->dma->op) map->dma->op->unmap(map->dma, map);
}

void* dma_alloc(dma_device* dma, dma_mapping* map, size_t len, size_t align) {
  if (!dma || !dma->op) return nullptr;
  return dma->op->alloc(dma, map, len, align);
}

void dma_free(dma_mapping* map, void* addr, size_t len) {
  if (map->dma && map->dma->op) map->dma->op->free(map->dma, map, addr, len);
}

void* dma_alloc32(dma_device* dma, dma_mapping* map, size_t len, size_t align) {
  // The mask stays at 32 bits after this call, for later requests on the device too.
  dma_set_mask(dma, 0xffffffffull);
  void* addr = dma_alloc(dma, map, len, align);
  // Tests the last byte, not the first: 0x1000 bytes at 0xfffff000 end at 0xffffffff and pass, one
  // byte more fails.
  if (addr && (dma_address(map, addr) + len - 1) >> 32) {
    dma_free(map, addr, len);
    return nullptr;
  }
  return addr;
}

void* dma_umalloc(dma_device* dma, dma_mapping* map, size_t len, size_t align) {
  if (!dma || !dma->op) return nullptr;
  return dma->op->umalloc(dma, map, len, align);
}

void dma_ufree(dma_mapping* map, void* addr, size_t len) {
  if (map->dma && map->dma->op) map->dma->op->ufree(map->dma, map, addr, len);
}

void dma_set_mask(dma_device* dma, uint64_t mask) {
  if (dma && dma->op) dma->op->set_mask(dma, mask);
}

}  // namespace zuvo
