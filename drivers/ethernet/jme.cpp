// jme/jmfe Ethernet driver.
#include "drivers/ethernet/jme.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// Drives the controller through two descriptor rings whose running state follows the link. Probe
// reads the station address from registers after an EEPROM reload; open allocates rings and
// buffers and restarts the PHY, but starts no queue. A link event seen in jme_poll does that:
// jme_link_change stops running queues, jme_check_link programs the MAC for the new speed, and
// jme_start_rings re-posts the buffers and starts both queues. The adapter keeps base values such
// as ghc, rxcs and txcs, and start bits are added as they are written. A descriptor's flags byte
// is written last because it passes ownership.
constexpr uint32_t SMI_POLLS = 5000, LINK_POLLS = 500, STOP_POLLS = 10, RELOAD_POLLS = 2000;
constexpr uint32_t SMI_REQ = 0x10, SMI_WRITE = 0x20;
constexpr uint32_t GHC_RESET = 0x40000000;
constexpr uint32_t LINK_ON = 1u << 10, LINK_RESOLVED = 1u << 11, LINK_FULL = 1u << 13;
constexpr uint32_t SMBCSR_EEPROM = 1u << 5, SMBCSR_RELOAD = 1u << 16, SMBCSR_RELOAD2 = 1u << 17;

// Descriptor fields.
constexpr size_t DESC_FLAGS = 3, DESC_LEN = 4, RX_ERRORS = 6, RX_COUNT = 7, TX_PKTSIZE = 8,
                 RX_ADDR_HI = 8, DESC_ADDR_LO = 12;
constexpr uint8_t DESC_OWN = 0x80, DESC_POST = 0xc0, TX_ERRORS = 0x38, RX_VALID = 0x80,
                  RX_COUNT_MASK = 0x7f;

int jme_err(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, JME_MODULE, disc); }
jme_adapter* adapter_of(net_device* netdev) { return static_cast<jme_adapter*>(netdev->priv); }
uint32_t rd(jme_adapter* jme, uint32_t reg) { return readl(jme->regs + reg); }
void wr(jme_adapter* jme, uint32_t reg, uint32_t v) { writel(v, jme->regs + reg); }

uint8_t* rx_desc(jme_adapter* jme, uint32_t i) { return jme->rx_ring + i * JME_DESC_LEN; }
uint8_t* tx_desc(jme_adapter* jme, uint32_t i) { return jme->tx_ring + i * JME_DESC_LEN; }

// A descriptor byte the controller writes, read afresh.
uint8_t shared8(const uint8_t* p) {
  rmb();
  return *static_cast<const volatile uint8_t*>(p);
}

}  // namespace

// --- PHY ---

static uint32_t smi_wait(jme_adapter* jme) {
  // Polls for at most 5000 * 20 us, or 100 ms. Success returns the register with the request bit
  // clear and read data in its upper half; a timeout returns SMI_REQ itself, so the caller tests
  // the same bit in both cases.
  for (uint32_t i = 0; i < SMI_POLLS; i++) {
    udelay(20);
    uint32_t v = rd(jme, JME_SMI);
    if (!(v & SMI_REQ)) return v;
  }
  return SMI_REQ;
}

static uint16_t smi_read(jme_adapter* jme, uint32_t phy, uint32_t reg) {
  // The register number sits at bit 11 and the PHY number at bit 6: PHY 1, register 4 gives 0x2000
  // | 0x40 | 0x10 = 0x2050.
  wr(jme, JME_SMI, (reg & 0x1f) << 11 | (phy & 0x1f) << 6 | SMI_REQ);
  uint32_t v = smi_wait(jme);
  // A timeout reads as 0, which a caller cannot tell from a register that holds 0.
  return (v & SMI_REQ) ? 0 : static_cast<uint16_t>(v >> 16);
}

uint16_t jme_mdio_read(net_device* netdev, uint32_t phy, uint32_t reg) {
  jme_adapter* jme = adapter_of(netdev);
  if (reg == 1) smi_read(jme, phy, reg);  // latched bits: the second read is current
  return smi_read(jme, phy, reg);
}

