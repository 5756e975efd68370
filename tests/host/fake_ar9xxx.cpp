// An AR5416/AR9xxx adapter of the AR9002 path.
#include "tests/host/fake_ar9xxx.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"
#include "drivers/bus/pci.h"
#include "wireless/net80211.h"

namespace zuvo_test {

namespace {

enum : uint32_t {
  CR = 0x0008, RXDP = 0x000c, ISR = 0x0080, ISR_S0 = 0x0084, ISR_S1 = 0x0088,
  ISR_RAC = 0x00c0, ISR_S0_S = 0x00c4, ISR_S1_S = 0x00c8, TXDP0 = 0x0800, TXE = 0x0840,
  TXD = 0x0880, QSTS0 = 0x0a00, EEPROM_BASE = 0x2000, EEPROM_STATUS = 0x407c,
  SREV = 0x4020, INTR_ASYNC_CAUSE = 0x4038, RTC_RC = 0x7000, RTC_PLL = 0x7014,
  RTC_RESET = 0x7040, RTC_STATUS = 0x7044, RTC_FORCE_WAKE = 0x704c, AGC_CONTROL = 0x9860,
  CAL_MEAS = 0x9920, RF_BUS_REQ = 0x997c, RF_BUS_GRANT = 0x9c20, SYNTH_9002 = 0x9874,
  SYNTH_5008 = 0x98dc, OBS_BUS_1 = 0x806c,
  // AR9003 family
  EEPROM_STATUS_9003 = 0x4084, AGC_CONTROL_9003 = 0xa2c4, CAL_MEAS_9003 = 0x980c,
  TXIQ_START_9003 = 0xa640, TXIQ_STATUS_9003 = 0xa68c, CHAN_INFO_9003 = 0x9b00,
  CHAN_INFO_MEMORY_9003 = 0xa370, RF_BUS_REQ_9003 = 0xa23c, RF_BUS_GRANT_9003 = 0xa240,
  SYNTH_9003 = 0x16098, SYNTH_BAND_9003 = 0xa340, TS_START = 0x0830, TS_END = 0x0834,
  OTP_BASE = 0x14000, OTP_STATUS = 0x15f18, OTP_DATA = 0x15f1c, DPLL4 = 0x1618c,
};

constexpr uint32_t RX_DONE = 1;
constexpr uint32_t ISR_RXOK = 0x1, ISR_TXOK = 0x40, ISR_RXEOL = 0x10;

struct chip_info {
  uint16_t device;
  uint32_t srev;
  unsigned image_start, image_words;
  uint8_t opmode;
  uint8_t chainmask;
};

const chip_info& info_of(fake_ar9xxx::chip c) {
  static const chip_info infos[] = {
      // AR5416 on PCI: the old identification format (version 0xd, revision 2).
      {0x0023, 0xd2, 256, 1628, 3, 7},
      // The single-chip parts: (version << 12) | (revision << 8) | 0xff, PCIe.
      {0x002a, (0x80u << 12) | (2u << 8) | 0xff, 256, 1628, 3, 3},
      {0x002b, (0xc0u << 12) | (2u << 8) | 0xff, 64, 188, 2, 1},
      {0x002e, (0x180u << 12) | (2u << 8) | 0xff, 128, 363, 2, 3},
      {0x0030, (0x1c0u << 12) | (2u << 8) | 0xff, 0, 0, 2, 3},
      // AR5418 on PCIe: the old format, version 0xc, revision 2.
      {0x0024, 0xc2, 256, 1628, 3, 7},
      // AR9160 on PCI (bit 13: not PCIe), revision 1.
      {0x0027, (0x40u << 12) | (1u << 13) | (1u << 8) | 0xff, 256, 1628, 3, 3},
  };
  return infos[c];
}

uint32_t crc32_le(const bytes& b) {
  uint32_t crc = 0xffffffff;
  for (uint8_t v : b) {
    crc ^= v;
    for (int k = 0; k < 8; k++) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
  }
  return ~crc;
}

}  // namespace

fake_ar9xxx::fake_ar9xxx(fake_pci_bus& pci, fake_bus& h, chip c) : kind(c), hw(h) {
  const chip_info& ci = info_of(c);
  fn = &pci.add(0, 0, 11, 0, 0x168c, ci.device, 0x028000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = WINDOW;
  dma.offset = fn->map_offset;
  hw.map_mmio(MMIO_BASE, WINDOW, this);
  image_start = ci.image_start;
  image_words = ci.image_words;
  reg(SREV) = ci.srev;
  reg(RTC_STATUS) = 1;  // shut down until the first power-on reset
  if (ar9003()) {
    ar9300_chainmask = ci.chainmask;
    rebuild_ar9300_blocks();
  } else {
    build_eeprom();
  }
}

void fake_ar9xxx::set_mem_byte(unsigned addr, uint8_t v) {
  uint16_t& w = eeprom[addr / 2];
  w = addr & 1 ? uint16_t((w & 0x00ff) | v << 8) : uint16_t((w & 0xff00) | v);
}

uint8_t fake_ar9xxx::mem_byte(unsigned addr) const {
  uint16_t w = eeprom[addr / 2];
  return uint8_t(addr & 1 ? w >> 8 : w);
}

void fake_ar9xxx::rebuild_ar9300_blocks() {
  eeprom.assign(0x800, 0xffff);
  otp.assign(0x400, 0);
  build_ar9300_blocks(otp, 0x3ff);
  // The EEPROM holds the same chain at its top unless the OTP is used.
  for (unsigned a = 0; a < 0x400; a++) set_mem_byte(a, otp[a]);
}

// The board's blocks, read from `top` downwards, as a real board keeps
// them: only what differs from one of the maker's templates. The first
// (compression code 3, reference = the template version) makes the image
// that template and patches the MAC address; the second (reference 0:
// the image so far) patches chain masks and operating modes, the
// miscellaneous byte and the board's own measurements at the 2 GHz
// calibration piers. A zero header ends the chain.
void fake_ar9xxx::build_ar9300_blocks(std::vector<uint8_t>& mem, unsigned top) {
  const chip_info& ci = info_of(kind);
  // Image offsets of the AR9300 layout.
  constexpr unsigned MAC = 0x02, CHAIN_MASKS = 0x20, MISC = 0x2b, PIER_DATA_2G = 0x8d;
  struct patches {
    std::vector<uint8_t> data;
    unsigned pos = 0;
    // (advance from the end of the previous patch, count, bytes)
    void put(unsigned off, const std::vector<uint8_t>& b) {
      data.push_back(uint8_t(off - pos));
      data.push_back(uint8_t(b.size()));
      data.insert(data.end(), b.begin(), b.end());
      pos = off + unsigned(b.size());
    }
  };
  unsigned at = top;
  auto block = [&](uint8_t reference, const std::vector<uint8_t>& data) {
    unsigned len = unsigned(data.size());
    std::vector<uint8_t> blk = {uint8_t(3 << 5 | (reference & 0x1f)),
                                uint8_t((reference & 0x20) << 2 | ((len >> 4) & 0x7f)),
                                uint8_t((len & 0xf) << 4 | 2), 0};
    blk.insert(blk.end(), data.begin(), data.end());
    uint16_t sum = 0;
    for (uint8_t b : data) sum = uint16_t(sum + b);
    blk.push_back(uint8_t(sum));
    blk.push_back(uint8_t(sum >> 8));
    for (unsigned i = 0; i < blk.size(); i++) mem[at - i] = blk[i];
    at -= unsigned(blk.size());
  };
  patches first;
  first.put(MAC, bytes(mac, mac + 6));
  block(ar9300_template, first.data);
  patches second;
  second.put(CHAIN_MASKS, {uint8_t(ar9300_chainmask << 4 | ar9300_chainmask), ci.opmode});
  second.put(MISC, {ar9300_misc});
  // Pier record: reference power correction, voltage, temperature.
  for (unsigned c = 0; c < 3; c++)
    if (ar9300_chainmask & (1u << c))
      for (unsigned p = 0; p < 3; p++)
        second.put(PIER_DATA_2G + 18 * c + 6 * p,
                   {uint8_t(ar9300_pier_power[c][p]), 0x60, ar9300_pier_temp[c][p]});
  block(0, second.data);
  for (unsigned i = 0; i < 4; i++) mem[at - i] = 0;
}

fake_ar9xxx::~fake_ar9xxx() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

zuvo::net_device* fake_ar9xxx::bound_netdev(zuvo::pci_device* pci) {
  auto* dev = static_cast<zuvo::net80211_device*>(zuvo::pci_get_drvdata(pci));
  return dev ? dev->netdev : nullptr;
}

// ---- EEPROM ------------------------------------------------------------------

void fake_ar9xxx::set_image_byte(unsigned off, uint8_t v) {
  uint16_t& w = eeprom[image_start + off / 2];
  if (off & 1)
    w = uint16_t((w & 0x00ff) | v << 8);
  else
    w = uint16_t((w & 0xff00) | v);
}

uint8_t fake_ar9xxx::image_byte(unsigned off) const {
  uint16_t w = eeprom[image_start + off / 2];
  return uint8_t(off & 1 ? w >> 8 : w);
}

void fake_ar9xxx::build_eeprom() {
  const chip_info& ci = info_of(kind);
  eeprom.assign(image_start + image_words + 16, 0xffff);
  eeprom[0] = 0xa55a;
  for (unsigned i = 0; i < image_words; i++) eeprom[image_start + i] = 0;
  unsigned len = image_words * 2;
  set_image_byte(0, uint8_t(len));
  set_image_byte(1, uint8_t(len >> 8));
  set_image_byte(4, 0x16);  // version 14.22
  set_image_byte(5, 0xe0);
  set_image_byte(6, ci.opmode);
  for (unsigned i = 0; i < 6; i++) set_image_byte(0x0c + i, mac[i]);
  set_image_byte(0x12, ci.chainmask);
  set_image_byte(0x13, ci.chainmask);
  seal();
}

void fake_ar9xxx::seal() {
  if (ar9003()) return;
  eeprom[image_start + 1] = 0;
  uint16_t x = 0;
  for (unsigned i = 0; i < image_words; i++) x ^= eeprom[image_start + i];
  eeprom[image_start + 1] = uint16_t(x ^ 0xffff);
}

// ---- Registers -----------------------------------------------------------------

unsigned fake_ar9xxx::tuned_mhz() const {
  if (ar9003()) {
    auto s9 = regs.find(SYNTH_9003);
    if (s9 == regs.end() || !s9->second) return 0;
    uint32_t sel = (s9->second & 0x3fffffff) >> 2;
    auto b = regs.find(SYNTH_BAND_9003);
    bool two = b != regs.end() && (b->second >> 29) & 1;
    return two ? unsigned((uint64_t(sel) * 15 + 32768) >> 16)
               : unsigned((uint64_t(sel) * 2 * 15 + 16384) >> 15);
  }
  auto it = regs.find(SYNTH_9002);
  if (!ar5008() && it != regs.end() && it->second) {
    uint32_t v = it->second;
    bool two = (v >> 29) & 1;
    uint32_t sel = v & 0x3ffffff;
    if (two) return unsigned((uint64_t(sel) * 15 + 32768) / 65536);
    // 5 GHz fractional-N.
    if ((v >> 28) & 1) return unsigned((uint64_t(sel) * 15 + 16384) / 32768);
    return 0;
  }
  it = regs.find(SYNTH_5008);
  if (it == regs.end() || !it->second) return 0;
  uint32_t v = it->second;
  uint32_t sel = (v >> 8) & 0xff, rev = 0;
  for (int i = 0; i < 8; i++) rev |= ((sel >> i) & 1) << (7 - i);
  bool b = (v >> 1) & 1;
  uint32_t s = rev / 4;
  return (b ? 2224 : 2192) + 5 * s;
}

int fake_ar9xxx::tuned_channel() const {
  unsigned f = tuned_mhz();
  if (f == 2484) return 14;
  if (f >= 2412 && f <= 2472 && (f - 2407) % 5 == 0) return int((f - 2407) / 5);
  return 0;
}

uint64_t fake_ar9xxx::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  uint32_t off = uint32_t(offset);
  reads++;
  if (off >= WINDOW || (off & 3)) return ~0ull;
  if (off >= EEPROM_BASE && off < EEPROM_BASE + 0x2000) {  // 2048 words
    uint32_t w = (off - EEPROM_BASE) / 4;
    if (ar9003() && use_otp) w = ~0u;  // no EEPROM fitted: the OTP holds the data
    eeprom_data_ = w < eeprom.size() ? eeprom[w] : 0xffff;
    return 0;
  }
  if (ar9003() && off >= OTP_BASE && off < OTP_BASE + 0x1000) {
    uint32_t a = (off - OTP_BASE);
    otp_data_ = 0;
    for (unsigned k = 0; k < 4; k++)
      if (use_otp && a + k < otp.size()) otp_data_ |= uint32_t(otp[a + k]) << (8 * k);
    return 0;
  }
  if (ar9003() && off >= CHAN_INFO_9003) {
    unsigned c = (off - CHAN_INFO_9003) / 0x1000, at = (off - CHAN_INFO_9003) % 0x1000;
    if (c < 3 && at < 12 * 8) return chan_info_word(c, at / 4);
  }
  switch (off) {
    case OTP_STATUS:
      return ar9003() ? 4 : reg(off);
    case OTP_DATA:
      return ar9003() ? otp_data_ : reg(off);
    case DPLL4:
      return reg(off) | 8;  // the PLL measurement is done
    case EEPROM_STATUS:
    case EEPROM_STATUS_9003:
      if ((off == EEPROM_STATUS_9003) != ar9003()) break;
      return eeprom_stuck ? 0x50000 : eeprom_data_;
    case RF_BUS_GRANT_9003:
      if (!ar9003()) break;
      return (!rf_bus_denied && (reg(RF_BUS_REQ_9003) & 1)) ? 1 : 0;
    case RTC_STATUS:
      return rtc_on_ ? 2 : reg(RTC_STATUS);
    case ISR:
      return isr_;
    case ISR_RAC: {
      uint32_t v = isr_;
      isr_ = 0;
      return v;
    }
    case ISR_S0_S: {
      uint32_t v = isr_s0_;
      isr_s0_ = 0;
      return v;
    }
    case ISR_S1_S: {
      uint32_t v = isr_s1_;
      isr_s1_ = 0;
      return v;
    }
    case INTR_ASYNC_CAUSE:
      return isr_ ? 2 : 0;
    case CR:
      return rx_enabled_ ? (ar9003() ? 0xc : 4) : 0;
    case RF_BUS_GRANT:
      return (!rf_bus_denied && (reg(RF_BUS_REQ) & 1)) ? 1 : 0;
    case OBS_BUS_1:
      return 0;
    default:
      break;
  }
  if (off >= QSTS0 && off < QSTS0 + 40) {
    unsigned q = (off - QSTS0) / 4;
    return held_.empty() ? 0 : (q == 0 ? uint32_t(held_.size() > 3 ? 3 : held_.size()) : 0);
  }
  if (off == TXE) {
    uint32_t v = 0;
    for (unsigned q = 0; q < 10; q++)
      if (q == 0 && !held_.empty()) v |= 1u << q;
    return v;
  }
  return reg(off);
}

void fake_ar9xxx::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  uint32_t off = uint32_t(offset), v = uint32_t(value);
  if (off >= WINDOW || (off & 3)) return;
  if (log_writes) writes.push_back({off, v});
  if (ar5008() && off >= 0x9880 && off < 0x9900) analog.push_back({off, v});
  switch (off) {
    case RTC_RC:
      if (v == 1) warm_resets++;
      if (v == 3) cold_resets++;
      reg(off) = reset_stuck ? (v ? v : reg(off)) : v;
      if (v & 1) {
        // A MAC reset drops the DMA engines.
        rx_enabled_ = false;
        isr_ = isr_s0_ = isr_s1_ = 0;
      }
      return;
    case RTC_RESET:
      reg(off) = v;
      if ((v & 1) == 0) {
        rtc_on_ = false;
        reg(RTC_STATUS) = 1;
      } else {
        power_on_resets++;
        if (!rtc_never_on) rtc_on_ = true;
      }
      return;
    case RTC_PLL:
      pll_writes.push_back(v);
      reg(off) = v;
      return;
    case AGC_CONTROL:
    case AGC_CONTROL_9003:
      // Offset and noise-floor calibrations finish at once.
      reg(off) = cal_stuck ? v : v & ~3u;
      return;
    case CAL_MEAS:
    case CAL_MEAS_9003:
      reg(off) = cal_stuck ? v : v & ~(1u << 16);
      return;
    case TXIQ_START_9003:
      if (!ar9003() || cal_stuck || !(v & 1)) break;
      // The calibration runs: each TX chain's status holds the number of
      // gains measured and the failure bit.
      reg(off) = v & ~1u;
      for (unsigned c = 0; c < 3; c++) {
        uint32_t& st = reg(TXIQ_STATUS_9003 + 0x1000 * c);
        st = (st & ~0x3fu) | (txiq_gains & 0x1f) << 1 | (txiq_failed ? 1 : 0);
      }
      txiq_calibrations++;
      return;
    case TS_START:
      reg(off) = v;
      ts_index_ = 0;
      return;
    case CR:
      if (v & 0x20) rx_enabled_ = false;
      if ((v & 0x4) || (ar9003() && !(v & 0x20))) {
        if (!rx_enabled_ && !rx_cur_ && !rx_last_) rx_cur_ = reg(RXDP);
        // Receive enable wakes a DMA engine that ran off the end of the
        // chain: it reads the link of the last descriptor it filled again.
        if (!rx_cur_ && rx_last_) rx_cur_ = zuvo::load_le32(word(rx_last_, 0));
        rx_enabled_ = true;
      }
      return;
    case RXDP:
      reg(off) = v;
      rx_cur_ = v;
      rx_last_ = 0;
      return;
    case TXE:
      for (unsigned q = 0; q < 10; q++)
        if (v & (1u << q)) transmit(q);
      return;
    case TXD:
      reg(off) = v;
      return;
    case ISR:
      isr_ &= ~v;  // write 1 to clear
      return;
    case 0x4028:  // interrupt sync cause: write 1 to clear
      reg(off) &= ~v;
      return;
    default:
      break;
  }
  if (off >= TXDP0 && off < TXDP0 + 40) {
    unsigned q = (off - TXDP0) / 4;
    reg(off) = v;
    tx_cur_[q] = v;
    tx_last_[q] = 0;
    txdp_fresh_[q] = true;
    return;
  }
  reg(off) = v;
}

