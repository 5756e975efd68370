// A register-level "eepro" ISA adapter.
#include "tests/host/fake_eepro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

fake_eepro::fake_eepro(fake_bus& hw, options o) : opt(o), hw_(hw) {
  // Address words are stored last first with the high byte leading: 00 11 22 33 44 55 becomes
  // 0x4455, 0x2233, 0x0011 in words 2 to 4.
  eeprom[2] = static_cast<uint16_t>(opt.mac[4] << 8 | opt.mac[5]);
  eeprom[3] = static_cast<uint16_t>(opt.mac[2] << 8 | opt.mac[3]);
  eeprom[4] = static_cast<uint16_t>(opt.mac[0] << 8 | opt.mac[1]);
  eeprom[5] = opt.bnc ? 1 : 0;
  banks[2][ee_reg()] = 0x10;  // the bit the bring-up clears
  hw_.map_ports(opt.base, 0x10, this);
}

// While receiving, an address inside the receive area wraps from its last byte to its first; other
// addresses wrap at 32 KiB.
uint16_t fake_eepro::step(uint16_t a) const {
  if (receiving && a >= rx_lo() && a <= rx_hi()) return a == rx_hi() ? rx_lo() : static_cast<uint16_t>(a + 1);
  return static_cast<uint16_t>((a + 1) & 0x7fff);
}

void fake_eepro::put16(uint16_t at, uint16_t v) {
  mem[at & 0x7fff] = static_cast<uint8_t>(v);
  // The second byte goes through step, so a word may straddle the end of the receive area.
  mem[step(at) & 0x7fff] = static_cast<uint8_t>(v >> 8);
}

bool fake_eepro::deliver(const bytes& f) {
  // True also covers frames the adapter ignores; false is kept for a lack of room.
  if (!receiving || f.size() < 14) return true;
  // This is the group bit, so multicast frames pass as well as broadcast.
  bool bcast = f[0] & 1;
  if (!bcast && std::memcmp(f.data(), &banks[2][4], 6) != 0) return true;
  // Room up to the receive stop the driver gave back, keeping two bytes
  // for the event word of the block after.
  uint32_t area = static_cast<uint32_t>(rx_hi() - rx_lo() + 1);
  uint16_t stop = reg16(0, 6);
  // With an area of 0x1000, a stop of 0x0100 and wp at 0x0f00, the room is 0x200. A stop equal to
  // wp counts as no room.
  uint32_t room = (static_cast<uint32_t>(stop) + area - wp) % area;
  uint32_t len = static_cast<uint32_t>(f.size());
  // Eight header bytes, the data rounded up to even, and the next event word: 61 bytes need 8 + 62
  // + 2 = 72.
  uint32_t need = 8 + ((len + 1) & ~1u) + 2;
  if (need > room) return false;
  uint16_t a = wp;
  auto put = [&](uint8_t b) {
    mem[a & 0x7fff] = b;
    a = step(a);
  };
  uint16_t next = wp;
  for (uint32_t i = 0; i < 8 + ((len + 1) & ~1u); i++) next = step(next);
  uint16_t words[4] = {8, static_cast<uint16_t>(rx_status >= 0 ? rx_status : 0x2000),
                       static_cast<uint16_t>(rx_link >= 0 ? rx_link : next),
                       static_cast<uint16_t>(rx_count >= 0 ? rx_count : len)};
  // The overrides apply to one stored frame, then fall back to the true values.
  rx_status = rx_count = rx_link = -1;
  // The frame first, the event word last.
  a = step(step(wp));
  for (int k = 1; k < 4; k++) {
    put(static_cast<uint8_t>(words[k]));
    put(static_cast<uint8_t>(words[k] >> 8));
  }
  for (uint8_t b : f) put(b);
  if (len & 1) put(0);
  // The following event word is cleared before this block's is written, so a driver walking the
  // blocks finds a stop after this one.
  put16(next, 0);
  put16(wp, words[0]);
  wp = next;
  return true;
}

void fake_eepro::transmit() {
  uint16_t start = reg16(0, 0x0a);
  // The limits are the high bytes of addresses, and type3 swaps the two registers that hold them.
  uint8_t lo = banks[1][opt.type3 ? 0x0b : 0x0a], hi = banks[1][opt.type3 ? 0x0a : 0x0b];
  if ((start >> 8) < lo || (start >> 8) > hi) {
    ADD_FAILURE() << "transmit block at 0x" << std::hex << start << " outside the transmit area";
    return;
  }
  auto word = [&](uint16_t at) { return zuvo::load_le16(&mem[at & 0x7fff]); };
  if (word(start) != 4) {
    ADD_FAILURE() << "transmit block without its command";
    return;
  }
  uint16_t count = word(static_cast<uint16_t>(start + 6));
  // The header takes 8 bytes and the end must stay within the last page: with hi 0x7f and a start
  // of 0x7c00, 1000 bytes end at 0x7ff0 and pass, 1200 end at 0x80b8 and fail.
  if (count > 1514 || ((start + 8 + count) >> 8) > hi) {
    ADD_FAILURE() << "transmit count " << count << " past the transmit area";
    return;
  }
  sent.emplace_back(mem + start + 8, mem + start + 8 + count);
  mem[start + 2] |= 0x80;  // done
}

