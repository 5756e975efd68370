// A register-level SiS 190/191 controller.
#include "tests/host/fake_sis190.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t TX_CONTROL = 0x00, TX_RING = 0x04, RX_CONTROL = 0x10, RX_RING = 0x14,
                   INTR_STATUS = 0x20, INTR_MASK = 0x24, INTR_CONTROL = 0x28, EEPROM_CONTROL = 0x38,
                   EEPROM_INTERFACE = 0x3c, STATION_CONTROL = 0x40, MII_CONTROL = 0x44,
                   STATION_ADDR = 0x62;
// The two flags have the same value but sit in different words of a descriptor: OWN in the one at
// byte 4, RING_END in the one at byte 12.
constexpr uint32_t OWN = 0x80000000, RING_END = 0x80000000;
constexpr uint32_t INTR_LINK = 1u << 16, INTR_RX = 1u << 6, INTR_TX = 1u << 2;
// Number of polls an MII or EEPROM command takes. With 1, the first read after the command already
// carries the result.
constexpr int BUSY_READS = 1;
}  // namespace

fake_sis190::fake_sis190(fake_pci_bus& pci, fake_bus& h, model mm) : hw(h), m(std::move(mm)), phys(m.phys) {
  if (m.bridge) {
    bridge_fn = &pci.add(0, 0, m.bridge_dev, 0, 0x1039, 0x0968, 0x060100);
    bridge_fn->set8(0x48, 0x02);  // CMOS access closed
  }
  fn = &pci.add(0, 0, 4, 0, 0x1039, m.device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = 0x80;
  fn->set8(0x73, m.cmos_enabled ? 0x01 : 0x00);
  hw.map_mmio(MMIO_BASE, 0x80, this);
  cmos_io_.owner = this;
  hw.map_ports(0x78, 2, &cmos_io_);
  std::copy(mac, mac + 6, cmos + 0x09);
  cmos[0x12] = m.cmos_rgmii ? 0x80 : 0x00;
  for (auto& p : phys) {
    p.regs[0] = 0x1140;
    p.regs[2] = p.id2;
    p.regs[3] = p.id3;
    p.regs[4] = 0x0de1;
    set_cable(static_cast<unsigned int>(&p - phys.data()), p.cable);
  }
  // set_cable() has just raised the link interrupt for each PHY, and this clears it. The count is
  // zeroed afterwards so that tests see only resets the driver asked for.
  soft_reset();
  resets = 0;
}

fake_sis190::~fake_sis190() {
  hw.unmap(&cmos_io_);
  hw.unmap(this);
  fn->bus = 0xfe;
  if (bridge_fn) bridge_fn->bus = 0xfe;
}

uint32_t fake_sis190::r32(uint32_t off) const { return zuvo::load_le32(regs + off); }

void fake_sis190::soft_reset() {
  // The engines and interrupts; the MAC's configuration stays.
  resets++;
  for (uint32_t r : {TX_CONTROL, RX_CONTROL, INTR_STATUS, INTR_MASK, INTR_CONTROL, MII_CONTROL,
                     EEPROM_INTERFACE})
    zuvo::store_le32(regs + r, 0);
  regs[EEPROM_CONTROL] = m.eeprom ? 0x02 : 0x00;
  // Both engines go back to the first descriptor, and an MII or EEPROM command still pending is
  // dropped.
  tx_cur_ = rx_cur_ = 0;
  mii_busy_ = eeprom_busy_ = 0;
}

uint16_t fake_sis190::eeprom_word(unsigned int address) const {
  if (!m.eeprom) return 0xffff;
  switch (address) {
    case 0: return 0x0190;  // signature: programmed
    case 2: return m.eeprom_rgmii ? 0x0080 : 0x0000;
    // Each word carries two address bytes, low byte first: word 4 holds bytes 2 and 3.
    case 3: case 4: case 5: return zuvo::load_le16(mac + 2 * (address - 3));
  }
  return 0;
}

// --- PHYs ---

fake_sis190_phy* fake_sis190::phy_at(unsigned int address) {
  for (auto& p : phys)
    if (p.address == address) return &p;
  return nullptr;
}

void fake_sis190::set_cable(unsigned int index, bool up) {
  fake_sis190_phy& p = phys[index];
  p.cable = up;
  p.regs[1] = up ? 0x796d : 0x7949;  // link and negotiation complete
  p.regs[5] = up ? p.partner : 0;
  p.regs[6] = up ? p.expansion : 0;
  p.regs[10] = up ? p.gig_partner : 0;
  // The interrupt is raised for plugging and unplugging alike.
  zuvo::store_le32(regs + INTR_STATUS, r32(INTR_STATUS) | INTR_LINK);
}

uint16_t fake_sis190::phy_read(fake_sis190_phy& p, unsigned int reg) {
  uint16_t v = p.regs[reg];
  // The value was taken before the bit is cleared, so the first read after a reset still shows bit
  // 15 and the next one does not.
  if (reg == 0 && !phy_reset_stuck) p.regs[0] &= ~0x8000;  // the reset ends
  return v;
}

void fake_sis190::phy_write(fake_sis190_phy& p, unsigned int reg, uint16_t v) {
  switch (reg) {
    case 1: case 2: case 3: case 5: case 6: case 10: return;  // read-only
  }
  p.regs[reg] = v;
  if (reg == 0) p.regs[0] &= ~0x0200;  // restart is a command
}

// Frames move only when a PHY has a cable and is not isolated, and the driver has set some bit in
// 24-27 of the station control register. Both transmit() and deliver() depend on this.
bool fake_sis190::wire_ready() const {
  for (const auto& p : phys)
    if (p.cable && !p.isolated()) return (r32(STATION_CONTROL) & 0x0f000000) != 0;
  return false;
}

// --- Registers ---

uint64_t fake_sis190::read(uint64_t offset, unsigned int size) {
  if (offset + size > sizeof(regs)) {
    ADD_FAILURE() << "read past the window at 0x" << std::hex << offset;
    return ~0ull;
  }
  uint32_t off = static_cast<uint32_t>(offset);
  if (off == MII_CONTROL && size == 4) {
    uint32_t v = r32(MII_CONTROL);
    // The access is carried out by the poll that ends the busy time, not by the write that started
    // it. Bit 4 is busy, bit 5 selects a write, bits 6-10 give the PHY, bits 11-15 the register
    // and bits 16-31 the data.
    if (mii_busy_ > 0 && !mii_stuck && --mii_busy_ == 0) {
      unsigned int phy = (v >> 6) & 0x1f, reg = (v >> 11) & 0x1f;
      fake_sis190_phy* p = phy_at(phy);
      if (v & 0x20) {
        if (p) phy_write(*p, reg, static_cast<uint16_t>(v >> 16));
        v &= ~0x10u;
      } else {
        // Clears busy and puts the result in the upper half. Command 0x850 reads register 1 of PHY
        // 1 and becomes 0x796d0840 when its link is up. An address without a PHY reads as 0xffff.
        v = (v & 0xffef) | uint32_t(p ? phy_read(*p, reg) : 0xffff) << 16;
      }
      zuvo::store_le32(regs + MII_CONTROL, v);
    }
    return v;
  }
  if (off == EEPROM_INTERFACE && size == 4) {
    uint32_t v = r32(EEPROM_INTERFACE);
    if (eeprom_busy_ > 0 && !eeprom_stuck && --eeprom_busy_ == 0) {
      // Bit 7 is busy here and bits 10-15 hold the word address; the result replaces the upper
      // half.
      v = (v & 0xff7f) | uint32_t(eeprom_word((v >> 10) & 0x3f)) << 16;
      zuvo::store_le32(regs + EEPROM_INTERFACE, v);
    }
    return v;
  }
  if (off == INTR_MASK && size == 4) {
    mask_reads++;
    if (mask_stuck) return 0xffffffff;
  }
  uint64_t v = 0;
  for (unsigned int i = 0; i < size; i++) v |= uint64_t(regs[off + i]) << (8 * i);
  return v;
}

void fake_sis190::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (offset + size > sizeof(regs)) {
    ADD_FAILURE() << "write past the window at 0x" << std::hex << offset;
    return;
  }
  uint32_t off = static_cast<uint32_t>(offset);
  uint32_t v = static_cast<uint32_t>(value);
  if (off == INTR_STATUS) {
    EXPECT_EQ(size, 4u);
    // Writing a one clears that status bit: 0x44 written with 0x04 leaves 0x40.
    zuvo::store_le32(regs + INTR_STATUS, r32(INTR_STATUS) & ~v);
    return;
  }
  if (off == EEPROM_CONTROL) return;  // read-only
  // Sampled before the bytes are stored, because the cases below need to tell an engine being
  // started from one already running.
  bool tx_was = r32(TX_CONTROL) & 1, rx_was = r32(RX_CONTROL) & 1;
  for (unsigned int i = 0; i < size; i++) regs[off + i] = static_cast<uint8_t>(value >> (8 * i));
  switch (off) {
    case INTR_CONTROL:
      // The reset also zeroes this register, so the command bit clears itself.
      if (v & 0x8000) soft_reset();
      break;
    case MII_CONTROL:
      if (v & 0x10) mii_busy_ = BUSY_READS;
      break;
    case EEPROM_INTERFACE:
      if (v & 0x80) eeprom_busy_ = BUSY_READS;
      break;
    case TX_CONTROL:
      if ((v & 1) && !tx_was) tx_cur_ = 0;  // starts at the ring address
      // Bit 0 enables the engine and bit 4 tells it to look at the ring. The index must already be
      // back at 0 when both arrive in one write.
      if ((v & 0x11) == 0x11) transmit();
      break;
    case RX_CONTROL:
      if ((v & 1) && !rx_was) rx_cur_ = 0;
      break;
  }
}

