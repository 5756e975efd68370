// A register-level Intel 82576 or I350 virtual function and its physical
// function's side of the mailbox.
#include "tests/host/fake_intel_gig_vf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zuvo_test {

namespace {
// Emulates the device side of a virtual function for driver tests: registers with write and read
// hooks, a mailbox to the physical function, and one queue each way. A request goes through
// mailbox_write to pf_answer, which takes it from the message memory and overwrites it with the
// reply; mailbox_read then shows the indications once. Lock must come before request, and a reset
// message before the others are granted. Tail writes run process_tx, while tests push frames in
// with deliver.
constexpr uint32_t CTRL = 0x0, STATUS = 0x8, CTRL_EXT = 0x18, TCTL = 0x400, EIMS = 0x1524,
                   EIMC = 0x1528, EIAC = 0x152c, EIAM = 0x1530, EICR = 0x1580, MBMEM = 0x800,
                   MAILBOX = 0xc40, RD = 0x2800, TD = 0x3800, SRRCTL = 0x280c;
constexpr uint32_t REQ = 0x1, LOCK = 0x4, PFSTS = 0x10, PFACK = 0x20, RSTI = 0x40, RSTD = 0x80;
// These flags sit above the 16-bit message type, so a reply is the request's type with flags
// added: an accepted type 5 comes back as 0xa0000005.
constexpr uint32_t MSG_ACK = 0x80000000, MSG_NACK = 0x40000000, MSG_CTS = 0x20000000;
constexpr uint32_t ENABLE = 0x02000000;
}  // namespace