// Channel-information memory of the AR9300: per gain measurement three
// words, each read twice (bit 3 of 0xa370 clear: the low 32 bits; set: the
// next 16), holding the measurement's twelve 12-bit fields in order.
uint32_t fake_ar9xxx::chan_info_word(unsigned chain, unsigned word) const {
  unsigned j = word / 3, k = word % 3;
  if (j >= txiq_gains) return 0;
  const int* v = txiq_meas[chain];
  // Word pair k carries fields 4k .. 4k+3: 48 bits, low 32 then high 16.
  uint64_t pair = 0;
  for (unsigned f = 0; f < 4; f++) pair |= uint64_t(uint32_t(v[4 * k + f]) & 0xfff) << (12 * f);
  auto it = regs.find(CHAN_INFO_MEMORY_9003);
  bool high = it != regs.end() && (it->second & 8);
  return high ? uint32_t(pair >> 32) & 0xffff : uint32_t(pair);
}

// ---- Transmit ----------------------------------------------------------------------

void fake_ar9xxx::transmit(unsigned q) {
  // Where the queue resumes: a fresh TXDP, else the link of the last
  // descriptor it finished (the driver may have appended since).
  unsigned link_w = ar9003() ? 1 : 0;
  uint32_t addr;
  if (txdp_fresh_[q]) {
    addr = tx_cur_[q];
    txdp_fresh_[q] = false;
  } else {
    addr = tx_last_[q] ? zuvo::load_le32(word(tx_last_[q], link_w)) : 0;
  }
  for (unsigned n = 0; addr && n < 64; n++) {
    uint32_t* d = word(addr, 0);
    uint32_t data_addr, seglen, framelen;
    if (ar9003()) {
      uint32_t info = zuvo::load_le32(d + 0);
      EXPECT_EQ(info & 0xffffc0ff, 0x168cc017u) << "descriptor id, length and kind";
      uint32_t sum = 0;
      for (unsigned w = 0; w < 10; w++) sum += zuvo::load_le32(d + w);
      EXPECT_EQ(zuvo::load_le32(d + 10) & 0xffff, (sum + (sum >> 16)) & 0xffff) << "checksum";
      data_addr = zuvo::load_le32(d + 2);
      seglen = (zuvo::load_le32(d + 3) >> 16) & 0xfff;
      framelen = zuvo::load_le32(d + 11) & 0xfff;
    } else {
      if (zuvo::load_le32(d + 23) & 1) {
        // Already done: follow its link.
        tx_last_[q] = addr;
        addr = zuvo::load_le32(d + 0);
        continue;
      }
      data_addr = zuvo::load_le32(d + 1);
      seglen = zuvo::load_le32(d + 3) & 0xfff;
      framelen = zuvo::load_le32(d + 2) & 0xfff;
      EXPECT_FALSE(zuvo::load_le32(d + 3) & (1u << 12)) << "one descriptor per frame";
    }
    EXPECT_EQ(framelen, seglen + 4) << "frame length counts the FCS";
    if (tx_hold) {
      held_.push_back({addr, q});
    } else {
      const uint8_t* data = dma.at<uint8_t>(data_addr);
      sent.emplace_back(data, data + seglen);
      complete_tx(addr, q);
    }
    tx_last_[q] = addr;
    addr = zuvo::load_le32(d + link_w);
  }
}

