// Intel 82576 and I350 virtual-function driver.
#include "drivers/ethernet/intel_gig_vf.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/ethernet/intel.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives a gigabit virtual function in two layers. The hardware functions are reached through
// operation tables in vfgig_hwrec and talk to the physical function by mailbox; the net-device
// operations above them run two rings of eight descriptors. Probe has to fill the tables before
// the first reset, since the reset calls through them. Open resets the function, then allocates
// and programs both rings; transmit and poll hand descriptors over using the indexes and fill
// counts in vfgig_nic. Close resets the function before the ring memory is freed.
static int vfgig_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, VFGIG_MODULE, disc);
}

static uint32_t vf_read(vfgig_hwrec* hw, uint32_t reg) { return readl(io_at(hw->regs, reg)); }
static void vf_write(vfgig_hwrec* hw, uint32_t reg, uint32_t value) {
  writel(value, io_at(hw->regs, reg));
}
// A register read forces earlier posted writes out to the device, so a delay that follows counts
// from their arrival.
static void vf_flush(vfgig_hwrec* hw) { vf_read(hw, VFGIG_STATUS); }

// Hardware layer.

int32_t vfgig_mac_reset(vfgig_hwrec* hw) {
  vf_write(hw, VFGIG_CTRL, vf_read(hw, VFGIG_CTRL) | VFGIG_CTRL_RST);
  int polls = 0;
  // Waits at most 200 rounds of 5 us, about 1 ms, for test_reset to return nonzero; running out of
  // rounds is an error.
  while (polls < 200 && hw->mbox.ops.test_reset(hw, 0) == 0) {
    udelay(5);
    polls++;
  }
  if (polls == 200) return VFGIG_MAC_ERR;
  hw->mbox.timeout = 2000;
  uint32_t msg[3] = {VFGIG_MSG_RESET, 0, 0};
  // The request is one word long, but the reply has three: the status word, then the address in
  // the next two.
  int32_t rc = hw->mbox.ops.send_wait(hw, msg, 1, 0);
  if (rc) return rc;
  mdelay(10);
  rc = hw->mbox.ops.wait_receive(hw, msg, 3, 0);
  if (rc) return rc;
  // The status word must be exactly 0x80000001. perm_addr is written only after this test, so a
  // failed reset leaves the earlier address in place.
  if (msg[0] != (VFGIG_MSG_RESET | VFGIG_MSG_ACK)) return VFGIG_MAC_ERR;
  store_le32(hw->perm_addr, msg[1]);
  store_le16(hw->perm_addr + 4, static_cast<uint16_t>(msg[2]));
  return 0;
}

// Asks the physical function to accept addr. Only an explicit refusal, 0x40000002 once the CTS bit
// is masked off, puts hw->addr back to perm_addr; a mailbox failure leaves hw->addr as it was.
// Nothing is returned, so callers learn the outcome from hw->addr.
void vfgig_mac_set_address(vfgig_hwrec* hw, const uint8_t* addr, uint32_t) {
  uint32_t msg[3] = {VFGIG_MSG_SET_MAC, load_le32(addr), load_le16(addr + 4)};
  if (hw->mbox.ops.send_wait(hw, msg, 3, 0) || hw->mbox.ops.wait_receive(hw, msg, 3, 0)) return;
  if ((msg[0] & ~VFGIG_MSG_CTS) == (VFGIG_MSG_SET_MAC | VFGIG_MSG_NACK))
    memcpy(hw->addr, hw->perm_addr, ETH_ALEN);
}

// Returns 0 even if the address was refused, because set_address reports nothing.
int32_t vfgig_mac_init(vfgig_hwrec* hw) {
  hw->mac.set_address(hw, hw->addr, 0);
  return 0;
}

// Meaningful only after a successful reset, which is what fills perm_addr.
int32_t vfgig_mac_load_address(vfgig_hwrec* hw) {
  memcpy(hw->addr, hw->perm_addr, ETH_ALEN);
  return 0;
}

int32_t vfgig_mac_set_frame(vfgig_hwrec* hw, uint16_t size) {
  uint32_t msg[2] = {VFGIG_MSG_SET_LPE, size};
  return hw->mbox.ops.send_wait(hw, msg, 2, 0);
}

int32_t vfgig_mac_ops_setup(vfgig_hwrec* hw) {
  // The entries follow the field order of vfgig_mac_ops. The three null ones are check_link,
  // get_link_speed and update_multicast, which must not be called through the table.
  hw->mac = {vfgig_mac_reset, vfgig_mac_init, nullptr, nullptr, nullptr, vfgig_mac_set_address,
             vfgig_mac_load_address};
  hw->mc_table_size = 128;
  hw->rar_count = 1;
  return 0;
}

