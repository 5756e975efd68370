// Per-rate transmit power of the 4K, AR9287 and default EEPROM layouts:
// target powers per rate group, limited by the regulatory power and the
// conformance-test band edges, programmed into the rate registers after the
// layout's power-detector step.
#include "core/byteorder.h"
#include "drivers/wireless/ar9xxx_eeprom.h"

namespace zuvo {

// The rate registers each take four 6-bit powers, one to a byte. Their addresses do not run in one
// sequence, so every write names its register. AR_PHY_TPCRG5 and AR_PHY_BASE_PDADC are the bases
// to which a chain's offset is added.
enum : uint32_t {
  AR_PHY_POWER_TX_RATE1 = 0x9934,
  AR_PHY_POWER_TX_RATE2 = 0x9938,
  AR_PHY_POWER_TX_RATE3 = 0xa234,
  AR_PHY_POWER_TX_RATE4 = 0xa238,
  AR_PHY_POWER_TX_RATE5 = 0xa38c,
  AR_PHY_POWER_TX_RATE6 = 0xa390,
  AR_PHY_POWER_TX_RATE7 = 0xa3cc,
  AR_PHY_POWER_TX_RATE8 = 0xa3d0,
  AR_PHY_POWER_TX_RATE9 = 0xa3d4,
  AR_PHY_TX_PWRCTRL9 = 0xa3c8,
  AR_PHY_TPCRG1 = 0xa258,
  AR_PHY_TPCRG5 = 0xa26c,
  AR_PHY_BASE_PDADC = 0xa280,
};

// The low four bits select the mode and the bits above them the regulatory group. CTL_EXT lies
// outside both in an 8-bit index, so an extension mode finds the same table entry as its plain
// mode and differs only in the frequency looked up.
enum : uint16_t {
  CTL_11A = 0,
  CTL_11B = 1,
  CTL_11G = 2,
  CTL_2GHT20 = 5,
  CTL_5GHT20 = 6,
  CTL_2GHT40 = 7,
  CTL_5GHT40 = 8,
  CTL_EXT = 0x8000,
  CTL_MODE_MASK = 0xf,
  CTL_NO_REGDOMAIN = 0xe0,
};

// One register holds the overlap in bits 0 to 3 and four 6-bit boundaries from bits 4, 10, 16 and
// 22. The masks cut larger values off without a report, so boundaries must already be at most 63.
void ar9xxx_write_pd_boundaries(ar9xxx_hw* hw, uint32_t chain_off, uint16_t overlap,
                                const uint16_t b[AR9XXX_PD_GAINS]) {
  ar9xxx_reg_write(hw, AR_PHY_TPCRG5 + chain_off,
            (overlap & 0xfu) | (b[0] & 0x3fu) << 4 | (b[1] & 0x3fu) << 10 |
                (b[2] & 0x3fu) << 16 | (b[3] & 0x3fu) << 22);
}

// Four table bytes go into each register, the lowest index in the low byte on any host. Entry 5,
// for example, lands in bits 8 to 15 of the second register.
void ar9xxx_write_pdadc(ar9xxx_hw* hw, uint32_t chain_off, const uint8_t pdadc[AR9XXX_NUM_PDADC]) {
  for (unsigned i = 0; i < AR9XXX_NUM_PDADC / 4; i++)
    ar9xxx_reg_write(hw, AR_PHY_BASE_PDADC + chain_off + 4 * i, load_le32(&pdadc[4 * i]));
}

void ar9xxx_shift_pdadc(uint8_t pdadc[AR9XXX_NUM_PDADC], int d) {
  // Offsets outside the calibrated range (d from 2 to 126) leave the table.
  if (d <= 0 || d >= int(AR9XXX_NUM_PDADC)) return;
  int k = 0;
  // Copying upward in place works because each source lies d entries ahead and is read before it
  // is overwritten.
  for (; k < int(AR9XXX_NUM_PDADC) - d; k++) pdadc[k] = pdadc[k + d];
  // The copy stopped just below this entry, so it still has its original value, which then fills
  // the last d places.
  uint8_t v = pdadc[AR9XXX_NUM_PDADC - d];
  for (; k < int(AR9XXX_NUM_PDADC); k++) pdadc[k] = v;
}

// `add` is applied before the 6-bit mask: 40 with -2 is stored as 38. The mask wraps rather than
// clamps, so a sum of -1 would be stored as 63.
static uint32_t pack(const int16_t* t, int a, int b, int c, int d, int add = 0) {
  return (uint32_t((t[a] + add) & 0x3f)) | (uint32_t((t[b] + add) & 0x3f) << 8) |
         (uint32_t((t[c] + add) & 0x3f) << 16) | (uint32_t((t[d] + add) & 0x3f) << 24);
}

// Counts set bits, not the highest chain: a mask of 5 gives 2.
static unsigned chains_in_use(ar9xxx_hw* hw) { return __builtin_popcount(hw->txchainmask & 7); }

// Works in half-dB steps: target powers are read, capped by the conformance edges, spread over the
// rate table and then written. With `test` set, the power-detector step still runs and
// max_power_level is updated, but the rate registers keep their contents.
void ar9xxx_set_txpower_common(ar9xxx_hw* hw, ar9xxx_channel* chan, const ar9xxx_txpower_layout* l,
                               uint16_t cfg_ctl, uint8_t twice_antenna_reduction,
                               uint8_t twice_max_regulatory_power, uint8_t power_limit,
                               bool test) {
  ar9xxx_chan_centers c;
  ar9xxx_channel_centers(hw, chan, &c);
  bool ht40 = ar9xxx_chan_is_ht40(chan);
  bool is_2ghz = l->is_2ghz;
  unsigned nchains = chains_in_use(hw);

  // Regulatory limit, lowered for the antenna gain and the chains in use.
  int a = twice_max_regulatory_power;
  // Only antenna gain beyond the permitted reduction costs power: a reduction of 0 and a gain of 3
  // lower a limit of 40 to 37, while a gain within the reduction changes nothing.
  int red = twice_antenna_reduction - l->antenna_gain;
  if (red < 0) a += red;
  uint16_t s = static_cast<uint16_t>(a) < power_limit ? static_cast<uint16_t>(a) : power_limit;
  uint8_t cut = nchains == 2 ? l->reduce2 : nchains == 3 ? l->reduce3 : 0;
  // The test keeps the unsigned limit from wrapping: a limit of 4 with a cut of 6 becomes 0.
  s = s > cut ? static_cast<uint16_t>(s - cut) : 0;

  // Groups that are not read below stay at zero, and so do their rate table slots. Without band
  // data that is true of all six.
  ar9xxx_target_power cck = {}, ofdm = {}, ht20 = {}, ht40t = {}, ext_cck = {}, ext_ofdm = {};
  if (!l->no_band_data) {
    if (is_2ghz) {
      ar9xxx_get_legacy_target_powers(hw, chan, l->cck, l->n_cck, &cck, 4, false);
      ar9xxx_get_legacy_target_powers(hw, chan, l->ofdm, l->n_ofdm, &ofdm, 4, false);
      ar9xxx_get_ht_target_powers(hw, chan, l->ht20, l->n_ht20, &ht20, 8, false);
      if (ht40) {
        ar9xxx_get_ht_target_powers(hw, chan, l->ht40, l->n_ht40, &ht40t, 8, true);
        ar9xxx_get_legacy_target_powers(hw, chan, l->cck, l->n_cck, &ext_cck, 4, true);
        ar9xxx_get_legacy_target_powers(hw, chan, l->ofdm, l->n_ofdm, &ext_ofdm, 4, true);
      }
    } else {
      ar9xxx_get_legacy_target_powers(hw, chan, l->ofdm, l->n_ofdm, &ofdm, 4, false);
      ar9xxx_get_ht_target_powers(hw, chan, l->ht20, l->n_ht20, &ht20, 8, false);
      if (ht40) {
        ar9xxx_get_ht_target_powers(hw, chan, l->ht40, l->n_ht40, &ht40t, 8, true);
        ar9xxx_get_legacy_target_powers(hw, chan, l->ofdm, l->n_ofdm, &ext_ofdm, 4, true);
      }
    }

    static const uint16_t modes_2g[] = {CTL_11B, CTL_11G, CTL_2GHT20, CTL_11B | CTL_EXT,
                                        CTL_11G | CTL_EXT, CTL_2GHT40};
    static const uint16_t modes_5g[] = {CTL_11A, CTL_5GHT20, CTL_11A | CTL_EXT, CTL_5GHT40};
    const uint16_t* modes = is_2ghz ? modes_2g : modes_5g;
    // The 40 MHz modes stand last in both lists, so a shorter count leaves them out.
    unsigned nmodes = is_2ghz ? (ht40 ? 6 : 3) : (ht40 ? 4 : 2);
    // The band-edge set of the chains in use; more chains than the layout
    // keeps per entry take its last set.
    unsigned chain = nchains ? nchains - 1 : 0;
    if (chain >= l->ctl_chains) chain = l->ctl_chains - 1u;
    bool old_eeprom = hw->eep_ops->version(hw) == AR9XXX_EEP_MAJOR && hw->eep_ops->revision(hw) <= 2;
    uint16_t e = 63;
    for (unsigned m = 0; m < nmodes; m++) {
      uint16_t mode = modes[m];
      // A 40 MHz mode is checked at the middle of the channel pair, an extension mode at the
      // extension channel and the others at the control channel.
      uint16_t freq = (mode == CTL_2GHT40 || mode == CTL_5GHT40) ? c.synth_center
                      : (mode & CTL_EXT)                         ? c.ext_center
                                                                 : c.ctl_center;
      // Old EEPROMs start each mode at 63. On newer ones the edge carries over, so a mode without
      // a matching entry keeps the limit of the mode before it.
      if (old_eeprom) e = 63;
      uint16_t want = static_cast<uint16_t>((cfg_ctl & 0xfff0) | (mode & CTL_MODE_MASK));
      // A zero index ends the list before n_ctl is reached.
      for (unsigned i = 0; i < l->n_ctl && l->ctl_index[i]; i++) {
        uint8_t idx = l->ctl_index[i];
        // The second comparison can match only when cfg_ctl is in the no-domain group. With group
        // 0xe0 and mode 2, `want` is 0xe2 and an index of 0x12 matches too; with group 0x10 only
        // 0x12 does.
        if (want != idx && want != ((idx & CTL_MODE_MASK) | CTL_NO_REGDOMAIN)) continue;
        const uint8_t* edges = l->ctl_edges + i * l->ctl_entry_stride + chain * l->ctl_chain_stride;
        uint16_t lim = ar9xxx_get_max_edge_power(freq, edges, is_2ghz, l->n_edges);
        // Without a domain, the lowest edge of all matching entries counts. With one, the first
        // match is final.
        if ((cfg_ctl & 0xfff0) == CTL_NO_REGDOMAIN) {
          if (lim < e) e = lim;
        } else {
          e = lim;
          break;
        }
      }
      uint16_t mx = e < s ? e : s;
      // Only lowers: a target already under the limit is kept.
      auto lower = [mx](ar9xxx_target_power& t, unsigned n) {
        for (unsigned i = 0; i < n; i++)
          if (t.power[i] > mx) t.power[i] = static_cast<uint8_t>(mx);
      };
      switch (mode) {
        case CTL_11A: case CTL_11G: lower(ofdm, 4); break;
        case CTL_11B: lower(cck, 4); break;
        case CTL_2GHT20: case CTL_5GHT20: lower(ht20, 8); break;
        case CTL_2GHT40: case CTL_5GHT40: lower(ht40t, 8); break;
        // Just the first extension power reaches the rate table, so only that one is limited.
        case CTL_11A | CTL_EXT: case CTL_11G | CTL_EXT: lower(ext_ofdm, 1); break;
        case CTL_11B | CTL_EXT: lower(ext_cck, 1); break;
      }
    }
  }

  // Slots 0 to 7 are OFDM, 8 to 14 CCK, 16 to 23 HT20 and 24 to 31 HT40. Several slots share one
  // target, as slots 0 to 4 and 15 do here. The register writes below depend on this order.
  int16_t t[AR9XXX_RATE_TABLE] = {};
  for (int i = 0; i <= 4; i++) t[i] = ofdm.power[0];
  t[15] = ofdm.power[0];
  t[5] = ofdm.power[1];
  t[6] = ofdm.power[2];
  t[7] = ofdm.power[3];
  if (is_2ghz) {
    t[8] = cck.power[0];
    t[9] = t[10] = cck.power[1];
    t[11] = t[12] = cck.power[2];
    t[13] = t[14] = cck.power[3];
  }
  for (int i = 0; i < 8; i++) t[16 + i] = ht20.power[i];
  if (ht40) {
    for (int i = 0; i < 8; i++) t[24 + i] = ht40t.power[i];
    t[32] = t[33] = ht40t.power[0];
    if (is_2ghz) t[34] = ext_cck.power[0];
    t[35] = ext_ofdm.power[0];
  }

  // Power-detector gains and overlap, then the layout's per-chain step.
  uint16_t gains[3] = {};
  uint16_t npd = 0;
  // Bits are taken from high to low, so a mask of 0b0110 gives gains 2, 1, 0 and a count of 2.
  for (int bit = 3; bit >= 0; bit--)
    if ((l->xpd_mask >> bit) & 1) {
      if (npd >= l->pd_gain_max) break;
      // The count may go past three, but the array has only three places.
      if (npd < 3) gains[npd] = static_cast<uint16_t>(bit);
      npd++;
    }
  // The field holds the count less one: two gains are written as 1.
  ar9xxx_write_field(hw, AR_PHY_TPCRG1, 0xc000, static_cast<uint16_t>(npd - 1) & 3u);
  ar9xxx_write_field(hw, AR_PHY_TPCRG1, 0x30000, gains[0]);
  ar9xxx_write_field(hw, AR_PHY_TPCRG1, 0xc0000, gains[1]);
  ar9xxx_write_field(hw, AR_PHY_TPCRG1, 0x300000, gains[2]);
  // Before revision 2 the overlap comes from the chip, from the same low four bits that
  // ar9xxx_write_pd_boundaries fills.
  uint16_t overlap = hw->eep_ops->revision(hw) >= 2 ? l->overlap
                                                    : static_cast<uint16_t>(ar9xxx_reg_read(hw, AR_PHY_TPCRG5) & 0xf);
  l->program_pd(hw, chan, l, npd, overlap);

  int16_t largest = 0;
  // 63 is the most a 6-bit field can hold, and the clamp comes before the table offset is added.
  for (auto& v : t) {
    if (v > 63) v = 63;
    if (v > largest) largest = v;
  }
  uint8_t inc = nchains == 2 ? l->increase2 : nchains == 3 ? l->increase3 : 0;
  ar9xxx_regulatory* reg = &hw->common.regulatory;
  if (test) {
    reg->max_power_level = static_cast<uint16_t>(largest + inc);
    return;
  }
  // Must run before the offset below is added, or the reported power would include it. The AR9287
  // layout reports a CCK or OFDM slot, the others the first slot of the widest mode in use.
  if (l->kind == AR9XXX_LAYOUT_9287)
    reg->max_power_level = static_cast<uint16_t>(is_2ghz ? t[8] : t[0]);
  else
    reg->max_power_level = static_cast<uint16_t>(ht40 ? t[24] : ar9xxx_chan_is_ht(chan) ? t[16] : t[0]);
  reg->max_power_level = static_cast<uint16_t>(reg->max_power_level + inc);

  if (ar9xxx_is_ar9280_or_later(hw))
    for (auto& v : t) v = static_cast<int16_t>(v + l->offset_step);

  ar9xxx_reg_write(hw, AR_PHY_POWER_TX_RATE1, pack(t, 0, 1, 2, 3));
  ar9xxx_reg_write(hw, AR_PHY_POWER_TX_RATE2, pack(t, 4, 5, 6, 7));
  bool def_ol_2g = l->kind == AR9XXX_LAYOUT_DEF && l->open_loop && is_2ghz;
  if (l->kind == AR9XXX_LAYOUT_4K || is_2ghz) {
    int d = def_ol_2g ? -2 : 0;
    // Slot 15 keeps its full value while its neighbours may drop by 2, so pack(), which adds one
    // amount to all four, does not fit.
    ar9xxx_reg_write(hw, AR_PHY_POWER_TX_RATE3,
              uint32_t((t[8] + d) & 0x3f) | uint32_t(t[15] & 0x3f) << 8 |
                  uint32_t((t[9] + d) & 0x3f) << 16 | uint32_t((t[10] + d) & 0x3f) << 24);
    ar9xxx_reg_write(hw, AR_PHY_POWER_TX_RATE4, pack(t, 11, 12, 13, 14, d));
  }
  ar9xxx_reg_write(hw, AR_PHY_POWER_TX_RATE5, pack(t, 16, 17, 18, 19));
  ar9xxx_reg_write(hw, AR_PHY_POWER_TX_RATE6, pack(t, 20, 21, 22, 23));
  if (ht40) {
    // The HT40 increment goes into these eight slots only and is not part of max_power_level.
    ar9xxx_reg_write(hw, AR_PHY_POWER_TX_RATE7, pack(t, 24, 25, 26, 27, l->ht40_increment));
    ar9xxx_reg_write(hw, AR_PHY_POWER_TX_RATE8, pack(t, 28, 29, 30, 31, l->ht40_increment));
    int d = def_ol_2g ? -2 : 0;
    ar9xxx_reg_write(hw, AR_PHY_POWER_TX_RATE9,
              uint32_t((t[32] + d) & 0x3f) | uint32_t(t[33] & 0x3f) << 8 |
                  uint32_t((t[34] + d) & 0x3f) << 16 | uint32_t(t[35] & 0x3f) << 24);
  }
  if (l->kind == AR9XXX_LAYOUT_DEF)
    ar9xxx_reg_write(hw, AR_PHY_TX_PWRCTRL9, (l->pwr_decr3 & 0x3fu) << 6 | (l->pwr_decr2 & 0x3fu));
}

}  // namespace zuvo
