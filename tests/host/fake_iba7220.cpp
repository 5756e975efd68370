// A register-level IBA7220 Infiniband adapter.
#include "tests/host/fake_iba7220.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zuvo_test {

namespace {
// Register writes land in a sparse map of 64-bit values, and the offsets with behaviour of their
// own are handled in the switches of read() and write(). Link and SerDes state changes as a side
// effect of writes and is folded into the status words when they are read. Writes inside the send
// window go to the base class as packet data, while receive() plays the wire, picking a context
// from the packet headers before handing the packet to the base class.
constexpr uint32_t CONTROL = 0x008, STATUS = 0x070, INT_STATUS = 0x088, INT_CLEAR = 0x090,
                   LINK_STATUS = 0x0c0, LINK_CONTROL = 0x0c8, GPIO_IN = 0x0d0, GPIO_OE = 0x0d8,
                   GPIO_OUT = 0x0e0, RCV_CONTROL = 0x100, EAGER_BASE_REG = 0x138,
                   SEND_BUF_BASE = 0x1c8, HDR_ADDR = 0x270, TAIL_ADDR = 0x300,
                   SERDES_ACCESS = 0x3c0, SERDES_XACT = 0x3c8, SERDES_RESET = 0x3e0;
constexpr uint64_t LINK_ENABLE = 1ull << 2, SERDES_DONE = 1ull << 27, INT_LINK = 1ull << 48;
constexpr uint32_t READY = 1u << 31, FAILED = 1u << 30;
constexpr uint32_t UC_CONTROL = 0x20060, UC_HI = 0x20660, UC_LO = 0x20460, UC_DATA = 0x20860;
constexpr unsigned int CONTEXTS = 5;
}  // namespace

fake_iba7220::fake_iba7220(fake_pci_bus& pci, fake_bus& h, uint8_t eeprom_addr)
    : fake_iba_chip({HDR_ADDR, TAIL_ADDR, 5}), hw(h), eeprom(eeprom_addr, 256) {
  fn = &pci.add(0, 2, 0, 0, 0x1077, 0x7220, 0x0c0600);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = static_cast<uint32_t>(WINDOW);
  hw.map_mmio(MMIO_BASE, WINDOW, this);
  // The eight GUID bytes sit at EEPROM offset 3, so they are reached over the GPIO lines and not
  // through a register.
  const uint8_t guid[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x72, 0x20, 0x01};
  std::memcpy(eeprom.mem.data() + 3, guid, 8);
}

fake_iba7220::~fake_iba7220() {
  hw.unmap(this);
  // The function record belongs to the PCI bus and is not removed here; changing its bus number
  // takes it off bus 0, where it was added.
  fn->bus = 0xfe;
}

bool fake_iba7220::link_enabled() const { return reg(CONTROL) & LINK_ENABLE; }

// The interrupt bit stays latched until a write to INT_CLEAR with bit 48 set. The new state is
// taken as given, even with the link disabled.
void fake_iba7220::link_change(unsigned int state) {
  link_state = state;
  regs[INT_STATUS] |= INT_LINK;
}

// A context needs two bits of the receive control register, its own and the one 17 higher: context
// 2 needs bits 2 and 19.
bool fake_iba7220::context_enabled(unsigned int ctx) const {
  if (ctx >= CONTEXTS) return false;
  uint64_t v = reg(RCV_CONTROL);
  return (v >> ctx & 1) && (v >> ((ctx + 17) % 64) & 1);
}

// The spacing follows eager_entries() at eight bytes an entry. Context 0 has 2048 entries (0x4000
// bytes) at 0x80000, so context 1 starts at 0x84000 and, with 4096 entries each from there on,
// context 2 at 0x8c000.
uint32_t fake_iba7220::eager_array(unsigned int ctx) const {
  return EAGER_BASE + (ctx == 0 ? 0 : 0x4000 + (ctx - 1) * 0x8000);
}

unsigned int fake_iba7220::eager_entries(unsigned int ctx) const { return ctx == 0 ? 2048 : 4096; }

uint64_t fake_iba7220::read(uint64_t offset, unsigned int size) {
  // Inside the send window the size is compared with itself, so any width passes there; registers
  // must be read 64 bits wide.
  EXPECT_EQ(size, offset >= SEND_BASE && offset < SEND_BASE + 32 * 4096 ? size : 8u)
      << "register " << std::hex << offset << " read at width " << size;
  uint32_t off = static_cast<uint32_t>(offset);
  switch (off) {
    case STATUS: return reg(STATUS);
    case LINK_STATUS:
      // The state fills bits 5 and 6: an active (3) double-rate link that is not wide reads 0x160.
      return uint64_t{link_state} << 5 | (ddr ? 1ull << 8 : 0) | (wide ? 1ull << 9 : 0);
    case GPIO_IN:
      return uint64_t{eeprom.sense(master_levels(reg(GPIO_OE), reg(GPIO_OUT)))} << 48;
    case EAGER_BASE_REG: return EAGER_BASE;
    case SEND_BUF_BASE: return SEND_BASE | 0xfffull << 32;
    case SERDES_ACCESS: return reg(SERDES_ACCESS) | (granted_ ? 1ull << 8 : 0);
    case SERDES_XACT: return xact_;
    default: return reg(off);
  }
}

