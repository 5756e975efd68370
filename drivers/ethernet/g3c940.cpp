// 3C940-family gigabit driver: controller reset, the MACs and PHYs of both
// generations, link handling, and the descriptor rings and data path of
// each port.
#include "drivers/ethernet/g3c940.h"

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

static int g3c940_err(uint32_t base) { return error(base, MC_DRIVER, G3C940_MODULE); }

// The private area is allocated by g3c940_port_alloc with room for one g3c940_port, so the cast
// holds for net devices made there.
static g3c940_port* port_of(net_device* netdev) { return static_cast<g3c940_port*>(netdev->priv); }

// The two generations differ in MAC registers, PHY interface, FIFOs and status word layout. Nearly
// every sequence below branches on this test, and it is meaningful only after identify has filled
// chip_id.
static bool is_ge(const g3c940_hw* hw) { return hw->chip_id == G3C940_CHIP_GE; }

// --- Register access ---

static uint8_t rd8(g3c940_hw* hw, uint32_t reg) { return readb(io_at(hw->regs, reg)); }
static uint16_t rd16(g3c940_hw* hw, uint32_t reg) { return readw(io_at(hw->regs, reg)); }
static uint32_t rd32(g3c940_hw* hw, uint32_t reg) { return readl(io_at(hw->regs, reg)); }
static void wr8(g3c940_hw* hw, uint32_t reg, uint8_t v) { writeb(v, io_at(hw->regs, reg)); }
static void wr16(g3c940_hw* hw, uint32_t reg, uint16_t v) { writew(v, io_at(hw->regs, reg)); }
static void wr32(g3c940_hw* hw, uint32_t reg, uint32_t v) { writel(v, io_at(hw->regs, reg)); }

// A per-port controller register.
static uint32_t preg(uint32_t base, uint32_t port) { return base + 0x80 * port; }

// GE registers lie twice as far apart on the bus as their numbers say: on port 1, register 0x44 is
// at G3C940_GE_MAC + G3C940_MAC_STRIDE + 0x88. Callers pass the undoubled number.
static uint32_t ge_mac(uint32_t port, uint32_t reg) {
  return G3C940_GE_MAC + G3C940_MAC_STRIDE * port + 2 * reg;
}
// Here register numbers are plain byte offsets, unlike ge_mac, so a number cannot be carried from
// one generation's code to the other's.
static uint32_t yu_mac(uint32_t port, uint32_t reg) {
  return G3C940_YU_MAC + G3C940_MAC_STRIDE * port + reg;
}

uint16_t g3c940_ge_read16(g3c940_hw* hw, uint32_t port, uint32_t reg) {
  return rd16(hw, ge_mac(port, reg));
}
void g3c940_ge_write16(g3c940_hw* hw, uint32_t port, uint32_t reg, uint16_t value) {
  wr16(hw, ge_mac(port, reg), value);
}
// A 32-bit value takes two 16-bit writes, low half first. The high half is at reg + 2, which
// ge_mac turns into four bytes further on. The pair is not atomic.
void g3c940_ge_write32(g3c940_hw* hw, uint32_t port, uint32_t reg, uint32_t value) {
  g3c940_ge_write16(hw, port, reg, static_cast<uint16_t>(value));
  g3c940_ge_write16(hw, port, reg + 2, static_cast<uint16_t>(value >> 16));
}
static uint32_t ge_read32(g3c940_hw* hw, uint32_t port, uint32_t reg) {
  return g3c940_ge_read16(hw, port, reg) | uint32_t(g3c940_ge_read16(hw, port, reg + 2)) << 16;
}
// The address goes out as three little-endian words: 00:11:22:33:44:55 is written as 0x1100,
// 0x3322, 0x5544. The step of 2 becomes 4 bytes once ge_mac doubles it.
static void g3c940_ge_set_address(g3c940_hw* hw, uint32_t port, uint32_t reg, const uint8_t* addr) {
  for (uint32_t i = 0; i < 3; i++) g3c940_ge_write16(hw, port, reg + 2 * i, load_le16(addr + 2 * i));
}

uint16_t g3c940_yu_read16(g3c940_hw* hw, uint32_t port, uint32_t reg) {
  return rd16(hw, yu_mac(port, reg));
}
void g3c940_yu_write16(g3c940_hw* hw, uint32_t port, uint32_t reg, uint16_t value) {
  wr16(hw, yu_mac(port, reg), value);
}
// Same three words as the GE variant, but the step is 4 because yu_mac does not scale the register
// number.
static void g3c940_yu_set_address(g3c940_hw* hw, uint32_t port, uint32_t reg, const uint8_t* addr) {
  for (uint32_t i = 0; i < 3; i++) g3c940_yu_write16(hw, port, reg + 4 * i, load_le16(addr + 2 * i));
}

// --- PHY access ---

enum : uint32_t {
  GE_MAC_COMMAND = 0x00,  // bit 11 PHY busy, bit 12 PHY read data ready
  GE_MAC_PHY_ADDR = 0x34,
  GE_MAC_PHY_DATA = 0x38,
  YU_MAC_MDIO_CONTROL = 0x80,  // bit 3 busy, bit 4 read valid
  YU_MAC_MDIO_DATA = 0x84,
};
constexpr uint16_t GE_PHY_BUSY = 1u << 11;
constexpr uint16_t GE_PHY_RDY = 1u << 12;
constexpr uint16_t YU_MDIO_BUSY = 1u << 3;
constexpr uint16_t YU_MDIO_READ_VALID = 1u << 4;
constexpr uint16_t YU_MDIO_READ = 0x20;

// Polls until the bit has the wanted state, at most G3C940_PHY_WAIT times with a microsecond
// between tries. False means the state was never seen, and the caller chooses what that amounts
// to.
static bool ge_phy_wait(g3c940_hw* hw, uint32_t port, uint16_t bit, bool set) {
  for (unsigned int i = 0; i < G3C940_PHY_WAIT; i++) {
    bool now = g3c940_ge_read16(hw, port, GE_MAC_COMMAND) & bit;
    if (now == set) return true;
    udelay(1);
  }
  return false;
}

// The error code tells which half failed: ZEIO when the interface was still busy before the data
// could be written, so nothing was sent, and ZETIMEDOUT when the write was issued but did not
// finish in time.
int g3c940_ge_phy_write(g3c940_hw* hw, uint32_t port, uint32_t reg, uint16_t value) {
  g3c940_ge_write16(hw, port, GE_MAC_PHY_ADDR, static_cast<uint16_t>(reg | hw->phy_addr));
  if (!ge_phy_wait(hw, port, GE_PHY_BUSY, false)) return g3c940_err(ZEIO);
  g3c940_ge_write16(hw, port, GE_MAC_PHY_DATA, value);
  if (!ge_phy_wait(hw, port, GE_PHY_BUSY, false)) return g3c940_err(ZETIMEDOUT);
  return 0;
}

// A read that times out yields the first value read, unreported.
int g3c940_ge_phy_read(g3c940_hw* hw, uint32_t port, uint32_t reg) {
  // phy_addr is already in position for this register (0 or 0x100, from identify), so it is simply
  // combined with the number: register 4 on PHY type 1 gives 0x104.
  g3c940_ge_write16(hw, port, GE_MAC_PHY_ADDR, static_cast<uint16_t>(reg | hw->phy_addr));
  uint16_t first = g3c940_ge_read16(hw, port, GE_MAC_PHY_DATA);
  // PHY type 0 has no ready bit to wait for: the second read is taken at once. The other type
  // waits for GE_PHY_RDY, and the first value is kept only as the fallback.
  if (hw->phy_type == 0) return g3c940_ge_read16(hw, port, GE_MAC_PHY_DATA);
  if (!ge_phy_wait(hw, port, GE_PHY_RDY, true)) return first;
  return g3c940_ge_read16(hw, port, GE_MAC_PHY_DATA);
}

int g3c940_yu_phy_write(g3c940_hw* hw, uint32_t port, uint32_t reg, uint16_t value) {
  // The data must be in place before the control register is written, since the control write
  // starts the transfer. Busy is then polled until it clears.
  g3c940_yu_write16(hw, port, YU_MAC_MDIO_DATA, value);
  // The PHY address sits from bit 11 up and the register number from bit 6: with address 0,
  // register 4 gives 0x100, and a read of the same register adds YU_MDIO_READ for 0x120.
  g3c940_yu_write16(hw, port, YU_MAC_MDIO_CONTROL, static_cast<uint16_t>(hw->phy_addr << 11 | reg << 6));
  for (unsigned int i = 0; i < G3C940_PHY_WAIT; i++) {
    udelay(1);
    if (!(g3c940_yu_read16(hw, port, YU_MAC_MDIO_CONTROL) & YU_MDIO_BUSY)) return 0;
  }
  return g3c940_err(ZEIO);
}

