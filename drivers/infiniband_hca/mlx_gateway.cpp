// The vendor capability gateway: found in the capability list, guarded by
// its semaphore, it reads and writes 32-bit words of a selected internal
// space through an address/data pair whose flag bit the adapter flips when
// the access is done.
#include "drivers/infiniband_hca/mlx_utils.h"

namespace zuvo {

namespace {

// Gives 32-bit access to an adapter's internal spaces through a few registers in PCI configuration
// space. Initialisation finds the capability and takes its semaphore, which stays held until
// release. Each access then selects a space, writes the address register and polls the flag bit in
// it. The capability offset and the selected space are kept in the mlx_utils record, so
// initialisation must succeed before reads and writes.
constexpr uint32_t PCI_CAPABILITY_LIST = 0x34;
// At 10 us each, the limit comes to about 30 seconds.
constexpr uint32_t GW_POLL_LIMIT = 3000000;  // polls of 10 us
constexpr uint32_t GW_SEM_ATTEMPTS = 5000;
constexpr uint32_t GW_POLL_US = 10;

// The second argument is the access width: 2 goes with 32-bit values, 1 with 16-bit and 0 with
// single bytes.
mlx_status cap_read(mlx_utils* u, uint32_t reg, uint32_t* v) {
  return mlx_pci_read(u, 2, u->gw_cap + reg, 1, v);
}
mlx_status cap_write(mlx_utils* u, uint32_t reg, uint32_t v) {
  return mlx_pci_write(u, 2, u->gw_cap + reg, 1, &v);
}

mlx_status find_capability(mlx_utils* u) {
  uint8_t pos = 0;
  mlx_status st = mlx_pci_read(u, 0, PCI_CAPABILITY_LIST, 1, &pos);
  // A list that loops is cut off after as many entries as the space holds.
  for (unsigned int hops = 0; st == MLX_SUCCESS && pos && hops < 48; hops++) {
    uint8_t id = 0;
    if ((st = mlx_pci_read(u, 0, pos, 1, &id))) return st;
    if (id == MLX_VSEC_ID) {
      u->gw_cap = pos;
      return MLX_SUCCESS;
    }
    // The byte after the ID holds the offset of the next entry, and 0 ends the list.
    st = mlx_pci_read(u, 0, pos + 1u, 1, &pos);
  }
  return st ? st : MLX_NOT_FOUND;
}

mlx_status take_semaphore(mlx_utils* u) {
  // Counted across all attempts, so losing the race again and again does not restart the time
  // limit.
  uint32_t polls = 0;
  for (uint32_t attempt = 0; attempt < GW_SEM_ATTEMPTS; attempt++) {
    uint32_t sem = 1;
    mlx_status st;
    while ((st = cap_read(u, MLX_GW_SEMAPHORE, &sem)) == MLX_SUCCESS && sem != 0) {
      if (++polls >= GW_POLL_LIMIT) return MLX_FAILED;
      mlx_utils_delay_us(GW_POLL_US);
    }
    if (st) return st;
    uint32_t ticket = 0, back = 0;
    // Zero means free, but several parties may see it at once. Each writes its own ticket from the
    // counter and reads the semaphore back; the one whose ticket is still there owns it, and the
    // others go back to waiting.
    if ((st = cap_read(u, MLX_GW_COUNTER, &ticket)) || (st = cap_write(u, MLX_GW_SEMAPHORE, ticket)) ||
        (st = cap_read(u, MLX_GW_SEMAPHORE, &back)))
      return st;
    if (back == ticket) return MLX_SUCCESS;
  }
  return MLX_FAILED;
}

mlx_status select_space(mlx_utils* u, uint16_t space) {
  // The last selection is remembered, so repeated accesses to one space skip the register writes.
  if (u->space == space) return MLX_SUCCESS;
  mlx_status st = mlx_pci_write(u, 1, u->gw_cap + MLX_GW_SPACE, 1, &space);
  if (st) return st;
  uint8_t ok = 0;
  if ((st = mlx_pci_read(u, 0, u->gw_cap + MLX_GW_SPACE_OK, 1, &ok))) return st;
  if (!(ok & MLX_GW_SPACE_SUPPORTED)) return MLX_FAILED;
  u->space = space;
  return MLX_SUCCESS;
}

// Polls the flag until it reads `want`.
mlx_status wait_flag(mlx_utils* u, bool want) {
  for (uint32_t i = 0; i < GW_POLL_LIMIT; i++) {
    uint32_t v = 0;
    mlx_status st = cap_read(u, MLX_GW_ADDRESS, &v);
    if (st) return st;
    if (((v & MLX_GW_FLAG) != 0) == want) return MLX_SUCCESS;
    mlx_utils_delay_us(GW_POLL_US);
  }
  return MLX_FAILED;
}

}  // namespace

mlx_status mlx_gateway_init(mlx_utils* utils) {
  if (!utils || !utils->pci) return MLX_INVALID_PARAMETER;
  mlx_status st = find_capability(utils);
  if (st) return st;
  return take_semaphore(utils);
}

mlx_status mlx_gateway_release(mlx_utils* utils) {
  if (utils && utils->gw_cap) cap_write(utils, MLX_GW_SEMAPHORE, 0);
  return MLX_SUCCESS;
}

mlx_status mlx_gateway_read(mlx_utils* utils, uint16_t space, uint32_t address, uint32_t* out) {
  // Addresses above the mask are refused, because they would spill into bits of the register that
  // do not belong to the address, such as the flag.
  if (!utils || !out || !utils->gw_cap || address > MLX_GW_ADDRESS_MASK)
    return MLX_INVALID_PARAMETER;
  mlx_status st = select_space(utils, space);
  if (st) return st;
  if ((st = cap_write(utils, MLX_GW_ADDRESS, address))) return st;
  // For a read the address goes out with the flag clear, and the adapter sets it once the data
  // register is valid.
  if ((st = wait_flag(utils, true))) return st;
  return cap_read(utils, MLX_GW_DATA, out);
}

mlx_status mlx_gateway_write(mlx_utils* utils, uint16_t space, uint32_t address, uint32_t value) {
  if (!utils || !utils->gw_cap || address > MLX_GW_ADDRESS_MASK) return MLX_INVALID_PARAMETER;
  mlx_status st = select_space(utils, space);
  if (st) return st;
  // The data must be in place first, since writing the address with the flag set starts the
  // transfer. The adapter clears the flag when it is done.
  if ((st = cap_write(utils, MLX_GW_DATA, value))) return st;
  if ((st = cap_write(utils, MLX_GW_ADDRESS, address | MLX_GW_FLAG))) return st;
  return wait_flag(utils, false);
}

}  // namespace zuvo
