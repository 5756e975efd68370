// Line-level fakes for bit-bashed serial buses.
#include "tests/host/fake_lines.h"

#include <gtest/gtest.h>

#include "drivers/bus/io.h"

namespace zuvo_test {

uint64_t fake_line_port::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(size, 4u);
  return dev_->sense(driven);
}

void fake_line_port::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(size, 4u);
  driven = static_cast<uint32_t>(value);
  writes++;
  dev_->lines(driven);
}

namespace {

// The callbacks ignore the basher they are given and find their rig here. Each rig remembers the
// one before it and restores it on destruction, so nested rigs have to be destroyed in reverse
// order.
line_rig* current_rig = nullptr;

void rig_open(zuvo::bit_basher*) { current_rig->opens++; }
void rig_close(zuvo::bit_basher*) { current_rig->closes++; }
void rig_write(zuvo::bit_basher*, unsigned int line, unsigned long value) {
  uint32_t bit = 1u << line;
  line_rig* r = current_rig;
  r->out = (value & bit) ? (r->out | bit) : (r->out & ~bit);
  zuvo::writel(r->out, r->reg);
}
int rig_read(zuvo::bit_basher*, unsigned int line) {
  return (zuvo::readl(current_rig->reg) >> line) & 1;
}

}  // namespace

const zuvo::bit_basher_operations line_rig_operations = {rig_open, rig_close, rig_write, rig_read};

line_rig::line_rig(line_device* dev, uint64_t base) : port(dev), previous(current_rig) {
  bus.map_mmio(base, 4, &port);
  reg = reinterpret_cast<volatile void*>(static_cast<uintptr_t>(base));
  current_rig = this;
}

line_rig::~line_rig() {
  bus.unmap(&port);
  current_rig = previous;
}

// --- three-wire EEPROM ---

threewire_eeprom::threewire_eeprom(unsigned int bits, unsigned int words)
    : address_bits(bits), mem(words, 0xffff) {}

void threewire_eeprom::clock_in(unsigned int bit) {
  // Zeros clocked before the first 1 are idle time. That 1 is the start bit and is not counted in
  // bits_.
  if (!started_) {
    if (bit) {
      started_ = true;
      bits_ = 0;
      shift_ = 0;
    }
    return;
  }
  if (reading_) {
    // Data leaves most significant bit first. After 16 bits the address moves on, so a master that
    // keeps clocking reads consecutive words and wraps at the end of the memory.
    out_ = (mem[address_] >> (15 - out_bit_)) & 1;
    if (++out_bit_ == 16) {
      out_bit_ = 0;
      address_ = (address_ + 1) % mem.size();
    }
    return;
  }
  bits_++;
  // The header is two opcode bits followed by the address. With 6 address bits, reading word 5
  // shifts in 10 000101, giving opcode 2 and address 5.
  if (bits_ <= 2 + address_bits) {
    shift_ = shift_ << 1 | bit;
    if (bits_ == 2) opcode_ = shift_;
    if (bits_ == 2 + address_bits) {
      address_ = shift_ & ((1u << address_bits) - 1);
      if (opcode_ == 2) {
        reading_ = true;
        out_ = 0;  // dummy zero after the last address bit
        out_bit_ = 0;
        address_ %= mem.size();
      } else if (opcode_ == 0) {
        // Opcode 0 is subdivided by the top two address bits: 11 allows writes and 00 forbids
        // them. With 6 address bits, address 0x30 gives 3.
        unsigned int sub = address_ >> (address_bits - 2);
        if (sub == 3) write_enabled = true;
        if (sub == 0) write_enabled = false;
      }
    }
    return;
  }
  if (opcode_ == 1 && data_bits_ < 16) {
    data_ = data_ << 1 | bit;
    data_bits_++;
  }
}

void threewire_eeprom::lines(uint32_t driven) {
  bool cs = driven & 8, was_cs = prev_ & 8;
  if (was_cs && !cs) {
    // A write takes effect when chip select drops, and only if all 16 data bits arrived and writes
    // were enabled. Deselecting early therefore abandons it with the memory unchanged.
    if (started_ && !reading_ && opcode_ == 1 && data_bits_ == 16 && write_enabled) {
      mem[address_ % mem.size()] = static_cast<uint16_t>(data_);
      writes++;
    }
    started_ = reading_ = false;
    bits_ = data_bits_ = 0;
    data_ = 0;
    out_ = -1;
  }
  if (cs && !(prev_ & 1) && (driven & 1)) clock_in((driven >> 1) & 1);
  prev_ = driven;
}