// A read that times out yields 0, unreported.
int g3c940_yu_phy_read(g3c940_hw* hw, uint32_t port, uint32_t reg) {
  g3c940_yu_write16(hw, port, YU_MAC_MDIO_CONTROL,
                    static_cast<uint16_t>(hw->phy_addr << 11 | reg << 6 | YU_MDIO_READ));
  for (unsigned int i = 0; i < G3C940_PHY_WAIT; i++) {
    udelay(1);
    if (g3c940_yu_read16(hw, port, YU_MAC_MDIO_CONTROL) & YU_MDIO_READ_VALID)
      return g3c940_yu_read16(hw, port, YU_MAC_MDIO_DATA);
  }
  return 0;
}

// The PHY of a port through its generation's interface; write errors are
// not acted on by the sequences below, which go on as the chip would.
static uint16_t phy_rd(g3c940_port* p, uint32_t reg) {
  g3c940_hw* hw = p->hw;
  // The read functions return int but yield only 16-bit register values, never an error code, so
  // the narrowing loses nothing.
  int v = is_ge(hw) ? g3c940_ge_phy_read(hw, p->port, reg) : g3c940_yu_phy_read(hw, p->port, reg);
  return static_cast<uint16_t>(v);
}
static void phy_wr(g3c940_port* p, uint32_t reg, uint16_t value) {
  g3c940_hw* hw = p->hw;
  if (is_ge(hw))
    g3c940_ge_phy_write(hw, p->port, reg, value);
  else
    g3c940_yu_phy_write(hw, p->port, reg, value);
}

// Pause advertisement by requested flow-control mode.
static constexpr uint16_t fibre_pause[5] = {0, 0, 0x100, 0x80, 0x180};
// The same modes as fibre_pause, but copper PHYs carry the pause bits elsewhere in the
// advertisement register. Modes 0 and 1 advertise no pause in either table.
static constexpr uint16_t copper_pause[5] = {0, 0, 0x800, 0x400, 0xc00};

// A mode outside the table advertises no pause instead of reading past the end.
static uint16_t pause_entry(const uint16_t (&table)[5], uint32_t mode) {
  return mode < 5 ? table[mode] : 0;
}

// Interrupt bits of each port.
static constexpr uint32_t port_irq_bits[2] = {0x28210080, 0x14082002};

// intr_mask is the controller-wide software copy of the mask, shared by both ports. Changes go
// into the copy first and are then written whole, so one port does not wipe out the other's bits.
static void write_irq_mask(g3c940_hw* hw) { wr32(hw, G3C940_IMR, hw->intr_mask); }

// Touches only this port's bits. The controller-wide bits set by controller_init stay as they are,
// so closing one port leaves the other one's interrupts enabled.
static void g3c940_irq(net_device* netdev, int enable) {
  g3c940_port* p = port_of(netdev);
  if (enable)
    p->hw->intr_mask |= port_irq_bits[p->port];
  else
    p->hw->intr_mask &= ~port_irq_bits[p->port];
  write_irq_mask(p->hw);
}

// --- Link ---

static void g3c940_link_up_report(g3c940_port* p) {
  wr8(p->hw, preg(G3C940_LINK_INDICATOR, p->port), 0x16);
  net_device_link_up(p->netdev);
}

// Changes the indicator and tells the network core. It does not check the current state, so a
// caller that may run repeatedly with the link down has to test first, as g3c940_ge_link_down
// does.
static void g3c940_link_down_report(g3c940_port* p) {
  wr8(p->hw, preg(G3C940_LINK_INDICATOR, p->port), 1);
  net_device_link_down(p->netdev);
}

static void g3c940_ge_link_down(g3c940_port* p) {
  g3c940_ge_write16(p->hw, p->port, 0x44, 0xffff);
  // Reported only on the change from up to down, so polling a dead link does not repeat the
  // report.
  if (net_device_link_ok(p->netdev)) g3c940_link_down_report(p);
}

// Applies the negotiated duplex and flow control to the MAC and then enables it. The callers must
// have settled flow_status and duplex first, because nothing here asks the PHY for them.
static void g3c940_ge_link_up(g3c940_port* p) {
  g3c940_hw* hw = p->hw;
  uint32_t n = p->port;
  uint16_t c = g3c940_ge_read16(hw, n, 0);
  if (p->flow_status == G3C940_FLOW_NONE || p->flow_status == G3C940_FLOW_ONE_WAY_3)
    c |= 0x400;
  else
    c &= ~0x400;
  g3c940_ge_write16(hw, n, 0, c);

  // Register 0x124 and the receive FIFO control both follow the flow mode and have to agree, so
  // each branch sets the pair.
  uint32_t m = ge_read32(hw, n, 0x124);
  if (p->flow_status == G3C940_FLOW_ONE_WAY_3 || p->flow_status == G3C940_FLOW_BOTH) {
    g3c940_ge_write16(hw, n, 0x76, 0xffff);
    m |= 0x2060000;
    wr16(hw, preg(G3C940_RX_FIFO_CONTROL, n), 0x80);
  } else {
    // This mask is the exact complement of the 0x2060000 set above, so going from a link with
    // pause to one without undoes those bits and no others.
    m &= 0xfdf9ffff;
    wr16(hw, preg(G3C940_RX_FIFO_CONTROL, n), 0x40);
  }
  g3c940_ge_write32(hw, n, 0x124, m);

  g3c940_ge_write16(hw, n, 0x44, g3c940_ge_read16(hw, n, 0x44) & ~4);
  // Read for its effect on the chip; the value is not needed.
  g3c940_ge_read16(hw, n, 0x48);

  // Read again rather than reusing the earlier value, as the register has been written since.
  c = g3c940_ge_read16(hw, n, 0);
  if (hw->phy_type != 0 && p->duplex == 1) c |= 0x10;
  if (hw->phy_type == 1) {
    // Clears the bit that ge_open_mac set in this PHY register while the link was still being
    // brought up.
    phy_wr(p, 0x18, phy_rd(p, 0x18) & ~0x20);
    phy_wr(p, 0x1b, 0xbbf1);
  }
  // The two low bits go on last, after duplex, pause and FIFO settings are in place. g3c940_close
  // clears the same two bits to stop the MAC.
  g3c940_ge_write16(hw, n, 0, c | 3);
  g3c940_link_up_report(p);
}

// Checks the link of a GE port with an external PHY, from open and from the PHY interrupt. It
// finds the port through hw->netdev, so that entry must be filled before the port can be opened.
static void g3c940_ge_ext_phy_check_link(g3c940_hw* hw, uint32_t port) {
  g3c940_port* p = port_of(hw->netdev[port]);
  // The link bit of the standard PHY status register latches a loss until it is read, so the first
  // read discards old history and the second gives the present state.
  phy_rd(p, 1);
  uint16_t status = phy_rd(p, 1);
  if (!(status & 4)) {
    g3c940_ge_link_down(p);
    return;
  }
  if (p->autoneg) {
    // With negotiation unfinished, or with a result that makes no sense, the function returns
    // without changing the link state. A later PHY event runs the check again.
    if (!(status & 0x20)) return;
    if (phy_rd(p, 5) & 0x2000) return;
    // Bits 8 to 10 give the duplex and the two low bits the pause result: 0x703 means full duplex
    // with pause both ways, 0x600 half duplex without pause.
    uint16_t a = phy_rd(p, 0x19);
    if ((a & 0x700) == 0x600)
      p->duplex = 0;
    else if ((a & 0x700) == 0x700)
      p->duplex = 1;
    else
      return;
    static constexpr uint32_t modes[4] = {G3C940_FLOW_NONE, G3C940_FLOW_ONE_WAY_3,
                                          G3C940_FLOW_ONE_WAY_2, G3C940_FLOW_BOTH};
    p->flow_status = modes[a & 3];
    p->speed = 1000;
  }
  // A link already up is left alone, so the MAC is not reprogrammed under running traffic.
  if (!net_device_link_ok(p->netdev)) g3c940_ge_link_up(p);
}

// Sets the two MAC bits 0x1800 that close and the link-down path clear. Until this runs, a freshly
// opened port has its rings armed but these bits are off.
static void g3c940_yu_link_up(g3c940_port* p) {
  g3c940_hw* hw = p->hw;
  wr8(hw, preg(G3C940_LINK_CONTROL, p->port), 0xa);
  uint16_t g = g3c940_yu_read16(hw, p->port, 4);
  // Negotiated links get bit 0x20 whatever the duplex came out as; forced links get it only for
  // full duplex.
  if (p->duplex == 1 || p->autoneg) g |= 0x20;
  g |= 0x1800;
  g3c940_yu_write16(hw, p->port, 4, g);
  phy_wr(p, 0x12, 0xc480);
  g3c940_link_up_report(p);
}

