// A register-level VIA Rhine controller.
#include "tests/host/fake_via_rhine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Models the controller as one 256-byte register array that the I/O port window and the memory BAR
// both reach through access_read and access_write. Writes start work such as a reset, an EEPROM
// reload or an MII command, and later reads of the same register finish it, so a driver has to
// poll. Writing a ring address sets that engine's cursor. transmit() then follows owned
// descriptors on a demand write, and deliver() fills the receive descriptor at the cursor. Both
// engines do nothing until CR0 has been written with the start bit.
constexpr unsigned int RCR = 0x06, CR0 = 0x08, CR1 = 0x09, ISR0 = 0x0c, ISR1 = 0x0d, IMR0 = 0x0e,
                       IMR1 = 0x0f, RXQ = 0x18, TXQ = 0x1c, MIISR = 0x6d, MIICR = 0x70,
                       MIIAD = 0x71, MIIDATA = 0x72, EECSR = 0x74, CFGA = 0x78, CFGD = 0x7b;
constexpr uint8_t CR0_START = 0x02, CR0_STOP = 0x04, CR0_RXON = 0x08, CR0_TXON = 0x10;
constexpr uint8_t CR1_TDMD = 0x20, CR1_RESET = 0x80;
constexpr uint8_t MIICR_WCMD = 0x20, MIICR_RCMD = 0x40, MIICR_MAUTO_OFF = 0x80;
constexpr uint8_t MIIAD_MDONE = 0x20, MIIAD_MAUTO = 0x40;
constexpr uint8_t ISR0_PRX = 0x01, ISR0_PTX = 0x02, ISR0_RXE = 0x04, ISR0_TXE = 0x08;
constexpr uint8_t ISR1_NORBF = 0x10, ISR1_SRCI = 0x40;
constexpr uint32_t OWN = 0x80000000u, RX_GOOD = 0x8000, TX_ERR = 0x8000;
constexpr uint32_t TX_FIRST_LAST = 0x00600000u;  // the frame lies in this one buffer
constexpr int BUSY_READS = 2;                    // reads a command bit stays set for
constexpr uint16_t BMCR_RESET = 0x8000;
}  // namespace

fake_via_rhine::fake_via_rhine(fake_pci_bus& pci, fake_bus& h, options o) : opt(o), hw(h) {
  fn = &pci.add(0, 0, 7, 0, 0x1106, opt.device, 0x020000);
  fn->set32(0x10, IO_BASE | 1);
  fn->bar_size[0] = 0x100;
  fn->set32(0x14, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[1] = 0x100;
  fn->set8(0x08, opt.revision);
  if (opt.revision_unreadable)
    fn->config_read_hook = [](uint32_t reg, uint32_t, uint32_t* value, zuvo::efi_status* status) {
      // The width is ignored, so a read of any size that starts at 0x08 fails, while a read
      // starting elsewhere is not claimed.
      if (reg != 0x08) return false;
      *value = 0;
      *status = zuvo::EFI_DEVICE_ERROR;
      return true;
    };
  dma.offset = 0;  // the driver hands over processor addresses
  // Must precede the mapping below, because the port window uses this pointer unchecked.
  ports_.chip = this;
  hw.map_ports(IO_BASE, 0x100, &ports_);
  hw.map_mmio(MMIO_BASE, 0x100, this);
  phy[0] = 0x1000;
  phy[1] = 0x7849;
  phy[2] = 0x0101;
  phy[3] = 0x8f20;
  // Power on: the station address loaded from the EEPROM, the PHY poller on.
  std::memcpy(regs, eeprom_mac, 6);
  regs[MIIAD] = MIIAD_MAUTO | MIIAD_MDONE | 0x01;
  soft_reset();
  // soft_reset() counted itself, so the count is cleared to leave just the resets the driver asks
  // for.
  resets = 0;
}

fake_via_rhine::~fake_via_rhine() {
  // Two objects were mapped, the chip for memory and the window for ports, so both have to go.
  hw.unmap(this);
  hw.unmap(&ports_);
  fn->bus = 0xfe;
}

bool fake_via_rhine::mmio_enabled() const {
  // The default revision 0x40 looks at CFGD. Both bits start clear and memory writes are dropped
  // until then, so the driver has to enable memory access through the ports.
  return opt.revision <= 0x1f ? (regs[CFGA] & 0x20) : (regs[CFGD] & 0x80);
}

uint32_t fake_via_rhine::reg32(unsigned int off) const { return zuvo::load_le32(regs + off); }

// A software reset stops both engines and clears the command, status and
// mask registers and the ring addresses; the station address and the bus
// configuration stay.
void fake_via_rhine::soft_reset() {
  resets++;
  running_ = false;
  regs[RCR] = 0;
  regs[CR0] = CR0_STOP;
  regs[CR1] = 0;
  regs[ISR0] = regs[ISR1] = regs[IMR0] = regs[IMR1] = 0;
  // Eight bytes from 0x18 cover both ring address registers, RXQ and TXQ.
  std::memset(regs + RXQ, 0, 8);
  tx_cur_ = rx_cur_ = 0;
}

uint64_t fake_via_rhine::read(uint64_t offset, unsigned int size) {
  if (!mmio_enabled()) {
    mmio_while_off++;
    // All ones in the width asked for: size 1 gives 0xff, size 4 gives 0xffffffff. A size of 0
    // would shift by 64, which is undefined.
    return ~0ull >> (64 - 8 * size);
  }
  return access_read(offset, size);
}

void fake_via_rhine::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (!mmio_enabled()) {
    mmio_while_off++;
    return;
  }
  access_write(offset, size, value);
}

