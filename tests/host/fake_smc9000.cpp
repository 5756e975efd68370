// A register-level SMC 91C9x/91C1xx ISA chip.
#include "tests/host/fake_smc9000.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

// Plays the chip behind sixteen ports, where the bank written to port 0x0e decides what most other
// accesses reach. To send, a driver allocates a packet through mmu(), names it in PNR, sets the
// pointer, fills it through at() and enqueues it, which copies the frame to sent. deliver() works
// the other way: it fills a free packet and queues its number in rx_fifo until a release command.
// int_ gathers the events of allocation and transmission. The constructor preloads the identity
// registers; base 0x300 reads back as 0x1800 unless base_reg replaces it.
fake_smc9000::fake_smc9000(fake_bus& hw, options o) : opt(o), hw_(hw) {
  uint16_t b = opt.base_reg ? opt.base_reg : static_cast<uint16_t>(opt.base << 3);
  zuvo::store_le16(&regs_[1][2], b);
  std::memcpy(&regs_[1][4], opt.mac, 6);
  zuvo::store_le16(&regs_[1][0], opt.aui ? 0x0100 : 0);
  zuvo::store_le16(&regs_[0][8], 4);          // 4 x 256 bytes
  zuvo::store_le16(&regs_[0][0x0a], 2 << 9);  // times 2
  regs_[3][0x0a] = opt.revision;
  if (opt.phy) {
    auto& p = phys.phys[0];
    p.regs[1] = 0x782d;  // 10/100 full/half, negotiation complete, link up
    p.regs[2] = 0x0016;
    p.regs[3] = 0xf841;
    p.regs[0x12] = 0x00c0;
    p.reset_reads = 1;
  }
  hw_.map_ports(opt.base, 0x10, this);
}

uint8_t* fake_smc9000::at(unsigned int off) {
  // The packet the pointer names: the receive FIFO's head or the one in PNR.
  int n = (pointer_ & 0x8000) ? (rx_fifo.empty() ? -1 : rx_fifo.front()) : pnr_;
  // Pointer 0x7ff with off 1 gives 2048, one past the packet, and is caught below instead of
  // wrapping.
  unsigned int p = (pointer_ & 0x7ff) + off;
  if (n < 0 || n >= PACKETS || p >= 2048) {
    ADD_FAILURE() << "data access outside a packet (" << n << ", " << p << ")";
    // Gives the caller somewhere harmless to read or write after the test has been failed.
    static uint8_t junk;
    return &junk;
  }
  return &pkt[n][p];
}

void fake_smc9000::mmu(uint16_t cmd) {
  switch (cmd & 0xe0) {
    case 0x20: {
      allocations++;
      // The attempt is counted, but arr_ keeps its old value and no interrupt bit is raised.
      if (alloc_stuck) return;
      // 0x80 is the failed mark and stays unless a free packet is found. The interrupt bit is
      // raised in both cases, so a driver has to look at arr_.
      arr_ = 0x80;
      if (!alloc_fail)
        for (int i = 0; i < PACKETS; i++)
          if (!used[i]) {
            used[i] = true;
            arr_ = static_cast<uint8_t>(i);
            break;
          }
      int_ |= 0x08;
      return;
    }
    // Frees the packets and empties both queues; int_, arr_ and the packet bytes stay as they
    // were.
    case 0x40:
      mmu_resets++;
      used.fill(false);
      rx_fifo.clear();
      tx_done_.clear();
      return;
    case 0x80:
      if (!rx_fifo.empty()) {
        used[rx_fifo.front()] = false;
        rx_fifo.pop_front();
      }
      return;
    // Enqueueing does not free a packet, so a sent one stays allocated until PNR names it and this
    // command is given.
    case 0xa0:
      if (pnr_ < PACKETS) used[pnr_] = false;
      return;
    case 0xc0: {
      if (pnr_ >= PACKETS || !used[pnr_]) {
        ADD_FAILURE() << "enqueue of packet " << int{pnr_} << " not allocated";
        return;
      }
      if (tx_stuck) return;
      auto& m = pkt[pnr_];
      unsigned int count = zuvo::load_le16(&m[2]) & 0x7ff;
      if (count < 6 || count > 2048) {
        ADD_FAILURE() << "transmit byte count " << count;
        return;
      }
      // Status, count, data, then the control word; its odd bit adds the
      // byte before it.
      unsigned int len = count - 6;
      // A 61-byte frame has count 66: bytes 4 to 63 hold the even part, byte 64 the last data
      // byte, and byte 65 the control byte with 0x20 set.
      bool odd = m[count - 1] & 0x20;
      bytes f(m.begin() + 4, m.begin() + 4 + len + (odd ? 1 : 0));
      if (!(tcr & 1)) ADD_FAILURE() << "transmit with the transmitter off";
      sent.push_back(f);
      zuvo::store_le16(&m[0], 0x0001);  // sent
      tx_done_.push_back(pnr_);
      int_ |= 0x02;
      return;
    }
    default:
      return;
  }
}