// Programs advertisement or forced mode into the PHY. It runs at open and again after each
// reported link loss, so that the PHY starts afresh.
static void g3c940_yu_phy_init(g3c940_hw* hw, uint32_t port) {
  g3c940_port* p = port_of(hw->netdev[port]);
  uint32_t adv = p->advertising;
  // Clears bits 4 to 6 and 8 to 11, then sets 4 to 6 and 8, keeping the rest of the register.
  if (p->autoneg) phy_wr(p, 0x14, (phy_rd(p, 0x14) & 0xf08f) | 0x170);
  uint16_t c = phy_rd(p, 0);
  if (!p->autoneg) c &= ~0x1000;
  phy_wr(p, 0, c | 0x8000);

  uint16_t control;
  if (p->autoneg) {
    if (hw->copper) {
      // Gigabit modes have their own register (9) on copper, while the slower modes and pause
      // share register 4. On fibre, below, register 9 is zeroed and the gigabit modes go into
      // register 4 with a different bit layout.
      phy_wr(p, 9, (adv & G3C940_ADV_1000_FULL ? 0x200 : 0) | (adv & G3C940_ADV_1000_HALF ? 0x100 : 0));
      phy_wr(p, 4, 1 | (adv & G3C940_ADV_100_FULL ? 0x100 : 0) | (adv & G3C940_ADV_100_HALF ? 0x80 : 0) |
                       (adv & G3C940_ADV_10_FULL ? 0x40 : 0) | (adv & G3C940_ADV_10_HALF ? 0x20 : 0) |
                       pause_entry(copper_pause, p->flow_requested));
    } else {
      phy_wr(p, 9, 0);
      phy_wr(p, 4, 1 | (adv & G3C940_ADV_1000_FULL ? 0x20 : 0) | (adv & G3C940_ADV_1000_HALF ? 0x40 : 0) |
                       pause_entry(fibre_pause, p->flow_requested));
    }
    control = 0x1200;
  } else {
    phy_wr(p, 9, 0x1000);
    phy_wr(p, 4, 1);
    // Forced mode builds the control word from its parts: 100 Mbit/s full duplex gives 0x8000 +
    // 0x100 + 0x2000 = 0xa100, and 1000 full gives 0x8140. Any speed other than 100 or 1000 leaves
    // both speed bits clear.
    control = 0x8000 | (p->duplex == 1 ? 0x100 : 0);
    if (p->speed == 100)
      control |= 0x2000;
    else if (p->speed == 1000)
      control |= 0x40;
  }
  // Written after the advertisement registers, because this is the write that restarts the PHY
  // with them.
  phy_wr(p, 0, control);
  phy_wr(p, 0x12, p->autoneg ? 0x8800 : 0xc480);
}

// --- Resets ---

static void g3c940_ge_reset(g3c940_hw* hw, uint32_t port) {
  // The resets take the controller and a port number, not a g3c940_port, since controller_init
  // runs them before any net device exists.
  wr8(hw, preg(G3C940_LINK_CONTROL, port), 0);
  g3c940_ge_write32(hw, port, 0x40, 4);
  g3c940_ge_write16(hw, port, 0x44, 0xffff);
  g3c940_ge_write32(hw, port, 0x124, 0);
  g3c940_ge_write16(hw, port, 0x20, 0);
  g3c940_ge_write16(hw, port, 0x30, 0);
  if (hw->phy_type == 1) g3c940_ge_write16(hw, port, 0x1b, 0xffff);
  for (uint32_t reg = 0x110; reg <= 0x116; reg += 2) g3c940_ge_write16(hw, port, reg, 0);
  // Bits 1 and 0 are pulsed one after the other, each on top of the value read back after the
  // register was zeroed above.
  uint32_t m = ge_read32(hw, port, 0x124);
  g3c940_ge_write32(hw, port, 0x124, m | 2);
  g3c940_ge_write32(hw, port, 0x124, m | 1);
}

static void g3c940_yu_reset(g3c940_hw* hw, uint32_t port) {
  // Calls the PHY write directly instead of phy_wr, which would need a port structure that may not
  // exist yet.
  g3c940_yu_phy_write(hw, port, 0x12, 0);
  for (uint32_t reg = 0x34; reg <= 0x40; reg += 4) g3c940_yu_write16(hw, port, reg, 0);
  g3c940_yu_write16(hw, port, 0x0c, g3c940_yu_read16(hw, port, 0x0c) | 0xc000);
}

// --- Rings ---

static int g3c940_ring_alloc(g3c940_ring* ring, uint8_t* desc, uint32_t bus) {
  auto* elements = static_cast<g3c940_element*>(heap_zalloc(G3C940_RING_SIZE * sizeof(g3c940_element)));
  if (!elements) return g3c940_err(ZENOMEM);
  for (unsigned int i = 0; i < G3C940_RING_SIZE; i++) {
    // Software elements and chip descriptors run in parallel: element i owns descriptor i, and
    // both chains are closed into a circle.
    elements[i].desc = desc + i * G3C940_DESC_LEN;
    elements[i].next = &elements[(i + 1) % G3C940_RING_SIZE];
    // The chip follows bus addresses, so the last descriptor points back to the ring's own start.
    // For the transmit ring, bus is already advanced by G3C940_TX_OFFSET, and the two circles
    // never meet.
    uint32_t next = (i + 1 < G3C940_RING_SIZE) ? bus + G3C940_DESC_LEN * (i + 1) : bus;
    store_le32(elements[i].desc + G3C940_DESC_NEXT, next);
  }
  ring->elements = elements;
  ring->oldest = ring->next_free = elements;
  return 0;
}

// A word the chip writes in memory, read afresh.
static uint32_t shared32(const uint8_t* p) {
  // The barrier keeps this load from being reordered before earlier ones, so a descriptor's fields
  // are not taken from before its ownership was checked.
  rmb();
  return load_le32(p);
}

// Processor addresses serve as bus addresses: the buffer field holds 64 bits.
static uint64_t buffer_bus(const void* data) { return reinterpret_cast<uintptr_t>(data); }

// Refills from the element due to be received next. Received elements lie behind that point, so
// they wait until reception has gone round to them. After a complete refill oldest has gone full
// circle and is back where it began.
static void g3c940_rx_refill(g3c940_port* p) {
  g3c940_ring* ring = &p->rx;
  for (unsigned int i = 0; i < G3C940_RING_SIZE; i++) {
    g3c940_element* e = ring->oldest;
    // The chip's, or not yet received from: the rest waits.
    if ((shared32(e->desc + G3C940_DESC_CONTROL) & G3C940_DESC_OWN) || e->iobuf) break;
    io_buffer* iobuf = io_buffer_alloc(G3C940_RX_BUF_LEN);
    store_le64(e->desc + G3C940_DESC_RX_WORD, G3C940_RX_WORD);
    if (iobuf) {
      store_le64(e->desc + G3C940_DESC_ADDR, buffer_bus(iobuf->data));
      e->iobuf = iobuf;
      // The address and status words must be in memory before the control word, because the
      // control word hands the descriptor to the chip.
      wmb();
      store_le32(e->desc + G3C940_DESC_CONTROL, G3C940_RX_CONTROL | G3C940_RX_BUF_LEN);
    } else {
      store_le64(e->desc + G3C940_DESC_ADDR, 0);
      e->iobuf = nullptr;
      wmb();
      store_le32(e->desc + G3C940_DESC_CONTROL, G3C940_RX_CONTROL);
    }
    ring->oldest = e->next;
  }
}

// Takes back each descriptor and frees the buffers the ring still holds. It must run with the
// receive queue stopped and before g3c940_free_rings, which drops the elements holding the only
// pointers to those buffers.
static void g3c940_rx_clean(g3c940_port* p) {
  for (unsigned int i = 0; i < G3C940_RING_SIZE; i++) {
    g3c940_element* e = &p->rx.elements[i];
    store_le32(e->desc + G3C940_DESC_CONTROL, 0);
    io_buffer_free(e->iobuf);
    e->iobuf = nullptr;
  }
}

// Frees memory only; buffers have to be gone already. Clearing desc also marks the port as closed,
// which is what g3c940_close and g3c940_poll test.
static void g3c940_free_rings(g3c940_port* p) {
  heap_free(p->rx.elements);
  heap_free(p->tx.elements);
  p->rx = {};
  p->tx = {};
  if (p->desc) heap_free_block(p->desc, G3C940_BLOCK_LEN);
  p->desc = nullptr;
  p->desc_bus = 0;
}

