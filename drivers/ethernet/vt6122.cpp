// VIA VT6122 driver.
#include "drivers/ethernet/vt6122.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives the controller with two descriptor rings in heap memory, where an ownership bit in each
// status word says whether the controller or the driver may use the entry. Open allocates the
// rings, fills the receive side and starts the queues; transmit adds one descriptor and wakes the
// queue. Poll acknowledges events, collects received and sent frames, then refills. Running
// counters pick the slots modulo the ring size, and receive buffers go to the controller only in
// whole groups. PHY registers take a separate path that stops automatic polling around each
// access.
static int vt_err(uint32_t base) { return error(base, MC_DRIVER, VT6122_MODULE); }

static vt6122_nic* vt_of(net_device* netdev) { return static_cast<vt6122_nic*>(netdev->priv); }

static uint8_t rd8(vt6122_nic* v, uint32_t reg) { return readb(io_at(v->regs, reg)); }
static uint16_t rd16(vt6122_nic* v, uint32_t reg) { return readw(io_at(v->regs, reg)); }
static void wr8(vt6122_nic* v, uint32_t reg, uint8_t x) { writeb(x, io_at(v->regs, reg)); }
static void wr16(vt6122_nic* v, uint32_t reg, uint16_t x) { writew(x, io_at(v->regs, reg)); }
static void wr32(vt6122_nic* v, uint32_t reg, uint32_t x) { writel(x, io_at(v->regs, reg)); }

// Waits until `bit` of the byte register reads as `set`; false on timeout.
static bool vt_wait(vt6122_nic* v, uint32_t reg, uint8_t bit, bool set) {
  for (unsigned int i = 0; i < VT6122_MAX_WAIT; i++) {
    udelay(1);
    if (((rd8(v, reg) & bit) != 0) == set) return true;
  }
  return false;
}

// Clears a bit in each of two other registers, then sets the reset bit and waits for the
// controller to clear it. Probe uses this both to start and to clean up after a later failure.
static int vt_reset(vt6122_nic* v) {
  wr8(v, VT6122_CHIPGCR, rd8(v, VT6122_CHIPGCR) & ~VT6122_CHIPGCR_DS);
  wr8(v, VT6122_STICKY, rd8(v, VT6122_STICKY) & ~VT6122_STICKY_DS0);
  wr8(v, VT6122_CR1_SET, VT6122_CR1_RESET);
  return vt_wait(v, VT6122_CR1_SET, VT6122_CR1_RESET, false) ? 0 : vt_err(ZEINVAL);
}

// --- PHY access: the controller's own PHY, with automatic polling stopped ---

static void vt_autopoll_stop(vt6122_nic* v) {
  wr8(v, VT6122_MIICR, 0);
  vt_wait(v, VT6122_MIISR, VT6122_MIISR_IDLE, true);  // a timeout is ignored
}

static void vt_autopoll_start(vt6122_nic* v) {
  wr8(v, VT6122_MIICR, VT6122_MIICR_AUTOPOLL);
  vt_wait(v, VT6122_MIISR, VT6122_MIISR_IDLE, false);
}

// Expects the caller to have stopped automatic polling and starts it again itself, even after a
// timeout. The command bit clears once the access is finished, which is what the wait looks for.
static int vt_mii_command(vt6122_nic* v, unsigned int reg, uint8_t command) {
  wr8(v, VT6122_MIIAD, static_cast<uint8_t>(reg));
  wr8(v, VT6122_MIICR, rd8(v, VT6122_MIICR) | command);
  bool done = vt_wait(v, VT6122_MIICR, command, false);
  vt_autopoll_start(v);
  return done ? 0 : vt_err(ZETIMEDOUT);
}

// The bus is embedded in the driver state, so container_of gets back to it. The PHY address is
// ignored. Data comes back as 0 to 0xffff, and callers tell errors by their negative sign.
int vt6122_mdio_read(mdio_bus* bus, unsigned int, unsigned int reg) {
  vt6122_nic* v = container_of(bus, vt6122_nic, mdio);
  vt_autopoll_stop(v);
  int rc = vt_mii_command(v, reg, VT6122_MIICR_RCMD);
  return rc ? rc : rd16(v, VT6122_MIIDATA);
}

int vt6122_mdio_write(mdio_bus* bus, unsigned int, unsigned int reg, unsigned int value) {
  vt6122_nic* v = container_of(bus, vt6122_nic, mdio);
  vt_autopoll_stop(v);
  wr16(v, VT6122_MIIDATA, static_cast<uint16_t>(value));
  return vt_mii_command(v, reg, VT6122_MIICR_WCMD);
}

static constinit const mdio_operations vt6122_mdio_operations = {vt6122_mdio_read,
                                                                 vt6122_mdio_write};

