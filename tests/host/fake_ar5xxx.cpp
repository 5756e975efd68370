/*
 * Emulates the registers, descriptor chains and EEPROM of an AR5xxx wireless chip, so that a
 * driver can run against it on the host. Register accesses arrive through read() and write(),
 * which keep plain values in regs and act on the offsets that have side effects. Writes that start
 * the transmitter lead to tx_walk(), which copies frames out of DMA memory into sent; deliver()
 * goes the other way and fills the descriptor at rx_cur_. Both report through raise(), whose bits
 * stay in isr_ until the driver reads the status register. Receive has to be enabled and given a
 * descriptor address before deliver() accepts a frame.
 */
#include "tests/host/fake_ar5xxx.h"

#include <gtest/gtest.h>

#include <cstring>

#include "drivers/bus/pci.h"
#include "wireless/net80211.h"

namespace zuvo_test {

namespace {

enum : uint32_t {
  CR = 0x0008, RXDP = 0x000C, TXDP_5210 = 0x0000, IER = 0x0024, PISR = 0x00C0, ISR_5210 = 0x001C,
  SISR2 = 0x00CC, PIMR = 0x00A0, IMR_5210 = 0x0020, TXE = 0x0840, TXD = 0x0880, QSTS = 0x0A00,
  QTXDP = 0x0800, RESET_CTL = 0x4000, SLEEP_CTL = 0x4004, INTPEND = 0x4008, PCICFG = 0x4010,
  SREV = 0x4020, EE_BASE = 0x6000, EE_DATA = 0x6004, EE_CMD = 0x6008, EE_STS = 0x600C,
  EE_DATA_5210 = 0x6800, EE_STS_5210 = 0x6C00, PHY_CHIP = 0x9818, RF_DATA = 0x989C,
  RF_SHIFT = 0x9880, RADIO_RB = 0x9C00, AGC = 0x9860,
};

// Reverses the low n bits and drops those above: swap_bits(1, 4) is 8. The radio's revision and
// synthesizer words are sent in reversed bit order.
uint32_t swap_bits(uint32_t v, unsigned n) {
  uint32_t r = 0;
  for (unsigned i = 0; i < n; i++, v >>= 1) r = r << 1 | (v & 1);
  return r;
}

// The 802.11 frame check sequence: reflected CRC-32, starting from all ones and complemented at
// the end. deliver() appends it low byte first.
uint32_t crc32_of(const bytes& f) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : f) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0xEDB88320 : c >> 1;
  }
  return ~c;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

fake_ar5xxx::fake_ar5xxx(fake_pci_bus& pci, fake_bus& h) : fake_ar5xxx(pci, h, model{}) {}

fake_ar5xxx::fake_ar5xxx(fake_pci_bus& pci, fake_bus& h, const model& mm) : m(mm), hw(h) {
  // Each new fake takes the next PCI slot, moving to the next bus after 32: the first gets bus 2
  // slot 0, the 33rd bus 3 slot 0. Numbers repeat after 3200 fakes.
  static uint32_t next_slot = 0;
  fn = &pci.add(0, 2 + next_slot / 32, next_slot % 32, 0, m.vendor, m.device, 0x028000);
  next_slot = (next_slot + 1) % (32 * 100);
  fn->set32(0x10, static_cast<uint32_t>(MMIO));
  fn->bar_size[0] = 0x10000;
  fn->config[0x0C] = 0;   // cache-line size unset
  if (m.pcie) fake_pci_add_capability(*fn, 0x10, bytes(0x10, 0));
  dma_.offset = 0;   // descriptors carry processor addresses
  reset_chip();
  const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
  fake_ar5xxx_eeprom(*this, mac);
  hw.map_mmio(MMIO, 0x10000, this);
}

fake_ar5xxx::~fake_ar5xxx() { hw.unmap(this); }

zuvo::net_device* fake_ar5xxx::bound_netdev(zuvo::pci_device* pci) {
  auto* dev = static_cast<zuvo::net80211_device*>(zuvo::pci_get_drvdata(pci));
  return dev ? dev->netdev : nullptr;
}