// Only installs the setup functions. The MAC table stays empty until probe calls mac_setup, which
// it does before the mailbox setup.
void vfgig_hooks_setup(vfgig_hwrec* hw) {
  hw->mac_setup = vfgig_mac_ops_setup;
  hw->mbox_setup = igbvf_mbox_setup;
  hw->mbox.setup = igbvf_mbox_setup;
}

// Net-device layer.

// Reset through the physical function and give it our address again; the
// address it settles on becomes the hardware address. Its outcome is not
// checked: the physical function may answer later.
static void vfgig_nic_reset(vfgig_nic* nic) {
  vfgig_hwrec* hw = &nic->hw;
  hw->mac.reset(hw);
  hw->mac.init(hw);
  // After init, hw->addr is the requested address or, on refusal, perm_addr. The test keeps the
  // old hw_addr when that is not a usable station address.
  if (intel_unicast_address(hw->addr)) memcpy(nic->netdev->hw_addr, hw->addr, ETH_ALEN);
}

static void* vfgig_slot(void* ring, uint32_t index) {
  // Descriptors are 16 bytes and the index wraps: index 9 is slot 1, at offset 16.
  return static_cast<uint8_t*>(ring) + (index % VFGIG_NUM_DESC) * 16;
}

// Also serves a half-finished open, as rings that were not allocated are skipped. Pointers are
// cleared so a second call frees nothing twice. The device must be reset first, since it may still
// write to this memory.
static void vfgig_free_rings(vfgig_nic* nic) {
  if (nic->tx_ring) dma_free(&nic->tx_map, nic->tx_ring, VFGIG_RING_LEN);
  nic->tx_ring = nullptr;
  for (auto& iobuf : nic->rx_iobuf) {
    io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
  if (nic->rx_ring) dma_free(&nic->rx_map, nic->rx_ring, VFGIG_RING_LEN);
  nic->rx_ring = nullptr;
}

static void vfgig_write_base(vfgig_hwrec* hw, uint32_t block, uint64_t address) {
  vf_write(hw, block + VFGIG_BAL, static_cast<uint32_t>(address));
  vf_write(hw, block + VFGIG_BAH, static_cast<uint32_t>(address >> 32));
}

// Posts receive buffers in the free slots after the ones the device owns;
// a failed allocation is retried at the next poll.
static bool vfgig_rx_post(vfgig_nic* nic) {
  bool posted = false;
  while (nic->rx_fill < VFGIG_FILL) {
    // With rx_cur 6 and rx_fill 3, the next free slot is 9 % 8 = 1. As rx_fill is below 7 here,
    // the slot is never one the device owns.
    uint32_t slot = (nic->rx_cur + nic->rx_fill) % VFGIG_NUM_DESC;
    io_buffer* iobuf = io_buffer_alloc_mapped(VFGIG_RX_BUF_LEN, nic->netdev->dma);
    if (!iobuf) break;
    uint8_t* desc = static_cast<uint8_t*>(vfgig_slot(nic->rx_ring, slot));
    store_le64(desc, dma_address(&iobuf->map, iobuf->data));
    // Clears the status word, so poll cannot mistake an old done bit for a new frame.
    store_le64(desc + 8, 0);
    nic->rx_iobuf[slot] = iobuf;
    nic->rx_fill++;
    posted = true;
  }
  return posted;
}

static void vfgig_rx_refill(vfgig_nic* nic) {
  if (vfgig_rx_post(nic)) {
    // The descriptors must reach memory before the tail write lets the device read them. The tail
    // is one past the last posted slot: rx_cur 3 with 7 buffers gives 10 % 8 = 2.
    wmb();
    vf_write(&nic->hw, VFGIG_RD + VFGIG_TAIL, (nic->rx_cur + nic->rx_fill) % VFGIG_NUM_DESC);
  }
}

static int vfgig_open(net_device* netdev) {
  auto* nic = static_cast<vfgig_nic*>(netdev->priv);
  vfgig_hwrec* hw = &nic->hw;
  // The reset sends hw->addr to the physical function, so the address to use has to be copied
  // there first.
  memcpy(hw->addr, netdev->ll_addr, ETH_ALEN);
  vfgig_nic_reset(nic);

  nic->tx_ring = dma_alloc(netdev->dma, &nic->tx_map, VFGIG_RING_LEN, VFGIG_RING_LEN);
  if (!nic->tx_ring) {
    vfgig_nic_reset(nic);
    return vfgig_err(ZENOMEM, 2);
  }
  memset(nic->tx_ring, 0, VFGIG_RING_LEN);
  uint32_t tctl = vf_read(hw, VFGIG_TCTL);
  // The transmitter is stopped, and given 10 ms to come to rest, before its ring registers change.
  vf_write(hw, VFGIG_TCTL, tctl & ~VFGIG_TCTL_EN);
  vf_flush(hw);
  mdelay(10);
  vfgig_write_base(hw, VFGIG_TD, dma_address(&nic->tx_map, nic->tx_ring));
  vf_write(hw, VFGIG_TD + VFGIG_LEN, VFGIG_RING_LEN);
  vf_write(hw, VFGIG_TD + VFGIG_HEAD, 0);
  vf_write(hw, VFGIG_TD + VFGIG_TAIL, 0);
  nic->tx_head = nic->tx_tail = nic->tx_fill = 0;
  uint32_t txdctl = vf_read(hw, VFGIG_TD + VFGIG_DCTL) | VFGIG_DCTL_ENABLE;
  vf_write(hw, VFGIG_TD + VFGIG_DCTL, txdctl);
  vf_write(hw, VFGIG_TD + VFGIG_DCTL, txdctl);
  nic->txd_cmd = VFGIG_TXD_CMD;
  vf_write(hw, VFGIG_TCTL, (vf_read(hw, VFGIG_TCTL) & VFGIG_TCTL_COLD_MASK) | VFGIG_TCTL_COLD);
  vf_flush(hw);
  // VFGIG_TCTL_SET includes the enable bit 0x2, so this write starts the transmitter; the ring
  // base, length and indexes must be set by now.
  vf_write(hw, VFGIG_TCTL, (tctl & VFGIG_TCTL_KEEP) | VFGIG_TCTL_SET);

  // A failure from here on resets the function before the memory it was
  // given goes back to the heap.
  nic->rx_ring = dma_alloc(netdev->dma, &nic->rx_map, VFGIG_RING_LEN, VFGIG_RING_LEN);
  if (!nic->rx_ring) {
    vfgig_nic_reset(nic);
    vfgig_free_rings(nic);
    return vfgig_err(ZENOMEM, 3);
  }
  memset(nic->rx_ring, 0, VFGIG_RING_LEN);
  nic->rx_cur = nic->rx_fill = 0;
  vfgig_rx_post(nic);
  // Open insists on all seven buffers, whereas poll carries on with fewer and tries again later.
  if (nic->rx_fill < VFGIG_FILL) {
    vfgig_nic_reset(nic);
    vfgig_free_rings(nic);
    return vfgig_err(ZENOMEM, 4);
  }
  uint32_t rxdctl = vf_read(hw, VFGIG_RD + VFGIG_DCTL);
  // The queue is off while its base and indexes change. The value read before is kept for the
  // write that enables it again.
  vf_write(hw, VFGIG_RD + VFGIG_DCTL, rxdctl & ~VFGIG_DCTL_ENABLE);
  mdelay(10);
  vfgig_write_base(hw, VFGIG_RD, dma_address(&nic->rx_map, nic->rx_ring));
  vf_write(hw, VFGIG_RD + VFGIG_LEN, VFGIG_RING_LEN);
  vf_write(hw, VFGIG_RD + VFGIG_HEAD, 0);
  vf_write(hw, VFGIG_RD + VFGIG_TAIL, 0);
  vfgig_mac_set_frame(hw, VFGIG_MAX_FRAME);
  vf_write(hw, VFGIG_RD + VFGIG_DCTL,
           (rxdctl & VFGIG_RXDCTL_KEEP) | VFGIG_DCTL_ENABLE | VFGIG_RXDCTL_THRESH);
  // vfgig_rx_post does not touch the tail, so the buffers are handed over here, once the queue is
  // enabled. Tail 7 gives the device slots 0 to 6 and leaves slot 7 free.
  vf_write(hw, VFGIG_RD + VFGIG_TAIL, nic->rx_fill);
  return 0;
}

static void vfgig_close(net_device* netdev) {
  auto* nic = static_cast<vfgig_nic*>(netdev->priv);
  vfgig_hwrec* hw = &nic->hw;
  // Interrupts are masked before the pending causes are read away, so none is raised during the
  // shutdown.
  vf_write(hw, VFGIG_EIMC, 0xffffffff);
  vf_read(hw, VFGIG_EICR);
  vf_write(hw, VFGIG_RD + VFGIG_DCTL, vf_read(hw, VFGIG_RD + VFGIG_DCTL) & ~VFGIG_DCTL_ENABLE);
  mdelay(10);
  vfgig_nic_reset(nic);
  vfgig_free_rings(nic);
}

static int vfgig_transmit(net_device* netdev, io_buffer* iobuf) {
  auto* nic = static_cast<vfgig_nic*>(netdev->priv);
  // Refused before anything is stored, so on a full ring the buffer and the indexes are untouched.
  if (nic->tx_fill >= VFGIG_FILL) return vfgig_err(ZENOBUFS, 1);
  uint32_t slot = nic->tx_tail;
  uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf));
  nic->tx_iobuf[slot] = iobuf;
  uint8_t* desc = static_cast<uint8_t*>(vfgig_slot(nic->tx_ring, slot));
  store_le64(desc, dma_address(&iobuf->map, iobuf->data));
  // The low bits carry the buffer length, and the next word the payload length from bit 14 up: 60
  // bytes give 0x2b30003c and 60 << 14 = 0xf0000. That second word also clears the done bit that
  // poll looks for.
  store_le32(desc + 8, nic->txd_cmd | len);
  store_le32(desc + 12, len << 14);
  // The device may fetch the descriptor as soon as the tail moves, so its contents have to be in
  // memory first.
  wmb();
  nic->tx_tail = (nic->tx_tail + 1) % VFGIG_NUM_DESC;
  nic->tx_fill++;
  vf_write(&nic->hw, VFGIG_TD + VFGIG_TAIL, nic->tx_tail);
  vf_flush(&nic->hw);
  return 0;
}