static void vt_link_check(vt6122_nic* v) {
  if (rd8(v, VT6122_PHYSR) & VT6122_PHYSR_LINK)
    net_device_link_up(v->netdev);
  else
    net_device_link_down(v->netdev);
  vt_autopoll_start(v);
}

// --- Rings ---

static uint8_t* rx_desc(vt6122_nic* v, uint32_t counter) {
  return v->rx_ring + (counter % VT6122_NUM_DESC) * VT6122_RX_DESC_LEN;
}
static uint8_t* tx_desc(vt6122_nic* v, uint32_t counter) {
  return v->tx_ring + (counter % VT6122_NUM_DESC) * VT6122_TX_DESC_LEN;
}

// A word the controller writes in memory, read afresh.
static uint32_t shared32(const uint8_t* p) {
  rmb();
  return load_le32(p);
}

// Receive descriptors the controller was given: only whole groups are.
static uint32_t rx_handed(vt6122_nic* v) { return v->rx_prod - v->rx_prod % VT6122_RX_GROUP; }

// Fills free slots until the ring is full or memory runs out, but sets the ownership bits only
// when a group is complete. If a group were 4, a producer at 9 would leave one filled descriptor
// waiting until the counter reaches 12. Such entries keep their buffers, and a later call
// completes the group.
static void vt_refill_rx(vt6122_nic* v) {
  while (v->rx_prod - v->rx_cons < VT6122_NUM_DESC) {
    io_buffer* iobuf = io_buffer_alloc(VT6122_RX_BUF_LEN);
    if (!iobuf) break;
    uint32_t address = bus_address(iobuf->data);
    // An address of 0 means that the controller cannot use the buffer, which is then treated like
    // a failed allocation.
    if (!address) {
      io_buffer_free(iobuf);
      break;
    }
    uint8_t* desc = rx_desc(v, v->rx_prod);
    store_le32(desc + VT6122_DESC_WORD1, 0);
    store_le32(desc + VT6122_DESC_ADDR, address);
    store_le32(desc + VT6122_DESC_SIZE, VT6122_RX_SIZE);
    v->rx_iobuf[v->rx_prod % VT6122_NUM_DESC] = iobuf;
    v->rx_prod++;
    if (v->rx_prod % VT6122_RX_GROUP == 0) {
      wmb();
      for (uint32_t i = v->rx_prod - VT6122_RX_GROUP; i != v->rx_prod; i++)
        store_le32(rx_desc(v, i) + VT6122_DESC_STATUS, VT6122_OWN);
      v->rx_credit += VT6122_RX_GROUP;
    }
  }
  // The credit counts descriptors handed over since the last register write, so groups completed
  // in one call are announced together.
  if (v->rx_credit) {
    wmb();
    wr16(v, VT6122_RXCREDIT, static_cast<uint16_t>(v->rx_credit));
    v->rx_credit = 0;
  }
}

