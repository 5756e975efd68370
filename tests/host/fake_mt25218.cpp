// The MT25218/MT25204 adapter model: command register, context memory,
// queues and the firmware's management agent.
#include "tests/host/fake_mt25218.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zuvo_test {

namespace {

// Byte offsets into the BAR 0 window. The command register is seven 32-bit words, so it ends just
// below HCR + 28.
constexpr uint64_t HCR = 0x80680;
constexpr uint64_t RESET = 0xf0010;
constexpr uint32_t GO = 1u << 23;
constexpr uint8_t ST_BAD_PARAM = 0x03, ST_BAD_RESOURCE = 0x05, ST_BAD_STATE = 0x06;

// Registers hold big-endian words while the bus carries host-order values, so each register word
// is swapped on its way in and out.
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// Addresses in mailboxes and descriptors are two big-endian words, high half first.
uint64_t addr64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

}  // namespace

// Adds the PCI function, gives it base addresses so that only the command register's memory bit is
// lacking, then maps three windows: BAR 0, one doorbell page at BAR 2 + 0x1000 and the event-queue
// doorbells. The doorbell objects need their back pointer before the bus can reach them.
fake_mt25218::fake_mt25218(fake_pci_bus& pci, fake_bus& h, uint16_t device)
    : hw(h) {
  fn = &pci.add(0, 0, 5, 0, 0x15b3, device, 0x0c0600);
  fn->set32(0x10, static_cast<uint32_t>(BAR0));
  fn->set32(0x18, static_cast<uint32_t>(BAR2));
  fn->bar_size[0] = 0x100000;
  fn->bar_size[2] = 0x800000;
  dma = fake_dma(*fn);
  uar_.dev = this;
  eq_db_.dev = this;
  // Configuration space: lost while a reset runs; the two vendor dwords
  // at 0x58 and 0x5c are the chip's own and take no writes from a driver.
  fn->config_read_hook = [this](uint32_t, uint32_t width, uint32_t* value, zuvo::efi_status*) {
    // Only reads count a reset down, so a driver has to poll to get out of it: with
    // reset_busy_reads at 3, the fourth read is the first to see real contents.
    if (busy_reads_left_ <= 0) return false;
    busy_reads_left_--;
    // Width is a power-of-two code here, not a byte count: 0 yields 0xff, 1 yields 0xffff, and 2
    // or more yields all 32 bits.
    config_reads_lost++;
    *value = width >= 2 ? 0xffffffffu : (1u << (8u << width)) - 1;
    return true;
  };
  fn->config_write_hook = [this](uint32_t reg, uint32_t, uint32_t, zuvo::efi_status*) {
    // Writes during a reset are lost without shortening it.
    if (busy_reads_left_ > 0) return true;  // lost
    if (reg >= 0x58 && reg < 0x60) {
      vendor_dword_writes++;
      return true;
    }
    return false;
  };
  hw.map_mmio(BAR0, 0x100000, this);
  hw.map_mmio(BAR2 + 0x1000, 0x1000, &uar_);
  hw.map_mmio(EQ_DB, 512, &eq_db_);
}

// The bus was handed pointers to this object and to its two doorbell members, so all three
// mappings go before the members do.
fake_mt25218::~fake_mt25218() {
  hw.unmap(this);
  hw.unmap(&uar_);
  hw.unmap(&eq_db_);
}

// True when memory decoding is enabled, both base registers hold the expected addresses and no
// reset is running. The low four bits of a base register are type flags and are left out of the
// comparison. Every window access but a doorbell read asks this first.
bool fake_mt25218::decoding() const {
  return (fn->get16(0x04) & 0x2) && (fn->get32(0x10) & ~0xfu) == BAR0 &&
         (fn->get32(0x18) & ~0xfu) == BAR2 && busy_reads_left_ <= 0;
}

