// Routines of the hardware reset that the PHY code shares.
#pragma once

#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

// Programs the per-rate transmit power for `chan`: its regulatory test
// group, twice the channel's maximum power, the power limit capped at 63.
void ar9xxx_program_channel_tx_power(ar9xxx_hw* hw, ar9xxx_channel* chan);

}  // namespace zuvo
