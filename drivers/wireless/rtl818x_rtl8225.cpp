// Realtek RTL8225 radio of the RTL8185, reached through a bit-banged
// three-wire interface on the RF pin registers.
#include "core/timer.h"
#include "drivers/wireless/rtl818x.h"

namespace zuvo {

static uint16_t pins_rd(rtl818x_priv* p, uint16_t r) { return rtl818x_ioread16(p, r); }
static void pins_wr(rtl818x_priv* p, uint16_t r, uint16_t v) { rtl818x_iowrite16(p, r, v); }

// A pin write, flushed by a read of the EEPROM command register.
static void pin_out(rtl818x_priv* p, uint16_t v, unsigned wait_us) {
  pins_wr(p, RTL818X_RF_PINS_OUTPUT, v);
  rtl818x_ioread8(p, RTL818X_EEPROM_CMD);
  // Counted from after the flushing read, so the line really holds its level this long. Zero skips
  // the wait.
  if (wait_us) udelay(wait_us);
}

// Shifts out a 16-bit frame, highest bit first: 12 data bits, then 4 address bits. Address 7 with
// data 0x085c is sent as 0x85c7; data above 12 bits is lost. On OUTPUT, bit 0 carries the data,
// bit 1 is the clock, and bit 2 is low during the transfer.
static void rtl8225_write(net80211_device* dev, uint8_t address, uint16_t data) {
  rtl818x_priv* p = rtl818x_priv_of(dev);
  uint16_t bits = static_cast<uint16_t>(data << 4 | (address & 0xf));
  uint16_t o = pins_rd(p, RTL818X_RF_PINS_OUTPUT) & ~0x0c;
  // Kept so that the lines taken over for the transfer can be given back at the end.
  uint16_t select = pins_rd(p, RTL818X_RF_PINS_SELECT);
  pins_wr(p, RTL818X_RF_PINS_ENABLE, pins_rd(p, RTL818X_RF_PINS_ENABLE) | 0x07);
  pins_wr(p, RTL818X_RF_PINS_SELECT, select | 0x407);
  rtl818x_ioread8(p, RTL818X_EEPROM_CMD);
  udelay(10);
  pin_out(p, o | 4, 2);
  pin_out(p, o, 10);
  // Two bits go out per clock pulse. An odd bit is set up with the clock low and held over the
  // rising edge; the following even bit is put out while the clock is high and held over the
  // falling edge. Sixteen bits therefore take eight pulses, and the tests on i must keep their
  // parity.
  for (int i = 15; i >= 0; i--) {
    uint16_t v = static_cast<uint16_t>(o | ((bits >> i) & 1));
    if (i & 1) pins_wr(p, RTL818X_RF_PINS_OUTPUT, v);
    pins_wr(p, RTL818X_RF_PINS_OUTPUT, v | 2);
    // The repeated write stretches the high phase of the clock.
    pins_wr(p, RTL818X_RF_PINS_OUTPUT, v | 2);
    if (!(i & 1)) pins_wr(p, RTL818X_RF_PINS_OUTPUT, v);
  }
  pin_out(p, o | 4, 10);
  pins_wr(p, RTL818X_RF_PINS_OUTPUT, o | 4);
  pins_wr(p, RTL818X_RF_PINS_SELECT, select | 0x400);
  pins_wr(p, RTL818X_RF_PINS_ENABLE, 0x1fff);
}

// Sends five address bits, turns the data line round and clocks in 12 bits, so the result lies in
// 0 to 0xfff. Unlike rtl8225_write it flushes and delays at every pin change.
static uint16_t rtl8225_read(net80211_device* dev, uint8_t address) {
  rtl818x_priv* p = rtl818x_priv_of(dev);
  // Clears all four interface lines, so that the values ORed in below set their exact levels.
  uint16_t o = pins_rd(p, RTL818X_RF_PINS_OUTPUT) & ~0x0f;
  uint16_t enable = pins_rd(p, RTL818X_RF_PINS_ENABLE);
  uint16_t select = pins_rd(p, RTL818X_RF_PINS_SELECT);
  pins_wr(p, RTL818X_RF_PINS_ENABLE, enable | 0x0f);
  pins_wr(p, RTL818X_RF_PINS_SELECT, select | 0x40f);
  pin_out(p, o | 4, 4);
  pin_out(p, o, 5);
  // Same pairing of bits and clock edges as in rtl8225_write, but here the even bits take the
  // rising edge because the count starts at 4. The loop ends with the clock high.
  for (int i = 4; i >= 0; i--) {
    uint16_t v = static_cast<uint16_t>(o | ((address >> i) & 1));
    if (!(i & 1)) pin_out(p, v, 1);
    pin_out(p, v | 2, 2);
    pin_out(p, v | 2, 2);
    if (i & 1) pin_out(p, v, 1);
  }
  // Bit 0 is no longer driven from here on, which frees the data line for the reply.
  pins_wr(p, RTL818X_RF_PINS_ENABLE, 0x0e);
  pins_wr(p, RTL818X_RF_PINS_SELECT, 0x40e);
  rtl818x_ioread8(p, RTL818X_EEPROM_CMD);
  pin_out(p, o | 0xa, 2);
  pin_out(p, o | 8, 2);
  pin_out(p, o | 8, 2);
  uint16_t out = 0;
  for (int i = 11; i >= 0; i--) {
    pin_out(p, o | 8, 1);
    pin_out(p, o | 0xa, 2);
    pin_out(p, o | 0xa, 2);
    pin_out(p, o | 0xa, 2);
    // Sampled after three writes with the clock high, giving the radio time to settle. The first
    // bit read lands in bit 11.
    if (pins_rd(p, RTL818X_RF_PINS_INPUT) & 2) out |= static_cast<uint16_t>(1u << i);
    pin_out(p, o | 8, 2);
  }
  pin_out(p, o | 0xc, 2);
  // Direction goes back to the saved state before the output register is set to its resting value.
  pins_wr(p, RTL818X_RF_PINS_ENABLE, enable);
  pins_wr(p, RTL818X_RF_PINS_SELECT, select | 0x400);
  pin_out(p, 0x3a0, 0);
  return out;
}

// Bit 16 sets these writes apart from the plain PHY writes in this code; calling rtl818x_write_phy
// directly would lose it.
static void cck_phy(net80211_device* dev, uint8_t address, uint8_t data) {
  rtl818x_write_phy(dev, address, data | 0x10000u);
}

// 35 is the highest level the 6 by 6 split in rtl8225b_set_txpower can index: 35 / 6 and 35 % 6
// are both 5.
static uint32_t clamp35(uint32_t v) { return v > 35 ? 35 : v; }

static void rtl8225a_set_txpower(net80211_device* dev, net80211_channel* channel) {
  static constexpr uint8_t ch14[8] = {0x36, 0x35, 0x2e, 0x1b, 0, 0, 0, 0};
  static constexpr uint8_t c12[8] = {0x30, 0x2f, 0x29, 0x21, 0x19, 0x10, 0x08, 0x04};
  static constexpr uint8_t c13[8] = {0x33, 0x32, 0x2b, 0x23, 0x1a, 0x11, 0x08, 0x04};
  static constexpr uint8_t other[8] = {0x36, 0x35, 0x2e, 0x25, 0x1c, 0x12, 0x09, 0x04};
  rtl818x_priv* p = rtl818x_priv_of(dev);
  uint16_t power = rtl818x_txpower(p, channel);
  uint32_t c = power & 0xff;
  // Channel 14 takes precedence over the power level. The levels 12 and 13 are compared before
  // clamping and have rows of their own.
  const uint8_t* row = channel->channel_nr == 14 ? ch14 : c == 12 ? c12 : c == 13 ? c13 : other;
  for (unsigned i = 0; i < 8; i++) cck_phy(dev, static_cast<uint8_t>(0x44 + i), row[i]);
  uint32_t g = clamp35(c);
  // Levels up to 12 pass unchanged, 13 and 14 become 12, and higher ones drop by 2, so 15 gives 13
  // and 35 gives 33. The result never falls as the level rises.
  if (g == 13 || g == 14)
    g = 12;
  else if (g > 14)
    g -= 2;
  rtl818x_iowrite8(p, 0x9d, static_cast<uint8_t>(g));
  mdelay(1);
  rtl818x_iowrite8(p, 0x9e, static_cast<uint8_t>(clamp35(power >> 8)));
  rtl818x_write_phy(dev, 2, 0x62);
  rtl818x_write_phy(dev, 5, 0);
  rtl818x_write_phy(dev, 6, 0x40);
  rtl818x_write_phy(dev, 7, 0);
  rtl818x_write_phy(dev, 8, 0x40);
  mdelay(1);
}

// Splits each level into a coarse gain (level / 6) and a fine step (level % 6). CCK level 20 gives
// gain[3] >> 1 = 0x0f and row 2 of the table; OFDM level 20 gives the same gain and ofdm[2] =
// 0xa2.
static void rtl8225b_set_txpower(net80211_device* dev, net80211_channel* channel) {
  static constexpr uint8_t gain[6] = {0x02, 0x06, 0x0e, 0x1e, 0x3e, 0x7e};
  // Rows start with the same three values as in the table for other channels, but end in four
  // zeros.
  static constexpr uint8_t ch14[6][8] = {
      {0x18, 0x17, 0x15, 0x0c, 0, 0, 0, 0}, {0x1b, 0x1a, 0x17, 0x0e, 0, 0, 0, 0},
      {0x1f, 0x1e, 0x1a, 0x0f, 0, 0, 0, 0}, {0x22, 0x21, 0x1d, 0x11, 0, 0, 0, 0},
      {0x26, 0x25, 0x21, 0x13, 0, 0, 0, 0}, {0x2b, 0x2a, 0x25, 0x15, 0, 0, 0, 0}};
  static constexpr uint8_t other[6][8] = {
      {0x18, 0x17, 0x15, 0x11, 0x0c, 0x08, 0x04, 0x02},
      {0x1b, 0x1a, 0x17, 0x13, 0x0e, 0x09, 0x04, 0x02},
      {0x1f, 0x1e, 0x1a, 0x15, 0x10, 0x0a, 0x05, 0x02},
      {0x22, 0x21, 0x1d, 0x18, 0x11, 0x0b, 0x06, 0x02},
      {0x26, 0x25, 0x21, 0x1b, 0x14, 0x0d, 0x06, 0x03},
      {0x2b, 0x2a, 0x25, 0x1e, 0x16, 0x0e, 0x07, 0x03}};
  static constexpr uint8_t ofdm[6] = {0x80, 0x90, 0xa2, 0xb5, 0xcb, 0xe4};
  rtl818x_priv* p = rtl818x_priv_of(dev);
  uint16_t power = rtl818x_txpower(p, channel);
  uint32_t c = clamp35(power & 0xff), o = clamp35(power >> 8);
  rtl818x_iowrite8(p, 0x9d, gain[c / 6] >> 1);
  const uint8_t* row = channel->channel_nr == 14 ? ch14[c % 6] : other[c % 6];
  for (unsigned i = 0; i < 8; i++) cck_phy(dev, static_cast<uint8_t>(0x44 + i), row[i]);
  mdelay(1);
  // rtl818x_set_anaparam takes no register argument, so ANAPARAM2 is written here by hand: enter
  // CONFIG mode, set the write enable, write, then undo both in reverse. This also replaces the
  // value left by rtl8225_stop.
  rtl818x_iowrite8(p, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_CONFIG);
  rtl818x_iowrite8(p, RTL818X_CONFIG3,
                   rtl818x_ioread8(p, RTL818X_CONFIG3) | RTL818X_CONFIG3_ANAPARAM_WRITE);
  rtl818x_iowrite32(p, RTL818X_ANAPARAM2, 0x860dec11);
  rtl818x_iowrite8(p, RTL818X_CONFIG3,
                   rtl818x_ioread8(p, RTL818X_CONFIG3) & ~RTL818X_CONFIG3_ANAPARAM_WRITE);
  rtl818x_iowrite8(p, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_NORMAL);
  rtl818x_iowrite8(p, 0x9e, gain[o / 6] >> 1);
  rtl818x_write_phy(dev, 5, ofdm[o % 6]);
  rtl818x_write_phy(dev, 7, ofdm[o % 6]);
  mdelay(1);
}

// Relies on rf_variant, so rtl8225_init must have identified the radio first.
static void rtl8225_set_txpower(net80211_device* dev, net80211_channel* channel) {
  if (rtl818x_priv_of(dev)->rf_variant)
    rtl8225a_set_txpower(dev, channel);
  else
    rtl8225b_set_txpower(dev, channel);
}

// Indexed by radio register number, as is rtl8225b_regs. Entry 2 is 0x44d in both, the value that
// rtl8225_init restores after calibration.
static constexpr uint16_t rtl8225a_regs[16] = {0x0b7, 0xee0, 0x44d, 0x441, 0x8c3, 0xc72,
                                               0x0e6, 0x82a, 0x03f, 0x335, 0x9d4, 0x7bb,
                                               0x850, 0xcdf, 0x02b, 0x114};
static constexpr uint16_t rtl8225b_regs[16] = {0x067, 0xfe0, 0x44d, 0x441, 0x8be, 0xbf0,
                                               0xae6, 0x85c, 0x01f, 0x334, 0xfd4, 0x391,
                                               0x050, 0x6db, 0x029, 0x914};

static void rtl8225_init(net80211_device* dev) {
  rtl818x_priv* p = rtl818x_priv_of(dev);
  pins_wr(p, RTL818X_RF_PINS_OUTPUT, 0x480);
  pins_wr(p, RTL818X_RF_PINS_SELECT, 0x488);
  pins_wr(p, RTL818X_RF_PINS_ENABLE, 0x1fff);
  rtl818x_ioread8(p, RTL818X_EEPROM_CMD);
  mdelay(100);
  // Differs from the 0xb7 written after the reads in bit 8 alone, which is set just while
  // registers 8 and 9 are read.
  rtl8225_write(dev, 0, 0x1b7);
  uint16_t r8 = rtl8225_read(dev, 8), r9 = rtl8225_read(dev, 9);
  rtl8225_write(dev, 0, 0xb7);
  // Both values must match for variant 1; any other reading falls back to variant 0.
  p->rf_variant = r8 == 0x588 && r9 == 0x700 ? 1 : 0;

  rtl818x_set_anaparam(p, 0xa0000b59);
  // Set up again because the transfers above left other values in the pin registers.
  pins_wr(p, RTL818X_RF_PINS_OUTPUT, 0x480);
  pins_wr(p, RTL818X_RF_PINS_SELECT, 0x488);
  pins_wr(p, RTL818X_RF_PINS_ENABLE, 0x1fff);
  rtl818x_ioread8(p, RTL818X_EEPROM_CMD);
  const uint16_t* regs = p->rf_variant ? rtl8225a_regs : rtl8225b_regs;
  for (unsigned i = 0; i < 16; i++) rtl8225_write(dev, static_cast<uint8_t>(i), regs[i]);
  // Calibration.
  rtl8225_write(dev, 2, 0xc4d);
  // Register 2 has bit 11 set for this time and then returns to its table value. With the start-up
  // delay, init busy-waits for at least half a second.
  mdelay(200);
  rtl8225_write(dev, 2, 0x44d);
  mdelay(200);

  // A temporary channel with just its number set, enough to choose the power. The radio is not
  // tuned here; rtl8225_set_channel does that.
  net80211_channel ch1 = {};
  ch1.channel_nr = 1;
  rtl8225_set_txpower(dev, &ch1);
  pins_wr(p, RTL818X_RF_PINS_ENABLE, 0x1fff);
}

// Channels 1 to 13 are 0x80 apart; channel 14 lies outside that pattern.
static constexpr uint16_t rtl8225_chan[14] = {0x085c, 0x08dc, 0x095c, 0x09dc, 0x0a5c,
                                              0x0adc, 0x0b5c, 0x0bdc, 0x0c5c, 0x0cdc,
                                              0x0d5c, 0x0ddc, 0x0e5c, 0x0f72};

static void rtl8225_set_channel(net80211_device* dev, net80211_channel* channel) {
  unsigned n = channel->channel_nr;
  // Rejected before any register is touched, so power and tuning stay as they were.
  if (n < 1 || n > 14) return;
  rtl8225_set_txpower(dev, channel);
  rtl8225_write(dev, 7, rtl8225_chan[n - 1]);
  mdelay(10);
}

static void rtl8225_conf_erp(net80211_device* dev) {
  rtl818x_priv* p = rtl818x_priv_of(dev);
  bool short_slot = dev->phy_flags & NET80211_PHY_USE_SHORT_SLOT;
  // 9 and 20 are the short and long 802.11 slot times in microseconds. The timing registers are
  // rewritten on each call, so it works for a change in either direction.
  rtl818x_iowrite8(p, 0xb6, short_slot ? 9 : 0x14);
  rtl818x_iowrite8(p, 0xb4, short_slot ? 0x22 : 0x44);
  rtl818x_iowrite8(p, 0xb5, short_slot ? 0x14 : 0x24);
  rtl818x_iowrite8(p, 0x35, 0x51);
  rtl818x_iowrite8(p, 0xbd, short_slot ? 0x73 : 0xa5);
}

static void rtl8225_stop(net80211_device* dev) {
  rtl818x_priv* p = rtl818x_priv_of(dev);
  // The radio is written first, while the analog parameters still have their running values. Both
  // parameters then change under one unlock.
  rtl8225_write(dev, 4, 0x1f);
  mdelay(1);
  rtl818x_iowrite8(p, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_CONFIG);
  rtl818x_iowrite8(p, RTL818X_CONFIG3,
                   rtl818x_ioread8(p, RTL818X_CONFIG3) | RTL818X_CONFIG3_ANAPARAM_WRITE);
  rtl818x_iowrite32(p, RTL818X_ANAPARAM2, 0x840dec11);
  rtl818x_iowrite32(p, RTL818X_ANAPARAM, 0xa00beb59);
  rtl818x_iowrite8(p, RTL818X_CONFIG3,
                   rtl818x_ioread8(p, RTL818X_CONFIG3) & ~RTL818X_CONFIG3_ANAPARAM_WRITE);
  rtl818x_iowrite8(p, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_NORMAL);
}

static constinit const rtl818x_rf_module rtl8225_module = {
    "rtl8225", 9, rtl8225_init, rtl8225_stop, rtl8225_set_channel, rtl8225_conf_erp};
RTL818X_RF_MODULE(rtl8225_module, ZT_RTL818X_RF_RTL8225);

}  // namespace zuvo
