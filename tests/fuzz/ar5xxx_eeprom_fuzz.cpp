// AR5210/AR5211/AR5212 calibration EEPROM: the input after its first byte is
// the EEPROM, 16-bit little-endian words from word 0 (words past the input
// read as an erased 0xffff). The first byte picks the MAC family (bits 0-1),
// the radio (bits 2-4) and the MAC version (bit 5: 0xe, the one with the
// HB63 board flag); bit 6 lets the EEPROM's version word stand as given,
// else it is forced to generation 3, 4 or 5 with a minor revision of 0-7
// (from the input's word) so that every layout generation is reached. The chip's EEPROM access registers answer
// from the input. A parsed EEPROM then gives its station address and the
// transmit power of channels on each band in their EEPROM modes;
// nothing may be read past the parsed tables, and freeing must give every
// block back.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/wireless/ar5xxx.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_hw.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr uint64_t BASE = 0xfe900000;
constexpr uint32_t WINDOW = 0x10000;

enum : uint32_t {
  EEPROM_BASE = 0x6000, EEPROM_DATA = 0x6004, EEPROM_CMD = 0x6008, EEPROM_STATUS = 0x600c,
  EEPROM_DATA_5210 = 0x6800, EEPROM_STATUS_5210 = 0x6c00,
};

// The EEPROM behind the chip's access registers; every other register
// keeps what was written.
struct eeprom_chip : fake_io {
  const uint8_t* mem = nullptr;
  size_t words = 0;
  bool ar5210 = false;
  uint32_t offset = 0, data = 0;
  // Registers keep what was written in this run: a value counts only when
  // its generation is the run's (nothing to clear between runs).
  uint32_t* regs;  // WINDOW / 4 words each
  uint32_t* gens;
  uint32_t gen;
  uint32_t reg(uint32_t o) const { return gens[o / 4] == gen ? regs[o / 4] : 0; }

  uint16_t word(uint32_t w) const {
    return w < words ? uint16_t(mem[2 * w] | mem[2 * w + 1] << 8) : 0xffff;
  }
  uint64_t read(uint64_t off, unsigned) override {
    uint32_t o = uint32_t(off);
    if (ar5210 && o >= EEPROM_BASE && o < EEPROM_BASE + 0x1000) {
      data = word((o - EEPROM_BASE) / 4);
      return 0;
    }
    switch (o) {
      case EEPROM_STATUS:
      case EEPROM_STATUS_5210:
        return 2;  // done, no error
      case EEPROM_DATA:
      case EEPROM_DATA_5210:
        return data;
      default:
        return o < WINDOW ? reg(o) : 0;
    }
  }
  void write(uint64_t off, unsigned, uint64_t value) override {
    uint32_t o = uint32_t(off);
    if (o >= WINDOW) return;
    regs[o / 4] = uint32_t(value);
    gens[o / 4] = gen;
    if (!ar5210 && o == EEPROM_BASE) offset = uint32_t(value);
    if (!ar5210 && o == EEPROM_CMD && (value & 1)) data = word(offset);
  }
};

const uint32_t radios[] = {AR5XXX_RF5110, AR5XXX_RF5111, AR5XXX_RF5112, AR5XXX_RF2413,
                           AR5XXX_RF5413, AR5XXX_RF2316, AR5XXX_RF2317, AR5XXX_RF2425};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = zuvo_fuzz::heap_blocks();
  if (size < 1) return 0;
  fake_time_reset();
  uint8_t pick = data[0];
  std::vector<uint8_t> mem(data + 1, data + size);
  if (!(pick & 0x40) && mem.size() >= 2 * 0xc2) {
    // Version word 0xc1: a generation from 3.0 to 5.7.
    uint16_t v = uint16_t((3 + mem[2 * 0xc1 + 1] % 3) << 12 | (mem[2 * 0xc1] & 7));
    mem[2 * 0xc1] = uint8_t(v);
    mem[2 * 0xc1 + 1] = uint8_t(v >> 8);
  }
  {
    static uint32_t* regs = new uint32_t[WINDOW / 4]();
    static uint32_t* gens = new uint32_t[WINDOW / 4]();
    static uint32_t gen = 0;
    if (++gen == 0) {
      memset(gens, 0, WINDOW);
      gen = 1;
    }
    fake_bus bus;
    bus.logging = false;
    eeprom_chip chip;
    chip.regs = regs;
    chip.gens = gens;
    chip.gen = gen;
    chip.mem = mem.data();
    chip.words = mem.size() / 2;
    bus.map_mmio(BASE, WINDOW, &chip);

    auto* hw = new ar5xxx_hw{};
    hw->iobase = reinterpret_cast<void*>(uintptr_t(BASE));
    hw->version = (pick & 3) % 3;
    chip.ar5210 = hw->version == AR5XXX_AR5210;
    hw->radio = radios[(pick >> 2) & 7];
    hw->mac_version = pick & 0x20 ? 0xe : 0x5;
    if (ar5xxx_eeprom_init(hw) == 0) {
      uint8_t mac[6];
      ar5xxx_eeprom_read_mac(hw, mac);
      ar5xxx_eeprom_is_hb63(hw);
      // A channel of each band with its EEPROM mode.
      static const struct {
        net80211_channel chan;
        unsigned mode;
      } chans[] = {
          {{NET80211_BAND_5GHZ, 36, 5180, AR5XXX_CHAN_A, 20}, AR5XXX_EEMODE_A},
          {{NET80211_BAND_2GHZ, 1, 2412, AR5XXX_CHAN_B, 20}, AR5XXX_EEMODE_B},
          {{NET80211_BAND_2GHZ, 1, 2412, AR5XXX_CHAN_G, 20}, AR5XXX_EEMODE_G},
          {{NET80211_BAND_2GHZ, 14, 2484, AR5XXX_CHAN_G, 20}, AR5XXX_EEMODE_G},
      };
      for (auto& c : chans) ar5xxx_txpower_set(hw, &c.chan, c.mode, 0);
    }
    ar5xxx_eeprom_free(hw);
    delete hw;
  }
  zuvo_fuzz::expect_heap_blocks(baseline, "ar5xxx_eeprom");
  return 0;
}
