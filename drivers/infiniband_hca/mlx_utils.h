// Vendor firmware access library of the newer Mellanox adapters: the vendor
// PCI capability that opens a gateway into the adapter's internal spaces
// (ICMD mailbox, NODNIC configuration, semaphores), the ICMD command channel
// and the access-register command on it, three register users, and the
// small platform glue the vendor layers call. Every routine returns the
// library's own status values, never an error_code.
#pragma once

#include "core/dma.h"
#include "drivers/bus/pci.h"

namespace zuvo {

// Library status values.
enum : int32_t {
  MLX_SUCCESS = 0,
  MLX_OUT_OF_RESOURCES = -1,
  MLX_INVALID_PARAMETER = -2,
  MLX_UNSUPPORTED = -3,
  MLX_NOT_FOUND = -4,
  MLX_FAILED = -5,
};
using mlx_status = int32_t;

struct mlx_utils {
  pci_device* pci;
  uint32_t gw_cap;       // configuration offset of the vendor capability, 0 until found
  uint16_t space;        // space the gateway has selected
  uint8_t icmd_ready;    // mailbox size read
  uint8_t icmd_sem;      // ICMD semaphore held by the command under way
  uint32_t icmd_mbox_size;
  uint64_t lock;         // the platform's locks do nothing
};

// The vendor capability and its registers (offsets from the capability).
constexpr uint8_t MLX_VSEC_ID = 9;
constexpr uint32_t MLX_GW_SPACE = 0x04;      // 16-bit write: space selector
constexpr uint32_t MLX_GW_SPACE_OK = 0x07;   // 8-bit read: bit 5 = space supported
constexpr uint8_t MLX_GW_SPACE_SUPPORTED = 1u << 5;
constexpr uint32_t MLX_GW_COUNTER = 0x08;
constexpr uint32_t MLX_GW_SEMAPHORE = 0x0c;
constexpr uint32_t MLX_GW_ADDRESS = 0x10;    // address bits 30-0, flag bit 31
constexpr uint32_t MLX_GW_DATA = 0x14;
constexpr uint32_t MLX_GW_FLAG = 1u << 31;
constexpr uint32_t MLX_GW_ADDRESS_MASK = 0x7fffffff;

// Spaces behind the gateway.
enum : uint16_t {
  MLX_SPACE_ICMD = 3,
  MLX_SPACE_NODNIC = 4,
  MLX_SPACE_SEMAPHORE = 10,
};

// ICMD space.
constexpr uint32_t MLX_ICMD_CTRL = 0x0;
constexpr uint32_t MLX_ICMD_MBOX_SIZE = 0x1000;
constexpr uint32_t MLX_ICMD_MBOX = 0x100000;
constexpr uint32_t MLX_ICMD_BUSY = 1u << 0;
constexpr uint32_t MLX_ICMD_SEMAPHORE = 0x0;  // in the semaphore space

// ICMD opcodes and the registers of the access-register command.
constexpr uint16_t MLX_ICMD_ACCESS_REGISTER = 0x9001;
constexpr uint16_t MLX_ICMD_QUERY_VIRTUAL_MAC = 0x9003;
constexpr uint16_t MLX_REG_PTYS = 0x5004;  // port type and speed
constexpr uint16_t MLX_REG_PMTU = 0x5003;  // port MTU
constexpr size_t MLX_PTYS_SIZE = 64;
constexpr size_t MLX_PMTU_SIZE = 16;
constexpr size_t MLX_REG_MAX = 236;
constexpr size_t MLX_VIRTUAL_MAC_SIZE = 20;
enum : uint32_t { MLX_REG_QUERY = 1, MLX_REG_WRITE = 2 };

// Configuration access: width 0, 1, 2 = 8, 16, 32 bits, 3 = 64 bits done as
// twice as many 32-bit accesses; `count` elements at consecutive offsets.
mlx_status mlx_pci_access(mlx_utils* utils, bool read, uint32_t width, uint32_t offset,
                          uint32_t count, void* buffer);
inline mlx_status mlx_pci_read(mlx_utils* u, uint32_t width, uint32_t offset, uint32_t count,
                               void* buffer) {
  return mlx_pci_access(u, true, width, offset, count, buffer);
}
inline mlx_status mlx_pci_write(mlx_utils* u, uint32_t width, uint32_t offset, uint32_t count,
                                void* buffer) {
  return mlx_pci_access(u, false, width, offset, count, buffer);
}

// Gateway.
mlx_status mlx_gateway_init(mlx_utils* utils);
mlx_status mlx_gateway_release(mlx_utils* utils);
mlx_status mlx_gateway_read(mlx_utils* utils, uint16_t space, uint32_t address, uint32_t* out);
mlx_status mlx_gateway_write(mlx_utils* utils, uint16_t space, uint32_t address, uint32_t value);

// ICMD and its users.
mlx_status mlx_icmd_command(mlx_utils* utils, uint16_t opcode, void* buffer, uint32_t in_size,
                            uint32_t out_size);
mlx_status mlx_register_access(mlx_utils* utils, uint16_t reg_id, uint32_t method, void* contents,
                               uint32_t size, uint32_t* reg_status);
mlx_status mlx_set_link_speed(mlx_utils* utils, uint8_t port, uint32_t protocol, uint32_t kind);
mlx_status mlx_set_port_mtu(mlx_utils* utils, uint8_t port, uint32_t mtu);
mlx_status mlx_query_virtual_mac(mlx_utils* utils, uint8_t* out);

// Platform glue.
mlx_status mlx_utils_init(mlx_utils* utils, pci_device* pci);
mlx_status mlx_utils_teardown(mlx_utils* utils);
mlx_status mlx_utils_delay_ms(uint32_t ms);
mlx_status mlx_utils_delay_us(uint32_t us);
mlx_status mlx_utils_ilog2(uint32_t value, int32_t* out);
mlx_status mlx_utils_acquire_lock(mlx_utils* utils);
mlx_status mlx_utils_release_lock(mlx_utils* utils);
mlx_status mlx_utils_rand(mlx_utils* utils, uint32_t* out);
mlx_status mlx_memory_alloc(mlx_utils* utils, size_t size, void** out);
mlx_status mlx_memory_zalloc(mlx_utils* utils, size_t size, void** out);
mlx_status mlx_memory_free(mlx_utils* utils, void** ptr);
// DMA memory comes from the PCI device's DMA operations; its bus address is
// read from the mapping made with it.
mlx_status mlx_memory_alloc_dma(mlx_utils* utils, size_t size, size_t align, dma_mapping* map,
                                void** out);
mlx_status mlx_memory_free_dma(mlx_utils* utils, size_t size, dma_mapping* map, void** ptr);
mlx_status mlx_memory_map_dma(mlx_utils* utils, const dma_mapping* map, const void* addr,
                              uint64_t* bus);
mlx_status mlx_memory_unmap_dma(mlx_utils* utils, dma_mapping* map);
mlx_status mlx_memory_compare(mlx_utils* utils, const void* a, const void* b, size_t size,
                              int32_t* out);
mlx_status mlx_memory_set(mlx_utils* utils, void* p, int value, size_t size);
mlx_status mlx_memory_copy(mlx_utils* utils, void* to, const void* from, size_t size);
mlx_status mlx_memory_to_be32(mlx_utils* utils, uint32_t value, uint32_t* out);

}  // namespace zuvo
