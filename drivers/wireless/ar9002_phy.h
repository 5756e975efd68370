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

}  // namespace zuvo
