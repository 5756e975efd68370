// AR5xxx radio: the RF bank bit streams and their fields, the radio gain
// table, the RF5111/RF5112 gain-optimisation loop, channel programming
// for every radio kind, noise floor and PHY calibration, and the radio
// revision read at attach.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/wireless/ar5xxx.h"
#include "drivers/wireless/ar5xxx_initvals.h"

namespace zuvo {

// Tunes and calibrates the radio, with bit-reversed fields throughout, which this helper produces
// (6 in three bits becomes 3). ar5xxx_rfregs builds an image of the RF banks in hw->rf_banks,
// patches it from the EEPROM and the current gain step, then writes it out. The gain loop runs
// across calls: ar5xxx_phy_calibrate arms a probe when the state is ACTIVE, ar5xxx_gain_opt_step
// evaluates it against the same image and may pick another step, and the next ar5xxx_rfregs for an
// OFDM channel applies that step.
uint32_t ar5xxx_bitswap(uint32_t value, unsigned bits) {
  uint32_t r = 0;
  for (unsigned i = 0; i < bits; i++, value >>= 1) r = r << 1 | (value & 1);
  return r;
}

namespace {

// One setting of the gain ladder: p holds the values ar5xxx_rfregs puts into radio fields, and
// gain is the relative gain that ar5xxx_gain_opt_step compares between steps.
struct gain_step {
  int8_t p[7];
  int8_t gain;
};
// The first `steps` entries are valid and must run from highest to lowest gain, because the loop
// lowers the index to raise gain. ar5xxx_gain_opt_init writes its starting steps as literals, so a
// changed default_step has to be changed there too.
struct gain_opt_table {
  uint8_t default_step;
  uint8_t steps;
  gain_step step[9];
};

// Only four parameters are used on this radio; the remaining p entries are zero.
constexpr gain_opt_table gain_rf5111 = {
    4, 9,
    {{{4, 1, 1, 1}, 6}, {{4, 0, 1, 1}, 4}, {{3, 1, 1, 1}, 3}, {{4, 0, 0, 1}, 1},
     {{4, 1, 1, 0}, 0}, {{4, 0, 1, 0}, -2}, {{3, 1, 1, 0}, -3}, {{4, 0, 0, 0}, -4},
     {{2, 1, 1, 0}, -6}}};
constexpr gain_opt_table gain_rf5112 = {
    1, 8,
    {{{3, 0, 0, 0, 0, 0, 0}, 6}, {{2, 0, 0, 0, 0, 0, 0}, 0}, {{1, 0, 0, 0, 0, 0, 0}, -3},
     {{0, 0, 0, 0, 0, 0, 0}, -6}, {{0, 1, 1, 0, 0, 0, 0}, -8}, {{0, 1, 1, 0, 1, 1, 0}, -10},
     {{0, 1, 0, 1, 1, 1, 0}, -13}, {{0, 1, 0, 1, 1, 0, 1}, -16}}};

// Radios other than these two have no gain ladder and get null, which callers have to test.
const gain_opt_table* gain_table(const ar5xxx_hw* hw) {
  return hw->radio == AR5XXX_RF5111 ? &gain_rf5111 : hw->radio == AR5XXX_RF5112 ? &gain_rf5112 : nullptr;
}

// The radio's RF table and field table.
bool rf_tables(const ar5xxx_hw* hw, ar5xxx_table<ar5xxx_rf_row>* rows,
               ar5xxx_table<ar5xxx_rf_field>* fields) {
  const ar5xxx_initvals& iv = ar5xxx_initval_tables;
  switch (hw->radio) {
    case AR5XXX_RF5111: *rows = iv.rf5111; *fields = iv.fields_rf5111; return true;
    case AR5XXX_RF5112:
      // Revisions from 0x35 on use a different bank layout, so rows and fields must be switched
      // together; a field table paired with the wrong rows would patch the wrong bits.
      if (hw->radio_5ghz_rev < 0x35) {
        *rows = iv.rf5112;
        *fields = iv.fields_rf5112;
      } else {
        *rows = iv.rf5112a;
        *fields = iv.fields_rf5112a;
      }
      return true;
    case AR5XXX_RF2413: *rows = iv.rf2413; *fields = iv.fields_rf2413; return true;
    case AR5XXX_RF5413: *rows = iv.rf5413; *fields = iv.fields_rf5413; return true;
    case AR5XXX_RF2316: *rows = iv.rf2316; *fields = iv.fields_rf2316; return true;
    case AR5XXX_RF2317: *rows = iv.rf2317; *fields = iv.fields_rf2317; return true;
    // The RF2425 picks its rows by chip revision but shares the RF2317 field table.
    case AR5XXX_RF2425:
      *rows = hw->srev > 0xEF ? iv.rf2425_late : iv.rf2425;
      *fields = iv.fields_rf2317;
      return true;
  }
  return false;
}

// One field of the RF banks: written (set) or read; 0 when unusable.
uint32_t rfb_field(ar5xxx_hw* hw, const ar5xxx_table<ar5xxx_rf_field>& table, uint32_t value,
                   uint8_t id, bool set) {
  const ar5xxx_rf_field* fd = nullptr;
  for (uint32_t i = 0; i < table.count && i < hw->rf_field_count; i++)
    if (table.rows[i].id == id) {
      fd = &table.rows[i];
      break;
    }
  // first counts bits from 1 within the bank, and column picks one of the four bytes in each
  // 32-bit row. Widths of 0 or above 32 are refused, as are fields ending too far out.
  if (!fd || !hw->rf_banks || fd->column > 3 || fd->width > 32 || fd->width == 0 ||
      fd->first == 0 || fd->first + fd->width > 319 || fd->bank > 7)
    return 0;
  // Each row carries eight bits of a column, so a field with first = 10 starts in the bank's
  // second row at bit 1.
  uint32_t word = hw->rf_bank_start[fd->bank] + (fd->first - 1u) / 8;
  unsigned bit = (fd->first - 1u) % 8;
  unsigned shift = fd->column * 8u;
  // Fields are stored most significant bit first, so the value is reversed here and stored from
  // its low end; the read path reverses the collected bits back.
  uint32_t v = set ? ar5xxx_bitswap(value, fd->width) : 0, out = 0;
  for (unsigned done = 0; done < fd->width; word++) {
    // A field running past the image stops here. On a write, bits already placed in earlier rows
    // stay changed.
    if (word >= hw->rf_bank_rows) return 0;
    for (; bit < 8 && done < fd->width; bit++, done++) {
      uint32_t m = 1u << (shift + bit);
      if (set) {
        hw->rf_banks[word] = (hw->rf_banks[word] & ~m) | ((v >> done & 1) ? m : 0);
      } else if (hw->rf_banks[word] & m) {
        out |= 1u << done;
      }
    }
    // Only the first row can start in mid-byte; a field that continues goes on at bit 0 of the
    // next row.
    bit = 0;
  }
  // A write reports 1. A read returns the field value, so a field holding 0 looks the same as an
  // unusable one.
  return set ? 1 : ar5xxx_bitswap(out, fd->width);
}

}  // namespace

int ar5xxx_rfgain_init(ar5xxx_hw* hw, unsigned band) {
  // The radio number indexes the table array below, so this range check has to come first.
  if (hw->radio < AR5XXX_RF5111 || hw->radio > AR5XXX_RF2425) return ar5xxx_err(ZEINVAL, 50);
  if (band > 1) return ar5xxx_err(ZEINVAL, 51);
  const auto& t = ar5xxx_initval_tables.rfgain[hw->radio];
  for (uint32_t i = 0; i < t.count; i++) {
    ar5xxx_write(hw, t.rows[i].reg, t.rows[i].value[band]);
    udelay(1);
  }
  return 0;
}

// Fills the bank image from the table column for `mode`, patches fields by band, radio and gain
// step, and writes the image to the chip last. An error on the way returns before the bank writes,
// but may leave a partly prepared image in hw.
int ar5xxx_rfregs(ar5xxx_hw* hw, const net80211_channel* chan, unsigned mode) {
  ar5xxx_table<ar5xxx_rf_row> rows;
  ar5xxx_table<ar5xxx_rf_field> fields;
  if (!rf_tables(hw, &rows, &fields) || mode >= AR5XXX_INI_MODES) return ar5xxx_err(ZEINVAL, 52);
  const gain_opt_table* go = gain_table(hw);
  // The image is kept between calls and replaced only when the row count differs. Clearing the
  // pointer after the free means a failed allocation leaves null, which rfb_field and
  // ar5xxx_gain_opt_step both check.
  if (hw->rf_banks && hw->rf_bank_rows != rows.count) {
    heap_free(hw->rf_banks);
    hw->rf_banks = nullptr;
  }
  if (!hw->rf_banks) {
    hw->rf_banks = static_cast<uint32_t*>(heap_zalloc(4 * (rows.count ? rows.count : 1)));
    if (!hw->rf_banks) return ar5xxx_err(ZENOMEM, 4);
    hw->rf_bank_rows = rows.count;
  }
  hw->rf_field_count = fields.count;
  int last_bank = -1;
  for (uint32_t i = 0; i < rows.count; i++) {
    if (rows.rows[i].bank > 7) return ar5xxx_err(ZEINVAL, 53);
    // The start of a bank is noted when the bank number changes, so the rows of a bank must be
    // contiguous. The start is stored in eight bits, which limits it to row 255.
    if (rows.rows[i].bank != last_bank) {
      last_bank = rows.rows[i].bank;
      hw->rf_bank_start[last_bank] = static_cast<uint8_t>(i);
    }
    hw->rf_banks[i] = rows.rows[i].value[mode];
  }
  const ar5xxx_eeprom* ee = &hw->eeprom;
  // The result of rfb_field is dropped, so a field id absent from this radio's table is skipped
  // silently.
  auto set = [&](uint8_t id, uint32_t v) { rfb_field(hw, fields, v, id, true); };
  unsigned eemode = AR5XXX_EEMODE_A;
  uint16_t hv = chan->hw_value;
  if (hv & AR5XXX_CHAN_2GHZ) {
    eemode = hv & AR5XXX_CHAN_CCK ? AR5XXX_EEMODE_B : AR5XXX_EEMODE_G;
    unsigned idx = hw->radio == AR5XXX_RF5111 || hw->radio == AR5XXX_RF5112 ? 0 : 1;
    set(0, ee->ob[eemode][idx]);
    set(2, ee->db[eemode][idx]);
  } else if ((hv & AR5XXX_CHAN_5GHZ) || hw->radio == AR5XXX_RF5111) {
    uint16_t f = chan->center_freq;
    if (f < 4001) return ar5xxx_err(ZEINVAL, 54);
    // The 5 GHz EEPROM values come in four frequency ranges: 5180 uses index 0, 5300 index 1, 5500
    // index 2 and 5745 index 3.
    unsigned idx = f < 5260 ? 0 : f < 5500 ? 1 : f < 5725 ? 2 : 3;
    set(1, ee->ob[0][idx]);
    set(3, ee->db[0][idx]);
  }
  bool ofdm = hv & AR5XXX_CHAN_OFDM;
  if (hw->radio == AR5XXX_RF5111) {
    if (ofdm && go) {
      // A step beyond the ladder falls back to entry 0, the highest gain, rather than reading
      // outside the table.
      const int8_t* p = go->step[hw->gain.step < go->steps ? hw->gain.step : 0].p;
      // The first RF5111 parameter lives in a chip register instead of the RF banks, so it takes
      // effect here, ahead of the bank writes.
      ar5xxx_write_bits(hw, hw->version == AR5XXX_AR5210 ? 0x9804 : 0x9944, 3, 5,
                        static_cast<uint32_t>(p[0]));
      set(0x14, static_cast<uint32_t>(p[1]));
      set(0x13, static_cast<uint32_t>(p[2]));
      set(0x20, static_cast<uint32_t>(p[3]));
      // Returning to ACTIVE lets the next ar5xxx_phy_calibrate arm a fresh probe with the new step
      // in place.
      hw->gain.state = AR5XXX_GAIN_ACTIVE;
    }
    set(6, ee->xpd[eemode] ? 0 : 1);
    set(8, ee->x_gain[eemode]);
    set(0x1E, ee->i_gain[eemode]);
    set(0x1F, ee->xpd[eemode]);
  } else if (hw->radio == AR5XXX_RF5112) {
    if (ofdm && go) {
      const int8_t* p = go->step[hw->gain.step < go->steps ? hw->gain.step : 0].p;
      // Position k gives the field id that receives p[k].
      static constexpr uint8_t ids[7] = {0x26, 0x1A, 0x19, 0x18, 0x17, 0x16, 0x15};
      for (int k = 0; k < 7; k++) set(ids[k], static_cast<uint32_t>(p[k]));
      hw->gain.state = AR5XXX_GAIN_ACTIVE;
    }
    set(7, ee->xpd[eemode]);
    // Earlier revisions have one x_gain field; the later layout has two, and both get the same
    // value.
    if (hw->radio_5ghz_rev < 0x35) {
      set(8, ee->x_gain[eemode]);
    } else {
      set(9, ee->x_gain[eemode]);
      set(10, ee->x_gain[eemode]);
      for (uint8_t id = 0x0B; id <= 0x0E; id++) set(id, 2);
      if (hw->phy_revision > 0x41)
      {
        static constexpr uint8_t ones[5] = {0x0F, 0x10, 0x11, 0x1C, 0x1B};
        for (uint8_t id : ones) set(id, 1);
      }
    }
    set(0x1E, ee->i_gain[eemode]);
  } else if (hw->radio == AR5XXX_RF5413 && (hv & AR5XXX_CHAN_2GHZ)) {
    set(0x1D, 1);
    if (hw->srev >= 0x90 && hw->srev <= 0xA3) set(0x12, ar5xxx_bitswap(6, 3));
  }
  // The rows go out only now, so the chip receives the fully patched image in table order.
  for (uint32_t i = 0; i < rows.count; i++) {
    if (i % 64) udelay(1);
    ar5xxx_write(hw, rows.rows[i].reg, hw->rf_banks[i]);
  }
  return 0;
}

// Sets the starting step and the window between low and high in which the gain is left alone.
// Radios without a ladder get an error and their state is untouched.
int ar5xxx_gain_opt_init(ar5xxx_hw* hw) {
  if (hw->radio == AR5XXX_RF5111) {
    hw->gain.step = 4;
    hw->gain.low = 20;
    hw->gain.high = 35;
  } else if (hw->radio == AR5XXX_RF5112) {
    hw->gain.step = 1;
    hw->gain.low = 20;
    hw->gain.high = 85;
  } else {
    return ar5xxx_err(ZEINVAL, 55);
  }
  hw->gain.state = AR5XXX_GAIN_ACTIVE;
  return 0;
}

// Returns the resulting state, or 0 when the loop is off or no bank image exists. CHANGE means a
// new step was chosen but not yet applied.
int ar5xxx_gain_opt_step(ar5xxx_hw* hw) {
  ar5xxx_gain_opt* g = &hw->gain;
  if (!hw->rf_banks || g->state == AR5XXX_GAIN_OFF) return 0;
  uint32_t probe = ar5xxx_read(hw, 0x9930);
  // ar5xxx_phy_calibrate sets bit 15 when it arms the probe; while it still reads as set there is
  // no result to use, and the state stays PROBE.
  if (g->state != AR5XXX_GAIN_PROBE || (probe & 0x8000)) return g->state;
  int current = static_cast<int>((probe >> 25) & 0x7F);
  bool limits_only = hw->radio_5ghz_rev <= 0x34;
  // Probe type 2 needs an offset before it can be compared: a fixed 5 on early revisions, the
  // EEPROM's CCK to OFDM difference on later ones.
  if (((probe >> 23) & 3) == 2) current += limits_only ? 5 : hw->eeprom.cck_ofdm_gain_delta;
  const ar5xxx_initvals& iv = ar5xxx_initval_tables;
  const gain_opt_table* go = gain_table(hw);
  if (!limits_only) {
    if (hw->radio == AR5XXX_RF5112 && hw->radio_5ghz_rev != 0x35) {
      g->correction = 0;
      if (hw->rf_field_count == iv.fields_rf5112a.count && iv.fields_rf5112a.count == 34 &&
          rfb_field(hw, iv.fields_rf5112a, 0, 0x25, false) == 1) {
        int v = static_cast<int>(rfb_field(hw, iv.fields_rf5112a, 0, 0x27, false));
        int p0 = go ? go->step[g->step < go->steps ? g->step : 0].p[0] : 0;
        // The scale depends on the first parameter of the active step: a field value of 8 gives 6
        // for p0 = 2, 16 for p0 = 3 and 8 for p0 = 1.
        int c = p0 == 2 ? 2 * (v - 5) : p0 == 3 ? 2 * v : p0 == 1 ? v : 0;
        g->correction = static_cast<uint8_t>(c);
      }
      // Stops at 0, so a correction larger than the reading cannot make the gain negative.
      current = current >= g->correction ? current - g->correction : 0;
    }
    if (!hw->rf_banks) {
      g->state = AR5XXX_GAIN_ACTIVE;
      return g->state;
    }
  }
  int limit, upper, lower;
  if (hw->radio == AR5XXX_RF5111) {
    uint32_t v = rfb_field(hw, iv.fields_rf5111, 0, 0x21, false);
    if (v == 63) {
      limit = upper = 50;
      lower = 0;
      g->high = 35;
      g->low = 20;
    } else {
      limit = static_cast<int>(v) + 4;
      upper = 114;
      lower = 64;
      g->high = 119;
      g->low = 0;
    }
  } else {
    if (rfb_field(hw, iv.fields_rf5112, 0, 0x25, false) == 1) {
      limit = upper = 83;
    } else {
      g->high = 55;
      limit = upper = 107;
    }
    lower = 0;
  }
  g->current = static_cast<uint8_t>(current);
  // No step is taken when the reading is outside the plausible limits or already inside the
  // window. With limits of 50 and a window of 20 to 35, a reading of 60 is ignored and 30 needs no
  // change; both go back to ACTIVE for another probe.
  if ((current > limit && (current > upper || current < lower)) ||
      (g->low < current && current < g->high) || !go) {
    g->state = AR5XXX_GAIN_ACTIVE;
    return g->state;
  }
  int target = current;
  if (current >= g->high) {
    // Moves along the ladder until the predicted reading leaves the high side, counting each gain
    // difference twice. On the RF5111 at step 4 with high 35, a reading of 40 becomes 38 at step 3
    // and 34 at step 2, where it stops.
    while (g->step > 0 && g->high <= target) {
      int old = g->step--;
      target -= 2 * (go->step[g->step].gain - go->step[old].gain);
    }
  } else {
    // The opposite direction: at step 4 with low 20, a reading of 18 becomes 22 at step 5. The
    // bound keeps the index on the last valid step.
    while (g->step < go->steps - 1 && target <= g->low) {
      int old = g->step++;
      target -= 2 * (go->step[g->step].gain - go->step[old].gain);
    }
  }
  g->target = static_cast<uint8_t>(target);
  g->state = AR5XXX_GAIN_CHANGE;
  return g->state;
}

// The range ends are inclusive. Without a band flag the answer is 0, and the 2 GHz flag wins if
// both are given.
int ar5xxx_channel_ok(ar5xxx_hw* hw, uint16_t freq, uint16_t flags) {
  if (flags & AR5XXX_CHAN_2GHZ) return freq >= hw->range_2ghz_min && freq <= hw->range_2ghz_max;
  if (flags & AR5XXX_CHAN_5GHZ) return freq >= hw->range_5ghz_min && freq <= hw->range_5ghz_max;
  return 0;
}

// Each failure returns before any register is written, so hw->curchan and hw->turbo keep
// describing the old channel.
int ar5xxx_channel_set(ar5xxx_hw* hw, net80211_channel* chan) {
  uint16_t f = chan->center_freq;
  if (!ar5xxx_channel_ok(hw, f, chan->hw_value & (AR5XXX_CHAN_2GHZ | AR5XXX_CHAN_5GHZ)))
    return ar5xxx_err(ZEINVAL, 56);
  // Converts the frequency to a channel number: 2412 gives 1, 2484 is the special case 14, and
  // 5180 gives 36.
  uint32_t n = f == 2484 ? 14 : f < 2484 ? (f - 2407u) / 5 : f / 5u - 1000;
  switch (hw->radio) {
    case AR5XXX_RF5110:
      ar5xxx_write(hw, 0x989C, (ar5xxx_bitswap((n - 24) / 2, 5) << 1) | 0x41);
      ar5xxx_write(hw, 0x98C0, 0);
      mdelay(1);
      break;
    case AR5XXX_RF5111: {
      uint32_t c, data0 = 0;
      if (chan->hw_value & AR5XXX_CHAN_2GHZ) {
        uint32_t flag;
        if (n <= 13) {
          // 2.4 GHz channels are mapped onto synthesiser numbers, so channel 1 becomes 116 and
          // channel 14 becomes 124.
          c = n + 115;
          flag = 0x46;
        } else if (n == 14) {
          c = 124;
          flag = 0x44;
        } else if (n <= 26) {
          c = 4 * n + 76;
          flag = 0x46;
        } else {
          return ar5xxx_err(ZEINVAL, 57);
        }
        data0 = ((ar5xxx_bitswap(flag, 8) << 5) & 0x1FE0) | 0x10;
      } else {
        c = n;
      }
      // For channel 1, c = 116 and c - 24 = 0x5C, which reverses to 0x3A and gives 0x4EB. Odd
      // numbers above 144 send half the offset and leave bit 1 clear.
      uint32_t data1 = c <= 144 || c % 2 == 0
                           ? ((ar5xxx_bitswap(c - 24, 8) << 2) & 0x3FC) | 0x403
                           : (ar5xxx_bitswap((c - 24) / 2, 8) << 2) | 0x401;
      // Both words are split across two registers, low bytes first. Channel 1 has data0 = 0xC50
      // and data1 = 0x4EB, so the writes are 0x50EB and 0xC04.
      ar5xxx_write(hw, 0x989C, (data1 & 0xFF) | (data0 & 0xFF) << 8);
      ar5xxx_write(hw, 0x98D0, (data1 >> 8) | (data0 & 0xFF00));
      break;
    }
    default: {
      uint32_t d0, d1 = 0, d2;
      if (hw->radio == AR5XXX_RF2425) {
        if (f < 4800) {
          d0 = ar5xxx_bitswap(f - 2272u, 8);
          d2 = 0;
        } else {
          if (f % 20 == 0 && f <= 5119)
            d0 = ar5xxx_bitswap(((f - 4800u) / 20) << 2, 8);
          else if (f % 10 == 0)
            d0 = ar5xxx_bitswap(((f - 4800u) / 10) << 1, 8);
          else if (f % 5 == 0)
            d0 = ar5xxx_bitswap((f - 4800u) / 5, 8);
          else
            return ar5xxx_err(ZEINVAL, 58);
          d2 = 2;
        }
      } else {
        if (f < 4800) {
          // Two base frequencies cover the 5 MHz grid, and d1 tells the chip which one applies:
          // 2484 fits 2224 and sets d1, while 2412 fits only 2192.
          if ((f - 2224) % 5 == 0) {
            d0 = ar5xxx_bitswap((((f - 2224u) / 5) << 2) & 0xFF, 8);
            d1 = 1;
          } else if ((f - 2192) % 5 == 0) {
            d0 = ar5xxx_bitswap((((f - 2192u) / 5) << 2) & 0xFF, 8);
            d1 = 0;
          } else {
            return ar5xxx_err(ZEINVAL, 58);
          }
          d2 = 0;
        } else {
          // The coarsest step that divides the frequency is chosen and d2 records it. 5180 gives
          // (380 / 20) << 2 = 76, reversed to 0x32, with d2 = 3.
          if (f % 20 == 0 && f > 5119) {
            d0 = ar5xxx_bitswap(((f - 4800u) / 20) << 2, 8);
            d2 = 3;
          } else if (f % 10 == 0) {
            d0 = ar5xxx_bitswap(((f - 4800u) / 10) << 1, 8);
            d2 = 1;
          } else if (f % 5 == 0) {
            d0 = ar5xxx_bitswap((f - 4800u) / 5, 8);
            d2 = 2;
          } else {
            return ar5xxx_err(ZEINVAL, 58);
          }
        }
      }
      // For 5180 this makes 0x32C, sent as 0x2D and then 0x13 once the fixed bits are added.
      uint32_t data = d0 << 4 | d1 << 1 | d2 << 2;
      ar5xxx_write(hw, 0x989C, (data & 0xFF) | 1);
      ar5xxx_write(hw, 0x98D8, ((data >> 8) & 0x7F) | 0x10);
      break;
    }
  }
  uint32_t a204 = ar5xxx_read(hw, 0xA204);
  ar5xxx_write(hw, 0xA204, f == 2484 ? a204 | 0x10 : a204);
  // The pointer itself is kept and read later by ar5xxx_hw_reset_tx_queue, so the channel must
  // outlive its use here.
  hw->curchan = chan;
  hw->turbo = chan->hw_value == AR5XXX_CHAN_A_TURBO;
  return 0;
}

int ar5xxx_noise_floor(ar5xxx_hw* hw, uint16_t freq) {
  ar5xxx_set_bits(hw, 0x9860, 2);
  int i = 0;
  // Bit 1 clears when the measurement is done; the wait is bounded at 20000 polls of 15
  // microseconds, about 300 ms.
  for (; i < 20000 && (ar5xxx_read(hw, 0x9860) & 2); i++) udelay(15);
  if (ar5xxx_read(hw, 0x9860) & 2) return ar5xxx_err(ZEAGAIN, 4);
  for (int k = 0; k < 20; k++) {
    mdelay(1);
    // The shift brings the nine-bit reading down to bit 0, with its sign in bit 8. Low bits of
    // 0x1A0 give 1 - 95 = -94, which is accepted; values above -72 are retried for up to 20
    // rounds, and hw->noise_floor changes only on success.
    int32_t n = static_cast<int32_t>(ar5xxx_read(hw, 0x9864)) >> 19;
    if (n & 0x100) {
      int32_t v = 1 - (~n & 0x1FF);
      if (v <= -72) {
        hw->noise_floor = v;
        return 0;
      }
    }
  }
  return ar5xxx_err(ZEAGAIN, 5);
}

void ar5xxx_phy_disable(ar5xxx_hw* hw) { ar5xxx_write(hw, 0x981C, 2); }

int ar5xxx_phy_calibrate(ar5xxx_hw* hw, net80211_channel* chan) {
  if (hw->radio == AR5XXX_RF5110) {
    ar5xxx_set_bits(hw, 0x8068, 0x60);
    uint32_t s8024 = ar5xxx_read(hw, 0x8024);
    ar5xxx_write(hw, 0x8024, s8024 & ~(1u << 23));
    mdelay(2);
    ar5xxx_set_bits(hw, 0x9808, 1u << 27);
    udelay(10);
    int rc = ar5xxx_channel_set(hw, chan);
    ar5xxx_write(hw, 0x981C, 1);
    mdelay(1);
    ar5xxx_clear_bits(hw, 0x9808, 1u << 27);
    if (rc) return rc;
    // The three registers are saved because the calibration overwrites parts of them; they are put
    // back below whether or not it completes.
    uint32_t s58 = ar5xxx_read(hw, 0x9858), s5c = ar5xxx_read(hw, 0x985C), s68 = ar5xxx_read(hw, 0x9868);
    ar5xxx_write(hw, 0x9858, s58 | 0x3FC0000);
    ar5xxx_write(hw, 0x985C, (s5c & 0xFFC0007F) | 0x3FC080);
    ar5xxx_write(hw, 0x9868, (s68 & 0xFFFE001F) | 0x1180);
    udelay(20);
    ar5xxx_set_bits(hw, 0x9808, 1u << 27);
    udelay(10);
    ar5xxx_write(hw, 0x98D4, 0x21);
    ar5xxx_clear_bits(hw, 0x9808, 1u << 27);
    mdelay(1);
    ar5xxx_set_bits(hw, 0x9860, 1);
    for (int i = 0; i < 20000 && (ar5xxx_read(hw, 0x9860) & 1); i++) udelay(15);
    rc = ar5xxx_read(hw, 0x9860) & 1 ? ar5xxx_err(ZEAGAIN, 6) : 0;
    ar5xxx_write(hw, 0x9858, s58);
    ar5xxx_write(hw, 0x985C, s5c);
    ar5xxx_write(hw, 0x9868, s68);
    if (rc == 0) {
      ar5xxx_noise_floor(hw, chan->center_freq);
      ar5xxx_clear_bits(hw, 0x8068, 0x60);
      ar5xxx_write(hw, 0x8024, s8024);
    }
    return rc;
  }
  // Bit 16 stays set while the I/Q measurement runs, so the results are read only after it clears;
  // otherwise this part is left for a later call.
  if (hw->iq_cal_pending && !(ar5xxx_read(hw, 0x9920) & 0x10000)) {
    int32_t corr = 0;
    uint32_t ipwr = 0, qpwr = 0;
    for (int k = 0; k < 10; k++) {
      corr = static_cast<int32_t>(ar5xxx_read(hw, 0x9C18));
      ipwr = ar5xxx_read(hw, 0x9C10);
      qpwr = ar5xxx_read(hw, 0x9C14);
    }
    // Each power is halved before the addition so the sum of two 32-bit values cannot overflow.
    // Small readings can make either divisor 0, hence the check before dividing.
    int32_t i_div = static_cast<int32_t>(((ipwr >> 1) + (qpwr >> 1)) >> 7);
    int32_t q_div = static_cast<int32_t>(qpwr >> 7);
    if (i_div && q_div) {
      // Negating in 64 bits keeps the most negative correlation value from overflowing.
      int32_t i = static_cast<int32_t>(-static_cast<int64_t>(corr) / i_div);
      int32_t q = static_cast<int32_t>(static_cast<int32_t>(ipwr) / q_div);
      uint32_t iv = i & 0x20 ? 31 : static_cast<uint32_t>(i) & 0x3F;
      uint32_t qv = q & 0x10 ? 15 : static_cast<uint32_t>(q) & 0x1F;
      ar5xxx_set_bits(hw, 0x9920, iv << 5 | qv | 0x800);
      ar5xxx_set_bits(hw, 0x9920, 0xF000);
      // Starts the next measurement only after the new coefficients are written.
      ar5xxx_set_bits(hw, 0x9920, 0x10000);
    }
  }
  // A failed noise floor reading is not passed on; the earlier hw->noise_floor stays in use.
  ar5xxx_noise_floor(hw, chan->center_freq);
  if (hw->gain.state == AR5XXX_GAIN_ACTIVE) {
    // Arms the gain probe with the transmit power in bits 9 to 14 and the busy flag in bit 15. A
    // max_pwr of 40 gives 36 << 9 | 0x8000 = 0xC800.
    ar5xxx_write(hw, 0x9930, (static_cast<uint32_t>(hw->txpower.max_pwr - 4) & 0x3F) << 9 | 0x8000);
    hw->gain.state = AR5XXX_GAIN_PROBE;
  }
  return 0;
}

// Selects the band, clocks the revision out of the chip and returns it; an unknown band gives 0
// without touching a register. The 5 GHz selection is restored before returning, whichever band
// was read.
uint16_t ar5xxx_radio_revision(ar5xxx_hw* hw, uint16_t band) {
  if (band == AR5XXX_CHAN_2GHZ)
    ar5xxx_write(hw, 0x9800, 0x4007);
  else if (band == AR5XXX_CHAN_5GHZ)
    ar5xxx_write(hw, 0x9800, 7);
  else
    return 0;
  mdelay(2);
  ar5xxx_write(hw, 0x98D0, 0x1C16);
  for (int i = 0; i < 8; i++) ar5xxx_write(hw, 0x9880, 0x10000);
  uint32_t v = ar5xxx_read(hw, 0x9C00);
  uint16_t rev;
  if (hw->version == AR5XXX_AR5210)
    rev = static_cast<uint16_t>(ar5xxx_bitswap(v >> 28, 4) + 1);
  else
    rev = static_cast<uint16_t>(ar5xxx_bitswap(((v >> 20) & 0xF0) | (v >> 28), 8));
  ar5xxx_write(hw, 0x9800, 7);
  return rev;
}

}  // namespace zuvo
