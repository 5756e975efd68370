// A register-level Intel XL710 virtual function and its physical function.
#include "tests/host/fake_fortygigvf.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"

using zuvo::load_le16;
using zuvo::load_le32;
using zuvo::load_le64;
using zuvo::store_le16;
using zuvo::store_le32;

namespace zuvo_test {

namespace {
// The admin length registers repeat what the constructor passes to aq: 0x6000 + 0x0800 is ATQLEN,
// 0x6000 + 0x2000 is ARQLEN. Change both places together.
constexpr uint32_t QTX_TAIL = 0x0000, QRX_TAIL = 0x2000, ARQLEN = 0x8000, ATQLEN = 0x6800,
                   RSTAT = 0x8800;
constexpr uint32_t ACTIVE = 2;
// The counter drops before it is compared, so after a VF reset RSTAT reads 0, 0, and then ACTIVE
// on the third read.
constexpr int RESET_READS = 3;
constexpr uint32_t STATUS_INVALID = static_cast<uint32_t>(-5);
}  // namespace

// The handler, the config hook and rings.sent all point into this object, so it must stay at one
// address for its whole life.
fake_fortygigvf::fake_fortygigvf(fake_pci_bus& pci, fake_bus& h, uint16_t device, bool express)
    : hw(h),
      aq(dma, regs, {0x6000, 0x1c00, 0x1800, 0x0800, 0x0400, 0x2400},
         {0x6000, 0x0c00, 0x0000, 0x2000, 0x1400, 0x1000}),
      rings(dma) {
  fn = &pci.add(0, 0, 11, 1, 0x8086, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = 0x10000;
  fn->set32(0x1c, static_cast<uint32_t>(MSIX_BASE));
  fn->bar_size[3] = 0x4000;
  fake_pci_add_capability(*fn, 0x11, {0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x10, 0x00, 0x00});
  if (express) {
    // Capabilities, device capabilities (function-level reset), device control.
    express_cap = fake_pci_add_capability(
        *fn, 0x10, {0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x10, 0x28, 0x00, 0x00, 0x00, 0x00});
    // Only a 16-bit write to device control is taken here; for anything else the hook returns
    // false and changes nothing.
    fn->config_write_hook = [this](uint32_t r, uint32_t width, uint32_t value, zuvo::efi_status* st) {
      if (r != express_cap + 8 || width != 1) return false;  // 16-bit device control
      // Bit 15 starts the reset and is not stored, so the register never holds it.
      fn->set16(r, static_cast<uint16_t>(value & 0x7fff));
      if (value & 0x8000) flr();
      *st = zuvo::EFI_SUCCESS;
      return true;
    };
  }
  dma.offset = fn->map_offset;
  hw.map_mmio(MMIO_BASE, 0x10000, this);
  hw.map_mmio(MSIX_BASE, 0x2000, &msix);
  rings.sent = &sent;
  aq.handler = [this](fake_fortygig_admin::command& c) { return admin(c); };
  flr();
  // The flr() above only sets the power-on state; zeroing the count leaves resets the driver asks
  // for.
  flrs = 0;
}

fake_fortygigvf::~fake_fortygigvf() {
  hw.unmap(this);
  hw.unmap(&msix);
  fn->bus = 0xfe;
}

// Unlike a VF reset, this one is over at once: RSTAT is ACTIVE on the next read. Unsent replies
// are dropped, while the records kept for tests, such as messages, survive.
void fake_fortygigvf::flr() {
  flrs++;
  regs.clear();
  regs[RSTAT] = ACTIVE;
  aq.reset();
  rings.reset();
  replies_.clear();
}

uint64_t fake_fortygigvf::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  uint32_t r = static_cast<uint32_t>(offset);
  // The countdown runs only on reads of RSTAT while it is not ACTIVE, so a driver that does not
  // poll never sees the reset end.
  if (r == RSTAT && regs[RSTAT] != ACTIVE && !reset_stuck && --rstat_reads_ <= 0) regs[RSTAT] = ACTIVE;
  return regs[r];
}

void fake_fortygigvf::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  uint32_t r = static_cast<uint32_t>(offset), v = static_cast<uint32_t>(value);
  if (r == RSTAT) return;
  regs[r] = v;
  // The window spans both admin queues' registers. The value is stored first because on_write
  // works from regs, and replies wait until the command has been completed.
  if (r >= 0x6000 && r < 0x8800) {
    aq.on_write(r);
    after_admin();
  }
  if (r == QTX_TAIL) rings.transmit(v);
}

// Replies go out once the command that asked is complete; a reset takes
// the admin queue and the queue pair away.
void fake_fortygigvf::after_admin() {
  std::vector<reply> out;
  // Swapping empties replies_, so each reply is posted once. The result of post is ignored: a
  // reply that finds no free receive descriptor is lost.
  out.swap(replies_);
  for (const reply& rp : out) {
    if (link_event_first) aq.post(0x0802, 17, 0, link_event());
    aq.post(0x0802, rp.opcode, rp.status, rp.data);
    // The link state follows once the queues run.
    if (rp.opcode == 8 && rp.status == 0) aq.post(0x0802, 17, 0, link_event());
  }
  // The reset comes after the replies, so answers already queued still go out while the receive
  // queue is enabled.
  if (reset_requested_) {
    reset_requested_ = false;
    vf_resets++;
    // Clearing bit 31 of the length registers disables the queues; the ring addresses stay in
    // regs.
    regs[ATQLEN] &= ~0x80000000u;
    if (!arq_stays) regs[ARQLEN] &= ~0x80000000u;
    regs[RSTAT] = 0;
    rstat_reads_ = RESET_READS;
    rings.reset();
  }
}

