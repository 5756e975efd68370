// nForce chipset Ethernet driver.
#include "drivers/ethernet/nforce.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/random.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives the nForce Ethernet controllers through a memory-mapped register window and two
// descriptor rings in one block of memory. nforce_probe maps the window, reads the station
// address, settles whether management firmware shares the MAC, and finds and sets up the PHY.
// nforce_open then resets the controller, builds the rings and starts both paths. A descriptor
// passes to the controller when its ownership bit is written and comes back when that bit clears,
// which nforce_poll looks for before completing transmits, delivering frames and refilling. Link
// changes go through nforce_update_linkspeed, which pauses running paths while it reprograms
// speed, duplex and flow control. The mac_in_use flag alters how the paths are started and stopped
// throughout.
static int nf_err(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, NFORCE_MODULE, disc); }
static nforce_nic* nic_of(net_device* netdev) { return static_cast<nforce_nic*>(netdev->priv); }

static uint32_t rd(nforce_nic* nic, uint32_t off) { return readl(nic->regs + off); }
static void wr(nforce_nic* nic, uint32_t off, uint32_t v) { writel(v, nic->regs + off); }
// Writes to the device may be posted on the way; reading a register back forces them out before
// the code goes on. The value read does not matter.
static void push(uint8_t* regs) {
  wmb();
  readl(regs);
}
static void push(nforce_nic* nic) { push(nic->regs); }

// Returns 0 once the masked register equals target and 1 on timeout. It delays before each read
// and counts only the delays: a step of 10 with a limit of 10000 gives 1000 reads before it gives
// up.
int nforce_reg_wait(uint8_t* regs, uint32_t offset, uint32_t mask, uint32_t target,
                    unsigned int step_us, int limit_us) {
  push(regs);
  for (;;) {
    udelay(step_us);
    limit_us -= static_cast<int>(step_us);
    if (limit_us < 0) return 1;
    if ((readl(regs + offset) & mask) == target) return 0;
  }
}

// Reads a PHY register when value is -1 and writes it otherwise. A read gives 0 to 0xffff, a write
// gives 0, and both give -1 on failure, so callers test for a negative result.
int nforce_mii_rw(nforce_nic* nic, uint32_t phy, uint32_t reg, int value) {
  wr(nic, NF_MII_STATUS, 7);
  // Bit 15 is the busy bit awaited below; if an earlier access still has it set, that access is
  // cut short first.
  if (rd(nic, NF_MII_CTRL) & 0x8000) {
    wr(nic, NF_MII_CTRL, 0x8000);
    udelay(50);
  }
  // The register number sits in the low five bits, the PHY address above it, and 0x400 marks a
  // write. Writing register 4 of PHY 1 gives 0x20 | 4 | 0x400 = 0x424.
  uint32_t command = phy << 5 | reg;
  if (value != -1) {
    wr(nic, NF_MII_DATA, static_cast<uint32_t>(value));
    command |= 0x400;
  }
  wr(nic, NF_MII_CTRL, command);
  if (nforce_reg_wait(nic->regs, NF_MII_CTRL, 0x8000, 0, 10, 10000)) return -1;
  if (value != -1) return 0;
  if (rd(nic, NF_MII_STATUS) & 1) return -1;
  return static_cast<int>(rd(nic, NF_MII_DATA) & 0xffff);
}

static int mii_read(nforce_nic* nic, uint32_t reg) { return nforce_mii_rw(nic, nic->phy_addr, reg, -1); }
// The mask to 16 bits also keeps a written value from ever being -1, which would turn the write
// into a read.
static int mii_write(nforce_nic* nic, uint32_t reg, uint32_t v) {
  return nforce_mii_rw(nic, nic->phy_addr, reg, static_cast<int>(v & 0xffff));
}

// --- Paths ---

static void nforce_start_rx(nforce_nic* nic) {
  uint32_t ctrl = rd(nic, NF_RX_CTRL);
  // The speed register is written with the receiver off, so a running receiver is disabled first,
  // unless the MAC is shared and must keep running.
  if ((ctrl & 1) && !nic->mac_in_use) {
    ctrl &= ~1u;
    wr(nic, NF_RX_CTRL, ctrl);
    push(nic);
  }
  wr(nic, NF_LINK_SPEED, nic->linkspeed);
  push(nic);
  ctrl |= 1;
  // Undoes the bit that nforce_stop_rx sets in place of clearing the enable bit when the MAC is
  // shared.
  if (nic->mac_in_use) ctrl &= ~0x1000000u;
  wr(nic, NF_RX_CTRL, ctrl);
  push(nic);
}

static void nforce_start_tx(nforce_nic* nic) {
  uint32_t ctrl = rd(nic, NF_TX_CTRL);
  if (nic->mac_in_use) ctrl &= ~0x1000000u;
  wr(nic, NF_TX_CTRL, ctrl | 1);
  push(nic);
}

static void nforce_stop_rx(nforce_nic* nic) {
  uint32_t ctrl = rd(nic, NF_RX_CTRL);
  // With the MAC in shared use the enable bit stays on and bit 24 is set instead. The wait for
  // idle lasts up to half a second, and its outcome does not change what follows.
  wr(nic, NF_RX_CTRL, nic->mac_in_use ? ctrl | 0x1000000 : ctrl & ~1u);
  nforce_reg_wait(nic->regs, NF_RX_STATUS, 1, 0, 10, 500000);
  udelay(100);
  if (!nic->mac_in_use) wr(nic, NF_LINK_SPEED, 0);
}

