// A register-level Tulip-family controller.
#include "tests/host/fake_tulip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Register offsets (CSR n at 8n).
constexpr uint32_t CSR0 = 0x00, CSR1 = 0x08, CSR2 = 0x10, CSR3 = 0x18, CSR4 = 0x20, CSR5 = 0x28,
                   CSR6 = 0x30, CSR8 = 0x40, CSR9 = 0x48;
constexpr uint32_t COMET_PAR0 = 0xa4, COMET_PAR1 = 0xa8, COMET_MII = 0xb4;
// The PNIC's MII frame register and its SROM word request.
constexpr uint32_t CSR20 = 0xa0, CSR23 = 0xb8, PNIC_SROM = 0x98;
constexpr uint32_t IO_SIZE = 0x100;

// Descriptor bits.
constexpr uint32_t OWN = 0x80000000, EOR = 0x2000000, CHAINED = 0x1000000, SETUP = 0x8000000,
                   FIRST = 0x20000000, LAST = 0x40000000;
// Status bits.
constexpr uint32_t ST_TI = 0x1, ST_TU = 0x4, ST_RI = 0x40, ST_RU = 0x80;
// Operating mode bits.
constexpr uint32_t OP_SR = 0x2, OP_ST = 0x2000, OP_PR = 0x40, OP_PM = 0x80;
// CSR9 lines.
constexpr uint32_t SR_CS = 0x1, SR_SK = 0x2, SR_DI = 0x4, SR_DO = 0x8, SR_SEL = 0x800,
                   MDC = 0x10000, MDO = 0x20000, MDIR_IN = 0x40000, MDI = 0x80000;

bool is_pnic(uint16_t vendor, uint16_t device) { return vendor == 0x11ad && device == 0x0002; }

bool is_comet(uint16_t vendor, uint16_t device) {
  return vendor == 0x1317 || (vendor == 0x1113 && device == 0x1216) ||
         (vendor == 0x10b7 && device == 0x9300) || (vendor == 0x104a && device == 0x2774);
}
}  // namespace

