// A Solarflare SFC9xxx function and its management controller.
#include "tests/host/fake_sfc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

using zuvo::load_le32;
using zuvo::load_le64;
using zuvo::store_le32;
using zuvo::store_le64;

namespace {
// Request payload length of every command the MC knows.
const std::map<uint16_t, size_t> REQUEST_LEN = {
    {0x1c, 12}, {0x20, 4},  {0x24, 0},  {0x29, 0},  {0x2c, 28}, {0x4a, 8},   {0x55, 0},
    {0x59, 0},  {0x80, 44}, {0x81, 36}, {0x82, 36}, {0x83, 4},  {0x84, 4},   {0x85, 4},
    {0x8a, 108}, {0x8b, 8}, {0x8c, 0},  {0xb8, 0},  {0x117, 68}};
// MC error numbers.
constexpr uint32_t MC_ENOENT = 2, MC_EBUSY = 16, MC_EINVAL = 22, MC_ENOSYS = 38;
// Each ring in this model has 512 entries. That is a power of two, so "% RING" and "& (RING - 1)"
// wrap an index the same way. RX_PREFIX is the number of bytes deliver() puts in front of a frame.
constexpr uint32_t RING = 512, RX_PREFIX = 14;
// Ring, buffer and doorbell addresses are plain pointers of the test process, so no translation
// takes place. The driver and the model must run in one address space.
uint8_t* host(uint64_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}
}  // namespace

fake_sfc::fake_sfc(fake_pci_bus& pci, fake_bus& h, uint16_t device, uint32_t function,
                   uint32_t flags, bool io_bar0)
    : hw(h), func_flags(flags) {
  // Functions sit 1 MiB apart, so function 1 answers at 0xfe100000 and two of them never overlap.
  bar = 0xfe000000 + uint64_t(function) * 0x100000;
  fn = &pci.add(0, 0, 5, function, 0x1924, device, 0x020000);
  fn->set8(0x0e, 0x80);  // a multi-function device: one function per port
  if (io_bar0) {
    // An I/O BAR first: the register window is BAR 2.
    fn->set32(0x10, 0xe001);
    fn->bar_size[0] = 0x100;
    fn->set32(0x18, static_cast<uint32_t>(bar));
    fn->bar_size[2] = 0x4000;
  } else {
    fn->set32(0x10, static_cast<uint32_t>(bar));
    fn->bar_size[0] = 0x4000;
  }
  hw.map_mmio(bar, 0x4000, this);
}

fake_sfc::~fake_sfc() {
  // The mapping refers to this object and must go before it does. The PCI function belongs to the
  // bus, so it is only moved to another bus number.
  hw.unmap(this);
  fn->bus = 0xfe;
}

uint64_t fake_sfc::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u);
  // Just one register may be read. Any other read fails the test and returns all ones.
  if (offset == 0x90) {
    int_status_reads++;
    return 0;
  }
  ADD_FAILURE() << "read of register 0x" << std::hex << offset;
  return ~0ull;
}

void fake_sfc::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u);
  uint32_t v = static_cast<uint32_t>(value);
  switch (offset) {
    // The high half is only latched; the write of the low half starts the command, so the high
    // half must come first. Halves 1 and 0x2000 give address 0x100002000.
    case 0x200: db_hi_ = v; break;
    case 0x204:
      // The command buffer is word-aligned: an odd value only clears the
      // doorbell, as a new driver does before its first command.
      if (v & 1)
        seq_known_ = false;
      else
        command(uint64_t(db_hi_) << 32 | v);
      break;
    case 0x400:
      EXPECT_LT(v, RING);
      ev_rptr = v;
      break;
    case 0x420: EXPECT_EQ(v, 0u) << "event timer"; break;
    case 0x830:
      EXPECT_LT(v, RING) << "receive producer";
      if (!rxq) ADD_FAILURE() << "receive doorbell without a receive queue";
      rx_prod_ = v & (RING - 1);
      break;
    case 0xa18:
      // This register takes both the transmit producer and the event read pointer in halves. A
      // producer is below 512, so bits 8-11 are 0 or 1 and cannot be mistaken for the tags 8 and
      // 9. The high half is kept until the low one commits it: 0x801 then 0x92c gives 0x12c, entry
      // 300.
      if ((v & 0xf00) == 0x800 || (v & 0xf00) == 0x900) {
        EXPECT_TRUE(wa_enabled & 4) << "event read pointer in halves without the workaround";
        if ((v & 0xf00) == 0x800)
          rptr_hi_ = v & 0xff;
        else
          ev_rptr = (rptr_hi_ << 8 | (v & 0xff)) & (RING - 1);
        break;
      }
      EXPECT_LT(v, RING) << "transmit producer";
      if (!txq) {
        ADD_FAILURE() << "transmit doorbell without a transmit queue";
        break;
      }
      // The producer must be stored before transmit() runs, because that is where its walk stops.
      tx_prod_ = v & (RING - 1);
      transmit();
      break;
    default: ADD_FAILURE() << "write of register 0x" << std::hex << offset; break;
  }
}

