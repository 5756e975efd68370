// A register-level Neterion X3100 adapter.
#include "tests/host/fake_vxge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Models the adapter as a sparse map of 64-bit registers plus the little state that plain storage
// can't express. write() stores the value, corrects the write-one-to-clear registers, then hands
// over to written(), which starts whatever that address triggers: a vpath reset, a firmware
// command, a configuration read, receive credit or a doorbell. read() returns stored values except
// for a few status words it computes on the spot. Traffic runs on the first vpath in the mask
// only: doorbells lead to transmit() and `sent`, and tests call deliver() for the receive side,
// which needs the vpath enabled, a block address and credit.
constexpr uint64_t OWN = 1ull << 56;
constexpr uint64_t STROBE = 1ull << 48, SUCCESS = 1ull << 63;
constexpr int RESET_READS = 3;
constexpr uint64_t ALARM_BIT = 1ull << 61;
constexpr uint32_t DESCS_PER_BLOCK = 127;

// Firmware 1.8.1 gives 0x01080001 in the low half; the date fills the high half.
uint64_t version_word(uint32_t major, uint32_t minor, uint32_t build) {
  // 27 March 2011
  return 27ull << 56 | 3ull << 48 | 2011ull << 32 | uint64_t(major) << 24 | uint64_t(minor) << 16 |
         build;
}
}  // namespace

