// A register-level Broadcom BCM4401.
#include "tests/host/fake_bcm4401.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t DEVCTRL = 0x000, ISTAT = 0x020, DMATX_CTRL = 0x200, DMATX_ADDR = 0x204,
                   DMATX_PTR = 0x208, DMATX_STAT = 0x20c, DMARX_CTRL = 0x210, DMARX_ADDR = 0x214,
                   DMARX_PTR = 0x218, DMARX_STAT = 0x21c, MDIO_CTRL = 0x410, MDIO_DATA = 0x414,
                   EMAC_ISTAT = 0x41c, CAM_LO = 0x420, CAM_HI = 0x424, CAM_CTRL = 0x428,
                   ENET_CTRL = 0x42c, SPROM = 0x1000, SBIMSTATE = 0xf90, SBINTVEC = 0xf94,
                   SBTMSLOW = 0xf98, SBTMSHIGH = 0xf9c, BRIDGE_CTRL = 0x108;
// Registers of the Ethernet core the model keeps, with reset values.
constexpr uint32_t CORE_REGS[] = {0x000, 0x020, 0x024, 0x0a8, 0x100, 0x200, 0x204, 0x208, 0x20c,
                                  0x210, 0x214, 0x218, 0x21c, 0x400, 0x404, 0x408, 0x410, 0x414,
                                  0x41c, 0x420, 0x424, 0x428, 0x42c, 0x434, 0x438};
constexpr uint32_t IRQ_TX = 1u << 24, IRQ_RX = 1u << 16;
constexpr uint32_t SOF = 1u << 31, EOF_ = 1u << 30, EOT = 1u << 28, LEN_MASK = 0x1fff;
constexpr uint32_t WINDOW = 0x40000000;
// Reads of the MAC control register until a disable completes: the first still shows the disable
// bit, the second shows it clear along with the enable bit.
constexpr int BUSY_READS = 2;
}  // namespace

fake_bcm4401::fake_bcm4401(fake_pci_bus& pci, fake_bus& h, uint16_t device, unsigned int phy_at,
                           bool internal_phy)
    : hw(h), phy_address(phy_at) {
  fn = &pci.add(0, 0, 11, 0, 0x14e4, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = 0x2000;
  hw.map_mmio(MMIO_BASE, 0x2000, this);
  // The address 00:10:18:44:01:02 is stored as 10 00 44 18 02 01, so little-endian 16-bit reads
  // give 0x0010, 0x1844 and 0x0102.
  for (int i = 0; i < 6; i += 2) {  // each word's bytes swapped
    sprom[78 + i] = mac[i + 1];
    sprom[78 + i + 1] = mac[i];
  }
  sprom[90] = static_cast<uint8_t>(0xe0 | phy_address);  // upper bits: other settings
  phy[0] = 0x3100;
  phy[1] = 0x782d;
  phy[2] = 0x0143;
  phy[3] = 0xbc00;
  // Creates the core's register entries, without which accesses count as unknown. The power-up
  // values must follow it, and the counter is cleared at the end so that tests count only resets
  // made by the driver.
  core_reset();
  regs[DEVCTRL] = internal_phy ? (1u << 10 | 1u << 15) : 0;  // internal PHY held in reset
  regs[SBTMSLOW] = 0x3;                                      // core in reset, rejecting
  regs[SBTMSHIGH] = 0;
  regs[SBIMSTATE] = 0;
  core_resets = 0;
}

fake_bcm4401::~fake_bcm4401() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

// The address filter and both ring positions are lost along with the registers, so the driver must
// set them up again after each reset. Device control is carried over, and the target-state
// registers are not in the list.
void fake_bcm4401::core_reset() {
  core_resets++;
  uint32_t devctrl = regs.count(DEVCTRL) ? regs[DEVCTRL] : 0;
  for (uint32_t r : CORE_REGS) regs[r] = 0;
  regs[DEVCTRL] = devctrl;
  tx_cur_ = rx_cur_ = 0;
  std::memset(cam, 0, sizeof(cam));
  std::memset(cam_valid, 0, sizeof(cam_valid));
}

bool fake_bcm4401::running() const {
  // Needs bit 16 of the target state set, bits 0 and 1 both clear, and the MAC enabled.
  return (reg(SBTMSLOW) & 0x10003) == 0x10000 && (reg(ENET_CTRL) & 1);
}

uint32_t fake_bcm4401::reg(uint32_t offset) const {
  auto it = regs.find(offset);
  return it == regs.end() ? 0 : it->second;
}

// While configuration register 0x80 holds this value, accesses go to the PCI core instead of the
// Ethernet core. Only SPROM reads are answered whichever core is selected.
bool fake_bcm4401::pci_window() const { return fn->get32(0x80) == 0x18002000; }

// Turns a bus address into a host pointer by removing the window base: 0x40001000 becomes 0x1000.
// Buffers must therefore lie in the lowest 1 GiB of the address space. The sum is 64 bits wide, so
// a long length cannot wrap past the check.
uint8_t* fake_bcm4401::at(uint32_t bus_address, size_t len) {
  if (bus_address < WINDOW || uint64_t(bus_address - WINDOW) + len > WINDOW) {
    dma_faults++;
    ADD_FAILURE() << "DMA outside the 1 GiB window: 0x" << std::hex << bus_address;
    return nullptr;
  }
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(bus_address - WINDOW));
}

