// A register-level SMC EPIC/100 controller.
#include "tests/host/fake_epic100.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Models the controller as register callbacks plus two descriptor walkers that share the interrupt
// status register. The driver programs the ring addresses, then a command write turns the receiver
// on or runs the transmitter. Each walker works only on descriptors whose ownership bit is set,
// clears that bit when done and follows the next pointer. A reset drops both ring positions, so
// they must be programmed again before frames move.
constexpr uint32_t COMMAND = 0x00, INTSTAT = 0x04, INTMASK = 0x08, GENCTL = 0x0c, EECTL = 0x1c,
                   MIICTL = 0x30, MIIDATA = 0x34, LAN0 = 0x40, MC0 = 0x50, RXCON = 0x60,
                   TXCON = 0x70, PRCDAR = 0x84, PTCDAR = 0xc4, NVCTL = 0xdc;
constexpr uint32_t OWN = 0x8000;
constexpr int MII_BUSY_READS = 2;
constexpr unsigned int MAX_WALK = 16;
}  // namespace

fake_epic100::fake_epic100(fake_pci_bus& pci, fake_bus& h, uint16_t device) : hw(h) {
  fn = &pci.add(0, 0, 9, 0, 0x10b8, device, 0x020000);
  fn->set32(0x10, IO_BASE | 1);
  fn->bar_size[0] = 0x100;
  dma.offset = fn->map_offset;
  phys[1] = std::vector<uint16_t>(32, 0);
  phys[1][0] = 0x3100;
  phys[1][5] = 0x45e1;  // the partner offers full duplex

  regs.define(COMMAND, 0, 0).on_write = [this](uint64_t v) {
    // Nothing but a reset turns the receiver off again; other command bits leave it as it is.
    if (v & 0x0a) rx_on_ = true;  // receiver started or queued
    if (v & 0x04) transmit();
  };
  regs.define(INTSTAT, 0, 0).w1c = ~0ull;
  regs.define(INTMASK, 0);
  regs.define(GENCTL, 0).on_write = [this](uint64_t v) {
    if (v & 1) reset();
  };
  regs.define(EECTL, 0);
  regs.define(MIICTL, 0, 0).on_write = [this](uint64_t v) {
    if (!(v & 1)) return;
    // PHY 1 register 5 is requested with 0x251: 1 << 9, 5 << 4 and the start bit. The data is
    // latched here at once, and an absent PHY gives 0xffff.
    unsigned int phy = (v >> 9) & 0x1f, reg = (v >> 4) & 0x1f;
    auto it = phys.find(phy);
    regs.value(MIIDATA) = it == phys.end() ? 0xffff : it->second[reg];
    regs.value(MIICTL) = v & 0xffff;
    mii_reads_ = 0;
  };
  regs.at(MIICTL).on_read = [this](uint64_t v) {
    // With two busy reads the first poll still shows bit 0 set and the second clears it. The
    // cleared value is stored so that later polls stay idle.
    if ((v & 1) && !mii_stuck && ++mii_reads_ >= MII_BUSY_READS) {
      v &= ~1ull;
      regs.value(MIICTL) = v;
    }
    return v;
  };
  regs.define(MIIDATA, 0xffff, 0);
  for (uint32_t i = 0; i < 3; i++)
    regs.define(LAN0 + 4 * i, zuvo::load_le16(mac + 2 * i), 0xffff, 2);
  for (uint32_t i = 0; i < 4; i++) regs.define(MC0 + 4 * i, 0, 0xffff, 2);
  regs.define(RXCON, 0);
  regs.define(TXCON, 0);
  regs.define(PRCDAR, 0).on_write = [this](uint64_t v) { rx_current_ = static_cast<uint32_t>(v); };
  regs.define(PTCDAR, 0).on_write = [this](uint64_t v) { tx_current_ = static_cast<uint32_t>(v); };
  regs.define(NVCTL, 0);
  hw.map_ports(IO_BASE, 0x100, &regs);
}

fake_epic100::~fake_epic100() {
  hw.unmap(&regs);
  fn->bus = 0xfe;
}

void fake_epic100::reset() {
  resets++;
  regs.reset();
  // The station address words must be loaded again after the register reset, low byte first: 00 e0
  // becomes 0xe000.
  for (uint32_t i = 0; i < 3; i++) regs.value(LAN0 + 4 * i) = zuvo::load_le16(mac + 2 * i);
  rx_on_ = false;
  tx_current_ = rx_current_ = 0;
}

void fake_epic100::transmit() {
  if (tx_hold || !tx_current_) return;
  // The bound limits one run to 16 descriptors even if the ring keeps offering owned ones.
  for (unsigned int n = 0; n < MAX_WALK; n++) {
    uint8_t* d = dma.at<uint8_t>(tx_current_);
    uint32_t status = zuvo::load_le32(d);
    if (!(status & OWN)) return;
    uint32_t control = zuvo::load_le32(d + 8);
    tx_controls.push_back(control);
    uint32_t len = control & 0x7ff;
    EXPECT_TRUE(control & 0x100000) << "last descriptor of the frame";
    EXPECT_EQ(status >> 16, len) << "status and control carry the same length";
    EXPECT_GE(len, 60u);
    const uint8_t* p = dma.at<uint8_t>(zuvo::load_le32(d + 4));
    sent.emplace_back(p, p + len);
    // Giving the descriptor back keeps the length in the upper half, and only then does the walk
    // move on.
    zuvo::store_le32(d, (status & ~OWN) | 0x1);  // sent
    regs.value(INTSTAT) |= 0x0008;
    tx_current_ = zuvo::load_le32(d + 12);
  }
}

void fake_epic100::send_held() {
  tx_hold = false;
  transmit();
}

bool fake_epic100::deliver(const bytes& frame, uint32_t status_bits, int length_override) {
  if (!rx_on_ || !rx_current_) return false;
  uint8_t* d = dma.at<uint8_t>(rx_current_);
  if (!(zuvo::load_le32(d) & OWN)) return false;
  size_t room = zuvo::load_le32(d + 8);
  bytes f = frame;
  if (f.size() < 60) f.resize(60, 0);
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  // The copy is cut to the buffer's room, but the status below still reports the whole length. A
  // 20-byte frame is padded to 60, gains 4 CRC bytes and reports 64, so its status is 0x00400001.
  std::memcpy(dma.at<uint8_t>(zuvo::load_le32(d + 4)), f.data(), std::min(room, f.size()));
  uint32_t len = length_override >= 0 ? static_cast<uint32_t>(length_override)
                                      : static_cast<uint32_t>(f.size());
  zuvo::store_le32(d, len << 16 | 0x1 | status_bits);  // received intact, unless bits say not
  regs.value(INTSTAT) |= 0x0001;
  rx_current_ = zuvo::load_le32(d + 12);
  return true;
}

}  // namespace zuvo_test