void fake_ar5xxx::reset_chip() {
  // Reset values: the chip asleep, the key cache holding stale entries,
  // the transmit trigger level at its default.
  uint32_t keep_reset = regs.count(RESET_CTL) ? regs[RESET_CTL] : 0;
  // Clearing the map makes every register not set below read as 0. EEPROM contents, counters and
  // the tuned frequency are not touched, so they survive a reset.
  regs.clear();
  regs[RESET_CTL] = keep_reset;
  regs[SLEEP_CTL] = 0x00010000;
  regs[PCICFG] = 0x00010000;   // bit 16: not awake
  regs[0x0030] = 0x10 << 4;    // trigger level 16
  // Entries are eight words, 32 bytes apart. Entry 3, word 2 starts as 0xA5A50032, so an entry the
  // driver failed to clear can be recognised by its value.
  uint32_t keys = is5210() ? 0x9000 : 0x8800;
  for (uint32_t e = 0; e < (is5210() ? 64u : 128u); e++)
    for (uint32_t w = 0; w < 8; w++) regs[keys + 32 * e + 4 * w] = 0xA5A50000 | e << 4 | w;
  isr_ = 0;
  rx_cur_ = tx_cur_ = tx_last_ = 0;
}

// Looks up the stored value without the side effects of read(), such as clearing the interrupt
// status.
uint32_t fake_ar5xxx::reg(uint32_t r) const {
  auto it = regs.find(r);
  return it == regs.end() ? 0 : it->second;
}

// 2412 MHz gives (2412 - 2407) / 5 = 1 and 5180 MHz gives 1036 - 1000 = 36. Channel 14 is off the
// 5 MHz grid and needs its own case; 0 means nothing has been tuned.
int fake_ar5xxx::tuned_channel() const {
  if (tuned_freq == 2484) return 14;
  if (tuned_freq > 2400 && tuned_freq < 2484) return (tuned_freq - 2407) / 5;
  return tuned_freq ? tuned_freq / 5 - 1000 : 0;
}

// Bits accumulate even when masked; the mask is applied when INTPEND is read.
void fake_ar5xxx::raise(uint32_t bits) { isr_ |= bits; }

uint64_t fake_ar5xxx::read(uint64_t offset, unsigned int size) {
  uint32_t o = static_cast<uint32_t>(offset);
  if (size != 4 || (o & 3)) {
    ADD_FAILURE() << "AR5xxx registers are 32-bit: read of " << size << " at 0x" << std::hex << o;
    return ~0ull;
  }
  // An absent PCI device reads as all ones; write() ignores accesses in the same state.
  if (removed) return 0xFFFFFFFF;
  switch (o) {
    case SREV: return m.srev;
    case PHY_CHIP: return m.phy_rev;
    case RESET_CTL: return reset_stuck ? reg(RESET_CTL) | 1 : reg(RESET_CTL);
    case CR: return reg(CR) & 4;
    case INTPEND: {
      uint32_t mask = is5210() ? reg(IMR_5210) : reg(PIMR);
      return (isr_ & mask) ? 1 : 0;
    }
    case PISR:
    case ISR_5210: {
      // The status register of the other chip generation is treated as plain storage, so reading
      // it does not clear isr_. Reading the right one returns the pending bits and clears them.
      if ((o == PISR) == is5210()) break;
      uint32_t v = isr_;
      isr_ = 0;
      return v;
    }
    case SISR2: return 0;
    case EE_STS:
    case EE_STS_5210: {
      // On the AR5210, 0x600C is not a status register but lies in the EEPROM window, so this
      // break lets the code after the switch read it as word 3.
      if ((o == EE_STS_5210) != is5210()) break;
      if (eeprom_silent) return 0;
      return eeprom_error ? 3 : 2;
    }
    case QSTS: return tx_stuck ? 1 : 0;
    case RADIO_RB: {
      // The revision appears after eight writes of 0x10000 to RF_SHIFT, counted from the last
      // write to 0x9800, which also selects the band reported here.
      if (shift_writes_ < 8) return 0;
      uint32_t rev = radio_band_ == 2 ? m.radio_2ghz : m.radio_5ghz;
      if (is5210()) return static_cast<uint32_t>(swap_bits((rev - 1) & 0xF, 4)) << 28;
      // Later chips return each nibble of the revision bit-reversed in the top byte: 0x46 reads as
      // 0x26000000.
      uint32_t r = swap_bits(rev, 8);
      return (r & 0xF) << 28 | (r >> 4) << 24;
    }
    case AGC: return reg(AGC) & ~3u;   // calibrations finish at once
    // A noise_floor of -95 gives 1 + 95 = 96, and the field holds ~96 & 0x1FF = 0x19F.
    case 0x9864:
      // The reading v in bits 19-27: 1 - v as the low bits of its complement.
      return (~static_cast<uint32_t>(1 - noise_floor) & 0x1FF) << 19;
    case 0x9C24: return 0;
  }
  if (is5210() && o >= EE_BASE && o < EE_DATA_5210) {
    // The AR5210 reads EEPROM word n through register 0x6000 + 4n.
    uint32_t w = (o - EE_BASE) / 4;
    // The read of the window only latches the word and returns 0; the driver fetches it with a
    // second read, at EE_DATA_5210. Words past the end read as 0xFFFF.
    regs[EE_DATA_5210] = w < eeprom.size() ? eeprom[w] : 0xFFFF;
    eeprom_reads++;
    return 0;
  }
  return reg(o);
}

