// SiS 190/191 gigabit Ethernet driver.
#include "drivers/ethernet/sis190.h"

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

// Runs the controller through its registers and two descriptor rings in host memory, where the OWN
// bit in a descriptor's status says whether the controller or the driver may touch it.
// sis190_probe finds the station address in the EEPROM or CMOS, picks one PHY and registers the
// net device; sis190_open then fills the receive ring and starts both engines. Work is driven by
// sis190_poll, which acknowledges the interrupt status and then handles link, receive and
// transmit. Ring counters run freely and are reduced modulo SIS190_RING on use, and ownership is
// handed over as the last write to a descriptor.
static int sis190_err(uint32_t base) { return error(base, MC_DRIVER, SIS190_MODULE); }

static sis190_state* state_of(net_device* netdev) { return static_cast<sis190_state*>(netdev->priv); }

static uint32_t rd32(void* regs, uint32_t reg) { return readl(io_at(regs, reg)); }
static void wr32(void* regs, uint32_t reg, uint32_t v) { writel(v, io_at(regs, reg)); }
static uint16_t rd16(void* regs, uint32_t reg) { return readw(io_at(regs, reg)); }
static void wr16(void* regs, uint32_t reg, uint16_t v) { writew(v, io_at(regs, reg)); }
static void wr8(void* regs, uint32_t reg, uint8_t v) { writeb(v, io_at(regs, reg)); }
// Reading any register forces earlier posted writes out to the controller.
static void flush(void* regs) { rd32(regs, SIS190_INTR_CONTROL); }

// --- MII and EEPROM ---

constexpr uint32_t MII_BUSY = 0x10;
// Both commands include the busy bit 0x10, so writing one starts the transfer and the controller
// clears the bit when it is done.
constexpr uint32_t MII_WRITE = 0x30;
constexpr uint32_t MII_READ = 0x10;

// Gives up silently after about 100 ms, so a caller that reads the register afterwards gets
// whatever it then holds.
static void sis190_mii_command(void* regs, uint32_t command) {
  wr32(regs, SIS190_MII_CONTROL, command);
  mdelay(1);
  for (unsigned int i = 0; i < 100; i++) {
    if (!(rd32(regs, SIS190_MII_CONTROL) & MII_BUSY)) return;
    mdelay(1);
  }
}

uint16_t sis190_mdio_read(void* regs, uint32_t phy, uint32_t reg) {
  // The PHY address sits at bit 6, the register number at bit 11 and the data in the upper half.
  // Reading register 2 of PHY 1 sends 0x1050.
  sis190_mii_command(regs, (phy << 6) | (reg << 11) | MII_READ);
  return static_cast<uint16_t>(rd32(regs, SIS190_MII_CONTROL) >> 16);
}

void sis190_mdio_write(void* regs, uint32_t phy, uint32_t reg, uint16_t value) {
  sis190_mii_command(regs, (reg << 11) | (uint32_t(value) << 16) | (phy << 6) | MII_WRITE);
}

// The link status bit in BMSR latches low until it is read. The first read clears an old link loss
// and the second returns the present state.
uint16_t sis190_mdio_read_latched(void* regs, uint32_t phy) {
  sis190_mdio_read(regs, phy, MII_BMSR);
  return sis190_mdio_read(regs, phy, MII_BMSR);
}

static int sis190_mdio_read_netdev(mdio_bus* bus, unsigned int phy, unsigned int reg) {
  sis190_state* s = container_of(bus, sis190_state, mdio);
  // The masks keep both numbers to five bits; a larger one would spill into the neighbouring field
  // of the command word.
  return sis190_mdio_read(s->regs, phy & 0x1f, reg & 0x1f);
}

static int sis190_mdio_write_netdev(mdio_bus* bus, unsigned int phy, unsigned int reg,
                                    unsigned int value) {
  sis190_state* s = container_of(bus, sis190_state, mdio);
  sis190_mdio_write(s->regs, phy & 0x1f, reg & 0x1f, static_cast<uint16_t>(value));
  return 0;
}

static constinit const mdio_operations sis190_mdio_operations = {sis190_mdio_read_netdev,
                                                                 sis190_mdio_write_netdev};