// Builds a 128-byte image. A leaf block that would run past the end is cut off: at offset 30 there
// is room for 98 bytes. block_offset must not exceed 128, or the computed room wraps around.
bytes tulip_srom(const uint8_t mac[6], const bytes& leaf_block, uint8_t block_offset) {
  bytes s(128, 0);
  const uint8_t id[8] = {0x11, 0x10, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(s.data(), id, 8);
  s[18] = 4;  // format version
  s[19] = 1;  // controllers
  std::memcpy(s.data() + 20, mac, 6);
  s[27] = block_offset;
  std::copy_n(leaf_block.begin(), std::min<size_t>(leaf_block.size(), 128 - block_offset),
              s.begin() + block_offset);
  return s;
}

namespace {
// The image size picks the part. Words are low byte first, so bytes 0x11, 0x10 become 0x1011; an
// odd last byte and whatever exceeds the part are dropped.
threewire_eeprom srom_of(const bytes& image) {
  bool large = image.size() > 128;
  threewire_eeprom e(large ? 8 : 6, large ? 256 : 64);
  for (size_t i = 0; i + 1 < image.size() && i / 2 < e.mem.size(); i += 2)
    e.mem[i / 2] = static_cast<uint16_t>(image[i] | image[i + 1] << 8);
  return e;
}
}  // namespace

fake_tulip::fake_tulip(fake_pci_bus& pci, fake_bus& h, uint16_t vendor, uint16_t device,
                       bytes image)
    : hw(h), srom(srom_of(image)) {
  fn = &pci.add(0, 0, 5, 0, vendor, device, 0x020000);
  fn->set32(0x10, IO_BASE | 1);
  fn->bar_size[0] = IO_SIZE;
  fn->set8(0x08, 0x41);  // revision
  dma.offset = fn->map_offset;
  power_on();
  hw.map_ports(IO_BASE, IO_SIZE, this);
}

fake_tulip::~fake_tulip() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

// A Comet reaches its PHY through registers that look up address 1 alone, so a test of that chip
// has to add the PHY there.
void fake_tulip::add_phy(unsigned int address) {
  std::vector<uint16_t> r(32, 0);
  r[0] = 0x3100;  // autonegotiation enabled, 100 Mb/s, full duplex
  r[1] = 0x782d;  // capabilities, link up, autonegotiation complete
  r[2] = 0x0141;
  r[3] = 0x0c20;
  r[4] = 0x01e1;
  r[5] = 0x45e1;
  phys[address] = r;
}

// Runs at construction and on each software reset. Both list positions become 0, which stops the
// engines until the driver writes the bases again; PHYs, serial ROM and the test's records are
// kept. On chips other than the Comet, the emptied filter matches no address until a setup frame
// arrives.
void fake_tulip::power_on() {
  std::memset(regs_, 0, sizeof(regs_));
  regs_[CSR0 / 4] = 0xfe000000;
  regs_[CSR5 / 4] = 0xf0000000;
  regs_[CSR6 / 4] = 0x32000040;
  if (is_comet(fn->get16(0), fn->get16(2))) {
    regs_[COMET_PAR0 / 4] = zuvo::load_le32(comet_addr);
    regs_[COMET_PAR1 / 4] = zuvo::load_le16(comet_addr + 4);
  }
  tx_cur_ = rx_cur_ = 0;
  rx_suspended_ = false;
  filter.clear();
}

// Works out the whole 32-bit register first and cuts the requested bytes out last, so reading two
// bytes at 0x2a returns the upper half of CSR5. Side effects, such as counting down a busy state
// or clearing the missed counter, happen at any access size.
uint64_t fake_tulip::read(uint64_t offset, unsigned int size) {
  uint32_t reg = static_cast<uint32_t>(offset & ~3ull);
  uint32_t v;
  bool pnic = is_pnic(fn->get16(0), fn->get16(2));
  if (reg == CSR9 && pnic && pnic_srom_busy_ >= 0) {
    // A requested SROM word: busy (bit 31) for a few reads, then the word.
    v = pnic_srom_busy_ > 0 ? 0x80000000u : pnic_srom_word_;
    // With the count set to 2, two reads report busy and the third returns the word. The count
    // then stays at 0, so the word repeats until a write to CSR9 sets it to -1 and the serial
    // lines show again.
    if (pnic_srom_busy_ > 0) pnic_srom_busy_--;
  } else if (reg == CSR9) {
    v = csr9_read();
  } else if (reg == CSR20 && pnic) {
    v = pnic_mii_busy_ > 0 ? regs_[CSR20 / 4] | 0x80000000u : regs_[CSR20 / 4] & 0x7fffffffu;
    if (pnic_mii_busy_ > 0) pnic_mii_busy_--;
  } else if (reg == CSR8) {
    v = static_cast<uint32_t>(missed) & 0xffff;
    missed = 0;
  } else if (is_comet(fn->get16(0), fn->get16(2)) && reg >= COMET_MII && reg < COMET_MII + 32 * 4) {
    auto it = phys.find(1);
    v = it == phys.end() ? 0xffff : it->second[(reg - COMET_MII) / 4];
  } else {
    // comet_addr can be filled in after the constructor ran power_on(), so a read loads it again.
    // That also replaces the stored value accepts() compares with.
    if (reg == COMET_PAR0 && is_comet(fn->get16(0), fn->get16(2)))
      regs_[reg / 4] = zuvo::load_le32(comet_addr);
    if (reg == COMET_PAR1 && is_comet(fn->get16(0), fn->get16(2)))
      regs_[reg / 4] = zuvo::load_le16(comet_addr + 4);
    v = regs_[reg / 4];
    // These extra bits are not part of the stored register, so a driver's write to CSR5 cannot
    // clear them; the test has to.
    if (reg == CSR5) v |= csr5_status;
    if (reg == CSR23 && pnic) v |= csr23_status;
  }
  unsigned int shift = static_cast<unsigned int>(offset & 3) * 8;
  uint64_t mask = size >= 4 ? 0xffffffffull : (1ull << (8 * size)) - 1;
  return (v >> shift) & mask;
}

void fake_tulip::write(uint64_t offset, unsigned int size, uint64_t value) {
  uint32_t reg = static_cast<uint32_t>(offset & ~3ull);
  uint32_t v = static_cast<uint32_t>(value);
  if (size < 4) {
    unsigned int shift = static_cast<unsigned int>(offset & 3) * 8;
    uint32_t mask = ((1u << (8 * size)) - 1) << shift;
    v = (regs_[reg / 4] & ~mask) | ((v << shift) & mask);
  }
  writes.emplace_back(reg, v);
  if (reset_stuck && reg != CSR9 && resets) return;  // a chip stuck in reset ignores its registers
  switch (reg) {
    case CSR0:
      if (v & 1) {
        resets++;
        power_on();
        if (reset_stuck) regs_[0] |= 1;
        return;
      }
      regs_[0] = v;
      return;
    case CSR1:
      transmit();
      return;
    case CSR2:
      rx_poll_demands++;
      rx_suspended_ = false;
      return;
    case CSR3:
      regs_[reg / 4] = v;
      rx_cur_ = v;
      return;
    case CSR4:
      regs_[reg / 4] = v;
      tx_cur_ = v;
      return;
    case CSR5:
      regs_[reg / 4] &= ~(v & 0x1ffff);
      return;
    case CSR6: {
      uint32_t old = regs_[reg / 4];
      regs_[reg / 4] = v;
      // Only a change from stopped to started counts: rewriting the mode of a running receiver
      // does not end a suspension.
      if ((v & OP_SR) && !(old & OP_SR)) rx_suspended_ = false;
      if ((v & OP_ST) && !(old & OP_ST)) transmit();
      return;
    }
    case CSR9:
      pnic_srom_busy_ = -1;
      csr9_write(v);
      return;
    default:
      break;
  }
  if (is_pnic(fn->get16(0), fn->get16(2))) {
    // The low byte is the word number: 0x60a asks for word 10, which holds the first two station
    // address bytes in a tulip_srom() image.
    if (reg == PNIC_SROM && (v & 0x600) == 0x600) {
      unsigned int w = v & 0xff;
      pnic_srom_word_ = w < srom.mem.size() ? srom.mem[w] : 0xffff;
      pnic_srom_busy_ = 2;
      return;
    }
    if (reg == CSR20) {
      // An MII frame: start and opcode in bits 31-28 (0110 read, 0101
      // write), PHY and register addresses, turnaround, data.
      uint32_t op = (v >> 28) & 3;
      unsigned int phy = (v >> 23) & 0x1f, r = (v >> 18) & 0x1f;
      auto it = phys.find(phy);
      uint32_t data = v & 0xffff;
      // 0x60940000 reads PHY 1, register 5; with a PHY from add_phy() the register then holds
      // 0x609445e1. An absent PHY gives all ones in the data half.
      if (op == 2) {
        data = it == phys.end() ? 0xffff : it->second[r];
      } else if (op == 1 && it != phys.end()) {
        it->second[r] = static_cast<uint16_t>(r == 0 ? data & 0x7fff : data);
      }
      regs_[CSR20 / 4] = (v & 0xffff0000u) | data;
      pnic_mii_busy_ = 3;
      return;
    }
  }
  if (is_comet(fn->get16(0), fn->get16(2)) && reg >= COMET_MII && reg < COMET_MII + 32 * 4) {
    auto it = phys.find(1);
    if (it != phys.end()) it->second[(reg - COMET_MII) / 4] = static_cast<uint16_t>(v);
    return;
  }
  regs_[reg / 4] = v;
}

// --- CSR9: serial ROM, MII management, address ROM ---

uint32_t fake_tulip::csr9_read() {
  // A filled address ROM takes over CSR9 and hides both serial interfaces. Each read gives the
  // next byte, 0xff past the end, and a write to CSR9 starts over at byte 0.
  if (!address_rom.empty()) {
    uint32_t b = addr_rom_pos_ < address_rom.size() ? address_rom[addr_rom_pos_++] : 0xff;
    return 0x8000 | b;
  }
  uint32_t v = regs_[CSR9 / 4] & (SR_CS | SR_SK | SR_DI | SR_SEL | 0x4000 | MDC | MDO | MDIR_IN);
  if (srom.sense(0) & 4) v |= SR_DO;  // a floating line reads high
  if (md_mdi_) v |= MDI;
  return v;
}

void fake_tulip::csr9_write(uint32_t v) {
  regs_[CSR9 / 4] = v;
  if (!address_rom.empty()) {
    addr_rom_pos_ = 0;
    return;
  }
  // Bit 0 chip select, bit 1 clock, bit 2 data in (lines 3, 0, 1 of the part).
  if (v & SR_SEL) srom.lines((v & SR_SK ? 1u : 0u) | (v & SR_DI ? 2u : 0u) | (v & SR_CS ? 8u : 0u));
  mdio_clock(v);
}

// Clause-22 management frames: a preamble of ones, start 01, opcode, PHY
// and register addresses; a read's PHY drives the turnaround's second bit
// and the data after successive rising edges of the clock.
void fake_tulip::mdio_clock(uint32_t v) {
  bool rising = (v & MDC) && !(md_last_ & MDC);
  md_last_ = v;
  if (!rising) return;
  bool bit = v & MDO;
  bool driving = !(v & MDIR_IN);
  switch (md_phase_) {
    case 0:
      md_mdi_ = true;
      if (!driving) break;
      if (bit) {
        md_count_++;
      } else if (md_count_ >= 32) {
        // At least 32 ones must come before the zero that starts a frame; an earlier zero starts
        // the count over. That zero is the first of the 14 header bits, hence the count of 1.
        md_phase_ = 1;
        md_shift_ = 0;
        md_count_ = 1;
      } else {
        md_count_ = 0;
      }
      break;
    case 1:
      md_shift_ = md_shift_ << 1 | (bit ? 1 : 0);
      if (++md_count_ < 14) break;
      {
        // The 13 bits shifted in since are the rest of the start, then opcode, PHY and register:
        // 0x1825 is a read (2) of PHY 1, register 5.
        uint32_t op = (md_shift_ >> 10) & 3;
        md_phy_ = (md_shift_ >> 5) & 0x1f;
        md_reg_ = md_shift_ & 0x1f;
        md_count_ = 0;
        if (op == 2) {
          auto it = phys.find(md_phy_);
          md_out_ = it == phys.end() ? 0xffffffffu : it->second[md_reg_];
          md_phase_ = it == phys.end() ? 0 : 2;
          md_out_pos_ = 0;
          md_mdi_ = true;  // turnaround: not driven yet
        } else if (op == 1) {
          md_phase_ = 3;
          md_shift_ = 0;
        } else {
          md_phase_ = 0;
        }
      }
      break;
    case 2:
      // The first edge gives the turnaround zero, edges 2 to 17 give bits 15 to 0, and the 18th
      // releases the line. The next preamble has to follow that edge, as ones clocked in this
      // phase are not counted.
      md_out_pos_++;
      if (md_out_pos_ == 1)
        md_mdi_ = false;
      else if (md_out_pos_ <= 17)
        md_mdi_ = (md_out_ >> (17 - md_out_pos_)) & 1;
      else {
        md_mdi_ = true;
        md_phase_ = 0;
        md_count_ = 0;
      }
      break;
    case 3:
      // Takes two turnaround bits and 16 data bits; the cast to 16 bits drops the former. Without
      // a PHY the frame is still clocked through to its end.
      md_shift_ = md_shift_ << 1 | (bit ? 1 : 0);
      if (++md_count_ < 18) break;
      {
        auto it = phys.find(md_phy_);
        if (it != phys.end()) {
          uint16_t value = static_cast<uint16_t>(md_shift_);
          if (md_reg_ == 0) value &= 0x7fff;  // reset completes at once
          it->second[md_reg_] = value;
        }
        md_phase_ = 0;
        md_count_ = 0;
      }
      break;
  }
}

// --- DMA engines ---

uint32_t fake_tulip::next_desc(uint32_t addr, uint32_t control, uint32_t base) {
  // End of ring wins over chaining. In a plain ring, a skip length of 4 words (CSR0 bits 2 to 6)
  // puts the next descriptor 16 + 16 = 32 bytes on.
  if (control & EOR) return base;
  if (control & CHAINED) return zuvo::load_le32(host(addr) + 12);
  return addr + 16 + ((regs_[CSR0 / 4] >> 2) & 0x1f) * 4;
}

void fake_tulip::transmit() {
  if (reset_stuck || !(regs_[CSR6 / 4] & OP_ST) || !tx_cur_) return;
  // One call handles at most 64 descriptors. tx_cur_ stays on the first one the chip does not own,
  // so the next poll demand continues there.
  for (int guard = 0; guard < 64; guard++) {
    uint8_t* d = host(tx_cur_);
    uint32_t status = zuvo::load_le32(d), control = zuvo::load_le32(d + 4);
    if (!(status & OWN)) {
      regs_[CSR5 / 4] |= ST_TU;
      return;
    }
    tx_descriptors.push_back(tx_cur_);
    uint32_t len1 = control & 0x7ff, len2 = (control >> 11) & 0x7ff;
    const uint8_t* b1 = host(zuvo::load_le32(d + 8));
    if (control & SETUP) {
      EXPECT_EQ(len1, 192u) << "setup frame length";
      setup_frames.emplace_back(b1, b1 + len1);
      filter.clear();
      // In each 12-byte entry, the low two bytes of the three words make up the address, so 192
      // bytes give 16 addresses. The new set replaces the old one entirely.
      for (uint32_t i = 0; i + 12 <= len1; i += 12)
        for (uint32_t k = 0; k < 3; k++)
          filter.insert(filter.end(), b1 + i + 4 * k, b1 + i + 4 * k + 2);
    } else {
      EXPECT_EQ(control & (FIRST | LAST), FIRST | LAST) << "one frame, one descriptor";
      bytes f(b1, b1 + len1);
      if (!(control & CHAINED) && len2) {
        const uint8_t* b2 = host(zuvo::load_le32(d + 12));
        f.insert(f.end(), b2, b2 + len2);
      }
      sent.push_back(f);
    }
    zuvo::store_le32(d, 0);
    regs_[CSR5 / 4] |= ST_TI;
    tx_cur_ = next_desc(tx_cur_, control, regs_[CSR4 / 4]);
  }
}

// The caller has to ensure that the six address bytes are there. Broadcast passes by itself on a
// Comet; on other chips it needs OP_PR, OP_PM or an entry in the setup frame.
bool fake_tulip::accepts(const bytes& frame) const {
  uint32_t mode = regs_[CSR6 / 4];
  if (mode & OP_PR) return true;
  if ((frame[0] & 1) && (mode & OP_PM)) return true;
  if (is_comet(fn->get16(0), fn->get16(2))) {
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint8_t par[6];
    zuvo::store_le32(par, regs_[COMET_PAR0 / 4]);
    zuvo::store_le16(par + 4, static_cast<uint16_t>(regs_[COMET_PAR1 / 4]));
    return !std::memcmp(frame.data(), par, 6) || !std::memcmp(frame.data(), bcast, 6);
  }
  for (size_t i = 0; i + 6 <= filter.size(); i += 6)
    if (std::equal(frame.begin(), frame.begin() + 6, filter.begin() + static_cast<long>(i)))
      return true;
  return false;
}

bool fake_tulip::deliver(const bytes& frame, bool error) {
  if (reset_stuck || !(regs_[CSR6 / 4] & OP_SR) || !rx_cur_ || frame.size() < 14) return false;
  if (!accepts(frame)) return false;
  // With stay_suspended, a returned descriptor goes unnoticed until CSR2 is written or the
  // receiver is started again; without it, the next frame looks at the descriptor anew.
  if (rx_suspended_ && stay_suspended) {
    missed++;
    return false;
  }
  uint8_t* d = host(rx_cur_);
  uint32_t status = zuvo::load_le32(d), control = zuvo::load_le32(d + 4);
  if (!(status & OWN)) {
    rx_suspended_ = true;
    regs_[CSR5 / 4] |= ST_RU;
    missed++;
    return false;
  }
  rx_suspended_ = false;
  uint32_t size1 = control & 0x7ff;
  uint32_t len = static_cast<uint32_t>(frame.size()) + 4;
  EXPECT_LE(len, size1) << "frame larger than the receive buffer";
  uint8_t* buf = host(zuvo::load_le32(d + 8));
  std::memcpy(buf, frame.data(), std::min<size_t>(frame.size(), size1));
  if (frame.size() + 4 <= size1) std::memset(buf + frame.size(), 0xcc, 4);  // frame check sequence
  uint32_t reported = rx_length >= 0 ? static_cast<uint32_t>(rx_length) : len;
  // A good 60-byte frame is reported as 64 bytes, status 0x00400300. The length mask stops below
  // bit 30, so OWN is clear and the driver gets the descriptor back.
  uint32_t st = (reported & 0x3fff) << 16 | 0x300 | (error ? 0x8002 : 0);
  zuvo::store_le32(d, st);
  regs_[CSR5 / 4] |= ST_RI;
  rx_cur_ = next_desc(rx_cur_, control, regs_[CSR3 / 4]);
  return true;
}

int fake_tulip::rx_posted() {
  uint32_t base = regs_[CSR3 / 4];
  if (!base) return 0;
  int n = 0;
  uint32_t a = base;
  // Counts from the base, not from rx_cur_, and stops when the walk is back there or after 64
  // descriptors.
  for (int i = 0; i < 64; i++) {
    uint8_t* d = host(a);
    if (zuvo::load_le32(d) & OWN) n++;
    a = next_desc(a, zuvo::load_le32(d + 4), base);
    if (a == base) break;
  }
  return n;
}

}  // namespace zuvo_test
