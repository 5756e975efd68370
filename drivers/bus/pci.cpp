// PCI core.
#include "drivers/bus/pci.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Scans PCI configuration space, describes the functions it finds and binds them to matching
// drivers. pci_root_probe runs the loop: pci_find_next fills a device record through
// pci_read_config, pci_find_driver sets its driver and id, and only then can pci_probe call that
// driver. Bound records stay on the root device's child list, which pci_root_remove walks to undo
// the work; an unbound record is reused. Bridges met on the way can raise the shared scan limit,
// so the loop reaches the buses behind them.
constexpr uint32_t PCI_MODULE = 4;

ZT_DEFINE(pci_drivers);

// Exclusive bound on the busdevfn numbers scanned; while it is 0, pci_find_next fails at once.
constinit uint32_t pci_scan_limit = 0;

int pci_read_config_byte(pci_device* pci, uint32_t reg, uint8_t* value) {
  // Starts as all ones, the value an absent device reads as, in case the access fails without
  // storing anything.
  uint32_t v = 0xffffffff;
  int rc = pci_config_read(pci, pci_where(PCI_WIDTH_BYTE, reg), &v);
  *value = static_cast<uint8_t>(v);
  return rc;
}

int pci_read_config_word(pci_device* pci, uint32_t reg, uint16_t* value) {
  uint32_t v = 0xffffffff;
  int rc = pci_config_read(pci, pci_where(PCI_WIDTH_WORD, reg), &v);
  *value = static_cast<uint16_t>(v);
  return rc;
}

int pci_read_config_dword(pci_device* pci, uint32_t reg, uint32_t* value) {
  uint32_t v = 0xffffffff;
  int rc = pci_config_read(pci, pci_where(PCI_WIDTH_DWORD, reg), &v);
  *value = v;
  return rc;
}

int pci_write_config_byte(pci_device* pci, uint32_t reg, uint8_t value) {
  return pci_config_write(pci, pci_where(PCI_WIDTH_BYTE, reg), value);
}

int pci_write_config_word(pci_device* pci, uint32_t reg, uint16_t value) {
  return pci_config_write(pci, pci_where(PCI_WIDTH_WORD, reg), value);
}

int pci_write_config_dword(pci_device* pci, uint32_t reg, uint32_t value) {
  return pci_config_write(pci, pci_where(PCI_WIDTH_DWORD, reg), value);
}

uint64_t pci_read_bar(pci_device* pci, uint32_t reg) {
  uint32_t low, high;
  pci_read_config_dword(pci, reg, &low);
  // Type bits 100 mark a 64-bit memory BAR, whose upper half sits in the next register. The flag
  // bits stay in the result for callers to test and mask.
  if ((low & 7) == 4) {
    pci_read_config_dword(pci, reg + 4, &high);
    if (high) return static_cast<uint64_t>(high) << 32 | low;
  }
  return low;
}

uint64_t pci_bar_start(pci_device* pci, uint32_t reg) {
  uint64_t value = pci_read_bar(pci, reg);
  // Bit 0 marks an I/O BAR, which has two flag bits; a memory BAR has four.
  return (value & 1) ? (value & ~static_cast<uint64_t>(3)) : (value & ~static_cast<uint64_t>(0xf));
}

uint64_t pci_bar_size(pci_device* pci, uint32_t reg) {
  uint16_t cmd;
  uint32_t saved, sized;
  pci_read_config_word(pci, PCI_COMMAND, &cmd);
  pci_read_config_dword(pci, reg, &saved);
  pci_write_config_dword(pci, reg, 0xffffffff);
  pci_read_config_dword(pci, reg, &sized);
  pci_write_config_dword(pci, reg, saved);
  pci_write_config_word(pci, PCI_COMMAND, cmd);
  sized &= (saved & 1) ? ~3u : ~0xfu;
  // Isolates the lowest set bit, which is the size: 0xfffe0000 gives 0x20000. No writable address
  // bits give 0.
  return sized & (0u - sized);
}

void pci_enable_device(pci_device* pci) {
  constexpr uint16_t enables = PCI_COMMAND_IO | PCI_COMMAND_MEM | PCI_COMMAND_MASTER;
  uint16_t cmd;
  pci_read_config_word(pci, PCI_COMMAND, &cmd);
  if ((cmd & enables) != enables) pci_write_config_word(pci, PCI_COMMAND, cmd | enables);
  uint8_t latency;
  pci_read_config_byte(pci, PCI_LATENCY_TIMER, &latency);
  if (latency < PCI_MIN_LATENCY) pci_write_config_byte(pci, PCI_LATENCY_TIMER, PCI_MIN_LATENCY);
}