fake_vxge::fake_vxge(fake_pci_bus& pci, fake_bus& h, options o) : hw(h), opt(o) {
  fn = &pci.add(0, 0, 11, 0, 0x17d5, 0x5833, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = static_cast<uint32_t>(opt.bar_size);
  fn->set8(0x08, opt.revision);
  fn->set32(0x78, 0x2810);  // PCI Express device control: 512-byte read requests
  dma.offset = fn->map_offset;
  hw.map_mmio(MMIO_BASE, opt.bar_size, this);
  // Must be settled before the first register is filled in, since the driver's search starts here:
  // the legacy block gives the table of contents, which gives the offset of each section.
  legacy_base = opt.bar_size == 0x1000000 ? 0x800000 : 0;

  regs[legacy_base + 0x38] = TOC;
  regs[TOC + 0x50] = COMMON;
  regs[TOC + 0x1e0] = MRPCIM;
  for (uint32_t i = 0; i < 17; i++) {
    regs[TOC + 0x1e8 + 8 * i] = SRPCIM + 0x100 * i;
    regs[TOC + 0x278 + 8 * i] = VPMGMT + 0x1000 * i;
    regs[TOC + 0x390 + 8 * i] = VPATH + VPATH_STRIDE * i;
    uint64_t mg = VPMGMT + 0x1000 * i;
    regs[mg + 0x40] = uint64_t(opt.func_id) << 56;
    for (uint64_t r : {0x1d8, 0x1e0, 0x1e8}) regs[mg + r] = opt.max_frame;
    regs[mg + 0x240] = 1ull << 63;                        // port 0
    regs[mg + 0x260] = 1ull << 60;                        // link up
    regs[VPATH + VPATH_STRIDE * i + 0xd30] = 1ull << 60;  // link alarms reported
    mac_table[i] = {{0x0017d5000000ull | (0x10 + i), 0xffffffffffffull}};
  }
  regs[TOC + 0x4a0] = KDFC;
  regs[TOC + 0x4b0] = KDFC_STRIDE;
  regs[COMMON + 0x1108] = opt.vpath_mask;
  regs[COMMON + 0x1118] = 0;  // host type 0
  // Vpath 0 is the mask's top bit, so a mask of 1 << 61 selects vpath 2. An empty mask leaves
  // first_vpath_ at 0.
  for (uint32_t i = 0; i < 17; i++)
    if (opt.vpath_mask & (1ull << (63 - i))) {
      first_vpath_ = i;
      break;
    }
  memo[1] = "SER0123456789ABC";
  memo[0] = "X3120-PART-00001";
  // One answer carries 16 bytes, so the description is cut into pieces of that size with no regard
  // for words.
  memo[4] = "Neterion X3100 S";
  memo[5] = "eries 10GbE PCIe";
  memo[6] = " Adapter";
}

fake_vxge::~fake_vxge() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

// Offset VPATH + 0x4d40 is register 0xd40 of vpath 1. Outside the vpath area *reg is left
// untouched, so callers set it beforehand.
int fake_vxge::vpath_of(uint64_t offset, uint32_t* reg) const {
  if (offset < VPATH || offset >= VPATH + 17 * VPATH_STRIDE) return -1;
  *reg = static_cast<uint32_t>((offset - VPATH) % VPATH_STRIDE);
  return static_cast<int>((offset - VPATH) / VPATH_STRIDE);
}

uint64_t fake_vxge::swapper_feedback() {
  // Each correction counts only when both of its registers are all ones; half a setting changes
  // nothing.
  bool bytes_fixed = regs[legacy_base + 0x18] == ~0ull && regs[legacy_base + 0x28] == ~0ull;
  bool bits_fixed = regs[legacy_base + 0x20] == ~0ull && regs[legacy_base + 0x30] == ~0ull;
  // Tested first because 4 has neither of the two low bits set and would otherwise read as a
  // straight adapter.
  if (opt.swapper == 4) return 0x1122334455667788ull;  // no setting helps
  bool swapped = (opt.swapper & 1) && !bytes_fixed;
  bool flipped = (opt.swapper & 2) && !bits_fixed;
  if (swapped && flipped) return 0xf7b3d591e6a2c480ull;
  if (swapped) return 0xefcdab8967452301ull;
  if (flipped) return 0x80c4a2e691d5b3f7ull;
  return 0x0123456789abcdefull;
}

uint64_t fake_vxge::read(uint64_t offset, unsigned int size) {
  if (gone) return size == 8 ? ~0ull : 0xffffffffull;
  uint64_t base = offset & ~7ull;
  uint64_t v;
  uint32_t reg = 0;
  int vp = vpath_of(base, &reg);
  if (base == legacy_base + 0x10) {
    v = swapper_feedback();
  } else if (base == COMMON + 0xee0) {
    v = 0;
    if (boot_reset_busy) v = 0xffff800000000000ull;
    // Each read of this word uses up one count per resetting vpath, so a reset shows busy for
    // three reads and clear on the fourth. With reset_stuck the count stands still.
    for (auto& [i, left] : reset_reads_)
      if (left > 0) {
        v |= 1ull << (63 - i);
        if (!reset_stuck) left--;
      }
  } else if (base == COMMON + 0xe60) {
    v = regs[base];
    // The alarm is derived from the vpath's own register 0xd40, here and at 0x2000 below, so
    // clearing that register makes both summaries drop without an acknowledgement of their own.
    for (uint32_t i = 0; i < 17; i++)
      if (regs[VPATH + VPATH_STRIDE * i + 0xd40]) v |= ALARM_BIT;
  } else if (vp >= 0 && reg == 0x2000) {
    v = regs[base];
    if (regs[VPATH + VPATH_STRIDE * vp + 0xd40]) v |= 1ull << 44;
  } else {
    v = regs[base];
  }
  if (size == 8) {
    EXPECT_EQ(offset & 7, 0u) << std::hex << offset;
    return v;
  }
  EXPECT_EQ(size, 4u) << std::hex << offset;
  // Registers are kept whole, so a four-byte read at offset 4 takes the upper half.
  return (offset & 4) ? v >> 32 : v & 0xffffffff;
}

void fake_vxge::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_TRUE(size == 8 || size == 4) << std::hex << offset;
  if (gone) return;
  uint64_t base = offset & ~7ull;
  uint64_t& r = regs[base];
  // Saved before the merge, as the write-one-to-clear cases below need what was pending, not what
  // was written.
  uint64_t old = r;
  if (size == 8) {
    r = value;
  } else if (offset & 4) {
    r = (r & 0xffffffffull) | value << 32;
  } else {
    r = (r & ~0xffffffffull) | (value & 0xffffffff);
  }
  // Write-one-to-clear registers.
  uint32_t reg = 0;
  int vp = vpath_of(base, &reg);
  if (base == COMMON + 0xe80) {
    r = old & ~r;
  } else if (base == COMMON + 0xe90 && (offset & 4)) {
    r = old & ~(value << 32);
  } else if (vp >= 0 && reg == 0xd40) {
    // Writing back the value just read clears exactly those bits; an alarm raised in between stays
    // pending.
    r = old & ~value;
  }
  // Comes last, so handlers find the merged register in `regs`, which matters when the driver
  // writes it in two halves.
  written(offset, value, size);
}