// Equal positions mean no room. From slot 6 with the pointer at byte 8, slots 6, 7 and 0 are free,
// which gives 3. A pointer that matches no slot gives 8.
unsigned int fake_bcm4401::rx_room() const {
  unsigned int n = 0;
  for (uint32_t cur = rx_cur_; n < 8 && cur * 8 != reg(DMARX_PTR); cur = (cur + 1) % 8) n++;
  return n;
}

uint64_t fake_bcm4401::read(uint64_t offset, unsigned int size) {
  if (offset >= SPROM && offset < SPROM + 128) {
    EXPECT_TRUE(size == 2 || size == 4);
    return size == 2 ? zuvo::load_le16(sprom + (offset - SPROM))
                     : zuvo::load_le32(sprom + (offset - SPROM));
  }
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  if (pci_window()) {  // the PCI core's registers
    if (offset == SBINTVEC) return pci_intvec;
    if (offset == BRIDGE_CTRL) return pci_bridge;
    if (offset == 0xffc) return 0;
    ADD_FAILURE() << "PCI core register 0x" << std::hex << offset;
    return ~0u;
  }
  switch (offset) {
    case SBTMSHIGH: return reg(SBTMSHIGH) | (backplane_busy ? 4 : 0);
    case ENET_CTRL:
      if ((regs[ENET_CTRL] & 2) && !disable_stuck && --disable_reads_ <= 0) regs[ENET_CTRL] &= ~3u;
      break;
    // Cleared before the value is returned, so the first poll after a filter write already sees it
    // idle.
    case CAM_CTRL: regs[CAM_CTRL] &= ~(1u << 31); break;
    // Status registers report a position as a byte offset, 8 per descriptor: slot 3 reads as 24 in
    // the low bits.
    case DMARX_STAT: return (rx_cur_ << 3) | (regs[DMARX_CTRL] & 1 ? (1u << 16 | 1u << 13) : 0);
    case DMATX_STAT: return (tx_index >= 0 ? static_cast<uint32_t>(tx_index) : tx_cur_) << 3;
  }
  if (!regs.count(static_cast<uint32_t>(offset))) {
    ADD_FAILURE() << "read of unknown register 0x" << std::hex << offset;
    return ~0u;
  }
  return regs[static_cast<uint32_t>(offset)];
}

