// The MT25408-family adapter model: command register and firmware, memory
// mapping, queues, events, the management agent and the ports' wires.
#include "tests/host/fake_mt25408.h"

#include "net/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>


namespace zuvo_test {

namespace {

// Plays the adapter for a driver under test, turning its register writes into immediate changes of
// model state and of the host memory it has lent. Writing the go word runs the command before the
// write returns, and the outcome is left in the same register words. Commands must follow the
// bring-up order: firmware area, run firmware, context memory, initialise, then queues and ports,
// and each step checks the state left by earlier ones. Doorbells consume queue entries through the
// translation entries and write completions, while the deliver calls and port events feed data in
// from the test's side. Protocol errors come back as status bytes where a command can report them,
// and otherwise become test failures.
constexpr uint64_t HCR = 0x80680;
constexpr uint64_t RESET = 0xf0010;
constexpr uint32_t GO = 1u << 23, TOGGLE = 1u << 21;
// A scatter entry with this key ends the list in receive().
constexpr uint32_t EMPTY_KEY = 0x100;
constexpr uint64_t PAGE = 4096;

// The register words are big-endian on the bus, while hcr_ holds them in host order, so each
// access swaps once.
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
uint64_t addr64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// Opcodes whose input or output travels in a mailbox.
const std::set<uint16_t> in_mbox = {0x007, 0x00c, 0x00d, 0x011, 0x013, 0x016, 0x019, 0x01a, 0x01b,
                                    0x01c, 0x024, 0x026, 0x027, 0xffa, 0xffc, 0xfff};
// run() uses its in and out pointers without a check, so an opcode that needs a mailbox must be
// listed here or above, otherwise it is handed nullptr. Opcodes not in this set return their
// result in parameter words 3 and 4 instead.
const std::set<uint16_t> out_mbox = {0x003, 0x004, 0x014, 0x017, 0x024, 0x025, 0x043};

}  // namespace

// The function has to exist before dma can be bound to it, and both windows are mapped at the
// addresses put into the BARs, with the doorbell window going to uar_ and the command window to
// this object.
fake_mt25408::fake_mt25408(fake_pci_bus& pci, fake_bus& h, uint16_t device) : hw(h) {
  fn = &pci.add(0, 0, 6, 0, 0x15b3, device, 0x0c0600);
  fn->set32(0x10, static_cast<uint32_t>(BAR0));
  fn->set32(0x18, static_cast<uint32_t>(BAR2));
  fn->bar_size[0] = 0x100000;
  fn->bar_size[2] = 0x800000;
  dma = fake_dma(*fn);
  uar_.dev = this;
  hw.map_mmio(BAR0, 0x100000, this);
  hw.map_mmio(BAR2, 0x800000, &uar_);
  // After a reset the function answers nothing for a while.
  fn->config_read_hook = [this](uint32_t, uint32_t, uint32_t* value, zuvo::efi_status*) {
    // Returning false leaves the read to the ordinary configuration space, while true means that
    // the value is supplied here.
    if (!in_reset_) return false;
    // With reset_reads at 3, the first three reads give all ones and the fourth finds the counter
    // at 0, ends the reset and is answered normally. When reset_hangs is set the counter is not
    // touched and the reset goes on.
    if (!reset_hangs && reset_reads_left_-- == 0) {
      in_reset_ = false;
      return false;
    }
    *value = 0xffffffff;
    return true;
  };
}

fake_mt25408::~fake_mt25408() {
  // The hook captures this object, so it must go before the object does.
  fn->config_read_hook = nullptr;
  hw.unmap(this);
  hw.unmap(&uar_);
}

// Drops what the driver has set up, but keeps the records a test reads afterwards, such as
// commands, last_in, fa_hosts and icm_hosts.
void fake_mt25408::full_reset() {
  resets++;
  fw_running = hca_up = mpt_valid = false;
  fa.clear();
  aux.clear();
  icm.clear();
  mtt.clear();
  icm_size = 0;
  eq = {};
  cqs.clear();
  qps.clear();
  mcg.clear();
  for (auto& p : port) p = {};
  special_base = ~0u;
  memset(hcr_, 0, sizeof(hcr_));
  // The function's own registers go back to their power-on values.
  fn->set16(0x04, 0);
  // With the BARs and the command register at zero, the driver has to write back its saved
  // configuration before its register writes count again.
  fn->set32(0x10, 0);
  fn->set32(0x18, 0);
  in_reset_ = true;
  reset_reads_left_ = reset_reads;
}

uint64_t fake_mt25408::read(uint64_t offset, unsigned int size) {
  // Seven 32-bit words: 0 and 1 input parameter, 2 modifier, 3 and 4 output parameter, 6 status,
  // go bit, toggle and opcode.
  if (offset >= HCR && offset < HCR + 28 && size == 4) return swap32(hcr_[(offset - HCR) / 4]);
  ADD_FAILURE() << "read of the configuration window at 0x" << std::hex << offset;
  return 0;
}

void fake_mt25408::write(uint64_t offset, unsigned int size, uint64_t value) {
  // The reset is checked ahead of the memory decoding test below, so it works whatever the command
  // register holds. The value has the same bytes in both orders, so this check cannot reveal a
  // missing swap.
  if (offset == RESET && size == 4 && swap32(static_cast<uint32_t>(value)) == 0x01000001) {
    full_reset();
    return;
  }
  if (offset < HCR || offset >= HCR + 28 || size != 4) {
    ADD_FAILURE() << "write to the configuration window at 0x" << std::hex << offset;
    return;
  }
  if (!(fn->get16(0x04) & 0x2)) return;  // memory decoding off: the write is lost
  hcr_writes++;
  unsigned int word = static_cast<unsigned int>((offset - HCR) / 4);
  // Commands finish inside the write that starts them, so the go bit can be seen set here only
  // when stuck kept one from running.
  if (hcr_[6] & GO) {
    ADD_FAILURE() << "command register written while a command runs";
    return;
  }
  hcr_[word] = swap32(static_cast<uint32_t>(value));
  // Only the go word starts a command, so the driver must have written the parameter words before
  // it.
  if (word == 6 && (hcr_[6] & GO) && !stuck) execute();
}

// Enters one chunk, page by page, into a map from adapter address to host address. The low five
// bits of the host address carry the logarithm of the page count: a value of 2 means 16 KiB, gives
// four entries, and requires both addresses to be multiples of 16 KiB. A limit of 0 means no upper
// bound.
uint8_t fake_mt25408::map_chunk(std::map<uint64_t, uint64_t>& into, const uint8_t* e,
                                uint64_t limit) {
  uint64_t va = addr64(e);
  uint64_t host = addr64(e + 8);
  uint32_t log = be32(e + 12) & 0x1f;
  uint64_t size = PAGE << log;
  if ((va & 0xfff) || (host & 0xfff & ~0x1full) || va % size || (host & ~0xfffull) % size)
    return ST_BAD_PARAM;
  host &= ~0xfffull;
  if (limit && va + size > limit) return ST_BAD_PARAM;
  for (uint64_t off = 0; off < size; off += PAGE) {
    if (into.count(va + off)) return ST_BAD_PARAM;  // mapped twice
    into[va + off] = host + off;
  }
  return 0;
}

// Rounds the start down to its page, so a table that begins in the middle of a page still needs
// that whole page mapped.
bool fake_mt25408::icm_mapped(uint64_t base, uint64_t len) const {
  for (uint64_t a = base & ~(PAGE - 1); a < base + len; a += PAGE)
    if (!icm.count(a)) return false;
  return true;
}

// A table pointer in the initialisation block shares its low five bits with the logarithm of the
// table's entry count. A low word of 0x00010011 means base 0x10000 and 2^17 entries.
uint64_t fake_mt25408::table_base(size_t off) const {
  return uint64_t(be32(&init[off])) << 32 | (be32(&init[off + 4]) & ~0x1fu);
}
uint32_t fake_mt25408::log_of(size_t off) const { return be32(&init[off + 4]) & 0x1f; }

// Finds the host memory behind a byte of a queue buffer. With 8-byte entries, page offset 0 and
// offset 0x2040, it looks up the third entry, at mtt_addr + 16, and returns byte 0x40 of that
// page. Bit 0 of the entry marks it present. The pointer holds good only up to the end of the
// page, so callers translate each queue entry anew.
uint8_t* fake_mt25408::translate(uint32_t mtt_addr, uint32_t page_offset, uint64_t off) {
  uint64_t at = page_offset + off;
  auto it = mtt.find(mtt_addr + static_cast<uint32_t>(at / PAGE) * mtt_size);
  if (it == mtt.end() || !(it->second & 1)) {
    ADD_FAILURE() << "queue memory without a translation entry at 0x" << std::hex << mtt_addr
                  << " + page " << at / PAGE;
    return nullptr;
  }
  return dma.at((it->second & ~0xfffull) + at % PAGE);
}

// Decodes the go word, records the command for the test, applies the fault knobs and otherwise
// lets run() do the work. A command failed by a knob is still recorded but changes no adapter
// state.
void fake_mt25408::execute() {
  uint16_t op = hcr_[6] & 0xfff;
  uint32_t op_mod = hcr_[6] >> 12 & 0xf;
  uint32_t toggle = hcr_[6] & TOGGLE;
  uint64_t in_param = uint64_t(hcr_[0]) << 32 | hcr_[1];
  uint64_t out_param = uint64_t(hcr_[3]) << 32 | hcr_[4];
  commands.push_back(op);
  last_mod[op] = hcr_[2];
  last_op_mod[op] = op_mod;
  uint8_t status = 0;
  if ((in_mbox.count(op) && in_param % PAGE) || (out_mbox.count(op) && out_param % PAGE))
    status = ST_BAD_PARAM;  // mailboxes are 4 KiB aligned
  uint8_t* in = in_mbox.count(op) ? dma.at(in_param) : nullptr;
  uint8_t* out = out_mbox.count(op) ? dma.at(out_param) : nullptr;
  if (in && !status) last_in[op].assign(in, in + 1024);
  uint64_t out_imm = 0;
  auto f = fail.find(op);
  auto after = fail_after.find(op);
  if (status) {
  } else if (f != fail.end()) {
    status = f->second;
  } else if (after != fail_after.end() && after->second-- <= 0) {
    status = ST_INTERNAL;
  } else {
    status = run(op, op_mod, in_param, hcr_[2], &out_imm, in, out);
  }
  // Commands with an output mailbox leave words 3 and 4 alone, so the mailbox address remains
  // readable there. For the others a failure normally reads as zero.
  if (!out_mbox.count(op)) {
    hcr_[3] = static_cast<uint32_t>(out_imm >> 32);
    hcr_[4] = static_cast<uint32_t>(out_imm);
  }
  // Clears the go bit and puts the status in the top byte. The toggle is echoed so that the driver
  // can tell this answer from an older one.
  hcr_[6] = uint32_t(status) << 24 | (stale_toggle ? 0 : toggle);
}

// Carries out one command and returns its status byte. The two opcode sets gate it first: boot
// commands work at any time, setup commands once the firmware runs, and the rest only while hca_up
// is set.
uint8_t fake_mt25408::run(uint16_t op, uint32_t op_mod, uint64_t in_param, uint32_t mod,
                          uint64_t* out_param, uint8_t* in, uint8_t* out) {
  // Before the firmware runs only the firmware-area commands work.
  static const std::set<uint16_t> boot = {0x004, 0xfff, 0xffe, 0xff6};
  if (!fw_running && !boot.count(op)) return ST_BAD_STATE;
  static const std::set<uint16_t> before_init = {0x003, 0xffd, 0xffc, 0xffa, 0xff9, 0xffb, 0x007,
                                                 0x004, 0xfff, 0xffe, 0xff6};
  if (!hca_up && !before_init.count(op)) return ST_BAD_STATE;
  uint32_t log_qps = log_of(0x30), log_cqs = log_of(0x50), log_eqs = log_of(0x80);
  switch (op) {
    case 0x004:  // query firmware
      memset(out, 0, 256);
      put32(out, uint32_t(fw_pages) << 16);
      return 0;
    case 0xfff:  // map firmware area
      return mod == 1 ? map_chunk(fa, in, 0) : ST_BAD_PARAM;
    case 0xff6:  // run firmware
      // The firmware area must cover pages 0 to fw_pages - 1 without a hole. It may have been
      // mapped in several chunks.
      for (uint64_t p = 0; p < fw_pages; p++)
        if (!fa.count(p * PAGE)) return ST_BAD_RESOURCE;
      // Collected across resets, so a test can compare the pages lent in one start with those of
      // the next.
      for (auto& [va, host] : fa) fa_hosts.insert(host);
      fw_running = true;
      return 0;
    case 0xffe:  // unmap firmware area
      fa.clear();
      // Taking the firmware's memory away stops the firmware, and with it the adapter.
      fw_running = hca_up = false;
      return 0;
    case 0x003: {  // query device capabilities
      memset(out, 0, 256);
      put32(out + 0x10, uint32_t(log_reserved_qps) << 8);
      put32(out + 0x14, uint32_t(log_reserved_srqs) << 28);
      put32(out + 0x18, uint32_t(reserved_eqs) << 24 | uint32_t(log_reserved_cqs) << 8);
      put32(out + 0x1c, uint32_t(log_reserved_eqs) << 8);
      put32(out + 0x20, uint32_t(log_reserved_mtts) << 28 | uint32_t(log_reserved_mrws) << 8);
      put32(out + 0x34, ports);
      put32(out + 0x44, sensing ? 1u << 12 : 0);
      put32(out + 0x48, uint32_t(reserved_uars) << 28);
      put32(out + 0x80, qpc_size);
      put32(out + 0x84, uint32_t(auxc_size) << 16 | altc_size);
      put32(out + 0x88, uint32_t(eqc_size) << 16 | cqc_size);
      put32(out + 0x8c, uint32_t(srqc_size) << 16 | cmpt_size);
      put32(out + 0x90, uint32_t(mtt_size) << 16 | dmpt_size);
      return 0;
    }
    case 0xffd:  // set context memory size
      if (hca_up) return ST_BAD_STATE;
      // The size is kept as the upper limit for later mappings, and the reply tells the driver how
      // many auxiliary pages it must supply before initialising.
      icm_size = in_param;
      *out_param = aux_pages;
      return 0;
    case 0xffc:  // map auxiliary context memory
      if (mod != 1 || !icm_size) return ST_BAD_PARAM;
      return map_chunk(aux, in, uint64_t(aux_pages) * PAGE);
    case 0xffa: {  // map context memory
      if (mod != 1 || !icm_size) return ST_BAD_PARAM;
      uint8_t st = map_chunk(icm, in, icm_size);
      // Records only the first host page of the chunk, unlike fa_hosts, which holds every page of
      // the firmware area.
      if (!st) icm_hosts.insert(addr64(in + 8) & ~0xfffull);
      return st;
    }
    case 0xff9:  // unmap context memory
      // The page count must be a power of two. Zero passes as well and unmaps nothing, and pages
      // that were not mapped are ignored.
      if (mod & (mod - 1)) return ST_BAD_PARAM;
      for (uint64_t p = 0; p < mod; p++) icm.erase((in_param & ~0xfffull) + p * PAGE);
      return 0;
    case 0xffb:
      aux.clear();
      return 0;
    case 0x007: {  // initialise adapter
      // Each auxiliary page is one map entry, so the map's size says whether all of them have been
      // supplied.
      if (hca_up || aux.size() < aux_pages) return ST_BAD_STATE;
      memcpy(init.data(), in, 512);
      if (be32(&init[0]) != 0x02000000 || be32(&init[0xd0]) != 6) return ST_BAD_PARAM;
      // The four cmpt areas lie at fixed distances from address 0, not at addresses taken from the
      // block. With cmpt_size 64 the distance is 1 GiB, so they start at 0, 1, 2 and 3 GiB.
      uint64_t m = uint64_t(cmpt_size) << 24;
      const uint32_t logs[4] = {log_qps, log_of(0x48), log_cqs, log_eqs};
      for (int i = 0; i < 4; i++)
        if (!icm_mapped(i * m, uint64_t(cmpt_size) << logs[i])) return ST_BAD_RESOURCE;
      struct table {
        size_t off;
        uint64_t len;
      } tables[] = {
          {0x30, uint64_t(qpc_size) << log_qps},  {0x60, uint64_t(altc_size) << log_qps},
          {0x70, uint64_t(auxc_size) << log_qps}, {0x48, uint64_t(srqc_size) << log_of(0x48)},
          {0x50, uint64_t(cqc_size) << log_cqs},  {0x80, uint64_t(eqc_size) << log_eqs},
          {0xc0, 8192},                            {0xf0, uint64_t(dmpt_size) << be32(&init[0xf8])},
          {0x100, uint64_t(mtt_size) << 4},
      };
      for (const table& t : tables) {
        uint64_t base = table_base(t.off);
        if (t.len && base % t.len && t.off != 0xc0) return ST_BAD_PARAM;  // aligned to its size
        if (base + t.len > icm_size || !icm_mapped(base, t.len)) return ST_BAD_RESOURCE;
      }
      hca_up = true;
      return 0;
    }
    case 0x008:  // close adapter
      // The context memory, translation entries, group entries and port settings stay, and the
      // firmware keeps running. The driver still has to unmap the context memory itself.
      hca_up = mpt_valid = false;
      eq = {};
      cqs.clear();
      qps.clear();
      return 0;
    case 0x00d: {  // software-to-hardware memory key
      // Only the first unreserved index is accepted, which is 16 with log_reserved_mrws at 4.
      if (mod != (1u << log_reserved_mrws) || be32(in) != 0x00007f00) return ST_BAD_PARAM;
      if (!icm_mapped(table_base(0xf0) + uint64_t(mod) * dmpt_size, dmpt_size)) return ST_BAD_RESOURCE;
      uint32_t key = be32(in + 8);
      // The key that data segments must carry is the mailbox value rotated left by eight bits, so
      // 0xab000010 gives 0x000010ab.
      lkey = key << 8 | key >> 24;
      // Queue pairs are compared with this domain when they leave reset, so the memory key has to
      // be set up before them.
      pd = be32(in + 12) & 0xffffff;
      mpt_valid = true;
      return 0;
    }
    case 0x00f:
      if (mod != (1u << log_reserved_mrws) || !mpt_valid) return ST_BAD_PARAM;
      mpt_valid = false;
      return 0;
    case 0x011: {  // write translation entry
      uint32_t addr = be32(in + 4);
      uint64_t page = addr64(in + 16);
      uint32_t index = addr / mtt_size;
      // Takes one entry per command. With 8-byte entries and 16 of them reserved, the lowest
      // usable address is 128. The page address must have its present bit set and bits 1 to 11
      // clear.
      if (mod != 1 || addr % mtt_size || index < (1u << log_reserved_mtts) || !(page & 1) ||
          (page & 0xffe))
        return ST_BAD_PARAM;
      if (!icm_mapped(table_base(0x100) + addr, mtt_size)) return ST_BAD_RESOURCE;
      mtt[addr] = page;
      return 0;
    }
    case 0x013: {  // software-to-hardware event queue
      // A plain count takes precedence over the logarithm. With the defaults, 0 and 2, the first
      // usable event queue is number 4.
      uint32_t first = reserved_eqs ? reserved_eqs : 1u << log_reserved_eqs;
      // The model holds a single event queue, so a second one is refused until 0x014 has released
      // the first.
      if (mod < first || mod >= (1u << log_eqs) || eq.valid || be32(in) != 0x00020a00)
        return ST_BAD_PARAM;
      eq = {};
      eq.valid = true;
      eq.eqn = mod;
      eq.page_offset = be32(in + 0x08);
      eq.log_size = be32(in + 0x0c) >> 24 & 0x1f;
      eq.mtt_addr = be32(in + 0x1c);
      // Only the first page is looked up here. A missing later page shows when the queue reaches
      // it.
      if (!translate(eq.mtt_addr, eq.page_offset, 0)) return ST_BAD_PARAM;
      return 0;
    }
    case 0x012:  // map event queue
      if (!eq.valid || (mod & 0x3ff) != eq.eqn) return ST_BAD_PARAM;
      // The low ten bits of the modifier name the queue and the top bit asks for unmapping. Events
      // flow only when the mask selects all types, so a partial mask succeeds but leaves the queue
      // silent.
      eq.mapped = !(mod >> 31) && in_param == ~0ull;
      return 0;
    case 0x014:
      if (!eq.valid || mod != eq.eqn || op_mod != 1) return ST_BAD_PARAM;
      memset(out, 0, 64);
      eq = {};
      return 0;
    case 0x016: {  // software-to-hardware completion queue
      // The completion queue must name the live event queue, which fixes the order in which the
      // driver creates them.
      if (mod < (1u << log_reserved_cqs) || mod >= (1u << log_cqs) || cqs.count(mod) ||
          be32(in) != 0x00000a00 || be32(in + 0x14) != eq.eqn || !eq.valid)
        return ST_BAD_PARAM;
      cq_state c{};
      c.page_offset = be32(in + 0x08);
      c.log_size = be32(in + 0x0c) >> 24 & 0x1f;
      c.eqn = be32(in + 0x14);
      c.mtt_addr = be32(in + 0x1c);
      c.doorbell = addr64(in + 0x38);
      if (!translate(c.mtt_addr, c.page_offset, 0)) return ST_BAD_PARAM;
      cqs[mod] = c;
      return 0;
    }
    case 0x017:
      if (!cqs.erase(mod)) return ST_BAD_PARAM;
      memset(out, 0, 64);
      return 0;
    case 0x019: {  // reset to init
      // A queue pair number may carry extra bits above its table index: with log_qps at 6,
      // 0x480010 has index 16.
      uint32_t index = mod & ((1u << log_qps) - 1);
      bool special = special_base != ~0u && mod >= special_base && mod < special_base + 4;
      // With special_base at 8, numbers 8 to 11 are the special ones and other queue pairs need an
      // index of 16 or more. Numbers wider than 24 bits and numbers in use are refused.
      if ((!special && (index < special_base + 8 || mod >> 24)) || qps.count(mod)) return ST_BAD_PARAM;
      // Holds both queue sizes and strides. 0x293300 gives 64 send entries of 128 bytes and 32
      // receive entries of 32 bytes, the only two strides accepted below.
      uint32_t w10 = be32(in + 0x10);
      qp_state q{};
      q.service = be32(in + 0x08) >> 16 & 0xff;
      q.sq_stride = 16u << (w10 >> 8 & 7);
      q.log_sq = w10 >> 11 & 0x1f;
      q.rq_stride = 16u << (w10 >> 16 & 7);
      q.log_rq = w10 >> 19 & 0x1f;
      q.send_cqn = be32(in + 0x84);
      q.recv_cqn = be32(in + 0xa4);
      q.page_offset = be32(in + 0x98) & 0xfc0;
      q.recv_doorbell = addr64(in + 0xa8);
      q.mtt_addr = be32(in + 0xd4);
      // Both completion queues must exist already and the protection domain must match the one
      // from the memory key.
      if ((be32(in + 0x08) & 0xffff) != 0x1800 || (be32(in + 0x0c) & 0xffffff) != pd ||
          !cqs.count(q.send_cqn) || !cqs.count(q.recv_cqn) || q.sq_stride != 128 ||
          q.rq_stride != 32)
        return ST_BAD_PARAM;
      if (!translate(q.mtt_addr, q.page_offset, 0)) return ST_BAD_PARAM;
      qps[mod] = q;
      return 0;
    }
    case 0x01a:
    case 0x01b:
    case 0x01c: {
      auto it = qps.find(mod);
      if (it == qps.end()) return ST_BAD_PARAM;
      qp_state& q = it->second;
      // The three commands need states 1, 2 and 3 in turn. The first two move the queue pair one
      // state on, while 0x01c leaves it ready to send.
      uint32_t from = op == 0x01a ? 1 : op == 0x01b ? 2 : 3;
      if (q.state != from) return ST_BAD_STATE;
      if (op == 0x01a) {
        q.port = ((in[0x40] >> 6) & 1) + 1u;  // bit 6: the second port
        q.remote_qpn = be32(in + 0x1c) & 0xffffff;
        q.remote_lid = be32(in + 0x24) & 0xffff;
        q.recv_psn = be32(in + 0x9c) & 0xffffff;
      } else if (op == 0x01b) {
        q.send_psn = be32(in + 0x80) & 0xffffff;
      }
      if (op == 0x01c) {
        // The key is taken over only when the option mask in the first word asks for it.
        if (be32(in) & 0x20) q.qkey = be32(in + 0xb0);
      } else {
        q.state = from + 1;
      }
      return 0;
    }
    case 0x021:
      if (op_mod != 3 || !qps.erase(mod)) return ST_BAD_PARAM;
      return 0;
    case 0x023:
      // The base of the special queue pairs must lie above the reserved ones and be a multiple of
      // eight.
      if (mod < (1u << log_reserved_qps) || mod % 8) return ST_BAD_PARAM;
      special_base = mod;
      return 0;
    case 0x024:  // management datagram
      if (op_mod != 3 || mod < 1 || mod > ports) return ST_BAD_PARAM;
      // The request is copied to the output mailbox first because local_mad() turns it into the
      // answer in place.
      memcpy(out, in, 256);
      memset(out + 256, 0, 256);
      local_mad(mod, out);
      return 0;
    case 0x027:  // multicast GID hash
      *out_param = hash_of(in);
      return 0;
    case 0x025:
      if (mod >= 128) return ST_BAD_INDEX;
      // An entry that was never written is created here and reads as zeros.
      memcpy(out, mcg[mod].data(), 64);
      return 0;
    case 0x026:
      if (mod >= 128) return ST_BAD_INDEX;
      memcpy(mcg[mod].data(), in, 64);
      return 0;
    case 0x043:  // query port
      if (mod < 1 || mod > ports) return ST_BAD_PARAM;
      memset(out, 0, 64);
      put32(out, caps[mod - 1]);
      memcpy(out + 0x12, mac[mod - 1].data(), 6);
      return 0;
    case 0x04d:
      if (!sensing) return ST_BAD_OP;
      if (mod < 1 || mod > ports) return ST_BAD_PARAM;
      *out_param = sense[mod - 1];
      return 0;
    case 0x00c: {  // set port
      uint32_t p = mod & 0xff;
      if (p < 1 || p > ports) return ST_BAD_PARAM;
      port_state& ps = port[p - 1];
      if (op_mod == 0) {
        if (be32(in) != 0x10784012) return ST_BAD_PARAM;
        ps.ib_set = true;
      } else if (op_mod == 1 && (mod & 0x100)) {
        uint32_t qpn = be32(in);
        // The Ethernet receive queue pair must be ready to send before the port may use it. The
        // existence test comes first, since indexing the map would otherwise create an entry.
        if (!qps.count(qpn) || qps[qpn].state != 3 || be32(in + 0x14) != (qpn | 0x80000000u))
          return ST_BAD_PARAM;
        ps.eth_qpn = qpn;
      } else if (op_mod == 1) {
        ps.eth_general = true;
        ps.mtu = be32(in + 4) & 0xffff;
      } else {
        return ST_BAD_PARAM;
      }
      return 0;
    }
    case 0x009: {  // initialise port
      if (mod < 1 || mod > ports) return ST_BAD_PARAM;
      port_state& ps = port[mod - 1];
      bool eth = ps.eth_general;
      // An Ethernet port needs both its general settings and its receive queue pair, and an
      // Infiniband port needs its capabilities set.
      if (eth ? !ps.eth_qpn : !ps.ib_set) return ST_BAD_STATE;
      ps.open = true;
      // The link event is raised before the command completes. It is lost if no event queue is
      // mapped by then.
      if (link_up[mod - 1]) {
        if (eth)
          port_event(mod, true);
        else
          set_port_state(mod, 2);
      }
      return 0;
    }
    case 0x00a:
      if (mod < 1 || mod > ports) return ST_BAD_PARAM;
      // Forgets the port's settings along with its link state, so it must be configured again
      // before the next 0x009. No event is raised.
      port[mod - 1] = {};
      return 0;
    default:
      return ST_BAD_OP;
  }
}

// Adds up the bytes, so two GIDs with the same bytes in a different order share an index. That
// makes collisions easy to build in a test.
uint32_t fake_mt25408::hash_of(const uint8_t* gid) const {
  uint32_t sum = 0;
  for (int i = 0; i < 16; i++) sum += gid[i];
  return sum % 128;
}

// Rewrites a 256-byte datagram into its answer, with attribute data starting at byte 64. Other
// management classes get an error status and keep their data.
void fake_mt25408::local_mad(uint32_t p, uint8_t* mad) {
  uint8_t* d = mad + 64;
  uint16_t attr = be16(mad + 16);
  bool set = mad[3] == 0x02;
  bool smp = mad[1] == 0x01 || mad[1] == 0x81;
  mad[3] = 0x81;
  if (!smp) {
    put16(mad + 4, 0x000c);  // unsupported class
    return;
  }
  put16(mad + 4, 0);
  port_state& ps = port[p - 1];
  // New values have to be taken out before the data area is cleared below, and the answer then
  // already shows them.
  if (set && attr == 0x0015) {
    ps.lid = be16(d + 16);
    ps.sm_lid = be16(d + 18);
    // A state of 0 means no change. Any other value raises a port event, even if the port was in
    // that state already.
    if (uint8_t want = d[32] & 0xf) set_port_state(p, want);
  }
  memset(d, 0, 192);
  switch (attr) {
    case 0x0011:  // NodeInfo
      d[0] = 1;
      d[1] = 1;
      d[2] = 1;
      d[3] = static_cast<uint8_t>(ports);
      memcpy(d + 12, node_guid.data(), 8);
      break;
    case 0x0014:  // GUIDInfo: the port GUID
      memcpy(d, node_guid.data(), 8);
      // The port number is added to the last byte of the node GUID, so one ending in 80 00 gives
      // 80 02 for port 2.
      d[7] = static_cast<uint8_t>(d[7] + p);
      break;
    case 0x0015:  // PortInfo
      d[8] = 0xfe;
      d[9] = 0x80;
      put16(d + 16, ps.lid);
      put16(d + 18, ps.sm_lid);
      d[29] = 3;
      d[30] = 3;
      d[31] = 2;
      d[32] = static_cast<uint8_t>(1 << 4 | ps.state);
      d[35] = 0x11;
      break;
    case 0x0016:  // P_Key table
      put16(d, 0xffff);
      break;
    default:
      put16(mad + 4, 0x000c);
  }
}

std::vector<uint8_t> fake_mt25408::smp_from_wire(uint32_t p, const std::vector<uint8_t>& mad) {
  std::vector<uint8_t> out(mad);
  out.resize(256);
  local_mad(p, out.data());
  if (out[1] == 0x81) out[4] |= 0x80;  // directed route: the answer travels back
  return out;
}

void fake_mt25408::set_port_state(uint32_t p, uint8_t state) {
  port[p - 1].state = state;
  // State 1 is reported as down and states from 2 on as up. The state changes even if the event
  // cannot be delivered.
  port_event(p, state >= 2);
}

bool fake_mt25408::port_event(uint32_t p, bool up) {
  uint8_t e[32] = {};
  put32(e, 0x09u << 16 | (up ? 4u : 1u));
  put32(e + 12, p << 28);
  return raise_event(e);
}

// Returns false when the event was lost. A full queue is only counted in eq_overruns, so a test
// may provoke it on purpose.
bool fake_mt25408::raise_event(const uint8_t entry[32]) {
  if (!eq.valid || !eq.mapped) return false;
  uint32_t n = 1u << eq.log_size;
  if (eq.prod - eq.consumer >= n) {
    eq_overruns++;
    return false;
  }
  uint8_t* e = translate(eq.mtt_addr, eq.page_offset, uint64_t(eq.prod % n) * 32);
  if (!e) return false;
  memcpy(e, entry, 31);
  // Bit 7 of the last byte carries the parity of the pass through the ring. With 64 entries,
  // events 0 to 63 are written with 0 and event 64 reuses slot 0 with 0x80, which is how the
  // driver tells new from old.
  e[31] = static_cast<uint8_t>((entry[31] & 0x7f) | ((eq.prod / n) & 1 ? 0x80 : 0));
  eq.prod++;
  return true;
}

bool fake_mt25408::write_cqe(uint32_t cqn, const uint8_t cqe[32]) {
  auto it = cqs.find(cqn);
  if (it == cqs.end()) return false;
  cq_state& c = it->second;
  uint32_t n = 1u << c.log_size;
  uint32_t consumer = be32(dma.at(c.doorbell)) & 0xffffff;
  // The consumer record has 24 bits, so the difference is taken modulo 2^24: producer 0x1000002
  // and consumer 0xfffffe leave 4 entries outstanding.
  if (((c.prod - consumer) & 0xffffff) >= n) {
    ADD_FAILURE() << "completion queue 0x" << std::hex << cqn << " overrun";
    return false;
  }
  uint8_t* e = translate(c.mtt_addr, c.page_offset, uint64_t(c.prod % n) * 32);
  if (!e) return false;
  memcpy(e, cqe, 31);
  e[31] = static_cast<uint8_t>((cqe[31] & 0x7f) | ((c.prod / n) & 1 ? 0x80 : 0));
  c.prod++;
  return true;
}

// Sends every entry posted since the last doorbell. The doorbell names only the queue pair, so the
// owner bits alone decide where the walk stops.
void fake_mt25408::walk_send(uint32_t qpn) {
  auto it = qps.find(qpn);
  if (it == qps.end() || it->second.state < 3) {
    ADD_FAILURE() << "send doorbell for queue pair 0x" << std::hex << qpn << " not ready to send";
    return;
  }
  qp_state& q = it->second;
  uint32_t n = 1u << q.log_sq;
  for (;;) {
    uint8_t* wqe = translate(q.mtt_addr, q.page_offset, uint64_t(q.send_counter % n) * q.sq_stride);
    if (!wqe) return;
    bool owner = wqe[0] & 0x80;
    // An entry counts as posted when its top bit matches the parity of the pass. On the first pass
    // that means a clear bit, so the driver must set it in unused slots: a zeroed slot would be
    // taken as posted and fail the opcode check.
    if (owner != (((q.send_counter / n) & 1) != 0)) return;  // not yet posted
    if ((be32(wqe) & 0x1f) != 0x0a) {
      ADD_FAILURE() << "send entry with opcode " << (be32(wqe) & 0x1f);
      return;
    }
    // The entry's size in units of 16 bytes. A UD entry has 5: one control unit, three for the
    // address and one data segment at 0x40.
    uint32_t ds = be32(wqe + 4) & 0x3f;
    // Copies the data out at once, so the driver may reuse its buffer afterwards. A segment
    // shorter than trim yields no bytes.
    auto segment = [&](const uint8_t* s, uint32_t trim) {
      uint32_t len = be32(s);
      if (be32(s + 4) != lkey) ADD_FAILURE() << "data segment with key 0x" << std::hex << be32(s + 4);
      const uint8_t* p = dma.at(addr64(s + 8));
      return std::vector<uint8_t>(p, p + (len >= trim ? len - trim : 0));
    };
    uint32_t byte_count = 0;
    // Service 7 serves both raw Ethernet and management queue pairs, and the port's configuration
    // tells them apart. The range test keeps port 0, meaning not yet set, from indexing the array.
    bool eth_port = q.port >= 1 && q.port <= ports && port[q.port - 1].eth_general;
    if (q.service == 7 && eth_port) {
      if (ds != 2 || (be32(wqe + 8) & 0x0e) != 0x0e) ADD_FAILURE() << "Ethernet send entry";
      sent.push_back(segment(wqe + 0x10, 0));
      byte_count = static_cast<uint32_t>(sent.back().size());
    } else {
      packet pkt;
      pkt.qpn = qpn;
      pkt.port = q.port;
      if (q.service == 3) {
        if (ds != 5 || (be32(wqe + 0x10) & 0xffffff) != pd) ADD_FAILURE() << "UD send entry";
        pkt.dlid = be32(wqe + 0x14) & 0xffff;
        pkt.grh = be32(wqe + 0x14) >> 23 & 1;
        pkt.sl = be32(wqe + 0x1c) >> 28;
        memcpy(pkt.dgid.data(), wqe + 0x20, 16);
        pkt.dest_qpn = be32(wqe + 0x30);
        pkt.qkey = be32(wqe + 0x34);
        pkt.data = segment(wqe + 0x40, 0);
      } else if (q.service == 7) {
        if (ds != 3) ADD_FAILURE() << "management send entry";
        pkt.dlid = be32(wqe + 0x0c) >> 16;
        pkt.headers = segment(wqe + 0x10, 0);
        pkt.data = segment(wqe + 0x20, 4);  // the count covers the invariant CRC
      } else {  // reliable connection: to the other end named at ready-to-receive
        if (ds != 2 || (be32(wqe + 8) & 0x0e) != 0x0c) ADD_FAILURE() << "RC send entry";
        pkt.dlid = q.remote_lid;
        pkt.dest_qpn = q.remote_qpn;
        pkt.data = segment(wqe + 0x10, 0);
      }
      byte_count = static_cast<uint32_t>(pkt.data.size());
      sent_ib.push_back(pkt);
    }
    uint8_t cqe[32] = {};
    put32(cqe, qpn);
    put32(cqe + 0x14, byte_count);
    put32(cqe + 0x18, (q.send_counter & 0xffff) << 16);
    // Marks a send completion. Receive completions leave these low seven bits at zero, and
    // write_cqe() adds the owner bit.
    cqe[0x1f] = 0x40;
    q.send_counter++;
    write_cqe(q.send_cqn, cqe);
  }
}

// Puts a message into the next posted receive entry and completes it. Returns false if the queue
// pair is not ready, nothing is posted or the completion cannot be written.
bool fake_mt25408::receive(uint32_t qpn, const std::vector<uint8_t>& head,
                           const std::vector<uint8_t>& body, uint8_t cqe[32], const rx_opts& o) {
  auto it = qps.find(qpn);
  if (it == qps.end() || it->second.state < 2) return false;
  qp_state& q = it->second;
  uint32_t producer = be32(dma.at(q.recv_doorbell)) & 0xffff;
  // The producer record has 16 bits, so only the low half of the counter is compared.
  if (producer == (q.recv_counter & 0xffff)) return false;  // nothing posted
  uint32_t n = 1u << q.log_rq;
  // The receive queue follows the send queue in the same buffer. With 64 send entries of 128 bytes
  // it starts 8192 bytes in.
  uint64_t rq_start = uint64_t(q.sq_stride) << q.log_sq;
  uint8_t* wqe = translate(q.mtt_addr, q.page_offset, rq_start + uint64_t(q.recv_counter % n) * q.rq_stride);
  if (!wqe) return false;
  std::vector<uint8_t> all(head);
  all.insert(all.end(), body.begin(), body.end());
  size_t done = 0;
  for (uint32_t s = 0; s < q.rq_stride / 16 && done < all.size(); s++) {
    const uint8_t* seg = wqe + s * 16;
    if (be32(seg + 4) == EMPTY_KEY) break;
    if (be32(seg + 4) != lkey) {
      ADD_FAILURE() << "receive scatter entry with key 0x" << std::hex << be32(seg + 4);
      break;
    }
    // Each scatter entry takes up to its own length, and the next continues where it stopped.
    size_t take = std::min<size_t>(be32(seg), all.size() - done);
    memcpy(dma.at(addr64(seg + 8)), all.data() + done, take);
    done += take;
  }
  // What did not fit is dropped; the completion still counts it.
  put32(cqe, (be32(cqe) & 0xff000000) | (o.qpn >= 0 ? uint32_t(o.qpn) : qpn));
  put32(cqe + 0x14, o.byte_count >= 0 ? uint32_t(o.byte_count) : uint32_t(all.size()));
  uint32_t counter = o.counter >= 0 ? uint32_t(o.counter) : q.recv_counter;
  put32(cqe + 0x18, (counter & 0xffff) << 16);
  // Advances by the true count even when the completion reported a made-up counter.
  q.recv_counter++;
  return write_cqe(q.recv_cqn, cqe);
}

bool fake_mt25408::deliver_ib(uint32_t qpn, const std::vector<uint8_t>& payload, uint16_t slid,
                              uint32_t src_qpn, bool grh, const std::array<uint8_t, 16>& sgid,
                              const rx_opts& o) {
  auto it = qps.find(qpn);
  if (it == qps.end()) return false;
  uint8_t cqe[32] = {};
  std::vector<uint8_t> head;
  // Service 0 queue pairs get the payload alone. Others always have 40 bytes in front, so a
  // 100-byte payload is reported as 140 bytes.
  if (it->second.service != 0) {
    head.assign(40, 0);  // the global route header, or room for it
    if (grh) {
      head[0] = 0x60;
      memcpy(head.data() + 8, sgid.data(), 16);
      memcpy(head.data() + 24, node_guid.data(), 8);  // only its interface part matters here
    }
  }
  put32(cqe + 0x08, (grh ? 0x80000000u : 0) | (src_qpn & 0xffffff));
  put32(cqe + 0x0c, slid);
  return receive(qpn, head, payload, cqe, o);
}

// Hands the frame to the first open port with an Ethernet queue pair. Later ports are not tried if
// that one refuses it.
bool fake_mt25408::deliver_eth(const std::vector<uint8_t>& frame, const rx_opts& o) {
  for (uint32_t p = 0; p < ports; p++) {
    if (!port[p].open || !port[p].eth_qpn) continue;
    uint8_t cqe[32] = {};
    std::vector<uint8_t> f(frame);
    // Takes the four tag bytes out of the frame, so 64 bytes arrive as 60, and reports the VLAN in
    // the completion. The length test leaves room for the Ethernet header and the tag.
    if (strip_vlan && f.size() >= 18 && f[12] == 0x81 && f[13] == 0x00) {
      uint16_t vid = be16(&f[14]) & 0xfff;
      f.erase(f.begin() + 12, f.begin() + 16);
      put32(cqe, 1u << 29);
      put32(cqe + 0x0c, uint32_t(o.vlan ? o.vlan : vid) << 16);
    }
    return receive(port[p].eth_qpn, {}, f, cqe, o);
  }
  return false;
}

bool fake_mt25408::deliver(const std::vector<uint8_t>& frame) { return deliver_eth(frame, {}); }

// Looks only at the slot the hash selects and compares the stored GID, so a colliding group gives
// 0 rather than another group's queue pair.
uint32_t fake_mt25408::multicast_qpn(const std::array<uint8_t, 16>& gid) const {
  auto it = mcg.find(hash_of(gid.data()));
  if (it == mcg.end() || !(be32(it->second.data() + 4) & 0xffffff)) return 0;
  if (memcmp(it->second.data() + 0x10, gid.data(), 16) != 0) return 0;
  return be32(it->second.data() + 0x20) & 0xffffff;
}

// Looks through indices 0 to 15 and skips this adapter's devices of other link types.
zuvo::net_device* fake_mt25408::bound_netdev(zuvo::pci_device* pci) const {
  for (uint32_t i = 0; i < 16; i++) {
    zuvo::net_device* n = zuvo::net_device_find_by_index(i);
    if (n && n->dev == &pci->dev && strcmp(n->ll_protocol->name, "Ethernet") == 0) return n;
  }
  return nullptr;
}

uint64_t fake_mt25408::uar_io::read(uint64_t, unsigned int) {
  ADD_FAILURE() << "read of a doorbell page";
  return 0;
}

void fake_mt25408::uar_io::write(uint64_t offset, unsigned int size, uint64_t value) {
  uint32_t v = swap32(static_cast<uint32_t>(value));
  if (size != 4) {
    ADD_FAILURE() << "doorbell write of size " << size;
    return;
  }
  if (offset == 0x80014) {
    // The queue pair number sits in the upper 24 bits, so 0x00004000 means 0x40. The entries are
    // sent and completed before this write returns.
    dev->send_doorbells.push_back(v);
    dev->walk_send(v >> 8);
    return;
  }
  uint64_t page = offset / PAGE, in_page = offset % PAGE;
  if (in_page >= 0x800 && in_page < 0x820 && (in_page - 0x800) % 8 == 0) {
    // Each page holds the doorbells of four event queues, eight bytes apart from 0x800. Queue 5 is
    // at offset 0x1808: page 1, second slot.
    uint32_t eqn = static_cast<uint32_t>(page * 4 + (in_page - 0x800) / 8);
    if (eqn == dev->eq.eqn && dev->eq.valid) {
      // Only the 24-bit consumer index is used, and it frees room for raise_event(). The top byte
      // is ignored.
      dev->eq.consumer = v & 0xffffff;
      return;
    }
  }
  ADD_FAILURE() << "doorbell write at 0x" << std::hex << offset;
}

}  // namespace zuvo_test
