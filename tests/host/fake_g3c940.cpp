// A register-level 3C940-family controller.
#include "tests/host/fake_g3c940.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t CONTROL = 0x04, IRQ_SOURCE = 0x18, MAC_ADDR = 0x100, MEDIA = 0x119, CONFIG = 0x11a,
                   CHIP = 0x11b, RAM = 0x11c, PHY_TYPE = 0x11d;
constexpr uint32_t GE_MAC = 0x2000, YU_MAC = 0x2800, MAC_STRIDE = 0x1000;
// Offsets from a queue's base: for base 0x280 the command register is at 0x6b4 and the packet RAM
// start at 0xa80.
constexpr uint32_t Q_ADDR_LO = 0x420, Q_ADDR_HI = 0x424, Q_COMMAND = 0x434, RAM_START = 0x800,
                   RAM_END = 0x804, RAM_WRITE = 0x808, RAM_READ = 0x80c, RAM_CONTROL = 0x828;
// The driver sets OWN to hand a descriptor over, and the fake clears it when done with it.
constexpr uint32_t OWN = 0x80000000, TX_FRAME = 0x60000000, RX_START = 0x40000000;
// The first status read after a PHY access reports busy and the second reports it finished.
constexpr int BUSY_READS = 2;
// Per-port controller registers (port 1 at +0x80).
constexpr uint32_t port_regs[] = {0x0c18, 0x0c1c, 0x0c24, 0x0c28, 0x0c3c, 0x0c48, 0x0c4c,
                                  0x0c50, 0x0d18, 0x0d1c, 0x0d24, 0x0d28, 0x0d48, 0x0f00,
                                  0x0f04, 0x0f08, 0x0f0c, 0x0f10, 0x0210, 0x0200, 0x0208};
}  // namespace

