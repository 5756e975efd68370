// A register-level MTD800-family controller.
#include "tests/host/fake_mtd800.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t PAR0 = 0x00, PAR1 = 0x04, TCRRCR = 0x18, BCR = 0x1c, TXPDR = 0x20, RXPDR = 0x24,
                   TXLBA = 0x2c, RXLBA = 0x30, ISR = 0x34, IMR = 0x38, MISC = 0x40;
constexpr uint32_t OWN = 0x80000000u;
constexpr uint32_t RX_ENABLE = 0x1, TX_ENABLE = 0x40000;  // in the settings register
constexpr uint32_t RX_BUSY = 0x8000, TX_BUSY = 0x80000000u;
// Bit 0, the software reset bit, is clear here, so this is what reads settle on once the handshake
// in power_on() ends.
constexpr uint32_t BCR_AFTER_RESET = 0x00000038;
// The counters are incremented before the comparison, so the first two reads still show the bit
// set and the third returns it clear.
constexpr int HANDSHAKE_READS = 3;  // reads before a reset bit clears
// Bounds one transmit() pass: 64 owned descriptors in a row fail the test instead of keeping the
// walk going.
constexpr unsigned int MAX_WALK = 64;
}  // namespace

fake_mtd800::fake_mtd800(fake_pci_bus& pci, fake_bus& h, uint16_t device) : hw(h) {
  fn = &pci.add(0, 0, 5, 0, 0x1516, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = 0x100;
  dma.offset = 0;
  // Must be set before the port is mapped, because port80::write() counts through this pointer.
  delay_port_.dev = this;
  power_on();
  hw.map_mmio(BAR_ADDR, 0x100, &regs);
  hw.map_ports(0x80, 1, &delay_port_);
}

fake_mtd800::~fake_mtd800() {
  hw.unmap(&regs);
  hw.unmap(&delay_port_);
  fn->bus = 0xfe;
}

uint64_t fake_mtd800::port80::read(uint64_t, unsigned int) {
  ADD_FAILURE() << "read of the delay port";
  return 0xff;
}
void fake_mtd800::port80::write(uint64_t, unsigned int size, uint64_t) {
  EXPECT_EQ(size, 1u);
  dev->bus_delays++;
}

bool fake_mtd800::rx_on() const {
  return const_cast<fake_register_file&>(regs).value(TCRRCR) & RX_ENABLE;
}
bool fake_mtd800::tx_on() const {
  return const_cast<fake_register_file&>(regs).value(TCRRCR) & TX_ENABLE;
}

// Registers and their hooks are defined once here; reset() later restores values only.
void fake_mtd800::power_on() {
  regs.define(PAR0, zuvo::load_le32(mac));
  regs.define(PAR1, zuvo::load_le16(mac + 4), 0xffff).on_write = [](uint64_t v) {
    EXPECT_EQ(v >> 16, 0u) << "the upper half of the second address register is written as 0";
  };
  // Busy bits are computed at read time and not stored. With both engines enabled, a stored
  // 0x40001 reads as 0x80048001; clearing an enable bit makes the next read report that engine
  // stopped, unless busy_stuck is set.
  regs.define(TCRRCR, 0, RX_ENABLE | TX_ENABLE | 0x7fff7ffe).on_read = [this](uint64_t v) {
    uint32_t busy = 0;
    if ((v & RX_ENABLE) || busy_stuck) busy |= RX_BUSY;
    if ((v & TX_ENABLE) || busy_stuck) busy |= TX_BUSY;
    return v | busy;
  };
  regs.define(BCR, BCR_AFTER_RESET);
  regs.at(BCR).on_write = [this](uint64_t v) {
    if (v & 1) reset();
  };
  regs.at(BCR).on_read = [this](uint64_t v) {
    if ((v & 1) && !reset_stuck && ++reset_reads_ >= HANDSHAKE_READS) {
      v = (v & ~1ull) | BCR_AFTER_RESET;
      regs.value(BCR) = v;
    }
    return v;
  };
  regs.define(MISC, 0);
  // Each write restarts the read count, so every new handshake waits its full number of reads.
  regs.at(MISC).on_write = [this](uint64_t) { misc_reads_ = 0; };
  regs.at(MISC).on_read = [this](uint64_t v) {
    if ((v & 0x100000) && !misc_stuck && ++misc_reads_ >= HANDSHAKE_READS) {
      v &= ~0x100000ull;
      regs.value(MISC) = v;
    }
    return v;
  };
  regs.define(TXPDR, 0).on_write = [this](uint64_t) { transmit(); };
  // A start write only lifts the suspension. A frame refused meanwhile is not kept, so the test
  // has to call deliver() again.
  regs.define(RXPDR, 0).on_write = [this](uint64_t) {
    rx_starts++;
    rx_suspended_ = false;
  };
  regs.define(TXLBA, 0).on_write = [this](uint64_t v) {
    EXPECT_EQ(v % 4, 0u);
    tx_current_ = static_cast<uint32_t>(v);
  };
  regs.define(RXLBA, 0).on_write = [this](uint64_t v) {
    EXPECT_EQ(v % 4, 0u);
    rx_current_ = static_cast<uint32_t>(v);
    rx_suspended_ = false;
  };
  regs.define(ISR, 0, 0).w1c = ~0ull;
  regs.define(IMR, 0);
}

// Everything to its reset value; the station address is loaded again.
void fake_mtd800::reset() {
  resets++;
  regs.reset();
  regs.value(PAR0) = zuvo::load_le32(mac);
  regs.value(PAR1) = zuvo::load_le16(mac + 4);
  // Set after regs.reset() so that the reset bit reads as pending and the BCR read hook can count
  // it down.
  regs.value(BCR) = 1;
  reset_reads_ = 0;
  // Zero stands for no ring: transmit() and deliver() both do nothing until the driver programs
  // the ring addresses again.
  tx_current_ = rx_current_ = 0;
  rx_suspended_ = false;
}

void fake_mtd800::transmit() {
  if (!tx_on() || tx_hold || !tx_current_) return;
  for (unsigned int n = 0; n < MAX_WALK; n++) {
    uint8_t* d = dma.at<uint8_t>(tx_current_);
    uint32_t status = zuvo::load_le32(d);
    // The walk stops at the first descriptor still owned by the driver and keeps tx_current_
    // there, so the next start write resumes at that point.
    if (!(status & OWN)) return;
    uint32_t control = zuvo::load_le32(d + 4);
    last_tx_control = control;
    EXPECT_EQ(control & 0xfe000000u, 0xbe000000u) << "interrupt, first and last segment, CRC, pad";
    // Both lengths are 11 bits wide. A 60-byte frame has control 0xbe01e03c, which yields 60 for
    // the packet and 60 for the buffer.
    uint32_t packet = (control >> 11) & 0x7ff, buffer = control & 0x7ff;
    EXPECT_EQ(packet, buffer) << "one buffer per frame";
    const uint8_t* p = dma.at<uint8_t>(zuvo::load_le32(d + 8));
    sent.emplace_back(p, p + buffer);
    // The stored status lacks OWN, which hands the descriptor back. Only bits 12 and 13 of
    // tx_error get through, and the frame is recorded in sent even when they are set.
    zuvo::store_le32(d, tx_error & 0x3000);
    regs.value(ISR) |= 0x08;
    tx_current_ = zuvo::load_le32(d + 12);
  }
  ADD_FAILURE() << "transmit ring without a descriptor the controller does not own";
}

void fake_mtd800::send_held() {
  tx_hold = false;
  transmit();
}

bool fake_mtd800::deliver(const bytes& frame, bool error, int length_override) {
  if (!rx_on() || rx_suspended_ || !rx_current_) return false;
  uint8_t* d = dma.at<uint8_t>(rx_current_);
  if (!(zuvo::load_le32(d) & OWN)) {
    rx_suspended_ = true;  // until the next receive-start write
    return false;
  }
  size_t room = zuvo::load_le32(d + 4) & 0x7ff;
  bytes f = frame;
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});  // frame check sequence
  std::memcpy(dma.at<uint8_t>(zuvo::load_le32(d + 8)), f.data(), std::min(room, f.size()));
  // The default length counts the four check bytes and is capped by the buffer: a 60-byte frame in
  // a large enough buffer reports 64, giving status 0x00400300.
  uint32_t len = length_override >= 0 ? static_cast<uint32_t>(length_override)
                                      : static_cast<uint32_t>(std::min(room, f.size()));
  zuvo::store_le32(d, (len & 0xfff) << 16 | (error ? 0x80 : 0) | 0x300);
  regs.value(ISR) |= 0x04;
  rx_current_ = zuvo::load_le32(d + 12);
  return true;
}

}  // namespace zuvo_test
