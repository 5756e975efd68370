// A multi-function 10-gigabit adapter with its firmware.
#include "tests/host/fake_nx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Hub agents behind the small BAR's window: {block, window value}.
constexpr struct {
  // Used only with the 2 MiB BAR: the upper 12 bits of the window register are compared with
  // value, and block then becomes bits 20 and up of the CRB address.
  uint32_t block, value;
} AGENTS[] = {{1, 0x773},   {34, 0x416}, {51, 0x421}, {2, 0x295}, {17, 0x340},
              {18, 0x341}, {19, 0x342}, {20, 0x343}, {15, 0x34b}};

// These are CRB addresses, as they stand after crb_address() has applied the window, not offsets
// into the BAR.
constexpr uint32_t CMD = 0x2202218, ARG1 = 0x220221c, ARG2 = 0x2202220, ARG3 = 0x2202224,
                   SIGNATURE = 0x2202228, CMDPEG = 0x2202250, RCVPEG = 0x220233c,
                   BOOT_LOADER = 0x22021fc, DMA_SHIFT = 0x2202198, BOOT_0 = 0x2202240,
                   BOOT_1 = 0x220223c, BOOT_2 = 0x22022fc, PEG_START = 0x330005c,
                   ROM_STATUS = 0x3300008, MAC_BASE = 0x22021c0, PORTS = 0x22020fc,
                   LINK = 0x2202298, INT_VECTOR = 0x110100, INT_STATE = 0x11206c,
                   CLP_CMD = 0x22020c0, CLP_LOW = 0x22020c4, CLP_HIGH = 0x22020c8,
                   CLP_CTRL = 0x22020cc, FW_REGS = 0x2202000;
constexpr uint32_t TARGET_STATUS[8] = {0x110118, 0x110160, 0x110164, 0x110168,
                                       0x110360, 0x110364, 0x110368, 0x11036c};
constexpr uint32_t TARGET_MASK[8] = {0x110128, 0x110170, 0x110174, 0x110178,
                                     0x110370, 0x110374, 0x110378, 0x11037c};
// Per-port registers the firmware hands out, as offsets from FW_REGS.
constexpr uint32_t RX_PRODUCER = 0x300, STATUS_CONSUMER = 0x304, RX_INT = 0x308, TX_PRODUCER = 0x30c;
// Ports are 16 bytes apart, so port 2 has its receive producer at 0x320. The create responses
// carry this offset, and crb_write() matches it with FW_REGS added.
uint32_t port_reg(unsigned int port, uint32_t reg) { return reg + 0x10 * port; }
}  // namespace

fake_nx::fake_nx(fake_pci_bus& pci, fake_bus& h, unsigned int p, uint32_t size, bool started)
    : hw(h), port(p), bar_size(size) {
  for (unsigned int f = 0; f < 4; f++) {
    // Only the probed function gets a BAR; the other three exist in configuration space alone.
    fake_pci_function& pf = f == port ? pci.add(0, 3, 0, f, 0x4040, 0x0100, 0x020000)
                                      : pci.add_config_only(0, 3, 0, f, 0x4040, 0x0100);
    pf.set32(0xc8, 0x1234);
    pf.set8(0x0e, 0x80);  // multi-function
    if (f == port) fn = &pf;
    else siblings.push_back(&pf);
  }
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = size;
  // at() resolves addresses with the function's mapping offset, so the driver must hand the device
  // mapped addresses, not its own pointers.
  dma.offset = fn->map_offset;
  hw.map_mmio(MMIO_BASE, size, this);
  for (unsigned int i = 0; i < 8; i++) {
    const uint8_t m[6] = {0x00, 0x0e, 0x1e, 0x10, 0x20, static_cast<uint8_t>(0x30 + i)};
    std::copy(m, m + 6, mac[i]);
  }
  crb[PORTS] = 0xf;
  crb[LINK] = 0x1111;
  crb[INT_STATE] = 0x100;
  if (started) {
    crb[CMDPEG] = 0xf00f;
    crb[BOOT_LOADER] = 0;
    running = true;
  } else {
    crb[CMDPEG] = 0;
    // A cold card starts with this marker, and the driver must have zeroed it by the time it
    // writes PEG_START, where crb_write() checks it.
    crb[BOOT_LOADER] = 0x55555555;
  }
}

fake_nx::~fake_nx() {
  hw.unmap(this);
  fn->bus = 0xfe;
  for (auto* f : siblings) f->bus = 0xfe;
}

