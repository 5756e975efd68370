// A register-level SiS 900/7016 controller.
#include "tests/host/fake_sis900.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Models the chip through callbacks on a register file: a CR write runs command(), and MEAR
// accesses drive the serial lines of the EEPROM and the PHYs. Two engines move frames between host
// memory and the test. An enable makes transmit() walk the links from TXDP and append to sent,
// while deliver() fills the descriptor at rx_current_, which an RXDP write sets and an accepted
// frame advances. Both report in ISR. RXDP must be loaded and the receiver enabled before
// deliver() takes a frame.
constexpr uint32_t CR = 0x00, CFG = 0x04, MEAR = 0x08, ISR = 0x10, IMR = 0x14, IER = 0x18,
                   TXDP = 0x20, TXCFG = 0x24, RXDP = 0x30, RXCFG = 0x34, RFCR = 0x48, RFDR = 0x4c;
constexpr uint32_t OWN = 0x80000000u, TX_OK = 0x08000000u, RX_OK = 0x08000000u;
constexpr uint32_t ISR_TXRESET = 0x01000000, ISR_RXRESET = 0x02000000, ISR_RXOK = 0x1,
                   ISR_TXOK = 0x40;
// One transmit enable sends at most 16 frames, even if more owned descriptors follow.
constexpr unsigned int MAX_WALK = 16;
}  // namespace

fake_sis900::fake_sis900(fake_pci_bus& pci, fake_bus& h, uint16_t device, uint8_t revision)
    : hw(h) {
  fn = &pci.add(0, 0, 11, 0, 0x1039, device, 0x020000);
  fn->set32(0x10, IO_BASE | 1);
  fn->bar_size[0] = 0x100;
  fn->set8(0x08, revision);
  dma.offset = fn->map_offset;
  eeprom.mem[0] = 0x0900;  // a programmed part's signature
  // Words 8 to 10 carry the station address with the earlier byte in the low half: 00:07 becomes
  // 0x0700.
  for (int i = 0; i < 3; i++) eeprom.mem[8 + i] = zuvo::load_le16(mac + 2 * i);
  // The internal PHY at address 1: link up, 100 Mb/s full duplex.
  phy()[1] = 0x782d;
  phy()[2] = 0x001d;
  phy()[3] = 0x8001;
  phy()[0x12] = 0x01c0;

  regs.define(CR, 0).on_write = [this](uint64_t v) { command(static_cast<uint32_t>(v)); };
  // Reads are built from live state, so the reset and reload bits do not read back.
  regs.at(CR).on_read = [this](uint64_t) {
    return uint64_t{(tx_on_ ? 0x001u : 0u) | (rx_on_ ? 0x004u : 0u) | rev84_};
  };
  regs.define(CFG, 0).on_read = [this](uint64_t v) { return edb_master ? (v | 0x2000) : v; };
  regs.define(MEAR, 0).on_write = [this](uint64_t v) { mear(static_cast<uint32_t>(v)); };
  regs.at(MEAR).on_read = [this](uint64_t) { return uint64_t{mear_read()}; };
  auto& isr = regs.define(ISR, 0, 0);
  isr.rc = ~0ull;
  regs.define(IMR, 0);
  regs.define(IER, 0);
  regs.define(TXDP, 0);
  regs.define(TXCFG, 0);
  regs.define(RXDP, 0).on_write = [this](uint64_t v) { rx_current_ = static_cast<uint32_t>(v); };
  regs.define(RXCFG, 0);
  regs.define(RFCR, 0);
  regs.define(RFDR, 0).on_write = [this](uint64_t v) {
    // RFCR bits 16-20 pick the filter word, so RFCR has to be written before RFDR: 0x00040000
    // selects word 4.
    filter[(regs.value(RFCR) >> 16) & 31] = static_cast<uint16_t>(v);
  };
  regs.at(RFDR).on_read = [this](uint64_t) {
    return uint64_t{filter[(regs.value(RFCR) >> 16) & 31]};
  };
  hw.map_ports(IO_BASE, 0x100, &regs);
}

fake_sis900::~fake_sis900() {
  hw.unmap(&regs);
  fn->bus = 0xfe;
}

void fake_sis900::command(uint32_t v) {
  if (v & 0x100) {  // whole chip
    resets++;
    // ISR and the filter memory are not in this list and keep their contents across a chip reset.
    // Because this runs before the enable bits are looked at, one write with 0x100 and 0x004 ends
    // with the receiver on.
    for (uint32_t r : {CFG, IMR, IER, TXDP, TXCFG, RXDP, RXCFG, RFCR}) regs.value(r) = 0;
    tx_on_ = rx_on_ = rx_idle_ = false;
    rx_current_ = 0;
    rev84_ = 0;
  }
  if (!reset_hangs) {
    if (v & 0x110) regs.value(ISR) |= ISR_TXRESET;
    if (v & 0x120) regs.value(ISR) |= ISR_RXRESET;
  }
  if (v & 0x400) {  // the address comes back from the EEPROM into the filter
    reloads++;
    for (int i = 0; i < 3; i++) filter[i] = eeprom.mem[8 + i];
  }
  rev84_ = v & 0x200;
  // A disable wins over an enable written with it.
  if (v & 0x008) rx_on_ = false;
  else if (v & 0x004) rx_on_ = true, rx_idle_ = false;
  if (v & 0x002) tx_on_ = false;
  else if (v & 0x001) {
    tx_on_ = true;
    transmit();
  }
}

