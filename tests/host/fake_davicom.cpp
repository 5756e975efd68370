// A register-level Davicom DM910x controller.
#include "tests/host/fake_davicom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t CSR0 = 0x00, CSR1 = 0x08, CSR2 = 0x10, CSR3 = 0x18, CSR4 = 0x20, CSR6 = 0x30,
                   CSR7 = 0x38, CSR8 = 0x40, CSR9 = 0x48, CSR12 = 0x60, CSR15 = 0x78,
                   PHY_WINDOW = 0x80;
// Set by the driver to hand a descriptor over, in both rings; the controller clears it when done.
constexpr uint32_t OWN = 0x80000000u;
constexpr unsigned int MAX_WALK = 16;
}  // namespace

fake_davicom::fake_davicom(fake_pci_bus& pci, fake_bus& h, uint16_t device) : hw(h) {
  fn = &pci.add(0, 0, 10, 0, 0x1282, device, 0x020000);
  fn->set32(0x10, IO_BASE | 1);
  fn->bar_size[0] = device == 0x9132 ? 0x100 : 0x80;
  dma.offset = fn->map_offset;
  // ROM words 10 to 12 hold the address low byte first: 0x6000, 0x916e, 0x0302.
  for (int i = 0; i < 3; i++) srom.mem[10 + i] = zuvo::load_le16(mac + 2 * i);
  phy()[1] = 0x782d;  // link up, autonegotiation complete
  phy()[2] = 0x0181;
  phy()[3] = 0xb8a0;
  phy()[17] = 0x8000;  // 100 Mbps full duplex

  // Bit 0 stops both engines by clearing CSR6 and forgets the ring positions, so CSR3 and CSR4
  // must be written again before frames can move.
  regs.define(CSR0, 0).on_write = [this](uint64_t v) {
    if (v & 1) {
      resets++;
      regs.value(CSR0) = 0;  // the reset is over at once
      regs.value(CSR6) = 0;
      tx_current_ = rx_current_ = 0;
    }
  };
  // The value does not matter: the write itself is the poll demand, and the frames have gone out
  // by the time it returns.
  regs.define(CSR1, 0).on_write = [this](uint64_t) { transmit(); };
  regs.define(CSR2, 0);
  regs.define(CSR3, 0).on_write = [this](uint64_t v) { rx_current_ = static_cast<uint32_t>(v); };
  regs.define(CSR4, 0).on_write = [this](uint64_t v) { tx_current_ = static_cast<uint32_t>(v); };
  regs.define(CSR6, 0);
  regs.define(CSR7, 0);
  regs.define(CSR8, 0x1234, 0).on_read = [this](uint64_t v) {
    regs.value(CSR8) = 0;  // the missed-frame counter clears on read
    return v;
  };
  regs.define(CSR9, 0).on_write = [this](uint64_t v) { csr9(static_cast<uint32_t>(v)); };
  regs.at(CSR9).on_read = [this](uint64_t) { return csr9_read(); };
  regs.define(CSR12, 0);
  regs.define(CSR15, 0);
  if (device == 0x9132) {
    // The DM9132's window onto the PHY's registers, one 16-bit port each.
    for (unsigned int r = 0; r < 32; r++) {
      auto& reg = regs.define(PHY_WINDOW + 4 * r, 0, ~0ull, 2);
      reg.on_read = [this, r](uint64_t) { return uint64_t{phy()[r]}; };
      reg.on_write = [this, r](uint64_t v) { phy()[r] = static_cast<uint16_t>(v); };
    }
  }
  hw.map_ports(IO_BASE, device == 0x9132 ? 0x100 : 0x80, &regs);
}

// The register window must be unmapped while regs still exists. The PCI function leaves bus 0 for
// bus 0xfe, so it no longer carries the address it was added at.
fake_davicom::~fake_davicom() {
  hw.unmap(&regs);
  fn->bus = 0xfe;
}

// value() hands out a writable reference, hence the cast; nothing is changed here.
bool fake_davicom::rx_on() const { return const_cast<fake_register_file&>(regs).value(CSR6) & 2; }