uint32_t fake_nx::reg(uint32_t address) const {
  auto it = crb.find(address);
  // Looking up with find() keeps this const: a register nobody wrote reads as 0 and gains no map
  // entry.
  return it == crb.end() ? 0 : it->second;
}

uint32_t fake_nx::crb_address(uint64_t offset, bool* is_window) {
  *is_window = false;
  // The window register is recognised before translation, so it stays reachable whatever it holds.
  // In the two larger layouts its bit 0x2000000 selects the upper half of CRB space: with that bit
  // set, offset 0x202218 of the 32 MiB BAR, or 0x6202218 of the 128 MiB one, reaches CMD at
  // 0x2202218.
  switch (bar_size) {
    case 32 * MIB:
      if (offset == 0x110210) return *is_window = true, 0;
      return static_cast<uint32_t>(offset) | (window & 0x2000000);
    case 128 * MIB:
      if (offset == 0x6110210) return *is_window = true, 0;
      EXPECT_GE(offset, 0x6000000u) << "below the CRB aperture";
      return static_cast<uint32_t>(offset - 0x6000000) | (window & 0x2000000);
    case 2 * MIB:
      if (offset == 0x130060) return *is_window = true, 0;
      EXPECT_TRUE(offset >= 0x1e0000 && offset < 0x1f0000) << "outside the window: " << offset;
      // With window 0x41600000, value 0x416 selects block 34 (0x22), and offset 0x1e2218 then
      // decodes to 0x2202218.
      for (const auto& a : AGENTS)
        if (a.value == window >> 20) return a.block << 20 | (window & 0xf0000) | (offset & 0xffff);
      ADD_FAILURE() << "window names no agent: 0x" << std::hex << window;
      return 0xffffffff;
  }
  return 0xffffffff;
}

uint64_t fake_nx::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u);
  bool is_window;
  uint32_t address = crb_address(offset, &is_window);
  return is_window ? window : crb_read(address);
}

void fake_nx::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u);
  bool is_window;
  uint32_t address = crb_address(offset, &is_window);
  if (is_window) window = static_cast<uint32_t>(value);
  else crb_write(address, static_cast<uint32_t>(value));
}

uint32_t fake_nx::crb_read(uint32_t address) {
  switch (address) {
    case CMD:
      // Bit 31 marks a command as pending, and reads of this register are what advance it. With
      // busy_reads_ at 2, the first read still shows busy and the second runs the command and
      // returns its status. The request block is read only then, so it must stay intact until the
      // answer arrives. A silent command stays busy.
      if (response_ & 0x80000000) {
        uint32_t command = response_ & 0x7fffffff;
        if (command != silent_command && --busy_reads_ <= 0) response_ = run_command(command);
      }
      return response_;
    case CMDPEG:
      // Boot progress is counted in reads of this register. With boot_polls at 3, the third read
      // after the start sets 0xff01 and already returns it.
      if (booting && !cmdpeg_hang && --boot_polls <= 0) {
        crb[CMDPEG] = 0xff01;
        booting = false;
        running = true;
      }
      break;
    case RCVPEG: return running && !rcvpeg_hang ? 0xff01 : 0;
    case ROM_STATUS: return rom_done ? 0x80000f : 0x1;
    case INT_VECTOR: return irq_pending ? 1u << (port + 7) : 0;
    case INT_STATE: return irq_pending ? 0x200 : 0x100;
    case CLP_CTRL: return clp_status_;
  }
  if (address >= MAC_BASE && address < MAC_BASE + 48) {
    // Two ports per 12 bytes, each port's address stored last byte first.
    unsigned int pair = (address - MAC_BASE) / 12, word = (address - MAC_BASE) % 12 / 4;
    // With the default addresses, word 1 of the first pair spans both ports: bytes 0e 00 from port
    // 0 and 31 20 from port 1, read as 0x2031000e.
    uint8_t b[12];
    for (unsigned int i = 0; i < 6; i++) {
      b[i] = mac[2 * pair][5 - i];
      b[6 + i] = mac[2 * pair + 1][5 - i];
    }
    return zuvo::load_le32(b + 4 * word);
  }
  return reg(address);
}

