// An NE2000-compatible card.
#include "tests/host/fake_ne2000.h"

#include <cstring>

namespace zuvo_test {

namespace {
// Command register bits.
constexpr uint8_t STP = 0x01, STA = 0x02, TXP = 0x04, RD_MASK = 0x38, RD_READ = 0x08,
                  RD_WRITE = 0x10, PS_SHIFT = 6;
// Interrupt status bits.
constexpr uint8_t ISR_PRX = 0x01, ISR_PTX = 0x02, ISR_OVW = 0x10, ISR_RDC = 0x40, ISR_RST = 0x80;
// Receive configuration: broadcast, multicast, promiscuous, monitor.
constexpr uint8_t RCR_AB = 0x04, RCR_AM = 0x08, RCR_PRO = 0x10, RCR_MON = 0x20;
constexpr uint8_t TCR_LOOPBACK = 0x06;
constexpr uint8_t RSR_PRX = 0x01, RSR_PHY = 0x20;
constexpr uint8_t DCR_WTS = 0x01;  // word-wide transfers

// The reflected Ethernet CRC-32, used both for the frame check sequence and for picking a
// multicast filter bit.
uint32_t crc32_le(const uint8_t* p, size_t n) {
  uint32_t crc = 0xffffffff;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
  }
  return ~crc;
}
}  // namespace

fake_ne2000::fake_ne2000(fake_pci_bus& pci, fake_bus& h, options o) : opt(o), hw(h) {
  std::memcpy(mar, opt.mar_at_start.data(), sizeof(mar));
  std::memcpy(tally, opt.tally_at_start.data(), sizeof(tally));
  if (!opt.isa) {
    fn = &pci.add(0, 0, 5, 0, 0x10ec, 0x8029, 0x020000);
    // Bit 0 set marks the BAR as I/O space.
    fn->set32(0x10, opt.ioaddr | 1u);
    fn->bar_size[0] = 0x20;
  }
  // The card is found before anything else mapped over the same ports (an
  // ISA machine's floating bus, say).
  hw.ports.insert(hw.ports.begin(), {opt.ioaddr, 0x20, this});
  hw.ports.insert(hw.ports.begin(), {0x84, 1, &delay});
}

fake_ne2000::~fake_ne2000() {
  hw.unmap(this);
  hw.unmap(&delay);
  if (fn) fn->bus = 0xfe;
}

bool fake_ne2000::populated(uint32_t addr) const {
  if (opt.no_memory) return false;
  // Buffer memory is 16 KiB from 0x4000 on a wide card and 8 KiB from 0x2000 otherwise. Elsewhere,
  // apart from the PROM, reads give 0xff and writes are dropped.
  return opt.wide ? addr >= 0x4000 && addr < 0x8000 : addr >= 0x2000 && addr < 0x4000;
}

// The PROM answers in the first 32 bytes: on a 16-bit card each byte
// twice, so that a word holds it in both halves.
uint8_t fake_ne2000::mem_read(uint32_t addr) const {
  if (addr < 0x20) {
    uint32_t i = opt.wide ? (addr & 0x1f) / 2 : addr & 0x0f;
    if (i < 6) return mac[i];
    // The 0x57 signature appears at 0x1c to 0x1f on a wide card; on a narrow one it is at 0x0e and
    // 0x0f, repeated at 0x1e and 0x1f.
    return i == 14 || i == 15 ? 0x57 : 0x00;
  }
  return populated(addr) ? mem[addr] : 0xff;
}

void fake_ne2000::mem_write(uint32_t addr, uint8_t v) {
  if (populated(addr)) mem[addr] = v;
}

void fake_ne2000::remote_step(unsigned int n) {
  rsar = static_cast<uint16_t>(rsar + n);
  // Wraps at the ring's end so one transfer can read a frame that wraps. With pstart 0x46 and
  // pstop 0x80, stepping by 2 from 0x7ffe gives 0x8000, which becomes 0x4600. A pstop of 0
  // disables this.
  if (pstop && rsar == static_cast<uint16_t>(pstop << 8)) rsar = static_cast<uint16_t>(pstart << 8);
  // Clamped at zero, so a word access with one byte left finishes the transfer instead of wrapping
  // the count.
  rbcr = rbcr > n ? static_cast<uint16_t>(rbcr - n) : 0;
  if (rbcr == 0) {
    cr = static_cast<uint8_t>((cr & ~RD_MASK) | 0x20);  // remote DMA done
    if (!opt.rdc_stuck) isr |= ISR_RDC;
  }
}

