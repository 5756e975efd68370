// Intel 10-gigabit virtual-function driver.
#include "drivers/ethernet/intel_10g_vf.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives a virtual function that agrees its address, frame size and queues with the physical
// function over a mailbox, while data moves through the shared ixq rings. Probe resets over the
// mailbox to get the hardware address and then registers the device. Open resets and negotiates
// again before it creates the rings, because a reset of the function lies between the two. Poll
// dispatches on causes read once from a register that clears on reading. Close, remove and a
// failed open leave the function reset.
static int tengigvf_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, TENGIGVF_MODULE, disc);
}

// Returns without waiting. Where the function is used again, intelvf_mbox_reset has to follow
// before any other message, as it does in open and probe.
static void tengigvf_reset(ixq_nic* nic) { ixq_writel(nic, TENGIGVF_CTRL, TENGIGVF_CTRL_RST); }

void tengigvf_link_check(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  if (ixq_readl(nic, TENGIGVF_LINKS) & TENGIGVF_LINKS_UP) {
    net_device_link_error(netdev, 0);
  } else {
    net_device_link_down(netdev);
  }
}

// Everything up to the rings: the physical function's view of the function.
static int tengigvf_negotiate(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  // No address buffer is passed: probe has already filled hw_addr, and the address to use is sent
  // below from ll_addr.
  int rc = intelvf_mbox_reset(nic, nullptr);
  if (rc) return rc;
  intelvf_msg api = {{INTELVF_MSG_API, TENGIGVF_API_VERSION, 0, 0, 0}};
  intelvf_mbox_msg(nic, &api);  // an older physical function keeps version 1
  rc = intelvf_mbox_set_mac(nic, netdev->ll_addr);
  if (rc) return rc;
  rc = intelvf_mbox_set_mtu(nic, netdev->max_pkt_len);
  if (rc) return rc;
  // All eight queue pairs are reset though only the first carries data. Block i starts at base + i
  // * 0x40, so the last transmit block is at 0x2000 + 7 * 0x40 = 0x21c0.
  for (uint32_t i = 0; i < TENGIGVF_QUEUES; i++) {
    ixq_ring_reset(nic, TENGIGVF_TD + i * TENGIGVF_QUEUE_STRIDE);
    ixq_ring_reset(nic, TENGIGVF_RD + i * TENGIGVF_QUEUE_STRIDE);
  }
  ixq_writel(nic, TENGIGVF_PSRTYPE, 0);
  intelvf_msg queues = {{INTELVF_MSG_GET_QUEUES, 0, 0, 0, 0}};
  // Stripping is turned on only if the exchange succeeds, the reply has the same type and is
  // acknowledged, and dword 3 is nonzero. Any other outcome leaves RXDCTL alone and is no error.
  if (intelvf_mbox_msg(nic, &queues) == 0 &&
      (queues.dword[0] & INTELVF_MSG_TYPE_MASK) == INTELVF_MSG_GET_QUEUES &&
      (queues.dword[0] & INTELVF_MSG_ACK) && queues.dword[3]) {
    // A port VLAN: the physical function tags our frames, we strip the tag.
    ixq_writel(nic, TENGIGVF_RXDCTL, ixq_readl(nic, TENGIGVF_RXDCTL) | TENGIGVF_RXDCTL_VME);
  }
  return 0;
}

static int tengigvf_open(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  tengigvf_reset(nic);
  int rc = tengigvf_negotiate(netdev);
  if (rc == 0) {
    rc = ixq_ring_create(nic, &nic->tx);
    if (rc == 0) {
      rc = ixq_ring_create(nic, &nic->rx);
      // Undoing the transmit ring here means the common failure path below only has to reset the
      // function.
      if (rc) ixq_ring_destroy(nic, &nic->tx);
    }
  }
  if (rc) {
    tengigvf_reset(nic);
    return rc;
  }
  ixq_writel(nic, TENGIGVF_IVAR0, TENGIGVF_IVAR0_RX0_TX0);
  // 0x82 is the valid bit 0x80 with cause number 2, and 1 << 2 = 0x4 is the mailbox bit that poll
  // tests.
  ixq_writel(nic, TENGIGVF_IVAR_MISC, TENGIGVF_IVAR_MISC_MBOX);
  // The keep mask clears bits 0 to 4 (buffer size), 8 to 11 (header field) and 25 to 27
  // (descriptor type). The type stays 0, which selects legacy descriptors.
  ixq_writel(nic, TENGIGVF_SRRCTL,
             (ixq_readl(nic, TENGIGVF_SRRCTL) & TENGIGVF_SRRCTL_KEEP) | TENGIGVF_SRRCTL_SET);
  ixq_writel(nic, TENGIGVF_DCA_RXCTRL,
             ixq_readl(nic, TENGIGVF_DCA_RXCTRL) & ~TENGIGVF_DCA_RXCTRL_BIT12);
  ixq_rx_refill(nic);
  tengigvf_link_check(netdev);
  return 0;
}

