// 88E80xx-family gigabit driver.
#include "drivers/ethernet/g88e80xx.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pcicap.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

constexpr uint8_t PCI_CAP_ID_EXPRESS = 0x10;

// Folds the driver's module number into a base error code, so an error returned from here can be
// told from the same base code raised by another module.
int g88_err(uint32_t base) { return error(base, MC_DRIVER, G88E80XX_MODULE); }

// One entry per accepted chip id. The flags seed hw->flags, which later decides PHY and ring
// handling, and the clock converts microseconds into timer ticks in status_ring_setup.
struct chip_model {
  uint8_t flags;
  uint16_t clock_mhz;
};
constexpr uint8_t CHIP_FIRST = 0xb3, CHIP_LAST = 0xba;
// Indexed by chip id minus CHIP_FIRST, so the entries must stay in id order without gaps. Id 0xb5
// takes index 2, which gives flags 0xac and 125 MHz. controller_reset checks the id against
// CHIP_FIRST and CHIP_LAST before the first lookup.
constexpr chip_model chip_models[] = {
    {0x0c, 156}, {0x8c, 125}, {0xac, 125}, {0x04, 125},
    {0x00, 100}, {0xe8, 50},  {0xec, 125}, {0x84, 125},
};
enum : uint8_t { CHIP_B3 = 0xb3, CHIP_B4, CHIP_B5, CHIP_B6, CHIP_B7, CHIP_B8, CHIP_B9, CHIP_BA };

// Flow-control tables indexed by the mode (3 both ways, 0 none).
constexpr uint16_t copper_pause[4] = {0, 0x800, 0x400, 0xc00};
// The same modes in the fibre advertisement, where the pause bits sit at other positions than on
// copper.
constexpr uint16_t fibre_pause[4] = {0, 0x100, 0x80, 0x180};
// Pause bits for the MAC's GP control register, used when the link settings are forced. They work
// the opposite way round from the two tables above: mode 3 adds nothing and mode 0 adds both bits.
constexpr uint16_t gp_pause[4] = {0x2010, 0x0010, 0x2000, 0};

uint8_t rd8(g88e80xx_hw* hw, uint32_t reg) { return readb(io_at(hw->regs, reg)); }
uint16_t rd16(g88e80xx_hw* hw, uint32_t reg) { return readw(io_at(hw->regs, reg)); }
uint32_t rd32(g88e80xx_hw* hw, uint32_t reg) { return readl(io_at(hw->regs, reg)); }
void wr8(g88e80xx_hw* hw, uint32_t reg, uint8_t v) { writeb(v, io_at(hw->regs, reg)); }
void wr16(g88e80xx_hw* hw, uint32_t reg, uint16_t v) { writew(v, io_at(hw->regs, reg)); }
void wr32(g88e80xx_hw* hw, uint32_t reg, uint32_t v) { writel(v, io_at(hw->regs, reg)); }

// A per-port controller register.
uint32_t preg(uint32_t reg, unsigned int port) { return reg + G88_PORT_STRIDE * port; }

g88e80xx_port* port_of(net_device* netdev) { return static_cast<g88e80xx_port*>(netdev->priv); }
// Gives null for a port number past 1 and for a port that has no net device. The interrupt and
// status paths depend on this, because they take port numbers from controller data.
g88e80xx_port* port_of(g88e80xx_hw* hw, unsigned int port) {
  return port < 2 && hw->netdev[port] ? port_of(hw->netdev[port]) : nullptr;
}

bool is_b3_rev0(const g88e80xx_hw* hw) { return hw->chip_id == CHIP_B3 && hw->chip_rev == 0; }

// The port's PHY power bit in the power register, and the second one that
// chip 0xb3 from revision 2 also has.
uint32_t power_bit(unsigned int port) { return 0x04000000u << port; }
// For port 0 the pair is 0x04000000 and 0x10000000, for port 1 it is 0x08000000 and 0x20000000.
// Open clears the first bit and close sets it again.
uint32_t power_bit_second(unsigned int port) { return 0x10000000u << port; }

}  // namespace

// --- MAC and PHY access ---

uint16_t g88e80xx_mac_read16(g88e80xx_hw* hw, unsigned int port, uint32_t reg) {
  return rd16(hw, G88_MAC_BASE + G88_MAC_STRIDE * port + reg);
}

void g88e80xx_mac_write16(g88e80xx_hw* hw, unsigned int port, uint32_t reg, uint16_t v) {
  wr16(hw, G88_MAC_BASE + G88_MAC_STRIDE * port + reg, v);
}

// Three 16-bit writes of two address bytes each, the earlier byte low.
void g88e80xx_mac_set_address(g88e80xx_hw* hw, unsigned int port, uint32_t reg, const uint8_t* addr) {
  // The registers lie four bytes apart although each holds two. Address 00:11:22:33:44:55 goes out
  // as 0x1100 at reg, 0x3322 at reg + 4 and 0x5544 at reg + 8.
  for (unsigned int i = 0; i < 3; i++)
    g88e80xx_mac_write16(hw, port, reg + 4 * i, load_le16(addr + 2 * i));
}

int g88e80xx_phy_write(g88e80xx_hw* hw, unsigned int port, unsigned int reg, uint16_t value) {
  // The data register must be filled before the control register, since writing the control word
  // with the PHY register number is what starts the transfer. Register 0x12, for example, gives
  // control word 0x480.
  g88e80xx_mac_write16(hw, port, G88_GM_SMI_DATA, value);
  g88e80xx_mac_write16(hw, port, G88_GM_SMI_CTRL, static_cast<uint16_t>(reg << 6));
  for (unsigned int i = 0; i < G88_PHY_TRIES; i++) {
    uint16_t ctrl = g88e80xx_mac_read16(hw, port, G88_GM_SMI_CTRL);
    // All ones is what a read returns once the device no longer answers on the bus. It has to be
    // tested before the busy bit, which would look set in that value and use up the whole wait.
    if (ctrl == 0xffff) return g88_err(ZEIO);
    if (!(ctrl & G88_SMI_BUSY)) return 0;
    udelay(10);
  }
  return g88_err(ZETIMEDOUT);
}

// Never fails: a controller gone or a PHY that never answers reads as 0.
uint16_t g88e80xx_phy_read(g88e80xx_hw* hw, unsigned int port, unsigned int reg) {
  // A read starts with the control word alone, and the data register holds the result only after
  // the valid bit appears. Callers can't tell a failed read from a register that holds 0, so code
  // that must know compares against a nonzero value, as the id check in g88e80xx_open does.
  g88e80xx_mac_write16(hw, port, G88_GM_SMI_CTRL, static_cast<uint16_t>(reg << 6 | G88_SMI_READ));
  for (unsigned int i = 0; i < G88_PHY_TRIES; i++) {
    uint16_t ctrl = g88e80xx_mac_read16(hw, port, G88_GM_SMI_CTRL);
    if (ctrl == 0xffff) return 0;
    if (ctrl & G88_SMI_READ_VALID) return g88e80xx_mac_read16(hw, port, G88_GM_SMI_DATA);
    udelay(10);
  }
  return 0;
}

// Turns the PHY's specific status word into Mb/s. Fibre is fixed at 1000, gigabit chips use two
// bits, and the others use just bit 0x4000. Status 0x8000 therefore means 1000 on a gigabit chip
// but 10 on a slower one, and the unused pattern 0xc000 falls back to 10.
uint16_t g88e80xx_phy_speed(const g88e80xx_hw* hw, uint16_t status) {
  if (hw->flags & G88_F_FIBRE) return 1000;
  if (hw->flags & G88_F_GIGABIT) {
    switch (status & 0xc000) {
      case 0x4000: return 100;
      case 0x8000: return 1000;
      default: return 10;
    }
  }
  return (status & 0x4000) ? 100 : 10;
}

// Clears and sets bits in one PHY register of whichever page is selected at the time. Since a
// failed read comes back as 0, the write then carries nothing but the set bits. The result is the
// value that was meant to be written, not one read back.
static uint16_t phy_rmw(g88e80xx_hw* hw, unsigned int port, unsigned int reg, uint16_t clear, uint16_t set) {
  uint16_t v = static_cast<uint16_t>((g88e80xx_phy_read(hw, port, reg) & ~clear) | set);
  g88e80xx_phy_write(hw, port, reg, v);
  return v;
}

