// Broadcom BCM4401 driver.
#include "drivers/ethernet/bcm4401.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Runs the controller with one transmit and one receive descriptor ring in host memory, steered by
// pointers written to its registers. Probing maps the registers, takes the address and PHY number
// from the SPROM and registers the device; opening builds both rings and then starts the hardware
// on them. Transmit fills the slot at tx_prod, and the poll completes frames from tx_cons,
// delivers them from rx_cons and posts new buffers. Rings and buffers must lie where the
// controller can reach them, which is checked before their addresses are used. After a controller
// error the poll resets the core, cancels pending frames and rebuilds the rings.
static int bcm4401_err(uint32_t base) { return error(base, MC_DRIVER, BCM4401_MODULE); }

static bcm4401_nic* bcm4401_of(net_device* netdev) {
  return static_cast<bcm4401_nic*>(netdev->priv);
}

static uint32_t rd(bcm4401_nic* n, uint32_t reg) { return readl(io_at(n->regs, reg)); }
static void wr(bcm4401_nic* n, uint32_t reg, uint32_t v) { writel(v, io_at(n->regs, reg)); }
// A write the controller must have taken before the driver goes on.
static void wr_flush(bcm4401_nic* n, uint32_t reg, uint32_t v, unsigned int us) {
  wr(n, reg, v);
  // The read forces the posted write out to the device; only then does the delay count from the
  // moment it took effect.
  rd(n, reg);
  udelay(us);
}

// The controller reaches host memory only through its window on the
// first 1 GiB: the whole of [p, p + len) must lie below it.
static bool bcm4401_reachable(const void* p, size_t len) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // Written as a subtraction because p + len could wrap. The first test guarantees that the limit
  // minus a is not negative.
  return a < BCM4401_DMA_LIMIT && len <= BCM4401_DMA_LIMIT - a;
}
// Valid only for memory that passed bcm4401_reachable; a higher address would be cut by the 32-bit
// cast.
static uint32_t bcm4401_bus(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) + BCM4401_DMA_OFFSET;
}

// Waits until the masked bits are all 0 (clear) or at least one is set. Each round adds 10 us, so
// a count of 100 allows about 1 ms and 100000 about a second. A timeout returns ZENODEV.
int bcm4401_reg_wait(bcm4401_nic* n, uint32_t reg, uint32_t mask, unsigned int count, bool clear) {
  for (unsigned int i = 0; i < count; i++) {
    uint32_t v = rd(n, reg) & mask;
    if (clear ? v == 0 : v != 0) return 0;
    udelay(10);
  }
  return bcm4401_err(ZENODEV);
}

// The data registers are loaded first, since the control write starts the copy into the entry.
// 00:11:22:33:44:55 goes in as 0x22334455 and 0x0011 plus the valid bit. The wait matters because
// the next entry reuses the same data registers.
void bcm4401_filter_write(bcm4401_nic* n, const uint8_t* addr, unsigned int index) {
  wr(n, BCM4401_CAM_DATA_LO, load_be32(addr + 2));
  wr(n, BCM4401_CAM_DATA_HI, load_be16(addr) | BCM4401_CAM_VALID);
  wr(n, BCM4401_CAM_CTRL, index << 16 | BCM4401_CAM_WRITE);
  bcm4401_reg_wait(n, BCM4401_CAM_CTRL, BCM4401_CAM_BUSY, 100, true);
}

// --- Reset ---