void fake_ar5xxx::write(uint64_t offset, unsigned int size, uint64_t value) {
  uint32_t o = static_cast<uint32_t>(offset), v = static_cast<uint32_t>(value);
  if (size != 4 || (o & 3)) {
    ADD_FAILURE() << "AR5xxx registers are 32-bit: write of " << size << " at 0x" << std::hex << o;
    return;
  }
  if (removed) return;
  // Bits in stuck_mask never take a one. This comes before the switch, so a stuck bit also loses
  // its side effect.
  if (o == stuck_reg && stuck_mask) v &= ~stuck_mask;
  switch (o) {
    case RESET_CTL:
      if (v & 1) {
        resets++;
        // reset_chip() puts the chip to sleep, so the power mode is saved around it and the status
        // is set to awake, unless never_wakes. Interrupt status and descriptor pointers are lost,
        // and the driver has to program them again.
        uint32_t keep_sleep = reg(SLEEP_CTL);
        reset_chip();
        regs[SLEEP_CTL] = keep_sleep;
        regs[PCICFG] = never_wakes ? 0x10000 : 0;
      }
      regs[RESET_CTL] = v;
      return;
    case SLEEP_CTL:
      regs[o] = v;
      // Power mode bits 16-17 clear: awake.
      if (!(v & 0x30000) && !never_wakes) regs[PCICFG] &= ~0x10000u;
      return;
    case PCICFG:
      // Bit 16 is status, not control: the written value is dropped and the current one kept.
      regs[o] = (v & ~0x10000u) | (reg(PCICFG) & 0x10000);
      return;
    case CR:
      // Bit 2 starts receive and 0x20 stops it; with both set, the stop wins. The stored value is
      // only ever 4 or 0, which is what a read of CR and deliver() test.
      if (v & 4) regs[CR] = 4;
      if (v & 0x20 && !rx_stop_stuck) regs[CR] = 0;
      if (is5210() && (v & 1)) {
        if (!tx_cur_) tx_cur_ = reg(TXDP_5210);
        tx_walk();
      }
      return;
    case RXDP:
      regs[o] = v;
      rx_cur_ = v;
      return;
    case TXE:
      // TXE only sets bits and TXD only clears them. Bit 0, the one queue modelled here, runs the
      // chain before the write returns.
      regs[TXE] |= v;
      if (v & 1) tx_walk();
      return;
    case TXD:
      regs[TXE] &= ~v;
      regs[TXD] = v;
      return;
    case QTXDP:
      regs[o] = v;
      tx_cur_ = v;
      // Forgetting the last descriptor keeps tx_walk() from resuming at the link of the previous
      // chain.
      tx_last_ = 0;
      return;
    case TXDP_5210:
      if (is5210()) {
        tx_cur_ = v;
        tx_last_ = 0;
      }
      break;
    case EE_CMD:
      if (!is5210() && (v & 1)) {
        uint32_t w = reg(EE_BASE);
        regs[EE_DATA] = w < eeprom.size() ? eeprom[w] : 0xFFFF;
        eeprom_reads++;
      }
      return;
    case 0x9800:
      radio_band_ = (v & 0x4000) ? 2 : 5;
      shift_writes_ = 0;
      break;
    case AGC:
      if (v & 2) noise_floor_runs++;
      break;
    case RF_SHIFT:
      if (v == 0x10000) shift_writes_++;
      break;
    case 0x989C: case 0x98C0: case 0x98D0: case 0x98D4: case 0x98D8: case 0x98DC:
      rf_writes.emplace_back(o, v);
      // Tuning is decoded when the second word arrives, from the RF_DATA value stored earlier, so
      // the driver must write RF_DATA first.
      if (o == 0x98D0 && (m.radio_5ghz & 0xF0) == 0x10) {
        // The RF5111 synthesizer: channel word and (2.4 GHz) flag word.
        uint32_t data1 = (reg(RF_DATA) & 0xFF) | (v & 0xFF) << 8;
        uint32_t data0 = ((reg(RF_DATA) >> 8) & 0xFF) | (v & 0xFF00);
        // With both low bits set the field counts single steps from 24, otherwise odd values from
        // 25. A field of 12 gives c = 36, or 5180 MHz when the flag word is 0; a field of 46
        // without those bits gives c = 117, channel 2 at 2417 MHz.
        uint32_t c = (data1 & 3) == 3 ? swap_bits((data1 >> 2) & 0xFF, 8) + 24
                                      : 2 * swap_bits((data1 >> 2) & 0xFF, 8) + 24 + 1;
        if (!data0) {
          rf5111_flag = 0;
          tuned_freq = static_cast<int>(5000 + 5 * c);
        } else {
          rf5111_flag = swap_bits((data0 >> 5) & 0xFF, 8);
          uint32_t n = rf5111_flag == 0x44 ? 14 : c <= 128 ? c - 115 : (c - 76) / 4;
          tuned_freq = static_cast<int>(n == 14 ? 2484 : n <= 13 ? 2407 + 5 * n : 2212 + 20 * n);
        }
      }
      if (o == 0x98D8 && (m.radio_5ghz & 0xF0) != 0x10) {
        // The synthesizer word of the single-chip and RF5112 radios.
        uint32_t data = (reg(RF_DATA) & 0xFE) | (v & 0x0F) << 8;
        // d2 picks the band and step, d0 the multiple. 2412 MHz is 2192 + 5 * 44, with d1 clear
        // and d0 = 176; 2484 MHz is 2224 + 5 * 52, with d1 set; 5180 MHz in case 3 is 4800 + 20 *
        // 19.
        uint32_t d0 = swap_bits((data >> 4) & 0xFF, 8), d1 = (data >> 1) & 1, d2 = (data >> 2) & 3;
        switch (d2) {
          case 0: tuned_freq = static_cast<int>((d1 ? 2224 : 2192) + 5 * (d0 >> 2)); break;
          case 1: tuned_freq = static_cast<int>(4800 + 10 * (d0 >> 1)); break;
          case 2: tuned_freq = static_cast<int>(4800 + 5 * d0); break;
          case 3: tuned_freq = static_cast<int>(4800 + 20 * (d0 >> 2)); break;
        }
      }
      break;
  }
  regs[o] = v;
}