static void vfgig_poll(net_device* netdev) {
  auto* nic = static_cast<vfgig_nic*>(netdev->priv);
  // Transmit completions, whatever else the poll finds.
  while (nic->tx_fill) {
    auto* desc = static_cast<volatile uint8_t*>(vfgig_slot(nic->tx_ring, nic->tx_head));
    // Bit 0 of byte 12 is set by the device when the frame is done. Slots are completed in ring
    // order, so the first unfinished one ends the loop.
    if (!(desc[12] & 1)) break;
    rmb();
    io_buffer* iobuf = nic->tx_iobuf[nic->tx_head];
    nic->tx_iobuf[nic->tx_head] = nullptr;
    net_device_transmit_complete_error(netdev, iobuf, 0);
    memset(const_cast<uint8_t*>(desc), 0, 16);
    // The slot is counted as free only after the callback and the wipe, so a transmit made from
    // within the callback cannot be given this slot.
    nic->tx_fill--;
    nic->tx_head = (nic->tx_head + 1) % VFGIG_NUM_DESC;
  }
  while (nic->rx_fill) {
    uint32_t slot = nic->rx_cur;
    auto* desc = static_cast<uint8_t*>(vfgig_slot(nic->rx_ring, slot));
    uint32_t status = load_le32(desc + 8);
    if (!(status & VFGIG_RXD_DONE)) break;
    // Keeps the length from being read ahead of the done bit that makes it valid.
    rmb();
    size_t len = load_le16(desc + 12);
    io_buffer* iobuf = nic->rx_iobuf[slot];
    nic->rx_iobuf[slot] = nullptr;
    // The slot is wiped and taken off the count before the buffer is passed up, so each path below
    // leaves the ring consistent.
    memset(desc, 0, 16);
    nic->rx_cur = (slot + 1) % VFGIG_NUM_DESC;
    nic->rx_fill--;
    // The length comes from the device: never past the buffer it was given.
    if (len > io_buffer_tailroom(iobuf)) {
      net_device_receive_error(netdev, iobuf, vfgig_err(ZEINVAL, 2));
      continue;
    }
    // The data length is set before the error test, so a frame reported as bad still carries its
    // bytes.
    io_buffer_put(iobuf, len);
    if (status & VFGIG_RXD_ERRORS) {
      net_device_receive_error(netdev, iobuf, vfgig_err(ZEINVAL, 1));
    } else {
      net_device_receive(netdev, iobuf);
    }
  }
  // Runs even if no frame arrived, which is how earlier failed allocations are made up for.
  vfgig_rx_refill(nic);
}

