// A 10-gigabit adapter with a firmware mailbox.
#include "tests/host/fake_myri10ge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t MAILBOX = 0xf80000;
constexpr uint32_t STRINGS_AT = 0x100;
// Interrupt-data record, from the statistics address.
constexpr uint32_t ST_SEND_DONE = 0x18, ST_LINK_UP = 0x1c, ST_LINK_CHANGED = 0x3e, ST_VALID = 0x3f;
}  // namespace

fake_myri10ge::fake_myri10ge(fake_pci_bus& pci, fake_bus& h, const std::string& strings) : hw(h) {
  fn = &pci.add(0, 0, 7, 0, 0x14c1, 0x0008, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = BAR_LEN;
  dma.offset = fn->map_offset;
  cap = fake_pci_add_capability(*fn, 9, std::vector<uint8_t>(0x1a, 0));
  fn->config_read_hook = [this](uint32_t reg, uint32_t width, uint32_t* value, zuvo::efi_status*) {
    return config_read(reg, width, value);
  };
  fn->config_write_hook = [this](uint32_t reg, uint32_t width, uint32_t value, zuvo::efi_status*) {
    return config_write(reg, width, value);
  };
  hw.map_mmio(MMIO_BASE, BAR_LEN, this);

  // Rounds up to a multiple of four: the default 33 bytes of strings occupy 36, and the padding
  // stays zero.
  uint32_t len = static_cast<uint32_t>((strings.size() + 3) & ~size_t(3));
  zuvo::store_be32(&eeprom[8], 0x20000);
  zuvo::store_be32(&eeprom[0xc], 0x10000);
  zuvo::store_be32(&eeprom[0x14], STRINGS_AT);
  zuvo::store_be32(&eeprom[0x18], 1);
  zuvo::store_be32(&eeprom[STRINGS_AT], len);
  std::fill(&eeprom[STRINGS_AT + 4], &eeprom[STRINGS_AT + 4 + len], 0);
  std::memcpy(&eeprom[STRINGS_AT + 4], strings.data(), strings.size());
  // The length word comes first, so the strings themselves begin four bytes later.
  strings_at_ = STRINGS_AT + 4;
  strings_len_ = len;
}

fake_myri10ge::~fake_myri10ge() {
  hw.unmap(this);
  // Both hooks capture this object, and the function entry is not removed here, so they must be
  // cleared before the object goes away.
  fn->config_read_hook = nullptr;
  fn->config_write_hook = nullptr;
  fn->bus = 0xfe;
}

// --- EEPROM behind the capability ---

bool fake_myri10ge::config_read(uint32_t reg, uint32_t width, uint32_t* value) {
  // Only offsets 4 to 0x1b of the capability are emulated; for everything else the hook returns
  // false.
  if (reg < cap + 4u || reg >= cap + 0x1cu) return false;
  uint32_t r = reg - cap;
  if (r == 8 && width == 0) {  // write readiness
    // The count drops before it is tested. The default write_busy_polls of 2 stores 3, so two
    // polls return 0 and the third returns 0xff.
    if (busy_ > 0) busy_--;
    *value = busy_ == 0 ? 0xff : 0;
    return true;
  }
  if (r == 8 && width == 2) {
    *value = shift_;
    return true;
  }
  // What this register returns depends on the mode written at 0x10: the string area's length in
  // mode 8, or the big-endian EEPROM word at addr_reg_ in mode 3.
  if (r == 0x14 && width == 2) {
    if (mode_ == 8) {
      *value = strings_len_;
    } else if (mode_ == 3) {
      uint32_t a = addr_reg_;
      *value = a + 4 <= eeprom.size() ? zuvo::load_be32(&eeprom[a]) : ~0u;
    } else {
      ADD_FAILURE() << "data read in mode " << int(mode_);
      *value = ~0u;
    }
    return true;
  }
  if (r == 0x18 && width == 2) {
    *value = addr_reg_;
    return true;
  }
  ADD_FAILURE() << "capability read at +" << r << " width " << width;
  *value = 0;
  return true;
}

bool fake_myri10ge::config_write(uint32_t reg, uint32_t width, uint32_t value) {
  if (reg < cap + 4u || reg >= cap + 0x1cu) return false;
  uint32_t r = reg - cap;
  if (width == 0 && r >= 5 && r <= 7) {
    if (r == 5) {  // the byte at the address before shifts in
      // The shift uses the old address, so each byte arrives one write late. Reading 0x10 to 0x13
      // takes writes of those four low bytes plus one more; shift_ then holds the byte from 0x10
      // at the top. The upper address bytes must be in place before the low one is written.
      shift_ = shift_ << 8 | (read_addr_ < eeprom.size() ? eeprom[read_addr_] : 0xff);
      read_addr_ = (read_addr_ & ~0xffu) | value;
    } else {
      unsigned int s = 8 * (r - 5);
      read_addr_ = (read_addr_ & ~(0xffu << s)) | (value & 0xff) << s;
    }
    return true;
  }
  if (r == 0xc && width == 2) {
    // A negative knob becomes 2^30 polls, which is never ready for practical purposes.
    busy_ = write_busy_polls < 0 ? 1 << 30 : write_busy_polls + 1;
    return true;
  }
  if (r == 0x10 && width == 0) {
    mode_ = static_cast<uint8_t>(value);
    return true;
  }
  if (r == 0x18) {
    if (width == 0)
      addr_reg_ = (addr_reg_ & ~0xffu) | (value & 0xff);
    else
      addr_reg_ = value;
    // In mode 8, writing 3 is a request to locate the strings: the address register then reads
    // back where they start.
    if (mode_ == 8 && value == 3) addr_reg_ = strings_at_;
    return true;
  }
  if (r == 0x14 && width == 0 && mode_ == 0xb) {
    // The driver has to poll the readiness byte down to busy_ == 0 before it writes data. The
    // address then advances by itself, so consecutive bytes need no new address.
    EXPECT_EQ(busy_, 0) << "a write before the part was ready";
    if (addr_reg_ < eeprom.size()) eeprom[addr_reg_] = static_cast<uint8_t>(value);
    addr_reg_++;
    return true;
  }
  ADD_FAILURE() << "capability write at +" << r << " width " << width << " mode " << int(mode_);
  return true;
}

// --- Memory BAR ---

uint32_t fake_myri10ge::be(uint32_t offset) { return zuvo::swap32(words_[offset]); }

// Null until command 31 supplies the record's address, and again after command 1, so callers must
// check it.
uint8_t* fake_myri10ge::stats() { return stats_ ? dma.at(stats_) : nullptr; }

void fake_myri10ge::raise(uint8_t bits) {
  // Bits accumulate until the driver writes the deassert register, so a link event and a send
  // completion can be pending together.
  if (uint8_t* s = stats()) s[ST_VALID] |= bits;
}

uint64_t fake_myri10ge::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u);
  auto it = words_.find(static_cast<uint32_t>(offset));
  return it == words_.end() ? 0 : it->second;
}