void fake_ar5xxx::tx_walk() {
  // Returning here leaves the TXE bit set and the descriptors not done, as a hung queue would.
  if (tx_stuck) return;
  // After the end of a chain, the last descriptor's link is read again, so descriptors appended
  // since then are sent. If the link is still 0, there is nothing to do.
  if (!tx_cur_ && tx_last_) tx_cur_ = le32(dma_.at(tx_last_));
  bool four = !is5210() && m.device != 0x0011 && m.device != 0x0012;
  // The limit of 64 descriptors ends the walk on a very long chain.
  for (int guard = 0; tx_cur_ && guard < 64; guard++) {
    uint8_t* d = dma_.at(tx_cur_);
    uint32_t st1_off = four ? 28 : 20, st0_off = st1_off - 4;
    if (le32(d + st1_off) & 1) break;   // already done: the chain's end was reached before
    uint32_t ctl0 = le32(d + 8), ctl1 = le32(d + 12);
    uint32_t frame_len = ctl0 & 0xFFF, pkt_len = ctl1 & 0xFFF;
    uint32_t buf = le32(d + 4);
    // The frame length counts the 4-byte FCS and the buffer length does not: a 100-byte buffer
    // needs 104. A mismatch completes the descriptor with an error interrupt and records no frame,
    // and the walk goes on.
    if (pkt_len + 4 != frame_len || pkt_len < 10 || pkt_len > 2400 || !buf) {
      tx_bad_length++;
      put_le32(d + st0_off, 0);
      put_le32(d + st1_off, 1);
      raise(0x100);
    } else {
      uint8_t* b = dma_.at(buf);
      tx_record r;
      r.frame.assign(b, b + pkt_len);
      r.power = four ? (ctl0 >> 16) & 0x3F : 0;
      r.rate = four ? le32(d + 20) & 0x1F : (ctl0 >> 18) & 0xF;
      r.tries = four ? (le32(d + 16) >> 16) & 0xF : 0;
      // With the shorter layout, the last two words read here are the status words, so they are
      // copied before the status is written below.
      for (int k = 0; k < 4; k++) r.ctl[k] = le32(d + 8 + 4 * k);
      sent.push_back(std::move(r));
      put_le32(d + st0_off, (tx_status_bits & 0xF) | (tx_long_retries & 0xF) << 8);
      // Bit 0 marks the descriptor done and the 12 bits above it hold a sequence number: the third
      // frame writes 7.
      put_le32(d + st1_off, 1 | (static_cast<uint32_t>(sent.size()) & 0xFFF) << 1);
      if (ctl0 & (1u << 29)) raise(0x40);
    }
    uint32_t link = le32(d);
    tx_last_ = tx_cur_;
    tx_cur_ = link;
    if (!link) raise(0x400);
  }
  regs[TXE] &= ~1u;
}