// Programs the PHY and the MAC's GP control from the port's stored settings: first the
// chip-specific control bits, then the advertisement or forced speed, then the LEDs, and last the
// interrupt mask. It runs on open and again after each link loss, so it must work on a PHY that is
// already configured. The port must have a net device, because p is used without a test.
int g88e80xx_phy_init(g88e80xx_hw* hw, unsigned int port) {
  g88e80xx_port* p = port_of(hw, port);
  bool fibre = hw->flags & G88_F_FIBRE;
  bool gigabit = hw->flags & G88_F_GIGABIT;
  bool newer = hw->flags & G88_F_NEWER_PHY;

  if (p->autoneg && !newer) {
    // The mask 0xf08f drops the bits being replaced before the new ones go in, so a second run
    // gives the same result as the first.
    uint16_t ext = static_cast<uint16_t>((g88e80xx_phy_read(hw, port, G88_PHY_EXT_CTRL) & 0xf08f) |
                                         (hw->chip_id == CHIP_B6 ? 0x570 : 0x170));
    g88e80xx_phy_write(hw, port, G88_PHY_EXT_CTRL, ext);
  }

  uint16_t c = g88e80xx_phy_read(hw, port, G88_PHY_SPEC_CTRL);
  if (fibre) {
    c &= static_cast<uint16_t>(~0x60);
  } else if (!gigabit) {
    c |= 0x30;
    if (hw->chip_id == CHIP_B8 && hw->chip_rev == 0) phy_rmw(hw, port, 0x1c, 0, 1);
  } else if (p->autoneg && newer) {
    c = static_cast<uint16_t>((c & 0x8cff) | 0x2860);
  } else {
    c = static_cast<uint16_t>((c & 0xfcff) | 0x60);
  }
  g88e80xx_phy_write(hw, port, G88_PHY_SPEC_CTRL, c);

  // These settings lie on other register pages. The page in use is saved first and put back at the
  // end, since the register writes that follow address the same numbers and would otherwise land
  // on the wrong page.
  if (hw->chip_id == CHIP_B3 && fibre) {
    uint16_t page = g88e80xx_phy_read(hw, port, G88_PHY_PAGE);
    g88e80xx_phy_write(hw, port, G88_PHY_PAGE, 2);
    phy_rmw(hw, port, G88_PHY_SPEC_CTRL, 0, 0x380);
    if (hw->media == 'P') {
      g88e80xx_phy_write(hw, port, G88_PHY_PAGE, 1);
      phy_rmw(hw, port, G88_PHY_SPEC_CTRL, 0, 0x200);
    }
    g88e80xx_phy_write(hw, port, G88_PHY_PAGE, page);
  }

  // Collects four register values before any of them is written. A copper port that advertises
  // every speed with flow mode 3 ends with ctl1000 = 0x300 and adv = 1 + 0x1e0 + 0xc00 = 0xde1.
  // With autonegotiation gp stays 0, so the MAC has no forced speed or duplex.
  uint16_t ctl1000 = 0, adv = 1, gp = 0, control;
  uint16_t a = p->advertising;
  if (p->autoneg) {
    if (!fibre) {
      if (a & G88_ADV_1000_FULL) ctl1000 |= 0x200;
      if (a & G88_ADV_1000_HALF) ctl1000 |= 0x100;
      if (a & G88_ADV_100_FULL) adv |= 0x100;
      if (a & G88_ADV_100_HALF) adv |= 0x80;
      if (a & G88_ADV_10_FULL) adv |= 0x40;
      if (a & G88_ADV_10_HALF) adv |= 0x20;
      adv |= copper_pause[p->flow_request & 3];
    } else {
      if (a & G88_ADV_1000_FULL) adv |= 0x20;
      if (a & G88_ADV_1000_HALF) adv |= 0x40;
      adv |= fibre_pause[p->flow_request & 3];
    }
    control = 0x9200;
  } else {
    // Forced settings have to be given to the MAC and the PHY alike. For 100 Mb/s full duplex with
    // flow mode 3, gp becomes 0xf | 0x20 = 0x2f and control becomes 0xa000 | 0x100 = 0xa100.
    if (p->speed == 100) {
      gp = 0xf;
      control = 0xa000;
    } else if (p->speed == 1000) {
      gp = 0x8f;
      control = 0x8040;
    } else {
      gp = 7;
      control = 0x8000;
    }
    if (p->duplex == 1) {
      gp |= 0x20;
      control |= 0x100;
    } else if (p->speed != 1000) {
      // Pause frames have no place on a half-duplex link below gigabit, so the request itself is
      // cleared before the pause bits are looked up. The cleared value stays in the port for later
      // runs.
      p->flow_request = 0;
    }
    gp |= gp_pause[p->flow_request & 3];
    wr8(hw, preg(G88_GMAC_CTRL, port), (p->flow_request & 2) ? 8 : 4);
    adv = 1;
    ctl1000 = 0x1000;
  }
  // The PHY control register comes after the advertisement registers, so that the PHY acts on the
  // new values when control takes effect. The gigabit control register is written just on chips
  // flagged as gigabit.
  g88e80xx_mac_write16(hw, port, G88_GM_GP_CTRL, gp);
  if (gigabit) g88e80xx_phy_write(hw, port, G88_PHY_1000T_CTRL, ctl1000);
  g88e80xx_phy_write(hw, port, G88_PHY_ADV, adv);
  g88e80xx_phy_write(hw, port, G88_PHY_CTRL, control);

  uint16_t led = 0, override = 0;
  // Writes two registers on page 3 and then selects the earlier page again. Without that last step
  // the later writes in this method would go to page 3.
  auto paged = [&](uint16_t reg_a, uint16_t val_a, uint16_t reg_b, uint16_t val_b) {
    uint16_t page = g88e80xx_phy_read(hw, port, G88_PHY_PAGE);
    g88e80xx_phy_write(hw, port, G88_PHY_PAGE, 3);
    g88e80xx_phy_write(hw, port, reg_a, val_a);
    g88e80xx_phy_write(hw, port, reg_b, val_b);
    g88e80xx_phy_write(hw, port, G88_PHY_PAGE, page);
  };
  // LED and chip-specific setup, with a case for each chip id that controller_reset accepts. The
  // values left in led and override are picked up by the branches that follow.
  switch (hw->chip_id) {
    case CHIP_B3:
      paged(0x10, 0x1777, 0x11, 0x44aa);
      led = 0x4000;
      break;
    case CHIP_B4: case CHIP_B5: case CHIP_B9:
      paged(0x10, 0x1877, 0x12, 0x4100);
      led = 0x4000;
      break;
    case CHIP_B7:
      phy_rmw(hw, port, G88_PHY_PAGE, 0x00f0, 0xb0);
      led = 0x4200;
      break;
    case CHIP_B8:
      phy_rmw(hw, port, G88_PHY_SPEC_CTRL, 0x4200, 0x1000);
      g88e80xx_phy_write(hw, port, G88_PHY_PAGE, 0xb54);
      led = 0x4000;
      break;
    case CHIP_B6: case CHIP_BA:
      led = 0x4101;
      override = 8;
      break;
  }

  // Chips 0xb4 and 0xba need extra register pairs on page 0xff, each written as 0x18 first and
  // 0x17 second. Page 0 is selected again afterwards because the interrupt mask below is written
  // without choosing a page.
  if (hw->chip_id == CHIP_B4 || hw->chip_id == CHIP_BA) {
    g88e80xx_phy_write(hw, port, G88_PHY_PAGE, 0xff);
    g88e80xx_phy_write(hw, port, 0x18, 0xaa99);
    g88e80xx_phy_write(hw, port, 0x17, 0x2011);
    if (hw->chip_id == CHIP_B4) {
      g88e80xx_phy_write(hw, port, 0x18, 0xa204);
      g88e80xx_phy_write(hw, port, 0x17, 0x2002);
    }
    g88e80xx_phy_write(hw, port, G88_PHY_PAGE, 0);
  } else if (hw->chip_id == CHIP_B8 && hw->chip_rev == 0) {
    g88e80xx_phy_write(hw, port, 0x1d, 0x11);
    g88e80xx_phy_write(hw, port, 0x1e, 0x3f60);
  } else if (hw->chip_id == CHIP_B3 || hw->chip_id == CHIP_B6 || hw->chip_id == CHIP_B7 ||
             hw->chip_id == CHIP_B8) {
    g88e80xx_phy_write(hw, port, 0x18, led);
    if (!p->autoneg || p->speed == 100)
      g88e80xx_phy_write(hw, port, 0x19, static_cast<uint16_t>(override | 0xc0));
    else if (override)
      g88e80xx_phy_write(hw, port, 0x19, override);
  }

  // While negotiation runs, just its completion interrupt is armed, and g88e80xx_link_up widens
  // the mask to the default set later. The return value is that of this last write alone; failures
  // of the earlier ones are not passed on.
  return g88e80xx_phy_write(hw, port, G88_PHY_INT_MASK,
                            p->autoneg ? G88_PHY_INT_AN_DONE : G88_PHY_INT_DEFAULT);
}

// Common end of both link-up paths in the PHY interrupt handler. It switches on the MAC's receiver
// and transmitter, arms the default PHY interrupts so that a later link loss is noticed, and then
// tells the network stack.
void g88e80xx_link_up(g88e80xx_port* p) {
  g88e80xx_hw* hw = p->hw;
  g88e80xx_mac_write16(hw, p->port, G88_GM_GP_CTRL,
                       g88e80xx_mac_read16(hw, p->port, G88_GM_GP_CTRL) | G88_GP_RX_TX_ENABLE);
  g88e80xx_phy_write(hw, p->port, G88_PHY_INT_MASK, G88_PHY_INT_DEFAULT);
  net_device_link_up(p->netdev);
  wr8(hw, preg(G88_LINK_LED, p->port), 0x16);
}

