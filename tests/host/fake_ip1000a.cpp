// A register-level IP1000A controller.
#include "tests/host/fake_ip1000a.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Emulates the controller through register hooks, with transmit and receive engines that walk
// linked descriptors in host memory. Each engine keeps a cursor, loaded from its list register
// when first needed and cleared by a reset, so the driver must program the lists before it polls
// through DMACTRL. Transmission starts from that poll or from send_held; reception happens when a
// test calls deliver. Both hand descriptors back with the done bit and raise a cause in INTSTATUS.
constexpr uint32_t DMACTRL = 0x00, TXLIST = 0x10, RXLIST = 0x1c, ASICCTRL = 0x30, EEDATA = 0x48,
                   EECTRL = 0x4a, INTSTATUS = 0x5e, TXSTATUS = 0x60, MACCTRL = 0x6c, PHYCTRL = 0x76,
                   RXMODE = 0x88;
constexpr uint32_t RESET_BUSY = 0x04000000, TX_ENABLE = 0x01000000, RX_ENABLE = 0x08000000;
constexpr uint8_t DONE = 0x80;
// The read that reaches this count already shows completion: two reads report busy and the third
// reports done.
constexpr int BUSY_READS = 3;
constexpr unsigned int MAX_WALK = 64;
}  // namespace