static void nforce_stop_tx(nforce_nic* nic) {
  uint32_t ctrl = rd(nic, NF_TX_CTRL);
  wr(nic, NF_TX_CTRL, nic->mac_in_use ? ctrl | 0x1000000 : ctrl & ~1u);
  nforce_reg_wait(nic->regs, NF_TX_STATUS, 1, 0, 10, 500000);
  udelay(100);
  // Bit 15 is kept because nforce_mac reads it to tell in which byte order the station address is
  // stored.
  if (!nic->mac_in_use) wr(nic, NF_MAC_ORDER, rd(nic, NF_MAC_ORDER) & 0x8000);
}

// --- Link ---

int nforce_update_linkspeed(nforce_nic* nic) {
  // The link bit in the status register latches low, so the first read clears an old drop and the
  // second shows the present state.
  mii_read(nic, 1);
  int bmsr = mii_read(nic, 1);
  uint32_t speed = NF_SPEED_10, duplex = 0;
  int result = 0;
  int adv = 0, lpa = 0;
  // Both link up (0x04) and autonegotiation complete (0x20) are required.
  if (bmsr >= 0 && (bmsr & 0x24) == 0x24) {
    result = 1;
    adv = mii_read(nic, 4);
    lpa = mii_read(nic, 5);
    int ctrl1000 = nic->gigabit ? mii_read(nic, 9) : 0;
    int stat1000 = nic->gigabit ? mii_read(nic, 10) : 0;
    if (nic->gigabit && ctrl1000 >= 0 && stat1000 >= 0 && (ctrl1000 & 0x200) && (stat1000 & 0x800)) {
      speed = NF_SPEED_1000;
      duplex = 1;
    } else {
      // Takes the best mode both ends advertise. Own 0x1e1 and partner 0x4081 share 0x081, which
      // lacks 0x100 but has 0x80, giving 100 Mbit half duplex.
      int common = adv >= 0 && lpa >= 0 ? adv & lpa : 0;
      if (common & 0x100) {
        speed = NF_SPEED_100;
        duplex = 1;
      } else if (common & 0x80) {
        speed = NF_SPEED_100;
      } else {
        duplex = (common & 0x40) ? 1 : 0;
      }
    }
  }
  // A failed read is -1, which would look like every pause bit being set in the tests further
  // down.
  if (adv < 0) adv = 0;
  if (lpa < 0) lpa = 0;
  if (speed == nic->linkspeed && duplex == nic->duplex) return result;
  nic->linkspeed = speed;
  nic->duplex = duplex;

  // Only the paths found running are stopped and later restarted; when nforce_open calls this
  // neither is, and it starts them itself.
  bool tx_running = rd(nic, NF_TX_CTRL) & 1, rx_running = rd(nic, NF_RX_CTRL) & 1;
  if (tx_running) nforce_stop_tx(nic);
  if (rx_running) nforce_stop_rx(nic);

  if (nic->gigabit) {
    // Bits 8 to 17 are replaced, while the random low byte written by nforce_open is kept.
    uint32_t t = rd(nic, NF_TIMING) & ~0x3ff00u;
    wr(nic, NF_TIMING, t | (speed == NF_SPEED_1000 ? 0x3ff00 : 0x7f00));
  }
  // Bits 0 and 1 carry the speed and bit 8 half duplex, so 100 Mbit half duplex sets 0x101. Bit 28
  // is left alone, as it tells which timing values apply below.
  uint32_t iface = rd(nic, NF_PHY_IFACE) & ~0x103u;
  if (!duplex) iface |= 0x100;
  if (speed == NF_SPEED_100) iface |= 1;
  if (speed == NF_SPEED_1000) iface |= 2;
  wr(nic, NF_PHY_IFACE, iface);

  // Bit 0 of register 6 says whether the partner can autonegotiate. The alternative half-duplex
  // timing applies only when it cannot, and a failed read counts as cannot.
  int anexp = mii_read(nic, 6);
  bool n = anexp >= 0 && (anexp & 1);
  bool half_variant = !n && !duplex && (nic->driver_data & NF_DEV_HALF_TIMING);
  uint32_t txt;
  if (iface & 0x10000000) {
    if (speed == NF_SPEED_1000) txt = 0x14050f;
    else if (half_variant) txt = speed == NF_SPEED_10 ? 0x16190f : 0x16300f;
    else txt = 0x16070f;
  } else {
    txt = half_variant ? 0x152000 : 0x15050f;
  }
  wr(nic, NF_TX_TIMING, txt);
  wr(nic, NF_R13C, 0x200010);
  wr(nic, NF_MISC, 0x3b0f3c | (duplex ? 0 : 2));
  push(nic);
  wr(nic, NF_LINK_SPEED, speed);
  push(nic);

  uint32_t enable = 0;
  if (duplex && (nic->pause_flags & 0x40)) {
    // Combines the pause bits of both ends (0x400 symmetric, 0x800 asymmetric) into enable, where
    // 4 means honour received pause frames and 8 means send them. If both ends show 0xc00 and
    // pause_flags is 0x73, sym is 0xc and both directions are enabled; with 0x51, bit 0x20 is
    // missing and only 4 results.
    uint32_t a = static_cast<uint32_t>(adv) & 0xc00, p = static_cast<uint32_t>(lpa) & 0xc00;
    uint32_t sym = (lpa & 0x400) ? ((nic->pause_flags & 0x20) ? 0xc : 4) : 0;
    if (a == 0x800) enable = p == 0xc00 ? 8 : 0;
    else if (a == 0xc00) enable = sym | (p == 0x800 ? 4 : 0);
    else if (a == 0x400) enable = sym;
  }
  // Bits 4 and 8 hold the outcome of the last negotiation, so they are cleared before being worked
  // out again; bits 1 and 2 say which direction may be programmed at all.
  nic->pause_flags &= ~0xcu;
  if (nic->pause_flags & 0x01) {
    uint32_t r = rd(nic, NF_RX_SETTINGS) & ~8u;
    if (enable & 4) {
      r |= 8;
      nic->pause_flags |= 4;
    }
    wr(nic, NF_RX_SETTINGS, r);
  }
  if (nic->pause_flags & 0x02) {
    uint32_t misc = rd(nic, NF_MISC);
    if (enable & 8) {
      uint32_t v = 0x01800010;
      if (nic->driver_data & NF_DEV_PAUSE_V2) v = 0x056003f0;
      // Tested after the V2 flag, so a device with both gets the V3 value and the limit bit with
      // it.
      if (nic->driver_data & NF_DEV_PAUSE_V3) {
        v = 0x09f00880;
        wr(nic, NF_PAUSE_LIMIT, rd(nic, NF_PAUSE_LIMIT) | 0x10000);
      }
      wr(nic, NF_PAUSE, v);
      wr(nic, NF_MISC, misc | 1);
      nic->pause_flags |= 8;
    } else {
      wr(nic, NF_PAUSE, 0x0fff0080);
      wr(nic, NF_MISC, misc & ~1u);
    }
  }
  if (tx_running) nforce_start_tx(nic);
  if (rx_running) nforce_start_rx(nic);
  return result;
}

