/*
 * Plays a network adapter that is driven through NODNIC words instead of a command queue. The
 * words live in a sparse map reached through the gateway callbacks, while rings, doorbell records
 * and frames stay in driver memory. A send doorbell, whether a port word or a write to the
 * user-access page, leads to walk_send(), and a test feeds frames in through deliver(); both
 * report through complete(). Frames move after the driver has switched NODNIC on, given an event
 * queue address and set both enable bits. Writes to words listed as read-only fail the test.
 */
#include "tests/host/fake_connectx.h"

#include <gtest/gtest.h>

#include <cstring>


namespace zuvo_test {

namespace {

constexpr uint32_t W_INTERFACE = 0x14, W_STATUS = 0x1fc, W_DATA_OFFSET = 0x240, W_INTR_OFF = 0x100c;
// Port block words.
constexpr uint32_t P_STATE = 0x00, P_ENABLES = 0x04, P_MAC_HIGH = 0x08, P_MAC_LOW = 0x0c,
                   P_CQ_HIGH = 0x68, P_CQ_LOW = 0x6c, P_EQ_HIGH = 0x70, P_EQ_LOW = 0x74,
                   P_ARM = 0x78, P_SEND = 0x80, P_RECV = 0xc0, P_UAR = 0x108, P_CQ_DBR_HIGH = 0x110,
                   P_CQ_DBR_LOW = 0x114, P_CQN = 0x118;
// Queue block words.
constexpr uint32_t Q_HIGH = 0x00, Q_LOW = 0x04, Q_PI = 0x08, Q_QPN = 0x0c, Q_DBR_HIGH = 0x18,
                   Q_DBR_LOW = 0x1c;
constexpr uint32_t EN_NETWORK = 1u << 31, EN_DMA = 1u << 30;
constexpr uint32_t CQN = 0x4a;
constexpr size_t SEND_WQE = 64, RECV_WQE = 16, CQE = 64;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

}  // namespace

fake_connectx::fake_connectx(fake_pci_bus& pci, fake_bus& h, const options& o) : opt(o), hw(h) {
  fn = &pci.add(0, 0, 5, 0, 0x15b3, o.device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR0));
  fn->bar_size[0] = 0x2000000;
  dma.offset = fn->map_offset;
  gw = std::make_unique<fake_mlx_gateway>(*fn);
  // A wrong space number is recorded as a failure, but the access still goes through.
  gw->space_read = [this](uint16_t space, uint32_t a) {
    EXPECT_EQ(space, 4);
    return space_read(a);
  };
  gw->space_write = [this](uint16_t space, uint32_t a, uint32_t v) {
    EXPECT_EQ(space, 4);
    space_write(a, v);
  };
  // One page of the BAR is mapped; the NODNIC words are reached through the gateway, not by memory
  // access.
  hw.map_mmio(BAR0 + UAR_PAGE * 4096ull, 4096, this);
  // Tells the driver where the capability words start; the lines below fill them from the options.
  word(W_DATA_OFFSET) = DATA;
  word(DATA + 0x00) = uint32_t(o.revision) << 24 | 0x07u << 16 | (o.promisc ? 1u << 14 : 0) |
                      1u << 8 | (o.ports > 1 ? 1u : 0u);
  word(DATA + 0x04) = uint32_t(o.log_max_ring) << 24 | 0x000abc;
  word(DATA + 0x08) = LKEY;
  word(DATA + 0x10) = 0x0002c903;
  word(DATA + 0x14) = 0x005a1001;
  word(DATA + 0x1c) = (o.rx_pi_dma ? 1u << 31 : 0) | (o.uar_send_db ? 1u << 29 : 0) |
                      (o.cq_dbr ? 1u << 27 : 0);
  word(DATA + 0x20) = 12;
  // Both blocks are filled whatever o.ports says. The second port differs by one in MAC and
  // completion queue number (0x4b after 0x4a) and by two in QPN.
  for (unsigned int p = 0; p < 2; p++) {
    uint32_t b = block(p);
    word(b + P_STATE) = 1u << 31 | (o.link_type & 1) << 4;
    word(b + P_MAC_HIGH) = uint32_t(o.mac[0]) << 8 | o.mac[1];
    word(b + P_MAC_LOW) = uint32_t(o.mac[2]) << 24 | o.mac[3] << 16 | o.mac[4] << 8 | (o.mac[5] + p);
    word(b + P_CQ_LOW) = o.log_cq;
    word(b + P_UAR) = UAR_PAGE;
    word(b + P_CQN) = CQN + p;
    word(b + P_SEND + Q_QPN) = QPN + 2 * p;
    word(b + P_RECV + Q_QPN) = QPN + 2 * p;
  }
}