// Drops the firmware, the mappings, the queues and the port states, as after power-on. Counters,
// logs such as commands and sent, and the fault knobs stay, so a test can look back across a
// reset.
void fake_mt25218::full_reset() {
  resets++;
  // Configuration space back to its power-on values, unreadable for a while.
  for (uint32_t bar = 0x10; bar <= 0x24; bar += 4) fn->set32(bar, fn->get32(bar) & 0xf);
  fn->set16(0x04, 0);
  busy_reads_left_ = reset_busy_reads;
  fw_running = hca_up = false;
  icm.clear();
  aux.clear();
  fa_bytes = 0;
  icm_size = 0;
  eq = {};
  cqs.clear();
  qps.clear();
  mgm.clear();
  port_open[0] = port_open[1] = false;
  port_state[0] = port_state[1] = 1;
  memset(hcr_, 0, sizeof(hcr_));
}

// Lost reads give all ones in the access size; eight bytes are handled apart because shifting a
// 64-bit value by 64 is undefined. Within the window only aligned words of the command register
// have contents, and other offsets read as zero.
uint64_t fake_mt25218::read(uint64_t offset, unsigned int size) {
  if (!decoding()) {
    window_accesses_lost++;
    return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
  }
  if (offset >= HCR && offset < HCR + 28 && size == 4) return swap32(hcr_[(offset - HCR) / 4]);
  return 0;
}

void fake_mt25218::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (!decoding()) {
    window_accesses_lost++;
    return;
  }
  // The register is big-endian, so the host value that triggers a reset is 0x01000000. A reset
  // written while the window is not decoding was already dropped above.
  if (offset == RESET && size == 4 && swap32(static_cast<uint32_t>(value)) == 1) {
    full_reset();
    return;
  }
  if (offset < HCR || offset >= HCR + 28 || size != 4) {
    ADD_FAILURE() << "write to the configuration window at 0x" << std::hex << offset;
    return;
  }
  hcr_writes++;
  unsigned int word = static_cast<unsigned int>((offset - HCR) / 4);
  hcr_[word] = swap32(static_cast<uint32_t>(value));
  // Word 6 holds the go bit and starts the command at once, so the driver must have filled the six
  // parameter words before it. With stuck set nothing runs and the go bit stays readable.
  if (word == 6 && (hcr_[6] & GO) && !stuck) execute();
}

// Translates a context-memory address through the page map; null when its page is not mapped. The
// pointer holds good only up to the end of that 4096-byte page, since neighbouring pages may lie
// elsewhere in physical memory.
uint8_t* fake_mt25218::icm_at(uint64_t a) {
  auto it = icm.find(a & ~0xfffull);
  if (it == icm.end()) return nullptr;
  return dma.at(it->second + (a & 0xfff));
}

// Finds a doorbell record through the base in the saved initialisation block, so it is of use only
// after command 0x007. Records are 8 bytes and start after the reserved pages: with one reserved
// page, index 3 lies at base + 4096 + 24.
uint8_t* fake_mt25218::db_record(uint32_t index) {
  uint64_t base = be32(&init_block_[0x13c]) + uint64_t(reserved_uars) * 4096;
  return icm_at(base + index * 8);
}

// Enters one chunk page by page. The low six bits of the entry's last word give the size as a
// power of two in pages: 2 means 16 KiB, so four pages are entered. Both addresses must be
// multiples of that size, and on a refusal nothing is entered.
uint8_t fake_mt25218::map_chunk(std::map<uint64_t, uint64_t>& into, const uint8_t* e) {
  uint64_t icm_a = addr64(e) & ~0xfffull;
  uint64_t phys = addr64(e + 8) & ~0xfffull;
  uint64_t size = 1ull << (12 + (be32(e + 12) & 0x3f));
  if (phys % size || icm_a % size) return ST_BAD_PARAM;
  for (uint64_t off = 0; off < size; off += 4096) into[icm_a + off] = phys + off;
  return 0;
}

