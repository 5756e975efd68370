// A Broadcom NetXtreme II 5706/5708.
#include "tests/host/fake_bnx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "drivers/ethernet/bnx2_fw.h"

namespace zuvo_test {

using zuvo::load_le32;
using zuvo::store_le16;
using zuvo::store_le32;

namespace {
constexpr uint32_t CORE_RESET = 0x68, MISC_STATUS = 0x6c, CLOCK = 0x70, WINDOW_ADDR = 0x78,
                   WINDOW = 0x80, ATTN_SET = 0x88, ATTN_CLEAR = 0x8c, ENDIAN = 0x418,
                   CHIP_ID = 0x808, EMAC_STATUS = 0x1404, CTX_ADDR = 0x1010, CTX_DATA = 0x1014,
                   MDIO_COMM = 0x14ac, RV2P_COMMAND = 0x2800, RV2P_LOW = 0x2830, RV2P_HIGH = 0x2834,
                   RV2P_PROC1 = 0x2838, RV2P_PROC2 = 0x283c, NVM_CFG1 = 0x6414,
                   HC_STATUS_LO = 0x6810, RX_PROD = 0x10004, TX_PROD = 0x11088;
struct cpu_block {
  uint32_t regs, scratch;
  const zuvo::bnx2_cpu_image* image;
};
// The images the chip maker's files give, by processor.
const cpu_block CPUS[4] = {{0x0c5000, 0x0e0000, &zuvo::bnx2_fw_rxp},
                           {0x045000, 0x060000, &zuvo::bnx2_fw_txp},
                           {0x085000, 0x0a0000, &zuvo::bnx2_fw_tpat},
                           {0x105000, 0x120000, &zuvo::bnx2_fw_com}};
const zuvo::bnx2_rv2p_image* const RV2P[2] = {&zuvo::bnx2_rv2p_proc1, &zuvo::bnx2_rv2p_proc2};
constexpr uint32_t CPU_HALT = 0x400;
}  // namespace

fake_bnx2::fake_bnx2(fake_pci_bus& pci, fake_bus& h, uint16_t device, uint32_t chip, bool x)
    : hw(h), chip_id(chip), pcix(x) {
  fn = &pci.add(0, 0, 13, 0, 0x14e4, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = 0x20000;
  dma.offset = fn->map_offset;
  fake_pci_add_capability(*fn, 0x01, {0x02, 0x7e, 0x03, 0x00, 0, 0});  // power management, in D3
  fake_pci_add_capability(*fn, 0x07, {0x02, 0x00, 0, 0, 0, 0});        // PCI-X, relaxed ordering on
  hw.map_mmio(MMIO_BASE, 0x20000, this);
  mem[SHMEM + 0x20] = 0x44564901;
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
  fn->bus = 0xfe;
}

bool fake_bnx2::running() const {
  for (bool r : cpu_running)
    if (!r) return false;
  return rv2p_running[0] && rv2p_running[1] && at(regs, HC_STATUS_LO) && cable;
}

uint8_t* fake_bnx2::host(uint32_t address, size_t) { return dma.at<uint8_t>(address); }

void fake_bnx2::core_reset() {
  core_resets++;
  reset_reads_ = reset_stuck ? 1 << 30 : 2;
  for (bool& r : cpu_running) r = false;
  rv2p_running[0] = rv2p_running[1] = false;
  tx_cons_ = tx_prod_ = rx_cons_ = rx_prod_ = 0;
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
    case CORE_RESET:
      if (reset_reads_ > 0) {
        reset_reads_--;
        return 0x188;
      }
      return 0;
    case WINDOW: return window_read(at(regs, WINDOW_ADDR));
    case EMAC_STATUS: return (cable ? 0x800u : 0u) | (emac_change_ ? 0x1000u : 0u);
    case MDIO_COMM:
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
  EXPECT_EQ(size, (o == RX_PROD || o == TX_PROD) ? 2u : 4u) << "at 0x" << std::hex << offset;
  switch (o) {
    case CORE_RESET:
      if (v & 0x100) core_reset();
      return;
    case WINDOW: window_write(at(regs, WINDOW_ADDR), v); return;
    case EMAC_STATUS:
      if (v & 0x1000) emac_change_ = false;  // write 1 to clear
      return;
    case CTX_DATA: ctx[at(regs, CTX_ADDR)] = v; return;
    case MDIO_COMM: mdio(v); return;
    case RV2P_LOW:
    case RV2P_HIGH: regs[o] = v; return;
    case RV2P_PROC1:
    case RV2P_PROC2: {
      auto& m = rv2p_[o == RV2P_PROC2];
      uint32_t i = v & 0x7fffffff;
      EXPECT_TRUE(v & 0x80000000);
      if (m.size() <= i) m.resize(i + 1);
      m[i] = uint64_t(at(regs, RV2P_HIGH)) << 32 | at(regs, RV2P_LOW);
      return;
    }
    case RV2P_COMMAND:
      for (int p = 0; p < 2; p++) {
        if (!(v & (0x10000u << p))) continue;
        bool ok = rv2p_[p].size() == RV2P[p]->count;
        for (uint32_t i = 0; ok && i < RV2P[p]->count; i++)
          ok = rv2p_[p][i] == (uint64_t(RV2P[p]->words[2 * i]) << 32 | RV2P[p]->words[2 * i + 1]);
        rv2p_running[p] = ok;
        rv2p_[p].clear();
      }
      return;
    case ATTN_SET:
      ack_ = true;
      status_write();
      return;
    case ATTN_CLEAR:
      ack_ = false;
      status_write();
      return;
    case HC_STATUS_LO:
      regs[o] = v;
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

uint32_t fake_bnx2::window_read(uint32_t addr) { return at(mem, addr); }

void fake_bnx2::window_write(uint32_t addr, uint32_t v) {
  uint32_t old = at(mem, addr);
  mem[addr] = v;
  if (addr == SHMEM + 4) {  // the boot code's mailbox
    mailbox.push_back(v);
    if (!bootcode_silent) mem[SHMEM + 8] = (v & 0xffff) | uint32_t(bootcode_error) << 16;
    return;
  }
  for (int c = 0; c < 4; c++)
    if (addr == CPUS[c].regs) {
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
  bool ok = at(mem, cpu.regs + 0x1c) == cpu.image->start && at(mem, cpu.regs + 4) == 0xffffff;
  for (const auto& s : cpu.image->sections)
    for (uint32_t i = 0; ok && i < s.len / 4; i++) {
      uint32_t a = cpu.scratch + (s.addr - 0x08000000) + i * 4;
      ok = mem.count(a) && mem[a] == (s.words ? s.words[i] : 0);
    }
  cpu_running[c] = ok;
}

void fake_bnx2::mdio(uint32_t c) {
  EXPECT_EQ(c & 0x60000000, 0x60000000u) << "MDIO command without start and busy";
  unsigned int addr = (c >> 21) & 0x1f, r = (c >> 16) & 0x1f;
  uint32_t data = 0xffff;
  bool present = addr == ((chip_id & 1) && (chip_id >> 16) == 0x5708 ? 2u : 1u);
  if (c & 0x04000000) {
    if (present) {
      uint16_t w = static_cast<uint16_t>(c);
      if (r == 0 && (w & 0x8000)) {
        phy[0] = 0x1140;  // the reset ends at once
      } else {
        phy[r] = w;
        if (r == 0 && (w & 0x200) && cable) phy[1] |= 0x24;  // autonegotiation completes
      }
    }
    data = c & 0xffff;
  } else if (present) {
    data = r == 1 ? static_cast<uint16_t>((phy[1] & ~4) | (cable ? 4 : 0)) : phy[r];
  }
  regs[MDIO_COMM] = (c & ~0x2000ffffu) | data;
  mdio_busy_ = true;
}

void fake_bnx2::status_write() {
  uint32_t address = at(regs, HC_STATUS_LO);
  if (!address) return;
  uint8_t* s = host(address, 0x38);
  store_le32(s, attn_ ? 1 : 0);
  store_le32(s + 4, ack_ ? 1 : 0);
  store_le16(s + 10, tx_cons_);
  store_le16(s + 18, rx_cons_);
}

void fake_bnx2::transmit() {
  if (!running() || tx_hold) return;
  uint32_t ring = at(ctx, 0x8a4);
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
  EXPECT_LE(18 + f.size(), room) << "a frame longer than the buffer";
  uint8_t* p = host(load_le32(d + 4), room);
  std::memset(p, 0, 18);
  std::memcpy(p + 18, f.data(), std::min<size_t>(f.size(), room - 18));
  store_le32(p, status);
  store_le16(p + 10, static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(f.size())));
  rx_cons_++;
  status_write();
  return true;
}

void fake_bnx2::set_link(bool up) {
  cable = up;
  emac_change_ = true;
  attn_ = up;
  status_write();
}

}  // namespace zuvo_test