// Returns 0 when no EEPROM is present and 0xffff when the read does not finish in about 200 ms.
// station_address treats both as having no usable EEPROM.
uint16_t sis190_eeprom_read(void* regs, uint32_t address) {
  if (!(rd32(regs, SIS190_EEPROM_CONTROL) & SIS190_EEPROM_PRESENT)) return 0;
  wr32(regs, SIS190_EEPROM_INTERFACE, (address << 10) | 0x280);
  for (unsigned int i = 0; i < 200; i++) {
    uint32_t v = rd32(regs, SIS190_EEPROM_INTERFACE);
    if (!(v & 0x80)) return static_cast<uint16_t>(v >> 16);
    mdelay(1);
  }
  return 0xffff;
}

// The chosen PHY.
static uint16_t phy_rd(sis190_state* s, uint32_t reg) { return sis190_mdio_read(s->regs, s->phy_address, reg); }
static void phy_wr(sis190_state* s, uint32_t reg, uint16_t v) { sis190_mdio_write(s->regs, s->phy_address, reg, v); }

// --- Reset and link ---

static void sis190_soft_reset(void* regs) {
  wr32(regs, SIS190_INTR_CONTROL, SIS190_SOFT_RESET);
  flush(regs);
  wr32(regs, SIS190_INTR_CONTROL, 0);
  wr32(regs, SIS190_TX_CONTROL, SIS190_TX_STOPPED);
  wr32(regs, SIS190_RX_CONTROL, SIS190_RX_STOPPED);
  wr32(regs, SIS190_INTR_MASK, 0);
  wr32(regs, SIS190_INTR_STATUS, 0xffffffff);
  flush(regs);
}

// `mode` holds the bits that must all be present in the negotiation result, and `station` the bits
// this mode puts into the station control register.
struct sis190_link_mode {
  uint16_t mode;
  uint32_t station;
  const char* name;
};

// Ordered from fastest to slowest, so the first match is the best common mode. The last row has
// mode 0, which matches anything, so a search always ends with a row.
static constexpr sis190_link_mode sis190_link_modes[] = {
    {0x0800, 0x07001c00, "1000 Mbps Full Duplex"}, {0x0400, 0x07000c00, "1000 Mbps Half Duplex"},
    {0x0100, 0x04001800, "100 Mbps Full Duplex"},  {0x0080, 0x04000800, "100 Mbps Half Duplex"},
    {0x0040, 0x04001400, "10 Mbps Full Duplex"},   {0x0020, 0x04000400, "10 Mbps Half Duplex"},
    {0, 0x04000400, "unknown"},
};

static void sis190_link_check(sis190_state* s) {
  unsigned int tries = 0;
  while (phy_rd(s, MII_BMCR) & BMCR_RESET) {
    // A PHY still in reset after 100 reads leaves the link state untouched; a later poll can try
    // again.
    if (++tries == 100) return;
    mdelay(1);
  }
  // Bit 0x20 of BMSR reports that auto-negotiation is complete; until then registers 4 to 6 do not
  // give a settled result.
  if (!(sis190_mdio_read_latched(s->regs, s->phy_address) & 0x20)) {
    net_device_link_down(s->netdev);
    return;
  }
  phy_rd(s, 0x1f);
  uint16_t partner = phy_rd(s, 5);
  uint16_t advertised = phy_rd(s, 4);
  uint16_t expansion = phy_rd(s, 6);
  const sis190_link_mode* row = nullptr;
  bool gigabit = false;
  uint16_t g = 0;
  // The gigabit registers count only if the partner signals next pages (bit 15) and can
  // auto-negotiate (bit 0 of the expansion register).
  if ((partner & 0x8000) && (expansion & 1)) {
    gigabit = true;
    // The partner's gigabit bits in register 10 lie two places above our own in register 9.
    // Shifted, 0x0800 becomes 0x0200, which lines up with our full duplex bit.
    g = phy_rd(s, 9) & (phy_rd(s, 10) >> 2);
    if (g & 0x200)
      row = &sis190_link_modes[0];
    else if (g & 0x100)
      row = &sis190_link_modes[1];
  }
  if (!row) {
    // Without gigabit, a partner word of 0x41e1 and our 0x01e1 share 0x01e1. The two gigabit rows
    // fail and 0x0100 matches, giving 100 Mbps full duplex.
    uint16_t mode = (gigabit ? g : partner) & advertised;
    for (const auto& r : sis190_link_modes) {
      if ((mode & r.mode) == r.mode) {
        row = &r;
        break;
      }
    }
  }
  // The mask clears bits 10 to 12 and 24 to 27, the places the table rows fill, and keeps the rest
  // of the register.
  uint32_t station = (rd32(s->regs, SIS190_STATION_CONTROL) & 0xf0ffe3ff) | row->station;
  if ((s->features & SIS190_F_RGMII) && (s->features & SIS190_F_BCM5461)) {
    phy_wr(s, 0x18, 0xf1c7);
    udelay(200);
    phy_wr(s, 0x1c, 0x8c00);
    station |= 0x03000000;
  }
  wr32(s->regs, SIS190_STATION_CONTROL, station);
  if (s->features & SIS190_F_RGMII) {
    wr32(s->regs, SIS190_RGMII_DELAY, 0x441);
    wr32(s->regs, SIS190_RGMII_DELAY, 0x440);
  }
  net_device_link_up(s->netdev);
}