void fake_vxge::written(uint64_t offset, uint64_t value, unsigned int size) {
  uint32_t reg = 0;
  int vp = vpath_of(offset & ~7ull, &reg);
  // Adds the half back to the word's offset, so 0xc9c can be told from 0xc98.
  uint32_t exact = vp >= 0 ? reg + static_cast<uint32_t>(offset & 4) : 0;
  if (offset == COMMON + 0xd04 && size == 4) {
    // Counted from the top bit of this half: 0x80000000 resets vpath 0. enabled_ keeps the
    // opposite order, vpath i at bit i.
    for (uint32_t i = 0; i < 17; i++)
      if (value & (1u << (31 - i))) vpath_reset(i);
  } else if (offset == COMMON + 0xd0c && size == 4) {
    for (uint32_t i = 0; i < 17; i++)
      if (value & (1u << (31 - i))) enabled_ |= 1u << i;
  } else if (vp >= 0 && (exact == 0xc9c || (exact == 0xc98 && size == 8))) {
    // The strobe sits in the upper half, so a command starts on a write of that half or of the
    // whole register. The stored value is used because a four-byte write carries only part of it.
    uint64_t ctrl = regs[VPATH + VPATH_STRIDE * vp + 0xc98];
    if (ctrl & STROBE) steer(static_cast<uint32_t>(vp), ctrl);
  } else if (vp >= 0 && exact == 0x22b8 && (value & SUCCESS)) {
    uint64_t base = VPATH + VPATH_STRIDE * vp;
    // The configuration offset is in the top bits, rounded down to a dword: 0x078 << 52 reads
    // offset 0x78. Clearing the request word afterwards marks the answer as ready.
    uint32_t where = static_cast<uint32_t>((regs[base + 0x22b0] >> 52) & 0xffc);
    regs[base + 0x22c0] = zuvo::load_le32(fn->config + where);
    regs[base + 0x22b8] = 0;
  } else if (vp >= 0 && static_cast<uint32_t>(vp) == first_vpath_ && exact == 0xa88) {
    // Credit adds up over doorbells, and a new block address below does not clear it; a vpath
    // reset does.
    rx_credit_ += static_cast<uint32_t>(value);
  } else if (vp >= 0 && static_cast<uint32_t>(vp) == first_vpath_ && exact == 0xa68) {
    rx_block_ = value;
    rx_slot_ = 0;
  } else if (offset >= KDFC && offset < KDFC + 17 * KDFC_STRIDE) {
    uint32_t v = static_cast<uint32_t>((offset - KDFC) / KDFC_STRIDE);
    if ((offset - KDFC) % KDFC_STRIDE == 8) doorbell(v, value);
  }
}

// Disables the vpath and forgets its receive position, credit and held transmits, so the driver
// has to program the block, enable the vpath and give credit again.
void fake_vxge::vpath_reset(uint32_t v) {
  vpath_resets++;
  reset_reads_[v] = RESET_READS;
  enabled_ &= ~(1u << v);
  if (v == first_vpath_) {
    rx_block_ = 0;
    rx_slot_ = 0;
    rx_credit_ = 0;
    held_.clear();
  }
}

void fake_vxge::steer(uint32_t v, uint64_t ctrl) {
  // The strobe stays set, so a driver polling for completion runs into its own timeout.
  if (fw_stuck) return;
  uint64_t base = VPATH + VPATH_STRIDE * v;
  uint8_t action = static_cast<uint8_t>(ctrl >> 56);
  // This byte takes in the strobe, which is set on entry, so the selectors compared below are odd.
  uint8_t select = static_cast<uint8_t>(ctrl >> 48);
  uint64_t& d0 = regs[base + 0xca0];
  uint64_t& d1 = regs[base + 0xca8];
  bool ok = !fw_refuses;
  if (ok && select == 0xd1 && action == 0) {
    d0 = version_word(opt.fw_major, opt.fw_minor, opt.fw_build);
    // The build differs by one, which shows when the two version words are mixed up.
    d1 = version_word(opt.fw_major, opt.fw_minor, opt.fw_build + 1);
  } else if (ok && select == 0xd1 && action == 3) {
    uint64_t item = d0;
    // The range check comes first, as the item number is the driver's and indexes an eight-entry
    // array.
    if (item >= 8 || memo[item].empty()) {
      ok = false;
    } else {
      uint8_t text[16] = {};
      std::memcpy(text, memo[item].data(), std::min<size_t>(16, memo[item].size()));
      // The first character lands in the top byte. Shorter texts are padded with zeros, so "
      // Adapter" fills d0 and leaves d1 zero.
      d0 = zuvo::load_be64(text);
      d1 = zuvo::load_be64(text + 8);
    }
  } else if (ok && select == 0xd1 && action == 0x1d) {
    d0 = opt.function_mode;
    d1 = 0;
  } else if (ok && select == 0x01 && (action == 2 || action == 3)) {
    // These refusals don't move the table position, so a repeated request gets the entry it asked
    // for first.
    if (mac_unanswered > 0) {
      mac_unanswered--;
      ok = false;
    } else {
      size_t& index = mac_index_[v];
      // Action 2 starts over and action 3 steps on. Running past the last entry answers without
      // success, which is how the driver finds the end.
      index = action == 2 ? 0 : index + 1;
      auto& table = mac_table[v];
      if (index >= table.size()) {
        ok = false;
      } else {
        d0 = table[index].first << 16;
        d1 = table[index].second << 16;
      }
    }
  } else {
    ok = false;
  }
  // Dropping the strobe signals completion even for a refused command; SUCCESS tells the two
  // apart.
  regs[base + 0xc98] = (ctrl & ~STROBE) | (ok ? SUCCESS : 0);
}

