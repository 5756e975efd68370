// A register-level AMD 8111 Ethernet controller.
#include "tests/host/fake_amd8111e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t STAT0 = 0x30, INT0 = 0x38, INTEN0 = 0x40, CMD0 = 0x48, PHY_ACCESS = 0xd0,
                   TX_RING = 0x100, RX_RING = 0x120, TX_LEN = 0x140, RX_LEN = 0x150, PADR = 0x160;
constexpr uint32_t RUN = 0x1, TX_DEMAND = 0x100, RX_DEMAND = 0x10000;
constexpr uint16_t OWN = 0x8000;
// With 2, the first read after a command still shows busy and the second one shows the result.
constexpr int PHY_BUSY_READS = 2;
}  // namespace

fake_amd8111e::fake_amd8111e(fake_pci_bus& pci, fake_bus& h) : hw(h) {
  fn = &pci.add(0, 0, 8, 0, 0x1022, 0x7462, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = BAR_SIZE;
  dma.offset = fn->map_offset;
  phys[1] = std::vector<uint16_t>(32, 0);
  phys[1][2] = 0x0000;
  phys[1][3] = 0x6b90;

  // Plain registers the driver writes.
  for (uint32_t r : {0x50u, 0x54u, 0x64u, 0x6cu, 0x70u, 0x7cu, 0xa8u, 0xacu, 0xc8u, 0xd8u, 0x108u,
                     0x110u, 0x118u, 0x144u, 0x148u, 0x14cu, 0x168u, 0x16cu, 0x178u})
    regs.define(r, 0);
  for (uint32_t r : {0x14u, 0x88u, 0x18cu, 0x18eu, TX_LEN, RX_LEN}) regs.define(r, 0, 0xffff, 2);
  // Programming a ring base restarts its walk at descriptor 0, so the driver must write the base
  // before it hands over descriptors.
  regs.define(TX_RING, 0).on_write = [this](uint64_t) { tx_index_ = 0; };
  regs.define(RX_RING, 0).on_write = [this](uint64_t) { rx_index_ = 0; };
  for (uint32_t i = 0; i < 6; i++) regs.define(PADR + i, mac[i], 0xff, 1);
  regs.define(STAT0, 0, 0).on_read = [this](uint64_t) {
    uint32_t v = 0;
    // 100 Mbit/s full duplex reads 0x30 | 0x40 | 3 << 7 = 0x1f0; 10 Mbit/s half duplex reads 0x30
    // | 1 << 7 = 0xb0. With the link down the register reads 0.
    if (link) v = 0x30 | (full_duplex ? 0x40 : 0) | (speed_100 ? 3u : 1u) << 7;
    return v;
  };
  regs.define(INT0, 0, 0).w1c = ~0ull;
  regs.define(INTEN0, 0);
  regs.define(CMD0, 0, 0).on_write = [this](uint64_t v) { command0(static_cast<uint32_t>(v)); };
  // Reads return the accumulated command bits, not the last word written, because a write encodes
  // set and clear operations.
  regs.at(CMD0).on_read = [this](uint64_t) { return cmd0_; };
  regs.define(PHY_ACCESS, 0, 0).on_write = [this](uint64_t v) {
    EXPECT_FALSE(regs.value(PHY_ACCESS) & 0x80000000u) << "PHY access while busy";
    EXPECT_TRUE(v & 0x20000000u) << "read command";
    unsigned int phy = (v >> 21) & 0x1f, reg = (v >> 16) & 0x1f;
    phy_reads.push_back(phy);
    auto it = phys.find(phy);
    uint32_t result = it == phys.end() ? 0x10000000u : it->second[reg];
    // The result is stored at once together with the busy bit; the read hook below merely delays
    // the moment at which busy drops.
    regs.value(PHY_ACCESS) = 0x80000000u | result;
    phy_busy_reads_ = 0;
  };
  regs.at(PHY_ACCESS).on_read = [this](uint64_t v) {
    // A stuck PHY ends the test before the counter moves, so clearing phy_stuck later still leaves
    // the full busy period to run.
    if ((v & 0x80000000u) && !phy_stuck && ++phy_busy_reads_ >= PHY_BUSY_READS) {
      v &= ~0x80000000ull;
      regs.value(PHY_ACCESS) = v;
    }
    return v;
  };
  hw.map_mmio(BAR_ADDR, BAR_SIZE, &regs);
}

fake_amd8111e::~fake_amd8111e() {
  hw.unmap(&regs);
  fn->bus = 0xfe;
}

bool fake_amd8111e::running() const { return cmd0_ & RUN; }

// Each byte of a command write carries a value bit (bit 7) and the bits
// of that byte to set (value 1) or clear (value 0).
void fake_amd8111e::command0(uint32_t v) {
  for (int byte = 0; byte < 4; byte++) {
    uint32_t b = (v >> (8 * byte)) & 0xff;
    // Writing 0x8100 has byte 1 = 0x81, which sets 0x100 (TX_DEMAND); its zero bytes change
    // nothing. Writing 0x01 clears RUN, while 0x81 sets it.
    uint32_t bits = (b & 0x7f) << (8 * byte);
    if (b & 0x80)
      cmd0_ |= bits;
    else
      cmd0_ &= ~bits;
  }
  // A receive demand lifts the suspension even while stopped. A transmit demand that arrives while
  // stopped is lost, since both demand bits are cleared below.
  if (cmd0_ & RX_DEMAND) rx_suspended_ = false;
  if ((cmd0_ & TX_DEMAND) && running()) transmit();
  cmd0_ &= ~(TX_DEMAND | RX_DEMAND);  // demands clear themselves
}

void fake_amd8111e::transmit() {
  uint32_t len = static_cast<uint32_t>(regs.value(TX_LEN));
  if (tx_hold || !len) return;
  // One demand sends at most one lap of the ring and stops early at the first descriptor the
  // driver still owns. Further demands resume from tx_index_.
  for (uint32_t n = 0; n < len; n++) {
    uint8_t* d = dma.at<uint8_t>(regs.value(TX_RING) + 16 * tx_index_);
    uint16_t flags = zuvo::load_le16(d + 2);
    if (!(flags & OWN)) return;
    EXPECT_EQ(flags & 0x0300, 0x0300) << "one descriptor per frame";
    uint16_t count = zuvo::load_le16(d);
    EXPECT_LE(count, 1536u);
    const uint8_t* p = dma.at<uint8_t>(zuvo::load_le32(d + 8));
    // The frame is copied before OWN is cleared, because the driver may reuse the buffer once the
    // descriptor is its own again.
    sent.emplace_back(p, p + count);
    zuvo::store_le16(d + 2, static_cast<uint16_t>(flags & ~OWN));
    regs.value(INT0) |= 0x200;
    tx_index_ = (tx_index_ + 1) % len;
  }
}

void fake_amd8111e::send_held() {
  tx_hold = false;
  if (running()) transmit();
}

// Fills the descriptor at rx_index_ in the order buffer, length, flags, then raises the receive
// interrupt bit and steps on. An unprogrammed ring length of 0 is refused up front, which also
// protects the modulo at the end.
bool fake_amd8111e::deliver(const bytes& frame, int length_override, int flags) {
  uint32_t len = static_cast<uint32_t>(regs.value(RX_LEN));
  if (!running() || rx_suspended_ || !len) return false;
  uint8_t* d = dma.at<uint8_t>(regs.value(RX_RING) + 16 * rx_index_);
  if (!(zuvo::load_le16(d + 10) & OWN)) {
    // The suspension outlasts the descriptor's return: later frames are refused until command0()
    // sees a receive demand.
    rx_suspended_ = true;
    return false;
  }
  size_t room = zuvo::load_le16(d + 8);
  bytes f = frame;
  if (f.size() < 60) f.resize(60, 0);  // as the sending station pads it
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});  // frame check sequence
  std::memcpy(dma.at<uint8_t>(zuvo::load_le32(d + 12)), f.data(), std::min(room, f.size()));
  // The length counts padding and CRC: a 42-byte frame grows to 60 and is reported as 64. It is
  // not reduced when the copy above was cut to the buffer's room.
  zuvo::store_le16(d + 4, static_cast<uint16_t>(length_override >= 0 ? length_override
                                                                     : static_cast<int>(f.size())));
  // The whole flags word is replaced, so OWN drops and the driver gets the descriptor back, unless
  // the caller passes OWN in `flags`.
  zuvo::store_le16(d + 10, static_cast<uint16_t>(flags));
  regs.value(INT0) |= 0x400;
  rx_index_ = (rx_index_ + 1) % len;
  return true;
}

}  // namespace zuvo_test