void fake_ne2000::command(uint8_t v) {
  // TXP is not stored because the frame goes out within this call, so the driver never reads a
  // transmission in progress.
  cr = static_cast<uint8_t>(v & ~TXP);
  // Stop wins if both bits are set. This runs before the transmit check, so a single write of STA
  // and TXP starts the card and sends.
  if (v & STP) {
    running = false;
    isr |= ISR_RST;
  } else if (v & STA) {
    running = true;
    isr &= static_cast<uint8_t>(~ISR_RST);
  }
  if ((v & TXP) && running) {
    bytes f;
    // The page number is the high address byte: tpsr 0x40 sends tbcr bytes from 0x4000.
    for (uint32_t i = 0; i < tbcr; i++) f.push_back(mem_read((static_cast<uint32_t>(tpsr) << 8) + i));
    if (tcr & TCR_LOOPBACK)
      loopback_frames++;
    else
      sent.push_back(f);
    tsr = 0x01;
    isr |= ISR_PTX;
  }
}

uint64_t fake_ne2000::read(uint64_t offset, unsigned int size) {
  if (offset == 0x10) {
    // The access width must match what DCR selects. A mismatch is only counted, and the access
    // still goes ahead at the width used.
    unsigned int want = dcr & DCR_WTS ? 2 : 1;
    if (size != want) width_faults++;
    // Data flows only during a remote read with bytes left. remote_step() ends the read at count
    // zero, so one access too many counts as stray.
    if ((cr & RD_MASK) != RD_READ || rbcr == 0) {
      stray_data++;
      return size == 2 ? 0xffff : 0xff;
    }
    uint64_t v = mem_read(rsar);
    if (size == 2) v |= static_cast<uint64_t>(mem_read(static_cast<uint16_t>(rsar + 1))) << 8;
    remote_step(size);
    return v;
  }
  if (size != 1) width_faults++;
  // Reading this port is what resets the card; a write to it has no effect.
  if (offset == 0x1f) {
    resets++;
    running = false;
    cr = STP | 0x20;
    isr = ISR_RST;
    return 0x00;
  }
  if (offset == 0) return cr;
  // The top two command bits select the register page: 0x61 selects page 1. Offset 0 is handled
  // above because it is the command register on every page.
  switch (cr >> PS_SHIFT) {
    case 0:
      switch (offset) {
        case 0x03: return bnry;
        case 0x04: return tsr;
        case 0x07: return isr;
        case 0x0c: return rsr;
        case 0x0d: case 0x0e: case 0x0f: {  // tally counters
          uint8_t v = tally[offset - 0x0d];
          // Reading a tally counter clears it, so each loss is reported once.
          tally[offset - 0x0d] = 0;
          return v;
        }
        default: return 0;
      }
    case 1:
      if (offset >= 1 && offset <= 6) return par[offset - 1];
      if (offset == 7) return curr;
      if (offset >= 8) return opt.mar_stuck ? 0 : mar[offset - 8];
      return 0;
    default:
      return 0;
  }
}

