// MTD800-family driver.
#include "drivers/ethernet/mtd800.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Runs the controller through two four-slot descriptor rings in memory it shares with the driver.
// Open writes the station address, builds both rings, switches the two directions on and fills the
// receive ring; from then on poll acknowledges events, collects finished descriptors and refills.
// The own bit in a descriptor's status word says whose turn it is, so it is set last when handing
// over and tested first when collecting. The prod and cons counters run freely, and their
// difference is the number of descriptors outstanding. Close stops the controller before the rings
// are freed.
static int mtd_err(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, MTD800_MODULE, disc); }

static mtd800_nic* mtd_of(net_device* netdev) { return static_cast<mtd800_nic*>(netdev->priv); }

static uint32_t rd32(mtd800_nic* nic, uint32_t reg) { return readl(io_at(nic->regs, reg)); }
static void wr32(mtd800_nic* nic, uint32_t reg, uint32_t v) { writel(v, io_at(nic->regs, reg)); }

// Up to 100 checks 1 ms apart until the bits of `mask` read clear.
static bool mtd_wait_clear(mtd800_nic* nic, uint32_t reg, uint32_t mask) {
  for (int i = 0; i < 100; i++) {
    if (!(rd32(nic, reg) & mask)) return true;
    mdelay(1);
  }
  return false;
}

// Masks interrupts, then waits in turn for two bits to read clear; error discriminator 1 or 2
// tells which wait ran out. Probe calls it before reading the address, and both remove and a
// failed registration call it to quiet the controller.
int mtd800_reset(mtd800_nic* nic) {
  wr32(nic, MTD800_IMR, 0);
  wr32(nic, MTD800_BCR, rd32(nic, MTD800_BCR) | MTD800_BCR_RESET);
  if (!mtd_wait_clear(nic, MTD800_BCR, MTD800_BCR_RESET)) return mtd_err(ZETIMEDOUT, 1);
  // Bits 3 to 5 are cleared and bits 4 to 8 set, with the rest kept: a value of 0x00000038 becomes
  // 0x000001f0.
  wr32(nic, MTD800_BCR, (rd32(nic, MTD800_BCR) & ~MTD800_BCR_CLEAR) | MTD800_BCR_SET);
  wr32(nic, MTD800_MISC, MTD800_MISC_RESET);
  if (!mtd_wait_clear(nic, MTD800_MISC, MTD800_MISC_RESET)) return mtd_err(ZETIMEDOUT, 2);
  return 0;
}

// A word the controller writes in memory, read afresh.
static uint32_t shared32(const uint8_t* p) {
  rmb();
  return load_le32(p);
}

// Takes a free-running counter as readily as a slot number. An index equal to the count gives slot
// 0 again, which is how the last descriptor gets linked to the first.
static uint8_t* desc_at(mtd800_ring* ring, uint32_t index) {
  return ring->desc + (index % ring->count) * MTD800_DESC_LEN;
}

// --- Rings ---

static int mtd800_create_ring(mtd800_nic* nic, mtd800_ring* ring) {
  size_t len = ring->count * MTD800_DESC_LEN;
  ring->desc = static_cast<uint8_t*>(heap_alloc_block(len, MTD800_RING_ALIGN, 0));
  if (!ring->desc) return mtd_err(ZENOMEM, 1);
  // The whole ring must lie below 4 GiB: its last byte's address too.
  if (!bus_address(ring->desc) || !bus_address(ring->desc + len - 1)) {
    heap_free_block(ring->desc, len);
    ring->desc = nullptr;
    return mtd_err(ZENOTSUP, 1);
  }
  // Zeroed status words leave the own bit clear, so the controller owns no descriptor until one is
  // filled in.
  memset(ring->desc, 0, len);
  for (uint32_t i = 0; i < ring->count; i++)
    store_le32(desc_at(ring, i) + MTD800_DESC_NEXT, bus_address(desc_at(ring, i + 1)));
  ring->prod = ring->cons = 0;
  // The address goes to the controller only once the links form a closed ring.
  wr32(nic, ring->reg, bus_address(ring->desc));
  return 0;
}

// Also accepts a ring whose descriptors were never allocated. The register is cleared before the
// memory goes back.
static void mtd800_destroy_ring(mtd800_nic* nic, mtd800_ring* ring) {
  wr32(nic, ring->reg, 0);
  if (ring->desc) heap_free_block(ring->desc, ring->count * MTD800_DESC_LEN);
  ring->desc = nullptr;
  ring->prod = ring->cons = 0;
}

