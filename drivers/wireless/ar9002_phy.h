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

enum : uint32_t {
  AR9XXX_CHAN_HALF = 0x4000,
  AR9XXX_CHAN_QUARTER = 0x8000,
};

}  // namespace zuvo
