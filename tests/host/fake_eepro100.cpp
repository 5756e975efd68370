// A register-level Intel 8255x controller.
#include "tests/host/fake_eepro100.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Plays the controller's side of the 8255x register interface for a driver under test. A command
// byte written to CMD goes to command(), which moves the two units' states in status_ and walks
// the driver's command blocks through cu_run(); deliver() is the wire side and fills the receive
// descriptors the driver linked up. The work runs inside the driver's own port write, so a command
// is finished when the write returns unless a fault knob holds it. Commands that need an address
// take it from pointer_, so the driver must write the pointer first.
enum : uint32_t { STATUS = 0x00, CMD = 0x02, MASK = 0x03, POINTER = 0x04, PORT = 0x08,
                  EECTL = 0x0e, MDI = 0x10 };
enum : unsigned int { RU_IDLE = 0, RU_SUSPENDED = 1, RU_NO_RESOURCES = 2, RU_READY = 4 };
enum : unsigned int { CU_IDLE = 0, CU_SUSPENDED = 1, CU_ACTIVE = 2 };
// These bits sit in the command word of command blocks and receive descriptors alike; cu_run()
// wants FLEXIBLE set on a transmit, deliver() wants it clear.
constexpr uint16_t EL = 0x8000, SUSPEND = 0x4000, FLEXIBLE = 0x0008;
constexpr uint16_t DONE = 0x8000, OK = 0x2000;
}  // namespace

