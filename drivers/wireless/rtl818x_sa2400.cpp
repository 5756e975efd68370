// Philips SA2400 radio of the RTL8180.
#include "core/timer.h"
#include "drivers/wireless/rtl818x_rf_serial.h"

namespace zuvo {

// The register number goes into bits 24 and up beside the fixed upper nibble, so it must fit in
// four bits. Register 7 with data 0x20 gives 0xb7000020.
static void sa2400_write(net80211_device* dev, uint8_t address, uint32_t data) {
  uint32_t word = 0xb0000000u | static_cast<uint32_t>(address) << 24 | (data & 0xffffff);
  rtl818x_rf_serial_write(rtl818x_priv_of(dev), word);
  mdelay(3);
}

static constexpr uint8_t SA2400_ANTENNA = 0x91;
// The low bits hold the centre frequency in MHz rounded down to a multiple of 4, and bits 19-20
// the remainder. Channel 2 (2417 MHz) is 0x970 (2416) with remainder 1: 0x80970.
static constexpr uint32_t sa2400_chan[14] = {
    0x96c, 0x80970, 0x100974, 0x180978, 0x980, 0x80984, 0x100988,
    0x18098c, 0x994, 0x80998, 0x10099c, 0x1809a0, 0x9a8, 0x9b4};

static void sa2400_init(net80211_device* dev) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  bool digphy = priv->rfparam & 0x01;
  uint32_t t = digphy ? 0 : 0x80;
  // Keeps bit 31 and the low 20 bits of the stored value; bits 20-30 depend on the PHY type.
  uint32_t a = (priv->anaparam & 0x800fffff) | (digphy ? 0x02800000 : 0x30800000);

  rtl818x_set_anaparam(priv, a);
  sa2400_write(dev, 0, 0x96c);
  sa2400_write(dev, 1, 0xbb50);
  sa2400_write(dev, 2, 0x80);
  sa2400_write(dev, 3, 0);
  sa2400_write(dev, 4, 0x19340 | t);
  sa2400_write(dev, 5, 0xf9dfb);
  // Register 4 is stepped through several values, so its writes must not be merged. Without the
  // digital PHY t adds 0x80 and one extra step follows.
  sa2400_write(dev, 4, 0x19348 | t);
  if (!digphy) sa2400_write(dev, 4, 0x1938c);
  sa2400_write(dev, 4, 0x19340 | t);
  // Registers 0 to 3 get the same values as above once more, leaving the radio on channel 1.
  sa2400_write(dev, 0, 0x96c);
  sa2400_write(dev, 1, 0xbb50);
  sa2400_write(dev, 2, 0x80);
  sa2400_write(dev, 3, 0);
  sa2400_write(dev, 4, 0x19344 | t);
  sa2400_write(dev, 6, 0x8013ff);
  sa2400_write(dev, 8, 0);
  if (digphy) {
    // For this step the analog parameter and TX_CONF get extra bits, which are taken back in
    // reverse order. tc keeps the original TX_CONF value.
    rtl818x_set_anaparam(priv, a | 0x08000000);
    uint32_t tc = rtl818x_ioread32(priv, RTL818X_TX_CONF);
    rtl818x_iowrite32(priv, RTL818X_TX_CONF, tc | 0x60000);
    sa2400_write(dev, 4, 0x19341);
    sa2400_write(dev, 4, 0x19345);
    rtl818x_iowrite32(priv, RTL818X_TX_CONF, tc);
    rtl818x_set_anaparam(priv, a);
  }
  sa2400_write(dev, 4, 0x19341 | t);
  rtl818x_write_phy(dev, 0, 0x98);
  rtl818x_write_phy(dev, 3, 0x38);
  rtl818x_write_phy(dev, 4, 0xe0);
  rtl818x_write_phy(dev, 5, 0x90);
  rtl818x_write_phy(dev, 6, 0x1a);
  rtl818x_write_phy(dev, 7, 0x64);
  rtl818x_rf_write_antenna(dev, SA2400_ANTENNA, 1);
  rtl818x_write_phy(dev, 0x11, 0x80);
  rtl818x_write_phy(dev, 0x12, rtl818x_ioread8(priv, RTL818X_CONFIG2) & 0x40 ? 0xc7 : 0x47);
  rtl818x_write_phy(dev, 0x13, priv->csthreshold | 0x90);
  rtl818x_write_phy(dev, 0x19, 0);
  rtl818x_write_phy(dev, 0x1a, 0xa0);
}

static void sa2400_set_channel(net80211_device* dev, net80211_channel* channel) {
  unsigned n = channel->channel_nr;
  if (n < 1 || n > 14) return;
  // Power and antenna are set before register 0 retunes the radio; registers 1 to 3 then get their
  // init values again.
  sa2400_write(dev, 7, rtl818x_txpower(rtl818x_priv_of(dev), channel) & 0xff);
  rtl818x_rf_write_antenna(dev, SA2400_ANTENNA, n);
  sa2400_write(dev, 0, sa2400_chan[n - 1]);
  sa2400_write(dev, 1, 0xbb50);
  sa2400_write(dev, 2, 0x80);
  sa2400_write(dev, 3, 0);
}

// Clears the register that sa2400_init sets last, so init must run again before further use.
static void sa2400_stop(net80211_device* dev) { sa2400_write(dev, 4, 0); }

static constinit const rtl818x_rf_module sa2400_module = {
    "Philips SA2400", 3, sa2400_init, sa2400_stop, sa2400_set_channel, nullptr};
RTL818X_RF_MODULE(sa2400_module, ZT_RTL818X_RF_SA2400);

}  // namespace zuvo