uint32_t threewire_eeprom::sense(uint32_t driven) {
  // A floating output reads as high, so only an actively driven 0 pulls the line down.
  return out_ == 0 ? (driven & ~4u) : (driven | 4u);
}

// --- SPI EEPROM / flash ---

spi_flash::spi_flash(unsigned int bits, size_t size, size_t pg, bool munge)
    : address_bits(bits), mem(size, 0xff), page(pg), bit8_in_command(munge) {}

void spi_flash::end_transaction() {
  // Bit 3 of the command may carry address bit 8, so it is masked off before comparing: 0x0b is
  // then a read like 0x03.
  uint8_t cmd = bit8_in_command ? (command_ & 0xf7) : command_;
  if (bits_ >= 8) {
    if (cmd == 0x06) wel_ = true;
    // The count drops when a status transaction ends, so the busy bit holds steady throughout each
    // one.
    if (cmd == 0x05 && busy_left_ > 0) busy_left_--;
    if (cmd == 0x02 && wel_ && bits_ >= 8 + address_bits) {
      size_t base = address_ % mem.size();
      // Data running past the page end wraps to its start. With 16-byte pages, four bytes written
      // at 0x1e land at 0x1e, 0x1f, 0x10 and 0x11.
      size_t start = base - base % page;
      for (size_t i = 0; i < written_.size(); i++)
        mem[start + (base - start + i) % page] = written_[i];
      // The latch is used up here, so each write needs its own write-enable command.
      wel_ = false;
      busy_left_ = busy_polls;
    }
  }
  bits_ = 0;
  command_ = 0;
  address_ = 0;
  written_.clear();
  out_ = 1;
}

void spi_flash::lines(uint32_t driven) {
  bool sel = !(driven & 8), was_sel = !(prev_ & 8);
  if (was_sel && !sel) end_transaction();
  if (!was_sel && sel) {
    bits_ = 0;
    out_ = 1;
  }
  if (sel) {
    bool rise = !(prev_ & 1) && (driven & 1), fall = (prev_ & 1) && !(driven & 1);
    uint8_t cmd = bit8_in_command ? (command_ & 0xf7) : command_;
    unsigned int header = 8 + ((cmd == 0x03 || cmd == 0x02) ? address_bits : 0);
    if (rise) {
      unsigned int bit = (driven >> 1) & 1;
      bits_++;
      if (bits_ <= 8) {
        command_ = static_cast<uint8_t>(command_ << 1 | bit);
        if (bits_ == 8) {
          commands.push_back(command_);
          // Seeding the address with that bit lets the address bits shifted in afterwards push it
          // into place: command 0x0b followed by 0x12 with 8 address bits gives 0x112.
          if (bit8_in_command) address_ = (command_ >> 3) & 1;
        }
      } else if (bits_ <= header) {
        address_ = address_ << 1 | bit;
      } else if (cmd == 0x02) {
        in_byte_ = static_cast<uint8_t>(in_byte_ << 1 | bit);
        // Only complete bytes are queued; leftover bits at deselection are dropped.
        if ((bits_ - header) % 8 == 0) written_.push_back(in_byte_);
      }
    }
    // Output changes on the falling edge so the master can sample it on the next rising one. The
    // command and header length are worked out again because the rising edge that completed the
    // command came after the values above were computed.
    if (fall && bits_ >= 8) {
      cmd = bit8_in_command ? (command_ & 0xf7) : command_;
      header = 8 + ((cmd == 0x03 || cmd == 0x02) ? address_bits : 0);
      if (bits_ >= header) {
        size_t pos = bits_ - header;  // output bits already sampled
        if (cmd == 0x03) {
          size_t a = (address_ + pos / 8) % mem.size();
          out_ = (mem[a] >> (7 - pos % 8)) & 1;
        } else if (cmd == 0x05) {
          uint8_t status = (stuck_busy || busy_left_ > 0) ? 1 : 0;
          out_ = (status >> (7 - pos % 8)) & 1;
        }
      }
    }
  }
  prev_ = driven;
}

