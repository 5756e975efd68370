// A register-level atl1e controller.
#include "tests/host/fake_atl1e.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t EEPROM_PRESENT = 0x58, DMA_CAPS = 0x60, SPI = 0x200, TWSI = 0x218,
                   PHY_MISC = 0x1008, CONTROL = 0x1400, PHY_CONTROL = 0x140c, IDLE = 0x1410,
                   MDIO = 0x1414, MASTER = 0x1418, MAC_LOW = 0x1488, MAC_HIGH = 0x148c,
                   SRAM_RXF = 0x1524, LOAD_PTR = 0x1534, DESC_HIGH = 0x1540, PAGE0 = 0x1544,
                   TX_RING = 0x154c, PAGE_LEN = 0x1558, TX_LEN = 0x155c, PRODUCER = 0x15f0,
                   VALID0 = 0x15f4, ISR = 0x1600, IMR = 0x1604, CONSUMER = 0x1804,
                   PAGE0_WB = 0x1820, TX_WB = 0x1840;
constexpr uint32_t MDIO_START = 0x800000, MDIO_READ = 0x200000, MDIO_BUSY = 0x8000000;
constexpr uint32_t ISR_TX = 1u << 8, ISR_RX = 1u << 4, ISR_PHY = 1u << 12, ISR_FATAL28 = 1u << 28;
constexpr uint16_t PHY_LINK_UP = 0x400, PHY_LINK_DOWN = 0x800;
}  // namespace

