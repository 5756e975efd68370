// Intel 10-gigabit driver.
#include "drivers/ethernet/intel_10g.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "net/ethernet.h"

namespace zuvo {

// Runs one port of the controller with a single transmit and a single receive ring. Probe maps the
// registers, resets the controller, reads the station address and registers the net device; open
// then creates the rings and programs the receive and transmit paths. The ring work is done by the
// shared ixq helpers on the ixq_nic in the device's private area, while the code here adds the
// controller's own registers. Poll reads the interrupt causes once and acts on the bits it finds.
// Close and remove both reset the controller.
static int tengig_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, TENGIG_MODULE, disc);
}

// Device and link reset; the controller reloads its registers, the receive
// addresses included, from its NVM.
static void tengig_reset(ixq_nic* nic) {
  // Both reset bits go out in one write on top of the current control value. The 20 ms wait keeps
  // callers off the registers, such as the address read in probe, while the reload runs.
  ixq_writel(nic, TENGIG_CTRL, ixq_readl(nic, TENGIG_CTRL) | TENGIG_CTRL_RST | TENGIG_CTRL_LRST);
  mdelay(20);
}

// Reads a register pair as a station address: 0x33221102 followed by 0x80005544 gives
// 02:11:22:33:44:55, the cast dropping the valid bit in the upper half. hw_addr is written only on
// success, so the caller can try another bank.
int tengig_fetch_mac(void* regs, uint32_t reg, uint8_t* hw_addr) {
  uint8_t mac[ETH_ALEN];
  store_le32(mac, readl(io_at(regs, reg)));
  store_le16(mac + 4, static_cast<uint16_t>(readl(io_at(regs, reg + 4))));
  if (!intel_unicast_address(mac)) return tengig_err(ZENOENT, 1);
  memcpy(hw_addr, mac, ETH_ALEN);
  return 0;
}

void tengig_link_check(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  if (ixq_readl(nic, TENGIG_LINKS) & TENGIG_LINKS_UP) {
    net_device_link_error(netdev, 0);
  } else {
    net_device_link_down(netdev);
  }
}

// Clears before it sets, so a bit present in both masks ends up set; a zero clear mask only adds
// bits.
static void tengig_modify(ixq_nic* nic, uint32_t reg, uint32_t clear, uint32_t set) {
  ixq_writel(nic, reg, (ixq_readl(nic, reg) & ~clear) | set);
}

static int tengig_open(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  int rc = ixq_ring_create(nic, &nic->tx);
  if (rc) return rc;
  rc = ixq_ring_create(nic, &nic->rx);
  if (rc) {
    ixq_ring_destroy(nic, &nic->tx);
    return rc;
  }
  const uint8_t* ll = netdev->ll_addr;
  static constexpr uint32_t banks[] = {TENGIG_RAL0, TENGIG_RAL0_2};
  for (uint32_t ral : banks) {
    // Both banks that probe may have read get the current ll_addr. The low four bytes go first,
    // and the valid bit comes with the last two.
    ixq_writel(nic, ral, load_le32(ll));
    ixq_writel(nic, ral + 4, load_le16(ll + 4) | TENGIG_RAH_AV);
  }
  ixq_writel(nic, TENGIG_IVAR0, TENGIG_IVAR0_RX0_TX0);
  tengig_modify(nic, TENGIG_DMATXCTL, 0, TENGIG_DMATXCTL_TE);
  tengig_modify(nic, TENGIG_FCTRL, 0, TENGIG_FCTRL_ACCEPT);
  tengig_modify(nic, TENGIG_SRRCTL, TENGIG_SRRCTL_BSIZE_MASK, TENGIG_SRRCTL_BSIZE_2K);
  tengig_modify(nic, TENGIG_HLREG0, 0, TENGIG_HLREG0_RXCRCSTRP);
  // The frame limit sits in the upper 16 bits: clearing ~0xffff keeps the low half, then 1522 <<
  // 16 = 0x05f20000 goes in.
  tengig_modify(nic, TENGIG_MAXFRS, ~TENGIG_MAXFRS_MASK, TENGIG_MAXFRS_1522);
  tengig_modify(nic, TENGIG_RDRXCTL, 0, TENGIG_RDRXCTL_CRCSTRIP);
  tengig_modify(nic, TENGIG_DCA_RXCTRL, TENGIG_DCA_RXCTRL_BIT12, 0);
  tengig_modify(nic, TENGIG_RXCTRL, 0, TENGIG_RXCTRL_EN);
  ixq_rx_refill(nic);
  tengig_link_check(netdev);
  return 0;
}