// --- Rings ---

static uint8_t* rx_desc(sis190_state* s, uint32_t counter) {
  return s->rx_ring + (counter % SIS190_RING) * SIS190_DESC_LEN;
}
static uint8_t* tx_desc(sis190_state* s, uint32_t counter) {
  return s->tx_ring + (counter % SIS190_RING) * SIS190_DESC_LEN;
}

// The barrier stops this read from being moved ahead of earlier ones, since the controller may
// change the descriptor at any time.
static uint32_t shared32(const uint8_t* p) {
  rmb();
  return load_le32(p);
}

// Returns an entry to the controller. The end-of-ring mark is kept because the buffer size shares
// its word, and the barrier makes size and address visible before the status write passes
// ownership.
static void rx_give(uint8_t* d) {
  store_le32(d + SIS190_DESC_SIZE, 0);
  store_le32(d + SIS190_DESC_BUFSIZE,
             (load_le32(d + SIS190_DESC_BUFSIZE) & SIS190_RING_END) | SIS190_RX_BUF_LEN);
  wmb();
  store_le32(d + SIS190_DESC_STATUS, SIS190_RX_GIVE);
}

// Keeps the entry with the driver. The address is set to a recognisable junk value, so that a
// stray use shows up, and the end-of-ring mark is kept for the next fill.
static void rx_take_back(uint8_t* d) {
  store_le32(d + SIS190_DESC_SIZE, 0);
  store_le32(d + SIS190_DESC_ADDR, 0xdeadbeef);
  store_le32(d + SIS190_DESC_BUFSIZE, load_le32(d + SIS190_DESC_BUFSIZE) & SIS190_RING_END);
  wmb();
  store_le32(d + SIS190_DESC_STATUS, 0);
}

// A new buffer into the entry; false when none can be had.
static bool rx_fill(sis190_state* s, uint32_t counter) {
  uint8_t* d = rx_desc(s, counter);
  io_buffer* iobuf = io_buffer_alloc(SIS190_RX_BUF_LEN);
  uint32_t address = iobuf ? bus_address(iobuf->data) : 0;
  // Zero covers both a failed allocation and a buffer that cannot be addressed in 32 bits. The
  // rx_iobuf slot is not set, and sis190_poll_rx takes an empty slot as one awaiting refill.
  if (!address) {  // the descriptor holds 32 bits
    io_buffer_free(iobuf);
    rx_take_back(d);
    return false;
  }
  s->rx_iobuf[counter % SIS190_RING] = iobuf;
  store_le32(d + SIS190_DESC_ADDR, address);
  rx_give(d);
  return true;
}