uint32_t spi_flash::sense(uint32_t driven) { return out_ ? (driven | 4u) : (driven & ~4u); }

// --- I2C EEPROM ---

i2c_eeprom::i2c_eeprom(uint8_t addr, size_t size) : dev_addr(addr), mem(size, 0xff) {}

void i2c_eeprom::byte_received(uint8_t byte) {
  // The mask covers the device address bits that select a 256-byte block, which requires a
  // power-of-two size of at least 256. For 1024 bytes it is 3, so with dev_addr 0x50 the byte 0xa5
  // matches and reads from block 2.
  uint32_t block_mask = static_cast<uint32_t>(mem.size() / 256) - 1;
  switch (state_) {
    case st::address:
      if (present && ((byte >> 1) & ~block_mask & 0x7f) == dev_addr) {
        block_ = (byte >> 1) & block_mask;
        read_ = byte & 1;
        pending_ack_ = true;
        if (read_) {
          // The low address byte survives from the last transfer, so a random read first writes
          // the word address and then issues a repeated start with the read bit.
          pointer_ = block_ << 8 | (pointer_ & 0xff);
          state_ = st::data_out;
        } else {
          state_ = st::word;
        }
      } else {
        state_ = st::ignore;
      }
      break;
    case st::word:
      pointer_ = block_ << 8 | byte;
      pending_ack_ = true;
      state_ = st::data_in;
      break;
    case st::data_in:
      mem[pointer_ % mem.size()] = byte;
      // Only the low byte advances, so a transfer wraps inside its 256-byte block: 0x1ff is
      // followed by 0x100.
      pointer_ = (pointer_ & ~0xffu) | ((pointer_ + 1) & 0xff);
      pending_ack_ = true;
      break;
    default:
      break;
  }
}

void i2c_eeprom::lines(uint32_t driven) {
  uint32_t now = sense(driven);
  bool scl = now & 1, was_scl = prev_ & 1;
  bool sda = now & 2, was_sda = prev_ & 2;
  // SDA moving while SCL stays high is a start if it falls and a stop if it rises. Either one
  // abandons the byte in progress.
  if (scl && was_scl && sda != was_sda) {
    if (!sda) {
      starts++;
      state_ = st::address;
    } else {
      stops++;
      state_ = st::idle;
    }
    bits_ = 0;
    shift_ = 0;
    ack_ = false;
    out_ = -1;
    pending_ack_ = false;
    sending_ = false;
    // The resets above may have released SDA, so the level is sensed again; a stale one could look
    // like another edge on the next call.
    prev_ = sense(driven);
    return;
  }
  if (!was_scl && scl) {
    bits_++;
    if (sending_) {
      if (bits_ == 9) {
        // The master's acknowledge: low asks for another byte.
        if (sda) state_ = st::ignore;
      }
    } else if (state_ == st::address || state_ == st::word || state_ == st::data_in) {
      if (bits_ <= 8) {
        shift_ = static_cast<uint8_t>(shift_ << 1 | (sda ? 1 : 0));
        if (bits_ == 8) byte_received(shift_);
      }
    }
  }
  // The device changes SDA only after SCL has fallen, because a change while the clock is high
  // would read as a start or stop.
  if (was_scl && !scl) {
    if (sending_) {
      if (bits_ < 8) {
        out_ = (out_byte_ >> (7 - bits_)) & 1;
      } else if (bits_ == 8) {
        out_ = -1;
      } else {
        bits_ = 0;
        if (state_ == st::data_out) {
          pointer_ = (pointer_ & ~0xffu) | ((pointer_ + 1) & 0xff);
          out_byte_ = mem[pointer_ % mem.size()];
          out_ = (out_byte_ >> 7) & 1;
        } else {
          sending_ = false;
        }
      }
    } else if (bits_ == 8 && pending_ack_) {
      ack_ = true;
      pending_ack_ = false;
    } else if (bits_ >= 8) {
      bool was_ack = ack_;
      ack_ = false;
      bits_ = 0;
      shift_ = 0;
      if (was_ack && state_ == st::data_out) {
        sending_ = true;
        out_byte_ = mem[pointer_ % mem.size()];
        out_ = (out_byte_ >> 7) & 1;
      }
    }
  }
  prev_ = sense(driven);
}