// Decodes the command register: words 0-1 are the input parameter, 2 the modifier, 3-4 the output
// parameter, and word 6 packs the opcode (bits 0-11), its modifier (12-15) and the go bit.
void fake_mt25218::execute() {
  uint16_t op = hcr_[6] & 0xfff;
  uint32_t op_mod = hcr_[6] >> 12 & 0xf;
  uint64_t in_param = uint64_t(hcr_[0]) << 32 | hcr_[1];
  uint64_t out_param = uint64_t(hcr_[3]) << 32 | hcr_[4];
  commands.push_back(op);
  last_mod[op] = hcr_[2];
  // For these opcodes the input parameter is the address of a mailbox; for others it is a plain
  // value and run gets a null pointer. A new command that reads a mailbox must be listed here, and
  // one that fills a mailbox in the set below.
  static const std::set<uint16_t> in_mbox = {0x007, 0x009, 0x00d, 0x013, 0x016, 0x019, 0x01a,
                                             0x01b, 0x01c, 0x024, 0x026, 0x027, 0xffa, 0xffc,
                                             0xfff};
  static const std::set<uint16_t> out_mbox = {0x003, 0x004, 0x014, 0x017, 0x024, 0x025, 0xff8};
  uint8_t* in = in_mbox.count(op) ? dma.at(in_param) : nullptr;
  uint8_t* out = out_mbox.count(op) ? dma.at(out_param) : nullptr;
  // The copy is taken before the command runs, so it is there for refused and deliberately failed
  // commands too.
  if (in) last_in[op].assign(in, in + 512);
  uint8_t status;
  auto f = fail.find(op);
  uint64_t out_imm = 0;
  // An injected failure skips run altogether, so the model's state stays as it was.
  if (f != fail.end())
    status = f->second;
  else
    status = run(op, op_mod, in_param, hcr_[2], &out_imm, in, out);
  // Commands without an output mailbox answer through words 3-4; for the others these words hold
  // the driver's mailbox address and are left alone.
  if (!out_mbox.count(op)) {
    hcr_[3] = static_cast<uint32_t>(out_imm >> 32);
    hcr_[4] = static_cast<uint32_t>(out_imm);
  }
  // Storing the status in the top byte also clears the go bit, which is how the driver sees that
  // the command is over.
  hcr_[6] = uint32_t(status) << 24;
}