// Handles a PHY event in one of two ways. A finished negotiation sets speed, duplex and flow
// control together and brings the link up; otherwise each changed property is taken from the
// status word on its own. A port without a net device is ignored.
void g88e80xx_phy_interrupt(g88e80xx_hw* hw, unsigned int port) {
  g88e80xx_port* p = port_of(hw, port);
  if (!p) return;
  uint16_t s = g88e80xx_phy_read(hw, port, G88_PHY_INT_STAT);
  uint16_t st = g88e80xx_phy_read(hw, port, G88_PHY_SPEC_STAT);

  // The rest of the status bits are not looked at on this path. If the partner signals a fault or
  // the result isn't resolved yet, the handler leaves before touching speed, duplex or link state.
  if (p->autoneg && (s & 0x0800)) {
    uint16_t a = g88e80xx_phy_read(hw, port, G88_PHY_ADV);
    uint16_t l = g88e80xx_phy_read(hw, port, G88_PHY_LP);
    if ((l & 0x2000) || !(st & 0x0800)) return;  // remote fault, or not resolved
    p->speed = g88e80xx_phy_speed(hw, st);
    p->duplex = (st & 0x2000) ? 1 : 0;
    uint32_t mode;
    if (a & 0x400)
      mode = (l & 0x400) ? 3 : (a & 0x800) ? 2 : 0;
    else if ((a & 0x800) && (l & 0x400) && (l & 0x800))
      mode = 1;
    else
      mode = 0;
    // Half duplex below gigabit drops any negotiated pause mode, except on chips 0xb4 and 0xb5.
    if (!p->duplex && p->speed < 1000 && hw->chip_id != CHIP_B4 && hw->chip_id != CHIP_B5) mode = 0;
    p->flow_status = mode;
    wr8(hw, preg(G88_GMAC_CTRL, port), (mode == 1 || mode == 3) ? 8 : 4);
    g88e80xx_link_up(p);
    return;
  }
  if (s & 0x4000) p->speed = g88e80xx_phy_speed(hw, st);
  if (s & 0x2000) p->duplex = (st & 0x2000) ? 1 : 0;
  if (s & 0x0400) {
    if (st & 0x0400) {
      g88e80xx_link_up(p);
    } else {
      // On link loss the PHY interrupts are masked first and the MAC is stopped before the stack
      // is told. g88e80xx_phy_init then sets the PHY up afresh, and its last write arms the
      // interrupts again; without it the port would not notice the cable coming back.
      g88e80xx_phy_write(hw, port, G88_PHY_INT_MASK, 0);
      g88e80xx_mac_write16(hw, port, G88_GM_GP_CTRL,
                           g88e80xx_mac_read16(hw, port, G88_GM_GP_CTRL) & ~G88_GP_RX_TX_ENABLE);
      net_device_link_down(p->netdev);
      wr8(hw, preg(G88_LINK_LED, port), 1);
      g88e80xx_phy_init(hw, port);
    }
  }
}

void g88e80xx_mac_reset(g88e80xx_hw* hw, unsigned int port) {
  wr8(hw, preg(G88_GMAC_LINK, port), 0);
  // Clears the four registers from 0x34 to 0x40, which g88e80xx_open fills with 0xffff at its end.
  for (uint32_t reg = 0x34; reg <= 0x40; reg += 4) g88e80xx_mac_write16(hw, port, reg, 0);
  g88e80xx_mac_write16(hw, port, G88_GM_RX_CTRL,
                       g88e80xx_mac_read16(hw, port, G88_GM_RX_CTRL) | 0xc000);
}

void g88e80xx_mac_interrupt(g88e80xx_hw* hw, unsigned int port) {
  uint8_t s = rd8(hw, preg(G88_GMAC_IRQ_SRC, port));
  // The two MAC reads are made for their effect on the controller, and their values are dropped.
  // The two FIFO conditions are acknowledged by writing to the FIFO's own control register.
  if (s & 0x10) g88e80xx_mac_read16(hw, port, 0x48);
  if (s & 0x20) g88e80xx_mac_read16(hw, port, 0x44);
  if (s & 0x02) wr8(hw, preg(G88_RX_GMF_CTRL, port), 0x20);
  if (s & 0x08) wr8(hw, preg(G88_TX_GMF_CTRL, port), 0x40);
}

// Takes one port's six error bits in the low end of the word. The caller shifts port 1's bits down
// by 8 first, so the same tests serve both ports. Each condition is acknowledged at the unit that
// raised it.
void g88e80xx_port_error(g88e80xx_hw* hw, unsigned int port, uint32_t bits) {
  uint32_t ram = 0x1a0 + 0x40 * port;
  if (bits & 0x20) wr16(hw, ram, 0x200);
  if (bits & 0x10) wr16(hw, ram, 0x100);
  if (bits & 0x08) wr8(hw, preg(G88_TX_GMF_CTRL, port), 0x10);
  if (bits & 0x04) wr32(hw, G88_RXQ[port] + G88_Q_CSR, 0x800);
  if (bits & 0x01) wr32(hw, G88_TXQ[port] + G88_Q_CSR, 0x800);
}

// --- Packet RAM, prefetch units and the status ring ---

void g88e80xx_ram_set(g88e80xx_hw* hw, uint32_t queue, uint32_t start, uint32_t size) {
  // Sizes come in KB and the registers count units of 8 bytes, hence the factor 128. A start of 0
  // and size of 29 gives s = 0, n = 3712 and e = 3711. A following queue that starts at 29 begins
  // at 3712, so the two ranges touch without overlapping.
  uint32_t s = start * 128, e = s + size * 128 - 1, n = size * 128;
  wr8(hw, queue + G88_Q_RAM_CTRL, 2);
  wr32(hw, queue + G88_Q_RAM + 0x00, s);
  wr32(hw, queue + G88_Q_RAM + 0x04, e);
  wr32(hw, queue + G88_Q_RAM + 0x08, s);
  wr32(hw, queue + G88_Q_RAM + 0x0c, s);
  // True for queue offsets 0x000 and 0x080, the receive queues, which also get fill thresholds.
  // For n = 3712 these are 2784, 1856, 3456 and 928. A very small queue must still exceed 256
  // units, or n - 256 would wrap.
  if ((queue & 0xff7f) == 0) {
    wr32(hw, queue + G88_Q_RAM + 0x18, n - n / 4);
    wr32(hw, queue + G88_Q_RAM + 0x1c, n / 2);
    wr32(hw, queue + G88_Q_RAM + 0x10, n - 256);
    wr32(hw, queue + G88_Q_RAM + 0x14, n / 4);
  } else {
    wr8(hw, queue + G88_Q_RAM_CTRL, 0x20);
  }
  wr8(hw, queue + G88_Q_RAM_CTRL, 8);
  // Reading the register back pushes the writes out to the controller before the caller goes on.
  rd8(hw, queue + G88_Q_RAM_CTRL);
}

// Takes the queue's prefetch unit through its 1, 2 steps, gives it the ring address and then
// starts it with 8. The high address half is 0 because ring_alloc accepts just rings with a 32-bit
// bus address. The closing read pushes the writes out.
void g88e80xx_prefetch_init(g88e80xx_hw* hw, uint32_t queue, uint32_t address) {
  wr32(hw, queue + G88_Q_PREFETCH, 1);
  wr32(hw, queue + G88_Q_PREFETCH, 2);
  wr32(hw, queue + G88_Q_ADDR_HI, 0);
  wr32(hw, queue + G88_Q_ADDR_LO, address);
  wr16(hw, queue + G88_Q_LAST, G88_TX_RING - 1);
  wr32(hw, queue + G88_Q_PREFETCH, 8);
  rd32(hw, queue + G88_Q_PREFETCH);
}

// Clears the status ring shared by both ports and hands it to the controller. hw->status_bus and
// hw->chip_id must be set already. The memory is cleared before the unit starts, so no leftover
// owner bit can pass for a new element.
static void status_ring_setup(g88e80xx_hw* hw) {
  memset(hw->status_ring, 0, G88_STATUS_RING * G88_ELEMENT);
  hw->status_index = 0;
  wr32(hw, G88_STATUS_CTRL, 1);
  wr32(hw, G88_STATUS_CTRL, 2);
  wr32(hw, G88_STATUS_ADDR_LO, hw->status_bus);
  wr32(hw, G88_STATUS_ADDR_HI, 0);
  wr16(hw, G88_STATUS_LAST, G88_STATUS_RING - 1);
  wr16(hw, 0xe98, 10);
  wr8(hw, 0xeac, 0x10);
  wr8(hw, 0xead, (hw->chip_id == CHIP_B3 && hw->chip_rev == 0) ? 4 : 0x10);
  // Ticks per microsecond, so the three timers are set to 1000, 20 and 100 microseconds. On chip
  // 0xb3 at 156 MHz that makes 156000, 3120 and 15600.
  uint32_t clock = chip_models[hw->chip_id - CHIP_FIRST].clock_mhz;
  wr32(hw, 0xec0, clock * 1000);
  wr32(hw, 0xed0, clock * 20);
  wr32(hw, 0xeb0, clock * 100);
  wr32(hw, G88_STATUS_CTRL, 8);
  wr8(hw, G88_STATUS_TX_TIMER, 4);
  wr8(hw, 0xeb8, 4);
  wr8(hw, 0xed8, 4);
}