static void vfgig_irq(net_device* netdev, int enable) {
  vfgig_hwrec* hw = &static_cast<vfgig_nic*>(netdev->priv)->hw;
  if (enable) {
    // Automatic clearing and masking are set up before EIMS unmasks the causes, so they already
    // apply to the first interrupt.
    vf_write(hw, VFGIG_EIAC, VFGIG_IRQ_CAUSES);
    vf_write(hw, VFGIG_EIAM, VFGIG_IRQ_CAUSES);
    vf_write(hw, VFGIG_EIMS, VFGIG_IRQ_CAUSES);
  } else {
    // Masks every cause, not only the ones enabled above.
    vf_write(hw, VFGIG_EIMC, 0xffffffff);
  }
}

static constinit const net_device_operations vfgig_operations = {
    vfgig_open, vfgig_close, vfgig_transmit, vfgig_poll, vfgig_irq};

int vfgig_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(vfgig_nic));
  if (!netdev) return vfgig_err(ZENOMEM, 1);
  netdev->op = &vfgig_operations;
  netdev->rx_frames_held = VFGIG_FILL;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  auto* nic = static_cast<vfgig_nic*>(netdev->priv);
  // Has to come before the fields below are filled in, as it wipes the whole private area.
  memset(nic, 0, sizeof(*nic));
  nic->netdev = netdev;
  nic->pci = pci;
  vfgig_hwrec* hw = &nic->hw;
  hw->back = nic;
  nic->ioaddr = static_cast<unsigned long>(pci->ioaddr);
  nic->irq = pci->irq;
  hw->vendor_id = pci->vendor;
  hw->device_id = pci->device;
  nic->tx_ring_size = nic->rx_ring_size = VFGIG_RING_LEN;

  pci_enable_device(pci);
  uint64_t bar = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  hw->regs = bar ? pci_map_memory(pci, bar, pci_bar_size(pci, PCI_BASE_ADDRESS_0)) : nullptr;
  if (!hw->regs) {
    net_device_release(netdev);
    return vfgig_err(ZEIO, 1);
  }
  dma_set_mask(&pci->dma, ~static_cast<uint64_t>(0));
  netdev->dma = &pci->dma;
  // A failed configuration read does not stop the probe; the field gets all ones instead.
  if (pci_read_config_byte(pci, PCI_REVISION, &hw->revision_id)) hw->revision_id = 0xff;
  if (pci_read_config_word(pci, PCI_COMMAND, &hw->pci_cmd)) hw->pci_cmd = 0xffff;
  hw->min_frame = VFGIG_MIN_FRAME;
  hw->max_frame = VFGIG_MAX_FRAME;

  vfgig_hooks_setup(hw);
  int32_t status = hw->mac_setup(hw);
  if (status == 0) status = hw->mbox.setup(hw);
  if (status) {
    net_device_release(netdev);
    return vfgig_err(ZEIO, 2);
  }
  vf_write(hw, VFGIG_EIMC, 0xffffffff);

  // No address from the physical function (no reset, or one no station may
  // own): one of our own making.
  if (hw->mac.reset(hw) == 0) hw->mac.load_address(hw);
  if (!intel_unicast_address(hw->addr)) ethernet_random_address(hw->addr);
  memcpy(netdev->hw_addr, hw->addr, ETH_ALEN);

  // Offers the chosen address to the physical function; if it is refused, hw_addr changes to the
  // address given by the reset.
  vfgig_nic_reset(nic);
  vf_write(hw, VFGIG_CTRL_EXT, vf_read(hw, VFGIG_CTRL_EXT) | VFGIG_CTRL_EXT_DRV_LOAD);

  // The link is reported as up once, here; poll does not read any link state.
  net_device_link_error(netdev, 0);
  int rc = net_device_register(netdev);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  return 0;
}

void vfgig_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  auto* nic = static_cast<vfgig_nic*>(netdev->priv);
  // The stack lets go of the device before the reset, and the release comes last because hw and
  // nic live in its private area.
  net_device_unregister(netdev);
  vfgig_nic_reset(nic);
  net_device_release(netdev);
}

static const pci_device_id vfgig_ids[] = {
    {"igbvf", 0x8086, 0x10ca, 0},
    {"i350vf", 0x8086, 0x1520, 0},
};

static constinit pci_driver vfgig_driver = {vfgig_ids, array_size(vfgig_ids), 0, 0, vfgig_probe,
                                            vfgig_remove};
PCI_DRIVER(vfgig_driver, ZT_PCI_INTEL_GIG_VF);

}  // namespace zuvo
