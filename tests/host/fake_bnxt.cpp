// A Broadcom bnxt controller and its firmware.
#include "tests/host/fake_bnxt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

using zuvo::load_be16;
using zuvo::load_le16;
using zuvo::load_le32;
using zuvo::load_le64;
using zuvo::store_le16;
using zuvo::store_le32;
using zuvo::store_le64;

namespace {
// The request length of every command the firmware knows.
const std::map<uint16_t, size_t> REQUEST_LEN = {
    {0x0000, 0x18}, {0x000f, 0x38},  {0x0011, 0x18}, {0x0015, 0x18}, {0x0016, 0x18}, {0x0017, 0x58},
    {0x001a, 0x18}, {0x001d, 0x70},  {0x0020, 0x38}, {0x0021, 0x28}, {0x0027, 0x18}, {0x0030, 0x18},
    {0x0040, 0x18}, {0x0041, 0x18},  {0x0042, 0x28}, {0x0050, 0x58}, {0x0051, 0x18}, {0x0060, 0x18},
    {0x0061, 0x18}, {0x0090, 0x60},  {0x0091, 0x18}, {0x0093, 0x38}, {0x00b0, 0x20}, {0x00b1, 0x18},
    {0x0190, 0x18}, {0x0193, 0x100}, {0x0194, 0x10}, {0xfff1, 0x28}};
constexpr uint16_t BAD_PARAM = 2;
constexpr unsigned int CQ_SIZE = 64, RING_SIZE = 16;
// Addresses in requests, rings and descriptors are used directly as pointers in the test process,
// so the driver must hand over addresses that can be dereferenced here.
uint8_t* host(uint64_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}
}  // namespace

fake_bnxt::fake_bnxt(fake_pci_bus& pci, fake_bus& h, uint16_t device, bool p5_chip)
    : hw(h), p5(p5_chip) {
  static const std::set<uint16_t> vf_ids = {0x16c1, 0x16dc, 0x1806, 0x1807, 0x1808, 0x1809};
  vf = vf_ids.count(device) != 0;
  fn = &pci.add(0, 0, 12, 0, 0x14e4, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR0));
  fn->set32(0x18, static_cast<uint32_t>(BAR2));
  fn->set32(0x20, static_cast<uint32_t>(BAR4));
  fn->bar_size[0] = 0x10000;
  fn->bar_size[2] = 0x20000;
  fn->bar_size[4] = 0x1000;
  // Set before the doorbell window is mapped, because each doorbell write goes through this
  // pointer.
  db_.dev = this;
  hw.map_mmio(BAR0, 0x10000, this);
  hw.map_mmio(BAR2, 0x20000, &db_);
  hw.map_mmio(BAR4, 0x1000, &bar4_);
}

// The three handlers are this object and two of its members, so they leave the bus before their
// storage goes away.
fake_bnxt::~fake_bnxt() {
  hw.unmap(this);
  hw.unmap(&db_);
  hw.unmap(&bar4_);
  fn->bus = 0xfe;
}

uint64_t fake_bnxt::read(uint64_t offset, unsigned int) {
  // Responses go to the host address named in the request, so a driver has no reason to read this
  // window.
  ADD_FAILURE() << "read of the command window at 0x" << std::hex << offset;
  return ~0ull;
}

// Collects a request as 32-bit writes. The write to 0x100 runs it before returning, so an answered
// command has its response in host memory by then.
void fake_bnxt::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u);
  if (offset == 0x100) {
    EXPECT_EQ(value, 1u);
    command();
    written_ = 0;
    return;
  }
  if (offset + 4 > sizeof(window_)) {
    ADD_FAILURE() << "write past the command window at 0x" << std::hex << offset;
    return;
  }
  store_le32(window_ + offset, static_cast<uint32_t>(value));
  // The request length is the highest end offset written, whatever the order of the writes. The
  // window is not cleared between requests, so a skipped word keeps its older contents.
  written_ = std::max<size_t>(written_, offset + 4);
}

uint64_t fake_bnxt::unused_bar::read(uint64_t offset, unsigned int) {
  ADD_FAILURE() << "BAR 4 is not used";
  return ~0ull;
}
void fake_bnxt::unused_bar::write(uint64_t, unsigned int, uint64_t) {
  ADD_FAILURE() << "BAR 4 is not used";
}

