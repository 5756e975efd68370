// Neterion X3100 hardware layer: the register map behind BAR 0, the byte
// swapper, firmware queries, and vpath open, set-up, reset and close.
#include "core/byteorder.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/ethernet/vxge.h"

namespace zuvo {

// Finds and checks the adapter's register blocks, talks to its firmware and brings a vpath up and
// down. map_registers sets the byte swapper before it reads the table of contents, since the
// offsets found there make sense only in the right byte order. Firmware and MAC-table queries
// share one set of steering registers per vpath: load the data, strobe the control word, wait for
// the strobe to clear, then test the success bit. Opening a vpath resets it, programs it, and
// creates the FIFO and then the ring; a failure undoes the steps already taken.
uint64_t vxge_rd(void* block, uint32_t offset) { return readq(io_at(block, offset)); }
void vxge_wr(void* block, uint32_t offset, uint64_t value) { writeq(value, io_at(block, offset)); }
void vxge_wr32(void* block, uint32_t offset, uint32_t value) {
  writel(value, io_at(block, offset));
}

// Valid for v up to 63; vpath 16 is bit 47.
static constexpr uint64_t vp_bit(uint32_t v) { return 1ull << (63 - v); }
// The same numbering for 32-bit writes to a register's upper half.
static constexpr uint32_t vp_bit32(uint32_t v) { return 1u << (31 - v); }
// Takes n bits starting at bit lo. n must stay below 64, as a shift by the full width is
// undefined.
static uint64_t bits(uint64_t v, unsigned int lo, unsigned int n) {
  return (v >> lo) & ((1ull << n) - 1);
}

// Lowest vpath of a mask, or VXGE_MAX_VPATHS when none of 0 to 16 is set.
static uint32_t first_vpath(uint64_t mask) {
  // The lowest number is the highest bit: a mask with bits 62 and 60 set gives vpath 1.
  for (uint32_t i = 0; i < VXGE_MAX_VPATHS; i++)
    if (mask & vp_bit(i)) return i;
  return VXGE_MAX_VPATHS;
}

// Waits in two stages: about a millisecond in steps of 100 us for the usual quick answer, then in
// steps of 1 ms. With a limit of 1000 it gives up after roughly one second. A register that reads
// as all ones never passes and ends in VXGE_HW_FAIL.
uint32_t vxge_wait_clear(volatile void* reg, uint64_t mask, uint32_t limit) {
  udelay(10);
  for (int i = 0; i < 10; i++) {
    if (!(readq(reg) & mask)) return VXGE_HW_OK;
    udelay(100);
  }
  // One read more than limit, so even a limit of 0 looks once.
  for (uint32_t i = 0; i <= limit; i++) {
    if (!(readq(reg) & mask)) return VXGE_HW_OK;
    mdelay(1);
  }
  return VXGE_HW_FAIL;
}

static uint32_t wait_clear(void* block, uint32_t offset, uint64_t mask) {
  return vxge_wait_clear(io_at(block, offset), mask, 1000);
}

// The strobe is bit 48, in the upper half, so the lower half has to be in place first and the
// barrier keeps that order. The low 32 bits of value are dropped and written as zero, which suits
// the callers here because they pass offset 0.
static uint32_t write_upper_and_wait(uint64_t value, void* block, uint32_t offset) {
  vxge_wr32(block, offset, 0);
  wmb();
  vxge_wr32(block, offset + 4, static_cast<uint32_t>(value >> 32));
  wmb();
  return wait_clear(block, offset, VXGE_STEER_STROBE);
}

// Action 0x1d with select 0xd1 and offset 0 gives 0x1dd1000000000000.
static uint64_t steer_command(uint8_t action, uint8_t select, uint32_t offset) {
  return uint64_t(action) << 56 | uint64_t(select) << 48 | uint64_t(offset) << 16;
}

// data0 and data1 carry arguments in and answers out, and keep their values on failure. The
// vpath's register block must be mapped, as it is not checked here.
static uint32_t firmware_command(vxge_device* dev, uint32_t v, uint8_t action, uint32_t offset,
                                 uint64_t* data0, uint64_t* data1) {
  void* vp = dev->regs.vpath[v];
  vxge_wr(vp, VXGE_VP_RTS_ACCESS_STEER_DATA0, *data0);
  vxge_wr(vp, VXGE_VP_RTS_ACCESS_STEER_DATA1, *data1);
  // The data registers must arrive before the control word, which starts the command.
  wmb();
  vxge_wr(vp, VXGE_VP_RTS_ACCESS_STEER_CTRL, steer_command(action, VXGE_STEER_SELECT_FW, offset));
  wmb();
  if (wait_clear(vp, VXGE_VP_RTS_ACCESS_STEER_CTRL, VXGE_STEER_STROBE)) return VXGE_HW_FAIL;
  // A cleared strobe just says the command has ended; this separate bit says whether it worked.
  if (!(vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_CTRL) & VXGE_STEER_SUCCESS)) return VXGE_HW_FAIL;
  *data0 = vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_DATA0);
  *data1 = vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_DATA1);
  return VXGE_HW_OK;
}

