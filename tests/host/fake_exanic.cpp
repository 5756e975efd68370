// A low-latency multi-port adapter.
#include "tests/host/fake_exanic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Byte offsets into the 0x2000-byte register window. Port n's block takes 0x40 bytes from PORTS +
// n * 0x40, so port 2 starts at 0x280.
constexpr uint32_t TXF_HI = 0x14, TXF_LO = 0x18, CAPS = 0x38, I2C = 0x12c, PORTS = 0x200;
// Offsets inside one port block; divided by 4 they index port::regs.
constexpr uint32_t P_ENABLE = 0x00, P_SPEED = 0x04, P_STATUS = 0x08, P_RX_HI = 0x14, P_RX_LO = 0x18,
                   P_TRIGGER = 0x20, P_TX_OFFSET = 0x24, P_TX_SIZE = 0x28;
// Bit numbers in the I2C register. The wirings share the clock bit, and the SDA pairs are indexed
// by wiring.
constexpr uint32_t SCL_BIT = 7, SDA_OUT[2] = {4, 5}, SDA_IN[2] = {12, 13};
constexpr size_t CHUNK = 128, REGION = 2u << 20;
}  // namespace

fake_exanic::fake_exanic(fake_pci_bus& pci, fake_bus& h, unsigned int nports, int wire,
                         uint16_t vendor, uint16_t device)
    : hw(h), wiring(wire) {
  fn = &pci.add(0, 0, 6, 0, vendor, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(REGS_BASE));
  fn->bar_size[0] = 0x2000;
  fn->set32(0x18, static_cast<uint32_t>(TX_BASE));
  fn->bar_size[2] = TX_LEN;
  // Addresses the driver programs are resolved through dma.at(), which needs the offset of this
  // PCI function.
  dma.offset = fn->map_offset;
  hw.map_mmio(REGS_BASE, 0x2000, this);
  hw.map_mmio(TX_BASE, TX_LEN, &tx_);
  // All eight blocks get defaults, absent ones with an empty area. TX_LEN holds two areas of
  // 0x80000, so from port 2 up they start at or past its end and transmit() sends nothing from
  // them.
  for (unsigned int i = 0; i < 8; i++) {
    port& p = ports[i];
    p.present = i < nports;
    p.regs[P_TX_OFFSET / 4] = p.present ? i * 0x80000 : 0;
    p.regs[P_TX_SIZE / 4] = p.present ? 0x80000 : 0;
    p.regs[P_SPEED / 4] = 10000;
  }
  for (unsigned int i = 0; i < 6; i++) eeprom.mem[i] = static_cast<uint8_t>(0x64 + i);
  eeprom.mem[5] = 0x10;
}

fake_exanic::~fake_exanic() {
  hw.unmap(this);
  hw.unmap(&tx_);
  // The function is not removed from the bus fake; a new bus number takes it away from the address
  // it was added at.
  fn->bus = 0xfe;
}

// The whole register must equal 1; a value of 3 counts as disabled.
bool fake_exanic::enabled(unsigned int port) const { return ports[port].regs[P_ENABLE / 4] == 1; }

uint64_t fake_exanic::tx_region::read(uint64_t offset, unsigned int size) {
  uint64_t v = 0;
  std::memcpy(&v, &mem.at(offset), size);
  return v;
}

void fake_exanic::tx_region::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_LE(offset + size, mem.size());
  // EXPECT_LE records a failure but carries on, so the range is tested again before the copy.
  if (offset + size <= mem.size()) std::memcpy(&mem[offset], &value, size);
}

uint64_t fake_exanic::address(uint32_t hi, uint32_t lo) const {
  // Bit 0 of the low half marks a 32-bit address.
  if (lo & 1) {
    EXPECT_EQ(hi, 0u);
    return lo & ~1u;
  }
  return uint64_t(hi) << 32 | lo;
}

uint8_t* fake_exanic::feedback(unsigned int port) {
  uint32_t lo = regs_[TXF_LO / 4];
  // A zero low half means no feedback page, so callers must check for null. Slots lie 128 bytes
  // apart: port 2 counts at byte 256.
  if (!lo) return nullptr;
  return dma.at(address(regs_[TXF_HI / 4], lo)) + port * 128;
}

uint64_t fake_exanic::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  if (offset >= 0x2000 || (offset & 3)) return ~0ull;
  if (offset >= PORTS && offset < PORTS + 8 * 0x40) {
    port& p = ports[(offset - PORTS) / 0x40];
    uint32_t reg = (offset - PORTS) % 0x40;
    // Status is worked out from the present and link flags on each read, so set_link() takes
    // effect at once.
    if (reg == P_STATUS) return p.present ? (p.link ? 8u : 0u) : 0x80000000u;
    return p.regs[reg / 4];
  }
  if (offset == CAPS) return caps;
  if (offset == I2C) {
    uint32_t v = i2c_ & ~(1u << SDA_IN[0] | 1u << SDA_IN[1]);
    for (int w = 0; w < 2; w++) {
      // A set output bit pulls its line low. The line of the other wiring just echoes what is
      // driven, while the wired one also passes through the EEPROM, which can hold it low.
      bool high = !(i2c_ & (1u << SDA_OUT[w]));
      if (w == wiring) {
        uint32_t driven = (i2c_ & (1u << SCL_BIT) ? 0 : 1) | (high ? 2 : 0);
        high = eeprom.sense(driven) & 2;
      }
      if (high) v |= 1u << SDA_IN[w];
    }
    return v;
  }
  return regs_[offset / 4];
}