uint8_t fake_mt25218::run(uint16_t op, uint32_t op_mod, uint64_t in_param, uint32_t mod,
                          uint64_t* out_param, uint8_t* in, uint8_t* out) {
  switch (op) {
    case 0x003: {
      memset(out, 0, 256);
      out[0x12] = log_reserved_qps;
      out[0x14] = 7 << 4;
      out[0x16] = 6;
      out[0x1a] = log_reserved_cqs;
      out[0x1e] = eqn;
      out[0x20] = 5 << 4;
      out[0x22] = log_reserved_mrws;
      out[0x2c] = 4 << 4;
      // The count sits in the high nibble: one reserved page is reported as 0x10.
      out[0x48] = static_cast<uint8_t>(reserved_uars << 4);
      static const uint16_t sizes[10] = {256, 128, 64, 256, 64, 64, 32, 32, 64, 64};
      for (int i = 0; i < 10; i++) put16(out + 0x80 + 2 * i, sizes[i]);
      return 0;
    }
    case 0x004:
      memset(out, 0, 256);
      put16(out, fw_pages);
      put32(out + 0x48, static_cast<uint32_t>(EQ_DB >> 32));
      put32(out + 0x4c, static_cast<uint32_t>(EQ_DB));
      return 0;
    case 0xff8:
      memset(out, 0, 32);
      return 0;
    case 0xfff: {
      // The pages go into a scratch map because only their number matters for the firmware area.
      // One entry per command is accepted, and sizes add up over commands: a size field of 4 gives
      // 16 pages, the 65536 bytes that the default fw_pages asks for.
      std::map<uint64_t, uint64_t> fa;
      if (mod != 1 || map_chunk(fa, in)) return ST_BAD_PARAM;
      fa_bytes += fa.size() * 4096;
      return 0;
    }
    case 0xff6:
      // The firmware starts only when the area given so far covers all the pages it asked for.
      if (fa_bytes < uint64_t(fw_pages) * 4096) return ST_BAD_RESOURCE;
      fw_running = true;
      return 0;
    case 0xffe:
      fa_bytes = 0;
      fw_running = false;
      return 0;
    case 0xffd:
      if (!fw_running) return ST_BAD_STATE;
      // The driver announces how much context memory it will map and learns how many auxiliary
      // pages that takes; command 0x007 later checks both.
      icm_size = in_param;
      *out_param = aux_pages;
      return 0;
    case 0xffc:
      return mod == 1 ? map_chunk(aux, in) : ST_BAD_PARAM;
    case 0xffa:
      return mod == 1 ? map_chunk(icm, in) : ST_BAD_PARAM;
    case 0xff9:
      // Here the modifier is a page count, and pages that are not mapped are passed over.
      for (uint64_t p = 0; p < mod; p++) icm.erase((in_param & ~0xfffull) + p * 4096);
      return 0;
    case 0xffb:
      aux.clear();
      return 0;
    case 0x007: {
      // Needs running firmware, all the auxiliary pages and every context page below the announced
      // size, so a single gap in the mapping refuses the command.
      if (!fw_running || aux.size() < aux_pages) return ST_BAD_STATE;
      for (uint64_t a = 0; a < icm_size; a += 4096)
        if (!icm.count(a)) return ST_BAD_RESOURCE;
      // The block is saved before the check below because db_record takes its base from it.
      memcpy(init_block_.data(), in, 512);
      if (!db_record(0)) return ST_BAD_RESOURCE;
      hca_up = true;
      return 0;
    }
    case 0x008:
      hca_up = false;
      return 0;
    case 0x00d:
      // The only entry accepted is the first one past the reserved range: 16 with the default
      // logarithm of 4. Its key is what deliver later demands of receive buffers.
      if (!hca_up || mod != (1u << log_reserved_mrws)) return ST_BAD_PARAM;
      mkey = be32(in + 8);
      mpt_pd = be32(in + 12) & 0xffffff;
      return 0;
    case 0x013:
      if (!hca_up || mod != eqn) return ST_BAD_PARAM;
      eq.ring = addr64(in + 4);
      // The top byte is the logarithm of the ring size: 8 there means 256 entries.
      eq.entries = 1u << (be32(in + 12) >> 24);
      eq.pd = be32(in + 24);
      eq.key = be32(in + 28);
      eq.prod = 0;
      return 0;
    case 0x012:
      if ((mod & 0xff) != eqn || !eq.ring) return ST_BAD_PARAM;
      // Bit 31 of the modifier unmaps the queue; without it events are routed to it, which
      // raise_port_event requires.
      eq.mapped = !(mod >> 31);
      return 0;
    case 0x014:
      if (!eq.ring || mod != eqn) return ST_BAD_PARAM;
      memset(out, 0, 64);
      eq = {};
      return 0;
    case 0x009: {
      if (!hca_up || mod < 1 || mod > 2) return ST_BAD_PARAM;
      if (be32(in) != 0x4310 || be32(in + 4) != 1 || be32(in + 8) != 0x40) return ST_BAD_PARAM;
      port_open[mod - 1] = true;
      // The state change raises an event, so the event queue must be set up and mapped by now for
      // the driver to hear of it.
      if (link_up) set_port_state(mod, 2);
      return 0;
    }
    case 0x00a:
      if (mod < 1 || mod > 2) return ST_BAD_PARAM;
      port_open[mod - 1] = false;
      // Set directly and not through set_port_state, so closing a port raises no event.
      port_state[mod - 1] = 1;
      return 0;
    case 0x023:
      if (op_mod > 1) return ST_BAD_PARAM;
      special_base[op_mod] = mod;
      return 0;
    case 0x024:
      if (op_mod != 3 || mod < 1 || mod > 2) return ST_BAD_PARAM;
      // The request is copied first because local_mad turns its buffer into the answer in place,
      // and the input mailbox must stay unchanged.
      memcpy(out, in, 256);
      memset(out + 256, 0, 256);
      local_mad(mod, out);
      return 0;
    case 0x016: {
      // The number inside the context must agree with the modifier, and a number in use is refused
      // until command 0x017 frees it.
      if (!hca_up || be32(in + 0x30) != mod || cqs.count(mod)) return ST_BAD_PARAM;
      cq_state c{};
      c.ring = addr64(in + 4);
      c.entries = 1u << (be32(in + 0x0c) >> 24);
      c.eqn = be32(in + 0x14);
      c.pd = be32(in + 0x18);
      c.key = be32(in + 0x1c);
      c.ci_rec = be32(in + 0x34);
      c.arm_rec = be32(in + 0x38);
      cqs[mod] = c;
      return 0;
    }
    case 0x017:
      if (!cqs.erase(mod)) return ST_BAD_PARAM;
      memset(out, 0, 64);
      return 0;
    case 0x019: {
      // Both completion queues must exist already, so they are created before the queue pair.
      if (!hca_up || qps.count(mod) || !cqs.count(be32(in + 0x84)) || !cqs.count(be32(in + 0xa4)))
        return ST_BAD_PARAM;
      qp_state q{};
      q.service = be32(in + 0x08) >> 16;
      uint32_t w10 = be32(in + 0x10);
      q.log_rq = w10 >> 19 & 0xf;
      q.log_sq = w10 >> 11 & 0xf;
      q.port = be32(in + 0x28) >> 24;
      q.pd = be32(in + 0x6c);
      // Both rings share the upper address half, so they have to lie in the same 4 GiB region.
      uint64_t upper = uint64_t(be32(in + 0x70)) << 32;
      q.key = be32(in + 0x74);
      q.send_cqn = be32(in + 0x84);
      q.send_ring = upper | (be32(in + 0x88) & ~0x3fu);
      q.send_rec = be32(in + 0x8c);
      q.recv_cqn = be32(in + 0xa4);
      q.recv_ring = upper | (be32(in + 0xa8) & ~0x3fu);
      q.recv_rec = be32(in + 0xac);
      // The send walker starts at the ring's base and from then on follows the links in the
      // requests.
      q.send_next = q.send_ring;
      qps[mod] = q;
      return 0;
    }
    case 0x01a:
    case 0x01b:
    case 0x01c: {
      auto it = qps.find(mod);
      if (it == qps.end()) return ST_BAD_PARAM;
      // Each opcode is valid from one state: 0x01a goes from 1 to 2, 0x01b from 2 to 3, and 0x01c
      // needs state 3. Any other order is refused as a bad state.
      uint32_t from = op == 0x01a ? 1 : op == 0x01b ? 2 : 3;
      qp_state& q = it->second;
      if (q.state != from) return ST_BAD_STATE;
      if (op == 0x01a) {
        q.remote_qpn = be32(in + 0x1c) & 0xffffff;
        q.remote_lid = be32(in + 0x2c) & 0xffff;
        q.recv_psn = be32(in + 0x9c) & 0xffffff;
      } else if (op == 0x01b) {
        q.send_psn = be32(in + 0x80) & 0xffffff;
      }
      // The last transition only stores a new qkey and leaves the queue pair in state 3.
      if (op == 0x01c) q.qkey = be32(in + 0xb0);
      else q.state = from + 1;
      return 0;
    }
    case 0x021:
      if (op_mod != 3 || !qps.erase(mod)) return ST_BAD_PARAM;
      return 0;
    case 0x027: {
      // The hash is the sum of the 16 GID bytes modulo 8, giving one of the eight group entries. A
      // GID of ff 12 followed by zeros sums to 273 and lands on entry 1; different GIDs can share
      // an entry.
      uint32_t sum = 0;
      for (int i = 0; i < 16; i++) sum += in[i];
      *out_param = sum % 8;
      return 0;
    }
    case 0x025:
      if (mod >= 8) return ST_BAD_PARAM;
      // Looking up an entry that was never written creates it filled with zeros, so it reads as
      // empty.
      memcpy(out, mgm[mod].data(), 64);
      return 0;
    case 0x026:
      if (mod >= 8) return ST_BAD_PARAM;
      memcpy(mgm[mod].data(), in, 64);
      return 0;
    default:
      return ST_BAD_PARAM;
  }
}