fake_g3c940::fake_g3c940(fake_pci_bus& pci, fake_bus& h, model mm) : hw(h), m(mm) {
  fn = &pci.add(0, 0, 11, 0, m.vendor, m.device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = 0x4000;
  hw.map_mmio(MMIO_BASE, 0x4000, this);
  for (auto& p : phy) {
    p[0] = 0x1140;
    p[1] = 0x7949;  // no link
    if (ge() && m.phy_type == 1) {
      p[2] = 0x0020;
      p[3] = 0x6041;
      p[0x1b] = 0xffff;  // every event masked
    } else if (ge()) {
      p[1] = 0x0149;
    } else {
      p[2] = 0x0141;
      p[3] = 0x0cb2;
    }
  }
  // Fills the register window from the model; the count then returns to zero so that it covers
  // only resets made through the control register.
  soft_reset();
  resets = 0;
}

fake_g3c940::~fake_g3c940() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

uint32_t fake_g3c940::r32(uint32_t off) const { return zuvo::load_le32(regs + off); }
uint16_t fake_g3c940::r16(uint32_t off) const { return zuvo::load_le16(regs + off); }

// Clears the whole window, then puts the identity bytes back, as they would otherwise read 0.
// Queues keep only their base. PHY registers and cables are not touched, so a link survives.
void fake_g3c940::soft_reset() {
  resets++;
  std::memset(regs, 0, sizeof(regs));
  std::memcpy(regs + MAC_ADDR, mac[0], 6);
  std::memcpy(regs + MAC_ADDR + 8, mac[1], 6);
  regs[MEDIA] = static_cast<uint8_t>(m.media);
  regs[CONFIG] = m.config;
  regs[CHIP] = m.chip_id;
  regs[RAM] = m.ram;
  regs[PHY_TYPE] = m.phy_type;
  for (auto* q : {&rxq_[0], &rxq_[1], &txq_[0], &txq_[1]}) *q = queue{q->base};
  for (unsigned int p = 0; p < 2; p++) {
    phy_busy_[p] = 0;
    ge_ready_[p] = yu_valid_[p] = false;
  }
}

bool fake_g3c940::mac_running(unsigned int port) const {
  // Both bits of the mask must be set; with only one, the port neither sends nor receives.
  if (ge()) return (ge_mac(port, 0) & 3) == 3;
  return (yu_mac(port, 4) & 0x1800) == 0x1800;
}

// --- PHY ---

uint16_t fake_g3c940::phy_read(unsigned int port, unsigned int reg) {
  // The value is taken before the latch is cleared, so one read returns the events and also
  // withdraws the PHY interrupt they raised.
  uint16_t v = phy[port][reg];
  if (!ge() && reg == 0x13) phy[port][0x13] = 0;  // latched events clear on read
  if (ge() && m.phy_type == 1 && reg == 0x1a) phy[port][0x1a] = 0;
  if (ge() && m.phy_type == 0 && reg == 1) internal_event_[port] = false;
  return v;
}

void fake_g3c940::phy_write(unsigned int port, unsigned int reg, uint16_t v) {
  switch (reg) {
    case 1: case 2: case 3: case 5: case 10: case 0x11: case 0x13: case 0x19: case 0x1a:
      return;  // read-only
  }
  phy[port][reg] = v;
  if (reg == 0) phy_control_written[port] = v;
  // Both bits clear themselves: writing 0x1340 leaves 0x1140 in the register, while
  // phy_control_written keeps 0x1340. Running set_cable again resolves pause from the abilities
  // now in register 4.
  if (reg == 0 && (v & 0x8200)) {  // reset or restart negotiation
    phy[port][0] = v & ~0x8200;
    if (cable[port]) set_cable(port, true);
  }
}

bool fake_g3c940::phy_pending(unsigned int port) const {
  // The mask registers have opposite senses: a one in 0x12 enables an event, a one in 0x1b
  // suppresses it. The internal PHY has no mask.
  if (!ge()) return phy[port][0x13] & phy[port][0x12];
  if (m.phy_type == 1) return phy[port][0x1a] & ~phy[port][0x1b];
  return internal_event_[port];
}

// Pause resolution of the copper PHYs from the two ends' abilities, as
// autonegotiation defines it: whether this end sends pause frames (tx) and
// whether it obeys them (rx).
static void resolve_pause(bool local_sym, bool local_asym, bool partner_sym, bool partner_asym,
                          bool* tx, bool* rx) {
  *tx = *rx = false;
  // Symmetric ability on both ends settles it whatever the asymmetric bits say. Otherwise pause
  // can go one way only: a local end with both abilities facing an asymmetric-only partner gets
  // receive pause alone.
  if (local_sym && partner_sym)
    *tx = *rx = true;
  else if (!local_sym && local_asym && partner_sym && partner_asym)
    *tx = true;
  else if (local_sym && local_asym && !partner_sym && partner_asym)
    *rx = true;
}

// Raises a PHY event even if the state is unchanged, so a renegotiation is seen as well. Link up
// turns status 0x7949 into 0x796d.
void fake_g3c940::set_cable(unsigned int port, bool up) {
  cable[port] = up;
  uint16_t* p = phy[port];
  p[1] = static_cast<uint16_t>(up ? p[1] | 0x0024 : p[1] & ~0x0024);
  bool partner_sym = partner_pause[port] & 1, partner_asym = partner_pause[port] & 2;
  // Copper pages: pause 0x400, asymmetric 0x800; the fibre page: 0x80, 0x100.
  uint16_t copper_pause = static_cast<uint16_t>((partner_sym ? 0x400 : 0) | (partner_asym ? 0x800 : 0));
  bool tx, rx;
  // Uses the copper bits of register 4; the fibre branch below reports only the partner's
  // abilities and leaves the resolution to the driver.
  resolve_pause(p[4] & 0x400, p[4] & 0x800, partner_sym, partner_asym, &tx, &rx);
  if (!ge()) {
    // With both local abilities and a symmetric-only partner, this register reads 0xc5e1 and
    // register 0x11 reads 0xac0c.
    p[5] = up ? 0xc1e1 | copper_pause : 0;
    p[10] = up ? 0x3c00 : 0;
    // 1000 full, resolved, link; bit 3 transmit pause, bit 2 receive pause.
    p[0x11] = up ? 0xac00 | (tx ? 0x8 : 0) | (rx ? 0x4 : 0) : 0;
    // Events are ORed in, so earlier ones stay until phy_read clears them.
    p[0x13] |= up ? 0x0c00 : 0x0400;
  } else if (m.phy_type == 1) {
    p[5] = up ? 0x41e1 | copper_pause : 0;
    // 1000 full; bit 0 transmit pause, bit 1 receive pause.
    p[0x19] = up ? 0x0700 | (tx ? 0x1 : 0) | (rx ? 0x2 : 0) : 0;
    p[0x1a] |= 0x0002;
  } else {
    p[5] = up ? 0x0020 | (partner_sym ? 0x80 : 0) | (partner_asym ? 0x100 : 0) : 0;
    p[0x10] = up ? 0x20 : 0;
    internal_event_[port] = true;
  }
}

// --- Registers ---

uint64_t fake_g3c940::read(uint64_t offset, unsigned int size) {
  // An access beyond the window fails the test and reads as all ones.
  if (offset + size > sizeof(regs)) {
    ADD_FAILURE() << "read past the window at 0x" << std::hex << offset;
    return ~0ull;
  }
  for (unsigned int p = 0; p < 2; p++) {
    uint32_t ge = GE_MAC + MAC_STRIDE * p, yu = YU_MAC + MAC_STRIDE * p;
    if (this->ge() && offset == ge && size == 2) {
      // Time passes only through polling: each status read counts down once, and phy_stuck holds
      // the access busy forever.
      if (phy_busy_[p] > 0 && !phy_stuck && --phy_busy_[p] == 0) ge_ready_[p] = true;
      uint16_t v = r16(ge) & ~0x1800;
      if (phy_busy_[p] > 0) v |= 0x0800;
      if (ge_ready_[p]) v |= 0x1000;
      return v;
    }
    // An external PHY's value appears only once ready. Otherwise the read falls through to the
    // stored bytes, which is where the internal PHY's answer is placed.
    if (this->ge() && offset == ge + 2 * 0x38 && size == 2 && ge_ready_[p]) return ge_data_[p];
    if (!this->ge() && offset == yu + 0x80 && size == 2) {
      if (phy_busy_[p] > 0 && !phy_stuck && --phy_busy_[p] == 0) yu_valid_[p] = true;
      uint16_t v = r16(yu + 0x80) & ~0x18;
      if (phy_busy_[p] > 0) v |= 0x08;
      // Valid needs the read bit still in the stored command, so a finished PHY write shows only
      // busy going away.
      if (yu_valid_[p] && (v & 0x20)) v |= 0x10;
      return v;
    }
  }
  if (offset == IRQ_SOURCE && size == 4) {
    uint32_t v = r32(IRQ_SOURCE);
    // The PHY bit is worked out on each 32-bit read, not stored. Port 1 counts only when config
    // bit 0 is clear.
    if (phy_pending(0) || ((m.config & 1) == 0 && phy_pending(1))) v |= 1u << 23;
    return v;
  }
  uint64_t v = 0;
  for (unsigned int i = 0; i < size; i++) v |= uint64_t(regs[offset + i]) << (8 * i);
  return v;
}

void fake_g3c940::w(uint32_t off, unsigned int size, uint64_t v) {
  for (unsigned int i = 0; i < size; i++) regs[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void fake_g3c940::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (offset + size > sizeof(regs)) {
    ADD_FAILURE() << "write past the window at 0x" << std::hex << offset;
    return;
  }
  uint32_t off = static_cast<uint32_t>(offset);
  // With config bit 0 set, writes to port 1's registers are counted but still carried out. For
  // queue 0x080 that means 0x4a0 to 0x4bf and 0x880 to 0x8af.
  if (m.config & 1) {
    bool port1 = off >= GE_MAC + MAC_STRIDE;
    for (uint32_t q : {0x080u, 0x380u})
      if ((off >= q + Q_ADDR_LO && off < q + 0x440) || (off >= q + RAM_START && off < q + 0x830))
        port1 = true;
    for (uint32_t r : port_regs)
      if (off >= r + 0x80 && off < r + 0x84) port1 = true;
    if (port1) port1_writes++;
  }
  // The store comes first because the handlers below read their operands back from regs. It also
  // lets soft_reset wipe the control bit that started it.
  w(off, size, value);

  if (off == CONTROL && (value & 1)) soft_reset();
  for (queue* q : {&rxq_[0], &rxq_[1], &txq_[0], &txq_[1]}) {
    if (off == q->base + Q_COMMAND) queue_command(*q, static_cast<uint32_t>(value), size);
    // Writing the low half latches the descriptor address, so the high half must already be in
    // place.
    if (off == q->base + Q_ADDR_LO && size == 4)
      q->current = uint64_t(r32(q->base + Q_ADDR_HI)) << 32 | r32(q->base + Q_ADDR_LO);
  }
  for (unsigned int p = 0; p < 2; p++) {
    uint32_t ge = GE_MAC + MAC_STRIDE * p, yu = YU_MAC + MAC_STRIDE * p;
    bool ext = m.phy_type == 1;
    // Writing the address performs the PHY read at once, clearing any latched events, even when a
    // data write is to follow.
    if (this->ge() && off == ge + 2 * 0x34 && size == 2) {  // address: starts a read
      unsigned int addr = (value >> 8) & 0x1f, reg = value & 0x1f;
      uint16_t data = addr == phy_address() ? phy_read(p, reg) : 0xffff;
      ge_ready_[p] = false;
      if (ext) {
        ge_data_[p] = data;
        phy_busy_[p] = BUSY_READS;
      } else {
        w(ge + 2 * 0x38, 2, data);  // the internal PHY answers at once
      }
    } else if (this->ge() && off == ge + 2 * 0x38 && size == 2) {  // data: a write
      // The target comes from the address register, so that must be written before the data.
      // Another PHY address is ignored, though the busy handshake still runs.
      uint16_t a = r16(ge + 2 * 0x34);
      if (((a >> 8) & 0x1f) == phy_address()) phy_write(p, a & 0x1f, static_cast<uint16_t>(value));
      if (ext) {
        ge_ready_[p] = false;
        phy_busy_[p] = BUSY_READS;
      }
    } else if (!this->ge() && off == yu + 0x80 && size == 2) {
      // One command word holds everything: 0x0060 reads register 1 at address 0. For a write, the
      // data register must be loaded first.
      unsigned int addr = (value >> 11) & 0x1f, reg = (value >> 6) & 0x1f;
      yu_valid_[p] = false;
      if (value & 0x20) {
        w(yu + 0x84, 2, addr == phy_address() ? phy_read(p, reg) : 0xffff);
      } else if (addr == phy_address()) {
        phy_write(p, reg, r16(yu + 0x84));
      }
      phy_busy_[p] = BUSY_READS;
    }
  }
}

// --- Queues ---

bool fake_g3c940::ram_window_ok(uint32_t base) const {
  // Window bounds are in 8-byte units: with ram 0 on a chip other than 0x0a, 0x20000 bytes give
  // 0x4000 units, so the highest allowed end is 0x3fff.
  uint32_t units = m.chip_id == 0x0a ? (m.ram == 3 ? 0x100000 : m.ram * 512u) / 8
                                     : (m.ram ? m.ram * 4096u : 0x20000u) / 8;
  uint32_t lowest = m.chip_id == 0x0a && m.ram == 3 ? 0x80000 / 8 : 0;
  uint32_t s = r32(base + RAM_START), e = r32(base + RAM_END);
  if (!(regs[base + RAM_CONTROL] & 8) || s > e || s < lowest || e >= units) return false;
  if (r32(base + RAM_WRITE) != s || r32(base + RAM_READ) != s) return false;
  // Only queues whose RAM control has bit 3 set are compared, so an overlap may show up only when
  // the second queue starts. Ends are inclusive: sharing a single unit is an overlap.
  for (uint32_t other : {0x000u, 0x080u, 0x280u, 0x380u}) {
    if (other == base || !(regs[other + RAM_CONTROL] & 8)) continue;
    uint32_t os = r32(other + RAM_START), oe = r32(other + RAM_END);
    if (os <= oe && s <= oe && os <= e) return false;  // overlapping windows
  }
  return true;
}

void fake_g3c940::queue_command(queue& q, uint32_t v, unsigned int size) {
  // A 32-bit write only moves the queue into or out of reset; starting and stopping take narrower
  // writes. Reset also forgets the descriptor address, so it must be written again afterwards.
  if (size == 4) {
    if (v == 0x155500) q = queue{q.base};
    if ((v & 0x2aaa00) == 0x2aaa00) q.out_of_reset = true;
    return;
  }
  // Stop is handled before start, so a write with both bits leaves the queue started.
  if (v & 0x20) q.running = false;
  if (v & 0x10) {
    EXPECT_TRUE(q.out_of_reset) << "queue 0x" << std::hex << q.base << " started in reset";
    EXPECT_TRUE(ram_window_ok(q.base)) << "queue 0x" << std::hex << q.base << " packet RAM";
    EXPECT_NE(q.current, 0u) << "queue 0x" << std::hex << q.base << " without descriptors";
    q.running = q.out_of_reset && q.current;
    // The start bit also serves as the doorbell: writing it to a running transmit queue sends
    // whatever is newly owned.
    if (&q == &txq_[0]) transmit(0);
    if (&q == &txq_[1]) transmit(1);
  }
}

// Descriptor and buffer addresses are used directly as host pointers.
static uint8_t* at(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

void fake_g3c940::transmit(unsigned int port) {
  queue& q = txq_[port];
  if (tx_hold || !q.running || !mac_running(port) || !link(port)) return;
  // Sending ends at the first descriptor without OWN; the limit of 64 bounds a single call.
  for (int guard = 0; guard < 64; guard++) {
    uint8_t* d = at(q.current);
    uint32_t control = zuvo::load_le32(d);
    if (!(control & OWN)) break;
    EXPECT_EQ(control & TX_FRAME, TX_FRAME) << "a transmit descriptor that is not a whole frame";
    size_t len = control & 0xffff;
    uint8_t* p = at(zuvo::load_le64(d + 8));
    (port ? sent1 : sent).emplace_back(p, p + len);
    zuvo::store_le32(d, control & ~OWN);
    // A descriptor carries only the low half of the next address. The high half comes from the
    // queue register, so a ring must stay within one 4 GB region.
    q.current = uint64_t(r32(q.base + Q_ADDR_HI)) << 32 | zuvo::load_le32(d + 4);
  }
}

void fake_g3c940::send_held() {
  tx_hold = false;
  transmit(0);
  transmit(1);
}

bool fake_g3c940::deliver(const bytes& frame, unsigned int port, int length, int status_length,
                          bool bad) {
  queue& q = rxq_[port];
  if (!q.running || !mac_running(port) || !link(port)) return false;
  // The station address as the MAC was given it.
  uint8_t station[6];
  for (unsigned int i = 0; i < 3; i++) {
    uint16_t word = ge() ? ge_mac(port, 0x108 + 2 * i) : yu_mac(port, 0x1c + 4 * i);
    zuvo::store_le16(station + 2 * i, word);
  }
  // A unicast frame for another station returns true with no descriptor used; false is kept for a
  // port that cannot receive or has no buffer. Group addresses pass.
  if (frame.size() >= 6 && !(frame[0] & 1) && std::memcmp(frame.data(), station, 6) != 0)
    return true;  // not for this station
  uint8_t* d = nullptr;
  uint32_t control = 0;
  // Up to eight descriptors are examined; those with a zero buffer size are handed back with
  // status 0.
  for (int i = 0; i < 8; i++) {
    d = at(q.current);
    control = zuvo::load_le32(d);
    if (!(control & OWN)) return false;
    if (control & 0xffff) break;
    zuvo::store_le32(d, control & ~OWN);  // no room: passed over
    zuvo::store_le32(d + 0x10, 0);
    q.current = uint64_t(r32(q.base + Q_ADDR_HI)) << 32 | zuvo::load_le32(d + 4);
  }
  if (!(control & 0xffff)) return false;
  EXPECT_TRUE(control & RX_START) << "a receive descriptor without its start bit";
  size_t room = control & 0xffff;
  EXPECT_LE(frame.size(), room) << "a frame longer than the buffer";
  std::memcpy(at(zuvo::load_le64(d + 8)), frame.data(), std::min(room, frame.size()));
  // Negative arguments mean the real length; others let a test make the descriptor and status
  // lengths disagree.
  uint32_t len = length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(frame.size());
  uint32_t slen = status_length >= 0 ? static_cast<uint32_t>(status_length) : len;
  // A good 60-byte frame gives 0x00f00000 on the GE layout and 0x003c0100 on the other.
  uint32_t status = ge() ? (slen << 18 | (bad ? 0x2 : 0)) : (slen << 16 | 0x100 | (bad ? 0x2 : 0));
  zuvo::store_le32(d + 0x10, status);
  // Ownership goes back last, after data and status are in place. The received length replaces the
  // buffer size in the low half, so the driver must set the size again before reuse.
  zuvo::store_le32(d, (control & ~OWN & 0xffff0000) | (len & 0xffff));
  q.current = uint64_t(r32(q.base + Q_ADDR_HI)) << 32 | zuvo::load_le32(d + 4);
  return true;
}

}  // namespace zuvo_test