static void nforce_link_check(net_device* netdev) {
  nforce_nic* nic = nic_of(netdev);
  rd(nic, NF_MII_STATUS);
  // Acknowledged before the PHY is read, so a change that comes in meanwhile raises the event
  // again instead of being lost.
  wr(nic, NF_MII_STATUS, 8);
  if (nforce_update_linkspeed(nic)) net_device_link_error(netdev, 0);
  else net_device_link_down(netdev);
}

// --- Rings ---

static uint8_t* rx_desc(nforce_nic* nic, unsigned int i) { return nic->rx_ring + i * NFORCE_DESC_LEN; }
static uint8_t* tx_desc(nforce_nic* nic, unsigned int i) { return nic->tx_ring + i * NFORCE_DESC_LEN; }
static uint32_t flags_of(const uint8_t* d) {
  rmb();
  return load_le32(d + 4);
}

// Gives a fresh buffer to each slot that has none and is not owned by the controller. When an
// allocation fails or yields no bus address it stops, and the remaining slots wait for a later
// call from nforce_poll.
static void nforce_refill(nforce_nic* nic) {
  for (unsigned int i = 0; i < NFORCE_RX_RING; i++) {
    uint8_t* d = rx_desc(nic, i);
    if (nic->rx_buf[i] || (flags_of(d) & NF_OWN)) continue;
    io_buffer* iobuf = io_buffer_alloc(NFORCE_RX_BUF);
    if (!iobuf) return;
    uint32_t address = bus_address(iobuf->data);
    if (!address) {
      io_buffer_free(iobuf);
      return;
    }
    nic->rx_buf[i] = iobuf;
    store_le32(d, address);
    // The controller may use the descriptor as soon as it sees the ownership bit, so the address
    // has to be in memory before the flags.
    wmb();
    store_le32(d + 4, NF_RX_POSTED);
  }
}

// --- Net device operations ---