// Gives a queue a slice of the packet memory. The chip counts in 8-byte units and takes an
// inclusive end: start 0x10000 with length 0x8000 becomes 0x2000 to 0x2fff.
static void g3c940_ram_set(g3c940_hw* hw, uint32_t queue, uint32_t start, uint32_t length) {
  uint32_t s = start / 8;
  uint32_t e = s + length / 8 - 1;
  wr8(hw, queue + G3C940_RAM_CONTROL, 2);
  wr32(hw, queue + G3C940_RAM_START, s);
  wr32(hw, queue + G3C940_RAM_WRITE, s);
  wr32(hw, queue + G3C940_RAM_READ, s);
  wr32(hw, queue + G3C940_RAM_END, e);
  // True only for queue offsets 0 and 0x80. These get fill thresholds at two thirds and one third
  // of the slice: 0x2aaa and 0x2555 for the example of 0x2000 to 0x2fff. Other queues get a
  // command instead.
  if ((queue & 0xff7f) == 0) {
    wr32(hw, queue + G3C940_RAM_UPPER, s + (length / 8) * 2 / 3);
    wr32(hw, queue + G3C940_RAM_LOWER, s + length / 24);
  } else {
    wr8(hw, queue + G3C940_RAM_CONTROL, 0x20);
  }
  wr8(hw, queue + G3C940_RAM_CONTROL, 8);
}

static void g3c940_queue_set(g3c940_port* p, uint32_t queue, g3c940_element* e) {
  g3c940_hw* hw = p->hw;
  // The element's offset within the block is added to the block's bus address, which serves both
  // rings because they share one block.
  uint32_t address = p->desc_bus + static_cast<uint32_t>(e->desc - p->desc);
  // The watermark is doubled when either of two bits in the control register is set.
  uint32_t watermark = (rd16(hw, G3C940_CONTROL) & 0x300) ? 0x600 : 0x300;
  wr32(hw, queue + G3C940_Q_COMMAND, 0x2aaa00);
  wr32(hw, queue + G3C940_Q_WATERMARK, watermark);
  wr32(hw, queue + G3C940_Q_ADDR_HI, 0);  // the block lies below 4 GiB
  wr32(hw, queue + G3C940_Q_ADDR_LO, address);
}

static int g3c940_rings_open(g3c940_port* p) {
  p->desc = static_cast<uint8_t*>(heap_alloc_block(G3C940_BLOCK_LEN, 8, 0));
  if (!p->desc) return g3c940_err(ZENOMEM);
  memset(p->desc, 0, G3C940_BLOCK_LEN);
  uint64_t bus = reinterpret_cast<uintptr_t>(p->desc);
  // Checked on the end of the block, not just its start: a block beginning just under 4 GiB and
  // running over it is refused. A block ending exactly at the limit passes.
  if (bus + G3C940_BLOCK_LEN > 0x100000000ull) {  // the chain holds 32-bit addresses
    g3c940_free_rings(p);
    return g3c940_err(ZEINVAL);
  }
  p->desc_bus = static_cast<uint32_t>(bus);
  int rc = g3c940_ring_alloc(&p->rx, p->desc, p->desc_bus);
  if (rc) {
    g3c940_free_rings(p);
    return rc;
  }
  g3c940_rx_refill(p);
  rc = g3c940_ring_alloc(&p->tx, p->desc + G3C940_TX_OFFSET, p->desc_bus + G3C940_TX_OFFSET);
  if (rc) {
    // The receive ring was filled before the transmit ring was allocated, so its buffers must be
    // released first; freeing the rings alone would lose them.
    g3c940_rx_clean(p);
    g3c940_free_rings(p);
    return rc;
  }
  return 0;
}

// --- Open: MAC and PHY ---

static void ge_open_mac(g3c940_port* p) {
  g3c940_hw* hw = p->hw;
  uint32_t n = p->port;
  uint32_t adv = p->advertising;

  wr16(hw, preg(G3C940_TX_FIFO_CONTROL, n), 1);
  for (unsigned int i = 0; i < 10 && !(rd16(hw, preg(G3C940_TX_FIFO_CONTROL, n)) & 1); i++) udelay(1);
  wr16(hw, preg(G3C940_TX_FIFO_CONTROL, n), 2);

  if (hw->phy_type != 0) {
    // Each port has its own pair of bits in this shared register, so it is changed by read and
    // write back. g3c940_close later clears the lower bit of the pair and leaves the upper one
    // set.
    wr32(hw, G3C940_GPIO, rd32(hw, G3C940_GPIO) | (n == 0 ? 0x10001 : 0x40004));
    g3c940_ge_write16(hw, n, 0x4c, 1);
  }

  if (hw->phy_type == 0) {
    uint16_t control;
    if (p->autoneg) {
      phy_wr(p, 4, (adv & G3C940_ADV_1000_HALF ? 0x40 : 0) | (adv & G3C940_ADV_1000_FULL ? 0x20 : 0) |
                       pause_entry(fibre_pause, p->flow_requested));
      control = 0x1200;
    } else {
      control = p->duplex == 1 ? 0x100 : 0;
    }
    phy_wr(p, 0, control);
    // Only PHY type 0 is watched by ge_poll_link; type 1 reports through its own interrupt
    // register in g3c940_poll_phy.
    p->link_poll = 1;
  }

  if (hw->phy_type == 1) {
    // The identifier selects a register sequence for two particular PHY revisions. The order
    // within each table matters, since registers 0x17 and 0x15 are written repeatedly in turn.
    // Other identifiers get no sequence.
    uint16_t id = phy_rd(p, 3);
    g3c940_ge_write16(hw, n, 0, g3c940_ge_read16(hw, n, 0) | 0x20);
    static constexpr uint16_t fix_6041[][2] = {
        {0x18, 0x0c20}, {0x17, 0x0012}, {0x15, 0x1104}, {0x17, 0x0013},
        {0x15, 0x0404}, {0x17, 0x8006}, {0x15, 0x0132}, {0x17, 0x8006},
        {0x15, 0x0232}, {0x17, 0x800d}, {0x15, 0x000f}, {0x18, 0x0420}};
    static constexpr uint16_t fix_6044[][2] = {{0x18, 0x0c20}, {0x17, 0x0012}, {0x15, 0x1204},
                                               {0x17, 0x0013}, {0x15, 0x0a04}, {0x18, 0x0420}};
    if (id == 0x6041)
      for (auto& w : fix_6041) phy_wr(p, w[0], w[1]);
    else if (id == 0x6044)
      for (auto& w : fix_6044) phy_wr(p, w[0], w[1]);
    phy_wr(p, 0x18, phy_rd(p, 0x18) | 0x20);
    g3c940_ge_read16(hw, n, 0x48);
    uint16_t control;
    if (p->autoneg) {
      phy_wr(p, 9, 0x400 | (adv & G3C940_ADV_1000_HALF ? 0x100 : 0) |
                       (adv & G3C940_ADV_1000_FULL ? 0x200 : 0));
      control = 0x1240;
    } else {
      phy_wr(p, 9, 0x1000);
      control = p->duplex == 1 ? 0x140 : 0x40;
    }
    phy_wr(p, 4, pause_entry(copper_pause, p->flow_requested) | 1);
    phy_wr(p, 0x10, 0x20);
    // The control word follows the advertisement registers, so negotiation starts with the modes
    // just written.
    phy_wr(p, 0, control);
    phy_wr(p, 0x1b, 0xbbf1);
    // The link may be up already, in which case no change would follow to announce it, so it is
    // checked once here.
    g3c940_ge_ext_phy_check_link(hw, n);
  }

  g3c940_ge_set_address(hw, n, 0x108, p->netdev->ll_addr);
  static constexpr uint8_t zero[6] = {};
  // Clears the 15 further address slots from 0x88 to 0xf8, leaving the station address as the only
  // one set here.
  for (uint32_t reg = 0x88; reg <= 0xf8; reg += 8) g3c940_ge_set_address(hw, n, reg, zero);
  g3c940_ge_write16(hw, n, 0x200, 3);
  g3c940_ge_write16(hw, n, 0x200, 3);
  g3c940_ge_write16(hw, n, 0x11a, 0x5aa);
  // Duplex starts as 0xff, meaning not known yet, and is treated like full duplex here; only a
  // definite 0 selects 0x111.
  g3c940_ge_write16(hw, n, 0x30, p->duplex == 0 ? 0x111 : 0x110);
  g3c940_ge_write16(hw, n, 0x20, 1);
  g3c940_ge_write16(hw, n, 0x64, 0x200);
  g3c940_ge_write32(hw, n, 0x124, 0x4f80);
  g3c940_ge_write32(hw, n, 0x20c, 6);
  g3c940_ge_write32(hw, n, 0x210, 6);

  wr16(hw, 0x1b8, 2);
  for (uint32_t r = 0x1b0; r <= 0x1b3; r++) wr8(hw, r, 0x48);
  for (uint32_t r = 0x1c0; r <= 0x1c3; r++) wr8(hw, r, 0);
  // For each FIFO the control word is written between command 2 and command 8, receive first and
  // then transmit.
  wr8(hw, preg(G3C940_RX_FIFO_COMMAND, n), 2);
  wr16(hw, preg(G3C940_RX_FIFO_CONTROL, n), 0x800);
  wr8(hw, preg(G3C940_RX_FIFO_COMMAND, n), 8);
  wr8(hw, preg(G3C940_TX_FIFO_COMMAND, n), 2);
  wr16(hw, preg(G3C940_TX_FIFO_CONTROL, n), 0x2820);
  wr8(hw, preg(G3C940_TX_FIFO_COMMAND, n), 8);
  wr16(hw, 0x1f0, n == 0 ? 0x80 : 0x200);
}

