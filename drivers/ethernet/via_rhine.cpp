// VIA Rhine driver.
#include "drivers/ethernet/via_rhine.h"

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

// Drives the network chip by sharing two descriptor rings with it and handing descriptors back and
// forth through an ownership bit. Probe resets the chip, opens memory-mapped access, reads the
// station address and registers the device; open then builds the rings and starts the chip.
// Transmit fills a descriptor at the producer counter, and poll acknowledges events, walks each
// ring from the consumer counter and refills the receive ring. All state sits in the private
// structure behind the net device, and nothing here locks it.
static int rhine_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, VIA_RHINE_MODULE, disc);
}

static via_rhine_private* rhine_of(net_device* netdev) {
  return static_cast<via_rhine_private*>(netdev->priv);
}

static uint8_t rd8(via_rhine_private* r, uint32_t reg) { return readb(io_at(r->regs, reg)); }
static uint16_t rd16(via_rhine_private* r, uint32_t reg) { return readw(io_at(r->regs, reg)); }
static void wr8(via_rhine_private* r, uint32_t reg, uint8_t v) { writeb(v, io_at(r->regs, reg)); }
static void wr16(via_rhine_private* r, uint32_t reg, uint16_t v) { writew(v, io_at(r->regs, reg)); }
static void wr32(via_rhine_private* r, uint32_t reg, uint32_t v) { writel(v, io_at(r->regs, reg)); }
static uint16_t port(via_rhine_private* r, uint32_t reg) { return static_cast<uint16_t>(r->ioaddr + reg); }

// Waits for the chip to clear `bit` of a register read by `read`.
template <typename Read>
static int rhine_wait_clear(Read read, uint8_t bit, uint32_t disc) {
  // The delay comes before each read, so even a bit that clears at once costs 1 us, and a stuck
  // one gives up after 10000 polls, about 10 ms plus the reads. The caller's disc value tells the
  // timeouts apart.
  for (unsigned int i = 0; i < VIA_RHINE_MAX_WAIT; i++) {
    udelay(1);
    if (!(read() & bit)) return 0;
  }
  return rhine_err(ZETIMEDOUT, disc);
}

// Uses the I/O ports because probe calls it before memory-mapped access is switched on. The chip
// clears the reset bit itself when it has finished.
static int via_rhine_reset(via_rhine_private* r) {
  outb(VIA_RHINE_CR1_RESET, port(r, VIA_RHINE_CR1));
  return rhine_wait_clear([r] { return inb(port(r, VIA_RHINE_CR1)); }, VIA_RHINE_CR1_RESET, 1);
}

// --- PHY access; the chip talks to the PHY it selected itself ---

int via_rhine_mdio_read(mdio_bus* bus, unsigned int, unsigned int reg) {
  via_rhine_private* r = container_of(bus, via_rhine_private, mdio);
  // The register number must be in place before the read command is set, since the command acts on
  // it. The PHY number passed by the caller is ignored.
  wr8(r, VIA_RHINE_MIIAD, static_cast<uint8_t>(reg));
  wr8(r, VIA_RHINE_MIICR, rd8(r, VIA_RHINE_MIICR) | VIA_RHINE_MIICR_RCMD);
  int rc = rhine_wait_clear([r] { return rd8(r, VIA_RHINE_MIICR); }, VIA_RHINE_MIICR_RCMD, 2);
  // A timeout hands back the error code in place of the 16-bit register value, so callers must
  // tell the two apart.
  if (rc) return rc;
  return rd16(r, VIA_RHINE_MIIDATA);
}

int via_rhine_mdio_write(mdio_bus* bus, unsigned int, unsigned int reg, unsigned int value) {
  via_rhine_private* r = container_of(bus, via_rhine_private, mdio);
  wr8(r, VIA_RHINE_MIIAD, static_cast<uint8_t>(reg));
  // Address and data both go in before the write command bit, which starts the transfer. Or-ing
  // that bit into the current MIICR value keeps the other control bits.
  wr16(r, VIA_RHINE_MIIDATA, static_cast<uint16_t>(value));
  wr8(r, VIA_RHINE_MIICR, rd8(r, VIA_RHINE_MIICR) | VIA_RHINE_MIICR_WCMD);
  return rhine_wait_clear([r] { return rd8(r, VIA_RHINE_MIICR); }, VIA_RHINE_MIICR_WCMD, 3);
}