bytes fake_fortygigvf::link_event() const {
  bytes e(16, 0);
  store_le32(e.data(), 1);  // link change
  store_le32(e.data() + 4, 0x20);
  e[8] = link_up ? 1 : 0;
  return e;
}

void fake_fortygigvf::set_link(bool up) {
  link_up = up;
  aq.post(0x0802, 17, 0, link_event());
}

uint16_t fake_fortygigvf::admin(fake_fortygig_admin::command& c) {
  switch (c.opcode) {
    case 0x0001:  // get version
      store_le16(c.params() + 12, 1);
      return 0;
    case 0x0002:  // driver version
    case 0x0003:  // queue shutdown
      return 0;
    case 0x0801:
      // The command itself always succeeds. A refusal by the PF shows only in the status of the
      // later event.
      pf_message(load_le32(c.desc + 8), c);
      return 0;
  }
  return 0x0a;
}

void fake_fortygigvf::pf_message(uint32_t opcode, fake_fortygig_admin::command& c) {
  messages.push_back(opcode);
  if (opcode == 2) {  // reset: no reply
    reset_requested_ = true;
    return;
  }
  // A silent message is recorded but has no effect, whereas a refused one is still parsed and
  // checked before its status is replaced.
  if (silent.count(opcode)) return;
  auto answer = [&](uint32_t status, bytes data = {}) {
    replies_.push_back({misreply.count(opcode) ? opcode + 1 : opcode,
                        refuse.count(opcode) ? STATUS_INVALID : status, std::move(data)});
  };
  const uint8_t* b = c.buf;
  // A message of the wrong length fails the test, but only a missing or short buffer is turned
  // down; a longer one is still handled.
  auto needs = [&](size_t len) {
    EXPECT_EQ(load_le16(c.desc), 0x1400) << "message " << opcode << " with a buffer for the PF to read";
    EXPECT_EQ(c.datalen, len) << "message " << opcode;
    return b && c.datalen >= len;
  };
  switch (opcode) {
    case 3: {  // get VF resources
      bytes r(64, 0);
      store_le16(&r[0], 1);
      store_le16(&r[2], 4);
      store_le16(&r[20], vsi);
      store_le16(&r[22], 4);
      store_le32(&r[24], 6);
      std::memcpy(&r[30], mac, 6);
      answer(0, r);
      return;
    }
    case 6: {  // configure VSI queues
      if (!needs(136)) return answer(STATUS_INVALID);
      bool ok = load_le16(b) == vsi && load_le16(b + 2) == 1 && load_le16(b + 8) == vsi &&
                load_le16(b + 32) == vsi;
      EXPECT_TRUE(ok) << "VSI and queue pairs";
      // The rings take these values before the status is chosen, so they change even when the
      // answer is a refusal. Both heads return to the first descriptor.
      rings.tx.base = load_le64(b + 16);
      rings.tx.count = load_le16(b + 12);
      rings.tx.head = 0;
      rings.rx.base = load_le64(b + 56);
      rings.rx.count = load_le32(b + 36);
      rings.rx.head = 0;
      rings.rx_buf_len = load_le32(b + 44);
      max_packet = load_le32(b + 48);
      EXPECT_EQ(rings.tx.count, 64u);
      EXPECT_EQ(rings.rx.count, 32u);
      return answer(ok ? 0 : STATUS_INVALID);
    }
    case 7:  // configure interrupt map
      if (!needs(26)) return answer(STATUS_INVALID);
      irq_mapped = load_le16(b) == 1 && load_le16(b + 2) == vsi && load_le16(b + 6) == 1 &&
                   load_le16(b + 8) == 1;
      return answer(irq_mapped ? 0 : STATUS_INVALID);
    case 8:  // enable queues
    case 9: {  // disable queues
      if (!needs(12)) return answer(STATUS_INVALID);
      bool ok = load_le16(b) == vsi && load_le32(b + 4) == 1 && load_le32(b + 8) == 1;
      // Enabling needs rings configured since the last reset, because a reset zeroes their counts.
      // A refused enable or disable leaves running as it was.
      if (ok && !refuse.count(opcode)) rings.running = opcode == 8 && rings.tx.count && rings.rx.count;
      return answer(ok ? 0 : STATUS_INVALID);
    }
    case 14:  // configure promiscuous mode
      if (!needs(4)) return answer(STATUS_INVALID);
      if (load_le16(b) == vsi) promisc = load_le16(b + 2);
      return answer(load_le16(b) == vsi ? 0 : STATUS_INVALID);
  }
  answer(static_cast<uint32_t>(-64));  // not supported
}

bool fake_fortygigvf::deliver(const bytes& frame, const fake_fortygig_rings::rx_options& o) {
  // The tail last written by the driver bounds the buffers a frame may use.
  return rings.deliver(frame, regs[QRX_TAIL], o);
}

}  // namespace zuvo_test