// Finds the request, checks its header and length, and records it before answer() acts on it. An
// unknown command is dropped before the sequence number is looked at, and gets no response.
void fake_bnxt::command() {
  const uint8_t* req = window_;
  size_t len = written_;
  // A short request has 0x4321 where a full one has 0xffff. The window then holds just the real
  // request's type, its length at byte 6 and its host address at byte 8.
  if (len >= 16 && load_le16(window_ + 2) == 0x4321) {  // a short request
    EXPECT_EQ(len, 16u);
    len = load_le16(window_ + 6);
    req = host(load_le64(window_ + 8));
    EXPECT_EQ(load_le16(req), load_le16(window_)) << "short request of another type";
    short_requests++;
  } else {
    EXPECT_LE(len, max_req) << "a request longer than the window takes";
  }
  uint16_t type = load_le16(req);
  auto known = REQUEST_LEN.find(type);
  if (known == REQUEST_LEN.end()) {
    ADD_FAILURE() << "unknown command 0x" << std::hex << type;
    return;
  }
  EXPECT_EQ(len, known->second) << "length of command 0x" << std::hex << type;
  EXPECT_EQ(load_le16(req + 2), 0xffff);
  EXPECT_EQ(load_le16(req + 6), 0xffff);
  uint16_t seq = load_le16(req + 4);
  // The first request may start at any number. After a mismatch the count follows the number
  // received, so one gap gives one failure; 0xffff is followed by 0.
  if (seq_known_) EXPECT_EQ(seq, next_seq_) << "sequence numbers go up by one";
  seq_known_ = true;
  next_seq_ = static_cast<uint16_t>(seq + 1);
  commands.push_back(type);
  last_req[type] = bytes(req, req + len);
  // A silent command is still recorded and uses up its sequence number, but changes no resources
  // and leaves the response buffer as it was.
  if (silent.count(type)) return;
  answer(req, len);
}