void fake_myri10ge::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(offset & 3, 0u);
  auto off = static_cast<uint32_t>(offset);
  // Words are kept exactly as the driver wrote them; be() swaps them when the firmware side reads
  // a field.
  words_[off] = static_cast<uint32_t>(value);
  // The word at 0x3c is the trigger and the command runs inside this write, so the driver must
  // fill the rest of the mailbox first.
  if (off == MAILBOX + 0x3c) return command();
  if (off == DEASSERT_OFF) {
    deasserts++;
    if (uint8_t* s = stats(); s && !valid_stuck) s[ST_VALID] = 0;
    return;
  }
  if (off == CLAIM_OFF || off == CLAIM_OFF + 4) {
    EXPECT_EQ(zuvo::swap32(static_cast<uint32_t>(value)), 3u);
    claims++;
    return;
  }
  // Descriptors are 16 bytes and the word at offset 0xc hands one over. The address and length
  // words must already be written, because transmit() reads them back from words_.
  if (off >= tx_offset && off < tx_offset + tx_ring_bytes && off % 16 == 0xc) {
    EXPECT_EQ(value, 0x13000100u) << "last word of a send descriptor";
    uint32_t desc = off - 0xc;
    if (tx_hold)
      held_.push_back(desc);
    else
      transmit(desc);
    return;
  }
  // Receive entries are 8 bytes, high address word first. A write at RX_OFF + 0xc posts the second
  // entry and checks the word at RX_OFF + 8.
  if (off >= RX_OFF && off < RX_OFF + rx_ring_bytes && off % 8 == 4) {
    EXPECT_EQ(words_[off - 4], 0u) << "address high word";
    posted_.push_back(zuvo::swap32(static_cast<uint32_t>(value)));
    EXPECT_LE(posted_.size(), rx_ring_bytes / 8) << "more posted than the ring holds";
  }
}

