// A Broadcom NetXtreme II 5706/5708.
#include "tests/host/fake_bnx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "tests/host/fake_bnx2_firmware.h"

namespace zuvo_test {

using zuvo::load_le32;
using zuvo::store_le16;
using zuvo::store_le32;

namespace {
// Registers as the chip maker's register definitions give them.
constexpr uint32_t MISC_CONFIG = 0x68,  // also PCI configuration register 0x68
    MISC_WINDOW_ENABLE = 0x80, MISC_CORE_RESET = 0x100, MISC_CORE_BUSY = 0x200;
constexpr uint32_t MISC_STATUS = 0x6c, CLOCK = 0x70, WINDOW_ADDR = 0x78, WINDOW = 0x80,
                   ATTN_SET = 0x88, ATTN_CLEAR = 0x8c, ENDIAN = 0x418, CHIP_ID = 0x808,
                   EMAC_STATUS = 0x1404, CTX_ADDR = 0x1010, CTX_DATA = 0x1014, MDIO_COMM = 0x14ac,
                   NVM_CFG1 = 0x6414, HC_STATUS_LO = 0x6810, RX_PROD = 0x10004, TX_PROD = 0x11088;
// Receive buffer-descriptor processors: an instruction's high half (bits
// 0-4) and low half, then the processor's address command (instruction
// address in bits 0-9, bit 31 write); bits 16 and 17 of the command
// register reset processors 1 and 2.
constexpr uint32_t RV2P_COMMAND = 0x2800, RV2P_INSTR_HIGH = 0x2830, RV2P_HIGH_BITS = 0x1f,
                   RV2P_INSTR_LOW = 0x2834, RV2P_PROC1_ADDR_CMD = 0x2838,
                   RV2P_PROC2_ADDR_CMD = 0x283c, RV2P_ADDR_BITS = 0x3ff, RV2P_WRITE = 0x80000000,
                   RV2P_PROC1_RESET = 0x10000;
// Shared-memory header in the management processor's scratch: a signature
// and the shared memory's address.
constexpr uint32_t SHM_HDR = 0x160000, SHM_HDR_SIGNATURE = 0x53530001;
// The length in bytes of the shared memory that move_shmem() relocates.
constexpr uint32_t SHM_SPAN = 0x400;
// Both addresses are for the register window, not the BAR. The first register at regs is the mode
// register with the halt bit.
struct cpu_block {
  uint32_t regs, scratch;
  bnx2_file_processor image;
};
// The position in this table is also the processor's index in cpu_running.
const cpu_block CPUS[4] = {{0x0c5000, 0x0e0000, BNX2_FILE_RXP},
                           {0x045000, 0x060000, BNX2_FILE_TXP},
                           {0x085000, 0x0a0000, BNX2_FILE_TPAT},
                           {0x105000, 0x120000, BNX2_FILE_COM}};
constexpr uint32_t CPU_STATE = 0x04, CPU_PC = 0x1c, CPU_HALT = 0x400;
// Images give addresses as the processor sees them. Address 0x08000100 in the last processor's
// image is 0x120100 through the window.
constexpr uint32_t VIEW_BASE = 0x08000000;
}  // namespace

fake_bnx2::fake_bnx2(fake_pci_bus& pci, fake_bus& h, uint16_t device, uint32_t chip, bool x)
    : hw(h), chip_id(chip), pcix(x) {
  fn = &pci.add(0, 0, 13, 0, 0x14e4, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = 0x20000;
  // Lets host() resolve the bus addresses the driver gets from this function's mappings.
  dma.offset = fn->map_offset;
  fake_pci_add_capability(*fn, 0x01, {0x02, 0x7e, 0x03, 0x00, 0, 0});  // power management, in D3
  fake_pci_add_capability(*fn, 0x07, {0x02, 0x00, 0, 0, 0, 0});        // PCI-X, relaxed ordering on
  hw.map_mmio(MMIO_BASE, 0x20000, this);
  mem[SHMEM + 0x20] = 0x44564901;
  // The first two bytes of the address go in one word and the last four in the next, both in
  // big-endian order.
  mem[SHMEM + 0x50] = zuvo::load_be16(mac);
  mem[SHMEM + 0x54] = zuvo::load_be32(mac + 2);
  regs[NVM_CFG1] = 0x03000003;  // strapped for a buffered 256 kB flash
  phy[0] = 0x1140;
  phy[1] = 0x7949;
  phy[2] = 0x0020;
  phy[3] = 0x60b1;
  phy[4] = 0x01e1;
  phy[5] = 0x45e1;   // partner: 10/100 both duplexes, pause
  phy[10] = 0x3c00;  // partner: 1000 both duplexes
}

fake_bnx2::~fake_bnx2() {
  hw.unmap(this);
  // The function record outlives the model and is moved away from the bus it was found on.
  fn->bus = 0xfe;
}

bool fake_bnx2::running() const {
  for (bool r : cpu_running)
    if (!r) return false;
  // Both receive processors, a status block address and the cable are needed besides the four
  // processors. transmit() and deliver() do nothing until this holds.
  return rv2p_running[0] && rv2p_running[1] && at(regs, HC_STATUS_LO) && cable;
}

// The size is not used; it documents at the call how much memory is meant.
uint8_t* fake_bnx2::host(uint32_t address, size_t) { return dma.at<uint8_t>(address); }

void fake_bnx2::move_shmem(uint32_t base) {
  std::map<uint32_t, uint32_t> moved;
  // Words are first collected and erased, then written, so old and new ranges may overlap. A word
  // at offset 0x50 stays at offset 0x50.
  auto it = mem.lower_bound(shmem_base);
  while (it != mem.end() && it->first < shmem_base + SHM_SPAN) {
    moved[base + (it->first - shmem_base)] = it->second;
    it = mem.erase(it);
  }
  for (auto& [a, v] : moved) mem[a] = v;
  shmem_base = base;
  // Publishes the new place in the header, so a driver that assumes the default address misses it.
  mem[SHM_HDR] = SHM_HDR_SIGNATURE;
  mem[SHM_HDR + 4] = base;
}

bool fake_bnx2::window_enabled() {
  if (fn->get32(MISC_CONFIG) & MISC_WINDOW_ENABLE) return true;
  // Counts the access and lets the caller turn it into a zero read or a dropped write, so a test
  // can check the count afterwards.
  window_while_disabled++;
  return false;
}

void fake_bnx2::core_reset() {
  core_resets++;
  // The reset shows as busy for two reads of MISC_CONFIG, or for more reads than a driver would
  // make when it is meant to stick.
  reset_reads_ = reset_stuck ? 1 << 30 : 2;
  for (bool& r : cpu_running) r = false;
  rv2p_running[0] = rv2p_running[1] = false;
  // Receive processor code is lost, so the driver must load it again. Scratch, context and shared
  // memory are kept.
  rv2p_mem[0].clear();
  rv2p_mem[1].clear();
  tx_cons_ = tx_prod_ = rx_cons_ = rx_prod_ = 0;
  // Without a status block address running() is false until the driver programs it anew.
  regs.erase(HC_STATUS_LO);
}

uint64_t fake_bnx2::read(uint64_t offset, unsigned int size) {
  EXPECT_EQ(size, 4u) << "at 0x" << std::hex << offset;
  uint32_t o = static_cast<uint32_t>(offset);
  switch (o) {
    case CHIP_ID: return chip_id;
    case ENDIAN: return wrong_endian ? 0x04030201 : 0x01020304;
    case MISC_STATUS: return pcix ? 8 : 0;
    case CLOCK: return 7;  // 133 MHz
    case MISC_CONFIG:
      // Counts down on each read, so the driver must poll. Its own bits, such as the window
      // enable, stay visible meanwhile.
      if (reset_reads_ > 0) {
        reset_reads_--;
        return fn->get32(MISC_CONFIG) | MISC_CORE_RESET | MISC_CORE_BUSY;
      }
      return fn->get32(MISC_CONFIG);
    case WINDOW: return window_enabled() ? window_read(at(regs, WINDOW_ADDR)) : 0;
    case RV2P_INSTR_HIGH: return at(regs, o) & RV2P_HIGH_BITS;
    case EMAC_STATUS: return (cable ? 0x800u : 0u) | (emac_change_ ? 0x1000u : 0u);
    case MDIO_COMM:
      // The first read after a command says busy, and the next one gives the result.
      if (mdio_busy_) {
        mdio_busy_ = false;
        return regs[MDIO_COMM] | 0x20000000;
      }
      return regs[MDIO_COMM];
  }
  return at(regs, o);
}

void fake_bnx2::write(uint64_t offset, unsigned int size, uint64_t value) {
  uint32_t o = static_cast<uint32_t>(offset), v = static_cast<uint32_t>(value);
  // The two producer mailboxes take 16-bit writes and the other registers 32-bit ones.
  EXPECT_EQ(size, (o == RX_PROD || o == TX_PROD) ? 2u : 4u) << "at 0x" << std::hex << offset;
  switch (o) {
    case MISC_CONFIG:
      // The reset and busy bits are not stored, since read() derives them from the countdown. The
      // other bits share configuration register 0x68.
      fn->set32(MISC_CONFIG, v & ~(MISC_CORE_RESET | MISC_CORE_BUSY));
      if (v & MISC_CORE_RESET) core_reset();
      return;
    case WINDOW:
      if (window_enabled()) window_write(at(regs, WINDOW_ADDR), v);
      return;
    case EMAC_STATUS:
      if (v & 0x1000) emac_change_ = false;  // write 1 to clear
      return;
    case CTX_DATA: ctx[at(regs, CTX_ADDR)] = v; return;
    case MDIO_COMM: mdio(v); return;
    case RV2P_INSTR_HIGH: regs[o] = v & RV2P_HIGH_BITS; return;
    case RV2P_PROC1_ADDR_CMD:
    case RV2P_PROC2_ADDR_CMD:
      EXPECT_TRUE(v & RV2P_WRITE) << "instruction address command without write";
      EXPECT_EQ(v & ~(RV2P_WRITE | RV2P_ADDR_BITS), 0u) << "instruction address past 0x3ff";
      // The comparison gives 0 for processor 1 and 1 for processor 2. Both instruction halves must
      // be written before this command, which joins them into one 64-bit word.
      rv2p_mem[o == RV2P_PROC2_ADDR_CMD][v & RV2P_ADDR_BITS] =
          uint64_t(at(regs, RV2P_INSTR_HIGH)) << 32 | at(regs, RV2P_INSTR_LOW);
      return;
    case RV2P_COMMAND:
      // Bits 16 and 17 are tested separately, so one write may start both processors.
      for (int p = 0; p < 2; p++)
        if (v & (RV2P_PROC1_RESET << p)) rv2p_started(p);
      return;
    case ATTN_SET:
      // The driver acknowledges by making the acknowledge bit match the attention bit; setting and
      // clearing have separate registers.
      ack_ = true;
      status_write();
      return;
    case ATTN_CLEAR:
      ack_ = false;
      status_write();
      return;
    case HC_STATUS_LO:
      regs[o] = v;
      // A new status block begins with attention and acknowledge equal, so the link state at
      // start-up does not count as a change.
      attn_ = ack_ = cable;
      status_write();
      return;
    case RX_PROD: rx_prod_ = static_cast<uint16_t>(v); return;
    case TX_PROD:
      tx_prod_ = static_cast<uint16_t>(v);
      transmit();
      return;
  }
  regs[o] = v;
}

// A processor runs when its instruction memory holds the maker's
// instructions from address 0 on.
void fake_bnx2::rv2p_started(int p) {
  const auto& want = bnx2_packaged().rv2p[p].instructions;
  // An empty package leaves the processor stopped. Otherwise one differing instruction is enough,
  // while words after the package's last are not compared.
  bool ok = !want.empty();
  for (uint32_t i = 0; ok && i < want.size(); i++) ok = at64(rv2p_mem[p], i) == want[i];
  rv2p_running[p] = ok;
}

uint32_t fake_bnx2::window_read(uint32_t addr) { return at(mem, addr); }

void fake_bnx2::window_write(uint32_t addr, uint32_t v) {
  // The old value is needed below to see the halt bit go from set to clear.
  uint32_t old = at(mem, addr);
  mem[addr] = v;
  if (addr == shmem_base + 4) {  // the boot code's mailbox
    mailbox.push_back(v);
    // The reply echoes the message's low half, the sequence number, and puts the error in the high
    // half: message 0x01000005 without error is answered by 5. Silent boot code leaves the old
    // reply.
    if (!bootcode_silent) mem[shmem_base + 8] = (v & 0xffff) | uint32_t(bootcode_error) << 16;
    return;
  }
  for (int c = 0; c < 4; c++)
    if (addr == CPUS[c].regs) {
      // Halting takes effect at once. Clearing the bit starts the image check just when it had
      // been set, so a repeated write with it clear changes nothing.
      if (v & CPU_HALT)
        cpu_running[c] = false;
      else if (old & CPU_HALT)
        cpu_started(c);
    }
}

// A processor runs its image only when every section is where the image
// puts it and it starts at the image's start address.
void fake_bnx2::cpu_started(int c) {
  const cpu_block& cpu = CPUS[c];
  const bnx2_file_cpu& image = bnx2_packaged().cpu[cpu.image];
  // Besides the start address, the loader must have written 0xffffff to the state register.
  bool ok = !image.sections.empty() && at(mem, cpu.regs + CPU_PC) == image.start &&
            at(mem, cpu.regs + CPU_STATE) == 0xffffff;
  for (const auto& s : image.sections)
    for (uint32_t i = 0; ok && i < s.words.size(); i++) {
      uint32_t a = cpu.scratch + (s.addr - VIEW_BASE) + i * 4;
      // The presence test tells a written zero from a word the loader skipped, so zeroed sections
      // must be written out too.
      ok = mem.count(a) && mem[a] == s.words[i];
    }
  cpu_running[c] = ok;
}

void fake_bnx2::mdio(uint32_t c) {
  EXPECT_EQ(c & 0x60000000, 0x60000000u) << "MDIO command without start and busy";
  unsigned int addr = (c >> 21) & 0x1f, r = (c >> 16) & 0x1f;
  uint32_t data = 0xffff;
  // An odd id of the 5708 family has its PHY at address 2, others at 1. A command to the wrong
  // address reads 0xffff.
  bool present = addr == ((chip_id & 1) && (chip_id >> 16) == 0x5708 ? 2u : 1u);
  if (c & 0x04000000) {
    if (present) {
      uint16_t w = static_cast<uint16_t>(c);
      if (r == 0 && (w & 0x8000)) {
        phy[0] = 0x1140;  // the reset ends at once
      } else {
        phy[r] = w;
        // Sets link and completion together when autonegotiation is restarted with the cable in.
        if (r == 0 && (w & 0x200) && cable) phy[1] |= 0x24;  // autonegotiation completes
      }
    }
    data = c & 0xffff;
  } else if (present) {
    // The link bit follows the cable at each read; the completion bit 0x20 stays as it was last
    // set.
    data = r == 1 ? static_cast<uint16_t>((phy[1] & ~4) | (cable ? 4 : 0)) : phy[r];
  }
  // Command 0x60220000 reads register 2 of PHY 1 and leaves 0x40220020. The first poll adds the
  // busy bit and returns 0x60220020.
  regs[MDIO_COMM] = (c & ~0x2000ffffu) | data;
  mdio_busy_ = true;
}

void fake_bnx2::status_write() {
  uint32_t address = at(regs, HC_STATUS_LO);
  // Nothing is written until the driver has supplied an address.
  if (!address) return;
  uint8_t* s = host(address, 0x38);
  // Attention and acknowledge are separate words, and a difference between them is how the driver
  // sees a link change.
  store_le32(s, attn_ ? 1 : 0);
  store_le32(s + 4, ack_ ? 1 : 0);
  store_le16(s + 10, tx_cons_);
  store_le16(s + 18, rx_cons_);
}

void fake_bnx2::transmit() {
  if (!running() || tx_hold) return;
  uint32_t ring = at(ctx, 0x8a4);
  // The indices run on past the page and their low eight bits pick the entry: 0x1ff is entry 255,
  // the link, and 0x200 is entry 0.
  while (tx_cons_ != tx_prod_) {
    if ((tx_cons_ & 0xff) == 0xff) {  // the page's last entry points back to it
      EXPECT_EQ(load_le32(host(ring + 0xff0, 16) + 4), ring) << "next-page entry";
      tx_cons_++;
      continue;
    }
    uint8_t* d = host(ring + (tx_cons_ & 0xff) * 16, 16);
    EXPECT_EQ(load_le32(d + 12), 0xc0u) << "start and end of frame";
    uint32_t len = load_le32(d + 8);
    uint8_t* p = host(load_le32(d + 4), len);
    sent.emplace_back(p, p + len);
    tx_cons_++;
    // Written after each frame, so the driver sees progress even when several frames go out
    // together.
    status_write();
  }
}

void fake_bnx2::send_held() {
  tx_hold = false;
  transmit();
}

bool fake_bnx2::deliver(const bytes& frame, uint32_t status, int length) {
  if (!running()) return false;
  uint32_t ring = at(ctx, 0x14);
  // The link entry is stepped over before the empty test, because it is not a buffer although the
  // producer index counts it.
  if ((rx_cons_ & 0xff) == 0xff) {
    EXPECT_EQ(load_le32(host(ring + 0xff0, 16) + 4), ring) << "next-page entry";
    rx_cons_++;
  }
  if (rx_cons_ == rx_prod_) return false;
  uint8_t* d = host(ring + (rx_cons_ & 0xff) * 16, 16);
  EXPECT_EQ(load_le32(d + 12), 0x0cu);
  uint32_t room = load_le32(d + 8);
  bytes f = frame;
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  // An 18-byte receive header comes before the frame, so a 60-byte frame with its four check bytes
  // needs 82 bytes.
  EXPECT_LE(18 + f.size(), room) << "a frame longer than the buffer";
  uint8_t* p = host(load_le32(d + 4), room);
  std::memset(p, 0, 18);
  std::memcpy(p + 18, f.data(), std::min<size_t>(f.size(), room - 18));
  store_le32(p, status);
  // The length counts the check bytes but not the header: 64 for a 60-byte frame. A negative
  // argument selects this true length.
  store_le16(p + 10, static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(f.size())));
  rx_cons_++;
  status_write();
  return true;
}

void fake_bnx2::set_link(bool up) {
  cable = up;
  emac_change_ = true;
  // The acknowledge bit is left for the driver to update. Frames queued while the cable was out
  // wait for the next producer write or send_held(), since transmit() is not called here.
  attn_ = up;
  status_write();
}

}  // namespace zuvo_test