void jme_mdio_write(net_device* netdev, uint32_t phy, uint32_t reg, uint16_t value) {
  jme_adapter* jme = adapter_of(netdev);
  wr(jme, JME_SMI, static_cast<uint32_t>(value) << 16 | (reg & 0x1f) << 11 | (phy & 0x1f) << 6 |
                       SMI_WRITE | SMI_REQ);
  wmb();
  // Waiting here keeps the next access from overlapping this one. A timeout is not reported to the
  // caller.
  smi_wait(jme);
}

// --- MAC ---

static void jme_reset_mac(jme_adapter* jme) {
  // Pulses the reset bit on top of the saved ghc, so the value in the adapter is what the register
  // holds afterwards.
  wr(jme, JME_GHC, jme->ghc | GHC_RESET);
  udelay(2);
  wr(jme, JME_GHC, jme->ghc);
  // With these at zero the controller holds no address of an old ring until jme_start_rings writes
  // new ones.
  static constexpr uint32_t cleared[] = {JME_RXDBA_LO, JME_RXDBA_HI, JME_RXQDC,    JME_RXNDA,
                                         JME_TXDBA_LO, JME_TXDBA_HI, JME_TXQDC,    JME_TXNDA,
                                         JME_RXMCHT_LO, JME_RXMCHT_HI};
  for (uint32_t reg : cleared)
    wr(jme, reg, 0);
  // Each round makes one selector write of i | 8 and four of j | i: for i = 2 the selectors are
  // 0x0a, 0x02, 0x12, 0x22 and 0x32. The barriers keep each selector ahead of its data, which
  // would otherwise land under the wrong one.
  for (uint32_t i = 0; i < 8; i++) {
    wr(jme, JME_WFOI, i | 8);
    wmb();
    wr(jme, JME_WFODP, 0xcdcdcdcd);
    wmb();
    for (uint32_t j = 0; j < 0x40; j += 0x10) {
      wr(jme, JME_WFOI, j | i);
      wmb();
      wr(jme, JME_WFODP, 0);
      wmb();
    }
  }
  wr(jme, JME_GPREG0, 0xff300201);
  wr(jme, JME_GPREG1, 0);
}

// Rebuilds the whole descriptor, so nothing the controller wrote for an earlier frame remains.
// Slot i must have a buffer. The upper address half is zero because the bus address is stored as
// 32 bits.
static void jme_fill_rx_desc(jme_adapter* jme, uint32_t i) {
  uint8_t* d = rx_desc(jme, i);
  memset(d, 0, JME_DESC_LEN);
  store_le16(d + DESC_LEN, JME_RX_BUF_LEN);
  store_le32(d + RX_ADDR_HI, 0);
  store_le32(d + DESC_ADDR_LO, bus_address(jme->rx_buffers[i]->data));
  wmb();
  d[DESC_FLAGS] = DESC_POST;
}

// Empty slots from next-to-fill up to and including `last`, until a
// buffer cannot be had.
static void jme_refill_rx(jme_adapter* jme, uint32_t last) {
  // Slots that still have a buffer are stepped over, which covers those jme_clean_rx re-armed in
  // place. One lap is enough: a start just past `last` reaches it on the final step.
  for (uint32_t n = 0; n < jme->rx_size; n++) {
    uint32_t i = jme->rx_next_to_fill;
    if (!jme->rx_buffers[i]) {
      io_buffer* iobuf = io_buffer_alloc(JME_RX_BUF_LEN);
      if (!iobuf || !bus_address(iobuf->data)) {
        io_buffer_free(iobuf);
        // Returning without advancing rx_next_to_fill keeps this empty slot first in line for the
        // next call.
        return;
      }
      jme->rx_buffers[i] = iobuf;
      jme_fill_rx_desc(jme, i);
    }
    jme->rx_next_to_fill = (i + 1) & jme->rx_mask;
    if (i == last) return;
  }
}

