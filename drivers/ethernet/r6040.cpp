// RDC R6040 driver.
#include "drivers/ethernet/r6040.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Runs the controller through two descriptor rings in DMA memory and reaches its PHY through the
// MDIO registers. Open creates the rings, starts the controller and posts receive buffers;
// transmit posts a frame and rings the poll register; poll reads the interrupt status, completes
// sent frames, hands up received ones and refills the receive ring. Each ring is steered by two
// counters: prod counts descriptors handed to the controller, cons those taken back, and the OWN
// bit in a descriptor says who may touch it. Addresses above 32 bits are turned away wherever one
// is given to a descriptor or base register.
static int r6040_err(uint32_t base) { return error(base, MC_DRIVER, R6040_MODULE); }

static r6040_nic* r6040_of(net_device* netdev) { return static_cast<r6040_nic*>(netdev->priv); }

static uint16_t rd16(r6040_nic* n, uint32_t reg) { return readw(io_at(n->regs, reg)); }
static uint32_t rd32(r6040_nic* n, uint32_t reg) { return readl(io_at(n->regs, reg)); }
static void wr16(r6040_nic* n, uint32_t reg, uint16_t v) { writew(v, io_at(n->regs, reg)); }

// The reset bit reads back as set until the controller is done; it gets ten looks, 1 ms apart.
// Only after that is MAC_SM pulsed and given 10 ms to settle.
static int r6040_reset(r6040_nic* n) {
  wr16(n, R6040_MCR1, R6040_MCR1_RESET);
  for (unsigned int i = 0; i < R6040_RESET_WAIT; i++) {
    if (!(rd16(n, R6040_MCR1) & R6040_MCR1_RESET)) {
      wr16(n, R6040_MAC_SM, 2);
      wr16(n, R6040_MAC_SM, 0);
      mdelay(10);
      return 0;
    }
    mdelay(1);
  }
  return r6040_err(ZETIMEDOUT);
}

// --- PHY access ---

static int r6040_mdio_wait(r6040_nic* n, uint16_t bit) {
  // The command bit that started the access stays set while it runs, so callers pass the same bit
  // they wrote.
  for (unsigned int i = 0; i < R6040_MDIO_WAIT; i++) {
    udelay(1);
    if (!(rd16(n, R6040_MMDIO) & bit)) return 0;
  }
  return r6040_err(ZETIMEDOUT);
}

// Reading register 2 of PHY 1 gives 0x0100 | 0x0002 | 0x2000 = 0x2102. Both numbers are masked to
// five bits so they cannot spill into the command bits.
static uint16_t mdio_command(unsigned int phy, unsigned int reg, uint16_t op) {
  return static_cast<uint16_t>((phy & 0x1f) << 8 | (reg & 0x1f) | op);
}

// Returns the 16-bit register value, or an error code if the access timed out.
int r6040_mdio_read(mdio_bus* bus, unsigned int phy, unsigned int reg) {
  r6040_nic* n = container_of(bus, r6040_nic, mdio);
  wr16(n, R6040_MMDIO, mdio_command(phy, reg, R6040_MDIO_READ));
  int rc = r6040_mdio_wait(n, R6040_MDIO_READ);
  return rc ? rc : rd16(n, R6040_MMRD);
}

int r6040_mdio_write(mdio_bus* bus, unsigned int phy, unsigned int reg, unsigned int value) {
  r6040_nic* n = container_of(bus, r6040_nic, mdio);
  // The data has to be in place before the command starts the write.
  wr16(n, R6040_MMWD, static_cast<uint16_t>(value));
  wr16(n, R6040_MMDIO, mdio_command(phy, reg, R6040_MDIO_WRITE));
  return r6040_mdio_wait(n, R6040_MDIO_WRITE);
}

static constinit const mdio_operations r6040_mdio_operations = {r6040_mdio_read, r6040_mdio_write};

// --- Rings ---