// Turns a 256-byte datagram into its answer in place. The method and attribute are read first
// because the method byte is overwritten; a request of another management class gets only an error
// status.
void fake_mt25218::local_mad(uint32_t port, uint8_t* mad) {
  uint8_t* d = mad + 64;
  uint16_t attr = be16(mad + 16);
  bool set = mad[3] == 0x02;
  bool lid_routed = mad[1] == 0x01 || mad[1] == 0x81;
  mad[3] = 0x81;
  if (!lid_routed) {
    put16(mad + 4, 0x000c);
    return;
  }
  put16(mad + 4, 0);
  uint32_t p = port - 1;
  // A set is applied before the answer is built, so the answer already shows the new values. A
  // requested state of zero means no change.
  if (set && attr == 0x0015) {
    lid[p] = be16(d + 16);
    sm_lid[p] = be16(d + 18);
    uint8_t want = d[32] & 0xf;
    if (want) set_port_state(port, want);
  }
  // The data part is wiped only after the set has taken its values from it; an unknown attribute
  // thus answers with zeros and an error status.
  memset(d, 0, 192);
  switch (attr) {
    case 0x0011:
      d[0] = 1;
      d[1] = 1;
      d[4] = 2;
      memcpy(d + 12, node_guid.data(), 8);
      break;
    case 0x0015:
      d[8] = 0xfe;
      d[9] = 0x80;
      put16(d + 16, lid[p]);
      put16(d + 18, sm_lid[p]);
      d[29] = 3;
      d[30] = 3;
      d[31] = 2;
      d[32] = static_cast<uint8_t>(1 << 4 | port_state[p]);
      d[35] = 0x11;
      break;
    case 0x0014:
      memcpy(d, node_guid.data(), 8);
      // Each port's GUID is the node GUID with the port number added to its last byte: 0x60
      // becomes 0x61 for port 1.
      d[7] = static_cast<uint8_t>(d[7] + port);
      break;
    case 0x0016:
      put16(d, 0xffff);
      break;
    default:
      put16(mad + 4, 0x000c);
  }
}