static void yu_open_mac(g3c940_port* p) {
  g3c940_hw* hw = p->hw;
  uint32_t n = p->port;
  // Applies to one chip type from revision 7 on: extra GPIO bits are set before the PHY and MAC
  // resets and changed again after them, so both steps share this test.
  bool gpio_quirk = hw->chip_id == G3C940_CHIP_YU_B1 && hw->chip_rev > 6;

  if (gpio_quirk) wr32(hw, G3C940_GPIO, rd32(hw, G3C940_GPIO) | 0x2000200);
  wr32(hw, preg(G3C940_PHY_CONTROL, n), 1);
  wr32(hw, preg(G3C940_MAC_CONTROL, n), 1);
  if (gpio_quirk) wr32(hw, G3C940_GPIO, (rd32(hw, G3C940_GPIO) & ~0x200u) | 0x2000000);
  uint32_t v = hw->copper ? 0xf00000 : 0x700000;
  // The media-dependent bits stay the same in both writes, while the low bits go from 1 to 2; the
  // MAC then follows.
  wr32(hw, preg(G3C940_PHY_CONTROL, n), v | 0xb0de001);
  wr32(hw, preg(G3C940_PHY_CONTROL, n), v | 0xb0de002);
  wr32(hw, preg(G3C940_MAC_CONTROL, n), 0xa);

  uint16_t g;
  if (p->autoneg) {
    g = 0xa8;
  } else {
    g3c940_yu_write16(hw, n, 4, g3c940_yu_read16(hw, n, 4) | 7);
    // In forced mode the speed and duplex are built into the word: 100 full gives 0xf + 0x20 =
    // 0x2f, 1000 half gives 0x8f, and other speeds start from 7.
    g = p->speed == 100 ? 0xf : p->speed == 1000 ? 0x8f : 7;
    if (p->duplex == 1) g |= 0x20;
  }
  // Only these two requests alter the pause bits here; the other modes keep the word as it is.
  // When link comes up later, g3c940_yu_link_up adds to this register without clearing what was
  // chosen.
  if (p->flow_requested == G3C940_FLOW_NONE) {
    g |= 0x2012;
    wr32(hw, preg(G3C940_MAC_CONTROL, n), 4);
  } else if (p->flow_requested == G3C940_FLOW_ONE_WAY_2) {
    g |= 0x12;
  }
  g3c940_yu_write16(hw, n, 4, g);

  rd16(hw, preg(G3C940_MAC_IRQ_SOURCE, n));
  g3c940_yu_phy_init(hw, n);

  // Bit 0x20 is set only while the 44 registers from 0x100 to 0x258 are read. The values are
  // discarded, and the original setting is put back afterwards.
  uint16_t r = g3c940_yu_read16(hw, n, 0x88);
  g3c940_yu_write16(hw, n, 0x88, r | 0x20);
  for (uint32_t reg = 0x100; reg <= 0x258; reg += 8) g3c940_yu_read16(hw, n, reg);
  g3c940_yu_write16(hw, n, 0x88, r);

  g3c940_yu_write16(hw, n, 8, 0x1000);
  g3c940_yu_write16(hw, n, 0x0c, 0xe000);
  g3c940_yu_write16(hw, n, 0x10, 0xffff);
  g3c940_yu_write16(hw, n, 0x14, 0xd7c0);
  g3c940_yu_write16(hw, n, 0x18, 0x221e);
  g3c940_yu_set_address(hw, n, 0x1c, p->netdev->ll_addr);
  g3c940_yu_set_address(hw, n, 0x28, p->netdev->ll_addr);
  for (uint32_t reg = 0x50; reg <= 0x58; reg += 4) g3c940_yu_write16(hw, n, reg, 0);

  wr16(hw, preg(G3C940_RX_QUEUE_FLUSH, n), 0x1863);
  uint16_t f = 0x88;
  if (hw->chip_id == G3C940_CHIP_YU) {
    // Tests whether the top byte of the word at 0x120 holds a written value. If it reads back
    // nonzero, the FIFO setting is 8 rather than 0x88. The whole word is restored, so the test
    // leaves no trace.
    uint32_t kept = rd32(hw, 0x120);
    wr8(hw, 0x123, 0xff);
    if (rd8(hw, 0x123)) f = 8;
    wr32(hw, 0x120, kept);
  }
  wr8(hw, preg(G3C940_RX_QUEUE_FIFO, n), 2);
  wr16(hw, preg(G3C940_RX_QUEUE_FIFO, n), f);
  wr16(hw, preg(G3C940_RX_QUEUE_THRESHOLD, n), 0xb);
  wr8(hw, preg(G3C940_TX_QUEUE_FIFO, n), 2);
  wr16(hw, preg(G3C940_TX_QUEUE_FIFO, n), 8);
}

// Brings a port up in a fixed order: rings in memory, MAC and PHY, packet memory, queue addresses,
// receive enable, and interrupts last. Failure is possible only in the first step, before the
// hardware has been touched.
static int g3c940_open(net_device* netdev) {
  g3c940_port* p = port_of(netdev);
  g3c940_hw* hw = p->hw;
  uint32_t n = p->port;
  int rc = g3c940_rings_open(p);
  if (rc) return rc;

  if (is_ge(hw))
    ge_open_mac(p);
  else
    yu_open_mac(p);

  // The usable packet memory is split into equal receive and transmit slices for each port. With
  // 0x20000 bytes and two ports a slice is 0x8000; port 1 receives at 0x10000 and transmits from
  // 0x18000.
  uint32_t chunk = (hw->ram_size - hw->ram_offset) / (2 * hw->ports);
  uint32_t rx_start = hw->ram_offset + 2 * chunk * n;
  g3c940_ram_set(hw, G3C940_RXQ[n], rx_start, chunk);
  g3c940_ram_set(hw, G3C940_TXQ[n], rx_start + chunk, chunk);
  // Each queue starts at the element software will look at next, so the chip and the driver walk
  // the ring in step.
  g3c940_queue_set(p, G3C940_RXQ[n], p->rx.oldest);
  g3c940_queue_set(p, G3C940_TXQ[n], p->tx.next_free);
  // The descriptors must be visible in memory before the chip is told to fetch them.
  mb();
  wr8(hw, G3C940_RXQ[n] + G3C940_Q_COMMAND, G3C940_Q_RX_ENABLE);

  if (is_ge(hw)) {
    wr8(hw, preg(G3C940_LINK_INDICATOR, n), 2);
    wr8(hw, preg(G3C940_LINK_INDICATOR, n), 8);
    wr8(hw, preg(G3C940_RX_ACTIVITY_CONTROL, n), 4);
    wr8(hw, preg(G3C940_TX_ACTIVITY_CONTROL, n), 4);
  } else {
    phy_wr(p, 0x18, 0x4105);
    phy_wr(p, 0x19, p->speed == 100 ? 0xc8 : 8);
  }
  g3c940_irq(netdev, 1);
  return 0;
}

// --- Close ---