// Returns 1 only if the link is up and its status word is the one last programmed. Otherwise it
// returns 0; with test_only it stops there, and without it the new state is stored, programmed
// into the MAC and reported to the net device.
int jme_check_link(net_device* netdev, bool test_only) {
  jme_adapter* jme = adapter_of(netdev);
  uint32_t word = rd(jme, JME_PHY_LINK);
  if (!(word & LINK_ON)) {
    if (test_only) return 0;
    jme->phylink = 0;
    net_device_link_down(netdev);
    return 0;
  }
  for (uint32_t i = 0; i < LINK_POLLS && !(word & LINK_RESOLVED); i++) {
    udelay(1);
    word = rd(jme, JME_PHY_LINK);
  }
  // phylink is 0 while the link is down, and `word` has LINK_ON set by now, so a link that comes
  // up counts as a change.
  if (word == jme->phylink) return 1;
  if (test_only) return 0;

  jme->phylink = word;
  // Clears bits 4-6 and 20-23, which are set again from the link word. For 0xac00 the speed index
  // is 2 and the full-duplex bit is set, so ghc gains 0x500030 | 0x40 = 0x500070.
  uint32_t ghc = jme->ghc & 0xff0fff8f;
  uint32_t speed = (word >> 14) & 3;
  static constexpr uint32_t speed_bits[] = {0xa00010, 0xa00020, 0x500030, 0};
  ghc |= speed_bits[speed];
  bool full = word & LINK_FULL;
  if (full) {
    wr(jme, JME_TXMCS, 0x60000323);
    ghc |= 0x40;
  } else {
    wr(jme, JME_TXMCS, 0x6000033f);
    wr(jme, JME_TXTRHD, 0x80200088);
  }
  uint32_t g = 0;
  // Only this device and revision gets a nonzero value: half duplex contributes 0x20 and speed
  // index 0 or 1 contributes 0x40, so index 0 at half duplex writes 0x60. Other chips get 0.
  if (jme->pci->device == JME_DEVICE_GIGABIT && jme->chip_revision == 0x11) {
    g = full ? 0 : 0x20;
    if (speed == 0 || speed == 2) jme_mdio_write(netdev, jme->phy, 27, 4);
    if (speed == 1) jme_mdio_write(netdev, jme->phy, 27, 0);
    if (speed == 0 || speed == 1) g |= 0x40;
  }
  wr(jme, JME_GPREG1, g);
  jme->ghc = ghc;
  wr(jme, JME_GHC, ghc);
  net_device_link_error(netdev, 0);
  return 0;
}

// --- Rings ---

static void jme_free_rings(jme_adapter* jme) {
  // Each piece is checked on its own, so jme_open can call this with only part of the set
  // allocated. The pointers are cleared at the end, so a second call finds nothing to free.
  if (jme->rx_buffers) {
    for (uint32_t i = 0; i < jme->rx_size; i++) io_buffer_free(jme->rx_buffers[i]);
    heap_free(jme->rx_buffers);
  }
  if (jme->tx_buffers) {
    memset(jme->tx_buffers, 0, jme->tx_size * sizeof(io_buffer*));  // the net device owns them
    heap_free(jme->tx_buffers);
  }
  if (jme->rx_ring) heap_free_block(jme->rx_ring, jme->rx_size * JME_DESC_LEN);
  if (jme->tx_ring) heap_free_block(jme->tx_ring, jme->tx_size * JME_DESC_LEN);
  jme->rx_buffers = jme->tx_buffers = nullptr;
  jme->rx_ring = jme->tx_ring = nullptr;
}

// Waits up to about 10 ms for bit 0, the bit jme_start_rings sets to start a queue, to read back
// as zero.
static bool wait_clear(jme_adapter* jme, uint32_t reg) {
  for (uint32_t i = 0; i < STOP_POLLS; i++) {
    if (!(rd(jme, reg) & 1)) return true;
    mdelay(1);
  }
  return false;
}