static void free_rings(sis190_state* s) {
  for (io_buffer*& iobuf : s->rx_iobuf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
  for (io_buffer*& iobuf : s->tx_iobuf) iobuf = nullptr;  // the net-device core completes them
  // The tests let sis190_open call this when just one of the two rings was allocated.
  if (s->rx_ring) heap_free_block(s->rx_ring, SIS190_RING_BYTES);
  if (s->tx_ring) heap_free_block(s->tx_ring, SIS190_RING_BYTES);
  s->rx_ring = s->tx_ring = nullptr;
  s->rx_bus = s->tx_bus = 0;
}

static uint8_t* ring_alloc(uint32_t* bus) {
  auto* ring = static_cast<uint8_t*>(heap_alloc_block(SIS190_RING_BYTES, SIS190_RING_ALIGN, 0));
  if (!ring) return nullptr;
  *bus = bus_address(ring);
  if (!*bus) {  // the ring address registers hold 32 bits
    heap_free_block(ring, SIS190_RING_BYTES);
    return nullptr;
  }
  memset(ring, 0, SIS190_RING_BYTES);
  return ring;
}

// --- Net device operations ---

static int sis190_open(net_device* netdev) {
  sis190_state* s = state_of(netdev);
  void* regs = s->regs;
  s->rx_ring = ring_alloc(&s->rx_bus);
  s->tx_ring = ring_alloc(&s->tx_bus);
  if (!s->rx_ring || !s->tx_ring) {
    free_rings(s);
    return sis190_err(ZENOMEM);
  }
  s->rx_next = s->rx_refill = s->tx_next = s->tx_done = 0;
  memset(s->rx_iobuf, 0, sizeof(s->rx_iobuf));
  memset(s->tx_iobuf, 0, sizeof(s->tx_iobuf));

  // rx_next serves here as a count of filled entries and goes back to 0 below. Opening requires a
  // full ring, whereas later shortages are tolerated by the poll.
  for (uint32_t i = 0; i < SIS190_RING; i++) {
    if (!rx_fill(s, i)) break;
    s->rx_next++;
  }
  if (s->rx_next < SIS190_RING) {
    free_rings(s);
    return sis190_err(ZENOMEM);
  }
  s->rx_next = 0;
  uint8_t* last = rx_desc(s, SIS190_RING - 1);
  // Set once, after the fills; rx_give and rx_take_back both preserve it. Without it the
  // controller would run past the last descriptor.
  store_le32(last + SIS190_DESC_BUFSIZE, load_le32(last + SIS190_DESC_BUFSIZE) | SIS190_RING_END);

  uint16_t rx_mac = rd16(regs, SIS190_RX_MAC_CONTROL);
  // Bits 8 to 11 of the receive control are cleared while the six address bytes are written one at
  // a time, and are then put back.
  wr16(regs, SIS190_RX_MAC_CONTROL, rx_mac & 0xf0ff);
  for (unsigned int i = 0; i < 6; i++) wr8(regs, SIS190_STATION_ADDR + i, netdev->ll_addr[i]);
  wr16(regs, SIS190_RX_MAC_CONTROL, rx_mac);
  flush(regs);

  sis190_soft_reset(regs);
  // The ring addresses follow the soft reset, and the engines are started only after rings,
  // filters and MAC control are in place. Interrupts stay masked; sis190_irq turns them on.
  wr32(regs, SIS190_TX_RING, s->tx_bus);
  wr32(regs, SIS190_RX_RING, s->rx_bus);
  wr32(regs, SIS190_INTR_STATUS, 0xffffffff);
  wr32(regs, SIS190_INTR_MASK, 0);
  wr32(regs, SIS190_MII_CONTROL, 0);
  wr32(regs, SIS190_TX_MAC_CONTROL, 0x60);
  wr16(regs, SIS190_RX_MAC_CONTROL, 0x0002);
  static constexpr uint32_t cleared[] = {SIS190_MCAST_HASH0, SIS190_MCAST_HASH1, SIS190_AUX0,
                                         SIS190_AUX1};
  for (uint32_t reg : cleared) wr32(regs, reg, 0);
  flush(regs);
  wr16(regs, SIS190_RX_MAC_CONTROL, 0x0e02);
  // With all 64 hash bits set, no multicast address is filtered out by its hash.
  wr32(regs, SIS190_MCAST_HASH0, 0xffffffff);
  wr32(regs, SIS190_MCAST_HASH1, 0xffffffff);
  wr32(regs, SIS190_TX_CONTROL, SIS190_TX_RUN);
  wr32(regs, SIS190_RX_CONTROL, SIS190_RX_RUN);
  return 0;
}

static void sis190_close(net_device* netdev) {
  sis190_state* s = state_of(netdev);
  void* regs = s->regs;
  // Bounded: a controller that no longer answers reads the mask as all ones.
  for (unsigned int i = 0; i < SIS190_CLOSE_TRIES; i++) {
    wr32(regs, SIS190_TX_CONTROL, SIS190_TX_STOPPED);
    wr32(regs, SIS190_RX_CONTROL, SIS190_RX_STOPPED);
    wr32(regs, SIS190_INTR_MASK, 0);
    wr32(regs, SIS190_INTR_STATUS, 0xffffffff);
    flush(regs);
    // The mask reading back as 0 shows that the controller took the writes. The rings are freed
    // only after this loop, because a running engine would still use them.
    if (rd32(regs, SIS190_INTR_MASK) == 0) break;
  }
  free_rings(s);
}

static int sis190_transmit(net_device* netdev, io_buffer* iobuf) {
  sis190_state* s = state_of(netdev);
  // Padding comes first because the length and address stored below must describe the padded
  // frame.
  io_buffer_pad(iobuf, SIS190_MIN_LEN);
  uint32_t entry = s->tx_next % SIS190_RING;
  uint8_t* d = tx_desc(s, s->tx_next);
  // An entry the controller finished but poll has not yet completed still
  // holds its buffer: the ring is full either way.
  if ((shared32(d + SIS190_DESC_STATUS) & SIS190_OWN) || s->tx_next - s->tx_done >= SIS190_RING)
    return sis190_err(ZEINVAL);
  uint32_t address = bus_address(iobuf->data);
  // The error returns come before the buffer is recorded, so on failure it still belongs to the
  // caller.
  if (!address) return sis190_err(ZENOMEM);
  uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf));
  s->tx_iobuf[entry] = iobuf;
  store_le32(d + SIS190_DESC_SIZE, len);
  store_le32(d + SIS190_DESC_ADDR, address);
  // This word is written whole for each frame, so the end-of-ring mark has to be added again for
  // the last entry.
  store_le32(d + SIS190_DESC_BUFSIZE, len | (entry == SIS190_RING - 1 ? SIS190_RING_END : 0));
  wmb();
  // Ownership passes with this write, so the barrier before it keeps the controller from seeing a
  // half-filled descriptor.
  store_le32(d + SIS190_DESC_STATUS, SIS190_TX_GIVE);
  s->tx_next++;
  wr32(s->regs, SIS190_TX_CONTROL, SIS190_TX_POLL);
  return 0;
}