static constinit const mdio_operations via_rhine_mdio_operations = {via_rhine_mdio_read,
                                                                    via_rhine_mdio_write};

static void via_rhine_link_check(net_device* netdev) {
  via_rhine_private* r = rhine_of(netdev);
  uint8_t status = rd8(r, VIA_RHINE_MIISR);
  // A clear LNKFL bit means link up whatever MIIERR says. The error bit only decides between a
  // link error and a plain link down once LNKFL is set.
  if (!(status & VIA_RHINE_MIISR_LNKFL))
    net_device_link_up(netdev);
  else if (status & VIA_RHINE_MIISR_MIIERR)
    net_device_link_error(netdev, rhine_err(ZEIO, 1));
  else
    net_device_link_down(netdev);
}

// --- Rings ---

static uint8_t* desc_of(via_rhine_ring* ring, uint32_t counter) {
  // The counters run freely and are reduced only here: with 8 descriptors, counter 9 gives slot 1,
  // at byte 16. Wrapping past 32 bits stays consistent because both ring sizes, 8 and 4, are
  // powers of two.
  return ring->desc + (counter % ring->count) * VIA_RHINE_DESC_LEN;
}

// A word the chip writes in memory, read afresh.
static uint32_t shared32(const uint8_t* p) {
  rmb();
  return load_le32(p);
}

// On failure the ring is left with a null desc and its address register has not been written, so
// the caller only has to undo earlier steps.
static int via_rhine_ring_alloc(via_rhine_private* r, via_rhine_ring* ring) {
  size_t len = ring->count * VIA_RHINE_DESC_LEN;
  ring->desc = static_cast<uint8_t*>(heap_alloc_block(len, VIA_RHINE_RING_ALIGN, 0));
  if (!ring->desc) return rhine_err(ZENOMEM, 1);
  if (!bus_address(ring->desc)) {  // the chip takes 32-bit addresses only
    heap_free_block(ring->desc, len);
    ring->desc = nullptr;
    return rhine_err(ZENOMEM, 2);
  }
  // Zeroed status words have the ownership bit clear, so the chip owns no descriptor until one is
  // filled in.
  memset(ring->desc, 0, len);
  // The last descriptor links back to the first, because desc_of reduces the counter: for 8
  // entries, i = 7 asks for counter 8, which is slot 0.
  for (uint32_t i = 0; i < ring->count; i++)
    store_le32(desc_of(ring, i) + VIA_RHINE_DESC_NEXT, bus_address(desc_of(ring, i + 1)));
  ring->prod = ring->cons = 0;
  wr32(r, ring->reg, bus_address(ring->desc));
  return 0;
}

static void via_rhine_ring_free(via_rhine_private* r, via_rhine_ring* ring) {
  // The chip's ring address is cleared before the memory goes back to the heap. Receive buffers
  // are not freed here; close does that.
  wr32(r, ring->reg, 0);
  if (ring->desc) heap_free_block(ring->desc, ring->count * VIA_RHINE_DESC_LEN);
  ring->desc = nullptr;
  ring->prod = ring->cons = 0;
}

static void via_rhine_receive_refill(via_rhine_private* r) {
  via_rhine_ring* ring = &r->rx;
  // The unsigned difference is the number of posted buffers, correct even after the counters wrap.
  // When memory runs out the loop just stops with a partly filled ring, and the next poll tries
  // again.
  while (ring->prod - ring->cons < ring->count) {
    io_buffer* iobuf = io_buffer_alloc(VIA_RHINE_RX_BUF_LEN);
    if (!iobuf) break;
    uint32_t address = bus_address(iobuf->data);
    if (!address) {
      io_buffer_free(iobuf);
      break;
    }
    // Taken before prod moves on, so that the buffer pointer is stored under the same index as its
    // descriptor.
    unsigned int slot = ring->prod % ring->count;
    uint8_t* desc = desc_of(ring, ring->prod++);
    store_le32(desc + VIA_RHINE_DESC_ADDR, address);
    store_le32(desc + VIA_RHINE_DESC_CONTROL, VIA_RHINE_RX_CONTROL);
    // Address and control must be visible before the ownership bit, or the chip could use a stale
    // buffer address.
    wmb();
    store_le32(desc + VIA_RHINE_DESC_STATUS, VIA_RHINE_OWN);
    r->rx_iobuf[slot] = iobuf;
  }
}