// Compares the feedback register with the known pattern, turns on byte swapping, bit flipping or
// both, and reads again to confirm. Calling it once more is harmless: a correct reading returns
// without writing.
uint32_t vxge_check_byte_order(void* legacy) {
  uint64_t fb = vxge_rd(legacy, VXGE_LEGACY_SWAPPER_FB);
  mb();
  if (fb == VXGE_SWAPPER_OK) return VXGE_HW_OK;
  if (fb == VXGE_SWAPPER_BYTES || fb == VXGE_SWAPPER_BOTH) {
    // All ones look the same in any byte or bit order, so these writes arrive intact while the
    // swapper is still wrong.
    vxge_wr(legacy, VXGE_LEGACY_PIFM_RD_SWAP, ~0ull);
    vxge_wr(legacy, VXGE_LEGACY_PIFM_WR_SWAP, ~0ull);
  }
  if (fb == VXGE_SWAPPER_BITS || fb == VXGE_SWAPPER_BOTH) {
    vxge_wr(legacy, VXGE_LEGACY_PIFM_RD_FLIP, ~0ull);
    vxge_wr(legacy, VXGE_LEGACY_PIFM_WR_FLIP, ~0ull);
  }
  // The second reading must follow the swapper writes, or it could still show the old order.
  mb();
  return vxge_rd(legacy, VXGE_LEGACY_SWAPPER_FB) == VXGE_SWAPPER_OK ? VXGE_HW_OK
                                                                    : VXGE_HW_ERR_SWAPPER_CTRL;
}

// A 16 MB BAR has the legacy block 8 MB in, any other size at the start. The caller must have
// checked that the block fits, as the swapper is accessed at once.
void* vxge_legacy_block(pci_device* pci, void* window) {
  uint64_t size = pci_bar_size(pci, PCI_BASE_ADDRESS_0);
  void* legacy = static_cast<uint8_t*>(window) + (size == VXGE_BAR0_LEGACY_SIZE ? 0x800000 : 0);
  return vxge_check_byte_order(legacy) ? nullptr : legacy;
}

// A block at the offset the table of contents gives, or null when the
// block would reach past BAR 0: the adapter's offsets are never followed
// out of the window.
static void* toc_block(void* window, uint64_t size, void* toc, uint32_t entry, uint64_t extent) {
  uint64_t offset = vxge_rd(toc, entry);
  // Compared by subtraction because offset + extent could wrap. With size 0x1000, offset 0xff0 and
  // extent 0x20, the 0x10 bytes left are too few and the block is refused.
  if (offset > size || size - offset < extent) return nullptr;
  return static_cast<uint8_t*>(window) + offset;
}

// Extents of the registers used in each block.
static constexpr uint64_t COMMON_EXTENT = 0x1120, MRPCIM_EXTENT = 0x1eb8, SRPCIM_EXTENT = 8,
                          VPMGMT_EXTENT = 0x268, VPATH_EXTENT = 0x22c8, TOC_EXTENT = 0x4b8,
                          LEGACY_EXTENT = 0x40;