// Takes finished frames in ring order, then puts new buffers into the emptied entries. rx_next -
// rx_refill is the number of entries passed but not yet refilled; stopping at SIS190_RING keeps
// the reader from lapping the refill.
static void sis190_poll_rx(sis190_state* s) {
  net_device* netdev = s->netdev;
  while (s->rx_next - s->rx_refill < SIS190_RING) {
    uint8_t* d = rx_desc(s, s->rx_next);
    uint32_t entry = s->rx_next % SIS190_RING;
    if (shared32(d + SIS190_DESC_STATUS) & SIS190_OWN) break;
    io_buffer* iobuf = s->rx_iobuf[entry];
    if (!iobuf) break;  // taken back for want of memory: the refill's
    rmb();
    uint32_t size = load_le32(d + SIS190_DESC_SIZE);
    uint32_t bytes = size & 0xffff;
    s->rx_next++;
    // The received count includes the frame check sequence, which is cut off. Checking for at
    // least that many bytes first keeps the subtraction from wrapping to a huge length.
    if (((size >> 16) & 0xff) == 1 && bytes >= SIS190_FCS_LEN &&
        bytes - SIS190_FCS_LEN <= SIS190_RX_BUF_LEN) {
      rx_take_back(d);
      io_buffer_put(iobuf, bytes - SIS190_FCS_LEN);
      s->rx_iobuf[entry] = nullptr;
      net_device_receive(netdev, iobuf);
    } else {
      rx_give(d);  // the same buffer again
      net_device_receive_error(netdev, nullptr, sis190_err(ZEIO));
    }
  }
  for (; s->rx_refill != s->rx_next; s->rx_refill++) {
    // A rejected frame left its buffer in place and its entry already went back, so there is
    // nothing to refill.
    if (s->rx_iobuf[s->rx_refill % SIS190_RING]) continue;
    // Stopping here keeps rx_refill on the entry that failed, and the next receive poll resumes
    // from it.
    if (!rx_fill(s, s->rx_refill)) break;
  }
}

// Completes frames strictly in the order they were queued, stopping at the first one the
// controller still owns.
static void sis190_poll_tx(sis190_state* s) {
  while (s->tx_done != s->tx_next) {
    uint32_t entry = s->tx_done % SIS190_RING;
    uint32_t status = shared32(tx_desc(s, s->tx_done) + SIS190_DESC_STATUS);
    if ((status & SIS190_OWN) || !s->tx_iobuf[entry]) break;
    io_buffer* iobuf = s->tx_iobuf[entry];
    // Slot and counter are updated before the completion call, so a transmit started from inside
    // it finds the entry free.
    s->tx_iobuf[entry] = nullptr;
    s->tx_done++;
    net_device_transmit_complete_error(s->netdev, iobuf,
                                       (status & SIS190_TX_ERRORS) ? sis190_err(ZEINVAL) : 0);
  }
}