static int nforce_open(net_device* netdev) {
  nforce_nic* nic = nic_of(netdev);
  int bmcr = mii_read(nic, 0);
  // Clears the PHY's power-down bit; if the register could not be read it is left untouched.
  if (bmcr >= 0) mii_write(nic, 0, static_cast<uint32_t>(bmcr) & ~0x800u);

  if (nic->driver_data & NF_DEV_POWER2) {
    if (!nic->mac_in_use) wr(nic, NF_POWER2, rd(nic, NF_POWER2) & ~0xf00u);
    wr(nic, NF_TXRX_CTRL, 0x14);
    push(nic);
    // Address and order registers are read before the reset pulse and written back after it, so
    // the station address outlives the reset.
    uint32_t a = rd(nic, NF_MAC_A), b = rd(nic, NF_MAC_B), order = rd(nic, NF_MAC_ORDER);
    wr(nic, NF_MAC_RESET, 0xf3);
    push(nic);
    udelay(64);
    wr(nic, NF_MAC_RESET, 0);
    push(nic);
    udelay(64);
    wr(nic, NF_MAC_A, a);
    wr(nic, NF_MAC_B, b);
    wr(nic, NF_MAC_ORDER, order);
    wr(nic, NF_TXRX_CTRL, 4);
    push(nic);
  }

  wr(nic, NF_MULTICAST, 0);
  wr(nic, NF_MULTICAST + 4, 0);
  wr(nic, NF_MULTICAST + 8, 0xffffffff);
  wr(nic, NF_MULTICAST + 12, 0xffff);
  wr(nic, NF_RX_SETTINGS, 0x80);
  wr(nic, NF_TX_CTRL, 0);
  wr(nic, NF_RX_CTRL, 0);
  wr(nic, NF_ADAPTER_CTRL, 0);
  wr(nic, NF_LINK_SPEED, 0);
  wr(nic, NF_MAC_ORDER, rd(nic, NF_MAC_ORDER) & 0x8000);
  wr(nic, NF_TXRX_CTRL, 0x14);
  push(nic);
  udelay(4);
  wr(nic, NF_TXRX_CTRL, 4);
  push(nic);
  wr(nic, NF_SETUP_8, 0);

  // Both rings share one block, which is why nforce_close frees only rx_ring. A block without a
  // bus address is of no use to the controller and is given back.
  uint8_t* block = static_cast<uint8_t*>(heap_alloc_block(NFORCE_RING_BLOCK, 32, 0));
  if (!block || !bus_address(block)) {
    if (block) heap_free_block(block, NFORCE_RING_BLOCK);
    return nf_err(ZENOMEM, 1);
  }
  // Zeroed descriptors have the ownership bit clear, which is what lets nforce_refill fill them
  // all.
  memset(block, 0, NFORCE_RING_BLOCK);
  nic->rx_ring = block;
  nic->tx_ring = block + NFORCE_TX_RING_OFFSET;
  for (io_buffer*& b : nic->rx_buf) b = nullptr;
  for (io_buffer*& b : nic->tx_buf) b = nullptr;
  nic->rx_index = nic->tx_fill = nic->tx_prod = nic->tx_cons = 0;
  nforce_refill(nic);

  wr(nic, NF_RX_RING, bus_address(nic->rx_ring));
  wr(nic, NF_TX_RING, bus_address(nic->tx_ring));
  // Each size is stored minus one, receive in the upper half and transmit in the lower; 32
  // transmit descriptors are written as 31.
  wr(nic, NF_RING_SIZES, (NFORCE_RX_RING - 1) << 16 | (NFORCE_TX_RING - 1));
  wr(nic, NF_LINK_SPEED, nic->linkspeed);
  wr(nic, NF_R13C, 0x200010);
  wr(nic, NF_TXRX_CTRL, 0);
  wr(nic, NF_R300, 0);
  push(nic);
  wr(nic, NF_TXRX_CTRL, 2);
  nforce_reg_wait(nic->regs, NF_READY, 0x80000000u, 0x80000000u, 5, 50000);

  wr(nic, NF_MII_EVENTS, 0);
  wr(nic, NF_IRQ_STATUS, NF_EVENTS);
  wr(nic, NF_MII_STATUS, 0xf);
  wr(nic, NF_MISC, 0x3b0f3e);
  wr(nic, NF_TX_STATUS, rd(nic, NF_TX_STATUS));
  wr(nic, NF_RX_STATUS, rd(nic, NF_RX_STATUS));
  wr(nic, NF_RX_BUF_SIZE, 0x62a);
  // The low byte is random, and the upper part is the value nforce_update_linkspeed uses for
  // speeds below gigabit.
  wr(nic, NF_TIMING, 0x7f00 | (static_cast<uint32_t>(random()) & 0xff));
  wr(nic, NF_TX_TIMING, 0x15050f);
  wr(nic, NF_RX_TIMING, 0x16);
  wr(nic, NF_SETUP_C, 0xffff);
  wr(nic, NF_SETUP_8, 3);
  wr(nic, NF_ADAPTER_CTRL, nic->phy_addr << 24 | 0x140000);
  wr(nic, NF_MII_TIMING, 0x105);
  wr(nic, NF_MII_EVENTS, 8);

  uint32_t power = rd(nic, NF_POWER);
  if (!(power & 0x8000)) wr(nic, NF_POWER, power | 0x8000);
  push(nic);
  udelay(10);
  wr(nic, NF_POWER, rd(nic, NF_POWER) | 0x100);
  // Interrupts stay masked until nforce_irq enables them, and events left over from the setup are
  // acknowledged before the paths start.
  wr(nic, NF_IRQ_MASK, 0);
  push(nic);
  wr(nic, NF_MII_STATUS, 0xf);
  wr(nic, NF_IRQ_STATUS, NF_EVENTS);
  push(nic);
  rd(nic, NF_MII_STATUS);
  wr(nic, NF_MII_STATUS, 0xf);

  // Forgetting the cached speed keeps the early return in nforce_update_linkspeed from skipping
  // the registers that were just reset.
  nic->linkspeed = 0;
  nforce_update_linkspeed(nic);
  nforce_start_rx(nic);
  nforce_start_tx(nic);
  return 0;
}

static void nforce_close(net_device* netdev) {
  nforce_nic* nic = nic_of(netdev);
  // Both paths are stopped and the controller is reset before the rings and receive buffers are
  // freed, as it could otherwise still write into that memory.
  nforce_stop_rx(nic);
  nforce_stop_tx(nic);
  wr(nic, NF_TXRX_CTRL, 0x14);
  push(nic);
  udelay(4);
  wr(nic, NF_TXRX_CTRL, 4);
  push(nic);
  wr(nic, NF_IRQ_MASK, 0);
  push(nic);
  if (nic->rx_ring) heap_free_block(nic->rx_ring, NFORCE_RING_BLOCK);
  nic->rx_ring = nic->tx_ring = nullptr;
  for (io_buffer*& b : nic->rx_buf) {
    io_buffer_free(b);
    b = nullptr;
  }
  for (io_buffer*& b : nic->tx_buf) b = nullptr;  // the net device owns them
  if ((nic->driver_data & NF_DEV_POWER2) && !nic->mac_in_use)
    wr(nic, NF_POWER2, rd(nic, NF_POWER2) & ~0xf00u);
}

