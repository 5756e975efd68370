// A register-level Sundance/IC Plus controller.
#include "tests/host/fake_sundance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Models the controller at its I/O ports: ports_ handles the ASIC control register by access width
// and passes other accesses to the regs table, whose hooks act on writes. Transmit and receive
// share one descriptor layout: next address at byte 0, status at 4, buffer address at 8, length
// and last-fragment flag at 12. A write to TX_STATUS walks the transmit list into sent, while a
// test calls deliver() to fill the descriptor at rx_current_. Both mark the descriptor done and
// set a bit in INTR_STATUS, and both need their side turned on through MAC1 first.
constexpr uint32_t TX_LIST = 0x04, RX_LIST = 0x10, RX_POLL = 0x16, DOWN_COUNTER = 0x18,
                   DEBUG_CTRL = 0x1c, ASIC = 0x30, ASIC_HI = 0x32, EE_DATA = 0x34, EE_CTRL = 0x36,
                   TX_STATUS = 0x46, INTR_ENABLE = 0x4c, INTR_STATUS = 0x4e, MAC0 = 0x50,
                   MAC1 = 0x52, STATION = 0x54, MAX_FRAME = 0x5a, RX_MODE = 0x5c, MII = 0x5e,
                   MULTICAST = 0x60;
constexpr uint32_t RX_DONE = 0x8000, TX_DONE = 0x10000, LAST_FRAG = 0x80000000u;
constexpr uint16_t INTR_RX = 0x0400, INTR_TX = 0x0004;
// Bounds one walk of the transmit list, so a bad chain of next words cannot keep transmit()
// running.
constexpr unsigned int MAX_WALK = 16;
}  // namespace

fake_sundance::fake_sundance(fake_pci_bus& pci, fake_bus& h, uint16_t vendor, uint16_t device,
                             uint8_t revision)
    : hw(h) {
  fn = &pci.add(0, 0, 12, 0, vendor, device, 0x020000);
  fn->set32(0x10, IO_BASE | 1);
  fn->bar_size[0] = 0x80;
  fn->set8(0x08, revision);
  fn->set8(0x3c, 11);
  dma.offset = fn->map_offset;
  // The address sits in EEPROM words 0x10 to 0x12, low byte first: bytes 00 0d become 0x0d00.
  for (int i = 0; i < 3; i++) eeprom[0x10 + i] = zuvo::load_le16(mac + 2 * i);
  // One PHY at address 1 that wants its preamble: link up, 100 Mb/s full
  // duplex advertised and offered by the partner.
  phy()[1] = 0x782d;
  phy()[4] = 0x01e1;
  phy()[5] = 0x45e1;

  regs.define(TX_LIST, 0);
  // Writing the list pointer both places the receiver and ends a stall, so a driver without a poll
  // period restarts reception this way.
  regs.define(RX_LIST, 0).on_write = [this](uint64_t v) {
    rx_current_ = static_cast<uint32_t>(v);
    rx_stalled_ = false;
  };
  regs.define(RX_POLL, 0, 0xff, 1);
  regs.define(DOWN_COUNTER, 0xffff, 0xffff, 2);
  regs.define(DEBUG_CTRL, 0, 0xff, 1);
  regs.define(EE_DATA, 0, 0, 2);
  // Bit 9 is the read command and the low six bits the word: 0x0210 fetches word 0x10. The data is
  // ready at once; the busy count makes the driver wait for it.
  regs.define(EE_CTRL, 0, 0xffff, 2).on_write = [this](uint64_t v) {
    if (v & 0x0200) {
      regs.value(EE_DATA) = eeprom[v & 0x3f];
      eeprom_busy_ = eeprom_busy_reads;
    }
  };
  // With a count of 2, two reads show bit 15 set and the third shows it clear. A negative count is
  // never decremented, so the reader stays busy.
  regs.at(EE_CTRL).on_read = [this](uint64_t v) {
    if (eeprom_busy_ < 0) return v | 0x8000;
    if (eeprom_busy_ > 0) {
      eeprom_busy_--;
      return v | 0x8000;
    }
    return v & 0x7fff;
  };
  regs.define(TX_STATUS, 0, 0, 2).on_write = [this](uint64_t) { transmit(); };
  regs.define(INTR_ENABLE, 0, 0xffff, 2);
  auto& isr = regs.define(INTR_STATUS, 0, 0, 2);
  isr.w1c = 0xffff;
  regs.define(MAC0, 0, 0xffff, 2);
  // Start and stop are commands kept as flags, and stop wins when both are given. Writing 0x0900
  // starts both sides, after which the register reads 0xc000.
  regs.define(MAC1, 0, 0, 2).on_write = [this](uint64_t v) {
    if (v & 0x0200) tx_on_ = false;
    else if (v & 0x0100) tx_on_ = true;
    if (v & 0x1000) rx_on_ = false;
    else if (v & 0x0800) rx_on_ = true;
  };
  regs.at(MAC1).on_read = [this](uint64_t) {
    return uint64_t{(tx_on_ ? 0x4000u : 0u) | (rx_on_ ? 0x8000u : 0u)};
  };
  for (uint32_t i = 0; i < 3; i++) regs.define(STATION + 2 * i, 0, 0xffff, 2);
  regs.define(MAX_FRAME, 1514, 0xffff, 2);
  regs.define(RX_MODE, 0, 0xff, 1);
  regs.define(MII, 0, 0xff, 1).on_write = [this](uint64_t v) {
    mii_ = static_cast<uint8_t>(v);
    phys.lines(mii_lines(mii_));
  };
  // Bit 1 comes from the PHY, not from what the driver last wrote there; the other bits read back
  // as written.
  regs.at(MII).on_read = [this](uint64_t) {
    return uint64_t{static_cast<uint8_t>((mii_ & ~2u) | (phys.sense(mii_lines(mii_)) & 2))};
  };
  for (uint32_t i = 0; i < 4; i++) regs.define(MULTICAST + 2 * i, 0, 0xffff, 2);
  regs.define(ASIC, 0);  // served whole by ports_
  hw.map_ports(IO_BASE, 0x80, &ports_);
}

