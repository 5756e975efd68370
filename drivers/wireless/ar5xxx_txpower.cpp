// AR5xxx transmit power: the power-to-DAC table from the EEPROM's
// power-detector curves (PCDAC or PDADC by radio), the band-edge limit,
// and the per-rate power registers.
#include "core/lib/string.h"
#include "drivers/wireless/ar5xxx.h"

namespace zuvo {

// The slope is kept in hundredths, so integer math holds two decimals. From (0,0) to (10,20), x =
// 5 gives r = 200 and a result of 10. Equal x values return y0, which avoids a division by zero,
// and an x outside x0..x1 extrapolates.
int16_t ar5xxx_interpolate(int x, int x0, int x1, int y0, int y1) {
  if (x0 == x1 || y0 == y1) return static_cast<int16_t>(y0);
  int16_t r = static_cast<int16_t>((y1 - y0) * 100 / (x1 - x0));
  return static_cast<int16_t>(y0 + (x - x0) * r / 100);
}

// Samples a detector curve every 2 power units into at most 64 entries. For kind 1, pmin is in the
// curve's own units and 64 entries are written. For the other kinds pmin and pmax are halved
// units, so x starts at 2 * pmin. With n <= 1 the output stays as it was.
void ar5xxx_power_curve(int pmin, int pmax, const int16_t* pwr, const uint8_t* step, int n,
                        uint8_t* out, unsigned kind) {
  if (n <= 1) return;
  int x, count;
  if (kind == 1) {
    x = pmin;
    count = 63;
  } else {
    x = 2 * pmin;
    count = pmax - pmin;
  }
  int a = 0, b = 1;
  for (int i = 1; i <= count + 1 && i <= 64; i++) {
    // Moves on by at most one segment per output entry. On the last segment b stays at n - 1, so
    // higher powers extrapolate from the final two points.
    if (pwr[b] < x && b < n - 1) {
      a++;
      b++;
    }
    out[i - 1] = static_cast<uint8_t>(ar5xxx_interpolate(x, pwr[a], pwr[b], step[a], step[b]));
    x += 2;
  }
}

// Packs two entries per register, the even one in bits 8-15 and the odd one in bits 24-31, with
// 0xFF below each. Entries 0x10 and 0x12 give 0x12FF10FF.
void ar5xxx_write_pcdac(ar5xxx_hw* hw) {
  const uint8_t* t = hw->txpower.table;
  for (unsigned i = 0; i < 32; i++)
    ar5xxx_write(hw, 0xA180 + 4 * i,
                 static_cast<uint32_t>(t[2 * i]) << 8 | static_cast<uint32_t>(t[2 * i + 1]) << 24 | 0x00FF00FF);
}

namespace {

// Left and right neighbours of f in a frequency-sorted list.
template <typename T>
void pier_search(const T* list, unsigned n, uint16_t f, unsigned* l, unsigned* r) {
  *l = *r = 0;
  // An empty list also yields index 0, so callers must check the count before they use the result.
  if (n == 0) return;
  if (f <= list[0].freq) return;
  if (f >= list[n - 1].freq) {
    *l = *r = n - 1;
    return;
  }
  for (unsigned i = 0; i < n; i++) {
    if (list[i].freq == f) {
      *l = *r = i;
      return;
    }
    // The first entry above f closes the bracket. The checks above ensure f > list[0].freq, so i
    // is at least 1 and i - 1 is valid.
    if (list[i].freq > f) {
      *l = i - 1;
      *r = i;
      return;
    }
  }
}

// Picks the table format: 0 and 1 are the PCDAC layouts with 64 entries, 2 is the 128-entry PDADC
// layout, and -1 makes the caller fail.
int table_kind(uint32_t radio) {
  switch (radio) {
    case AR5XXX_RF5111: return 0;
    case AR5XXX_RF5112: return 1;
    case AR5XXX_RF2413: case AR5XXX_RF5413: case AR5XXX_RF2316: case AR5XXX_RF2317:
    case AR5XXX_RF2425: return 2;
  }
  return -1;
}

// The lowest power at which a curve's DAC value drops to 1 or below.
int lowest_power(const ar5xxx_pd_curve* c) {
  if (c->points < 2 || c->pd_pwr[0] == c->pd_pwr[1]) return c->points ? c->pd_pwr[0] : 0;
  int v = c->pd_pwr[0];
  // Walks down from the first point along the line through the first two. With points (10, 5) and
  // (20, 15) it stops at 6, where the value is 1. The guard ends the walk for curves that do not
  // fall towards lower power.
  for (int guard = 0; guard < 1024; guard++, v--)
    if (ar5xxx_interpolate(v, c->pd_pwr[0], c->pd_pwr[1], c->pd_step[0], c->pd_step[1]) <= 1) break;
  return v;
}

const ar5xxx_pd_curve empty_curve = {0, nullptr, nullptr};

}  // namespace

// Builds the power table in tp->table, writes it out, then derives the limits for 16 rates. A
// power of 0 means 25, and 64 or more is refused because the rate fields hold 6 bits. Curves are
// chosen by eemode, piers and target powers by the channel flags.
int ar5xxx_txpower_set(ar5xxx_hw* hw, const net80211_channel* chan, unsigned eemode,
                       unsigned power) {
  if (power >= 64) return ar5xxx_err(ZEINVAL, 40);
  if (power == 0) power = 25;
  ar5xxx_txpower* tp = &hw->txpower;
  // The gain delta is an input kept in the same struct and is needed for the CCK rates below, so
  // it must survive the memset. Clearing the rest leaves skipped curves as zeros.
  int16_t gain_delta = tp->cck_ofdm_gain_delta;
  memset(tp, 0, sizeof(*tp));
  tp->cck_ofdm_gain_delta = gain_delta;
  tp->max_pwr = 63;
  int kind = table_kind(hw->radio);
  // An eemode above 2 is refused before it can index the EEPROM arrays. By this point the old
  // power state has already been cleared.
  if (kind < 0 || eemode > 2) return ar5xxx_err(ZEINVAL, 41);
  const ar5xxx_eeprom* ee = &hw->eeprom;
  uint16_t f = chan->center_freq;

  unsigned set = !(chan->hw_value & AR5XXX_CHAN_OFDM) ? AR5XXX_EEMODE_B
                 : !(chan->hw_value & AR5XXX_CHAN_2GHZ) ? AR5XXX_EEMODE_A : AR5XXX_EEMODE_G;
  const ar5xxx_pcal_pier* piers = set == AR5XXX_EEMODE_A ? ee->piers_a
                                  : set == AR5XXX_EEMODE_B ? ee->piers_b : ee->piers_g;
  // The EEPROM's count is capped at 10 piers for the A set and 4 for B and G.
  unsigned np = ee->n_piers[set] > (set == AR5XXX_EEMODE_A ? 10u : 4u) ? (set == AR5XXX_EEMODE_A ? 10u : 4u)
                                                                         : ee->n_piers[set];
  unsigned li, ri;
  pier_search(piers, np, f, &li, &ri);
  const ar5xxx_pcal_pier* L = np ? &piers[li] : nullptr;
  const ar5xxx_pcal_pier* R = np ? &piers[ri] : nullptr;

  unsigned ngains = ee->n_pd_gains[eemode] > 4 ? 4 : ee->n_pd_gains[eemode];
  int mn[4] = {}, mx[4] = {};
  for (unsigned p = 0; p < ngains && L && L->curves && R->curves; p++) {
    unsigned g = ee->pd_gain_idx[eemode][p] & 3;
    const ar5xxx_pd_curve* cl = &L->curves[g];
    const ar5xxx_pd_curve* cr = &R->curves[g];
    if (!cl->points || !cr->points) {
      cl = cr = &empty_curve;
      continue;
    }
    int lmin = cl->pd_pwr[0], rmin = cr->pd_pwr[0];
    int lmax = cl->pd_pwr[cl->points - 1], rmax = cr->pd_pwr[cr->points - 1];
    // Takes the widest range covered by either pier, so both curves can be sampled at the same
    // powers. Halving matches the two-unit step of the table; kind 1 keeps the raw units instead.
    mn[p] = (lmin < rmin ? lmin : rmin) / 2;
    mx[p] = (lmax > rmax ? lmax : rmax) / 2;
    if (kind == 1) {
      mn[p] = lmin < rmin ? lmin : rmin;
      mx[p] = lmax > rmax ? lmax : rmax;
      if (ngains == 1 || p > 0) {
        int a = lowest_power(cl), b = lowest_power(cr);
        mn[p] = a > b ? a : b;
        // 64 entries spaced 2 apart span 126 units, so a wider range loses its low end. With mx =
        // 140 and mn = 4, mn becomes 14.
        if (mx[p] - mn[p] > 126) mn[p] = mx[p] - 126;
      }
    }
    uint8_t* out = tp->tmp[p];
    ar5xxx_power_curve(mn[p], mx[p], cl->pd_pwr, cl->pd_step, cl->points, out, static_cast<unsigned>(kind));
    // Between two piers the right curve is sampled over the same range and mixed in entry by
    // entry. Values 20 at 2412 and 26 at 2472 give 23 at 2442.
    if (L != R) {
      uint8_t* other = tp->scratch[p];
      ar5xxx_power_curve(mn[p], mx[p], cr->pd_pwr, cr->pd_step, cr->points, other,
                         static_cast<unsigned>(kind));
      for (int i = 0; i < mx[p] - mn[p] && i < 64; i++)
        out[i] = static_cast<uint8_t>(ar5xxx_interpolate(f, L->freq, R->freq, out[i], other[i]));
    }
  }
  if (L) tp->max_pwr = ar5xxx_interpolate(f, L->freq, R->freq, L->max_pwr, R->max_pwr);

  uint8_t* t = tp->table;
  auto clamp64 = [](int i) { return i < 0 ? 0 : i > 63 ? 63 : i; };
  if (kind == 0) {
    // The curve covers mn[0]..mx[0], and the table holds its end values outside that. With 5..40,
    // span is 35: entries 0-4 repeat sample 0 and entries 41-63 repeat sample 35.
    int span = clamp64(mx[0] - mn[0]);
    for (int i = 0; i < 64; i++) {
      if (i < mn[0])
        t[i] = tp->tmp[0][0];
      else if (i <= mx[0])
        t[i] = tp->tmp[0][clamp64(i - mn[0])];
      else
        t[i] = tp->tmp[0][span];
    }
    tp->offset = 0;
    ar5xxx_write_pcdac(hw);
  } else if (kind == 1) {
    int curve = 0, c, flag;
    if (ngains == 2) {
      c = (mx[0] - mn[0]) / 2;
      flag = 0x40;
    } else {
      c = (mx[0] - mn[0]) / 2;
      flag = 0;
    }
    // Fills from the top down, starting at the sample for mx[0]. With two gains, entries from
    // curve 0 carry the flag 0x40.
    for (int i = 63; i >= 0; i--) {
      // Sample c of curve 0 stands for power mn[0] + 2 * c, so this switches as soon as curve 1
      // reaches that power. With mn[0] = 40 and mx[1] = 70 the switch comes at c = 15.
      if (ngains == 2 && curve == 0 && (2 * c <= mx[1] - mn[0] || c == 0)) {
        curve = 1;
        c = (mx[1] - 1 - mn[1]) / 2;
        flag = 0;
      }
      int v = flag | (c >= 0 && c < 64 ? tp->tmp[curve][c] : 0);
      // Once the curve runs out, the rest of the table repeats the last entry written above it.
      if (v == 0) {
        for (int k = i; k >= 0; k--) t[k] = k < 63 ? t[k + 1] : 0;
        break;
      }
      t[i] = static_cast<uint8_t>(v < 126 ? v : 126);
      c--;
    }
    tp->offset = static_cast<int16_t>(64 - mx[0] / 2);
    ar5xxx_write_pcdac(hw);
  } else {
    // The overlap is read from the hardware and written back unchanged along with the new
    // boundaries. Each curve extends this many entries past its boundary.
    uint32_t overlap = ar5xxx_read(hw, 0xA26C) & 0xF;
    int boundary[4] = {};
    int idx = 0;
    for (unsigned p = 0; p < ngains; p++) {
      const uint8_t* curve = tp->tmp[p];
      // Neighbouring curves meet halfway: mx[0] = 20 and mn[1] = 14 give 17. The last curve ends 4
      // above its maximum, and 63 is the most a 6-bit field holds.
      int b = p == ngains - 1 ? mx[p] + 4 : (mn[p + 1] + mx[p]) / 2;
      boundary[p] = b > 63 ? 63 : b;
      // Later curves begin below the previous boundary. With boundary 17, overlap 6 and mn = 14, s
      // starts at -3, so three entries are extrapolated downwards, floored at 0.
      int s = p == 0 ? 0 : boundary[p - 1] - static_cast<int>(overlap) - mn[p];
      int step = curve[1] - curve[0];
      if (step < 1) step = 1;
      for (; s < 0 && idx < 128; s++) {
        int e = curve[0] + s * step;
        t[idx++] = static_cast<uint8_t>(e < 0 ? 0 : e);
      }
      int len = mx[p] - mn[p];
      int lim = static_cast<int>(overlap) + boundary[p] - mn[p];
      int stop = len < lim ? len : lim;
      for (; s < stop && idx < 128; s++) t[idx++] = curve[clamp64(s)];
      // The samples end before the overlap does, so the curve continues with its final slope, at
      // least 1 per entry and capped at 127.
      if (stop < lim) {
        int last = len >= 1 ? curve[clamp64(len - 1)] : curve[0];
        int st = len >= 2 ? last - curve[clamp64(len - 2)] : 1;
        if (st < 1) st = 1;
        for (; s < lim && idx < 128; s++) {
          int e = (s - stop) * st + last;
          t[idx++] = static_cast<uint8_t>(e > 127 ? 127 : e);
        }
      }
    }
    for (unsigned p = ngains; p < 4; p++) boundary[p] = ngains ? boundary[ngains - 1] : 0;
    // Pads with the last value so that all 128 entries written to the hardware are defined.
    for (int i = idx; i < 128; i++) t[i] = idx ? t[idx - 1] : 0;
    ar5xxx_write(hw, 0xA26C, overlap | (boundary[0] & 0x3F) << 4 | (boundary[1] & 0x3F) << 10 |
                                 (boundary[2] & 0x3F) << 16 | static_cast<uint32_t>(boundary[3] & 0x3F) << 22);
    // Replaces bits 14-21: the gain count in the low two, then up to three 2-bit gain indices from
    // bit 16.
    uint32_t v = ar5xxx_read(hw, 0xA258) & ~(0xFFu << 14);
    v |= (ngains & 3) << 14;
    if (ngains >= 1 && ngains <= 3)
      for (unsigned p = 0; p < ngains; p++) v |= (ee->pd_gain_idx[eemode][p] & 3u) << (16 + 2 * p);
    ar5xxx_write(hw, 0xA258, v);
    for (unsigned k = 0; k < 32; k++)
      ar5xxx_write(hw, 0xA280 + 4 * k, t[4 * k] | t[4 * k + 1] << 8 | t[4 * k + 2] << 16 |
                                           static_cast<uint32_t>(t[4 * k + 3]) << 24);
    tp->offset = static_cast<int16_t>(mn[0]);
  }

  // Band-edge limit.
  int code = -1;
  switch (chan->hw_value) {
    case 0x140: code = 0; break;
    case 0xA0: code = 1; break;
    case 0xC0: code = 2; break;
    case 0x150: code = 3; break;
    case 0xD0: code = 4; break;
  }
  if (code >= 0) {
    for (unsigned c = 0; c < ee->n_ctls && c < 32; c++) {
      if (ee->ctl[c] != (0xF0 | code)) continue;
      int e = 0;
      for (int k = 0; k < 8; k++)
        if (ee->ctl_edges[c][k].freq >= f) e = ee->ctl_edges[c][k].edge;
      if (e) {
        // The edge is in steps of four max_pwr units. With max_pwr = 70, an edge of 15 gives 60,
        // while an edge of 20 gives 68 because 70 / 4 rounds down to 17.
        int lim = tp->max_pwr / 4 < e ? tp->max_pwr / 4 : e;
        tp->max_pwr = static_cast<int16_t>(4 * lim);
      }
      break;
    }
  }

  // Target powers.
  const ar5xxx_rate_target* tl = set == AR5XXX_EEMODE_A ? ee->target_a
                                 : set == AR5XXX_EEMODE_B ? ee->target_b : ee->target_g;
  unsigned nt = ee->n_target_powers[set] > (set == AR5XXX_EEMODE_A ? 10u : 4u)
                    ? (set == AR5XXX_EEMODE_A ? 10u : 4u) : ee->n_target_powers[set];
  int tg[4] = {};
  if (nt) {
    unsigned a, b;
    pier_search(tl, nt, f, &a, &b);
    for (int k = 0; k < 4; k++) tg[k] = ar5xxx_interpolate(f, tl[a].freq, tl[b].freq, tl[a].set[k], tl[b].set[k]);
  }
  // max_pwr counts in half the unit of power, hence the doubling here and mp / 2 below. With power
  // = 25 and max_pwr = 44 the rate cap is 22.
  int mp = 2 * static_cast<int>(power) < tp->max_pwr ? 2 * static_cast<int>(power) : tp->max_pwr;
  auto mn2 = [](int a, int b) { return static_cast<uint16_t>(a < b ? a : b); };
  uint16_t* rp = tp->rate_pwr;
  for (int i = 0; i < 5; i++) rp[i] = mn2(tg[0], mp / 2);
  // The first rate's result also caps the rates that follow, so none exceeds it before the CCK
  // correction.
  int r = rp[0];
  rp[5] = mn2(tg[1], r);
  rp[6] = mn2(tg[2], r);
  rp[7] = mn2(tg[3], r);
  rp[8] = mn2(tg[0], r);
  rp[9] = rp[10] = mn2(tg[1], r);
  rp[11] = rp[12] = mn2(tg[2], r);
  rp[13] = rp[14] = mn2(tg[3], r);
  rp[15] = mn2(tg[0], r);
  if (eemode == AR5XXX_EEMODE_G && hw->phy_revision < 0x42)
    for (int i = 8; i < 16; i++) rp[i] = static_cast<uint16_t>(rp[i] - tp->cck_ofdm_gain_delta);
  // From here on max_pwr holds the power granted to the lowest rates, in the unit of the power
  // argument.
  tp->max_pwr = static_cast<int16_t>(rp[0]);
  auto f6 = [&](int i) { return static_cast<uint32_t>(rp[i] & 0x3F); };
  ar5xxx_write(hw, 0x9934, f6(3) << 24 | f6(2) << 16 | f6(1) << 8 | f6(0));
  ar5xxx_write(hw, 0x9938, f6(7) << 24 | f6(6) << 16 | f6(5) << 8 | f6(4));
  // The order is not sequential: rate 15 sits between rates 8 and 9 in this register.
  ar5xxx_write(hw, 0xA234, f6(10) << 24 | f6(9) << 16 | f6(15) << 8 | f6(8));
  ar5xxx_write(hw, 0xA238, f6(14) << 24 | f6(13) << 16 | f6(12) << 8 | f6(11));
  ar5xxx_write(hw, 0x993C, 0x993F);
  return 0;
}

}  // namespace zuvo