// Fails when the legacy block, the table of contents or the common block is unusable. The other
// blocks are left null instead, and those who need them check.
static uint32_t map_registers(pci_device* pci, void* window, vxge_regmap* map) {
  memset(map, 0, sizeof(*map));
  uint64_t size = pci_bar_size(pci, PCI_BASE_ADDRESS_0);
  // Must come before vxge_legacy_block, which makes the first access to the window.
  if (size < (size == VXGE_BAR0_LEGACY_SIZE ? 0x800000 : 0) + LEGACY_EXTENT)
    return VXGE_HW_ERR_NO_REGISTER_MAP;
  map->legacy = vxge_legacy_block(pci, window);
  if (!map->legacy) return VXGE_HW_ERR_NO_REGISTER_MAP;
  uint64_t toc = vxge_rd(map->legacy, VXGE_LEGACY_TOC);
  // An offset of zero counts as no table.
  if (!toc || toc > size || size - toc < TOC_EXTENT) return VXGE_HW_ERR_NO_REGISTER_MAP;
  map->toc = static_cast<uint8_t*>(window) + toc;
  map->common = toc_block(window, size, map->toc, VXGE_TOC_COMMON, COMMON_EXTENT);
  map->mrpcim = toc_block(window, size, map->toc, VXGE_TOC_MRPCIM, MRPCIM_EXTENT);
  if (!map->common) return VXGE_HW_ERR_NO_REGISTER_MAP;
  for (uint32_t i = 0; i < VXGE_MAX_VPATHS; i++) {
    map->srpcim[i] = toc_block(window, size, map->toc, VXGE_TOC_SRPCIM + 8 * i, SRPCIM_EXTENT);
    map->vpmgmt[i] = toc_block(window, size, map->toc, VXGE_TOC_VPMGMT + 8 * i, VPMGMT_EXTENT);
    map->vpath[i] = toc_block(window, size, map->toc, VXGE_TOC_VPATH + 8 * i, VPATH_EXTENT);
  }
  // If a check below fails, kdfc stays null and vpath_open refuses to open. Limiting the stride to
  // size / 17 first keeps the later multiplication by 16 from overflowing.
  uint64_t kdfc = vxge_rd(map->toc, VXGE_TOC_KDFC);
  map->kdfc_stride = vxge_rd(map->toc, VXGE_TOC_KDFC_STRIDE);
  // Every vpath's doorbell pair must lie inside the window.
  if (!(kdfc & 7) && map->kdfc_stride <= size / VXGE_MAX_VPATHS && kdfc <= size &&
      size - kdfc >= (VXGE_MAX_VPATHS - 1) * map->kdfc_stride + 16)
    map->kdfc = static_cast<uint8_t*>(window) + kdfc;
  return VXGE_HW_OK;
}

// The blocks a vpath needs: present for every vpath the adapter assigns.
static bool vpath_mapped(const vxge_regmap* map, uint32_t v) {
  return v < VXGE_MAX_VPATHS && map->vpath[v] && map->vpmgmt[v];
}

// Returns a bit mask. For host type 0, function 0 gets 7 and the others 1, so function 0 alone
// passes the test for the value 4 there.
uint32_t vxge_access_rights(uint32_t host_type, uint32_t func_id) {
  switch (host_type) {
    case 0:
      return func_id == 0 ? 7 : 1;
    case 1:
    case 2:
      return 7;
    case 5:
    case 7:
      return 3;
    default:
      return 1;
  }
}

// The version sits in the low 32 bits and the date in the high ones: a low half of 0x01060000
// reads as "1.6.0". The date text puts the month before the day.
static void parse_version(uint64_t d, vxge_version* ver, vxge_date* date) {
  ver->major = static_cast<uint32_t>(bits(d, 24, 8));
  ver->minor = static_cast<uint32_t>(bits(d, 16, 8));
  ver->build = static_cast<uint32_t>(bits(d, 0, 16));
  snprintf(ver->text, sizeof(ver->text), "%d.%d.%d", ver->major, ver->minor, ver->build);
  date->day = static_cast<uint32_t>(bits(d, 56, 8));
  date->month = static_cast<uint32_t>(bits(d, 48, 8));
  date->year = static_cast<uint32_t>(bits(d, 32, 16));
  snprintf(date->text, sizeof(date->text), "%d/%d/%d", date->month, date->day, date->year);
}

// One command answers twice: the first data word describes the running firmware, the second the
// flash image.
static uint32_t query_versions(void* vp, vxge_hw_info* info) {
  uint32_t rc = write_upper_and_wait(steer_command(VXGE_ACTION_FW_VERSION, VXGE_STEER_SELECT_FW, 0),
                                     vp, VXGE_VP_RTS_ACCESS_STEER_CTRL);
  if (rc) return rc;
  if (!(vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_CTRL) & VXGE_STEER_SUCCESS)) return VXGE_HW_FAIL;
  parse_version(vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_DATA0), &info->fw_version, &info->fw_date);
  parse_version(vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_DATA1), &info->flash_version,
                &info->flash_date);
  return VXGE_HW_OK;
}

