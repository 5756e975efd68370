// Skeleton network driver.
#include "drivers/ethernet/skeleton.h"

#include "core/errors.h"
#include "core/table_order.h"
#include "net/ethernet.h"

namespace zuvo {

// Binds a PCI device to an Ethernet net device whose operations are stubs that fail or do nothing.
// Probe allocates the net device with a skeleton_nic as its private area, maps the registers,
// resets and registers, in that order, and a failing step jumps to a single release. Remove finds
// the net device again through the driver data that probe stored.
static int skeleton_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, SKELETON_MODULE, disc);
}

static skeleton_nic* skeleton_of(net_device* netdev) {
  return static_cast<skeleton_nic*>(netdev->priv);
}

// Hardware steps: each is where a real driver programs its device.
int skel_reset(skeleton_nic*) { return skeleton_err(ZENOTSUP, 1); }

static int skel_open(net_device*) { return skeleton_err(ZENOTSUP, 2); }
static void skel_close(net_device*) {}
static int skel_transmit(net_device*, io_buffer*) { return skeleton_err(ZENOTSUP, 3); }
static void skel_poll(net_device*) {}
static void skel_irq(net_device*, int) {}

static constinit const net_device_operations skeleton_operations = {
    skel_open, skel_close, skel_transmit, skel_poll, skel_irq};

int skel_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(skeleton_nic));
  if (!netdev) return skeleton_err(ZENOMEM, 1);
  netdev->op = &skeleton_operations;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  skeleton_nic* nic = skeleton_of(netdev);
  nic->regs = nullptr;

  int rc;
  pci_enable_device(pci);
  nic->regs = pci_map_memory(pci, pci->membase, SKELETON_BAR_SIZE);
  if (!nic->regs) {
    rc = skeleton_err(ZENODEV, 1);
    goto fail;
  }
  // skel_reset returns an error unconditionally, so the steps below run only once it has a body
  // that can return 0.
  rc = skel_reset(nic);
  if (rc) goto fail;
  rc = net_device_register(netdev);
  if (rc) goto fail;
  net_device_link_error(netdev, 0);
  return 0;

fail:
  net_device_release(netdev);
  return rc;
}

void skel_remove(pci_device* pci) {
  net_device* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  // Unregistering comes first so the device is out of use before it is reset. The release comes
  // last because skeleton_nic lives in the net device's private area.
  net_device_unregister(netdev);
  skel_reset(skeleton_of(netdev));
  net_device_release(netdev);
}

static const pci_device_id skeleton_ids[] = {
    {"skel", 0x5ce1, 0x5ce1, 0},
};

static constinit pci_driver skeleton_driver = {skeleton_ids, array_size(skeleton_ids), 0, 0,
                                               skel_probe, skel_remove};
PCI_DRIVER(skeleton_driver, ZT_PCI_SKELETON);

}  // namespace zuvo
