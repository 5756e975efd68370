// A CS8900/CS8920 controller behind its PacketPage window.
#include "tests/host/fake_cs89x0.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

fake_cs89x0::fake_cs89x0(fake_bus& hw, options o) : opt(o), hw_(hw) {
  // The image at words 0x1c-0x2f: address, configuration, and a checksum
  // word making the twenty sum to zero.
  uint16_t* w = eeprom + 0x1c;
  // Each word takes its first byte as the low half, so the default address 00 20 4a 01 02 03 is
  // stored as 0x2000, 0x014a, 0x0302.
  for (int i = 0; i < 3; i++) w[i] = zuvo::load_le16(opt.mac + 2 * i);
  w[3] = opt.isa_config;
  w[7] = opt.auto_neg_cnf;
  w[8] = opt.adapter_cnf;
  uint16_t sum = 0;
  for (int i = 0; i < 19; i++) sum = static_cast<uint16_t>(sum + w[i]);
  // Negation modulo 65536: a sum of 0x2345 stores 0xdcbb, and the two add up to zero in 16 bits.
  w[19] = static_cast<uint16_t>(-sum);
  reset();
  hw_.map_ports(opt.base, 0x10, this);
}

// The constructor runs this too, so the count is already 1 before a driver resets anything. The
// EEPROM and the frames already sent survive.
void fake_cs89x0::reset() {
  resets++;
  std::memset(pp, 0, sizeof(pp));
  tx_ready_ = false;
  tx_.clear();
  pointer_ = 0;
}

uint16_t fake_cs89x0::pp_read(uint16_t off) {
  switch (off) {
    case 0x0000: return 0x630e;
    case 0x0002: return opt.product;
    case 0x0136:
      return static_cast<uint16_t>((opt.eeprom ? 0x200 : 0) | (eeprom_stuck ? 0x100 : 0) | 0x80);
    case 0x0134: {
      bool tp = !(reg(0x112) & 0x100);
      return tp && opt.connected == 0x20 ? 0x80 : 0;
    }
    case 0x0138: return tx_ready_ ? 0x100 : 0;
    case 0x013e: return opt.full_duplex ? 0x8000 : 0x4000;
    // With the default product 0x0700 the mask gives zero, and the offset behaves as a plain
    // register.
    case 0x0370: return (opt.product & 0xe0ff) ? opt.isa_int : reg(off);
    default: return reg(off);
  }
}

void fake_cs89x0::pp_write(uint16_t off, uint16_t v) {
  // The written value is dropped, so the reset bit reads back as clear straight away.
  if (off == 0x0114 && (v & 0x40)) {
    reset();
    return;
  }
  reg(off) = v;
  // A read command finishes at once: 0x021c puts EEPROM word 0x1c into the data register.
  if (off == 0x0040 && (v & 0x300) == 0x200 && !eeprom_stuck) reg(0x0042) = eeprom[v & 0x3f];
}

uint64_t fake_cs89x0::read(uint64_t offset, unsigned int size) {
  if (offset == 0x0a && size == 2) return 0x3000 | (pointer_ & 0x0fff);
  if (offset == 0x0c && size == 2) return pp_read(pointer_);
  ADD_FAILURE() << "read of " << size << " at 0x" << std::hex << offset;
  return 0xffff;
}

void fake_cs89x0::write(uint64_t offset, unsigned int size, uint64_t value) {
  uint16_t v = static_cast<uint16_t>(value);
  if (offset == 0x0a && size == 2) {
    pointer_ = v;
  } else if (offset == 0x0c && size == 2) {
    pp_write(pointer_, v);
  } else if ((offset == 0x0c || offset == 0x0d) && size == 1) {
    // Byte writes change one half of the register directly and bypass pp_write, so they start
    // neither a reset nor an EEPROM read.
    uint16_t& r = reg(pointer_);
    r = offset == 0x0c ? static_cast<uint16_t>((r & 0xff00) | v) : static_cast<uint16_t>((r & 0xff) | v << 8);
  } else if (offset == 0x04 && size == 2) {
    tx_.clear();
  } else if (offset == 0x06 && size == 2) {
    tx_len_ = v;
    tx_ready_ = true;
  } else if (offset == 0x00 && size == 2) {
    if (!tx_ready_) {
      ADD_FAILURE() << "transmit data before the buffer is ready";
      return;
    }
    tx_.push_back(static_cast<uint8_t>(v));
    tx_.push_back(static_cast<uint8_t>(v >> 8));
    if (tx_.size() >= tx_len_) {
      tx_ready_ = false;
      uint16_t line = reg(0x112);
      // The converter counts as on when control bit 15 differs from bit 7 of the adapter word.
      // With the default 0x0027, setting bit 15 turns it on.
      bool dcdc_on = ((reg(0x114) >> 15) & 1) != ((opt.adapter_cnf >> 7) & 1);
      bool coax = line & 0x100;
      bool out = (line & 0x80) && coax &&
                 ((opt.connected == 0x40 && !dcdc_on) || (opt.connected == 0x60 && dcdc_on));
      if (out) sent.push_back(tx_);
      reg(0x128) = out ? 0x100 : 0x140;
    }
  } else {
    ADD_FAILURE() << "write of " << size << " at 0x" << std::hex << offset;
  }
}

}  // namespace zuvo_test