void fake_exanic::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  if (offset >= 0x2000 || (offset & 3)) return;
  uint32_t v = static_cast<uint32_t>(value);
  if (offset >= PORTS && offset < PORTS + 8 * 0x40) {
    unsigned int n = static_cast<unsigned int>((offset - PORTS) / 0x40);
    port& p = ports[n];
    uint32_t reg = (offset - PORTS) % 0x40;
    if (reg == P_STATUS || reg == P_TX_OFFSET || reg == P_TX_SIZE) return;  // read-only
    p.regs[reg / 4] = v;
    if (reg == P_SPEED) p.speeds.push_back(v);
    // A new region starts again at chunk 0 with generation 0.
    if (reg == P_RX_LO) p.rx_index = 0;
    if (reg == P_TRIGGER) {
      if (tx_hold)
        p.held.push_back(v);
      else
        transmit(n, v);
    }
    return;
  }
  if (offset == I2C) {
    i2c_ = v;
    if (wiring >= 0) {
      uint32_t driven = (v & (1u << SCL_BIT) ? 0 : 1) | (v & (1u << SDA_OUT[wiring]) ? 0 : 2);
      eeprom.lines(driven);
    }
    return;
  }
  // Only clearing the low feedback half counts as a reset; feedback() returns null from then on.
  if (offset == TXF_LO && v == 0) resets++;
  regs_[offset / 4] = v;
}

void fake_exanic::transmit(unsigned int n, uint32_t offset) {
  port& p = ports[n];
  if (!enabled(n)) return;
  uint32_t area = p.regs[P_TX_OFFSET / 4], size = p.regs[P_TX_SIZE / 4];
  EXPECT_TRUE(offset >= area && offset + 2048 <= area + size && offset % 2048 == 0)
      << "chunk 0x" << std::hex << offset << " outside the port's area";
  if (offset + 2048 > TX_LEN) return;
  const uint8_t* c = &tx_.mem[offset];
  EXPECT_EQ(zuvo::load_le16(c + 2), n << 6) << "type";
  EXPECT_EQ(c[6], 1);
  EXPECT_EQ(c[7], 0);
  size_t len = zuvo::load_le16(c + 4);
  EXPECT_GE(len, 2u);
  EXPECT_LE(len, 2040u);
  // The length field counts two bytes ahead of the frame, which starts at 0xa: a field of 62 sends
  // 60 bytes. The cap of 2038 ends the copy exactly at the chunk's 2048 bytes.
  len = std::min<size_t>(len < 2 ? 0 : len - 2, 2038);
  p.sent.emplace_back(c + 0xa, c + 0xa + len);
  if (uint8_t* f = feedback(n)) zuvo::store_le16(f, static_cast<uint16_t>(zuvo::load_le16(f) + 1));
}

void fake_exanic::send_held(unsigned int n) {
  // The hold is lifted for every port, but only port n's triggers are sent here; others stay
  // queued until their own call.
  tx_hold = false;
  for (uint32_t v : ports[n].held) transmit(n, v);
  ports[n].held.clear();
}

void fake_exanic::bump_feedback(unsigned int n, uint16_t count) {
  if (uint8_t* f = feedback(n)) zuvo::store_le16(f, static_cast<uint16_t>(zuvo::load_le16(f) + count));
}

bool fake_exanic::deliver(unsigned int n, const bytes& frame, uint8_t error_bits, int last_count,
                          bool lapped) {
  port& p = ports[n];
  if (!enabled(n) || !p.regs[P_RX_LO / 4]) return false;
  uint8_t* region = dma.at(address(p.regs[P_RX_HI / 4], p.regs[P_RX_LO / 4]));
  bytes f = frame;
  // Fixed bytes stand for the check sequence and are not computed. A 300-byte frame becomes 304
  // bytes, sent as chunks of 120, 120 and 64.
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  size_t done = 0;
  bool first = true;
  while (done < f.size()) {
    size_t len = std::min<size_t>(120, f.size() - done);
    bool last = done + len == f.size();
    uint8_t* c = region + (p.rx_index % (REGION / CHUNK)) * CHUNK;
    std::memcpy(c, &f[done], len);
    // Error bits and a byte count go only into the last chunk; earlier ones carry zero in both, so
    // by default a nonzero count ends the frame.
    c[0x7c] = last ? error_bits : 0;
    c[0x7d] = static_cast<uint8_t>(last ? (last_count >= 0 ? last_count : (len == 120 ? 120 : len)) : 0);
    if (last && len == 120 && last_count < 0) c[0x7d] = 120;
    // The region holds 16384 chunks, so index 16384 is chunk 0 again with generation 1. The
    // generation is kept to 8 bits.
    uint32_t lap = p.rx_index / (REGION / CHUNK);
    c[0x7f] = static_cast<uint8_t>(lap + (first && lapped ? 1 : 0));
    p.rx_index++;
    done += len;
    first = false;
  }
  return true;
}

}  // namespace zuvo_test