void fake_ne2000::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (offset == 0x10) {
    unsigned int want = dcr & DCR_WTS ? 2 : 1;
    if (size != want) width_faults++;
    if ((cr & RD_MASK) != RD_WRITE || rbcr == 0) {
      stray_data++;
      return;
    }
    mem_write(rsar, static_cast<uint8_t>(value));
    if (size == 2) mem_write(static_cast<uint16_t>(rsar + 1), static_cast<uint8_t>(value >> 8));
    remote_step(size);
    return;
  }
  if (size != 1) width_faults++;
  uint8_t v = static_cast<uint8_t>(value);
  if (offset == 0x1f) return;
  if (offset == 0) return command(v);
  if ((cr >> PS_SHIFT) == 1) {
    if (offset >= 1 && offset <= 6) par[offset - 1] = v;
    else if (offset == 7) curr = v;
    else if (offset >= 8 && !opt.mar_stuck) mar[offset - 8] = v;
    return;
  }
  if ((cr >> PS_SHIFT) != 0) return;
  switch (offset) {
    case 0x01: pstart = v; break;
    case 0x02: pstop = v; break;
    case 0x03: bnry = v; break;
    case 0x04: tpsr = v; break;
    case 0x05: tbcr = static_cast<uint16_t>((tbcr & 0xff00) | v); break;
    case 0x06: tbcr = static_cast<uint16_t>((tbcr & 0x00ff) | v << 8); break;
    // Writing a 1 acknowledges that status bit; zeros leave theirs alone.
    case 0x07: isr &= static_cast<uint8_t>(~v); break;
    case 0x08: rsar = static_cast<uint16_t>((rsar & 0xff00) | v); break;
    case 0x09: rsar = static_cast<uint16_t>((rsar & 0x00ff) | v << 8); break;
    case 0x0a: rbcr = static_cast<uint16_t>((rbcr & 0xff00) | v); break;
    case 0x0b: rbcr = static_cast<uint16_t>((rbcr & 0x00ff) | v << 8); break;
    case 0x0c: rcr = v; break;
    case 0x0d: tcr = v; break;
    case 0x0e: dcr = v; break;
    case 0x0f: imr = v; break;
  }
}

int fake_ne2000::free_pages() const {
  int n = 0;
  // Counts pages from curr up to, but not including, bnry, so equal values mean no room. The limit
  // of 256 ends the walk if bnry is never reached.
  for (uint8_t p = curr; p != bnry && n < 256; p = ring_next(p)) n++;
  return n;
}

bool fake_ne2000::deliver(const bytes& frame, int bad_length) {
  // After an overflow nothing is accepted until the driver acknowledges ISR_OVW.
  if (!running || (tcr & TCR_LOOPBACK) || (isr & ISR_OVW) || (rcr & RCR_MON))
    return false;
  // The frame must hold at least the six destination bytes, which are read without a length check.
  const uint8_t* dest = frame.data();
  bool group = dest[0] & 1;
  bool broadcast = std::memcmp(dest, "\xff\xff\xff\xff\xff\xff", 6) == 0;
  if (broadcast) {
    if (!(rcr & RCR_AB)) return false;
  } else if (group) {
    // The top six CRC bits pick one of 64 filter bits: index 43 is bit 3 of mar[5]. The
    // promiscuous bit is consulted only for unicast frames.
    uint32_t index = crc32_le(dest, 6) >> 26;
    if (!(rcr & RCR_AM) || !(mar[index >> 3] & (1u << (index & 7)))) return false;
  } else if (std::memcmp(dest, par, 6) != 0 && !(rcr & RCR_PRO)) {
    return false;
  }
  bytes f = frame;
  if (f.size() < 60) f.resize(60, 0);
  uint32_t crc = crc32_le(f.data(), f.size());
  for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  // The extra four bytes are the ring header. A 1514-byte frame becomes 1518 with its CRC and 1522
  // with the header, which takes 6 pages.
  uint32_t total = static_cast<uint32_t>(f.size()) + 4;
  int pages = static_cast<int>((total + 255) / 256);
  // The page at the boundary is never written: a frame that would reach it
  // overflows the ring.
  if (free_pages() < pages) {
    isr |= ISR_OVW;
    overflows++;
    if (tally[2] < 0xff) tally[2]++;  // frame lost
    return false;
  }
  uint8_t next = curr;
  // Worked out before anything is stored, because the header has to name the page where the next
  // frame will start.
  for (int i = 0; i < pages; i++) next = ring_next(next);
  uint16_t length = bad_length >= 0 ? static_cast<uint16_t>(bad_length)
                                    : static_cast<uint16_t>(f.size());
  uint8_t status = static_cast<uint8_t>(RSR_PRX | (group ? RSR_PHY : 0));
  bytes stored = {status, next, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  stored.insert(stored.end(), f.begin(), f.end());
  uint32_t addr = static_cast<uint32_t>(curr) << 8;
  for (uint8_t b : stored) {
    mem_write(addr, b);
    // Wraps byte by byte, so a frame reaching pstop continues at pstart.
    if (++addr == static_cast<uint32_t>(pstop) << 8) addr = static_cast<uint32_t>(pstart) << 8;
  }
  // Moving curr uses up the pages until the driver advances bnry.
  curr = next;
  rsr = status;
  isr |= ISR_PRX;
  return true;
}

}  // namespace zuvo_test
