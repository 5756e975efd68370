// PCMCIA Prism2 cards in a PCI adapter built on a PLX9052 bridge: the
// card's attribute memory (its CIS and configuration registers) behind
// one window, the hfa384x registers at the bridge's I/O base.
#include "core/lib/stdio.h"
#include "core/table_order.h"
#include "drivers/bus/io.h"
#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"
#include "drivers/wireless/hfa384x.h"

namespace zuvo {

namespace {

constexpr uint32_t PLX_LOCAL_CONFIG = 0x14;
constexpr uint32_t PLX_ATTR_MEMORY = 0x18;
constexpr uint32_t PLX_IO_BASE = 0x1c;
constexpr size_t PLX_ATTR_MAP_LEN = 0x1000;  // the CIS walk stays inside it
constexpr size_t CISTPL_VERS_1 = 0x15;
constexpr uint8_t CISTPL_END = 0xff;
constexpr size_t COR_OFFSET = 0x3e0;
constexpr uint8_t COR_VALUE = 0x41;  // first configuration, level interrupts

constinit hfa384x prism2_plx_hw{};

// Walks the card's CIS (one byte every second address) and prints the
// product strings of its version-1 tuple; true when one was found.
bool find_card(const volatile uint8_t* attr) {
  size_t at = 0;
  while (at + 2 < PLX_ATTR_MAP_LEN) {
    uint8_t code = readb(attr + at);
    if (code == CISTPL_END) break;
    uint8_t link = readb(attr + at + 2);
    if (code == CISTPL_VERS_1) {
      printf("...found ");
      size_t end = at + 2 * link + 4;
      for (size_t p = at + 8; p < end && p < PLX_ATTR_MAP_LEN; p += 2) {
        uint8_t c = readb(attr + p);
        if (c == 0) {
          if (p + 2 < PLX_ATTR_MAP_LEN && readb(attr + p + 2) == 0) break;
          printf(" ");
        } else {
          printf("%c", c);
        }
      }
      printf("\n");
      return true;
    }
    at += 2 * link + 4;
  }
  printf("...nothing found\n");
  return false;
}

int prism2_plx_probe_nic(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  uint32_t local = 0, attr = 0, io = 0;
  pci_read_config_dword(pci, PLX_LOCAL_CONFIG, &local);
  pci_read_config_dword(pci, PLX_ATTR_MEMORY, &attr);
  pci_read_config_dword(pci, PLX_IO_BASE, &io);
  local &= ~3u;
  attr &= ~3u;
  io &= ~3u;
  printf("PLX9052 has local config registers at %#x\n", local);
  printf("Prism2 has attribute memory at %#x and I/O base at %#x\n", attr, io);
  printf("Searching for PCMCIA card...\n");
  if (!attr || !io) return 0;
  auto* mem = static_cast<volatile uint8_t*>(pci_map_memory(pci, attr, PLX_ATTR_MAP_LEN));
  if (!mem) return 0;
  bool found = find_card(mem);
  writeb(COR_VALUE, mem + COR_OFFSET);
  if (!found) return 0;
  prism2_plx_hw = {};
  prism2_plx_hw.module = PRISM2_PLX_MODULE;
  prism2_plx_hw.iobase = static_cast<uint16_t>(io);
  nic->irqno = 0;
  return prism2_probe(nic, &prism2_plx_hw);
}

void prism2_plx_disable(legacy_nic*, void*) {}

int prism2_plx_probe(pci_device* pci) {
  return legacy_nic_probe(pci, legacy_pci_set_drvdata, &pci->dev, prism2_plx_probe_nic,
                          prism2_plx_disable);
}

void prism2_plx_remove(pci_device* pci) {
  legacy_nic_remove(pci, legacy_pci_get_drvdata, prism2_plx_disable);
}

const pci_device_id prism2_plx_ids[] = {
    {"ma301", 0x1385, 0x4100, 0},         {"3c-airconnect", 0x10b7, 0x7770, 0},
    {"ss1023", 0x111a, 0x1023, 0},        {"correga", 0x15e8, 0x0130, 0},
    {"smc2602w", 0x1638, 0x1100, 0},      {"gl24110p", 0x16ab, 0x1100, 0},
    {"16ab-1101", 0x16ab, 0x1101, 0},     {"wdt11", 0x16ab, 0x1102, 0},
    {"usr2415", 0x16ec, 0x3685, 0},       {"f5d6000", 0xec80, 0xec00, 0},
    {"emobility", 0x126c, 0x8030, 0},
};

constinit pci_driver prism2_plx_driver = {prism2_plx_ids, array_size(prism2_plx_ids), 0, 0,
                                          prism2_plx_probe, prism2_plx_remove};

}  // namespace

PCI_DRIVER(prism2_plx_driver, ZT_PCI_PRISM2_PLX);

}  // namespace zuvo