void fake_nx::crb_write(uint32_t address, uint32_t value) {
  // The value is stored before any special handling, so the arguments, signature and CLP data are
  // in place for the handlers that read them through reg().
  crb[address] = value;
  if (address == CMD) {
    response_ = value;
    // The command itself does not run here; crb_read() runs it once the driver has polled often
    // enough.
    if (value & 0x80000000) busy_reads_ = 2;
    return;
  }
  if (address == PEG_START && value == 0x31) {
    // The start is counted and boots even if a check fails. The three checks pin the order: boot
    // loader marker cleared, DMA shift set and boot registers zeroed before this write.
    peg_starts++;
    EXPECT_EQ(reg(BOOT_LOADER), 0u);
    EXPECT_EQ(reg(DMA_SHIFT), 5u);
    EXPECT_EQ(reg(BOOT_0) | reg(BOOT_1) | reg(BOOT_2), 0u);
    booting = true;
    return;
  }
  if (address == CLP_CTRL) {
    // The transaction completes inside this write, so the next read of the control register
    // already shows its result.
    if (value == 1) clp_transaction();
    return;
  }
  if (address == TARGET_STATUS[port]) {
    // Only an all-ones write acknowledges the interrupt; other values are stored and have no
    // effect on it.
    if (value == 0xffffffff) irq_pending = false;
    return;
  }
  if (address == TARGET_MASK[port]) {
    int_mask = value;
    return;
  }
  // Index writes count only while the context is live. The modulo keeps the index inside the ring
  // even after the check has reported a bad value.
  if (rx.live && address == FW_REGS + port_reg(port, RX_PRODUCER)) {
    EXPECT_LT(value, rx.ring_size);
    rx.producer = value % rx.ring_size;
  } else if (rx.live && address == FW_REGS + port_reg(port, STATUS_CONSUMER)) {
    EXPECT_LT(value, rx.status_size);
    rx.status_consumer = value % rx.status_size;
  } else if (rx.live && address == FW_REGS + port_reg(port, RX_INT)) {
    rx.int_enable = value;
  } else if (tx.live && address == FW_REGS + port_reg(port, TX_PRODUCER)) {
    EXPECT_LT(value, tx.size);
    tx.producer = value % tx.size;
    walk_command_ring();
  }
}

uint32_t fake_nx::run_command(uint32_t command) {
  commands.push_back(command);
  // The signature must name the calling port, so port 2 needs 0xcafe0102. A refused command is
  // still logged in commands.
  if (reg(SIGNATURE) != (0xcafe0100 | port)) {
    bad_signatures++;
    return 2;
  }
  // An injected status takes the place of the handler, so no context is created or destroyed.
  if (auto it = command_status.find(command); it != command_status.end()) return it->second;
  // For the create commands the arguments are the high and low halves of the request address, then
  // the distance from the request to the response block.
  uint64_t request = uint64_t(reg(ARG1)) << 32 | reg(ARG2);
  switch (command) {
    case 7: {
      if (rx.live) return 2;
      uint8_t* req = at(request);
      uint64_t response = zuvo::load_le64(req);
      EXPECT_EQ(response, request + reg(ARG3));
      EXPECT_EQ(zuvo::load_le32(req + 0x08), 5u);
      EXPECT_EQ(zuvo::load_le64(req + 0x18), 1u);
      EXPECT_EQ(zuvo::load_le64(req + 0x20), 0x1800000000ull);
      EXPECT_EQ(zuvo::load_le32(req + 0x28), 0x10001u);
      // Starting from a fresh record sets every index to 0, so the driver must restart its own
      // indices with each new context.
      rx = {};
      rx.ring = zuvo::load_le64(req + 0xb0);
      rx.buf_size = zuvo::load_le64(req + 0xb8);
      rx.ring_size = static_cast<uint32_t>(zuvo::load_le64(req + 0xc0));
      rx.status = zuvo::load_le64(req + 0xc8);
      rx.status_size = zuvo::load_le32(req + 0xd0);
      // Sizes must be non-zero powers of two: 1024 & 1023 is 0 and passes, while 1000 & 999 is 992
      // and is refused. The context is still not live at this point.
      if (!rx.ring || !rx.status || !rx.ring_size || !rx.status_size ||
          (rx.ring_size & (rx.ring_size - 1)) || (rx.status_size & (rx.status_size - 1)))
        return 2;
      rx.live = true;
      // Both context kinds draw from one counter: the first created gets 0x21 and the next 0x22.
      rx.id = next_id_++;
      uint8_t* rsp = at(response);
      zuvo::store_le16(rsp + 0x14, rx.id);
      zuvo::store_le32(rsp + 0x98, port_reg(port, RX_PRODUCER));
      zuvo::store_le32(rsp + 0xa0, port_reg(port, STATUS_CONSUMER));
      zuvo::store_le32(rsp + 0xa4, port_reg(port, RX_INT));
      return 1;
    }
    case 9: {
      if (tx.live) return 2;
      uint8_t* req = at(request);
      uint64_t response = zuvo::load_le64(req);
      EXPECT_EQ(response, request + reg(ARG3));
      EXPECT_EQ(zuvo::load_le32(req + 0x18), 5u);
      EXPECT_EQ(zuvo::load_le32(req + 0x28), 1u);
      tx = {};
      tx.consumer_index = zuvo::load_le64(req + 0x08);
      tx.ring = zuvo::load_le64(req + 0x38);
      tx.size = zuvo::load_le32(req + 0x40);
      if (!tx.ring || !tx.consumer_index || !tx.size || (tx.size & (tx.size - 1))) return 2;
      tx.live = true;
      tx.id = next_id_++;
      uint8_t* rsp = at(response);
      zuvo::store_le16(rsp + 0x04, tx.id);
      zuvo::store_le32(rsp + 0x08, port_reg(port, TX_PRODUCER));
      return 1;
    }
    case 8:
      // Destroy commands take the context id itself in ARG1, not the address of a request block.
      if (!rx.live || reg(ARG1) != rx.id) return 2;
      rx.live = false;
      return 1;
    case 10:
      if (!tx.live || reg(ARG1) != tx.id) return 2;
      tx.live = false;
      // Address filters go with the transmit context, so a driver that recreates it must add them
      // again before deliver() will store frames.
      filters.clear();
      return 1;
  }
  return 7;  // not a command this firmware knows
}