int pci_read_config(pci_device* pci) {
  uint32_t bdf = pci->busdevfn;
  // Function 0's header type says whether the device has more functions. busdevfn is pointed at it
  // for one read, 0x123 becoming 0x120, and must be restored before any exit.
  if (pci_func(bdf) != 0) {
    uint8_t header;
    pci->busdevfn = bdf & ~7u;
    pci_read_config_byte(pci, PCI_HEADER_TYPE, &header);
    pci->busdevfn = bdf;
    if (!(header & 0x80)) return error(ZENODEV, MC_DRIVER, PCI_MODULE, 1);
  }
  uint32_t ids;
  pci_read_config_dword(pci, PCI_VENDOR_ID, &ids);
  if (ids == 0 || ids == 0xffffffff) return error(ZENODEV, MC_DRIVER, PCI_MODULE, 2);
  pci->vendor = static_cast<uint16_t>(ids);
  pci->device = static_cast<uint16_t>(ids >> 16);

  uint32_t revision;
  pci_read_config_dword(pci, PCI_REVISION, &revision);
  // The dword holds the revision in its low byte and the class code in the upper 24 bits.
  pci->class_code = revision >> 8;
  pci_read_config_byte(pci, PCI_INTERRUPT_LINE, &pci->irq);

  pci->membase = 0;
  pci->ioaddr = 0;
  for (uint32_t reg = PCI_BASE_ADDRESS_0; reg <= PCI_BASE_ADDRESS_5; reg += 4) {
    uint64_t value = pci_read_bar(pci, reg);
    if (value & 1) {
      if (!pci->ioaddr) pci->ioaddr = value & ~static_cast<uint64_t>(3);
    } else {
      if (!pci->membase) pci->membase = value & ~static_cast<uint64_t>(0xf);
      if (value & 4) reg += 4;  // 64-bit BAR: the next register is its upper half
    }
  }

  snprintf(pci->dev.name, sizeof(pci->dev.name), "%04x:%02x:%02x.%x", pci_segment(bdf),
           pci_bus(bdf), pci_slot(bdf), pci_func(bdf));
  pci->dev.desc.bus_type = BUS_TYPE_PCI;
  pci->dev.desc.location = bdf;
  pci->dev.desc.vendor = pci->vendor;
  pci->dev.desc.device = pci->device;
  pci->dev.desc.class_code = pci->class_code;
  pci->dev.desc.ioaddr = pci->ioaddr;
  pci->dev.desc.irq = pci->irq;
  list_init(&pci->dev.siblings);
  list_init(&pci->dev.children);
  return 0;
}

int pci_find_driver(pci_device* pci) {
  for_each_table_entry(driver, pci_drivers) {
    // XOR leaves the differing bits; they count only under the mask, so a zero mask matches any
    // class.
    if ((driver->class_value ^ pci->class_code) & driver->class_mask) continue;
    for (uint32_t i = 0; i < driver->id_count; i++) {
      const pci_device_id* id = &driver->ids[i];
      if (id->vendor != PCI_ANY_ID && id->vendor != pci->vendor) continue;
      if (id->device != PCI_ANY_ID && id->device != pci->device) continue;
      // The first match is final: if its probe fails, pci_root_probe tries no other driver.
      pci->driver = driver;
      pci->id = id;
      pci->dev.driver_name = id->name;
      return 0;
    }
  }
  return error(ZENOENT, MC_DRIVER, PCI_MODULE, 3);
}

int pci_probe(pci_device* pci) { return pci->driver->probe(pci); }

void pci_remove(pci_device* pci) { pci->driver->remove(pci); }

int pci_find_next(pci_device* pci, uint32_t first) {
  for (uint32_t bdf = first; bdf < pci_scan_limit; bdf++) {
    memset(pci, 0, sizeof(*pci));
    pci->busdevfn = bdf;
    if (pci_read_config(pci) != 0) continue;
    uint8_t header;
    pci_read_config_byte(pci, PCI_HEADER_TYPE, &header);
    if ((header & 0x7f) == 1) {
      uint8_t subordinate;
      pci_read_config_byte(pci, PCI_SUBORDINATE, &subordinate);
      // Covers the buses up to the subordinate one: subordinate 3 gives 1024, just past the last
      // function of bus 3.
      uint32_t limit = (static_cast<uint32_t>(subordinate) + 1) * 256;
      if (limit > pci_scan_limit) pci_scan_limit = limit;
    }
    return static_cast<int>(bdf);
  }
  return error(ZENODEV, MC_DRIVER, PCI_MODULE, 4);
}

int pci_root_probe(root_device* rootdev) {
  uint32_t bdf = 0;
  pci_device* spare = nullptr;
  for (;;) {
    if (!spare) {
      // Left uncleared, since pci_find_next zeroes the record before each candidate.
      spare = static_cast<pci_device*>(heap_malloc(sizeof(*spare)));
      if (!spare) {
        pci_root_remove(rootdev);
        return error(ZENOMEM, MC_DRIVER, PCI_MODULE, 5);
      }
    }
    int found = pci_find_next(spare, bdf);
    if (found < 0) break;
    if (pci_find_driver(spare) == 0) {
      spare->dev.parent = &rootdev->dev;
      list_insert_after(&spare->dev.siblings, &rootdev->dev.children);
      if (pci_probe(spare) == 0) {
        spare = nullptr;
      } else {
        // Must come off the list before the next pci_find_next clears its links.
        list_del(&spare->dev.siblings);
      }
    }
    bdf = static_cast<uint32_t>(found) + 1;
  }
  heap_free(spare);
  return 0;
}

void pci_root_remove(root_device* rootdev) {
  // The safe walk holds the next entry, as the current one is freed. Only bound devices stay
  // listed, so driver is set.
  list_for_each_entry_safe(pci, tmp, &rootdev->dev.children, pci_device, dev.siblings) {
    pci_remove(pci);
    list_del(&pci->dev.siblings);
    heap_free(pci);
  }
}

static constinit root_driver pci_root_driver = {pci_root_probe, pci_root_remove};
ROOT_DEVICE(pci_root_device, ZT_ROOT_PCI, "PCI", &pci_root_driver);

}  // namespace zuvo