std::vector<uint8_t> fake_mt25218::smp_from_wire(uint32_t port, const std::vector<uint8_t>& mad) {
  std::vector<uint8_t> out(mad);
  // Shorter datagrams are padded with zeros, as local_mad works on the full 256 bytes.
  out.resize(256);
  local_mad(port, out.data());
  if (out[1] == 0x81) out[4] |= 0x80;  // directed route: the answer travels back
  return out;
}

// The port counts from 1. The state changes even when no event can be delivered.
void fake_mt25218::set_port_state(uint32_t port, uint8_t state) {
  port_state[port - 1] = state;
  raise_port_event(port);
}

bool fake_mt25218::raise_port_event(uint32_t port) {
  if (!eq.ring || !eq.mapped || !eq.entries) return false;
  uint8_t* e = dma.at(eq.ring + (eq.prod % eq.entries) * 32);
  if (!(e[31] & 0x80)) return false;  // the driver has not given it back: overrun
  // Clearing the entry also clears the owner bit in byte 31, which hands it to the driver.
  memset(e, 0, 32);
  put32(e, 9u << 16);
  put32(e + 12, port << 28);
  eq.prod++;
  return true;
}

// Places a completion if the queue has room and the driver has given the slot back; otherwise it
// returns false and changes nothing.
bool fake_mt25218::write_cqe(uint32_t cqn, const uint8_t cqe[32]) {
  auto it = cqs.find(cqn);
  if (it == cqs.end()) return false;
  cq_state& c = it->second;
  uint8_t* rec = db_record(c.ci_rec);
  uint32_t ci = rec ? be32(rec) : 0;
  // Both counters run freely and the unsigned difference stays right across a wrap. With 256
  // entries, 256 completions not yet consumed mean a full queue.
  if (c.prod - ci >= c.entries) return false;
  uint8_t* e = dma.at(c.ring + (c.prod % c.entries) * 32);
  if (!(e[0x1f] & 0x80)) return false;
  memcpy(e, cqe, 32);
  // Whatever the caller put there, the owner bit ends up clear, so the driver sees the entry as
  // its own.
  e[0x1f] &= 0x7f;
  c.prod++;
  return true;
}