// Returns false, changing nothing, if receive is off, no descriptor is set, or its buffer is
// missing or empty. A length of 0 or more replaces the reported length but not the number of bytes
// copied. A nonzero st1_extra replaces the good-frame bit, and without bit 1 the interrupt is 0x4
// instead of 0x1. A link of 0 stops delivery until RXDP is written again.
bool fake_ar5xxx::deliver(const bytes& frame, uint8_t rate_code, int8_t rssi, int length,
                          uint32_t st1_extra) {
  if (!(reg(CR) & 4) || !rx_cur_ || removed) return false;
  uint8_t* d = dma_.at(rx_cur_);
  uint32_t size = le32(d + 12) & 0xFFF;
  bytes full = frame;
  uint32_t fcs = crc32_of(frame);
  for (int i = 0; i < 4; i++) full.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
  uint32_t buf = le32(d + 4);
  if (!buf || !size) return false;
  // A frame longer than the descriptor's buffer is cut, losing its FCS first.
  uint32_t n = full.size() < size ? static_cast<uint32_t>(full.size()) : size;
  std::memcpy(dma_.at(buf), full.data(), n);
  uint32_t len = length >= 0 ? static_cast<uint32_t>(length) : n;
  bool five212 = !is5210() && m.device != 0x0011 && m.device != 0x0012;
  // The cast to uint8_t keeps a negative rssi from spreading its sign over the higher bits.
  uint32_t st0 = (len & 0xFFF) | (five212 ? (rate_code & 0x1Fu) << 15 | (static_cast<uint8_t>(rssi)) << 20
                                          : (rate_code & 0xFu) << 15 | (static_cast<uint8_t>(rssi)) << 19);
  uint32_t st1 = 1 | (st1_extra ? st1_extra : 2);
  put_le32(d + 16, st0);
  put_le32(d + 20, st1);
  rx_delivered++;
  raise(st1 & 2 ? 0x1 : 0x4);
  // The next descriptor is the link; a self-linked one is reused.
  rx_cur_ = le32(d);
  return true;
}

