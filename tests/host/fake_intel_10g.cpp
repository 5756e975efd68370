// A register-level Intel 10-gigabit controller.
#include "tests/host/fake_intel_10g.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/lib/crc32.h"

namespace zuvo_test {

namespace {
// Models the controller through register hooks, with the descriptor work left to one receive and
// one transmit queue object. A device reset restores the registers and then reloads the receive
// addresses from the NVM values. Incoming frames pass the enable bits, the size limit and the
// address filter before the receive queue sees them, and a tail write starts transmission.
// Completed work raises an interrupt cause only through a valid entry in IVAR0.
constexpr uint32_t CTRL = 0x0, EICR = 0x800, EIMS = 0x880, EIMC = 0x888, IVAR0 = 0x900,
                   SRRCTL = 0x2100, DCA_RXCTRL = 0x2200, RDRXCTL = 0x2f00, RXCTRL = 0x3000,
                   HLREG0 = 0x4240, MAXFRS = 0x4268, LINKS = 0x42a4, DMATXCTL = 0x4a80,
                   FCTRL = 0x5080, RAL = 0x5400, RAH = 0x5404, RAL2 = 0xa200, RAH2 = 0xa204;
}

fake_intel_10g::fake_intel_10g(fake_pci_bus& pci, fake_bus& h, uint16_t device) : hw(h) {
  fn = &pci.add(0, 0, 4, 0, 0x8086, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = 0x80000;
  dma.offset = fn->map_offset;
  power_on();
  hw.map_mmio(BAR_ADDR, 0x80000, &regs);
}

fake_intel_10g::~fake_intel_10g() {
  hw.unmap(&regs);
  fn->bus = 0xfe;  // the function stays in the bus list: move it out of the way
}

bytes fake_intel_10g::nvm_mac() const {
  bytes m(6);
  // On a little-endian host the default words 0x34125452 and 0x5678 become 52:54:12:34:78:56.
  std::memcpy(m.data(), &nvm_ra[0][0], 4);
  std::memcpy(m.data() + 4, &nvm_ra[0][1], 2);
  return m;
}

void fake_intel_10g::load_nvm() {
  regs.value(RAL) = nvm_ra[0][0];
  // The valid bit is added only when the high word is nonzero: 0x5678 loads as 0x80005678, while
  // an empty bank stays 0 and matches no frame.
  regs.value(RAH) = nvm_ra[0][1] ? nvm_ra[0][1] | 0x80000000u : 0;
  regs.value(RAL2) = nvm_ra[1][0];
  regs.value(RAH2) = nvm_ra[1][1] ? nvm_ra[1][1] | 0x80000000u : 0;
}

void fake_intel_10g::power_on() {
  regs.define(CTRL, 0).on_write = [this](uint64_t v) {
    if (v & 0x04000000) {
      device_resets++;
      regs.reset();  // the reset bit clears itself with every other register
      // Must follow the register reset, which puts the address registers back to 0.
      load_nvm();
    }
  };
  regs.define(EICR, 0).rc = ~0ull;
  regs.define(EIMS, 0);
  regs.define(EIMC, 0).on_write = [this](uint64_t v) {
    regs.value(EIMS) &= ~v;
    regs.value(EIMC) = 0;
  };
  regs.define(IVAR0, 0);
  regs.define(SRRCTL, 0x00000402);
  regs.define(DCA_RXCTRL, 0x00001000);
  regs.define(RDRXCTL, 0x00000880);
  regs.define(RXCTRL, 0);
  regs.define(HLREG0, 0x00002ff1);
  regs.define(MAXFRS, 0x05ee0000);
  regs.define(LINKS, 0, 0).on_read = [this](uint64_t) { return link ? 0x40000000u : 0u; };
  regs.define(DMATXCTL, 0);
  regs.define(FCTRL, 0);
  for (uint32_t r : {RAL, RAH, RAL2, RAH2}) regs.define(r, 0);
  rxq.define();
  txq.define();
  regs.at(0x6000 + 0x18).on_write = [this](uint64_t) { tx_kick(); };
  load_nvm();
}

void fake_intel_10g::raise_queue(unsigned shift) {
  // Each entry is one byte, with bit 7 as valid and the low bits as the cause number. An IVAR0 of
  // 0x8180 sends receive (shift 0) to bit 0 and transmit (shift 8) to bit 1.
  uint32_t entry = static_cast<uint32_t>(regs.value(IVAR0) >> shift) & 0xff;
  if (entry & 0x80) regs.value(EICR) |= 1u << (entry & 0x3f);
}

void fake_intel_10g::tx_kick() {
  if (!(regs.value(DMATXCTL) & 1)) return;
  // One cause covers the whole batch, however many frames the tail write released.
  if (txq.transmit(false, sent)) raise_queue(8);
}

void fake_intel_10g::set_link(bool up) {
  link = up;
  raise(0x00100000);
}

bool fake_intel_10g::accepts(const bytes& f) {
  uint32_t fctrl = static_cast<uint32_t>(regs.value(FCTRL));
  static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Broadcast is tested ahead of multicast because its first byte also has the group bit set, and
  // the two have separate enable bits.
  if (std::memcmp(f.data(), bcast, 6) == 0) return fctrl & 0x400;
  if (f[0] & 1) return fctrl & 0x100;
  if (fctrl & 0x200) return true;
  for (uint32_t ral : {RAL, RAL2}) {
    uint32_t rah = static_cast<uint32_t>(regs.value(ral + 4));
    uint8_t a[6];
    uint32_t lo = static_cast<uint32_t>(regs.value(ral));
    std::memcpy(a, &lo, 4);
    std::memcpy(a + 4, &rah, 2);
    if ((rah & 0x80000000u) && std::memcmp(a, f.data(), 6) == 0) return true;
  }
  return false;
}

bool fake_intel_10g::deliver(const bytes& frame, uint8_t errors, int length_override) {
  // RDRXCTL starts as 0x880 with bit 0 clear, so enabling RXCTRL alone is not enough to receive.
  if (!(regs.value(RXCTRL) & 1) || !(regs.value(RDRXCTL) & 1)) return false;
  if (frame.size() < 14) return false;
  size_t max_frame = regs.value(MAXFRS) >> 16;
  // The limit includes the 4-byte FCS: the reset value 0x05ee allows 1518 bytes, which is a
  // 1514-byte frame. A filtered frame returns true, since the device handled it.
  if (frame.size() + 4 > max_frame || !accepts(frame)) {
    filtered++;
    return true;
  }
  // The wire frame with its FCS; the MAC strips it only when told to.
  bytes data = frame;
  // The FCS is the complemented CRC, appended low byte first.
  uint32_t fcs = ~zuvo::crc32_reflected(0xffffffff, frame.data(), frame.size());
  for (int i = 0; i < 4; i++) data.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
  if (regs.value(HLREG0) & 0x4) data.resize(frame.size());
  // The low five bits count kilobytes, so the reset value 0x402 means 2048-byte buffers. An
  // unstripped FCS has to fit as well.
  size_t buf_len = (regs.value(SRRCTL) & 0x1f) * 1024;
  if (!buf_len || data.size() > buf_len) {
    ADD_FAILURE() << "receive buffer size " << buf_len << " too small for " << data.size();
    return false;
  }
  // An override alters what the descriptor reports, not the data written.
  uint16_t len = static_cast<uint16_t>(length_override >= 0 ? length_override : static_cast<int>(data.size()));
  if (!rxq.receive(data, buf_len, len, errors)) {
    raise(0x00020000);  // receive miss
    return false;
  }
  raise_queue(0);
  return true;
}

}  // namespace zuvo_test