// Carries out a recorded request and writes its response. Clearing the buffer first also clears
// the valid byte, which is set again at the very end.
void fake_bnxt::answer(const uint8_t* req, size_t) {
  uint16_t type = load_le16(req);
  uint8_t* resp = host(load_le64(req + 8));
  size_t rlen = type == 0x0000 ? 0x80 : 0x30;
  std::memset(resp, 0, rlen);
  // A forced error skips the whole switch, so nothing is allocated, freed or configured, yet the
  // driver still gets a complete response.
  uint16_t status = fail.count(type) ? fail[type] : 0;
  auto id16 = [&](uint16_t id) { store_le16(resp + 8, id); };
  auto ring_exists = [&](uint16_t id, uint8_t t) {
    // The count test comes first because indexing the map with an unknown id would insert an
    // entry.
    return rings.count(id) && rings[id].first == t;
  };
  if (!status) switch (type) {
      case 0x0000:
        EXPECT_EQ(req[16], 1);
        EXPECT_EQ(req[17], 10);
        resp[8] = 1;
        store_le16(resp + 0x70, p5 ? 0x1750 : 0x16d7);
        store_le16(resp + 0x76, max_req);
        store_le16(resp + 0x7a, fw_timeout);
        break;
      // Drops every resource at once; the registration, receive mask and VLAN setting keep their
      // values.
      case 0x0011:
        rings.clear();
        stat_ctxs.clear();
        ring_grps.clear();
        vnics.clear();
        filters.clear();
        break;
      case 0x001d: registered = true; break;
      case 0x001a:
        if (!registered) status = BAD_PARAM;
        registered = false;
        break;
      case 0x0015:
        EXPECT_FALSE(vf);
        store_le16(resp + 8, 0x11);
        resp[10] = port_id;
        std::memcpy(resp + 16, mac, 6);
        break;
      case 0x0016:
        resp[14] = shared_port ? 0x20 : 0;
        resp[22] = func_index;
        if (vf) {
          store_le16(resp + 8, 0x81);
          resp[10] = port_id;
          store_le16(resp + 12, vf_boot_vlan);
          std::memcpy(resp + 16, mac, 6);
        }
        break;
      case 0x0190:
        for (int at : {18, 22, 26, 38, 42}) store_le16(resp + at, resource_min);
        break;
      case 0x0017:
        // With this bit set the request names a ring that must already exist: the notification
        // ring (type 5) on the newer generation, the completion ring (type 0) otherwise.
        if (load_le32(req + 24) & 0x4000) {
          uint16_t ring = load_le16(req + 80);
          if (!ring_exists(ring, p5 ? 5 : 0)) status = BAD_PARAM;
        }
        break;
      case 0x0027:
        resp[8] = link_up ? 2 : 0;
        store_le16(resp + 14, speeds);
        break;
      case 0x0030: resp[15] = 3; break;
      case 0x0040:
        // One counter, starting at 0x10, numbers rings, contexts, groups, VNICs and filters alike.
        // If a ring gets 0x10, the next group gets 0x11, so an id passed as the wrong kind is
        // refused.
        vnics.insert(next_id_);
        id16(next_id_++);
        break;
      case 0x0041:
        if (!vnics.erase(static_cast<uint16_t>(load_le32(req + 16)))) status = BAD_PARAM;
        break;
      case 0x0042: {
        bool ok = vnics.count(load_le16(req + 24)) && load_le16(req + 34) == 1536;
        // The newer generation names its receive and completion rings directly; the older one
        // names a ring group that ties them together.
        if (p5)
          ok = ok && ring_exists(load_le16(req + 36), 2) && ring_exists(load_le16(req + 38), 0);
        else
          ok = ok && ring_grps.count(load_le16(req + 26));
        if (!ok)
          status = BAD_PARAM;
        else
          strip_vlan = load_le32(req + 16) & 2;
        break;
      }
      // Types are 0 completion, 1 transmit, 2 receive and 5 notification. They must be allocated
      // in dependency order: the notification ring before the completion ring on the newer
      // generation, and the completion ring before the transmit and receive rings.
      case 0x0050: {
        uint8_t t = req[20];
        uint32_t entries = load_le32(req + 40);
        uint64_t address = load_le64(req + 24);
        EXPECT_EQ(entries, t == 0 || t == 5 ? CQ_SIZE : RING_SIZE) << "ring type " << int(t);
        EXPECT_EQ(address % (t == 1 || t == 2 ? 4096 : 256), 0u);
        if ((t == 1 || t == 2) && !ring_exists(load_le16(req + 46), 0)) {
          status = BAD_PARAM;
          break;
        }
        if (t == 0 && p5 && !ring_exists(load_le16(req + 54), 5)) {
          status = BAD_PARAM;
          break;
        }
        rings[next_id_] = {t, address};
        // A new ring starts at slot 0 with phase 1, so counts left from an earlier ring of this
        // type must not carry over.
        if (t == 0) cq_written_ = cq_acked_ = 0;
        if (t == 5) nq_written_ = nq_acked_ = 0;
        if (t == 1) tx_cons_ = tx_prod_ = 0;
        if (t == 2) rx_cons_ = rx_prod_ = 0;
        id16(next_id_++);
        break;
      }
      case 0x0051: {
        uint16_t id = load_le16(req + 18);
        // The type in the request must match the one the ring was allocated with.
        if (!ring_exists(id, req[16]))
          status = BAD_PARAM;
        else
          rings.erase(id);
        break;
      }
      case 0x0060:
        if (!ring_exists(load_le16(req + 16), 0) || !ring_exists(load_le16(req + 18), 2)) {
          status = BAD_PARAM;
          break;
        }
        ring_grps.insert(next_id_);
        id16(next_id_++);
        break;
      case 0x0061:
        if (!ring_grps.erase(static_cast<uint16_t>(load_le32(req + 16)))) status = BAD_PARAM;
        break;
      case 0x0090:
        if (!vnics.count(load_le16(req + 78))) {
          status = BAD_PARAM;
          break;
        }
        // A single address is kept, so a later filter replaces the one deliver() compares with.
        std::memcpy(filter_mac_, req + 24, 6);
        // Filter ids do not fit in 32 bits: counter value 0x10 gives 0x1000000010. A driver that
        // keeps just the low half fails when it frees the filter.
        filters.insert(0x1000000000ull + next_id_);
        store_le64(resp + 8, 0x1000000000ull + next_id_++);
        break;
      case 0x0091:
        if (!filters.erase(load_le64(req + 16))) status = BAD_PARAM;
        break;
      case 0x0093:
        if (!vnics.count(static_cast<uint16_t>(load_le32(req + 16))))
          status = BAD_PARAM;
        else
          rx_mask = load_le32(req + 20);
        break;
      case 0x00b0:
        stat_ctxs.insert(next_id_);
        id16(next_id_++);
        break;
      case 0x00b1:
        if (!stat_ctxs.erase(static_cast<uint16_t>(load_le32(req + 16)))) status = BAD_PARAM;
        break;
      case 0xfff1: {
        uint16_t option = load_le16(req + 26), bits = load_le16(req + 24);
        uint32_t v = nvm.count(option) ? nvm[option] : 0;
        EXPECT_EQ(load_le16(req + 28), 1);
        // The value is cut to the requested width: 0x1234 read as 8 bits gives 0x34. Widths of 32
        // and up skip the mask, since shifting a 32-bit value that far is undefined. Four bytes
        // are written whatever the width.
        store_le32(host(load_le64(req + 16)), bits >= 32 ? v : v & ((1u << bits) - 1));
        break;
      }
      // The remaining known commands succeed with an otherwise empty response.
      default: break;
    }
  store_le16(resp + 0, status);
  store_le16(resp + 2, type);
  store_le16(resp + 4, load_le16(req + 4));
  store_le16(resp + 6, static_cast<uint16_t>(resp_len >= 0 ? resp_len : static_cast<int>(rlen)));
  // Written last, after the rest of the response. It stays at the true end, byte 0x2f of a
  // 0x30-byte response, even when resp_len reports another length.
  resp[rlen - 1] = never_valid ? 0 : 1;
}

