/*
 * Carries prepared radio words to the chip as two 16-bit pin register writes, and builds the
 * antenna setting that the radio code writes at init and channel changes.
 */
#include "drivers/wireless/rtl818x_rf_serial.h"

namespace zuvo {

void rtl818x_rf_serial_write(rtl818x_priv* priv, uint32_t word) {
  rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, static_cast<uint16_t>(word));
  rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, static_cast<uint16_t>(word >> 16));
}

void rtl818x_rf_write_antenna(net80211_device* dev, uint8_t base, unsigned channel_nr) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  uint8_t v = base;
  if (priv->rfparam & 0x02) v |= 0x40;
  // With base 0xb3 and the antenna bit set, channel 14 gives 0xff and other channels 0xf3.
  if (channel_nr == 14) v |= 0x0c;
  rtl818x_write_phy(dev, 0x10, v);
}

}  // namespace zuvo
