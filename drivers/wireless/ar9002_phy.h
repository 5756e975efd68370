// AR5008 and AR9002 PHY operations.
#pragma once

#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

void ar5008_phy_attach(ar9xxx_hw* hw);
void ar9002_phy_attach(ar9xxx_hw* hw);

// Spur registers for an accepted spur: the spur-filter delta and scaled
// offset, then the pilot, channel and Viterbi masks around `bin`.
void ar5008_write_spur_masks(ar9xxx_hw* hw, int32_t bin, uint32_t delta, int32_t offset,
                             int32_t denominator);
// Inserts a 3-bit field into an RF bank buffer of `cells` cells.
void ar5008_modify_rf_bank(uint32_t* bank, uint32_t cells, uint32_t value, uint32_t first_bit,
                           uint32_t column);
// Waits the synthesiser settling time given by the RX delay register value
// (longer for 11b) after baseband activation or before an RF-bus release.
void ar5008_wait_synth_delay(ar9xxx_hw* hw, const ar9xxx_channel* chan, uint32_t delay);

// Delta-slope coefficients for the channel: mantissa in bits 17-31 and
// exponent in bits 13-16 of `full_reg`, the 9/10 short-guard-interval
// values in bits 4-18 and 0-3 of `half_gi_reg`.
void ar9xxx_write_delta_slope(ar9xxx_hw* hw, const ar9xxx_channel* chan, uint32_t full_reg,
                              uint32_t half_gi_reg);

enum : uint32_t {
  AR9XXX_CHAN_HALF = 0x4000,
  AR9XXX_CHAN_QUARTER = 0x8000,
};

// An EEPROM parameter, 0 when no layout is attached.
inline uint32_t ar9xxx_eep_param(ar9xxx_hw* hw, uint32_t id) {
  return hw->eep_ops && hw->eep_ops->get_param ? hw->eep_ops->get_param(hw, id) : 0;
}
inline int32_t ar9xxx_iabs(int32_t v) { return v < 0 ? -v : v; }
// A 9-bit two's-complement noise-floor field.
inline int32_t ar9xxx_sign9(uint32_t v) { return (v & 0x100) ? int32_t(v) - 0x200 : int32_t(v); }
// The PLL base of half-rate, quarter-rate and full-rate channels.
inline uint32_t ar9xxx_pll_base(const ar9xxx_channel* c, uint32_t half, uint32_t quarter,
                                uint32_t full) {
  if (c->channel_flags & AR9XXX_CHAN_HALF) return half;
  if (c->channel_flags & AR9XXX_CHAN_QUARTER) return quarter;
  return full;
}

}  // namespace zuvo