// --- MC ---

void fake_sfc::command(uint64_t address) {
  // One buffer serves both ways: the request is read from it and the response is written over it.
  // The first word holds the sequence number in bits 16-19, the second the command in bits 0-15
  // and the payload length in bits 16-25. A second word of 0x0008004a is command 0x4a with 8
  // bytes.
  uint8_t* buf = host(address);
  uint32_t w0 = load_le32(buf), w1 = load_le32(buf + 4);
  EXPECT_EQ(w0 & 0xff, 0xffu) << "request header";
  EXPECT_EQ(w0 & 0xff00ff00, 0u) << "request header";
  uint32_t seq = (w0 >> 16) & 0xf;
  // After an odd doorbell value any sequence number is accepted once. From then on each must
  // follow the last modulo 16, so 15 is followed by 0.
  if (seq_known_) EXPECT_EQ(seq, next_seq_) << "sequence numbers go up by one";
  seq_known_ = true;
  next_seq_ = (seq + 1) & 0xf;
  uint16_t cmd = static_cast<uint16_t>(w1);
  size_t len = (w1 >> 16) & 0x3ff;
  // Recorded before the silent check, so a test can still see a command that gets no answer.
  commands.push_back(cmd);
  last_req[cmd] = bytes(buf + 8, buf + 8 + len);
  if (silent.count(cmd)) return;
  uint8_t resp[1024] = {};
  size_t rlen = 0;
  uint32_t err;
  // The checks run in this order so that a bad request fails the test even when a fault is set for
  // its command. An injected error skips answer(), so the state of the function does not change.
  auto known = REQUEST_LEN.find(cmd);
  if (known == REQUEST_LEN.end()) {
    ADD_FAILURE() << "unknown MC command 0x" << std::hex << cmd;
    err = MC_ENOSYS;
  } else if (len != known->second) {
    ADD_FAILURE() << "request length " << len << " of MC command 0x" << std::hex << cmd;
    err = MC_EINVAL;
  } else if (fail.count(cmd)) {
    err = fail[cmd];
  } else {
    err = answer(cmd, buf + 8, resp, &rlen);
  }
  if (err) {
    store_le32(resp, err);
    rlen = 4;
  }
  // The override changes the length in the header, and the copy is capped at the size of the local
  // buffer.
  if (resp_len.count(cmd)) rlen = static_cast<size_t>(resp_len[cmd]);
  std::memcpy(buf + 8, resp, std::min<size_t>(rlen, sizeof(resp)));
  store_le32(buf + 4, static_cast<uint32_t>(rlen) << 16 | cmd);
  uint32_t rseq = bad_seq ? (seq + 1) & 0xf : seq;
  // The first word is stored last, so bit 23, which marks a response, appears only when payload
  // and length are in place. Sequence 5 gives 0x00850000 on success and 0x00c50000 on error, where
  // bit 22 is added.
  store_le32(buf, rseq << 16 | (err ? 1u << 22 : 0) | 1u << 23);
}

