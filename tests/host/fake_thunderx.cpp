// A register-level ThunderX SoC NIC.
#include "tests/host/fake_thunderx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/byteorder.h"
#include "platform/uefi/efi.h"

// The caller's name for the configuration protocol's interface, declared
// only: a method's type must be the one the caller calls it through (the
// sanitizer checks it), while the layout below is the model's own.
namespace zuvo {
// Models the NIC as 64-bit registers held in regs by full address; read() and write() serve three
// mapped regions and add side effects for some queue and link registers. A write to SQ_DOOR makes
// vnic_written() copy a frame from the send ring into sent, while deliver() fills a buffer from
// the receive ring. Both finish in complete(), which appends to the completion ring and raises
// pending, the count read through CQ_STATUS and lowered through CQ_DOOR. Ring positions are kept
// per VNIC in q_, and the driver must set ring bases before either path runs.
struct efi_thunder_config_protocol;
}

namespace zuvo_test {

namespace {
constexpr uint32_t CQ_CFG = 0x10400, CQ_BASE = 0x10420, CQ_DOOR = 0x10438, CQ_STATUS = 0x10440,
                   RQ_CFG = 0x10600, SQ_CFG = 0x10800, SQ_BASE = 0x10820, SQ_DOOR = 0x10838,
                   SQ_STATUS = 0x10840, RB_CFG = 0x10c00, RB_BASE = 0x10c20, RB_DOOR = 0x10c38;
constexpr uint64_t SQ_STOPPED = 1ull << 21, CQ_ENABLE = 1ull << 42, RB_ENABLE = 1ull << 44;
constexpr uint32_t LINK_STATUS = 0x10008, LINK_CHANGE = 0x10220;

// Enhanced Allocation entry of a 64-bit BAR.
void add_ea_entry(std::vector<uint8_t>& body, uint32_t bei, uint64_t base, uint64_t size) {
  // The first word holds the enable bit, the BAR indicator from bit 4 and the number of words that
  // follow, so indicator 9 gives 0x80000094. Bit 1 of the two low words marks a 64-bit field, and
  // the size is stored less one: 0x400000 becomes 0x3fffff.
  uint32_t words[5] = {0x80000000u | bei << 4 | 4, static_cast<uint32_t>(base) | 2,
                       static_cast<uint32_t>(size - 1) | 2, static_cast<uint32_t>(base >> 32),
                       static_cast<uint32_t>((size - 1) >> 32)};
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) body.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// The board vendor's NIC-configuration protocol as the board's firmware
// lays it out: two reserved pointers, then the property read (firmware
// calling convention) at byte 16. Property 2 is a port's MAC address, eight
// bytes, big-endian. The model's own state follows the interface.
using get_property_method = zuvo::efi_status(EFIAPI*)(zuvo::efi_thunder_config_protocol* self,
                                                      uint32_t node, uint32_t bgx, uint32_t lmac,
                                                      uint32_t property, uint64_t size,
                                                      void* buffer);
// The caller holds a pointer to this struct under its own type name, so get_property can cast self
// back and reach dev. New state belongs after the method, where it leaves byte 16 alone.
struct config_protocol {
  void* reserved[2];
  get_property_method get_property;
  fake_thunderx* dev;
};
static_assert(offsetof(config_protocol, get_property) == 16);
constexpr uint32_t PROPERTY_MAC = 2;
// One slot for the whole program, so one model at a time can offer the protocol.
config_protocol* installed = nullptr;

zuvo::efi_status EFIAPI get_property(zuvo::efi_thunder_config_protocol* self, uint32_t node,
                                     uint32_t bgx, uint32_t lmac, uint32_t property,
                                     uint64_t size, void* buffer) {
  fake_thunderx* d = reinterpret_cast<config_protocol*>(self)->dev;
  // The lmac test also keeps the index inside the four ports. A refused request leaves the buffer
  // untouched.
  if (d->property_fails || property != PROPERTY_MAC || size != 8 || node != d->opt.bgx_node ||
      bgx != d->opt.bgx_index || lmac > 3)
    return zuvo::efi_error(14);  // not found
  // The address fills the low six bytes: 0x010203040506 is stored as 00 00 01 02 03 04 05 06.
  zuvo::store_be64(buffer, d->mac[lmac]);
  return 0;
}
}  // namespace

// Adds the region's base back to each offset, so the model's read() and write() work on full
// addresses whichever region was hit.
struct fake_thunderx::region : fake_io {
  fake_thunderx* f;
  uint64_t base;
  region(fake_thunderx* d, uint64_t b) : f(d), base(b) {}
  uint64_t read(uint64_t offset, unsigned int size) override {
    return f->read(base + offset, size);
  }
  void write(uint64_t offset, unsigned int size, uint64_t value) override {
    f->write(base + offset, size, value);
  }
};

fake_thunderx::fake_thunderx(fake_pci_bus& pci, fake_bus& h, options o) : hw(h), opt(o) {
  pf_fn = &pci.add(0, 0, 1, 0, 0x177d, 0xa01e, 0x020000);
  bgx_fn = &pci.add(0, 1, 0, 0, 0x177d, 0xa026, 0x020000);
  // The capability body opens with its entry count, which must match the entries added below, and
  // a zero byte.
  std::vector<uint8_t> pf_ea = {static_cast<uint8_t>(opt.vf_bar ? 2 : 1), 0};
  add_ea_entry(pf_ea, 0, pf_base(), 0x40000000);
  if (opt.vf_bar) add_ea_entry(pf_ea, 9, vnic_base(0), VF_SIZE);
  fake_pci_add_capability(*pf_fn, 0x14, pf_ea);
  std::vector<uint8_t> bgx_ea = {1, 0};
  add_ea_entry(bgx_ea, 0, bgx_base(), 0x400000);
  fake_pci_add_capability(*bgx_fn, 0x14, bgx_ea);
  dma.offset = pf_fn->map_offset;
  fn = opt.pf_first ? bgx_fn : pf_fn;
  first = opt.pf_first ? pf_fn : bgx_fn;

  // The order here fixes the indexes used by the three map_mmio calls.
  for (uint64_t base : {pf_base(), vnic_base(0), bgx_base()}) {
    regions_.push_back(std::make_unique<region>(this, base));
  }
  hw.map_mmio(pf_base(), 0x40000000, regions_[0].get());
  // Eight VNICs are mapped, although the capability entry gives the size of one.
  hw.map_mmio(vnic_base(0), 8 * VF_SIZE, regions_[1].get());
  hw.map_mmio(bgx_base(), 0x400000, regions_[2].get());

  // Stored straight into regs, past write(), so no side effect runs.
  regs[bgx_base()] = uint64_t(opt.port_type) << 8;
  regs[bgx_base() + 0x468] = opt.lmac_count;
  regs[bgx_base() + 0x10068] = opt.autoneg ? 2 : 0;

  if (opt.config_protocol) installed = new config_protocol{{nullptr, nullptr}, get_property, this};
}

void* fake_thunderx::config_interface() const { return installed; }

fake_thunderx::~fake_thunderx() {
  // The bus holds raw pointers to the regions, so they are unmapped before regions_ frees them.
  for (auto& r : regions_) hw.unmap(r.get());
  pf_fn->bus = 0xfe;
  bgx_fn->bus = 0xfe;
  delete installed;
  installed = nullptr;
}

uint64_t fake_thunderx::read(uint64_t addr, unsigned int size) {
  EXPECT_EQ(size, 8u) << std::hex << addr;
  uint64_t v = regs[addr];
  if (addr >= vnic_base(0) && addr < vnic_base(8)) {
    uint32_t vn = static_cast<uint32_t>((addr - vnic_base(0)) / VF_SIZE);
    // The count is computed at each read, not taken from regs. extra_pending lets a test claim
    // more completions than were posted.
    if ((addr - vnic_base(0)) % VF_SIZE == CQ_STATUS) return q_[vn].pending + extra_pending;
  }
  return v;
}

void fake_thunderx::write(uint64_t addr, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 8u) << std::hex << addr;
  // The value is stored first, so that the handlers below can replace what later reads return.
  regs[addr] = value;
  if (addr >= vnic_base(0) && addr < vnic_base(8)) {
    uint32_t vn = static_cast<uint32_t>((addr - vnic_base(0)) / VF_SIZE);
    vnic_written(vn, static_cast<uint32_t>((addr - vnic_base(0)) % VF_SIZE), value);
  } else if (addr >= bgx_base() && addr < bgx_base() + 0x400000) {
    uint64_t off = addr - bgx_base();
    // The port number is bits 20 and 21 of the offset: 0x210008 is LINK_STATUS of port 2.
    uint32_t lmac = static_cast<uint32_t>(off >> 20);
    // A write of any value refreshes the status from link[], with 4 meaning up. Until then the
    // driver reads the old state, even after set_link().
    if ((off & 0xfffff) == LINK_STATUS) regs[addr] = link[lmac] ? 4 : 0;
    if ((off & 0xfffff) == LINK_CHANGE) regs[addr] = 0;  // acknowledged
  }
}