// --- Doorbells and rings ---

uint64_t fake_bnxt::doorbells::read(uint64_t offset, unsigned int) {
  ADD_FAILURE() << "read of a doorbell at 0x" << std::hex << offset;
  return ~0ull;
}

// Decodes both doorbell formats into a ring type, ring id and 24-bit index for doorbell().
void fake_bnxt::doorbells::write(uint64_t offset, unsigned int size, uint64_t v) {
  fake_bnxt& d = *dev;
  // The older format is one 32-bit word with the type in its top bits and no ring id, so the ring
  // is looked up by type: 0x10000003 sets the receive producer to 3.
  if (!d.p5) {
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 4u);
    uint32_t w = static_cast<uint32_t>(v);
    if ((w >> 28) == 0)
      d.doorbell(1, d.ring_of(1), w & 0xffffff);
    else if ((w >> 28) == 1)
      d.doorbell(2, d.ring_of(2), w & 0xffffff);
    else if ((w >> 24) == 0x24)
      d.doorbell(0, d.ring_of(0), w & 0xffffff);
    else
      ADD_FAILURE() << "doorbell 0x" << std::hex << w;
    return;
  }
  EXPECT_EQ(offset, d.vf ? 0x4000u : 0x10000u);
  EXPECT_EQ(size, 8u);
  // The newer format has type, valid bit and ring id in the upper half and the index in the lower.
  // 0x2100001200000005 is a receive doorbell for ring 0x12 with index 5.
  uint32_t upper = static_cast<uint32_t>(v >> 32);
  EXPECT_TRUE(upper & 0x01000000) << "doorbell without its valid bit";
  uint16_t id = static_cast<uint16_t>(upper & 0xffffff);
  uint8_t kind;
  switch (upper & 0xf0000000) {
    case 0x00000000: kind = 1; break;
    case 0x20000000: kind = 2; break;
    case 0x60000000: kind = 0; break;
    case 0xb0000000: kind = 5; break;
    default: ADD_FAILURE() << "doorbell type 0x" << std::hex << upper; return;
  }
  if (!d.rings.count(id) || d.rings[id].first != kind) {
    ADD_FAILURE() << "doorbell for ring " << id << " of another type";
    return;
  }
  d.doorbell(kind, id, static_cast<uint32_t>(v) & 0xffffff);
}

// Gives the lowest id of that type, or 0xffff when there is none, so the model works with one ring
// of each type.
uint16_t fake_bnxt::ring_of(uint8_t type) const {
  for (auto& [id, r] : rings)
    if (r.first == type) return id;
  return 0xffff;
}

