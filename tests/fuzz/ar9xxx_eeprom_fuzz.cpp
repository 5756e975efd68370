// AR5416/AR9xxx calibration EEPROM, every layout: the first byte picks the
// chip (bits 0-3: AR5416, AR9160, AR9280 with the default layout; AR9285,
// AR9271 with the 4K layout; AR9287; AR9300 and AR9485 from their EEPROM,
// AR9300 from its OTP), bit 4 a byte-swapped 16-bit image, bit 5 leaves
// checksums as the input has them (else the target makes them right, so
// that the layouts' contents are reached); the second byte gives the MAC
// revision (bits 0-1) and the TX and RX chain masks in use (bits 2-4, 5-7).
// The rest is the memory:
//   16-bit layouts: the image's words, little-endian, from the layout's first
//     word (word 0 holds the magic); words past the input read as 0xffff;
//   AR9300 layout: bytes from the top of the memory downwards (the first
//     byte at 0x3ff, 0xfff on AR9485), where its compressed blocks start;
//     the EEPROM reads 0xff and the OTP 0 past the input.
// A layout that attaches then answers every parameter and spur query and
// programs board values, ADDAC and the per-rate transmit power for channels
// of both bands; nothing may be read or written past the image or the
// tables, and no block may be left behind.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "drivers/wireless/ar9xxx_eeprom.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/host_timer.h"

using namespace zuvo;

