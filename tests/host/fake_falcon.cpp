// A Falcon controller with its storage, board devices, PHY and MACs.
#include "tests/host/fake_falcon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

using zuvo::load_le32;
using zuvo::store_le16;
using zuvo::store_le32;

namespace {
constexpr uint32_t RING = 512;
// Ring and buffer addresses are used directly as host pointers, with no DMA offset applied.
uint8_t* host(uint64_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}
// Indexes into both offset tables below, so the order of all three must match.
enum { RX_PTR, TX_PTR, EV_PTR, EV_RPTR, BUF_TBL };
constexpr uint32_t A1_OFF[] = {0x11800, 0x11900, 0x11a00, 0x11b00, 0x18000};
constexpr uint32_t B0_OFF[] = {0xf40000, 0xf50000, 0xf60000, 0xfa0000, 0x800000};
// MAC registers are 16 bytes apart: register 0x16 is at 0x1200 + 0x160 = 0x1360.
constexpr uint32_t XMAC = 0x1200;
}  // namespace

fake_falcon::fake_falcon(fake_pci_bus& pci, fake_bus& h, falcon_model model) : hw(h), m(model) {
  fn = &pci.add(0, 0, 6, 0, 0x1924, m.revision == 1 ? 0x0703 : 0x0710, 0x020000);
  fn->set8(0x08, static_cast<uint8_t>(m.revision));
  fn->set32(0x18, static_cast<uint32_t>(BAR));
  fn->bar_size[2] = 0x4000000;
  hw.map_mmio(BAR, 0x4000000, this);
  // The pair reaches both devices through this pointer, so it must be set before any GPIO access.
  i2c_.f = this;
  flash_mem.assign(131072, 0xff);
  eeprom_mem.assign(m.small_eeprom ? 512 : 8192, 0xff);
  // The configuration block and MAC address, in the storage that holds them.
  std::vector<uint8_t>& cfg = m.flash ? flash_mem : eeprom_mem;
  std::memcpy(&cfg[0x310], mac, 6);
  uint8_t block[18] = {};
  store_le16(block, 0xfa1c);
  store_le16(block + 2, m.config_version);
  block[8] = 3;  // PHY address
  block[9] = m.phy_type;
  block[15] = m.board_type;
  std::memcpy(&cfg[0x3a0], block, sizeof(block));
  dev_a.mem[5] = 0x5a;  // reads back what the power sequence expects
  dev_b.mem[1] = 0x01;  // power good
  // Runs last because the register defaults depend on the model. It also counts, so resets is 1
  // before the driver does anything.
  reset();
}

fake_falcon::~fake_falcon() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

uint32_t fake_falcon::offsets(int which) const {
  return m.revision == 2 ? B0_OFF[which] : A1_OFF[which];
}

void fake_falcon::reset() {
  resets++;
  // An FPGA build keeps its queue tables and memory over a reset.
  if (m.asic) {
    regs_.clear();
    buffer_table.clear();
  } else {
    // Drops the registers below 0xf00000, which spares the B0 queue tables from 0xf40000 up. The
    // buffer_table map is left alone, so its ids still resolve.
    regs_.erase(regs_.begin(), regs_.lower_bound(0xf00000));
  }
  regs_[0x300] = m.asic ? 0 : (m.phy_10g ? 0x140000 : 0x150000);
  // A B0 ASIC with a 10G PHY and both storage devices reads 4 + 0x100 + 0x200 = 0x304.
  uint32_t status = (m.phy_10g ? 4 : 0) | (m.eeprom ? 0x100 : 0) | (m.flash ? 0x200 : 0);
  if (m.revision == 1 && !m.asic) status = m.phy_10g ? 4 : 0;  // presence is in the GPIO bits
  regs_[0x200] = status;
  regs_[0x210] = (m.revision == 1 && !m.asic) ? (m.eeprom ? 0x40 : 0) | (m.flash ? 0x80 : 0) : 0;
  regs_[0x140] = m.small_eeprom ? 2 : 0;
  regs_[0x800] = 0xffffffff;  // bits the set-up must keep or replace
  // All ring positions restart at zero together. Storage contents and the write enable latch are
  // not touched.
  tx_cons_ = tx_prod_ = rx_cons_ = rx_prod_ = ev_wptr_ = 0;
}

