// A register-level VIA VT6122 controller.
#include "tests/host/fake_vt6122.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Plays the controller's side of the register window: the driver's reads and writes arrive at
// read() and write(), and one-byte writes go on to write8(). Slow operations are modelled by
// counters that drop only when the driver polls the matching register, so the read that ends an
// operation also returns its finished state. A wake bit in TXQCSR runs transmit(), which walks the
// driver's ring into `sent`, while a test pushes frames the other way with deliver(). Both engines
// need CR0 started, their queue enabled and a nonzero ring address, and soft_reset() wipes all of
// that, so rings must be programmed again after it.
constexpr unsigned int CR0_SET = 0x08, CR1_SET = 0x09, INT_ENABLE = 0x0b, CR0_CLEAR = 0x0c,
                       INT_DISABLE = 0x0f, ISR = 0x24, TXQCSR = 0x30, RXQCSR = 0x32,
                       RXDESC = 0x38, TXDESC = 0x40, RXSIZE = 0x50, TXSIZE = 0x52, RXCREDIT = 0x5e,
                       MIISR = 0x6d, PHYSR = 0x6e, MIICR = 0x70, MIIAD = 0x71, MIIDATA = 0x72,
                       STICKY = 0x78, CHIPGCR = 0x83, EECSR = 0x93;
constexpr uint8_t CR0_START = 0x01, CR0_STOP = 0x02, CR0_RXON = 0x04, CR0_TXON = 0x08;
constexpr uint8_t MIICR_AUTO = 0x80, MIICR_RCMD = 0x40, MIICR_WCMD = 0x20, MIISR_IDLE = 0x80;
constexpr uint16_t ISR_PRX = 0x0001, ISR_PTX = 0x0002, ISR_LINK = 0x8000;
constexpr uint32_t OWN = 0x80000000u, RX_OK = 0x8000, TX_ERR = 0x8000;
// Loaded into a counter that is decremented before it is tested: with 2, the first poll still sees
// the old state and the second sees the new one.
constexpr int BUSY_READS = 2;
constexpr uint16_t BMCR_RESET = 0x8000;
}  // namespace