// The options are copied before define_registers() runs, because the reset values and the EEPROM
// behaviour depend on them.
fake_atl1e::fake_atl1e(fake_pci_bus& pci, fake_bus& h, options o) : opt(o), hw(h) {
  fn = &pci.add(0, 0, 7, 0, 0x1969, opt.device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = 0x40000;
  fn->set8(0x08, opt.revision);
  fn->set32(0x44, 0xffffffff);  // power management state the driver clears
  dma.offset = 0;  // the driver hands over processor addresses
  define_registers();
  hw.map_mmio(BAR_ADDR, 0x2000, &regs);
  phy[1] = 0x7949;
  phy[2] = 0x0143;
  phy[3] = 0xbc80;
}

fake_atl1e::~fake_atl1e() {
  // The bus was given a pointer to `regs`, a member, so the mapping has to go before the object
  // does.
  hw.unmap(&regs);
  fn->bus = 0xfe;
}

int fake_atl1e::writes_to(uint32_t reg) const {
  int n = 0;
  // Only the exact address counts: a narrower write to a later byte of the same register is not
  // included.
  for (const fake_access& a : hw.log)
    if (a.kind == 'w' && !a.port && a.addr == BAR_ADDR + reg) n++;
  return n;
}

void fake_atl1e::define_registers() {
  regs.define(EEPROM_PRESENT, opt.eeprom ? 0x0000 : 0x6c00, 0, 2);
  regs.define(DMA_CAPS, (2u << 5) | (5u << 12), 0);  // write code 2, read code 5
  regs.define(SPI, 0x2000);
  // Bit 11 starts the address load and clears when it is done; a load that cannot finish leaves
  // the address registers alone. For 00:13:74:0a:0b:0c the low register becomes 0x740a0b0c and the
  // high one 0x0013.
  regs.define(TWSI, 0).on_write = [this](uint64_t v) {
    if (!(v & 0x800)) return;
    if (eeprom_stuck || !opt.eeprom) return;  // a load without an EEPROM never ends
    regs.value(MAC_LOW) = zuvo::load_be32(eeprom_mac + 2);
    regs.value(MAC_HIGH) = zuvo::load_be16(eeprom_mac);
    regs.value(TWSI) &= ~0x800ull;
  };
  regs.define(PHY_MISC, 0);
  // Bit 0 resets the controller and clears itself. The reset also drops the loaded state, so
  // running() is false until the ring pointers are loaded again. A write that enables the
  // transmitter sends whatever was queued earlier.
  regs.define(CONTROL, 0).on_write = [this](uint64_t v) {
    if (v & 1) soft_reset();
    regs.value(CONTROL) &= ~1ull;
    if (running()) transmit();
  };
  regs.define(0x1408, 0, ~0ull, 2);
  regs.define(0x140a, 0, ~0ull, 2);
  regs.define(PHY_CONTROL, 0, ~0ull, 2);
  regs.define(0x140e, 0, ~0ull, 2);
  regs.define(IDLE, 0, 0).on_read = [this](uint64_t) { return reset_stuck ? 0x1u : 0u; };
  // Commands finish within the write itself, with start and busy clear. Reading PHY register 1
  // with 0xa10000 leaves 0x21794d while the link is up: the command without its start bit, and the
  // PHY value in the low half.
  regs.define(MDIO, 0).on_write = [this](uint64_t v) {
    if (!(v & MDIO_START)) return;
    if (mdio_stuck) {
      regs.value(MDIO) = v | MDIO_BUSY;
      return;
    }
    unsigned int reg = (v >> 16) & 0x1f;
    uint32_t out = static_cast<uint32_t>(v) & ~(MDIO_START | MDIO_BUSY);
    if (v & MDIO_READ)
      out = (out & ~0xffffu) | phy_read(reg);
    else
      phy_write(reg, static_cast<uint16_t>(v));
    regs.value(MDIO) = out;
  };
  regs.define(MASTER, opt.master_bit17 ? 1u << 17 : 0, 0);
  regs.define(0x1480, 0);
  regs.define(MAC_LOW, zuvo::load_be32(boot_mac + 2));
  regs.define(MAC_HIGH, zuvo::load_be16(boot_mac));
  for (uint32_t r : {0x1490u, 0x1494u, 0x149cu, 0x14a0u, 0x1548u, 0x1560u, 0x157cu, 0x1584u,
                     0x15a0u, 0x15a4u, 0x15a8u, 0x15c0u, 0x15c4u, 0x1824u, TX_RING, TX_LEN,
                     PAGE0, PAGE_LEN, PAGE0_WB, TX_WB, IMR})
    regs.define(r, 0);
  regs.define(SRAM_RXF, 0x2800, 0);
  regs.define(DESC_HIGH, 0);
  // Loading restarts both directions: the transmit consumer returns to 0, and receiving begins at
  // the start of page 0 with sequence number 0. The ring addresses themselves are read later, when
  // they are used.
  regs.define(LOAD_PTR, 0).on_write = [this](uint64_t v) {
    if (!(v & 1)) return;
    EXPECT_EQ(regs.value(DESC_HIGH), 0u) << "32-bit descriptor addresses";
    loaded_ = true;
    consumer_ = 0;
    page = 0;
    fill = 0;
    seq = 0;
    regs.value(CONSUMER) = 0;
  };
  for (uint32_t r : {0x1580u, 0x1582u, 0x15c8u, 0x15cau, 0x15ccu, 0x15ceu}) regs.define(r, 0, ~0ull, 2);
  regs.define(PRODUCER, 0).on_write = [this](uint64_t) {
    if (running()) transmit();
  };
  for (unsigned int p = 0; p < 2; p++)
    regs.define(VALID0 + p, 0, ~0ull, 1).on_write = [this, p](uint64_t v) { valid_[p] = v & 1; };
  // Causes clear when written with 1; bit 31 holds interrupts off.
  fake_register& isr = regs.define(ISR, 0, 0x80000000, 4);
  isr.w1c = 0x7fffffff;
  // These two causes are worked out on each read instead of being stored, so writing 1 cannot
  // clear them. The PHY cause goes away once PHY register 0x13 is read or its enable bits in 0x12
  // are removed.
  isr.on_read = [this](uint64_t v) {
    if (phy_irq()) v |= ISR_PHY;
    if (fatal_at_config) v |= ISR_FATAL28;
    return v;
  };
  // The override changes only what this register reports; the engine's own index and the
  // write-back word stay true.
  regs.define(CONSUMER, 0, 0, 2).on_read = [this](uint64_t v) {
    return consumer_override >= 0 ? static_cast<uint64_t>(consumer_override) : v;
  };
  regs.define(0, 0, 0);  // read back to flush posted writes
}

// Forgets the rings, pages and interrupt state, but keeps the PHY and the station address
// registers. The driver has to program the rings, mark the pages valid and load the pointers again
// before anything moves.
void fake_atl1e::soft_reset() {
  resets++;
  loaded_ = false;
  consumer_ = 0;
  valid_[0] = valid_[1] = false;
  page = 0;
  fill = 0;
  seq = 0;
  for (uint32_t r : {ISR, IMR, TX_RING, TX_LEN, PAGE0, 0x1548u, PAGE_LEN, PAGE0_WB, 0x1824u, TX_WB,
                     CONSUMER, PRODUCER})
    regs.value(r) = 0;
}

void fake_atl1e::set_link(bool up) {
  // Remembers a drop even if the link returns before the driver looks, so a short outage is still
  // seen in PHY register 1.
  if (link && !up) link_dropped_ = true;
  link = up;
  phy_pending_ |= up ? PHY_LINK_UP : PHY_LINK_DOWN;
}

uint16_t fake_atl1e::phy_read(unsigned int reg) {
  switch (reg) {
    // After a down and up, the first read shows bit 2 clear and the second shows it set, so the
    // current state takes two reads.
    case 1: {  // link status latched low
      uint16_t v = static_cast<uint16_t>((phy[1] & ~4u) | (link && !link_dropped_ ? 4 : 0));
      link_dropped_ = false;
      return v;
    }
    // Packs the resolved speed into bits 14 and 15 and the duplex into bit 13: 1000 full duplex
    // gives 0x8000 + 0x2000 + 0x0800 = 0xa800. Without a link it reads 0.
    case 0x11: {
      if (!link) return 0;
      uint16_t s = opt.speed == 1000 ? 2 : opt.speed == 100 ? 1 : 0;
      return static_cast<uint16_t>(s << 14 | (opt.full_duplex ? 0x2000 : 0) | 0x0800);
    }
    // Reading acknowledges all pending link events at once, which also drops the PHY cause from
    // the interrupt status.
    case 0x13: {
      uint16_t v = phy_pending_;
      phy_pending_ = 0;
      return v;
    }
    default:
      return phy[reg];
  }
}

void fake_atl1e::phy_write(unsigned int reg, uint16_t v) {
  phy_writes.emplace_back(static_cast<uint16_t>(reg), v);
  // Register 0x1e is a data port for the debug address last written to 0x1d, so the pair is
  // recorded and phy[0x1e] stays unchanged.
  if (reg == 0x1e) {
    debug_writes.emplace_back(phy[0x1d], v);
    return;
  }
  if (reg == 0 && (v & 0x8200)) {  // reset or restart: autonegotiation ends at once
    autoneg_starts++;
    phy[reg] = static_cast<uint16_t>(v & ~0x8200u);
    if (link) phy_pending_ |= PHY_LINK_UP;
    return;
  }
  phy[reg] = v;
}

// Sends every descriptor from the consumer up to, but not including, the producer index. With 4
// descriptors, consumer 3 and producer 1, it sends 3 and 0, then stops at 1.
void fake_atl1e::transmit() {
  if (tx_hold) return;
  uint32_t count = static_cast<uint32_t>(regs.value(TX_LEN));
  uint32_t producer = static_cast<uint32_t>(regs.value(PRODUCER));
  // A failed ASSERT returns from here, so a zero length never reaches the modulo below and an
  // outside producer cannot keep the loop running.
  ASSERT_GT(count, 0u);
  ASSERT_LT(producer, count) << "producer index inside the ring";
  while (consumer_ != producer) {
    uint8_t* d = at(static_cast<uint32_t>(regs.value(TX_RING)) + 16 * consumer_);
    EXPECT_EQ(zuvo::load_le32(d + 4), 0u) << "upper address half";
    uint32_t word2 = zuvo::load_le32(d + 8), word3 = zuvo::load_le32(d + 12);
    EXPECT_EQ(word2 & ~0x3fffu, 0u);
    EXPECT_EQ(word3, 1u) << "end of packet, nothing else";
    uint8_t* p = at(zuvo::load_le32(d));
    sent.emplace_back(p, p + (word2 & 0x3fff));
    consumer_ = (consumer_ + 1) % count;
  }
  // The index is published in the register and in the driver's memory before the interrupt cause
  // is raised. This happens once per call, even when nothing was queued.
  regs.value(CONSUMER) = consumer_;
  zuvo::store_le32(at(static_cast<uint32_t>(regs.value(TX_WB))), consumer_);
  regs.value(ISR) |= ISR_TX;
}

void fake_atl1e::send_held() {
  tx_hold = false;
  if (running()) transmit();
}

// Lays a frame into the current page as a 16-byte status header followed by the data, then updates
// the write-back word and raises the receive cause last. A refused frame changes nothing.
bool fake_atl1e::deliver(const bytes& frame, rx_fault f) {
  if (!running() || !valid_[page]) return false;
  uint32_t base = static_cast<uint32_t>(regs.value(PAGE0 + 4 * page));
  uint32_t page_len = static_cast<uint32_t>(regs.value(PAGE_LEN));
  EXPECT_EQ(base % 32, 0u);
  bytes data = frame;
  data.insert(data.end(), {0xde, 0xad, 0xbe, 0xef});  // frame check sequence
  uint32_t len = static_cast<uint32_t>(data.size());
  uint8_t* hdr = at(base + fill);
  std::memset(hdr, 0, 16);
  // Fault values replace only what the header reports; the copy, the fill level and the running
  // sequence number follow the real frame.
  zuvo::store_le16(hdr, static_cast<uint16_t>(f.seq >= 0 ? f.seq : seq));
  zuvo::store_le16(hdr + 6, static_cast<uint16_t>((f.length >= 0 ? f.length : len) & 0x3fff));
  if (f.error) {
    hdr[9] = 0x02;
    hdr[10] = 0x01;
  }
  std::memcpy(hdr + 16, data.data(), len);
  seq++;
  // Headers start on 32-byte boundaries. A 60-byte frame is 64 with its check sequence and 80 with
  // the header, so the fill level grows by 96.
  fill += (len + 16 + 31) & ~31u;
  uint32_t wb_addr = static_cast<uint32_t>(regs.value(PAGE0_WB + 4 * page));
  zuvo::store_le32(at(wb_addr), f.written >= 0 ? static_cast<uint32_t>(f.written) : fill);
  // The test follows the copy, so the last frame may begin below the page length and run past it;
  // the page buffer needs slack for that.
  if (fill >= page_len) {  // the page is the driver's until it marks it valid again
    valid_[page] = false;
    page ^= 1;
    fill = 0;
  }
  regs.value(ISR) |= ISR_RX;
  return true;
}

}  // namespace zuvo_test