static void jme_start_rings(net_device* netdev) {
  jme_adapter* jme = adapter_of(netdev);
  // Both queues restart at slot 0, so buffers kept from before the link change are posted afresh.
  for (uint32_t i = 0; i < jme->rx_size; i++)
    if (jme->rx_buffers[i]) jme_fill_rx_desc(jme, i);
  // Written without the start bits first, so the ring address and count are in place before the
  // queue is started below.
  wr(jme, JME_RXCS, jme->rxcs);
  jme->rx_next_to_use = jme->rx_next_to_fill = 0;
  wr(jme, JME_RXDBA_LO, static_cast<uint32_t>(jme->rx_ring_dma));
  wr(jme, JME_RXDBA_HI, static_cast<uint32_t>(jme->rx_ring_dma >> 32));
  wr(jme, JME_RXNDA, static_cast<uint32_t>(jme->rx_ring_dma));
  wr(jme, JME_RXQDC, jme->rx_size);
  jme->rxmcs |= 0xd00;
  wr(jme, JME_RXMCS, jme->rxmcs);
  wmb();
  wr(jme, JME_RXCS, jme->rxcs | 5);

  jme->tx_next_to_clean = jme->tx_next_to_use = 0;
  jme->tx_free = jme->tx_size;
  memset(jme->tx_ring, 0, jme->tx_size * JME_DESC_LEN);
  for (uint32_t i = 0; i < jme->tx_size; i++) {
    // Frames queued while the link was down, or caught in flight by the change, lost their
    // descriptors in the memset above. They are completed with ZENOLINK so that the net device
    // gets them back.
    if (io_buffer* iobuf = jme->tx_buffers[i])
      net_device_transmit_complete_error(netdev, iobuf, jme_err(ZENOLINK, 1));
    jme->tx_buffers[i] = nullptr;
  }
  wr(jme, JME_TXCS, 4);
  wmb();
  wr(jme, JME_TXDBA_LO, static_cast<uint32_t>(jme->tx_ring_dma));
  wr(jme, JME_TXDBA_HI, static_cast<uint32_t>(jme->tx_ring_dma >> 32));
  wr(jme, JME_TXNDA, static_cast<uint32_t>(jme->tx_ring_dma));
  wr(jme, JME_TXQDC, jme->tx_size);
  wmb();
  wr(jme, JME_TXCS, jme->txcs | 1);
}

// --- Net device operations ---

static int jme_open(net_device* netdev) {
  jme_adapter* jme = adapter_of(netdev);
  size_t ring_len = JME_RING_SIZE * JME_DESC_LEN;
  jme->rx_ring = static_cast<uint8_t*>(heap_alloc_block(ring_len, 16, 0));
  jme->tx_ring = static_cast<uint8_t*>(heap_alloc_block(ring_len, 16, 0));
  jme->rx_buffers = static_cast<io_buffer**>(heap_zalloc(JME_RING_SIZE * sizeof(io_buffer*)));
  jme->tx_buffers = static_cast<io_buffer**>(heap_zalloc(JME_RING_SIZE * sizeof(io_buffer*)));
  bool ok = jme->rx_ring && jme->tx_ring && jme->rx_buffers && jme->tx_buffers &&
            bus_address(jme->rx_ring) && bus_address(jme->tx_ring);
  // Buffers are only allocated here; jme_start_rings posts them. One with no usable bus address is
  // already in the table when the loop stops, so jme_free_rings releases it too.
  for (uint32_t i = 0; ok && i < JME_RING_SIZE; i++) {
    jme->rx_buffers[i] = io_buffer_alloc(JME_RX_BUF_LEN);
    ok = jme->rx_buffers[i] && bus_address(jme->rx_buffers[i]->data);
  }
  if (!ok) {
    jme_free_rings(jme);
    return jme_err(ZENOMEM, 1);
  }
  memset(jme->rx_ring, 0, ring_len);
  memset(jme->tx_ring, 0, ring_len);
  jme->rx_ring_dma = bus_address(jme->rx_ring);
  jme->tx_ring_dma = bus_address(jme->tx_ring);
  jme->rx_next_to_use = jme->rx_next_to_fill = 0;
  jme->tx_next_to_clean = jme->tx_next_to_use = 0;
  jme->tx_free = jme->tx_size;

  wr(jme, JME_RXUMA_LO, load_le32(netdev->ll_addr));
  wr(jme, JME_RXUMA_HI, load_le16(netdev->ll_addr + 4));
  jme_mdio_write(netdev, jme->phy, 4, 0xde0);
  if (jme->pci->device == JME_DEVICE_GIGABIT) jme_mdio_write(netdev, jme->phy, 9, 0x300);
  // In the standard MII control register, 0x8000 resets the PHY and 0x1200 enables and restarts
  // autonegotiation. The link change that follows is what gets the rings started, through
  // jme_poll.
  jme_mdio_write(netdev, jme->phy, 0, static_cast<uint16_t>(jme_mdio_read(netdev, jme->phy, 0) | 0x8000));
  jme_mdio_write(netdev, jme->phy, 0, static_cast<uint16_t>(jme_mdio_read(netdev, jme->phy, 0) | 0x1200));
  return 0;
}