static void g3c940_close(net_device* netdev) {
  g3c940_port* p = port_of(netdev);
  g3c940_hw* hw = p->hw;
  uint32_t n = p->port;
  // No descriptor block means the port is not open, so there is nothing to stop or free.
  if (!p->desc) return;

  if (is_ge(hw) && hw->phy_type == 0) p->link_poll = 0;
  net_device_link_down(netdev);
  // Interrupts go off before the hardware is taken down, and only for this port.
  g3c940_irq(netdev, 0);
  wr8(hw, preg(G3C940_LINK_INDICATOR, n), 1);

  if (is_ge(hw)) {
    g3c940_ge_write16(hw, n, 0, g3c940_ge_read16(hw, n, 0) & ~3);
    g3c940_ge_reset(hw, n);
    wr16(hw, 0x1f0, n == 0 ? 0x1000 : 0x2000);
    wr16(hw, preg(G3C940_TX_FIFO_CONTROL, n), 2);
    wr16(hw, preg(G3C940_TX_FIFO_CONTROL, n), 1);
    // Bounded by 1000 register reads instead of a delay; closing goes on even if the bit stays
    // set.
    for (unsigned int i = 0; i < 1000 && (rd16(hw, preg(G3C940_TX_FIFO_CONTROL, n)) & 1); i++) {
    }
    if (hw->phy_type != 0) {
      uint32_t v = rd32(hw, G3C940_GPIO);
      wr32(hw, G3C940_GPIO, n == 0 ? ((v & ~1u) | 0x10000) : ((v & ~4u) | 0x40000));
    }
    g3c940_ge_write16(hw, n, 0, g3c940_ge_read16(hw, n, 0) & ~3);
    g3c940_ge_read16(hw, n, 0);
  } else {
    wr8(hw, preg(G3C940_LINK_CONTROL, n), 0);
    g3c940_yu_reset(hw, n);
    g3c940_yu_write16(hw, n, 4, g3c940_yu_read16(hw, n, 4) & ~0x1800);
    // The value is discarded; the read makes sure the preceding write has reached the chip.
    g3c940_yu_read16(hw, n, 4);
    phy_wr(p, 0x10, phy_rd(p, 0x10) | 2);
    phy_wr(p, 0, phy_rd(p, 0) | 0x8000);
    phy_wr(p, 0, phy_rd(p, 0) | 0x800);
    wr8(hw, preg(G3C940_PHY_CONTROL, n), 1);
    wr8(hw, preg(G3C940_MAC_CONTROL, n), 1);
  }

  // Both queues must be stopped before the end of this function frees the descriptors and buffers,
  // or the chip could still read or write that memory.
  uint32_t txq = G3C940_TXQ[n];
  wr8(hw, txq + G3C940_Q_COMMAND, 0x20);
  wr8(hw, txq + G3C940_RAM_CONTROL, 5);
  wr8(hw, preg(G3C940_TX_PACE_CONTROL, n), 0x54);
  wr32(hw, preg(G3C940_TX_PACE_INIT, n), 0);
  wr32(hw, preg(G3C940_TX_PACE_LIMIT, n), 0);
  wr32(hw, txq + G3C940_Q_COMMAND, 0x155500);
  wr8(hw, txq + G3C940_RAM_CONTROL, 1);
  wr8(hw, n == 0 ? 0xaa8 : 0xba8, 1);

  uint32_t rxq = G3C940_RXQ[n];
  wr8(hw, rxq + G3C940_Q_COMMAND, 0x20);
  wr8(hw, rxq + G3C940_RAM_CONTROL, 5);
  wr32(hw, rxq + G3C940_Q_COMMAND, 0x155500);
  if (is_ge(hw)) {
    wr8(hw, preg(G3C940_TX_FIFO_COMMAND, n), 1);
    wr8(hw, preg(G3C940_RX_FIFO_COMMAND, n), 1);
  } else {
    wr8(hw, preg(G3C940_RX_QUEUE_FIFO, n), 1);
    wr8(hw, preg(G3C940_TX_QUEUE_FIFO, n), 1);
  }

  if (is_ge(hw)) {
    if (hw->phy_type == 1) {
      phy_wr(p, 0x10, 8);
    } else {
      wr32(hw, preg(G3C940_TX_ACTIVITY_INIT, n), 0);
      wr8(hw, preg(G3C940_TX_ACTIVITY_CONTROL, n), 2);
    }
    wr8(hw, preg(G3C940_LINK_INDICATOR, n), 1);
    wr32(hw, preg(G3C940_RX_ACTIVITY_INIT, n), 0);
    wr8(hw, preg(G3C940_RX_ACTIVITY_CONTROL, n), 2);
  } else {
    phy_wr(p, 0x18, 0);
    phy_wr(p, 0x19, 0xaa8);
  }

  // The transmissions still queued stay with the net-device core.
  for (g3c940_element* e = p->tx.oldest; e != p->tx.next_free; e = e->next)
    store_le32(e->desc + G3C940_DESC_CONTROL, 0);
  p->tx.oldest = p->tx.next_free;
  // Buffers first and rings second, as the elements hold the buffer pointers.
  g3c940_rx_clean(p);
  g3c940_free_rings(p);
}

// --- Transmit ---

static int g3c940_transmit(net_device* netdev, io_buffer* iobuf) {
  g3c940_port* p = port_of(netdev);
  g3c940_ring* ring = &p->tx;
  mb();
  // Counts free elements from ring positions. With next at 5 and oldest at 3 the difference is -2,
  // plus the ring size. One element always stays unused, because next_free equal to oldest has to
  // mean an empty ring, not a full one.
  int next = static_cast<int>(ring->next_free - ring->elements);
  int oldest = static_cast<int>(ring->oldest - ring->elements);
  int free = oldest - next;
  if (next >= oldest) free += G3C940_RING_SIZE;
  // On ZEBUSY the buffer has not been stored, so the ring holds no reference to it.
  if (free - 1 <= 0) return g3c940_err(ZEBUSY);

  g3c940_element* e = ring->next_free;
  e->iobuf = iobuf;
  store_le64(e->desc + G3C940_DESC_ADDR, buffer_bus(iobuf->data));
  // The address must reach memory before the control word, which passes the descriptor to the
  // chip.
  wmb();
  store_le32(e->desc + G3C940_DESC_CONTROL,
             G3C940_TX_CONTROL | static_cast<uint16_t>(io_buffer_length(iobuf)));
  wmb();
  // The start command follows a barrier so that the chip finds the finished descriptor when it
  // looks.
  wr8(p->hw, G3C940_TXQ[p->port] + G3C940_Q_COMMAND, G3C940_Q_START);
  ring->next_free = e->next;
  wmb();
  return 0;
}

// --- Poll ---

static void yu_poll_phy(g3c940_port* p) {
  // Register 0x13 says what changed and 0x11 what the state is now. Each branch below acts on one
  // kind of change and takes its values from the second.
  uint16_t s = phy_rd(p, 0x13);
  uint16_t st = phy_rd(p, 0x11);
  // The top two bits encode the speed: 0x4000 gives 100, 0x8000 gives 1000, and both other
  // combinations give 10.
  auto speed_of = [](uint16_t v) -> uint16_t {
    return (v & 0xc000) == 0x4000 ? 100 : (v & 0xc000) == 0x8000 ? 1000 : 10;
  };
  // Negotiation finished. A fault bit in register 5 or 10, or a state not marked as resolved, ends
  // the function before duplex, speed and flow are changed.
  if (s & 0x800) {
    if (phy_rd(p, 5) & 0x2000) return;
    if (phy_rd(p, 10) & 0x8000) return;
    if (!(st & 0x800)) return;
    p->duplex = (st & 0x2000) ? 1 : 0;
    p->speed = speed_of(st);
    switch (st & 0x0c) {
      case 0x8: p->flow_status = G3C940_FLOW_ONE_WAY_3; break;
      case 0xc: p->flow_status = G3C940_FLOW_BOTH; break;
      case 0x4: p->flow_status = G3C940_FLOW_ONE_WAY_2; break;
      default: p->flow_status = G3C940_FLOW_NONE; break;
    }
    // Pause is used only where the link can carry it: at 10 or 100 Mbit/s in half duplex it stays
    // off even if flow_status names a mode.
    bool pause = p->flow_status != G3C940_FLOW_NONE && (p->speed == 1000 || p->duplex == 1);
    wr8(p->hw, preg(G3C940_MAC_CONTROL, p->port), pause ? 8 : 4);
    g3c940_yu_link_up(p);
    return;
  }
  if (s & 0x4000) p->speed = speed_of(st);
  if (s & 0x2000) p->duplex = (st & 0x2000) ? 1 : 0;
  // Link change without a finished negotiation in the same event. Going down clears the bits that
  // g3c940_yu_link_up set, reports the loss, and sets up the PHY again so that the next link can
  // form.
  if (s & 0x400) {
    if (st & 0x400) {
      g3c940_yu_link_up(p);
    } else {
      g3c940_yu_write16(p->hw, p->port, 4, g3c940_yu_read16(p->hw, p->port, 4) & ~0x1800);
      if (p->flow_status == G3C940_FLOW_ONE_WAY_2) phy_wr(p, 4, phy_rd(p, 4) | 0x800);
      g3c940_link_down_report(p);
      g3c940_yu_phy_init(p->hw, p->port);
    }
  }
}

