// The platform glue of the vendor firmware access library: configuration
// access, memory, delays, locks and random numbers.
#include "drivers/infiniband_hca/mlx_utils.h"

#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/random.h"
#include "core/timer.h"

namespace zuvo {

// Adapts the firmware library's calls to the platform's PCI, timer, heap and DMA functions,
// turning their outcomes into library status values. Results travel through out parameters, and
// the return value tells only whether the call worked. Configuration access and DMA allocation use
// the PCI device that mlx_utils_init stores, so it has to run before them. Calls with nothing to
// do on this platform simply report success.
mlx_status mlx_pci_access(mlx_utils* utils, bool read, uint32_t width, uint32_t offset,
                          uint32_t count, void* buffer) {
  if (!utils || !utils->pci || !buffer || width > 3) return MLX_INVALID_PARAMETER;
  if (width == 3) {
    // A 64-bit element becomes two 32-bit ones: a count of 3 makes 6 accesses, 4 bytes apart.
    width = 2;
    count *= 2;
  }
  uint32_t step = 1u << width;
  auto* b = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; i++, offset += step, b += step) {
    int rc = 0;
    if (width == 0) {
      uint8_t v = 0xff;
      if (read) rc = pci_read_config_byte(utils->pci, offset, &v), *b = v;
      else rc = pci_write_config_byte(utils->pci, offset, *b);
    } else if (width == 1) {
      uint16_t v = 0xffff;
      // memcpy moves the value because the caller's buffer need not be aligned for its width.
      if (read) rc = pci_read_config_word(utils->pci, offset, &v), memcpy(b, &v, 2);
      else memcpy(&v, b, 2), rc = pci_write_config_word(utils->pci, offset, v);
    } else {
      uint32_t v = 0xffffffff;
      if (read) rc = pci_read_config_dword(utils->pci, offset, &v), memcpy(b, &v, 4);
      else memcpy(&v, b, 4), rc = pci_write_config_dword(utils->pci, offset, v);
    }
    // Elements before the failing one have already been transferred and stay so.
    if (rc) return MLX_FAILED;
  }
  return MLX_SUCCESS;
}

// Only pci is set here. icmd_ready must already be 0, or mlx_icmd_command would skip reading the
// mailbox size.
mlx_status mlx_utils_init(mlx_utils* utils, pci_device* pci) {
  if (!utils || !pci) return MLX_INVALID_PARAMETER;
  utils->pci = pci;
  pci_enable_device(pci);
  return MLX_SUCCESS;
}

mlx_status mlx_utils_teardown(mlx_utils*) { return MLX_SUCCESS; }

mlx_status mlx_utils_delay_ms(uint32_t ms) {
  delay_milliseconds(ms);
  return MLX_SUCCESS;
}

mlx_status mlx_utils_delay_us(uint32_t us) {
  delay_microseconds(us);
  return MLX_SUCCESS;
}

mlx_status mlx_utils_ilog2(uint32_t value, int32_t* out) {
  if (!out) return MLX_INVALID_PARAMETER;
  int32_t bit = -1;
  // Each shift counts one position: 5 goes to 2, 1 and 0, so bit ends at 2.
  while (value) {
    value >>= 1;
    bit++;
  }
  *out = bit;  // the highest set bit's position; -1 for 0
  return MLX_SUCCESS;
}

// Neither lock call excludes anyone; callers get success without any waiting.
mlx_status mlx_utils_acquire_lock(mlx_utils*) { return MLX_SUCCESS; }
mlx_status mlx_utils_release_lock(mlx_utils*) { return MLX_SUCCESS; }

mlx_status mlx_utils_rand(mlx_utils* utils, uint32_t* out) {
  if (!utils || !out) return MLX_INVALID_PARAMETER;
  // Zero is drawn again because the ICMD semaphore uses it to mean free.
  do *out = static_cast<uint32_t>(random());
  while (*out == 0);
  return MLX_SUCCESS;
}

mlx_status mlx_memory_alloc(mlx_utils* utils, size_t size, void** out) {
  if (!utils || !out) return MLX_INVALID_PARAMETER;
  *out = nullptr;
  // The out pointer is already null here, so a refused size leaves no stale pointer behind.
  if (size == 0) return MLX_INVALID_PARAMETER;
  *out = heap_zalloc(size);
  return *out ? MLX_SUCCESS : MLX_OUT_OF_RESOURCES;
}

// mlx_memory_alloc already returns zeroed memory, so both calls share it.
mlx_status mlx_memory_zalloc(mlx_utils* utils, size_t size, void** out) {
  return mlx_memory_alloc(utils, size, out);
}

mlx_status mlx_memory_free(mlx_utils* utils, void** ptr) {
  // The pointer is cleared after freeing, so a second call through the same variable ends here
  // with an error.
  if (!utils || !ptr || !*ptr) return MLX_INVALID_PARAMETER;
  heap_free(*ptr);
  *ptr = nullptr;
  return MLX_SUCCESS;
}

mlx_status mlx_memory_alloc_dma(mlx_utils* utils, size_t size, size_t align, dma_mapping* map,
                                void** out) {
  if (!utils || !utils->pci || !map || !out) return MLX_INVALID_PARAMETER;
  *out = dma_alloc(&utils->pci->dma, map, size, align);
  if (!*out) return MLX_OUT_OF_RESOURCES;
  memset(*out, 0, size);
  return MLX_SUCCESS;
}

// The size and mapping must be those of the allocation.
mlx_status mlx_memory_free_dma(mlx_utils* utils, size_t size, dma_mapping* map, void** ptr) {
  if (!utils || !map || !ptr || !*ptr) return MLX_INVALID_PARAMETER;
  dma_free(map, *ptr, size);
  *ptr = nullptr;
  return MLX_SUCCESS;
}

// Nothing is mapped here: the bus address comes from the mapping made at allocation, which is why
// unmapping has no work.
mlx_status mlx_memory_map_dma(mlx_utils* utils, const dma_mapping* map, const void* addr,
                              uint64_t* bus) {
  if (!utils || !map || !addr || !bus) return MLX_INVALID_PARAMETER;
  *bus = dma_address(map, addr);
  return MLX_SUCCESS;
}

mlx_status mlx_memory_unmap_dma(mlx_utils*, dma_mapping*) { return MLX_SUCCESS; }

// The memcmp result goes to out; differing memory still returns MLX_SUCCESS.
mlx_status mlx_memory_compare(mlx_utils* utils, const void* a, const void* b, size_t size,
                              int32_t* out) {
  if (!utils || !a || !b || !out) return MLX_INVALID_PARAMETER;
  *out = memcmp(a, b, size);
  return MLX_SUCCESS;
}

mlx_status mlx_memory_set(mlx_utils* utils, void* p, int value, size_t size) {
  if (!utils || !p) return MLX_INVALID_PARAMETER;
  memset(p, value, size);
  return MLX_SUCCESS;
}

mlx_status mlx_memory_copy(mlx_utils* utils, void* to, const void* from, size_t size) {
  if (!utils || !to || !from) return MLX_INVALID_PARAMETER;
  memcpy(to, from, size);
  return MLX_SUCCESS;
}

// The swap is unconditional: 0x12345678 becomes 0x78563412, which a little-endian host stores in
// big-endian order.
mlx_status mlx_memory_to_be32(mlx_utils* utils, uint32_t value, uint32_t* out) {
  if (!utils || !out) return MLX_INVALID_PARAMETER;
  *out = swap32(value);
  return MLX_SUCCESS;
}

}  // namespace zuvo
