// Register-level Intel 40-gigabit controllers.
#include "tests/host/fake_fortygig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

using zuvo::load_le16;
using zuvo::load_le32;
using zuvo::load_le64;
using zuvo::store_le16;
using zuvo::store_le32;
using zuvo::store_le64;

namespace zuvo_test {

namespace {
// Plays the hardware and firmware side of a network controller against a driver's register writes
// and DMA memory. A write is stored and then acted on at once: a send-tail write runs admin
// commands through firmware(), a context control write saves a piece of a queue context, an enable
// write turns saved contexts into live rings, and a transmit-tail write collects frames. Contexts
// therefore have to be written before their queues are enabled. Received frames and events go the
// other way, into descriptors the driver has posted. Driver mistakes mostly show up as failed test
// expectations, not as error codes.
constexpr uint16_t AQ_DONE = 0x1, AQ_COMPLETE = 0x2, AQ_ERROR = 0x4, AQ_BUF = 0x1000;
// Shares the length register with the ring size, which is the low ten bits.
constexpr uint32_t AQ_ENABLE = 0x80000000;

// Physical-function registers.
constexpr uint32_t PFGEN_CTRL = 0x092400, PF_FUNC_RID = 0x09c000, CTX_DATA = 0x10c100,
                   CTX_CTL = 0x10c300, CTX_STAT = 0x10c380, QTX_ENA = 0x100000,
                   QTX_CTL = 0x104000, QTX_TAIL = 0x108000, QRX_ENA = 0x120000,
                   QRX_TAIL = 0x128000, RXCTL0 = 0x12a500, QALLOC = 0x1c0400, PORTNUM = 0x1c0480,
                   PORT_SAH = 0x1e2140, PERM_SAL = 0x1e4440, PERM_SAH = 0x1e44c0,
                   QTX_HEAD = 0x0e4000;
// The driver sets the request bit and waits for the status bit to follow.
constexpr uint32_t QENA_REQ = 0x1, QENA_STAT = 0x4;
}  // namespace

// Reads a field that may start at any bit, lowest bit first: bit 30 is bit 6 of byte 3. Bits past
// the end count as 0, so a context never written reads as all zeros and not out of bounds.
uint64_t fake_context_bits(const bytes& ctx, unsigned int bit, unsigned int width) {
  uint64_t v = 0;
  for (unsigned int i = 0; i < width; i++, bit++)
    if (bit / 8 < ctx.size() && (ctx[bit / 8] >> (bit % 8) & 1)) v |= uint64_t{1} << i;
  return v;
}

// --- Admin queue, firmware side ---

bool fake_fortygig_admin::enabled(bool send) const {
  const fake_aq_layout& q = send ? send_ : recv_;
  // Uses find because the method is const; a register not yet written means the queue is off.
  auto it = regs_.find(q.base + q.len);
  return it != regs_.end() && (it->second & AQ_ENABLE);
}

uint8_t* fake_fortygig_admin::ring(const fake_aq_layout& q) {
  uint64_t address = uint64_t{reg(q, q.addr_hi)} << 32 | reg(q, q.addr_lo);
  return dma_.at<uint8_t>(address);
}

// Only the send tail starts work. Buffers returned on the receive queue are noticed when post()
// next reads that tail.
void fake_fortygig_admin::on_write(uint32_t r) {
  if (r == send_.base + send_.tail) process();
}

void fake_fortygig_admin::process() {
  if (!enabled(true) || hung) return;
  uint32_t n = reg(send_, send_.len) & 0x3ff;
  uint32_t tail = reg(send_, send_.tail);
  EXPECT_LT(tail, n) << "send tail past the ring";
  // A tail outside the ring would never be met by the wrapping head, and the loop below would not
  // end.
  if (tail >= n || n == 0) return;
  uint8_t* r = ring(send_);
  uint32_t head = reg(send_, send_.head);
  // With 32 entries, head 30 and tail 1, descriptors 30, 31 and 0 are run.
  while (head != tail) {
    uint8_t* d = r + head * 32;
    command c{d, nullptr, load_le16(d + 2), load_le16(d + 4)};
    // The descriptor is left without its done flag and the head stays put, so the driver has to
    // run into its own timeout.
    if (c.opcode == hang_opcode) {
      hung = true;
      return;
    }
    uint16_t flags = load_le16(d);
    if (flags & AQ_BUF) {
      // The high half of the buffer address comes first in the descriptor, at byte 24, and the low
      // half at 28.
      uint64_t address = uint64_t{load_le32(d + 24)} << 32 | load_le32(d + 28);
      EXPECT_NE(address, 0u) << "a buffer flag without a buffer";
      c.buf = dma_.at<uint8_t>(address);
    }
    uint16_t rv = handler ? handler(c) : 0;
    // Applied after the handler, so the command has already had its effect although the driver is
    // told it failed.
    if (c.opcode == error_opcode) rv = error_value;
    // Makes the reply's cookie differ from the one sent; the list of cookies below then holds the
    // changed value.
    if (c.opcode == bad_cookie_opcode) store_le32(d + 8, load_le32(d + 8) + 1);
    store_le16(d + 6, rv);
    store_le16(d, static_cast<uint16_t>(flags | AQ_DONE | AQ_COMPLETE | (rv ? AQ_ERROR : 0)));
    opcodes.push_back(c.opcode);
    cookies.push_back(load_le32(d + 8));
    head = (head + 1) % n;
    reg(send_, send_.head) = head;
  }
}

// Writes an event into the next receive descriptor. It returns false, and the event is lost, when
// the queue is off or head equals tail, meaning no descriptor is free.
bool fake_fortygig_admin::post(uint16_t opcode, uint32_t cookie_hi, uint32_t cookie_lo,
                               const bytes& data) {
  if (!enabled(false)) return false;
  uint32_t n = reg(recv_, recv_.len) & 0x3ff;
  uint32_t head = reg(recv_, recv_.head), tail = reg(recv_, recv_.tail);
  if (n == 0 || head == tail) return false;
  uint8_t* d = ring(recv_) + head * 32;
  uint16_t flags = load_le16(d);
  EXPECT_TRUE(flags & AQ_BUF) << "an event descriptor without a buffer";
  EXPECT_FALSE(flags & AQ_DONE) << "an event descriptor not given back";
  // Read before the same field is overwritten with the event's length; the copy is limited to this
  // room.
  size_t room = load_le16(d + 4);
  EXPECT_LE(data.size(), room);
  uint64_t address = uint64_t{load_le32(d + 24)} << 32 | load_le32(d + 28);
  if (!data.empty()) std::memcpy(dma_.at<uint8_t>(address), data.data(), std::min(room, data.size()));
  store_le16(d + 2, opcode);
  store_le16(d + 4, static_cast<uint16_t>(data.size()));
  store_le16(d + 6, 0);
  store_le32(d + 8, cookie_hi);
  store_le32(d + 12, cookie_lo);
  store_le16(d, static_cast<uint16_t>(flags | AQ_DONE | AQ_COMPLETE));
  reg(recv_, recv_.head) = (head + 1) % n;
  return true;
}

// --- Data engines ---

void fake_fortygig_rings::transmit(uint32_t tail) {
  // While tx_hold is set the descriptors stay pending; a later call takes them up from the same
  // head.
  if (!running || tx_hold || tx.count == 0) return;
  EXPECT_LT(tail, tx.count) << "transmit tail past the ring";
  if (tail >= tx.count) return;
  while (tx.head != tail) {
    uint8_t* d = dma_.at<uint8_t>(tx.base + tx.head * 16);
    uint32_t cmd = load_le32(d + 8);
    EXPECT_EQ(cmd & 0x7f, 0x70u) << "a data descriptor ending the packet, reporting status, with CRC";
    // The length is a 14-bit field starting at bit 2, so 0xf0 is a frame of 60 bytes.
    size_t len = (load_le32(d + 12) >> 2) & 0x3fff;
    uint8_t* p = dma_.at<uint8_t>(load_le64(d));
    if (sent) sent->emplace_back(p, p + len);
    d[8] = static_cast<uint8_t>(d[8] | 0xf);  // descriptor done
    tx.head = (tx.head + 1) % tx.count;
  }
}

bool fake_fortygig_rings::deliver(const bytes& frame, uint32_t tail, const rx_options& o) {
  // Head equal to tail means no buffer is posted. The remainder lets a tail equal to the count
  // stand for 0.
  if (!running || rx.count == 0 || rx.head == tail % rx.count) return false;
  uint8_t* d = dma_.at<uint8_t>(rx.base + rx.head * 32);
  EXPECT_EQ(load_le32(d + 8), 0u) << "a receive descriptor posted without its status cleared";
  EXPECT_LE(frame.size(), rx_buf_len) << "a frame longer than the buffer";
  // Must come before the write-back, which overwrites the buffer address this line reads.
  std::memcpy(dma_.at<uint8_t>(load_le64(d)), frame.data(), std::min<size_t>(rx_buf_len, frame.size()));
  // A length set in the options is reported as it is, whatever was copied, so a test can state a
  // false one.
  uint32_t len = o.length >= 0 ? static_cast<uint32_t>(o.length) : static_cast<uint32_t>(frame.size());
  store_le64(d, 0);  // the write-back replaces the buffer address
  store_le16(d + 2, static_cast<uint16_t>(o.tag));
  // A plain frame gives 1, a tagged one 5, and an error adds 0x80000.
  store_le32(d + 8, 0x1 | (o.tag ? 0x4 : 0) | (o.error ? 0x80000 : 0));
  // The length sits from bit 6 up: 60 bytes are stored as 0xf00.
  store_le32(d + 12, (len & 0x3fff) << 6);
  rx.head = (rx.head + 1) % rx.count;
  return true;
}

// --- Physical function ---

fake_fortygig::fake_fortygig(fake_pci_bus& pci, fake_bus& h, uint16_t device)
    : hw(h),
      fw(dma, regs, {0x80000, 0x000, 0x100, 0x200, 0x300, 0x400},
         {0x80080, 0x000, 0x100, 0x200, 0x300, 0x400}),
      rings(dma) {
  fn = &pci.add(0, 0, 10, 0, 0x8086, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = 0x200000;
  fn->set32(0x1c, static_cast<uint32_t>(MSIX_BASE));
  fn->bar_size[3] = 0x8000;
  // MSI-X: 2 vectors, table at BAR 3 + 0, pending bits at BAR 3 + 0x1000.
  fake_pci_add_capability(*fn, 0x11, {0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x10, 0x00, 0x00});
  // Ring and buffer addresses are device addresses; this offset has to be in place before the
  // first one is translated.
  dma.offset = fn->map_offset;
  hw.map_mmio(MMIO_BASE, 0x200000, this);
  hw.map_mmio(MSIX_BASE, 0x2000, &msix);
  rings.sent = &sent;
  fw.handler = [this](fake_fortygig_admin::command& c) { return firmware(c); };
  pf_reset();
  // The reset above only loads the starting register values, so it is taken off the count of
  // resets.
  resets = 0;
}

fake_fortygig::~fake_fortygig() {
  // The bus holds pointers to this object and its table, so both mappings must go before the
  // object does.
  hw.unmap(this);
  hw.unmap(&msix);
  fn->bus = 0xfe;
}

// Forgets what the driver has set up and then reloads the values a driver finds at start. Queue
// contexts and the request for link events are gone too, so they must be set again after each
// reset.
void fake_fortygig::pf_reset() {
  resets++;
  regs.clear();
  regs[PF_FUNC_RID] = 0x00a00000 | pf_number;
  regs[PORTNUM] = port;
  regs[QALLOC] = 0x80000000 | 0x7ff0000 | base_queue;
  // The first four bytes of the MAC address go in the low register, the last two in the high one
  // beside its top bit.
  regs[PERM_SAL] = load_le32(mac);
  regs[PERM_SAH] = 0x80000000 | load_le16(mac + 4);
  regs[PORT_SAH] = uint32_t{max_frame} << 16;
  regs[RXCTL0] = pxe_mode ? 1 : 0;
  fw.reset();
  rings.reset();
  tx_context.clear();
  rx_context.clear();
  link_events = false;
}

// A register that was never set reads as 0.
uint64_t fake_fortygig::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  return regs[static_cast<uint32_t>(offset)];
}

void fake_fortygig::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  uint32_t r = static_cast<uint32_t>(offset), v = static_cast<uint32_t>(value);
  // The reset is complete when the write returns. The value is not stored, so the bit already
  // reads back as 0.
  if (r == PFGEN_CTRL) {
    if (v & 1) pf_reset();
    return;
  }
  if (r == RXCTL0) return;  // read-only here: the PXE bit belongs to the firmware
  uint32_t old = regs[r];
  regs[r] = v;
  if (r >= 0x80000 && r < 0x80500) fw.on_write(r);
  if (r == CTX_CTL) context_written(v);
  if (r == vsi_reg(QTX_ENA) || r == vsi_reg(QRX_ENA)) {
    // Writing 1 normally reads back as 5 and writing 0 as 0. With enable_stuck the first stays 1,
    // and with disable_stuck a running queue given 0 reads 4.
    uint32_t stat = old & QENA_STAT;
    if ((v & QENA_REQ) && !enable_stuck) stat = QENA_STAT;
    if (!(v & QENA_REQ) && !disable_stuck) stat = 0;
    regs[r] = (v & QENA_REQ) | stat;
    // Comes after the register is updated, since it decides by the status bits.
    load_rings();
  }
  if (r == vsi_reg(QTX_HEAD)) rings.tx.head = v;
  if (r == vsi_reg(QTX_TAIL)) rings.transmit(v);
}

