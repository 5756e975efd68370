// A register-level IBA7322 dual-port Infiniband adapter.
#include "tests/host/fake_iba7322.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zuvo_test {

namespace {
// The model answers register accesses only while the PCI function decodes memory at the expected
// base, so a chip reset cuts the driver off until it restores the configuration. Behind that gate,
// reads and writes are matched against send buffers, per-port registers and shared registers in
// turn, and what has no special behaviour is kept in a map. Both ports share the SerDes bus, the
// EEPROM lines and the common send buffers, but each has its own link state and queue-pair map.
// receive() uses that map to choose the context for a packet from the wire.
constexpr uint32_t REVISION = 0x000, CONTROL = 0x008, GPIO_IN = 0x0c0, GPIO_OE = 0x0c8,
                   GPIO_OUT = 0x0e0, RCV_CONTROL = 0x100, EAGER_BASE_REG = 0x138, LANES = 0x198,
                   SEND_BUF_BASE = 0x1c8, HDR_ADDR = 0x280, TAIL_ADDR = 0x340,
                   SERDES_REQUEST = 0x460, SERDES_XACT = 0x468;
// Per-port registers, port 1; port 2 adds 0x1000.
constexpr uint32_t INT_STATUS = 0x1088, INT_CLEAR = 0x1090, PORT_RCV_CONTROL = 0x1100,
                   QP_MAP_A = 0x1110, QP_MAP_B = 0x1118, LINK_STATUS = 0x1540,
                   LINK_CONTROL = 0x1560, PROBE_1568 = 0x1568, PORT_STRIDE = 0x1000;
constexpr uint64_t INT_LINK = 1ull << 58, LINK_ENABLE = 1ull << 61;
constexpr uint64_t XACT_READY = 1ull << 31, XACT_WRITE = 1ull << 27;
constexpr uint64_t RESET_1568 = 0x00000000000301ffull;
constexpr unsigned int COMMON_BUFS = 32, COMMON_SIZE = 4096, VL15_SIZE = 8192;
constexpr uint32_t VL15_PORT_OFFSET[2] = {0x40000, 0x42000};
constexpr unsigned int VL15_BUFFER[2] = {0xa0, 0xa1};
constexpr unsigned int MAP_FIELDS = 9;

// Ports count from 1 here, while the arrays count from 0. LINK_STATUS is 0x1540 for port 1 and
// 0x2540 for port 2.
uint32_t port_reg(uint32_t reg, unsigned int port) { return reg + PORT_STRIDE * (port - 1); }
}  // namespace

fake_iba7322::fake_iba7322(fake_pci_bus& pci, fake_bus& h, uint8_t eeprom_addr)
    : fake_iba_chip({HDR_ADDR, TAIL_ADDR, 6}), hw(h), eeprom(eeprom_addr, 256) {
  fn = &pci.add(0, 3, 0, 0, 0x1077, 0x7322, 0x0c0600);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = static_cast<uint32_t>(WINDOW);
  hw.map_mmio(MMIO_BASE, WINDOW, this);
  const uint8_t guid[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x73, 0x22, 0x10};
  std::memcpy(eeprom.mem.data() + 3, guid, 8);
  reset_chip();
}

fake_iba7322::~fake_iba7322() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

// The EEPROM, lane counts, revision, counters and fault knobs survive a reset; registers, SerDes
// contents, link states and packet state do not.
void fake_iba7322::reset_chip() {
  regs.clear();
  regs[port_reg(PROBE_1568, 1)] = regs[port_reg(PROBE_1568, 2)] = RESET_1568;
  serdes.clear();
  for (uint32_t target = 2; target <= 3; target++)
    for (uint32_t lane = 0; lane < 4; lane++)
      serdes[target << 16 | ((lane / 2 + lane) << 7 | 4)] = 0x00000e21 | lane << 4;
  link_state[0] = link_state[1] = 0;
  reset_packets();
  xact_ = XACT_READY;
}

// After a reset the function answers only once its configuration is back.
bool fake_iba7322::decoding() const {
  // The low four BAR bits are flags and are masked off before the comparison; bit 1 of the command
  // register enables memory decoding.
  return !in_reset_ && (fn->get32(0x10) & ~0xfu) == MMIO_BASE && (fn->get16(0x04) & 2);
}