namespace {

enum : uint32_t { OTP_BASE = 0x14000, OTP_STATUS = 0x15f18, OTP_DATA = 0x15f1c };

struct chip_kind {
  uint32_t mac_version;
  uint32_t first_word, words;  // 16-bit layouts: where the image lies
  bool otp;
};
const chip_kind kinds[] = {
    {AR9XXX_SREV_AR5416, 256, 1628, false}, {AR9XXX_SREV_AR9160, 256, 1628, false},
    {AR9XXX_SREV_AR9280, 256, 1628, false}, {AR9XXX_SREV_AR9285, 64, 188, false},
    {AR9XXX_SREV_AR9271, 64, 188, false},   {AR9XXX_SREV_AR9287, 128, 363, false},
    {AR9XXX_SREV_AR9300, 0, 0, false},      {AR9XXX_SREV_AR9485, 0, 0, false},
    {AR9XXX_SREV_AR9300, 0, 0, true},
};

// The memories and registers of one run.
struct chip {
  std::vector<uint16_t> eeprom;  // 16-bit words
  std::vector<uint8_t> otp;
  uint32_t otp_word = 0;
  // Registers keep what was written in this run: a value counts only when
  // its generation is the run's (nothing to clear between runs).
  static constexpr uint32_t REGS = 0x20000 / 4;
  uint32_t regs[REGS], gens[REGS], gen = 0;
};
chip* the_chip;

uint32_t reg_read(ar9xxx_hw*, uint32_t reg) {
  chip& c = *the_chip;
  if (reg >= OTP_BASE && reg < OTP_BASE + 0x1000) {
    uint32_t a = reg - OTP_BASE;
    c.otp_word = 0;
    for (unsigned k = 0; k < 4; k++)
      if (a + k < c.otp.size()) c.otp_word |= uint32_t(c.otp[a + k]) << (8 * k);
    return 0;
  }
  if (reg == OTP_STATUS) return 4;
  if (reg == OTP_DATA) return c.otp_word;
  uint32_t i = reg / 4;
  return i < chip::REGS && c.gens[i] == c.gen ? c.regs[i] : 0;
}
void reg_write(ar9xxx_hw*, uint32_t v, uint32_t reg) {
  chip& c = *the_chip;
  uint32_t i = reg / 4;
  if (i >= chip::REGS) return;
  c.regs[i] = v;
  c.gens[i] = c.gen;
}
uint32_t reg_rmw(ar9xxx_hw* hw, uint32_t reg, uint32_t set, uint32_t clr) {
  uint32_t v = (reg_read(hw, reg) & ~clr) | set;
  reg_write(hw, v, reg);
  return v;
}
bool eeprom_read(ar9xxx_common*, uint32_t off, uint16_t* data) {
  *data = off < the_chip->eeprom.size() ? the_chip->eeprom[off] : 0xffff;
  return true;
}
const ar9xxx_bus_ops bus = {0, nullptr, eeprom_read, nullptr};

// A 16-bit image: magic in word 0, the input's words from the layout's
// first word, the checksum word made right over the words the length
// field covers (as the check reads it after any byte swap).
void burn_words(chip& c, const chip_kind& k, const uint8_t* in, size_t n, bool swapped,
                bool seal) {
  std::vector<uint16_t> img(k.words, 0xffff);
  for (size_t i = 0; i < k.words && 2 * i + 1 < n; i++) img[i] = load_le16(in + 2 * i);
  if (seal && k.words >= 3) {
    // The image is checked in host order; its major version must be 14.
    img[2] = uint16_t((img[2] & 0x0fff) | 0xe000);
    uint16_t length = swapped ? swap16(img[0]) : img[0];
    uint32_t summed = length > 2 * k.words ? k.words : length / 2u;
    img[1] = 0;
    uint16_t x = 0;
    for (uint32_t i = 0; i < summed; i++) x ^= img[i];
    if (summed >= 2) img[1] = uint16_t(x ^ 0xffff);
  }
  c.eeprom.assign(k.first_word + k.words, 0xffff);
  c.eeprom[0] = swapped ? AR9XXX_EEPROM_MAGIC_SWAPPED : AR9XXX_EEPROM_MAGIC;
  for (uint32_t i = 0; i < k.words; i++)
    c.eeprom[k.first_word + i] = swapped ? swap16(img[i]) : img[i];
}

// The AR9300 block chain from `top` downwards, each block's checksum made
// right, as the restore walks it.
void seal_blocks(std::vector<uint8_t>& mem, int top, int max_length) {
  auto at = [&](int a) -> uint8_t& { return mem[size_t(a)]; };
  int a = top;
  for (int it = 0; it < 100 && a >= 3; it++) {
    uint32_t w = uint32_t(at(a)) | uint32_t(at(a - 1)) << 8 | uint32_t(at(a - 2)) << 16 |
                 uint32_t(at(a - 3)) << 24;
    if (w == 0 || w == 0xffffffff) return;
    int length = ((at(a - 1) & 0x7f) << 4) | (at(a - 2) >> 4);
    if (length > max_length) {
      a -= 4;
      continue;
    }
    if (a - 5 - length < 0) return;
    uint16_t sum = 0;
    for (int i = 0; i < length; i++) sum = uint16_t(sum + at(a - 4 - i));
    at(a - 4 - length) = uint8_t(sum);
    at(a - 5 - length) = uint8_t(sum >> 8);
    a -= length + 6;
  }
}

ar9xxx_channel make_channel(uint16_t freq, uint32_t mode) {
  ar9xxx_channel ch = {};
  ch.channel = freq;
  ch.chan_mode = mode;
  ch.channel_flags = (mode & 0x80) ? AR9XXX_CHAN_2GHZ | AR9XXX_CHAN_OFDM
                                   : AR9XXX_CHAN_5GHZ | AR9XXX_CHAN_OFDM;
  return ch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = zuvo_fuzz::heap_blocks();
  static chip* c = new chip{};
  if (size < 2) return 0;
  zuvo_test::fake_time_reset();
  const chip_kind& k = kinds[(data[0] & 0xf) % (sizeof(kinds) / sizeof(kinds[0]))];
  bool swapped = data[0] & 0x10, seal = !(data[0] & 0x20);
  const uint8_t* in = data + 2;
  size_t n = size - 2;

  if (++c->gen == 0) {
    memset(c->gens, 0, sizeof(c->gens));
    c->gen = 1;
  }
  c->otp.clear();
  the_chip = c;
  if (k.words) {
    burn_words(*c, k, in, n, swapped, seal);
  } else {
    bool is_9485 = k.mac_version == AR9XXX_SREV_AR9485;
    int top = is_9485 ? 0xfff : 0x3ff;
    std::vector<uint8_t> mem(size_t(top) + 1, k.otp ? 0 : 0xff);
    for (size_t i = 0; i < n && i <= size_t(top); i++) mem[size_t(top) - i] = in[i];
    if (seal) {
      // The restore starts at the top, or at 0x1ff when the top holds no
      // block header (bytes run downwards: the header's u32 is the four
      // bytes from the address down, read as little-endian).
      uint32_t w = uint32_t(mem[size_t(top)]) | uint32_t(mem[size_t(top) - 1]) << 8 |
                   uint32_t(mem[size_t(top) - 2]) << 16 | uint32_t(mem[size_t(top) - 3]) << 24;
      int start = w == 0 || w == 0xffffffff ? 0x1ff : top;
      seal_blocks(mem, start, is_9485 ? int(AR9300_EEPROM_SIZE) : 0x3ff);
    }
    if (k.otp) {
      c->otp = mem;
      c->eeprom.assign(0x800, 0xffff);
    } else {
      c->eeprom.assign(mem.size() / 2, 0xffff);
      for (size_t w = 0; w < c->eeprom.size(); w++)
        c->eeprom[w] = uint16_t(mem[2 * w] | mem[2 * w + 1] << 8);
    }
  }

  {
    auto* hw = new ar9xxx_hw{};
    hw->reg_ops = {reg_read, nullptr, reg_write, nullptr, nullptr, reg_rmw};
    hw->common.ah = hw;
    hw->common.ops = &hw->reg_ops;
    hw->common.bus_ops = &bus;
    hw->hw_version.mac_version = k.mac_version;
    hw->hw_version.mac_rev = uint16_t(data[1] & 3);
    hw->txchainmask = (data[1] >> 2) & 7;
    hw->rxchainmask = (data[1] >> 5) & 7;
    if (ar9xxx_eeprom_attach(hw) == 0) {
      for (uint32_t id = 0; id < 40; id++) hw->eep_ops->get_param(hw, id);
      for (uint16_t i = 0; i < 6; i++) {
        hw->eep_ops->spur_channel(hw, i, true);
        hw->eep_ops->spur_channel(hw, i, false);
      }
      if (ar9xxx_is_ar9003(hw)) {
        ar9300_eeprom_tx_gain_type(hw);
        ar9300_eeprom_rx_gain_type(hw);
        ar9300_eeprom_spur_list(hw, true);
        ar9300_eeprom_spur_list(hw, false);
      }
      static const struct {
        uint16_t freq;
        uint32_t mode;
      } chans[] = {
          {2412, AR9XXX_MODE_11G},
          {2437, AR9XXX_MODE_11NG_HT40PLUS},
          {5180, AR9XXX_MODE_11A},
          {5200, AR9XXX_MODE_11NA_HT40MINUS},
      };
      uint8_t ctl = n ? in[0] : 0;
      for (unsigned i = 0; i < sizeof(chans) / sizeof(chans[0]); i++) {
        ar9xxx_channel ch = make_channel(chans[i].freq, chans[i].mode);
        hw->curchan = &ch;
        const ar9xxx_eeprom_ops* ops = hw->eep_ops;
        if (ops->set_board_values) ops->set_board_values(hw, &ch);
        if (ops->set_addac) ops->set_addac(hw, &ch);
        if (ops->set_txpower) ops->set_txpower(hw, &ch, uint16_t(ctl + i), 0, 60, 63, i == 0);
        hw->curchan = nullptr;
      }
    }
    delete hw;
  }
  the_chip = nullptr;
  zuvo_fuzz::expect_heap_blocks(baseline, "ar9xxx_eeprom");
  return 0;
}
