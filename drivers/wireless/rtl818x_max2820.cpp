// Maxim MAX2820 radio of the RTL8180.
#include "core/timer.h"
#include "drivers/wireless/rtl818x_rf_serial.h"

namespace zuvo {

// Splits 12 data bits: the low nibble joins 0x90 in the top byte, the upper eight bits fill the
// lowest byte, and the address sits at bit 8. Address 3 with data 0x54 gives 0x94000305.
static void max2820_write(net80211_device* dev, uint8_t address, uint32_t data) {
  uint32_t word = (0x90u + (data & 0xf)) << 24 | static_cast<uint32_t>(address) << 8 |
                  ((data >> 4) & 0xff);
  rtl818x_rf_serial_write(rtl818x_priv_of(dev), word);
  mdelay(1);
}

static constexpr uint8_t MAX2820_ANTENNA = 0xb3;
// Channel centre in MHz above 2400: channel 1 is 12 (2412 MHz), then steps of 5 up to channel 13,
// while channel 14 is 84 (2484 MHz).
static constexpr uint16_t max2820_chan[14] = {0x0c, 0x11, 0x16, 0x1b, 0x20, 0x25, 0x2a,
                                              0x2f, 0x34, 0x39, 0x3e, 0x43, 0x48, 0x54};

// Before the stack picks a channel the radio is tuned to channel 1.
static void max2820_tune_default(net80211_device* dev) { max2820_write(dev, 3, max2820_chan[0]); }

static void max2820_init(net80211_device* dev) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  max2820_write(dev, 0, 7);
  max2820_write(dev, 1, 0x1e);
  max2820_write(dev, 2, 1);
  max2820_tune_default(dev);
  max2820_write(dev, 4, 0x313);
  max2820_write(dev, 5, 0xf);
  rtl818x_write_phy(dev, 0, 0x88);
  rtl818x_write_phy(dev, 3, 8);
  rtl818x_write_phy(dev, 4, 0xf8);
  rtl818x_write_phy(dev, 5, 0x90);
  rtl818x_write_phy(dev, 6, 0x1a);
  rtl818x_write_phy(dev, 7, 0x64);
  // Channel 1 matches the default tuning, so the channel 14 bits stay clear.
  rtl818x_rf_write_antenna(dev, MAX2820_ANTENNA, 1);
  rtl818x_write_phy(dev, 0x11, 0x88);
  // Bit 6 of CONFIG2 decides just the top bit of the value; the other bits are 0x47 either way.
  rtl818x_write_phy(dev, 0x12, rtl818x_ioread8(priv, RTL818X_CONFIG2) & 0x40 ? 0xc7 : 0x47);
  rtl818x_write_phy(dev, 0x13, 0x9b);
  rtl818x_write_phy(dev, 0x19, 0);
  rtl818x_write_phy(dev, 0x1a, 0x9f);
  max2820_tune_default(dev);
}

static void max2820_set_channel(net80211_device* dev, net80211_channel* channel) {
  unsigned n = channel->channel_nr;
  // Guards the table index. The return comes before any write, so the radio keeps its previous
  // channel and the caller is not told.
  if (n < 1 || n > 14) return;
  rtl818x_write_phy(dev, 3, rtl818x_txpower(rtl818x_priv_of(dev), channel) & 0xff);
  rtl818x_rf_write_antenna(dev, MAX2820_ANTENNA, n);
  max2820_write(dev, 3, max2820_chan[n - 1]);
}

static void max2820_stop(net80211_device* dev) {
  // Puts PHY register 3, which holds the channel's power, back to its init value before clearing
  // radio register 1. max2820_init has to run again to restore that register.
  rtl818x_write_phy(dev, 3, 8);
  max2820_write(dev, 1, 0);
}

static constinit const rtl818x_rf_module max2820_module = {
    "Maxim max2820", 4, max2820_init, max2820_stop, max2820_set_channel, nullptr};
RTL818X_RF_MODULE(max2820_module, ZT_RTL818X_RF_MAX2820);

}  // namespace zuvo
