// A register-level Realtek controller.
#include "tests/host/fake_realtek.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zuvo_test {

namespace {
// Some offsets change meaning with the model: CAPR is the 8139's ring read pointer but the
// transmit poll byte on the rtl8169, while cplus polls at TPPOLL_CPLUS.
constexpr uint32_t TSD = 0x10, TSAD = 0x20, RBSTART = 0x30, CR = 0x37, CAPR = 0x38, IMR = 0x3c,
                   ISR = 0x3e, TCR = 0x40, RCR = 0x44, EECR = 0x50, CONFIG1 = 0x52, MSR = 0x58,
                   PHYAR = 0x60, PHYSTATUS = 0x6c, TPPOLL_CPLUS = 0xd9, RMS = 0xda, CPCR = 0xe0,
                   RDSAR = 0xe4;
constexpr uint32_t RING_LEN = 8192;
}  // namespace

fake_realtek::fake_realtek(fake_pci_bus& pci, fake_bus& h, model m, uint16_t vendor,
                           uint16_t device)
    : kind(m), hw(h) {
  fn = &pci.add(0, 0, 4, 0, vendor, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = 0x100;
  dma.offset = fn->map_offset;
  phy[0] = 0x1000;
  phy[9] = 0x0000;
  power_on();
  hw.map_mmio(BAR_ADDR, 0x100, &regs);
}

fake_realtek::~fake_realtek() {
  hw.unmap(&regs);
  fn->bus = 0xfe;
}

// Words 7 to 9 hold the address with the low byte first, so 52:54 is stored as 0x5452.
void fake_realtek::eeprom_mac(const uint8_t m[6]) {
  eeprom[0] = 0x8129;
  for (int i = 0; i < 3; i++) eeprom[7 + i] = static_cast<uint16_t>(m[2 * i] | m[2 * i + 1] << 8);
}

// The driver keeps CAPR 16 bytes behind its real position: the reset value 0xfff0 plus 16, modulo
// 8192, is offset 0.
uint32_t fake_realtek::read_offset() const {
  return (static_cast<uint32_t>(const_cast<fake_register_file&>(regs).value(CAPR)) + 16) % RING_LEN;
}

void fake_realtek::power_on() {
  for (uint32_t i = 0; i < 6; i++) regs.define(i, id_mac[i], 0xff, 1);
  regs.define(0x08, 0);
  regs.define(0x0c, 0);
  for (uint32_t n = 0; n < 4; n++) {
    regs.define(TSAD + 4 * n, 0);  // also the descriptor base pair at 0x20/0x24
    regs.define(TSD + 4 * n, 0x2000).on_write = [this, n](uint64_t v) {
      // The ring models use descriptors, so a write here must not start a slot transmit for them.
      if (kind != model::rtl8139) return;
      uint32_t len = static_cast<uint32_t>(v) & 0x1fff;
      const uint8_t* p = dma.at<uint8_t>(regs.value(TSAD + 4 * n));
      sent.emplace_back(p, p + len);
      // The slot completes within the write: a 60-byte frame reads back as 0xa03c.
      regs.value(TSD + 4 * n) = (v & 0x1fff) | 0x2000 | 0x8000;  // own, transmit OK
      regs.value(ISR) |= 0x04;
    };
  }
  regs.define(RBSTART, 0);
  regs.define(CR, 0, 0x0c, 1);
  regs.at(CR).on_write = [this](uint64_t v) {
    if (v & 0x10) {
      resets++;
      tx_index = rx_index = 0;
      write_offset = 0;
      regs.value(CAPR) = 0xfff0;
      // Normally the whole register goes to 0, which also turns the receiver and transmitter off;
      // a stuck reset leaves just the reset bit for the driver to poll.
      regs.value(CR) = reset_stuck ? 0x10 : 0;
    }
    if (!(v & 0x08)) {
      write_offset = 0;  // receiver off: the ring starts over
      if (kind == model::rtl8139) regs.value(CAPR) = 0xfff0;
    }
  };
  regs.at(CR).on_read = [this](uint64_t v) {
    // Bit 0 says the receive buffer is empty. It is worked out at each read, since both the driver
    // (through CAPR) and deliver_buffer() move the offsets compared.
    if (kind == model::rtl8139 && read_offset() == write_offset) v |= 0x01;
    return v;
  };
  if (kind == model::rtl8169) {
    regs.define(CAPR, 0, 0xff, 1).on_write = [this](uint64_t v) {
      if (v & 0x40) transmit_ring();
    };
  } else {
    regs.define(CAPR, 0xfff0, 0xffff, 2);
    regs.define(TPPOLL_CPLUS, 0, 0xff, 1).on_write = [this](uint64_t v) {
      if (v & 0x40) transmit_ring();
    };
  }
  regs.define(IMR, 0, 0xffff, 2);
  regs.define(ISR, 0, 0, 2).w1c = 0xffff;
  regs.define(TCR, 0x03000000);
  // Bit 6 reports the EEPROM size and has to agree with the address length eeprom_clock() expects.
  regs.define(RCR, 0).on_read = [this](uint64_t v) { return big_eeprom ? v | 0x40 : v & ~0x40ull; };
  regs.define(EECR, 0, 0xfe, 1).on_write = [this](uint64_t v) { eeprom_clock(static_cast<uint8_t>(v)); };
  regs.define(CONFIG1, 0, 0, 1).on_read = [this](uint64_t) { return config1_vpd ? 0x02u : 0u; };
  regs.define(MSR, 0, 0, 1).on_read = [this](uint64_t) { return link ? 0u : 0x04u; };
  regs.define(PHYSTATUS, 0, 0, 1).on_read = [this](uint64_t) {
    return kind == model::rtl8169 && link ? 0x02u : 0u;
  };
  regs.define(PHYAR, 0).on_write = [this](uint64_t v) {
    if (phy_silent) {
      // Bit 31 is set to start a write and clears when it is done; a read works the other way
      // round. Keeping the bit as written therefore looks busy for both.
      regs.value(PHYAR) = v & 0x80000000 ? 0x80000000 : 0;  // never completes
      return;
    }
    uint32_t reg = (v >> 16) & 0x1f;
    if (v & 0x80000000) {
      phy_writes.push_back(static_cast<int>(reg));
      phy[reg] = static_cast<uint16_t>(v);
      if (reg == 0) phy[0] &= 0x7fff;  // reset completes at once
      regs.value(PHYAR) = v & 0x7fffffff;
    } else {
      // A finished read sets bit 31 and keeps the register number: register 1 holding 0 gives
      // 0x80010000.
      regs.value(PHYAR) = 0x80000000u | reg << 16 | phy[reg];
    }
  };
  regs.define(RMS, 0, kind == model::rtl8169 ? 0x3fff : 0, 2);
  regs.define(CPCR, kind == model::rtl8139 ? 0xffff : 0, kind == model::rtl8139 ? 0 : 0xffff, 2);
  regs.define(RDSAR, 0);
  regs.define(RDSAR + 4, 0);
}

// Three-wire protocol: bits latched on rising clock edges while chip
// select is high; a read answers one word after another, most
// significant bit first.
void fake_realtek::eeprom_clock(uint8_t v) {
  bool cs = v & 0x08, sk = v & 0x04, di = v & 0x02;
  bool rising = sk && !(ee_last & 0x04);
  // Raising chip select starts a new command and drops whatever was half shifted in or out.
  if (cs && !(ee_last & 0x08)) {
    ee_bits = ee_count = 0;
    ee_out = -1;
  }
  // The clock and select edges above compare with the previous value, so this must follow them.
  ee_last = v;
  uint8_t dout = 1;
  if (cs && rising) {
    uint32_t alen = big_eeprom ? 8 : 6;
    if (ee_out >= 0) {
      // The word is used up: go on with the next address, wrapping at 64 or 256 words by size.
      if (ee_out == 0) {
        ee_addr = (ee_addr + 1) % (1u << alen);
        ee_word = eeprom[ee_addr % eeprom.size()];
        ee_out = 16;
      }
      ee_out--;
      dout = (ee_word >> ee_out) & 1;
    } else if (ee_count || di) {
      // Zeros ahead of the start bit are skipped. Then come the start bit, two opcode bits and the
      // address; with 6 address bits, reading word 7 arrives as 110 000111, or 0x187, and the top
      // three bits equal 6.
      ee_bits = ee_bits << 1 | di;
      if (++ee_count == 3 + alen) {
        ee_addr = ee_bits & ((1u << alen) - 1);
        if (((ee_bits >> alen) & 7) == 6) {
          ee_word = eeprom[ee_addr % eeprom.size()];
          ee_out = 16;
        }
        dout = 0;  // dummy zero after the address
      }
    }
  } else {
    // Without a rising edge the output holds, so the driver can sample it after the clock falls.
    dout = static_cast<uint8_t>(regs.value(EECR) & 1);
  }
  if (!cs) dout = 1;
  regs.value(EECR) = (v & 0xfe) | dout;
}

void fake_realtek::transmit_ring() {
  uint64_t base = reg64(TSAD);
  if (!base) return;
  // Four slots make the ring, so one poll sends each at most once.
  for (int guard = 0; guard < 4; guard++) {
    uint8_t* d = dma.at<uint8_t>(base + 16 * tx_index);
    uint16_t len, flags;
    uint64_t addr;
    std::memcpy(&len, d, 2);
    std::memcpy(&flags, d + 2, 2);
    std::memcpy(&addr, d + 8, 8);
    if (!(flags & 0x8000)) break;
    EXPECT_EQ(flags & 0x3000, 0x3000) << "first and last segment";
    EXPECT_EQ((flags & 0x4000) != 0, tx_index == 3) << "end of ring only on the last slot";
    const uint8_t* p = dma.at<uint8_t>(addr);
    sent.emplace_back(p, p + len);
    // Clearing the top bit hands the slot back to the driver, leaving its other flags alone.
    flags &= 0x7fff;
    std::memcpy(d + 2, &flags, 2);
    tx_index = (tx_index + 1) % 4;
    regs.value(ISR) |= 0x04;
  }
}

// Counts the receive descriptors the chip still owns; 0 before the ring base is set.
int fake_realtek::rx_posted() {
  uint64_t base = reg64(RDSAR);
  if (!base) return 0;
  int n = 0;
  for (uint32_t i = 0; i < 4; i++) {
    uint16_t flags;
    std::memcpy(&flags, dma.at<uint8_t>(base + 16 * i) + 2, 2);
    if (flags & 0x8000) n++;
  }
  return n;
}

bool fake_realtek::deliver_ring(const bytes& frame, bool error, int length_override) {
  uint64_t base = reg64(RDSAR);
  if (!base || !(regs.value(CR) & 0x08)) return false;
  uint8_t* d = dma.at<uint8_t>(base + 16 * rx_index);
  uint16_t len, flags;
  uint64_t addr;
  std::memcpy(&len, d, 2);
  std::memcpy(&flags, d + 2, 2);
  std::memcpy(&addr, d + 8, 8);
  if (!(flags & 0x8000)) return false;
  // The copy is cut to the posted buffer length, while the length reported below is not.
  std::memcpy(dma.at<uint8_t>(addr), frame.data(), std::min<size_t>(frame.size(), len));
  uint16_t out = static_cast<uint16_t>(length_override >= 0 ? length_override
                                                            : static_cast<int>(frame.size() + 4));
  // Ownership is dropped, the end-of-ring mark is kept for the next round, and the frame is marked
  // as a single segment.
  uint16_t nflags = static_cast<uint16_t>((flags & 0x4000) | 0x3000 | (error ? 0x0020 : 0));
  std::memcpy(d, &out, 2);
  std::memcpy(d + 2, &nflags, 2);
  rx_index = (flags & 0x4000) ? 0 : (rx_index + 1) % 4;
  regs.value(ISR) |= error ? 0x02 : 0x01;
  return true;
}

bool fake_realtek::deliver_buffer(const bytes& frame, bool ok, int length_override) {
  uint64_t start = regs.value(RBSTART);
  // Nothing is stored until the driver has set the ring address and enabled the receiver.
  if (!start || !(regs.value(CR) & 0x08)) return false;
  EXPECT_EQ(regs.value(RCR) & 0x80, 0x80u) << "wrap mode";
  uint8_t* ring = dma.at<uint8_t>(start);
  uint16_t len = static_cast<uint16_t>(frame.size() + 4);
  uint16_t header_len = static_cast<uint16_t>(length_override >= 0 ? length_override : len);
  uint16_t status = ok ? 0x0001 : 0x0004;
  std::memcpy(ring + write_offset, &status, 2);
  std::memcpy(ring + write_offset + 2, &header_len, 2);
  // Wrap mode: the frame runs on past the end of the ring.
  std::memcpy(ring + write_offset + 4, frame.data(), frame.size());
  std::memset(ring + write_offset + 4 + frame.size(), 0xcc, 4);  // CRC
  // Moves past the 4-byte header and the frame with its CRC, rounded up to 4: a 60-byte frame
  // advances 68 bytes, a 61-byte one 72. The true length counts here, not the override, and the
  // alignment keeps a header from straddling the ring's end.
  write_offset = (write_offset + len + 4 + 3) & ~3u;
  write_offset %= RING_LEN;
  regs.value(ISR) |= ok ? 0x01 : 0x02;
  return true;
}

}  // namespace zuvo_test