void bcm4401_core_off(bcm4401_nic* n) {
  // A core already in reset has nothing left to stop.
  if (rd(n, BCM4401_SBTMSLOW) & BCM4401_TMSLOW_RESET) return;
  // New bus requests are refused first, then running ones are given time to end. A reset in the
  // middle of a transfer could leave the bus hanging.
  wr(n, BCM4401_SBTMSLOW, BCM4401_TMSLOW_CLOCK | BCM4401_TMSLOW_REJECT);
  bcm4401_reg_wait(n, BCM4401_SBTMSLOW, BCM4401_TMSLOW_REJECT, 100000, false);
  bcm4401_reg_wait(n, BCM4401_SBTMSHIGH, BCM4401_TMSHIGH_BUSY, 100000, true);
  // Reset goes on with the clocks forced, so it reaches the whole core; the next write then takes
  // the clocks away and leaves it in reset.
  wr_flush(n, BCM4401_SBTMSLOW,
           BCM4401_TMSLOW_FGC | BCM4401_TMSLOW_CLOCK | BCM4401_TMSLOW_REJECT | BCM4401_TMSLOW_RESET,
           1);
  wr_flush(n, BCM4401_SBTMSLOW, BCM4401_TMSLOW_REJECT | BCM4401_TMSLOW_RESET, 1);
}

void bcm4401_reset(bcm4401_nic* n, int kind) {
  // Clock on with reject and reset both off means that the core is running and may be using the
  // rings.
  uint32_t low = rd(n, BCM4401_SBTMSLOW);
  if ((low & (BCM4401_TMSLOW_CLOCK | BCM4401_TMSLOW_REJECT | BCM4401_TMSLOW_RESET)) ==
      BCM4401_TMSLOW_CLOCK) {
    // The core runs: stop the MAC and both DMA engines.
    wr(n, BCM4401_RCV_LAZY, 0);
    wr(n, BCM4401_ENET_CTRL, BCM4401_ENET_DISABLE);
    // The controller clears the disable bit itself once the MAC has stopped.
    bcm4401_reg_wait(n, BCM4401_ENET_CTRL, BCM4401_ENET_DISABLE, 200, true);
    wr(n, BCM4401_DMATX_CTRL, 0);
    // The rings are started from descriptor 0 again, so the driver's indices go back with them.
    n->tx_prod = n->tx_cons = 0;
    // A busy receive engine gets up to about 1 ms to go idle before it is switched off, so that a
    // frame is not cut off half written.
    if (rd(n, BCM4401_DMARX_STAT) & BCM4401_RXSTAT_STATE)
      bcm4401_reg_wait(n, BCM4401_DMARX_STAT, BCM4401_RXSTAT_IDLE, 100, false);
    wr(n, BCM4401_DMARX_CTRL, 0);
    n->rx_cons = 0;
  } else {
    // First bring-up: route the core's interrupt through the PCI core and
    // let that core prefetch and burst.
    uint32_t window = 0;
    // While the window is moved, register offsets reach the PCI core instead of the Ethernet core.
    // The old value is saved and put back before the code below touches the Ethernet core again.
    pci_read_config_dword(n->pci, BCM4401_PCI_WINDOW, &window);
    pci_write_config_dword(n->pci, BCM4401_PCI_WINDOW, BCM4401_PCI_CORE_WINDOW);
    rd(n, 0xffc);
    wr(n, BCM4401_SBINTVEC, rd(n, BCM4401_SBINTVEC) | 2);
    wr(n, BCM4401_BRIDGE_CTRL, rd(n, BCM4401_BRIDGE_CTRL) | 0xc);
    pci_write_config_dword(n->pci, BCM4401_PCI_WINDOW, window);
  }

  bcm4401_core_off(n);
  wr_flush(n, BCM4401_SBTMSLOW, BCM4401_TMSLOW_FGC | BCM4401_TMSLOW_CLOCK | BCM4401_TMSLOW_RESET,
           1);
  // Errors latched earlier are cleared while the core is still held in reset, so it does not start
  // with them pending.
  if (rd(n, BCM4401_SBTMSHIGH) & BCM4401_TMSHIGH_SERR) wr(n, BCM4401_SBTMSHIGH, 0);
  uint32_t imstate = rd(n, BCM4401_SBIMSTATE);
  if (imstate & BCM4401_IMSTATE_ERRORS) wr(n, BCM4401_SBIMSTATE, imstate & ~BCM4401_IMSTATE_ERRORS);
  // Reset is released with the clocks still forced, and only the next write returns them to normal
  // control.
  wr_flush(n, BCM4401_SBTMSLOW, BCM4401_TMSLOW_FGC | BCM4401_TMSLOW_CLOCK, 1);
  wr_flush(n, BCM4401_SBTMSLOW, BCM4401_TMSLOW_CLOCK, 1);

  // bcm4401_reinit stops here; its later bcm4401_setup_hw call resets once more and does the PHY
  // part.
  if (kind == BCM4401_RESET_NO_PHY) return;
  // The MDIO interface has to be set up before bcm4401_mdio can be used, which bcm4401_setup_hw
  // does right after this reset.
  wr_flush(n, BCM4401_MDIO_CTRL, 0x8d, 1);
  uint32_t devctrl = rd(n, BCM4401_DEVCTRL);
  if (!(devctrl & BCM4401_DEVCTRL_IPP))
    wr_flush(n, BCM4401_ENET_CTRL, BCM4401_ENET_EPSEL, 1);
  else if (devctrl & BCM4401_DEVCTRL_EPR)
    wr_flush(n, BCM4401_DEVCTRL, devctrl & ~BCM4401_DEVCTRL_EPR, 100);
}