bool fake_iba7322::link_enabled(unsigned int port) const {
  return reg(port_reg(LINK_CONTROL, port)) & LINK_ENABLE;
}

void fake_iba7322::link_change(unsigned int port, unsigned int state) {
  link_state[port - 1] = state;
  regs[port_reg(INT_STATUS, port)] |= INT_LINK;
}

// Even contexts belong to port 1 and odd ones to port 2. Context 3 needs bit 3 of port 2's receive
// control and bit 23 of the shared one.
bool fake_iba7322::context_enabled(unsigned int ctx) const {
  if (ctx >= CONTEXTS) return false;
  unsigned int port = ctx % 2 + 1;
  return (reg(port_reg(PORT_RCV_CONTROL, port)) >> ctx & 1) &&
         (reg(RCV_CONTROL) >> ((ctx + 20) % 64) & 1);
}

uint32_t fake_iba7322::eager_array(unsigned int ctx) const {
  // At eight bytes an entry, the 1024 entries of contexts 0 and 1 take 0x2000 bytes each, and the
  // later contexts take 0x8000 each: context 2 starts at 0x84000 and context 3 at 0x8c000.
  return EAGER_BASE + (ctx == 0 ? 0 : ctx == 1 ? 0x2000 : 0x4000 + (ctx - 2) * 0x8000);
}

unsigned int fake_iba7322::eager_entries(unsigned int ctx) const { return ctx < 2 ? 1024 : 4096; }

uint64_t fake_iba7322::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 8u) << "register " << std::hex << offset << " read at width " << size;
  if (!decoding()) return ~0ull;
  uint32_t off = static_cast<uint32_t>(offset);
  for (unsigned int port = 1; port <= 2; port++) {
    if (off == port_reg(LINK_STATUS, port)) {
      unsigned int p = port - 1;
      return uint64_t{link_state[p]} << 5 | (ddr[p] ? 1ull << 8 : 0) | (wide[p] ? 1ull << 9 : 0);
    }
  }
  switch (off) {
    case REVISION: return uint64_t{revision} << 32;
    // Each port has a three-bit field, so four lanes on both reads 0x24.
    case LANES: return (lanes[0] & 7u) | (lanes[1] & 7u) << 3;
    case GPIO_IN:
      return uint64_t{eeprom.sense(master_levels(reg(GPIO_OE), reg(GPIO_OUT)))} << 48;
    case EAGER_BASE_REG: return EAGER_BASE;
    case SEND_BUF_BASE: return SEND_BASE | uint64_t{VL15_BASE} << 32;
    case SERDES_XACT: {
      bool granted = (reg(SERDES_REQUEST) & 1) && !serdes_deaf;
      // Without a grant the last result is still visible but lacks its ready bit, so a driver
      // polling for ready waits until its request is accepted.
      return granted ? xact_ : xact_ & ~XACT_READY;
    }
    default: return reg(off);
  }
}

void fake_iba7322::port_link_control(unsigned int port, uint64_t value) {
  bool was = link_enabled(port);
  regs[port_reg(LINK_CONTROL, port)] = value;
  bool on = link_enabled(port);
  if (!was && on) link_change(port, 1);        // training reaches Init
  if (was && !on) link_state[port - 1] = 0;    // physically down, no interrupt yet
  // The request is applied after the enable edge, so one write that enables the link and asks for
  // state 3 ends active with the training interrupt pending. A request alone raises no interrupt,
  // and one made while disabling is ignored.
  unsigned int wanted = (value >> 19) & 3;
  if (on && follow_requests && wanted) link_state[port - 1] = wanted;
}