void fake_thunderx::vnic_written(uint32_t v, uint32_t reg, uint64_t value) {
  queue& q = q_[v];
  uint64_t& r = vnic(v, reg);
  switch (reg) {
    case CQ_CFG:
      // A zero write asks for a disable; with cq_stuck the enable bit reads back set, as if the
      // queue never stopped.
      if (value == 0 && cq_stuck) r = CQ_ENABLE;
      if (value & (1ull << 41)) q.cq_prod = q.pending = 0;
      break;
    case CQ_DOOR:
      // Clamped so the count cannot wrap: acknowledging 5 with 3 pending leaves 0.
      q.pending -= std::min<uint32_t>(q.pending, static_cast<uint32_t>(value));
      break;
    case RQ_CFG:
      if (value == 0 && rq_stuck) r = 2;
      break;
    case SQ_CFG:
      if (value & (1ull << 17)) q.sq_cons = 0;
      // The stopped bit appears after a zero configuration, unless sq_stuck holds it back, and any
      // other value clears it.
      vnic(v, SQ_STATUS) = (value == 0 && !sq_stuck) ? SQ_STOPPED : 0;
      break;
    case RB_CFG:
      if (value & (1ull << 43)) q.rb_cons = q.credit = 0;
      break;
    case RB_DOOR:
      // The doorbell adds to the buffers on offer; deliver() spends one per frame.
      q.credit += static_cast<uint32_t>(value);
      break;
    case SQ_DOOR: {
      EXPECT_EQ(value, 2u) << "two subdescriptors per frame";
      EXPECT_TRUE(vnic(v, SQ_CFG) & (1ull << 19)) << "send queue enabled";
      // A frame takes a 32-byte slot: a 16-byte header, then the buffer's length and address. The
      // position counts frames and wraps at 512, so frame 513 uses slot 0 again.
      uint8_t* d = at(vnic(v, SQ_BASE) + (q.sq_cons & 0x1ff) * 32);
      q.sq_cons++;
      uint32_t total = zuvo::load_le32(d);
      size_t len = zuvo::load_le16(d + 16);
      EXPECT_EQ(zuvo::load_le16(d + 6), 0x1401);
      EXPECT_EQ(d[23], 0x40);
      // The header carries the padded length and the second part the real one: a 42-byte frame
      // needs 60 and 42, and sent keeps 42 bytes.
      EXPECT_EQ(total, std::max<size_t>(len, 60)) << "header length";
      uint8_t* p = at(zuvo::load_le64(d + 24));
      sent.emplace_back(p, p + len);
      complete(v, 8, tx_error);
      break;
    }
  }
}