// Also serves a partly failed open, hence the tests for null rings. Only receive buffers are freed
// here, since the driver keeps no pointers to frames being sent.
static void vt_free_rings(vt6122_nic* v) {
  for (io_buffer*& iobuf : v->rx_iobuf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
  if (v->rx_ring) heap_free_block(v->rx_ring, VT6122_NUM_DESC * VT6122_RX_DESC_LEN);
  if (v->tx_ring) heap_free_block(v->tx_ring, VT6122_NUM_DESC * VT6122_TX_DESC_LEN);
  v->rx_ring = v->tx_ring = nullptr;
  v->rx_prod = v->rx_cons = v->rx_credit = v->tx_prod = v->tx_cons = 0;
}

// --- Net device operations ---

static int vt_open(net_device* netdev) {
  vt6122_nic* v = vt_of(netdev);
  size_t rx_len = VT6122_NUM_DESC * VT6122_RX_DESC_LEN, tx_len = VT6122_NUM_DESC * VT6122_TX_DESC_LEN;
  v->rx_ring = static_cast<uint8_t*>(heap_alloc_block(rx_len, VT6122_RING_ALIGN, 0));
  v->tx_ring = v->rx_ring ? static_cast<uint8_t*>(heap_alloc_block(tx_len, VT6122_RING_ALIGN, 0))
                          : nullptr;
  // The controller takes 32-bit addresses only.
  if (!v->tx_ring || !bus_address(v->rx_ring) || !bus_address(v->tx_ring)) {
    vt_free_rings(v);
    return vt_err(ZENOMEM);
  }
  // Zeroed status words carry no ownership bit, so entries not yet handed over look finished;
  // rx_handed keeps vt_poll_rx from reading them.
  memset(v->rx_ring, 0, rx_len);
  memset(v->tx_ring, 0, tx_len);
  v->rx_prod = v->rx_cons = v->rx_credit = v->tx_prod = v->tx_cons = 0;

  wr32(v, VT6122_RXDESC, bus_address(v->rx_ring));
  // The size registers are given the ring length less one, so 7 for eight descriptors.
  wr16(v, VT6122_RXSIZE, VT6122_NUM_DESC - 1);
  wr32(v, VT6122_TXDESC, bus_address(v->tx_ring));
  wr16(v, VT6122_TXSIZE, VT6122_NUM_DESC - 1);
  vt_refill_rx(v);

  wr16(v, VT6122_TXQCSR, VT6122_TXQ_RUN);
  wr16(v, VT6122_RXQCSR, VT6122_RXQ_RUN_WAKE);
  wr8(v, VT6122_IMR0, 0xff);
  wr8(v, VT6122_IMR1, 0xff);
  // vt_close leaves this bit set, so opening again has to clear it.
  wr8(v, VT6122_CR0_CLEAR, VT6122_CR0_STOP);
  wr8(v, VT6122_CR0_CLEAR, VT6122_CR0_TXON);
  wr8(v, VT6122_CR0_SET, VT6122_CR0_START);
  wr8(v, VT6122_RCR, VT6122_RCR_VALUE);
  vt_link_check(v);
  return 0;
}

static void vt_close(net_device* netdev) {
  vt6122_nic* v = vt_of(netdev);
  wr8(v, VT6122_CR0_CLEAR, VT6122_CR0_RX_TX);
  wr8(v, VT6122_CR0_SET, VT6122_CR0_STOP);
  wr32(v, VT6122_RXDESC, 0);
  wr16(v, VT6122_RXSIZE, 0);
  wr32(v, VT6122_TXDESC, 0);
  wr16(v, VT6122_TXSIZE, 0);
  vt_free_rings(v);
}

static int vt_transmit(net_device* netdev, io_buffer* iobuf) {
  vt6122_nic* v = vt_of(netdev);
  // Eight in flight: every descriptor still belongs to the controller.
  if (v->tx_prod - v->tx_cons >= VT6122_NUM_DESC) return vt_err(ZENOBUFS);
  // Padding comes first, as the address and length taken below have to describe the padded frame.
  io_buffer_pad(iobuf, VT6122_MIN_LEN);
  uint32_t address = bus_address(iobuf->data);
  size_t len = io_buffer_length(iobuf);
  if (!address || len > VT6122_LEN_MASK) return vt_err(ZEINVAL);
  uint32_t field = static_cast<uint32_t>(len) << VT6122_LEN_SHIFT;
  uint8_t* desc = tx_desc(v, v->tx_prod);
  store_le32(desc + VT6122_DESC_WORD1, VT6122_TX_CONTROL);
  store_le32(desc + VT6122_DESC_ADDR, address);
  store_le32(desc + VT6122_DESC_SIZE, field);
  // The ownership bit is stored last, behind a barrier: once it is set the controller may read the
  // rest of the descriptor. The second barrier puts it in memory before the wake.
  wmb();
  store_le32(desc + VT6122_DESC_STATUS, VT6122_OWN | field);
  v->tx_prod++;
  wmb();
  wr8(v, VT6122_TXQCSR, VT6122_TXQ_WAKE);
  return 0;
}

static void vt_poll_rx(vt6122_nic* v) {
  uint32_t handed = rx_handed(v);
  while (v->rx_cons != handed) {
    uint32_t status = shared32(rx_desc(v, v->rx_cons) + VT6122_DESC_STATUS);
    if (status & VT6122_OWN) break;
    rmb();
    unsigned int slot = v->rx_cons % VT6122_NUM_DESC;
    io_buffer* iobuf = v->rx_iobuf[slot];
    // The buffer leaves the ring here; a pointer left in the slot would be freed a second time by
    // vt_free_rings.
    v->rx_iobuf[slot] = nullptr;
    v->rx_cons++;
    // The length comes from the controller and holds the frame check
    // sequence: never past the size the descriptor gave, never shorter
    // than the sequence.
    size_t len = (status >> VT6122_LEN_SHIFT) & VT6122_LEN_MASK;
    // The order matters: the first test keeps the unsigned subtraction from wrapping. With a
    // 4-byte check sequence, a field of 64 yields a 60-byte frame, while a field of 2 is refused
    // before 2 - 4 is worked out. A frame must also have the good bit set and no error bit.
    if (len < VT6122_FCS_LEN || len > VT6122_RX_ROOM ||
        len - VT6122_FCS_LEN > io_buffer_tailroom(iobuf) ||
        (status & VT6122_RX_ERRORS) || !(status & VT6122_RX_OK)) {
      net_device_receive_error(v->netdev, iobuf, vt_err(ZEINVAL));
      continue;
    }
    io_buffer_put(iobuf, len - VT6122_FCS_LEN);
    net_device_receive(v->netdev, iobuf);
  }
}

static void vt_poll_tx(vt6122_nic* v) {
  while (v->tx_cons != v->tx_prod) {
    uint32_t status = shared32(tx_desc(v, v->tx_cons) + VT6122_DESC_STATUS);
    if (status & VT6122_OWN) break;
    // No buffer is passed: descriptors are finished in the order they were queued, so the network
    // layer completes its own next frame.
    net_device_transmit_complete_next_error(v->netdev,
                                            (status & VT6122_TX_ERROR) ? vt_err(ZEINVAL) : 0);
    v->tx_cons++;
  }
}

static void vt_poll(net_device* netdev) {
  vt6122_nic* v = vt_of(netdev);
  uint16_t status = rd16(v, VT6122_ISR);
  // Acknowledging before the rings are scanned leaves an event raised during the scan pending for
  // the next poll. Only the link bit of the value is used; the rings are checked on every poll.
  wr16(v, VT6122_ISR, 0xffff);
  vt_poll_rx(v);
  vt_poll_tx(v);
  if (status & VT6122_ISR_LINK) vt_link_check(v);
  vt_refill_rx(v);
  wr16(v, VT6122_RXQCSR, VT6122_RXQ_RUN_WAKE);
}

static void vt_irq(net_device* netdev, int enable) {
  vt6122_nic* v = vt_of(netdev);
  wr8(v, enable ? VT6122_INT_ENABLE : VT6122_INT_DISABLE, VT6122_INT_GLOBAL);
}

static constinit const net_device_operations vt6122_operations = {vt_open, vt_close, vt_transmit,
                                                                  vt_poll, vt_irq};

// --- Probe and remove ---

// Reset, then advertise gigabit and select it.
static int vt_phy_setup(vt6122_nic* v) {
  int rc = mii_reset(&v->mii);
  if (rc) return rc;
  // A negative value is an error; otherwise the current bits are kept and the gigabit one is
  // added.
  int gbcr = mii_read(&v->mii, VT6122_PHY_GBCR);
  if (gbcr < 0) return gbcr;
  rc = mii_write(&v->mii, VT6122_PHY_GBCR, static_cast<unsigned int>(gbcr) | VT6122_GBCR_ADV_1000);
  if (rc) return rc;
  int bmcr = mii_read(&v->mii, MII_BMCR);
  if (bmcr < 0) return bmcr;
  return mii_write(&v->mii, MII_BMCR, static_cast<unsigned int>(bmcr) | VT6122_BMCR_SPEED1000);
}

int vt6122_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(vt6122_nic));
  if (!netdev) return vt_err(ZENOMEM);
  netdev->op = &vt6122_operations;
  netdev->rx_frames_held = VT6122_NUM_DESC;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  vt6122_nic* v = vt_of(netdev);
  memset(v, 0, sizeof(*v));
  v->netdev = netdev;

  pci_enable_device(pci);
  v->regs = pci->membase ? pci_map_memory(pci, pci->membase, VT6122_BAR_SIZE) : nullptr;
  if (!v->regs) {
    net_device_release(netdev);
    return vt_err(ZENODEV);
  }
  int rc = vt_reset(v);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  wr8(v, VT6122_EECSR, rd8(v, VT6122_EECSR) | VT6122_EECSR_RELOAD);
  // From here a failure only sets rc: the later steps are skipped and one exit below resets the
  // controller and releases the device.
  if (!vt_wait(v, VT6122_EECSR, VT6122_EECSR_RELOAD, false)) rc = vt_err(ZETIMEDOUT);
  if (rc == 0) {
    for (size_t i = 0; i < ETH_ALEN; i++) netdev->hw_addr[i] = rd8(v, VT6122_MAC + static_cast<uint32_t>(i));
    // The bus operations must be set before vt_phy_setup, which already reads and writes PHY
    // registers.
    v->mdio.op = &vt6122_mdio_operations;
    mii_init(&v->mii, &v->mdio, 0);
    rc = vt_phy_setup(v);
  }
  if (rc == 0) rc = net_device_register(netdev);
  if (rc) {
    vt_reset(v);
    net_device_release(netdev);
    return rc;
  }
  return 0;
}

void vt6122_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  net_device_unregister(netdev);
  // The registers are reached through the device's private data, so the reset has to come before
  // the release.
  vt_reset(vt_of(netdev));
  net_device_release(netdev);
}

static const pci_device_id vt6122_ids[] = {
    {"vt6122", 0x1106, 0x3119, 0},
};

static constinit pci_driver vt6122_driver = {vt6122_ids, array_size(vt6122_ids), 0, 0,
                                             vt6122_probe, vt6122_remove};
PCI_DRIVER(vt6122_driver, ZT_PCI_VT6122);

}  // namespace zuvo