// Each item yields 16 characters. The product description is joined from items 4 to 7, which
// together fill its 64 bytes and leave no terminator.
static uint32_t query_identification(void* vp, vxge_hw_info* info) {
  struct {
    uint64_t item;
    char* text;
  } items[] = {{1, info->serial_number},     {0, info->part_number},
               {4, info->product_desc},      {5, info->product_desc + 16},
               {6, info->product_desc + 32}, {7, info->product_desc + 48}};
  for (auto& it : items) {
    // Clears the previous command, success bit included, before new arguments are loaded.
    vxge_wr(vp, VXGE_VP_RTS_ACCESS_STEER_CTRL, 0);
    wmb();
    vxge_wr(vp, VXGE_VP_RTS_ACCESS_STEER_DATA0, it.item);
    vxge_wr(vp, VXGE_VP_RTS_ACCESS_STEER_DATA1, 0);
    wmb();
    uint32_t rc = write_upper_and_wait(steer_command(VXGE_ACTION_FW_MEMO, VXGE_STEER_SELECT_FW, 0),
                                       vp, VXGE_VP_RTS_ACCESS_STEER_CTRL);
    if (rc) return rc;
    if (vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_CTRL) & VXGE_STEER_SUCCESS) {
      // Stored big-endian because the first character is the word's top byte.
      store_be64(it.text, vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_DATA0));
      store_be64(it.text + 8, vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_DATA1));
    } else {
      // An item the adapter does not supply becomes an empty string; for a later piece of the
      // description this ends the text there.
      it.text[0] = 0;
    }
  }
  return VXGE_HW_OK;
}

// The address occupies the top 48 bits, first byte highest; the low 16 bits are ignored.
static void mac_of(uint64_t d, uint8_t* mac) {
  for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(d >> (56 - 8 * i));
}

// The first unicast address of a vpath's MAC table. The adapter may answer
// without success or with group or zero entries for a while; the number
// of answers taken is bounded.
static uint32_t query_mac(void* vp, uint8_t* mac, uint8_t* mask) {
  uint8_t action = VXGE_ACTION_FIRST_ENTRY;
  for (unsigned int tries = 0; tries < VXGE_MAC_READ_TRIES; tries++) {
    uint32_t rc = write_upper_and_wait(steer_command(action, VXGE_STEER_SELECT_DA, 0), vp,
                                       VXGE_VP_RTS_ACCESS_STEER_CTRL);
    if (rc) return rc;
    // Repeats the same request, so an unanswered first entry is not skipped.
    if (!(vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_CTRL) & VXGE_STEER_SUCCESS)) continue;
    mac_of(vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_DATA0), mac);
    mac_of(vxge_rd(vp, VXGE_VP_RTS_ACCESS_STEER_DATA1), mask);
    bool zero = !(mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]);
    // Bit 0 of the first byte marks a group address, which cannot serve as the port's own.
    if (!(mac[0] & 1) && !zero) return VXGE_HW_OK;
    // The search moves on after an entry was read and rejected.
    action = VXGE_ACTION_NEXT_ENTRY;
  }
  return VXGE_HW_FAIL;
}

// Works with a register map of its own, since probe calls it before any device record exists. The
// lowest assigned vpath answers the firmware questions; each assigned vpath then supplies its own
// MAC address.
uint32_t vxge_query_hw_info(pci_device* pci, void* window, vxge_hw_info* info) {
  memset(info, 0, sizeof(*info));
  vxge_regmap map;
  if (map_registers(pci, window, &map)) return VXGE_HW_ERR_NO_REGISTER_MAP;
  // Waits for resets still running on any vpath before their registers are used.
  if (wait_clear(map.common, VXGE_CMN_VPATH_RST_IN_PROG, VXGE_RST_IN_PROG_ALL)) return VXGE_HW_FAIL;
  info->vpath_mask = vxge_rd(map.common, VXGE_CMN_VPATH_ASSIGNMENTS);
  info->host_type = static_cast<uint32_t>(bits(vxge_rd(map.common, VXGE_CMN_HOST_TYPE), 56, 3));
  uint32_t first = first_vpath(info->vpath_mask);
  if (first == VXGE_MAX_VPATHS) return VXGE_HW_OK;  // the driver refuses an empty mask
  if (!vpath_mapped(&map, first)) return VXGE_HW_ERR_NO_REGISTER_MAP;
  info->func_id = static_cast<uint32_t>(bits(vxge_rd(map.vpmgmt[first], VXGE_MGMT_FUNC_ID), 56, 5));
  // The mrpcim block is written just with the right for it, and when the table of contents gave a
  // usable block.
  if ((vxge_access_rights(info->host_type, info->func_id) & 4) && map.mrpcim) {
    vxge_wr(map.mrpcim, 0x1eb0, 0);
    wmb();
  }
  void* vp = map.vpath[first];
  uint32_t rc = query_versions(vp, info);
  if (rc == 0) rc = query_identification(vp, info);
  if (rc) return rc;
  for (uint32_t i = 0; i < VXGE_MAX_VPATHS; i++) {
    if (!(info->vpath_mask & vp_bit(i))) continue;
    // Firmware answers came from the first vpath alone, so the others' blocks are checked here.
    if (!vpath_mapped(&map, i)) return VXGE_HW_ERR_NO_REGISTER_MAP;
    rc = query_mac(map.vpath[i], info->mac_addrs[i], info->mac_addr_masks[i]);
    if (rc) return rc;
  }
  return VXGE_HW_OK;
}