fake_connectx::~fake_connectx() {
  hw.unmap(this);
  fn->config_read_hook = nullptr;
  fn->config_write_hook = nullptr;
  fn->bus = 0xfe;
}

// A word that was not written reads as zero, and reading does not create it.
uint32_t fake_connectx::get(uint32_t a) const {
  auto it = words_.find(a);
  return it == words_.end() ? 0 : it->second;
}

uint32_t fake_connectx::port_word(unsigned int port, uint32_t offset) const {
  return get(block(port) + offset);
}

// Evaluated on every doorbell and delivery, so clearing one enable bit or switching NODNIC off
// stops traffic at once.
bool fake_connectx::port_running(unsigned int p) const {
  uint32_t en = get(block(p) + P_ENABLES);
  // The firmware posts port events into the event queue: none without one.
  bool eq = get(block(p) + P_EQ_HIGH) || get(block(p) + P_EQ_LOW);
  return nodnic_on && eq && (en & EN_NETWORK) && (en & EN_DMA);
}

uint64_t fake_connectx::addr64(uint32_t high, uint32_t low) const {
  return uint64_t(get(high)) << 32 | get(low);
}

uint32_t fake_connectx::space_read(uint32_t a) {
  if (a == W_STATUS) {
    uint32_t v = opt.supported ? 1u << 26 : 0;
    // Bit 31 means not ready yet. With init_reads at 2, two reads after an interface write show it
    // and the third does not; never_ready keeps it set.
    if (opt.never_ready || status_reads_left_) {
      if (status_reads_left_) status_reads_left_--;
      v |= 1u << 31;
    }
    return v;
  }
  for (unsigned int p = 0; p < 2; p++) {
    if (a == block(p) + P_STATE) {
      // The low four bits follow link_up at the time of the read, not the stored word.
      uint32_t state = link_up ? 3 : 1;
      return (get(a) & ~0xfu) | state;
    }
  }
  return get(a);
}

void fake_connectx::space_write(uint32_t a, uint32_t v) {
  if (a == W_INTERFACE) {
    interface_writes++;
    if (v == 0x200) nodnic_on = true;
    if (v == 0x100) nodnic_on = false;
    // Any write to this word restarts the not-ready countdown, whether it switches NODNIC on or
    // off.
    status_reads_left_ = opt.init_reads;
    return;
  }
  if (a == W_INTR_OFF) {
    interrupts_off = v & 1;
    return;
  }
  if (a == W_STATUS || a == W_DATA_OFFSET || (a >= DATA && a < DATA + 0x100)) {
    ADD_FAILURE() << "write to the read-only NODNIC word " << std::hex << a;
    return;
  }
  for (unsigned int p = 0; p < 2; p++) {
    uint32_t b = block(p);
    if (a < b || a >= b + 0x180) continue;
    uint32_t off = a - b;
    switch (off) {
      // Writing 0x80000100 over 0x80000011 leaves 0x00000111: the low byte stays, and bit 31 goes
      // with the first write.
      case P_STATE: word(a) = (get(a) & 0xff) | (v & 0x7fffff00); return;  // type, state read-only
      case P_MAC_HIGH: case P_MAC_LOW: case P_CQN: case P_UAR:
      case P_SEND + Q_QPN: case P_RECV + Q_QPN:
        ADD_FAILURE() << "write to the read-only port word " << std::hex << off;
        return;
      // With log 7, writing address word 0x12345000 stores 0x12345007, so complete() can take ring
      // address and size from one word.
      case P_CQ_LOW: word(a) = (v & ~0xfffu) | (get(a) & 0x3f); return;  // size read-only
      case P_ARM: word(a) = v; arms++; return;
      case P_SEND + Q_PI:
        // Stored before the walk, because send_producer() may read the new index from this word.
        word(a) = v;
        send_doorbells++;
        walk_send(p);
        return;
      case P_RECV + Q_PI: word(a) = v; return;
      default: word(a) = v; return;
    }
  }
  word(a) = v;
}

