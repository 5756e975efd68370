// An elastic network adapter.
#include "tests/host/fake_ena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Plays the device side of the adapter: a reset handshake seen through status reads, an admin
// queue that creates and destroys queues, and the transmit and receive rings these describe.
// Doorbell writes drive it: admin_doorbell() answers requests through execute(), and a queue's
// doorbell moves its tail and, for transmit, sends at once. deliver() spends a posted receive
// buffer, and both directions report through complete(). Ring positions are free-running counts;
// the remainder by the ring size picks the slot, and the lap number gives the phase bit that marks
// an entry as new.
constexpr uint32_t AQ_LO = 0x10, AQ_HI = 0x14, AQ_CAPS = 0x18, ACQ_LO = 0x20, ACQ_HI = 0x24,
                   ACQ_CAPS = 0x28, AQ_DB = 0x2c, CTRL = 0x54, STAT = 0x58;
constexpr uint32_t STAT_RESET = 0x08;
// A control write shows its effect on the second status read after it, so the driver has to poll.
constexpr int BUSY_READS = 2;
constexpr uint8_t SQ_TX = 0x20, SQ_RX = 0x40;
constexpr size_t ADMIN_RSP_LEN = 64;  // the completion entry size the device writes

// The phase of a free-running count's lap: 1 on the first.
uint8_t lap_phase(uint32_t counter, uint32_t count) { return (counter / count) % 2 == 0; }
// A power of two divides 2^32, so a ring position carries on unbroken when its 32-bit count wraps.
// 12 is refused because 12 & 11 is 8, and zero by the first test.
bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }
}  // namespace

fake_ena::fake_ena(fake_pci_bus& pci, fake_bus& h, uint16_t device) : hw(h) {
  fn = &pci.add(0, 0, 5, 0, 0x1d0f, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = BAR_LEN;
  dma.offset = fn->map_offset;
  hw.map_mmio(MMIO_BASE, BAR_LEN, this);
  device_reset();
  // Setting up used device_reset() too; from here the count covers only resets the driver causes.
  resets = 0;
}

fake_ena::~fake_ena() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

// Forgets the admin rings and the queues, so the driver must set them up again. The control
// register is kept, as read() looks at its reset bit. The stale entry is dropped because the
// driver may reuse that ring's memory.
void fake_ena::device_reset() {
  resets++;
  for (uint32_t r : {AQ_LO, AQ_HI, AQ_CAPS, ACQ_LO, ACQ_HI, ACQ_CAPS, AQ_DB}) regs_[r / 4] = 0;
  aq_head_ = acq_tail_ = 0;
  cqs.clear();
  sqs.clear();
  next_id_ = 1;
  stale_ = nullptr;
}

// A direction has at most one queue, since execute() refuses a second, so the first match is the
// one.
fake_ena::sq* fake_ena::queue(uint8_t direction) {
  for (auto& [id, q] : sqs)
    if (q.direction == direction) return &q;
  return nullptr;
}

unsigned int fake_ena::rx_posted() {
  sq* q = queue(SQ_RX);
  // Unsigned subtraction stays right when the tail has wrapped and the head hasn't.
  return q ? q->tail - q->head : 0;
}

uint64_t fake_ena::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  if (offset >= BAR_LEN || (offset & 3)) return ~0ull;
  // After a control write the first status read still shows the old state and the second acts on
  // the reset bit: set enters reset, clear leaves it. The countdown then rests at zero until the
  // next control write, so a knob that blocks the change blocks it for good.
  if (offset == STAT && reset_reads_ > 0 && --reset_reads_ == 0) {
    if (regs_[CTRL / 4] & 1) {
      if (!reset_never_starts) {
        in_reset_ = true;
        device_reset();
      }
    } else if (!reset_never_ends) {
      in_reset_ = false;
    }
  }
  if (offset == STAT) return in_reset_ ? STAT_RESET : 0;
  return regs_[offset / 4];
}

void fake_ena::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  if (offset >= BAR_LEN || (offset & 3)) return;
  uint32_t v = static_cast<uint32_t>(value);
  regs_[offset / 4] = v;
  if (offset == CTRL) {
    reset_reads_ = BUSY_READS;
    return;
  }
  if (offset == AQ_DB) {
    admin_doorbell(v);
    return;
  }
  for (auto& [id, q] : sqs) {
    if (q.doorbell != offset) continue;
    q.tail = v;
    // A larger difference would mean the driver overwrote descriptors the device hasn't taken yet.
    EXPECT_LE(q.tail - q.head, q.count) << "producer beyond the ring";
    if (q.direction == SQ_TX) transmit(q);
    return;
  }
}