static int nforce_transmit(net_device* netdev, io_buffer* iobuf) {
  nforce_nic* nic = nic_of(netdev);
  // Until the frame is posted, every failure leaves it with the caller and the ring unchanged.
  if (nic->tx_fill >= NFORCE_TX_RING) return nf_err(ZENOBUFS, 1);
  // The shortest Ethernet frame is 60 bytes without its checksum.
  io_buffer_pad(iobuf, 60);
  uint32_t address = bus_address(iobuf->data);
  if (!address) return nf_err(ZEINVAL, 1);
  unsigned int i = nic->tx_prod;
  uint8_t* d = tx_desc(nic, i);
  nic->tx_buf[i] = iobuf;
  store_le32(d, address);
  wmb();
  // Written last, after the barrier, as it hands the descriptor over. The length field holds the
  // length minus one, so a 60 byte frame is stored as 59.
  store_le32(d + 4, static_cast<uint32_t>(io_buffer_length(iobuf) - 1) | NF_TX_POSTED);
  wr(nic, NF_TXRX_CTRL, 1);
  push(nic);
  nic->tx_fill++;
  nic->tx_prod = (i + 1) % NFORCE_TX_RING;
  return 0;
}

static void nforce_poll(net_device* netdev) {
  nforce_nic* nic = nic_of(netdev);
  uint32_t status = rd(nic, NF_IRQ_STATUS);
  if (!(status & NF_EVENTS)) return;
  // Events are acknowledged before the rings are examined, so work finishing during the scan
  // raises them again for the next poll.
  wr(nic, NF_IRQ_STATUS, NF_EVENTS);
  if ((status & NF_EVENT_LINK) || !net_device_link_ok(netdev)) nforce_link_check(netdev);

  // By the fill count: with all 32 outstanding the indices are equal.
  while (nic->tx_fill && !(flags_of(tx_desc(nic, nic->tx_cons)) & NF_OWN)) {
    io_buffer* iobuf = nic->tx_buf[nic->tx_cons];
    nic->tx_buf[nic->tx_cons] = nullptr;
    memset(tx_desc(nic, nic->tx_cons), 0, NFORCE_DESC_LEN);
    // The slot is fully released before the frame is reported, so a transmit started from that
    // report sees the room.
    nic->tx_fill--;
    nic->tx_cons = (nic->tx_cons + 1) % NFORCE_TX_RING;
    net_device_transmit_complete_error(netdev, iobuf, 0);
  }

  // Handles at most one ring's worth of frames in a call. Slots emptied here are refilled only
  // after the loop, and a slot without a buffer ends it.
  for (unsigned int n = 0; n < NFORCE_RX_RING; n++) {
    unsigned int i = nic->rx_index;
    uint8_t* d = rx_desc(nic, i);
    uint32_t flags = flags_of(d);
    io_buffer* iobuf = nic->rx_buf[i];
    if ((flags & NF_OWN) || !iobuf) break;
    size_t len = flags & 0xffff;
    // Counts as an error only when all the bits of NF_RX_ERROR are set, not just some of them.
    if ((flags & NF_RX_ERROR) == NF_RX_ERROR) {
      net_device_receive_error(netdev, iobuf, nf_err(ZEINVAL, 2));
    } else if (len > io_buffer_tailroom(iobuf)) {
      // A length the buffer cannot hold is the controller's fault.
      net_device_receive_error(netdev, iobuf, nf_err(ZEINVAL, 3));
    } else {
      io_buffer_put(iobuf, len);
      net_device_receive(netdev, iobuf);
    }
    // The buffer now belongs to the net device; clearing the slot and descriptor makes it eligible
    // for nforce_refill.
    nic->rx_buf[i] = nullptr;
    memset(d, 0, NFORCE_DESC_LEN);
    nic->rx_index = (i + 1) % NFORCE_RX_RING;
  }
  nforce_refill(nic);
}

static void nforce_irq(net_device* netdev, int enable) {
  nforce_nic* nic = nic_of(netdev);
  wr(nic, NF_IRQ_MASK, enable ? 0xdf : 0);
  // Flushed only when disabling, so that the mask has reached the controller by the time the
  // caller goes on.
  if (!enable) push(nic);
}

static constinit const net_device_operations nforce_operations = {
    nforce_open, nforce_close, nforce_transmit, nforce_poll, nforce_irq};

// --- Probe ---

static bool mgmt_acquire_sema(nforce_nic* nic) {
  for (int i = 0; i < 10; i++) {
    if (!(rd(nic, NF_TX_CTRL) & 0xf00)) break;
    mdelay(500);
  }
  if (rd(nic, NF_TX_CTRL) & 0xf00) return false;
  for (int i = 0; i < 2; i++) {
    wr(nic, NF_TX_CTRL, rd(nic, NF_TX_CTRL) | 0xf000);
    if ((rd(nic, NF_TX_CTRL) & 0xff00) == 0xf000) return true;
    udelay(50);
  }
  return false;
}

static bool mgmt_get_version(nforce_nic* nic) {
  uint32_t before = rd(nic, NF_TX_CTRL);
  wr(nic, NF_MGMT_VERSION_REQ, 1);
  // The request is signalled by flipping a bit, not setting it, and the answer is likewise bit 16
  // changing from its earlier value. Bit 17 then has to be clear for the version to count.
  wr(nic, NF_TX_CTRL, before ^ 0x100000);
  uint64_t start = current_ticks();
  for (;;) {
    uint32_t now = rd(nic, NF_TX_CTRL);
    if ((now & 0x10000) != (before & 0x10000)) return !(now & 0x20000);
    if (current_ticks() - start >= 5120) return false;
    mdelay(1000);
  }
}

// Per-model PHY fix-ups; false when a write fails.
static bool phy_fix_732_110_rev0(nforce_nic* nic) {
  // mii_write returns 0 on success, so the chain runs in order and ends at the first write that
  // fails.
  return !mii_write(nic, 0x1f, 0) && !mii_write(nic, 0x19, 0x8e00) && !mii_write(nic, 0x1f, 1) &&
         !mii_write(nic, 0x13, 0xad17) && !mii_write(nic, 0x14, 0xfb54) &&
         !mii_write(nic, 0x18, 0xf5c7) && !mii_write(nic, 0x1f, 0);
}