void fake_nx::walk_command_ring() {
  // While held, producer updates are recorded but nothing is consumed; release() later walks
  // everything that has queued up.
  if (tx_hold) return;
  while (tx.consumer != tx.producer) {
    uint8_t* d = at(tx.ring + uint64_t(tx.consumer) * 64);
    uint64_t w0 = zuvo::load_le64(d);
    // The low 40 bits identify a single-buffer send and the 24 above hold the length, so a 60-byte
    // frame has 0x3c0100800000 in word 0.
    if ((w0 & 0xffffffffffull) == 0x100800000ull) {
      size_t len = static_cast<size_t>(w0 >> 40);
      EXPECT_EQ(zuvo::load_le64(d + 0x10), uint64_t(port) << 36 | uint64_t(port) << 32);
      EXPECT_EQ(zuvo::load_le64(d + 0x28), len);
      uint8_t* p = at(zuvo::load_le64(d + 0x20));
      sent.emplace_back(p, p + len);
    } else if (w0 == 0xa000000) {
      EXPECT_EQ(zuvo::load_le64(d + 8), uint64_t(port) << 16 | 1);
      uint64_t w = zuvo::load_le64(d + 0x10);
      bytes m(6);
      // The address sits above the low 16 bits with its first byte lowest. Those low bits select
      // the action, 1 to add and 2 to remove.
      for (unsigned int i = 0; i < 6; i++) m[i] = static_cast<uint8_t>(w >> (16 + 8 * i));
      if ((w & 0xffff) == 1) filters.insert(m);
      else if ((w & 0xffff) == 2) filters.erase(m);
      else bad_descriptors++;
    } else {
      bad_descriptors++;
    }
    tx.consumer = (tx.consumer + 1) % tx.size;
  }
  // The consumer index reaches host memory once per walk, after the last descriptor, so the driver
  // sees the whole batch finish together.
  zuvo::store_le32(at(tx.consumer_index), tx.consumer);
  if (rx.int_enable) irq_pending = true;
}

void fake_nx::release() {
  tx_hold = false;
  walk_command_ring();
}

bool fake_nx::post_status(uint64_t word) {
  if (!rx.live) return false;
  uint8_t* s = at(rx.status + uint64_t(rx.status_producer) * 16);
  if ((zuvo::load_le64(s) >> 56) & 3) return false;  // the driver has not taken it back
  // The first word carries the ownership bits, so it is written last; whoever sees them set finds
  // the second word already cleared.
  zuvo::store_le64(s + 8, 0);
  zuvo::store_le64(s, word);
  rx.status_producer = (rx.status_producer + 1) % rx.status_size;
  if (rx.int_enable) irq_pending = true;
  return true;
}