static void tengigvf_close(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  // The ring is destroyed before its buffers are discarded, so the device no longer holds
  // descriptors that point to them.
  ixq_ring_destroy(nic, &nic->rx);
  ixq_rx_discard(nic);
  ixq_ring_destroy(nic, &nic->tx);
  tengigvf_reset(nic);
}

static void tengigvf_poll(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  uint32_t causes = ixq_readl(nic, TENGIGVF_EICR);
  if (!causes) return;
  if (causes & TENGIGVF_EICR_TX0) ixq_tx_complete(netdev);
  if (causes & TENGIGVF_EICR_RX0) ixq_rx_collect(netdev);
  if (causes & TENGIGVF_EICR_MBOX) {
    int rc = intelvf_mbox_poll(nic);
    if (rc) net_device_receive_error(netdev, nullptr, rc);
    // No cause bit stands for a link change alone, so the link is read again on every mailbox
    // event, even when the mailbox poll fails.
    tengigvf_link_check(netdev);
  }
  ixq_rx_refill(nic);
}

static void tengigvf_irq(net_device* netdev, int enable) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  ixq_writel(nic, enable ? TENGIGVF_EIMS : TENGIGVF_EIMC, TENGIGVF_IRQ_CAUSES);
}

static constinit const net_device_operations tengigvf_operations = {
    tengigvf_open, tengigvf_close, ixq_transmit, tengigvf_poll, tengigvf_irq};

int tengigvf_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(ixq_nic));
  if (!netdev) return tengigvf_err(ZENOMEM, 1);
  netdev->op = &tengigvf_operations;
  netdev->rx_frames_held = IXQ_RX_FILL;
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  memset(nic, 0, sizeof(*nic));
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  nic->port = pci_func(pci->busdevfn);
  // The mailbox offsets must be in place before the first intelvf_mbox_reset, and after the
  // memset, which would wipe them.
  nic->mbox.ctrl = TENGIGVF_MAILBOX;
  nic->mbox.mem = TENGIGVF_MBMEM;
  ixq_ring_init(&nic->tx, TENGIGVF_TD, ixq_fill_tx_advanced);
  ixq_ring_init(&nic->rx, TENGIGVF_RD, ixq_fill_rx);

  pci_enable_device(pci);
  nic->regs = pci->membase ? pci_map_memory(pci, pci->membase, TENGIGVF_BAR_SIZE) : nullptr;
  if (!nic->regs) {
    net_device_release(netdev);
    return tengigvf_err(ZENODEV, 1);
  }
  nic->dma = &pci->dma;
  dma_set_mask(nic->dma, ~static_cast<uint64_t>(0));
  netdev->dma = nic->dma;

  tengigvf_reset(nic);
  int rc = intelvf_mbox_reset(nic, netdev->hw_addr);
  if (rc == 0) {
    // Puts the function back into reset state once the address is known; open starts the
    // negotiation from the beginning.
    tengigvf_reset(nic);
    rc = net_device_register(netdev);
  }
  if (rc) {
    tengigvf_reset(nic);
    net_device_release(netdev);
    return rc;
  }
  tengigvf_link_check(netdev);
  return 0;
}

void tengigvf_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  // Unregistering comes first so that the stack is done with the device before it is reset; the
  // release comes last because nic is part of netdev.
  net_device_unregister(netdev);
  tengigvf_reset(nic);
  net_device_release(netdev);
}

static const pci_device_id tengigvf_ids[] = {
    {"82599-vf", 0x8086, 0x10ed, 0},
    {"x540-vf", 0x8086, 0x1515, 0},
    {"x550-vf", 0x8086, 0x1565, 0},
    {"x552-vf", 0x8086, 0x15a8, 0},
    {"x557-vf", 0x8086, 0x15c5, 0},
};

static constinit pci_driver tengigvf_driver = {tengigvf_ids, array_size(tengigvf_ids), 0, 0,
                                               tengigvf_probe, tengigvf_remove};
PCI_DRIVER(tengigvf_driver, ZT_PCI_INTEL_10G_VF);

}  // namespace zuvo