// Maps the registers again for the lasting record and repeats the reads of assignments and host
// type. The caller gets a pointer on success; every failure after the allocation frees the record.
uint32_t vxge_device_init(vxge_device** out, void* window, pci_device* pci, uint8_t titan1) {
  *out = nullptr;
  auto* dev = static_cast<vxge_device*>(heap_zalloc(sizeof(vxge_device)));
  if (!dev) return VXGE_HW_ERR_OUT_OF_MEMORY;
  dev->magic = VXGE_MAGIC;
  dev->bar0 = window;
  dev->pdev = pci;
  dev->titan1 = titan1;
  uint16_t cmd = 0;
  pci_read_config_word(pci, PCI_COMMAND, &cmd);
  // Turns on parity error response (0x40) and SERR# reporting (0x100), leaving the other command
  // bits alone.
  pci_write_config_word(pci, PCI_COMMAND, static_cast<uint16_t>(cmd | 0x140));
  uint32_t rc = map_registers(pci, window, &dev->regs);
  if (rc == 0) rc = wait_clear(dev->regs.common, VXGE_CMN_VPATH_RST_IN_PROG, VXGE_RST_IN_PROG_ALL);
  if (rc) {
    vxge_device_free(dev);
    return rc;
  }
  dev->vpath_assignments = vxge_rd(dev->regs.common, VXGE_CMN_VPATH_ASSIGNMENTS);
  dev->host_type =
      static_cast<uint32_t>(bits(vxge_rd(dev->regs.common, VXGE_CMN_HOST_TYPE), 56, 3));
  uint32_t first = first_vpath(dev->vpath_assignments);
  // An empty mask still succeeds, with first_vp_id left at 0, so the caller has to rule that case
  // out beforehand.
  if (first < VXGE_MAX_VPATHS) {
    if (!vpath_mapped(&dev->regs, first)) {
      vxge_device_free(dev);
      return VXGE_HW_ERR_NO_REGISTER_MAP;
    }
    dev->func_id =
        static_cast<uint32_t>(bits(vxge_rd(dev->regs.vpmgmt[first], VXGE_MGMT_FUNC_ID), 56, 5));
    dev->access_rights = vxge_access_rights(dev->host_type, dev->func_id);
    dev->first_vp_id = first;
  }
  *out = dev;
  return VXGE_HW_OK;
}

// Frees just the record; the ring and FIFO inside it must have been deleted already. Null is
// accepted.
void vxge_device_free(vxge_device* dev) {
  if (!dev) return;
  dev->magic = VXGE_DEAD;
  heap_free(dev);
}

// The mode is the low byte of the first answer; mode is left alone when the command fails.
uint32_t vxge_get_function_mode(vxge_device* dev, uint32_t* mode) {
  uint64_t d0 = 0, d1 = 0;
  uint32_t rc = firmware_command(dev, dev->first_vp_id, VXGE_ACTION_FUNC_MODE, 0, &d0, &d1);
  if (rc == 0) *mode = static_cast<uint32_t>(d0 & 0xff);
  return rc;
}

// Passes when bit 56 is clear in all three port registers of every vpath in the mask.
uint32_t vxge_check_rx_config(vxge_device* dev, uint64_t mask) {
  for (uint32_t i = 0; i < VXGE_MAX_VPATHS; i++) {
    if (!(mask & vp_bit(i))) continue;
    void* mg = dev->regs.vpmgmt[i];
    if (!mg) return VXGE_HW_FAIL;
    static constexpr uint32_t rxmac_cfg[] = {VXGE_MGMT_RXMAC_CFG0_PORT0, VXGE_MGMT_RXMAC_CFG0_PORT1,
                                             VXGE_MGMT_RXMAC_CFG0_PORT2};
    for (uint32_t reg : rxmac_cfg)
      if (vxge_rd(mg, reg) & (1ull << 56)) return VXGE_HW_FAIL;
  }
  return VXGE_HW_OK;
}

// --- Vpath set-up ---