// Entries are 512 bytes in a ring of 256. The receive bytes go in first, so bytes 0 and 7 always
// carry the error and type given here; type 8 is stored as 0x80. Fullness is not tested here;
// deliver() does that for its own frames.
void fake_thunderx::complete(uint32_t v, uint8_t type, uint8_t err, const uint8_t* rx) {
  queue& q = q_[v];
  uint8_t* e = at(vnic(v, CQ_BASE) + (q.cq_prod & 0xff) * 512);
  std::memset(e, 0, 512);
  if (rx) std::memcpy(e, rx, 16);
  e[0] = err;
  e[7] = static_cast<uint8_t>(type << 4);
  q.cq_prod++;
  q.pending++;
}

bool fake_thunderx::deliver(const bytes& frame, uint32_t v, uint32_t align, int length,
                            uint8_t err) {
  queue& q = q_[v];
  // Receive queue, buffer ring and completion queue must each be enabled; otherwise the frame is
  // dropped with no state changed.
  if (!(vnic(v, RQ_CFG) & 2) || !(vnic(v, RB_CFG) & RB_ENABLE) || !(vnic(v, CQ_CFG) & CQ_ENABLE))
    return false;
  if (q.credit == 0 || q.pending >= 256) return false;
  // The buffer ring holds 8192 addresses of 8 bytes, taken in order.
  uint64_t buf = zuvo::load_le64(at(vnic(v, RB_BASE) + (q.rb_cons & 0x1fff) * 8));
  q.rb_cons++;
  q.credit--;
  size_t room = 1536;
  EXPECT_LE(align + frame.size(), room) << "a frame longer than the buffer";
  std::memcpy(at(buf) + align, frame.data(), std::min(frame.size(), room - align));
  uint8_t entry[16] = {};
  // The padding before the frame goes in the top three bits: an align of 2 gives 0x40, and values
  // above 7 do not fit.
  entry[9] = static_cast<uint8_t>(align << 5);
  zuvo::store_le16(entry + 14, static_cast<uint16_t>(length >= 0 ? length : frame.size()));
  complete(v, 2, err, entry);
  return true;
}

// Raises the change flag without updating LINK_STATUS, so the driver has to write that register to
// see the new state.
void fake_thunderx::set_link(uint32_t lmac, bool up) {
  link[lmac] = up;
  lmac_reg(lmac, LINK_CHANGE) = 1;
}

}  // namespace zuvo_test
