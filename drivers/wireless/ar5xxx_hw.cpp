// AR5xxx hardware record: register access, attach (chip, PHY and radio
// identification, register test, EEPROM, capabilities), chip reset and
// wake-up, the initial-value writers, and the full reset onto a channel.
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pcicap.h"
#include "drivers/wireless/ar5xxx.h"
#include "drivers/wireless/ar5xxx_initvals.h"

namespace zuvo {

// Talks to the chip through 32-bit memory-mapped registers and brings it to a working state on a
// channel. Attach wakes the chip, identifies its MAC, PHY and radio, tests two registers and loads
// the EEPROM, filling one ar5xxx_hw record. The version, radio and revision fields found there
// steer the branches of every later reset. A full reset saves what must survive, goes through
// ar5xxx_hw_nic_wakeup, writes the initial-value tables and lays the card's EEPROM values over
// them. It then tunes, starts the PHY, calibrates and sets up the transmit queue again, so the
// order of these stages matters.
uint32_t ar5xxx_read(ar5xxx_hw* hw, uint32_t reg) {
  return readl(static_cast<uint8_t*>(hw->iobase) + reg);
}
void ar5xxx_write(ar5xxx_hw* hw, uint32_t reg, uint32_t value) {
  writel(value, static_cast<uint8_t*>(hw->iobase) + reg);
}
// Replaces the bits lo to hi, both included, and leaves the others as read. With lo 12 and hi 17
// the mask is 0x3F shifted to 0x3F000. A full 32-bit field has its own case because shifting by 32
// is undefined in C++. Bits of value too wide for the field are dropped.
void ar5xxx_write_bits(ar5xxx_hw* hw, uint32_t reg, unsigned lo, unsigned hi, uint32_t value) {
  uint32_t mask = (hi - lo >= 31 ? ~0u : ((1u << (hi - lo + 1)) - 1)) << lo;
  ar5xxx_write(hw, reg, (ar5xxx_read(hw, reg) & ~mask) | ((value << lo) & mask));
}
void ar5xxx_set_bits(ar5xxx_hw* hw, uint32_t reg, uint32_t bits) {
  ar5xxx_write(hw, reg, ar5xxx_read(hw, reg) | bits);
}
void ar5xxx_clear_bits(ar5xxx_hw* hw, uint32_t reg, uint32_t bits) {
  ar5xxx_write(hw, reg, ar5xxx_read(hw, reg) & ~bits);
}

namespace {

enum : uint32_t {
  CR = 0x0008, RXDP = 0x000C, ISR_5210 = 0x001C, RESET_CTL = 0x4000, SLEEP_CTL = 0x4004,
  PCICFG = 0x4010, GPIOCR = 0x4014, GPIODO = 0x4018, SREV = 0x4020, STA_ID0 = 0x8000,
  STA_ID1 = 0x8004, DEF_ANT = 0x8058, PHY_CHIP_ID = 0x9818, PHY_ACT = 0x981C,
  TXCFG = 0x0030, RXCFG = 0x0034, PCIE_SERDES = 0x4080, PCIE_SERDES_RESET = 0x4084,
};

// Capability 0x10 is PCI Express. A record attached without a PCI device counts as plain PCI.
bool pcie(ar5xxx_hw* hw) { return hw->pci && pci_find_capability(hw->pci, 0x10) != 0; }

// The register test: walking patterns read back.
int register_test(ar5xxx_hw* hw, uint32_t reg) {
  // The tested register is in use, so its value is kept here and put back on success and failure
  // alike.
  uint32_t saved = ar5xxx_read(hw, reg);
  int rc = 0;
  // The counter goes in both halves of the word, so i = 5 writes 0x00050005. A mismatch ends this
  // loop and also skips the fixed patterns, since both loops check rc.
  for (uint32_t i = 0; i < 256 && !rc; i++) {
    uint32_t v = i << 16 | i;
    ar5xxx_write(hw, reg, v);
    if (ar5xxx_read(hw, reg) != v) rc = ar5xxx_err(ZEAGAIN, 1);
    // Puts an unrelated value in between, so the next pattern can't match merely because the
    // register kept the last one.
    ar5xxx_write(hw, reg, 0x0039080F);
  }
  static constexpr uint32_t patterns[4] = {0x55555555, 0xAAAAAAAA, 0x66666666, 0x99999999};
  for (int i = 0; i < 4 && !rc; i++) {
    ar5xxx_write(hw, reg, patterns[i]);
    if (ar5xxx_read(hw, reg) != patterns[i]) rc = ar5xxx_err(ZEAGAIN, 2);
    ar5xxx_write(hw, reg, 0x003B080F);
  }
  ar5xxx_write(hw, reg, saved);
  return rc;
}

// Derives the supported bands and modes, which ar5xxx_main.cpp turns into channel and rate lists.
// In cap_modes bit 0 stands for 5 GHz operation, bit 2 for b and bit 3 for g, as the probe tests
// them. A band the card lacks keeps the zero range of the freshly zeroed record. AR5210 has fixed
// limits and never looks at the EEPROM header.
void fill_capabilities(ar5xxx_hw* hw) {
  if (hw->version == AR5XXX_AR5210) {
    hw->cap_modes |= 3;
    hw->range_5ghz_min = 5120;
    hw->range_5ghz_max = 5430;
    hw->range_2ghz_min = hw->range_2ghz_max = 0;
    return;
  }
  uint16_t h = hw->eeprom.header;
  bool ar5212 = hw->version == AR5XXX_AR5212;
  if (h & AR5XXX_EEPROM_HDR_A) {
    hw->range_5ghz_min = 5005;
    hw->range_5ghz_max = 6100;
    hw->cap_modes |= ar5212 ? 0x13 : 3;
  }
  // The g flag counts only on AR5212. An AR5211 whose header has g but not b gets no 2.4 GHz
  // range.
  if ((h & AR5XXX_EEPROM_HDR_B) || ((h & AR5XXX_EEPROM_HDR_G) && ar5212)) {
    hw->range_2ghz_min = 2412;
    hw->range_2ghz_max = 2732;
    if (h & AR5XXX_EEPROM_HDR_B) hw->cap_modes |= 4;
    if ((h & AR5XXX_EEPROM_HDR_G) && ar5212) hw->cap_modes |= 8;
  }
}

// The radio kind from the 5 GHz radio revision; false when unplaced.
bool identify_radio(ar5xxx_hw* hw, bool* read_2ghz, bool* skip_rev_check) {
  *read_2ghz = false;
  *skip_rev_check = false;
  hw->single_chip = 0;
  // Only the high nibble selects the radio, so revisions 0x30 to 0x4F all mean RF5112. A value not
  // listed falls through to the guesses below.
  switch (hw->radio_5ghz_rev & 0xF0) {
    case 0x10: hw->radio = AR5XXX_RF5111; *read_2ghz = true; return true;
    case 0x30: case 0x40: hw->radio = AR5XXX_RF5112; *read_2ghz = true; return true;
    case 0x50: hw->radio = AR5XXX_RF2413; hw->single_chip = 1; return true;
    case 0x60: hw->radio = AR5XXX_RF5413; hw->single_chip = 1; return true;
    case 0x70: hw->radio = AR5XXX_RF2316; hw->single_chip = 1; return true;
    case 0x80: hw->radio = AR5XXX_RF2317; hw->single_chip = 1; return true;
    case 0xA0:
      // Two radios share this revision nibble, and the MAC version tells them apart.
      hw->radio = hw->mac_version == 0xE || hw->mac_version == 0xF ? AR5XXX_RF2425 : AR5XXX_RF5413;
      hw->single_chip = 1;
      return true;
  }
  if (hw->version == AR5XXX_AR5210) {
    hw->radio = AR5XXX_RF5110;
    return true;
  }
  if (hw->version == AR5XXX_AR5211) {
    hw->radio = AR5XXX_RF5111;
    *read_2ghz = true;
    return true;
  }
  uint16_t mv = hw->mac_version, pr = hw->phy_revision;
  hw->single_chip = 1;
  if (mv == 0xE || mv == 0xF || pr == 0x70) {
    hw->radio = AR5XXX_RF2425;
    hw->radio_5ghz_rev = 0xA2;
  } else if (hw->srev == 0x59 && pr == 0x43) {
    hw->radio = AR5XXX_RF5112;
    hw->single_chip = 0;
    // The value 0x36 is not below 0x35, so ar5xxx_hw_reset skips its extra writes for early RF5112
    // revisions.
    hw->radio_5ghz_rev = 0x36;
    *skip_rev_check = true;
  } else if (mv == 0xB) {
    hw->radio = AR5XXX_RF2316;
    hw->radio_5ghz_rev = 0x70;
  } else if (mv == 0xA || pr == 0x61) {
    hw->radio = AR5XXX_RF5413;
    hw->radio_5ghz_rev = 0x60;
  } else if (pr == 0x45 || mv == 7) {
    hw->radio = AR5XXX_RF2413;
    hw->radio_5ghz_rev = 0x50;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// On success the caller owns the record in *out and gives it back through ar5xxx_hw_detach. On
// failure everything is released here and *out is left as it was.
int ar5xxx_hw_attach(void* sc, void* iobase, pci_device* pci, uint32_t family, ar5xxx_hw** out) {
  auto* hw = static_cast<ar5xxx_hw*>(heap_zalloc(sizeof(ar5xxx_hw)));
  if (!hw) return ar5xxx_err(ZENOMEM, 3);
  hw->sc = sc;
  hw->iobase = iobase;
  hw->pci = pci;
  hw->version = family;
  hw->aifs = 2;
  hw->cw_min = 15;
  hw->retry_override = 0;
  hw->retry_limit = 10;

  bool read_2ghz, skip_rev_check;
  int rc = ar5xxx_hw_init_desc_functions(hw);
  if (rc) goto fail;
  // The chip must be awake before its revision registers are read. After AR5210,
  // ar5xxx_hw_nic_wakeup rejects flags without a band and modulation, so a valid channel type is
  // passed although no channel is chosen yet.
  if ((rc = ar5xxx_hw_nic_wakeup(hw, AR5XXX_CHAN_B))) goto fail;
  hw->srev = ar5xxx_read(hw, SREV);
  // Splits the low byte, so a revision of 0x59 gives MAC version 5 and MAC revision 9. The whole
  // value stays in srev for the range checks elsewhere.
  hw->mac_version = static_cast<uint16_t>((hw->srev >> 4) & 0xF);
  hw->mac_revision = static_cast<uint16_t>(hw->srev & 0xF);
  hw->phy_revision = static_cast<uint16_t>(ar5xxx_read(hw, PHY_CHIP_ID));
  hw->phy_base = 0x9800;
  hw->radio_5ghz_rev = ar5xxx_radio_revision(hw, AR5XXX_CHAN_5GHZ);
  if (!identify_radio(hw, &read_2ghz, &skip_rev_check)) {
    rc = ar5xxx_err(ZENOTSUP, 1);
    goto fail;
  }
  if (read_2ghz) hw->radio_2ghz_rev = ar5xxx_radio_revision(hw, AR5XXX_CHAN_2GHZ);
  if (!skip_rev_check && hw->srev >= 0xC0 && hw->srev <= 0xDF) {
    rc = ar5xxx_err(ZENOTSUP, 2);
    goto fail;
  }
  if (hw->version == AR5XXX_AR5212 && pcie(hw)) {
    static constexpr uint32_t serdes[9] = {0x9248FC00, 0x24924924, 0x28000039,
                                           0x53160824, 0xE5980579, 0x001DEFFF,
                                           0x1AAABE40, 0xBE105554, 0x000E3007};
    // All nine words go to the same register, so the array order is the sequence the chip receives
    // and must not change.
    for (uint32_t v : serdes) ar5xxx_write(hw, PCIE_SERDES, v);
    ar5xxx_write(hw, PCIE_SERDES_RESET, 0);
    mdelay(1);
  }
  if ((rc = register_test(hw, STA_ID0)) || (rc = register_test(hw, 0x9820))) goto fail;
  if (hw->srev > 0x58) ar5xxx_write(hw, PCICFG, 0x1000);
  // Has to come before fill_capabilities, which reads the EEPROM header.
  if ((rc = ar5xxx_eeprom_init(hw))) goto fail;
  fill_capabilities(hw);
  if (hw->srev > 0x6F) {
    hw->combined_mic = 1;
    ar5xxx_set_bits(hw, 0x8120, 4);
  }
  // All ones stands for no BSSID. ar5xxx_config later stores the real one in the same array, and
  // each reset programs it again from there.
  memset(hw->bssid, 0xFF, 6);
  ar5xxx_hw_set_associd(hw, hw->bssid, 0);
  ar5xxx_hw_set_opmode(hw);
  ar5xxx_gain_opt_init(hw);
  *out = hw;
  return 0;

fail:
  // Failures before ar5xxx_eeprom_init also land here, so the free must cope with a record whose
  // EEPROM part was never loaded.
  ar5xxx_eeprom_free(hw);
  heap_free(hw);
  return rc;
}

void ar5xxx_hw_detach(ar5xxx_hw* hw) {
  if (!hw) return;
  heap_free(hw->rf_banks);
  ar5xxx_eeprom_free(hw);
  heap_free(hw);
}

// The return value is the answer: 0 means supported, an error means not. Only capability 6 also
// stores a number, and sub is not looked at. The channel reset in ar5xxx_main.cpp asks for 13
// before it programs the BSSID mask, so there only AR5212 gets one.
int ar5xxx_hw_get_capability(ar5xxx_hw* hw, uint32_t cap, uint32_t sub, uint32_t* result) {
  switch (cap) {
    case 6:
      if (result) *result = 1;
      return 0;
    case 7: case 9: case 12:
      return 0;
    case 8: case 13: case 16:
      return hw->version == AR5XXX_AR5212 ? 0 : ar5xxx_err(ZEINVAL, 10);
    default:
      return ar5xxx_err(ZEINVAL, 10);
  }
}

// Puts the units named by bits into reset, or releases them all when bits is 0, and waits until
// the register shows it.
int ar5xxx_hw_nic_reset(ar5xxx_hw* hw, uint32_t bits) {
  ar5xxx_write(hw, RESET_CTL, bits);
  // PCI writes may be posted. Reading any register forces the write out to the chip before the
  // delay starts.
  ar5xxx_read(hw, RXDP);
  udelay(15);
  uint32_t width = hw->version == AR5XXX_AR5210 ? 0xF : 3;
  // With bits set, only those bits are awaited; with 0, the whole width must read clear. On AR5212
  // a request of 0x13 gives mask 3 and target 3, so bit 4 is written but never waited for. A
  // request of 0 gives mask 3 and target 0.
  uint32_t mask = (bits ? bits : ~0u) & width, target = bits & width;
  int rc = ar5xxx_err(ZEAGAIN, 3);
  // Gives up after 20000 polls of 15 microseconds, about 300 ms.
  for (int i = 0; i < 20000; i++) {
    if ((ar5xxx_read(hw, RESET_CTL) & mask) == target) {
      rc = 0;
      break;
    }
    udelay(15);
  }
  if (!(target & 1)) ar5xxx_write(hw, 0x0014, 0);
  return rc;
}

int ar5xxx_hw_set_power_awake(ar5xxx_hw* hw) {
  uint32_t sta = ar5xxx_read(hw, STA_ID1);
  uint32_t sleep = ar5xxx_read(hw, SLEEP_CTL);
  // If any of the top ten bits is set, the value read is not used and 0 is written instead.
  // Otherwise only bits 16 and 17 are cleared.
  sleep = (sleep & 0xFFC00000) ? 0 : (sleep & ~0x30000u);
  ar5xxx_write(hw, SLEEP_CTL, sleep);
  udelay(15);
  // Waits up to about 10 ms for PCICFG bit 16 to clear, writing the wake request again after each
  // try. STA_ID1 is written back only once the chip is awake, from the value read at the start
  // less bit 18.
  for (int i = 0; i < 50; i++) {
    if (!(ar5xxx_read(hw, PCICFG) & 0x10000)) {
      ar5xxx_write(hw, STA_ID1, sta & ~0x40000u);
      return 0;
    }
    udelay(200);
    ar5xxx_write(hw, SLEEP_CTL, sleep);
  }
  return ar5xxx_err(ZEIO, 2);
}

// Turns the channel flags into clock, mode and turbo words, then puts the chip in reset, wakes it,
// releases it and writes those words. They must come after the release, since a reset would undo
// them.
int ar5xxx_hw_nic_wakeup(ar5xxx_hw* hw, uint16_t flags) {
  int rc = ar5xxx_hw_set_power_awake(hw);
  if (rc) return rc;
  uint32_t clock = 0, mode = 0, turbo = 0;
  bool ar5210 = hw->version == AR5XXX_AR5210, ar5211 = hw->version == AR5XXX_AR5211;
  if (!ar5210) {
    // Relies on the radio constants being ordered by generation. For RF5112 on AR5212 with a 2.4
    // GHz CCK channel, clock becomes 0xAB with 0x40 added, 0xEB, and mode becomes 8 with 3 added,
    // 0xB.
    bool late = hw->radio >= AR5XXX_RF5112;
    uint32_t base = late ? 0x40 : 0;
    mode = late ? 8 : 0;
    if (flags & AR5XXX_CHAN_2GHZ) {
      clock = (ar5211 ? 0x19 : 0xAB) | base;
      if (flags & AR5XXX_CHAN_CCK)
        mode |= 3;
      else if (flags & AR5XXX_CHAN_OFDM)
        mode |= ar5211 ? 2 : 6;
      else
        return ar5xxx_err(ZEINVAL, 11);
    } else if (flags & AR5XXX_CHAN_5GHZ) {
      // The added base applies only to the second arm, so RF5413 gets exactly 4. The 5 GHz band
      // has no CCK rates, so OFDM is required.
      clock = hw->radio == AR5XXX_RF5413 ? 4 : (ar5211 ? 0x18 : 0xAA) | base;
      if (!(flags & AR5XXX_CHAN_OFDM)) return ar5xxx_err(ZEINVAL, 11);
    } else {
      return ar5xxx_err(ZEINVAL, 11);
    }
    turbo = flags & AR5XXX_CHAN_TURBO ? 3 : 0;
  } else if (flags & AR5XXX_CHAN_TURBO) {
    ar5xxx_write(hw, 0x9804, 1);
  }
  if (ar5210) {
    rc = ar5xxx_hw_nic_reset(hw, 0x1F);
    mdelay(2);
  } else {
    // On PCI Express bit 4 is left out of the reset request.
    rc = ar5xxx_hw_nic_reset(hw, pcie(hw) ? 3 : 0x13);
  }
  if (rc) return ar5xxx_err(ZEIO, 3);
  if ((rc = ar5xxx_hw_set_power_awake(hw))) return rc;
  if (ar5xxx_hw_nic_reset(hw, 0)) return ar5xxx_err(ZEIO, 4);
  if (!ar5210) {
    // The 300 microsecond settling time is spent only when the clock word really changes.
    if (ar5xxx_read(hw, 0x987C) != clock) {
      ar5xxx_write(hw, 0x987C, clock);
      udelay(300);
    }
    ar5xxx_write(hw, 0xA200, mode);
    ar5xxx_write(hw, 0x9804, turbo);
  }
  return 0;
}

namespace {

void write_mode_table(ar5xxx_hw* hw, const ar5xxx_table<ar5xxx_ini_mode>& t, unsigned mode) {
  // Each row holds one value per mode. The column isn't checked here; ar5xxx_hw_write_initvals
  // does that first.
  for (uint32_t i = 0; i < t.count; i++) {
    ar5xxx_write(hw, t.rows[i].reg, t.rows[i].value[mode]);
    udelay(1);
  }
}

void write_common_table(ar5xxx_hw* hw, const ar5xxx_table<ar5xxx_ini>& t, int change_channel) {
  for (uint32_t i = 0; i < t.count; i++) {
    const ar5xxx_ini& r = t.rows[i];
    // A channel change leaves the 0x8000 block alone, which holds station state such as STA_ID0
    // and DEF_ANT.
    if (change_channel && r.reg >= 0x8000 && r.reg <= 0x8FFF) continue;
    // The read itself is the point of such a row, and its result is thrown away.
    if (r.kind == AR5XXX_INI_READ) {
      ar5xxx_read(hw, r.reg);
      continue;
    }
    if (i % 64) udelay(1);
    ar5xxx_write(hw, r.reg, r.value);
  }
}

}  // namespace

int ar5xxx_hw_write_initvals(ar5xxx_hw* hw, unsigned mode, int change_channel) {
  const ar5xxx_initvals& iv = ar5xxx_initval_tables;
  if (mode >= AR5XXX_INI_MODES) return ar5xxx_err(ZEINVAL, 12);
  switch (hw->version) {
    case AR5XXX_AR5212: {
      // Keeps the radio number inside the eight-entry per-radio tables before it is used as an
      // index.
      if (hw->radio < AR5XXX_RF5111 || hw->radio > AR5XXX_RF2425) return ar5xxx_err(ZEINVAL, 12);
      write_mode_table(hw, iv.ar5212_mode, mode);
      write_mode_table(hw, iv.radio_mode[hw->radio], mode);
      write_common_table(hw, iv.ar5212_common, change_channel);
      write_common_table(hw, iv.radio_common[hw->radio], change_channel);
      // These two values replace what the tables set, so they must follow them.
      if (hw->radio == AR5XXX_RF2316) {
        ar5xxx_write(hw, 0x9808, 0x4000);
        ar5xxx_write(hw, 0xA274, 0x081B7CAA);
      }
      write_common_table(hw, hw->radio == AR5XXX_RF5111 ? iv.bbgain_rf5111 : iv.bbgain_rf5112,
                         change_channel);
      return 0;
    }
    case AR5XXX_AR5211:
      // AR5211 has columns only for a, a turbo and b, so an 802.11g channel fails here.
      if (mode > 2) return ar5xxx_err(ZEINVAL, 12);
      write_mode_table(hw, iv.ar5211_mode, mode);
      write_common_table(hw, iv.ar5211_common, change_channel);
      write_common_table(hw, iv.bbgain_rf5111, change_channel);
      return 0;
    case AR5XXX_AR5210:
      // AR5210 has no per-mode table, so mode makes no difference.
      write_common_table(hw, iv.ar5210_common, change_channel);
      return 0;
  }
  return 0;
}

namespace {


// Highest set bit position (1-based); 0 for 0.
unsigned highest_bit(uint32_t v) {
  unsigned n = 0;
  while (v) {
    n++;
    v >>= 1;
  }
  return n;
}

}  // namespace

int ar5xxx_hw_reset(ar5xxx_hw* hw, net80211_device* dev, net80211_channel* chan,
                    int change_channel) {
  bool ar5210 = hw->version == AR5XXX_AR5210, ar5212 = hw->version == AR5XXX_AR5212;
  unsigned eemode, band, ini;
  // Picks three indexes: eemode for the EEPROM arrays, band for the RF gain table and ini for the
  // initial-value column. An a turbo channel shares eemode 0 with plain a and differs only in ini.
  switch (chan->hw_value & 0x1F0) {
    case AR5XXX_CHAN_A: eemode = 0, band = 0, ini = 0; break;
    case AR5XXX_CHAN_A_TURBO: eemode = 0, band = 0, ini = 1; break;
    case AR5XXX_CHAN_B: eemode = 1, band = 1, ini = 2; break;
    case AR5XXX_CHAN_G: eemode = 2, band = 1, ini = 3; break;
    case AR5XXX_CHAN_G_TURBO:
      if (hw->version == AR5XXX_AR5211) return ar5xxx_err(ZEINVAL, 13);
      eemode = 2, band = 1, ini = 4;
      break;
    default:
      return ar5xxx_err(ZEINVAL, 13);
  }
  if (ar5210) eemode = band = ini = 0;
  const ar5xxx_eeprom* ee = &hw->eeprom;
  uint32_t seq[10] = {};
  unsigned nseq = hw->srev <= 0x3F ? 10 : 1;
  uint32_t def_ant = 0;
  if (!ar5210) {
    // The sequence counters and the default antenna must be read before ar5xxx_hw_nic_wakeup
    // resets the chip, and they are written back near the end. MAC revisions up to 0x3F have ten
    // counters, later ones a single one.
    if (change_channel)
      for (unsigned q = 0; q < nseq; q++) seq[q] = ar5xxx_read(hw, 0x1140 + 4 * q);
    def_ant = ar5xxx_read(hw, DEF_ANT);
    if (ar5212 && change_channel && hw->rf_banks) ar5xxx_gain_opt_step(hw);
  }
  uint32_t s_pcicfg = ar5xxx_read(hw, PCICFG), s_gpiocr = ar5xxx_read(hw, GPIOCR);
  uint32_t s_gpiodo = ar5xxx_read(hw, GPIODO), s_sta1 = ar5xxx_read(hw, STA_ID1);

  int rc = ar5xxx_hw_nic_wakeup(hw, chan->hw_value);
  if (rc) return rc;
  ar5xxx_write(hw, 0x9800, hw->srev <= 0x3F ? 0x47 : 7);
  // The tables set the baseline, so the per-card writes below must stay after them or they would
  // be overwritten.
  if ((rc = ar5xxx_hw_write_initvals(hw, ini, change_channel))) return rc;

  if (ar5210) {
    mdelay(1);
    ar5xxx_write(hw, PHY_ACT, 2);
    mdelay(1);
  } else {
    if ((rc = ar5xxx_rfgain_init(hw, band))) return rc;
    mdelay(1);
    if (ar5212 && hw->phy_revision > 0x41) {
      ar5xxx_write(hw, 0x982C, 0x0002A002);
      ar5xxx_clear_bits(hw, 0xA228, 1u << 9);
      ar5xxx_write_bits(hw, 0xA228, 10, 16, 2);
      ar5xxx_write(hw, 0x8060, 0xF);
    }
    if (hw->phy_revision > 0x42) {
      ar5xxx_write(hw, 0xA254, 0);
      if (hw->phy_revision != 0x43) ar5xxx_clear_bits(hw, TXCFG, 1u << 15);
    }
    if (ar5212) ar5xxx_write(hw, 0x9878, hw->mac_version == 0xF ? 10 : ee->is_hb63 ? 50 : 14);
    if (hw->radio == AR5XXX_RF5413 || hw->mac_version == 0xF) {
      // Channels 11 and 12, at 2462 and 2467 MHz, get 0 and all others 1.
      uint32_t v = chan->center_freq == 2462 || chan->center_freq == 2467 ? 0 : 1;
      if (ar5xxx_read(hw, 0xA24C) != v) ar5xxx_write(hw, 0xA24C, v);
    }
    if (hw->radio == AR5XXX_RF5112 && hw->radio_5ghz_rev < 0x35) {
      ar5xxx_write(hw, 0xA204, 0);
      ar5xxx_write(hw, 0x9944, chan->hw_value & AR5XXX_CHAN_5GHZ ? 0xFFB81020 : 0xFFB80D20);
    }
    if (hw->srev <= 0x3F) {
      ar5xxx_write_bits(hw, 0x801C, 25, 31, 0);
      ar5xxx_write(hw, 0x005C, 0);
      ar5xxx_write(hw, 0x9878, 8);
      ar5xxx_set_bits(hw, 0x8048, 1u << 10);
    }
    if ((rc = ar5xxx_txpower_set(hw, chan, eemode, 25))) return rc;
    if (ar5212 && dev && dev->hw) {
      const net80211_hardware_info* info = dev->hw;
      for (unsigned i = 0; i < info->nr_rates[NET80211_BAND_2GHZ]; i++) {
        uint16_t rate = info->rates[NET80211_BAND_2GHZ][i];
        uint8_t code = ar5xxx_rate_code(rate);
        // Fourteen bytes is the length of an 802.11 ACK, so the table tells the chip how long the
        // answer to each rate takes.
        uint32_t dur = net80211_duration(dev, 14, rate);
        ar5xxx_write(hw, 0x8700 + 4u * code, dur);
        // These three CCK rates have a second code for the short preamble, four above the long
        // one, hence 16 bytes further on. Rate 20 has code 0x1A, so its entries are at 0x8768 and
        // 0x8778.
        if (rate == 20 || rate == 55 || rate == 110) ar5xxx_write(hw, 0x8710 + 4u * code, dur);
      }
    }
    if ((rc = ar5xxx_rfregs(hw, chan, ini))) return rc;
    if (ar5212 && (chan->hw_value & AR5XXX_CHAN_OFDM)) {
      uint32_t clock = 40;
      // Scales the clock against the carrier as mantissa and exponent. The product before the
      // halving is 3355443200, which fits 32 bits; a clock above 51 would wrap. At 2412 MHz q is
      // 695572 and its highest set bit is 19, so the rounded mantissa is 21737 and the exponent
      // field is 3.
      uint32_t q = (clock * 5 * (1u << 24) / 2) / chan->center_freq;
      unsigned e = highest_bit(q);
      if (e == 0) return ar5xxx_err(ZEINVAL, 14);
      e -= 1;   // position of the highest set bit
      // The shift by e - 15 below would be negative for a smaller exponent.
      if (e < 15) return ar5xxx_err(ZEINVAL, 14);
      uint32_t man = (q + (1u << (e - 15))) >> (e - 14);
      ar5xxx_write_bits(hw, 0x9814, 17, 31, man);
      ar5xxx_write_bits(hw, 0x9814, 13, 16, 22 - e);
    }
    if (hw->radio == AR5XXX_RF5111) {
      if (ini == 2)
        ar5xxx_set_bits(hw, TXCFG, 8);
      else
        ar5xxx_clear_bits(hw, TXCFG, 8);
    }
    // A default antenna of 0 uses settings 1 and 2, one in each register. A default of 1 puts
    // setting 1 in both, and any other puts setting 2 in both.
    unsigned x = def_ant == 0 ? 1 : def_ant == 1 ? 1 : 2, y = def_ant == 0 ? 2 : def_ant == 1 ? 1 : 2;
    ar5xxx_write(hw, 0x9960, hw->antenna[eemode][x]);
    ar5xxx_write(hw, 0x9964, hw->antenna[eemode][y]);
    if (hw->phy_revision < 0x42) {
      hw->txpower.cck_ofdm_gain_delta = static_cast<int16_t>(ee->cck_ofdm_gain_delta);
    } else {
      // The extra delta applies only on channel 14, at 2484 MHz. Both results are negated and cut
      // to six bits, so a gain delta of 5 becomes 0x3B. The comparison with AR5XXX_CHAN_G is
      // exact, so g turbo gets 0.
      int d = (ee->cck_ofdm_power_delta - (chan->center_freq == 2484 ? ee->scaled_cck_delta : 0)) / 5;
      if (chan->hw_value == AR5XXX_CHAN_G)
        ar5xxx_write(hw, 0x994C, (static_cast<uint32_t>(-static_cast<int>(ee->cck_ofdm_gain_delta)) & 0x3F) << 6 |
                                     ((static_cast<uint32_t>(-d) << 18) & 0xFC0000));
      else
        ar5xxx_write(hw, 0x994C, 0);
    }
    ar5xxx_write(hw, 0x9910, (ar5xxx_read(hw, 0x9910) & 0xFFFFFC0F) |
                                 ((hw->antenna[eemode][0] << 4) & 0x3E0) | 0x10);
    ar5xxx_write(hw, 0x9968, (static_cast<uint32_t>(ee->nf_thr[eemode]) & 0x1FF) | 0x200);
    // EEPROMs before version 0x5000 supply no turbo values here, so a turbo channel then uses the
    // normal ones.
    bool turbo = (chan->hw_value & AR5XXX_CHAN_TURBO) && ee->version >= 0x5000;
    ar5xxx_write_bits(hw, 0x9844, 7, 13,
                      turbo ? ee->switch_settling_turbo[eemode] : ee->switch_settling[eemode]);
    ar5xxx_write_bits(hw, 0x9848, 12, 17, turbo ? ee->atn_tx_rx_turbo[eemode] : ee->atn_tx_rx[eemode]);
    ar5xxx_write_bits(hw, 0x9850, 0, 7,
                      turbo ? ee->adc_desired_size_turbo[eemode] : ee->adc_desired_size[eemode]);
    ar5xxx_write_bits(hw, 0x9850, 8, 15,
                      turbo ? ee->pga_desired_size_turbo[eemode] : ee->pga_desired_size[eemode]);
    if (turbo)
      ar5xxx_write_bits(hw, 0xA20C, 18, 23, ee->margin_tx_rx_turbo[eemode]);
    else if (ee->version >= 0x4001)
      ar5xxx_write_bits(hw, 0xA20C, 18, 23, ee->margin_tx_rx[eemode]);
    uint32_t off = ee->tx_end2xpa_disable[eemode], on = ee->tx_frm2xpa_enable[eemode];
    // Each time fills two neighbouring bytes, so off 2 and on 14 give 0x02020E0E.
    ar5xxx_write(hw, 0x9834, off << 24 | off << 16 | on << 8 | on);
    ar5xxx_write_bits(hw, 0x9828, 8, 15, ee->tx_end2xlna_enable[eemode]);
    ar5xxx_write_bits(hw, 0x9864, 12, 18, ee->thr_62[eemode]);
    uint32_t div = hw->radio == AR5XXX_RF5112 || hw->radio == AR5XXX_RF5413 || hw->mac_version == 0xF ? 40 : 32;
    // What counts is how far the carrier lies above a multiple of div. At 2412 MHz with div 32 the
    // remainder is 12, so the field is 2. At 2437 MHz it is 5, so the EEPROM value plus 2 is used.
    uint32_t r = chan->center_freq % div;
    ar5xxx_write_bits(hw, 0x9924, 1, 7,
                      r == 0 || (r >= 10 && r <= 22) ? 2 : (ee->false_detect[eemode] + 2) & 0x7F);
    ar5xxx_set_bits(hw, 0x9920, (static_cast<uint32_t>(ee->i_cal[eemode]) << 5) | ee->q_cal[eemode] | 0x800);
    if (ee->version > 0x5000) ar5xxx_write(hw, 0x99E0, 0);
  }
  if (!ar5210) {
    if (change_channel)
      for (unsigned q = 0; q < nseq; q++) ar5xxx_write(hw, 0x1140 + 4 * q, seq[q]);
    ar5xxx_write(hw, DEF_ANT, def_ant);
  }
  ar5xxx_set_bits(hw, PCICFG, s_pcicfg & 0x00FE0060);
  ar5xxx_write(hw, GPIOCR, s_gpiocr);
  ar5xxx_write(hw, GPIODO, s_gpiodo);
  const uint8_t* id = hw->sta_id;
  // The address goes out lowest byte first, so bytes 1 to 6 become 0x04030201 here and 0x0605 in
  // STA_ID1. The cast keeps a fourth byte of 0x80 or more from shifting into the sign bit. STA_ID1
  // also takes bits 21 to 26 from the saved value.
  ar5xxx_write(hw, STA_ID0, id[0] | id[1] << 8 | id[2] << 16 | static_cast<uint32_t>(id[3]) << 24);
  ar5xxx_write(hw, STA_ID1, (id[4] | id[5] << 8) | (s_sta1 & 0x07E00000));
  ar5xxx_hw_set_associd(hw, hw->bssid, 0);
  ar5xxx_hw_set_opmode(hw);
  if (!ar5210) ar5xxx_write(hw, 0x0080, 0xFFFFFFFF);
  ar5xxx_write(hw, 0x8018, 0x781);
  if (hw->srev > 0x77) {
    ar5xxx_write(hw, 0x8118, 0x000100AA);
    ar5xxx_write(hw, 0x811C, 0x3210);
  }
  if (ar5212) ar5xxx_write(hw, 0x8108, 0x52);
  // The synthesizer must be tuned before the PHY is activated on the next line.
  if ((rc = ar5xxx_channel_set(hw, chan))) return rc;
  ar5xxx_write(hw, PHY_ACT, 1);
  if (!ar5210) {
    uint32_t delay = ar5xxx_read(hw, 0x9914) & 0x3FFF;
    // The 14-bit delay counts in different units for CCK. A reading of 1000 becomes 181 for CCK
    // and 100 otherwise, which means a wait of 462 or 300 microseconds.
    delay = chan->hw_value & AR5XXX_CHAN_CCK ? delay * 4 / 22 : delay / 10;
    udelay(100 + 2 * delay);
  } else {
    mdelay(1);
  }
  uint32_t s9808 = ar5xxx_read(hw, 0x9808);
  ar5xxx_write(hw, 0x9808, 0x3800);
  // Waits at most about 4 ms, and running out is not an error. Register 0x9808 holds a temporary
  // value meanwhile and is restored afterwards.
  for (int i = 0; i < 21 && (ar5xxx_read(hw, 0x9C24) & 0x10); i++) udelay(200);
  ar5xxx_write(hw, 0x9808, s9808);
  ar5xxx_set_bits(hw, 0x9860, 1);
  // IQ calibration is started for every mode but b, and iq_cal_pending records that a result is
  // due.
  if (ini == 2) {
    hw->iq_cal_pending = 0;
  } else {
    hw->iq_cal_pending = 1;
    ar5xxx_set_bits(hw, 0x9920, 0xF000);
    ar5xxx_set_bits(hw, 0x9920, 0x10000);
  }
  // Bit 0 was set above to start the calibration and clears when it ends. After about 300 ms the
  // reset carries on regardless.
  for (int i = 0; i < 20000 && (ar5xxx_read(hw, 0x9860) & 1); i++) udelay(15);
  ar5xxx_noise_floor(hw, chan->center_freq);
  if ((rc = ar5xxx_hw_reset_tx_queue(hw))) return rc;
  if (!ar5210) {
    ar5xxx_write_bits(hw, TXCFG, 0, 2, 5);
    ar5xxx_write_bits(hw, RXCFG, 0, 2, 5);
    ar5xxx_hw_set_imr(hw, hw->imr);
    ar5xxx_write_bits(hw, 0x8020, 23, 24, 0);
  } else {
    ar5xxx_write_bits(hw, 0x8024, 23, 24, 0);
  }
  return 0;
}

}  // namespace zuvo