static void set_traffic_masks(vxge_device* dev, uint32_t v, bool on) {
  // Vpath 0 uses bits 63 and 62, vpath 15 bits 3 and 2. Vpath 16 would need a negative shift and
  // so has a mask of its own. These are copies in memory; no register is written here.
  if (v < 16) {
    uint64_t tx = 1ull << (63 - 4 * v), rx = 1ull << (62 - 4 * v);
    if (on) {
      dev->tim_int_mask0[0] |= tx;
      dev->tim_int_mask0[1] |= rx;
    } else {
      dev->tim_int_mask0[0] &= ~tx;
      dev->tim_int_mask0[1] &= ~rx;
    }
  } else {
    dev->tim_int_mask1 = on ? 0x4000000080000000ull : 0;
  }
}

// The masks go first, because the memset wipes the device pointer and vpath number needed to find
// them.
static void close_record(vxge_vpath* vpath) {
  set_traffic_masks(vpath->hldev, vpath->vp_id, false);
  memset(vpath, 0, sizeof(*vpath));
}

// Reads one dword of PCI configuration space through the vpath. The offset goes into the top 12
// bits, bit 63 of the control register starts the read, and the whole register must return to
// zero.
static uint32_t read_pci_config(vxge_vpath* vpath, uint32_t offset, uint32_t* value) {
  void* vp = vpath->vp_reg;
  vxge_wr(vp, VXGE_VP_CFG_RD_ADDR, uint64_t(offset) << 52 | 1ull << 48);
  wmb();
  vxge_wr(vp, VXGE_VP_CFG_RD_CTRL, 1ull << 63);
  wmb();
  if (wait_clear(vp, VXGE_VP_CFG_RD_CTRL, ~0ull)) return VXGE_HW_FAIL;
  uint64_t d = vxge_rd(vp, VXGE_VP_CFG_RD_DATA);
  // Bit 63 of the answer marks a failed read; the value itself is the low half.
  if (d & (1ull << 63)) return VXGE_HW_FAIL;
  *value = static_cast<uint32_t>(d);
  return VXGE_HW_OK;
}

// Programs a freshly reset vpath, so it is repeated at each opening. Needs the vpath's blocks and
// the doorbell area, both checked by vpath_open.
static uint32_t vpath_initialise(vxge_device* dev, vxge_vpath* vpath) {
  uint32_t v = vpath->vp_id;
  if (!(dev->vpath_assignments & vp_bit(v))) return VXGE_HW_ERR_VPATH_NOT_AVAILABLE;
  uint32_t rc = vxge_check_byte_order(dev->regs.legacy);
  if (rc) return rc;
  void* vp = vpath->vp_reg;
  void* mg = vpath->vpmgmt_reg;

  wmb();
  vxge_wr(vp, 0x2200, vxge_rd(vp, 0x2200) | 1ull << 48);
  wmb();

  uint64_t ports = vxge_rd(mg, VXGE_MGMT_PORT_ASSIGN);
  vpath->port = 0;
  // With several bits set, the highest-numbered port wins.
  for (uint32_t i = 0; i < VXGE_MAX_VPATHS; i++)
    if (ports & vp_bit(i)) vpath->port = i;
  vxge_wr(vp, 0xd00, uint64_t(vpath->port) << 56);
  vxge_wr(vp, 0xc90, vxge_rd(vp, 0xc90) & ~0x310000ull);

  // Transmit doorbell.
  if (vxge_rd(dev->regs.legacy, VXGE_LEGACY_PIFM_WR_SWAP) == ~0ull) {
    // Done when writes are being byte-swapped, which vxge_check_byte_order marks with all ones in
    // that register.
    wmb();
    vxge_wr(vp, 0x2220, vxge_rd(vp, 0x2220) | 7ull << 60);
    wmb();
  }
  // Adding one carries into the upper half only when the low half is all ones. For an upper half
  // of 0x200 and no carry, kdfc_db_len becomes 0x100 and the next write puts 0x1ff into the upper
  // half of 0xc00.
  uint32_t x = static_cast<uint32_t>((vxge_rd(vp, 0xc48) + 1) >> 32);
  vpath->kdfc_db_len = (x >> 1) & 0x3fff;
  vxge_wr(vp, 0xc00, uint64_t((x & 0x7ffe) - 1) << 32);
  vxge_wr(vp, 0xc08, 1ull << 56);
  vxge_wr(vp, 0xc10, (vxge_rd(vp, 0xc10) & 0xfffcffff00ffffffull) | 0x0001010000000000ull);
  vxge_wr(vp, 0xc28, 0);
  wmb();
  // map_registers has checked that this lies inside the window for each of the 17 vpaths.
  vpath->doorbell = static_cast<uint8_t*>(dev->regs.kdfc) + v * dev->regs.kdfc_stride;

  // Interrupt moderation.
  static constexpr uint32_t moderation_cleared[] = {0xa80u, 0x1080u, 0x1068u, 0x1078u};
  for (uint32_t reg : moderation_cleared) vxge_wr(vp, reg, 0);
  // Matches the receive bit of set_traffic_masks counted from the top: vpath 2 gives 9, which is
  // bit 54.
  vxge_wr(vp, 0x1070, uint64_t(4 * v + 1) << 56);
  vxge_wr(vp, 0x1088, vxge_rd(vp, 0x1088) | 1ull << 56);
  static constexpr struct {
    uint32_t reg;
    uint64_t value;
  } moderation[] = {{0x1000, 0x000e064d0b050f28ull},
                    {0x1020, 0x00050028003c0064ull},
                    {0x1040, 0x0000000044000e5cull},
                    {0x1008, 0x0000039702050f28ull},
                    {0x1028, 0x00010005000a000full},
                    {0x1048, 0x000000004800016full},
                    {0x1010, 0},
                    {0x1030, 0},
                    {0x1050, 0},
                    {0x1018, 0},
                    {0x1038, 0},
                    {0x1058, 0}};
  for (const auto& m : moderation) vxge_wr(vp, m.reg, m.value);

  // Read request size from the function's PCI Express device control.
  uint32_t devctl = 0;
  uint32_t cfg_rc = read_pci_config(vpath, 0x78, &devctl);
  uint64_t d88 = vxge_rd(vp, 0xd88);
  // A failed configuration read is not an error; bits 40 to 42 then keep what the register held.
  if (cfg_rc == 0) {
    d88 &= ~(7ull << 40);
    // Bits 12 to 14 of device control hold the maximum read request size: 0x2000 gives the code 2,
    // meaning 512 bytes.
    d88 |= uint64_t(bits(devctl, 12, 3)) << 40 | 1ull << 44;
  }
  d88 &= ~(7ull << 24);
  // Sets the field just cleared, bits 24 to 26, to 2, and bit 28 besides.
  d88 |= 0x12000000ull;
  vxge_wr(vp, 0xd88, d88);
  return VXGE_HW_OK;
}