fake_ip1000a::fake_ip1000a(fake_pci_bus& pci, fake_bus& h, bool gig) : hw(h), gigabit(gig) {
  fn = &pci.add(0, 0, 7, 0, 0x13f0, 0x1023, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = 0x200;
  dma.offset = fn->map_offset;
  const uint8_t mac[6] = {0x00, 0x0e, 0x2e, 0x11, 0x22, 0x33};
  // Words 16 to 18 hold the station address, low byte first: bytes 00 0e become 0x0e00.
  for (int i = 0; i < 3; i++) eeprom[16 + i] = zuvo::load_le16(mac + 2 * i);
  phy()[1] = 0x796d;
  phy()[2] = 0x0243;
  phy()[3] = 0x0c54;
  power_on();
  hw.map_mmio(BAR_ADDR, 0x200, &regs);
}

fake_ip1000a::~fake_ip1000a() {
  hw.unmap(&regs);
  fn->bus = 0xfe;
}

// True when either direction is enabled. The cast is needed because the register file's accessor
// is not const.
bool fake_ip1000a::running() const {
  return const_cast<fake_register_file&>(regs).value(MACCTRL) & (TX_ENABLE | RX_ENABLE);
}

uint64_t fake_ip1000a::list(uint32_t reg) { return regs.value(reg) | regs.value(reg + 4) << 32; }

void fake_ip1000a::power_on() {
  regs.define(DMACTRL, 0, 0, 2).on_write = [this](uint64_t v) {
    if (v & 0x0010) {  // receive poll: starts at the list on the first one
      // Later polls keep the cursor, so reception carries on where it stopped instead of jumping
      // back to the head of the list.
      if (!rx_current_) rx_current_ = list(RXLIST);
    }
    if (v & 0x1000) transmit();
  };
  for (uint32_t r : {TXLIST, TXLIST + 4, RXLIST, RXLIST + 4}) regs.define(r, 0);
  regs.define(ASICCTRL, 0, 0);
  regs.at(ASICCTRL).on_write = [this](uint64_t v) {
    // All six bits of the mask must be set together; a partial reset request is ignored.
    if ((v & 0x00f90000) == 0x00f90000) reset();
  };
  regs.at(ASICCTRL).on_read = [this](uint64_t v) {
    if ((v & RESET_BUSY) && !reset_stuck && ++reset_reads_ >= BUSY_READS) {
      v &= ~static_cast<uint64_t>(RESET_BUSY);
      regs.value(ASICCTRL) = v;
    }
    // The gigabit indication is added to the value returned and is not stored in the register.
    return v | (gigabit ? 0x40 : 0);
  };
  regs.define(EEDATA, 0xffff, 0, 2);
  regs.define(EECTRL, 0, 0, 2);
  regs.at(EECTRL).on_write = [this](uint64_t v) {
    EXPECT_EQ(v & 0x300, 0x200u) << "read command";
    unsigned int address = v & 0xff;
    // The word is ready at once, but the busy bit set below stays up until the third read of
    // EECTRL. Addresses past the 32 words give 0xffff.
    regs.value(EEDATA) = address < 32 ? eeprom[address] : 0xffff;
    regs.value(EECTRL) = 0x8000;
    eeprom_reads_ = 0;
  };
  regs.at(EECTRL).on_read = [this](uint64_t v) {
    if ((v & 0x8000) && !eeprom_stuck && ++eeprom_reads_ >= BUSY_READS) {
      v = 0;
      regs.value(EECTRL) = 0;
    }
    return v;
  };
  // The mask covers the link cause (0x0100) and the receive cause (0x0400). The transmit cause
  // 0x0004 is left out because reading TXSTATUS takes it.
  regs.define(INTSTATUS, 0, 0, 2).w1c = 0x0500;
  regs.define(TXSTATUS, 0, 0).on_read = [this](uint64_t) {
    regs.value(INTSTATUS) &= ~0x0004ull;  // reading the transmit status takes the cause
    return 0x80;
  };
  regs.define(MACCTRL, 0);
  regs.define(PHYCTRL, 0, 0x07, 1).on_write = [this](uint64_t v) { phys.lines(v & 7); };
  regs.at(PHYCTRL).on_read = [this](uint64_t v) {
    uint32_t driven = static_cast<uint32_t>(v & 7);
    return static_cast<uint64_t>((phys.sense(driven) & 7) | (link_ ? 0x40 : 0));
  };
  regs.define(RXMODE, 0, 0xffff, 2);
}

void fake_ip1000a::reset() {
  resets++;
  regs.reset();
  // Must follow regs.reset(), which would otherwise wipe the busy bit that the driver polls.
  regs.value(ASICCTRL) = RESET_BUSY;
  reset_reads_ = 0;
  tx_current_ = rx_current_ = 0;
}

void fake_ip1000a::set_link(bool up) {
  link_ = up;
  regs.value(INTSTATUS) |= 0x0100;
}

void fake_ip1000a::transmit() {
  if (!(regs.value(MACCTRL) & TX_ENABLE) || tx_hold) return;
  if (!tx_current_) tx_current_ = list(TXLIST);
  for (unsigned int n = 0; n < MAX_WALK; n++) {
    uint8_t* d = dma.at<uint8_t>(tx_current_);
    // A done descriptor belongs to the driver and ends the walk. The cursor stays on it, so the
    // next call resumes there once the driver has handed it over.
    if (d[11] & DONE) return;
    EXPECT_EQ(d[11], 0x01) << "a transmit descriptor handed over";
    // The buffer address has 48 bits: 32 at offset 16 and the upper 16 at offset 20, followed by
    // the length at offset 22.
    uint64_t address = zuvo::load_le32(d + 16) | static_cast<uint64_t>(zuvo::load_le16(d + 20)) << 32;
    uint16_t len = zuvo::load_le16(d + 22);
    EXPECT_GE(len, 14u);
    EXPECT_LE(len, 1536u);
    const uint8_t* p = dma.at<uint8_t>(address);
    sent.emplace_back(p, p + len);
    d[11] |= DONE;
    regs.value(INTSTATUS) |= 0x0004;
    // The first eight bytes of a descriptor hold the address of the next one.
    tx_current_ = zuvo::load_le64(d);
  }
  // Reached after 64 frames in one call without meeting a done descriptor. A shorter ring closes
  // on its own first descriptor, already marked done, and returns above.
  ADD_FAILURE() << "transmit ring without a descriptor the driver holds";
}

void fake_ip1000a::send_held() {
  tx_hold = false;
  transmit();
}

bool fake_ip1000a::deliver(const bytes& frame, uint8_t errors, int length_override) {
  if (!(regs.value(MACCTRL) & RX_ENABLE) || !rx_current_) return false;
  uint8_t* d = dma.at<uint8_t>(rx_current_);
  // Still done from an earlier frame: the driver has not given it back, so the frame is not taken
  // and the cursor stays.
  if (d[11] & DONE) return false;
  uint64_t address = zuvo::load_le32(d + 16) | static_cast<uint64_t>(zuvo::load_le16(d + 20)) << 32;
  size_t room = zuvo::load_le16(d + 22);
  size_t n = std::min(room, frame.size());
  std::memcpy(dma.at<uint8_t>(address), frame.data(), n);
  // Reports the bytes actually stored, so a frame larger than the buffer shows the buffer's size
  // unless the test overrides it.
  zuvo::store_le16(d + 8, static_cast<uint16_t>(length_override >= 0 ? length_override : static_cast<int>(n)));
  d[10] = errors;
  d[11] = DONE;
  regs.value(INTSTATUS) |= 0x0400;
  rx_current_ = zuvo::load_le64(d);
  return true;
}

}  // namespace zuvo_test
