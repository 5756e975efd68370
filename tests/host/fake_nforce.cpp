// A register-level nForce Ethernet controller.
#include "tests/host/fake_nforce.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Byte offsets into the register window. The backing store regs_ is an array of 32-bit words, so
// each offset is divided by four before it indexes the array.
constexpr uint32_t IRQ_STATUS = 0x000, MAC_RESET = 0x034, PHY_IFACE = 0x0c0, TX_CTRL = 0x084, RX_CTRL = 0x094, MAC_A = 0x0a8,
                   MAC_B = 0x0ac, TX_RING = 0x100, RX_RING = 0x104, RING_SIZES = 0x108,
                   MAC_ORDER = 0x10c, READY = 0x130, TXRX_CTRL = 0x144, MII_STATUS = 0x180,
                   MII_CTRL = 0x190, MII_DATA = 0x194, MGMT_VERSION_REQ = 0x204;
constexpr uint32_t EV_RX = 0x2, EV_TX = 0x10, EV_LINK = 0x40;
// While this bit is set the controller owns the descriptor. Both engines stop at a descriptor
// without it and clear it on completion, which hands the slot back to the driver.
constexpr uint32_t OWN = 0x80000000u;
}  // namespace

fake_nforce::fake_nforce(fake_pci_bus& pci, fake_bus& h, options o) : hw(h), opt(o) {
  fn = &pci.add(0, 0, 7, 0, 0x10de, opt.device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = opt.window;
  dma.offset = 0;  // descriptors carry processor addresses
  regs_.assign(0x1000 / 4, 0);
  if (opt.mac_in_order) {
    // With the default address 00:1e:2a:11:22:33 this gives MAC_A 0x112a1e00 and MAC_B 0x3322. The
    // reversed form below gives 0x2a112233 and 0x001e.
    regs_[MAC_A / 4] = zuvo::load_le32(opt.mac);
    regs_[MAC_B / 4] = zuvo::load_le16(opt.mac + 4);
    regs_[MAC_ORDER / 4] = 0x8000;
  } else {
    regs_[MAC_A / 4] = zuvo::load_be32(opt.mac + 2);
    regs_[MAC_B / 4] = zuvo::load_be16(opt.mac);
  }
  if (opt.mgmt) regs_[TX_CTRL / 4] = 0x40040000;
  if (opt.rgmii) regs_[PHY_IFACE / 4] = 0x10000000;
  phy[0] = 0x1140;
  phy[1] = 0x7949;  // capabilities, extended status, link down
  phy[2] = opt.phy_id1;
  phy[3] = opt.phy_id2;
  phy[4] = 0x01e1;
  phy[5] = 0;
  hw.map_mmio(BAR_ADDR, opt.window, this);
}

fake_nforce::~fake_nforce() {
  // The bus was given a raw pointer to this object, so the mapping has to go before the object
  // does.
  hw.unmap(this);
  fn->bus = 0xfe;
}

void fake_nforce::set_link(bool up) {
  bool was = phy[1] & 4;
  if (up) {
    phy[1] |= 0x24;
    phy[5] = 0x45e1;  // partner: 100 full and the rest
  } else {
    phy[1] &= static_cast<uint16_t>(~0x24);
    phy[5] = 0;
  }
  // Only a change raises the event; setting the same state twice leaves the interrupt status
  // alone.
  if (was != up) raise(EV_LINK);
}

void fake_nforce::mii_command(uint32_t v) {
  if (mii_stuck) {
    // The busy bit stays set and neither the data register nor the PHY is touched, so a driver
    // that polls for completion has to time out.
    regs_[MII_CTRL / 4] = v | 0x8000;
    return;
  }
  // For example, 0x424 selects PHY 1, register 4, with the write bit 0x400 set.
  unsigned int addr = (v >> 5) & 0x1f, r = v & 0x1f;
  regs_[MII_CTRL / 4] = v & ~0x8000u;
  // An absent address reads as all ones, which lets a bus scan move on. A phy_addr of -1 matches
  // none of the 32 addresses.
  if (static_cast<int>(addr) != opt.phy_addr) {
    regs_[MII_DATA / 4] = 0xffff;
    return;
  }
  if (v & 0x400) {
    // The value comes from the data register, so the driver must store it there before it issues
    // the command. The log keeps it as written, before the masking below.
    uint16_t d = static_cast<uint16_t>(regs_[MII_DATA / 4]);
    phy_writes.emplace_back(r, d);
    if (r == 0) d &= static_cast<uint16_t>(~0x8200);  // reset and restart complete at once
    // Pause bits the PHY does not implement are dropped. With pause_bits 0x400, writing 0xde1
    // stores 0x5e1.
    if (r == 4) d = static_cast<uint16_t>((d & ~0xc00) | (d & opt.pause_bits));
    if (r != 1 && r != 2 && r != 3 && r != 5) phy[r] = d;
    // Only bit 0x200 of the status register is writable, so a driver write cannot alter the link
    // bit that set_link() controls.
    if (r == 1) phy[1] = static_cast<uint16_t>((phy[1] & ~0x200) | (d & 0x200));
  } else {
    regs_[MII_DATA / 4] = phy[r];
  }
}

bool fake_nforce::deliver(const bytes& f, bool error) {
  if (!(regs_[RX_CTRL / 4] & 1) || !(phy[1] & 4)) return true;  // lost on the wire
  uint32_t base = regs_[RX_RING / 4];
  // RING_SIZES holds each count minus one, receive in the high half and transmit in the low half:
  // 0x003f001f means 64 receive and 32 transmit descriptors.
  uint32_t count = (regs_[RING_SIZES / 4] >> 16) + 1;
  if (!base) return false;
  uint8_t* d = dma.at(base + 8 * (rx_cur_ % count));
  uint32_t flags = zuvo::load_le32(d + 4);
  if (!(flags & OWN)) return false;
  uint32_t cap = flags & 0xffff;
  uint32_t addr = zuvo::load_le32(d);
  if (!addr) {
    ADD_FAILURE() << "receive buffer at address 0";
    return false;
  }
  // A frame longer than the posted buffer is cut to fit. rx_length changes only the reported
  // length, not the bytes copied.
  size_t n = f.size() < cap ? f.size() : cap;
  std::memcpy(dma.at(addr), f.data(), n);
  uint32_t len = rx_length >= 0 ? static_cast<uint32_t>(rx_length) : static_cast<uint32_t>(n);
  zuvo::store_le32(d + 4, (error ? 0x40010000u : 0) | (len & 0xffff));
  rx_cur_ = (rx_cur_ + 1) % count;
  raise(EV_RX);
  return true;
}

void fake_nforce::transmit() {
  if (!(regs_[TX_CTRL / 4] & 1)) return;
  uint32_t base = regs_[TX_RING / 4];
  uint32_t count = (regs_[RING_SIZES / 4] & 0xffff) + 1;
  for (uint32_t n = 0; n < count; n++) {
    uint8_t* d = dma.at(base + 8 * (tx_cur_ % count));
    uint32_t flags = zuvo::load_le32(d + 4);
    // The position stays at the first descriptor the driver still owns, and the next kick resumes
    // there.
    if (!(flags & OWN)) return;
    if (!(flags & 0x10000)) ADD_FAILURE() << "transmit descriptor without the last-fragment bit";
    // The descriptor stores the length minus one, so 0x3b sends 60 bytes.
    uint32_t len = (flags & 0x3fff) + 1;
    uint8_t* p = dma.at(zuvo::load_le32(d));
    sent.emplace_back(p, p + len);
    tx_flags.push_back(flags);
    zuvo::store_le32(d + 4, flags & ~OWN);
    tx_cur_ = (tx_cur_ + 1) % count;
    raise(EV_TX);
  }
}

uint64_t fake_nforce::read(uint64_t offset, unsigned int size) {
  if (size != 4 || (offset & 3)) {
    ADD_FAILURE() << "access of " << size << " bytes at 0x" << std::hex << offset;
    return ~0ull;
  }
  return regs_[offset / 4];
}

void fake_nforce::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (size != 4 || (offset & 3)) {
    ADD_FAILURE() << "access of " << size << " bytes at 0x" << std::hex << offset;
    return;
  }
  uint32_t v = static_cast<uint32_t>(value);
  uint32_t& r = regs_[offset / 4];
  switch (offset) {
    case IRQ_STATUS:
      // Writing a one clears that event bit; zeros leave pending events in place.
      r &= ~v;
      return;
    case MII_STATUS:
      r &= ~v;
      return;
    case MII_CTRL:
      mii_command(v);
      return;
    case MAC_RESET:
      // Asserting the reset clears the station address and its order bit.
      if (v) regs_[MAC_A / 4] = regs_[MAC_B / 4] = regs_[MAC_ORDER / 4] = 0;
      r = v;
      return;
    case TXRX_CTRL:
      r = v;
      if (v & 1) transmit();
      if (v & 2) regs_[READY / 4] |= 0x80000000u;
      // Rewinding comes after the transmit kick, so a write with both bits sends from the old
      // position first.
      if (v & 0x10) tx_cur_ = rx_cur_ = 0;
      return;
    case TX_CTRL: {
      uint32_t before = r;
      if (opt.mgmt) {
        // The management unit's semaphore nibble stays its own; the host's
        // nibble reads back. A toggled data-start bit asks for the version.
        r = (v & ~0xf00u) | (before & 0xf00);
        if (((before ^ v) & 0x100000) && regs_[MGMT_VERSION_REQ / 4] == 1 && !opt.mgmt_silent)
          r ^= 0x10000;
      } else {
        r = v;
      }
      // transmit() does nothing while the transmitter is off, so descriptors queued earlier go out
      // when the enable bit rises.
      if ((v & 1) && !(before & 1)) transmit();
      return;
    }
    default:
      r = v;
      return;
  }
}

}  // namespace zuvo_test
