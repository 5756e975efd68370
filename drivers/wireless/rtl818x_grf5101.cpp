// GCT GRF5101 radio of the RTL8180.
#include "core/timer.h"
#include "drivers/wireless/rtl818x_rf_serial.h"

namespace zuvo {

// Reverses the order of the low four bits and drops the rest: 0xb (1011) becomes 0xd (1101).
static uint32_t rev4(uint32_t x) {
  return (x & 1) << 3 | (x & 2) << 1 | (x & 4) >> 1 | (x & 8) >> 3;
}

// Scatters a 5-bit address and 16 data bits over the serial word, with the bits of each nibble
// reversed. Address 0x15 with data 0x10 gives 0x90015080: address bit 0 at bit 16, the other four
// as 5 at bit 12, and data nibble 1 as 8 at bit 4.
static void grf5101_write(net80211_device* dev, uint8_t address, uint32_t data) {
  uint32_t word = 0x90000000u | rev4((data >> 12) & 0xf) << 24 | (address & 1u) << 16 |
                  rev4((address >> 1) & 0xf) << 12 | rev4(data & 0xf) << 8 |
                  rev4((data >> 4) & 0xf) << 4 | rev4((data >> 8) & 0xf);
  rtl818x_rf_serial_write(rtl818x_priv_of(dev), word);
  mdelay(3);
}

static constexpr uint8_t GRF5101_ANTENNA = 0xa3;

static void grf5101_init(net80211_device* dev) {
  // Order and repeats matter: register 0x1f is stepped through several values, and register 7 is
  // cleared early and set last. Register 0x0b is absent because grf5101_set_channel writes it.
  // With 3 ms after each of the 31 writes this takes at least 93 ms.
  static constexpr uint16_t seq[][2] = {
      {0x1f, 0},      {0x1f, 0},      {0x1f, 0x40},   {0x1f, 0x60},   {0x1f, 0x61},
      {0x1f, 0x61},   {0, 0xae4},     {0x1f, 1},      {0x1f, 0x41},   {0x1f, 0x61},
      {1, 0x1a23},    {2, 0x4971},    {3, 0x41de},    {4, 0x2d80},    {5, 0x68ff},
      {6, 0},         {7, 0},         {8, 0x7533},    {9, 0xc401},    {0x0a, 0},
      {0x0c, 0x1c7},  {0x0d, 0x29d3}, {0x0e, 0x2e8},  {0x10, 0x192},  {0x11, 0x248},
      {0x12, 0},      {0x13, 0x20c4}, {0x14, 0xf4fc}, {0x15, 0},      {0x16, 0x1500},
      {7, 0x1000},
  };
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  rtl818x_set_anaparam(priv, priv->anaparam);
  for (auto& w : seq) grf5101_write(dev, static_cast<uint8_t>(w[0]), w[1]);
  rtl818x_write_phy(dev, 0, 0xa8);
}

static void grf5101_set_channel(net80211_device* dev, net80211_channel* channel) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  unsigned n = channel->channel_nr;
  grf5101_write(dev, 0x15, 0);
  // The low byte is the CCK power, the one that applies to this 802.11b radio. Register 0x15 is
  // then pulsed to 0x10 and back.
  grf5101_write(dev, 6, rtl818x_txpower(priv, channel) & 0xff);
  grf5101_write(dev, 0x15, 0x10);
  grf5101_write(dev, 0x15, 0);
  // Register 7 is zero while the channel changes and then returns to its value from init. The
  // channel is written counting from zero, so channel 6 goes out as 5.
  grf5101_write(dev, 7, 0);
  grf5101_write(dev, 0x0b, n - 1);
  grf5101_write(dev, 7, 0x1000);
  rtl818x_rf_write_antenna(dev, GRF5101_ANTENNA, n);
}

static void grf5101_stop(net80211_device* dev) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  // Keeps the low 20 bits of the stored value and replaces the upper 12 for the stopped state;
  // grf5101_init writes the stored value back.
  rtl818x_set_anaparam(priv, (priv->anaparam & 0x000fffff) | 0x3f900000);
  grf5101_write(dev, 7, 0);
  grf5101_write(dev, 0x1f, 0x45);
  grf5101_write(dev, 0x1f, 5);
  grf5101_write(dev, 0, 0x8e4);
}

static constinit const rtl818x_rf_module grf5101_module = {
    "GCT GRF5101", 5, grf5101_init, grf5101_stop, grf5101_set_channel, nullptr};
RTL818X_RF_MODULE(grf5101_module, ZT_RTL818X_RF_GRF5101);

}  // namespace zuvo
