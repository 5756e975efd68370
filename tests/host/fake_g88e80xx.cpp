// A register-level 88E80xx-family controller.
#include "tests/host/fake_g88e80xx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Emulates the controller behind a register window held in regs: accesses to ordinary registers go
// through that byte array, while a few offsets compute values or trigger actions. A driver
// programs ring addresses and switches units on through write(), and a transmit put index runs
// transmit() at once, inside that register write. Tests push frames in with deliver(). Both paths
// walk 8-byte list elements in fake DMA memory and report through post_status() into one ring
// shared by the ports. PHY registers are reached through a management command that finishes after
// some polls, and latched PHY events feed the interrupt source.
constexpr uint32_t CSR = 0x04, IRQ_SOURCE = 0x24, HW_ERROR = 0x10, HW_ERROR_MASK = 0x14,
                   STATUS_CTRL = 0xe80, STATUS_LAST = 0xe84, STATUS_LO = 0xe88, STATUS_HI = 0xe8c,
                   STATUS_PUT = 0xe9c;
constexpr uint32_t Q_CSR = 0x434, Q_PREFETCH = 0x450, Q_LAST = 0x454, Q_ADDR_LO = 0x458,
                   Q_ADDR_HI = 0x45c, Q_PUT = 0x464;
// The position in this table is also the index into queues_, so port p receives on entry p and
// transmits on entry 2 + p.
constexpr uint32_t QUEUES[4] = {0x000, 0x080, 0x280, 0x380};  // receive 0, 1; transmit 0, 1
constexpr uint32_t MAC_BASE = 0x2800, MAC_STRIDE = 0x1000, MAC_GP = 0x04, SMI_CTRL = 0x80,
                   SMI_DATA = 0x84;
constexpr uint16_t GP_TX = 0x1000, GP_RX = 0x0800;
// Top bit of an element's opcode byte. The driver sets it on list elements it hands over, and the
// controller sets it on status elements it fills.
constexpr uint8_t OWN = 0x80;
// A command completes on the second poll of the control register, so a driver that does not wait
// sees it unfinished.
constexpr int SMI_BUSY_READS = 2;
// PHY: control bits, specific status bits, interrupt causes.
constexpr uint16_t BMCR_RESET = 0x8000, BMCR_SPEED100 = 0x2000, BMCR_ANENABLE = 0x1000,
                   BMCR_PDOWN = 0x0800, BMCR_ANRESTART = 0x0200, BMCR_FULL = 0x0100,
                   BMCR_SPEED1000 = 0x0040;
constexpr uint16_t SS_1000 = 0x8000, SS_100 = 0x4000, SS_FULL = 0x2000, SS_RESOLVED = 0x0800,
                   SS_LINK = 0x0400;
constexpr uint16_t INT_AN_DONE = 0x0800, INT_LINK = 0x0400;
}  // namespace