// --- Rings ---

static uint8_t* element(uint8_t* ring, unsigned int index) { return ring + G88_ELEMENT * index; }

// Fills one ring element. The opcode goes in last, behind a write barrier, so that the controller
// can't see a new opcode next to an old address or length.
static void put_element(uint8_t* le, uint32_t address, uint16_t len, uint8_t ctrl, uint8_t opcode) {
  store_le32(le + G88_LE_ADDR, address);
  store_le16(le + G88_LE_LEN, len);
  le[G88_LE_CTRL] = ctrl;
  wmb();
  le[G88_LE_OPCODE] = opcode;
}

// Puts a buffer address at the producer position and moves it on, but does not tell the
// controller. Callers write the put index once after a batch.
static void post_rx(g88e80xx_port* p, uint32_t address) {
  put_element(element(p->rx_ring, p->rx_prod), address, p->rx_data_size, 0, G88_OP_PACKET);
  p->rx_prod = static_cast<uint16_t>((p->rx_prod + 1) % G88_RX_RING);
}

// Allocates a receive buffer the controller can address, or returns null. G88_F_RAM must be
// settled before the first call, as it decides where the data starts; rings_start sets it before
// filling the ring.
static io_buffer* g88e80xx_rx_alloc(g88e80xx_port* p) {
  io_buffer* iobuf = io_buffer_alloc(G88_RX_BUF);
  if (!iobuf) return nullptr;
  // Without packet RAM the frame lands straight in memory: start it two
  // bytes in so that what follows the Ethernet header is aligned.
  if (!(p->hw->flags & G88_F_RAM)) io_buffer_reserve(iobuf, 2);
  if (!bus_address(iobuf->data)) {
    io_buffer_free(iobuf);
    return nullptr;
  }
  return iobuf;
}

void g88e80xx_tx_complete(g88e80xx_port* p, unsigned int done) {
  if (!p->tx_ring) return;
  // The index comes from the controller: one outside the frames in flight
  // would complete slots never filled, so it is ignored.
  unsigned int in_flight = (p->tx_prod - p->tx_cons + G88_TX_RING) % G88_TX_RING;
  // Both distances are taken modulo the ring size, so they hold across the wrap. With tx_cons 5
  // and tx_prod 8 three slots are in flight: done = 8 advances 3 and is accepted, while done = 9
  // advances 4 and is refused.
  unsigned int advance = (done - p->tx_cons + G88_TX_RING) % G88_TX_RING;
  if (done >= G88_TX_RING || advance > in_flight) return;
  for (unsigned int i = p->tx_cons; i != done; i = (i + 1) % G88_TX_RING) {
    // Slots without a buffer, such as the address element in slot 0 after open, are passed over.
    // Clearing the pointer after completion keeps a buffer from being completed twice.
    g88e80xx_buffer* b = &p->tx_table[i];
    if ((element(p->tx_ring, i)[G88_LE_CTRL] & G88_CTRL_EOP) && b->iobuf)
      net_device_transmit_complete(p->netdev, b->iobuf);
    b->iobuf = nullptr;
  }
  p->tx_cons = static_cast<uint16_t>(done);
  wmb();
}

// Clears the receive ring and frees the buffers of all slots. It must come before
// g88e80xx_free_rings, which gives up the table that it walks, and the receive queue must no
// longer be writing to the buffers.
static void g88e80xx_rx_clean(g88e80xx_port* p) {
  if (p->rx_ring) memset(p->rx_ring, 0, G88_RX_RING * G88_ELEMENT);
  if (!p->rx_table) return;
  for (unsigned int i = 0; i < G88_RX_SLOTS; i++) {
    io_buffer_free(p->rx_table[i].iobuf);
    p->rx_table[i] = {};
  }
}

// Frees memory only; buffers still listed in the tables are not touched. The nulled ring pointers
// also mark the port as closed, which g88e80xx_close, g88e80xx_tx_complete and the status poll
// test for.
static void g88e80xx_free_rings(g88e80xx_port* p) {
  if (p->tx_ring) heap_free_block(p->tx_ring, G88_TX_RING * G88_ELEMENT);
  if (p->rx_ring) heap_free_block(p->rx_ring, G88_RX_RING * G88_ELEMENT);
  heap_free(p->tx_table);
  heap_free(p->rx_table);
  p->tx_ring = p->rx_ring = nullptr;
  p->tx_table = p->rx_table = nullptr;
}

// Returns a cleared ring and stores its bus address in *bus. A result of null covers both a failed
// allocation and memory the controller can't reach.
static uint8_t* ring_alloc(size_t len, uint32_t* bus) {
  auto* ring = static_cast<uint8_t*>(heap_alloc_block(len, G88_RING_ALIGN, 0));
  if (!ring) return nullptr;
  memset(ring, 0, len);
  *bus = bus_address(ring);
  if (!*bus) {  // the controller takes 32-bit addresses only
    heap_free_block(ring, len);
    return nullptr;
  }
  return ring;
}

static int rings_alloc(g88e80xx_port* p) {
  // All four allocations are tried before a single check. If one failed, g88e80xx_free_rings gives
  // back the others.
  p->tx_ring = ring_alloc(G88_TX_RING * G88_ELEMENT, &p->tx_ring_bus);
  p->tx_table = static_cast<g88e80xx_buffer*>(heap_zalloc(G88_TX_RING * sizeof(g88e80xx_buffer)));
  p->rx_ring = ring_alloc(G88_RX_RING * G88_ELEMENT, &p->rx_ring_bus);
  p->rx_table = static_cast<g88e80xx_buffer*>(heap_zalloc(G88_RX_SLOTS * sizeof(g88e80xx_buffer)));
  if (!p->tx_ring || !p->tx_table || !p->rx_ring || !p->rx_table) {
    g88e80xx_free_rings(p);
    return g88_err(ZENOMEM);
  }
  // Slot 0 starts with an address element of value 0, so the first packet goes into slot 1. The
  // controller learns of both through the put index written by the first transmit. The element is
  // not written again when the ring wraps.
  put_element(element(p->tx_ring, 0), 0, 0, 0, G88_OP_ADDR64);
  p->tx_cons = 0;
  p->tx_prod = 1;
  return 0;
}

// Packet RAM, both queues and the receive buffers, after the MAC is set up.
static int rings_start(g88e80xx_port* p) {
  g88e80xx_hw* hw = p->hw;
  unsigned int port = p->port;
  uint32_t rxq = G88_RXQ[port], txq = G88_TXQ[port];

  // The size register counts in 4 KB steps. A value of 12 gives t = 48, so receive gets 2 * 32 / 3
  // + 8 = 29 KB and transmit the remaining 19. Up to 15 KB the RAM is split in half. A value of 0
  // means no packet RAM, and the flag stays unset.
  uint32_t t = rd8(hw, G88_RAM_SIZE) * 4u;
  if (t) {
    hw->flags |= G88_F_RAM;
    uint32_t r = t <= 15 ? t / 2 : 2 * (t - 16) / 3 + 8;
    g88e80xx_ram_set(hw, rxq, 0, r);
    g88e80xx_ram_set(hw, txq, r, t - r);
    wr8(hw, port ? 0xb28 : 0xa28, 1);
  }

  wr32(hw, txq + G88_Q_CSR, 0x16);
  wr32(hw, txq + G88_Q_CSR, 0xd28);
  wr32(hw, txq + G88_Q_CSR, 0x80);
  wr32(hw, txq + 0x440, 0x600);
  if (hw->chip_id == CHIP_B5 && hw->chip_rev == 2) wr32(hw, txq + 0x438, 0x80000000);
  if (hw->chip_id == CHIP_B4 && hw->chip_rev == 1) wr16(hw, txq + 0x442, 0x1a0);
  g88e80xx_prefetch_init(hw, txq, p->tx_ring_bus);

  p->rx_next = p->rx_prod = 0;
  wr32(hw, rxq + G88_Q_CSR, 0x16);
  wr32(hw, rxq + G88_Q_CSR, 0xd28);
  wr32(hw, rxq + G88_Q_CSR, 0x80);
  wr32(hw, rxq + 0x440, 0x600);
  // On PCI Express the value written just above is replaced by a smaller one.
  if (pci_find_capability(hw->pci, PCI_CAP_ID_EXPRESS)) wr32(hw, rxq + 0x440, 0x80);
  if (hw->chip_id == CHIP_B4 && (hw->chip_rev == 2 || hw->chip_rev == 3))
    wr32(hw, rxq + 0x438, 0x1000000);
  g88e80xx_prefetch_init(hw, rxq, p->rx_ring_bus);

  // The checksum element uses up ring entry 0, which puts the buffer of slot i at ring entry i +
  // 1. Ring entries and slots are therefore counted separately, by rx_prod and rx_next.
  if (!(hw->flags & G88_F_NO_RX_CSUM)) {
    put_element(element(p->rx_ring, p->rx_prod), G88_RX_CSUM_START, 0, 0, G88_OP_RX_CSUM);
    p->rx_prod = static_cast<uint16_t>((p->rx_prod + 1) % G88_RX_RING);
    wr32(hw, rxq + G88_Q_CSR, 0x1000);
  }

  p->rx_data_size = G88_RX_DATA;
  for (unsigned int i = 0; i < G88_RX_SLOTS; i++) {
    io_buffer* iobuf = g88e80xx_rx_alloc(p);
    if (!iobuf) {
      // On failure the buffers made so far and all rings are released here, so g88e80xx_open can
      // return the error without freeing anything.
      g88e80xx_rx_clean(p);
      g88e80xx_free_rings(p);
      return g88_err(ZENOMEM);
    }
    p->rx_table[i] = {iobuf, bus_address(iobuf->data)};
    post_rx(p, p->rx_table[i].address);
  }

  wr16(hw, preg(0x0c54, port), 0x17a);
  wr32(hw, preg(G88_RX_GMF_CTRL, port), 0x8000000);
  wmb();
  // The put index goes out once, after all slots are posted and behind a barrier, so the
  // controller doesn't fetch entries that are not yet in memory.
  wr16(hw, rxq + G88_Q_PUT, p->rx_prod);
  return 0;
}