// Tops the ring up to four outstanding buffers. Running out of memory is not reported: the ring
// stays short, and the next poll that finds a status bit set tries again.
static void mtd800_refill_rx(net_device* netdev) {
  mtd800_nic* nic = mtd_of(netdev);
  mtd800_ring* rx = &nic->rx;
  while (rx->prod - rx->cons < MTD800_NUM_DESC) {
    io_buffer* iobuf = io_buffer_alloc(MTD800_RX_BUF_LEN);
    if (!iobuf) return;
    uint32_t address = bus_address(iobuf->data);
    if (!address) {
      // The producer count has not moved yet, so the slot stays free for a later attempt.
      net_device_receive_error(netdev, iobuf, mtd_err(ZENOTSUP, 2));
      return;
    }
    uint32_t slot = rx->prod % MTD800_NUM_DESC;
    rx->prod++;
    uint8_t* desc = desc_at(rx, slot);
    store_le32(desc + MTD800_DESC_BUFFER, address);
    store_le32(desc + MTD800_DESC_CONTROL, MTD800_RX_BUF_LEN);
    // Address and length must be in memory before the own bit, or the controller could fetch a
    // half-written descriptor. The second barrier puts the own bit ahead of the start write below.
    wmb();
    store_le32(desc + MTD800_DESC_STATUS, MTD800_DESC_OWN);
    wmb();
    nic->rx_iobuf[slot] = iobuf;
    wr32(nic, MTD800_RXPDR, 0);
  }
}

// --- Net device operations ---

static int mtd800_open(net_device* netdev) {
  mtd800_nic* nic = mtd_of(netdev);
  const uint8_t* mac = netdev->ll_addr;
  // Byte 0 lands in the lowest bits: 02:00:5e:10:20:30 is written as 0x105e0002 and 0x3020.
  wr32(nic, MTD800_PAR0, load_le32(mac));
  wr32(nic, MTD800_PAR1, load_le16(mac + 4));
  int rc = mtd800_create_ring(nic, &nic->tx);
  if (rc) return rc;
  rc = mtd800_create_ring(nic, &nic->rx);
  if (rc) {
    mtd800_destroy_ring(nic, &nic->tx);
    return rc;
  }
  // Both ring addresses are set by now. Refill comes after this, and each buffer it adds is
  // followed by its own receive start write.
  wr32(nic, MTD800_TCRRCR, MTD800_TCRRCR_ON);
  mtd800_refill_rx(netdev);
  return 0;
}

static void mtd800_close(net_device* netdev) {
  mtd800_nic* nic = mtd_of(netdev);
  wr32(nic, MTD800_TCRRCR, 0);
  mtd_wait_clear(nic, MTD800_TCRRCR, MTD800_TCRRCR_BUSY);  // stopped or not, the rings go
  mtd800_destroy_ring(nic, &nic->rx);
  // Buffers already delivered left null in their slot, so only those still waiting for a frame are
  // freed. No transmit buffer pointers are kept in this driver.
  for (io_buffer*& iobuf : nic->rx_iobuf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
  mtd800_destroy_ring(nic, &nic->tx);
}

// Each check comes before the ring is touched, so a refused buffer leaves both counters and
// descriptors as they were.
static int mtd800_transmit(net_device* netdev, io_buffer* iobuf) {
  mtd800_nic* nic = mtd_of(netdev);
  mtd800_ring* tx = &nic->tx;
  uint32_t address = bus_address(iobuf->data);
  if (!address) return mtd_err(ZENOTSUP, 3);
  if (tx->prod - tx->cons >= MTD800_NUM_DESC) return mtd_err(ZENOBUFS, 1);
  // Both length fields are 11 bits wide.
  uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf));
  if (len > 0x7ff) return mtd_err(ZEINVAL, 1);
  uint8_t* desc = desc_at(tx, tx->prod);
  tx->prod++;
  store_le32(desc + MTD800_DESC_BUFFER, address);
  // The length goes in twice, at bit 0 and bit 11: 60 bytes give 0xbe01e03c.
  store_le32(desc + MTD800_DESC_CONTROL, MTD800_TX_CONTROL | len << 11 | len);
  wmb();
  store_le32(desc + MTD800_DESC_STATUS, MTD800_DESC_OWN);
  wmb();
  wr32(nic, MTD800_TXPDR, 0);
  return 0;
}

static void mtd800_poll_tx(net_device* netdev) {
  mtd800_ring* tx = &mtd_of(netdev)->tx;
  while (tx->cons != tx->prod) {
    uint32_t status = shared32(desc_at(tx, tx->cons) + MTD800_DESC_STATUS);
    // Completions are reported in ring order, so the first descriptor still owned by the
    // controller ends the walk.
    if (status & MTD800_DESC_OWN) break;
    tx->cons++;
    net_device_transmit_complete_next_error(netdev, (status & MTD800_TX_ERRORS) ? mtd_err(ZEIO, 1) : 0);
  }
}

