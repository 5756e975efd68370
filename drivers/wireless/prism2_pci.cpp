// Prism2.5 on PCI: the hfa384x registers memory-mapped at twice their
// port offsets from the first memory BAR.
#include "core/lib/stdio.h"
#include "core/table_order.h"
#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"
#include "drivers/wireless/hfa384x.h"

namespace zuvo {

namespace {

// Binds a single PCI ID to the shared hfa384x code through the legacy NIC wrapper. The wrapper's
// callback refills one static chip record, maps the registers into it and hands it to
// prism2_probe, which installs the operations. Transmit and poll then work on that record. 256
// bytes are enough: the last register, at port offset 0x36, lands at 0x6c.
constexpr size_t PRISM2_PCI_MAP_LEN = 256;
constinit hfa384x prism2_pci_hw{};

int prism2_pci_probe_nic(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  // Zeroing first drops the previous probe's mapping and leaves iobase at 0, so only membase
  // selects the access path.
  prism2_pci_hw = {};
  prism2_pci_hw.module = PRISM2_PCI_MODULE;
  printf("Prism2.5 has registers at %#lx\n", static_cast<unsigned long>(pci->membase));
  if (!pci->membase) return 0;
  prism2_pci_hw.membase =
      static_cast<volatile uint8_t*>(pci_map_memory(pci, pci->membase, PRISM2_PCI_MAP_LEN));
  if (!prism2_pci_hw.membase) return 0;
  nic->irqno = 0;
  return prism2_probe(nic, &prism2_pci_hw);
}

void prism2_pci_disable(legacy_nic*, void*) {}

int prism2_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, legacy_pci_set_drvdata, &pci->dev, prism2_pci_probe_nic,
                          prism2_pci_disable);
}

void prism2_pci_remove(pci_device* pci) {
  legacy_nic_remove(pci, legacy_pci_get_drvdata, prism2_pci_disable);
}

const pci_device_id prism2_pci_ids[] = {
    {"prism2_pci", 0x1260, 0x3873, 0},
};

constinit pci_driver prism2_pci_driver = {prism2_pci_ids, array_size(prism2_pci_ids), 0, 0,
                                          prism2_pci_probe, prism2_pci_remove};

}  // namespace

PCI_DRIVER(prism2_pci_driver, ZT_PCI_PRISM2);

}  // namespace zuvo
