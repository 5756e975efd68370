// A register-level RDC R6040 controller.
#include "tests/host/fake_r6040.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr unsigned int MCR0 = 0x00, MCR1 = 0x04, MTPR = 0x14, MRBSR = 0x18, MMDIO = 0x20,
                       MMRD = 0x24, MMWD = 0x28, MTDSA = 0x2c, MRDSA = 0x34, MISR = 0x3c,
                       MIER = 0x40, MID0L = 0x68, MID0H = 0x6c;
constexpr uint16_t MDIO_READ = 0x2000, MDIO_WRITE = 0x4000;
constexpr uint16_t OWN = 0x8000, RX_GOOD = 0x4000;
constexpr uint16_t ISR_RX = 0x0001, ISR_TX = 0x0010, ISR_PHY = 0x0200;
// A started reset or MDIO operation still shows as busy on the first poll and finishes on the
// second.
constexpr int BUSY_READS = 2;
}  // namespace

fake_r6040::fake_r6040(fake_pci_bus& pci, fake_bus& h, unsigned int phy_at)
    : hw(h), phy_address(phy_at) {
  fn = &pci.add(0, 0, 9, 0, 0x17f3, 0x6040, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = 0x100;
  dma.offset = fn->map_offset;
  hw.map_mmio(MMIO_BASE, 0x100, this);
  phy[0] = 0x3100;
  phy[1] = 0x782d;  // link up
  phy[2] = 0x0243;
  phy[3] = 0x0c54;
  soft_reset();
  // The reset above counted itself; tests should see the driver's resets alone.
  resets = 0;
}

fake_r6040::~fake_r6040() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

// Clears the control, interrupt and ring base registers with the ring positions. The PHY registers
// and the receive buffer size in MRBSR survive.
void fake_r6040::soft_reset() {
  resets++;
  regs[MCR0 / 2] = 0;
  regs[MCR1 / 2] = 0;
  regs[MISR / 2] = regs[MIER / 2] = 0;
  for (unsigned int r : {MTDSA, MTDSA + 4, MRDSA, MRDSA + 4}) regs[r / 2] = 0;
  tx_cur_ = rx_cur_ = 0;
}

uint64_t fake_r6040::read(uint64_t offset, unsigned int size) {
  // The one 32-bit access accepted; any other size fails the test.
  if (offset == MID0L && size == 4)
    return zuvo::load_le32(mac);
  EXPECT_EQ(size, 2u) << "at 0x" << std::hex << offset;
  if (offset >= 256 || (offset & 1)) return ~0ull;
  switch (offset) {
    case MCR1:
      if ((regs[MCR1 / 2] & 1) && !reset_stuck && --reset_reads_ <= 0) soft_reset();
      break;
    case MMDIO: {
      uint16_t& c = regs[MMDIO / 2];
      // The address is in bits 8 to 12 and the register in bits 0 to 4, so 0x2102 reads register 2
      // of PHY 1. Another address reads 0xffff, and a write to it is lost.
      if ((c & (MDIO_READ | MDIO_WRITE)) && !mdio_stuck && --mdio_reads_ <= 0) {
        unsigned int addr = (c >> 8) & 0x1f, reg = c & 0x1f;
        bool present = addr == phy_address;
        if (c & MDIO_READ) {
          regs[MMRD / 2] = present ? phy[reg] : 0xffff;
          // Done after the value is latched, so the first read still shows the reset bit and the
          // next one does not.
          if (present && reg == 0) phy[0] &= ~0x8000;  // the PHY reset ends
        } else if (present) {
          phy[reg] = regs[MMWD / 2];
        }
        c &= ~(MDIO_READ | MDIO_WRITE);
      }
      break;
    }
    case MISR: {
      uint16_t v = regs[MISR / 2];
      regs[MISR / 2] = 0;  // read to clear
      return v;
    }
    case MID0L: return zuvo::load_le16(mac);
    case MID0L + 2: return zuvo::load_le16(mac + 2);
    case MID0H: return zuvo::load_le16(mac + 4);
  }
  return regs[offset / 2];
}

void fake_r6040::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 2u) << "at 0x" << std::hex << offset;
  if (offset >= 256 || (offset & 1)) return;
  uint16_t v = static_cast<uint16_t>(value);
  // Stored before the switch, because base() puts the ring address together from both stored
  // halves.
  regs[offset / 2] = v;
  switch (offset) {
    case MCR1:
      if (v & 1) reset_reads_ = BUSY_READS;
      break;
    case MMDIO:
      if (v & (MDIO_READ | MDIO_WRITE)) mdio_reads_ = BUSY_READS;
      break;
    // Writing the high half loads the ring position, so the low half has to be written first.
    case MTDSA + 4: tx_cur_ = base(MTDSA); break;
    case MRDSA + 4: rx_cur_ = base(MRDSA); break;
    case MTPR:
      regs[MTPR / 2] = 0;
      if (v & 1) transmit();
      break;
  }
}

// Sends from the current descriptor until one is not owned by the chip or the chain ends. Clearing
// OWN on each also ends the walk on a circular ring.
void fake_r6040::transmit() {
  if (!running() || tx_hold) return;
  while (tx_cur_) {
    uint8_t* d = at(tx_cur_);
    uint16_t status = zuvo::load_le16(d);
    if (!(status & OWN)) break;
    size_t len = zuvo::load_le16(d + 2);
    uint8_t* p = at(zuvo::load_le32(d + 4));
    sent.emplace_back(p, p + len);
    zuvo::store_le16(d, 0);
    regs[MISR / 2] |= ISR_TX;
    tx_cur_ = zuvo::load_le32(d + 8);
  }
}

void fake_r6040::send_held() {
  // Must come first, as transmit() returns at once while the hold is set.
  tx_hold = false;
  transmit();
}

void fake_r6040::set_link(bool up) {
  // Bit 2 is the link: 0x782d becomes 0x7829 when it goes down. Either direction raises the PHY
  // interrupt.
  phy[1] = static_cast<uint16_t>(up ? phy[1] | 0x0004 : phy[1] & ~0x0004);
  regs[MISR / 2] |= ISR_PHY;
}

bool fake_r6040::deliver(const bytes& frame, bool good, int length) {
  if (!running() || !rx_cur_) return false;
  uint8_t* d = at(rx_cur_);
  if (!(zuvo::load_le16(d) & OWN)) return false;
  // The smaller of the descriptor's own length and the buffer size register limits the copy.
  size_t room = std::min<size_t>(zuvo::load_le16(d + 2), regs[MRBSR / 2]);
  bytes f = frame;
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_LE(f.size(), room) << "a frame longer than the buffer";
  std::memcpy(at(zuvo::load_le32(d + 4)), f.data(), std::min(room, f.size()));
  // Without an override the length includes the four check bytes, so a 60-byte frame reports 64.
  uint32_t reported = length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(f.size());
  zuvo::store_le16(d + 2, static_cast<uint16_t>(reported));
  zuvo::store_le16(d, good ? RX_GOOD : 0);
  regs[MISR / 2] |= ISR_RX;
  rx_cur_ = zuvo::load_le32(d + 8);
  return true;
}

}  // namespace zuvo_test