void fake_ar9xxx::complete_tx(uint32_t desc, unsigned q) {
  uint32_t* d = word(desc, 0);
  isr_ |= ISR_TXOK;
  if (ar9003()) {
    // The completion goes to the next entry of the status ring.
    uint32_t start = reg(TS_START), end = reg(TS_END);
    unsigned n = end > start ? (end - start) / 36 : 0;
    if (!n) return;
    uint32_t* e = word(start + 36 * ts_index_, 0);
    for (unsigned w = 0; w < 9; w++) zuvo::store_le32(e + w, 0);
    zuvo::store_le32(e + 0, ts_vendor << 16 | 1u << 15 | q << 8);
    zuvo::store_le32(e + 3, tx_status1 & ~1u);
    zuvo::store_le32(e + 8, 1);
    ts_index_ = (ts_index_ + 1) % n;
    ts_entries_done++;
    return;
  }
  zuvo::store_le32(d + 15, tx_status1);
  zuvo::store_le32(d + 23, 1);
  uint32_t ctl0 = zuvo::load_le32(d + 2);
  isr_s0_ |= 1u << q;
  if (ctl0 & (1u << 29)) isr_s0_ |= 1u << (16 + q);
}

void fake_ar9xxx::send_held() {
  auto held = std::move(held_);
  held_.clear();
  for (auto& [desc, q] : held) {
    uint32_t* d = word(desc, 0);
    uint32_t data_addr = zuvo::load_le32(d + (ar9003() ? 2 : 1));
    uint32_t seglen = ar9003() ? (zuvo::load_le32(d + 3) >> 16) & 0xfff
                               : zuvo::load_le32(d + 3) & 0xfff;
    const uint8_t* data = dma.at<uint8_t>(data_addr);
    sent.emplace_back(data, data + seglen);
    complete_tx(desc, q);
  }
}