uint64_t fake_falcon::ring_of(uint32_t which) const {
  uint32_t base = offsets(which == 0 ? RX_PTR : which == 1 ? TX_PTR : EV_PTR);
  uint32_t id;
  // Each table has its own enable: bit 0 of the first word for receive, a nonzero third word for
  // transmit, and bit 23 of the word that also holds the id for events.
  switch (which) {
    case 0:
      if (!(reg(base) & 1)) return 0;
      id = reg(base + 4) >> 4;
      break;
    case 1:
      if (!reg(base + 8)) return 0;
      id = reg(base + 4) >> 4;
      break;
    default:
      if (!(reg(base) & 0x800000)) return 0;
      id = reg(base) & 0xfffff;
      break;
  }
  auto e = buffer_table.find(id);
  if (e == buffer_table.end()) {
    ADD_FAILURE() << "queue on buffer id " << id << " with no buffer-table entry";
    return 0;
  }
  // The entry holds a 4 KiB page number from bit 14 up: a ring at 0x5000 is entry 0x14000, and
  // 0x14000 >> 14 is page 5.
  return (e->second >> 14) << 12;
}

uint32_t fake_falcon::i2c_driven() const {
  uint32_t g = reg(0x210);
  // Setting GPIO bit 24 or 27 pulls that line low. The result has a 1 for each line left high: bit
  // 0 for the clock, bit 1 for data.
  return ((g & (1u << 24)) ? 0 : 1) | ((g & (1u << 27)) ? 0 : 2);
}
void fake_falcon::i2c_pair::lines(uint32_t driven) {
  // Both devices must see every change of the lines to follow the bus, even when the other one is
  // addressed.
  f->dev_a.lines(driven);
  f->dev_b.lines(driven);
}
uint32_t fake_falcon::i2c_pair::sense(uint32_t driven) {
  // The AND models a shared open-drain bus: a line is high only if neither device holds it low.
  return f->dev_a.sense(driven) & f->dev_b.sense(driven);
}

uint64_t fake_falcon::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u);
  uint32_t at = static_cast<uint32_t>(offset);
  switch (at) {
    case 0x220:
      return reset_hangs ? (reg(at) | 1) : (reg(at) & ~1u);
    case 0x630:
      // The count drops before it is tested. A set-up write loads 3, so two reads show busy and
      // the third shows bit 3 clear.
      if (mem_busy_reads_ > 0 && !mem_setup_hangs) mem_busy_reads_--;
      return (mem_busy_reads_ > 0 || mem_setup_hangs) ? (reg(at) | 8) : (reg(at) & ~8u);
    case 0x100: return spi_hangs ? (reg(at) | 0x80000000) : (reg(at) & 0x7fffffff);
    case 0x210: {
      uint32_t s = i2c_.sense(i2c_driven());
      // Input bits 8 and 11 come from the lines as sensed now; the other bits read back as
      // written.
      return (reg(at) & ~0x900u) | ((s & 1) ? 0x100 : 0) | ((s & 2) ? 0x800 : 0);
    }
    // The read itself is the acknowledge, so each one is counted.
    case 0x90: int_acks++; return 0;
    case 0x70: return 0;
    case 0xc50: return mdio_error ? 2 : 0;
    case XMAC + 16 * 0x16:
      // With link_after_checks at 2, two reads report no link and the third brings it up. The
      // counter then rests at -1 and link is left alone.
      if (link_after_checks >= 0) link = link_after_checks-- == 0;
      return link ? 0x1f0000 : 0;
    case XMAC + 16 * 0xf: return link ? 0 : 3;
    default: break;
  }
  return reg(at);
}

void fake_falcon::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u);
  uint32_t at = static_cast<uint32_t>(offset), v = static_cast<uint32_t>(value);
  uint32_t tbl = offsets(BUF_TBL);
  if (at >= tbl && at < tbl + 8 * 4096) {
    regs_[at] = v;
    // An entry is 8 bytes written as two words. The half not being written is taken from regs_, so
    // the halves may come in either order and the entry is complete after the second.
    uint32_t id = (at - tbl) / 8, lo = (at - tbl) % 8 == 0 ? v : reg(tbl + id * 8);
    uint32_t hi = (at - tbl) % 8 == 4 ? v : reg(tbl + id * 8 + 4);
    buffer_table[id] = uint64_t(hi) << 32 | lo;
    return;
  }
  // Stored before the switch because i2c_driven(), called below, reads the new GPIO value back
  // through reg().
  regs_[at] = v;
  switch (at) {
    case 0x220:
      if (v & 1) {
        reset();
        // reset() has just erased or kept registers by its own rules, so the written value is put
        // back.
        regs_[0x220] = v;
      }
      break;
    case 0x630:
      if (v & 8) mem_busy_reads_ = 3;
      break;
    case 0x100:
      if (v & 0x80000000) spi_command(v);
      break;
    case 0x210: i2c_.lines(i2c_driven()); break;
    case 0xc20: mdio_command(v); break;
    case 0x83c:
      EXPECT_LT(v, RING);
      // The expectation does not stop the test, so the index is also wrapped to stay inside the
      // ring.
      rx_prod_ = v % RING;
      break;
    case 0xa1c:
      EXPECT_LT(v, RING);
      tx_prod_ = v % RING;
      transmit();
      break;
    case XMAC + 16 * 2:
      if (v & 1) regs_[at] = xmac_reset_hangs ? 1 : 0;
      break;
    case XMAC + 16 * 0x10:
      if ((v & 1) && !xmac_reset_hangs) regs_[at] = v & ~1u;
      break;
    default:
      // The offset of this register depends on the revision, so it cannot be a case label.
      if (at == offsets(EV_RPTR)) {
        EXPECT_LT(v, RING);
        ev_rptr = v;
      }
      break;
  }
}

