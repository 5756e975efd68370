/*
 * Plays the adapter inside a test: the driver's register writes land in write(), which starts the
 * work and finishes it before returning. Commands pass from doorbell() through execute() to run(),
 * which fills the tables of pages, completion queues, queue pairs and groups. walk_send() and
 * deliver() then look up rings in those tables, move data through dma and report through
 * write_cqe(). The driver must therefore create its objects by command and bring a queue pair up
 * through its states before traffic flows. Wrong register use is recorded as a test failure, while
 * a malformed command gets an error status.
 */
#include "tests/host/fake_connectib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zuvo_test {

namespace {

constexpr uint64_t BAR_LEN = 0x1000000;
constexpr size_t HDR = 40;

// The cast on the first byte keeps a value of 0x80 or more from being shifted into the sign bit of
// int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
// Folds a range that includes its own signature byte, so callers compare the result with 0xff, not
// with 0.
uint8_t xor_of(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; i++) x ^= p[i];
  return x;
}
// Registers are big-endian while the bus carries host integers: a doorbell for slot 0 arrives as
// 0x01000000 and becomes 1.
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

enum : uint8_t { ST_OK = 0, ST_BAD_STATE = 0x01, ST_BAD_PARAM = 0x03, ST_BAD_RESOURCE = 0x05,
                 ST_BAD_OP = 0x02 };

}  // namespace

fake_connectib::fake_connectib(fake_pci_bus& pci, fake_bus& h, const options& o) : opt(o), hw(h) {
  fn = &pci.add(0, 0, 6, 0, 0x15b3, o.device, 0x0c0600);
  fn->set32(0x10, static_cast<uint32_t>(BAR0));
  fn->bar_size[0] = static_cast<uint32_t>(BAR_LEN);
  dma.offset = fn->map_offset;
  gw = std::make_unique<fake_mlx_gateway>(*fn);
  gw->space_read = [](uint16_t, uint32_t) { return 0u; };  // NODNIC not offered
  // The whole BAR leads here, so write() itself has to tell the initialisation segment from the
  // UAR pages.
  hw.map_mmio(BAR0, BAR_LEN, this);
  caps[0x11] = 6;            // largest queue pair: 64 entries
  put16(&caps[0x32], o.pkey_log);
  caps[0x37] = 1;            // one port
  put16(&caps[0x52], 512);   // send descriptor
  put16(&caps[0x56], 512);   // receive descriptor
  // This value and the next two cannot be handed back as they are: command 0x109 wants 0x01 at
  // 0x12, bit 0x40 of 0x45 clear and zero at 0x90, so a driver must edit its copy first.
  caps[0x12] = 0x33;
  caps[0x45] = 0x40;
  put32(&caps[0x90], 0x12345678);
}

// The PCI function is not removed here, so the mapping and hooks are dropped before this object
// goes, and the function is given another bus number.
fake_connectib::~fake_connectib() {
  hw.unmap(this);
  fn->config_read_hook = nullptr;
  fn->config_write_hook = nullptr;
  fn->bus = 0xfe;
}

// The low 12 bits of the queue address are masked off when written, which leaves room for the
// sizes here: the defaults 5 and 6 read back as 0x56. Other reads fail the test and return all
// ones.
uint64_t fake_connectib::read(uint64_t off, unsigned int size) {
  if (size == 4 && off == 0x14) return swap32(cmdq_low_ | opt.log_size << 4 | opt.log_stride);
  if (size == 4 && off == 0x10) return swap32(cmdq_high_);
  ADD_FAILURE() << "adapter read at " << std::hex << off << " size " << size;
  return ~0ull;
}