static int bcm4401_mdio(bcm4401_nic* n, uint32_t op) {
  // The done bit of an earlier operation is acknowledged first; otherwise the wait below would end
  // at once.
  wr(n, BCM4401_EMAC_ISTAT, BCM4401_EMAC_MDIO_DONE);
  wr(n, BCM4401_MDIO_DATA, BCM4401_MDIO_START | op | BCM4401_MDIO_TA | uint32_t(n->phy) << 23);
  return bcm4401_reg_wait(n, BCM4401_EMAC_ISTAT, BCM4401_EMAC_MDIO_DONE, 100, false);
}

// Starts the hardware on rings that must already exist. A full reset also resets the PHY, while
// bcm4401_reinit asks for a partial one and leaves it alone.
void bcm4401_setup_hw(bcm4401_nic* n, int kind) {
  bcm4401_reset(n, BCM4401_CHIP_RESET);
  if (kind == BCM4401_FULL_RESET) {
    // PHY reset through its control register (register 0), then a read back.
    if (bcm4401_mdio(n, BCM4401_MDIO_WRITE | 0x8000) == 0) {
      udelay(100);
      bcm4401_mdio(n, BCM4401_MDIO_READ);
    }
  }
  wr(n, BCM4401_MAC_CTRL, 0xe1);
  wr(n, BCM4401_RCV_LAZY, 0x1000000);
  uint32_t rxconfig = rd(n, BCM4401_RXCONFIG);
  // Address matching is off while its table is being rewritten.
  wr(n, BCM4401_CAM_CTRL, 0);
  bcm4401_filter_write(n, n->netdev->ll_addr, 0);
  wr(n, BCM4401_CAM_CTRL, rd(n, BCM4401_CAM_CTRL) | BCM4401_CAM_ENABLE);
  static constexpr uint8_t zero[6] = {};
  // The remaining entries are overwritten with zeros so that no earlier address still matches.
  for (unsigned int i = 1; i < BCM4401_CAM_ENTRIES; i++) bcm4401_filter_write(n, zero, i);
  // bcm4401_filter_write replaces the whole control register and so drops the enable bit, which is
  // why it is set again after the last entry.
  wr(n, BCM4401_CAM_CTRL, rd(n, BCM4401_CAM_CTRL) | BCM4401_CAM_ENABLE);
  wr(n, BCM4401_RXCONFIG, (rxconfig & ~8u) | 2);
  wr(n, BCM4401_RXMAXLEN, 0x60e);
  wr(n, BCM4401_TXMAXLEN, 0x60e);
  wr(n, BCM4401_TX_WMARK, 0x38);
  wr(n, BCM4401_DMATX_CTRL, 1);
  wr(n, BCM4401_DMATX_ADDR, bcm4401_bus(n->tx_ring));
  // Besides enabling the engine, this tells it how much room to leave for the status header that
  // bcm4401_poll_rx reads in front of each frame.
  wr(n, BCM4401_DMARX_CTRL, 1 | BCM4401_RX_HEADER_LEN << 1);
  wr(n, BCM4401_DMARX_ADDR, bcm4401_bus(n->rx_ring));
  wr(n, BCM4401_DMARX_PTR, BCM4401_RING_BYTES);
  wr(n, BCM4401_MIB_CTRL, 1);
  // The MAC is enabled last, when filter, lengths and ring addresses are in place.
  wr(n, BCM4401_ENET_CTRL, rd(n, BCM4401_ENET_CTRL) | BCM4401_ENET_ENABLE);
}