// Read, clear, then set, so a bit in both masks ends up set. With both masks 0 the value is
// written back unchanged, which the longer PHY sequence in phy_init relies on as a step of its
// own.
static bool set_bits(nforce_nic* nic, uint32_t reg, uint32_t clear, uint32_t set) {
  int v = mii_read(nic, reg);
  if (v < 0) return false;
  return !mii_write(nic, reg, (static_cast<uint32_t>(v) & ~clear) | set);
}

// Applies fix-ups chosen by PHY identity, advertises the modes and starts autonegotiation. It
// returns nothing and stops at the first failed access, after which nforce_probe carries on with
// the PHY as it stands.
static void phy_init(nforce_nic* nic) {
  bool is732 = nic->phy_oui == 0x732;
  bool m110 = is732 && nic->phy_model == 0x110;
  if (nic->phy_model == 0x220 && !set_bits(nic, 0x1c, 0x300, 0)) return;
  if (m110 && nic->phy_rev == 0 && !phy_fix_732_110_rev0(nic)) return;
  if (m110 && nic->phy_rev == 1) {
    wr(nic, NF_POWER2, rd(nic, NF_POWER2) | 4);
    mdelay(25);
    wr(nic, NF_POWER2, rd(nic, NF_POWER2) & ~4u);
    mdelay(25);
    if (!set_bits(nic, 0x11, 0, 8) || mii_write(nic, 0x1f, 5)) return;
    int v = mii_read(nic, 1);
    if (v < 0) return;
    if (!(v & 0x200) && mii_write(nic, 1, static_cast<uint32_t>(v) | 0x200)) return;
    if (mii_write(nic, 0x1f, 0)) return;
  }
  if (is732 && nic->phy_model == 0x200 && (nic->driver_data & NF_DEV_PHY_FIX) &&
      !set_bits(nic, 0x11, 0, 0x1000))
    return;

  int adv = mii_read(nic, 4);
  if (adv < 0) return;
  // Adds 10 and 100 Mbit in both duplexes (0x1e0) and both pause bits (0xc00).
  adv |= 0xde0;
  if (mii_write(nic, 4, static_cast<uint32_t>(adv))) return;

  int bmsr = mii_read(nic, 1);
  if (bmsr < 0) return;
  if (bmsr & 0x100) {
    nic->gigabit = 0x100;
    bool rgmii = rd(nic, NF_PHY_IFACE) & 0x10000000;
    // With the interface in RGMII mode, gigabit full duplex is advertised and half is not;
    // otherwise neither is.
    if (!set_bits(nic, 9, rgmii ? 0x100 : 0x300, rgmii ? 0x200 : 0)) return;
  } else {
    nic->gigabit = 0;
  }

  int bmcr = mii_read(nic, 0);
  if (bmcr < 0) return;
  uint32_t v = static_cast<uint32_t>(bmcr) | 0x1000;
  if (m110 && nic->phy_rev == 1) {
    if (mii_write(nic, 0, v | 0x200)) return;
  } else {
    // The reset bit clears itself when the PHY is done, which is polled for about another second
    // after the first half second. Settings made before the reset are repeated afterwards, hence
    // the second fix-up and the second write of register 4.
    if (mii_write(nic, 0, v | 0x8000)) return;
    mdelay(500);
    bool cleared = false;
    for (int i = 0; i < 102 && !cleared; i++) {
      int r = mii_read(nic, 0);
      if (r >= 0 && !(r & 0x8000)) cleared = true;
      else mdelay(10);
    }
    if (!cleared) return;
  }

  if (nic->phy_oui == 0x3f1) {
    if (rd(nic, NF_PHY_IFACE) & 0x10000000) {
      int r = mii_read(nic, 0x17);
      if (r < 0 || mii_write(nic, 0x17, (static_cast<uint32_t>(r) & 0x1ff) | 0x1200)) return;
      if (!set_bits(nic, 0x1c, 0, 4)) return;
    }
    if (!set_bits(nic, 0x16, 0, 0x2000)) return;
  }
  if (nic->phy_oui == 0x1c1) {
    if (mii_write(nic, 0x1f, 0x52b5) || mii_write(nic, 0x10, 0xaf8a) || !set_bits(nic, 0x12, 0, 0) ||
        !set_bits(nic, 0x11, 0xc, 8) || mii_write(nic, 0x10, 0x8f8a) || mii_write(nic, 0x10, 0xaf86) ||
        !set_bits(nic, 0x12, 0xc, 8) || !set_bits(nic, 0x11, 0, 0) || mii_write(nic, 0x10, 0x8f86) ||
        mii_write(nic, 0x10, 0xaf82) || !set_bits(nic, 0x12, 0, 0) ||
        !set_bits(nic, 0x11, 0x180, 0x100) || mii_write(nic, 0x10, 0x8f82) || mii_write(nic, 0x1f, 0))
      return;
  }
  if (m110 && nic->phy_rev == 0 && !phy_fix_732_110_rev0(nic)) return;
  if (is732 && nic->phy_model == 0x200) {
    if ((nic->driver_data & NF_DEV_PHY_FIX) && !set_bits(nic, 0x11, 0, 0x1000)) return;
    if (mii_write(nic, 0x1f, 1) || !set_bits(nic, 0x19, 3, 1) || mii_write(nic, 0x1f, 0)) return;
  }
  if (mii_write(nic, 4, static_cast<uint32_t>(adv))) return;
  // Enables and restarts autonegotiation, now that the advertisement is in place.
  set_bits(nic, 0, 0, 0x1200);
}