uint64_t fake_sis190::cmos_ports::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 1u);
  if (offset != 1) return 0xff;
  // The data port reads 0xff unless there is a bridge and bit 1 of its register 0x48 has been
  // cleared.
  bool open = owner->bridge_fn && !(owner->bridge_fn->config[0x48] & 0x02);
  return open ? owner->cmos[index & 0x7f] : 0xff;
}

void fake_sis190::cmos_ports::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 1u);
  if (offset == 0) index = static_cast<uint8_t>(value);
}

// --- Rings ---

uint8_t* fake_sis190::desc(uint32_t base_reg, unsigned int index) {
  // Running past eight descriptors means the driver never marked the end of its ring. The test
  // then fails here rather than reading beyond the ring.
  if (index >= 8) {
    ADD_FAILURE() << "no end-of-ring bit in the eight descriptors at 0x" << std::hex << r32(base_reg);
    return nullptr;
  }
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r32(base_reg))) + 16 * index;
}

void fake_sis190::transmit() {
  if (tx_hold || !(r32(TX_CONTROL) & 1) || !wire_ready()) return;
  // The bound ends the walk even if descriptors keep coming back to the engine, as they would if
  // tx_status had the ownership bit set.
  for (int guard = 0; guard < 16; guard++) {
    uint8_t* d = desc(TX_RING, tx_cur_);
    if (!d || !(zuvo::load_le32(d + 4) & OWN)) return;
    uint32_t len = zuvo::load_le32(d) & 0xffff;
    EXPECT_EQ(len, zuvo::load_le32(d + 12) & 0xffff) << "buffer size and frame length differ";
    EXPECT_GE(len, 60u) << "a runt handed to the MAC";
    uint8_t* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(zuvo::load_le32(d + 8)));
    sent.emplace_back(p, p + len);
    // Overwriting this word gives the descriptor back to the host, so the frame is copied out
    // first.
    zuvo::store_le32(d + 4, tx_status);
    zuvo::store_le32(regs + INTR_STATUS, r32(INTR_STATUS) | INTR_TX);
    tx_cur_ = (zuvo::load_le32(d + 12) & RING_END) ? 0 : tx_cur_ + 1;
  }
}

