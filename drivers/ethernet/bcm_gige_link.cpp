// Broadcom gigabit link set-up for copper PHYs, TBI fibre ports (hardware or
// software 1000BASE-X autonegotiation) and SerDes ports behind MII
// registers: flow-control resolution, MAC mode, LEDs, transmit timing and
// the link state of the net device.
#include "core/byteorder.h"
#include "core/timer.h"
#include "drivers/ethernet/bcm_gige.h"

namespace zuvo {

namespace {
enum : uint32_t {
  MII_BMCR = 0, MII_BMSR = 1, MII_ADVERTISE = 4, MII_LPA = 5, PHY_EXT_CTRL = 0x10,
  PHY_AUX_STAT = 0x19, PHY_ISTAT = 0x1a, PHY_IMASK = 0x1b,
};
constexpr uint32_t BMSR_LINK = 0x4;
constexpr uint32_t MAC_PORT_MASK = 0xc, MAC_PORT_MII = 0x4, MAC_PORT_GMII = 0x8, MAC_PORT_TBI = 0xc;
constexpr uint32_t MAC_HALF_DUPLEX = 0x2, MAC_LOOPBACK = 0x10, MAC_LINK_POLARITY = 0x400;
constexpr uint32_t MAC_SEND_CONFIGS = 0x20000;
// Bit 31 turns hardware autonegotiation on: the parallel-detection path in fiber_hw_autoneg writes
// the same value without it, 0x01388400.
constexpr uint32_t SERDES_AN_BASE = 0x81388400;
// At 1 us or more per step this bounds the software negotiation at roughly 195 ms plus the time
// for register access.
constexpr unsigned int ARBITRATION_STEPS = 194999;
constexpr uint64_t ARBITRATION_WAIT = 10000;  // steps between phases

void wr(bcm_gige_nic* n, uint32_t reg, uint32_t v) { bcm_gige_write_reg(n, reg, v); }
uint32_t rd(bcm_gige_nic* n, uint32_t reg) { return bcm_gige_read_reg(n, reg); }
void wrb(bcm_gige_nic* n, uint32_t reg, uint32_t v) { bcm_gige_write_reg_wait(n, reg, v, 0); }

// 1000BASE-X pause bits advertised for a flow-control setting.
uint32_t serdes_pause_bits(uint8_t flow) {
  // Bit 0x80 is symmetric pause and 0x100 asymmetric. Receive-only is offered as both, since
  // 1000BASE-X has no code for it alone; bcm_gige_resolve_pause then settles the direction from
  // the partner's bits.
  switch (flow & 3) {
    case 3: return 0x80;
    case BCM_FLOW_TX: return 0x100;
    case BCM_FLOW_RX: return 0x180;
    default: return 0;
  }
}

bool serdes(const bcm_gige_nic* n) {
  return n->phy_flags & (BCM_PHY_TBI_SERDES | BCM_PHY_MII_SERDES);
}

// Sends the cached mac_mode, so callers change that field first. The wait lets the MAC settle
// before the next access.
void write_mac_mode(bcm_gige_nic* n) {
  wrb(n, BCM_MAC_MODE, n->mac_mode);
  udelay(40);
}

// Events are disabled before the latched status bits are cleared by writing ones to them.
void clear_mac_events(bcm_gige_nic* n) {
  wr(n, BCM_MAC_EVENT, 0);
  wrb(n, BCM_MAC_STATUS, 0x401018);
  udelay(40);
}
}  // namespace

// Picks the flow control in use and programs both MAC directions. Without pause autonegotiation
// the configured setting is taken and both arguments are ignored. SerDes ports use bits 0x80 and
// 0x100, copper ports 0x400 and 0x800. For example, SerDes local 0x180 against remote 0x100 gives
// 2, while remote 0x80 gives 3.
void bcm_gige_resolve_pause(bcm_gige_nic* n, uint32_t local, uint32_t remote) {
  uint8_t flow = 0;
  if (!bcm_has(n, BCM_PAUSE_AUTONEG)) {
    flow = n->link.flow_control;
  } else if (serdes(n)) {
    bool lp = local & 0x80, la = local & 0x100, rp = remote & 0x80, ra = remote & 0x100;
    if (lp && la)
      flow = rp ? 3 : ra ? 2 : 0;
    else if (lp)
      flow = rp ? 3 : 0;
    else
      flow = (la && rp && ra) ? 1 : 0;
  } else {
    uint32_t both = local & remote;
    if (both & 0x400)
      flow = 3;
    else if (both & 0x800)
      flow = (local & 0x400) ? 2 : (remote & 0x400) ? 1 : 0;
  }
  n->link.active_flow_control = flow;
  uint32_t rx = (flow & BCM_FLOW_RX) ? (n->rx_mode | 0x4) : (n->rx_mode & ~0x4u);
  if (rx != n->rx_mode) {
    n->rx_mode = rx;
    wrb(n, BCM_RX_MODE, rx);
  }
  uint32_t tx = (flow & BCM_FLOW_TX) ? (n->tx_mode | 0x10) : (n->tx_mode & ~0x10u);
  if (tx != n->tx_mode) {
    n->tx_mode = tx;
    wrb(n, BCM_TX_MODE, tx);
  }
}

// Returns true only when the state changed. Going down also drops the parallel-detect flag on MII
// SerDes ports, so the next mii_serdes_setup checks the advertisement again instead of trusting
// the old result.
bool bcm_gige_report_link(bcm_gige_nic* n, bool up) {
  if (up == net_device_link_ok(n->netdev)) return false;
  if (up) {
    net_device_link_up(n->netdev);
  } else {
    net_device_link_down(n->netdev);
    if (n->phy_flags & BCM_PHY_MII_SERDES) n->phy_flags &= ~BCM_PHY_PARALLEL_DETECT;
  }
  return true;
}

// Software 1000BASE-X autonegotiation (the clause 37 arbitration).
namespace {
enum { AN_OK = 0, AN_DONE = 1, AN_TIMER = 2, AN_FAILED = -1 };

// State carried from one arbitration_step to the next. Times count steps, not microseconds. Flag
// 0x1 is what sends state 1 on to state 2, so it has to be set from the start.
struct arbitration {
  int state = 0;
  uint32_t flags = 0x1;
  uint64_t link_time = 0, cur_time = 0;
  uint32_t match_cfg = 0;
  uint32_t match_count = 0;
  bool ability_match = false, idle_match = false, ack_match = false;
  uint32_t txconfig = 0, rxconfig = 0;