static void tengig_close(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  // Both directions are stopped before their rings go away, and the receive buffers are discarded
  // only after the ring that points to them is destroyed.
  tengig_modify(nic, TENGIG_RXCTRL, TENGIG_RXCTRL_EN, 0);
  tengig_modify(nic, TENGIG_DMATXCTL, TENGIG_DMATXCTL_TE, 0);
  ixq_ring_destroy(nic, &nic->rx);
  ixq_rx_discard(nic);
  ixq_ring_destroy(nic, &nic->tx);
  tengig_reset(nic);
}

static void tengig_poll(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  // The read clears the register, so every cause has to be handled from this copy.
  uint32_t causes = ixq_readl(nic, TENGIG_EICR);
  if (!causes) return;
  if (causes & TENGIG_EICR_TX0) ixq_tx_complete(netdev);
  // A miss also collects, because taking finished frames out makes room for the refill below.
  if (causes & (TENGIG_EICR_RX0 | TENGIG_EICR_RX_MISS)) ixq_rx_collect(netdev);
  if (causes & TENGIG_EICR_RX_MISS) net_device_receive_error(netdev, nullptr, tengig_err(ZENOBUFS, 1));
  if (causes & TENGIG_EICR_LSC) tengig_link_check(netdev);
  ixq_rx_refill(nic);
}

static void tengig_irq(net_device* netdev, int enable) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  ixq_writel(nic, enable ? TENGIG_EIMS : TENGIG_EIMC, TENGIG_IRQ_CAUSES);
}

static constinit const net_device_operations tengig_operations = {
    tengig_open, tengig_close, ixq_transmit, tengig_poll, tengig_irq};

int tengig_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(ixq_nic));
  if (!netdev) return tengig_err(ZENOMEM, 1);
  netdev->op = &tengig_operations;
  netdev->rx_frames_held = IXQ_RX_FILL;
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  memset(nic, 0, sizeof(*nic));
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  nic->port = pci_func(pci->busdevfn);
  ixq_ring_init(&nic->tx, TENGIG_TD, ixq_fill_tx_legacy);
  ixq_ring_init(&nic->rx, TENGIG_RD, ixq_fill_rx);

  pci_enable_device(pci);
  nic->regs = pci->membase ? pci_map_memory(pci, pci->membase, TENGIG_BAR_SIZE) : nullptr;
  if (!nic->regs) {
    net_device_release(netdev);
    return tengig_err(ZENODEV, 1);
  }
  nic->dma = &pci->dma;
  dma_set_mask(nic->dma, ~static_cast<uint64_t>(0));
  netdev->dma = nic->dma;

  // The reset has to come before the address read, since it reloads the receive address registers.
  tengig_reset(nic);
  int rc = tengig_fetch_mac(nic->regs, TENGIG_RAL0, netdev->hw_addr);
  // The second bank is tried only when the first holds no usable address.
  if (rc) rc = tengig_fetch_mac(nic->regs, TENGIG_RAL0_2, netdev->hw_addr);
  if (rc == 0) rc = net_device_register(netdev);
  if (rc) {
    // Reached with no address or a failed registration; the reset comes first because it still
    // needs nic, which lives inside netdev.
    tengig_reset(nic);
    net_device_release(netdev);
    return rc;
  }
  tengig_link_check(netdev);
  return 0;
}

void tengig_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  net_device_unregister(netdev);
  tengig_reset(nic);
  net_device_release(netdev);
}

static const pci_device_id tengig_ids[] = {
    {"82599-kx4", 0x8086, 0x10f7, 0},
    {"82599-combo-backplane", 0x8086, 0x10f8, 0},
    {"82599-cx4", 0x8086, 0x10f9, 0},
    {"82599-sfp", 0x8086, 0x10fb, 0},
    {"82599-xaui", 0x8086, 0x10fc, 0},
    {"x540t", 0x8086, 0x1528, 0},
    {"82599-sfp-sf2", 0x8086, 0x154d, 0},
    {"82599en-sfp", 0x8086, 0x1557, 0},
    {"x540t1", 0x8086, 0x1560, 0},
    {"x550t2", 0x8086, 0x1563, 0},
    {"x552", 0x8086, 0x15ab, 0},
    {"x553t", 0x8086, 0x15c8, 0},
    {"x553-sfp", 0x8086, 0x15ce, 0},
    {"x553a", 0x8086, 0x15e4, 0},
    {"x553", 0x8086, 0x15e5, 0},
};

static constinit pci_driver tengig_driver = {tengig_ids, array_size(tengig_ids), 0, 0, tengig_probe,
                                             tengig_remove};
PCI_DRIVER(tengig_driver, ZT_PCI_INTEL_10G);

}  // namespace zuvo