fake_sundance::~fake_sundance() {
  hw.unmap(&ports_);
  fn->bus = 0xfe;
}

// MII control: clock (bit 0), data (bit 1), output enable (bit 2), the
// same order as the PHY model's lines.
uint8_t fake_sundance::mii_lines(uint8_t v) const { return v & 7; }

// Only a full 32-bit read sees the fibre strap and the reset-busy bit 26, and each such read uses
// up one busy count.
uint64_t fake_sundance::ports::read(uint64_t offset, unsigned int size) {
  fake_sundance& d = *owner;
  if (offset == ASIC && size == 4) {
    uint32_t v = static_cast<uint32_t>(d.regs.value(ASIC)) | (d.fibre ? 0x80u : 0u);
    if (d.reset_busy_ < 0) v |= 0x04000000;
    else if (d.reset_busy_ > 0) {
      d.reset_busy_--;
      v |= 0x04000000;
    }
    return v;
  }
  EXPECT_FALSE(offset == ASIC || offset == ASIC_HI) << "ASIC control read at width " << size;
  return d.regs.read(offset, size);
}

// The reset bits are 0 to 6 of the high half, or 16 to 22 of a full write. A write to either half
// is not stored; a forced interrupt is counted without touching INTR_STATUS.
void fake_sundance::ports::write(uint64_t offset, unsigned int size, uint64_t value) {
  fake_sundance& d = *owner;
  if (offset == ASIC_HI && size == 2) {
    if (value & 0x007f) d.reset();
    return;
  }
  if (offset == ASIC && size == 2) {
    if (value & 0x0200) d.forced_irqs++;
    return;
  }
  if (offset == ASIC && size == 4) {
    d.regs.value(ASIC) = value & 0xffff;
    if ((value >> 16) & 0x7f) d.reset();
    return;
  }
  EXPECT_FALSE(offset == ASIC_HI) << "ASIC control written at width " << size;
  d.regs.write(offset, size, value);
}

void fake_sundance::reset() {
  resets++;
  for (uint32_t r : {TX_LIST, RX_LIST, INTR_ENABLE, INTR_STATUS})
    regs.value(r) = 0;
  regs.value(MAC0) = mac_ctrl0_reset;
  regs.value(RX_POLL) = 0;
  tx_on_ = rx_on_ = rx_stalled_ = false;
  // The receive position is held apart from RX_LIST, so it needs its own clearing. After a reset
  // deliver() fails until the driver writes a list and starts the receiver again.
  rx_current_ = 0;
  reset_busy_ = reset_busy_reads;
}

void fake_sundance::transmit() {
  if (!tx_on_ || tx_hold) return;
  // Each walk starts at the list pointer, not where the last one ended. A descriptor already done
  // stops it, so a ring is not sent twice, and a next word of 0 ends the list.
  uint32_t at = static_cast<uint32_t>(regs.value(TX_LIST));
  for (unsigned int n = 0; n < MAX_WALK && at; n++) {
    uint8_t* d = dma.at<uint8_t>(at);
    uint32_t status = zuvo::load_le32(d + 4);
    if (status & TX_DONE) break;
    uint32_t length = zuvo::load_le32(d + 12);
    EXPECT_TRUE(length & LAST_FRAG) << "one fragment, the last";
    uint32_t len = length & 0x1fff;
    EXPECT_LE(len, 1536u) << "frame length";
    const uint8_t* p = dma.at<uint8_t>(zuvo::load_le32(d + 8));
    sent.emplace_back(p, p + len);
    zuvo::store_le32(d + 4, status | TX_DONE);
    regs.value(INTR_STATUS) |= INTR_TX;
    at = zuvo::load_le32(d);
  }
}

bool fake_sundance::deliver(const bytes& frame, uint32_t error_bits, int length_override) {
  if (!rx_on_ || rx_stalled_ || !rx_current_) return false;
  uint8_t* d = dma.at<uint8_t>(rx_current_);
  uint32_t status = zuvo::load_le32(d + 4);
  if (status & RX_DONE) {
    // Not given back: without a poll period the engine waits for a new list.
    if (!regs.value(RX_POLL)) rx_stalled_ = true;
    // With a poll period set there is no stall: a later deliver() looks at the same descriptor
    // again and succeeds once the host has cleared its done bit.
    return false;
  }
  uint32_t length = zuvo::load_le32(d + 12);
  EXPECT_TRUE(length & LAST_FRAG) << "one fragment per frame";
  size_t room = length & 0x1fff;
  bytes f = frame;
  // A 42-byte frame is stored, and by default reported, as 60 bytes.
  if (f.size() < 60) f.resize(60, 0);  // as the sending station pads it
  EXPECT_GE(room, f.size()) << "receive buffer size";
  std::memcpy(dma.at<uint8_t>(zuvo::load_le32(d + 8)), f.data(), std::min(room, f.size()));
  // The override changes the reported length, not the bytes copied, so a test can present a length
  // that disagrees with the buffer.
  uint32_t len = length_override >= 0 ? static_cast<uint32_t>(length_override)
                                      : static_cast<uint32_t>(f.size());
  zuvo::store_le32(d + 4, RX_DONE | (len & 0x1fff) | error_bits);
  regs.value(INTR_STATUS) |= INTR_RX;
  rx_current_ = zuvo::load_le32(d);
  return true;
}

}  // namespace zuvo_test