void fake_connectib::write(uint64_t off, unsigned int size, uint64_t value) {
  if (off < 0x1000) {
    uint32_t v = swap32(static_cast<uint32_t>(value));
    if (size != 4) ADD_FAILURE() << "initialisation segment written at size " << size;
    else if (off == 0x10) cmdq_high_ = v;
    else if (off == 0x14) cmdq_low_ = v & ~0xfffu;
    else if (off == 0x18) doorbell(v);
    else ADD_FAILURE() << "initialisation segment word " << std::hex << off;
    return;
  }
  // Offset 0x2800 is page 2, register 0x800. The page is refused until command 0x802 has allocated
  // it.
  uint32_t page = static_cast<uint32_t>(off / 4096), at = static_cast<uint32_t>(off % 4096);
  if (page != UAR_INDEX || uars == 0) {
    ADD_FAILURE() << "write to UAR page " << page << " not allocated";
    return;
  }
  if ((at == 0x800 || at == 0x900) && size == 8) {
    // The value holds the first eight bytes of the send entry in memory order, so copying it back
    // needs no swap. For queue pair 0x200 the second word is 0x00020005, and the shift drops the
    // low byte.
    uint8_t b[8];
    std::memcpy(b, &value, 8);
    walk_send(be32(b + 4) >> 8);
  } else if (at == 0x48 && size == 4) {
    // A word of 0x07000003 means event queue 7, consumed up to 3. The count is taken even if the
    // queue number is wrong.
    uint32_t v = swap32(static_cast<uint32_t>(value));
    EXPECT_EQ(v >> 24, EQN) << "event-queue number in the consumer index";
    eq.consumer = v & 0xffffff;
  } else {
    ADD_FAILURE() << "UAR write at " << std::hex << at << " size " << size;
  }
}

// Runs the flagged slots from the lowest up, whatever order the driver filled them in. With a
// stride of 6, bits 0x5 run the entries at offsets 0 and 128; bits beyond the queue's size are
// ignored.
void fake_connectib::doorbell(uint32_t bits) {
  uint64_t q = uint64_t(cmdq_high_) << 32 | cmdq_low_;
  ASSERT_NE(q, 0u) << "doorbell before the command queue's address";
  for (uint32_t slot = 0; slot < (1u << opt.log_size); slot++)
    if (bits & (1u << slot)) execute(dma.at(q) + (slot << opt.log_stride));
}

// Bit 0 of the last byte is the ownership bit: set by the driver to hand the entry over, cleared
// here to give it back. An entry without it is not logged in commands.
void fake_connectib::execute(uint8_t* e) {
  if (!(e[0x3f] & 1)) {
    ADD_FAILURE() << "doorbell for an entry the driver has not handed over";
    return;
  }
  uint16_t op = be16(e + 0x10), mod = be16(e + 0x16);
  commands.push_back(op);
  uint8_t status = ST_OK;
  // The fold covers the ownership bit too, so the driver's signature has to account for it being
  // set.
  if (e[0] != 7 || xor_of(e, 64) != 0xff) status = ST_BAD_PARAM;  // type or signature
  uint32_t in_len = be32(e + 4), out_len = be32(e + 0x38);
  uint64_t in_addr = be64(e + 8), out_addr = be64(e + 0x30);
  // At least 16 bytes each, because the first 16 bytes of input and output travel inside the entry
  // whatever lengths it states.
  std::vector<uint8_t> in(std::max<uint32_t>(in_len, 16)), out(std::max<uint32_t>(out_len, 16));
  std::memcpy(in.data(), e + 0x10, 16);
  if (in_len > 16) {
    // What does not fit in the entry has to fit in one 512-byte mailbox block, so 528 bytes is the
    // longest input.
    if (in_len > 16 + 512) {
      status = ST_BAD_PARAM;
    } else if (in_addr) {
      const uint8_t* b = dma.at(in_addr);
      // The block must carry its entry's token at 0x23d, and bytes 0x200 to 0x23e must fold to
      // 0xff. The data below 0x200 is not covered by this check.
      if (b[0x23d] != e[0x3c] || xor_of(b + 0x200, 0x3f) != 0xff) status = ST_BAD_PARAM;
      std::memcpy(in.data() + 16, b, in_len - 16);
    }
  }
  if (out_len > 16 && (!out_addr || out_len > 16 + 512)) status = ST_BAD_PARAM;
  if (status == ST_OK) {
    // A forced status replaces run(), so the command changes no table, though it is already
    // logged.
    auto f = fail.find(op);
    status = f != fail.end() ? f->second : run(op, mod, in, out);
  }
  // The command has taken effect by now, but the driver sees neither output nor the entry's
  // return.
  if (stuck) return;
  out[0] = status;
  // Ownership goes back last, after both parts of the output, so an entry the driver finds
  // returned is complete.
  std::memcpy(e + 0x20, out.data(), 16);
  if (out_len > 16 && out_addr) std::memcpy(dma.at(out_addr), out.data() + 16, out_len - 16);
  e[0x3f] &= 0xfe;
}