uint32_t i2c_eeprom::sense(uint32_t driven) {
  bool low = sda_stuck || ack_ || out_ == 0;
  return low ? (driven & ~2u) : driven;
}

// --- MDIO PHYs ---

void mdio_phys::rising(unsigned int bit) {
  // A frame begins at the first 0 after enough ones. A 0 that comes too early restarts the
  // preamble count.
  if (!in_frame_) {
    if (bit) {
      ones_++;
    } else {
      if (ones_ >= min_preamble) {
        in_frame_ = true;
        bits_ = 1;
        frame_ = 0;
      }
      ones_ = 0;
    }
    return;
  }
  frame_ = frame_ << 1 | bit;
  bits_++;
  unsigned int st = (frame_ >> 12) & 3, op = (frame_ >> 10) & 3;
  unsigned int addr = (frame_ >> 5) & 31, reg = frame_ & 31;
  // After 14 bits the header is complete and sits in the low bits of frame_: a clause-22 read of
  // PHY 1, register 2 is 0x1822. An answer has to be prepared now, before the turnaround.
  if (bits_ == 14) {
    bool c22_read = st == 1 && op == 2, c45_read = st == 0 && (op == 3 || op == 2);
    auto it = phys.find(addr);
    if ((c22_read || c45_read) && it != phys.end()) {
      phy& p = it->second;
      answering_ = true;
      if (c22_read) {
        read_value_ = p.regs[reg];
        // A positive count is the number of reads that still show the reset bit; a negative one
        // never runs down, so the reset never ends.
        if (reg == 0 && p.reset_left) {
          if (p.reset_left > 0) p.reset_left--;
          read_value_ |= 0x8000;
        }
      } else {
        read_value_ = p.c45[reg << 16 | p.c45_address[reg]];
        if (op == 2) p.c45_address[reg]++;
      }
    }
  }
  if (answering_) {
    // The PHY pulls the second turnaround bit low, then sends 16 data bits, highest first. Each is
    // set after one rising edge and sampled at the next, so bit 15 is put out when bits_ is 16.
    if (bits_ == 15) out_ = 0;
    if (bits_ >= 16 && bits_ <= 31) out_ = (read_value_ >> (31 - bits_)) & 1;
  }
  if (bits_ == 32) {
    frames.push_back(frame_);
    auto it = phys.find(addr);
    uint16_t value = static_cast<uint16_t>(frame_);
    // The header now lies 18 bits higher than it did at bit 14, with turnaround and data below it.
    unsigned int hdr_st = (frame_ >> 30) & 3, hdr_op = (frame_ >> 28) & 3;
    unsigned int hdr_addr = (frame_ >> 23) & 31, hdr_reg = (frame_ >> 18) & 31;
    it = phys.find(hdr_addr);
    if (it != phys.end()) {
      phy& p = it->second;
      if (hdr_st == 1 && hdr_op == 1) {
        if (hdr_reg == 0 && (value & 0x8000)) {
          p.reset_left = p.reset_reads;
          value &= 0x7fff;
        }
        p.regs[hdr_reg] = value;
      } else if (hdr_st == 0 && hdr_op == 0) {
        p.c45_address[hdr_reg] = value;
      } else if (hdr_st == 0 && hdr_op == 1) {
        p.c45[hdr_reg << 16 | p.c45_address[hdr_reg]] = value;
      }
    }
    in_frame_ = false;
    answering_ = false;
    out_ = -1;
    ones_ = 0;
  }
}

void mdio_phys::lines(uint32_t driven) {
  // The bit is sampled before rising() changes the output, so recorded read frames contain the
  // data the PHY returned.
  if (!(prev_ & 1) && (driven & 1)) rising((sense(driven) >> 1) & 1);
  prev_ = driven;
}

uint32_t mdio_phys::sense(uint32_t driven) {
  // With drive enable off, the line rests high unless a PHY pulls it low.
  bool level = (driven & 4) ? (driven & 2) != 0 : true;
  if (out_ == 0) level = false;
  return level ? (driven | 2u) : (driven & ~2u);
}

}  // namespace zuvo_test
