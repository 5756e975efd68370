// DMA devices, mappings and the operations the platform installs for them.
// Drivers never compute bus addresses: they map buffers and allocate rings
// through these wrappers.
#pragma once

#include "core/types.h"

namespace zuvo {

struct dma_operations;

// Embedded in every bus device that can do DMA; the rest of the platform's
// record follows it.
struct dma_device {
  const dma_operations* op;  // null: no DMA possible
};

// One mapped region; all zero when nothing is mapped.
struct dma_mapping {
  intptr_t offset;   // device-visible address minus processor address
  dma_device* dma;   // the device the mapping was made for
  uintptr_t token;   // the platform's handle for the mapping
};
static_assert(sizeof(dma_mapping) == 3 * sizeof(void*));

// Direction flags of a map request.
enum : int {
  DMA_TX = 1,  // the device reads the buffer
  DMA_RX = 2,  // the device writes it
  DMA_BI = 3,  // both: rings and other shared memory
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

int dma_map(dma_device* dma, dma_mapping* map, void* addr, size_t len, int flags);
void dma_unmap(dma_mapping* map);
void* dma_alloc(dma_device* dma, dma_mapping* map, size_t len, size_t align);
void dma_free(dma_mapping* map, void* addr, size_t len);
void dma_set_mask(dma_device* dma, uint64_t mask);

// Device-visible address of a byte of a mapped region.
inline uint64_t dma_address(const dma_mapping* map, const void* addr) {
  return static_cast<uint64_t>(reinterpret_cast<intptr_t>(addr) + map->offset);
}

}  // namespace zuvo
