// AR5xxx protocol control unit (addresses, filters, receive enable, ACK
// rate), key-cache clearing, the single transmit queue, and the GPIO pins
// with the radio-kill switch.
#include "core/lib/string.h"
#include "drivers/wireless/ar5xxx.h"

namespace zuvo {

namespace {

// Programs the station address, BSS address, receive filter and key table, turns the single
// transmit queue's settings into registers, and drives the GPIO pins behind the radio-kill switch.
// Several setters also store their input in ar5xxx_hw (sta_id, bssid_mask, txq), and later calls
// rebuild registers from those copies. For the queue the order is setup, then optional property
// changes, then ar5xxx_hw_reset_tx_queue, which is the step that reaches the hardware. Many
// methods branch on hw->version because the AR5210 keeps the same functions at other addresses.
enum : uint32_t {
  STA_ID0 = 0x8000, STA_ID1 = 0x8004, BSS_ID0 = 0x8008, BSS_ID1 = 0x800C, BSS_MASK0 = 0x80E0,
  BSS_MASK1 = 0x80E4, RXCFG = 0x0034, GPIOCR = 0x4014, GPIODO = 0x4018, GPIODI = 0x401C,
  KEYTABLE = 0x8800, KEYTABLE_5210 = 0x9000, IMR = 0x00A0,
};

bool is5210(const ar5xxx_hw* hw) { return hw->version == AR5XXX_AR5210; }

// Packs the first four address bytes with byte 0 lowest: 00:11:22:33:44:55 gives 0x33221100 here
// and 0x5544 from hi16. The cast on a[3] keeps a byte of 0x80 or more from being shifted into the
// sign bit of an int.
uint32_t lo32(const uint8_t* a) {
  return a[0] | a[1] << 8 | a[2] << 16 | static_cast<uint32_t>(a[3]) << 24;
}
uint32_t hi16(const uint8_t* a) { return a[4] | a[5] << 8; }

}  // namespace

// STA_ID1 shares one word between address bytes 4 and 5 (low half) and mode flags (high half). The
// low half is rebuilt from hw->sta_id, and flags outside the clear mask survive, including the two
// ACK rate bits set by ar5xxx_hw_set_ack_bitrate_high.
void ar5xxx_hw_set_opmode(ar5xxx_hw* hw) {
  uint32_t clear = 0x10030000, set = 0x10000000;
  if (is5210(hw)) {
    clear |= 0x00140000;
    set |= 0x00040000;
  }
  uint32_t old = ar5xxx_read(hw, STA_ID1) & 0xFFFF0000;
  ar5xxx_write(hw, STA_ID0, lo32(hw->sta_id));
  ar5xxx_write(hw, STA_ID1, hi16(hw->sta_id) | (old & ~clear) | set);
  if (is5210(hw)) ar5xxx_write(hw, 0x0028, 0);
}

void ar5xxx_hw_set_ack_bitrate_high(ar5xxx_hw* hw, int on) {
  if (hw->version != AR5XXX_AR5212) return;
  if (on)
    ar5xxx_set_bits(hw, STA_ID1, 0x03000000);
  else
    ar5xxx_clear_bits(hw, STA_ID1, 0x03000000);
}

int ar5xxx_hw_set_lladdr(ar5xxx_hw* hw, const uint8_t mac[6]) {
  // The copy must be kept because ar5xxx_hw_set_opmode writes the address again from hw->sta_id.
  memcpy(hw->sta_id, mac, 6);
  ar5xxx_write(hw, STA_ID0, lo32(mac));
  // Only bits 0 to 15 are replaced, so the mode flags in the upper half stay as they were.
  ar5xxx_write_bits(hw, STA_ID1, 0, 15, hi16(mac));
  return 0;
}

void ar5xxx_hw_set_associd(ar5xxx_hw* hw, const uint8_t bssid[6], uint16_t id) {
  if (hw->version == AR5XXX_AR5212) {
    ar5xxx_write(hw, BSS_MASK0, lo32(hw->bssid_mask));
    ar5xxx_write(hw, BSS_MASK1, hi16(hw->bssid_mask));
  }
  ar5xxx_write(hw, BSS_ID0, lo32(bssid));
  // The association id is cut to 14 bits and sits above the last two BSSID bytes; id 1 contributes
  // 0x10000.
  ar5xxx_write(hw, BSS_ID1, static_cast<uint32_t>(id & 0x3FFF) << 16 | hi16(bssid));
}

int ar5xxx_hw_set_bssid_mask(ar5xxx_hw* hw, const uint8_t mask[6]) {
  // The mask is stored before the version check, so hw->bssid_mask changes even when the call
  // returns an error. On the AR5212 ar5xxx_hw_set_associd writes it out again.
  memcpy(hw->bssid_mask, mask, 6);
  if (hw->version != AR5XXX_AR5212) return ar5xxx_err(ZEIO, 5);
  ar5xxx_write(hw, BSS_MASK0, lo32(mask));
  ar5xxx_write(hw, BSS_MASK1, hi16(mask));
  return 0;
}

// The register bit disables reception, so starting clears it and stopping sets it.
void ar5xxx_hw_start_rx_pcu(ar5xxx_hw* hw) {
  ar5xxx_clear_bits(hw, is5210(hw) ? 0x8068 : 0x8048, is5210(hw) ? 0x40 : 0x20);
}
void ar5xxx_hw_stop_rx_pcu(ar5xxx_hw* hw) {
  ar5xxx_set_bits(hw, is5210(hw) ? 0x8068 : 0x8048, is5210(hw) ? 0x40 : 0x20);
}

void ar5xxx_hw_set_mcast_filter(ar5xxx_hw* hw, uint32_t lo, uint32_t hi) {
  ar5xxx_write(hw, is5210(hw) ? 0x8050 : 0x8040, lo);
  ar5xxx_write(hw, is5210(hw) ? 0x8054 : 0x8044, hi);
}

void ar5xxx_hw_set_rx_filter(ar5xxx_hw* hw, uint32_t filter) {
  // The AR5212 takes PHY and radar errors through a separate register, and RXCFG bit 3 is set only
  // while at least one of them is wanted.
  if (hw->version == AR5XXX_AR5212) {
    uint32_t phy = 0;
    if (filter & AR5XXX_RX_RADARERR) phy |= 0x20;
    if (filter & AR5XXX_RX_PHYERR) phy |= 0x2020000;
    if (phy)
      ar5xxx_set_bits(hw, RXCFG, 8);
    else
      ar5xxx_clear_bits(hw, RXCFG, 8);
    ar5xxx_write(hw, 0x803C, filter & 0xFF);
    ar5xxx_write(hw, 0x810C, phy);
  } else if (is5210(hw)) {
    // On the AR5210 a radar request is turned into promiscuous mode, and this has to happen before
    // the filter is cut to its low eight bits.
    if (filter & AR5XXX_RX_RADARERR) filter = (filter & ~AR5XXX_RX_RADARERR) | AR5XXX_RX_PROM;
    ar5xxx_clear_bits(hw, RXCFG, 8);
    ar5xxx_write(hw, 0x804C, filter & 0xFF);
  } else {
    ar5xxx_clear_bits(hw, RXCFG, 8);
    ar5xxx_write(hw, 0x803C, filter & 0xFF);
  }
}

int ar5xxx_hw_reset_key(ar5xxx_hw* hw, unsigned entry) {
  uint32_t base = is5210(hw) ? KEYTABLE_5210 : KEYTABLE;
  unsigned entries = is5210(hw) ? 64 : 128;
  if (entry >= entries) return ar5xxx_err(ZEINVAL, 20);
  // Each entry is eight 32-bit words; word 5 of entry 3 in the 0x8800 table is at 0x8800 + 96 + 20
  // = 0x8874.
  auto at = [&](unsigned e, unsigned word) { return base + 32 * e + 4 * word; };
  // The type must be read before the loop below zeroes word 5, since it decides whether a second
  // entry has to be cleared.
  uint32_t type = ar5xxx_read(hw, at(entry, 5));
  for (unsigned w = 0; w < 8; w++) ar5xxx_write(hw, at(entry, w), 0);
  // A type 4 key has a companion 64 entries higher. The bound limits this to entries 0 to 63 of
  // the 128-entry table and rules it out for the 64-entry AR5210.
  bool mic = type == 4 && entry + 64 < entries;
  if (mic)
    for (unsigned w = 0; w < 4; w++) ar5xxx_write(hw, at(entry + 64, w), 0);
  if (!is5210(hw)) {
    ar5xxx_write(hw, at(entry, 5), 7);
    if (mic) ar5xxx_write(hw, at(entry + 64, 5), 7);
  }
  return 0;
}

// ---- Transmit queue ----

int ar5xxx_hw_setup_tx_queue(ar5xxx_hw* hw, uint32_t type, const ar5xxx_txq_info* info) {
  memset(&hw->txq, 0, sizeof(hw->txq));
  // The type goes in first because ar5xxx_hw_set_tx_queueprops refuses an inactive queue. That
  // call replaces the whole hw->txq, hence the type override in the copy as well.
  hw->txq.type = type;
  if (info) {
    ar5xxx_txq_info copy = *info;
    copy.type = type;
    int rc = ar5xxx_hw_set_tx_queueprops(hw, &copy);
    if (rc) return rc;
  }
  // Bit 0 marks the queue as live. It is set only on success, and ar5xxx_hw_reset_tx_queue uses it
  // to mask the interrupt bits.
  hw->txq_status |= 1;
  return 0;
}

int ar5xxx_hw_set_tx_queueprops(ar5xxx_hw* hw, const ar5xxx_txq_info* info) {
  if (hw->txq.type == AR5XXX_TXQ_INACTIVE) return ar5xxx_err(ZEIO, 6);
  hw->txq = *info;
  if ((info->type == AR5XXX_TXQ_DATA && (info->subtype == 2 || info->subtype == 3)) || info->type == 5)
    hw->txq.flags |= 0x1000;
  return 0;
}

void ar5xxx_hw_release_tx_queue(ar5xxx_hw* hw) {
  hw->txq.type = AR5XXX_TXQ_INACTIVE;
  hw->txq_status &= ~1u;
}

int ar5xxx_hw_reset_tx_queue(ar5xxx_hw* hw) {
  const ar5xxx_txq_info& q = hw->txq;
  if (q.type == AR5XXX_TXQ_INACTIVE) return 0;
  const net80211_channel* chan = hw->curchan;
  if (is5210(hw)) {
    if (q.type != AR5XXX_TXQ_DATA) return 0;
    bool t = hw->turbo;
    ar5xxx_write(hw, 0x8010, t ? 480 : 396);
    ar5xxx_write(hw, 0x8010, t ? 0x08000800 : 0x400);
    ar5xxx_write(hw, 0x8020, t ? 0x7D8FCF : 0x7D8FA7);
    uint32_t a = static_cast<uint32_t>(static_cast<int32_t>(hw->aifs) + q.aifs);
    ar5xxx_write(hw, 0x8040, t ? (a + 1) * 0xF0000 | 0x1E0 : ((a * 396 + 560) << 11) | 560);
    ar5xxx_write(hw, 0x8044, t ? 0x05AE03C0 : 0x04D70398);
    ar5xxx_write_bits(hw, 0x9844, 0, 6, t ? 0x38 : 0x1C);
    ar5xxx_write(hw, 0x9804, t ? 0x6F002023 : 0x6F001020);
  }
  uint32_t cw_max = 1023;
  hw->aifs = 2;
  hw->cw_min = 15;
  if (hw->version == AR5XXX_AR5212 && chan && (chan->hw_value & AR5XXX_CHAN_XR)) {
    hw->aifs = 0;
    hw->cw_min = 3;
    cw_max = 7;
  } else if (!is5210(hw) && chan && (chan->hw_value & (AR5XXX_CHAN_2GHZ | AR5XXX_CHAN_CCK))) {
    hw->cw_min = 31;
  }
  // Rounds base up to a value of the form 2^k - 1, then scales it by j powers of two while keeping
  // that form: base 15 gives 31 for j = 1 and 7 for j = -1.
  auto window = [](uint32_t base, int32_t j) {
    uint32_t cw = 1;
    while (cw < base) cw = cw << 1 | 1;
    if (j < 0) return cw >> -j;
    return (cw << j) + (1u << j) - 1;
  };
  uint32_t cw = window(hw->cw_min, q.cw_min), max = window(cw_max, q.cw_max);
  // The retry count fills two adjacent four-bit fields, so an override is capped at 15. The
  // default of 10 gives 0x820AA in the write to 0x1080.
  uint32_t r = hw->retry_override ? (hw->retry_limit > 15 ? 15 : hw->retry_limit) : 10;
  if (is5210(hw)) {
    ar5xxx_write(hw, 0x801C, r | r << 4 | 0x82000 | cw << 20);
    return 0;
  }
  ar5xxx_write(hw, 0x1080, r | r << 4 | 0x82000);
  // Packs AIFS from bit 20, the largest window from bit 10 and the smallest from bit 0. AIFS 2
  // with windows 1023 and 15 gives 0x2FFC0F.
  ar5xxx_write(hw, 0x1040, ((static_cast<uint32_t>(q.aifs + static_cast<int32_t>(hw->aifs)) & 0xFF) << 20) |
                               (max & 0x3FF) << 10 | (cw & 0x3FF));
  ar5xxx_set_bits(hw, 0x09C0, 1u << 11);
  ar5xxx_set_bits(hw, 0x1100, 1u << 8);
  ar5xxx_set_bits(hw, 0x1100, 1u << 24);
  if (q.cbr_period) {
    ar5xxx_write(hw, 0x08C0, q.cbr_overflow_limit << 24 | (q.cbr_period & 0xFFFFFF));
    ar5xxx_set_bits(hw, 0x09C0, 1);
    if (q.cbr_overflow_limit) ar5xxx_set_bits(hw, 0x09C0, 1u << 8);
  }
  if (q.ready_time && q.type != 4) ar5xxx_write(hw, 0x0900, (q.ready_time & 0xFFFFFF) | 0x1000000);
  if (q.burst_time) {
    ar5xxx_write(hw, 0x10C0, (q.burst_time & 0xFFFFF) | 0x100000);
    if (q.flags & 0x300) ar5xxx_set_bits(hw, 0x09C0, 1u << 9);
  }
  if (q.flags & 0x200) ar5xxx_write(hw, 0x1100, 0x200000);
  if (q.flags & 0x800) ar5xxx_write(hw, 0x1100, 0x200);
  // The position in this array is the txq_imr index, and its order differs from the bit order of
  // the flags: index 2 tests 0x10 and index 4 tests 4.
  static constexpr uint16_t flag_of[9] = {1, 2, 0x10, 8, 4, 0x20, 0x40, 0x80, 0x100};
  for (int i = 0; i < 9; i++) {
    if (q.flags & flag_of[i]) hw->txq_imr[i] |= 1;
    hw->txq_imr[i] &= hw->txq_status;
  }
  const uint32_t* m = hw->txq_imr;   // OK, error, underrun, descriptor, EOL, CBR over, CBR under, trigger, no-frame
  ar5xxx_write(hw, 0x00A4, (m[3] & 0x3FF) << 16 | (m[0] & 0x3FF));
  ar5xxx_write(hw, 0x00A8, (m[4] & 0x3FF) << 16 | (m[1] & 0x3FF));
  ar5xxx_write_bits(hw, 0x00AC, 0, 9, m[2]);
  ar5xxx_write(hw, 0x00B0, (m[6] & 0x3FF) << 16 | (m[5] & 0x3FF));
  ar5xxx_write(hw, 0x00B4, m[7] & 0x3FF);
  ar5xxx_write(hw, 0x004C, (m[8] & 0x3FF) << 10);
  ar5xxx_write(hw, 0x1000, 1);
  return 0;
}

// ---- GPIO and radio kill ----

int ar5xxx_gpio_set_input(ar5xxx_hw* hw, unsigned pin) {
  if (pin > 5) return ar5xxx_err(ZEINVAL, 21);
  // Each pin owns two bits of GPIOCR; both clear means input, both set means output.
  ar5xxx_clear_bits(hw, GPIOCR, 3u << (2 * pin));
  return 0;
}

int ar5xxx_gpio_set_output(ar5xxx_hw* hw, unsigned pin) {
  if (pin > 5) return ar5xxx_err(ZEINVAL, 21);
  ar5xxx_set_bits(hw, GPIOCR, 3u << (2 * pin));
  return 0;
}

uint32_t ar5xxx_gpio_get(ar5xxx_hw* hw, unsigned pin) {
  // All ones marks a bad pin, distinct from the valid readings 0 and 1, but a plain truth test
  // would take it for high.
  if (pin > 5) return 0xFFFFFFFF;
  return ((ar5xxx_read(hw, GPIODI) & 0x2F) >> pin) & 1;
}

int ar5xxx_gpio_set(ar5xxx_hw* hw, unsigned pin, uint32_t value) {
  if (pin > 5) return ar5xxx_err(ZEINVAL, 21);
  ar5xxx_write_bits(hw, GPIODO, pin, pin, value & 1);
  return 0;
}

void ar5xxx_gpio_set_intr(ar5xxx_hw* hw, unsigned pin, int level) {
  if (pin > 5) return;
  uint32_t v = ar5xxx_read(hw, GPIOCR) & ~(3u << (2 * pin)) & ~(pin << 12) & ~0x18000u;
  v |= pin << 12 | 0x8000 | (level == 0 ? 0x10000 : 0);
  ar5xxx_write(hw, GPIOCR, v);
  hw->imr |= AR5XXX_INT_GPIO;
  ar5xxx_set_bits(hw, IMR, AR5XXX_INT_GPIO);
}

void ar5xxx_rfkill_start(ar5xxx_hw* hw) {
  unsigned pin = hw->eeprom.rfkill_pin;
  uint32_t pol = hw->eeprom.rfkill_polarity;
  ar5xxx_gpio_set_output(hw, pin);
  // Drives the pin to the opposite of the EEPROM polarity; ar5xxx_rfkill_stop drives it to the
  // polarity itself.
  ar5xxx_gpio_set(hw, pin, !pol);
  if (hw->eeprom.header & AR5XXX_EEPROM_HDR_RFKILL) {
    ar5xxx_gpio_set_input(hw, pin);
    // The interrupt level passed is the pin's present reading, whereas ar5xxx_rfkill_stop passes
    // the inverse.
    ar5xxx_gpio_set_intr(hw, pin, ar5xxx_gpio_get(hw, pin) ? 1 : 0);
  }
}

void ar5xxx_rfkill_stop(ar5xxx_hw* hw) {
  unsigned pin = hw->eeprom.rfkill_pin;
  if (hw->eeprom.header & AR5XXX_EEPROM_HDR_RFKILL) {
    ar5xxx_gpio_set_input(hw, pin);
    ar5xxx_gpio_set_intr(hw, pin, ar5xxx_gpio_get(hw, pin) == 0 ? 1 : 0);
  }
  ar5xxx_gpio_set_output(hw, pin);
  ar5xxx_gpio_set(hw, pin, hw->eeprom.rfkill_polarity);
}

}  // namespace zuvo