void fake_vxge::doorbell(uint32_t v, uint64_t txd) {
  EXPECT_EQ(v, first_vpath_);
  if (!enabled(v) || tx_hold) {
    // Doorbells wait here in order, also those rung before the vpath is enabled. Enabling does not
    // release them; send_held() does, and a vpath reset discards them.
    held_.push_back(txd);
    return;
  }
  transmit(txd);
}

void fake_vxge::transmit(uint64_t txd) {
  uint8_t* d = at(txd);
  uint64_t q0 = zuvo::load_le64(d);
  // A descriptor must be handed over before its doorbell; otherwise the test fails and nothing is
  // sent.
  if (!(q0 & OWN)) {
    ADD_FAILURE() << "doorbell for a descriptor the host owns";
    return;
  }
  EXPECT_EQ((q0 >> 40) & 3, 3u) << "one buffer per frame";
  size_t len = q0 & 0xffff;
  uint8_t* p = at(zuvo::load_le64(d + 16));
  sent.emplace_back(p, p + len);
  // Owner bit and old transfer code go together, so the new code does not mix with stale bits.
  q0 &= ~(OWN | 0xfull << 48);
  zuvo::store_le64(d, q0 | uint64_t(tx_tcode & 0xf) << 48);
  // Vpath 0 raises bit 60 and vpath 1 bit 59. deliver() sets the same bit, so the driver must look
  // at both directions.
  regs[COMMON + 0xe60] |= 1ull << (60 - first_vpath_);
}

void fake_vxge::send_held() {
  tx_hold = false;
  std::vector<uint64_t> held;
  held.swap(held_);
  for (uint64_t txd : held) transmit(txd);
}

void fake_vxge::set_link(bool up) {
  uint64_t base = VPATH + VPATH_STRIDE * first_vpath_;
  // Latches the event, bit 56 for up and bit 60 for down, while the register below holds the
  // present state. An event not yet cleared stays beside a newer one.
  regs[base + 0xd40] |= up ? 1ull << 56 : 1ull << 60;
  regs[VPMGMT + 0x1000 * first_vpath_ + 0x260] = up ? 1ull << 60 : 0;
}

bool fake_vxge::deliver(const bytes& frame, int length, uint32_t tcode, bool keep_owner) {
  uint64_t frame_limit = (vp(first_vpath_, 0xc88) >> 48) & 0x3fff;
  // A 32-byte descriptor costs four units of credit.
  if (!enabled(first_vpath_) || !rx_block_ || rx_credit_ < 4) return false;
  if (rx_slot_ == DESCS_PER_BLOCK) {
    // The block's link slot, credited like a descriptor: on to the block
    // it names.
    if (rx_credit_ < 8) return false;
    rx_credit_ -= 4;
    // 127 descriptors of 32 bytes end at 0xfe0, and the link slot's last quadword, at 0xff8, names
    // the next block. Eight units are required above because the link slot and the descriptor
    // after it cost four each.
    rx_block_ = zuvo::load_le64(at(rx_block_) + 0xff8);
    rx_slot_ = 0;
  }
  uint8_t* d = at(rx_block_ + rx_slot_ * 32);
  uint64_t q1 = zuvo::load_le64(d + 8);
  if (!(q1 & OWN)) return false;
  uint64_t q2 = zuvo::load_le64(d + 16);
  size_t room = (q2 >> 48) & 0x3fff;
  bytes f = frame;
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_LE(f.size(), room) << "a frame longer than the buffer";
  EXPECT_LE(f.size(), frame_limit) << "a frame longer than the frame length set";
  std::memcpy(at(zuvo::load_le64(d + 24)), f.data(), std::min(room, f.size()));
  uint64_t reported = length >= 0 ? static_cast<uint64_t>(length) : f.size();
  // The length replaces the buffer size in the same field, so the driver must write the size again
  // before reposting the descriptor.
  zuvo::store_le64(d + 16, (q2 & ~(0x3fffull << 48)) | (reported & 0x3fff) << 48);
  // Written after the length, so a cleared owner bit means the rest is complete. With keep_owner
  // the descriptor is used up yet still looks like the adapter's.
  zuvo::store_le64(d + 8, (keep_owner ? OWN : 0) | uint64_t(tcode & 0xf) << 48);
  rx_credit_ -= 4;
  rx_slot_++;
  regs[COMMON + 0xe60] |= 1ull << (60 - first_vpath_);
  return true;
}

}  // namespace zuvo_test