static int nforce_map(nforce_nic* nic, pci_device* pci) {
  uint64_t dd = nic->driver_data;
  size_t size = (dd & NF_DEV_LARGE_WINDOW) ? 0x604 : (dd & NF_DEV_MID_WINDOW) ? 0x2d4 : 0x270;
  // Uses the first memory BAR at least as large as the window this model needs; bit 0 marks an I/O
  // BAR. If mapping that one fails, no other is tried.
  for (uint32_t reg = PCI_BASE_ADDRESS_0; reg <= PCI_BASE_ADDRESS_5; reg += 4) {
    uint32_t bar = 0;
    pci_read_config_dword(pci, reg, &bar);
    if (bar & 1) continue;
    if (pci_bar_size(pci, reg) < size) continue;
    nic->regs = static_cast<uint8_t*>(pci_map_memory(pci, pci_bar_start(pci, reg), size));
    return nic->regs ? 0 : nf_err(ZENOMEM, 2);
  }
  return nf_err(ZEINVAL, 4);
}

static int nforce_mac(nforce_nic* nic, uint8_t* mac) {
  uint32_t a = rd(nic, NF_MAC_A), b = rd(nic, NF_MAC_B);
  // The two layouts mirror each other. For 00:11:22:33:44:55 the direct one holds a = 0x33221100
  // and b = 0x5544, the reversed one a = 0x22334455 and b = 0x0011.
  if ((nic->driver_data & NF_DEV_MAC_ORDER) || (rd(nic, NF_MAC_ORDER) & 0x8000)) {
    store_le32(mac, a);
    store_le16(mac + 4, static_cast<uint16_t>(b));
  } else {
    store_be16(mac, static_cast<uint16_t>(b));
    store_be32(mac + 2, a);
  }
  static const uint8_t zero[ETH_ALEN] = {};
  // A station address cannot be a group address, and all zeros means none was set.
  if ((mac[0] & 1) || !memcmp(mac, zero, ETH_ALEN)) return nf_err(ZEADDRNOTAVAIL, 1);
  return 0;
}

static int nforce_find_phy(nforce_nic* nic) {
  for (unsigned int k = 1; k <= 32; k++) {
    // Counts 1 to 31 and then wraps to 0, so address 0 is tried last.
    uint32_t addr = k & 0x1f;
    int id1 = nforce_mii_rw(nic, addr, 2, -1);
    int id2 = nforce_mii_rw(nic, addr, 3, -1);
    if (id1 < 0 || id1 == 0xffff || id2 < 0 || id2 == 0xffff) continue;
    nic->phy_addr = addr;
    nic->phy_model = static_cast<uint32_t>(id2) & 0x3f0;
    // Joins the identifier bits from both registers. With id1 0x001c and id2 0xc912 this is 0x700
    // | 0x32 = 0x732, and the model above is 0x110.
    nic->phy_oui = ((static_cast<uint32_t>(id1) << 6) & 0xffff) | ((static_cast<uint32_t>(id2) >> 10) & 0x3f);
    if (nic->phy_oui == 0x20) nic->phy_oui = 0x732;
    if (nic->phy_oui == 0x732 && nic->phy_model == 0x110) {
      int r = mii_read(nic, 0x17);
      nic->phy_rev = r >= 0 ? static_cast<uint32_t>(r) & 1 : 0;
    }
    return 0;
  }
  return nf_err(ZENODEV, 1);
}

int nforce_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(nforce_nic));
  if (!netdev) return nf_err(ZENOMEM, 3);
  netdev->op = &nforce_operations;
  netdev->rx_frames_held = NFORCE_RX_RING;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  nforce_nic* nic = nic_of(netdev);
  memset(nic, 0, sizeof(*nic));
  nic->pci = pci;
  nic->netdev = netdev;
  nic->driver_data = pci->id ? pci->id->driver_data : 0;
  pci_enable_device(pci);

  int rc = nforce_map(nic, pci);
  if (rc == 0) rc = nforce_mac(nic, netdev->hw_addr);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  uint64_t dd = nic->driver_data;
  wr(nic, NF_R200, 0);
  if (dd & NF_DEV_POWER2) {
    uint32_t v = rd(nic, NF_POWER2) & 0xfffff0ea;
    if ((dd & NF_DEV_POWER2_BIT0) && (pci->class_code & 0xff) > 0xa2) v |= 1;
    wr(nic, NF_POWER2, v);
  }
  wr(nic, NF_MII_EVENTS, 0);
  // Bit 20 is cleared for the PHY accesses and put back only if no PHY is found.
  bool bit20 = rd(nic, NF_ADAPTER_CTRL) & 0x100000;
  if (bit20) wr(nic, NF_ADAPTER_CTRL, rd(nic, NF_ADAPTER_CTRL) & ~0x100000u);
  wr(nic, NF_MII_STATUS, 0xf);

  bool phy_by_mgmt = false;
  if ((dd & NF_DEV_MGMT) && (rd(nic, NF_TX_CTRL) & 0x40040000) == 0x40040000) {
    if (mgmt_acquire_sema(nic)) {
      nic->mgmt_sema = 1;
      if (mgmt_get_version(nic)) {
        nic->mgmt_version = rd(nic, NF_MGMT_VERSION) & 8;
        nic->mac_in_use = 1;
        // A version answer alone marks the MAC as shared, but where bit 3 of the version register
        // is set the control register decides. The PHY is left to the firmware only if bits 16 to
        // 19 also read 4, and then just its gigabit ability is read.
        if (nic->mgmt_version) nic->mac_in_use = (rd(nic, NF_MGMT_CTRL) & 0x20000) ? 1 : 0;
        phy_by_mgmt = nic->mac_in_use && ((rd(nic, NF_TX_CTRL) >> 16) & 0xf) == 4;
      }
    }
  }

  rc = nforce_find_phy(nic);
  if (rc) {
    if (bit20) wr(nic, NF_ADAPTER_CTRL, rd(nic, NF_ADAPTER_CTRL) | 0x100000);
    net_device_release(netdev);
    return rc;
  }
  if (phy_by_mgmt) {
    int bmsr = mii_read(nic, 1);
    nic->gigabit = (bmsr >= 0 && (bmsr & 0x100)) ? 0x100 : 0;
  } else {
    phy_init(nic);
  }

  // Bit 0x40 lets negotiation decide and bit 0x01 allows receive pause. Models with NF_DEV_PAUSE
  // also get 0x02 and 0x20, which allow sending pause frames.
  nic->pause_flags = 0x51;
  if (dd & NF_DEV_PAUSE) {
    nic->pause_flags = 0x73;
    wr(nic, NF_PAUSE, 0x0fff0080);
  }
  nic->linkspeed = NF_SPEED_10;
  nic->duplex = 0;

  rc = net_device_register(netdev);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  // Gives the new device its first link state without waiting for an event.
  nforce_link_check(netdev);
  return 0;
}