// Resets and programs one vpath, then learns its largest frame and the link state. On failure the
// record is all zero again, so open reads as 0.
static uint32_t vpath_open(vxge_device* dev, uint32_t v, vxge_vpath* vpath) {
  if (v >= VXGE_MAX_VPATHS || !(dev->vpath_assignments & vp_bit(v)) ||
      !vpath_mapped(&dev->regs, v) || !dev->regs.kdfc)
    return VXGE_HW_ERR_VPATH_NOT_AVAILABLE;
  vpath->vp_id = v;
  vpath->open = 1;
  vpath->hldev = dev;
  vpath->vp_reg = dev->regs.vpath[v];
  vpath->vpmgmt_reg = dev->regs.vpmgmt[v];

  vxge_wr32(dev->regs.common, VXGE_CMN_VPATH_RESET, vp_bit32(v));
  if (wait_clear(dev->regs.common, VXGE_CMN_VPATH_RST_IN_PROG, vp_bit(v))) {
    // A plain wipe is enough, as the interrupt masks have not been set yet.
    memset(vpath, 0, sizeof(*vpath));
    return VXGE_HW_FAIL;
  }
  // Set before vpath_initialise so that close_record can undo both in one step.
  set_traffic_masks(dev, v, true);
  uint32_t rc = vpath_initialise(dev, vpath);
  if (rc) {
    close_record(vpath);
    return rc;
  }
  void* mg = vpath->vpmgmt_reg;
  uint32_t frame = 0;
  static constexpr uint32_t rxmac_frame[] = {VXGE_MGMT_RXMAC_CFG0_PORT1, VXGE_MGMT_RXMAC_CFG0_PORT2,
                                             VXGE_MGMT_RXMAC_CFG0_PORT0};
  // Takes the largest of the three lengths: 1500, 9600 and 1500 would give a max_frame of 9626.
  for (uint32_t reg : rxmac_frame) {
    uint32_t f = static_cast<uint32_t>(bits(vxge_rd(mg, reg), 0, 14));
    if (f > frame) frame = f;
  }
  vpath->max_frame = frame + VXGE_FRAME_EXTRA;
  dev->link_state = (vxge_rd(mg, VXGE_MGMT_XGMAC_STATUS) & (1ull << 60)) ? 2 : 1;
  return VXGE_HW_OK;
}