fake_eepro100::fake_eepro100(fake_pci_bus& pci, fake_bus& h, uint16_t device,
                             unsigned int eeprom_address_bits)
    : hw(h), eeprom(eeprom_address_bits, 1u << eeprom_address_bits) {
  fn = &pci.add(0, 0, 5, 0, 0x8086, device, 0x020000);
  fn->set32(0x10, 0xfebf0000);  // memory-mapped registers, unused here
  fn->bar_size[0] = 0x1000;
  fn->set32(0x14, IO_BASE | 1);
  fn->bar_size[1] = 0x40;
  dma.offset = 0;  // the driver hands over processor addresses
  // Each word holds two address bytes, the first in the low half: 00 07 becomes 0x0700.
  for (int i = 0; i < 3; i++) eeprom.mem[i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
  eeprom.mem[6] = 0x0001;  // PHY 1 of type 0
  hw.map_ports(IO_BASE, 0x40, this);
  reset();
}

fake_eepro100::~fake_eepro100() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

// Puts both units back to idle with zero bases, but keeps the EEPROM, the PHY registers, the fault
// knobs and the recorded frames. The constructor's call counts too, so resets is 1 before the
// driver has done anything.
void fake_eepro100::reset() {
  resets++;
  status_ = 0;
  command_ = 0;
  mask_ = 0x01;
  cu_base_ = cu_offset_ = ru_base_ = ru_offset_ = 0;
}

uint64_t fake_eepro100::read(uint64_t offset, unsigned int size) {
  switch (offset) {
    case STATUS:
      EXPECT_EQ(size, 2u);
      return status_;
    case CMD:
      if (on_command_read) on_command_read();
      return size == 1 ? command_ : (command_ | mask_ << 8);
    case EECTL: {
      EXPECT_EQ(size, 2u);
      // The register's clock, data-in and select bits (1, 4, 2) are rearranged into the EEPROM
      // model's line bits (1, 2, 8); write() uses the same mapping.
      uint32_t lines = (eeprom_ctl_ & 1 ? 1 : 0) | (eeprom_ctl_ & 4 ? 2 : 0) | (eeprom_ctl_ & 2 ? 8 : 0);
      bool dout = eeprom.sense(lines) & 4;
      return (eeprom_ctl_ & ~8u) | (dout ? 8 : 0);
    }
    case MDI:
      EXPECT_EQ(size, 4u);
      return mdi_;
    default:
      ADD_FAILURE() << "8255x read at 0x" << std::hex << offset;
      return ~0ull;
  }
}

void fake_eepro100::write(uint64_t offset, unsigned int size, uint64_t value) {
  switch (offset) {
    case STATUS:
      EXPECT_EQ(size, 2u);
      // The low byte holds the unit states and must survive the write. With causes 0xa000, writing
      // 0x8000 leaves 0x2000.
      status_ = static_cast<uint16_t>(status_ & ~(value & 0xff00));  // causes acknowledged
      return;
    case CMD:
      // A byte-wide write carries no mask, so the old one stays.
      if (size == 2) mask_ = static_cast<uint8_t>(value >> 8);
      command(static_cast<uint8_t>(value));
      return;
    case POINTER:
      EXPECT_EQ(size, 4u);
      pointer_ = static_cast<uint32_t>(value);
      return;
    case PORT:
      EXPECT_EQ(size, 4u);
      port_ = static_cast<uint32_t>(value);
      if ((port_ & 0xf) == 0 || (port_ & 0xf) == 2) reset();
      return;
    case EECTL: {
      EXPECT_EQ(size, 2u);
      eeprom_ctl_ = static_cast<uint16_t>(value);
      bool cs = (value & 0x4802) == 0x4802;
      EXPECT_TRUE(cs || !(value & 0x4802)) << "chip select and its enable bits go together";
      eeprom.lines((value & 1 ? 1 : 0) | (value & 4 ? 2 : 0) | (cs ? 8 : 0));
      return;
    }
    case MDI: {
      EXPECT_EQ(size, 4u);
      uint32_t v = static_cast<uint32_t>(value);
      // For example 0x08210000 has opcode 2, address 1 and register 1: a read, which stores
      // nothing.
      unsigned int reg = (v >> 16) & 0x1f, addr = (v >> 21) & 0x1f, op = (v >> 26) & 3;
      if (op == 1) {
        mdi_writes.push_back(v);
        phy[addr][reg] = static_cast<uint16_t>(v);
      }
      // The ready bit is set at once, so a driver polling for it succeeds on the first read.
      mdi_ = (v & ~0xffffu & ~0x10000000u) | phy[addr][reg] | 0x10000000;
      return;
    }
    default:
      ADD_FAILURE() << "8255x write at 0x" << std::hex << offset;
  }
}

// One byte can carry a command for each unit; the receive unit's is taken first. A zero byte does
// nothing, which lets a word write change only the mask. command_ reads back nonzero until the
// command is taken, so command_stuck makes the driver's wait run out.
void fake_eepro100::command(uint8_t cmd) {
  if (!cmd) return;
  command_ = cmd;
  if (command_stuck) return;
  switch (cmd & 0x07) {
    case 0: break;
    case 1:  // receive-unit start
      ru_offset_ = pointer_;
      set_ru(RU_READY);
      break;
    case 6: ru_base_ = pointer_; break;
    default: ADD_FAILURE() << "receive-unit command " << (cmd & 7);
  }
  switch (cmd & 0xf0) {
    case 0x00: break;
    case 0x10:  // command-unit start
      cu_offset_ = pointer_;
      set_cu(CU_ACTIVE);
      cu_run();
      break;
    case 0x20:  // resume: on from the block after the one that suspended
      // A resume while idle or active has no effect.
      if (cu_state() == CU_SUSPENDED) {
        set_cu(CU_ACTIVE);
        cu_run();
      }
      break;
    case 0x40: stats_ = pointer_; break;
    case 0x60: cu_base_ = pointer_; break;
    default: ADD_FAILURE() << "command-unit command 0x" << std::hex << (cmd & 0xf0);
  }
  command_ = 0;
}

void fake_eepro100::run_cu() {
  cu_hold = false;
  // The held block was left as cu_offset_ with the unit still active, so the walk starts again at
  // it.
  if (cu_state() == CU_ACTIVE) cu_run();
}

void fake_eepro100::cu_run() {
  // The guard ends a walk round a ring of blocks in which none stops the unit.
  for (int guard = 0; guard < 64 && cu_state() == CU_ACTIVE; guard++) {
    uint8_t* b = at(cu_base_ + cu_offset_);
    uint16_t cmd = zuvo::load_le16(b + 2);
    uint16_t status = DONE | OK;
    switch (cmd & 7) {
      case 1: std::memcpy(ia, b + 8, 6); break;
      case 2:
        if (configure_stuck) return;
        // The first configure byte gives the length in its low six bits: 0x16 means 22 bytes,
        // itself included.
        config.assign(b + 8, b + 8 + (b[8] & 0x3f));
        break;
      case 4: {
        if (cu_hold) return;
        EXPECT_TRUE(cmd & FLEXIBLE) << "flexible mode";
        EXPECT_EQ(zuvo::load_le16(b + 12) & 0x3fff, 0) << "no data in the block itself";
        uint32_t tbd = zuvo::load_le32(b + 8);
        bytes f;
        // Byte 15 counts the buffer descriptors, each eight bytes: an address, then a length. The
        // frame is their contents joined in order.
        for (unsigned int n = 0; n < b[15]; n++) {
          uint8_t* d = at(tbd + 8 * n);
          uint8_t* p = at(zuvo::load_le32(d));
          f.insert(f.end(), p, p + (zuvo::load_le32(d + 4) & 0x7fff));
        }
        sent.push_back(f);
        if (underrun) status = DONE | 0x1000;
        break;
      }
      default: ADD_FAILURE() << "block command " << (cmd & 7);
    }
    zuvo::store_le16(b, status);
    status_ |= 0x8000;  // a block done
    uint32_t link = zuvo::load_le32(b + 4);
    if (cmd & EL) {
      set_cu(CU_IDLE);
    } else if (cmd & SUSPEND) {
      set_cu(CU_SUSPENDED);
      cu_offset_ = link;  // a resume goes on from here
    } else {
      cu_offset_ = link;
    }
  }
}

bool fake_eepro100::deliver(const bytes& frame, uint16_t error_bits, int count_override) {
  if (ru_state() != RU_READY) return false;
  uint8_t* rfd = at(ru_base_ + ru_offset_);
  uint16_t cmd = zuvo::load_le16(rfd + 2);
  EXPECT_FALSE(cmd & FLEXIBLE) << "simplified receive frame descriptors";
  EXPECT_EQ(zuvo::load_le16(rfd), 0) << "a descriptor written over before the driver took it";
  uint16_t size = zuvo::load_le16(rfd + 14) & 0x3fff;
  // A frame longer than the descriptor's room is cut to it, and the count follows the cut: 1600
  // bytes into 1520 store 0xc5f0.
  size_t n = std::min<size_t>(frame.size(), size);
  std::memcpy(rfd + 16, frame.data(), n);
  uint16_t count = static_cast<uint16_t>(count_override >= 0 ? count_override : static_cast<int>(n));
  zuvo::store_le16(rfd + 12, static_cast<uint16_t>(count | 0xc000));  // end of frame, filled
  // The status goes in after the data and the count, because it tells the driver the descriptor is
  // complete.
  zuvo::store_le16(rfd, static_cast<uint16_t>(DONE | (error_bits ? error_bits : OK)));
  status_ |= 0x4000;  // a frame received
  uint32_t link = zuvo::load_le32(rfd + 4);
  if (cmd & EL) {
    set_ru(RU_NO_RESOURCES);
    status_ |= 0x1000;
  } else if (cmd & SUSPEND) {
    set_ru(RU_SUSPENDED);
  }
  // The offset moves on even when the unit stops, but further frames are refused until a start
  // command makes it ready again.
  ru_offset_ = link;
  return true;
}

}  // namespace zuvo_test