static void via_rhine_receive_poll(net_device* netdev) {
  via_rhine_private* r = rhine_of(netdev);
  via_rhine_ring* ring = &r->rx;
  // Frames are taken strictly in ring order, and the walk stops at the first descriptor the chip
  // still owns.
  while (ring->cons != ring->prod) {
    unsigned int slot = ring->cons % ring->count;
    uint32_t status = shared32(desc_of(ring, ring->cons) + VIA_RHINE_DESC_STATUS);
    if (status & VIA_RHINE_OWN) break;
    // Keeps reads of the frame data from being done ahead of the status read that showed the chip
    // had finished.
    rmb();
    io_buffer* iobuf = r->rx_iobuf[slot];
    // The slot is emptied before the buffer is passed on, so close cannot free it a second time
    // and refill may reuse the slot.
    r->rx_iobuf[slot] = nullptr;
    ring->cons++;
    // The length comes from the chip and holds the frame check sequence:
    // never past the size the descriptor gave, never shorter than the
    // sequence.
    size_t len = (status >> 16) & VIA_RHINE_LEN_MASK;
    // Accepted lengths run from 4 to 1535. For example, status 0x00408000 gives length 64 with the
    // good bit set, so 60 bytes are delivered. Testing the lower bound first keeps the subtraction
    // from wrapping.
    if (len < VIA_RHINE_FCS_LEN || len > VIA_RHINE_RX_SIZE ||
        len - VIA_RHINE_FCS_LEN > io_buffer_tailroom(iobuf)) {
      net_device_receive_error(netdev, iobuf, rhine_err(ZEIO, 2));
      continue;
    }
    io_buffer_put(iobuf, len - VIA_RHINE_FCS_LEN);
    if (status & VIA_RHINE_RX_GOOD)
      net_device_receive(netdev, iobuf);
    else
      net_device_receive_error(netdev, iobuf, rhine_err(ZEIO, 3));
  }
}

// --- Net device operations ---

static int via_rhine_open(net_device* netdev) {
  via_rhine_private* r = rhine_of(netdev);
  // Each later failure in open releases the rings already built, so a failed open leaves none
  // allocated.
  int rc = via_rhine_ring_alloc(r, &r->tx);
  if (rc) return rc;
  rc = via_rhine_ring_alloc(r, &r->rx);
  if (rc) {
    via_rhine_ring_free(r, &r->tx);
    return rc;
  }
  wr8(r, VIA_RHINE_RCR, VIA_RHINE_RCR_VALUE);

  // Stop the chip's own polling of the PHY, then let it follow BMSR.
  wr8(r, VIA_RHINE_MIIAD, VIA_RHINE_MIIAD_BMSR);
  wr8(r, VIA_RHINE_MIICR, VIA_RHINE_MIICR_MAUTO_OFF);
  rc = rhine_wait_clear([r] { return rd8(r, VIA_RHINE_MIIAD); }, VIA_RHINE_MIIAD_MDONE, 4);
  if (rc) {
    via_rhine_ring_free(r, &r->rx);
    via_rhine_ring_free(r, &r->tx);
    return rc;
  }
  wr8(r, VIA_RHINE_MIIAD, VIA_RHINE_MIIAD_AUTO_BMSR);
  mdelay(10);

  wr8(r, VIA_RHINE_CR0, VIA_RHINE_CR0_START);
  // Kept in memory so that transmit can add the demand bit without reading the register back.
  r->cr1 = VIA_RHINE_CR1_FDX;
  wr8(r, VIA_RHINE_CR1, r->cr1);
  // Until this call every receive descriptor is still zeroed, so the running chip has no buffer to
  // write to.
  via_rhine_receive_refill(r);
  via_rhine_link_check(netdev);
  return 0;
}

