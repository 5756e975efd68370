// Neterion X3100 driver: probe with the firmware-version requirement, and
// the net-device operations over the one vpath in use.
#include "drivers/ethernet/vxge.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Binds the adapter to the network stack: probe queries the hardware, turns away unsuitable
// functions and firmware, builds the device record and registers a net device whose private area
// holds the vxge_nic. Open, transmit, poll and close then work on the single vpath, ring and FIFO
// embedded in the device record. VXGE_FLAG_UP ties them together: open sets it once the vpath and
// MTU are in place, close drops it first, and transmit and poll refuse to run without it.
static int vxge_err(uint32_t base) { return error(base, MC_DRIVER, VXGE_MODULE); }

static vxge_nic* vxge_of(net_device* netdev) { return static_cast<vxge_nic*>(netdev->priv); }

// Also runs after a failed open: vp_open is still 0 then, so the hardware layer, which has undone
// its own partial work, is not called again.
static void vxge_close_vpath(vxge_nic* nic) {
  if (nic->vpath && nic->vp_open) vxge_vpath_close(nic->vpath);
  nic->vp_open = 0;
  nic->vpath = nullptr;
}

static uint32_t vxge_open_vpath(vxge_nic* nic) {
  vxge_device* dev = nic->vdev;
  nic->vpath = &dev->vpath;
  uint32_t rc = vxge_vpath_open_all(dev, nic->netdev);
  if (rc) {
    vxge_close_vpath(nic);
    return rc;
  }
  nic->vp_open = 1;
  // Vpath 0 is the top bit, so vpath 3 sets bit 60; vxge_vpath_close clears it again.
  dev->vpaths_deployed |= 1ull << (63 - nic->vp_id);
  return VXGE_HW_OK;
}

static void vxge_irq(net_device* netdev, int enable) {
  vxge_device* dev = vxge_of(netdev)->vdev;
  vxge_wr32(dev->regs.common, VXGE_CMN_TITAN_MASK_ALL,
            enable ? VXGE_MASK_ALL_ENABLE : VXGE_MASK_ALL_DISABLE);
}

static int vxge_open(net_device* netdev) {
  vxge_nic* nic = vxge_of(netdev);
  vxge_device* dev = nic->vdev;
  net_device_link_down(netdev);
  if (vxge_open_vpath(nic)) return vxge_err(ZEPERM);
  nic->mtu = VXGE_MTU;
  // An MTU of 1500 means a 1526-byte frame, which must fit the vpath's max_frame.
  if (vxge_vpath_set_mtu(nic->vpath, nic->mtu)) {
    vxge_close_vpath(nic);
    return vxge_err(ZEPERM);
  }
  nic->flags |= VXGE_FLAG_UP;
  mb();
  // vpath_open sampled the link state moments ago; without this an already running link would stay
  // reported as down.
  if (dev->link_state == 2) net_device_link_up(netdev);
  vxge_device_intr_enable(dev);
  vxge_vpath_enable(nic->vpath);
  mb();
  // The doorbell comes after the enable, with a barrier between, so the receive descriptors are
  // announced to a vpath that is already running.
  vxge_ring_initial_doorbell(nic->vpath);
  return 0;
}

static void vxge_close(net_device* netdev) {
  vxge_nic* nic = vxge_of(netdev);
  vxge_device* dev = nic->vdev;
  if (!(nic->flags & VXGE_FLAG_UP)) return;
  // Dropped before any teardown, so transmit and poll turn back while the queues are being taken
  // apart.
  nic->flags &= ~VXGE_FLAG_UP;
  vxge_vpath_clear_mtu(dev);
  net_device_link_down(netdev);
  vxge_device_intr_disable(dev);
  uint64_t mode = dev->hw_info.function_mode;
  if (mode == 1 || mode == 5 || mode == 8 || mode == 9)
    vxge_wr32(dev->regs.common, VXGE_CMN_TITAN_MASK_ALL, VXGE_MASK_ALL_ENABLE);
  // vxge_vpath_reset just starts the reset. The wait on this vpath's in-progress bit has to
  // precede the close, which deletes the ring and FIFO the vpath works on.
  if (nic->vpath && vxge_vpath_reset(nic->vpath) == 0)
    vxge_wait_clear(io_at(dev->regs.common, VXGE_CMN_VPATH_RST_IN_PROG), 1ull << (63 - nic->vp_id),
                    1000);
  vxge_close_vpath(nic);
}

// On either error the buffer has not been touched and no descriptor was filled.
static int vxge_transmit(net_device* netdev, io_buffer* iobuf) {
  vxge_nic* nic = vxge_of(netdev);
  if (!(nic->flags & VXGE_FLAG_UP)) return vxge_err(ZEIO);
  vxge_fifo* fifo = &nic->vdev->fifo;
  uint8_t* txd = vxge_fifo_free_txd(fifo);
  if (!txd) return vxge_err(ZENOBUFS);
  vxge_fifo_fill_txd(fifo, txd, iobuf);
  vxge_fifo_post_txd(fifo, txd);
  return 0;
}

static void vxge_poll(net_device* netdev) {
  vxge_nic* nic = vxge_of(netdev);
  if (!(nic->flags & VXGE_FLAG_UP)) return;
  vxge_device* dev = nic->vdev;
  // Its status is ignored: both queues are polled whether or not an interrupt was pending.
  vxge_device_begin_irq(dev);
  vxge_fifo_poll(&dev->fifo);
  vxge_ring_poll(&dev->ring);
}

// Initialised by position, so the order must follow net_device_operations.
static constinit const net_device_operations vxge_operations = {vxge_open, vxge_close,
                                                                vxge_transmit, vxge_poll, vxge_irq};

// --- Probe and remove ---