static void jme_close(net_device* netdev) {
  jme_adapter* jme = adapter_of(netdev);
  jme_free_rings(jme);
  jme_reset_mac(jme);
  // Zero matches no live link word, so after a reopen the link counts as new and the rings are
  // started again.
  jme->phylink = 0;
  jme_mdio_write(netdev, jme->phy, 0, 0x800);
  net_device_link_down(netdev);
}

// Before the first link-up the rings are not the controller's yet, so a
// frame waits in the ring (to be completed when the link starts it) rather
// than start a queue whose ring address is still zero.
static int jme_transmit(net_device* netdev, io_buffer* iobuf) {
  jme_adapter* jme = adapter_of(netdev);
  if (jme->tx_free == 0) return jme_err(ZEOVERFLOW, 1);
  size_t len = io_buffer_length(iobuf);
  uint32_t address = bus_address(iobuf->data);
  // The descriptor's length fields are 16 bits wide, and a zero bus address means the data cannot
  // be reached. Both are checked before ring state changes, so a refused frame uses no slot.
  if (!address || len > 0xffff) return jme_err(ZEINVAL, 1);
  jme->tx_free--;
  uint32_t slot = jme->tx_next_to_use;
  jme->tx_next_to_use = (slot + 1) & jme->tx_mask;
  uint8_t* d = tx_desc(jme, slot);
  memset(d, 0, JME_DESC_LEN);
  store_le16(d + DESC_LEN, static_cast<uint16_t>(len));
  store_le16(d + TX_PKTSIZE, static_cast<uint16_t>(len));
  store_le32(d + DESC_ADDR_LO, address);
  // Length and address must be visible before the flags byte gives the descriptor away, and the
  // flags before the kick below.
  wmb();
  d[DESC_FLAGS] = DESC_POST;
  wmb();
  jme->tx_buffers[slot] = iobuf;
  if (jme->phylink) wr(jme, JME_TXCS, jme->txcs | 0x101);
  return 0;
}

static void jme_link_change(net_device* netdev) {
  jme_adapter* jme = adapter_of(netdev);
  // An event that leaves the link word as it was must not disturb running queues.
  if (jme_check_link(netdev, true) == 1) return;
  // The queues were running, so each is written back without its start bit and given time to stop
  // before the reset clears its ring registers.
  if (net_device_link_ok(netdev)) {
    net_device_link_down(netdev);
    wr(jme, JME_RXCS, jme->rxcs);
    wmb();
    wait_clear(jme, JME_RXCS);
    wr(jme, JME_TXCS, jme->txcs);
    wait_clear(jme, JME_TXCS);
    // Drops bits 4-6, the speed and duplex part, so the reset runs without the old link's
    // settings.
    jme->ghc &= 0xffffff8f;
    wr(jme, JME_GHC, jme->ghc);
    jme_reset_mac(jme);
  }
  jme_check_link(netdev, false);
  if (net_device_link_ok(netdev)) jme_start_rings(netdev);
}

static void jme_clean_tx(net_device* netdev) {
  jme_adapter* jme = adapter_of(netdev);
  // `pending` is fixed on entry and bounds the walk to the slots in use: with tx_free equal to
  // tx_size there is nothing to do.
  uint32_t count = 0, pending = jme->tx_size - jme->tx_free;
  for (; count < pending; count++) {
    uint32_t i = jme->tx_next_to_clean;
    io_buffer* iobuf = jme->tx_buffers[i];
    if (!iobuf) break;
    uint8_t flags = shared8(tx_desc(jme, i) + DESC_FLAGS);
    // Stopping at the first descriptor the controller still owns keeps tx_next_to_clean at the
    // oldest outstanding frame.
    if (flags & DESC_OWN) break;
    net_device_transmit_complete_error(netdev, iobuf, (flags & TX_ERRORS) ? jme_err(ZEIO, 1) : 0);
    jme->tx_buffers[i] = nullptr;
    jme->tx_next_to_clean = (i + 1) & jme->tx_mask;
  }
  jme->tx_free += count;
}

