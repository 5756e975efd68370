// The ConnectX-class PCI driver: probe (NODNIC adapters to the NODNIC
// layer, the others brought up here with one Infiniband device per port),
// removal, and its id table.
#include "drivers/infiniband_hca/connectx.h"

#include "core/errors.h"
#include "core/malloc.h"

namespace zuvo {

namespace {

// Serves removal and the failure paths of probe_direct, so it accepts a half-built record: null
// ports and utils are skipped, and connectx_bring_down returns at once unless CONNECTX_UP is set.
// The pages are freed only after the bring-down, since until then the adapter may still be using
// them.
void release_direct(pci_device* pci, connectx_hca* h) {
  for (int i = 1; i >= 0; i--) {
    if (h->ports[i]) ib_device_put(h->ports[i]);
    h->ports[i] = nullptr;
  }
  if (h->utils) free_mlx_utils(&h->utils);
  connectx_bring_down(h);
  connectx_free_pages(h);
  pci_set_drvdata(pci, nullptr);
  heap_free(h);
}

int probe_direct(pci_device* pci) {
  auto* h = static_cast<connectx_hca*>(heap_zalloc(sizeof(connectx_hca)));
  if (!h) return connectx_error(ZENOMEM);
  h->pci = pci;
  pci_set_drvdata(pci, h);
  pci_enable_device(pci);
  h->init = static_cast<uint8_t*>(
      pci_map_memory(pci, pci_bar_start(pci, PCI_BASE_ADDRESS_0), CONNECTX_INIT_LEN));
  // A bring-up that fails has already undone its own steps, so release_direct then has only the
  // record and the page areas to clear away.
  if (!h->init || connectx_bring_up(h)) {
    release_direct(pci, h);
    return -1;
  }
  if (pci->device != CONNECTX_CONNECTIB && init_mlx_utils(&h->utils, pci)) {
    release_direct(pci, h);
    return -1;
  }
  // The ports array holds two, so a capability byte of 1 gives one port and a byte of 4 gives two.
  h->port_count = h->caps[0x37] < 2 ? h->caps[0x37] : 2;
  for (uint32_t i = 0; i < h->port_count; i++) {
    ib_device* d = ib_device_alloc(0);
    if (!d) {
      release_direct(pci, h);
      return connectx_error(ZENOMEM);
    }
    d->op = &connectx_ib_operations;
    d->dev = &pci->dev;
    d->port = i + 1;
    d->ports = h->port_count;
    d->drv_priv = h;
    d->rdma_key = h->mkey;
    h->ports[i] = d;
  }
  for (uint32_t i = 0; i < h->port_count; i++) {
    connectx_ib_update(h->ports[i]);
    int rc = ib_device_register(h->ports[i]);
    // When the second port (i = 1) fails to register, only port 0 is unregistered; release_direct
    // then drops both devices.
    if (rc) {
      while (i--) ib_device_unregister(h->ports[i]);
      release_direct(pci, h);
      return rc;
    }
  }
  // The page areas stay allocated, so connectx_ib_open can bring the adapter up again with the
  // same memory.
  connectx_bring_down(h);  // down until a port is opened
  return 0;
}

}  // namespace

int connectx_probe(pci_device* pci) {
  if (!pci) return connectx_error(ZEINVAL);
  if (pci->device != CONNECTX_CONNECTIB && kavrel_nodnic_is_supported(pci))
    return kavrel_nodnic_probe(pci, &connectx_nodnic_callbacks);
  return probe_direct(pci);
}

void connectx_remove(pci_device* pci) {
  auto* h = static_cast<connectx_hca*>(pci_get_drvdata(pci));
  if (!h) return;
  if (h->nodnic) {  // the NODNIC record begins the same way
    kavrel_nodnic_remove(pci);
    return;
  }
  // Unregistering comes first because release_direct drops the device references and frees the
  // record that the operations reach through drv_priv.
  for (uint32_t i = h->port_count; i-- > 0;)
    if (h->ports[i]) ib_device_unregister(h->ports[i]);
  release_direct(pci, h);
}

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