void fake_bnxt::doorbell(uint8_t kind, uint16_t id, uint32_t index) {
  if (id == 0xffff) {
    ADD_FAILURE() << "doorbell for a ring not allocated";
    return;
  }
  // Turns a slot index back into a running count by stepping back from the written count. With 70
  // written (slot 6) and index 3, back is 3 and the result is 67. An index equal to the write slot
  // means everything was consumed.
  auto ack = [](uint32_t written, uint32_t acked, uint32_t idx) {
    uint32_t back = (written % CQ_SIZE + CQ_SIZE - idx % CQ_SIZE) % CQ_SIZE;
    EXPECT_LT(idx, CQ_SIZE);
    EXPECT_GE(written - back, acked) << "consumer index moved back";
    return written - back;
  };
  switch (kind) {
    case 1:
      EXPECT_LT(index, RING_SIZE);
      tx_prod_ = index % RING_SIZE;
      // The engine runs inside the doorbell write, so frames are sent and completed before the
      // driver's write returns, unless tx_hold is set or the completion ring is full.
      transmit();
      break;
    case 2:
      EXPECT_LT(index, RING_SIZE);
      // Posting buffers only moves the producer; deliver() uses them later.
      rx_prod_ = index % RING_SIZE;
      break;
    case 0: cq_acked_ = ack(cq_written_, cq_acked_, index); break;
    case 5: nq_acked_ = ack(nq_written_, nq_acked_, index); break;
  }
}

// Writes all count entries or none. The counters run on without wrapping at the ring size, so
// their difference is the number of entries still held by the driver.
bool fake_bnxt::cq_put(const uint8_t* entries, unsigned int count) {
  uint16_t id = ring_of(0);
  if (id == 0xffff || cq_written_ + count - cq_acked_ > CQ_SIZE) return false;
  uint8_t* ring = host(rings[id].second);
  for (unsigned int i = 0; i < count; i++) {
    uint8_t* e = ring + (cq_written_ % CQ_SIZE) * 16;
    // The phase flips on each lap: entries 0 to 63 carry 1, entries 64 to 127 carry 0. The driver
    // can thus tell a new entry from one left by the previous lap.
    uint32_t phase = (cq_written_ / CQ_SIZE) % 2 == 0 ? 1 : 0;
    std::memcpy(e, entries + i * 16, 8);
    store_le32(e + 12, load_le32(entries + i * 16 + 12));
    // The word with the phase bit goes in after the others, and the phase replaces whatever the
    // caller had in bit 0.
    store_le32(e + 8, (load_le32(entries + i * 16 + 8) & ~1u) | phase);
    cq_written_++;
  }
  // One notification covers the whole call, even when it wrote two entries.
  if (p5) nq_put(0x30, 0, 0);
  return true;
}

// Adds one notification with the same phase rule as cq_put(). Without a notification ring, or with
// a full one, the entry is dropped.
void fake_bnxt::nq_put(uint8_t type, uint16_t event, uint32_t data) {
  uint16_t id = ring_of(5);
  if (id == 0xffff || nq_written_ - nq_acked_ >= CQ_SIZE) return;
  uint8_t* e = host(rings[id].second) + (nq_written_ % CQ_SIZE) * 16;
  std::memset(e, 0, 16);
  store_le16(e, type);
  store_le16(e + 2, event);
  store_le32(e + 12, data);
  store_le32(e + 8, (nq_written_ / CQ_SIZE) % 2 == 0 ? 1 : 0);
  nq_written_++;
}

void fake_bnxt::transmit() {
  uint16_t id = ring_of(1);
  if (tx_hold || id == 0xffff) return;
  uint8_t* ring = host(rings[id].second);
  // Equal indices mean an empty ring, so at most 15 of the 16 descriptors can be outstanding.
  while (tx_cons_ != tx_prod_) {
    uint8_t* d = ring + tx_cons_ * 16;
    uint16_t flags = load_le16(d), len = load_le16(d + 2);
    EXPECT_EQ(flags & 0x9fff, 0x8140) << "descriptor type and end-of-packet";
    // The hint is the length class the driver must put in bits 13 and 14: a 1514-byte frame needs
    // 0x4000.
    uint16_t hint = len < 512 ? 0 : len < 1024 ? 0x2000 : len < 2048 ? 0x4000 : 0x6000;
    EXPECT_EQ(flags & 0x6000, hint) << "length hint";
    uint8_t* p = host(load_le64(d + 8));
    uint8_t c[16] = {};
    store_le16(c, 0x00);
    store_le32(c + 4, tx_opaque >= 0 ? static_cast<uint32_t>(tx_opaque) : load_le32(d + 4));
    // Returning before sent and tx_cons_ change keeps the descriptor pending, and a later
    // transmit() tries it again.
    if (!cq_put(c, 1)) return;  // completion ring full: the engine waits
    sent.emplace_back(p, p + len);
    tx_cons_ = (tx_cons_ + 1) % RING_SIZE;
  }
}

