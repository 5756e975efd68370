// A register-level Intel gigabit controller.
#include "tests/host/fake_intel.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zuvo_test {

namespace {
// Models the controller as a register file whose write and read hooks act at once, with no
// separate device thread. The constructor defines the registers before mapping them on the bus;
// after that a write to the transmit tail runs the send engine, and tests push frames in through
// deliver. Both directions walk 16-byte descriptors in host memory, advance the head register
// towards the tail and set cause bits in ICR. The public flags are consulted inside the hooks, so
// a test can change them between accesses.
constexpr uint32_t CTRL = 0x0, STATUS = 0x8, EERD = 0x14, ICR = 0xc0, IMS = 0xd0, IMC = 0xd8,
                   RCTL = 0x100, TCTL = 0x400, PBA = 0x1000, PBS = 0x1008, RD = 0x2800,
                   TD = 0x3800, RAL = 0x5400, RAH = 0x5404, FEXTNVM = 0x5bbc;
}

fake_intel_gig::fake_intel_gig(fake_pci_bus& pci, fake_bus& h, uint16_t device, uint32_t f)
    : hw(h) {
  fn = &pci.add(0, 0, 3, f, 0x8086, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = 0x20000;
  dma.offset = fn->map_offset;
  power_on();
  hw.map_mmio(BAR_ADDR, 0x20000, &regs);
}

fake_intel_gig::~fake_intel_gig() {
  // The bus was given the address of this member, so it must let go of it before the object is
  // destroyed.
  hw.unmap(&regs);
  fn->bus = 0xfe;  // the function stays in the bus list: move it out of the way
}

void fake_intel_gig::eeprom_mac(const uint8_t m[6]) {
  // The low byte of each word comes first in the address: 52:54 is stored as 0x5452.
  for (int i = 0; i < 3; i++) eeprom[i] = static_cast<uint16_t>(m[2 * i] | m[2 * i + 1] << 8);
}

uint32_t fake_intel_gig::ring_base(uint32_t block) {
  return static_cast<uint32_t>(regs.value(block));
}

void fake_intel_gig::power_on() {
  regs.define(CTRL, 0x00000040).on_write = [this](uint64_t v) {
    if (v & 0x80000000) phy_resets++;
    if (v & 0x04000000) {
      device_resets++;
      // A device reset brings every register back, the address included.
      regs.reset();
      // Runs after regs.reset(), which would otherwise bring the address back.
      if (!mac_in_ral) {
        regs.value(RAL) = 0;
        regs.value(RAH) = 0;
      }
    }
  };
  regs.define(STATUS, 0, 0).on_read = [this](uint64_t) { return link ? 0x2u : 0u; };
  regs.define(EERD, 0).on_write = [this](uint64_t v) {
    if (!(v & 1) || eeprom_type == eeprom_kind::silent) return;
    // The two register layouts differ in address shift and done bit. Word 1 is requested as 0x5 in
    // the first and as 0x101 in the other, and completion shows as 0x2 or 0x10. Words beyond the
    // EEPROM read as 0xffff.
    bool bit1 = eeprom_type == eeprom_kind::done_bit1;
    uint32_t addr = static_cast<uint32_t>(v >> (bit1 ? 2 : 8));
    uint16_t word = addr < eeprom.size() ? eeprom[addr] : 0xffff;
    eeprom_reads++;
    regs.value(EERD) = (static_cast<uint32_t>(word) << 16) | (bit1 ? 0x2 : 0x10);
  };
  regs.define(ICR, 0).rc = ~0ull;
  regs.define(IMS, 0);
  regs.define(IMC, 0).on_write = [this](uint64_t v) { regs.value(IMS) &= ~v; };
  regs.define(RCTL, 0);
  regs.define(TCTL, 0);
  regs.define(PBA, 0x30);
  regs.define(PBS, 0x20);
  regs.define(FEXTNVM, 0);
  for (uint32_t block : {RD, TD}) {
    regs.define(block + 0x00, 0, 0xffffff80);
    regs.define(block + 0x04, 0);
    regs.define(block + 0x08, 0, 0x000fff80);
    regs.define(block + 0x10, 0, 0xffff);
    regs.define(block + 0x18, 0, 0xffff);
    regs.define(block + 0x28, 0).on_write = [this, block](uint64_t v) {
      // A write that leaves the register at 0 gets bit 25 put back, so a driver polling for the
      // queue to stop keeps seeing it enabled.
      if (queue_stuck && !(v & 0x02000000) && (regs.value(block + 0x28) == 0))
        regs.value(block + 0x28) = 0x02000000;  // refuses to stop
    };
  }
  // With tx_engine off, descriptors stay queued until the test calls process_tx itself.
  regs.at(TD + 0x18).on_write = [this](uint64_t) {
    if (tx_engine) process_tx();
  };
  // The default address gives 0xab005452 here and 0x8000efcd in RAH, whose top bit marks the entry
  // valid.
  regs.define(RAL, static_cast<uint32_t>(mac[0] | mac[1] << 8 | mac[2] << 16) |
                       static_cast<uint32_t>(mac[3]) << 24);
  regs.define(RAH, static_cast<uint32_t>(mac[4] | mac[5] << 8) | 0x80000000u);
}

void fake_intel_gig::process_tx() {
  if (!(regs.value(TCTL) & 2)) return;
  uint32_t count = static_cast<uint32_t>(regs.value(TD + 0x08)) / 16;
  if (!count) return;
  uint64_t base = regs.value(TD) | regs.value(TD + 4) << 32;
  // A reference, so each step of the loop is visible in the head register itself.
  auto& head = regs.value(TD + 0x10);
  uint64_t tail = regs.value(TD + 0x18);
  while (head != tail) {
    uint8_t* d = dma.at<uint8_t>(base + 16 * head);
    uint64_t addr;
    uint16_t len;
    std::memcpy(&addr, d, 8);
    std::memcpy(&len, d + 8, 2);
    EXPECT_EQ(d[11], 0x0b) << "end of packet, insert FCS, report status";
    const uint8_t* p = dma.at<uint8_t>(addr);
    sent.emplace_back(p, p + len);
    d[12] |= 1;
    // The index wraps at the ring's end: with 8 descriptors, 7 is followed by 0. The tail must
    // therefore be below count for the loop to finish.
    head = (head + 1) % count;
    regs.value(ICR) |= 0x01;
  }
}

int fake_intel_gig::rx_posted() {
  uint32_t count = static_cast<uint32_t>(regs.value(RD + 0x08)) / 16;
  if (!count) return 0;
  // Adding count keeps the difference positive after a wrap: 8 descriptors, head 6 and tail 2 give
  // 4.
  return static_cast<int>((regs.value(RD + 0x18) + count - regs.value(RD + 0x10)) % count);
}

bool fake_intel_gig::deliver(const bytes& frame, uint8_t errors, int length_override) {
  if (!(regs.value(RCTL) & 2)) return false;
  uint32_t count = static_cast<uint32_t>(regs.value(RD + 0x08)) / 16;
  auto& head = regs.value(RD + 0x10);
  // Equal head and tail mean that nothing is posted, so a driver cannot hand over the whole ring
  // at once.
  if (!count || head == regs.value(RD + 0x18)) {
    regs.value(ICR) |= 0x40;  // overrun
    return false;
  }
  uint64_t base = regs.value(RD) | regs.value(RD + 4) << 32;
  uint8_t* d = dma.at<uint8_t>(base + 16 * head);
  uint64_t addr;
  std::memcpy(&addr, d, 8);
  std::memcpy(dma.at<uint8_t>(addr), frame.data(), std::min<size_t>(frame.size(), 2048));
  // An override changes the reported length alone; the bytes copied still follow the frame.
  uint16_t len = static_cast<uint16_t>(length_override >= 0 ? length_override : static_cast<int>(frame.size()));
  std::memcpy(d + 8, &len, 2);
  d[13] = errors;
  d[12] = 0x03;  // done, end of packet
  head = (head + 1) % count;
  regs.value(ICR) |= 0x80;
  return true;
}

}  // namespace zuvo_test