// --- SPI host interface ---

void fake_falcon::spi_command(uint32_t cmd) {
  // Command layout: bit 24 picks the flash, bits 16-20 the length, bit 15 the read direction, bits
  // 8-9 the number of address bytes, bits 0-7 the opcode.
  bool flash = cmd & (1u << 24);
  if (flash ? !m.flash : !m.eeprom) {
    ADD_FAILURE() << "SPI command to a device that is not there";
    return;
  }
  std::vector<uint8_t>& mem = flash ? flash_mem : eeprom_mem;
  size_t len = (cmd >> 16) & 0x1f;
  bool read = cmd & 0x8000;
  uint32_t abytes = (cmd >> 8) & 3;
  uint8_t op = cmd & 0xff;
  uint32_t address = reg(0x110);
  uint32_t want = flash ? 3 : m.small_eeprom ? 1 : 2;
  EXPECT_LE(len, 16u);
  if ((op & 0xf7) == 3 || (op & 0xf7) == 2) {
    EXPECT_EQ(abytes, want) << "address bytes";
    // The small EEPROM has 512 bytes but one address byte, so opcode bit 3 carries address bit 8:
    // opcode 0x0b with address 0x10 reads 0x110. Masking with 0xf7 lets both forms match the same
    // case.
    if (!flash && m.small_eeprom) address |= ((op >> 3) & 1) << 8;
  }
  uint8_t data[16] = {};
  // Loaded before the opcode runs, so a write finds its bytes here and a read replaces them.
  for (int i = 0; i < 4; i++) store_le32(data + 4 * i, reg(0x120 + 4 * i));
  switch (op & 0xf7) {
    case 3:
      EXPECT_TRUE(read);
      for (size_t i = 0; i < len; i++) data[i] = mem[(address + i) % mem.size()];
      break;
    case 2: {
      EXPECT_TRUE(wel_) << "write without write enable";
      // A write stays within one page, wrapping to the page's start as the
      // parts do: 8 bytes on the small EEPROM, 32 on the large one, 256 on
      // the flash.
      size_t page = flash ? 256 : m.small_eeprom ? 8 : 32;
      // On an 8-byte page, 4 bytes written at 0x0e go to 0x0e, 0x0f, 0x08 and 0x09.
      size_t start = address - address % page;
      if (wel_)
        for (size_t i = 0; i < len; i++)
          mem[(start + (address + i) % page) % mem.size()] = data[i];
      writes.push_back({flash, address, len});
      // The latch drops after each write, so every page needs its own write enable command.
      wel_ = false;
      break;
    }
    case 6 & 0xf7: wel_ = true; break;
    // Status always reads zero, so a write is finished by the time the driver asks.
    case 5: data[0] = 0; break;
    default: ADD_FAILURE() << "SPI command 0x" << std::hex << int(op);
  }
  if (read)
    for (int i = 0; i < 4; i++) regs_[0x120 + 4 * i] = load_le32(data + 4 * i);
}

// --- MDIO ---

void fake_falcon::mdio_command(uint32_t cmd) {
  mdio_frames.push_back(cmd);
  if (cmd == 0x10) return;  // abort
  // Bits 6-10 select the MMD in clause 45 and the register in clause 22. An id of 0x1840 is PHY 3,
  // selector 1; in clause 45 with register 0 the key becomes 0x10000.
  uint32_t id = reg(0xc40), phy = id >> 11, sel = (id >> 6) & 0x1f;
  EXPECT_EQ(phy, 3u) << "PHY address";
  bool clause45 = cmd == 1 || cmd == 2;
  EXPECT_EQ(clause45, m.phy_10g) << "frame clause";
  uint32_t key = clause45 ? (sel << 16 | reg(0xc30)) : sel;
  switch (cmd) {
    case 2:
    case 0x14: {
      uint16_t v = clause45 ? c45_value(key) : c22[key];
      regs_[0xc10] = v;
      break;
    }
    case 1:
    case 0x11: {
      uint16_t v = static_cast<uint16_t>(reg(0xc00));
      if (clause45) {
        c45[key] = v;
        // Setting bit 15 of an MMD's register 0 starts its reset, and c45_value() counts the reads
        // until it clears.
        if ((key & 0xffff) == 0 && (v & 0x8000)) mmd_reset_left_[sel] = mmd_reset_reads;
      } else {
        c22[key] = v;
      }
      break;
    }
    default: ADD_FAILURE() << "MDIO command 0x" << std::hex << cmd;
  }
}