bool fake_smc9000::deliver(const bytes& f) {
  // True also covers frames the chip ignores, such as those arriving with the receiver off. False
  // means that no packet was free.
  if (!(rcr & 0x0100) || f.size() < 14) return true;
  // Frames with the group bit set pass without an address check; others must match the station
  // address in bank 1.
  if (!(f[0] & 1) && std::memcmp(f.data(), &regs_[1][4], 6) != 0) return true;
  int n = -1;
  for (int i = 0; i < PACKETS; i++)
    if (!used[i]) {
      n = i;
      break;
    }
  if (n < 0) return false;
  used[n] = true;
  auto& m = pkt[n];
  // For 61 bytes, even is 60, so the count is 66, the last byte lands at 64 and the control byte
  // at 65 gets 0x20. For 60 bytes the count is also 66, and both trailing bytes are zero.
  size_t even = f.size() & ~size_t{1};
  uint16_t count = static_cast<uint16_t>(rx_count >= 0 ? rx_count : even + 6);
  zuvo::store_le16(&m[0], rx_error ? 0x2000 : 0);
  zuvo::store_le16(&m[2], count);
  std::memcpy(&m[4], f.data(), f.size());
  m[4 + even] = (f.size() & 1) ? f.back() : 0;
  m[5 + even] = (f.size() & 1) ? 0x20 : 0;
  // The overrides apply to one stored frame; ignored or refused frames leave them pending.
  rx_count = -1;
  rx_error = false;
  rx_fifo.push_back(n);
  return true;
}

uint64_t fake_smc9000::read(uint64_t offset, unsigned int size) {
  if (offset == 0x0e && size == 2) return 0x3300 | bank_;
  if (bank_ == 0 && offset == 0 && size == 2) return tcr;
  if (bank_ == 0 && offset == 4 && size == 2) return rcr;
  if (bank_ == 2) {
    if (offset == 3 && size == 1) return arr_;
    if (offset == 2 && size == 1) return pnr_;
    if (offset == 4 && size == 2) {
      // The high byte is the receive side, 0x80 when empty, and the low byte the oldest finished
      // transmission: receive packet 2 with transmit packet 1 reads 0x0201.
      uint16_t v = rx_fifo.empty() ? 0x8000 : static_cast<uint16_t>(rx_fifo.front() << 8);
      if (!tx_done_.empty()) v = static_cast<uint16_t>(v | tx_done_.front());
      return v;
    }
    if (offset == 0x0c && size == 1) return int_;
    if (offset == 8) {
      uint64_t v = 0;
      for (unsigned int i = 0; i < size; i++) v |= uint64_t{*at(i)} << (8 * i);
      // Just the 11 offset bits advance and wrap, so the flag bits above them survive: 0x47fe plus
      // 2 becomes 0x4000.
      if (pointer_ & 0x4000) pointer_ = static_cast<uint16_t>((pointer_ & ~0x7ff) | ((pointer_ + size) & 0x7ff));
      return v;
    }
  }
  if (bank_ == 3 && offset == 8 && size == 2) {
    // Reorders the lines for the PHY model: clock from bit 2, data from bit 0, drive from bit 3.
    // The write path uses the same mapping.
    uint32_t driven = (mii_ & 4 ? 1u : 0) | (mii_ & 1 ? 2u : 0) | (mii_ & 8 ? 4u : 0);
    bool mdio = phys.sense(driven) & 2;
    return (mii_ & ~0x02) | (mdio ? 0x02 : 0) | 0x3330;
  }
  uint64_t v = 0;
  for (unsigned int i = 0; i < size && offset + i < 16; i++) v |= uint64_t{regs_[bank_][offset + i]} << (8 * i);
  return v;
}

void fake_smc9000::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (offset == 0x0e) {
    bank_ = value & 3;
    return;
  }
  if (bank_ == 0) {
    if (offset == 0 && size == 2) tcr = static_cast<uint16_t>(value);
    else if (offset == 0 && size == 1) tcr = static_cast<uint16_t>((tcr & 0xff00) | value);
    else if (offset == 4 && size == 2) {
      rcr = static_cast<uint16_t>(value);
      // The reset bit clears itself along with the rest of rcr; packets and queues are not
      // touched.
      if (rcr & 0x8000) {  // soft reset
        tcr = 0;
        rcr = 0;
      }
    } else if (offset == 4 && size == 1) rcr = static_cast<uint16_t>((rcr & 0xff00) | value);
    else if (offset == 0x0a && size == 2) phy_control = static_cast<uint16_t>(value);
    return;
  }
  if (bank_ == 2) {
    if (offset == 0 && size == 2) return mmu(static_cast<uint16_t>(value));
    if (offset == 2 && size == 1) {
      pnr_ = static_cast<uint8_t>(value);
      return;
    }
    if (offset == 6 && size == 2) {
      pointer_ = static_cast<uint16_t>(value);
      return;
    }
    if (offset == 8) {
      for (unsigned int i = 0; i < size; i++) *at(i) = static_cast<uint8_t>(value >> (8 * i));
      if (pointer_ & 0x4000) pointer_ = static_cast<uint16_t>((pointer_ & ~0x7ff) | ((pointer_ + size) & 0x7ff));
      return;
    }
    if (offset == 0x0c && size == 1) {
      int_ &= static_cast<uint8_t>(~value);
      // One acknowledgement retires one finished frame. With two waiting, the bit is raised again
      // below, so the driver sees the second.
      if ((value & 0x02) && !tx_done_.empty()) tx_done_.pop_front();
      if (!tx_done_.empty()) int_ |= 0x02;
      return;
    }
  }
  if (bank_ == 3 && offset == 8 && size == 2) {
    mii_ = static_cast<uint8_t>(value & 0x0f);
    uint32_t driven = (mii_ & 4 ? 1u : 0) | (mii_ & 1 ? 2u : 0) | (mii_ & 8 ? 4u : 0);
    phys.lines(driven);
    return;
  }
  for (unsigned int i = 0; i < size && offset + i < 16; i++)
    regs_[bank_][offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace zuvo_test