// --- Rings ---

static uint8_t* desc_at(uint8_t* ring, uint32_t i) { return ring + i * BCM4401_DESC_LEN; }

// Takes the pointer by reference and nulls it: a second call does nothing, and transmit and poll
// can tell that there is no ring.
static void bcm4401_free_ring(uint8_t*& ring) {
  if (ring) heap_free_block(ring, BCM4401_RING_BYTES);
  ring = nullptr;
}

// Frees an existing ring first, so it can be called again on a re-initialisation. When it fails,
// ring is null.
static int bcm4401_alloc_ring(uint8_t*& ring) {
  bcm4401_free_ring(ring);
  ring = static_cast<uint8_t*>(heap_alloc_block(BCM4401_RING_BYTES, BCM4401_RING_ALIGN, 0));
  if (!ring) return bcm4401_err(ZENOMEM);
  // The heap may return memory beyond the controller's window; such a block is given back and the
  // call fails.
  if (!bcm4401_reachable(ring, BCM4401_RING_BYTES)) {
    bcm4401_free_ring(ring);
    return bcm4401_err(ZENOTSUP);
  }
  // Zeros matter: transmit takes a nonzero control word as a slot still in use.
  memset(ring, 0, BCM4401_RING_BYTES);
  return 0;
}

static void bcm4401_free_rx_buffers(bcm4401_nic* n) {
  for (io_buffer*& iobuf : n->rx_buf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
}

// Forgets the buffers in tx_buf without completing them, so bcm4401_reinit hands them back before
// it calls this.
static int bcm4401_init_tx_ring(bcm4401_nic* n) {
  int rc = bcm4401_alloc_ring(n->tx_ring);
  memset(n->tx_buf, 0, sizeof(n->tx_buf));
  return rc;
}

// Posts a receive buffer in slot i; false when none can be had where the
// controller reaches.
static bool bcm4401_post_rx(bcm4401_nic* n, uint32_t i) {
  io_buffer* iobuf = io_buffer_alloc(BCM4401_RX_BUF_LEN);
  if (!iobuf) return false;
  if (!bcm4401_reachable(iobuf->data, BCM4401_RX_BUF_LEN)) {
    io_buffer_free(iobuf);
    return false;
  }
  // A zero length marks a buffer the controller has not filled yet; bcm4401_poll_rx stops there.
  store_le32(iobuf->data, 0);
  n->rx_buf[i] = iobuf;
  uint8_t* d = desc_at(n->rx_ring, i);
  store_le32(d + 4, bcm4401_bus(iobuf->data));
  // The end-of-table flag on the last slot makes the controller wrap to slot 0.
  store_le32(d, BCM4401_RX_DESC_LEN | (i == BCM4401_RING_SIZE - 1 ? BCM4401_DESC_EOT : 0));
  return true;
}

// Fills empty slots from the one after from up to the one before rx_cons. It stops at the first
// slot that gets no buffer, so the pointer never moves past a descriptor without one; a later poll
// tries again.
static void bcm4401_refill_rx(bcm4401_nic* n, uint32_t from) {
  for (uint32_t j = (from + 1) % BCM4401_RING_SIZE; j != n->rx_cons;
       j = (j + 1) % BCM4401_RING_SIZE) {
    if (!n->rx_buf[j] && !bcm4401_post_rx(n, j)) break;
    // The descriptor must be in memory before the pointer lets the controller use it.
    wmb();
    wr(n, BCM4401_DMARX_PTR, j * BCM4401_DESC_LEN);
  }
}

static int bcm4401_init_rx_ring(bcm4401_nic* n) {
  bcm4401_free_rx_buffers(n);
  int rc = bcm4401_alloc_ring(n->rx_ring);
  if (rc) return rc;
  // Slot 0 is posted by itself because bcm4401_refill_rx begins one past from. With rx_cons at 0
  // the refill then covers slot 1 to the last. Running short there is no error, and one buffer is
  // enough to start.
  if (!bcm4401_post_rx(n, 0)) return bcm4401_err(ZENOMEM);
  wmb();
  wr(n, BCM4401_DMARX_PTR, 0);
  bcm4401_refill_rx(n, 0);
  return 0;
}

static void bcm4401_free_rings(bcm4401_nic* n) {
  bcm4401_free_ring(n->tx_ring);
  memset(n->tx_buf, 0, sizeof(n->tx_buf));
  bcm4401_free_rx_buffers(n);
  bcm4401_free_ring(n->rx_ring);
}

// --- Net device operations ---

static int bcm4401_net_open(net_device* netdev) {
  bcm4401_nic* n = bcm4401_of(netdev);
  int rc = bcm4401_init_tx_ring(n);
  if (rc == 0) rc = bcm4401_init_rx_ring(n);
  if (rc) {
    bcm4401_free_rings(n);
    return rc;
  }
  bcm4401_setup_hw(n, BCM4401_FULL_RESET);
  // Interrupts stay masked until bcm4401_net_irq turns them on.
  wr(n, BCM4401_IMASK, 0);
  return 0;
}

static void bcm4401_net_close(net_device* netdev) {
  bcm4401_nic* n = bcm4401_of(netdev);
  // The reset stops both DMA engines before the memory they work on is freed.
  bcm4401_reset(n, BCM4401_FULL_RESET);
  bcm4401_free_rings(n);
}

// Hands one frame to the controller in one descriptor. After a return of 0 the buffer stays in
// tx_buf until it is completed; on an error the slot is untouched.
static int bcm4401_net_transmit(net_device* netdev, io_buffer* iobuf) {
  bcm4401_nic* n = bcm4401_of(netdev);
  if (!n->tx_ring) return bcm4401_err(ZENOMEM);  // a re-initialisation found no memory
  uint32_t slot = n->tx_prod;
  uint8_t* d = desc_at(n->tx_ring, slot);
  // One slot stays empty: a pointer that came round to the controller's
  // current descriptor would read as an empty ring and stall it.
  if (load_le32(d) || (slot + 1) % BCM4401_RING_SIZE == n->tx_cons) return bcm4401_err(ZENOBUFS);
  size_t len = io_buffer_length(iobuf);
  if (len > BCM4401_DESC_LEN_MASK) return bcm4401_err(ZEINVAL);  // the length field would wrap
  if (!bcm4401_reachable(iobuf->data, len)) return bcm4401_err(ZENOTSUP);
  n->tx_buf[slot] = iobuf;
  uint32_t control =
      static_cast<uint32_t>(len) | BCM4401_DESC_SOF | BCM4401_DESC_EOF | BCM4401_DESC_IOC;
  if (slot == BCM4401_RING_SIZE - 1) control |= BCM4401_DESC_EOT;
  store_le32(d + 4, bcm4401_bus(iobuf->data));
  store_le32(d, control);
  n->tx_prod = (slot + 1) % BCM4401_RING_SIZE;
  // Address and control word must be in memory before the pointer moves, as the controller fetches
  // the descriptor at once.
  wmb();
  // The pointer is a byte offset to the first slot not to be sent, not an index.
  wr(n, BCM4401_DMATX_PTR, n->tx_prod * BCM4401_DESC_LEN);
  return 0;
}

static void bcm4401_poll_tx(net_device* netdev) {
  bcm4401_nic* n = bcm4401_of(netdev);
  uint32_t hw = (rd(n, BCM4401_DMATX_STAT) >> BCM4401_STAT_DESC_SHIFT) % BCM4401_RING_SIZE;
  // An index past the frames handed over ends the walk at the first empty
  // slot rather than completing a buffer twice.
  while (n->tx_cons != hw && n->tx_buf[n->tx_cons]) {
    net_device_transmit_complete_error(netdev, n->tx_buf[n->tx_cons], 0);
    n->tx_buf[n->tx_cons] = nullptr;
    // A zero control word frees the slot for bcm4401_net_transmit, which refuses one that is still
    // set.
    store_le32(desc_at(n->tx_ring, n->tx_cons), 0);
    store_le32(desc_at(n->tx_ring, n->tx_cons) + 4, 0);
    n->tx_cons = (n->tx_cons + 1) % BCM4401_RING_SIZE;
  }
}

static void bcm4401_poll_rx(net_device* netdev) {
  bcm4401_nic* n = bcm4401_of(netdev);
  uint32_t hw = (rd(n, BCM4401_DMARX_STAT) >> BCM4401_STAT_DESC_SHIFT) % BCM4401_RING_SIZE;
  while (n->rx_cons != hw) {
    io_buffer* iobuf = n->rx_buf[n->rx_cons];
    if (!iobuf) break;
    // Keeps the header from being read earlier than the status register that says the buffer was
    // filled.
    rmb();
    uint32_t header_len = load_le16(iobuf->data);
    if (!header_len) break;
    uint8_t flags = iobuf->data[2] & BCM4401_RX_ERROR_FLAGS;
    store_le32(iobuf->data, 0);
    // The slot is emptied and passed before the frame is judged, so a bad frame leaves room for a
    // new buffer just as a good one does.
    n->rx_buf[n->rx_cons] = nullptr;
    n->rx_cons = (n->rx_cons + 1) % BCM4401_RING_SIZE;
    // The length comes from the controller: it must hold the check
    // sequence and fit the buffer.
    if (header_len < BCM4401_FCS_LEN || header_len - BCM4401_FCS_LEN > BCM4401_RX_MAX_FRAME ||
        flags) {
      net_device_receive_error(netdev, iobuf, bcm4401_err(ZEINVAL));
      continue;
    }
    // Covers status header plus frame, then strips the header: a reported length of 64 leaves 60
    // bytes once the 4-byte check sequence is taken off.
    io_buffer_put(iobuf, BCM4401_RX_HEADER_LEN + header_len - BCM4401_FCS_LEN);
    io_buffer_pull(iobuf, BCM4401_RX_HEADER_LEN);
    net_device_receive(netdev, iobuf);
  }
  // Uses the position read at the start, so slots the controller has filled since then are left
  // alone.
  bcm4401_refill_rx(n, hw);
}

// After a controller error: everything from the rings up again. Frames
// still in the transmit ring are completed as cancelled.
static void bcm4401_reinit(net_device* netdev) {
  bcm4401_nic* n = bcm4401_of(netdev);
  wr_flush(n, BCM4401_IMASK, 0, 1);
  wr(n, BCM4401_MAC_CTRL, 4);
  // Stops the DMA engines before the buffers are handed back to their owners.
  bcm4401_reset(n, BCM4401_RESET_NO_PHY);
  for (io_buffer*& iobuf : n->tx_buf) {
    if (iobuf) net_device_transmit_complete_error(netdev, iobuf, bcm4401_err(ZECANCELED));
    iobuf = nullptr;
  }
  int rc = bcm4401_init_tx_ring(n);
  if (rc == 0) rc = bcm4401_init_rx_ring(n);
  // With no rings the device stays quiet: transmit returns an error and the poll skips both
  // directions until an open builds them again.
  if (rc) {
    bcm4401_free_rings(n);
    net_device_receive_error(netdev, nullptr, rc);
    return;
  }
  bcm4401_setup_hw(n, BCM4401_PARTIAL_RESET);
}

static void bcm4401_net_poll(net_device* netdev) {
  bcm4401_nic* n = bcm4401_of(netdev);
  uint32_t s = rd(n, BCM4401_ISTAT);
  if (!(s & BCM4401_IRQ_ALL)) return;
  if (n->tx_ring && (s & BCM4401_IRQ_TX)) bcm4401_poll_tx(netdev);
  if (n->rx_ring && (s & BCM4401_IRQ_RX)) bcm4401_poll_rx(netdev);
  // Errors come last, so frames already sent are completed as sent before the re-initialisation
  // cancels the rest.
  if (s & BCM4401_IRQ_ERRORS) bcm4401_reinit(netdev);
  wr_flush(n, BCM4401_ISTAT, 0, 1);
}

static void bcm4401_net_irq(net_device* netdev, int enable) {
  wr(bcm4401_of(netdev), BCM4401_IMASK, enable ? BCM4401_IRQ_ALL : 0);
}

static constinit const net_device_operations bcm4401_operations = {
    bcm4401_net_open, bcm4401_net_close, bcm4401_net_transmit, bcm4401_net_poll, bcm4401_net_irq};

// --- Probe and remove ---

int bcm4401_pci_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(bcm4401_nic));
  if (!netdev) return bcm4401_err(ZENOMEM);
  netdev->op = &bcm4401_operations;
  // The descriptor at the consumer index is never posted.
  netdev->rx_frames_held = BCM4401_RING_SIZE - 1;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  bcm4401_nic* n = bcm4401_of(netdev);
  memset(n, 0, sizeof(*n));
  n->netdev = netdev;
  n->pci = pci;

  uint64_t bar = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  n->regs = bar ? pci_map_memory(pci, bar, BCM4401_BAR_SIZE) : nullptr;
  if (!n->regs) {
    net_device_release(netdev);
    return bcm4401_err(ZENOMEM);
  }
  pci_enable_device(pci);

  // The SPROM is copied as 16-bit words, stored low byte first, which is the order the swap below
  // relies on.
  uint8_t sprom[BCM4401_SPROM_LEN];
  for (size_t i = 0; i < BCM4401_SPROM_LEN; i += 2)
    store_le16(sprom + i, readw(io_at(n->regs, BCM4401_SPROM + i)));
  for (size_t i = 0; i < ETH_ALEN; i += 2) {  // each word's two bytes swapped
    netdev->hw_addr[i] = sprom[BCM4401_SPROM_MAC + i + 1];
    netdev->hw_addr[i + 1] = sprom[BCM4401_SPROM_MAC + i];
  }
  // Five bits, the width of an MDIO PHY address; bcm4401_mdio shifts it into each operation.
  n->phy = sprom[BCM4401_SPROM_PHY] & 0x1f;

  int rc = net_device_register(netdev);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  net_device_link_error(netdev, 0);  // never re-examined
  bcm4401_reset(n, BCM4401_CHIP_RESET);
  return 0;
}

void bcm4401_pci_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  // Puts the core in reset before the device is torn down, so it does not write to memory released
  // afterwards.
  bcm4401_core_off(bcm4401_of(netdev));
  net_device_unregister(netdev);
  net_device_release(netdev);
}

static const pci_device_id bcm4401_ids[] = {
    {"BCM4401", 0x14e4, 0x4401, 0},
    {"BCM4401-B0", 0x14e4, 0x170c, 0},
    {"BCM4401-B1", 0x14e4, 0x4402, 0},
};

static constinit pci_driver bcm4401_driver = {bcm4401_ids,       array_size(bcm4401_ids), 0, 0,
                                              bcm4401_pci_probe, bcm4401_pci_remove};
PCI_DRIVER(bcm4401_driver, ZT_PCI_BCM4401);

}  // namespace zuvo