uint16_t fake_falcon::c45_value(uint32_t key) {
  uint32_t mmd = key >> 16, r = key & 0xffff;
  uint16_t v = c45[key];
  if (r == 0 && (v & 0x8000)) {
    // Reset in progress: clears after some reads, or never.
    if (mmd_reset_left_[mmd] >= 0 && mmd_reset_left_[mmd]-- == 0) c45[key] = v &= 0x7fff;
  }
  // The link bit is merged into the returned value only; the stored register keeps what was
  // written.
  if (r == 1) v = static_cast<uint16_t>((v & ~4u) | (link ? 4 : 0));
  if (key == (4u << 16 | 0x18)) v = static_cast<uint16_t>((v & ~0x1000u) | (link ? 0x1000 : 0));
  // The read that clears the stored bit still returns it as it was; the next read sees it clear.
  if (key == (3u << 16 | 0xc004)) c45[key] = v & 0xbfff;  // the self-clearing bit 14
  return v;
}

// --- Queues ---

bool fake_falcon::event(uint32_t w0, uint32_t w1) {
  uint64_t ring = ring_of(2);
  if (!ring) return false;
  uint8_t* e = host(ring) + ev_wptr_ * 8;
  // A slot the host has not refilled with ones means the ring is full. Nothing is written and the
  // position stays.
  if (load_le32(e) != 0xffffffff || load_le32(e + 4) != 0xffffffff) return false;
  store_le32(e, w0);
  store_le32(e + 4, w1);
  ev_wptr_ = (ev_wptr_ + 1) % RING;
  return true;
}

void fake_falcon::transmit() {
  uint64_t ring = ring_of(1);
  // While held, the producer index still moves, so send_held() later walks everything queued
  // since.
  if (tx_hold || !ring) return;
  bool any = false;
  uint32_t last = 0;
  while (tx_cons_ != tx_prod_) {
    uint8_t* d = host(ring) + tx_cons_ * 8;
    uint32_t w0 = load_le32(d), w1 = load_le32(d + 4);
    EXPECT_EQ(w1 & 0xc0000000, 0u) << "transmit descriptor bits 30-31";
    // The second word holds address bits 32-47 in its low half and the length in bits 16-29:
    // 0x003c0001 is 60 bytes with high address 1.
    size_t len = (w1 >> 16) & 0x3fff;
    uint8_t* p = host(w0 | uint64_t(w1 & 0xffff) << 32);
    sent.emplace_back(p, p + len);
    last = tx_cons_;
    tx_cons_ = (tx_cons_ + 1) % RING;
    any = true;
  }
  if (any) {
    // One event covers the whole batch: descriptors 5, 6 and 7 are completed by a single event
    // with index 7, unless tx_index overrides it.
    uint32_t index = tx_index >= 0 ? static_cast<uint32_t>(tx_index) : last;
    EXPECT_TRUE(event(index & 0x1ff, 2u << 28)) << "event ring full";
  }
}

void fake_falcon::send_held() {
  tx_hold = false;
  transmit();
}

bool fake_falcon::deliver(const bytes& frame, const rx_opts& o) {
  uint64_t ring = ring_of(0);
  if (!ring || !ring_of(2) || rx_cons_ == rx_prod_) return false;
  // Unicast frames for another address are dropped as the filter would do: counted, reported as
  // handled, and without using a buffer or an event.
  if (!(frame[0] & 1) && std::memcmp(frame.data(), mac, 6) != 0) {
    filtered++;
    return true;
  }
  uint8_t* e = host(ring_of(2)) + ev_wptr_ * 8;
  // Checked before a buffer is used, because the result of event() below is ignored.
  if (load_le32(e) != 0xffffffff || load_le32(e + 4) != 0xffffffff) return false;
  uint8_t* d = host(ring) + rx_cons_ * 8;
  uint32_t w0 = load_le32(d), w1 = load_le32(d + 4);
  size_t room = (w1 >> 16) & 0x3fff;
  EXPECT_EQ(room, 1600u) << "receive buffer size";
  size_t n = std::min(room, frame.size());
  std::memcpy(host(w0 | uint64_t(w1 & 0xffff) << 32), frame.data(), n);
  // An overriding length changes only the event; the bytes copied stay limited by the buffer and
  // the frame.
  uint32_t len = o.length >= 0 ? static_cast<uint32_t>(o.length) : static_cast<uint32_t>(n);
  event((len & 0x3fff) << 16, (o.good ? 1u << 24 : 0));
  rx_cons_ = (rx_cons_ + 1) % RING;
  return true;
}

}  // namespace zuvo_test