// ---- Receive ----------------------------------------------------------------------

bool fake_ar9xxx::deliver(const bytes& frame, uint8_t rate_code, int8_t rssi, int length,
                          uint32_t status8, uint8_t antenna) {
  if (!rx_enabled_) {
    refused++;
    return false;
  }
  uint32_t addr = rx_cur_;
  if (!addr && rx_last_) addr = zuvo::load_le32(word(rx_last_, 0));
  if (!addr) {
    isr_ |= ISR_RXEOL;
    refused++;
    return false;
  }
  uint32_t* d = word(addr, 0);
  if (zuvo::load_le32(d + 12) & RX_DONE) {
    isr_ |= ISR_RXEOL;
    refused++;
    return false;  // the driver has not given this one back yet
  }
  // The AR9003 family takes its buffer size from a register and puts the
  // frame behind its 48-byte receive status.
  uint32_t buflen = ar9003() ? reg(0x0060) & 0xfff : zuvo::load_le32(d + 3) & 0xfff;
  uint32_t skip = ar9003() ? 48 : 0;
  bytes f = frame;
  uint32_t crc = crc32_le(frame);
  for (int k = 0; k < 4; k++) f.push_back(uint8_t(crc >> (8 * k)));
  size_t n = f.size() < buflen ? f.size() : buflen;
  std::memcpy(dma.at<uint8_t>(zuvo::load_le32(d + 1)) + skip, f.data(), n);
  uint32_t datalen = length >= 0 ? uint32_t(length) : uint32_t(n);
  zuvo::store_le32(d + 4, uint32_t(uint8_t(rssi)) | uint32_t(rate_code) << 24);
  zuvo::store_le32(d + 5, datalen & 0xfff);
  zuvo::store_le32(d + 6, 0);
  zuvo::store_le32(d + 7, uint32_t(antenna) << 8);
  zuvo::store_le32(d + 8, uint32_t(uint8_t(rssi)) << 24);
  zuvo::store_le32(d + 12, status8 | RX_DONE);
  isr_ |= ISR_RXOK;
  delivered++;
  // On to the next descriptor; at the end of the chain the chip waits on
  // this one's link.
  uint32_t next = zuvo::load_le32(d + 0);
  rx_last_ = addr;
  rx_cur_ = next;
  return true;
}

}  // namespace zuvo_test