static void sis190_poll(net_device* netdev) {
  sis190_state* s = state_of(netdev);
  uint32_t status = rd32(s->regs, SIS190_INTR_STATUS);
  // Zero means there is nothing to do, and all ones is what a read from an absent device returns.
  if (status == 0 || status == 0xffffffff) return;
  // Acknowledged before the work, so an event that arrives during handling raises its bit again
  // and is not lost.
  wr32(s->regs, SIS190_INTR_STATUS, status);
  // While the link is down it is checked on each poll that has some status, not just on a link
  // interrupt.
  if ((status & SIS190_INTR_LINK) || !net_device_link_ok(netdev)) sis190_link_check(s);
  if (status & SIS190_INTR_RX) sis190_poll_rx(s);
  if (status & SIS190_INTR_TX) sis190_poll_tx(s);
}

static void sis190_irq(net_device* netdev, int enable) {
  void* regs = state_of(netdev)->regs;
  wr32(regs, SIS190_INTR_STATUS, 0xffffffff);
  wr32(regs, SIS190_INTR_MASK, enable ? SIS190_INTR_ENABLE : 0);
  flush(regs);
}

static constinit const net_device_operations sis190_operations = {
    sis190_open, sis190_close, sis190_transmit, sis190_poll, sis190_irq};

// --- Probe and remove ---

struct sis190_phy_row {
  const char* name;
  uint16_t id2;
  uint16_t id3;
  uint32_t features;
};

static constexpr sis190_phy_row sis190_phy_table[] = {
    {"Atheros PHY", 0x004d, 0xd010, 0},
    {"Atheros PHY AR8012", 0x004d, 0xd020, 0},
    {"Broadcom PHY BCM5461", 0x0020, 0x60c0, SIS190_F_BCM5461},
    {"Broadcom PHY AC131", 0x0143, 0xbc70, 0},
    {"Agere PHY ET1101B", 0x0282, 0xf010, 0},
    {"Marvell PHY 88E1111", 0x0141, 0x0cc0, SIS190_F_88E1111},
    {"Realtek PHY RTL8201", 0x0000, 0x8200, 0},
};

static void free_phys(sis190_state* s) {
  // The safe form fetches the next record first, because the current one is freed in the body.
  list_for_each_entry_safe(phy, tmp, &s->phys, sis190_phy, list) {
    list_del(&phy->list);
    heap_free(phy);
  }
}

// Unnamed: empty names, for what lists drivers by name.
static const pci_device_id sis190_isa_bridge_id_list[] = {
    {"", 0x1039, 0x0965, 0},
    {"", 0x1039, 0x0966, 0},
    {"", 0x1039, 0x0968, 0},
};

static bool is_isa_bridge(uint16_t vendor, uint16_t device) {
  for (const auto& id : sis190_isa_bridge_id_list)
    if (vendor == id.vendor && device == id.device) return true;
  return false;
}

// The south bridge that holds the CMOS, as a record `bridge` fit for
// configuration access. The bus scan leaves it among the controller's
// siblings; where each function is a device of its own (the firmware's
// driver model) it is looked for in configuration space on the
// controller's bus.
static bool find_isa_bridge(pci_device* pci, pci_device* bridge) {
  if (device_node* parent = pci->dev.parent) {
    list_for_each_entry(other, &parent->children, pci_device, dev.siblings) {
      // The bus type is tested before vendor and device, since a sibling on another bus is not a
      // pci_device and has no such fields.
      if (other == pci || other->dev.desc.bus_type != BUS_TYPE_PCI) continue;
      if (is_isa_bridge(other->vendor, other->device)) {
        bridge->busdevfn = other->busdevfn;
        return true;
      }
    }
  }
  uint32_t bus = pci->busdevfn & ~0xffu;
  for (uint32_t slot = 0; slot < 32; slot++) {
    uint32_t functions = 1;
    for (uint32_t fn = 0; fn < functions; fn++) {
      // The low three bits are the function and the next five the slot: slot 2, function 0 on bus
      // 0 is 0x10.
      bridge->busdevfn = bus | slot << 3 | fn;
      uint32_t ids = 0xffffffff;
      pci_read_config_dword(bridge, PCI_VENDOR_ID, &ids);
      if (ids == 0 || ids == 0xffffffff) {
        if (fn == 0) break;  // no device in this slot
        continue;
      }
      // The vendor is in the low half: 0x09651039 is vendor 0x1039, device 0x0965.
      if (is_isa_bridge(static_cast<uint16_t>(ids), static_cast<uint16_t>(ids >> 16))) return true;
      if (fn == 0) {
        uint8_t header = 0;
        pci_read_config_byte(bridge, PCI_HEADER_TYPE, &header);
        // Bit 7 of the header type marks a multi-function device. Only then are functions 1 to 7
        // probed, and gaps among them are skipped.
        if (header & 0x80) functions = 8;
      }
    }
  }
  return false;
}