bool fake_nx::deliver(const bytes& frame, unsigned int offset) {
  // Equal indices mean that no buffer is posted, so the driver cannot fill every slot without
  // making the ring look empty.
  if (!rx.live || rx.consumer == rx.producer) return false;
  uint8_t* s = at(rx.status + uint64_t(rx.status_producer) * 16);
  // Testing the status slot before anything is copied means a false return leaves both rings as
  // they were, and the same frame can be offered again.
  if ((zuvo::load_le64(s) >> 56) & 3) return false;
  // Frames for no address this port was told to accept stay on the wire.
  if (frame.size() >= 6 && !filters.count(bytes(frame.begin(), frame.begin() + 6))) return true;
  uint8_t* d = at(rx.ring + uint64_t(rx.consumer) * 16);
  // The low 16 bits of the descriptor are the driver's tag for the buffer and come back in the
  // status entry from bit 28. A 60-byte frame at offset 2 is reported with length 62 from bit 12
  // and offset 2 from bit 48.
  uint64_t handle = zuvo::load_le64(d) & 0xffff;
  EXPECT_EQ(zuvo::load_le64(d) >> 32, 0u) << "a posted buffer holding data";
  EXPECT_LE(frame.size() + offset, rx.buf_size) << "a frame longer than the buffer";
  if (frame.size() + offset > rx.buf_size) return false;
  std::memcpy(at(zuvo::load_le64(d + 8)) + offset, frame.data(), frame.size());
  rx.consumer = (rx.consumer + 1) % rx.ring_size;
  // The length counts from the start of the buffer: the offset and the frame.
  return post_status(uint64_t(offset + frame.size()) << 12 | handle << 28 | uint64_t(offset) << 48 |
                     1ull << 56 | 3ull << 58);
}

void fake_nx::set_link(unsigned int state) {
  uint32_t& v = crb[LINK];
  // Each port has four bits: from 0x1111, state 2 on port 1 gives 0x1121. No interrupt is raised,
  // so the driver sees the change only by reading the register.
  v = (v & ~(0xfu << (4 * port))) | state << (4 * port);
}

void fake_nx::clp_transaction() {
  uint32_t command = reg(CLP_CMD);
  clp_commands.push_back(command);
  if (clp_stuck) {
    clp_status_ = 0;
    return;
  }
  // The command word packs the opcode in bits 0-6, the last-part flag in bit 7, the port in bits
  // 8-15, the total length in bits 16-23 and the offset in units of 8 bytes above that. 0x010c0085
  // is thus the last part of a 12-byte set of item 5 for port 0, at offset 8.
  uint32_t opcode = command & 0x7f, length = (command >> 16) & 0xff;
  size_t offset = size_t(command >> 24) * 8;
  bool last = command & 0x80;
  uint8_t block[8];
  zuvo::store_be32(block, reg(CLP_HIGH));
  zuvo::store_be32(block + 4, reg(CLP_LOW));
  EXPECT_EQ((command >> 8) & 0xff, port);
  uint32_t status_len = 0;
  uint8_t err = clp_error;
  if (opcode & 1) {
    // Set: the value arrives 8 bytes at a time, the last part right-aligned.
    if (offset == 0) clp_pending_.clear();
    size_t n = last ? length - offset : 8;
    // Parts must arrive in order without gaps, so the bytes gathered so far must equal the offset.
    // The first test also catches an offset past the length, where the subtraction above would
    // have wrapped.
    if (offset > length || n > 8 || clp_pending_.size() != offset) {
      err = err ? err : 0x11;
    } else {
      clp_pending_.insert(clp_pending_.end(), block + 8 - n, block + 8);
      // The item is replaced only once its last part has arrived without an error, so a broken
      // sequence leaves the old value readable.
      if (last && !err) clp[opcode] = clp_pending_;
    }
    status_len = length;
  } else {
    // Reads use the even opcode one above the item's number: opcode 6 returns what opcode 5
    // stored.
    auto it = clp.find(opcode - 1);
    if (it == clp.end()) {
      err = err ? err : 0x22;
    } else {
      const bytes& v = it->second;
      std::memset(block, 0, 8);
      if (offset < v.size()) {
        // A short final part is right-aligned. At offset 8 of a 12-byte value, the remaining 4
        // bytes land in CLP_LOW and CLP_HIGH reads 0.
        size_t n = std::min<size_t>(8, v.size() - offset);
        std::memcpy(block + 8 - n, v.data() + offset, n);
      }
      crb[CLP_HIGH] = zuvo::load_be32(block);
      crb[CLP_LOW] = zuvo::load_be32(block + 4);
      status_len = static_cast<uint32_t>(v.size());
    }
  }
  // Bit 1 reports completion, the error code starts at bit 8 and the item's full length at bit 16.
  // A clean read of a 12-byte item gives 0xc0002 for each part, which tells the driver how much is
  // left to fetch.
  clp_status_ = 2 | uint32_t(err) << 8 | status_len << 16;
}

}  // namespace zuvo_test