// A doorbell record, once its address is set, takes precedence over the register. The register
// keeps the index in bits 8 to 23, so 0x300 means 3.
uint32_t fake_connectx::send_producer(unsigned int p) {
  uint32_t b = block(p) + P_SEND;
  uint64_t dbr = addr64(b + Q_DBR_HIGH, b + Q_DBR_LOW);
  if (dbr) return be32(dma.at(dbr) + 4) & 0xffff;
  return (get(b + Q_PI) >> 8) & 0xffff;
}

uint32_t fake_connectx::recv_producer(unsigned int p) {
  uint32_t b = block(p) + P_RECV;
  uint64_t dbr = addr64(b + Q_DBR_HIGH, b + Q_DBR_LOW);
  // The record counts just when the adapter offers the feature; otherwise the register is used
  // even if an address was given.
  if (opt.rx_pi_dma && dbr) return be32(dma.at(dbr)) & 0xffff;
  return (get(b + Q_PI) >> 8) & 0xffff;
}

void fake_connectx::complete(unsigned int p, uint8_t opcode, uint32_t wqe_counter, uint32_t bytes) {
  uint32_t b = block(p);
  uint32_t low = get(b + P_CQ_LOW);
  uint64_t ring = uint64_t(get(b + P_CQ_HIGH)) << 32 | (low & ~0xfffu);
  uint32_t log = low & 0x3f;
  ASSERT_NE(ring, 0u) << "completion with no completion queue";
  uint32_t n = 1u << log;
  uint32_t idx = cq_prod_[p]++;
  uint8_t* e = dma.at(ring) + (idx & (n - 1)) * CQE;
  std::memset(e, 0, CQE);
  // The send queue's number serves receive completions as well, since the constructor gives both
  // queues of a port the same one.
  uint32_t qpn = get(b + P_SEND + Q_QPN) & 0xffffff;
  put_be32(e + 0x20, qpn);
  put_be32(e + 0x2c, bytes);
  put_be32(e + 0x38, qpn);
  e[0x3c] = uint8_t(wqe_counter >> 8);
  e[0x3d] = uint8_t(wqe_counter);
  // The owner bit is the lap's parity: with log 7, completions 0 to 127 carry 0 and the next 128
  // carry 1.
  e[0x3f] = uint8_t(opcode << 4 | ((idx >> log) & 1));
}

void fake_connectx::walk_send(unsigned int p) {
  // Leaves the consumer index alone, so entries posted while stalled are taken at the next
  // doorbell after the stall ends.
  if (!port_running(p) || tx_stalled) return;
  uint32_t b = block(p) + P_SEND;
  uint32_t low = get(b + Q_LOW);
  uint64_t ring = uint64_t(get(b + Q_HIGH)) << 32 | (low & ~0xfffu);
  // The low five bits are the log of the ring's size in bytes: 12 gives 4096 bytes, 64 entries.
  uint32_t count = (1u << (low & 0x1f)) / SEND_WQE;
  ASSERT_NE(ring, 0u);
  uint32_t prod = send_producer(p);
  // The index runs on in 32 bits, but the producer has 16, so they are compared modulo 65536.
  while ((send_[p].consumer & 0xffff) != prod) {
    uint32_t index = send_[p].consumer++;
    const uint8_t* e = dma.at(ring) + (index & (count - 1)) * SEND_WQE;
    uint32_t w0 = be32(e), w1 = be32(e + 4);
    EXPECT_EQ(w0 & 0xff, 0x0au) << "send opcode";
    EXPECT_EQ((w0 >> 8) & 0xffff, index & 0xffff) << "entry index";
    EXPECT_EQ(w1 >> 8, get(b + Q_QPN) & 0xffffff) << "QPN";
    uint32_t segments = w1 & 0x3f;
    EXPECT_EQ(segments, 4u);
    uint32_t inline_len = uint32_t(e[0x1c]) << 8 | e[0x1d];
    std::vector<uint8_t> frame;
    // The inline bytes start at 0x1e and the data segment at 0x30, so no more than 18 fit.
    if (inline_len > 18) {
      ADD_FAILURE() << "inline header of " << inline_len << " bytes";
      inline_len = 18;
    }
    frame.insert(frame.end(), e + 0x1e, e + 0x1e + inline_len);
    uint32_t len = be32(e + 0x30), key = be32(e + 0x34);
    uint64_t addr = uint64_t(be32(e + 0x38)) << 32 | be32(e + 0x3c);
    uint8_t opcode = tx_opcode;
    // A wrong key overrides the opcode the test chose, and the data is not fetched.
    if (key != LKEY) opcode = 0xd;
    else if (len) frame.insert(frame.end(), dma.at(addr), dma.at(addr) + len);
    if (opcode == 0) {
      // Short frames are padded to 60 bytes, the Ethernet minimum without its checksum, so tests
      // must expect the padding in sent.
      if (frame.size() < 60) frame.resize(60, 0);
      sent.push_back(frame);
    }
    // Completions are written on request, for failed entries too.
    if (e[0x0b] & 0x08) complete(p, opcode, index & 0xffff, 0);
  }
}