static void mtd800_poll_rx(net_device* netdev) {
  mtd800_nic* nic = mtd_of(netdev);
  mtd800_ring* rx = &nic->rx;
  while (rx->cons != rx->prod) {
    uint32_t slot = rx->cons % MTD800_NUM_DESC;
    uint32_t status = shared32(desc_at(rx, slot) + MTD800_DESC_STATUS);
    if (status & MTD800_DESC_OWN) break;
    rx->cons++;
    io_buffer* iobuf = nic->rx_iobuf[slot];
    nic->rx_iobuf[slot] = nullptr;
    if (!iobuf) continue;
    // The length comes from the controller and holds the frame check
    // sequence: never past the buffer it was given, never shorter than the
    // sequence.
    size_t len = (status >> MTD800_RX_LENGTH_SHIFT) & MTD800_RX_LENGTH_MASK;
    if (status & MTD800_RX_ERROR) {
      net_device_receive_error(netdev, iobuf, mtd_err(ZEIO, 2));
    } else if (len < MTD800_FCS_LEN || len > MTD800_RX_BUF_LEN ||
               len - MTD800_FCS_LEN > io_buffer_tailroom(iobuf)) {
      net_device_receive_error(netdev, iobuf, mtd_err(ZEIO, 3));
    } else {
      // A status of 0x00400000 means 64 bytes, of which 60 are handed up.
      io_buffer_put(iobuf, len - MTD800_FCS_LEN);
      net_device_receive(netdev, iobuf);
    }
  }
}

static void mtd800_poll(net_device* netdev) {
  mtd800_nic* nic = mtd_of(netdev);
  for (int i = 0; i < 4; i++) outb(0, 0x80);  // a bus delay before the controller
  uint32_t status = rd32(nic, MTD800_ISR);
  if (!status) return;
  // Acknowledged before the rings are walked: an event arriving during the walk sets its bit again
  // instead of being wiped out by a late write.
  wr32(nic, MTD800_ISR, status);
  if (status & MTD800_ISR_TX) mtd800_poll_tx(netdev);
  if (status & MTD800_ISR_RX) mtd800_poll_rx(netdev);
  mtd800_refill_rx(netdev);
}

static void mtd800_irq(net_device* netdev, int enable) {
  wr32(mtd_of(netdev), MTD800_IMR, enable ? MTD800_IMR_ON : 0);
}

static constinit const net_device_operations mtd800_operations = {
    mtd800_open, mtd800_close, mtd800_transmit, mtd800_poll, mtd800_irq};

// --- Probe and remove ---

int mtd800_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(mtd800_nic));
  if (!netdev) return mtd_err(ZENOMEM, 2);
  netdev->op = &mtd800_operations;
  netdev->rx_frames_held = MTD800_NUM_DESC;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  mtd800_nic* nic = mtd_of(netdev);
  memset(nic, 0, sizeof(*nic));
  // Counts and register offsets are set once here; creating and destroying a ring on each open and
  // close relies on them.
  nic->tx.count = nic->rx.count = MTD800_NUM_DESC;
  nic->tx.reg = MTD800_TXLBA;
  nic->rx.reg = MTD800_RXLBA;

  pci_enable_device(pci);
  nic->regs = pci->membase ? pci_map_memory(pci, pci->membase, MTD800_BAR_SIZE) : nullptr;
  if (!nic->regs) {
    net_device_release(netdev);
    return mtd_err(ZENODEV, 1);
  }
  int rc = mtd800_reset(nic);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  // Read after the reset and before any open, since open writes the address in use to these same
  // registers.
  store_le32(netdev->hw_addr, rd32(nic, MTD800_PAR0));
  store_le16(netdev->hw_addr + 4, static_cast<uint16_t>(rd32(nic, MTD800_PAR1)));
  rc = net_device_register(netdev);
  if (rc) {
    mtd800_reset(nic);
    net_device_release(netdev);
    return rc;
  }
  net_device_link_error(netdev, 0);
  return 0;
}

void mtd800_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  // Unregister comes first so that the device is no longer in use when it is reset; the private
  // state lives inside the net device, so the release must come last.
  net_device_unregister(netdev);
  mtd800_reset(mtd_of(netdev));
  net_device_release(netdev);
}

static const pci_device_id mtd800_ids[] = {
    {"mtd800", 0x1516, 0x0800, 0},
    {"mtd803", 0x1516, 0x0803, 0},
    {"mtd891", 0x1516, 0x0891, 0},
};

static constinit pci_driver mtd800_driver = {mtd800_ids, array_size(mtd800_ids), 0, 0, mtd800_probe,
                                             mtd800_remove};
PCI_DRIVER(mtd800_driver, ZT_PCI_MTD800);

}  // namespace zuvo