uint64_t fake_via_rhine::access_read(uint64_t offset, unsigned int size) {
  // Registers are byte wide here except MIIDATA and the two ring addresses; another width fails
  // the test but the access still goes ahead.
  EXPECT_TRUE(size == 1 || (size == 2 && offset == MIIDATA) ||
              (size == 4 && (offset == RXQ || offset == TXQ)))
      << "width " << size << " at 0x" << std::hex << offset;
  if (offset + size > sizeof(regs)) return ~0ull;
  switch (offset) {
    case CR1:
      // The counter starts at 2: the first read leaves 1 and still shows the bit, the second
      // reaches 0 and resets before the value is assembled, so it reads clear.
      if ((regs[CR1] & CR1_RESET) && !reset_stuck && --reset_reads_ <= 0) soft_reset();
      break;
    case EECSR:
      if ((regs[EECSR] & 0x20) && !reload_stuck && --reload_reads_ <= 0) {
        reloads++;
        // The reload overwrites whatever station address the driver had stored in the first six
        // registers.
        std::memcpy(regs, eeprom_mac, 6);
        regs[EECSR] &= ~0x20;
      }
      break;
    case MIICR:
      if ((regs[MIICR] & (MIICR_RCMD | MIICR_WCMD)) && !mdio_stuck && --mii_reads_ <= 0) {
        // The register number and write data are picked up on completion, not when the command is
        // issued, so they must stay unchanged while polling.
        unsigned int reg = regs[MIIAD] & 0x1f;
        if (regs[MIICR] & MIICR_RCMD) {
          uint16_t v = phy[reg];
          // This read still returns the reset bit, since v was copied first; the next one shows it
          // clear.
          if (reg == 0 && (v & BMCR_RESET)) phy[0] &= ~BMCR_RESET;  // the PHY reset ends
          zuvo::store_le16(regs + MIIDATA, v);
        } else {
          phy[reg] = zuvo::load_le16(regs + MIIDATA);
        }
        regs[MIICR] &= ~(MIICR_RCMD | MIICR_WCMD);
      }
      break;
    case MIIAD:
      // The countdown runs only while the poller is switched off in MIICR and MDONE is still set.
      if ((regs[MIIAD] & MIIAD_MDONE) && (regs[MIICR] & MIICR_MAUTO_OFF) && !autopoll_stuck &&
          --autopoll_reads_ <= 0)
        regs[MIIAD] &= ~MIIAD_MDONE;
      break;
    case MIISR:
      regs[MIISR] = static_cast<uint8_t>((link_up ? 0 : 0x02) | (mii_error ? 0x08 : 0));
      break;
  }
  uint64_t v = 0;
  for (unsigned int i = 0; i < size; i++) v |= static_cast<uint64_t>(regs[offset + i]) << (8 * i);
  return v;
}

void fake_via_rhine::access_write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_TRUE(size == 1 || (size == 2 && offset == MIIDATA) ||
              (size == 4 && (offset == RXQ || offset == TXQ)))
      << "width " << size << " at 0x" << std::hex << offset;
  if (offset + size > sizeof(regs)) return;
  // Side effects of single-byte registers live in write8; wider writes just store bytes and may
  // move a cursor.
  if (size == 1) return write8(static_cast<unsigned int>(offset), static_cast<uint8_t>(value));
  for (unsigned int i = 0; i < size; i++) regs[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  if (offset == RXQ) rx_cur_ = static_cast<uint32_t>(value);
  if (offset == TXQ) tx_cur_ = static_cast<uint32_t>(value);
}