fake_intel_gig_vf::fake_intel_gig_vf(fake_pci_bus& pci, fake_bus& h, uint16_t device) : hw(h) {
  fn = &pci.add(0, 0, 0x11, 1, 0x8086, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = 0x4000;
  dma.offset = fn->map_offset;
  power_on();
  hw.map_mmio(BAR_ADDR, 0x4000, &regs);
}

fake_intel_gig_vf::~fake_intel_gig_vf() {
  hw.unmap(&regs);
  fn->bus = 0xfe;  // the function stays in the bus list: move it out of the way
}

void fake_intel_gig_vf::power_on() {
  regs.define(CTRL, 0).on_write = [this](uint64_t v) {
    if (v & 0x04000000) function_reset();
  };
  regs.define(STATUS, 0x00000083, 0);  // link up, full duplex
  regs.define(CTRL_EXT, 0);
  regs.define(TCTL, 0);
  regs.define(EIMS, 0);
  // Writing ones here takes those bits out of EIMS: with EIMS at 0x3, writing 0x1 leaves 0x2. The
  // register itself goes back to zero, so it holds no mask of its own.
  regs.define(EIMC, 0).on_write = [this](uint64_t v) {
    regs.value(EIMS) &= ~v;
    regs.value(EIMC) = 0;
  };
  regs.define(EIAC, 0);
  regs.define(EIAM, 0);
  regs.define(EICR, 0).rc = ~0ull;
  for (uint32_t i = 0; i < 16; i++) regs.define(MBMEM + 4 * i, 0);
  regs.define(MAILBOX, 0).on_write = [this](uint64_t v) { mailbox_write(static_cast<uint32_t>(v)); };
  // The stored register value is ignored on read. What the driver sees is built from lock, pf_bits
  // and resetting.
  regs.at(MAILBOX).on_read = [this](uint64_t) { return mailbox_read(); };
  for (uint32_t block : {RD, TD}) {
    regs.define(block + 0x00, 0, 0xffffff80);
    regs.define(block + 0x04, 0);
    regs.define(block + 0x08, 0, 0x000fff80);
    regs.define(block + 0x10, 0, 0xffff);
    regs.define(block + 0x18, 0, 0xffff);
    regs.define(block + 0x28, 0);
  }
  // 2 KiB buffers, advanced one-buffer descriptors: the function's defaults.
  regs.define(SRRCTL, 0x02000002);
  // With tx_engine off, descriptors stay queued until the test calls process_tx, which lets it
  // look at a full ring.
  regs.at(TD + 0x18).on_write = [this](uint64_t) {
    if (tx_engine) process_tx();
  };
}

// The mailbox state lives in members outside the register file, so it is cleared by hand here.
// Dropping clear_to_send makes the physical function refuse everything until a new reset message
// arrives. The request log, sent frames and max_frame are kept.
void fake_intel_gig_vf::function_reset() {
  vf_resets++;
  regs.reset();
  lock = false;
  pf_bits = 0;
  resetting = reset_reads;
  clear_to_send = false;
  std::memset(mac, 0, sizeof(mac));
}

uint32_t fake_intel_gig_vf::mailbox_read() {
  mailbox_reads++;
  uint32_t v = (lock ? LOCK : 0) | pf_bits;
  // Cleared before the reset handling below, so that a reset-done bit set there survives for the
  // next read. With reset_reads at 2, two reads show RSTI and the third shows RSTD.
  pf_bits = 0;
  if (reset_stuck || resetting > 0) {
    v |= RSTI;
    if (!reset_stuck && --resetting == 0) pf_bits |= RSTD;
  }
  return v;
}

void fake_intel_gig_vf::mailbox_write(uint32_t v) {
  // The lock state before this write decides whether a request is valid, so taking the lock and
  // posting the request need two separate writes. Each write also replaces the lock, and one
  // without the LOCK bit releases it.
  bool held = lock;
  lock = (v & LOCK) && !never_locks;
  if (!(v & REQ)) return;
  if (!held) {
    ADD_FAILURE() << "request posted without the buffer lock";
    return;
  }
  requests.push_back(static_cast<uint32_t>(regs.value(MBMEM)) & 0xffff);
  // A silent physical function still has the request logged, but the message memory keeps the
  // driver's words and no indication is raised.
  if (pf_silent) return;
  pf_answer();
  pf_bits |= PFACK | PFSTS;
}

void fake_intel_gig_vf::pf_answer() {
  uint32_t w[3];
  // The request is copied out first because the reply goes into the same words.
  for (unsigned i = 0; i < 3; i++) w[i] = static_cast<uint32_t>(regs.value(MBMEM + 4 * i));
  uint32_t type = w[0] & 0xffff;
  auto reply = [this](std::initializer_list<uint32_t> words) {
    unsigned i = 0;
    for (uint32_t x : words) regs.value(MBMEM + 4 * i++) = x;
  };
  bool refuse = std::find(refused.begin(), refused.end(), type) != refused.end();
  if (type == 1) {
    // Set even when the reset message is refused, so later messages are then judged on their own
    // type.
    clear_to_send = true;
    if (refuse) return reply({1 | MSG_NACK});
    // hi starts at zero because just two of its bytes are filled. On a little-endian host the
    // default address gives lo 0x0a211b02 and hi 0x00000c0b.
    uint32_t lo, hi = 0;
    std::memcpy(&lo, pf_mac, 4);
    std::memcpy(&hi, pf_mac + 4, 2);
    std::memcpy(mac, pf_mac, 6);
    return reply({1 | MSG_ACK, lo, hi});
  }
  if (!clear_to_send || refuse) return reply({type | MSG_NACK | MSG_CTS});
  if (type == 2) {
    uint8_t a[6];
    std::memcpy(a, &w[1], 4);
    std::memcpy(a + 4, &w[2], 2);
    // A multicast address (low bit of the first byte set) or an all-zero one is refused, and the
    // current filter address stays.
    if ((a[0] & 1) || std::all_of(a, a + 6, [](uint8_t b) { return b == 0; }))
      return reply({type | MSG_NACK | MSG_CTS});
    std::memcpy(mac, a, 6);
    return reply({type | MSG_ACK | MSG_CTS});
  }
  if (type == 5) {
    max_frame = w[1];
    return reply({type | MSG_ACK | MSG_CTS});
  }
  reply({type | MSG_NACK | MSG_CTS});
}

uint32_t fake_intel_gig_vf::rx_pending() {
  uint32_t n = static_cast<uint32_t>(regs.value(RD + 0x08)) / 16;
  if (!n) return 0;
  // Distance from head to tail around the ring. Adding n keeps the unsigned subtraction from
  // wrapping: with 8 descriptors, head 6 and tail 2, (2 + 8 - 6) % 8 is 4. Equal head and tail
  // mean empty, so at most n - 1 can be pending.
  return static_cast<uint32_t>((regs.value(RD + 0x18) + n - regs.value(RD + 0x10)) % n);
}

uint32_t fake_intel_gig_vf::tx_pending() {
  uint32_t n = static_cast<uint32_t>(regs.value(TD + 0x08)) / 16;
  if (!n) return 0;
  return static_cast<uint32_t>((regs.value(TD + 0x18) + n - regs.value(TD + 0x10)) % n);
}

void fake_intel_gig_vf::process_tx() {
  if (!(regs.value(TCTL) & 2) || !(regs.value(TD + 0x28) & ENABLE)) return;
  uint32_t n = static_cast<uint32_t>(regs.value(TD + 0x08)) / 16;
  uint64_t tail = regs.value(TD + 0x18);
  // head wraps at n, so a tail outside the ring would never be reached and the loop below would
  // not end.
  if (!n || tail >= n) {
    ADD_FAILURE() << "transmit tail " << tail << " outside a ring of " << n;
    return;
  }
  uint64_t base = regs.value(TD) | regs.value(TD + 4) << 32;
  // A reference into the register, so each step of the loop is visible to the driver as head
  // progress.
  auto& head = regs.value(TD + 0x10);
  while (head != tail) {
    uint8_t* d = dma.at<uint8_t>(base + 16 * head);
    uint64_t addr;
    uint32_t cmd, olinfo;
    std::memcpy(&addr, d, 8);
    std::memcpy(&cmd, d + 8, 4);
    std::memcpy(&olinfo, d + 12, 4);
    EXPECT_EQ(cmd & 0xfff00000, 0x2b300000u) << "advanced data, end of packet, FCS, status";
    uint32_t len = cmd & 0xffff;
    // The payload length starts at bit 14: a 60-byte frame needs 0xf0000 here, and must match the
    // low 16 bits of cmd.
    EXPECT_EQ(olinfo >> 14, len) << "payload length";
    const uint8_t* p = dma.at<uint8_t>(addr);
    sent.emplace_back(p, p + len);
    std::memset(d + 12, 0, 4);
    d[12] = 1;  // descriptor done
    head = (head + 1) % n;
  }
}

// Returns false when the frame is too short or there is nowhere to put it. A frame rejected by
// address or size counts in filtered and returns true, even with the queue disabled, since the
// filter runs first.
bool fake_intel_gig_vf::deliver(const bytes& frame, uint32_t errors, int length_override) {
  if (frame.size() < 14) return false;
  static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  bool ours = std::memcmp(frame.data(), bcast, 6) == 0 || std::memcmp(frame.data(), mac, 6) == 0;
  if (!ours || frame.size() > max_frame) {
    filtered++;
    return true;
  }
  // rx_pending is also zero for a ring of no descriptors, which keeps the modulo below from
  // dividing by zero.
  if (!(regs.value(RD + 0x28) & ENABLE) || !rx_pending()) return false;
  uint32_t n = static_cast<uint32_t>(regs.value(RD + 0x08)) / 16;
  // The low seven bits count KiB, so the default value of 2 gives 2048 bytes.
  size_t buf_len = (regs.value(SRRCTL) & 0x7f) * 1024;
  EXPECT_EQ(regs.value(SRRCTL) & 0x0e000000, 0x02000000u) << "advanced one-buffer descriptors";
  uint64_t base = regs.value(RD) | regs.value(RD + 4) << 32;
  auto& head = regs.value(RD + 0x10);
  uint8_t* d = dma.at<uint8_t>(base + 16 * head);
  uint64_t addr;
  std::memcpy(&addr, d, 8);
  // The device writes up to its buffer size, whatever the driver gave.
  std::memcpy(dma.at<uint8_t>(addr), frame.data(), std::min(frame.size(), buf_len));
  uint32_t status = 0x3 | errors;  // done, end of packet
  // Without an override the full frame size is reported, even when the copy above was cut to the
  // buffer size.
  uint16_t len = static_cast<uint16_t>(length_override >= 0 ? length_override : static_cast<int>(frame.size()));
  std::memcpy(d + 8, &status, 4);
  std::memcpy(d + 12, &len, 2);
  std::memset(d + 14, 0, 2);
  head = (head + 1) % n;
  regs.value(EICR) |= 0x1;
  return true;
}

}  // namespace zuvo_test