void fake_bcm4401::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  uint32_t v = static_cast<uint32_t>(value);
  if (pci_window()) {
    if (offset == SBINTVEC)
      pci_intvec = v;
    else if (offset == BRIDGE_CTRL)
      pci_bridge = v;
    else
      ADD_FAILURE() << "PCI core register 0x" << std::hex << offset;
    return;
  }
  switch (offset) {
    // Only a change of bit 0 from 0 to 1 resets the core. Writing it again while the core is held
    // in reset, as at power-up, does nothing more.
    case SBTMSLOW: {
      bool was_reset = regs[SBTMSLOW] & 1;
      regs[SBTMSLOW] = v & 0x30003;
      if ((v & 1) && !was_reset) core_reset();
      return;
    }
    case SBTMSHIGH: regs[SBTMSHIGH] = v & 0x5; return;
    case SBIMSTATE: regs[SBIMSTATE] = v; return;
    case EMAC_ISTAT: regs[EMAC_ISTAT] &= ~v; return;  // write 1 to clear
    case MDIO_DATA:
      regs[MDIO_DATA] = v;
      mdio(v);
      return;
    // Bit 3 copies the two data registers into the entry chosen by bits 16 to 21, so they must be
    // written first. High 0x10010 and low 0x18440102 store 00:10:18:44:01:02 as valid; without bit
    // 16 in the high word the entry is ignored.
    case CAM_CTRL:
      regs[CAM_CTRL] = v & 1;
      if (v & 8) {
        unsigned int index = (v >> 16) & 0x3f;
        zuvo::store_be16(cam[index], static_cast<uint16_t>(regs[CAM_HI]));
        zuvo::store_be32(cam[index] + 2, regs[CAM_LO]);
        cam_valid[index] = regs[CAM_HI] & 0x10000;
        regs[CAM_CTRL] |= 1u << 31;  // busy until read
      }
      return;
    case ENET_CTRL:
      regs[ENET_CTRL] = v;
      if (v & 2) disable_reads_ = BUSY_READS;
      return;
    // A new ring address also moves that engine back to its first descriptor.
    case DMATX_ADDR:
    case DMARX_ADDR:
      EXPECT_EQ(v & 0xfff, 0u) << "rings lie on 4 KiB boundaries";
      regs[static_cast<uint32_t>(offset)] = v;
      if (offset == DMATX_ADDR)
        tx_cur_ = 0;
      else
        rx_cur_ = 0;
      return;
    case DMATX_CTRL:
    case DMARX_CTRL:
      regs[static_cast<uint32_t>(offset)] = v;
      if (!(v & 1)) {
        if (offset == DMATX_CTRL)
          tx_cur_ = 0;
        else
          rx_cur_ = 0;
      }
      return;
    // Apart from send_held(), only this write starts the transmitter. Enabling the engine or the
    // MAC later does not pick up waiting frames, so both must be on before the pointer moves.
    case DMATX_PTR:
      regs[DMATX_PTR] = v;
      transmit();
      return;
  }
  if (!regs.count(static_cast<uint32_t>(offset))) {
    ADD_FAILURE() << "write of unknown register 0x" << std::hex << offset;
    return;
  }
  regs[static_cast<uint32_t>(offset)] = v;
}

// Runs a command only with its start bit set and a nonzero clock divider. Reading register 1 of
// PHY 1 with 0x60840000 leaves 0x6084782d in the data register.
void fake_bcm4401::mdio(uint32_t c) {
  if (mdio_silent || !(c & 0x40000000) || (reg(MDIO_CTRL) & 0x7f) == 0) return;  // no MDIO clock
  unsigned int addr = (c >> 23) & 0x1f, r = (c >> 18) & 0x1f;
  bool present = addr == phy_address;
  if ((c & 0x30000000) == 0x10000000) {
    if (present) {
      phy[r] = static_cast<uint16_t>(c);
      if (r == 0 && (c & 0x8000)) {
        phy_resets++;
        phy[0] = static_cast<uint16_t>(phy[0] & ~0x8000);  // the reset ends at once
      }
    }
  } else if ((c & 0x30000000) == 0x20000000) {
    // An address with no PHY reads as all ones, and the command still raises its done flag below,
    // so a scan does not time out.
    regs[MDIO_DATA] = (c & 0xffff0000) | (present ? phy[r] : 0xffff);
  }
  regs[EMAC_ISTAT] |= 1;
}