constexpr uint16_t CMOS_INDEX = 0x78, CMOS_DATA = 0x79;

static uint8_t cmos_read(uint8_t index) {
  // The index port selects the byte that the next read of the data port returns, so the two
  // accesses must stay together.
  outb(index, CMOS_INDEX);
  return inb(CMOS_DATA);
}

static int station_address(sis190_state* s, net_device* netdev) {
  uint16_t sig = sis190_eeprom_read(s->regs, 0);
  // Word 0 is read as a presence check. Words 3 to 5 hold the address, two bytes each with the low
  // byte first.
  if (sig != 0 && sig != 0xffff) {
    for (uint32_t i = 0; i < 3; i++) store_le16(netdev->hw_addr + 2 * i, sis190_eeprom_read(s->regs, 3 + i));
    if (sis190_eeprom_read(s->regs, 2) & 0x80) s->features |= SIS190_F_RGMII;
    return 0;
  }
  uint8_t v = 0;
  pci_read_config_byte(s->pci, 0x73, &v);
  // Bit 0 of configuration byte 0x73 must be set for the CMOS copy to be used.
  if (!(v & 1)) return sis190_err(ZEIO);
  pci_device bridge_record{};
  if (!find_isa_bridge(s->pci, &bridge_record)) return sis190_err(ZEIO);
  pci_device* bridge = &bridge_record;
  uint8_t saved = 0;
  pci_read_config_byte(bridge, 0x48, &saved);
  // Bit 1 of the bridge's byte 0x48 is cleared just for the CMOS reads and the saved value is
  // written back afterwards, so no return may be added in between.
  pci_write_config_byte(bridge, 0x48, saved & ~0x02);
  udelay(50);
  pci_read_config_byte(bridge, 0x48, &v);
  for (unsigned int i = 0; i < 6; i++) netdev->hw_addr[i] = cmos_read(static_cast<uint8_t>(0x09 + i));
  if (cmos_read(0x12) & 0x80) s->features |= SIS190_F_RGMII;
  pci_write_config_byte(bridge, 0x48, saved);
  return 0;
}

static int scan_phys(sis190_state* s) {
  for (uint32_t address = 0; address < MII_MAX_PHY; address++) {
    uint16_t status = sis190_mdio_read_latched(s->regs, address);
    // A status of 0 or all ones means that no PHY answers at this address.
    if (status == 0 || status == 0xffff) continue;
    auto* phy = static_cast<sis190_phy*>(heap_zalloc(sizeof(sis190_phy)));
    if (!phy) {
      free_phys(s);
      return sis190_err(ZENOMEM);
    }
    phy->address = address;
    phy->status = status;
    phy->id[0] = sis190_mdio_read(s->regs, address, 2);
    phy->id[1] = sis190_mdio_read(s->regs, address, 3);
    for (const auto& row : sis190_phy_table) {
      // The low four bits of the second identifier hold the revision and are ignored, so 0x0cc2
      // matches the 0x0cc0 row. A PHY with no matching row is still kept, with known false.
      if (phy->id[0] == row.id2 && (phy->id[1] & 0xfff0) == row.id3) {
        phy->known = true;
        s->features |= row.features;
        break;
      }
    }
    list_insert_after(&phy->list, &s->phys);
  }
  if (list_empty(&s->phys)) return sis190_err(ZEIO);
  return 0;
}

// Prefers the first known PHY with link, then the last known one, then the head of the list. The
// list must not be empty, which scan_phys ensures.
static void choose_phy(sis190_state* s) {
  sis190_phy* chosen = nullptr;
  sis190_phy* last_known = nullptr;
  list_for_each_entry(phy, &s->phys, sis190_phy, list) {
    if (!chosen && phy->known && (phy->status & BMSR_LSTATUS)) {
      chosen = phy;
      continue;
    }
    uint16_t c = sis190_mdio_read(s->regs, phy->address, MII_BMCR);
    // Bit 0x0400 isolates the PHY from the shared MII bus and 0x1000 enables auto-negotiation, so
    // the PHYs not chosen do not disturb the one in use.
    sis190_mdio_write(s->regs, phy->address, MII_BMCR, c | 0x1400);  // isolate, negotiate
    if (phy->known) last_known = phy;
  }
  if (!chosen) chosen = last_known;
  if (!chosen) chosen = list_entry(s->phys.next, sis190_phy, list);
  s->phy_address = chosen->address;
  // A fallback choice was isolated in the loop above, so the isolate bit is cleared here.
  phy_wr(s, MII_BMCR, phy_rd(s, MII_BMCR) & ~0x0400);
  sis190_mdio_read_latched(s->regs, s->phy_address);
}