// Rewrites the whole image, so changes by a test must come after this call. The eeprom vector must
// hold at least 0x220 words.
void fake_ar5xxx_eeprom(fake_ar5xxx& d, const uint8_t mac[6], uint16_t x_gain) {
  auto& e = d.eeprom;
  std::fill(e.begin(), e.end(), 0);
  // The address is stored from word 0x1F downwards, high byte first: 00:03:7f:12:34:56 becomes
  // 0x0003, 0x7F12, 0x3456.
  e[0x1F] = static_cast<uint16_t>(mac[0] << 8 | mac[1]);
  e[0x1E] = static_cast<uint16_t>(mac[2] << 8 | mac[3]);
  e[0x1D] = static_cast<uint16_t>(mac[4] << 8 | mac[5]);
  e[0x20] = 0x0001;
  e[0x3D] = 0x5AA5;
  e[0xBF] = 0x0010;
  e[0xC1] = 0x5002;
  e[0xC2] = 0x0006;          // 802.11b and g
  e[0x0F] = 1 << 2;          // radio-kill pin 1, polarity 0
  e[0xC3] = 0x0202;
  e[0xC4] = 0x8000;          // misc0: RF2413 calibration layout
  e[0xC5] = 0x0200;          // misc1: target powers at 0x200
  e[0xC8] = 0x0180 << 4;     // misc4: calibration data at 0x180
  // Mode blocks (802.11a at 0xD4, b at 0xF2, g at 0x10D): one
  // power-detector gain (x_gain bit 2) in every mode, thresholds set.
  const uint32_t starts[3] = {0xD4, 0xF2, 0x10D};
  for (int m = 0; m < 3; m++) {
    uint32_t w = starts[m];
    e[w + 0] = 0x2D << 8 | 0x12 << 2;      // switch settling, TX/RX attenuation
    e[w + 5] = 0x20 << 8 | 0x33;           // ADC desired size, ob/db
    // The 802.11a block has one more word before these fields, which shifts the rest of it by one.
    unsigned extra = m == 0 ? 1 : 0;
    e[w + 6 + extra] = 0x12 << 8 | 0x1C;   // TX end to LNA, thr_62
    e[w + 7 + extra] = 0x0E << 8 | 0x12;   // xpa off/on
    e[w + 8 + extra] = 0x34 << 8 | 0xB9;   // PGA desired size, noise floor -71
    e[w + 9 + extra] = static_cast<uint16_t>((x_gain & 0xF) << 1);
    e[w + 10 + extra] = 0x3 << 6;          // false detect, ob/db
  }
  // 802.11b and g calibration (RF2413 layout): per pier a bit stream,
  // lowest bits first, of each gain's first power (5 bits) and DAC value
  // (7), then (power step 4, DAC step 6) for its points after the first,
  // four for the last gain and three for the others.
  unsigned gains = 0;
  for (int b = 0; b < 4; b++) gains += x_gain >> b & 1;
  // Words per pier, rounded up from 12 + 4 * 10 = 52 bits for the last gain and 12 + 3 * 10 = 42
  // for each other: 52 bits need 4 words, 94 need 6, 136 need 9 and 178 need 12.
  const unsigned words[5] = {0, 4, 6, 9, 12};
  unsigned pier_words = words[gains];
  auto piers = [&](uint32_t at, const uint16_t* freqs) {
    e[at] = static_cast<uint16_t>((freqs[0] - 2300) | (freqs[1] - 2300) << 8);
    e[at + 1] = static_cast<uint16_t>(freqs[2] - 2300);
    for (int p = 0; p < 3; p++) {
      uint32_t w = at + 2 + pier_words * p;
      unsigned bit = 0;
      // Fields may cross a word boundary, as bit runs on over the whole pier. Bits are only ORed
      // in, which relies on the image having been zeroed.
      auto put = [&](uint32_t v, unsigned n) {
        for (unsigned k = 0; k < n; k++, bit++)
          if (v >> k & 1) e[w + bit / 16] |= static_cast<uint16_t>(1u << (bit % 16));
      };
      for (unsigned g = 0; g < gains; g++) {
        // The first gain from 10 dBm and DAC 10, each further one 4 dB higher.
        put(5 + 2 * g, 5);
        put(10 + 20 * g, 7);
        for (unsigned k = 0; k < (g == gains - 1 ? 4u : 3u); k++) {
          put(4, 4);
          put(15, 6);
        }
      }
    }
  };
  const uint16_t freqs[3] = {2412, 2472, 2484};
  piers(0x180, freqs);
  // The 802.11g table follows directly on the 802.11b one; with one gain it starts at 0x180 + 2 +
  // 12 = 0x18E.
  piers(0x180 + 2 + 3 * pier_words, freqs);
  // The 2.4 GHz piers of the 802.11b and g mode blocks.
  for (uint32_t at : {0xF2u + 12, 0x10Du + 12}) e[at] = static_cast<uint16_t>((2412 - 2300) | (2472 - 2300) << 8);
  e[0xF2 + 13] = 2484 - 2300;
  e[0x10D + 14] = 2484 - 2300;
  // Target powers: 802.11a none, b two, g three (half-dB: 36, 32, 28, 24).
  e[0x200] = 0xFF00;
  // Packs four 6-bit powers after the frequency byte, with the second split across the two words.
  // For 2412 MHz the words are 0x7092 and 0x0718.
  auto target = [&](uint32_t at, uint16_t f) {
    e[at] = static_cast<uint16_t>((f - 2300) << 8 | 36 << 2 | (32 >> 4));
    e[at + 1] = static_cast<uint16_t>((32 & 0xF) << 12 | 28 << 6 | 24);
  };
  target(0x210, 2412);
  target(0x212, 2484);
  target(0x214, 2412);
  target(0x216, 2472);
  target(0x218, 2484);
  // One band-edge table, for 802.11g: edges 2412, 2437, 2462, 2472 MHz,
  // the last at power 10.
  e[0x128] = 0xF2 << 8;
  e[0x21A] = static_cast<uint16_t>((2412 - 2300) << 8 | (2437 - 2300));
  e[0x21B] = static_cast<uint16_t>((2462 - 2300) << 8 | (2472 - 2300));
  e[0x21E] = static_cast<uint16_t>(20 << 8 | 20);
  e[0x21F] = static_cast<uint16_t>(20 << 8 | 10);
}

void fake_ar5xxx_eeprom_rf5112(fake_ar5xxx& d, const uint8_t mac[6]) {
  // The base image has to come first, since it clears everything. Mask 0x9 selects two gains,
  // matching the two curves written to each of the four five-word blocks below.
  fake_ar5xxx_eeprom(d, mac, 0x9);
  auto& e = d.eeprom;
  e[0xC4] = 0x4000;   // misc0: RF5112 calibration layout
  for (uint32_t w = 0x150; w < 0x150 + 5 * 4; w += 5) {
    e[w + 0] = 40 | 52 << 8;            // first gain, the high powers: 40, 52, 64, 76
    e[w + 1] = 64 | 76 << 8;
    e[w + 2] = 10 | 10 << 5 | 10 << 10;  // DAC steps
    e[w + 3] = 10 | 20 << 8;            // second gain: powers 10, 20, 30
    e[w + 4] = 30 | 10 << 8;            // first DAC value 10
  }
}

}  // namespace zuvo_test