// One received-frame status element.
static void rx_frame(g88e80xx_port* p, uint16_t len, uint32_t status) {
  g88e80xx_hw* hw = p->hw;
  uint32_t status_len = (status >> G88_RXS_LEN_SHIFT) & G88_RXS_LEN_MASK;
  unsigned int slot = p->rx_next;
  // The slot moves on for bad frames as well, because the controller used up a buffer for them
  // too. Frames arrive in the order the buffers were posted, and that keeps rx_next in step with
  // the controller.
  p->rx_next = static_cast<uint16_t>((p->rx_next + 1) % G88_RX_SLOTS);
  g88e80xx_buffer* b = &p->rx_table[slot];

  // A length past the buffer the controller was given is never trusted.
  bool fits = len <= p->rx_data_size && b->iobuf && len <= io_buffer_tailroom(b->iobuf);
  // The length in the status word must agree with the one in the element and fit the buffer. Chip
  // 0xb8 revision 0 is judged by length alone; other chips must also show no error bit and have
  // the OK bit set.
  bool good = status_len == len && fits &&
              ((hw->chip_id == CHIP_B8 && hw->chip_rev == 0) ||
               ((status & G88_RXS_ERRORS) == 0 && (status & G88_RXS_OK)));
  if (!good) {
    int rc = 0;
    if (status & G88_RXS_ERRORS)
      rc = (status & G88_RXS_FIFO_OVERRUN) ? g88_err(ZEBUSY) : g88_err(ZEIO);
    else if ((status & G88_RXS_OK) || !fits)
      rc = g88_err(ZEINVAL);
    if (rc) net_device_receive_error(p->netdev, nullptr, rc);
  }
  io_buffer* old = nullptr;
  if (good) {
    // The replacement is allocated before the full buffer is given away. If that fails, the slot
    // keeps its buffer and the frame is dropped, so the ring does not run short of buffers when
    // memory does.
    if (io_buffer* fresh = g88e80xx_rx_alloc(p)) {
      old = b->iobuf;
      *b = {fresh, bus_address(fresh->data)};
      io_buffer_put(old, len);
    }
  }
  // Exactly one buffer goes back for each frame taken, either the fresh one or the same one again.
  // This keeps the number of posted buffers constant and the posting order equal to the slot
  // order.
  post_rx(p, b->address);
  if (old)
    net_device_receive(p->netdev, old);
  else
    net_device_receive_error(p->netdev, nullptr, g88_err(ZENOMEM));
}

// Status elements of both ports; false when there was nothing new.
static bool status_ring_poll(g88e80xx_hw* hw) {
  uint16_t put = rd16(hw, G88_STATUS_PUT);
  if (put == hw->status_index) {
    // With nothing new in the ring, a transmit timer found running is stopped and started again.
    if (rd8(hw, G88_STATUS_TX_TIMER) == 4) {
      wr8(hw, G88_STATUS_TX_TIMER, 2);
      wr8(hw, G88_STATUS_TX_TIMER, 4);
    }
    rd32(hw, G88_ISR_CLEAR);
    return false;
  }
  bool received[2] = {false, false};
  bool any = false;
  rmb();
  while (hw->status_index != put) {
    uint8_t* le = element(hw->status_ring, hw->status_index);
    uint8_t opcode = le[G88_LE_OPCODE];
    // The put index alone isn't enough: an element counts only when its owner bit is set. If the
    // first one lacks it, the function returns false and g88e80xx_poll ends its loop instead of
    // spinning.
    if (!(opcode & G88_OP_OWN)) break;
    rmb();
    unsigned int port = le[G88_LE_CTRL] & G88_CTRL_PORT;
    uint16_t len = load_le16(le + G88_LE_LEN);
    uint32_t status = load_le32(le + G88_LE_ADDR);
    hw->status_index = (hw->status_index + 1) % G88_STATUS_RING;
    // Clearing the opcode marks the element as used, so that it can't be taken for a new one when
    // the ring comes round again.
    le[G88_LE_OPCODE] = 0;
    any = true;
    switch (opcode & ~G88_OP_OWN) {
      case G88_OP_STATUS_RX: {
        // Only a port that is open has buffers posted.
        g88e80xx_port* p = port_of(hw, port);
        if (!p || !p->rx_ring) break;
        received[port] = true;
        rx_frame(p, len, status);
        break;
      }
      case G88_OP_STATUS_TX:
        // One element reports the transmit progress of both ports. Port 0's index is in the low
        // bits of the status word. Port 1's is split, with its low 8 bits at the top of the status
        // word and its high 4 bits in the length field: status 0x2c000000 with length 1 gives
        // 0x12c, or 300.
        if (g88e80xx_port* p = port_of(hw, 0)) g88e80xx_tx_complete(p, status & G88_TXS_PORT0_MASK);
        if (hw->ports > 1)
          if (g88e80xx_port* p = port_of(hw, 1))
            g88e80xx_tx_complete(p, ((len << 8) & 0xf00) | (status >> 24));
        break;
    }
  }
  // Reached only after elements may have been consumed; the empty case above returns before it.
  wr32(hw, G88_STATUS_CTRL, 0x10);
  // Each port that received something gets one put-index write for the whole batch, which hands
  // back all its reposted buffers at once. received[port] is set only after the port's device and
  // ring were checked, so port_of can't be null here.
  for (unsigned int port = 0; port < 2; port++) {
    if (!received[port]) continue;
    wmb();
    wr16(hw, G88_RXQ[port] + G88_Q_PUT, port_of(hw, port)->rx_prod);
  }
  return any;
}

// --- Net device operations ---