void fake_fortygig::context_written(uint32_t ctl) {
  // Cleared first, so an earlier success cannot be taken for this one; with context_stuck it stays
  // 0.
  regs[CTX_STAT] = 0;
  if (context_stuck) return;
  uint32_t a = ctl & 0x7ff, sub = (ctl >> 12) & 7, op = (ctl >> 17) & 3;
  bool tx = ctl & 0x8000;
  EXPECT_EQ(op, 1u) << "a queue-context write";
  bytes& ctx = tx ? tx_context[a] : rx_context[a];
  // Resizing keeps the pieces already written. Each write carries 16 bytes, so piece 1 fills bytes
  // 16 to 31; a transmit context takes eight writes and a receive context two.
  ctx.resize(tx ? 128 : 32);
  EXPECT_LT(sub * 16, ctx.size());
  if (sub * 16 >= ctx.size()) return;
  for (unsigned int n = 0; n < 4; n++) store_le32(&ctx[sub * 16 + 4 * n], regs[CTX_DATA + 0x80 * n]);
  regs[CTX_STAT] = 1;
}

void fake_fortygig::load_rings() {
  uint32_t a = base_queue + vsi_queue;
  bool tx_on = regs[vsi_reg(QTX_ENA)] & QENA_STAT, rx_on = regs[vsi_reg(QRX_ENA)] & QENA_STAT;
  // A count of 0 means the ring is not loaded yet. A context is thus read once, on enabling, and
  // later changes to it count only after the queue was off.
  if (tx_on && !rings.tx.count) {
    EXPECT_EQ(regs[vsi_reg(QTX_CTL)], pf_number << 2 | 2) << "transmit queue given to the PF";
    const bytes& c = tx_context[a];
    EXPECT_EQ(fake_context_bits(c, 30, 1), 1u) << "a new transmit context";
    EXPECT_EQ(fake_context_bits(c, 980, 10), qset) << "the VSI's queue set";
    // The context holds the base in units of 128 bytes, so a ring has to be aligned to 128.
    rings.tx.base = fake_context_bits(c, 32, 57) * 128;
    rings.tx.count = static_cast<uint32_t>(fake_context_bits(c, 161, 13));
  }
  if (rx_on && !rings.rx.count) {
    const bytes& c = rx_context[a];
    EXPECT_EQ(fake_context_bits(c, 116, 1), 1u) << "32-byte receive descriptors";
    EXPECT_EQ(fake_context_bits(c, 117, 1), 1u) << "CRC stripped";
    rings.rx.base = fake_context_bits(c, 32, 57) * 128;
    rings.rx.count = static_cast<uint32_t>(fake_context_bits(c, 89, 13));
    rings.rx.head = static_cast<uint32_t>(fake_context_bits(c, 0, 13));
    // Also in units of 128: a field of 16 means buffers of 2048 bytes.
    rings.rx_buf_len = static_cast<uint32_t>(fake_context_bits(c, 102, 7) * 128);
    EXPECT_LE(fake_context_bits(c, 174, 14), rings.rx_buf_len) << "maximum frame within the buffer";
  }
  // Dropping the ring makes the next enable read its context afresh.
  if (!tx_on) rings.tx = {};
  if (!rx_on) rings.rx = {};
  // Frames move only while both queues are on, so enabling one alone starts no traffic.
  rings.running = tx_on && rx_on;
}