void fake_mt25218::walk_send(uint32_t qpn) {
  auto it = qps.find(qpn);
  if (it == qps.end() || it->second.state < 3) {
    ADD_FAILURE() << "send doorbell for queue pair 0x" << std::hex << qpn << " not ready to send";
    return;
  }
  qp_state& q = it->second;
  uint8_t* rec = db_record(q.send_rec);
  if (!rec) return;
  // Only 16 bits of the counter are compared, while send_done runs on: at send_done 0xffff and a
  // record of 1, two requests are walked.
  uint32_t counter = be32(rec) & 0xffff;
  while ((q.send_done & 0xffff) != counter) {
    uint8_t* wqe = dma.at(q.send_next);
    packet pkt;
    pkt.qpn = qpn;
    // Reads a data segment (length, key, address) and copies its bytes without the last trim ones;
    // a length below trim yields an empty vector.
    auto segment = [&](const uint8_t* s, uint32_t trim) {
      uint32_t len = be32(s);
      pkt.data_key = be32(s + 4);
      const uint8_t* p = dma.at(addr64(s + 8));
      return std::vector<uint8_t>(p, p + (len >= trim ? len - trim : 0));
    };
    if (q.service == 3) {
      pkt.dlid = be32(wqe + 0x14) & 0xffff;
      pkt.grh = be32(wqe + 0x14) >> 23 & 1;
      pkt.sl = be32(wqe + 0x1c) >> 28;
      memcpy(pkt.dgid.data(), wqe + 0x20, 16);
      pkt.dest_qpn = be32(wqe + 0x30);
      pkt.qkey = be32(wqe + 0x34);
      pkt.data = segment(wqe + 0x40, 0);
    } else if (q.service == 7) {
      pkt.dlid = be32(wqe + 0x0c) >> 16;
      pkt.ud_headers = segment(wqe + 0x10, 0);
      pkt.data = segment(wqe + 0x20, 4);  // the byte count includes the ICRC
    } else {  // reliable connection: to the other end its context names
      pkt.dlid = q.remote_lid;
      pkt.dest_qpn = q.remote_qpn;
      pkt.psn = q.send_psn;
      // Sequence numbers have 24 bits, so 0xffffff is followed by 0.
      q.send_psn = (q.send_psn + 1) & 0xffffff;
      pkt.data = segment(wqe + 0x10, 0);
    }
    sent.push_back(pkt);
    uint8_t cqe[32] = {};
    put32(cqe, qpn);
    put32(cqe + 0x14, static_cast<uint32_t>(pkt.data.size()));
    // The completion names its request by the low half of the address, just as the links do.
    put32(cqe + 0x18, static_cast<uint32_t>(q.send_next));
    cqe[0x1c] = 0x0a;
    cqe[0x1d] = 0x80;
    write_cqe(q.send_cqn, cqe);
    // The request's first word links to the next one; its low six bits are not address. With a
    // ring at 0x123400000, a link of 0x23400081 leads to 0x123400080.
    q.send_next = (q.send_ring & ~0xffffffffull) | (be32(wqe) & ~0x3fu);
    q.send_done++;
  }
}