void fake_ena::admin_doorbell(uint32_t producer) {
  uint32_t aq_caps = regs_[AQ_CAPS / 4], acq_caps = regs_[ACQ_CAPS / 4];
  // A doorbell during reset, or before both rings have been described, is ignored.
  if (in_reset_ || !aq_caps || !acq_caps) return;
  // The low half is the number of entries, the high half their size: 0x00400020 is 32 entries of
  // 64 bytes.
  uint32_t depth = aq_caps & 0xffff, entry = aq_caps >> 16;
  uint32_t cdepth = acq_caps & 0xffff, centry = acq_caps >> 16;
  EXPECT_GE(entry, 64u);
  EXPECT_GE(centry, ADMIN_RSP_LEN);
  if (!depth || !cdepth || entry < 64 || centry < ADMIN_RSP_LEN) return;
  uint64_t aq = regs_[AQ_LO / 4] | uint64_t(regs_[AQ_HI / 4]) << 32;
  uint64_t acq = regs_[ACQ_LO / 4] | uint64_t(regs_[ACQ_HI / 4]) << 32;
  while (aq_head_ != producer) {
    const uint8_t* req = at(aq + (aq_head_ % depth) * entry);
    if ((req[3] & 1) != lap_phase(aq_head_, depth)) {
      phase_errors++;
      return;  // not a new request: the device waits
    }
    admin_log.push_back({req[2], static_cast<uint8_t>(req[3] & 1)});
    aq_head_++;
    // The request is used up and logged, but acq_tail_ stays, so later answers still land in the
    // slot and phase the driver expects.
    if (admin_silent) continue;
    uint8_t rsp[ADMIN_RSP_LEN] = {};
    execute(req, rsp);
    rsp[0] = static_cast<uint8_t>(req[0] + (admin_wrong_id ? 1 : 0));
    rsp[3] = lap_phase(acq_tail_, cdepth);
    uint8_t* cqe = at(acq + (acq_tail_ % cdepth) * centry);
    // The driver takes the phase bit as the sign of a whole entry, so the rest must be in place
    // before it.
    std::memcpy(cqe + 4, rsp + 4, ADMIN_RSP_LEN - 4);
    std::memcpy(cqe, rsp, 3);
    cqe[3] = rsp[3];  // the phase last
    acq_tail_++;
  }
}

void fake_ena::execute(const uint8_t* req, uint8_t* rsp) {
  uint8_t opcode = req[2];
  uint8_t status = 0;
  // Fails ahead of the switch, so the request has no effect beyond its status.
  if (opcode == fail_opcode) {
    rsp[2] = fail_status;
    return;
  }
  switch (opcode) {
    case 1: {  // create submission queue
      uint8_t dir = req[4];
      uint16_t cq_id = zuvo::load_le16(req + 8), count = zuvo::load_le16(req + 0xa);
      // The completion queue must exist already, so the driver has to create it before the
      // submission queue that names it.
      if ((dir != SQ_TX && dir != SQ_RX) || zuvo::load_le16(req + 6) != 0x101 ||
          !cqs.count(cq_id) || !power_of_two(count) || queue(dir)) {
        status = 2;
        break;
      }
      uint16_t id = next_id_++;
      // Both kinds of queue draw ids from one counter. After a reset the first completion queue is
      // 1 and a submission queue made next is 2, with its doorbell 16 bytes past the base.
      sqs[id] = sq{zuvo::load_le64(req + 0xc), count, dir, cq_id, doorbell_base + 8u * id};
      zuvo::store_le16(rsp + 8, id);
      zuvo::store_le32(rsp + 0xc, sqs[id].doorbell);
      break;
    }
    case 2: {  // destroy submission queue
      uint16_t id = zuvo::load_le16(req + 4);
      if (!sqs.count(id) || sqs[id].direction != req[6]) {
        status = 2;
        break;
      }
      sqs.erase(id);
      break;
    }
    case 3: {  // create completion queue
      uint8_t words = req[5];
      uint16_t count = zuvo::load_le16(req + 6);
      if ((words != 2 && words != 4) || !power_of_two(count)) {
        status = 2;
        break;
      }
      uint16_t id = next_id_++;
      // The device may grant another depth than asked for. Slots and phases follow the granted
      // one, so the driver must read it from the answer.
      uint16_t granted = grant ? grant : count;
      cqs[id] = cq{zuvo::load_le64(req + 0xc), granted, words};
      zuvo::store_le16(rsp + 8, id);
      zuvo::store_le16(rsp + 0xa, granted);
      zuvo::store_le32(rsp + 0x10, 0x1000 + id);
      break;
    }
    case 4: {  // destroy completion queue
      uint16_t id = zuvo::load_le16(req + 4);
      // A completion queue still named by a submission queue can't go, which forces the driver to
      // destroy the submission queue first.
      bool used = std::any_of(sqs.begin(), sqs.end(), [&](auto& s) { return s.second.cq_id == id; });
      if (!cqs.count(id) || used) {
        status = 2;
        break;
      }
      cqs.erase(id);
      break;
    }
    case 8:  // get feature
      if (req[0x11] != 1) {
        status = 3;
        break;
      }
      std::memcpy(rsp + 0x20, mac, 6);
      zuvo::store_le32(rsp + 0x28, max_frame);
      break;
    default: status = 4;
  }
  rsp[2] = status;
}