void fake_via_rhine::write8(unsigned int off, uint8_t v) {
  switch (off) {
    case CR0:
      regs[CR0] = v;
      // Stop wins when both bits are written, and writing neither leaves the engines as they are.
      if (v & CR0_STOP)
        running_ = false;
      else if (v & CR0_START) {
        EXPECT_EQ(v & (CR0_RXON | CR0_TXON), CR0_RXON | CR0_TXON);
        running_ = true;
      }
      return;
    case CR1:
      if (v & CR1_RESET) {
        regs[CR1] = CR1_RESET;
        reset_reads_ = BUSY_READS;
        return;
      }
      // The demand bit is never stored, so it reads back clear at once.
      regs[CR1] = static_cast<uint8_t>(v & ~CR1_TDMD);
      if (v & CR1_TDMD) transmit();
      return;
    case ISR0: case ISR1:
      // Writing a one clears that bit: 0x03 with 0x01 written leaves 0x02.
      regs[off] = static_cast<uint8_t>(regs[off] & ~v);
      return;
    case MIICR:
      regs[MIICR] = v;
      if (v & (MIICR_RCMD | MIICR_WCMD)) mii_reads_ = BUSY_READS;
      if (v & MIICR_MAUTO_OFF) autopoll_reads_ = BUSY_READS;
      return;
    case MIIAD:
      // MDONE belongs to the chip, so the old bit is kept and the driver's value for it is
      // ignored.
      regs[MIIAD] = static_cast<uint8_t>((regs[MIIAD] & MIIAD_MDONE) | (v & ~MIIAD_MDONE));
      if ((v & MIIAD_MAUTO) && !(regs[MIICR] & MIICR_MAUTO_OFF)) regs[MIIAD] |= MIIAD_MDONE;
      return;
    case MIISR:
      return;
    case EECSR:
      regs[EECSR] = v;
      if (v & 0x20) reload_reads_ = BUSY_READS;
      return;
    default:
      regs[off] = v;
  }
}

void fake_via_rhine::transmit() {
  if (!running_ || tx_hold) return;
  while (tx_cur_) {
    uint8_t* d = at(tx_cur_);
    uint32_t status = zuvo::load_le32(d);
    // The cursor stays on a descriptor the driver has not handed over, so the next demand resumes
    // there.
    if (!(status & OWN)) break;
    uint32_t control = zuvo::load_le32(d + 4);
    EXPECT_EQ(control & TX_FIRST_LAST, TX_FIRST_LAST) << "one descriptor per frame";
    size_t len = control & 0x7ff;
    uint8_t* p = at(zuvo::load_le32(d + 8));
    sent.emplace_back(p, p + len);
    // Storing the status drops OWN, which returns the descriptor and also ends the walk when the
    // chain is a closed ring.
    zuvo::store_le32(d, tx_error ? TX_ERR : 0);
    regs[ISR0] |= tx_error ? ISR0_TXE : ISR0_PTX;
    tx_cur_ = zuvo::load_le32(d + 12);
  }
}

void fake_via_rhine::send_held() {
  // The flag has to drop first, because transmit() returns at once while it is set.
  tx_hold = false;
  transmit();
}

void fake_via_rhine::set_link(bool up) {
  link_up = up;
  regs[ISR1] |= ISR1_SRCI;
}

bool fake_via_rhine::deliver(const bytes& frame, bool good, int length) {
  if (!running_ || !rx_cur_) return false;
  uint8_t* d = at(rx_cur_);
  if (!(zuvo::load_le32(d) & OWN)) {
    regs[ISR1] |= ISR1_NORBF;
    return false;
  }
  size_t room = zuvo::load_le32(d + 4) & 0x7ff;
  bytes f = frame;
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});  // frame check sequence
  EXPECT_LE(f.size(), room) << "a frame longer than the buffer";
  std::memcpy(at(zuvo::load_le32(d + 8)), f.data(), std::min(room, f.size()));
  uint32_t reported = length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(f.size());
  // A 60-byte good frame becomes 64 with its check sequence and gives 0x00408000. OWN is absent,
  // so the driver may take the descriptor.
  zuvo::store_le32(d, (reported & 0x7ff) << 16 | (good ? RX_GOOD : 0));
  regs[ISR0] |= good ? ISR0_PRX : ISR0_RXE;
  rx_cur_ = zuvo::load_le32(d + 12);
  return true;
}

}  // namespace zuvo_test