static uint8_t* desc_of(r6040_ring* ring, uint32_t counter) {
  // The counters run freely and are reduced only here: with 16 descriptors, counter 17 is slot 1.
  // Both ring sizes are powers of two, so the slots stay in step when a counter wraps at 2^32.
  return ring->desc + (counter % ring->count) * R6040_DESC_LEN;
}

// The barrier keeps this read behind earlier ones, such as that of the interrupt status in the
// poll.
static uint16_t shared16(const uint8_t* p) {
  rmb();
  return load_le16(p);
}

// Leaves the ring zeroed, chained and known to the controller, but with no descriptor owned by it.
// The block is aligned to its own size, 256 bytes for transmit and 128 for receive.
static int r6040_ring_create(r6040_nic* n, r6040_ring* ring) {
  size_t len = ring->count * R6040_DESC_LEN;
  ring->desc = static_cast<uint8_t*>(dma_alloc(n->dma, &ring->map, len, len));
  if (!ring->desc) return r6040_err(ZENOMEM);
  uint64_t base = dma_address(&ring->map, ring->desc);
  if (base >> 32) {  // the base registers hold 32 bits
    dma_free(&ring->map, ring->desc, len);
    ring->desc = nullptr;
    return r6040_err(ZENOMEM);
  }
  memset(ring->desc, 0, len);
  // For the last descriptor i + 1 equals the count, which desc_of turns into slot 0, so the chain
  // closes into a circle.
  for (uint32_t i = 0; i < ring->count; i++)
    store_le32(desc_of(ring, i) + R6040_DESC_NEXT,
               static_cast<uint32_t>(dma_address(&ring->map, desc_of(ring, i + 1))));
  ring->prod = ring->cons = 0;
  wr16(n, ring->reg, static_cast<uint16_t>(base));
  wr16(n, ring->reg + 4, static_cast<uint16_t>(base >> 16));
  return 0;
}

// The controller's base address is cleared before the memory behind it is freed. Also works on a
// ring whose descriptors were not allocated.
static void r6040_ring_destroy(r6040_nic* n, r6040_ring* ring) {
  wr16(n, ring->reg, 0);
  wr16(n, ring->reg + 4, 0);
  if (ring->desc) dma_free(&ring->map, ring->desc, ring->count * R6040_DESC_LEN);
  ring->desc = nullptr;
  ring->prod = ring->cons = 0;
}

// Posts buffers until prod is a full ring ahead of cons. When a buffer can't be had or lies above
// 4 GiB, the ring stays partly filled and the next poll tries again.
static void r6040_refill_rx(r6040_nic* n) {
  r6040_ring* ring = &n->rx;
  while (ring->prod - ring->cons < ring->count) {
    io_buffer* iobuf = io_buffer_alloc_mapped(R6040_RX_BUF_LEN, n->dma);
    if (!iobuf) break;
    uint64_t address = dma_address(&iobuf->map, iobuf->data);
    if (address >> 32) {
      io_buffer_free_mapped(iobuf);
      break;
    }
    n->rx_iobuf[ring->prod % ring->count] = iobuf;
    uint8_t* desc = desc_of(ring, ring->prod++);
    store_le16(desc + R6040_DESC_LEN_FIELD, R6040_RX_BUF_LEN);
    store_le32(desc + R6040_DESC_BUF, static_cast<uint32_t>(address));
    // The OWN bit has to become visible last, or the controller could use the descriptor with its
    // old address and length.
    wmb();
    store_le16(desc + R6040_DESC_STATUS, R6040_DESC_OWN);
  }
}

static void r6040_link_check(net_device* netdev) { mii_check_link(&r6040_of(netdev)->mii, netdev); }

// --- Net device operations ---

static int r6040_open(net_device* netdev) {
  r6040_nic* n = r6040_of(netdev);
  int rc = r6040_ring_create(n, &n->tx);
  if (rc) return rc;
  rc = r6040_ring_create(n, &n->rx);
  if (rc) {
    r6040_ring_destroy(n, &n->tx);
    return rc;
  }
  wr16(n, R6040_MRBSR, R6040_RX_BUF_LEN);
  wr16(n, R6040_MCR0, R6040_MCR0_RUN);
  // The PHY address goes in above the low byte: address 1 gives 0x0100 | 0x8007 = 0x8107.
  wr16(n, R6040_PHY_CC, static_cast<uint16_t>(n->mii.address << 8 | R6040_PHY_CC_VALUE));
  // Until now the receive descriptors are zero, so the running controller owns none of them.
  r6040_refill_rx(n);
  r6040_link_check(netdev);
  return 0;
}