// Delivers to the first port. False means the frame was dropped without using a receive entry;
// true means a completion was written, possibly an error.
bool fake_connectx::deliver(const std::vector<uint8_t>& frame) {
  unsigned int p = 0;
  if (!link_up || !port_running(p)) return false;
  uint32_t b = block(p) + P_RECV;
  uint32_t low = get(b + Q_LOW);
  uint64_t ring = uint64_t(get(b + Q_HIGH)) << 32 | (low & ~0xfffu);
  uint32_t count = (1u << (low & 0x1f)) / RECV_WQE;
  if (!ring) return false;
  uint32_t prod = recv_producer(p);
  if ((recv_[p].consumer & 0xffff) == prod) return false;
  uint32_t index = recv_[p].consumer++;
  const uint8_t* e = dma.at(ring) + (index & (count - 1)) * RECV_WQE;
  uint32_t room = be32(e), key = be32(e + 4);
  uint64_t addr = uint64_t(be32(e + 8)) << 32 | be32(e + 12);
  uint8_t opcode = rx.opcode;
  // A wrong key or too small a buffer uses up the entry and reports 0xe without touching the
  // buffer.
  if (key != LKEY || frame.size() > room) opcode = 0xe;
  else std::memcpy(dma.at(addr), frame.data(), frame.size());
  // Zero or more in these two knobs replaces the true value, so a test can report a false length
  // or entry number.
  uint32_t bytes = rx.byte_count >= 0 ? uint32_t(rx.byte_count) : uint32_t(frame.size());
  uint32_t counter = rx.wqe_counter >= 0 ? uint32_t(rx.wqe_counter) : index & 0xffff;
  complete(p, opcode, counter, bytes);
  return true;
}

uint64_t fake_connectx::read(uint64_t offset, unsigned int size) {
  ADD_FAILURE() << "read of the user-access page at " << std::hex << offset;
  return ~0ull;
}

void fake_connectx::write(uint64_t offset, unsigned int size, uint64_t value) {
  if ((offset == 0x800 || offset == 0x900) && size == 8) {
    uar_send_doorbells++;
    uint8_t b[8];
    std::memcpy(b, &value, 8);
    // The index serves the parity check, entry 3 belonging at 0x900. How far to walk comes from
    // send_producer(), so the driver must update that before ringing.
    uint32_t index = (be32(b) >> 8) & 0xffff;
    EXPECT_EQ(offset, (index & 1) ? 0x900u : 0x800u) << "doorbell register by entry parity";
    walk_send(0);
    return;
  }
  // Arming through the page needs the feature and a record address, and counts in arms just like a
  // write to the port's arm word.
  if (offset == 0x20 && size == 8) {
    EXPECT_TRUE(opt.cq_dbr) << "arming through the page without the doorbell-record feature";
    EXPECT_NE(addr64(block(0) + P_CQ_DBR_HIGH, block(0) + P_CQ_DBR_LOW), 0u)
        << "armed without a completion-queue doorbell record";
    uint8_t b[8];
    std::memcpy(b, &value, 8);
    EXPECT_EQ(be32(b + 4), get(block(0) + P_CQN)) << "completion queue number";
    arms++;
    return;
  }
  ADD_FAILURE() << "write of the user-access page at " << std::hex << offset << " size " << size;
}

}  // namespace zuvo_test