static uint32_t vxge_register_netdev(vxge_device* dev, vxge_nic** out) {
  net_device* netdev = ethernet_device_alloc(sizeof(vxge_nic));
  if (!netdev) return VXGE_HW_FAIL;
  vxge_nic* nic = vxge_of(netdev);
  memset(nic, 0, sizeof(*nic));
  nic->netdev = netdev;
  nic->pdev = dev->pdev;
  nic->vdev = dev;
  netdev->dev = &dev->pdev->dev;
  netdev->dma = &dev->pdev->dma;
  netdev->op = &vxge_operations;
  // One receive buffer for each ring slot stays with the driver while the vpath is open.
  netdev->rx_frames_held = VXGE_RX_DESCS;
  memcpy(netdev->hw_addr, dev->hw_info.mac_addrs[dev->first_vp_id], 6);
  if (net_device_register(netdev)) {
    net_device_release(netdev);
    return VXGE_HW_FAIL;
  }
  *out = nic;
  return VXGE_HW_OK;
}

// The vxge_nic lies in the net device's private area and must not be used after the release.
static void vxge_unregister_netdev(vxge_device* dev) {
  net_device* netdev = dev->ndev;
  net_device_unregister(netdev);
  net_device_release(netdev);
}

// Clearing the driver data makes a later vxge_remove return at once.
static int vxge_probe_fail(pci_device* pci, int rc) {
  pci_set_drvdata(pci, nullptr);
  printf("%s: WARNING!! Driver loading failed!!\n", "vxge");
  return rc;
}

int vxge_probe(pci_device* pci) {
  uint8_t revision = 0;
  pci_read_config_byte(pci, PCI_REVISION, &revision);
  uint8_t titan1 = (pci->device == 0x5733 || pci->device == 0x5833) && revision == 1;
  uint64_t start = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  uint64_t size = pci_bar_size(pci, PCI_BASE_ADDRESS_0);
  pci_enable_device(pci);
  void* bar0 = start && size ? pci_map_memory(pci, start, size) : nullptr;
  if (!bar0) return vxge_probe_fail(pci, vxge_err(ZENODEV));

  vxge_hw_info info;
  if (vxge_query_hw_info(pci, bar0, &info)) return vxge_probe_fail(pci, vxge_err(ZEINVAL));
  // Other functions are declined without the failure message.
  if (info.func_id != 0) {
    pci_set_drvdata(pci, nullptr);
    return vxge_err(ZEINVAL);
  }
  // The top 17 bits stand for vpaths 0 to 16; at least one must be set, or the search for the
  // first one below would not end.
  if (!(info.vpath_mask & 0xffff800000000000ull)) return vxge_probe_fail(pci, vxge_err(ZEINVAL));
  // Accepts 1.6 and later within major version 1: both 1.5 and 2.0 are refused.
  if (info.fw_version.major != 1 || info.fw_version.minor < 6) {
    printf("%s: Adapter's current firmware version: %d.%d.%d\n", "vxge", info.fw_version.major,
           info.fw_version.minor, info.fw_version.build);
    printf("%s: Upgrade firmware to version %d.%d.%d\n", "vxge", 1, 6, 0);
    return vxge_probe_fail(pci, vxge_err(ZEACCES));
  }
  vxge_device* dev = nullptr;
  if (vxge_device_init(&dev, bar0, pci, titan1)) return vxge_probe_fail(pci, vxge_err(ZEINVAL));
  memcpy(&dev->hw_info, &info, sizeof(info));
  uint32_t first = 0;
  while (!(info.vpath_mask & (1ull << (63 - first)))) first++;
  uint32_t mode = 0;
  // The device layer read the assignments a second time; both readings must agree, because first
  // also picks the MAC address and the vpath number.
  if (first != dev->first_vp_id || vxge_check_rx_config(dev, info.vpath_mask) ||
      vxge_get_function_mode(dev, &mode)) {
    vxge_device_free(dev);
    return vxge_probe_fail(pci, vxge_err(ZEINVAL));
  }
  dev->hw_info.function_mode = mode;
  pci_set_drvdata(pci, dev);
  vxge_nic* nic = nullptr;
  // The driver data set just above would dangle once the device is freed, and vxge_probe_fail
  // clears it.
  if (vxge_register_netdev(dev, &nic)) {
    vxge_device_free(dev);
    return vxge_probe_fail(pci, vxge_err(ZEINVAL));
  }
  dev->vdev = nic;
  dev->ndev = nic->netdev;
  nic->titan1 = titan1;
  nic->mtu = VXGE_MTU;
  nic->vp_id = first;
  nic->bar0 = bar0;
  memcpy(nic->mac, info.mac_addrs[first], 6);
  // The product description fills all 64 bytes from the adapter, so the last byte is given up for
  // a terminator.
  dev->hw_info.serial_number[63] = 0;
  dev->hw_info.part_number[63] = 0;
  dev->hw_info.product_desc[63] = 0;
  return 0;
}

// The net device goes first, since its operations reach through the nic into the device record.
void vxge_remove(pci_device* pci) {
  auto* dev = static_cast<vxge_device*>(pci_get_drvdata(pci));
  if (!dev) return;
  vxge_unregister_netdev(dev);
  vxge_device_free(dev);
  pci_set_drvdata(pci, nullptr);
}

// There is no end marker; the driver record carries the count.
static const pci_device_id vxge_ids[] = {
    {"vxge-x3100", 0x17d5, 0x5833, 0},
};

static constinit pci_driver vxge_driver = {vxge_ids, array_size(vxge_ids), 0,
                                           0,        vxge_probe,           vxge_remove};
PCI_DRIVER(vxge_driver, ZT_PCI_X3100);

}  // namespace zuvo