fake_g88e80xx::fake_g88e80xx(fake_pci_bus& pci, fake_bus& h, const g88e80xx_model& m)
    : hw(h), model(m) {
  // Class 0x020000 is an Ethernet controller, and the window is advertised through the first base
  // address register at 0x10.
  fn = &pci.add(0, 0, 9, 0, m.vendor, m.device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = WINDOW;
  // Capability 0x10 is PCI Express. A model without it looks like a conventional PCI board.
  if (m.pcie) fake_pci_add_capability(*fn, 0x10, std::vector<uint8_t>(10, 0));
  dma.offset = 0;  // the controller takes processor addresses
  hw.map_mmio(MMIO_BASE, WINDOW, this);
  regs[0x11b] = m.chip_id;
  regs[0x11a] = static_cast<uint8_t>(m.chip_rev << 4);
  regs[0x119] = static_cast<uint8_t>(m.media);
  regs[0x11c] = m.ram_4k;
  regs[0x11e] = m.ports == 2 ? 3 : 0;
  // Both ports are filled in even on a single-port model; model.ports decides elsewhere which of
  // them count.
  for (unsigned int p = 0; p < 2; p++) {
    std::memcpy(regs + 0x100 + 8 * p, mac_addr[p], 6);
    phy[p][1] = 0x7949;
    phy[p][2] = 0x0141;
    phy[p][3] = 0x0c91;
  }
}

// The mapping must go before the object does, since the bus holds a plain pointer to it.
fake_g88e80xx::~fake_g88e80xx() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

uint32_t fake_g88e80xx::reg32(uint32_t off) const { return zuvo::load_le32(regs + off); }
uint16_t fake_g88e80xx::reg16(uint32_t off) const { return zuvo::load_le16(regs + off); }
uint16_t fake_g88e80xx::mac16(unsigned int port, uint32_t reg) const {
  return reg16(MAC_BASE + MAC_STRIDE * port + reg);
}

fake_g88e80xx::queue_state& fake_g88e80xx::queue(uint32_t base) {
  for (unsigned int i = 0; i < 4; i++)
    if (QUEUES[i] == base) return queues_[i];
  ADD_FAILURE() << "no queue at " << base;
  return queues_[0];
}

// A queue moves data only when both its switches are on. An unknown base gives false.
bool fake_g88e80xx::queue_on(uint32_t base) const {
  for (unsigned int i = 0; i < 4; i++)
    if (QUEUES[i] == base) return queues_[i].bmu_on && queues_[i].prefetch_on;
  return false;
}

uint64_t fake_g88e80xx::ring_address(uint32_t q) const {
  return reg32(q + Q_ADDR_LO) | static_cast<uint64_t>(reg32(q + Q_ADDR_HI)) << 32;
}

// Computed afresh on each read rather than stored, so the source drops as soon as its cause is
// cleared or masked. PHY register 0x12 masks the latched PHY events, giving 0x10 for port 0 and
// 0x1000 for port 1; hardware errors pass through their own mask register.
uint32_t fake_g88e80xx::isr_source() const {
  uint32_t s = 0;
  for (unsigned int p = 0; p < model.ports; p++)
    if (phy_pending_[p] & phy[p][0x12]) s |= p ? 0x1000 : 0x10;
  if (hw_error & reg32(HW_ERROR_MASK)) s |= 0x80000000u;
  return s;
}

// Writes the bytes little-endian with no side effects, so the emulation can update registers
// without triggering its own command handling.
void fake_g88e80xx::store(uint64_t offset, unsigned int size, uint64_t value) {
  for (unsigned int i = 0; i < size; i++) regs[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t fake_g88e80xx::read(uint64_t offset, unsigned int size) {
  // All ones of the access width, as from an absent device: a 2-byte read shifts by 48 and gives
  // 0xffff.
  if (offset + size > WINDOW || gone) return ~0ull >> (64 - 8 * size);
  uint32_t off = static_cast<uint32_t>(offset);
  if (off == IRQ_SOURCE) return isr_source();
  if (off == HW_ERROR) return hw_error;
  if (off == STATUS_PUT)
    return put_override >= 0 ? static_cast<uint16_t>(put_override) : status_write_;
  if (off >= MAC_BASE) {
    unsigned int port = (off - MAC_BASE) / MAC_STRIDE;
    uint32_t reg = (off - MAC_BASE) % MAC_STRIDE;
    // Polling the control register is what advances a command. The poll that brings the count to
    // zero carries it out first, and the register bytes are fetched below, so that same poll
    // already shows the finished state: 0x10 set for a read, 0x08 cleared for a write.
    if (reg == SMI_CTRL && smi_busy_[port] > 0 && --smi_busy_[port] == 0) {
      uint32_t ctrl = MAC_BASE + MAC_STRIDE * port + SMI_CTRL;
      unsigned int r = smi_reg_[port];
      if (smi_read_[port]) {
        uint16_t v = phy[port][r];
        // Reading the interrupt status returns the latched events and clears them, which also
        // drops the port's bit in the interrupt source.
        if (r == 0x13) {
          v = phy_pending_[port];
          phy_pending_[port] = 0;
        }
        if (phy_id_wrong && (r == 2 || r == 3)) v = 0xffff;
        store(MAC_BASE + MAC_STRIDE * port + SMI_DATA, 2, v);
        store(ctrl, 2, reg16(ctrl) | 0x10);
      } else {
        // The data register is sampled now, not when the command was issued, so the driver must
        // load it first and leave it alone until the command ends.
        phy_write(port, r, mac16(port, SMI_DATA));
        store(ctrl, 2, reg16(ctrl) & ~0x08);
      }
    }
  }
  uint64_t v = 0;
  for (unsigned int i = 0; i < size; i++) v |= static_cast<uint64_t>(regs[offset + i]) << (8 * i);
  return v;
}

void fake_g88e80xx::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (offset + size > WINDOW || gone) return;
  uint32_t off = static_cast<uint32_t>(offset);
  if (off >= MAC_BASE) {
    unsigned int port = (off - MAC_BASE) / MAC_STRIDE;
    uint32_t reg = (off - MAC_BASE) % MAC_STRIDE;
    // These checks only record a test failure; the write still takes effect.
    EXPECT_EQ(size, 2u) << "MAC registers are 16 bits wide";
    EXPECT_LT(port, model.ports) << "MAC of a port the board does not have";
    if (reg == SMI_CTRL) return smi_command(port, static_cast<uint16_t>(value));
    store(offset, size, value);
    return;
  }
  switch (off) {
    case CSR:
      // Clears the switches and read positions of all four queues and turns the status ring off.
      // The register bytes, including ring addresses, stay as they were.
      if (size == 1 && value == 1) {  // reset held: everything stops
        status_on_ = false;
        for (auto& q : queues_) q = {};
      }
      break;
    case STATUS_CTRL:
      // Reset is handled before start, so a value with both bits ends with the ring on and its
      // index at 0.
      if (value & 1) {
        status_on_ = false;
        status_write_ = 0;
      }
      if (value & 8) {
        EXPECT_NE(reg32(STATUS_LO), 0u) << "status ring started without its address";
        EXPECT_EQ(reg32(STATUS_LO) % 8, 0u);
        status_on_ = true;
      }
      return;  // a command register
    // This and the next two cases acknowledge hardware errors: each clears only its own bits of
    // hw_error, and only for the value it expects. The written value is still stored afterwards.
    case 0xe18:
      if (size == 1 && value == 1) hw_error &= ~0x20000000u;
      break;
    case 0x1c06:
      if (value & 0xf100) hw_error &= ~0x0c000000u;
      break;
    case 0x1d04:
      if (value == 0xffffffffu) hw_error &= ~0x02000000u;
      break;
  }
  for (unsigned int i = 0; i < 4; i++) {
    uint32_t q = QUEUES[i];
    if (off == q + Q_CSR) {
      EXPECT_EQ(size, 4u);
      if (value & 0x80) queues_[i].bmu_on = true;
      // Tested after the enable bit, so a value holding both leaves the queue off.
      if (value & 0x201) queues_[i].bmu_on = false;
      // Acknowledged checksum or parity errors of the queue.
      static constexpr uint32_t parity_bits[4] = {0x04, 0x400, 0x01, 0x100};
      // The bit depends on the queue: for transmit 0, index 2, it clears 0x01; for receive 1 it
      // clears 0x400.
      if (value & 0x800) hw_error &= ~parity_bits[i];
      return;
    }
    if (off == q + Q_PREFETCH) {
      EXPECT_EQ(size, 4u);
      // Prefetch reset rewinds the read position to 0 and stops fetching but keeps the queue's
      // other switch.
      if (value & 1) queues_[i] = {queues_[i].bmu_on, false, 0};
      // The address and last index must be programmed before the start bit.
      if (value & 8) {
        EXPECT_NE(ring_address(q), 0u) << "prefetch started without a list";
        EXPECT_EQ(reg16(q + Q_LAST), 127u) << "list of 128 elements";
        queues_[i].prefetch_on = true;
      }
      break;
    }
    if (off == q + Q_PUT) {
      EXPECT_EQ(size, 2u);
      EXPECT_LE(value, reg16(q + Q_LAST)) << "put index past the list";
      store(offset, size, value);
      // A transmit put index is stored first because transmit() reads it back. A receive put index
      // is only stored, and deliver() uses it later.
      if (i >= 2) transmit(i - 2);
      return;
    }
  }
  store(offset, size, value);
}

// Bits 6 to 10 select the PHY register and bit 5 a read. Reading register 0x13 is 0x13 << 6 | 0x20
// = 0x4e0; the finished read shows 0x4f0.
void fake_g88e80xx::smi_command(unsigned int port, uint16_t value) {
  EXPECT_EQ(value >> 11, 0) << "PHY address 0";
  EXPECT_EQ(smi_busy_[port], 0) << "management command while one is running";
  smi_reg_[port] = (value >> 6) & 0x1f;
  smi_read_[port] = value & 0x20;
  // A count of 0 never enters the completion branch in read(), so a stuck command keeps its
  // unfinished bits, and a retry does not trip the check above.
  smi_busy_[port] = smi_stuck ? 0 : SMI_BUSY_READS;  // stuck: busy, never done
  store(MAC_BASE + MAC_STRIDE * port + SMI_CTRL, 2, (value & ~0x18) | (smi_read_[port] ? 0 : 0x08));
}

void fake_g88e80xx::phy_write(unsigned int port, unsigned int reg, uint16_t value) {
  uint16_t* r = phy[port];
  if (reg == 0x13 || reg == 0x11) return;  // read only
  if (reg != 0) {
    r[reg] = value;
    return;
  }
  // Reset and restart are self-clearing, so they act below but never read back as set.
  r[0] = value & ~(BMCR_RESET | BMCR_ANRESTART);
  // Power-down drops the link without latching an event.
  if (value & BMCR_PDOWN) {
    r[0x11] = 0;
    return;
  }
  if (value & BMCR_ANENABLE) {
    if (value & (BMCR_RESET | BMCR_ANRESTART)) autoneg(port);
  } else if (value & BMCR_RESET) {
    // Forced speed and duplex: the link comes up as set.
    r[0x11] = 0;
    // With a partner, 0xa100 (reset, 100, full duplex) stores 0x2100 in register 0 and gives
    // status 0x6c00: link, resolved, full duplex and 100.
    if (link_partner[port]) {
      r[0x11] = SS_LINK | SS_RESOLVED | ((value & BMCR_FULL) ? SS_FULL : 0) |
                ((value & BMCR_SPEED1000) ? SS_1000 : (value & BMCR_SPEED100) ? SS_100 : 0);
      phy_pending_[port] |= INT_LINK;
    }
  }
}

// Settles at once, at gigabit full duplex whatever the driver advertised. Events are latched even
// when masked. Without a partner the status is zero and nothing is latched.
void fake_g88e80xx::autoneg(unsigned int port) {
  uint16_t* r = phy[port];
  if (!link_partner[port]) {
    r[0x11] = 0;
    return;
  }
  // 10/100 both duplexes, acknowledge, and the partner's pause abilities.
  r[5] = static_cast<uint16_t>(0xc1e1 | ((partner_pause[port] & 1) ? 0x400 : 0) |
                               ((partner_pause[port] & 2) ? 0x800 : 0));
  r[0x11] = SS_1000 | SS_FULL | SS_RESOLVED | SS_LINK;
  phy_pending_[port] |= INT_AN_DONE | INT_LINK;
}

// Plugging in negotiates only if autonegotiation is enabled; with forced settings the link waits
// for the next PHY reset. Unplugging leaves the speed and duplex bits but clears link and
// resolved, and latches a link event.
void fake_g88e80xx::set_link(unsigned int port, bool up) {
  link_partner[port] = up;
  if (up) {
    if (phy[port][0] & BMCR_ANENABLE) autoneg(port);
  } else {
    phy[port][0x11] &= ~(SS_LINK | SS_RESOLVED);
    phy_pending_[port] |= INT_LINK;
  }
}

bool fake_g88e80xx::post_status(uint32_t status, uint16_t len, uint8_t ctrl, uint8_t opcode) {
  if (!status_on_) return false;
  uint64_t base = reg32(STATUS_LO) | static_cast<uint64_t>(reg32(STATUS_HI)) << 32;
  // The register holds the last index, so 127 means 128 elements and index 127 wraps to 0.
  unsigned int size = reg16(STATUS_LAST) + 1u;
  uint8_t* le = at(base + 8 * status_write_);
  // The driver must clear the ownership bit after taking an element; a slot that still has it
  // means the ring is full, and nothing is overwritten.
  if (le[7] & OWN) return false;  // the driver has not taken it yet
  zuvo::store_le32(le, status);
  zuvo::store_le16(le + 4, len);
  le[6] = ctrl;
  le[7] = opcode | OWN;
  status_write_ = (status_write_ + 1) % size;
  status_written++;
  return true;
}

void fake_g88e80xx::transmit(unsigned int port) {
  uint32_t q = QUEUES[2 + port];
  queue_state& st = queues_[2 + port];
  // Every stage must be running, the MAC transmitter included. Otherwise the elements stay queued,
  // and the next put write or send_held() tries again.
  if (tx_hold || !queue_on(q) || !status_on_ || !(mac16(port, MAC_GP) & GP_TX)) return;
  unsigned int size = reg16(q + Q_LAST) + 1u, put = reg16(q + Q_PUT);
  if (put >= size) return;
  bytes frame;
  bool any = false;
  // An element is a 32-bit address, a 16-bit length, a control byte and an opcode byte. Buffers
  // are gathered until control bit 0x80 ends the frame.
  while (st.get != put) {
    uint8_t* le = at(ring_address(q) + 8 * st.get);
    uint8_t opcode = le[7];
    EXPECT_TRUE(opcode & OWN) << "element " << st.get << " not handed to the chip";
    uint32_t addr = zuvo::load_le32(le);
    uint16_t len = zuvo::load_le16(le + 4);
    switch (opcode & ~OWN) {
      case 0x21:  // high address bits of what follows
        EXPECT_EQ(addr, 0u);
        break;
      case 0x41: {
        uint8_t* p = at(addr);
        frame.insert(frame.end(), p, p + len);
        if (le[6] & 0x80) {
          sent.push_back(frame);
          frame.clear();
          any = true;
        }
        break;
      }
      default:
        ADD_FAILURE() << "transmit opcode " << int(opcode);
    }
    st.get = (st.get + 1) % size;
  }
  // The put index must cover whole frames, because a partial one is not kept for the next call.
  EXPECT_TRUE(frame.empty()) << "a frame without its end";
  if (!any) return;
  // One element reports both ports' read positions. Port 0 takes the low 12 bits; port 1's are
  // split, low 8 at the top of the status word and high 4 in the length. With 5 and 0x123 the
  // status is 0x23000005 and the length 1.
  unsigned int done0 = queues_[2].get, done1 = queues_[3].get;
  uint32_t status = (tx_done_override >= 0 ? static_cast<uint32_t>(tx_done_override) : done0) & 0xfff;
  status |= (done1 & 0xff) << 24;
  EXPECT_TRUE(post_status(status, static_cast<uint16_t>((done1 >> 8) & 0xf), 0, 0x68));
}

void fake_g88e80xx::send_held() {
  // Must be cleared first, since transmit() does nothing while it is set.
  tx_hold = false;
  for (unsigned int p = 0; p < model.ports; p++) transmit(p);
}

bool fake_g88e80xx::deliver(const bytes& frame, unsigned int port, uint32_t errors, int status_len,
                            int element_len) {
  uint32_t q = QUEUES[port];
  queue_state& st = queues_[port];
  if (!queue_on(q) || !status_on_ || !(mac16(port, MAC_GP) & GP_RX)) return false;
  unsigned int size = reg16(q + Q_LAST) + 1u, put = reg16(q + Q_PUT);
  while (st.get != put) {
    uint8_t* le = at(ring_address(q) + 8 * st.get);
    uint8_t opcode = le[7];
    uint32_t addr = zuvo::load_le32(le);
    uint16_t room = zuvo::load_le16(le + 4);
    EXPECT_TRUE(opcode & OWN) << "receive element " << st.get << " not handed to the chip";
    // Advanced before the opcode is examined, so elements that carry no buffer are consumed too,
    // even if the call then finds no buffer and returns false.
    st.get = (st.get + 1) % size;
    if ((opcode & ~OWN) == 0x12) {  // checksum start offsets
      EXPECT_EQ(addr, 0x000e000eu);
      continue;
    }
    if ((opcode & ~OWN) == 0x21) continue;
    EXPECT_EQ(opcode & ~OWN, 0x41) << "receive opcode";
    EXPECT_LE(frame.size(), room) << "a frame longer than the buffer";
    // The copy is clipped to the buffer, so an oversized frame fails the test without overrunning
    // memory.
    std::memcpy(at(addr), frame.data(), std::min<size_t>(room, frame.size()));
    rx_addresses.push_back(addr);
    uint32_t len = static_cast<uint32_t>(frame.size());
    uint32_t slen = status_len >= 0 ? static_cast<uint32_t>(status_len) : len;
    // The length sits from bit 16 up, with 0x100 marking a good frame: 60 bytes give 0x003c0100.
    uint32_t status = (slen & 0x7fff) << 16 | (errors ? errors : 0x100);
    // A full status ring gives false here although the buffer has already been filled and
    // consumed.
    return post_status(status, static_cast<uint16_t>(element_len >= 0 ? element_len : len),
                       static_cast<uint8_t>(port), 0x60);
  }
  return false;
}

}  // namespace zuvo_test
