// PCI capability list search.
#include "drivers/bus/pcicap.h"

namespace zuvo {

// Searches a PCI function's capability list and builds on the result: MSI-X setup, lookup of BARs
// described by Enhanced Allocation entries, and a copy of the configuration header taken out and
// put back. The two public searches share one bounded list walk, and 0 stands for "not found"
// throughout. pci_msix_enable fills the caller's pci_msix, which the vector functions then use to
// reach the mapped table, so it has to succeed before they have any effect.
constexpr uint16_t PCI_STATUS_CAP_LIST = 0x10;
constexpr uint32_t PCI_CAPABILITY_LIST = 0x34;
constexpr uint32_t PCI_CB_CAPABILITY_LIST = 0x14;
constexpr uint8_t PCI_HEADER_TYPE_CARDBUS = 2;
// A well-formed list has at most 48 entries in the 192 bytes after the
// header; the bound also ends a list that loops.
constexpr int PCI_CAP_MAX_STEPS = 48;

static uint32_t pci_capability_search(pci_device* pci, uint8_t pos, uint8_t id) {
  for (int step = 0; step < PCI_CAP_MAX_STEPS; step++) {
    // A pointer below 0x40 would land in the standard header, so it ends the list; 0 is the normal
    // terminator.
    if (pos < 0x40) return 0;
    // The low two bits of a pointer are reserved: 0x53 is followed as 0x50.
    pos &= ~3;
    uint8_t this_id;
    pci_read_config_byte(pci, pos, &this_id);
    // A failed read also leaves 0xff, so a function that stops answering ends the walk here.
    if (this_id == 0xff) return 0;
    if (this_id == id) return pos;
    pci_read_config_byte(pci, pos + 1u, &pos);
  }
  return 0;
}

uint32_t pci_find_capability(pci_device* pci, uint8_t id) {
  uint16_t status;
  pci_read_config_word(pci, PCI_STATUS, &status);
  // Without this status bit the pointer register means nothing and must not be followed.
  if (!(status & PCI_STATUS_CAP_LIST)) return 0;
  uint8_t type;
  pci_read_config_byte(pci, PCI_HEADER_TYPE, &type);
  // Bit 7 only marks a multifunction device, so it is masked off: 0x82 still selects the CardBus
  // register.
  uint32_t head = (type & 0x7f) == PCI_HEADER_TYPE_CARDBUS ? PCI_CB_CAPABILITY_LIST
                                                            : PCI_CAPABILITY_LIST;
  uint8_t pos;
  pci_read_config_byte(pci, head, &pos);
  return pci_capability_search(pci, pos, id);
}

// `pos` must be an offset that an earlier search returned, not 0, since it is used unchecked.
uint32_t pci_find_next_capability(pci_device* pci, uint32_t pos, uint8_t id) {
  uint8_t next;
  pci_read_config_byte(pci, pos + 1, &next);
  return pci_capability_search(pci, next, id);
}

}  // namespace zuvo

#include "core/errors.h"
#include "drivers/bus/io.h"

