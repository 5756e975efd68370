// A register-level DP83815/DP83820 controller.
#include "tests/host/fake_dp83815.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t CR = 0x00, CFG = 0x04, MEAR = 0x08, PTSCR = 0x0c, ISR = 0x10, IMR = 0x14,
                   IER = 0x18, TXDP = 0x20, RXDP = 0x30, RFCR = 0x48, RFDR = 0x4c;
// OWN has opposite senses in the two rings: on transmit the driver sets it to hand a frame over,
// on receive the controller sets it once the buffer is filled.
constexpr uint32_t OWN = 1u << 31, OK = 1u << 27;
constexpr uint32_t CFG_RESET = 0x00001000;  // bit 12 set, bit 13 clear

// Mirrors the bit order, so 0x0001 becomes 0x8000.
uint16_t reverse16(uint16_t v) {
  uint16_t r = 0;
  for (int i = 0; i < 16; i++) r = static_cast<uint16_t>(r | ((v >> i) & 1) << (15 - i));
  return r;
}
}  // namespace

fake_dp83815::fake_dp83815(fake_pci_bus& pci, fake_bus& h, options o) : opt(o), hw(h) {
  fn = &pci.add(0, 0, 9, 0, 0x100b, opt.device, 0x020000);
  fn->set32(0x14, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[1] = 0x1000;
  // Registers are mapped at the memory BAR alone, so a driver that takes the first BAR it finds
  // will not reach them.
  fn->set32(0x10, 0xd001);  // an I/O BAR first
  fn->bar_size[0] = 0x100;
  dma.offset = 0;  // the driver hands over processor addresses
  store_mac();
  define_registers();
  hw.map_mmio(BAR_ADDR, 0x100, &regs);
}

fake_dp83815::~fake_dp83815() {
  hw.unmap(&regs);
  fn->bus = 0xfe;
}

void fake_dp83815::store_word(unsigned int n, uint16_t value) {
  eeprom.mem[n] = wide() ? value : reverse16(value);
}

void fake_dp83815::store_mac() {
  uint16_t w[3];
  for (int i = 0; i < 3; i++) w[i] = zuvo::load_le16(mac + 2 * i);
  if (wide()) {
    // The words go in descending order: word 12 holds the first two address bytes, word 10 the
    // last two.
    for (int i = 0; i < 3; i++) store_word(12 - i, w[i]);
    return;
  }
  // Shifted by one bit across words 6 to 9.
  store_word(6, static_cast<uint16_t>(w[0] << 15));
  // Each word takes the upper 15 bits of one address word and the lowest bit of the next. The
  // default address has the words 0x4000, 0x12f4, 0x5634, which give 0x0000, 0x2000, 0x097a,
  // 0x2b1a before store_word mirrors them.
  store_word(7, static_cast<uint16_t>(w[0] >> 1 | w[1] << 15));
  store_word(8, static_cast<uint16_t>(w[1] >> 1 | w[2] << 15));
  store_word(9, static_cast<uint16_t>(w[2] >> 1));
}

// The gigabit model keeps the upper half of a descriptor address in the register 4 bytes higher.
uint64_t fake_dp83815::pointer(uint32_t reg) {
  uint64_t v = regs.value(reg);
  if (wide()) v |= regs.value(reg + 4) << 32;
  return v;
}

void fake_dp83815::set_pointer(uint32_t reg, uint64_t v) {
  regs.value(reg) = static_cast<uint32_t>(v);
  if (wide()) regs.value(reg + 4) = v >> 32;
}

uint64_t fake_dp83815::link_of(uint64_t d) {
  return wide() ? zuvo::load_le64(at(d)) : zuvo::load_le32(at(d));
}

uint64_t fake_dp83815::buffer_of(uint64_t d) {
  return wide() ? zuvo::load_le64(at(d + 8)) : zuvo::load_le32(at(d + 8));
}

void fake_dp83815::define_registers() {
  regs.define(CR, 0).on_write = [this](uint64_t v) {
    // A reset returns early, so enable bits in the same write are ignored. Descriptor pointers and
    // the recorded filter words are left alone. With reset_stuck, bit 8 stays set and a driver
    // polling for completion has to time out.
    if (v & 0x100) {
      resets++;
      rx_on = false;
      regs.value(ISR) = 0;
      regs.value(IMR) = 0;
      regs.value(IER) = 0;
      regs.value(CFG) = CFG_RESET;
      regs.value(CR) = reset_stuck ? 0x100 : 0;
      return;
    }
    regs.value(CR) = 0;
    // Disable is applied before enable, so a write with both bits leaves the receiver on.
    if (v & 0x20) rx_on = false;
    if (v & 0x04) rx_on = true;
    if (v & 0x01) transmit();
  };
  fake_register& cfg = regs.define(CFG, CFG_RESET, 0x3fffffff);
  // Link and speed are added at read time, so set_link shows on the very next read.
  cfg.on_read = [this](uint64_t v) {
    v &= 0x3fffffff;
    if (opt.link) v |= 1u << 31;
    if (wide() && opt.gigabit_speed) v |= 1u << 30;
    return v;
  };
  regs.define(MEAR, 0).on_write = [this](uint64_t v) {
    mear_ = static_cast<uint32_t>(v);
    // EEPROM lines: bit 2 drives the clock, bit 0 the data in, bit 3 the chip select. The read
    // handler returns the data out in bit 1.
    uint32_t lines = ((v & 0x04) ? 1u : 0) | ((v & 0x01) ? 2u : 0) | ((v & 0x08) ? 8u : 0);
    eeprom.lines(lines);
  };
  regs.at(MEAR).on_read = [this](uint64_t) -> uint64_t {
    uint32_t lines = ((mear_ & 0x04) ? 1u : 0) | ((mear_ & 0x01) ? 2u : 0) | ((mear_ & 0x08) ? 8u : 0);
    bool out = eeprom.sense(lines) & 4;
    return (mear_ & ~0x02u) | (out ? 0x02u : 0);
  };
  regs.define(PTSCR, 0).on_write = [this](uint64_t v) {
    regs.value(PTSCR) = (v & 4) && ptscr_stuck ? 4 : 0;
  };
  regs.define(ISR, 0, 0).rc = ~0ull;
  regs.define(IMR, 0);
  regs.define(IER, 0);
  for (uint32_t r : {0x20u, 0x24u, 0x28u, 0x30u, 0x34u, 0x38u}) regs.define(r, 0);
  regs.define(RFCR, 0);
  regs.define(RFDR, 0).on_write = [this](uint64_t v) {
    // The index comes from the low ten bits of RFCR, so the driver must write RFCR before each
    // data word.
    filter[static_cast<uint32_t>(regs.value(RFCR) & 0x3ff)] = static_cast<uint32_t>(v);
  };
}

void fake_dp83815::transmit() {
  if (tx_hold) return;
  for (int n = 0; n < 16; n++) {
    uint64_t d = pointer(TXDP);
    if (!d) {
      ADD_FAILURE() << "transmit enabled without a descriptor pointer";
      return;
    }
    // The 32-bit format must start 12 bytes past a 32-byte boundary, as at 0x100c; the 64-bit
    // format starts on the boundary.
    EXPECT_EQ((d - (wide() ? 0 : 12)) % 32, 0u);
    uint8_t* cs = at(d + cmdsts_offset());
    uint32_t st = zuvo::load_le32(cs);
    if (!(st & OWN)) return;
    uint8_t* p = at(buffer_of(d));
    sent.emplace_back(p, p + (st & 0xfff));
    // Drops OWN and the length but keeps the other command bits. A failed frame is still recorded
    // as sent and still raises the status bit below.
    zuvo::store_le32(cs, (st & ~OWN & ~0xfffu) | (tx_fail ? 0 : OK));
    regs.value(ISR) |= 0x80;
    // The pointer register itself advances. A link of zero fails the test on the next pass, so the
    // chain must lead to a descriptor without OWN.
    set_pointer(TXDP, link_of(d));
  }
}

void fake_dp83815::send_held() {
  tx_hold = false;
  transmit();
}

bool fake_dp83815::deliver(const bytes& frame, rx_fault f) {
  if (!rx_on) return false;
  uint64_t d = pointer(RXDP);
  if (!d) return false;
  EXPECT_EQ((d - (wide() ? 0 : 12)) % 32, 0u);
  uint8_t* cs = at(d + cmdsts_offset());
  uint32_t st = zuvo::load_le32(cs);
  if (st & OWN) return false;  // the driver has not given it back
  bytes data = frame;
  data.insert(data.end(), {0xde, 0xad, 0xbe, 0xef});  // frame check sequence
  size_t room = st & 0xfff;
  EXPECT_NE(buffer_of(d), 0u);
  std::memcpy(at(buffer_of(d)), data.data(), std::min(room, data.size()));
  uint32_t len = f.length >= 0 ? static_cast<uint32_t>(f.length) : static_cast<uint32_t>(data.size());
  // The reported length includes the frame check sequence: a 60-byte frame gives 0x88000040. The
  // length is not cut to the buffer, though the copy is.
  zuvo::store_le32(cs, OWN | (f.error ? 0 : OK) | (len & 0xfff));
  regs.value(ISR) |= 0x02;
  set_pointer(RXDP, link_of(d));
  return true;
}

}  // namespace zuvo_test