// A frame in one descriptor, without error bits and no longer than its
// buffer, is handed up. Anything else (several descriptors, error bits, a
// length past the buffer, a count of zero) re-arms the descriptors it
// names, at least its own, and counts as a receive error.
static void jme_clean_rx(net_device* netdev) {
  jme_adapter* jme = adapter_of(netdev);
  for (uint32_t n = 0; n < jme->rx_size; n++) {
    uint32_t i = jme->rx_next_to_use;
    io_buffer* iobuf = jme->rx_buffers[i];
    uint8_t* d = rx_desc(jme, i);
    if (!iobuf) {
      jme_refill_rx(jme, i);  // a slot a failed refill left empty gets its buffer here
      // The queue may have stopped at the empty slot, so it is kicked once the slot has a buffer.
      // If allocation failed again, the next receive pass retries.
      if (jme->rx_buffers[i]) wr(jme, JME_RXCS, jme->rxcs | 5);
      return;
    }
    uint8_t flags = shared8(d + DESC_FLAGS);
    if ((flags & DESC_OWN) || !(d[RX_COUNT] & RX_VALID)) return;
    // The count, length and error bytes used below must be read after the ownership bit, or they
    // could belong to an earlier state of the descriptor.
    rmb();
    uint32_t c = d[RX_COUNT] & RX_COUNT_MASK;
    size_t len = load_le16(d + DESC_LEN);
    if (c != 1 || d[RX_ERRORS] || len > io_buffer_tailroom(iobuf)) {
      // A count of 3 at slot 5 re-arms slots 5, 6 and 7 and moves on to slot 8, wrapped by the
      // mask. A count of 0 still consumes one slot, so the loop makes progress, and a count above
      // the ring size is cut to one lap.
      uint32_t span = c == 0 ? 1 : (c < jme->rx_size ? c : jme->rx_size);
      for (uint32_t k = 0; k < span; k++) {
        uint32_t j = (i + k) & jme->rx_mask;
        if (jme->rx_buffers[j]) jme_fill_rx_desc(jme, j);
      }
      net_device_receive_error(netdev, nullptr, jme_err(ZEINVAL, 2));
      jme->rx_next_to_use = (i + span) & jme->rx_mask;
      continue;
    }
    io_buffer_put(iobuf, len);
    // The slot is emptied before the buffer is handed up, so the ring keeps no pointer to memory
    // the network stack now owns.
    jme->rx_buffers[i] = nullptr;
    net_device_receive(netdev, iobuf);
    jme_refill_rx(jme, i);
    jme->rx_next_to_use = (i + 1) & jme->rx_mask;
  }
}

static void jme_poll(net_device* netdev) {
  jme_adapter* jme = adapter_of(netdev);
  uint32_t e = rd(jme, JME_IEVE);
  // All ones is what a PCI read returns when the device no longer answers; taken as events, it
  // would set off every branch below.
  if (e == 0xffffffff || !(e & JME_INT_ENABLED)) return;
  if (e & JME_INT_LINK) {
    jme_link_change(netdev);
    wr(jme, JME_IEVE, e);
    // A link event is handled alone, because the rings may just have been restarted and the
    // transmit and receive bits sampled above would describe the old ones.
    return;
  }
  if (e & JME_INT_TX) {
    jme_clean_tx(netdev);
    wr(jme, JME_IEVE, JME_INT_TX);
  }
  if (e & JME_INT_RX) {
    jme_clean_rx(netdev);
    wr(jme, JME_IEVE, e & JME_INT_RX);
    // The controller ran out of posted buffers. It is restarted only after jme_clean_rx has had
    // the chance to re-post some.
    if (e & JME_INT_RX_EMPTY) wr(jme, JME_RXCS, jme->rxcs | 5);
  }
  wr(jme, JME_IEVE, e & ~(JME_INT_TX | JME_INT_RX));
}

static void jme_irq(net_device* netdev, int enable) {
  jme_adapter* jme = adapter_of(netdev);
  if (enable) {
    wr(jme, JME_IENS, JME_INT_ENABLED);
  } else {
    wr(jme, JME_IENC, JME_INT_ENABLED);
    // The read pushes the posted write out, so the mask has reached the device before this
    // returns.
    rd(jme, JME_IENC);
  }
}