// Returns 0 or an MC error number. The caller has zeroed the response and its length, so a case
// stores only the fields that matter, and a command without data leaves the length at 0.
uint32_t fake_sfc::answer(uint16_t cmd, const uint8_t* req, uint8_t* resp, size_t* rlen) {
  auto word = [&](size_t at) { return load_le32(req + at); };
  switch (cmd) {
    case 0x20:  // reset the function's resources
      EXPECT_EQ(word(0), 1u);
      // Everything live() counts is dropped here, but the attachment and the enabled workarounds
      // survive.
      vis = false;
      evq = rxq = txq = 0;
      filters.clear();
      return 0;
    case 0x117:
      EXPECT_EQ(word(0), 1u);
      store_le32(resp, early_wait ? 1 : 0);
      *rlen = 4;
      return 0;
    case 0x59:
      store_le32(resp, wa_implemented);
      store_le32(resp + 4, wa_enabled);
      *rlen = 8;
      return 0;
    case 0x4a:
      // The first word is a bit number, so workaround 2 sets mask 4, the bit checked when the
      // event read pointer arrives in halves. A zero second word succeeds and changes nothing.
      if (!(wa_implemented & (1u << word(0)))) return MC_EINVAL;
      if (word(4)) wa_enabled |= 1u << word(0);
      return 0;
    case 0xb8: *rlen = 4; return 0;
    case 0x55:
      std::memcpy(resp, mac, 6);
      *rlen = 16;
      return 0;
    case 0x24:
      store_le32(resp + 8, phy_caps);
      *rlen = 72;
      return 0;
    case 0x1c:
      EXPECT_EQ(word(4), 1u);
      EXPECT_EQ(word(8), 0xffffffffu);
      // 3 attaches and may be repeated; 0 detaches and is refused when nothing is attached.
      if (word(0) != 3 && word(0) != 0) return MC_EINVAL;
      if (word(0) == 0 && !attached) return MC_EINVAL;
      attached = word(0) == 3;
      store_le32(resp + 4, func_flags);
      *rlen = 8;
      return 0;
    case 0x8b:
      if (!attached || vis) return MC_EBUSY;
      EXPECT_EQ(word(0), 1u);
      EXPECT_EQ(word(4), 1u);
      vis = true;
      return 0;
    case 0x8c:
      if (!vis) return MC_ENOENT;
      // Teardown runs in reverse: receive and transmit queues first, then the event queue, then
      // the virtual interface. A step taken too early gets MC_EBUSY.
      if (evq || rxq || txq) return MC_EBUSY;
      vis = false;
      return 0;
    case 0x80: {
      if (!vis || evq) return MC_EINVAL;
      uint64_t a = load_le64(req + 36);
      EXPECT_EQ(word(0), RING) << "event queue size";
      EXPECT_EQ(word(16), 1u);
      EXPECT_EQ(a % 4096, 0u);
      // All 4096 bytes must be 0xff, since event() takes any other content for an unread event and
      // would refuse the slot.
      for (size_t i = 0; i < RING * 8; i++)
        EXPECT_EQ(host(a)[i], 0xff) << "event ring not all ones at " << i;
      // The address doubles as the flag for a live queue, with 0 meaning none.
      evq = a;
      ev_wptr_ = 0;
      *rlen = 4;
      return 0;
    }
    case 0x81:
    case 0x82: {
      // Both queue kinds share one request layout. Each needs a live event queue, and its indexes
      // start at 0, so a new ring is empty until its doorbell is written.
      bool rx = cmd == 0x81;
      if (!evq || (rx ? rxq : txq)) return MC_EINVAL;
      uint64_t a = load_le64(req + 28);
      EXPECT_EQ(word(0), RING) << "queue size";
      EXPECT_EQ(word(16), rx ? 0x100u : 6u);
      EXPECT_EQ(word(24), 0x01000000u);
      EXPECT_EQ(a % 4096, 0u);
      (rx ? rxq : txq) = a;
      if (rx)
        rx_cons_ = rx_prod_ = 0;
      else
        tx_cons_ = tx_prod_ = 0;
      return 0;
    }
    case 0x83:
      EXPECT_EQ(word(0), 0u);
      if (!evq) return MC_ENOENT;
      if (rxq || txq) return MC_EBUSY;
      evq = 0;
      return 0;
    case 0x84:
      EXPECT_EQ(word(0), 0u);
      if (!rxq) return MC_ENOENT;
      rxq = 0;
      return 0;
    case 0x85:
      EXPECT_EQ(word(0), 0u);
      if (!txq) return MC_ENOENT;
      txq = 0;
      return 0;
    case 0x8a: {
      uint32_t op = word(0);
      if (op == 1 || op == 3) {
        auto f = filters.find(load_le64(req + 4));
        // Op 1 removes only what op 0 inserted, and op 3 only what op 2 inserted. A mismatch is
        // answered like an unknown handle.
        if (f == filters.end() || f->second.subscribed != (op == 3)) return MC_ENOENT;
        filters.erase(f);
        *rlen = 12;
        return 0;
      }
      if (op != 0 && op != 2) return MC_EINVAL;
      if (!rxq) return MC_EINVAL;
      EXPECT_EQ(word(12), 0x01000000u);
      EXPECT_EQ(word(16), 0x10u) << "match on the destination MAC";
      EXPECT_EQ(word(20), 1u);
      filter f{op == 2, {}};
      std::memcpy(f.mac, req + 52, 6);
      // Handles use more than 32 bits, the first being 0xab00000100, so a driver that keeps only
      // the low half fails to remove its filter.
      uint64_t handle = next_handle_++ | 0xab00000000ull;
      filters[handle] = f;
      store_le64(resp + 4, handle);
      *rlen = 12;
      return 0;
    }
    case 0x2c:
      if (!vis) return MC_EINVAL;
      EXPECT_EQ(word(0), 0x600u) << "frame size";
      std::memcpy(mac_setup, req + 8, 6);
      flow_control = word(20);
      return 0;
    case 0x29:
      store_le32(resp + 8, link_up ? speed : 0);
      store_le32(resp + 16, link_up ? 1 : 0);
      *rlen = 28;
      return 0;
    default: return MC_ENOSYS;
  }
}

