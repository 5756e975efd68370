// The AR9300 calibration layout of the AR9003 family: a 1088-byte image
// rebuilt from built-in templates patched by compressed blocks read from
// the top of the EEPROM or OTP memory downwards; board values and the
// per-rate transmit power with its closed-loop calibration.
#include "core/byteorder.h"
#include "core/malloc.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/wireless/ar9xxx_eeprom.h"

namespace zuvo {

namespace {

// Rebuilds the calibration image in hw->eeprom and turns its fields into register settings. The
// restore starts from a template and applies the stored blocks in the order they are met. The
// accessors, the board setup and the power setup then read the image by fixed byte offsets, so the
// fill hook has to succeed before their results mean anything for the board. Power setup combines
// target powers, regulatory limits and band edges into one rate table before writing it out. The
// operations table at the end exposes these steps to the driver.
constexpr unsigned IMAGE = AR9300_EEPROM_SIZE;
// Must hold the largest block accepted by the restore: 1088 data bytes plus 6 of header and
// checksum.
constexpr unsigned WORK = 2048;

// Byte offsets into the packed image, each following from the size of the table before it. The 2
// GHz pier data takes 3 chains x 3 piers x 6 bytes = 54, so 0x08d leads to 0x0c3. The last table,
// 9 entries of 8 edges at 0x3f8, ends at 0x440, which is the image size of 1088.
enum : uint16_t {
  E_EEP_VERSION = 0x000,
  E_TEMPLATE = 0x001,
  E_MAC = 0x002,
  E_BOARD_TEXT = 0x008,
  E_REG0 = 0x01c,
  E_REG1 = 0x01e,
  E_CHAIN_MASKS = 0x020,
  E_OP_MODE = 0x021,
  E_RF_SILENT = 0x023,
  E_OP_CAP = 0x025,
  E_TUNING_CAP = 0x028,
  E_FEATURES = 0x02a,
  E_MISC = 0x02b,
  E_GAIN_TYPES = 0x030,
  E_SWREG = 0x031,
  E_BAND_2G = 0x035,
  E_ANT_DIV = 0x07c,
  E_PIERS_2G = 0x08a,
  E_PIER_DATA_2G = 0x08d,
  E_CCK_FREQ = 0x0c3,
  E_LEGACY_FREQ_2G = 0x0c5,
  E_HT20_FREQ_2G = 0x0c8,
  E_HT40_FREQ_2G = 0x0cb,
  E_CCK_POWER = 0x0ce,
  E_LEGACY_POWER_2G = 0x0d6,
  E_HT20_POWER_2G = 0x0e2,
  E_HT40_POWER_2G = 0x10c,
  E_CTL_INDEX_2G = 0x136,
  E_CTL_FREQ_2G = 0x142,
  E_CTL_POWER_2G = 0x172,
  E_BAND_5G = 0x1a2,
  E_TEMP_SLOPE_LOW = 0x1e9,
  E_TEMP_SLOPE_HIGH = 0x1ea,
  E_ATTEN_LOW = 0x1eb,
  E_MARGIN_LOW = 0x1ee,
  E_ATTEN_HIGH = 0x1f1,
  E_MARGIN_HIGH = 0x1f4,
  E_PIERS_5G = 0x1f7,
  E_PIER_DATA_5G = 0x1ff,
  E_LEGACY_FREQ_5G = 0x28f,
  E_HT20_FREQ_5G = 0x297,
  E_HT40_FREQ_5G = 0x29f,
  E_LEGACY_POWER_5G = 0x2a7,
  E_HT20_POWER_5G = 0x2c7,
  E_HT40_POWER_5G = 0x337,
  E_CTL_INDEX_5G = 0x3a7,
  E_CTL_FREQ_5G = 0x3b0,
  E_CTL_POWER_5G = 0x3f8,
};

// Offsets within a band record.
constexpr uint16_t B_ANT_COMMON = 0;
// Added to the start returned by band(), so one offset serves both bands: the temperature slope is
// at 0x049 for 2 GHz and 0x1b6 for 5 GHz.
constexpr uint16_t B_ANT_COMMON2 = 4;
constexpr uint16_t B_ANT_CHAIN = 8;
constexpr uint16_t B_ATTEN = 14;
constexpr uint16_t B_MARGIN = 17;
constexpr uint16_t B_TEMP_SLOPE = 20;
constexpr uint16_t B_SPUR = 22;
constexpr uint16_t B_PA_BIAS = 42;
constexpr uint16_t B_ANT_GAIN = 46;
constexpr uint16_t B_PAPRD_HT20 = 53;
constexpr uint16_t B_PAPRD_HT40 = 57;

// Bits of the E_FEATURES byte.
constexpr uint8_t F_INTERNAL_REGULATOR = 0x10;
constexpr uint8_t F_PAPRD = 0x20;
constexpr uint8_t F_TUNING_CAP = 0x40;

constexpr auto& b8 = ar9xxx_eep8;
// Signed counterpart of b8, for bytes that may be negative, such as slopes, antenna gain and pier
// corrections.
constexpr auto& s8 = ar9xxx_eeps8;
inline uint16_t band(bool is_2ghz) { return is_2ghz ? E_BAND_2G : E_BAND_5G; }

// ---- Memory readers and the restore ------------------------------------------

typedef bool (*reader_fn)(ar9xxx_hw* hw, int address, uint8_t* buffer, int count);

}  // namespace

// Fills the buffer with the byte at the address first and lower addresses after it. Storage is in
// 16-bit words with the even byte in the low half, so the read is split into a leading low byte,
// whole words and a trailing high byte. Address 4 with count 4 yields bytes 4, 3, 2, 1. On failure
// the buffer may be partly filled.
bool ar9300_read_eeprom_bytes(ar9xxx_hw* hw, int address, uint8_t* buffer, int count) {
  // Bytes run downwards from the address: nothing below byte 0 is read.
  if (address < 0 || count < 0 || address + count > 0x7fff || count > address + 1) return false;
  uint16_t w;
  // Makes the address odd, so that the loop below can take whole words, high byte first.
  if (count > 0 && address % 2 == 0) {
    if (!ar9xxx_eeprom_read_word(&hw->common, uint32_t(address / 2), &w)) return false;
    *buffer++ = static_cast<uint8_t>(w);
    address--;
    count--;
  }
  for (int i = 0; i < count / 2; i++) {
    if (!ar9xxx_eeprom_read_word(&hw->common, uint32_t(address / 2), &w)) return false;
    *buffer++ = static_cast<uint8_t>(w >> 8);
    *buffer++ = static_cast<uint8_t>(w);
    address -= 2;
  }
  if (count % 2) {
    if (!ar9xxx_eeprom_read_word(&hw->common, uint32_t(address / 2), &w)) return false;
    *buffer = static_cast<uint8_t>(w >> (8 * (address % 2)));
  }
  return true;
}

// Same downward order as the EEPROM reader, with a separate fetch for each byte. Byte 0x3ff is
// requested through 0x143fc and taken from the top 8 bits of the result.
bool ar9300_read_otp_bytes(ar9xxx_hw* hw, int address, uint8_t* buffer, int count) {
  if (address < 0 || count < 0 || count > address + 1) return false;
  for (int i = 0; i < count; i++) {
    int a = address - i;
    // The value read here is dropped: the read only requests the word, which is picked up from
    // 0x15f1c once the status field shows 4.
    ar9xxx_reg_read(hw, 0x14000 + 4 * uint32_t(a / 4));
    if (!ar9xxx_wait_register(hw, 0x15f18, 7, 4, 1000)) return false;
    buffer[i] = static_cast<uint8_t>(ar9xxx_reg_read(hw, 0x15f1c) >> (8 * (a % 4)));
  }
  return true;
}

namespace {

// All zeros or all ones count as blank memory. A true result says only that something is stored
// there, not that its length or checksum is right.
bool check_block_header(ar9xxx_hw* hw, int address, reader_fn read) {
  uint8_t h[4];
  if (!read(hw, address, h, 4)) return false;
  uint32_t v = load_le32(h);
  return v != 0 && v != 0xffffffff;
}

// The data is a series of skip, count and then count bytes, with skips relative to the end of the
// previous run. The bytes 2, 1, A, 3, 2, B, C put A at offset 2 and B, C at 6 and 7.
void patch(uint8_t* image, const uint8_t* data, int length) {
  int p = 0;
  for (int used = 0; used + 2 <= length;) {
    p += data[used];
    int count = data[used + 1];
    used += 2;
    // A zero count moves the position without writing, which allows gaps larger than one skip byte
    // can express.
    if (count) {
      // Checked before the copy, so neither buffer is overrun. Runs copied earlier stay in the
      // image.
      if (p + count > int(IMAGE) || used + count > length) return;
      memcpy(&image[p], &data[used], size_t(count));
      used += count;
      p += count;
    }
  }
}

}  // namespace

// Walks the blocks from the found start address downwards and returns true when it reaches a blank
// header. The work buffer is freed on each way out after its allocation.
bool ar9300_eeprom_restore(ar9xxx_hw* hw) {
  uint8_t* buf = static_cast<uint8_t*>(heap_zalloc(WORK));
  if (!buf) return false;
  // Gives later patches with reference 0 a base to work on. It also remains in hw->eeprom if no
  // start address is found.
  memcpy(hw->eeprom, ar9300_eeprom_templates[0], IMAGE);

  bool is_9485 = ar9xxx_is_ar9485(hw);
  struct { reader_fn read; int address; } probes[] = {
      {ar9300_read_eeprom_bytes, is_9485 ? 0xfff : 0x3ff},
      {ar9300_read_eeprom_bytes, 0x1ff},
      {ar9300_read_otp_bytes, 0x3ff},
      {ar9300_read_otp_bytes, 0x1ff},
  };
  reader_fn read = nullptr;
  int a = 0;
  // The order matters: the first address with a header wins, EEPROM before OTP and the higher
  // address before the lower.
  for (auto& p : probes)
    if (check_block_header(hw, p.address, p.read)) {
      read = p.read;
      a = p.address;
      break;
    }
  if (!read) {
    heap_free(buf);
    return false;
  }

  const int max_length = is_9485 ? int(IMAGE) : 0x3ff;
  // The bound ends the walk even if the contents have no blank header among the first 100 steps.
  for (int it = 0; it < 100; it++) {
    // Also fails when fewer than 4 bytes are left below the address, so running off the bottom of
    // the memory fails the restore.
    if (!read(hw, a, buf, 4)) {
      heap_free(buf);
      return false;
    }
    uint32_t word = load_le32(buf);
    if (word == 0 || word == 0xffffffff) break;
    // Header bytes 0x62, 0x05, 0x40 decode to code 3, reference 2 and length 5 * 16 + 4 = 84. Bit
    // 7 of the second byte supplies bit 5 of the reference.
    int code = buf[0] >> 5;
    int reference = ((buf[1] >> 2) & 0x20) | (buf[0] & 0x1f);
    int length = ((buf[1] & 0x7f) << 4) | (buf[2] >> 4);
    // A length over the limit cannot be used to find the next block, so only the 4 header bytes
    // are stepped over.
    if (length > max_length) {
      a -= 4;
      continue;
    }
    // A block that cannot be read whole is skipped like one whose
    // checksum fails: stale buffer bytes are never applied.
    bool ok = read(hw, a, buf, length + 6);
    // A 16-bit sum over the data bytes alone, compared with the two bytes stored after them.
    uint16_t sum = 0;
    for (int i = 0; i < length; i++) sum = static_cast<uint16_t>(sum + buf[4 + i]);
    if (ok && sum == load_le16(&buf[4 + length])) {
      const uint8_t* data = &buf[4];
      if (code == 0 && length == int(IMAGE)) {
        memcpy(hw->eeprom, data, IMAGE);
      } else if (code == 3) {
        // Reference 0 patches the image as built so far, which may already hold earlier blocks.
        // Another reference starts over from the template whose own id byte matches, dropping
        // earlier changes. Without a match the image stays as it is.
        if (reference == 0) {
          patch(hw->eeprom, data, length);
        } else {
          for (auto& t : ar9300_eeprom_templates)
            if (t[E_TEMPLATE] == reference) {
              memcpy(hw->eeprom, t, IMAGE);
              patch(hw->eeprom, data, length);
              break;
            }
        }
      }
    }
    // Moves on by header, data and checksum whether or not the block was applied: 90 bytes for a
    // length of 84. Blocks at lower addresses are applied later and so override earlier ones.
    a -= length + 6;
  }
  heap_free(buf);
  return a >= 0;
}

// Finds the nearest bins on both sides of x, so the bins need not be sorted. Outside their range
// the nearest end value is returned, and with no bins a large negative number.
int32_t ar9300_interpolate(int32_t x, const int32_t* bins, const int32_t* values, uint16_t count) {
  int lo = -1, hi = -1;
  for (int i = 0; i < count; i++) {
    if (bins[i] >= x && (hi < 0 || bins[i] < bins[hi])) hi = i;
    if (bins[i] <= x && (lo < 0 || bins[i] > bins[lo])) lo = i;
  }
  if (lo >= 0 && hi >= 0 && bins[lo] != bins[hi]) {
    // Works in half steps, so that adding the remainder rounds halves away from zero. From 20 at
    // 5180 to 30 at 5500, x = 5260 gives d = 5 and a result of 20 + 2 + 1 = 23.
    int32_t d = 2 * (values[hi] - values[lo]) * (x - bins[lo]) / (bins[hi] - bins[lo]);
    return values[lo] + d / 2 + d % 2;
  }
  if (lo >= 0) return values[lo];
  if (hi >= 0) return values[hi];
  return -0x40000000;
}

namespace {

// Interpolates one rate group over the frequency piers. Powers are stored pier by pier, so group 2
// of the second pier in a 4-group table is byte 6. The local arrays limit n to 8.
uint8_t target_power(ar9xxx_hw* hw, uint16_t freqs, unsigned n, bool is_2ghz, uint16_t powers,
                     unsigned groups, uint16_t group, uint16_t freq) {
  int32_t bins[8], values[8];
  for (unsigned i = 0; i < n; i++) {
    bins[i] = ar9xxx_fbin_to_freq(b8(hw, uint16_t(freqs + i)), is_2ghz);
    values[i] = b8(hw, uint16_t(powers + groups * i + group));
  }
  return static_cast<uint8_t>(ar9300_interpolate(freq, bins, values, uint16_t(n)));
}

}  // namespace

uint8_t ar9300_target_power_legacy(ar9xxx_hw* hw, uint16_t group, uint16_t freq, bool is_2ghz) {
  return is_2ghz ? target_power(hw, E_LEGACY_FREQ_2G, 3, true, E_LEGACY_POWER_2G, 4, group, freq)
                 : target_power(hw, E_LEGACY_FREQ_5G, 8, false, E_LEGACY_POWER_5G, 4, group, freq);
}
// The group must be within 0 to 13; a larger one would read bytes of the next pier.
uint8_t ar9300_target_power_ht20(ar9xxx_hw* hw, uint16_t group, uint16_t freq, bool is_2ghz) {
  return is_2ghz ? target_power(hw, E_HT20_FREQ_2G, 3, true, E_HT20_POWER_2G, 14, group, freq)
                 : target_power(hw, E_HT20_FREQ_5G, 8, false, E_HT20_POWER_5G, 14, group, freq);
}
uint8_t ar9300_target_power_ht40(ar9xxx_hw* hw, uint16_t group, uint16_t freq, bool is_2ghz) {
  return is_2ghz ? target_power(hw, E_HT40_FREQ_2G, 3, true, E_HT40_POWER_2G, 14, group, freq)
                 : target_power(hw, E_HT40_FREQ_5G, 8, false, E_HT40_POWER_5G, 14, group, freq);
}
// The CCK table exists for 2 GHz only, so its piers are decoded as 2 GHz whatever the channel.
uint8_t ar9300_target_power_cck(ar9xxx_hw* hw, uint16_t group, uint16_t freq) {
  return target_power(hw, E_CCK_FREQ, 2, true, E_CCK_POWER, 4, group, freq);
}

// Picks a 3-bit scale stored above the rate mask bits. On 5 GHz, channels above 5699 use the HT20
// word, 5400 to 5699 use bits 28-30 of the HT40 word, and lower ones bits 25-27.
uint32_t ar9300_paprd_scale_factor(ar9xxx_hw* hw, const ar9xxx_channel* chan) {
  if (ar9xxx_chan_is_2ghz(chan))
    return (load_le32(&hw->eeprom[E_BAND_2G + B_PAPRD_HT20]) >> 25) & 7;
  if (chan->channel > 5699) return (load_le32(&hw->eeprom[E_BAND_5G + B_PAPRD_HT20]) >> 25) & 7;
  uint32_t ht40 = load_le32(&hw->eeprom[E_BAND_5G + B_PAPRD_HT40]);
  return chan->channel >= 5400 ? (ht40 >> 28) & 7 : (ht40 >> 25) & 7;
}

// Reads first and writes only on a mismatch, so a register that already holds the value is left
// alone. It gives up after 101 tries 10 us apart, about 1 ms.
bool ar9300_pmu_write_verify(ar9xxx_hw* hw, uint32_t reg, uint32_t value) {
  for (int i = 0; i < 101; i++) {
    if (ar9xxx_reg_read(hw, reg) == value) return true;
    ar9xxx_reg_write(hw, reg, value);
    udelay(10);
  }
  return false;
}

// One byte holds both gain types: 0x21 means transmit type 2 and receive type 1.
uint8_t ar9300_eeprom_tx_gain_type(ar9xxx_hw* hw) { return hw->eeprom[E_GAIN_TYPES] >> 4; }
uint8_t ar9300_eeprom_rx_gain_type(ar9xxx_hw* hw) { return hw->eeprom[E_GAIN_TYPES] & 0xf; }
// Points into the live image, not to a copy, so a later restore changes what the caller sees.
const uint8_t* ar9300_eeprom_spur_list(ar9xxx_hw* hw, bool is_2ghz) {
  return &hw->eeprom[band(is_2ghz) + B_SPUR];
}

namespace {

int check(ar9xxx_hw*) { return 0; }
bool fill(ar9xxx_hw* hw) { return ar9300_eeprom_restore(hw); }
int version(ar9xxx_hw* hw) { return hw->eeprom[E_EEP_VERSION]; }
int revision(ar9xxx_hw*) { return 0; }

// Serves single values from the image. An unknown id returns 0, which callers cannot tell from a
// stored zero. The address words are big-endian, with the first two bytes as the LSW, while the
// other multi-byte values are little-endian.
uint32_t get_param(ar9xxx_hw* hw, uint32_t id) {
  switch (id) {
    case AR9XXX_EEP_MAC_MSW: return load_be16(&hw->eeprom[E_MAC + 4]);
    case AR9XXX_EEP_MAC_MID: return load_be16(&hw->eeprom[E_MAC + 2]);
    case AR9XXX_EEP_MAC_LSW: return load_be16(&hw->eeprom[E_MAC]);
    case AR9XXX_EEP_REG_0: return load_le16(&hw->eeprom[E_REG0]);
    case AR9XXX_EEP_REG_1: return load_le16(&hw->eeprom[E_REG1]);
    case AR9XXX_EEP_OP_CAP: return b8(hw, E_OP_CAP);
    case AR9XXX_EEP_OP_MODE: return b8(hw, E_OP_MODE);
    case AR9XXX_EEP_RF_SILENT: return b8(hw, E_RF_SILENT);
    case AR9XXX_EEP_TX_MASK: return b8(hw, E_CHAIN_MASKS) >> 4;
    case AR9XXX_EEP_RX_MASK: return b8(hw, E_CHAIN_MASKS) & 0xf;
    case AR9300_EEP_DRIVE_STRENGTH: return b8(hw, E_MISC) & 1;
    case AR9300_EEP_INTERNAL_REGULATOR: return (b8(hw, E_FEATURES) & F_INTERNAL_REGULATOR) ? 1 : 0;
    case AR9300_EEP_SWREG: return load_le32(&hw->eeprom[E_SWREG]);
    case AR9300_EEP_PAPRD: return (b8(hw, E_FEATURES) & F_PAPRD) ? 1 : 0;
    case AR9XXX_EEP_ANT_DIV_CTL1: return b8(hw, E_ANT_DIV);
    case AR9300_EEP_CHAIN_MASK_REDUCE: return (b8(hw, E_MISC) >> 3) & 1;
    default: return 0;
  }
}

// Polls a register every 10 us until the masked value appears, for at most
// 10 ms (the regulator's own settling takes microseconds).
void wait_bits(ar9xxx_hw* hw, uint32_t reg, uint32_t mask, uint32_t want) {
  for (int i = 0; i < 1000 && (ar9xxx_reg_read(hw, reg) & mask) != want; i++) udelay(10);
}

// Interpolates between values given for 5180, 5500 and 5785 MHz; channels outside that range get
// the end value.
int32_t interpolate3(uint16_t freq, int32_t low, int32_t mid, int32_t high) {
  const int32_t bins[3] = {5180, 5500, 5785};
  const int32_t values[3] = {low, mid, high};
  return ar9300_interpolate(freq, bins, values, 3);
}

// Writes the board-specific fields of the image for the channel's band. Most writes replace only
// part of a register, so the remaining bits keep what was set before.
void set_board_values(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  bool is_2ghz = ar9xxx_chan_is_2ghz(chan);
  uint16_t bd = band(is_2ghz);
  bool is_9485 = ar9xxx_is_ar9485(hw);

  uint8_t v = b8(hw, bd + B_PA_BIAS);
  if (is_9485) {
    ar9xxx_write_field(hw, 0x16284, 0xf000, v);
  } else {
    // The value is split over two registers here: 0xb puts 3 in the first field and 2 in the
    // second. The AR9485 takes it whole.
    ar9xxx_write_field(hw, 0x16288, 0x300, v & 3u);
    ar9xxx_write_field(hw, 0x16290, 0x3, (v >> 2) & 3u);
    ar9xxx_write_field(hw, 0x16290, 0x4, 1);
  }

  ar9xxx_write_field(hw, 0xa288, 0xffff, load_le32(&hw->eeprom[bd + B_ANT_COMMON]) & 0xffff);
  ar9xxx_write_field(hw, 0xa28c, 0xffffff, load_le32(&hw->eeprom[bd + B_ANT_COMMON2]));
  static const uint32_t ant_regs[3] = {0xa284, 0xb284, 0xc284};
  // A chain used for either receiving or transmitting needs its antenna switch value, hence the
  // union of both masks.
  for (unsigned i = 0; i < 3; i++)
    if ((hw->rxchainmask | hw->txchainmask) & (1u << i))
      ar9xxx_write_field(hw, ant_regs[i], 0xfff, load_le16(&hw->eeprom[bd + B_ANT_CHAIN + 2 * i]));

  if (is_9485) {
    uint8_t d = b8(hw, E_ANT_DIV);
    uint32_t r = ar9xxx_reg_read(hw, 0x9e28);
    // Moves bits 0-5 of the image byte to bits 25-30 and bit 6 to bit 24. Bit 7 goes to a
    // different register below.
    ar9xxx_reg_write(hw, 0x9e28, (r & 0x80ffffff) | (d & 0x3fu) << 25 | ((d >> 6) & 1u) << 24);
    r = ar9xxx_reg_read(hw, 0x9fc0);
    ar9xxx_reg_write(hw, 0x9fc0, (r & ~0x2000u) | uint32_t(d >> 7) << 13);
    // With both top bits set, a fixed value replaces the six bits just written from the image, and
    // bit 24 is kept.
    if ((d >> 6) == 3) {
      r = ar9xxx_reg_read(hw, 0x9e28);
      ar9xxx_reg_write(hw, 0x9e28, (r & 0x81ffffff) | 0x12000000);
    }
  }

  if (b8(hw, E_MISC) & 1) {
    ar9xxx_reg_write(hw, 0x160c0, (ar9xxx_reg_read(hw, 0x160c0) & 0xff00003f) | 0xb6db40);
    ar9xxx_reg_write(hw, 0x160c4, (ar9xxx_reg_read(hw, 0x160c4) & 0x1f) | 0xb6db6da0);
    ar9xxx_reg_write(hw, 0x160cc, (ar9xxx_reg_read(hw, 0x160cc) & 0x7fffff) | 0xb6800000);
  }

  static const uint32_t atten_regs[3] = {0x9e18, 0xae18, 0xbe18};
  for (unsigned i = 0; i < 3; i++) {
    if (!(hw->txchainmask & (1u << i))) continue;
    int32_t atten = b8(hw, uint16_t(bd + B_ATTEN + i));
    int32_t margin = b8(hw, uint16_t(bd + B_MARGIN + i));
    if (!is_2ghz) {
      // A nonzero low value means the 5 GHz band has three points, with the band record's value in
      // the middle. Low 10, middle 14 at 5340 MHz give 12. The margin is decided separately by its
      // own low byte.
      if (b8(hw, uint16_t(E_ATTEN_LOW + i)))
        atten = interpolate3(chan->channel, b8(hw, uint16_t(E_ATTEN_LOW + i)), atten,
                             b8(hw, uint16_t(E_ATTEN_HIGH + i)));
      if (b8(hw, uint16_t(E_MARGIN_LOW + i)))
        margin = interpolate3(chan->channel, b8(hw, uint16_t(E_MARGIN_LOW + i)), margin,
                              b8(hw, uint16_t(E_MARGIN_HIGH + i)));
    }
    ar9xxx_write_field(hw, atten_regs[i], 0x3f, uint32_t(atten));
    ar9xxx_write_field(hw, atten_regs[i], 0x1f000, uint32_t(margin));
  }

  bool internal = b8(hw, E_FEATURES) & F_INTERNAL_REGULATOR;
  // Each step runs only after the previous value has been read back correctly. Bit 0x200000 is
  // cleared before the other regulator register changes and set again as the last step, so a
  // failed check leaves it cleared.
  if (internal && is_9485) {
    uint32_t val = ar9xxx_reg_read(hw, 0x16c44) & ~0x200000u;
    ar9xxx_reg_write(hw, 0x16c44, val);
    if (ar9300_pmu_write_verify(hw, 0x16c44, val)) {
      ar9xxx_reg_write(hw, 0x16c40, 0x131c817a);
      if (ar9300_pmu_write_verify(hw, 0x16c40, 0x131c817a)) {
        val = (ar9xxx_reg_read(hw, 0x16c44) & 0x3fffff) | 0x10000000;
        ar9xxx_reg_write(hw, 0x16c44, val);
        if (ar9300_pmu_write_verify(hw, 0x16c44, val)) {
          val = ar9xxx_reg_read(hw, 0x16c44) | 0x200000;
          ar9xxx_reg_write(hw, 0x16c44, val);
          ar9300_pmu_write_verify(hw, 0x16c44, val);
        }
      }
    }
  } else if (internal) {
    // Bit 0 of 0x700c is held clear while the regulator word from the image is written.
    ar9xxx_clear_bits(hw, 0x700c, 1);
    ar9xxx_reg_write(hw, 0x7008, load_le32(&hw->eeprom[E_SWREG]));
    ar9xxx_set_bits(hw, 0x700c, 1);
  } else if (is_9485) {
    // The same bracket as above: 0x200000 is cleared, the other register changed, then the bit set
    // again, with a bounded wait after each step.
    ar9xxx_clear_bits(hw, 0x16c44, 0x200000);
    wait_bits(hw, 0x16c44, 0x200000, 0);
    ar9xxx_set_bits(hw, 0x16c40, 1);
    wait_bits(hw, 0x16c40, 1, 1);
    ar9xxx_set_bits(hw, 0x16c44, 0x200000);
    wait_bits(hw, 0x16c44, 0x200000, 0x200000);
  } else {
    ar9xxx_set_bits(hw, 0x7048, 4);
  }

  if (is_9485 && (b8(hw, E_FEATURES) & F_TUNING_CAP)) {
    uint32_t k = b8(hw, E_TUNING_CAP) & 0x7f;
    // The same 7-bit value goes into both capacitor fields.
    ar9xxx_write_field(hw, 0x16290, 0x7f000000, k);
    ar9xxx_write_field(hw, 0x16290, 0xfe0000, k);
  }
}

void set_addac(ar9xxx_hw*, ar9xxx_channel*) {}

// Edge power of CTL entry n: `edges` band edges with their power bytes.
uint16_t edge_power(ar9xxx_hw* hw, uint16_t freq_off, uint16_t power_off, unsigned edges,
                    uint16_t freq, bool is_2ghz) {
  // Assumes edges in rising order, ended by the unused marker; a result of 63 means no limit.
  for (unsigned k = 0; k < edges; k++) {
    uint8_t fb = b8(hw, uint16_t(freq_off + k));
    if (fb == AR9XXX_BCHAN_UNUSED) break;
    uint16_t f = ar9xxx_fbin_to_freq(fb, is_2ghz);
    if (f == freq) return b8(hw, uint16_t(power_off + k)) & 0x3f;
    if (k > 0 && f > freq) {
      uint8_t prev = b8(hw, uint16_t(freq_off + k - 1));
      uint8_t pw = b8(hw, uint16_t(power_off + k - 1));
      // Between two edges the lower one applies only if its top two bits are not both zero. With
      // edges at 2412 and 2462 and a power byte of 0x5e at 2412, channel 2437 is limited to 30;
      // with 0x1e it gets 63.
      if (prev != AR9XXX_BCHAN_UNUSED && ar9xxx_fbin_to_freq(prev, is_2ghz) < freq && (pw & 0xc0))
        return pw & 0x3f;
      return 63;
    }
  }
  return 63;
}

// Values of one calibration pier, or interpolated between two: byte 0 of its 6-byte record as a
// signed correction and byte 2 as the temperature.
struct pier_cal {
  int32_t correction;
  int32_t temperature;
};

// Finds the nearest calibrated piers below and above the frequency and interpolates both values.
// If only one side is usable that pier is taken as it is, and with none both values are 0.
pier_cal closed_loop(ar9xxx_hw* hw, unsigned chain, uint16_t f, bool is_2ghz) {
  unsigned n = is_2ghz ? 3 : 8;
  uint16_t fbins = is_2ghz ? E_PIERS_2G : E_PIERS_5G;
  // Records are grouped by chain: pier 2 of chain 1 on 5 GHz starts at 0x1ff + 48 + 12 = 0x23b.
  uint16_t data = is_2ghz ? uint16_t(E_PIER_DATA_2G + 18 * chain) : uint16_t(E_PIER_DATA_5G + 48 * chain);
  int lo = -1, hi = -1;
  int32_t lf = 0, hf = 100000;
  for (unsigned p = 0; p < n; p++) {
    int32_t pf = ar9xxx_fbin_to_freq(b8(hw, uint16_t(fbins + p)), is_2ghz);
    if (pf <= f && (lo < 0 || pf > lf)) lo = int(p), lf = pf;
    if (pf >= f && (hi < 0 || pf < hf)) hi = int(p), hf = pf;
  }
  auto at = [&](int p) {
    return pier_cal{s8(hw, uint16_t(data + 6 * p)), b8(hw, uint16_t(data + 6 * p + 2))};
  };
  int32_t dl = f - lf, du = hf - f;
  if (lo >= 0 && hi >= 0 && lf == hf) return at(lo);
  // A pier more than 999 MHz away is not used.
  if (lo >= 0 && hi >= 0 && dl <= 999 && du <= 999) {
    pier_cal l = at(lo), h = at(hi);
    const int32_t bins[2] = {lf, hf};
    const int32_t corr[2] = {l.correction, h.correction};
    const int32_t temp[2] = {l.temperature, h.temperature};
    return {ar9300_interpolate(f, bins, corr, 2), ar9300_interpolate(f, bins, temp, 2)};
  }
  if (lo >= 0 && dl <= 999) return at(lo);
  if (hi >= 0 && du <= 999) return at(hi);
  return {0, 0};
}

// Builds the rate table, lowers it to the applicable limits and writes it with the closed-loop
// calibration. Entries 0-3 are legacy rates, 4-7 CCK, 8-21 HT20 and 22-35 HT40. With test set it
// stops before any register write and only updates the regulatory maximum.
void set_txpower(ar9xxx_hw* hw, ar9xxx_channel* chan, uint16_t cfg_ctl, uint8_t antenna_reduction,
                 uint8_t max_regulatory, uint8_t power_limit, bool test) {
  uint16_t f = chan->channel;
  bool is_2ghz = f <= 3999;
  bool ht40 = ar9xxx_chan_is_ht40(chan);
  bool ht20 = chan->chan_mode == AR9XXX_MODE_11NG_HT20 || chan->chan_mode == AR9XXX_MODE_11NA_HT20;
  uint16_t bd = band(is_2ghz);

  uint8_t t[AR9XXX_RATE_TABLE];
  for (uint16_t g = 0; g < 4; g++) {
    t[g] = ar9300_target_power_legacy(hw, g, f, is_2ghz);
    t[4 + g] = ar9300_target_power_cck(hw, g, f);
  }
  for (uint16_t g = 0; g < 14; g++) {
    t[8 + g] = ar9300_target_power_ht20(hw, g, f, is_2ghz);
    t[22 + g] = ar9300_target_power_ht40(hw, g, f, is_2ghz);
  }

  if (get_param(hw, AR9300_EEP_PAPRD)) {
    uint32_t mask = load_le32(&hw->eeprom[bd + B_PAPRD_HT20]) & 0x1ffffff;
    uint32_t s = ar9300_paprd_scale_factor(hw, chan);
    int base = ht40 ? 22 : 8;
    uint8_t copy[AR9XXX_RATE_TABLE];
    // The untouched copy shows which entries were already lowered, since several mask bits share
    // one entry.
    memcpy(copy, t, sizeof t);
    for (int i = 0; i < 24; i++) {
      if (!(mask & (1u << i))) continue;
      int m = i % 8;
      // Maps 24 HT rates to 14 entries: rates 0, 8 and 16 share the first, and those with m 1 to 3
      // the second. Rate 13 has m = 5 and becomes base - 2 + 5 + 4, entry 15 for HT20.
      int idx = m == 0 ? base : m <= 3 ? base + 1 : base - 2 + m + 4 * (i / 8);
      if (idx >= int(AR9XXX_RATE_TABLE)) continue;
      // Lowered once; a scale above the power leaves 0 rather than wrapping.
      if (t[idx] && t[idx] == copy[idx]) t[idx] = t[idx] > s ? static_cast<uint8_t>(t[idx] - s) : 0;
    }
  }

  int a = max_regulatory;
  int red = antenna_reduction - s8(hw, bd + B_ANT_GAIN);
  // Only antenna gain beyond the allowed reduction lowers the limit: reduction 6 and gain 10 take
  // a limit of 60 to 56.
  if (red < 0) a += red;
  uint16_t s = static_cast<uint16_t>(a) < power_limit ? static_cast<uint16_t>(a) : power_limit;
  unsigned nchains = __builtin_popcount(hw->txchainmask & 7);
  // The limit covers all transmit chains together, so each chain gets less, stopping at 0 instead
  // of wrapping.
  if (nchains == 2) s = s > 6 ? uint16_t(s - 6) : 0;
  if (nchains == 3) s = s > 9 ? uint16_t(s - 9) : 0;

  static const uint16_t modes_2g[] = {1, 2, 5, 0x8001, 0x8002, 7};
  static const uint16_t modes_5g[] = {0, 6, 0x8000, 8};
  const uint16_t* modes = is_2ghz ? modes_2g : modes_5g;
  // The HT40 and extension-channel modes sit at the end of each list, so a shorter count leaves
  // them out on 20 MHz channels.
  unsigned nmodes = is_2ghz ? (ht40 ? 6 : 3) : (ht40 ? 4 : 2);
  ar9xxx_chan_centers c;
  ar9xxx_channel_centers(hw, chan, &c);
  // Declared outside the mode loop, so under group 0xe0 the minimum carries over from one mode to
  // the next.
  uint16_t e = 63;
  for (unsigned mi = 0; mi < nmodes; mi++) {
    uint16_t m = modes[mi];
    uint16_t freq = (m == 7 || m == 8) ? c.synth_center : (m & 0x8000) ? c.ext_center : c.ctl_center;
    uint16_t key = static_cast<uint16_t>((cfg_ctl & ~0xfu) | (m & 0xf));
    unsigned nctl = is_2ghz ? 12 : 9;
    unsigned edges = is_2ghz ? 4 : 8;
    uint16_t idx_off = is_2ghz ? E_CTL_INDEX_2G : E_CTL_INDEX_5G;
    for (unsigned n = 0; n < nctl; n++) {
      uint8_t code = b8(hw, uint16_t(idx_off + n));
      if (!code) break;
      // An entry matches by its full code, or by mode alone when the caller's group is 0xe0: key
      // 0xe1 accepts code 0x11, whereas key 0x12 does not.
      if (key != code && key != ((code & 0xf) | 0xe0)) continue;
      uint16_t fo = uint16_t((is_2ghz ? E_CTL_FREQ_2G : E_CTL_FREQ_5G) + edges * n);
      uint16_t po = uint16_t((is_2ghz ? E_CTL_POWER_2G : E_CTL_POWER_5G) + edges * n);
      uint16_t ep = edge_power(hw, fo, po, edges, freq, is_2ghz);
      // Group 0xe0 takes the strictest of all matching entries; other groups stop at the first
      // match.
      if ((cfg_ctl & ~0xfu) == 0xe0) {
        if (ep < e) e = ep;
      } else {
        e = ep;
        break;
      }
    }
    uint16_t limit = e < s ? e : s;
    int from = -1, to = -1;
    // Extension modes carry 0x8000 and match no case, so they change no table entry themselves.
    switch (m) {
      case 1: from = 4, to = 7; break;
      case 0: case 2: from = 0, to = 3; break;
      case 5: case 6: from = 8, to = 21; break;
      case 7: case 8: from = 22, to = 35; break;
    }
    for (int i = from; i >= 0 && i <= to; i++)
      if (t[i] > limit) t[i] = static_cast<uint8_t>(limit);
  }

  uint8_t largest = 0;
  for (uint8_t v : t)
    if (v > largest) largest = v;
  hw->common.regulatory.max_power_level = largest;
  if (test) return;
  // Reports the first rate of the channel's own mode, replacing the table-wide maximum stored
  // above.
  uint8_t reported = t[ht40 ? 22 : ht20 ? 8 : 0];
  hw->txpower_limit = reported;
  hw->common.regulatory.max_power_level = reported;

  ar9xxx_reg_write(hw, 0xa458, 0);
  // Packs four table entries into a register, the first in the lowest byte, with 6 bits per power.
  // An index of -1 leaves its byte zero.
  auto put = [hw, &t](uint32_t reg, int a0, int a1, int a2, int a3) {
    auto v = [&t](int i) { return i < 0 ? 0u : uint32_t(t[i] & 0x3f); };
    ar9xxx_reg_write(hw, reg, v(a0) | v(a1) << 8 | v(a2) << 16 | v(a3) << 24);
  };
  put(0xa3c0, 0, 0, 0, 0);
  put(0xa3c4, 0, 1, 2, 3);
  put(0xa3c8, 4, -1, 4, 4);
  put(0xa3cc, 4, 5, 6, 7);
  put(0xa3e0, 4, 0, 4, 0);
  put(0xa3d0, 8, 9, 10, 11);
  put(0xa3d4, 12, 13, 14, 15);
  put(0xa3e4, 16, 17, 18, 19);
  // Register order differs from table order: the last two HT20 entries share this word with the
  // last two HT40 entries.
  put(0xa3e8, 20, 21, 34, 35);
  put(0xa3d8, 22, 23, 24, 25);
  put(0xa3dc, 26, 27, 28, 29);
  put(0xa3ec, 30, 31, 32, 33);

  pier_cal cal[3];
  for (unsigned i = 0; i < 3; i++) cal[i] = closed_loop(hw, i, f, is_2ghz);
  static const uint32_t corr_regs[3] = {0xa420, 0xb420, 0xc420};
  static const uint32_t mode_regs[3] = {0xa40c, 0xb40c, 0xc40c};
  for (unsigned i = 0; i < 3; i++) {
    // Chain 0 is written whatever the mask says; the others only if the hardware has them.
    if (i > 0 && !(hw->caps.tx_chainmask & (1u << i))) continue;
    // A negative correction is stored as an 8-bit two's complement value, -3 as 0xfd.
    ar9xxx_write_field(hw, corr_regs[i], 0xff0000, uint32_t(cal[i].correction) & 0xff);
  }
  // A separate loop, so that the corrections of all chains are in place before the first mode
  // field is set.
  for (unsigned i = 0; i < 3; i++) {
    if (i > 0 && !(hw->caps.tx_chainmask & (1u << i))) continue;
    ar9xxx_write_field(hw, mode_regs[i], 0x3000000, 3);
  }
  int32_t slope = s8(hw, bd + B_TEMP_SLOPE);
  // As with the attenuation, a zero low value means the band record's slope holds for the whole 5
  // GHz band.
  if (!is_2ghz && s8(hw, E_TEMP_SLOPE_LOW))
    slope = interpolate3(f, s8(hw, E_TEMP_SLOPE_LOW), slope, s8(hw, E_TEMP_SLOPE_HIGH));
  ar9xxx_write_field(hw, 0xa440, 0xff, uint32_t(slope) & 0xff);
  // One reference temperature serves all chains, taken from chain 0.
  ar9xxx_write_field(hw, 0xa43c, 0xff, uint32_t(cal[0].temperature) & 0xff);
}

// Reports no spur for any index; the spur bytes are reached through ar9300_eeprom_spur_list
// instead.
uint16_t spur_channel(ar9xxx_hw*, uint16_t, bool) { return AR9XXX_NO_SPUR; }

}  // namespace

// Filled by position, so the entries must keep the member order of ar9xxx_eeprom_ops.
const ar9xxx_eeprom_ops ar9300_eeprom_ops = {
    check, get_param, fill, version, revision, set_board_values, set_addac, set_txpower,
    spur_channel,
};

}  // namespace zuvo