bool fake_mt25218::deliver(uint32_t qpn, const std::vector<uint8_t>& payload, uint16_t slid,
                           uint32_t src_qpn, const rx_opts& o) {
  auto it = qps.find(qpn);
  if (it == qps.end() || it->second.state < 2) return false;
  qp_state& q = it->second;
  uint8_t* rec = db_record(q.recv_rec);
  // A count equal to the driver's means no receive request is posted, and the packet is not taken.
  if (!rec || (be32(rec) & 0xffff) == (q.recv_done & 0xffff)) return false;
  // Requests are 64 bytes in a ring of 2^log_rq slots: with log_rq 3, the eleventh packet
  // (recv_done 10) uses slot 2, at offset 128.
  uint64_t wqe_addr = q.recv_ring + (q.recv_done % (1u << q.log_rq)) * 64;
  uint8_t* wqe = dma.at(wqe_addr);
  bool ud = q.service != 0;
  uint8_t opcode = o.opcode;
  uint32_t count = static_cast<uint32_t>(payload.size());
  const uint8_t* data_seg = wqe + 0x10;
  if (ud) {
    // Outside reliable connections, the first segment receives a 40-byte routing header and the
    // payload goes to the second. The completion counts both: 256 bytes of payload are reported as
    // 296.
    if (be32(wqe + 0x10) < 40) return false;
    uint8_t* grh = dma.at(addr64(wqe + 0x18));
    memset(grh, 0, 40);
    grh[8] = 0xfe;
    grh[9] = 0x80;
    grh[23] = static_cast<uint8_t>(slid);
    grh[24] = 0xfe;
    grh[25] = 0x80;
    memcpy(grh + 32, node_guid.data(), 8);
    data_seg = wqe + 0x20;
    count += 40;
  }
  // A payload too long for the buffer or a wrong key copies nothing, but the request is still used
  // up and completed with an error.
  if (payload.size() > be32(data_seg) || be32(data_seg + 4) != mkey)
    opcode = 0xfe;  // local length or protection error
  else
    memcpy(dma.at(addr64(data_seg + 8)), payload.data(), payload.size());
  uint8_t cqe[32] = {};
  put32(cqe, qpn);
  put32(cqe + 0x08, src_qpn);
  put32(cqe + 0x0c, slid);
  put32(cqe + 0x14, o.byte_count >= 0 ? static_cast<uint32_t>(o.byte_count) : count);
  put32(cqe + 0x18, static_cast<uint32_t>(wqe_addr + (o.wqe_offset >= 0 ? o.wqe_offset : 0)));
  cqe[0x1c] = opcode;
  // The request is consumed even if the completion queue turns out to be full and the result is
  // false.
  q.recv_done++;
  return write_cqe(q.recv_cqn, cqe);
}

bool fake_mt25218::deliver_rc(uint32_t qpn, const std::vector<uint8_t>& payload, uint16_t slid,
                              uint32_t src_qpn, uint32_t psn) {
  auto it = qps.find(qpn);
  if (it == qps.end() || it->second.service != 0 || it->second.state < 2) return false;
  qp_state& q = it->second;
  if (slid != q.remote_lid || src_qpn != q.remote_qpn || psn != q.recv_psn) {
    rc_dropped++;
    return false;
  }
  if (!deliver(qpn, payload, slid, src_qpn, {})) return false;
  // The expected number advances only for a packet that was taken, so a refused one can be
  // delivered again with the same PSN.
  q.recv_psn = (q.recv_psn + 1) & 0xffffff;
  return true;
}

uint32_t fake_mt25218::multicast_qpn(const std::array<uint8_t, 16>& gid) const {
  // Entries are searched by content and not by hash, so an entry stored under the wrong index is
  // still found. The top bit of the word at 0x20 marks it in use and the low 24 bits are the queue
  // pair.
  for (const auto& [index, e] : mgm)
    if ((e[0x20] & 0x80) && memcmp(e.data() + 0x10, gid.data(), 16) == 0)
      return be32(e.data() + 0x20) & 0xffffff;
  return 0;
}

uint64_t fake_mt25218::doorbell_io::read(uint64_t, unsigned int) {
  ADD_FAILURE() << "read of a doorbell";
  return 0;
}

void fake_mt25218::doorbell_io::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (!dev->decoding()) {
    dev->window_accesses_lost++;
    return;
  }
  uint32_t v = swap32(static_cast<uint32_t>(value));
  // Both doorbell windows share this type, so the object's identity tells them apart. Any offset
  // in the event-queue window just records the value.
  if (this == &dev->eq_db_) {
    dev->eq_consumer = v;
    return;
  }
  // A send doorbell is two words: the first is only held, and the second rings it. The upper 24
  // bits of the second are the queue pair, so 0x00040803 walks queue pair 0x408.
  if (offset == 0x10) {
    first = v;
  } else if (offset == 0x14) {
    dev->doorbells.emplace_back(first, v);
    dev->walk_send(v >> 8);
  } else {
    ADD_FAILURE() << "doorbell write at 0x" << std::hex << offset << " size " << size;
  }
}

}  // namespace zuvo_test