namespace zuvo {

// MSI-X.

constexpr uint32_t PCI_MSIX_CTRL = 2;
constexpr uint32_t PCI_MSIX_TABLE = 4;
constexpr uint32_t PCI_MSIX_PBA = 8;
constexpr uint16_t PCI_MSIX_CTRL_ENABLE = 0x8000;
constexpr uint16_t PCI_MSIX_CTRL_MASK = 0x4000;
constexpr uint16_t PCI_MSIX_CTRL_SIZE = 0x07ff;
constexpr size_t PCI_MSIX_MAP_LEN = 4096;

// Maps the structure whose BAR indicator and offset are in the dword at
// `reg`; null when the BAR is unassigned or the mapping fails.
static void* pci_msix_ioremap(pci_device* pci, uint32_t reg) {
  uint32_t loc;
  pci_read_config_dword(pci, reg, &loc);
  // The low three bits choose the BAR and the rest is the offset inside it: 0x2003 gives register
  // 0x1c and offset 0x2000.
  uint32_t bar = PCI_BASE_ADDRESS_0 + 4 * (loc & 7);
  uint64_t start = pci_bar_start(pci, bar);
  if (!start) return nullptr;
  return pci_map_memory(pci, start + (loc & ~7u), PCI_MSIX_MAP_LEN);
}

int pci_msix_enable(pci_device* pci, pci_msix* msix) {
  msix->cap = pci_find_capability(pci, PCI_CAP_ID_MSIX);
  if (!msix->cap) return error(ZENOENT, MC_DRIVER, PCI_MSIX_MODULE, 1);
  uint16_t ctrl;
  pci_read_config_word(pci, msix->cap + PCI_MSIX_CTRL, &ctrl);
  // The field holds the count less one, so 0 means one vector and 0x7ff means 2048.
  msix->count = (ctrl & PCI_MSIX_CTRL_SIZE) + 1u;
  msix->table = pci_msix_ioremap(pci, msix->cap + PCI_MSIX_TABLE);
  if (!msix->table) return error(ZENOENT, MC_DRIVER, PCI_MSIX_MODULE, 2);
  msix->pba = pci_msix_ioremap(pci, msix->cap + PCI_MSIX_PBA);
  if (!msix->pba) return error(ZENOENT, MC_DRIVER, PCI_MSIX_MODULE, 3);
  // This comes after both mappings, so a failure above leaves the control register unchanged.
  // Clearing the function-wide mask leaves each vector to its own mask bit.
  ctrl = static_cast<uint16_t>((ctrl | PCI_MSIX_CTRL_ENABLE) & ~PCI_MSIX_CTRL_MASK);
  pci_write_config_word(pci, msix->cap + PCI_MSIX_CTRL, ctrl);
  return 0;
}

// Uses the `cap` that pci_msix_enable found; the table pointers stay in the record.
void pci_msix_disable(pci_device* pci, pci_msix* msix) {
  uint16_t ctrl;
  pci_read_config_word(pci, msix->cap + PCI_MSIX_CTRL, &ctrl);
  pci_write_config_word(pci, msix->cap + PCI_MSIX_CTRL,
                        static_cast<uint16_t>(ctrl & ~PCI_MSIX_CTRL_ENABLE));
}

// Entry of a vector inside the mapped table; null past the vector count,
// so a bad vector number never reaches beyond the table.
static void* pci_msix_entry(pci_msix* msix, uint32_t vector) {
  if (!msix->table || vector >= msix->count) return nullptr;
  return static_cast<uint8_t*>(msix->table) + vector * PCI_MSIX_ENTRY_SIZE;
}

// Leaves the vector's mask bit as it is, so unmasking is a separate step through
// pci_msix_control_vector.
void pci_msix_map_vector(pci_msix* msix, uint32_t vector, uint64_t address, uint32_t data) {
  void* entry = pci_msix_entry(msix, vector);
  if (!entry) return;
  writel(static_cast<uint32_t>(address), io_at(entry, PCI_MSIX_ADDRESS_LO));
  writel(static_cast<uint32_t>(address >> 32), io_at(entry, PCI_MSIX_ADDRESS_HI));
  writel(data, io_at(entry, PCI_MSIX_DATA));
}

void pci_msix_control_vector(pci_msix* msix, uint32_t vector, uint32_t mask) {
  void* entry = pci_msix_entry(msix, vector);
  if (!entry) return;
  // Read first so that only the mask bit changes and the other control bits are written back as
  // found.
  uint32_t ctrl = readl(io_at(entry, PCI_MSIX_CONTROL));
  writel((ctrl & ~PCI_MSIX_CONTROL_MASK) | (mask & PCI_MSIX_CONTROL_MASK),
         io_at(entry, PCI_MSIX_CONTROL));
}

// Enhanced Allocation.

constexpr uint32_t PCI_EA_NUM_ENT = 2;
constexpr uint32_t PCI_EA_FIRST_ENT = 4;
constexpr uint32_t PCI_EA_BASE = 4;
constexpr uint32_t PCI_EA_MAX_OFFSET = 8;
constexpr uint32_t PCI_EA_ENABLE = 0x80000000u;
constexpr uint32_t PCI_EA_IS_64 = 2;

// Returns the raw value at `field` of the first enabled entry for `bei`. Flag bits are still in
// it, so the two callers strip them or fill them in.
static uint64_t pci_ea_find(pci_device* pci, uint32_t bei, uint32_t field) {
  uint32_t pos = pci_find_capability(pci, PCI_CAP_ID_EA);
  if (!pos) return 0;
  uint8_t entries;
  pci_read_config_byte(pci, pos + PCI_EA_NUM_ENT, &entries);
  entries &= 0x3f;
  uint32_t entry = pos + PCI_EA_FIRST_ENT;
  for (uint32_t i = 0; i < entries; i++) {
    // Entries lie inside the 256-byte header; a damaged size cannot walk out.
    if (entry + 4 > 0x100) return 0;
    uint32_t desc;
    pci_read_config_dword(pci, entry, &desc);
    if ((desc & PCI_EA_ENABLE) && ((desc >> 4) & 0xf) == bei) {
      uint32_t low;
      pci_read_config_dword(pci, entry + field, &low);
      uint64_t value = low;
      if (low & PCI_EA_IS_64) {
        uint32_t high;
        // High dwords follow both low ones: for a 64-bit base the low half is at entry + 4 and the
        // high half at entry + 12.
        pci_read_config_dword(pci, entry + field + 8, &high);
        value |= static_cast<uint64_t>(high) << 32;
      }
      return value;
    }
    // The low three bits count the dwords after the first, so 4 advances by 20 bytes.
    entry += 4 + (desc & 7) * 4;
  }
  return 0;
}

uint64_t pci_ea_bar_start(pci_device* pci, uint32_t bei) {
  return pci_ea_find(pci, bei, PCI_EA_BASE) & ~static_cast<uint64_t>(3);
}

uint64_t pci_ea_bar_size(pci_device* pci, uint32_t bei) {
  uint64_t v = pci_ea_find(pci, bei, PCI_EA_MAX_OFFSET);
  // The field gives the last offset, with its two flag bits counted as ones: 0xffc becomes 0xfff +
  // 1 = 0x1000. Zero is kept apart so that a missing entry does not get size 4.
  return v ? (v | 3) + 1 : 0;
}

// Configuration backup.

static bool pci_config_excluded(const uint8_t* exclude, uint32_t offset) {
  if (!exclude) return false;
  for (; *exclude != PCI_CONFIG_BACKUP_END; exclude++) {
    // Callers step by 4, so only list entries that are multiples of 4 can match.
    if (*exclude == offset) return true;
  }
  return false;
}

// Excluded slots in `backup` are left unwritten, so the restore needs the same list or it would
// write whatever they held.
void pci_config_backup(pci_device* pci, pci_config_backup_data* backup, const uint8_t* exclude) {
  for (uint32_t offset = 0; offset < PCI_CONFIG_BACKUP_DWORDS * 4; offset += 4) {
    if (pci_config_excluded(exclude, offset)) continue;
    pci_read_config_dword(pci, offset, &backup->dwords[offset / 4]);
  }
}

void pci_config_restore(pci_device* pci, const pci_config_backup_data* backup,
                        const uint8_t* exclude) {
  for (uint32_t offset = 0; offset < PCI_CONFIG_BACKUP_DWORDS * 4; offset += 4) {
    if (pci_config_excluded(exclude, offset)) continue;
    pci_write_config_dword(pci, offset, backup->dwords[offset / 4]);
  }
}

}  // namespace zuvo