void fake_iba7220::write(uint64_t offset, unsigned int size, uint64_t value) {
  uint32_t off = static_cast<uint32_t>(offset);
  if (off >= SEND_BASE && off < SEND_BASE + 32 * 4096) {
    // Offset 0x102010 is byte 0x10 of send buffer 2.
    send_write((off - SEND_BASE) / 4096, (off - SEND_BASE) % 4096, size, value);
    return;
  }
  EXPECT_EQ(size, 8u) << "register " << std::hex << offset << " written at width " << size;
  switch (off) {
    case CONTROL: {
      // The old enable bit is sampled before the store because only its edges move the link;
      // rewriting the register with the link still enabled neither restarts training nor raises an
      // interrupt.
      bool was = link_enabled();
      regs[CONTROL] = value;
      if (!was && link_enabled()) link_change(1);  // training reaches Init
      if (was && !link_enabled()) link_state = 0;  // physically down, no interrupt yet
      return;
    }
    case INT_CLEAR: regs[INT_STATUS] &= ~value; return;
    case LINK_CONTROL: {
      regs[LINK_CONTROL] = value;
      // Zero in this field means no request. A granted request changes the state without an
      // interrupt, unlike link_change().
      unsigned int wanted = (value >> 19) & 3;
      if (follow_requests && link_enabled() && wanted) link_state = wanted;
      return;
    }
    case GPIO_OE:
    case GPIO_OUT:
      regs[off] = value;
      eeprom.lines(master_levels(reg(GPIO_OE), reg(GPIO_OUT)));
      return;
    case SERDES_ACCESS:
      // Bit 8 is the grant, which read() adds from granted_, so a guest cannot set it by writing
      // it.
      regs[off] = value & ~(1ull << 8);
      granted_ = (value & 1) && !serdes_deaf;
      return;
    case SERDES_XACT: serdes_xact(static_cast<uint32_t>(value)); return;
    case SERDES_RESET:
      regs[off] = value;
      // The done flag moves when reset is released (bit 0 written as 0); while reset is held the
      // flag keeps its previous value.
      if (!(value & 1)) {
        if (reset_stuck) regs[STATUS] &= ~SERDES_DONE;
        else regs[STATUS] |= SERDES_DONE;
      }
      return;
    default: regs[off] = value; return;
  }
}

void fake_iba7220::serdes_xact(uint32_t word) {
  if (!granted_ || xact_fails || !(xact_ & READY)) {
    xact_ = READY | FAILED;
    return;
  }
  // The word holds data in bits 0 to 7, the low address half in bits 8 to 23, the read flag in bit
  // 24 and the high address part from bit 25. Writing 0x5a to 0x20860 is therefore 0x0408605a, and
  // reading that address is 0x05086000.
  uint32_t addr = (word >> 8 & 0xffff) | (word >> 25) << 16;
  bool is_read = word & (1u << 24);
  uint8_t data = static_cast<uint8_t>(word);
  uint8_t result = 0;
  if (addr >> 16 == 1) {
    if (is_read) result = serdes[addr];
    else serdes[addr] = data, serdes_writes++;
  } else if (addr >> 16 == 2) {
    switch (addr) {
      case UC_CONTROL: if (!is_read) uc_control_ = data; break;
      // Each half of the pointer can be set without disturbing the other: high 0x12 and low 0x34
      // give 0x1234.
      case UC_HI: if (!is_read) uc_ptr_ = (uc_ptr_ & 0xff) | uint32_t{data} << 8; break;
      case UC_LO: if (!is_read) uc_ptr_ = (uc_ptr_ & ~0xffu) | data; break;
      case UC_DATA:
        if (uc_ptr_ < uc_mem.size()) {
          if (uc_control_ == 1 && !is_read) {
            uc_mem[uc_ptr_] = data;
            uc_writes++;
          } else if (uc_control_ == 2 && is_read) {
            result = uc_mem[uc_ptr_];
            // The flipped bit appears in the read result alone and the stored byte stays intact.
            // The default of -1 matches no address.
            if (static_cast<int>(uc_ptr_) == uc_corrupt) result ^= 0x40;
          }
        }
        // The pointer advances even if the mode did not match the access or the address was past
        // the end, so one pointer setup serves a whole run of bytes.
        uc_ptr_++;
        break;
      default: break;
    }
  } else {
    xact_ = READY | FAILED;
    return;
  }
  xact_ = READY | result;
}

}  // namespace zuvo_test

namespace zuvo_test {

bool fake_iba7220::receive(const std::vector<uint8_t>& headers,
                           const std::vector<uint8_t>& payload) {
  if (headers.size() < 8 + 12) {
    dropped++;
    return false;
  }
  size_t bth = 8 + ((headers[1] & 3) == 3 ? 40 : 0);
  uint16_t dlid = static_cast<uint16_t>(headers[2] << 8 | headers[3]);
  uint32_t qpn = uint32_t{headers[bth + 5]} << 16 | headers[bth + 6] << 8 | headers[bth + 7];
  // Multicast LIDs run from 0xc000 to 0xfffe; 0xffff is the permissive LID and is routed by queue
  // pair like a unicast one. Queue pairs 0 and 1 share context 0, 2 and 3 share context 1, and
  // from 10 up there is no context left.
  uint32_t ctx = dlid >= 0xc000 && dlid != 0xffff ? 2 : qpn / 2;
  if (ctx >= CONTEXTS) {
    dropped++;
    return false;
  }
  return deliver(ctx, headers, payload);
}

}  // namespace zuvo_test