void nforce_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  nforce_nic* nic = nic_of(netdev);
  // The net device goes first, while the registers are still needed for the PHY and semaphore
  // steps below; its private area holds nic, so it is released last.
  net_device_unregister(netdev);
  if (nic->phy_oui == 0x732 && nic->phy_model == 0x200) {
    if (!mii_write(nic, 0x1f, 1) && set_bits(nic, 0x19, 0, 3) && !mii_write(nic, 0x1f, 0))
      set_bits(nic, 0, 0, 0x1200);
  }
  if ((nic->driver_data & NF_DEV_MGMT) && nic->mgmt_sema)
    wr(nic, NF_TX_CTRL, rd(nic, NF_TX_CTRL) & ~0xf000u);
  net_device_release(netdev);
}

// The last column becomes nic->driver_data, the NF_DEV_ flags that select window size, address
// order, pause variant and fix-ups for each model.
static const pci_device_id nforce_ids[] = {
    {"nForce", 0x10de, 0x01c3, 0x3},         {"nForce2", 0x10de, 0x0066, 0x3},
    {"nForce3", 0x10de, 0x00d6, 0x3},        {"nForce3", 0x10de, 0x0086, 0x17},
    {"nForce3", 0x10de, 0x008c, 0x17},       {"nForce3", 0x10de, 0x00e6, 0x17},
    {"nForce3", 0x10de, 0x00df, 0x17},       {"CK804", 0x10de, 0x0056, 0x8021e},
    {"CK804", 0x10de, 0x0057, 0x8021e},      {"MCP04", 0x10de, 0x0037, 0x8021e},
    {"MCP04", 0x10de, 0x0038, 0x8021e},      {"MCP51", 0x10de, 0x0268, 0x80030a},
    {"MCP51", 0x10de, 0x0269, 0x80030a},     {"MCP55", 0x10de, 0x0372, 0x10937fe},
    {"MCP55", 0x10de, 0x0373, 0x10937fe},    {"MCP61", 0x10de, 0x03e5, 0x101774a},
    {"MCP61", 0x10de, 0x03e6, 0x101774a},    {"MCP61", 0x10de, 0x03ee, 0x101774a},
    {"MCP61", 0x10de, 0x03ef, 0x101774a},    {"MCP65", 0x10de, 0x0450, 0x129774e},
    {"MCP65", 0x10de, 0x0451, 0x129774e},    {"MCP65", 0x10de, 0x0452, 0x129774e},
    {"MCP65", 0x10de, 0x0453, 0x129774e},    {"MCP67", 0x10de, 0x054c, 0x121774a},
    {"MCP67", 0x10de, 0x054d, 0x121774a},    {"MCP67", 0x10de, 0x054e, 0x121774a},
    {"MCP67", 0x10de, 0x054f, 0x121774a},    {"MCP73", 0x10de, 0x07dc, 0x121f74a},
    {"MCP73", 0x10de, 0x07dd, 0x121f74a},    {"MCP73", 0x10de, 0x07de, 0x121f74a},
    {"MCP73", 0x10de, 0x07df, 0x121f74a},    {"MCP77", 0x10de, 0x0760, 0x17aff5a},
    {"MCP77", 0x10de, 0x0761, 0x17aff5a},    {"MCP77", 0x10de, 0x0762, 0x17aff5a},
    {"MCP77", 0x10de, 0x0763, 0x17aff5a},    {"MCP79", 0x10de, 0x0ab0, 0x17cdf5e},
    {"MCP79", 0x10de, 0x0ab1, 0x17cdf5e},    {"MCP79", 0x10de, 0x0ab2, 0x17cdf5e},
    {"MCP79", 0x10de, 0x0ab3, 0x17cdf5e},    {"MCP89", 0x10de, 0x0d7d, 0x64df5e},
};
static_assert(array_size(nforce_ids) == 40);

static constinit pci_driver nforce_driver = {nforce_ids,   array_size(nforce_ids), 0, 0,
                                             nforce_probe, nforce_remove};
PCI_DRIVER(nforce_driver, ZT_PCI_NFORCE);

}  // namespace zuvo