// The controller is stopped and its receive ring withdrawn before the buffers it could write to
// are freed.
static void r6040_close(net_device* netdev) {
  r6040_nic* n = r6040_of(netdev);
  wr16(n, R6040_MCR0, 0);
  r6040_ring_destroy(n, &n->rx);
  for (io_buffer*& iobuf : n->rx_iobuf) {
    io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
  r6040_ring_destroy(n, &n->tx);
}

static int r6040_transmit(net_device* netdev, io_buffer* iobuf) {
  r6040_nic* n = r6040_of(netdev);
  r6040_ring* ring = &n->tx;
  // prod - cons is the number of frames in flight and stays right when prod has wrapped. At 16 the
  // frame is refused before anything about it has changed.
  if (ring->prod - ring->cons >= ring->count) return r6040_err(ZENOBUFS);
  io_buffer_pad(iobuf, R6040_MIN_LEN);
  size_t len = io_buffer_length(iobuf);
  int rc = dma_map(n->dma, &iobuf->map, iobuf->data, len, DMA_TX);
  if (rc) return rc;
  uint64_t address = dma_address(&iobuf->map, iobuf->data);
  if (address >> 32) {
    // The frame stays with the caller on failure, so the mapping made here has to be undone.
    dma_unmap(&iobuf->map);
    return r6040_err(ZENOMEM);
  }
  // The descriptor the controller looks at next, then the producer moves.
  uint8_t* desc = desc_of(ring, ring->prod++);
  store_le16(desc + R6040_DESC_LEN_FIELD, static_cast<uint16_t>(len));
  store_le32(desc + R6040_DESC_BUF, static_cast<uint32_t>(address));
  wmb();
  store_le16(desc + R6040_DESC_STATUS, R6040_DESC_OWN);
  // The descriptor has to be in memory before the register write makes the controller look for it.
  wmb();
  wr16(n, R6040_MTPR, 1);
  return 0;
}

static void r6040_poll_rx(net_device* netdev) {
  r6040_nic* n = r6040_of(netdev);
  r6040_ring* ring = &n->rx;
  // Descriptors complete in ring order, so the first one still owned by the controller ends the
  // walk.
  while (ring->cons != ring->prod) {
    uint8_t* desc = desc_of(ring, ring->cons);
    uint16_t status = shared16(desc + R6040_DESC_STATUS);
    if (status & R6040_DESC_OWN) break;
    rmb();
    unsigned int slot = ring->cons % ring->count;
    io_buffer* iobuf = n->rx_iobuf[slot];
    // The slot is emptied before the buffer is handed on, so that close does not free it a second
    // time.
    n->rx_iobuf[slot] = nullptr;
    // Counted before the length is checked: a bad frame gives up its slot just as a good one does.
    ring->cons++;
    // The length comes from the controller and holds the frame check
    // sequence: never past the buffer size it was given, never shorter
    // than the sequence.
    size_t len = load_le16(desc + R6040_DESC_LEN_FIELD);
    if (len < R6040_FCS_LEN || len > R6040_RX_BUF_LEN ||
        len - R6040_FCS_LEN > io_buffer_tailroom(iobuf) ||
        !(status & R6040_DESC_RX_GOOD)) {
      net_device_receive_error(netdev, iobuf, r6040_err(ZEIO));
      continue;
    }
    // Cuts off the frame check sequence: a reported length of 64 hands up 60 bytes.
    io_buffer_put(iobuf, len - R6040_FCS_LEN);
    net_device_receive(netdev, iobuf);
  }
}

static void r6040_poll(net_device* netdev) {
  r6040_nic* n = r6040_of(netdev);
  uint16_t status = rd16(n, R6040_MISR);
  if (status & R6040_MISR_TX) {
    r6040_ring* ring = &n->tx;
    while (ring->cons != ring->prod &&
           !(shared16(desc_of(ring, ring->cons) + R6040_DESC_STATUS) & R6040_DESC_OWN)) {
      // Frames are completed oldest first, which matches the order in which transmit queued them.
      ring->cons++;
      net_device_transmit_complete_next(netdev);
    }
  }
  if (status & R6040_MISR_RX) r6040_poll_rx(netdev);
  if (status & R6040_MISR_PHY) r6040_link_check(netdev);
  if (status & R6040_MISR_UNEXPECTED) net_device_receive_error(netdev, nullptr, r6040_err(ZENOTSUP));
  // Comes after the receive walk so that the slots just emptied get new buffers in the same poll.
  r6040_refill_rx(n);
}

// The enabled mask 0x0211 is the receive, transmit and PHY bits together: 0x0001 | 0x0010 |
// 0x0200.
static void r6040_irq(net_device* netdev, int enable) {
  wr16(r6040_of(netdev), R6040_MIER, enable ? R6040_MIER_ON : 0);
}

static constinit const net_device_operations r6040_operations = {r6040_open, r6040_close,
                                                                 r6040_transmit, r6040_poll,
                                                                 r6040_irq};

// --- Probe and remove ---

int r6040_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(R6040_PRIV_LEN);
  if (!netdev) return r6040_err(ZENOMEM);
  netdev->op = &r6040_operations;
  netdev->rx_frames_held = R6040_NUM_RX;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  r6040_nic* n = r6040_of(netdev);
  // Zeroing leaves both descriptor pointers and the receive slots null, which ring teardown and
  // close test or walk.
  memset(n, 0, sizeof(*n));
  n->dma = &pci->dma;
  n->tx.count = R6040_NUM_TX;
  n->tx.reg = R6040_MTDSA;
  n->rx.count = R6040_NUM_RX;
  n->rx.reg = R6040_MRDSA;
  n->mdio.op = &r6040_mdio_operations;
  mii_init(&n->mii, &n->mdio, 0);

  pci_enable_device(pci);
  n->regs = pci->membase ? pci_map_memory(pci, pci->membase, R6040_BAR_SIZE) : nullptr;
  if (!n->regs) {
    net_device_release(netdev);
    return r6040_err(ZENODEV);
  }
  dma_set_mask(n->dma, 0xffffffffull);  // descriptors carry 32-bit addresses

  // The low word holds the first four address bytes, lowest byte first: 0x33221100 becomes 00 11
  // 22 33. The high register adds the last two.
  uint32_t low = rd32(n, R6040_MID0L);
  uint16_t high = rd16(n, R6040_MID0H);
  store_le32(netdev->hw_addr, low);
  store_le16(netdev->hw_addr + 4, high);

  int rc = r6040_reset(n);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  // Each step runs only if the one before succeeded. The PHY has to be found first, because its
  // address is used by the later MDIO accesses and by open.
  rc = mii_find_phy(&n->mii);
  if (rc == 0) rc = mii_reset(&n->mii);
  if (rc == 0) rc = net_device_register(netdev);
  if (rc) {
    r6040_reset(n);
    net_device_release(netdev);
    return rc;
  }
  r6040_link_check(netdev);
  return 0;
}

// The reset needs the register mapping in the private data, so it runs after the device is
// unregistered but before it is released.
void r6040_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  net_device_unregister(netdev);
  r6040_reset(r6040_of(netdev));
  net_device_release(netdev);
}

static const pci_device_id r6040_ids[] = {
    {"r6040", 0x17f3, 0x6040, 0},
};

static constinit pci_driver r6040_driver = {r6040_ids, array_size(r6040_ids), 0, 0, r6040_probe,
                                            r6040_remove};
PCI_DRIVER(r6040_driver, ZT_PCI_R6040);

}  // namespace zuvo