fake_vt6122::fake_vt6122(fake_pci_bus& pci, fake_bus& h) : hw(h) {
  fn = &pci.add(0, 0, 8, 0, 0x1106, 0x3119, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = 0x100;
  dma.offset = 0;  // the driver hands over processor addresses
  hw.map_mmio(MMIO_BASE, 0x100, this);
  phy[0] = 0x1000;
  phy[1] = 0x796d;
  phy[9] = 0x0000;
  // Power on: address loaded, power-state bits that hold off a reset set.
  std::memcpy(regs, eeprom_mac, 6);
  // These two registers survive soft_reset(), so the driver itself must clear the bits before
  // asking for a reset; write8() checks that.
  regs[CHIPGCR] = 0x03;
  regs[STICKY] = 0x01;
  soft_reset();
  // The power-on call counted itself; zeroing here leaves `resets` counting only those the driver
  // causes.
  resets = 0;
}

fake_vt6122::~fake_vt6122() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

// A stop bit outweighs a start bit: CR0 of 0x0d runs, 0x0f does not.
bool fake_vt6122::running() const {
  return (cr0_ & (CR0_START | CR0_STOP)) == CR0_START;
}
uint32_t fake_vt6122::reg32(unsigned int off) const { return zuvo::load_le32(regs + off); }
uint16_t fake_vt6122::reg16(unsigned int off) const { return zuvo::load_le16(regs + off); }

// Leaves the station address, PHY registers and power bits alone. The four-byte clears each cover
// a pair: TXQCSR with RXQCSR, and RXSIZE with TXSIZE.
void fake_vt6122::soft_reset() {
  resets++;
  cr0_ = CR0_STOP;
  regs[CR1_SET] = 0;
  std::memset(regs + ISR, 0, 2);
  regs[0x28] = regs[0x29] = 0;
  std::memset(regs + TXQCSR, 0, 4);
  std::memset(regs + RXDESC, 0, 4);
  std::memset(regs + TXDESC, 0, 4);
  std::memset(regs + RXSIZE, 0, 4);
  credit = 0;
  tx_index_ = rx_index_ = 0;
  autopoll_ = true;
  regs[MIICR] = MIICR_AUTO;
}

uint64_t fake_vt6122::read(uint64_t offset, unsigned int size) {
  if (offset + size > sizeof(regs)) return ~0ull;
  switch (offset) {
    case CR0_SET: case CR0_CLEAR:
      return cr0_;
    case CR1_SET:
      // soft_reset() zeroes CR1_SET, so the poll that completes the reset already returns the bit
      // clear. With reset_stuck the counter is not touched and the bit stays set.
      if ((regs[CR1_SET] & 0x80) && !reset_stuck && --reset_reads_ <= 0) soft_reset();
      break;
    case EECSR:
      if ((regs[EECSR] & 0x20) && !reload_stuck && --reload_reads_ <= 0) {
        reloads++;
        std::memcpy(regs, eeprom_mac, 6);
        regs[EECSR] &= ~0x20;
      }
      break;
    case MIICR:
      // The command takes effect only when MIICR is polled to completion; until then MIIDATA holds
      // no answer and a written value has not reached the PHY.
      if ((regs[MIICR] & (MIICR_RCMD | MIICR_WCMD)) && !mdio_stuck && --mii_reads_ <= 0) {
        unsigned int reg = regs[MIIAD] & 0x1f;
        if (regs[MIICR] & MIICR_RCMD) {
          uint16_t v = phy[reg];
          // The value is copied first, so one MII read still shows the reset bit and the next
          // shows it gone: 0x8000, then 0x0000.
          if (reg == 0) phy[0] &= ~BMCR_RESET;  // the PHY reset ends
          zuvo::store_le16(regs + MIIDATA, v);
        } else {
          phy[reg] = zuvo::load_le16(regs + MIIDATA);
        }
        regs[MIICR] &= ~(MIICR_RCMD | MIICR_WCMD);
      }
      break;
    case MIISR: {
      // Idle once the poller has stopped; busy again once restarted.
      bool want_idle = !autopoll_;
      // Counts only while the reported state differs from the wanted one, so a settled idle bit
      // can be read any number of times.
      if (((regs[MIISR] & MIISR_IDLE) != 0) != want_idle && --poll_reads_ <= 0)
        regs[MIISR] = want_idle ? MIISR_IDLE : 0;
      break;
    }
    case PHYSR:
      regs[PHYSR] = link_up ? 0x40 : 0;
      break;
  }
  uint64_t v = 0;
  for (unsigned int i = 0; i < size; i++) v |= static_cast<uint64_t>(regs[offset + i]) << (8 * i);
  return v;
}

void fake_vt6122::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (offset + size > sizeof(regs)) return;
  if (size == 1) return write8(static_cast<unsigned int>(offset), static_cast<uint8_t>(value));
  switch (offset) {
    case ISR: {
      // Writing ones acknowledges: 0x0003 pending and 0x0001 written leaves 0x0002.
      uint16_t v = static_cast<uint16_t>(reg16(ISR) & ~value);
      zuvo::store_le16(regs + ISR, v);
      return;
    }
    case TXQCSR:
      // Ones are added and zeros change nothing, so waking a queue does not drop its enable bit.
      regs[TXQCSR] |= static_cast<uint8_t>(value);
      if (value & 0x04) transmit();
      return;
    case RXQCSR:
      regs[RXQCSR] |= static_cast<uint8_t>(value);
      return;
    case RXCREDIT:
      EXPECT_EQ(value % 4, 0u) << "receive descriptors are given in groups of four";
      EXPECT_NE(value, 0u);
      credit += static_cast<unsigned int>(value);
      credit_total += static_cast<int>(value);
      // The size registers hold the count less one: a ring of 64 is written as 63, and outstanding
      // credit may reach 64.
      EXPECT_LE(credit, reg16(RXSIZE) + 1u) << "credit for more descriptors than the ring has";
      return;
    case MIIDATA:
      EXPECT_TRUE(regs[MIISR] & MIISR_IDLE) << "MII data written while the poller runs";
      break;
    // A new ring address restarts the walk at descriptor 0; the address itself is stored by the
    // loop below.
    case RXDESC: rx_index_ = 0; break;
    case TXDESC: tx_index_ = 0; break;
  }
  for (unsigned int i = 0; i < size; i++) regs[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void fake_vt6122::write8(unsigned int off, uint8_t v) {
  switch (off) {
    case CR0_SET:
      cr0_ |= v;
      if (v & CR0_STOP) cr0_ &= ~CR0_START;
      if (v & CR0_START) {
        cr0_ &= ~CR0_STOP;
        // Tested after the new bits are merged, so both engines may be switched on in the same
        // write as the start or in an earlier one.
        EXPECT_EQ(cr0_ & (CR0_RXON | CR0_TXON), CR0_RXON | CR0_TXON);
      }
      return;
    case CR0_CLEAR:
      cr0_ &= ~v;
      return;
    case CR1_SET:
      if (v & 0x80) {
        EXPECT_EQ(regs[CHIPGCR] & 0x03, 0) << "reset with the power-state bits set";
        EXPECT_EQ(regs[STICKY] & 0x01, 0) << "reset with the sticky power bit set";
        reset_reads_ = BUSY_READS;
      }
      regs[CR1_SET] |= v;
      return;
    case INT_ENABLE: regs[INT_ENABLE] |= v; regs[INT_DISABLE] = 0; return;
    case INT_DISABLE: regs[INT_ENABLE] &= ~v; return;
    case TXQCSR:
      regs[TXQCSR] |= v;
      if (v & 0x04) transmit();
      return;
    case MIICR:
      if (v & (MIICR_RCMD | MIICR_WCMD)) {
        EXPECT_TRUE(regs[MIISR] & MIISR_IDLE) << "MII command while the poller runs";
        mii_reads_ = BUSY_READS;
      }
      // Only a change of the automatic bit starts a new wait. A command written with that bit
      // still clear finds the poller idle and leaves it so.
      if (((v & MIICR_AUTO) != 0) != autopoll_) {
        autopoll_ = v & MIICR_AUTO;
        poll_reads_ = BUSY_READS;
      }
      regs[MIICR] = v;
      return;
    case MIISR: case PHYSR:
      return;
    default:
      regs[off] = v;
  }
}

void fake_vt6122::transmit() {
  // The wake bit is consumed before any check, so a wake that finds the queue held or disabled is
  // lost; the descriptors stay owned in memory for a later pass.
  regs[TXQCSR] &= ~0x04;
  if (!running() || tx_hold || !(regs[TXQCSR] & 0x01) || !reg32(TXDESC)) return;
  unsigned int count = reg16(TXSIZE) + 1u;
  // Stops at the first descriptor the host owns, or after one lap at most.
  for (unsigned int n = 0; n < count; n++) {
    uint8_t* d = at(reg32(TXDESC) + 64 * tx_index_);
    uint32_t status = zuvo::load_le32(d);
    if (!(status & OWN)) break;
    EXPECT_EQ(zuvo::load_le32(d + 4), 0x23800000u);
    // Thirteen bits from bit 16: a status of 0x803c0000 is an owned frame of 60 bytes.
    size_t len = (status >> 16) & 0x1fff;
    EXPECT_EQ((zuvo::load_le32(d + 12) >> 16) & 0x1fff, len) << "buffer and frame lengths";
    uint8_t* p = at(zuvo::load_le32(d + 8));
    sent.emplace_back(p, p + len);
    // Ownership returns only after the frame was copied, as the driver may reuse the buffer from
    // then on. An old error bit is cleared too.
    zuvo::store_le32(d, (status & ~OWN & ~TX_ERR) | (tx_error ? TX_ERR : 0));
    zuvo::store_le16(regs + ISR, static_cast<uint16_t>(reg16(ISR) | ISR_PTX));
    tx_index_ = (tx_index_ + 1) % count;
  }
}

// No list of held frames is kept: the pass picks up whatever the ring still marks as owned, from
// tx_index_ on.
void fake_vt6122::send_held() {
  tx_hold = false;
  regs[TXQCSR] |= 0x04;
  transmit();
}

// Only latches the change; PHYSR takes the new state from link_up when it is read.
void fake_vt6122::set_link(bool up) {
  link_up = up;
  zuvo::store_le16(regs + ISR, static_cast<uint16_t>(reg16(ISR) | ISR_LINK));
}

bool fake_vt6122::deliver(const bytes& frame, uint32_t errors, int length) {
  if (!running() || !(regs[RXQCSR] & 0x01) || !reg32(RXDESC) || credit == 0) return false;
  unsigned int count = reg16(RXSIZE) + 1u;
  uint8_t* d = at(reg32(RXDESC) + 16 * rx_index_);
  // Credit alone is not enough: the descriptor must also be owned. Refusals up to here change
  // neither credit nor position, so the test can try again.
  if (!(zuvo::load_le32(d) & OWN)) return false;
  EXPECT_EQ(zuvo::load_le32(d + 4), 0u);
  size_t room = (zuvo::load_le32(d + 12) >> 16) & 0x1fff;
  bytes f = frame;
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_LE(f.size(), room) << "a frame longer than the buffer";
  std::memcpy(at(zuvo::load_le32(d + 8)), f.data(), std::min(room, f.size()));
  // The length includes the four added bytes, so a 60-byte frame reports 64 unless overridden.
  uint32_t reported = length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(f.size());
  // Rewriting the whole word also clears OWN. A good 64-byte frame gives 0x00408000; with errors
  // set, RX_OK is left out.
  zuvo::store_le32(d, (reported & 0x1fff) << 16 | (errors & 0x3e) | (errors ? 0 : RX_OK));
  zuvo::store_le16(regs + ISR, static_cast<uint16_t>(reg16(ISR) | ISR_PRX));
  credit--;
  rx_index_ = (rx_index_ + 1) % count;
  return true;
}

}  // namespace zuvo_test
