/*
 * Plays the chip side of a wireless driver test behind a 256-byte port window. Register writes
 * land in a byte array, and some offsets then act: they reset the chip, clock the EEPROM, log
 * baseband writes, decode radio programming into tuned_channel, or start a transmit. transmit()
 * and deliver() walk descriptor rings in DMA memory, where the top bit of the first word gives a
 * descriptor to the chip and clearing it returns it. Both keep their own ring index, which a reset
 * sets to 0, and raise interrupt status bits that the driver clears by writing ones. hwrev selects
 * between the two chip generations, which program the radio differently.
 */
#include "tests/host/fake_rtl818x.h"

#include <gtest/gtest.h>

#include <cstring>

#include "drivers/bus/pci.h"
#include "wireless/net80211.h"

namespace zuvo_test {

static constexpr unsigned RX_RING = 0xe4, TX_RING = 0x24, CMD = 0x37, ISR = 0x3e, EECMD = 0x50;

fake_rtl818x::fake_rtl818x(fake_pci_bus& pci, fake_bus& h, bool r8185, uint8_t rf_id,
                           uint16_t vendor, uint16_t device)
    : hw(h), hwrev(r8185 ? 0x08000000 : 0x04000000) {
  if (!vendor) vendor = 0x10ec;
  if (!device) device = r8185 ? 0x8185 : 0x8180;
  // A slot of its own on the bus, so that a test may build several in turn.
  static uint32_t next_slot = 0;
  // Slots fill bus 1 upwards, 32 to a bus: the counter value 33 gives bus 2, slot 1. The counter
  // is shared by all instances in the process and starts over after 6400.
  fn = &pci.add(0, 1 + next_slot / 32, next_slot % 32, 0, vendor, device, 0x028000);
  next_slot = (next_slot + 1) % (32 * 200);
  fn->set32(0x10, IO_BASE | 1);
  fn->bar_size[0] = 0x100;
  dma.offset = fn->map_offset;
  uint8_t mac[6] = {0x00, 0xe0, 0x4c, 0x81, 0x80, 0x01};
  uint8_t cck[14], ofdm[14];
  // The two power tables use separate ranges, 10 to 23 and 20 to 33, with a different value for
  // each channel within a table.
  for (int i = 0; i < 14; i++) cck[i] = static_cast<uint8_t>(10 + i), ofdm[i] = static_cast<uint8_t>(20 + i);
  fake_rtl818x_eeprom(*this, rf_id, mac, cck, ofdm);
  hw.map_ports(IO_BASE, 0x100, this);
}

fake_rtl818x::~fake_rtl818x() { hw.unmap(this); }

// Gives null while no driver data is set. The cast is unchecked, so the device must be bound to an
// 802.11 driver.
zuvo::net_device* fake_rtl818x::bound_netdev(zuvo::pci_device* pci) {
  auto* dev = static_cast<zuvo::net80211_device*>(zuvo::pci_get_drvdata(pci));
  return dev ? dev->netdev : nullptr;
}

void fake_rtl818x_eeprom(fake_rtl818x& d, uint8_t rf_id, const uint8_t mac[6],
                         const uint8_t cck[14], const uint8_t ofdm[14]) {
  auto& m = d.eeprom.mem;
  // The whole image is rewritten, so earlier changes by a test are lost.
  std::fill(m.begin(), m.end(), 0);
  m[0] = 0x8129;
  m[6] = rf_id;
  for (int i = 0; i < 3; i++) m[7 + i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
  m[0x0d] = 0x1234;
  m[0x0e] = 0x5678;
  m[0x17] = 0x4600;
  m[0x19] = 0;
  for (int k = 0; k < 7; k++) {
    // Two channels share a word, the lower one in the low byte: powers 10 and 11 are stored as
    // 0x0b0a.
    m[0x10 + k] = static_cast<uint16_t>(cck[2 * k] | cck[2 * k + 1] << 8);
    m[0x20 + k] = static_cast<uint16_t>(ofdm[2 * k] | ofdm[2 * k + 1] << 8);
  }
}

uint32_t fake_rtl818x::r32(unsigned o) const {
  uint32_t v;
  std::memcpy(&v, regs + o, 4);
  return v;
}
void fake_rtl818x::w32(unsigned o, uint32_t v) { std::memcpy(regs + o, &v, 4); }

uint64_t fake_rtl818x::read(uint64_t offset, unsigned int size) {
  if (offset + size > sizeof(regs)) {
    ADD_FAILURE() << "read past the register window at " << offset;
    return ~0ull;
  }
  // Bits 25 to 27 report the chip revision whatever the driver stored there; the other bits read
  // back as written.
  if (offset == 0x40 && size == 4) return (r32(0x40) & ~(7u << 25)) | hwrev;
  if (offset == 0x44 && size == 4) return (r32(0x44) & ~0x40u) | (big_eeprom ? 0x40 : 0);
  if (offset == EECMD && size == 1) {
    uint8_t v = regs[EECMD];
    if ((v & 0xc0) == 0x80) {
      uint32_t driven = (v & 4 ? 1 : 0) | (v & 2 ? 2 : 0) | (v & 8 ? 8 : 0);
      v = static_cast<uint8_t>((v & ~1) | (eeprom.sense(driven) & 4 ? 1 : 0));
    }
    return v;
  }
  uint64_t v = 0;
  std::memcpy(&v, regs + offset, size);
  return v;
}

void fake_rtl818x::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (offset + size > sizeof(regs)) {
    ADD_FAILURE() << "write past the register window at " << offset;
    return;
  }
  // Ones clear their bits. The early return matters, as the plain store below would set them
  // instead.
  if (offset == ISR && size == 2) {
    uint16_t v;
    std::memcpy(&v, regs + ISR, 2);
    v = static_cast<uint16_t>(v & ~value);
    std::memcpy(regs + ISR, &v, 2);
    return;
  }
  // Stored first, so that the cases below can replace the value, as a completed reset does with
  // CMD.
  std::memcpy(regs + offset, &value, size);
  switch (offset) {
    case CMD:
      if (value & 0x10) {
        resets++;
        if (!reset_stuck) {
          regs[CMD] = 0;
          rx_idx_ = tx_idx_ = 0;
        }
      }
      break;
    case EECMD:
      if ((value & 0xc0) == 0x80) {
        uint32_t driven = (value & 4 ? 1 : 0) | (value & 2 ? 2 : 0) | (value & 8 ? 8 : 0);
        eeprom.lines(driven);
      }
      break;
    case 0x7c:
      // The port latches address and data on a write with bit 7 set; any
      // write shows the data byte back at 0x7e.
      if (value & 0x80) phy_writes.emplace_back(static_cast<uint8_t>(value & 0x7f),
                                                static_cast<uint32_t>(value >> 8) & 0xffffff);
      regs[0x7e] = static_cast<uint8_t>(value >> 8);
      break;
    case 0x80:
      if (size == 2) {
        // Kept as the low half of a serial radio word, which the write to 0x82 completes; this
        // half therefore has to be written first.
        rf_lo_ = static_cast<uint16_t>(value);
        pins(static_cast<uint16_t>(value));
      }
      break;
    case 0x82:
      if (size == 2 && (value & 0x8000) && !(hwrev & 0x08000000)) {
        rf_words.push_back(static_cast<uint32_t>(value) << 16 | rf_lo_);
        // The radio type comes from the EEPROM image, so a test that changes word 6 changes the
        // decoding too.
        if ((eeprom.mem[6] & 0xff) == 5) grf5101_word(rf_words.back());
      }
      break;
    case 0xd9:
      if (value & 0x20) transmit();
      break;
  }
}

// The GRF5101's serial word: address bit 0 at bit 16 and bits 1-4
// reversed at 12; data in reversed nibbles (bits 0-3 at 8, 4-7 at 4, 8-11
// at 0, 12-15 at 24). Register 0x0b holds the channel less one.
void fake_rtl818x::grf5101_word(uint32_t w) {
  auto rev4 = [](uint32_t x) {
    return (x & 1) << 3 | (x & 2) << 1 | (x & 4) >> 1 | (x & 8) >> 3;
  };
  // Words with another top nibble are ignored. For channel 11 the driver sends 0x9001a500: 1 and
  // the reversed 0xa give address 0x0b, and the reversed 5 gives 10, one less than the channel.
  if ((w >> 28) != 9) return;
  uint32_t address = (w >> 16 & 1) | rev4(w >> 12 & 0xf) << 1;
  uint32_t data = rev4(w >> 8 & 0xf) | rev4(w >> 4 & 0xf) << 4 | rev4(w & 0xf) << 8 |
                  rev4(w >> 24 & 0xf) << 12;
  if (address == 0x0b && data < 14) tuned_channel = static_cast<int>(data) + 1;
}

// The RTL8225's three-wire receiver: enable (bit 2) low selects it, data
// (bit 0) is taken at each rising clock (bit 1); raising enable after 16
// bits completes a write of 12 data bits to the 4-bit address.
void fake_rtl818x::pins(uint16_t v) {
  if (!(hwrev & 0x08000000)) return;
  bool en_low = !(v & 4), was_low = !(pins_prev_ & 4);
  // Enable going low starts a fresh word, dropping bits left from before.
  if (en_low && !was_low) {
    pins_active_ = true;
    pins_shift_ = 0;
    pins_bits_ = 0;
  } else if (!en_low && was_low && pins_active_) {
    // A word of any other length is discarded without a trace in rf8225_writes.
    if (pins_bits_ == 16) {
      // The address is shifted in last and so sits in the low four bits: 0x85c7 is register 7 with
      // data 0x85c, channel 1. Data not in the table leaves tuned_channel as it was.
      uint8_t address = pins_shift_ & 0xf;
      uint16_t data = (pins_shift_ >> 4) & 0xfff;
      rf8225_writes.emplace_back(address, data);
      // The synthesiser word of each 2.4 GHz channel.
      static constexpr uint16_t words[14] = {0x85c, 0x8dc, 0x95c, 0x9dc, 0xa5c, 0xadc, 0xb5c,
                                             0xbdc, 0xc5c, 0xcdc, 0xd5c, 0xddc, 0xe5c, 0xf72};
      if (address == 7)
        for (int i = 0; i < 14; i++)
          if (words[i] == data) tuned_channel = i + 1;
    }
    pins_active_ = false;
  } else if (en_low && ((v ^ pins_prev_) & 2) && !(v & 8)) {
    // Two bits a clock: one taken at the rising edge, one at the falling.
    pins_shift_ = pins_shift_ << 1 | (v & 1);
    pins_bits_++;
  }
  pins_prev_ = v;
}

void fake_rtl818x::transmit() {
  if (!(regs[CMD] & 0x04)) return;
  uint32_t base = r32(TX_RING);
  // Bounds the walk to one pass over at most 64 descriptors.
  for (int n = 0; n < 64; n++) {
    uint8_t* d = dma.at<uint8_t>(base + tx_idx_ * 32);
    uint32_t flags;
    std::memcpy(&flags, d, 4);
    if (!(flags & 0x80000000u)) break;
    uint32_t len = flags & 0xfff, buf, frame_len, next;
    std::memcpy(&buf, d + 8, 4);
    std::memcpy(&frame_len, d + 12, 4);
    std::memcpy(&next, d + 16, 4);
    tx_record r{};
    r.flags = flags;
    std::memcpy(&r.rts_duration, d + 4, 2);
    std::memcpy(&r.plcp_len, d + 6, 2);
    r.retry_limit = d[21];
    // The length is given twice and both must agree. A bad descriptor is counted and not recorded,
    // but it is still completed below, so the driver does not wait on it.
    if (len == 0 || len != frame_len) {
      tx_bad_length++;
    } else {
      if ((hwrev & 0x08000000) && !(flags & 0x8000)) tx_hw_encrypt++;
      const uint8_t* p = dma.at<uint8_t>(buf);
      r.frame.assign(p, p + len);
      sent.push_back(r);
    }
    // Clears the ownership bit and the low 16 bits, where the transmit status goes; the remaining
    // flags stay.
    flags = (flags & ~0x8000ffffu & ~0x80000000u) | tx_status;
    std::memcpy(d, &flags, 4);
    regs[ISR] |= 0x40;
    // The chip follows the next-descriptor pointer.
    uint32_t off = next - base;
    // A link 0x40 past the base is index 2. One before the base wraps to a huge unsigned value
    // and, like one beyond 64 descriptors, leads back to index 0.
    tx_idx_ = off / 32 < 64 ? off / 32 : 0;
    (void)next;
  }
}

// Computes the reflected CRC-32 bit by bit and appends it low byte first. deliver() adds no check
// sequence, so a test that wants one passes its frame through here first.
bytes fake_rtl818x::with_fcs(const bytes& frame) {
  uint32_t crc = 0xffffffff;
  for (uint8_t b : frame) {
    crc ^= b;
    for (int k = 0; k < 8; k++) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
  }
  crc = ~crc;
  bytes out = frame;
  for (int k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  return out;
}

bool fake_rtl818x::deliver(const bytes& frame, uint8_t rate_idx, uint8_t signal, uint32_t extra,
                           int length) {
  if (!(regs[CMD] & 0x08)) return false;
  uint32_t base = r32(RX_RING);
  uint8_t* d = dma.at<uint8_t>(base + rx_idx_ * 16);
  uint32_t flags, buf;
  std::memcpy(&flags, d, 4);
  if (!(flags & 0x80000000u)) return false;
  std::memcpy(&buf, d + 8, 4);
  uint32_t size = flags & 0xfff;
  // A frame too big for the posted buffer is refused and the descriptor stays with the chip.
  if (frame.size() > size) return false;
  std::memcpy(dma.at<uint8_t>(buf), frame.data(), frame.size());
  bool eor = flags & 0x40000000u;
  uint32_t len = length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(frame.size());
  // The ownership bit is left out, which returns the descriptor: 100 bytes at rate index 3 give
  // 0x00300064.
  uint32_t out = (len & 0xfff) | static_cast<uint32_t>(rate_idx & 0xf) << 20 | extra |
                 (eor ? 0x40000000u : 0);
  uint32_t status = static_cast<uint32_t>(signal & 0x7f) << 8;
  std::memcpy(d + 4, &status, 4);
  std::memcpy(d, &out, 4);
  // The ring's size is taken from the end-of-ring flag the driver set, not from a fixed count.
  rx_idx_ = eor ? 0 : rx_idx_ + 1;
  regs[ISR] |= 0x01;
  return true;
}

}  // namespace zuvo_test