void fake_ena::complete(cq& c, const uint8_t* entry) {
  size_t len = c.words * 4u;
  uint8_t* cqe = at(c.address + (c.tail % c.count) * len);
  std::memcpy(cqe, entry, len);
  // The phase bit is set here whatever the caller's entry holds. With 8 entries, tail 9 goes to
  // slot 1 with phase 0.
  cqe[3] = static_cast<uint8_t>((entry[3] & ~1) | lap_phase(c.tail, c.count));
  c.tail++;
}

void fake_ena::transmit(sq& q) {
  // While held, the doorbell has still moved the tail, so the frames wait in the ring for
  // send_held().
  if (tx_hold) return;
  while (q.head != q.tail) {
    uint8_t* d = at(q.address + (q.head % q.count) * 16);
    if ((d[3] & 1) != lap_phase(q.head, q.count)) {
      phase_errors++;
      return;
    }
    EXPECT_EQ(d[3] & 0x1c, 0x1c) << "first, last and completion requested";
    size_t len = zuvo::load_le16(d);
    uint8_t* p = at(zuvo::load_le64(d + 8));
    // The frame is copied before the completion, after which the driver may reuse its buffer.
    sent.emplace_back(p, p + len);
    q.head++;
    uint8_t cqe[8] = {};
    complete(cqs.at(q.cq_id), cqe);
  }
}

void fake_ena::send_held() {
  tx_hold = false;
  if (sq* q = queue(SQ_TX)) transmit(*q);
}

// Takes a frame from the wire into the next posted buffer; false when there is none. A length of
// zero or more replaces the reported one, and stale holds the completion back until
// complete_stale().
bool fake_ena::deliver(const bytes& frame, int length, bool stale) {
  sq* q = queue(SQ_RX);
  if (!q || q->head == q->tail) return false;
  uint8_t* d = at(q->address + (q->head % q->count) * 16);
  if ((d[3] & 1) != lap_phase(q->head, q->count)) {
    phase_errors++;
    return false;
  }
  EXPECT_EQ(d[3] & 0x1c, 0x1c);
  // The id is the low 16 bits of the free-running position, so position 0x10003 expects 3.
  EXPECT_EQ(zuvo::load_le16(d + 4), static_cast<uint16_t>(q->head)) << "descriptor id";
  size_t room = zuvo::load_le16(d);
  EXPECT_LE(frame.size(), room) << "a frame longer than the buffer";
  std::memcpy(at(zuvo::load_le64(d + 8)), frame.data(), std::min(room, frame.size()));
  q->head++;
  cq& c = cqs.at(q->cq_id);
  uint8_t cqe[16] = {};
  zuvo::store_le16(cqe + 4, static_cast<uint16_t>(length >= 0 ? length : frame.size()));
  // Worked out before complete() moves the tail on.
  uint8_t* slot = at(c.address + (c.tail % c.count) * 16);
  complete(c, cqe);
  if (stale) {
    // With the phase flipped, the entry looks left over from the lap before, though its other
    // fields are written.
    slot[3] ^= 1;
    stale_ = slot;
  }
  return true;
}

void fake_ena::complete_stale() {
  // The second flip restores the right phase, and the driver now sees the entry as new. Without a
  // held entry nothing happens.
  if (stale_) stale_[3] ^= 1;
  stale_ = nullptr;
}

}  // namespace zuvo_test
