// AR5xxx EEPROM: word reads through the chip, the header, the per-mode
// analogue blocks, the three power-calibration layouts turned into
// power-detector curves, target powers and conformance-test limits, and
// the station address.
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/wireless/ar5xxx.h"

namespace zuvo {

// The two _5210 registers stand in for EEPROM_DATA and EEPROM_STATUS on the AR5210. The status
// bits have the same meaning on both, so one polling loop serves either chip.
enum : uint32_t {
  EEPROM_BASE = 0x6000, EEPROM_DATA = 0x6004, EEPROM_CMD = 0x6008, EEPROM_STATUS = 0x600C,
  EEPROM_DATA_5210 = 0x6800, EEPROM_STATUS_5210 = 0x6C00, PCICFG = 0x4010,
};

// Starts one word read and polls until the chip reports it finished. Returns 0 with the word in
// *result. On an error or timeout *result keeps the 0xFFFF stored first, so a caller never sees an
// uninitialised value.
int ar5xxx_eeprom_read(ar5xxx_hw* hw, uint32_t offset, uint16_t* result) {
  *result = 0xFFFF;
  uint32_t status_reg, data_reg;
  if (hw->version == AR5XXX_AR5210) {
    ar5xxx_set_bits(hw, PCICFG, 1);
    // On the AR5210 this access itself starts the EEPROM read, so its return value is dropped. The
    // word is fetched from the data register later.
    ar5xxx_read(hw, EEPROM_BASE + 4 * offset);
    status_reg = EEPROM_STATUS_5210;
    data_reg = EEPROM_DATA_5210;
  } else {
    // The offset has to be in place before the command bit is set, because setting that bit starts
    // the read.
    ar5xxx_write(hw, EEPROM_BASE, offset);
    ar5xxx_set_bits(hw, EEPROM_CMD, 1);
    status_reg = EEPROM_STATUS;
    data_reg = EEPROM_DATA;
  }
  // 20000 polls with 15 microseconds between them give the chip at least 300 ms before the read
  // counts as timed out.
  for (int i = 0; i < 20000; i++) {
    uint32_t status = ar5xxx_read(hw, status_reg);
    // Bit 1 means finished and bit 0 means failed. The failure bit is looked at only once the
    // finished bit is set.
    if (status & 2) {
      if (status & 1) return ar5xxx_err(ZEIO, 1);
      *result = static_cast<uint16_t>(ar5xxx_read(hw, data_reg));
      return 0;
    }
    udelay(15);
  }
  return ar5xxx_err(ZETIMEDOUT, 1);
}

// Turns a stored channel bin into MHz. Layouts above 0x3002 are linear: mode a bin 76 gives 5 * 76
// + 4800 = 5180, and a 2.4 GHz bin of 112 gives 2412.
uint16_t ar5xxx_eeprom_bin2freq(const ar5xxx_eeprom* ee, uint16_t bin, unsigned mode) {
  // 0xFF marks an unused slot and is passed through unchanged, so callers can test the returned
  // frequency for 0xFF.
  if (bin == 0xFF) return 0xFF;
  if (mode == AR5XXX_EEMODE_A) {
    if (ee->version > 0x3002) return static_cast<uint16_t>(5 * bin + 4800);
    // The older mode a scale changes step at bin 62: bin 62 gives 5720 in steps of 10 MHz, and bin
    // 63 gives 5725 in steps of 5 MHz.
    return static_cast<uint16_t>(bin > 62 ? 5 * bin + 5410 : 10 * bin + 5100);
  }
  return static_cast<uint16_t>(ee->version > 0x3002 ? bin + 2300 : bin + 2400);
}

namespace {

// Bits lo-hi of a word.
constexpr uint16_t bits(uint16_t w, unsigned lo, unsigned hi) {
  // Both ends are inclusive: bits(0xABCD, 4, 7) shifts to 0xABC and masks with 0xF, giving 0xC.
  return static_cast<uint16_t>((w >> lo) & ((1u << (hi - lo + 1)) - 1));
}

// A cursor over EEPROM words; the first failed read sticks.
struct reader {
  ar5xxx_hw* hw;
  uint32_t off;
  int rc = 0;
  // After a failure this returns 0xFFFF without touching the chip, while the offset still
  // advances. Callers can therefore parse a whole run of words and test rc once, but must do so
  // before relying on the values.
  uint16_t next() {
    uint16_t v = 0xFFFF;
    if (rc == 0) rc = ar5xxx_eeprom_read(hw, off, &v);
    off++;
    return v;
  }
};

ar5xxx_pcal_pier* piers_of(ar5xxx_eeprom* ee, unsigned mode) {
  return mode == AR5XXX_EEMODE_A ? ee->piers_a : mode == AR5XXX_EEMODE_B ? ee->piers_b : ee->piers_g;
}
// Upper bound on the pier slots of a mode. The calibration readers stop at it and
// ar5xxx_eeprom_free walks all of it.
unsigned max_piers(unsigned mode) { return mode == AR5XXX_EEMODE_A ? 10 : 4; }

// Tells whether the header word declares the mode present. It needs ee->header, so
// ar5xxx_eeprom_init must have read the header first.
bool listed(const ar5xxx_eeprom* ee, unsigned mode) {
  uint16_t bit = mode == AR5XXX_EEMODE_A ? AR5XXX_EEPROM_HDR_A
                 : mode == AR5XXX_EEMODE_B ? AR5XXX_EEPROM_HDR_B : AR5XXX_EEPROM_HDR_G;
  return ee->header & bit;
}

// Unpacks one mode's analogue settings from consecutive words. Fields straddle word boundaries and
// newer versions insert extra words, so each next() must stay in sequence: one read too many or
// too few shifts everything after it. A word left in w at the end of one section is often still
// needed by the next.
int read_mode_block(ar5xxx_hw* hw, unsigned mode, uint32_t start) {
  ar5xxx_eeprom* ee = &hw->eeprom;
  uint16_t v = ee->version;
  reader r{hw, start};
  uint16_t* ac = ee->ant_control[mode];
  uint16_t w = r.next();
  ee->switch_settling[mode] = bits(w, 8, 14);
  ee->atn_tx_rx[mode] = bits(w, 2, 7);
  // Six-bit values split over two words are built in two steps. With 2 in these bits and 5 in the
  // top four bits of the next word, ac[0] becomes 2 << 4 | 5 = 37.
  ac[0] = static_cast<uint16_t>(bits(w, 0, 1) << 4);
  w = r.next();
  ac[0] |= bits(w, 12, 15);
  ac[1] = bits(w, 6, 11);
  ac[2] = bits(w, 0, 5);
  w = r.next();
  ac[3] = bits(w, 10, 15);
  ac[4] = bits(w, 4, 9);
  ac[5] = static_cast<uint16_t>(bits(w, 0, 3) << 2);
  w = r.next();
  ac[5] |= bits(w, 14, 15);
  ac[6] = bits(w, 8, 13);
  ac[7] = bits(w, 2, 7);
  ac[8] = static_cast<uint16_t>(bits(w, 0, 1) << 4);
  w = r.next();
  ac[8] |= bits(w, 12, 15);
  ac[9] = bits(w, 6, 11);
  ac[10] = bits(w, 0, 5);
  // bg_pier below only increments this count, so it has to start from zero.
  ee->n_piers[mode] = 0;
  // The eleven settings are packed into three words. The second and third each hold five six-bit
  // values, at bits 0, 6, 12, 18 and 24; the first holds ac[0] alone, shifted up by four.
  hw->antenna[mode][0] = static_cast<uint32_t>(ac[0]) << 4;
  hw->antenna[mode][1] = ac[1] | ac[2] << 6 | ac[3] << 12 | ac[4] << 18 | static_cast<uint32_t>(ac[5]) << 24;
  hw->antenna[mode][2] = ac[6] | ac[7] << 6 | ac[8] << 12 | ac[9] << 18 | static_cast<uint32_t>(ac[10]) << 24;

  w = r.next();
  ee->adc_desired_size[mode] = static_cast<uint8_t>(bits(w, 8, 15));
  // Mode a stores four ob/db pairs across two words. The other modes store only pair 1 here; their
  // pair 0 comes from a later word, or from ar5xxx_eeprom_init for versions up to 0x3002.
  if (mode == AR5XXX_EEMODE_A) {
    ee->ob[mode][3] = bits(w, 5, 7);
    ee->db[mode][3] = bits(w, 2, 4);
    ee->ob[mode][2] = static_cast<uint16_t>(bits(w, 0, 1) << 1);
    w = r.next();
    ee->ob[mode][2] |= bits(w, 15, 15);
    ee->db[mode][2] = bits(w, 12, 14);
    ee->ob[mode][1] = bits(w, 9, 11);
    ee->db[mode][1] = bits(w, 6, 8);
    ee->ob[mode][0] = bits(w, 3, 5);
    ee->db[mode][0] = bits(w, 0, 2);
  } else {
    ee->ob[mode][1] = bits(w, 4, 6);
    ee->db[mode][1] = bits(w, 0, 2);
  }
  w = r.next();
  ee->tx_end2xlna_enable[mode] = bits(w, 8, 15);
  // Versions up to 0x3002 use fixed thresholds here instead of the stored byte. The word is still
  // read, since its upper byte is needed.
  ee->thr_62[mode] = v <= 0x3002 ? (mode == AR5XXX_EEMODE_A ? 15 : 28) : bits(w, 0, 7);
  w = r.next();
  ee->tx_end2xpa_disable[mode] = bits(w, 8, 15);
  ee->tx_frm2xpa_enable[mode] = bits(w, 0, 7);
  w = r.next();
  ee->pga_desired_size[mode] = static_cast<uint8_t>(bits(w, 8, 15));
  // The stored byte is signed: 0xCA becomes -54, the same value that the older layouts are given
  // for mode a.
  ee->nf_thr[mode] = v <= 0x3002 ? (mode == AR5XXX_EEMODE_A ? -54 : -1)
                                 : static_cast<int8_t>(bits(w, 0, 7));
  w = r.next();
  ee->xlna_gain[mode] = bits(w, 5, 12);
  ee->x_gain[mode] = bits(w, 1, 4);
  ee->xpd[mode] = bits(w, 0, 0);
  if (v >= 0x4000) ee->fixed_bias[mode] = bits(w, 13, 13);
  // This word exists only from 0x3003 on. Bits 13-15 are left in w for the i_gain step below,
  // which uses them from 0x3004 on.
  if (v >= 0x3003) {
    w = r.next();
    ee->false_detect[mode] = bits(w, 6, 12);
    if (mode == AR5XXX_EEMODE_A) {
      ee->xr_power[mode] = bits(w, 0, 5);
    } else {
      ee->ob[mode][0] = bits(w, 0, 2);
      ee->db[mode][0] = bits(w, 3, 5);
    }
  }
  if (v <= 0x3003) {
    ee->i_gain[mode] = 10;
    ee->cck_ofdm_power_delta = 15;
  } else {
    // The low three bits of i_gain come from the word already in w and the high three from the
    // next one: 5 and then 2 give 2 << 3 | 5 = 21.
    ee->i_gain[mode] = bits(w, 13, 15);
    w = r.next();
    ee->i_gain[mode] |= static_cast<uint16_t>(bits(w, 0, 2) << 3);
    // These deltas are single values for the whole device, so only the mode g block supplies them.
    if (mode == AR5XXX_EEMODE_G) {
      ee->cck_ofdm_power_delta = bits(w, 3, 10);
      if (v >= 0x4006) ee->scaled_cck_delta = bits(w, 11, 15);
    }
  }
  // Stores a pier at its given slot but counts it only if the bin is not the unused marker. These
  // counts and frequencies are what read_pcal_5112 later uses for modes b and g.
  auto bg_pier = [&](ar5xxx_pcal_pier* p, unsigned m, uint16_t bin) {
    p->freq = ar5xxx_eeprom_bin2freq(ee, bin, m);
    if (p->freq != 0xFF) ee->n_piers[m]++;
  };
  if (v >= 0x4000) {
    if (mode == AR5XXX_EEMODE_A) {
      // For mode a the calibration values share the word that supplied the high bits of i_gain, so
      // nothing new is read before this.
      ee->i_cal[mode] = bits(w, 8, 13);
      ee->q_cal[mode] = bits(w, 3, 7);
      if (v >= 0x4001) {
        w = r.next();
        ee->margin_tx_rx[mode] = bits(w, 0, 5);
      }
    } else if (mode == AR5XXX_EEMODE_B) {
      w = r.next();
      bg_pier(&ee->piers_b[0], mode, bits(w, 0, 7));
      bg_pier(&ee->piers_b[1], mode, bits(w, 8, 15));
      w = r.next();
      bg_pier(&ee->piers_b[2], mode, bits(w, 0, 7));
      if (v >= 0x4001) ee->margin_tx_rx[mode] = bits(w, 8, 13);
    } else {
      w = r.next();
      bg_pier(&ee->piers_g[0], mode, bits(w, 0, 7));
      bg_pier(&ee->piers_g[1], mode, bits(w, 8, 15));
      // In mode g a word with power limits lies between the second and third piers, so the pier
      // reads cannot be merged.
      w = r.next();
      ee->turbo_max_power[mode] = bits(w, 0, 6);
      ee->xr_power[mode] = bits(w, 7, 12);
      w = r.next();
      bg_pier(&ee->piers_g[2], mode, bits(w, 0, 7));
      if (v >= 0x4001) ee->margin_tx_rx[mode] = bits(w, 8, 13);
      w = r.next();
      ee->i_cal[mode] = bits(w, 8, 13);
      ee->q_cal[mode] = bits(w, 3, 7);
      if (v >= 0x4002) {
        w = r.next();
        ee->cck_ofdm_gain_delta = bits(w, 0, 7);
      }
    }
  }
  // Turbo settings follow from 0x5000 on. Modes a and g split their fields at different bit
  // positions, so each has its own unpacking.
  if (v >= 0x5000) {
    w = r.next();
    if (mode == AR5XXX_EEMODE_A) {
      ee->switch_settling_turbo[mode] = bits(w, 6, 12);
      ee->atn_tx_rx_turbo[mode] = bits(w, 13, 15);
      w = r.next();
      ee->atn_tx_rx_turbo[mode] |= static_cast<uint16_t>(bits(w, 0, 2) << 3);
      ee->adc_desired_size_turbo[mode] = static_cast<uint8_t>(bits(w, 9, 15));
      ee->margin_tx_rx_turbo[mode] = bits(w, 3, 8);
      w = r.next();
      // Adds the top bit to the seven bits already taken from the previous word.
      ee->adc_desired_size_turbo[mode] |= static_cast<uint8_t>(bits(w, 0, 0) << 7);
      ee->pga_desired_size_turbo[mode] = static_cast<uint8_t>(bits(w, 1, 8));
      // Bit 15 of misc[0] says whether the overlap field is valid. misc[0] must already be loaded,
      // which ar5xxx_eeprom_init does before reading any mode block.
      if (ee->misc[0] & 0x8000) ee->pd_gain_overlap = static_cast<uint8_t>(bits(w, 9, 12));
    } else if (mode == AR5XXX_EEMODE_G) {
      ee->switch_settling_turbo[mode] = bits(w, 8, 14);
      ee->atn_tx_rx_turbo[mode] = bits(w, 15, 15);
      w = r.next();
      ee->atn_tx_rx_turbo[mode] |= static_cast<uint16_t>(bits(w, 0, 4) << 1);
      ee->adc_desired_size_turbo[mode] = static_cast<uint8_t>(bits(w, 11, 15));
      ee->margin_tx_rx_turbo[mode] = bits(w, 5, 10);
      w = r.next();
      ee->adc_desired_size_turbo[mode] |= static_cast<uint8_t>(bits(w, 0, 2) << 5);
      ee->pga_desired_size_turbo[mode] = static_cast<uint8_t>(bits(w, 3, 10));
    }
  }
  // A failed read shows up only here. The fields stored after it were decoded from 0xFFFF, so the
  // caller must drop the results on a nonzero return.
  return r.rc;
}

// Reads pier bins packed two to a word, low byte first, until a zero byte or max entries. The list
// may end early, so callers find the data behind it by a fixed distance and not by how far this
// function got.
int read_freq_list(ar5xxx_hw* hw, uint32_t* offset, unsigned max, ar5xxx_pcal_pier* piers,
                   unsigned mode) {
  ar5xxx_eeprom* ee = &hw->eeprom;
  ee->n_piers[mode] = 0;
  // Rounds up to whole words: 10 piers take 5 words and 4 piers take 2.
  unsigned words = ((max - 1) >> 1) + 1;
  for (unsigned i = 0; i < words; i++) {
    uint16_t w;
    int rc = ar5xxx_eeprom_read(hw, (*offset)++, &w);
    if (rc) return rc;
    if ((w & 0xFF) == 0) break;
    piers[ee->n_piers[mode]++].freq = ar5xxx_eeprom_bin2freq(ee, w & 0xFF, mode);
    // Checking the limit between the two halves keeps an odd max from being overrun by the second
    // byte of the last word.
    if ((w >> 8) == 0 || ee->n_piers[mode] >= max) break;
    piers[ee->n_piers[mode]++].freq = ar5xxx_eeprom_bin2freq(ee, w >> 8, mode);
  }
  return 0;
}

// Fills the mode a pier frequencies from either layout. Both occupy five words, which is why the
// callers take base + 5 as the start of the calibration data.
int read_a_piers(ar5xxx_hw* hw, uint32_t offset) {
  ar5xxx_eeprom* ee = &hw->eeprom;
  if (ee->version >= 0x3003) return read_freq_list(hw, &offset, 10, ee->piers_a, AR5XXX_EEMODE_A);
  reader r{hw, offset};
  uint16_t w[5];
  for (auto& x : w) x = r.next();
  if (r.rc) return r.rc;
  // The older layout packs ten seven-bit bins with no gaps, so some cross a word boundary. For
  // p[2], 1 in the low two bits of w[0] and 10 in the top five of w[1] give 1 << 5 | 10 = 42,
  // which is 5520 MHz.
  uint16_t p[10] = {
      bits(w[0], 9, 15),
      bits(w[0], 2, 8),
      static_cast<uint16_t>(bits(w[0], 0, 1) << 5 | bits(w[1], 11, 15)),
      bits(w[1], 4, 10),
      static_cast<uint16_t>(bits(w[1], 0, 3) << 3 | bits(w[2], 13, 15)),
      bits(w[2], 6, 12),
      static_cast<uint16_t>(bits(w[2], 0, 5) << 1 | bits(w[3], 15, 15)),
      bits(w[3], 8, 14),
      bits(w[3], 1, 7),
      static_cast<uint16_t>(bits(w[3], 0, 0) << 6 | bits(w[4], 10, 15)),
  };
  // The older layout has no end marker, so all ten piers count.
  ee->n_piers[AR5XXX_EEMODE_A] = 10;
  for (int i = 0; i < 10; i++) ee->piers_a[i].freq = ar5xxx_eeprom_bin2freq(ee, p[i], AR5XXX_EEMODE_A);
  return 0;
}

int read_bg_piers(ar5xxx_hw* hw, unsigned mode, uint32_t offset) {
  if (mode != AR5XXX_EEMODE_B && mode != AR5XXX_EEMODE_G) return ar5xxx_err(ZEINVAL, 2);
  return read_freq_list(hw, &offset, 4, piers_of(&hw->eeprom, mode), mode);
}

// The four zero-filled curve records of a pier; a curve's arrays.
int alloc_curves(ar5xxx_pcal_pier* p) {
  // The zero fill leaves null array pointers in slots that no gain uses, and ar5xxx_eeprom_free
  // visits all four. The old pointer is overwritten, so curves from an earlier init must have been
  // freed before.
  p->curves = static_cast<ar5xxx_pd_curve*>(heap_zalloc(4 * sizeof(ar5xxx_pd_curve)));
  return p->curves ? 0 : ar5xxx_err(ZENOMEM, 1);
}
// If only one of the two arrays can be allocated, it stays attached to the curve. The caller
// reports the error and ar5xxx_eeprom_free releases what was obtained.
int alloc_curve(ar5xxx_pd_curve* c, unsigned points) {
  c->pd_step = static_cast<uint8_t*>(heap_zalloc(points));
  c->pd_pwr = static_cast<int16_t*>(heap_zalloc(points * sizeof(int16_t)));
  if (!c->pd_step || !c->pd_pwr) return ar5xxx_err(ZENOMEM, 2);
  c->points = static_cast<uint8_t>(points);
  return 0;
}

// Each pier holds a lowest and a highest pcdac plus eleven powers. The steps are not stored but
// interpolated at fixed percentages between the two ends, giving a single curve per pier.
int read_pcal_5111(ar5xxx_hw* hw, unsigned mode) {
  ar5xxx_eeprom* ee = &hw->eeprom;
  uint32_t base = ee->version >= 0x3003 ? 0x150 : 0x100;
  uint32_t data;
  ar5xxx_pcal_pier* piers = piers_of(ee, mode);
  // This layout stores no frequency list for modes b and g, so their three piers are fixed here.
  static constexpr uint16_t b_freq[3] = {2412, 2447, 2484}, g_freq[3] = {2312, 2412, 2484};
  switch (mode) {
    case AR5XXX_EEMODE_A: {
      // A mode missing from the header is not an error; it simply gets no curves.
      if (!listed(ee, mode)) return 0;
      int rc = read_a_piers(hw, base);
      if (rc) return rc;
      data = base + 5;
      break;
    }
    case AR5XXX_EEMODE_B:
      if (!(ee->header & (AR5XXX_EEPROM_HDR_B | AR5XXX_EEPROM_HDR_G))) return 0;
      // Mode a takes 5 frequency words plus 10 piers of 5 words, 55 or 0x37 in all. Mode b's 3
      // piers add 15 more, which puts mode g at 0x46.
      data = base + 0x37;
      for (int i = 0; i < 3; i++) piers[i].freq = b_freq[i];
      ee->n_piers[mode] = 3;
      break;
    case AR5XXX_EEMODE_G:
      if (!listed(ee, mode)) return 0;
      data = base + 0x46;
      for (int i = 0; i < 3; i++) piers[i].freq = g_freq[i];
      ee->n_piers[mode] = 3;
      break;
    default:
      return ar5xxx_err(ZEINVAL, 3);
  }
  static constexpr uint8_t pct_old[11] = {0, 5, 10, 20, 30, 50, 70, 85, 90, 95, 100};
  static constexpr uint8_t pct_new[11] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  const uint8_t* pct = ee->version <= 0x3001 ? pct_old : pct_new;
  // The gain index: the lowest clear bit among bits 0-3 of x_gain. With
  // all four set no curve slot is left; such an EEPROM is refused.
  unsigned g = 0;
  while (g < 4 && (ee->x_gain[mode] >> g & 1)) g++;
  if (g == 4) return ar5xxx_err(ZEINVAL, 4);
  ee->n_pd_gains[mode] = 1;
  ee->pd_gain_idx[mode][0] = static_cast<uint8_t>(g);
  reader r{hw, data};
  for (unsigned i = 0; i < ee->n_piers[mode]; i++) {
    auto& c = piers[i].rf5111;
    uint16_t w0 = r.next(), w1 = r.next(), w2 = r.next(), w3 = r.next(), w4 = r.next();
    if (r.rc) return r.rc;
    c.pcdac_max = static_cast<uint8_t>(bits(w0, 10, 15));
    c.pcdac_min = static_cast<uint8_t>(bits(w0, 4, 9));
    c.pwr[0] = static_cast<uint8_t>(bits(w0, 0, 3) << 2 | bits(w1, 14, 15));
    c.pwr[1] = static_cast<uint8_t>(bits(w1, 8, 13));
    c.pwr[2] = static_cast<uint8_t>(bits(w1, 2, 7));
    c.pwr[3] = static_cast<uint8_t>(bits(w1, 0, 1) << 4 | bits(w2, 12, 15));
    c.pwr[4] = static_cast<uint8_t>(bits(w2, 6, 11));
    c.pwr[5] = static_cast<uint8_t>(bits(w2, 0, 5));
    c.pwr[6] = static_cast<uint8_t>(bits(w3, 10, 15));
    c.pwr[7] = static_cast<uint8_t>(bits(w3, 4, 9));
    c.pwr[8] = static_cast<uint8_t>(bits(w3, 0, 3) << 2 | bits(w4, 14, 15));
    c.pwr[9] = static_cast<uint8_t>(bits(w4, 8, 13));
    c.pwr[10] = static_cast<uint8_t>(bits(w4, 2, 7));
    // With a range of 10 to 60 and 30 percent, this is (70 * 10 + 30 * 60) / 100 = 25. Integer
    // division drops any fraction.
    for (int k = 0; k < 11; k++)
      c.pcdac[k] = static_cast<uint8_t>(((100 - pct[k]) * c.pcdac_min + pct[k] * c.pcdac_max) / 100);
    int rc = alloc_curves(&piers[i]);
    if (rc == 0) rc = alloc_curve(&piers[i].curves[g], 11);
    if (rc) return rc;
    ar5xxx_pd_curve* cv = &piers[i].curves[g];
    for (int k = 0; k < 11; k++) {
      cv->pd_step[k] = c.pcdac[k];
      cv->pd_pwr[k] = static_cast<int16_t>(2 * c.pwr[k]);
    }
    // The limits are the two ends of the curve and not the result of a search, so they rely on the
    // powers being stored in rising order.
    piers[i].min_pwr = cv->pd_pwr[0];
    piers[i].max_pwr = cv->pd_pwr[10];
  }
  return 0;
}

// Builds one or two curves per pier: four points for the first gain and three for the second. For
// modes b and g the pier frequencies and counts must already have been set by read_mode_block.
int read_pcal_5112(ar5xxx_hw* hw, unsigned mode) {
  ar5xxx_eeprom* ee = &hw->eeprom;
  if (mode > AR5XXX_EEMODE_G) return ar5xxx_err(ZEINVAL, 5);
  unsigned n = 0;
  // Each set bit of x_gain names a curve slot, collected from the lowest up: 0b0101 gives indexes
  // 0 and 2. read_pcal_2413 collects them in the opposite order.
  for (unsigned b = 0; b < 4; b++)
    if (ee->x_gain[mode] >> b & 1) {
      if (n < 4) ee->pd_gain_idx[mode][n] = static_cast<uint8_t>(b);
      n++;
    }
  ee->n_pd_gains[mode] = static_cast<uint8_t>(n);
  // The pier record has room for just two curves, so any other number of gains is refused.
  if (n != 1 && n != 2) return ar5xxx_err(ZEINVAL, 6);
  uint32_t base = ee->version >= 0x3003 ? 0x150 : 0x100, data;
  bool has_a = ee->header & AR5XXX_EEPROM_HDR_A;
  if (mode == AR5XXX_EEMODE_A) {
    int rc = read_a_piers(hw, base);
    if (rc) return rc;
    data = base + 5;
  } else if (mode == AR5XXX_EEMODE_B) {
    data = base + (has_a ? 0x37 : 0);
  } else {
    data = has_a ? base + 0x46 : (ee->header & AR5XXX_EEPROM_HDR_B) ? base + 5 : base;
  }
  ar5xxx_pcal_pier* piers = piers_of(ee, mode);
  reader r{hw, data};
  for (unsigned i = 0; i < ee->n_piers[mode] && i < max_piers(mode); i++) {
    auto& c = piers[i].rf5112;
    uint16_t w0 = r.next(), w1 = r.next(), w2 = r.next(), w3 = r.next(), w4 = r.next();
    if (r.rc) return r.rc;
    c.pwr_x0[0] = static_cast<int8_t>(w0 & 0xFF);
    c.pwr_x0[1] = static_cast<int8_t>(w0 >> 8);
    c.pwr_x0[2] = static_cast<int8_t>(w1 & 0xFF);
    c.pwr_x0[3] = static_cast<int8_t>(w1 >> 8);
    c.pcdac_x0[1] = static_cast<uint8_t>(bits(w2, 0, 4));
    c.pcdac_x0[2] = static_cast<uint8_t>(bits(w2, 5, 9));
    c.pcdac_x0[3] = static_cast<uint8_t>(bits(w2, 10, 14));
    c.pwr_x3[0] = static_cast<int8_t>(w3 & 0xFF);
    c.pwr_x3[1] = static_cast<int8_t>(w3 >> 8);
    c.pwr_x3[2] = static_cast<int8_t>(w4 & 0xFF);
    // The steps of the second curve are fixed and not stored. They are absolute values, unlike
    // pcdac_x0[1] to [3], which are increments.
    c.pcdac_x3[0] = 20;
    c.pcdac_x3[1] = 35;
    c.pcdac_x3[2] = 63;
    // From 0x4003 on, the upper byte of w4 holds the first step and the maximum is the last power
    // point. Before that the same byte holds the maximum and the first step is 1.
    if (ee->version >= 0x4003) {
      c.pcdac_x0[0] = static_cast<uint8_t>(bits(w4, 8, 13));
      piers[i].max_pwr = c.pwr_x0[3];
    } else {
      c.pcdac_x0[0] = 1;
      piers[i].max_pwr = static_cast<int8_t>(w4 >> 8);
    }
    int rc = alloc_curves(&piers[i]);
    if (rc) return rc;
    ar5xxx_pd_curve* c0 = &piers[i].curves[ee->pd_gain_idx[mode][0]];
    if ((rc = alloc_curve(c0, 4))) return rc;
    c0->pd_step[0] = c.pcdac_x0[0];
    c0->pd_pwr[0] = c.pwr_x0[0];
    for (int k = 1; k < 4; k++) {
      // Steps accumulate: a start of 1 with increments 10, 15 and 20 gives 1, 11, 26 and 46.
      c0->pd_step[k] = static_cast<uint8_t>(c0->pd_step[k - 1] + c.pcdac_x0[k]);
      c0->pd_pwr[k] = c.pwr_x0[k];
    }
    piers[i].min_pwr = c0->pd_pwr[0];
    if (n == 2) {
      ar5xxx_pd_curve* c1 = &piers[i].curves[ee->pd_gain_idx[mode][1]];
      if ((rc = alloc_curve(c1, 3))) return rc;
      for (int k = 0; k < 3; k++) {
        c1->pd_step[k] = c.pcdac_x3[k];
        c1->pd_pwr[k] = c.pwr_x3[k];
      }
      // With two gains the minimum comes from the second curve, replacing the value set above,
      // while the maximum stays as it was.
      piers[i].min_pwr = c1->pd_pwr[0];
    }
  }
  return 0;
}

// Words per pier for a number of gains. A gain takes 12 bits for its first point and 10 for each
// further one, with three further points, or four for the last gain. Two gains need 42 + 52 = 94
// bits, hence 6 words; four need 178, hence 12.
unsigned pier_words_2413(unsigned gains) {
  static constexpr unsigned w[5] = {0, 4, 6, 9, 12};
  return gains <= 4 ? w[gains] : 12;
}

// Locates and decodes the layout whose pier size depends on the number of gains. Blocks are stored
// back to back without an index, so mode b needs mode a's counts and mode g needs both. The modes
// must therefore be read in the order a, b, g.
int read_pcal_2413(ar5xxx_hw* hw, unsigned mode) {
  ar5xxx_eeprom* ee = &hw->eeprom;
  if (mode > AR5XXX_EEMODE_G) return ar5xxx_err(ZEINVAL, 7);
  unsigned n = 0;
  // Scanning from the top bit puts the highest set bit first. The order matters below: the last
  // gain gets the extra point and supplies the maximum power.
  for (int b = 3; b >= 0; b--)
    if (ee->x_gain[mode] >> b & 1) ee->pd_gain_idx[mode][n++] = static_cast<uint8_t>(b);
  ee->n_pd_gains[mode] = static_cast<uint8_t>(n);
  if (n == 0) return ar5xxx_err(ZEINVAL, 8);
  uint32_t base = ee->misc[4] >> 4, data;
  // Five frequency words plus all piers: 10 piers with two gains take 5 + 10 * 6 = 65 words.
  uint32_t a_amount = 5 + ee->n_piers[AR5XXX_EEMODE_A] * pier_words_2413(ee->n_pd_gains[AR5XXX_EEMODE_A]);
  if (!listed(ee, mode)) return 0;
  int rc;
  if (mode == AR5XXX_EEMODE_A) {
    if ((rc = read_a_piers(hw, base))) return rc;
    data = base + 5;
  } else {
    uint32_t offset = base;
    if (ee->header & AR5XXX_EEPROM_HDR_A) offset += a_amount;
    // Mode b's block is skipped only when the header lists it. With 3 piers and two gains it takes
    // 2 + 3 * 6 = 20 words.
    if (mode == AR5XXX_EEMODE_G && (ee->header & AR5XXX_EEPROM_HDR_B))
      offset += 2 + ee->n_piers[AR5XXX_EEMODE_B] * pier_words_2413(ee->n_pd_gains[AR5XXX_EEMODE_B]);
    if ((rc = read_bg_piers(hw, mode, offset))) return rc;
    data = offset + 2;
  }
  ar5xxx_pcal_pier* piers = piers_of(ee, mode);
  reader r{hw, data};
  for (unsigned i = 0; i < ee->n_piers[mode] && i < max_piers(mode); i++) {
    auto& c = piers[i].rf2413;
    // Indexed from 1, so w[1] is the first word of the pier; 13 entries cover the largest record
    // of 12 words.
    uint16_t w[13] = {};
    for (unsigned k = 1; k <= pier_words_2413(n); k++) w[k] = r.next();
    if (r.rc) return r.rc;
    memset(&c, 0, sizeof(c));
    c.pwr_i[0] = static_cast<int8_t>(bits(w[1], 0, 4));
    c.pddac_i[0] = static_cast<uint8_t>(bits(w[1], 5, 11));
    c.pwr[0][0] = static_cast<int8_t>(bits(w[1], 12, 15));
    c.pddac[0][0] = static_cast<uint8_t>(bits(w[2], 0, 5));
    c.pwr[0][1] = static_cast<int8_t>(bits(w[2], 6, 9));
    c.pddac[0][1] = static_cast<uint8_t>(bits(w[2], 10, 15));
    c.pwr[0][2] = static_cast<int8_t>(bits(w[3], 0, 3));
    c.pddac[0][2] = static_cast<uint8_t>(bits(w[3], 4, 9));
    // Only the last gain has a fourth increment. For any other gain the same bits begin the next
    // gain's record, which is why the cases are nested by gain count.
    if (n == 1) {
      c.pwr[0][3] = static_cast<int8_t>(bits(w[3], 10, 13));
      c.pddac[0][3] = static_cast<uint8_t>(bits(w[3], 14, 15) | bits(w[4], 0, 3) << 2);
    } else {
      c.pwr_i[1] = static_cast<int8_t>(bits(w[3], 10, 14));
      c.pddac_i[1] = static_cast<uint8_t>(bits(w[3], 15, 15) | bits(w[4], 0, 5) << 1);
      c.pwr[1][0] = static_cast<int8_t>(bits(w[4], 6, 9));
      c.pddac[1][0] = static_cast<uint8_t>(bits(w[4], 10, 15));
      c.pwr[1][1] = static_cast<int8_t>(bits(w[5], 0, 3));
      c.pddac[1][1] = static_cast<uint8_t>(bits(w[5], 4, 9));
      c.pwr[1][2] = static_cast<int8_t>(bits(w[5], 10, 13));
      c.pddac[1][2] = static_cast<uint8_t>(bits(w[5], 14, 15) | bits(w[6], 0, 3) << 2);
      if (n == 2) {
        c.pwr[1][3] = static_cast<int8_t>(bits(w[6], 4, 7));
        c.pddac[1][3] = static_cast<uint8_t>(bits(w[6], 8, 13));
      } else {
        c.pwr_i[2] = static_cast<int8_t>(bits(w[6], 4, 8));
        c.pddac_i[2] = static_cast<uint8_t>(bits(w[6], 9, 15));
        c.pwr[2][0] = static_cast<int8_t>(bits(w[7], 0, 3));
        c.pddac[2][0] = static_cast<uint8_t>(bits(w[7], 4, 9));
        c.pwr[2][1] = static_cast<int8_t>(bits(w[7], 10, 13));
        c.pddac[2][1] = static_cast<uint8_t>(bits(w[7], 14, 15) | bits(w[8], 0, 3) << 2);
        c.pwr[2][2] = static_cast<int8_t>(bits(w[8], 4, 7));
        c.pddac[2][2] = static_cast<uint8_t>(bits(w[8], 8, 13));
        if (n == 3) {
          c.pwr[2][3] = static_cast<int8_t>(bits(w[8], 14, 15) | bits(w[9], 0, 1) << 2);
          c.pddac[2][3] = static_cast<uint8_t>(bits(w[9], 2, 7));
        } else {
          c.pwr_i[3] = static_cast<int8_t>(bits(w[8], 14, 15) | bits(w[9], 0, 2) << 2);
          c.pddac_i[3] = static_cast<uint8_t>(bits(w[9], 3, 9));
          c.pwr[3][0] = static_cast<int8_t>(bits(w[9], 10, 13));
          c.pddac[3][0] = static_cast<uint8_t>(bits(w[9], 14, 15) | bits(w[10], 0, 3) << 2);
          c.pwr[3][1] = static_cast<int8_t>(bits(w[10], 4, 7));
          c.pddac[3][1] = static_cast<uint8_t>(bits(w[10], 8, 13));
          c.pwr[3][2] = static_cast<int8_t>(bits(w[10], 14, 15) | bits(w[11], 0, 1) << 2);
          c.pddac[3][2] = static_cast<uint8_t>(bits(w[11], 2, 7));
          c.pwr[3][3] = static_cast<int8_t>(bits(w[11], 8, 11));
          c.pddac[3][3] = static_cast<uint8_t>(bits(w[11], 12, 15) | bits(w[12], 0, 1) << 4);
        }
      }
    }
    if ((rc = alloc_curves(&piers[i]))) return rc;
    for (unsigned p = 0; p < n; p++) {
      ar5xxx_pd_curve* cv = &piers[i].curves[ee->pd_gain_idx[mode][p]];
      // The last gain has five points, its starting point and four increments; the others have
      // four.
      unsigned pts = p == n - 1 ? 5 : 4;
      if ((rc = alloc_curve(cv, pts))) return rc;
      cv->pd_step[0] = c.pddac_i[p];
      cv->pd_pwr[0] = static_cast<int16_t>(4 * c.pwr_i[p]);
      for (unsigned k = 1; k < pts; k++) {
        // Points after the first are running sums. With pwr_i 3 and a first increment of 5, the
        // powers are 12 and then 22; with pddac_i 10 and an increment of 20, the steps are 10 and
        // then 30.
        cv->pd_pwr[k] = static_cast<int16_t>(cv->pd_pwr[k - 1] + 2 * c.pwr[p][k - 1]);
        cv->pd_step[k] = static_cast<uint8_t>(cv->pd_step[k - 1] + c.pddac[p][k - 1]);
      }
      if (p == 0) piers[i].min_pwr = cv->pd_pwr[0];
      if (p == n - 1) piers[i].max_pwr = cv->pd_pwr[pts - 1];
    }
  }
  return 0;
}

int read_target_powers(ar5xxx_hw* hw, unsigned mode) {
  ar5xxx_eeprom* ee = &hw->eeprom;
  static constexpr unsigned count[3] = {10, 2, 3};
  static constexpr uint32_t mode_off[3] = {0, 0x10, 0x14};
  ar5xxx_rate_target* t = mode == AR5XXX_EEMODE_A ? ee->target_a
                          : mode == AR5XXX_EEMODE_B ? ee->target_b : ee->target_g;
  uint32_t off = (ee->misc[1] & 0xFFF) + (ee->version < 0x3003 ? 0x155 : 0) + mode_off[mode];
  bool old = ee->version <= 0x3002;
  reader r{hw, off};
  // The full count is provisional and is cut down if the list ends early.
  ee->n_target_powers[mode] = static_cast<uint8_t>(count[mode]);
  for (unsigned i = 0; i < count[mode]; i++) {
    uint16_t w0 = r.next(), w1 = r.next();
    if (r.rc) return r.rc;
    t[i].freq = ar5xxx_eeprom_bin2freq(ee, old ? bits(w0, 9, 15) : bits(w0, 8, 15), mode);
    t[i].set[0] = old ? bits(w0, 3, 8) : bits(w0, 2, 7);
    t[i].set[1] = static_cast<uint16_t>(old ? bits(w0, 0, 2) << 3 : bits(w0, 0, 1) << 4);
    // The ending entry has already had its frequency and first powers written, so n_target_powers
    // alone tells which entries are valid. A seven-bit bin cannot be 0xFF, so in the old layout
    // only a zero second word ends the list.
    if (t[i].freq == 0xFF || w1 == 0) {
      ee->n_target_powers[mode] = static_cast<uint8_t>(i);
      break;
    }
    if (old) {
      t[i].set[1] |= bits(w1, 13, 15);
      t[i].set[2] = bits(w1, 7, 12);
      t[i].set[3] = bits(w1, 1, 6);
    } else {
      t[i].set[1] |= bits(w1, 12, 15);
      t[i].set[2] = bits(w1, 6, 11);
      t[i].set[3] = bits(w1, 0, 5);
    }
  }
  return 0;
}

// Reads all the limit codes first, two per word with the high byte first, and then a fixed-size
// record of eight band edges for each code.
int read_ctls(ar5xxx_hw* hw) {
  ar5xxx_eeprom* ee = &hw->eeprom;
  uint16_t v = ee->version;
  ee->n_ctls = v < 0x3003 ? 16 : 32;
  reader r{hw, v < 0x3003 ? 0xE4u : 0x128u};
  for (unsigned i = 0; i < ee->n_ctls / 2u; i++) {
    uint16_t w = r.next();
    ee->ctl[2 * i] = static_cast<uint8_t>(w >> 8);
    ee->ctl[2 * i + 1] = static_cast<uint8_t>(w & 0xFF);
  }
  if (r.rc) return r.rc;
  // From 0x4000 on, the edges directly follow mode g's target powers: 0x14 plus 3 entries of 2
  // words is 0x1A.
  uint32_t off = v >= 0x4000 ? (ee->misc[1] & 0xFFF) + 0x1A : v < 0x3003 ? 0x16F : 0x1BF;
  r.off = off;
  for (unsigned c = 0; c < ee->n_ctls; c++) {
    ar5xxx_edge_power* e = ee->ctl_edges[c];
    if (ee->ctl[c] == 0) {
      // An unused code still occupies its record, so its words have to be stepped over to keep
      // later codes aligned. Its edges are left untouched.
      r.off += v <= 0x3002 ? 7 : 8;
      continue;
    }
    // The low four bits of the code choose the frequency scale: 0x13 is converted as 5 GHz and
    // 0x11 as 2.4 GHz. Passing mode b is enough for the latter, since bin2freq treats b and g
    // alike.
    unsigned band = (ee->ctl[c] & 0xF) == 0 || (ee->ctl[c] & 0xF) == 3 ? AR5XXX_EEMODE_A : AR5XXX_EEMODE_B;
    uint16_t f[8];
    // In this layout four words of bins are followed by four words of powers, two edges to a word.
    // The bins wait in f until the reads are known to have succeeded.
    if (v > 0x3002) {
      for (int k = 0; k < 4; k++) {
        uint16_t w = r.next();
        f[2 * k] = w >> 8;
        f[2 * k + 1] = w & 0xFF;
      }
      for (int k = 0; k < 4; k++) {
        uint16_t w = r.next();
        e[2 * k].edge = bits(w, 8, 13);
        e[2 * k].flag = bits(w, 14, 14);
        e[2 * k + 1].edge = bits(w, 0, 5);
        e[2 * k + 1].flag = bits(w, 6, 6);
      }
    } else {
      uint16_t w[7];
      for (auto& x : w) x = r.next();
      f[0] = bits(w[0], 9, 15);
      f[1] = bits(w[0], 2, 8);
      f[2] = static_cast<uint16_t>(bits(w[0], 0, 1) << 5 | bits(w[1], 11, 15));
      f[3] = bits(w[1], 4, 10);
      f[4] = static_cast<uint16_t>(bits(w[1], 0, 3) << 3 | bits(w[2], 13, 15));
      f[5] = bits(w[2], 6, 12);
      f[6] = static_cast<uint16_t>(bits(w[2], 0, 5) << 1 | bits(w[3], 15, 15));
      f[7] = bits(w[3], 8, 14);
      uint16_t ed[8] = {bits(w[3], 2, 7),
                        static_cast<uint16_t>(bits(w[3], 0, 1) << 4 | bits(w[4], 12, 15)),
                        bits(w[4], 6, 11),
                        bits(w[4], 0, 5),
                        bits(w[5], 10, 15),
                        bits(w[5], 4, 9),
                        static_cast<uint16_t>(bits(w[5], 0, 1) << 4 | bits(w[6], 14, 15)),
                        bits(w[6], 8, 13)};
      for (int k = 0; k < 8; k++) e[k].edge = ed[k], e[k].flag = 0;
    }
    if (r.rc) return r.rc;
    for (int k = 0; k < 8; k++) e[k].freq = ar5xxx_eeprom_bin2freq(ee, f[k], band);
  }
  return r.rc;
}

}  // namespace

// Loads the whole EEPROM into hw->eeprom. The order matters: version and misc words select the
// layouts, and the mode blocks supply the gains and piers that calibration needs. After a failure
// the structure is partly filled, and curves already allocated are left for ar5xxx_eeprom_free.
int ar5xxx_eeprom_init(ar5xxx_hw* hw) {
  ar5xxx_eeprom* ee = &hw->eeprom;
  reader r{hw, 0};
  // Reads at arbitrary offsets while keeping the reader's sticky error, so one check covers a
  // group of words.
  auto word = [&](uint32_t off) {
    r.off = off;
    return r.next();
  };
  ee->magic = word(0x3D);
  ee->protect = word(0x3F);
  ee->regdomain = word(0xBF);
  ee->version = word(0xC1);
  ee->header = word(0xC2);
  // This must come before the version tests, because a failed read would leave 0xFFFF and pass for
  // a very new version.
  if (r.rc) return r.rc;
  uint16_t v = ee->version;
  if (v >= 0x3000) {
    ee->ant_gain = word(v >= 0x3003 ? 0xC3 : 0xC4);
    if (v >= 0x4000)
      for (int i = 0; i < 3; i++) ee->misc[i] = word(0xC4 + i);
    if (v >= 0x4003) ee->misc[3] = word(0xC7);
    if (v >= 0x5000)
      for (int i = 4; i < 7; i++) ee->misc[i] = word(0xC8 + i - 4);
    // Old mode blocks do not contain pair 0 for modes b and g, so it is taken from two separate
    // words.
    if (v <= 0x3002) {
      uint16_t w = word(0xEC);
      ee->ob[AR5XXX_EEMODE_B][0] = bits(w, 0, 2);
      ee->db[AR5XXX_EEMODE_B][0] = bits(w, 3, 5);
      w = word(0xED);
      ee->ob[AR5XXX_EEMODE_G][0] = bits(w, 0, 2);
      ee->db[AR5XXX_EEMODE_G][0] = bits(w, 3, 5);
    }
    uint16_t w = word(0x0B);
    ee->is_hb63 = hw->mac_version == 0xE && w != 0;
    w = word(0x0F);
    ee->rfkill_polarity = bits(w, 1, 1);
    ee->rfkill_pin = static_cast<uint8_t>(bits(w, 2, 4));
    if (r.rc) return r.rc;
  }
  ee->turbo_max_power[AR5XXX_EEMODE_A] = bits(ee->header, 4, 10);
  static constexpr uint32_t start_new[3] = {0xD4, 0xF2, 0x10D}, start_old[3] = {0xC5, 0xD0, 0xDA};
  for (unsigned m = 0; m < 3; m++) {
    int rc = read_mode_block(hw, m, v >= 0x3003 ? start_new[m] : start_old[m]);
    if (rc) return rc;
  }
  if (v <= 0x3002) {
    ee->thr_62[0] = 15;
    ee->thr_62[1] = 28;
    ee->thr_62[2] = 28;
  }
  // The top two bits select the calibration layout: 1 leads to read_pcal_5112, 2 to read_pcal_2413
  // if the version is at least 0x5000, and all else to read_pcal_5111. Below 0x4000 misc[0] is not
  // loaded, so the version is tested first.
  unsigned map = ee->misc[0] >> 14;
  for (unsigned m = 0; m < 3; m++) {
    int rc;
    if (v < 0x4000 || (map != 1 && !(map == 2 && v >= 0x5000)))
      rc = read_pcal_5111(hw, m);
    else if (map == 1)
      rc = read_pcal_5112(hw, m);
    else
      rc = read_pcal_2413(hw, m);
    if (rc) return rc;
    if ((rc = read_target_powers(hw, m))) return rc;
  }
  return read_ctls(hw);
}

// Releases the curves of every pier, including those left by an init that failed midway.
void ar5xxx_eeprom_free(ar5xxx_hw* hw) {
  ar5xxx_eeprom* ee = &hw->eeprom;
  for (unsigned m = 0; m < 3; m++) {
    ar5xxx_pcal_pier* piers = piers_of(ee, m);
    // Walks all slots and not n_piers, since the count may have changed after curves were
    // allocated.
    for (unsigned i = 0; i < max_piers(m); i++) {
      if (!piers[i].curves) continue;
      for (int g = 0; g < 4; g++) {
        heap_free(piers[i].curves[g].pd_step);
        heap_free(piers[i].curves[g].pd_pwr);
      }
      heap_free(piers[i].curves);
      // Clearing the pointer makes a second call skip this pier.
      piers[i].curves = nullptr;
    }
  }
}

// Reads the station address from words 0x1F down to 0x1D, high byte first. The bytes are gathered
// in a local buffer, so mac is unchanged unless 0 is returned.
int ar5xxx_eeprom_read_mac(ar5xxx_hw* hw, uint8_t mac[6]) {
  uint16_t w;
  // The value of this word is not used; only a failure to read it matters.
  int rc = ar5xxx_eeprom_read(hw, 0x20, &w);
  if (rc) return rc;
  uint8_t out[6];
  uint32_t sum = 0;
  for (int i = 0; i < 3; i++) {
    if ((rc = ar5xxx_eeprom_read(hw, 0x1F - i, &w))) return rc;
    out[2 * i] = static_cast<uint8_t>(w >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(w);
    sum += w;
  }
  // Rejects a blank address. The sum is 0 only if all three words are zero, and reaches 3 * 0xFFFF
  // only if all three are 0xFFFF, so no mixed address is refused.
  if (sum == 0 || sum == 3 * 0xFFFFu) return ar5xxx_err(ZEINVAL, 9);
  memcpy(mac, out, 6);
  return 0;
}

// Makes the same test as ar5xxx_eeprom_init but reads the word itself, so it does not depend on
// init having run.
int ar5xxx_eeprom_is_hb63(ar5xxx_hw* hw) {
  uint16_t w;
  ar5xxx_eeprom_read(hw, 0x0B, &w);
  return hw->mac_version == 0xE && w != 0;
}

}  // namespace zuvo