void fake_eepro::ee_write(uint8_t v) {
  bool cs = v & 0x02, clk = v & 0x01, rising = clk && !(ee_last_ & 0x01);
  ee_last_ = v;
  // Dropping chip select abandons the command, and the next read needs it: after the last data
  // bit, further clocks are ignored until then.
  if (!cs) {
    ee_bits_in_ = 0;
    ee_cmd_ = 0;
    ee_out_ = -1;
    return;
  }
  if (!rising) return;
  // Data leaves highest bit first, one bit per rising clock edge.
  if (ee_out_ > 0) {
    ee_out_--;
    ee_do_ = (ee_word_ >> ee_out_) & 1;
    return;
  }
  if (ee_out_ == 0) return;
  ee_cmd_ = static_cast<uint16_t>(ee_cmd_ << 1 | ((v & 0x04) ? 1 : 0));
  // Nine bits make a command: 110 followed by 000010 is 0x182, which reads word 2.
  if (++ee_bits_in_ == 9) {
    if ((ee_cmd_ >> 6) == 6) {  // start bit, read opcode
      ee_word_ = eeprom[ee_cmd_ & 0x3f];
      ee_out_ = 16;
    }
    ee_do_ = false;
  }
}

uint64_t fake_eepro::read(uint64_t offset, unsigned int size) {
  if (offset == 0 && size == 1) return bank_ << 6;
  if (bank_ == 0 && offset == 2 && size == 1) {
    // The top two bits count the reads modulo 4, so successive reads differ in a way a probe can
    // check.
    uint8_t v = static_cast<uint8_t>(0x24 | ((id_reads & 3) << 6));
    id_reads++;
    return v;
  }
  if (bank_ == 0 && offset == 0x0e && size == 2) {
    // The data port moves low byte first and advances the host address by two, following the
    // receive wrap.
    uint16_t v = static_cast<uint16_t>(mem[host_ & 0x7fff]);
    host_ = step(host_);
    v = static_cast<uint16_t>(v | mem[host_ & 0x7fff] << 8);
    host_ = step(host_);
    return v;
  }
  if (bank_ == 2 && offset == ee_reg() && size == 1)
    return (banks[2][offset] & ~0x08) | (ee_do_ ? 0x08 : 0);
  uint64_t v = 0;
  for (unsigned int i = 0; i < size && offset + i < 16; i++) v |= uint64_t{banks[bank_][offset + i]} << (8 * i);
  return v;
}

void fake_eepro::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (offset == 0 && size == 1) {
    uint8_t v = static_cast<uint8_t>(value);
    if (v == 0x00 || v == 0x40 || v == 0x80) {
      // The top two bits pick the bank, so 0x40 selects bank 1.
      bank_ = v >> 6;
    } else if (v == 0x04) {
      transmit();
    } else if (v == 0x08) {
      receiving = true;
      // The write position is taken from bank 0 registers 4 and 5 at this moment, so the driver
      // must set them before enabling reception.
      wp = reg16(0, 4);
    } else if (v == 0x0b || v == 0x0e) {
      receiving = false;
    }
    return;
  }
  if (bank_ == 0 && offset == 0x0e && size == 2) {
    mem[host_ & 0x7fff] = static_cast<uint8_t>(value);
    host_ = step(host_);
    mem[host_ & 0x7fff] = static_cast<uint8_t>(value >> 8);
    host_ = step(host_);
    return;
  }
  if (bank_ == 0 && offset == 0x0c && size == 2) {
    host_ = static_cast<uint16_t>(value & 0x7fff);
    return;
  }
  if (bank_ == 2 && offset == ee_reg() && size == 1) {
    // Bit 3 is the EEPROM's output, so it is not stored; reads put the current data bit there.
    banks[2][offset] = static_cast<uint8_t>(value & ~0x08u);
    ee_write(static_cast<uint8_t>(value));
    return;
  }
  for (unsigned int i = 0; i < size && offset + i < 16; i++)
    banks[bank_][offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace zuvo_test