int sis190_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(sis190_state));
  if (!netdev) return sis190_err(ZENOMEM);
  sis190_state* s = state_of(netdev);
  memset(s, 0, sizeof(*s));
  s->pci = pci;
  s->netdev = netdev;
  list_init(&s->phys);
  netdev->dev = &pci->dev;
  pci_enable_device(pci);
  s->regs = pci->membase ? pci_map_memory(pci, pci->membase, SIS190_BAR_SIZE) : nullptr;
  if (!s->regs) {
    net_device_release(netdev);
    return sis190_err(ZEIO);
  }
  // Interrupts are masked and cleared before anything else, in case the controller was left
  // running.
  wr32(s->regs, SIS190_INTR_MASK, 0);
  wr32(s->regs, SIS190_INTR_STATUS, 0xffffffff);
  flush(s->regs);
  sis190_soft_reset(s->regs);
  netdev->op = &sis190_operations;
  netdev->rx_frames_held = SIS190_RING;
  pci_set_drvdata(pci, netdev);

  int rc = station_address(s, netdev);
  if (rc == 0) rc = scan_phys(s);
  // No PHY records need freeing here: scan_phys fails either with an empty list or after freeing
  // them itself.
  if (rc) {
    pci_set_drvdata(pci, nullptr);
    net_device_release(netdev);
    return rc;
  }
  choose_phy(s);
  if (s->features & SIS190_F_88E1111) {
    bool rgmii = s->features & SIS190_F_RGMII;
    phy_wr(s, 0x1b, rgmii ? 0x808b : 0x808f);
    udelay(200);
    phy_wr(s, 0x14, rgmii ? 0x0ce1 : 0x0c60);
    udelay(200);
  }
  s->mdio.op = &sis190_mdio_operations;
  mii_init(&s->mii, &s->mdio, s->phy_address);
  rc = net_device_register(netdev);
  if (rc) {
    free_phys(s);
    pci_set_drvdata(pci, nullptr);
    net_device_release(netdev);
    return rc;
  }
  // Keeps the low byte and advertises 10 and 100 Mbps in both duplex modes; register 9 then adds
  // 1000 Mbps full duplex only.
  phy_wr(s, 4, (phy_rd(s, 4) & 0x00ff) | 0x01e0);
  phy_wr(s, 9, 0x0200);
  // Resets the PHY and enables and restarts auto-negotiation (0x8000, 0x1000 and 0x0200). The link
  // check that follows waits for the reset bit to clear.
  phy_wr(s, MII_BMCR, 0x9200);
  sis190_link_check(s);
  return 0;
}

void sis190_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  sis190_state* s = state_of(netdev);
  // The records can go first, because after choose_phy the driver works from phy_address alone.
  free_phys(s);
  sis190_soft_reset(s->regs);
  net_device_unregister(netdev);
  net_device_release(netdev);
  pci_set_drvdata(pci, nullptr);
}

static const pci_device_id sis190_ids[] = {
    {"sis190", 0x1039, 0x0190, 0},
    {"sis191", 0x1039, 0x0191, 0},
};

static constinit pci_driver sis190_driver = {sis190_ids, array_size(sis190_ids), 0, 0,
                                             sis190_probe, sis190_remove};
PCI_DRIVER(sis190_driver, ZT_PCI_SIS190);

// The south bridges whose CMOS holds the station address: claimed so that
// the controller's probe finds them among its siblings.
static int sis190_isa_bridge_probe(pci_device*) { return 0; }
static void sis190_isa_bridge_remove(pci_device*) {}

static constinit pci_driver sis190_isa_bridge_ids = {
    sis190_isa_bridge_id_list, array_size(sis190_isa_bridge_id_list), 0, 0,
    sis190_isa_bridge_probe, sis190_isa_bridge_remove};
PCI_DRIVER(sis190_isa_bridge_ids, ZT_PCI_UNNAMED_TRIPLE);

}  // namespace zuvo
