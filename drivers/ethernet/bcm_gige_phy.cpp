// Broadcom gigabit: PHY registers through the MAC's MI-communication
// register, the DSP and auxiliary-control helpers, the PHY probe that picks
// the PHY kind and link defaults, and the PHY reset with its per-chip
// fix-ups.
#include "core/timer.h"
#include "drivers/ethernet/bcm_gige.h"

namespace zuvo {

namespace {
// Each MI access waits at most about 50 ms (5000 polls of 10 us) before it gives up.
constexpr unsigned int MI_POLLS = 5000;      // 10 us apart
constexpr unsigned int BMCR_POLLS = 5000;    // 10 us apart
constexpr unsigned int MACRO_POLLS = 100;
constexpr unsigned int PATTERN_TRIES = 10;
// Both command words already contain the busy bit (0x28000000 is 0x20000000 plus 0x08000000), so
// writing one starts the transfer and the poll only has to wait for that bit to drop.
constexpr uint32_t MI_BUSY = 0x20000000, MI_READ = 0x28000000, MI_WRITE = 0x24000000;
constexpr uint32_t MI_AUTO_POLL = 0x10;

enum : uint32_t {
  MII_BMCR = 0, MII_BMSR = 1, MII_PHYSID1 = 2, MII_PHYSID2 = 3, MII_ADVERTISE = 4,
  MII_LPA = 5, MII_CTRL1000 = 9, PHY_EXT_CTRL = 0x10, PHY_DSP_RW = 0x15, PHY_DSP_CTRL = 0x16,
  PHY_DSP_ADDR = 0x17, PHY_AUX_CTRL = 0x18, PHY_TEST1 = 0x1e, PHY_SHADOW_EN = 0x1f,
};
constexpr uint32_t BMSR_LINK = 0x4, BMCR_RESET = 0x8000;

// Compared with an ID after BCM_PHY_ID_MASK is applied, so an entry with a bit set outside that
// mask could never match.
constexpr uint32_t known_models[] = {
    0x60008040, 0x60008050, 0x60008070, 0x60008100, 0x60008110, 0x60008160, 0x60008180,
    0x60008190, 0x600081a0, 0x60008340, 0x60008350, 0xbc050cc0, 0xbc050ce0, 0xbc050ed0,
    0xbc050fd0, 0xbc050ff0, 0xdc00ac40, 0x5c0d8a00, 0x5c0d8a20, 0x5c0d8a40, 0x60010140,
};

// Fallback from board subsystem IDs to a PHY ID, for when neither the PHY nor earlier setup
// supplied one.
struct subsys_phy {
  uint16_t vendor, device;
  uint32_t phy_id;  // 0: SerDes
};
constexpr subsys_phy subsys_table[] = {
    {0x14e4, 0x1644, 0x60008050}, {0x14e4, 0x0001, 0x60008110}, {0x14e4, 0x0002, 0x60010140},
    {0x14e4, 0x0003, 0},          {0x14e4, 0x0005, 0x60008110}, {0x14e4, 0x0006, 0x60008110},
    {0x14e4, 0x0007, 0},          {0x14e4, 0x0008, 0x60008110}, {0x14e4, 0x8008, 0x60008110},
    {0x14e4, 0x0009, 0x60008160}, {0x14e4, 0x8009, 0x60008160}, {0x10b7, 0x1000, 0x60008050},
    {0x10b7, 0x1006, 0x60008110}, {0x10b7, 0x1004, 0},          {0x10b7, 0x1007, 0x60008110},
    {0x10b7, 0x1008, 0x60008110}, {0x1028, 0x00d1, 0x60008050}, {0x1028, 0x0106, 0x60008050},
    {0x1028, 0x0109, 0x60008070}, {0x1028, 0x010a, 0x60008070}, {0x0e11, 0x007c, 0x60008110},
    {0x0e11, 0x009a, 0x60008110}, {0x0e11, 0x007d, 0},          {0x0e11, 0x0085, 0x60008110},
    {0x0e11, 0x0099, 0x60008110}, {0x1014, 0x0281, 0},
};

// Test patterns of the DSP channels: {low, high} pairs.
constexpr uint16_t test_patterns[4][6] = {
    {0x5555, 0x5, 0x2aaa, 0xa, 0x3456, 0x3},
    {0x2aaa, 0xa, 0x3333, 0x3, 0x789a, 0x5},
    {0x5a5a, 0x5, 0x2a6a, 0xa, 0x1bcd, 0x3},
    {0x2a5a, 0xa, 0x33c3, 0x3, 0x2ef1, 0x5},
};
}  // namespace

// The answer depends on phy_flags, which the probe may change once it knows the PHY ID, so it
// holds only after that step.
static bool copper(const bcm_gige_nic* n) {
  return !(n->phy_flags & (BCM_PHY_TBI_SERDES | BCM_PHY_MII_SERDES));
}

// Runs one PHY register transfer through the MAC. Address and register are packed as five-bit
// fields: PHY address 1 and register 4 give 0x240000, to which the command is added. On timeout
// `value` is left untouched and an error is returned.
static int mi_access(bcm_gige_nic* n, uint32_t reg, uint32_t command, uint32_t* value) {
  // Hardware auto-polling uses the same MI interface, so it is switched off around the transfer.
  // mi_mode itself is not modified, which lets the saved setting be written back below, after a
  // timeout too.
  bool auto_poll = n->mi_mode & MI_AUTO_POLL;
  if (auto_poll) {
    bcm_gige_write_reg_wait(n, BCM_MI_MODE, n->mi_mode & ~MI_AUTO_POLL, 0);
    udelay(80);
  }
  bcm_gige_write_reg_wait(n, BCM_MI_COMM,
                          ((uint32_t(n->phy_addr) << 21) & 0x3e00000) | ((reg << 16) & 0x1f0000) |
                              command,
                          0);
  int rc = bcm_gige_err(ZEBUSY);
  for (unsigned int i = 0; i < MI_POLLS; i++) {
    udelay(10);
    uint32_t v = bcm_gige_read_reg(n, BCM_MI_COMM);
    if (!(v & MI_BUSY)) {
      // The data comes from a second read 5 us after busy drops, not from the read that saw it
      // drop.
      udelay(5);
      v = bcm_gige_read_reg(n, BCM_MI_COMM);
      if (value) *value = v & 0xffff;
      rc = 0;
      break;
    }
  }
  if (auto_poll) {
    bcm_gige_write_reg_wait(n, BCM_MI_MODE, n->mi_mode, 0);
    udelay(80);
  }
  return rc;
}

// The result is zeroed first, so a failed read yields 0 rather than an uninitialised value;
// callers must still check the return code, since 0 is also a possible register value.
int bcm_gige_phy_read(bcm_gige_nic* n, uint32_t reg, uint32_t* value) {
  *value = 0;
  return mi_access(n, reg, MI_READ, value);
}

int bcm_gige_phy_write(bcm_gige_nic* n, uint32_t reg, uint32_t value) {
  // On 10/100 PHYs, writes to these two registers are dropped but reported as success, so the
  // auxiliary-control helpers and their callers carry on as if the write had happened.
  if ((n->phy_flags & BCM_PHY_10_100) && (reg == MII_CTRL1000 || reg == PHY_AUX_CTRL)) return 0;
  return mi_access(n, reg, MI_WRITE | (value & 0xffff), nullptr);
}

// The address must be written before the data, because the data register acts on whichever DSP
// address was selected last.
int bcm_gige_dsp_write(bcm_gige_nic* n, uint32_t dsp_reg, uint32_t value) {
  int rc = bcm_gige_phy_write(n, PHY_DSP_ADDR, dsp_reg);
  if (rc == 0) rc = bcm_gige_phy_write(n, PHY_DSP_RW, value);
  return rc;
}

// Shadow 7 needs the extra bit 0x8000 for a write: value 0x10 goes out as 0x8017. For the other
// shadows the value and the shadow number are simply combined, so the value's low bits must leave
// room for the number.
int bcm_gige_aux_write(bcm_gige_nic* n, uint32_t shadow, uint32_t value) {
  return bcm_gige_phy_write(n, PHY_AUX_CTRL, value | shadow | (shadow == 7 ? 0x8000 : 0));
}

// Reading takes two steps: a write that selects the shadow, then a read of the same register.
// Shadow 7 is selected with 0x7007, without the 0x8000 bit that bcm_gige_aux_write adds.
int bcm_gige_aux_read(bcm_gige_nic* n, uint32_t shadow, uint32_t* value) {
  int rc = bcm_gige_phy_write(n, PHY_AUX_CTRL, (shadow << 12) | 7);
  if (rc == 0) rc = bcm_gige_phy_read(n, PHY_AUX_CTRL, value);
  return rc;
}

// The reset bit clears itself when the PHY is done, so the loop waits for that and then allows 40
// us to settle. A failed access ends the wait at once with the same error as a timeout.
int bcm_gige_bmcr_reset(bcm_gige_nic* n) {
  if (bcm_gige_phy_write(n, MII_BMCR, BMCR_RESET)) return bcm_gige_err(ZEBUSY);
  for (unsigned int i = 0; i < BMCR_POLLS; i++) {
    uint32_t v;
    if (bcm_gige_phy_read(n, MII_BMCR, &v)) return bcm_gige_err(ZEBUSY);
    if (!(v & BMCR_RESET)) {
      udelay(40);
      return 0;
    }
    udelay(10);
  }
  return bcm_gige_err(ZEBUSY);
}

// There is no delay here because each register read already takes at least 15 us. A failed read
// counts as not ready and is retried, so a PHY that never answers can hold this loop for 100 full
// MI timeouts, about 5 seconds.
int bcm_gige_dsp_wait(bcm_gige_nic* n) {
  for (unsigned int i = 0; i < MACRO_POLLS; i++) {
    uint32_t v;
    if (bcm_gige_phy_read(n, PHY_DSP_CTRL, &v) == 0 && !(v & 0x1000)) return 0;
  }
  return bcm_gige_err(ZEBUSY);
}

void bcm_gige_set_aux_misc(bcm_gige_nic* n) {
  if (n->phy_flags & BCM_PHY_NO_AUX_MISC) return;
  uint32_t v;
  // The bit is added to the value just read so that the other bits of shadow 7 survive; if the
  // read fails, nothing is written.
  if (bcm_gige_aux_read(n, 7, &v) == 0) bcm_gige_aux_write(n, 7, v | 0x10);
}

// Follows the IEEE 802.3 pause encoding: 0x400 is symmetric pause and 0x800 is asymmetric.
// Receive-only therefore sets both bits, while both directions together need only the symmetric
// one.
uint32_t bcm_gige_copper_pause_bits(uint8_t flow) {
  switch (flow & 3) {
    case 3: return 0x400;
    case BCM_FLOW_TX: return 0x800;
    case BCM_FLOW_RX: return 0xc00;
    default: return 0;
  }
}

// Translates the driver's mode bits into the two standard advertisement registers; it does not
// restart negotiation. The initial 0x1 is the 802.3 selector. For example, 100 full with flow 3
// gives 0x1 + 0x400 + 0x100 = 0x501.
int bcm_gige_autoneg_config(bcm_gige_nic* n, uint32_t adv, uint8_t flow) {
  uint32_t v = 0x1 | bcm_gige_copper_pause_bits(flow);
  if (adv & BCM_ADV_10_HALF) v |= 0x20;
  if (adv & BCM_ADV_10_FULL) v |= 0x40;
  if (adv & BCM_ADV_100_HALF) v |= 0x80;
  if (adv & BCM_ADV_100_FULL) v |= 0x100;
  int rc = bcm_gige_phy_write(n, MII_ADVERTISE, v);
  if (rc) return rc;
  // A PHY without gigabit never has its 1000BASE-T control register written, so gigabit bits in
  // `adv` are ignored.
  if (n->phy_flags & BCM_PHY_FAST_ETHERNET_ONLY) return 0;
  uint32_t g = 0;
  if (adv & BCM_ADV_1000_HALF) g |= 0x100;
  if (adv & BCM_ADV_1000_FULL) g |= 0x200;
  // On these two chip IDs the PHY is forced to be the 1000BASE-T clock master (0x1000 enables
  // manual selection, 0x800 picks master).
  if (n->chip_id == 0 || n->chip_id == 0x100) g |= 0x1800;
  return bcm_gige_phy_write(n, MII_CTRL1000, g);
}

// Checks that the wanted modes are present; additional modes and the pause bits are not compared.
// A failed read counts as not advertised, which makes the probe program the registers again.
bool bcm_gige_advertising_ok(bcm_gige_nic* n, uint32_t adv) {
  uint32_t want = 0;
  if (adv & BCM_ADV_10_HALF) want |= 0x20;
  if (adv & BCM_ADV_10_FULL) want |= 0x40;
  if (adv & BCM_ADV_100_HALF) want |= 0x80;
  if (adv & BCM_ADV_100_FULL) want |= 0x100;
  uint32_t v;
  if (bcm_gige_phy_read(n, MII_ADVERTISE, &v) || (v & want) != want) return false;
  if (n->phy_flags & BCM_PHY_FAST_ETHERNET_ONLY) return true;
  want = 0;
  if (adv & BCM_ADV_1000_HALF) want |= 0x100;
  if (adv & BCM_ADV_1000_FULL) want |= 0x200;
  return bcm_gige_phy_read(n, MII_CTRL1000, &v) == 0 && (v & want) == want;
}

int bcm_gige_dsp_init_8050(bcm_gige_nic* n) {
  // Return codes are ORed together, so every write is attempted even after a failure and the
  // result is nonzero if at least one failed.
  int rc = bcm_gige_aux_write(n, 0, 0x4c20);
  rc |= bcm_gige_dsp_write(n, 0x12, 0x1804);
  rc |= bcm_gige_dsp_write(n, 0x13, 0x1204);
  rc |= bcm_gige_dsp_write(n, 0x8006, 0x0132);
  rc |= bcm_gige_dsp_write(n, 0x8006, 0x0232);
  rc |= bcm_gige_dsp_write(n, 0x201f, 0x0a20);
  udelay(40);
  return rc;
}

static bool known_model(uint32_t id) {
  for (uint32_t m : known_models)
    if ((id & BCM_PHY_ID_MASK) == m) return true;
  return false;
}

// The steps depend on each other: the PHY ID settles the SerDes flag, that flag picks the
// advertising defaults, and those defaults are what gets programmed if the PHY has to be reset.
int bcm_gige_phy_probe(bcm_gige_nic* n) {
  bcm_gige_link& l = n->link;
  l.flow_control = 3;
  n->flags |= BCM_PAUSE_AUTONEG;
  int rc = 0;
  bool found = false;
  // With management firmware or a management engine present, the ID registers are not read here,
  // and the ID must come from earlier setup or from the table.
  if (!bcm_has(n, BCM_MANAGEMENT_FIRMWARE | BCM_MANAGEMENT_ENGINE)) {
    uint32_t id1, id2;
    rc = bcm_gige_phy_read(n, MII_PHYSID1, &id1);
    if (rc == 0) rc = bcm_gige_phy_read(n, MII_PHYSID2, &id2);
    if (rc == 0) {
      // Rearranges the two ID registers into the driver's own layout. For example, 0x0020 and
      // 0x6180 give 0x8000 | 0x60000000 | 0x180 = 0x60008180, which is in known_models.
      uint32_t id = ((id1 << 10) & 0x3fffc00) | ((id2 << 16) & 0xfc000000) | (id2 & 0x3ff);
      if (known_model(id)) {
        n->phy_id = id;
        // The flag is cleared as well as set, so an ID read from the PHY overrides an earlier
        // guess about its kind.
        if ((id & BCM_PHY_ID_MASK) == BCM_PHY_ID_SERDES)
          n->phy_flags |= BCM_PHY_TBI_SERDES;
        else
          n->phy_flags &= ~BCM_PHY_TBI_SERDES;
        found = true;
      }
    }
  }
  // 0xffffffff marks an ID that is still unknown. An ID supplied earlier is kept even if the PHY's
  // own could not be read or recognised.
  if (!found && n->phy_id == 0xffffffff) {
    const subsys_phy* row = nullptr;
    for (const subsys_phy& r : subsys_table)
      if (r.vendor == n->subsys_vendor && r.device == n->subsys_device) row = &r;
    if (!row) return bcm_gige_err(ZENODEV);
    n->phy_id = row->phy_id;
    if (row->phy_id == 0 || row->phy_id == BCM_PHY_ID_SERDES) n->phy_flags |= BCM_PHY_TBI_SERDES;
  }

  bool fe_only = n->phy_flags & BCM_PHY_FAST_ETHERNET_ONLY;
  // The Fast Ethernet masks are the gigabit ones without bits 0x30.
  if (copper(n))
    l.advertising = fe_only ? 0x20cf : 0x20ff;
  else
    l.advertising = fe_only ? 0x2440 : 0x2470;
  l.speed = BCM_SPEED_NONE;
  l.duplex = BCM_DUPLEX_NONE;
  l.autoneg = 1;
  l.active_speed = BCM_SPEED_NONE;
  l.active_duplex = BCM_DUPLEX_NONE;

  if (copper(n) && !bcm_has(n, BCM_MANAGEMENT_FIRMWARE | BCM_MANAGEMENT_ENGINE)) {
    uint32_t bmsr;
    // The link bit latches low, so the first read clears a past drop and the second shows the
    // present state. A link that is already up skips the reset and is not interrupted.
    bcm_gige_phy_read(n, MII_BMSR, &bmsr);
    if (bcm_gige_phy_read(n, MII_BMSR, &bmsr) || !(bmsr & BMSR_LINK)) {
      int err = bcm_gige_phy_reset(n);
      if (err) return err;
      bcm_gige_set_aux_misc(n);
      // 0x3f asks for all speed and duplex modes. Only if some are missing is the advertisement
      // rewritten and negotiation enabled and restarted with 0x1200.
      if (!bcm_gige_advertising_ok(n, 0x3f)) {
        bcm_gige_autoneg_config(n, l.advertising, l.flow_control);
        bcm_gige_phy_write(n, MII_BMCR, 0x1200);
      }
    }
  }
  if ((n->phy_id & BCM_PHY_ID_MASK) == BCM_PHY_ID_8050) {
    int err = bcm_gige_dsp_init_8050(n);
    // The sequence runs twice, and the second run decides the result.
    if (err == 0) err = bcm_gige_dsp_init_8050(n);
    return err;
  }
  return rc;
}

// Writes one channel's six DSP words.
static void write_channel(bcm_gige_nic* n, unsigned int c, const uint16_t* words) {
  // One address serves all six data writes that follow; channel 3, for instance, is at 0x6200.
  // Write errors are not returned, so callers learn of trouble from the wait or the comparison
  // afterwards.
  bcm_gige_phy_write(n, PHY_DSP_ADDR, c * 0x2000 | 0x200);
  bcm_gige_phy_write(n, PHY_DSP_CTRL, 2);
  for (int i = 0; i < 6; i++) bcm_gige_phy_write(n, PHY_DSP_RW, words[i]);
  bcm_gige_phy_write(n, PHY_DSP_CTRL, 0x202);
}

// A timeout or failed read asks for a fresh PHY reset before the next attempt; a plain data
// mismatch only asks for another attempt.
enum class pattern_result { ok, retry_reset, retry };

// Writes each channel's pattern, reads it back and compares, stopping at the first channel that
// fails. Every control command is followed by a wait, because the next step needs the previous one
// finished.
static pattern_result check_patterns(bcm_gige_nic* n) {
  for (unsigned int c = 0; c < 4; c++) {
    write_channel(n, c, test_patterns[c]);
    if (bcm_gige_dsp_wait(n)) return pattern_result::retry_reset;
    bcm_gige_phy_write(n, PHY_DSP_ADDR, c * 0x2000 | 0x200);
    bcm_gige_phy_write(n, PHY_DSP_CTRL, 0x82);
    if (bcm_gige_dsp_wait(n)) return pattern_result::retry_reset;
    bcm_gige_phy_write(n, PHY_DSP_CTRL, 0x802);
    if (bcm_gige_dsp_wait(n)) return pattern_result::retry_reset;
    for (int i = 0; i < 6; i += 2) {
      uint32_t low, high;
      // Both halves come from the same register, so the read order decides which is low and which
      // is high.
      if (bcm_gige_phy_read(n, PHY_DSP_RW, &low) || bcm_gige_phy_read(n, PHY_DSP_RW, &high))
        return pattern_result::retry_reset;
      if (bcm_gige_dsp_wait(n)) return pattern_result::retry_reset;
      // Only 15 bits of the low word and 4 of the high word take part, so the patterns must fit
      // those widths.
      if ((low & 0x7fff) != test_patterns[c][i] || (high & 0xf) != test_patterns[c][i + 1]) {
        bcm_gige_phy_write(n, PHY_DSP_ADDR, 0xb);
        bcm_gige_phy_write(n, PHY_DSP_RW, 0x4001);
        bcm_gige_phy_write(n, PHY_DSP_RW, 0x4005);
        return pattern_result::retry;
      }
    }
  }
  return pattern_result::ok;
}

// Resets the PHY and repeats the pattern test up to ten times. Using up all attempts is not an
// error by itself: the code still clears the channels and returns the PHY to normal operation.
static int test_pattern_reset(bcm_gige_nic* n) {
  bool reset = true;
  uint32_t ctrl1000 = 0;
  for (unsigned int attempt = 0; attempt < PATTERN_TRIES; attempt++) {
    if (reset) {
      int rc = bcm_gige_bmcr_reset(n);
      if (rc) return rc;
    }
    uint32_t v;
    if (bcm_gige_phy_read(n, PHY_EXT_CTRL, &v)) {
      reset = false;
      continue;
    }
    bcm_gige_phy_write(n, PHY_EXT_CTRL, v | 0x3000);
    // Forces 1000 Mbps full duplex without negotiation, and the 0x1800 written below makes the PHY
    // master for the test.
    bcm_gige_phy_write(n, MII_BMCR, 0x140);
    if (bcm_gige_phy_read(n, MII_CTRL1000, &ctrl1000)) {
      reset = false;
      continue;
    }
    bcm_gige_phy_write(n, MII_CTRL1000, 0x1800);
    int rc = bcm_gige_aux_write(n, 0, 0x0c00);
    if (rc) return rc;
    bcm_gige_dsp_write(n, 0x8005, 0x0800);
    pattern_result r = check_patterns(n);
    if (r == pattern_result::ok) break;
    reset = r == pattern_result::retry_reset;
  }
  static constexpr uint16_t zeros[6] = {};
  // Overwrites the patterns with zeros in all four channels before the DSP is closed.
  for (unsigned int c = 0; c < 4; c++) {
    write_channel(n, c, zeros);
    if (bcm_gige_dsp_wait(n)) return bcm_gige_err(ZEBUSY);
  }
  bcm_gige_dsp_write(n, 0x8005, 0);
  bcm_gige_phy_write(n, PHY_DSP_ADDR, 0x8200);
  bcm_gige_phy_write(n, PHY_DSP_CTRL, 0);
  bcm_gige_aux_write(n, 0, 0x0400);
  bcm_gige_phy_write(n, MII_CTRL1000, ctrl1000);
  uint32_t v;
  if (bcm_gige_phy_read(n, PHY_EXT_CTRL, &v)) return bcm_gige_err(ZEBUSY);
  // Clears the two bits that were set for the test.
  bcm_gige_phy_write(n, PHY_EXT_CTRL, v & ~0x3000u);
  return 0;
}

// Runs `f` between the two auxiliary writes that open and close the DSP;
// nothing when opening fails.
template <typename F>
static void in_dsp(bcm_gige_nic* n, F f) {
  // The opening and closing values differ only in bit 0x800, so the close must follow whatever `f`
  // does.
  if (bcm_gige_aux_write(n, 0, 0x0c00)) return;
  f();
  bcm_gige_aux_write(n, 0, 0x0400);
}

// Resets the PHY and then reapplies the chip and board settings. They must come after the reset,
// which puts PHY registers back to their defaults.
int bcm_gige_phy_reset(bcm_gige_nic* n) {
  uint32_t a = bcm_asic(n);
  if (a == 0xc) {
    bcm_gige_write_reg_wait(n, BCM_GRC_MISC, bcm_gige_read_reg(n, BCM_GRC_MISC) & ~0x200000u, 0);
    udelay(40);
  }
  uint32_t v;
  // The PHY must answer twice before the network device is told that the link is down, so a silent
  // PHY leaves the reported link state alone.
  if (bcm_gige_phy_read(n, MII_BMSR, &v) || bcm_gige_phy_read(n, MII_BMSR, &v))
    return bcm_gige_err(ZEBUSY);
  net_device_link_down(n->netdev);

  if (a == 1 || a == 2 || a == 3) {
    int rc = test_pattern_reset(n);
    if (rc) return rc;
  } else {
    bool cleared = false;
    uint32_t cpmu = 0;
    // On this chip, apart from revision 0x57840, bit 0x10000 is held clear during the reset. The
    // unmodified value is written back afterwards, and only if the bit had been set.
    if (a == BCM_ASIC_5784 && bcm_chip_rev(n) != 0x57840) {
      cpmu = bcm_gige_read_reg(n, 0x3600);
      if (cpmu & 0x10000) {
        bcm_gige_write_reg(n, 0x3600, cpmu & ~0x10000u);
        cleared = true;
      }
    }
    int rc = bcm_gige_bmcr_reset(n);
    if (rc) return rc;
    if (cleared) {
      bcm_gige_dsp_write(n, 0xf08, 0x201);
      bcm_gige_write_reg(n, 0x3600, cpmu);
    }
    if (bcm_chip_rev(n) == 0x57840 || bcm_chip_rev(n) == 0x57610) {
      uint32_t r = bcm_gige_read_reg(n, 0x360c);
      if ((r & 0x1f0000) == 0x110000) {
        bcm_gige_write_reg(n, 0x360c, r & ~0x1f0000u);
        udelay(40);
        bcm_gige_write_reg_wait(n, 0x360c, r, 0);
      }
    }
    // A SerDes PHY of this class ends here, so neither the fix-ups below nor the auxiliary setting
    // is applied to it.
    if (bcm_has(n, BCM_CLASS_5717) && (n->phy_flags & BCM_PHY_MII_SERDES)) return 0;
    uint32_t otp = n->otp;
    // A zero word means there are no values to apply. Otherwise its fields are spread over six DSP
    // registers: 0x20000060 gives 0x30 | 7 = 0x37 for the first and 0x20 for register 0x0f75.
    if (otp && bcm_gige_aux_write(n, 0, 0x0c00) == 0) {
      bcm_gige_dsp_write(n, 0x0001, ((otp >> 1) & 0x70) | 7);
      bcm_gige_dsp_write(n, 0x001f, (otp >> 1) & 0x380);
      bcm_gige_dsp_write(n, 0x601f, ((otp >> 11) & 1) | 2);
      bcm_gige_dsp_write(n, 0x0f75, otp >> 24);
      bcm_gige_dsp_write(n, 0x0f96, (otp >> 8) & 0xf0);
      bcm_gige_dsp_write(n, 0x0f97, ((otp >> 16) & 0x1c) | ((otp >> 11) & 0x1c00));
      bcm_gige_aux_write(n, 0, 0x0400);
    }
  }

  uint32_t f = n->phy_flags;
  if (f & BCM_PHY_FIXUP_1)
    in_dsp(n, [&] {
      bcm_gige_dsp_write(n, 0x201f, 0x2aaa);
      bcm_gige_dsp_write(n, 0x000a, 0x0323);
    });
  if (f & BCM_PHY_FIXUP_2) {
    bcm_gige_phy_write(n, 0x1c, 0x8d68);
    bcm_gige_phy_write(n, 0x1c, 0x8d68);
  }
  // Fix-up 3 takes precedence over fix-up 4 when both flags are set; fix-ups 1 and 2 are
  // independent of them and of each other.
  if (f & BCM_PHY_FIXUP_3) {
    in_dsp(n, [&] {
      bcm_gige_dsp_write(n, 0x000a, 0x310b);
      bcm_gige_dsp_write(n, 0x201f, 0x9506);
      bcm_gige_dsp_write(n, 0x401f, 0x14e2);
    });
  } else if (f & BCM_PHY_FIXUP_4) {
    in_dsp(n, [&] {
      // The address is selected once, and each branch then supplies its own data word.
      bcm_gige_phy_write(n, PHY_DSP_ADDR, 0xa);
      if (f & BCM_PHY_FIXUP_4_EXTRA) {
        bcm_gige_phy_write(n, PHY_DSP_RW, 0x110b);
        bcm_gige_phy_write(n, PHY_TEST1, 0x14);
      } else {
        bcm_gige_phy_write(n, PHY_DSP_RW, 0x010b);
      }
    });
  }
  // Must follow the DSP sections above, since each closes by writing 0x0400 to this same shadow
  // register and would replace this value.
  if ((n->phy_id & BCM_PHY_ID_MASK) == BCM_PHY_ID_8050) bcm_gige_aux_write(n, 0, 0x4c20);
  if (a == 0xc) bcm_gige_phy_write(n, PHY_DSP_ADDR, 0x12);

  if (bcm_has(n, BCM_CLASS_3) && copper(n)) {
    // Auxiliary-control writes are dropped on 10/100 PHYs, so this branch goes through the
    // shadow-enable register instead. Its saved value is restored even when the inner read fails.
    if (n->phy_flags & BCM_PHY_10_100) {
      uint32_t shadow, ext;
      if (bcm_gige_phy_read(n, PHY_SHADOW_EN, &shadow) == 0) {
        bcm_gige_phy_write(n, PHY_SHADOW_EN, shadow | 0x80);
        if (bcm_gige_phy_read(n, PHY_EXT_CTRL, &ext) == 0)
          bcm_gige_phy_write(n, PHY_EXT_CTRL, ext | 0x4000);
        bcm_gige_phy_write(n, PHY_SHADOW_EN, shadow);
      }
    } else {
      uint32_t aux;
      if (bcm_gige_aux_read(n, 7, &aux) == 0) bcm_gige_aux_write(n, 7, aux | 0x200);
    }
  }
  // Reads shadow 7 again before adding its own bit, so the 0x200 set just above is kept.
  bcm_gige_set_aux_misc(n);
  return 0;
}

}  // namespace zuvo