void fake_iba7322::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (!decoding()) return;
  uint32_t off = static_cast<uint32_t>(offset);
  if (off >= SEND_BASE && off < SEND_BASE + COMMON_BUFS * COMMON_SIZE) {
    send_write((off - SEND_BASE) / COMMON_SIZE, (off - SEND_BASE) % COMMON_SIZE, size, value);
    return;
  }
  for (unsigned int p = 0; p < 2; p++) {
    // The windows start at 0x1c0000 and 0x1c2000; a write to 0x1c2010 is byte 0x10 of buffer 0xa1.
    uint32_t base = VL15_BASE + VL15_PORT_OFFSET[p];
    if (off >= base && off < base + VL15_SIZE) {
      send_write(VL15_BUFFER[p], off - base, size, value);
      return;
    }
  }
  EXPECT_EQ(size, 8u) << "register " << std::hex << offset << " written at width " << size;
  for (unsigned int port = 1; port <= 2; port++) {
    if (off == port_reg(LINK_CONTROL, port)) return port_link_control(port, value);
    if (off == port_reg(INT_CLEAR, port)) {
      regs[port_reg(INT_STATUS, port)] &= ~value;
      return;
    }
  }
  switch (off) {
    case CONTROL:
      // The control value is not stored. Once the BAR and command register are cleared below,
      // decoding() fails and further accesses are lost or read all ones until both are restored.
      if (value & 1) {
        resets++;
        reset_chip();
        // The function-level reset clears the command register and BARs.
        fn->set16(0x04, 0);
        fn->set32(0x10, 0);
        // The knob is sampled at the moment of reset. A stuck chip stays stuck even if the knob is
        // cleared later, since no further control write gets through.
        in_reset_ = reset_stuck;
      }
      return;
    case GPIO_OE:
    case GPIO_OUT:
      regs[off] = value;
      eeprom.lines(master_levels(reg(GPIO_OE), reg(GPIO_OUT)));
      return;
    case SERDES_XACT: serdes_xact(value); return;
    default: regs[off] = value; return;
  }
}

void fake_iba7322::serdes_xact(uint64_t word) {
  if (!(reg(SERDES_REQUEST) & 1) || serdes_deaf) return;  // nobody is listening
  // The request register holds the request in bit 0 and the target above it, so 0x5 asks for
  // target 2. A word of 0x0000123408840000 then writes 0x1234 to address 0x084, stored under key
  // 0x20084.
  uint32_t target = static_cast<uint32_t>(reg(SERDES_REQUEST) >> 1);
  uint32_t addr = static_cast<uint32_t>(word >> 16) & 0x7ff;
  uint32_t key = target << 16 | addr;
  if (word & XACT_WRITE) {
    serdes[key] = static_cast<uint32_t>(word >> 32);
    serdes_writes++;
  }
  // A write also passes through this lookup, so its result carries the value just stored. A
  // register nobody has written reads 0 without gaining an entry.
  auto it = serdes.find(key);
  uint64_t data = it == serdes.end() ? 0 : it->second;
  xact_ = XACT_READY | data << 32 | uint64_t{addr} << 16;
}

bool fake_iba7322::receive(unsigned int port, const std::vector<uint8_t>& headers,
                           const std::vector<uint8_t>& payload) {
  if (headers.size() < 8 + 12) {
    dropped++;
    return false;
  }
  bool global = (headers[1] & 3) == 3;
  uint16_t dlid = static_cast<uint16_t>(headers[2] << 8 | headers[3]);
  size_t bth = 8 + (global ? 40 : 0);
  uint32_t qpn = uint32_t{headers[bth + 5]} << 16 | headers[bth + 6] << 8 | headers[bth + 7];
  // Multicast goes where index 2 points: the first context after the two
  // management ones.
  unsigned int index = dlid >= 0xc000 && dlid != 0xffff ? 2 : qpn >> 1;
  if (index >= MAP_FIELDS) {
    dropped++;
    return false;
  }
  // Fields are five bits wide, with indexes 0 to 5 in the first register and 6 to 8 in the second;
  // index 7 is bits 5 to 9 of the second.
  uint64_t map = index < 6 ? reg(port_reg(QP_MAP_A, port)) >> (5 * index)
                           : reg(port_reg(QP_MAP_B, port)) >> (5 * (index - 6));
  unsigned int ctx = static_cast<unsigned int>(map & 31);
  // The map may name a context of the other port, which drops the packet. An all-zero map sends
  // everything to context 0, which works on port 1 and drops on port 2.
  if (ctx >= CONTEXTS || ctx % 2 != port - 1) {
    dropped++;
    return false;
  }
  return deliver(ctx, headers, payload);
}

}  // namespace zuvo_test