static constinit const net_device_operations jme_operations = {jme_open, jme_close, jme_transmit,
                                                               jme_poll, jme_irq};

// --- Probe and remove ---

static int jme_reload_eeprom(jme_adapter* jme) {
  uint32_t v = rd(jme, JME_SMBCSR);
  // With this bit clear there is nothing to reload, which counts as success.
  if (!(v & SMBCSR_EEPROM)) return 0;
  wr(jme, JME_SMBCSR, v | SMBCSR_RELOAD2);
  wr(jme, JME_SMBCSR, v | SMBCSR_RELOAD | SMBCSR_RELOAD2);
  mdelay(12);
  // After the fixed 12 ms, waits up to 2000 further polls of 1 ms for the reload bit to clear.
  for (uint32_t i = 0; i < RELOAD_POLLS; i++) {
    if (!(rd(jme, JME_SMBCSR) & SMBCSR_RELOAD)) return 0;
    mdelay(1);
  }
  return jme_err(ZEIO, 2);
}

int jme_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(jme_adapter));
  if (!netdev) return jme_err(ZENOMEM, 2);
  netdev->op = &jme_operations;
  netdev->rx_frames_held = JME_RING_SIZE;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  jme_adapter* jme = adapter_of(netdev);
  memset(jme, 0, sizeof(*jme));
  jme->netdev = netdev;
  jme->pci = pci;
  jme->regs = pci->membase ? static_cast<uint8_t*>(pci_map_memory(pci, pci->membase, JME_WINDOW))
                           : nullptr;
  // Stands as the result if the registers cannot be mapped, so that case shares the cleanup at the
  // end.
  int rc = jme_err(ZENOMEM, 3);
  if (jme->regs) {
    jme->rxcs = 0x3f000800;
    jme->rxmcs = 0xd;
    jme->rx_size = jme->tx_size = JME_RING_SIZE;
    jme->rx_mask = jme->tx_mask = JME_RING_MASK;
    jme->phy = 1;
    pci_enable_device(pci);
    uint8_t v = 0;
    pci_read_config_byte(pci, 0x59, &v);
    v &= 0x70;
    // Chosen from bits 4-6 of configuration byte 0x59: a byte of 0x1f masks to 0x10 and gives
    // 0x24, while 0x2f masks to 0x20 and gives 0x34.
    jme->txcs = v == 0 ? 0x14 : v == 0x10 ? 0x24 : 0x34;
    uint32_t mode = rd(jme, JME_CHIPMODE);
    jme->chip_revision = (mode >> 8) & 0xff;
    jme->fpga_version = mode >> 16;
    jme_mdio_write(netdev, jme->phy, 27, 4);
    jme_mdio_write(netdev, jme->phy, 26,
                   static_cast<uint16_t>(jme_mdio_read(netdev, jme->phy, 26) | 0x1000));
    jme_mdio_write(netdev, jme->phy, 0, 0x800);
    jme_reset_mac(jme);
    rc = jme_reload_eeprom(jme);
    if (rc == 0) {
      // Read only after the reload has finished. The low register holds the first four bytes,
      // lowest byte first, so 0x33221100 becomes 00 11 22 33; the last two come from the low half
      // of the other register.
      store_le32(netdev->hw_addr, rd(jme, JME_RXUMA_LO));
      store_le16(netdev->hw_addr + 4, static_cast<uint16_t>(rd(jme, JME_RXUMA_HI)));
      rc = net_device_register(netdev);
    }
  }
  if (rc) {
    // Swapping the operations first means that a call made through the net device during or after
    // release no longer enters this driver.
    netdev->op = &net_device_null_operations;
    net_device_release(netdev);
  }
  return rc;
}

void jme_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  // Unregistering needs the real operations still in place, so they are replaced only afterwards.
  net_device_unregister(netdev);
  netdev->op = &net_device_null_operations;
  net_device_release(netdev);
}

static const pci_device_id jme_ids[] = {
    {"jme", 0x197b, 0x0250, 0},
    {"jmfe", 0x197b, 0x0260, 0},
};

static constinit pci_driver jme_driver = {jme_ids, array_size(jme_ids), 0, 0, jme_probe, jme_remove};
PCI_DRIVER(jme_driver, ZT_PCI_JME);

}  // namespace zuvo