static int g88e80xx_open(net_device* netdev) {
  g88e80xx_port* p = port_of(netdev);
  g88e80xx_hw* hw = p->hw;
  unsigned int port = p->port;

  // The link is reported down until the PHY interrupt handler finds it up. The rings come next,
  // since a failure there needs no hardware to be undone.
  net_device_link_down(netdev);
  int rc = rings_alloc(p);
  if (rc) return rc;

  wr8(hw, preg(G88_GPHY_CTRL, port), 1);
  wr8(hw, preg(G88_GPHY_CTRL, port), 2);
  wr8(hw, preg(G88_GMAC_CTRL, port), 2);

  if (is_b3_rev0(hw) && port == 1) {
    // The second port's PHY may need several resets to come up; bounded.
    wr8(hw, G88_GMAC_CTRL, 2);
    unsigned int tries = 0;
    for (;; tries++) {
      if (tries == G88_PHY_RESET_TRIES) {
        g88e80xx_free_rings(p);
        return g88_err(ZETIMEDOUT);
      }
      // Writing 1 and then 2 resets the port's MAC and releases it. The PHY counts as up when
      // registers 2 and 3 show the expected id and register 0x12 reads 0. A failed read gives 0,
      // which does not match the id and so leads to another try.
      wr8(hw, preg(G88_GMAC_CTRL, 1), 1);
      wr8(hw, preg(G88_GMAC_CTRL, 1), 2);
      if (g88e80xx_phy_read(hw, 1, 2) == 0x141 && g88e80xx_phy_read(hw, 1, 3) == 0xc91 &&
          g88e80xx_phy_read(hw, 1, 0x12) == 0)
        break;
    }
  }

  rd16(hw, preg(G88_GMAC_IRQ_SRC, port));
  wr8(hw, preg(G88_GMAC_LINK, port), 8);

  // The power register is changed with the config mode at 2, and the mode goes back to 1 right
  // after. g88e80xx_close uses the same bracket.
  wr8(hw, G88_PCI_CFG_MODE, 2);
  uint32_t power = rd32(hw, G88_PHY_POWER) & ~power_bit(port);
  if (hw->chip_id == CHIP_B3 && hw->chip_rev > 1) power |= power_bit_second(port);
  wr32(hw, G88_PHY_POWER, power);
  wr8(hw, G88_PCI_CFG_MODE, 1);

  if (hw->chip_id == CHIP_B7)
    g88e80xx_phy_write(hw, port, G88_PHY_CTRL, 0x1000);
  else if (hw->flags & G88_F_PM)
    wr8(hw, preg(G88_GPHY_CTRL, port), 2);

  g88e80xx_phy_init(hw, port);

  uint16_t phy_addr = g88e80xx_mac_read16(hw, port, G88_GM_PHY_ADDR);
  // Bit 0x20 is set just while the 88 registers from 0x100 to 0x25c are read. The values are
  // dropped; the reads are made for their effect. The old register value is restored afterwards.
  g88e80xx_mac_write16(hw, port, G88_GM_PHY_ADDR, phy_addr | 0x20);
  for (uint32_t reg = 0x100; reg <= 0x25c; reg += 4) g88e80xx_mac_read16(hw, port, reg);
  g88e80xx_mac_write16(hw, port, G88_GM_PHY_ADDR, phy_addr);

  g88e80xx_mac_write16(hw, port, 0x08, 0x1000);
  g88e80xx_mac_write16(hw, port, G88_GM_RX_CTRL, 0xe000);
  g88e80xx_mac_write16(hw, port, 0x10, 0xffff);
  g88e80xx_mac_write16(hw, port, 0x14, 0xd7c4);
  g88e80xx_mac_write16(hw, port, 0x18, 0x221e);
  // The device address goes into both address registers, so changing it on a running port would
  // mean writing both again.
  g88e80xx_mac_set_address(hw, port, G88_GM_ADDR2, netdev->ll_addr);
  g88e80xx_mac_set_address(hw, port, G88_GM_ADDR1, netdev->ll_addr);
  for (uint32_t reg = 0x50; reg <= 0x58; reg += 4) g88e80xx_mac_write16(hw, port, reg, 0);

  wr8(hw, preg(G88_RX_GMF_CTRL, port), 2);
  wr32(hw, preg(G88_RX_GMF_CTRL, port),
       (hw->chip_id == CHIP_B5 || hw->chip_id == CHIP_B8) ? 0x80088 : 0x88);
  wr16(hw, preg(0x0c4c, port), hw->chip_id == CHIP_B3 ? 0 : 0x187b);
  wr16(hw, preg(0x0c50, port), (hw->chip_id == CHIP_B8 && hw->chip_rev == 0) ? 0x178 : 0xb);
  wr8(hw, preg(G88_TX_GMF_CTRL, port), 2);
  wr16(hw, preg(G88_TX_GMF_CTRL, port), 8);

  if (!(hw->flags & G88_F_RAM)) {
    wr8(hw, preg(0x0c5a, port), 0x60);
    wr8(hw, preg(0x0c58, port), 0x80);
    bool wide = (hw->chip_id == CHIP_B5 && hw->chip_rev != 1) || hw->chip_id == CHIP_B8 ||
                hw->chip_id == CHIP_B9;
    wr32(hw, preg(G88_TX_GMF_CTRL, port), wide ? 0x40400000 : 0x40000000);
  }
  if (hw->chip_id == CHIP_B8 && hw->chip_rev == 0)
    wr16(hw, preg(0x0d40, port), rd16(hw, preg(0x0d40, port)) & ~3);

  // Comes after the MAC and FIFO setup and before the port's interrupts are enabled, so no event
  // can arrive for rings that don't exist yet.
  rc = rings_start(p);
  if (rc) return rc;

  // G88_ISR serves as the interrupt enable mask. Both ports share it, so it is read and changed
  // rather than overwritten, which would switch off the other port.
  wr32(hw, G88_ISR, rd32(hw, G88_ISR) | G88_PORT_IRQ[port]);
  uint16_t r = g88e80xx_mac_read16(hw, port, G88_GM_RX_CTRL);
  for (uint32_t reg = 0x34; reg <= 0x40; reg += 4) g88e80xx_mac_write16(hw, port, reg, 0xffff);
  g88e80xx_mac_write16(hw, port, G88_GM_RX_CTRL, r | 0x8000);
  return 0;
}

static void g88e80xx_close(net_device* netdev) {
  g88e80xx_port* p = port_of(netdev);
  g88e80xx_hw* hw = p->hw;
  unsigned int port = p->port;
  uint32_t rxq = G88_RXQ[port], txq = G88_TXQ[port];
  // A port that was not opened, or whose open failed, has no rings and nothing to stop.
  if (!p->tx_ring) return;

  // The order matters from here on: interrupts off, transmit side stopped, receive side stopped,
  // units reset, and only then the memory freed. Freeing earlier would let the controller write
  // into memory that is already in use elsewhere.
  wr32(hw, G88_ISR, rd32(hw, G88_ISR) & ~G88_PORT_IRQ[port]);
  g88e80xx_mac_reset(hw, port);

  wr32(hw, txq + G88_Q_CSR, 0x200);
  rd32(hw, txq + G88_Q_CSR);
  wr8(hw, txq + G88_Q_RAM_CTRL, 5);
  g88e80xx_mac_write16(hw, port, G88_GM_GP_CTRL,
                       g88e80xx_mac_read16(hw, port, G88_GM_GP_CTRL) & ~G88_GP_RX_TX_ENABLE);

  wr8(hw, preg(G88_GPHY_CTRL, port), 1);
  // On a two-port 0xb3 revision 0 the first port's MAC is not put into reset here. The second
  // port's open works on that same MAC as well as its own, so the two are not independent on this
  // chip.
  if (!(is_b3_rev0(hw) && port == 0 && hw->ports > 1)) wr8(hw, preg(G88_GMAC_CTRL, port), 1);

  wr8(hw, preg(0x0210, port), 0x54);
  wr32(hw, preg(0x0200, port), 0);
  wr32(hw, preg(0x0208, port), 0);
  wr32(hw, txq + G88_Q_CSR, 0x11);
  wr32(hw, txq + G88_Q_PREFETCH, 1);
  wr8(hw, txq + G88_Q_RAM_CTRL, 1);

  wr8(hw, rxq + G88_Q_RAM_CTRL, 4);
  // Waits for two queue registers to agree, which shows that the receive side has come to rest.
  // The wait is bounded, and closing goes on even if they don't.
  for (unsigned int i = 0; i < G88_RX_DRAIN_TRIES; i++)
    if (rd8(hw, rxq + 0x846) == rd8(hw, rxq + 0x84a)) break;
  wr32(hw, rxq + G88_Q_CSR, 0x11);
  wr32(hw, rxq + G88_Q_PREFETCH, 1);
  mb();

  wr8(hw, preg(G88_RX_GMF_CTRL, port), 1);
  wr8(hw, preg(G88_TX_GMF_CTRL, port), 1);
  wr8(hw, preg(G88_GPHY_CTRL, port), 2);
  wr8(hw, preg(G88_GMAC_CTRL, port), 2);

  if (hw->flags & G88_F_NEWER_PHY) {
    g88e80xx_phy_write(hw, port, G88_PHY_PAGE, 2);
    phy_rmw(hw, port, G88_PHY_SPEC_CTRL, 8, 0);
    g88e80xx_phy_write(hw, port, G88_PHY_PAGE, 0);
  }
  g88e80xx_mac_write16(hw, port, G88_GM_GP_CTRL, 0x4f);
  if (hw->chip_id != CHIP_B6) {
    if (hw->chip_id == CHIP_B4) {
      // The extra bit sits on page 2, so page 0 has to be selected again before the PHY control
      // write that follows.
      g88e80xx_phy_write(hw, port, G88_PHY_PAGE, 2);
      phy_rmw(hw, port, G88_PHY_SPEC_CTRL, 0, 4);
      g88e80xx_phy_write(hw, port, G88_PHY_PAGE, 0);
    }
    g88e80xx_phy_write(hw, port, G88_PHY_CTRL, 0x800);
  }

  wr8(hw, G88_PCI_CFG_MODE, 2);
  // Sets the power bit that g88e80xx_open cleared.
  wr32(hw, G88_PHY_POWER, rd32(hw, G88_PHY_POWER) | power_bit(port));
  wr8(hw, G88_PCI_CFG_MODE, 1);
  wr16(hw, G88_CSR_HI, 1);

  // Frames the controller never reported sent are left on the transmit
  // queue, where closing the net device cancels them.
  for (g88e80xx_buffer* b = p->tx_table; b != p->tx_table + G88_TX_RING; b++) b->iobuf = nullptr;
  // The buffers go before the rings, because freeing the rings also drops the table that lists
  // them.
  g88e80xx_rx_clean(p);
  g88e80xx_free_rings(p);
}