// --- Datapath ---

bool fake_sfc::event(uint32_t lo, uint32_t hi) {
  // On false neither the slot nor the write pointer changes, so the caller may try again.
  if (!evq) return false;
  uint8_t* e = host(evq) + ev_wptr_ * 8;
  // A slot the host has not rewritten to all ones is still unread.
  if (load_le32(e) != 0xffffffff || load_le32(e + 4) != 0xffffffff) return false;
  store_le32(e, lo);
  store_le32(e + 4, hi);
  ev_wptr_ = (ev_wptr_ + 1) % RING;
  return true;
}

void fake_sfc::transmit() {
  if (tx_hold || !txq) return;
  uint8_t* ring = host(txq);
  bool any = false;
  uint32_t last = 0;
  // Sends all up to the producer and reports the batch with one event carrying the last index.
  // With consumer 0 and producer 3, three frames go out and the event says 2.
  while (tx_cons_ != tx_prod_) {
    uint8_t* d = ring + tx_cons_ * 8;
    uint32_t lo = load_le32(d), hi = load_le32(d + 4);
    EXPECT_EQ(hi & 0xc0000000, 0u) << "transmit descriptor control bits";
    // The high word holds address bits 32-47 below a 14-bit length: 0x003c0001 over 0x2000 is 60
    // bytes at 0x100002000.
    uint64_t a = lo | uint64_t(hi & 0xffff) << 32;
    size_t len = (hi >> 16) & 0x3fff;
    uint8_t* p = host(a);
    sent.emplace_back(p, p + len);
    last = tx_cons_;
    tx_cons_ = (tx_cons_ + 1) % RING;
    any = true;
  }
  if (any) {
    uint32_t index = tx_index >= 0 ? static_cast<uint32_t>(tx_index) : last;
    EXPECT_TRUE(event(index, 2u << 28)) << "event ring full";
  }
}

void fake_sfc::send_held() {
  tx_hold = false;
  transmit();
}

bool fake_sfc::deliver(const bytes& frame, const rx_opts& o) {
  if (!rxq || !evq) return false;
  bool pass = false;
  for (auto& [h, f] : filters)
    if (std::memcmp(f.mac, frame.data(), 6) == 0) pass = true;
  // A frame no filter wants counts as handled, so the result is true although nothing reaches the
  // host.
  if (!pass) {
    filtered++;
    return true;
  }
  bytes data(RX_PREFIX, 0x5a);
  data.insert(data.end(), frame.begin(), frame.end());
  // Buffers needed, and as many free event slots.
  uint8_t* ring = host(rxq);
  // This pass and the next only look, so a false result leaves the ring, the buffers and the
  // events untouched. A 3000-byte frame becomes 3014 with its prefix and needs two 1600-byte
  // buffers.
  size_t need = 0, left = data.size();
  for (uint32_t i = rx_cons_; left; i = (i + 1) % RING) {
    if (i == rx_prod_) return false;
    size_t room = (load_le32(ring + i * 8 + 4) >> 16) & 0x3fff;
    EXPECT_EQ(room, 1600u) << "receive descriptor byte count";
    if (!room) return false;
    left -= std::min(left, room);
    need++;
  }
  for (size_t k = 0; k < need; k++) {
    uint8_t* e = host(evq) + ((ev_wptr_ + k) % RING) * 8;
    if (load_le32(e) != 0xffffffff || load_le32(e + 4) != 0xffffffff) return false;
  }
  size_t at = 0;
  while (at < data.size()) {
    uint8_t* d = ring + rx_cons_ * 8;
    uint32_t lo = load_le32(d), hi = load_le32(d + 4);
    EXPECT_EQ(hi & 0xc0000000, 0u) << "receive descriptor control bits";
    size_t room = (hi >> 16) & 0x3fff;
    size_t n = std::min(room, data.size() - at);
    std::memcpy(host(lo | uint64_t(hi & 0xffff) << 32), data.data() + at, n);
    at += n;
    bool cont = at < data.size();
    uint32_t count = o.bytes >= 0 ? static_cast<uint32_t>(o.bytes) : static_cast<uint32_t>(n);
    // Each buffer gets its own event, and bit 14 says that more follows. The 3014 bytes give
    // 0x4640 (1600, continued) and then 0x0586 (1414).
    event((count & 0x3fff) | (cont ? 1u << 14 : 0), 0);
    rx_cons_ = (rx_cons_ + 1) % RING;
  }
  return true;
}

}  // namespace zuvo_test