  void clear_matches() {
    match_cfg = 0;
    match_count = 0;
    ability_match = idle_match = ack_match = false;
  }
};

void send_configs(bcm_gige_nic* n, bool on) {
  if (on)
    n->mac_mode |= MAC_SEND_CONFIGS;
  else
    n->mac_mode &= ~MAC_SEND_CONFIGS;
  write_mac_mode(n);
}

// Advances the negotiation by one step: samples the received config word, updates the match flags,
// then acts on the current state. AN_OK and AN_TIMER both mean call again; AN_DONE and AN_FAILED
// end the loop in software_autoneg.
int arbitration_step(bcm_gige_nic* n, arbitration& an) {
  if (an.state == 0) {
    an.rxconfig = 0;
    an.link_time = an.cur_time = 0;
    an.clear_matches();
  }
  an.cur_time++;
  uint32_t r = 0;
  if (rd(n, BCM_MAC_STATUS) & 0x4) {
    r = rd(n, BCM_MAC_RX_AUTONEG);
    // A nonzero word must be read three times in a row to count: the first read stores it, the
    // second makes the count 1 and the third makes it 2. A different word starts the count over.
    if (r != an.match_cfg) {
      an.match_cfg = r;
      an.match_count = 0;
      an.ability_match = false;
    } else if (++an.match_count > 1) {
      an.ability_match = true;
    }
    an.ack_match = r & 0x40;
    an.idle_match = false;
  } else {
    an.idle_match = true;
    an.match_cfg = 0;
    an.match_count = 0;
    an.ability_match = an.ack_match = false;
  }
  an.rxconfig = r;
  // link_time is set on entry to a waiting state, so this turns true on the first step more than
  // 10000 steps later.
  bool waited = an.cur_time - an.link_time > ARBITRATION_WAIT;

  switch (an.state) {
    case 0:
    case 1:
      an.flags &= ~0xcu;
      if (an.flags & 0x1) {
        an.link_time = an.cur_time = 0;
        an.clear_matches();
        an.state = 2;
      } else {
        an.state = 4;
      }
      return AN_OK;
    // Sends all-zero config words, which tell the partner that negotiation is starting over. State
    // 3 keeps this up for the full wait.
    case 2:
      an.link_time = an.cur_time;
      an.flags &= ~0x10u;
      an.txconfig = 0;
      wr(n, BCM_MAC_TX_AUTONEG, 0);
      send_configs(n, true);
      an.state = 3;
      return AN_TIMER;
    case 3:
      if (!waited) return AN_TIMER;
      an.state = 5;
      return AN_OK;
    case 4:
      return AN_DONE;
    case 5: {
      // Config words here have their bytes swapped against the register layout: full duplex 0x20
      // becomes 0x2000, pause 0x80 becomes 0x8000 and 0x100 becomes 0x1. With flow control 3 the
      // word sent is 0xa000.
      uint32_t pause = serdes_pause_bits(n->link.flow_control);
      an.flags &= ~0x20u;
      an.txconfig = 0x2000 | ((pause & 0x80) ? 0x8000 : 0) | ((pause & 0x100) ? 0x1 : 0);
      wr(n, BCM_MAC_TX_AUTONEG, an.txconfig);
      send_configs(n, true);
      an.state = 6;
      return AN_OK;
    }
    case 6:
      if (an.ability_match && an.rxconfig) an.state = 7;
      return AN_OK;
    case 7:
      // Adds the acknowledge bit now that the partner's word is stable, then falls through to look
      // for the partner's own acknowledge in the same step.
      an.txconfig |= 0x40;
      wr(n, BCM_MAC_TX_AUTONEG, an.txconfig);
      send_configs(n, true);
      an.state = 8;
      [[fallthrough]];
    case 8:
      if (an.ack_match)
        an.state = ((an.rxconfig ^ an.match_cfg) & ~0x40u) == 0 ? 9 : 1;
      else if (an.ability_match && !an.rxconfig)
        an.state = 1;
      return AN_OK;
    case 9: {
      if (an.rxconfig & 0x1f06) return AN_FAILED;
      an.flags &= ~0x7fc0u;
      static constexpr uint32_t map[][2] = {{0x2000, 0x40}, {0x4000, 0x80}, {0x8000, 0x100},
                                            {0x1, 0x200},   {0x10, 0x400},  {0x20, 0x800},
                                            {0x80, 0x1000}};
      // Translates the partner's word into flags, which fiber_sw_autoneg reads for the pause
      // result. A received 0xa040 sets 0x40 for full duplex and 0x100 for symmetric pause.
      for (const auto& m : map)
        if (an.rxconfig & m[0]) an.flags |= m[1];
      an.link_time = an.cur_time;
      an.flags ^= 0x20;
      if (an.rxconfig & 0x8) an.flags |= 0x2000;
      if (an.rxconfig & 0x80) an.flags |= 0x4000;
      an.flags |= 0x8;
      an.state = 10;
      return AN_TIMER;
    }
    case 10:
      // A stable zero word means that the partner has restarted, so this side starts again too.
      // Otherwise the acknowledge goes on being sent for the full wait before state 11.
      if (an.ability_match && !an.rxconfig) {
        an.state = 1;
      } else if (waited) {
        if (!(an.flags & 0x1000) || (!(an.txconfig & 0x80) && !(an.flags & 0x4000)))
          an.state = 11;
        else
          return AN_FAILED;
      }
      return AN_OK;
    case 11:
      // Config words stop here and idles go out. State 12 waits once more, in case the partner
      // restarts, before the link counts as negotiated.
      an.link_time = an.cur_time;
      send_configs(n, false);
      an.state = 12;
      return AN_TIMER;
    case 12:
      if (an.ability_match && !an.rxconfig)
        an.state = 1;
      else if (waited)
        an.state = 13;
      return AN_OK;
    case 13:
      an.flags |= 0x80000004;
      return AN_DONE;
    case 14:
    case 15:
      return AN_OK;
    default:
      return AN_FAILED;
  }
}

// Runs the arbitration to its end; true when it reached a usable result.
bool software_autoneg(bcm_gige_nic* n, arbitration& an) {
  // Running out of steps leaves rc at AN_OK or AN_TIMER and so counts as failure. Sending of
  // config words is switched off whatever the outcome, because ordinary traffic cannot flow while
  // it is on.
  int rc = AN_FAILED;
  for (unsigned int i = 0; i < ARBITRATION_STEPS; i++) {
    rc = arbitration_step(n, an);
    if (rc == AN_DONE || rc == AN_FAILED) break;
    udelay(1);
  }
  send_configs(n, false);
  return rc == AN_DONE && (an.flags & (0x4 | 0x40 | 0x80000000));
}

// Pulses the restart bit for 5 us and leaves the wanted setting e in place. The counter of 2 gives
// negotiation two more passes before fiber_hw_autoneg tries parallel detection.
void restart_hw_autoneg(bcm_gige_nic* n, bool workaround, uint32_t w, uint32_t e) {
  if (workaround) wr(n, BCM_SERDES_CFG, w | 0xc011000);
  wrb(n, BCM_SG_DIG_CTRL, e | 0x40000000);
  udelay(5);
  wrb(n, BCM_SG_DIG_CTRL, e);
  n->phy_flags &= ~BCM_PHY_PARALLEL_DETECT;
  n->link.serdes_counter = 2;
}

// Called on each link setup, it returns whether the link is up and keeps its progress in
// serdes_counter and the parallel-detect flag. It starts negotiation when the control register
// differs from the wanted value, accepts a completed result, and falls back to parallel detection
// once the counter has run out.
bool fiber_hw_autoneg(bcm_gige_nic* n, uint32_t s) {
  bcm_gige_link& l = n->link;
  bool workaround = n->chip_id != 0x2000 && n->chip_id != 0x2001;
  bool port_a = false;
  uint32_t w = 0;
  if (workaround) {
    port_a = !(rd(n, BCM_DUAL_MAC_CTRL) & 4);
    w = rd(n, BCM_SERDES_CFG) & 0xf06fff;
  }
  uint32_t d = rd(n, BCM_SG_DIG_CTRL);
  uint32_t pause = serdes_pause_bits(l.flow_control);
  uint32_t e = SERDES_AN_BASE | ((pause & 0x80) ? 0x800 : 0) | ((pause & 0x100) ? 0x1000 : 0);
  if (d != e) {
    // After parallel detection the register deliberately differs from e. As long as the port has
    // sync and receives no config words, the link is kept for the passes left in the counter;
    // after that negotiation is tried again.
    if ((n->phy_flags & BCM_PHY_PARALLEL_DETECT) && l.serdes_counter && (s & 5) == 1) {
      l.serdes_counter--;
      return true;
    }
    restart_hw_autoneg(n, workaround, w, e);
    return false;
  }
  // With both low status bits clear there is nothing to negotiate with, so the counter is set back
  // to its full allowance.
  if (!(s & 3)) {
    n->phy_flags &= ~BCM_PHY_PARALLEL_DETECT;
    l.serdes_counter = 2;
    return false;
  }
  uint32_t g = rd(n, BCM_SG_DIG_STATUS);
  s = rd(n, BCM_MAC_STATUS);
  if (g & 2) {
    if (!(s & 1)) return false;
    uint32_t local = ((e & 0x800) ? 0x80 : 0) | ((e & 0x1000) ? 0x100 : 0);
    uint32_t remote = ((g & 0x80000) ? 0x80 : 0) | ((g & 0x100000) ? 0x100 : 0);
    bcm_gige_resolve_pause(n, local, remote);
    l.serdes_counter = 0;
    n->phy_flags &= ~BCM_PHY_PARALLEL_DETECT;
    return true;
  }
  if (l.serdes_counter) {
    l.serdes_counter--;
    return false;
  }
  if (workaround) wr(n, BCM_SERDES_CFG, w | (port_a ? 0xc010000 : 0x4010000));
  // Turns negotiation off and checks for a partner that does not negotiate: sync present (0x1)
  // with no config words arriving (0x4). Such a link is taken as up with no pause bits from either
  // side; otherwise negotiation restarts.
  wrb(n, BCM_SG_DIG_CTRL, 0x01388400);
  udelay(40);
  s = rd(n, BCM_MAC_STATUS);
  if ((s & 5) == 1) {
    bcm_gige_resolve_pause(n, 0, 0);
    n->phy_flags |= BCM_PHY_PARALLEL_DETECT;
    l.serdes_counter = 1;
    return true;
  }
  restart_hw_autoneg(n, workaround, w, e);
  return false;
}

bool fiber_sw_autoneg(bcm_gige_nic* n, uint32_t s) {
  if (!(s & 1)) return false;
  wrb(n, BCM_MAC_TX_AUTONEG, 0);
  // Port mode and config sending are changed in the register alone. The cached mac_mode stays in
  // TBI mode, and the next write restores that mode.
  wrb(n, BCM_MAC_MODE, (n->mac_mode & ~MAC_PORT_MASK) | MAC_PORT_GMII);
  udelay(40);
  wrb(n, BCM_MAC_MODE, n->mac_mode | MAC_SEND_CONFIGS);
  udelay(40);
  bool up = false;
  arbitration an;
  if (software_autoneg(n, an)) {
    uint32_t local = ((an.txconfig & 0x8000) ? 0x80 : 0) | ((an.txconfig & 0x1) ? 0x100 : 0);
    uint32_t remote = ((an.flags & 0x100) ? 0x80 : 0) | ((an.flags & 0x200) ? 0x100 : 0);
    bcm_gige_resolve_pause(n, local, remote);
    up = true;
  }
  for (int i = 0; i < 30; i++) {
    udelay(20);
    wrb(n, BCM_MAC_STATUS, 0x18);
    udelay(40);
    if (!(rd(n, BCM_MAC_STATUS) & 0x18)) break;
  }
  // Negotiation failed, but sync without incoming config words still means a working link to a
  // partner that does not negotiate.
  if (!up) up = (rd(n, BCM_MAC_STATUS) & 5) == 1;
  return up;
}

void fiber_setup(bcm_gige_nic* n) {
  bcm_gige_link& l = n->link;
  wrb(n, BCM_MAC_TX_AUTONEG, 0);
  n->mac_mode = (n->mac_mode & ~0xeu) | MAC_PORT_TBI;
  write_mac_mode(n);

  // This PHY needs its own start-up sequence, whose order and pauses matter: 5 ms after the reset
  // in register 0 and 150 ms before the last write.
  if ((n->phy_id & BCM_PHY_ID_MASK) == BCM_PHY_ID_SERDES) {
    bcm_gige_phy_write(n, 0x16, 0x8007);
    bcm_gige_phy_write(n, 0, 0x8000);
    for (int i = 0; i < 500; i++) udelay(10);
    bcm_gige_phy_write(n, 0x10, 0x8411);
    bcm_gige_phy_write(n, 0x11, 0x0a10);
    bcm_gige_phy_write(n, 0x18, 0x00a0);
    bcm_gige_phy_write(n, 0x16, 0x41ff);
    bcm_gige_phy_write(n, 0x13, 0x0400);
    udelay(40);
    bcm_gige_phy_write(n, 0x13, 0);
    bcm_gige_phy_write(n, 0x11, 0x0a50);
    udelay(40);
    bcm_gige_phy_write(n, 0x11, 0x0a10);
    for (int i = 0; i < 15000; i++) udelay(10);
    bcm_gige_phy_write(n, 0x10, 0x8011);
  }

  wrb(n, BCM_MAC_EVENT, 0x1000);
  udelay(40);
  uint32_t s = rd(n, BCM_MAC_STATUS);
  bool up = bcm_has(n, BCM_HW_AUTONEG) ? fiber_hw_autoneg(n, s) : fiber_sw_autoneg(n, s);

  if (n->status) {
    uint32_t word = load_le32(n->status + BCM_SB_STATUS);
    store_le32(n->status + BCM_SB_STATUS, (word & ~3u) | BCM_SB_UPDATED);
  }
  // Clears the change bits until they stay clear, at most 100 times, so that the sync test below
  // sees a settled state.
  for (int i = 0; i < 100; i++) {
    wrb(n, BCM_MAC_STATUS, 0x18);
    udelay(5);
    if (!(rd(n, BCM_MAC_STATUS) & 0x1018)) break;
  }
  // Losing sync overrides any earlier success. Once the counter is at 0, config words are sent for
  // 1 us to prompt the partner to negotiate again.
  if (!(rd(n, BCM_MAC_STATUS) & 1)) {
    up = false;
    if (l.serdes_counter == 0) {
      wrb(n, BCM_MAC_MODE, n->mac_mode | MAC_SEND_CONFIGS);
      udelay(1);
      wrb(n, BCM_MAC_MODE, n->mac_mode);
    }
  }
  if (up) {
    l.active_speed = 1000;
    l.active_duplex = BCM_DUPLEX_FULL;
    wr(n, BCM_MAC_LED, n->led_ctrl | 3);
  } else {
    l.active_speed = BCM_SPEED_NONE;
    l.active_duplex = BCM_DUPLEX_NONE;
    wr(n, BCM_MAC_LED, n->led_ctrl | 0x11);
  }
  bcm_gige_report_link(n, up);
}

// When register 0x14 on a 5719 or 5720 has bit 1 set, speed and duplex come straight from that
// register. Otherwise the port is handled as 1000BASE-X through the standard registers, including
// its own advertisement and restart.
int mii_serdes_setup(bcm_gige_nic* n, bool force) {
  bcm_gige_link& l = n->link;
  uint32_t a = bcm_asic(n);
  int rc = 0;
  bool up = false;
  uint16_t speed = BCM_SPEED_NONE;
  uint8_t duplex = BCM_DUPLEX_NONE;
  uint32_t local = 0, remote = 0;
  uint32_t p;
  if ((a == BCM_ASIC_5719 || a == BCM_ASIC_5720) && bcm_gige_phy_read(n, 0x14, &p) == 0 &&
      (p & 1)) {
    if (force) bcm_gige_phy_reset(n);
    n->mac_mode &= ~MAC_PORT_MASK;
    if (!(p & 2)) {
      n->mac_mode |= MAC_PORT_GMII;
    } else {
      up = true;
      if (p & 0x10) {
        n->mac_mode |= MAC_PORT_GMII;
        speed = 1000;
      } else {
        n->mac_mode |= MAC_PORT_MII;
        speed = (p & 8) ? 100 : 10;
      }
      duplex = (p & 4) ? BCM_DUPLEX_FULL : BCM_DUPLEX_HALF;
    }
    write_mac_mode(n);
    clear_mac_events(n);
  } else {
    n->mac_mode |= MAC_PORT_GMII;
    write_mac_mode(n);
    clear_mac_events(n);
    if (force) bcm_gige_phy_reset(n);
    uint32_t bmsr = 0, bmcr = 0;
    rc |= bcm_gige_phy_read(n, MII_BMSR, &bmsr);
    // The link bit latches low, so the first read clears an old drop and the second shows the
    // present state.
    rc |= bcm_gige_phy_read(n, MII_BMSR, &bmsr);
    if (a == 9) bmsr = (bmsr & ~BMSR_LINK) | ((rd(n, 0x460) & 0x8) ? BMSR_LINK : 0);
    rc |= bcm_gige_phy_read(n, MII_BMCR, &bmcr);
    if (force || !(n->phy_flags & BCM_PHY_PARALLEL_DETECT)) {
      uint32_t adv = 0;
      rc |= bcm_gige_phy_read(n, MII_ADVERTISE, &adv);
      uint32_t want = (adv & ~0x1ffu) | serdes_pause_bits(l.flow_control);
      if (l.advertising & BCM_ADV_1000_HALF) want |= 0x40;
      if (l.advertising & BCM_ADV_1000_FULL) want |= 0x20;
      if (l.advertising & BCM_ADV_PAUSE) want |= 0x80;
      if (l.advertising & BCM_ADV_ASYM_PAUSE) want |= 0x100;
      // If the advertisement changed or autonegotiation is off, it is restarted (0x1200) and the
      // function returns without reporting a link state. The next call finds the register as
      // wanted and goes on to the link check.
      if (want != adv || !(bmcr & 0x1000)) {
        rc |= bcm_gige_phy_write(n, MII_ADVERTISE, want);
        rc |= bcm_gige_phy_write(n, MII_BMCR, bmcr | 0x1200);
        wrb(n, BCM_MAC_EVENT, 0x1000);
        l.serdes_counter = 1;
        n->phy_flags &= ~BCM_PHY_PARALLEL_DETECT;
        return rc ? bcm_gige_err(ZEBUSY) : 0;
      }
    }
    if (bmsr & BMSR_LINK) {
      up = true;
      speed = 1000;
      duplex = (bmcr & 0x100) ? BCM_DUPLEX_FULL : BCM_DUPLEX_HALF;
      if (bmcr & 0x1000) {
        rc |= bcm_gige_phy_read(n, MII_ADVERTISE, &local);
        rc |= bcm_gige_phy_read(n, MII_LPA, &remote);
        uint32_t common = local & remote & 0x60;
        // Bit 0x20 is full duplex and 0x40 half, with full preferred when both sides offer both.
        // With nothing in common the link is marked as parallel-detected and keeps the duplex from
        // the control register.
        if (common)
          duplex = (common & 0x20) ? BCM_DUPLEX_FULL : BCM_DUPLEX_HALF;
        else
          n->phy_flags |= BCM_PHY_PARALLEL_DETECT;
      }
    }
  }
  if (up && duplex == BCM_DUPLEX_FULL) bcm_gige_resolve_pause(n, local, remote);
  // The MAC runs at the duplex just found.
  if (duplex == BCM_DUPLEX_HALF)
    n->mac_mode |= MAC_HALF_DUPLEX;
  else
    n->mac_mode &= ~MAC_HALF_DUPLEX;
  write_mac_mode(n);
  wrb(n, BCM_MAC_EVENT, 0x1000);
  l.active_speed = speed;
  l.active_duplex = duplex;
  bcm_gige_report_link(n, up);
  return rc ? bcm_gige_err(ZEBUSY) : 0;
}

// Reads register 1 twice (its link bit latches low); true when the second
// read succeeds with the link up.
bool bmsr_link(bcm_gige_nic* n) {
  uint32_t v;
  bcm_gige_phy_read(n, MII_BMSR, &v);
  return bcm_gige_phy_read(n, MII_BMSR, &v) == 0 && (v & BMSR_LINK);
}

// Speed and duplex from the auxiliary status register.
void aux_speed(bcm_gige_nic* n, uint32_t aux, uint16_t* speed, uint8_t* duplex) {
  // Bits 8 to 10 hold the result, so 0x0700 gives code 7, 1000 full. Codes 0 and 4 leave the
  // switch: a 10/100 PHY then uses bits 8 and 1, others report no speed.
  switch ((aux >> 8) & 7) {
    case 1: *speed = 10; *duplex = BCM_DUPLEX_HALF; return;
    case 2: *speed = 10; *duplex = BCM_DUPLEX_FULL; return;
    case 3: *speed = 100; *duplex = BCM_DUPLEX_HALF; return;
    case 5: *speed = 100; *duplex = BCM_DUPLEX_FULL; return;
    case 6: *speed = 1000; *duplex = BCM_DUPLEX_HALF; return;
    case 7: *speed = 1000; *duplex = BCM_DUPLEX_FULL; return;
  }
  if (n->phy_flags & BCM_PHY_10_100) {
    *speed = (aux & 8) ? 100 : 10;
    *duplex = (aux & 1) ? BCM_DUPLEX_FULL : BCM_DUPLEX_HALF;
  } else {
    *speed = BCM_SPEED_NONE;
    *duplex = BCM_DUPLEX_NONE;
  }
}

// Checks a link the PHY reports: speed, duplex and the pause
// advertisement. True when the link can be taken as up.
bool copper_link_ok(bcm_gige_nic* n) {
  bcm_gige_link& l = n->link;
  uint32_t aux = 0;
  bcm_gige_phy_read(n, PHY_AUX_STAT, &aux);
  // The status can read 0 just after link-up, so it is polled for up to 20 ms.
  for (int i = 0; i < 2000 && !aux; i++) {
    udelay(10);
    if (bcm_gige_phy_read(n, PHY_AUX_STAT, &aux)) aux = 0;
  }
  uint16_t speed;
  uint8_t duplex;
  aux_speed(n, aux, &speed, &duplex);
  uint32_t bmcr = 0;
  for (int i = 0; i < 200; i++) {
    bcm_gige_phy_read(n, MII_BMCR, &bmcr);
    if (bcm_gige_phy_read(n, MII_BMCR, &bmcr) == 0 && bmcr != 0 && bmcr != 0x7fff) break;
    udelay(10);
  }
  l.active_speed = speed;
  l.active_duplex = duplex;
  if (!(bmcr & 0x1000) || !bcm_gige_advertising_ok(n, l.advertising)) return false;
  uint32_t lcl;
  bool check = bcm_gige_phy_read(n, MII_ADVERTISE, &lcl) == 0;
  if (!check) lcl = 0;
  uint32_t want = bcm_gige_copper_pause_bits(l.flow_control);
  // The pause bits in the PHY may not match the configured flow control. At full duplex that
  // rejects the link, so copper_setup negotiates again. At half duplex pause is not used, so the
  // register is corrected for next time and the link stays.
  bool mismatch = check && (lcl & 0xc00) != want;
  if (duplex == BCM_DUPLEX_FULL) {
    if (mismatch) return false;
    uint32_t rmt = 0;
    if (bcm_has(n, BCM_PAUSE_AUTONEG) && bcm_gige_phy_read(n, MII_LPA, &rmt)) rmt = 0;
    bcm_gige_resolve_pause(n, lcl, rmt);
    return true;
  }
  if (mismatch) bcm_gige_phy_write(n, MII_ADVERTISE, (lcl & ~0xc00u) | want);
  return true;
}

// Prepares the PHY, accepts a link that already matches the configuration or else restarts
// negotiation, then sets the MAC port mode from the result. A nonzero return comes only from the
// 8050 preparation; a missing link is not an error.
int copper_setup(bcm_gige_nic* n, bool force) {
  bcm_gige_link& l = n->link;
  uint32_t a = bcm_asic(n);
  uint32_t model = n->phy_id & BCM_PHY_ID_MASK;
  wr(n, BCM_MAC_EVENT, 0);
  wrb(n, BCM_MAC_STATUS, 0x401018);
  udelay(40);
  // Bit 0x10 is cleared only in the register while the PHY is being accessed; the cached mi_mode
  // keeps it.
  if (n->mi_mode & 0x10) {
    wrb(n, BCM_MI_MODE, n->mi_mode & ~0x10u);
    udelay(80);
  }
  bcm_gige_aux_write(n, 2, 0);

  // On these asics a link still recorded as up while the PHY reports it down leads to a PHY reset.
  if ((a == 1 || a == 2 || a == 3) && net_device_link_ok(n->netdev)) {
    uint32_t v;
    bcm_gige_phy_read(n, MII_BMSR, &v);
    if (bcm_gige_phy_read(n, MII_BMSR, &v) == 0 && !(v & BMSR_LINK)) force = true;
  }
  if (force) bcm_gige_phy_reset(n);

  if (model == BCM_PHY_ID_8050) {
    int rc = bcm_gige_dsp_init_8050(n);
    if (rc) return rc;
    uint32_t v = 0;
    bcm_gige_phy_read(n, MII_BMSR, &v);
    bool link = false;
    for (int i = 0; i < 1000 && !link; i++) {
      udelay(10);
      link = bcm_gige_phy_read(n, MII_BMSR, &v) == 0 && (v & BMSR_LINK);
      if (link) udelay(40);
    }
    // A revision 1 PHY that last ran at 1000 and did not regain its link within about 10 ms is
    // reset, and its DSP set-up is repeated because the reset undoes it.
    if ((n->phy_id & 0xf) == 1 && !link && l.active_speed == 1000) {
      rc = bcm_gige_phy_reset(n);
      if (rc == 0) rc = bcm_gige_dsp_init_8050(n);
      if (rc) return rc;
    }
  } else if (n->chip_id == 0 || n->chip_id == 0x100) {
    bcm_gige_phy_write(n, 0x15, 0x0a75);
    bcm_gige_phy_write(n, 0x1c, 0x8c68);
    bcm_gige_phy_write(n, 0x1c, 0x8d68);
    bcm_gige_phy_write(n, 0x1c, 0x8c68);
  }

  uint32_t v;
  bcm_gige_phy_read(n, PHY_ISTAT, &v);
  bcm_gige_phy_read(n, PHY_ISTAT, &v);
  if (n->phy_flags & BCM_PHY_MI_INTERRUPT)
    bcm_gige_phy_write(n, PHY_IMASK, 0xfffd);
  else if (!(n->phy_flags & BCM_PHY_10_100))
    bcm_gige_phy_write(n, PHY_IMASK, 0xffff);
  if (bcm_asic_old(n)) bcm_gige_phy_write(n, PHY_EXT_CTRL, n->led_ctrl == 0x800 ? 2 : 0);

  bool up = false;
  bool skip = false;
  if (n->phy_flags & BCM_PHY_FIXUP_5) {
    uint32_t aux;
    // If the needed bit was missing, it is set and the link check is skipped, so negotiation
    // starts over with the bit in place.
    if (bcm_gige_aux_read(n, 4, &aux) == 0 && !(aux & 0x400)) {
      bcm_gige_aux_write(n, 4, aux | 0x400);
      skip = true;
    }
  }
  if (!skip) {
    bool link = false;
    for (int i = 0; i < 100 && !link; i++) {
      link = bmsr_link(n);
      if (!link) udelay(40);
    }
    if (link) up = copper_link_ok(n);
  }
  if (!up) {
    // Gigabit modes are removed for good from the stored advertisement of ports limited to 10/100.
    // Right after the restart the link normally reads down, and a later call picks up the result.
    if (n->phy_flags & BCM_PHY_FAST_ETHERNET_ONLY)
      l.advertising &= ~(BCM_ADV_1000_HALF | BCM_ADV_1000_FULL);
    bcm_gige_autoneg_config(n, l.advertising, l.flow_control);
    bcm_gige_phy_write(n, MII_BMCR, 0x1200);
    up = bmsr_link(n) || (n->mac_mode & MAC_LOOPBACK);
  }

  n->mac_mode &= ~(MAC_PORT_MASK | MAC_HALF_DUPLEX);
  if (up)
    n->mac_mode |= (l.active_speed == 100 || l.active_speed == 10) ? MAC_PORT_MII : MAC_PORT_GMII;
  else
    n->mac_mode |= (n->phy_flags & BCM_PHY_10_100) ? MAC_PORT_MII : MAC_PORT_GMII;
  if (l.active_duplex == BCM_DUPLEX_HALF) n->mac_mode |= MAC_HALF_DUPLEX;

  if (a == 7) {
    // Link polarity on asic 7 depends on the PHY: with the 8070 it is set at speeds other than 10,
    // with other PHYs only at 10. LED mode 0x1000 also sets it while the link is up.
    bool polarity = (up && n->led_ctrl == 0x1000) ||
                    (model == BCM_PHY_ID_8070 && l.active_speed != 10) ||
                    (model != BCM_PHY_ID_8070 && l.active_speed == 10);
    if (polarity)
      n->mac_mode |= MAC_LINK_POLARITY;
    else
      n->mac_mode &= ~MAC_LINK_POLARITY;
    if (model == BCM_PHY_ID_8070 && n->chip_id == 0x7104) {
      n->mi_mode |= 0x10;
      wrb(n, BCM_MI_MODE, n->mi_mode);
      udelay(80);
    }
  }
  write_mac_mode(n);
  wrb(n, BCM_MAC_EVENT, 0x1000);
  udelay(40);

  if (a == 7 && up && l.active_speed == 1000 &&
      bcm_has(n, BCM_PCIX_MODE | BCM_PCI_HIGH_SPEED)) {
    udelay(120);
    wrb(n, BCM_MAC_STATUS, 0x18);
    udelay(40);
    bcm_gige_write_mem(n, BCM_SRAM_FW_MBOX, 0x4861764b);
  }
  // At 10 or 100 the clock request bit in Link Control is turned off, at other speeds it is turned
  // on, also with no speed known. The write is skipped when nothing changes.
  if (bcm_has(n, BCM_CLKREQ_FIX) && n->bus_cap) {
    uint16_t lnkctl = bcm_gige_cfg_read16(n, n->bus_cap + 0x10);
    bool slow = l.active_speed == 100 || l.active_speed == 10;
    uint16_t want = static_cast<uint16_t>(slow ? (lnkctl & ~0x100) : (lnkctl | 0x100));
    if (want != lnkctl) pci_write_config_word(n->pci, n->bus_cap + 0x10, want);
  }
  bcm_gige_report_link(n, up);
  return 0;
}
}  // namespace

// Runs the set-up for the port type, then adjusts the settings that depend on the outcome. These
// are applied even when the set-up returned an error, using the link state recorded in the net
// device.
int bcm_gige_link_setup(bcm_gige_nic* n, bool force_reset) {
  int rc = 0;
  if (n->phy_flags & BCM_PHY_TBI_SERDES)
    fiber_setup(n);
  else if (n->phy_flags & BCM_PHY_MII_SERDES)
    rc = mii_serdes_setup(n, force_reset);
  else
    rc = copper_setup(n, force_reset);

  bool up = net_device_link_ok(n->netdev);
  // Half duplex at gigabit needs a much longer slot time, so the low byte becomes 0xff and the
  // value 0x26ff; other links use 0x2620. The 5720 keeps its upper 16 bits, which hold other
  // settings.
  uint32_t lengths = 0x2600 |
                     ((n->link.active_speed == 1000 && n->link.active_duplex == BCM_DUPLEX_HALF)
                          ? 0xff : 0x20);
  if (bcm_asic(n) == BCM_ASIC_5720) lengths |= rd(n, BCM_TX_LENGTHS) & 0xffff0000;
  wr(n, BCM_TX_LENGTHS, lengths);
  // Statistics updates run only with the link up; an interval of 0 turns them off.
  if (!bcm_has(n, BCM_CLASS_3)) wr(n, BCM_HC_STATS_TICKS, up ? 1000000 : 0);
  uint32_t pm = rd(n, BCM_PCIE_PWR_MGMT);
  wr(n, BCM_PCIE_PWR_MGMT, up ? (pm | 0xff00) : (pm & ~0xff00u));
  return rc;
}

}  // namespace zuvo