static int g88e80xx_transmit(net_device* netdev, io_buffer* iobuf) {
  g88e80xx_port* p = port_of(netdev);
  g88e80xx_hw* hw = p->hw;
  // One slot is left empty on purpose. If all were filled, tx_prod would equal tx_cons, which is
  // how an empty ring looks.
  if ((p->tx_prod - p->tx_cons + G88_TX_RING) % G88_TX_RING == G88_TX_RING - 1)
    return g88_err(ZEBUSY);
  uint32_t address = bus_address(iobuf->data);
  size_t len = io_buffer_length(iobuf);
  // A buffer without a usable bus address, or one longer than the 16-bit length field can hold, is
  // refused before any ring state has changed.
  if (!address || len > 0xffff) return g88_err(ZEINVAL);
  // The table entry and the element come first and the put index last, because the controller may
  // send the frame and report it as soon as the index is written. The buffer stays with the ring
  // until g88e80xx_tx_complete.
  p->tx_table[p->tx_prod] = {iobuf, address};
  put_element(element(p->tx_ring, p->tx_prod), address, static_cast<uint16_t>(len), G88_CTRL_EOP,
              G88_OP_PACKET);
  p->tx_prod = static_cast<uint16_t>((p->tx_prod + 1) % G88_TX_RING);
  wmb();
  wr16(hw, G88_TXQ[p->port] + G88_Q_PUT, p->tx_prod);
  return 0;
}

// Handles the events that don't come through the status ring. In the source word, port 1's bits
// are those of port 0 shifted up by 8, for example 0x10 and 0x1000 for the PHYs, and bit 31 leads
// to the separate hardware error register.
static void events_poll(g88e80xx_hw* hw) {
  uint32_t s = rd32(hw, G88_ISR_SOURCE);
  if (s & 0x80000d0d) {
    if (s & 0x80000000) {
      // Masked with the bits enabled in controller_reset, so that a condition left disabled there
      // isn't acted on. The low six bits belong to port 0 and bits 8 to 13 to port 1.
      uint32_t e = rd32(hw, G88_HW_ERROR) & rd32(hw, G88_HW_ERROR_MASK);
      if (e & 0x20000000) wr8(hw, 0xe18, 1);
      if (e & 0x0c000000) {
        wr8(hw, G88_PCI_CFG_MODE, 2);
        wr16(hw, 0x1c06, rd16(hw, 0x1c06) | 0xf100);
        wr8(hw, G88_PCI_CFG_MODE, 1);
      }
      if (e & 0x02000000) {
        wr8(hw, G88_PCI_CFG_MODE, 2);
        rd32(hw, 0x1d04);
        wr32(hw, 0x1d04, 0xffffffff);
        rd32(hw, 0x1d04);
        wr8(hw, G88_PCI_CFG_MODE, 1);
      }
      if (e & 0x3f) g88e80xx_port_error(hw, 0, e);
      if ((e >> 8) & 0x3f) g88e80xx_port_error(hw, 1, e >> 8);
    }
    if (s & 0x08) g88e80xx_mac_interrupt(hw, 0);
    if (s & 0x800) g88e80xx_mac_interrupt(hw, 1);
    static constexpr struct { uint32_t bit, queue; } checks[] = {
        {0x04, 0x000}, {0x400, 0x080}, {0x01, 0x280}, {0x100, 0x380}};
    // Pairs each error bit with its queue's offset. The register at 0x460 is read and its value
    // dropped, then the condition is acknowledged at the queue.
    for (auto& c : checks) {
      if (!(s & c.bit)) continue;
      rd16(hw, c.queue + 0x460);
      wr32(hw, c.queue + G88_Q_CSR, 0x400);
    }
  }
  if (s & 0x10) g88e80xx_phy_interrupt(hw, 0);
  if (s & 0x1000) g88e80xx_phy_interrupt(hw, 1);
}

static void g88e80xx_poll(net_device* netdev) {
  g88e80xx_hw* hw = port_of(netdev)->hw;
  // Polling either port serves the whole controller, as events and the status ring are shared.
  // Frames and completions of the other port are handled here too.
  events_poll(hw);
  // Another pass only while the ring gave something: a put index the
  // controller never fills is not waited on.
  while (status_ring_poll(hw)) {
  }
}

static void g88e80xx_irq(net_device* netdev, int enable) {
  g88e80xx_port* p = port_of(netdev);
  // Changes this port's bits only. The other port and the controller-wide bits set in
  // g88e80xx_probe keep their state.
  uint32_t mask = rd32(p->hw, G88_ISR);
  wr32(p->hw, G88_ISR, enable ? mask | G88_PORT_IRQ[p->port] : mask & ~G88_PORT_IRQ[p->port]);
}

static constinit const net_device_operations g88e80xx_operations = {
    g88e80xx_open, g88e80xx_close, g88e80xx_transmit, g88e80xx_poll, g88e80xx_irq};
static constinit const net_device_operations null_operations = {};

// --- Probe and remove ---

static net_device* g88e80xx_port_alloc(g88e80xx_hw* hw, unsigned int port) {
  net_device* netdev = ethernet_device_alloc(sizeof(g88e80xx_port));
  if (!netdev) return nullptr;
  netdev->dev = &hw->pci->dev;
  netdev->rx_frames_held = G88_RX_SLOTS;
  // The private area is cleared before the fields are set, so the ring pointers start out null,
  // which means closed.
  g88e80xx_port* p = port_of(netdev);
  memset(p, 0, sizeof(*p));
  p->hw = hw;
  p->netdev = netdev;
  p->port = port;
  // Speed and duplex start as undetermined and are filled in by the PHY interrupt handler. The
  // advertising mask depends on hw->flags, so controller_reset must have run.
  p->speed = 0xffff;
  p->autoneg = 1;
  p->duplex = 0xff;
  p->flow_request = 3;
  p->advertising = (hw->flags & G88_F_FIBRE) ? 0x470 : (hw->flags & G88_F_GIGABIT) ? 0xff : 0xcf;
  // The hardware address is read from the controller as four bytes and then two, with eight bytes
  // set aside for each port.
  store_le32(netdev->hw_addr, rd32(hw, G88_MAC_ADDR + 8 * port));
  store_le16(netdev->hw_addr + 4, rd16(hw, G88_MAC_ADDR + 4 + 8 * port));
  return netdev;
}

static void port_drop(net_device* netdev) {
  // Once the operations table is swapped for an empty one, the device no longer leads into this
  // driver, whose controller state is freed soon after.
  netdev->op = &null_operations;
  net_device_release(netdev);
}

// The controller reset, before any port exists; 0 or the probe's error.
static int controller_reset(g88e80xx_hw* hw) {
  wr32(hw, 0x1c80, 0);
  wr8(hw, G88_CSR, 2);
  hw->chip_id = rd8(hw, G88_CHIP_ID);
  hw->chip_rev = rd8(hw, G88_CHIP_REV) >> 4;
  // Must stay ahead of the table lookup below, which would read outside chip_models for an id out
  // of range. Revision 0 of chip 0xb6 is refused as well.
  if (hw->chip_id < CHIP_FIRST || hw->chip_id > CHIP_LAST ||
      (hw->chip_id == CHIP_B6 && hw->chip_rev == 0))
    return g88_err(ZEOPNOTSUPP);
  hw->flags = chip_models[hw->chip_id - CHIP_FIRST].flags;
  hw->media = rd8(hw, G88_CHIP_MEDIA);
  if (hw->media == 'L' || hw->media == 'P' || hw->media == 'S') hw->flags |= G88_F_FIBRE;
  // Two ports are assumed only if both low bits of the port register are set and bit 0x80 of the
  // config register is clear. The config register has to be read here, before it is overwritten
  // further down.
  hw->ports = ((rd8(hw, G88_PORT_CFG) & 3) == 3 && !(rd8(hw, G88_CONFIG) & 0x80)) ? 2 : 1;

  if (hw->chip_id == CHIP_B5)
    wr16(hw, 0xe68, rd16(hw, 0xe68) & 0xfcfc);
  else
    wr8(hw, 0xe68, 8);

  wr16(hw, G88_CSR, 0x1000);
  wr8(hw, G88_CSR, 1);
  wr8(hw, G88_CSR, 2);
  wr8(hw, G88_PCI_CFG_MODE, 2);
  wr16(hw, 0x1c06, rd16(hw, 0x1c06) | 0xf100);
  wr8(hw, G88_CSR, 8);

  // The extra error bit 0x02000000 is enabled only on PCI Express, and only if it reads clear
  // after the writes to 0x1d04. If it stayed set, events_poll would find it again on each pass.
  uint32_t error_mask = 0x2c003f3f;
  if (pci_find_capability(hw->pci, PCI_CAP_ID_EXPRESS)) {
    wr32(hw, 0x1d04, 0xffffffff);
    if (!(rd32(hw, G88_HW_ERROR) & 0x02000000)) error_mask = 0x2e003f3f;
  }

  wr8(hw, G88_POWER_CTRL, 0xa6);
  wr32(hw, 0x120, 1);
  // Chip 0xb3 from revision 2 takes the opposite value from the others. g88e80xx_remove writes the
  // reverse of this choice.
  wr8(hw, G88_CONFIG, (hw->chip_id == CHIP_B3 && hw->chip_rev > 1) ? 0x77 : 0);

  if (hw->flags & G88_F_PM) {
    wr32(hw, 0x1c80, 0);
    wr32(hw, 0x1c84, rd32(hw, 0x1c84) & 0xf000);
    wr32(hw, 0x1c88, rd32(hw, 0x1c88) & 0x18000000);
    wr32(hw, 0x1c94, 0);
    wr32(hw, 0x15c, rd32(hw, 0x15c) | 0x2000);
  }

  wr8(hw, G88_PCI_CFG_MODE, 1);
  for (unsigned int port = 0; port < hw->ports; port++) {
    wr8(hw, preg(0x0f10, port), 1);
    wr8(hw, preg(0x0f10, port), 2);
    if (hw->chip_id == CHIP_B5 || hw->chip_id == CHIP_B9) wr16(hw, preg(G88_GMAC_CTRL, port), 0x2a00);
  }

  wr32(hw, 0x168, 1);
  wr8(hw, 0x138, 2);
  wr8(hw, 0x138, 1);
  wr8(hw, G88_CSR_HI, 2);
  wr32(hw, 0xe08, 1);
  wr8(hw, 0xe18, 2);
  wr8(hw, 0xe18, 1);
  for (unsigned int port = 0; port < hw->ports; port++) {
    wr8(hw, preg(0x0210, port), 2);
    wr8(hw, 0x1a0 + 0x40 * port, 2);
    for (uint32_t reg = 0x190; reg <= 0x19b; reg++) wr8(hw, reg + 0x40 * port, 0x24);
  }
  wr32(hw, G88_HW_ERROR_MASK, error_mask);

  for (unsigned int port = 0; port < hw->ports; port++) g88e80xx_mac_reset(hw, port);
  // Comes last because it gives the controller the ring address and starts the status unit, which
  // needs the chip id and a finished reset.
  status_ring_setup(hw);
  return 0;
}