void fake_sis900::transmit() {
  if (tx_hold) return;
  // The walk restarts at TXDP on each enable and does not move the register. If TXDP still names a
  // sent descriptor, its clear OWN bit ends the walk at once.
  uint32_t at = static_cast<uint32_t>(regs.value(TXDP));
  for (unsigned int n = 0; n < MAX_WALK && at; n++) {
    uint8_t* d = dma.at<uint8_t>(at);
    uint32_t status = zuvo::load_le32(d + 4);
    if (!(status & OWN)) break;
    uint32_t len = status & 0xfff;
    EXPECT_LE(len, 1536u) << "frame past the transmit buffer";
    const uint8_t* p = dma.at<uint8_t>(zuvo::load_le32(d + 8));
    sent.emplace_back(p, p + len);
    // Keeps just the length and adds the result: 0x8000003c becomes 0x0800003c.
    zuvo::store_le32(d + 4, (status & ~OWN & 0xfff) | (tx_error ? tx_error : TX_OK));
    regs.value(ISR) |= ISR_TXOK;
    at = zuvo::load_le32(d);
  }
  tx_on_ = false;  // idle at the end of the list
}

// The access register: EEPROM data in (bit 0), data out (bit 1), clock
// (bit 2) and chip select (bit 3); MII data (bit 4), driving (bit 5) and
// clock (bit 6); EEPROM grant (bit 8), done (bit 9) and request (bit 10).
void fake_sis900::mear(uint32_t v) {
  mear_ = v;
  if (v & 0x400) {
    // Holding the request bit over several writes does not restart the count of reads.
    if (!requested_) grant_reads_ = 0;
    requested_ = true;
  }
  if (v & 0x200) requested_ = granted_ = false;
  // Repacks to the order the EEPROM model takes, clock, data, then select in bit 3: 0x0d becomes
  // 0x0b.
  uint32_t ee = ((v >> 2) & 1) | (v & 1) << 1 | ((v >> 3) & 1) << 3;
  eeprom.lines(ee);
  uint32_t mii = ((v >> 6) & 1) | ((v >> 4) & 1) << 1 | ((v >> 5) & 1) << 2;
  phys.lines(mii);
}

uint32_t fake_sis900::mear_read() {
  // With grant_after at 3, three reads show no grant and the fourth does.
  if (requested_ && !granted_ && grant_after >= 0 && ++grant_reads_ > grant_after) granted_ = true;
  uint32_t v = mear_ & ~(0x002u | 0x010u | 0x100u);
  uint32_t ee = ((v >> 2) & 1) | (v & 1) << 1 | ((v >> 3) & 1) << 3;
  if (eeprom.sense(ee) & 4) v |= 0x002;
  uint32_t mii = ((mear_ >> 6) & 1) | ((mear_ >> 4) & 1) << 1 | ((mear_ >> 5) & 1) << 2;
  if (phys.sense(mii) & 2) v |= 0x010;
  if (granted_) v |= 0x100;
  return v;
}

bool fake_sis900::deliver(const bytes& frame, uint32_t error_bits, int size_override) {
  if (!rx_on_ || rx_idle_ || !rx_current_) return false;
  uint8_t* d = dma.at<uint8_t>(rx_current_);
  uint32_t status = zuvo::load_le32(d + 4);
  // OWN has the opposite sense to transmit: set means the host holds the descriptor.
  if (status & OWN) {
    rx_idle_ = true;  // the host has not given it back: stop until enabled
    return false;
  }
  size_t room = status & 0xfff;
  bytes f = frame;
  // A 42-byte frame grows to 60 and is stored as 64 with the check bytes.
  if (f.size() < 60) f.resize(60, 0);  // as the sending station pads it
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_GE(room, f.size()) << "receive buffer size";
  std::memcpy(dma.at<uint8_t>(zuvo::load_le32(d + 8)), f.data(), std::min(room, f.size()));
  uint32_t size = size_override >= 0 ? static_cast<uint32_t>(size_override)
                                     : static_cast<uint32_t>(f.size());
  zuvo::store_le32(d + 4, OWN | (size & 0xfff) | (error_bits ? error_bits : RX_OK));
  regs.value(ISR) |= ISR_RXOK;
  rx_current_ = zuvo::load_le32(d);
  return true;
}

}  // namespace zuvo_test
