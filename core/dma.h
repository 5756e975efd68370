// DMA devices, mappings and DMA operations: drivers map every buffer and
// allocate every ring through their device's operations, never computing
// bus addresses themselves.
#pragma once

#include "core/types.h"

namespace zuvo {

struct dma_device;

// Direction flags of a map request.
enum : int {
  DMA_TX = 1,  // the device reads the buffer
  DMA_RX = 2,  // the device writes the buffer
  DMA_BI = 3,  // both: rings and other shared memory
};

struct dma_mapping {
  intptr_t offset;  // device address minus processor address
  dma_device* dma;  // the device the mapping was made for; null when unmapped
  uintptr_t token;  // the platform's handle for the mapping; 0 when none
};

struct dma_operations {
  int (*map)(dma_device* dma, dma_mapping* map, void* addr, size_t len, int flags);
  void (*unmap)(dma_device* dma, dma_mapping* map);
  void* (*alloc)(dma_device* dma, dma_mapping* map, size_t len, size_t align);
  void (*free)(dma_device* dma, dma_mapping* map, void* addr, size_t len);
  void* (*umalloc)(dma_device* dma, dma_mapping* map, size_t len, size_t align);
  void (*ufree)(dma_device* dma, dma_mapping* map, void* addr, size_t len);
  void (*set_mask)(dma_device* dma, uint64_t mask);
};

// Embedded in bus devices; null operations mean the device cannot map.
struct dma_device {
  const dma_operations* op;
};

int dma_map(dma_device* dma, dma_mapping* map, void* addr, size_t len, int flags);
void dma_unmap(dma_mapping* map);
void* dma_alloc(dma_device* dma, dma_mapping* map, size_t len, size_t align);
void dma_free(dma_mapping* map, void* addr, size_t len);
// DMA memory for a device that takes only 32-bit bus addresses: the mask
// is set to 4 GiB and a block the device could not reach is given back.
void* dma_alloc32(dma_device* dma, dma_mapping* map, size_t len, size_t align);
void* dma_umalloc(dma_device* dma, dma_mapping* map, size_t len, size_t align);
void dma_ufree(dma_mapping* map, void* addr, size_t len);
void dma_set_mask(dma_device* dma, uint64_t mask);

// Device-visible address of a processor address inside a mapping.
inline uint64_t dma_address(const dma_mapping* map, const void* addr) {
  return static_cast<uint64_t>(reinterpret_cast<intptr_t>(addr) + map->offset);
}

// Processor address of heap or page memory as the 32-bit bus address that
// drivers without DMA mappings write into descriptors. Memory handed to
// devices lies below 4 GiB; a higher address yields 0, which the caller
// treats as unusable rather than silently truncating it.
inline uint32_t bus_address(const void* addr) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  return (static_cast<uint64_t>(a) >> 32) ? 0 : static_cast<uint32_t>(a);
}

}  // namespace zuvo