static void controller_free(pci_device* pci, g88e80xx_hw* hw) {
  if (hw->status_ring) heap_free_block(hw->status_ring, G88_STATUS_RING * G88_ELEMENT);
  heap_free(hw);
  pci_set_drvdata(pci, nullptr);
}

int g88e80xx_probe(pci_device* pci) {
  pci_enable_device(pci);
  auto* hw = static_cast<g88e80xx_hw*>(heap_zalloc(sizeof(g88e80xx_hw)));
  if (!hw) return g88_err(ZENOMEM);
  hw->pci = pci;
  pci_set_drvdata(pci, hw);
  uint64_t bar = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  hw->regs = bar ? pci_map_memory(pci, bar, G88_WINDOW) : nullptr;
  size_t status_len = G88_STATUS_RING * G88_ELEMENT;
  if (hw->regs) {
    // The status ring is allocated before the controller is reset, since controller_reset ends by
    // handing it over. If the register mapping fails, the ring pointer stays null and the same
    // error path below serves both cases.
    hw->status_ring = static_cast<uint8_t*>(heap_alloc_block(status_len, G88_RING_ALIGN, 0));
    if (hw->status_ring && !bus_address(hw->status_ring)) {
      heap_free_block(hw->status_ring, status_len);
      hw->status_ring = nullptr;
    }
  }
  if (!hw->status_ring) {
    controller_free(pci, hw);
    return g88_err(ZENOMEM);
  }
  memset(hw->status_ring, 0, status_len);
  hw->status_bus = bus_address(hw->status_ring);

  int rc = controller_reset(hw);
  if (rc == 0) {
    hw->netdev[0] = g88e80xx_port_alloc(hw, 0);
    if (!hw->netdev[0]) rc = g88_err(ZENOMEM);
  }
  if (rc == 0) {
    hw->netdev[0]->op = &g88e80xx_operations;
    rc = net_device_register(hw->netdev[0]);
    if (rc) {
      port_drop(hw->netdev[0]);
      hw->netdev[0] = nullptr;
    }
  }
  if (rc) {
    // The controller goes back into reset before its status ring is freed, as it may already hold
    // the ring's address.
    wr8(hw, G88_CSR, 1);
    controller_free(pci, hw);
    return rc;
  }
  // Enables the controller-wide sources. The bits of each port are added later by its open and irq
  // operations.
  wr32(hw, G88_ISR, 0xc0000000);

  if (hw->ports > 1) {
    // The second port is extra: the controller keeps working without it.
    hw->netdev[1] = g88e80xx_port_alloc(hw, 1);
    if (hw->netdev[1]) {
      hw->netdev[1]->op = &g88e80xx_operations;
      if (net_device_register(hw->netdev[1]) != 0) {
        port_drop(hw->netdev[1]);
        hw->netdev[1] = nullptr;
      }
    }
  }
  return 0;
}

void g88e80xx_remove(pci_device* pci) {
  auto* hw = static_cast<g88e80xx_hw*>(pci_get_drvdata(pci));
  // Both devices are unregistered while the controller still works, so that closing an open port
  // can reach its registers.
  for (int port = 1; port >= 0; port--)
    if (hw->netdev[port]) net_device_unregister(hw->netdev[port]);
  wr32(hw, G88_ISR, 0);
  wr8(hw, G88_CONFIG, (hw->chip_id == CHIP_B3 && hw->chip_rev > 1) ? 0 : 0x77);
  if (rd32(hw, G88_CSR) & 0x10000) wr8(hw, G88_POWER_CTRL, 0xa9);
  wr16(hw, G88_CSR_HI, 1);
  wr8(hw, G88_CSR, 1);
  // The read makes sure the reset has arrived at the controller before the memory it was using is
  // freed.
  rd8(hw, G88_CSR);
  for (net_device*& netdev : hw->netdev) {
    if (netdev) port_drop(netdev);
    netdev = nullptr;
  }
  controller_free(pci, hw);
}

// A match here only leads to g88e80xx_probe. Whether the device is driven depends on the chip id
// register that controller_reset reads, so a new entry also needs its chip id to be covered by
// chip_models.
static const pci_device_id g88e80xx_ids[] = {
    {"sk9sxx", 0x1148, 0x9000, 0},    {"sk9exx", 0x1148, 0x9e00, 0},
    {"dge560t", 0x1186, 0x4b00, 0},   {"dge550sx", 0x1186, 0x4001, 0},
    {"dge560sx", 0x1186, 0x4b02, 0},  {"dge550t", 0x1186, 0x4b03, 0},
    {"m88e8021", 0x11ab, 0x4340, 0},  {"m88e8022", 0x11ab, 0x4341, 0},
    {"m88e8061", 0x11ab, 0x4342, 0},  {"m88e8062", 0x11ab, 0x4343, 0},
    {"m88e8021b", 0x11ab, 0x4344, 0}, {"m88e8022b", 0x11ab, 0x4345, 0},
    {"m88e8061b", 0x11ab, 0x4346, 0}, {"m88e8062b", 0x11ab, 0x4347, 0},
    {"m88e8035", 0x11ab, 0x4350, 0},  {"m88e8036", 0x11ab, 0x4351, 0},
    {"m88e8038", 0x11ab, 0x4352, 0},  {"m88e8039", 0x11ab, 0x4353, 0},
    {"m88e8040", 0x11ab, 0x4354, 0},  {"m88e8040t", 0x11ab, 0x4355, 0},
    {"m88ec033", 0x11ab, 0x4356, 0},  {"m88e8042", 0x11ab, 0x4357, 0},
    {"m88e8048", 0x11ab, 0x435a, 0},  {"m88e8052", 0x11ab, 0x4360, 0},
    {"m88e8050", 0x11ab, 0x4361, 0},  {"m88e8053", 0x11ab, 0x4362, 0},
    {"m88e8055", 0x11ab, 0x4363, 0},  {"m88e8056", 0x11ab, 0x4364, 0},
    {"m88e8070", 0x11ab, 0x4365, 0},  {"m88ec036", 0x11ab, 0x4366, 0},
    {"m88ec032", 0x11ab, 0x4367, 0},  {"m88ec034", 0x11ab, 0x4368, 0},
    {"m88ec042", 0x11ab, 0x4369, 0},  {"m88e8058", 0x11ab, 0x436a, 0},
    {"m88e8071", 0x11ab, 0x436b, 0},  {"m88e8072", 0x11ab, 0x436c, 0},
    {"m88e8055b", 0x11ab, 0x436d, 0}, {"m88e8075", 0x11ab, 0x4370, 0},
    {"m88e8057", 0x11ab, 0x4380, 0},
};

static constinit pci_driver g88e80xx_driver = {g88e80xx_ids, array_size(g88e80xx_ids), 0, 0,
                                               g88e80xx_probe, g88e80xx_remove};
PCI_DRIVER(g88e80xx_driver, ZT_PCI_88E80XX);

}  // namespace zuvo
