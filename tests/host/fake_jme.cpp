// A register-level jme controller.
#include "tests/host/fake_jme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t TXCS = 0x000, TXDBA_LO = 0x004, TXDBA_HI = 0x008, TXQDC = 0x00c,
                   TXNDA = 0x010, RXCS = 0x020, RXDBA_LO = 0x024, RXDBA_HI = 0x028,
                   RXQDC = 0x02c, RXNDA = 0x030, RXUMA_LO = 0x038, RXUMA_HI = 0x03c, SMI = 0x050,
                   GHC = 0x054, PHY_LINK = 0x430, SMBCSR = 0x440, IEVE = 0x820, IENS = 0x828,
                   IENC = 0x82c, CHIPMODE = 0x844;
constexpr uint32_t EV_TX = 1, EV_RX = 1u << 8, EV_RX_EMPTY = 1u << 12, EV_LINK = 1u << 29;
}  // namespace

fake_jme::fake_jme(fake_pci_bus& pci, fake_bus& h, options o) : opt(o), hw(h) {
  fn = &pci.add(0, 0, 8, 0, 0x197b, opt.device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = 0x4000;
  fn->set8(0x59, opt.pcie_byte);
  dma.offset = 0;  // the driver hands over processor addresses
  phy[0] = 0x1000;
  phy[1] = 0x7949;
  phy[26] = 0x0002;
  define_registers();
  hw.map_mmio(BAR_ADDR, 0x1000, &regs);
}

// The register file is unmapped before it is destroyed with this object. The PCI function stays
// with its bus object and is only renumbered, away from the place it was added at.
fake_jme::~fake_jme() {
  hw.unmap(&regs);
  fn->bus = 0xfe;
}

void fake_jme::define_registers() {
  // Frames go out only when the enable bit 0 and the start bit 8 are written together. The whole
  // ring is walked inside this write, so completed descriptors are visible as soon as it returns.
  regs.define(TXCS, 0).on_write = [this](uint64_t v) {
    regs.value(TXCS) = v & ~0x100ull;  // queue start self-clears
    if ((v & 1) && (v & 0x100)) transmit();
  };
  regs.define(TXDBA_LO, 0);
  regs.define(TXDBA_HI, 0);
  regs.define(TXQDC, 0);
  // The address becomes a ring index relative to the base, so the base has to be programmed first:
  // base 0x1000 and address 0x1030 give index 3.
  regs.define(TXNDA, 0).on_write = [this](uint64_t v) {
    uint32_t base = static_cast<uint32_t>(regs.value(TXDBA_LO));
    EXPECT_EQ((v - base) % 16, 0u);
    tx_index = static_cast<unsigned int>((v - base) / 16);
  };
  regs.define(RXCS, 0).on_write = [this](uint64_t v) { regs.value(RXCS) = v & ~4ull; };
  regs.define(RXDBA_LO, 0);
  regs.define(RXDBA_HI, 0);
  regs.define(RXQDC, 0);
  regs.define(RXNDA, 0).on_write = [this](uint64_t v) {
    uint32_t base = static_cast<uint32_t>(regs.value(RXDBA_LO));
    EXPECT_EQ((v - base) % 16, 0u);
    rx_index = static_cast<unsigned int>((v - base) / 16);
  };
  for (uint32_t r : {0x014u, 0x01cu, 0x034u, 0x040u, 0x044u, 0x048u, 0x04cu, 0x808u, 0x80cu})
    regs.define(r, 0);
  regs.define(RXUMA_LO, 0);
  regs.define(RXUMA_HI, 0);
  // Bit 4 starts an access, bit 5 makes it a write, bits 6-10 select the PHY, bits 11-15 the
  // register, and the upper half carries data. The access ends at once, with bit 4 cleared in the
  // stored result. Reading register 1 with 0x0850 leaves 0x79490840 at the default PHY values.
  regs.define(SMI, 0).on_write = [this](uint64_t v) {
    if (!(v & 0x10)) return;
    unsigned int addr = (v >> 6) & 0x1f, reg = (v >> 11) & 0x1f;
    EXPECT_EQ(addr, 1u) << "the PHY sits at address 1";
    uint32_t out = static_cast<uint32_t>(v) & 0xffef;
    if (v & 0x20)
      phy_write(reg, static_cast<uint16_t>(v >> 16));
    else
      out |= static_cast<uint32_t>(addr == 1 ? phy_read(reg) : 0xffff) << 16;
    regs.value(SMI) = out;
  };
  // Bit 30 resets the MAC and clears itself. Both queues stop and both indexes go back to 0, but
  // the ring bases, the enabled events and the PHY state survive.
  regs.define(GHC, 0).on_write = [this](uint64_t v) {
    if (!(v & 0x40000000)) return;
    mac_resets++;
    regs.value(GHC) = v & ~0x40000000ull;
    regs.value(TXCS) = 0;
    regs.value(RXCS) = 0;
    tx_index = rx_index = 0;
  };
  // The link word is worked out on each read, so it follows changes to `opt`, the cable and the
  // PHY without being stored. 1000 Mbit/s at full duplex gives 0x0c00 | 0x8000 | 0x2000 = 0xac00.
  regs.define(PHY_LINK, 0, 0).on_read = [this](uint64_t) -> uint64_t {
    if (!link_on()) return 0;
    uint32_t s = opt.speed == 1000 ? 2 : opt.speed == 100 ? 1 : 0;
    return 0x0c00u | s << 14 | (opt.full_duplex ? 0x2000u : 0);
  };
  // Writing bit 16 copies the EEPROM address into the unicast address registers, low byte first:
  // the default bytes become 0x018c1b00 and 0x0302. Bits 16 and 17 then clear to show completion,
  // and `reload_stuck` leaves them set.
  regs.define(SMBCSR, opt.eeprom ? 0x20 : 0).on_write = [this](uint64_t v) {
    if (!(v & 0x10000) || reload_stuck) return;
    regs.value(RXUMA_LO) = zuvo::load_le32(eeprom_mac);
    regs.value(RXUMA_HI) = zuvo::load_le16(eeprom_mac + 4);
    regs.value(SMBCSR) &= ~0x30000ull;
  };
  fake_register& ieve = regs.define(IEVE, 0, 0);
  // Events are acknowledged by writing ones to their bits. The `gone` override affects only
  // register reads by the driver, so the stored events remain intact for events().
  ieve.w1c = ~0ull;
  ieve.on_read = [this](uint64_t v) { return gone ? 0xffffffffull : v; };
  // The set and clear registers share int_enabled: ones written to the first enable events, ones
  // written to the second disable them, zeros change nothing, and both read back the combined
  // mask.
  fake_register& ens = regs.define(IENS, 0);
  ens.on_write = [this](uint64_t v) { int_enabled |= static_cast<uint32_t>(v); };
  ens.on_read = [this](uint64_t) { return int_enabled; };
  fake_register& enc = regs.define(IENC, 0);
  enc.on_write = [this](uint64_t v) { int_enabled &= ~static_cast<uint32_t>(v); };
  enc.on_read = [this](uint64_t) { return int_enabled; };
  regs.define(CHIPMODE, static_cast<uint64_t>(opt.revision) << 8 | 0x0003u << 16, 0);
}

void fake_jme::set_link(bool up) {
  bool before = link_on();
  cable = up;
  // An event is raised only if the resolved link changed, so plugging a cable in before
  // autonegotiation has finished stays silent.
  if (link_on() != before) regs.value(IEVE) |= EV_LINK;
}

uint16_t fake_jme::phy_read(unsigned int reg) { return phy[reg]; }

void fake_jme::phy_write(unsigned int reg, uint16_t v) {
  if (reg != 0) {
    phy[reg] = v;
    return;
  }
  bool before = link_on();
  if (v & 0x8000) {  // reset: defaults, negotiation to be restarted
    phy[0] = 0x1000;
    autoneg_done = false;
  } else {
    // The restart bit 0x0200 is not kept. Writing 0x1200 stores 0x1000 and completes negotiation
    // immediately, but with the power-down bit 0x0800 also set the restart is ignored and the link
    // stays down.
    phy[0] = static_cast<uint16_t>(v & ~0x0200u);
    if (v & 0x0800) autoneg_done = false;
    if ((v & 0x1200) == 0x1200 && !(v & 0x0800)) autoneg_done = true;  // ends at once
  }
  if (link_on() != before) regs.value(IEVE) |= EV_LINK;
}

void fake_jme::transmit() {
  uint32_t base = static_cast<uint32_t>(regs.value(TXDBA_LO));
  uint32_t size = static_cast<uint32_t>(regs.value(TXQDC));
  ASSERT_NE(base, 0u) << "transmit queue started without a ring";
  ASSERT_EQ(size, 16u);
  EXPECT_EQ(regs.value(TXDBA_HI), 0u);
  // The walk ends at the first descriptor whose ownership bit 0x80 is clear. The bound on n stops
  // it after one lap.
  for (uint32_t n = 0; n < size; n++) {
    uint8_t* d = at(base + 16 * tx_index);
    if (!(d[3] & 0x80)) break;
    uint16_t len = zuvo::load_le16(d + 4);
    EXPECT_EQ(zuvo::load_le16(d + 8), len) << "packet size";
    uint8_t* p = at(zuvo::load_le32(d + 12));
    sent.emplace_back(p, p + len);
    // Clearing the ownership bit returns the descriptor to the driver and keeps the walk from
    // sending it again.
    d[3] = static_cast<uint8_t>((d[3] & ~0x80) | (tx_error ? 0x08 : 0));
    tx_index = (tx_index + 1) % size;
    regs.value(IEVE) |= EV_TX;
  }
}

bool fake_jme::deliver(const bytes& frame, rx_fault f) {
  if (!rx_running()) return false;
  uint32_t base = static_cast<uint32_t>(regs.value(RXDBA_LO));
  uint32_t size = static_cast<uint32_t>(regs.value(RXQDC));
  EXPECT_EQ(size, 16u);
  if (!size) return false;
  uint8_t* d = at(base + 16 * rx_index);
  if (!(d[3] & 0x80)) {
    regs.value(IEVE) |= EV_RX_EMPTY;
    return false;
  }
  // The buffer size shares its field with the received length, so it has to be read before the
  // write-back below replaces it.
  uint16_t room = zuvo::load_le16(d + 4);
  EXPECT_EQ(zuvo::load_le32(d + 8), 0u) << "upper address half";
  uint8_t* p = at(zuvo::load_le32(d + 12));
  std::memcpy(p, frame.data(), std::min<size_t>(room, frame.size()));
  d[3] = 0;
  // A negative `length` stands for the frame's real size. Any other value is reported as given,
  // even if it disagrees with the bytes copied.
  zuvo::store_le16(d + 4, static_cast<uint16_t>(f.length >= 0 ? f.length : frame.size()));
  d[6] = f.errors;
  d[7] = static_cast<uint8_t>(0x80 | f.count);
  // A frame over several descriptors takes the ones after its first too.
  for (unsigned int k = 1; k < f.count && k < size; k++) {
    // Follow-on descriptors wrap with the ring: starting at index 15 with a count of 3 also takes
    // 0 and 1, and the next frame goes to index 2. Only ownership and the done byte are cleared,
    // since no data is spread over them.
    uint8_t* dk = at(base + 16 * ((rx_index + k) % size));
    dk[3] = 0;
    dk[7] = 0;
  }
  // A reported count of 0 still uses up one descriptor, otherwise the next frame would land on the
  // same one.
  rx_index = (rx_index + (f.count ? f.count : 1)) % size;
  regs.value(IEVE) |= EV_RX;
  return true;
}

}  // namespace zuvo_test
