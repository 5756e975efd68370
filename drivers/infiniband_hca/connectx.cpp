// The ConnectX-class PCI driver: probe and removal, and its id table.
#include "drivers/infiniband_hca/connectx.h"

#include "core/errors.h"

namespace zuvo {

int32_t connectx_error(uint32_t base) { return error(base, MC_DRIVER, CONNECTX_MODULE); }

int connectx_probe(pci_device* pci) {
  if (!pci) return connectx_error(ZEINVAL);
  if (pci->device != CONNECTX_CONNECTIB && kavrel_nodnic_is_supported(pci))
    return kavrel_nodnic_probe(pci, &connectx_nodnic_callbacks);
  // Adapters without the NODNIC interface are driven through their own
  // command queue, which this driver does not do.
  return connectx_error(ZENOTSUP);
}

void connectx_remove(pci_device* pci) { kavrel_nodnic_remove(pci); }

static const pci_device_id connectx_ids[] = {
    {"ConnectIB", CONNECTX_VENDOR, 0x1011, 0},    {"ConnectX-4", CONNECTX_VENDOR, 0x1013, 0},
    {"ConnectX-4Lx", CONNECTX_VENDOR, 0x1015, 0}, {"ConnectX-5", CONNECTX_VENDOR, 0x1017, 0},
    {"ConnectX-5EX", CONNECTX_VENDOR, 0x1019, 0}, {"ConnectX-6", CONNECTX_VENDOR, 0x101b, 0},
    {"ConnectX-6DX", CONNECTX_VENDOR, 0x101d, 0}, {"ConnectX-6Lx", CONNECTX_VENDOR, 0x101f, 0},
    {"ConnectX-7", CONNECTX_VENDOR, 0x1021, 0},   {"BlueField", CONNECTX_VENDOR, 0xa2d2, 0},
    {"BlueField-2", CONNECTX_VENDOR, 0xa2d6, 0},
};

static constinit pci_driver connectx_driver = {connectx_ids, array_size(connectx_ids), 0, 0,
                                               connectx_probe, connectx_remove};
PCI_DRIVER(connectx_driver, ZT_PCI_CONNECTX);

}  // namespace zuvo