// CSR9 with the ROM selected (bits 11 and 14): bit 0 chip select, bit 1
// clock, bit 2 data in, bit 3 data out. Otherwise the MII lines: bit 16
// clock, bit 17 data out, bit 18 read (the PHY drives), bit 19 data in.
void fake_davicom::csr9(uint32_t v) {
  csr9_ = v;
  if ((v & 0x4800) == 0x4800) {
    uint32_t lines = ((v >> 1) & 1) | ((v >> 2) & 1) << 1 | (v & 1) << 3;
    srom.lines(lines);
  } else {
    uint32_t lines = ((v >> 16) & 1) | ((v >> 17) & 1) << 1 | ((v & 0x40000) ? 0 : 4);
    phys.lines(lines);
  }
}

uint32_t fake_davicom::csr9_read() {
  uint32_t v = csr9_;
  if ((v & 0x4800) == 0x4800) {
    // The lines are rebuilt from the last write, so a read samples the device without clocking it;
    // bit 3 then shows the ROM's output.
    uint32_t lines = ((v >> 1) & 1) | ((v >> 2) & 1) << 1 | (v & 1) << 3;
    return (v & ~8u) | ((srom.sense(lines) & 4) ? 8u : 0u);
  }
  uint32_t lines = ((v >> 16) & 1) | ((v >> 17) & 1) << 1 | ((v & 0x40000) ? 0 : 4);
  return (v & ~0x80000u) | ((phys.sense(lines) & 2) ? 0x80000u : 0u);
}

void fake_davicom::transmit() {
  // Needs the transmitter enabled in CSR6 bit 13 and a ring address from CSR4.
  if (!(regs.value(CSR6) & 0x2000) || tx_hold || !tx_current_) return;
  // One demand sends at most 16 descriptors. The position is kept, so the next demand continues
  // from there.
  for (unsigned int n = 0; n < MAX_WALK; n++) {
    uint8_t* d = dma.at<uint8_t>(tx_current_);
    uint32_t status = zuvo::load_le32(d);
    if (!(status & OWN)) return;
    uint32_t control = zuvo::load_le32(d + 4);
    EXPECT_TRUE(control & 0x01000000) << "chained descriptors";
    uint32_t len = control & 0x7ff;
    const uint8_t* p = dma.at<uint8_t>(zuvo::load_le32(d + 8));
    if (control & 0x08000000) {
      EXPECT_EQ(len, 192u) << "setup frame";
      setup_frames.emplace_back(p, p + len);
    } else {
      EXPECT_EQ(control & 0x60000000, 0x60000000u) << "first and last segment";
      sent.emplace_back(p, p + len);
    }
    // Clearing the whole status returns the descriptor to the driver with no error bits set.
    zuvo::store_le32(d, 0);
    tx_current_ = zuvo::load_le32(d + 12);
  }
}

bool fake_davicom::deliver(const bytes& frame, bool error, int length_override) {
  // A suspended receiver looks at the descriptor again when a frame comes.
  if (!rx_on() || !rx_current_) return false;
  uint8_t* d = dma.at<uint8_t>(rx_current_);
  // The position does not move on refusal, so a later call tries the same descriptor once the
  // driver has handed it back.
  if (!(zuvo::load_le32(d) & OWN)) return false;
  uint32_t control = zuvo::load_le32(d + 4);
  EXPECT_TRUE(control & 0x01000000) << "chained descriptors";
  size_t room = control & 0x7ff;
  bytes f = frame;
  if (f.size() < 60) f.resize(60, 0);  // as the sending station pads it
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  // The copy is cut to the buffer's size, but the status below still reports the full length.
  std::memcpy(dma.at<uint8_t>(zuvo::load_le32(d + 8)), f.data(), std::min(room, f.size()));
  uint32_t len = length_override >= 0 ? static_cast<uint32_t>(length_override)
                                      : static_cast<uint32_t>(f.size());
  // Length goes in from bit 16 and includes the CRC: a 14-byte frame is padded to 60, becomes 64,
  // and gives 0x00400300. Bit 31 stays clear, which returns the descriptor.
  zuvo::store_le32(d, (len & 0x3fff) << 16 | (rx_fragment ? 0 : 0x300) | (error ? 0x8000 : 0));
  rx_current_ = zuvo::load_le32(d + 12);
  return true;
}

}  // namespace zuvo_test