void fake_bnxt::send_held() {
  tx_hold = false;
  transmit();
}

bool fake_bnxt::deliver(const bytes& frame, const rx_opts& o) {
  uint16_t id = ring_of(2);
  // Room for both completion entries is checked up front, so a frame never uses up a buffer and
  // then finds no place for its completion.
  if (id == 0xffff || rx_cons_ == rx_prod_ || cq_written_ + 2 - cq_acked_ > CQ_SIZE) return false;
  // A first byte of 0xff is taken as broadcast and needs mask bit 8; any other odd first byte is
  // multicast and needs bit 2 or 4. Unicast must match the stored address while a filter exists.
  // The frame must not be empty.
  bool pass = frame[0] == 0xff ? (rx_mask & 8) != 0
              : (frame[0] & 1) ? (rx_mask & 6) != 0
                               : !filters.empty() && std::memcmp(frame.data(), filter_mac_, 6) == 0;
  if (!pass) {
    filtered++;
    // A filtered frame counts as taken from the wire: the result is true, but no buffer or
    // completion is used.
    return true;
  }
  bytes f = frame;
  bool tagged = false;
  uint16_t tag = 0;
  // 18 bytes are the Ethernet header plus the tag. Removing bytes 12 to 15 makes a 64-byte frame
  // 60 bytes long, and the completion carries the VLAN id alone: tag 0x2064 gives 0x064.
  if (strip_vlan && f.size() >= 18 && load_be16(f.data() + 12) == 0x8100) {
    tagged = true;
    tag = load_be16(f.data() + 14) & 0xfff;
    f.erase(f.begin() + 12, f.begin() + 16);
  }
  uint8_t* d = host(rings[id].second) + rx_cons_ * 16;
  uint32_t head = load_le32(d);
  EXPECT_EQ(head & 0xffff, 4u) << "receive descriptor type";
  // The upper half of the first word is the buffer size. The copy below stops there, so an
  // oversized frame fails the test without overrunning the buffer.
  size_t room = head >> 16;
  EXPECT_LE(f.size(), room) << "a frame longer than the buffer";
  std::memcpy(host(load_le64(d + 8)), f.data(), std::min(room, f.size()));
  // Two 16-byte entries: type, length and opaque in the first; tag flag, VLAN id and errors in the
  // second. cq_put() puts the phase in bit 0 of the word at byte 24, so bit 0 of o.errors does not
  // reach the driver.
  uint8_t c[32] = {};
  store_le16(c, 0x11);
  store_le16(c + 2, static_cast<uint16_t>(o.length >= 0 ? o.length : static_cast<int>(f.size())));
  store_le32(c + 4, o.slot >= 0 ? static_cast<uint32_t>(o.slot) : load_le32(d + 4));
  c[16] = tagged ? 0x10 : 0;
  store_le32(c + 20, tag);
  store_le16(c + 24, o.errors);
  rx_cons_ = (rx_cons_ + 1) % RING_SIZE;
  return cq_put(c, 2);
}

// Reports the change as an event with the link state in bit 0 of its data, through the
// notification ring on the newer generation and the completion ring on the older. link_up changes
// even when no ring can take the event.
void fake_bnxt::set_link(bool up) {
  link_up = up;
  if (p5) {
    nq_put(0x2e, 0, up ? 1 : 0);
    return;
  }
  uint8_t e[16] = {};
  store_le16(e, 0x2e);
  store_le32(e + 12, up ? 1 : 0);
  cq_put(e, 1);
}

}  // namespace zuvo_test