static void ge_poll_link(g3c940_port* p) {
  g3c940_hw* hw = p->hw;
  // Three reads in a row must all show the bit clear; one that is set ends the check with the link
  // state unchanged.
  for (unsigned int i = 0; i < 3; i++)
    if (g3c940_ge_read16(hw, p->port, 0x40) & 1) return;
  phy_rd(p, 1);
  uint16_t status = phy_rd(p, 1);
  if (!(status & 4)) {
    g3c940_ge_link_down(p);
  } else {
    if (p->autoneg) {
      if (!(status & 0x20)) return;
      uint16_t partner = phy_rd(p, 5);
      if (partner & 0x2000) return;
      // Exactly one of the two bits must be set for the duplex to be known; both or neither ends
      // the check with no change.
      uint16_t d = phy_rd(p, 0x10) & 0x60;
      if (d == 0x20)
        p->duplex = 1;
      else if (d == 0x40)
        p->duplex = 0;
      else
        return;
      // Combines the requested mode with the partner's pause bits. Request 4 gives both ways if
      // the partner has 0x80, and ONE_WAY_2 if it has only 0x100. Request 2 gives ONE_WAY_3 if the
      // partner has both bits. The rest get no pause.
      uint32_t r = p->flow_requested;
      uint16_t pause = partner & 0x180;
      if ((r == 3 || r == 4) && (partner & 0x80))
        p->flow_status = G3C940_FLOW_BOTH;
      else if (r == 4 && pause == 0x100)
        p->flow_status = G3C940_FLOW_ONE_WAY_2;
      else if (r == 2 && pause == 0x180)
        p->flow_status = G3C940_FLOW_ONE_WAY_3;
      else
        p->flow_status = G3C940_FLOW_NONE;
      p->speed = 1000;
    }
    if (!net_device_link_ok(p->netdev)) g3c940_ge_link_up(p);
  }
  g3c940_ge_write16(hw, p->port, 0x44, g3c940_ge_read16(hw, p->port, 0x44) & ~0x800);
  g3c940_ge_read16(hw, p->port, 0x48);
}

// The PHY interrupt is shared by the controller, so whichever port is polled first serves the PHYs
// of both. Ports without a net device are skipped.
static void g3c940_poll_phy(g3c940_port* polled) {
  g3c940_hw* hw = polled->hw;
  if (!(rd32(hw, G3C940_IRQ_SOURCE) & G3C940_ISR_PHY)) return;
  for (uint32_t n = 0; n < hw->ports; n++) {
    if (!hw->netdev[n]) continue;
    g3c940_port* p = port_of(hw->netdev[n]);
    if (!is_ge(hw)) {
      yu_poll_phy(p);
    } else if (hw->phy_type == 1) {
      uint16_t s = phy_rd(p, 0x1a);
      if (s & 0x200) {
        // Bit 14 of the control register is set and then cleared, with the other bits kept as
        // read.
        uint16_t c = phy_rd(p, 0);
        phy_wr(p, 0, c | 0x4000);
        phy_wr(p, 0, c & ~0x4000);
      }
      if (s & 0x402) g3c940_ge_ext_phy_check_link(hw, n);
    }
  }
  // Enables the PHY interrupt bit again in the shared mask once the PHYs have been read.
  hw->intr_mask |= 0x800000;
  write_irq_mask(hw);
  if (polled->link_poll) ge_poll_link(polled);
}

static bool rx_status_ok(g3c940_hw* hw, uint32_t status, size_t* len) {
  if (is_ge(hw)) {
    *len = status >> 18;
    // The frame length is in the upper bits, from bit 18 on GE and from bit 16 on the others: a
    // 64-byte frame reads 0x1000000 or 0x400000 there. GE frames are good if no error bit is set.
    return !(status & G3C940_GE_RX_ERRORS);
  }
  *len = status >> 16;
  // Here a good frame needs an exact pattern in the checked bits, which covers bits that must be
  // set as well as those that must be clear.
  return (status & G3C940_YU_RX_CHECK) == G3C940_YU_RX_GOOD;
}

static void g3c940_poll(net_device* netdev) {
  g3c940_port* p = port_of(netdev);
  g3c940_hw* hw = p->hw;
  // Link handling comes before the test for an open port, because this port's poll may be the one
  // that serves the other port's PHY.
  g3c940_poll_phy(p);
  if (!p->desc) return;

  uint32_t txq = G3C940_TXQ[p->port], rxq = G3C940_RXQ[p->port];
  // The interrupt is cleared before the ring is examined, so a completion arriving during the scan
  // raises it anew. The receive side below does the same.
  wr8(hw, txq + G3C940_Q_COMMAND, G3C940_Q_CLEAR_IRQ);
  g3c940_element* e = p->tx.oldest;
  // Stops at the first descriptor the chip still owns, so completions are reported in the order of
  // sending.
  while (e != p->tx.next_free && !(shared32(e->desc + G3C940_DESC_CONTROL) & G3C940_DESC_OWN)) {
    io_buffer* iobuf = e->iobuf;
    e->iobuf = nullptr;
    e = e->next;
    p->tx.oldest = e;  // before the completion, which may send again
    net_device_transmit_complete(netdev, iobuf);
  }

  mb();
  wr8(hw, rxq + G3C940_Q_COMMAND, G3C940_Q_CLEAR_IRQ);
  // At most one trip round the ring, which keeps a steady stream of frames from holding the poll
  // forever.
  for (unsigned int i = 0; i < G3C940_RING_SIZE; i++) {
    e = p->rx.oldest;
    mb();
    uint32_t control = load_le32(e->desc + G3C940_DESC_CONTROL);
    if (control & G3C940_DESC_OWN) break;
    if (e->iobuf) {
      io_buffer* iobuf = e->iobuf;
      // The ring gives up the buffer before passing it on; the empty pointer also tells
      // g3c940_rx_refill that this element needs a new one.
      e->iobuf = nullptr;
      size_t len = 0;
      bool ok = rx_status_ok(hw, load_le32(e->desc + G3C940_DESC_STATUS), &len);
      // The length comes from the chip: it must agree with the control word
      // and fit the buffer it was given.
      if (ok && len == (control & 0xffff) && len <= io_buffer_tailroom(iobuf)) {
        io_buffer_put(iobuf, len);
        net_device_receive(netdev, iobuf);
      } else {
        net_device_receive_error(netdev, iobuf, g3c940_err(ZEIO));
      }
      p->rx.oldest = e->next;
    }
    // An element without a buffer stays for the refill below.
  }
  g3c940_rx_refill(p);
  mb();
  // Restarts the receive queue, which may have stopped on reaching descriptors that had not been
  // refilled.
  wr8(hw, rxq + G3C940_Q_COMMAND, G3C940_Q_START);
}

static constinit const net_device_operations g3c940_operations = {
    g3c940_open, g3c940_close, g3c940_transmit, g3c940_poll, g3c940_irq};

// --- Probe and remove ---

static net_device* g3c940_port_alloc(g3c940_hw* hw, uint32_t port) {
  net_device* netdev = ethernet_device_alloc(sizeof(g3c940_port));
  if (!netdev) return nullptr;
  netdev->dev = &hw->pci->dev;
  netdev->rx_frames_held = G3C940_RING_SIZE;
  g3c940_port* p = port_of(netdev);
  memset(p, 0, sizeof(*p));
  p->hw = hw;
  p->netdev = netdev;
  p->port = port;
  p->flow_requested = G3C940_FLOW_BOTH;
  p->autoneg = 1;
  // Duplex and speed hold values that match no real setting until a link check fills them in.
  p->duplex = 0xff;
  p->speed = 0xffff;
  if (!hw->copper)
    p->advertising = 0x470;
  else if (is_ge(hw))
    p->advertising = 0xf0;
  else if (hw->chip_id == G3C940_CHIP_YU)
    p->advertising = 0xef;
  else
    p->advertising = 0xff;
  // Entered before registration, since the PHY routines look up the port here. If registering
  // fails, the probe has to clear the entry again.
  hw->netdev[port] = netdev;
  // The chip keeps one address every 8 bytes: port 1 has its first four bytes at offset 8 and the
  // last two at offset 12.
  store_le32(netdev->hw_addr, rd32(hw, G3C940_MAC_ADDR + 8 * port));
  store_le16(netdev->hw_addr + 4, rd16(hw, G3C940_MAC_ADDR + 4 + 8 * port));
  return netdev;
}

// Reads what the rest of the driver branches on. It must run after controller_reset and before
// controller_init, and an unknown chip or PHY type is refused before any port is created.
static int identify(g3c940_hw* hw) {
  hw->chip_id = rd8(hw, G3C940_CHIP_ID);
  hw->phy_type = rd8(hw, G3C940_PHY_TYPE) & 0xf;
  uint8_t media = rd8(hw, G3C940_MEDIA_TYPE);
  hw->copper = media == 'T' || media == '1';
  if (hw->chip_id == G3C940_CHIP_GE) {
    if (hw->phy_type > 1) return g3c940_err(ZEOPNOTSUPP);
    hw->phy_addr = hw->phy_type == 1 ? 0x100 : 0;
  } else if (hw->chip_id >= G3C940_CHIP_YU && hw->chip_id <= G3C940_CHIP_YU_B2) {
    hw->phy_addr = 0;
    // Media other than 'S' also counts as copper when two bits of the PHY type register are clear,
    // so the media letter alone does not decide.
    if (!(rd8(hw, G3C940_PHY_TYPE) & 0x0c) && media != 'S') hw->copper = 1;
  } else {
    return g3c940_err(ZEOPNOTSUPP);
  }
  uint8_t config = rd8(hw, G3C940_CONFIG);
  hw->ports = (config & G3C940_CONFIG_SINGLE) ? 1 : 2;
  // The revision is the upper half of the byte: 0x70 gives 7, the first that meets the revision
  // test in yu_open_mac.
  hw->chip_rev = config >> 4;
  uint32_t t = rd8(hw, G3C940_RAM_SIZE);
  if (is_ge(hw)) {
    // With code 3 the offset of 0x80000 leaves the upper half of 0x100000 bytes for the queues.
    hw->ram_size = t == 3 ? 0x100000 : t * 512;
    hw->ram_offset = t == 3 ? 0x80000 : 0;
  } else {
    // Counted in 4096-byte units, with 0 standing for a default of 0x20000; a code of 48 gives
    // 0x30000.
    hw->ram_size = t ? t * 4096 : 0x20000;
    hw->ram_offset = 0;
  }
  return 0;
}