// Builds the vpath, then the FIFO, then the ring, and unwinds in reverse on failure. The vpath is
// not yet enabled on return; the caller sets the MTU and then calls vxge_vpath_enable.
uint32_t vxge_vpath_open_all(vxge_device* dev, net_device* netdev) {
  vxge_vpath* vpath = &dev->vpath;
  uint32_t rc = vpath_open(dev, dev->first_vp_id, vpath);
  if (rc) return rc;
  dev->fifo.netdev = netdev;
  rc = vxge_fifo_create(vpath, &dev->fifo);
  if (rc) {
    close_record(vpath);
    return rc;
  }
  // Filled in ahead of vxge_ring_create, whose ring record has to know its net device and DMA
  // device.
  dev->ring.netdev = netdev;
  dev->ring.dma = &dev->pdev->dma;
  rc = vxge_ring_create(vpath, &dev->ring);
  if (rc) {
    vxge_fifo_delete(&dev->fifo);
    close_record(vpath);
    return rc;
  }
  void* vp = vpath->vp_reg;
  vxge_wr(vp, VXGE_VP_PRC_CFG4_EN, vxge_rd(vp, VXGE_VP_PRC_CFG4_EN) | 0x10000000ull);
  vxge_wr(vp, VXGE_VP_PRC_CFG7,
          (vxge_rd(vp, VXGE_VP_PRC_CFG7) & 0xfffffe00f007ffffull) | 0x0400000300780000ull);
  // The ring's bus address exists once vxge_ring_create has succeeded, so this cannot move up into
  // vpath_initialise.
  vxge_wr(vp, VXGE_VP_PRC_CFG5, dma_address(&dev->ring.map, dev->ring.block) & ~7ull);
  vxge_wr(vp, VXGE_VP_PRC_CFG4,
          (vxge_rd(vp, VXGE_VP_PRC_CFG4) & 0xfffcffffffffffffull) | 0x0100000100000000ull);
  return VXGE_HW_OK;
}

// Releases the memory side and does not stop the hardware, so a running vpath must be reset first.
// The record is wiped at the end, and a second call returns VXGE_HW_ERR_VPATH_NOT_OPEN.
uint32_t vxge_vpath_close(vxge_vpath* vpath) {
  if (!vpath->open) return VXGE_HW_ERR_VPATH_NOT_OPEN;
  vxge_device* dev = vpath->hldev;
  dev->vpaths_deployed &= ~vp_bit(vpath->vp_id);
  vxge_ring_delete(&dev->ring);
  vxge_fifo_delete(&dev->fifo);
  close_record(vpath);
  return VXGE_HW_OK;
}

// The length goes into bits 48 to 61. The smallest MTU accepted is 42, giving a frame of 68 bytes;
// 1500 gives 1526.
uint32_t vxge_vpath_set_mtu(vxge_vpath* vpath, uint32_t mtu) {
  uint32_t frame = mtu + VXGE_FRAME_EXTRA;
  uint32_t rc = (frame < 68 || frame > vpath->max_frame) ? VXGE_HW_ERR_INVALID_MTU : VXGE_HW_OK;
  uint64_t cfg = vxge_rd(vpath->vp_reg, VXGE_VP_RXMAC_VCFG0) & ~(0x3fffull << 48);
  vxge_wr(vpath->vp_reg, VXGE_VP_RXMAC_VCFG0, cfg | uint64_t(frame & 0x3fff) << 48);
  return rc;
}

void vxge_vpath_clear_mtu(vxge_device* dev) {
  vxge_vpath* vpath = &dev->vpath;
  if (!vpath->open) return;
  uint64_t cfg = vxge_rd(vpath->vp_reg, VXGE_VP_RXMAC_VCFG0) & ~(0x3fffull << 48);
  vxge_wr(vpath->vp_reg, VXGE_VP_RXMAC_VCFG0, cfg);
  // Reading back pushes the posted write out to the adapter before the shutdown goes on.
  vxge_rd(vpath->vp_reg, VXGE_VP_RXMAC_VCFG0);
}

// The caller watches VXGE_CMN_VPATH_RST_IN_PROG for the end of the reset, as the write returns at
// once.
uint32_t vxge_vpath_reset(vxge_vpath* vpath) {
  if (!vpath->open) return VXGE_HW_ERR_VPATH_NOT_OPEN;
  vxge_wr32(vpath->hldev->regs.common, VXGE_CMN_VPATH_RESET, vp_bit32(vpath->vp_id));
  return VXGE_HW_OK;
}

// Comes last in opening, once the rings and the frame length are programmed.
void vxge_vpath_enable(vxge_vpath* vpath) {
  vxge_wr32(vpath->hldev->regs.common, VXGE_CMN_VPATH_ENABLE, vp_bit32(vpath->vp_id));
}

}  // namespace zuvo