void fake_sis190::send_held() {
  tx_hold = false;
  // The driver's request is still in the register, so held frames go out without another write.
  if ((r32(TX_CONTROL) & 0x11) == 0x11) transmit();
}

bool fake_sis190::deliver(const bytes& frame, int size, unsigned int count) {
  if (!(r32(RX_CONTROL) & 1) || !wire_ready()) return false;
  // Only unicast frames are matched against the station address; group frames always pass. A frame
  // for another station returns true, as it was dropped and not refused.
  if (frame.size() >= 6 && !(frame[0] & 1) && std::memcmp(frame.data(), regs + STATION_ADDR, 6) != 0)
    return true;  // not for this station
  uint8_t* d = desc(RX_RING, rx_cur_);
  if (!d || !(zuvo::load_le32(d + 4) & OWN)) return false;
  bytes f = frame;
  // Four bytes take the place of the frame check sequence and count in the reported length, so a
  // 60-byte frame is reported as 64 and needs that much room.
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  size_t room = zuvo::load_le32(d + 12) & 0xffff;
  EXPECT_LE(f.size(), room) << "a frame longer than the buffer";
  std::memcpy(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(zuvo::load_le32(d + 8))), f.data(),
              std::min(room, f.size()));
  uint32_t reported = size >= 0 ? static_cast<uint32_t>(size) : static_cast<uint32_t>(f.size());
  zuvo::store_le32(d, (count & 0xff) << 16 | (reported & 0xffff));
  // Clearing the word returns ownership, and so comes after the data and the length.
  zuvo::store_le32(d + 4, 0);
  zuvo::store_le32(regs + INTR_STATUS, r32(INTR_STATUS) | INTR_RX);
  rx_cur_ = (zuvo::load_le32(d + 12) & RING_END) ? 0 : rx_cur_ + 1;
  return true;
}

}  // namespace zuvo_test