static void controller_init(g3c940_hw* hw) {
  pci_device* pci = hw->pci;
  // GE controllers with PHY type 0 start without the PHY interrupt bit; the others have it from
  // the beginning.
  hw->intr_mask = (is_ge(hw) && hw->phy_type == 0) ? 0x80000000 : 0x80800000;
  if (is_ge(hw)) {
    wr32(hw, 0x170, 0x1954fc4);
    wr8(hw, 0x178, 2);
    wr16(hw, 0x1b8, 2);
    for (uint32_t r = 0x1b0; r <= 0x1b3; r++) wr8(hw, r, 0x48);
    for (uint32_t r = 0x1c0; r <= 0x1c3; r++) wr8(hw, r, 0);
    wr16(hw, 0x1f0, 2);
    static constexpr uint32_t watchdogs[] = {0x1d0, 0x1d8, 0x1d4, 0x1dc};
    for (uint32_t r : watchdogs) wr16(hw, r, 0xffff);
  } else {
    wr8(hw, G3C940_POWER_CONTROL, 0xa6);
    // If this hardware error is already pending, its interrupt source is left out of the mask, so
    // it does not fire as soon as the mask is written.
    if ((rd32(hw, G3C940_ISR) & 0x80000000) && (rd32(hw, G3C940_HW_ERROR) & 0x1000))
      hw->intr_mask &= ~0x80000000u;
    // Configuration space can be written through the chip only between these two commands. Bit 27
    // of the register at 0x40 is cleared and the others are kept.
    wr8(hw, G3C940_WRITE_ENABLE, 2);
    uint32_t v = 0;
    pci_read_config_dword(pci, 0x40, &v);
    pci_write_config_dword(pci, 0x40, v & ~(1u << 27));
    wr8(hw, G3C940_WRITE_ENABLE, 1);
    for (uint32_t n = 0; n < hw->ports; n++) {
      wr16(hw, preg(0x0f10, n), 1);
      wr16(hw, preg(0x0f10, n), 2);
    }
  }
  wr8(hw, 0x138, 2);
  wr8(hw, 0x138, 1);
  wr8(hw, 0x06, 2);
  for (uint32_t n = 0; n < hw->ports; n++) wr8(hw, preg(G3C940_TX_PACE_CONTROL, n), 2);
  wr16(hw, 0x1a0, 2);
  for (uint32_t r = 0x190; r <= 0x19b; r++) wr8(hw, r, 0x24);
  wr32(hw, 0x14, 0xc3f);
  wr32(hw, 0x14c, 0x82);
  // Multiplying before dividing keeps the precision: GE gets 5312 and the others 7812, each with
  // its half dropped.
  wr32(hw, 0x140, (is_ge(hw) ? 53125 : 78125) * 100 / 1000);
  wr32(hw, 0x148, 4);
  write_irq_mask(hw);
  for (uint32_t n = 0; n < hw->ports; n++) {
    if (is_ge(hw))
      g3c940_ge_reset(hw, n);
    else
      g3c940_yu_reset(hw, n);
  }
}

static void controller_reset(g3c940_hw* hw) {
  // The reset would lose these three control bits, so they are saved first and written back as the
  // last step.
  uint16_t saved = rd16(hw, G3C940_CONTROL) & 0x3800;
  wr8(hw, G3C940_CONTROL, 1);
  wr8(hw, G3C940_CONTROL, 2);
  wr8(hw, G3C940_WRITE_ENABLE, 2);
  wr8(hw, G3C940_WRITE_ENABLE + 1, 0);
  uint16_t status = 0;
  pci_read_config_word(hw->pci, PCI_STATUS, &status);
  // Error bits in the PCI status register are cleared by writing ones, so this wipes errors left
  // from before the reset.
  pci_write_config_word(hw->pci, PCI_STATUS, status | 0xf100);
  wr8(hw, G3C940_WRITE_ENABLE, 1);
  wr8(hw, G3C940_CONTROL, 8);
  wr16(hw, G3C940_CONTROL, saved);
}

// The controller must be reset, identified and initialised in that order before a port is
// registered, since registration makes the port available for opening. Port 0 is required; port 1
// is optional.
int g3c940_probe(pci_device* pci) {
  pci_enable_device(pci);
  auto* hw = static_cast<g3c940_hw*>(heap_zalloc(sizeof(g3c940_hw)));
  if (!hw) return g3c940_err(ZENOMEM);
  hw->pci = pci;
  uint64_t bar = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  hw->regs = bar ? pci_map_memory(pci, bar, G3C940_BAR_SIZE) : nullptr;
  if (!hw->regs) {
    heap_free(hw);
    return g3c940_err(ZENOMEM);
  }
  pci_set_drvdata(pci, hw);

  controller_reset(hw);
  int rc = identify(hw);
  if (rc == 0) {
    controller_init(hw);
    net_device* netdev = g3c940_port_alloc(hw, 0);
    if (!netdev) {
      rc = g3c940_err(ZENOMEM);
    } else {
      // The operations must be in place before registration, after which the core may call them.
      netdev->op = &g3c940_operations;
      rc = net_device_register(netdev);
      if (rc) {
        net_device_release(netdev);
        hw->netdev[0] = nullptr;
      }
    }
  }
  if (rc) {
    wr16(hw, 0x06, 1);
    heap_free(hw);
    pci_set_drvdata(pci, nullptr);
    return rc;
  }
  // A second port that cannot be had leaves the first one working.
  if (hw->ports == 2) {
    if (net_device* netdev = g3c940_port_alloc(hw, 1)) {
      netdev->op = &g3c940_operations;
      if (net_device_register(netdev) != 0) {
        net_device_release(netdev);
        // Cleared so that g3c940_poll_phy and g3c940_remove skip the port that never came up.
        hw->netdev[1] = nullptr;
      }
    }
  }
  return 0;
}

void g3c940_remove(pci_device* pci) {
  auto* hw = static_cast<g3c940_hw*>(pci_get_drvdata(pci));
  // Both ports leave the network core before the shared controller is shut down, and hw is freed
  // only after the last net device that points to it.
  if (hw->netdev[1]) net_device_unregister(hw->netdev[1]);
  net_device_unregister(hw->netdev[0]);
  hw->intr_mask = 0;
  wr32(hw, G3C940_IMR, 0);
  // Reading the mask back forces the write out to the chip before the teardown goes on.
  rd32(hw, G3C940_IMR);
  wr16(hw, 0x06, 1);
  wr8(hw, G3C940_CONTROL, 1);
  for (net_device*& netdev : hw->netdev) {
    if (netdev) net_device_release(netdev);
    netdev = nullptr;
  }
  heap_free(hw);
  pci_set_drvdata(pci, nullptr);
}

// The last row accepts every device of its vendor, so a match is no proof of a supported chip;
// identify still has to recognise it.
static const pci_device_id g3c940_ids[] = {
    {"3C940", 0x10b7, 0x1700, 0},   {"3C940B", 0x10b7, 0x80eb, 0}, {"GE", 0x1148, 0x4300, 0},
    {"YU", 0x1148, 0x4320, 0},      {"DGE510T", 0x1186, 0x4c00, 0}, {"DGE530T", 0x1186, 0x4b01, 0},
    {"id4320", 0x11ab, 0x4320, 0},  {"id5005", 0x11ab, 0x5005, 0}, {"Gigacard", 0x1371, 0x434e, 0},
    {"EG1064", 0x1737, 0x1064, 0},  {"id_any", 0x1737, PCI_ANY_ID, 0},
};

static constinit pci_driver g3c940_driver = {g3c940_ids, array_size(g3c940_ids), 0, 0,
                                             g3c940_probe, g3c940_remove};
PCI_DRIVER(g3c940_driver, ZT_PCI_3C940);

}  // namespace zuvo