// Works on copies of input and output, so driver memory changes when execute() copies the answer
// out. Object numbers to destroy or modify come from the inline part at in[8]; new numbers go back
// at out[8].
uint8_t fake_connectib::run(uint16_t op, uint16_t mod, const std::vector<uint8_t>& in,
                            std::vector<uint8_t>& out) {
  const uint8_t* d = in.data() + 16;  // mailbox data
  uint8_t* od = out.data() + 16;
  auto result = [&](uint32_t v) { put32(&out[8], v); };
  switch (op) {
    case 0x104: enabled = true; return ST_OK;
    case 0x103: enabled = false; return ST_OK;
    case 0x105: initialised = false; return ST_OK;
    case 0x107: {
      put16(&out[0x0a], 0);
      // By default 100 pages are wanted for boot and 20 for initialisation; other modifiers get 0.
      // The count sits at 0x0c, not where result() writes.
      int32_t n = mod == 1 ? int32_t(opt.boot_pages) : mod == 2 ? int32_t(opt.init_pages) : 0;
      put32(&out[0x0c], uint32_t(n));
      return ST_OK;
    }
    case 0x108: {
      uint32_t n = be32(&in[0x0c]);
      most_pages_per_command = std::max(most_pages_per_command, n);
      if (mod == 1) {
        // The length must be exactly 8 * n + 32. With execute()'s limit of 528 bytes, one command
        // can carry at most 62 pages.
        if (in.size() != 8 * n + 32 || 8 * n > 512) return ST_BAD_PARAM;
        for (uint32_t i = 0; i < n; i++) {
          uint64_t a = be64(d + 8 * i);
          // Refuses a zero, unaligned or already given address; pages inserted before the bad one
          // stay in the set.
          if (!a || (a & 0xfff) || !pages.insert(a).second) return ST_BAD_PARAM;
        }
        return ST_OK;
      }
      if (mod == 2) {
        uint32_t k = 0;
        // Takes pages back lowest address first, as the set is ordered, and stops when either runs
        // out: with 5 pages held and n at 60, the answer is 5.
        for (auto it = pages.begin(); it != pages.end() && k < n; k++) {
          uint64_t a = *it;
          it = pages.erase(it);
          for (int b = 0; b < 8; b++) od[8 * k + b] = uint8_t(a >> (56 - 8 * b));
        }
        result(k);
        return ST_OK;
      }
      return ST_BAD_PARAM;
    }
    case 0x100:
      if (mod != 1 || out.size() < 272) return ST_BAD_PARAM;
      std::memcpy(od, caps.data(), 256);
      return ST_OK;
    case 0x109:
      if (d[0x12] != 0x01 || d[0x13] != 0x00 || be32(d + 0x90) != 0 || (d[0x45] & 0x40))
        return ST_BAD_PARAM;
      caps_set = true;
      return ST_OK;
    case 0x102:
      // Initialising needs the function enabled, the capabilities set and exactly the pages asked
      // for, 120 by default; one too many fails as well.
      if (!enabled || !caps_set || pages.size() != opt.boot_pages + opt.init_pages)
        return ST_BAD_STATE;
      initialised = true;
      return ST_OK;
    // UAR, protection domain and memory key have one fixed number each; the counters track how
    // many allocations are outstanding, so a free without an allocation is refused.
    case 0x802: uars++; result(UAR_INDEX); return ST_OK;
    case 0x803: if (!uars || be32(&in[8]) != UAR_INDEX) return ST_BAD_RESOURCE; uars--; return ST_OK;
    case 0x800: pds++; result(PD); return ST_OK;
    case 0x801: if (!pds || be32(&in[8]) != PD) return ST_BAD_RESOURCE; pds--; return ST_OK;
    case 0x200:
      // The last check wants 0x80000055. Work entries later name this key as index << 8, which is
      // 0x3300.
      if (d[2] != 0x0c || be32(d + 4) != 0xffffff00 || be32(d + 0x0c) != (0x80000000 | PD))
        return ST_BAD_PARAM;
      mkeys++;
      result(MKEY_INDEX);
      return ST_OK;
    case 0x202: if (!mkeys || be32(&in[8]) != MKEY_INDEX) return ST_BAD_RESOURCE; mkeys--; return ST_OK;
    case 0x301:
      // The word must be 0x03000002: a log size of 3, hence the 8 entries raise_port_event()
      // counts on, and UAR page 2. Mask bit 9 matches the event type that function writes.
      if (!initialised || be32(d + 0x0c) != (0x03000000 | UAR_INDEX) || be64(d + 0x48) != (1u << 9))
        return ST_BAD_PARAM;
      eq = {};
      eq.ring = be64(d + 0x100);
      eq_live = true;
      out[0x0b] = EQN;
      return ST_OK;
    case 0x302: if (!eq_live || in[0x0b] != EQN) return ST_BAD_RESOURCE; eq_live = false; return ST_OK;
    case 0x400: {
      // The top byte is the log of the ring size: 0x07000002 gives 128 entries on UAR page 2.
      uint32_t w = be32(d + 0x0c);
      if ((w & 0xffffff) != UAR_INDEX || be16(d + 0x16) != EQN || !be64(d + 0x38) || !be64(d + 0x100))
        return ST_BAD_PARAM;
      uint32_t cqn = next_cqn_++;
      cqs[cqn] = {be64(d + 0x100), be64(d + 0x38), w >> 24};
      result(cqn);
      return ST_OK;
    }
    case 0x401: return cqs.erase(be32(&in[8])) ? ST_OK : ST_BAD_RESOURCE;
    case 0x500: {
      qp_state q{};
      q.service = be32(d + 0x08) >> 16;
      // Both completion queues must exist already, so the driver has to create them before the
      // queue pair.
      if (be32(d + 0x0c) != PD || (be32(d + 0x08) & 0xffff) != 0x1800 || (d[0x11] & 7) != 1 ||
          be32(d + 0x14) != UAR_INDEX || !cqs.count(be32(d + 0x84)) || !cqs.count(be32(d + 0xa4)))
        return ST_BAD_PARAM;
      // A byte of 0x31 passes the check on its low three bits and gives log 6, 64 receive entries.
      // A word of 0x3800 gives log 7, 128 send units of 64 bytes.
      q.log_rq = d[0x11] >> 3;
      q.log_sq_units = be16(d + 0x12) >> 11;
      q.send_cqn = be32(d + 0x84);
      q.recv_cqn = be32(d + 0xa4);
      q.dbr = be64(d + 0xa8);
      q.buf = be64(d + 0x100);
      uint32_t qpn = next_qpn_++;
      qps[qpn] = q;
      result(qpn);
      return ST_OK;
    }
    case 0x501: return qps.erase(be32(&in[8])) ? ST_OK : ST_BAD_RESOURCE;
    case 0x502: case 0x503: case 0x504: case 0x50a: {
      auto it = qps.find(be32(&in[8]) & 0xffffff);
      if (it == qps.end()) return ST_BAD_RESOURCE;
      qp_state& q = it->second;
      if (op == 0x50a) {
        q.state = 0;
        return ST_OK;
      }
      // Commands 0x502, 0x503 and 0x504 need states 0, 1 and 2 and move one step up, so none can
      // be skipped or repeated. Receiving works from state 2, sending from 3; 0x50a returns to 0
      // from any state.
      if (q.state != uint32_t(op - 0x502)) return ST_BAD_STATE;
      if (op == 0x502) {
        q.port = d[0x45];
        q.qkey = be32(d + 0xb0);
        if (q.port != 1) return ST_BAD_PARAM;
      }
      q.state++;
      return ST_OK;
    }
    case 0x762:
      if ((in[9] & 0xf) != 1) return ST_BAD_PARAM;
      // These are the live fields, so a driver asking again sees what smp_from_wire() has set
      // since.
      std::memcpy(od + 0x38, node_guid.data(), 8);
      put16(od + 0x60, lid);
      put16(od + 0x64, sm_lid);
      od[0x66] = sm_sl;
      od[0x23] = port_state;
      return ST_OK;
    case 0x764: {
      static const uint8_t prefix[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
      std::memcpy(od, prefix, 8);
      std::memcpy(od + 8, node_guid.data(), 8);
      // The default GUID ends in 0x60, so the GID ends in 0x61, matching the port GUID in the
      // management answers.
      od[15] = uint8_t(od[15] + 1);  // port GUID: node GUID + port
      return ST_OK;
    }
    case 0x765:
      pkey_out_len = uint32_t(out.size());
      put16(od, 0xffff);
      return ST_OK;
    case 0x806: case 0x807: {
      std::array<uint8_t, 16> gid;
      std::memcpy(gid.data(), d, 16);
      uint32_t qpn = be32(&in[8]) & 0xffffff;
      if (!qps.count(qpn)) return ST_BAD_RESOURCE;
      // Joining twice has no further effect, and leaving a group the queue pair is not in still
      // succeeds.
      if (op == 0x806) groups[gid].insert(qpn);
      else groups[gid].erase(qpn);
      return ST_OK;
    }
    default: return ST_BAD_OP;
  }
}

std::set<uint32_t> fake_connectib::group_members(const std::array<uint8_t, 16>& gid) const {
  auto it = groups.find(gid);
  return it == groups.end() ? std::set<uint32_t>{} : it->second;
}

bool fake_connectib::raise_port_event(uint8_t subtype) {
  if (!eq_live) return false;
  // Both counts run freely, so their difference is the number of unread events in the 8-entry
  // ring.
  if (eq.prod - eq.consumer >= 8) return false;  // the driver has not consumed: overrun
  uint8_t* e = dma.at(eq.ring) + (eq.prod & 7) * 64;
  std::memset(e, 0, 64);
  e[0x01] = 9;
  e[0x03] = subtype;
  e[0x28] = 1 << 4;
  // The owner bit flips with each lap: events 0 to 7 carry 0, events 8 to 15 carry 1.
  e[0x3f] = uint8_t((eq.prod >> 3) & 1);
  eq.prod++;
  return true;
}

// Turns the request into its own answer. A Set is applied before the data is cleared and rebuilt,
// so its answer already shows the new values.
std::vector<uint8_t> fake_connectib::smp_from_wire(const std::vector<uint8_t>& mad_in) {
  std::vector<uint8_t> m(mad_in);
  m.resize(256);
  uint8_t* d = m.data() + 64;
  uint16_t attr = be16(&m[16]);
  bool set = m[3] == 0x02;
  m[3] = 0x81;
  put16(&m[4], 0);
  if (set && attr == 0x0015) {
    lid = be16(d + 16);
    sm_lid = be16(d + 18);
    uint8_t want = d[32] & 0xf;
    // A requested state of 0 means no change, and an event is raised just for a real change.
    if (want && want != port_state) {
      port_state = want;
      raise_port_event(4);
    }
  }
  std::memset(d, 0, 192);
  switch (attr) {
    case 0x0011:  // NodeInfo
      d[0] = 1, d[1] = 1, d[2] = 1, d[4] = 1;
      std::memcpy(d + 12, node_guid.data(), 8);
      std::memcpy(d + 20, node_guid.data(), 8);
      d[27] = uint8_t(d[27] + 1);
      break;
    case 0x0015:  // PortInfo
      d[8] = 0xfe, d[9] = 0x80;
      put16(d + 16, lid);
      put16(d + 18, sm_lid);
      d[29] = 3, d[30] = 3, d[31] = 2;
      d[32] = uint8_t(1 << 4 | port_state);
      d[35] = 0x11;
      break;
    case 0x0014:  // GUIDInfo
      std::memcpy(d, node_guid.data(), 8);
      d[7] = uint8_t(d[7] + 1);
      break;
    case 0x0016:  // P_Key table
      put16(d, 0xffff);
      break;
    default:
      put16(&m[4], 0x000c);
  }
  // Must follow the switch, which may rewrite the status: an unknown attribute on a directed route
  // ends up as 0x800c.
  if (m[1] == 0x81) m[4] |= 0x80;  // directed route: the answer travels back
  return m;
}

bool fake_connectib::write_cqe(uint32_t cqn, const uint8_t cqe[64]) {
  auto it = cqs.find(cqn);
  if (it == cqs.end()) return false;
  cq_state& c = it->second;
  uint32_t n = 1u << c.log;
  uint32_t ci = be32(dma.at(c.dbr)) & 0xffffff;
  // The 24-bit mask keeps the fill level right across a wrap: producer 0x1000002 and consumer
  // 0xfffffe give 4.
  if (((c.prod - ci) & 0xffffff) >= n) {
    ADD_FAILURE() << "completion queue " << cqn << " overrun";
    return false;
  }
  uint8_t* e = dma.at(c.ring) + (c.prod & (n - 1)) * 64;
  std::memcpy(e, cqe, 63);
  // Keeps the caller's opcode nibble and sets the lap bit: with log 7, completions 0 to 127 carry
  // 0 and the next 128 carry 1.
  e[0x3f] = uint8_t((cqe[0x3f] & 0xf0) | ((c.prod >> c.log) & 1));
  c.prod++;
  return true;
}

void fake_connectib::walk_send(uint32_t qpn) {
  auto it = qps.find(qpn);
  if (it == qps.end()) {
    ADD_FAILURE() << "send doorbell for unknown queue pair " << qpn;
    return;
  }
  qp_state& q = it->second;
  if (q.state < 3) return;
  // The buffer holds the receive ring first and the send ring behind it; 64 receive entries put
  // the send ring at offset 2048.
  uint32_t rq_len = (1u << q.log_rq) * 32, sq_len = (1u << q.log_sq_units) * 64;
  uint32_t counter = be16(dma.at(q.dbr) + 6);
  // Counts 64-byte units modulo 65536. An entry takes two units and the loop ends on equality, so
  // the driver's counter must advance in twos.
  while ((q.send_units & 0xffff) != counter) {
    uint32_t units = q.send_units;
    q.send_units += 2;
    const uint8_t* e = dma.at(q.buf) + rq_len + (units * 64) % sq_len;
    EXPECT_EQ(be32(e), (units & 0xffff) << 8 | 0x0a) << "send counter and opcode";
    EXPECT_EQ(be32(e + 4), qpn << 8 | 5);
    uint32_t len = be32(e + 0x40);
    uint8_t opcode = 0;
    packet p{};
    // Services 8 and 7 send under the well-known numbers 1 and 0, not under the number run() gave
    // them.
    p.src_qpn = q.service == 8 ? 1 : q.service == 7 ? 0 : qpn;
    p.qkey = be32(e + 0x10);
    p.dest_qpn = be32(e + 0x18) & 0xffffff;
    p.sl = e[0x1c] & 0xf;
    p.dlid = be16(e + 0x1e);
    p.grh = (be32(e + 0x2c) >> 30) & 1;
    std::memcpy(p.dgid.data(), e + 0x30, 16);
    // A wrong key or a clear top bit in the destination word gives an error completion, and the
    // packet is not added to sent.
    if (be32(e + 0x44) != (MKEY_INDEX << 8) || !(be32(e + 0x18) & 0x80000000)) {
      opcode = 0xd;
    } else {
      const uint8_t* data = dma.at(be64(e + 0x48));
      p.payload.assign(data, data + len);
      sent.push_back(p);
    }
    // Without this flag nothing is reported, not even an error.
    if (e[0x0b] & 0x08) {
      uint8_t cqe[64] = {};
      put32(cqe + 0x38, qpn);
      put16(cqe + 0x3c, uint16_t(units));
      cqe[0x3f] = uint8_t(opcode << 4);
      write_cqe(q.send_cqn, cqe);
    }
  }
}

bool fake_connectib::deliver(uint32_t qpn, const std::vector<uint8_t>& payload, uint16_t slid,
                             uint32_t src_qpn, uint8_t sl, bool grh,
                             const std::array<uint8_t, 16>& sgid, const std::array<uint8_t, 16>& dgid) {
  auto it = qps.end();
  if (qpn == 1) {
    for (auto i = qps.begin(); i != qps.end(); ++i)
      if (i->second.service == 8) it = i;
  } else {
    it = qps.find(qpn);
  }
  // Returns false if the queue pair is not ready or has no buffer posted; a bad buffer still uses
  // up its entry and gets an error completion.
  if (it == qps.end() || it->second.state < 2) return false;
  qp_state& q = it->second;
  uint32_t n = 1u << q.log_rq;
  uint32_t prod = be16(dma.at(q.dbr) + 2);
  if ((q.recv_cons & 0xffff) == prod) return false;
  uint32_t index = q.recv_cons++;
  const uint8_t* e = dma.at(q.buf) + (index & (n - 1)) * 32;
  uint8_t cqe[64] = {};
  // An entry has two 16-byte segments, one for the header and one for the payload. The header
  // segment must be exactly 40 bytes long.
  uint32_t hdr_len = be32(e), room = be32(e + 16);
  bool ok = hdr_len == HDR && be32(e + 4) == (MKEY_INDEX << 8) && be32(e + 20) == (MKEY_INDEX << 8) &&
            payload.size() <= room;
  if (ok) {
    uint8_t* hdr = dma.at(be64(e + 8));
    std::memset(hdr, 0, HDR);
    if (grh) {
      std::memcpy(hdr + 8, sgid.data(), 16);
      std::memcpy(hdr + 24, dgid.data(), 16);
    }
    if (!payload.empty()) std::memcpy(dma.at(be64(e + 24)), payload.data(), payload.size());
  }
  put16(cqe + 0x16, slid);
  // With a GRH, service level 3 and source 1, the word is 0x23000001.
  put32(cqe + 0x18, (grh ? 2u << 28 : 0) | uint32_t(sl & 0xf) << 24 | (src_qpn & 0xffffff));
  // The 40 header bytes count even without a GRH, so a 256-byte payload reports 296.
  put32(cqe + 0x2c, uint32_t(HDR + payload.size()));
  put32(cqe + 0x38, it->first);
  put16(cqe + 0x3c, uint16_t(index));
  cqe[0x3f] = uint8_t((ok ? 0x2 : 0xe) << 4);
  return write_cqe(q.recv_cqn, cqe);
}

}  // namespace zuvo_test
