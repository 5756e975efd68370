// Helpers shared by the RTL818x radios written through the serial RF port
// (GRF5101, MAX2820, SA2400).
#pragma once

#include "drivers/wireless/rtl818x.h"

namespace zuvo {

// One 32-bit word to the serial RF write port: low half, then high half.
void rtl818x_rf_serial_write(rtl818x_priv* priv, uint32_t word);
// PHY register 0x10: base, the antenna bit from rfparam, channel 14's bits.
void rtl818x_rf_write_antenna(net80211_device* dev, uint8_t base, unsigned channel_nr);

}  // namespace zuvo
