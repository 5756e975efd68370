// AR9002 family attach pieces shared between its files.
#pragma once

#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

// Column of a modes table for the channel's mode: 1 5 GHz 20 MHz, 2 5 GHz
// 40 MHz, 3 2 GHz 40 MHz, 4 2 GHz 20 MHz and 11b; 0 for any other mode.
uint32_t ar9002_modes_column(const ar9xxx_channel* chan);
void ar9002_calibration_attach(ar9xxx_hw* hw);
// Whether a periodic calibration of `type` (1 ADC gain, 2 ADC DC, 4 IQ) in
// the supported `mask` applies to the channel.
bool ar9002_calibration_supported(uint32_t mask, const ar9xxx_channel* chan, uint32_t type);

}  // namespace zuvo