void fake_bcm4401::transmit() {
  if (!(reg(DMATX_CTRL) & 1) || !(reg(ENET_CTRL) & 1) || tx_hold) return;
  uint32_t ring = reg(DMATX_ADDR);
  // The pointer is a byte offset, hence the factor of 8. The guard ends the walk after one ring's
  // worth of descriptors if the pointer never matches, for example when it is not a multiple of 8.
  for (int guard = 0; tx_cur_ * 8 != reg(DMATX_PTR) && guard < 8; guard++) {
    uint8_t* d = at(ring + tx_cur_ * 8, 8);
    if (!d) return;
    uint32_t control = zuvo::load_le32(d);
    EXPECT_EQ(control & (SOF | EOF_), SOF | EOF_) << "one descriptor per frame";
    size_t len = control & LEN_MASK;
    uint8_t* p = at(zuvo::load_le32(d + 4), len);
    if (!p) return;
    sent.emplace_back(p, p + len);
    // The transmit interrupt is raised only for descriptors that ask for it with bit 29.
    if (control & (1u << 29)) regs[ISTAT] |= IRQ_TX;
    if (control & EOT)
      tx_cur_ = 0;
    else if (++tx_cur_ == 8) {
      ADD_FAILURE() << "transmit ring ran past its eighth descriptor";
      tx_cur_ = 0;
    }
  }
}

void fake_bcm4401::send_held() {
  tx_hold = false;
  transmit();
}

// Fills one receive buffer with a 30-byte header area, then the frame and its check sequence, and
// raises the receive interrupt last. The frame must not be empty, because its first byte is
// examined.
bool fake_bcm4401::deliver(const bytes& frame, uint8_t flags, int length) {
  if (!(reg(DMARX_CTRL) & 1) || !(reg(ENET_CTRL) & 1)) return false;
  if (rx_cur_ * 8 == reg(DMARX_PTR)) return false;
  // The address filter: broadcast and multicast pass, unicast must match.
  if (!(frame[0] & 1)) {
    bool match = false;
    for (int i = 0; i < 64; i++) match |= cam_valid[i] && std::memcmp(cam[i], frame.data(), 6) == 0;
    // A filtered frame counts as handled: the result is true, but no descriptor is used and no
    // interrupt is raised.
    if (!match) {
      filtered++;
      return true;
    }
  }
  uint8_t* d = at(reg(DMARX_ADDR) + rx_cur_ * 8, 8);
  if (!d) return false;
  uint32_t control = zuvo::load_le32(d);
  size_t offset = (reg(DMARX_CTRL) >> 1) & 0x7f;
  EXPECT_EQ(offset, 30u);
  size_t room = control & LEN_MASK;
  bytes f = frame;
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_LE(offset + f.size(), room) << "a frame longer than the buffer";
  uint8_t* p = at(zuvo::load_le32(d + 4), room);
  if (!p) return false;
  std::memset(p, 0, offset);
  // The inner minimum keeps the unsigned subtraction from wrapping when the buffer is smaller than
  // the offset. With 1536 bytes of room, at most 1506 are copied.
  std::memcpy(p + offset, f.data(), std::min(room - std::min(room, offset), f.size()));
  // The reported length includes the check sequence, so a 60-byte frame reports 64. It is written
  // after the header area was zeroed, which would otherwise erase it.
  zuvo::store_le16(p, static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(f.size())));
  p[2] = flags;
  regs[ISTAT] |= IRQ_RX;
  if (control & EOT)
    rx_cur_ = 0;
  else if (++rx_cur_ == 8) {
    ADD_FAILURE() << "receive ring ran past its eighth descriptor";
    rx_cur_ = 0;
  }
  return true;
}

}  // namespace zuvo_test