bool fake_fortygig::deliver(const bytes& frame, const fake_fortygig_rings::rx_options& o) {
  return rings.deliver(frame, regs[vsi_reg(QRX_TAIL)], o);
}

void fake_fortygig::set_link(bool up) {
  link_up = up;
  // Sent only if the driver asked for link events. The event carries no link state, so the driver
  // has to query it with command 0x0607.
  if (link_events) fw.post(0x0607, 0, 0);
}

uint16_t fake_fortygig::firmware(fake_fortygig_admin::command& c) {
  uint8_t* p = c.params();
  // Stays 0 when the switch has no element of type 0x13.
  uint16_t vsi = 0;
  for (const element& e : elements)
    if (e.type == 0x13) vsi = e.id;
  switch (c.opcode) {
    case 0x0001:  // get version
      store_le16(p + 12, api_major);
      store_le16(p + 14, 7);
      return 0;
    case 0x0002:  // driver version
      EXPECT_EQ(load_le16(c.desc), 0x1400) << "a buffer for the firmware to read";
      EXPECT_EQ(c.datalen, 32u);
      if (!c.buf) return 0x0e;
      driver_name.assign(reinterpret_cast<char*>(c.buf), strnlen(reinterpret_cast<char*>(c.buf), 32));
      return 0;
    case 0x0003:  // queue shutdown
      return 0;
    case 0x0110:  // clear PXE mode
      EXPECT_EQ(p[0], 2u);
      // Changes the register directly because write() ignores the driver's own writes to it.
      regs[RXCTL0] &= ~1u;
      return 0;
    case 0x0200: {  // get switch configuration
      if (!c.buf || c.datalen < 32) return 0x0e;
      // Hands out one element per call and returns the next index, or 0 at the end: with three
      // elements, indexes 0, 1 and 2 answer 1, 2 and 0.
      size_t i = load_le16(p);
      // Here the next index is always 1, so a driver has to limit its own number of rounds.
      if (endless_switch) i = switch_round_++ % elements.size();
      if (i >= elements.size()) return 0x02;
      std::memset(c.buf, 0, 32);
      store_le16(c.buf, 1);
      store_le16(c.buf + 2, static_cast<uint16_t>(elements.size()));
      c.buf[16] = elements[i].type;
      store_le16(c.buf + 18, elements[i].id);
      store_le16(p, endless_switch ? 1 : (i + 1 < elements.size() ? static_cast<uint16_t>(i + 1) : 0));
      return 0;
    }
    case 0x0212:  // get VSI parameters
      if (!c.buf || c.datalen < 128) return 0x0e;
      if (load_le16(p) != vsi) return 0x02;
      std::memset(c.buf, 0, 128);
      store_le16(c.buf + 30, vsi_queue);
      store_le16(c.buf + 96, qset);
      return 0;
    case 0x0254:  // set VSI promiscuous modes
      if (load_le16(p + 4) != vsi) return 0x02;
      // A mode is on only if its bit is set in both words; one missing from either is turned off.
      promisc = load_le16(p) & load_le16(p + 2);
      return 0;
    case 0x0605:  // restart auto-negotiation
      return 0;
    case 0x0607:  // get link status
      // Both low bits must be set to ask for events; any other value is a plain query.
      if ((p[0] & 3) == 3) link_events = true;
      p[4] = link_up ? 1 : 0;
      return 0;
  }
  return 0x0a;  // not supported
}

// Offsets past the table read as 0, and writes there are dropped.
uint64_t fake_msix_table::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u);
  return offset < sizeof(table) ? table[offset / 4] : 0;
}

void fake_msix_table::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u);
  if (offset < sizeof(table)) table[offset / 4] = static_cast<uint32_t>(value);
}

}  // namespace zuvo_test