void fake_myri10ge::command() {
  uint32_t cmd = be(MAILBOX), data[3] = {be(MAILBOX + 4), be(MAILBOX + 8), be(MAILBOX + 0xc)};
  EXPECT_EQ(be(MAILBOX + 0x10), 0u);
  uint8_t* rsp = dma.at(be(MAILBOX + 0x14));
  // Logged before the silent check, so tests also see commands that get no answer.
  commands.push_back(cmd);
  last_data[cmd] = data[0];
  if (cmd == silent_command) return;
  uint32_t result = 0, out = 0;
  if (cmd == fail_command) {
    result = 1;
  } else {
    switch (cmd) {
      case 1:  // reset
        running = false;
        posted_.clear();
        held_.clear();
        done_ = send_done_ = 0;
        // Queue and record addresses are forgotten, so the driver must send commands 3 and 31
        // again before frames or events can be reported.
        intrq_ = stats_ = 0;
        break;
      case 3: intrq_ = data[0]; break;
      case 31:
        EXPECT_EQ(data[2], 0x40u);
        stats_ = data[0];
        break;
      case 9: out = CLAIM_OFF; break;
      case 10: out = DEASSERT_OFF; break;
      case 17: out = COAL_OFF; break;
      case 22:
        zuvo::store_be32(mac, data[0]);
        zuvo::store_be16(mac + 4, static_cast<uint16_t>(data[1]));
        break;
      case 11: out = tx_ring_bytes; break;
      case 12: out = rx_ring_bytes; break;
      case 6: out = tx_offset; break;
      case 7: out = RX_OFF; break;
      case 14:  // up: the link state follows in the interrupt record
        running = true;
        // The answer is written here because this case returns early. set_link() reports nothing
        // unless command 31 came before.
        zuvo::store_be32(rsp, 0);
        zuvo::store_be32(rsp + 4, 0);
        set_link(link);
        return;
      // Accepted with a success result but without any effect on the model.
      case 4: case 5: case 13: case 16: case 24: case 26: break;
      default: result = 2;
    }
  }
  zuvo::store_be32(rsp, out);
  // The second response word is the result, where 0 means success; the first carries the value
  // asked for.
  zuvo::store_be32(rsp + 4, result);
}

void fake_myri10ge::transmit(uint32_t desc) {
  EXPECT_EQ(words_[desc], 0u) << "address high word";
  uint32_t address = be(desc + 4), len = be(desc + 8) & 0xffff;
  EXPECT_EQ(be(desc + 8) >> 16, 0u);
  const uint8_t* p = dma.at(address);
  sent.emplace_back(p, p + len);
  // A running total since the last reset command, not a per-interrupt count.
  send_done_++;
  if (uint8_t* s = stats()) {
    zuvo::store_be32(s + ST_SEND_DONE, send_done_);
    raise(3);
  }
}

void fake_myri10ge::send_held() {
  tx_hold = false;
  // Descriptors are sent in the order they were written, with their contents read now and not when
  // they were held.
  for (uint32_t d : held_) transmit(d);
  held_.clear();
}

void fake_myri10ge::report_sent(uint32_t extra) {
  send_done_ += extra;
  if (uint8_t* s = stats()) {
    zuvo::store_be32(s + ST_SEND_DONE, send_done_);
    raise(3);
  }
}

void fake_myri10ge::set_link(bool up) {
  uint8_t* s = stats();
  if (!s) return;
  zuvo::store_be32(s + ST_LINK_UP, up ? 1 : 0);
  s[ST_LINK_CHANGED] = 1;
  raise(1);
}

bool fake_myri10ge::deliver(const bytes& frame, int length) {
  if (!running || posted_.empty() || !intrq_) return false;
  uint32_t address = posted_.front();
  posted_.pop_front();
  // The copy stops at 1514 bytes but the reported length does not: a 1600-byte frame, or a larger
  // `length`, is reported in full.
  std::memcpy(dma.at(address), frame.data(), std::min<size_t>(frame.size(), 1514));
  // The done queue has 32 four-byte entries and wraps, so done_ 33 lands in slot 1. The driver
  // must zero an entry's length after taking it, or the check below fails on the next lap.
  uint8_t* entry = dma.at(intrq_) + (done_ % 32) * 4;
  EXPECT_EQ(zuvo::load_be16(entry + 2), 0u) << "done entry not yet taken";
  zuvo::store_be16(entry, 0);
  zuvo::store_be16(entry + 2, static_cast<uint16_t>(length >= 0 ? length : frame.size()));
  done_++;
  return true;
}

}  // namespace zuvo_test