static void via_rhine_close(net_device* netdev) {
  via_rhine_private* r = rhine_of(netdev);
  // Interrupts are masked and the chip told to stop before the rings and receive buffers are
  // freed, since it writes to that memory by itself.
  wr8(r, VIA_RHINE_IMR0, 0);
  wr8(r, VIA_RHINE_IMR1, 0);
  wr8(r, VIA_RHINE_CR0, VIA_RHINE_CR0_STOP);
  via_rhine_ring_free(r, &r->rx);
  for (io_buffer*& iobuf : r->rx_iobuf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
  via_rhine_ring_free(r, &r->tx);
}

static int via_rhine_transmit(net_device* netdev, io_buffer* iobuf) {
  via_rhine_private* r = rhine_of(netdev);
  via_rhine_ring* ring = &r->tx;
  // A full ring, 8 frames in flight, is refused before padding, so the caller's buffer is
  // untouched in that case.
  if (ring->prod - ring->cons >= ring->count) return rhine_err(ZENOBUFS, 1);
  io_buffer_pad(iobuf, VIA_RHINE_MIN_LEN);
  uint32_t address = bus_address(iobuf->data);
  size_t len = io_buffer_length(iobuf);
  // A frame the descriptor cannot describe, or the chip cannot reach.
  if (!address || len > VIA_RHINE_LEN_MASK) return rhine_err(ZEIO, 4);
  // The producer counter moves only after every check has passed, so a refused frame leaves no
  // hole in the ring.
  uint8_t* desc = desc_of(ring, ring->prod++);
  store_le32(desc + VIA_RHINE_DESC_ADDR, address);
  // The length shares the word with the control bits: a 60-byte frame gives 0x00e0803c.
  store_le32(desc + VIA_RHINE_DESC_CONTROL, VIA_RHINE_TX_CONTROL | static_cast<uint32_t>(len));
  wmb();
  store_le32(desc + VIA_RHINE_DESC_STATUS, VIA_RHINE_OWN);
  // The ownership bit must reach memory before the demand bit tells the chip to look for work.
  wmb();
  wr8(r, VIA_RHINE_CR1, r->cr1 | VIA_RHINE_CR1_TDMD);
  return 0;
}

static void via_rhine_poll(net_device* netdev) {
  via_rhine_private* r = rhine_of(netdev);
  // Both status bytes are read once and written back before the rings are walked, and the rest of
  // the poll works from these copies. Acknowledging after the walk could discard an event that
  // arrived meanwhile.
  uint8_t s0 = rd8(r, VIA_RHINE_ISR0), s1 = rd8(r, VIA_RHINE_ISR1);
  if (s0) wr8(r, VIA_RHINE_ISR0, s0);
  if (s1) wr8(r, VIA_RHINE_ISR1, s1);

  if ((s0 & VIA_RHINE_ISR0_TX_ERRORS) || (s1 & VIA_RHINE_ISR1_TX_ERRORS))
    net_device_transmit_finish(netdev, nullptr, rhine_err(ZEIO, 5));
  if (s0 & VIA_RHINE_ISR0_TX_DONE) {
    via_rhine_ring* ring = &r->tx;
    // The ring keeps no transmit buffer pointers. Completions are reported as the next queued
    // frame, so descriptors must be retired oldest first, one report for each.
    while (ring->cons != ring->prod) {
      uint32_t status = shared32(desc_of(ring, ring->cons) + VIA_RHINE_DESC_STATUS);
      if (status & VIA_RHINE_OWN) break;
      net_device_transmit_complete_next_error(
          netdev, (status & VIA_RHINE_TX_ERROR) ? rhine_err(ZEIO, 6) : 0);
      ring->cons++;
    }
  }
  if (s0 & VIA_RHINE_ISR0_RX_DONE) via_rhine_receive_poll(netdev);
  // The chip ran out of receive buffers: finished frames are drained first, which frees slots for
  // the refill below, and then the loss is reported without a buffer.
  if (s1 & VIA_RHINE_ISR1_RX_NOBUF) {
    via_rhine_receive_poll(netdev);
    net_device_receive_error(netdev, nullptr, rhine_err(ZENOBUFS, 2));
  }
  if (s1 & VIA_RHINE_ISR1_LINK) via_rhine_link_check(netdev);
  // Runs on every poll, even without a receive event, so that a refill cut short by lack of memory
  // is made up later.
  via_rhine_receive_refill(r);
}

static void via_rhine_irq(net_device* netdev, int enable) {
  via_rhine_private* r = rhine_of(netdev);
  uint8_t mask = enable ? 0xff : 0;
  wr8(r, VIA_RHINE_IMR0, mask);
  wr8(r, VIA_RHINE_IMR1, mask);
}

static constinit const net_device_operations via_rhine_operations = {
    via_rhine_open, via_rhine_close, via_rhine_transmit, via_rhine_poll, via_rhine_irq};

// --- Probe and remove ---

int via_rhine_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(via_rhine_private));
  if (!netdev) return rhine_err(ZENOMEM, 3);
  netdev->op = &via_rhine_operations;
  netdev->rx_frames_held = VIA_RHINE_NUM_RX;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  via_rhine_private* r = rhine_of(netdev);
  // Clears the ring pointers and counters; the fixed ring sizes and address registers are then set
  // once and survive every open and close.
  memset(r, 0, sizeof(*r));
  r->tx.count = VIA_RHINE_NUM_TX;
  r->tx.reg = VIA_RHINE_TXQ;
  r->rx.count = VIA_RHINE_NUM_RX;
  r->rx.reg = VIA_RHINE_RXQ;

  pci_enable_device(pci);
  r->regs = pci->membase ? pci_map_memory(pci, pci->membase, VIA_RHINE_BAR_SIZE) : nullptr;
  r->ioaddr = static_cast<uint16_t>(pci->ioaddr);
  // Both windows are required: the ports for reset and set-up, the memory window for the rest.
  if (!r->regs || !r->ioaddr) {
    net_device_release(netdev);
    return rhine_err(ZENODEV, 1);
  }

  int rc = via_rhine_reset(r);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }

  // The reload bit clears itself when the chip is done. On a timeout the steps up to registration
  // are skipped and the shared error path below runs.
  outb(inb(port(r, VIA_RHINE_EECSR)) | VIA_RHINE_EECSR_RELOAD, port(r, VIA_RHINE_EECSR));
  rc = rhine_wait_clear([r] { return inb(port(r, VIA_RHINE_EECSR)); }, VIA_RHINE_EECSR_RELOAD, 5);
  if (rc == 0) {
    // A failed revision read counts as 0xff, which is above 0x1f and so selects the CFGD register.
    uint8_t revision = 0xff;
    if (pci_read_config_byte(pci, PCI_REVISION, &revision) != 0) revision = 0xff;
    if (revision <= VIA_RHINE_OLD_REVISION)
      outb(inb(port(r, VIA_RHINE_CFGA)) | VIA_RHINE_CFGA_MMIO, port(r, VIA_RHINE_CFGA));
    else
      outb(inb(port(r, VIA_RHINE_CFGD)) | VIA_RHINE_CFGD_MMIO, port(r, VIA_RHINE_CFGD));

    // These are the first memory-mapped reads, so they must follow the enable bit set just above.
    for (size_t i = 0; i < ETH_ALEN; i++) netdev->hw_addr[i] = rd8(r, VIA_RHINE_MAC + static_cast<uint32_t>(i));

    r->mdio.op = &via_rhine_mdio_operations;
    mii_init(&r->mii, &r->mdio, 0);
    rc = mii_reset(&r->mii);
  }
  if (rc == 0) rc = net_device_register(netdev);
  // Shared exit for a failed reload, PHY reset or registration: the chip is reset again before the
  // device is released.
  if (rc) {
    via_rhine_reset(r);
    net_device_release(netdev);
    return rc;
  }
  via_rhine_link_check(netdev);
  return 0;
}

void via_rhine_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  // Unregistering comes first, while the private state and register mappings are still usable; the
  // release comes last because the reset needs that state.
  net_device_unregister(netdev);
  via_rhine_reset(rhine_of(netdev));
  net_device_release(netdev);
}

// All entries share one probe path; what differs between chips is chosen there by PCI revision,
// not by device ID.
static const pci_device_id via_rhine_ids[] = {
    {"dlink-530tx", 0x1106, 0x3065, 0},
    {"vt6105", 0x1106, 0x3106, 0},
    {"dlink-530tx-old", 0x1106, 0x3043, 0},
    {"vt6105m", 0x1106, 0x3053, 0},
    {"via-rhine-old", 0x1106, 0x6100, 0},
};

static constinit pci_driver via_rhine_driver = {via_rhine_ids, array_size(via_rhine_ids), 0, 0,
                                                via_rhine_probe, via_rhine_remove};
PCI_DRIVER(via_rhine_driver, ZT_PCI_VIA_RHINE);

}  // namespace zuvo
