// A Broadcom 14e4 gigabit controller model.
#include "tests/host/fake_bcm_gige.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Configuration-space registers of the chip.
constexpr uint32_t CFG_MISC = 0x68, CFG_DMA_RW = 0x6c, CFG_STATE = 0x70, CFG_REG_BASE = 0x78,
                   CFG_MEM_BASE = 0x7c, CFG_REG_DATA = 0x80, CFG_MEM_DATA = 0x84,
                   CFG_LOCAL_CTRL = 0x90, CFG_STD_PROD = 0x9c, CFG_RET_CONS = 0xa4;
constexpr uint32_t MBOX_BASE = 0x5600, MBOX_END = 0x5a00;
// These offsets count from MBOX_BASE, so the standard producer is register 0x5600 + 0x26c =
// 0x586c.
constexpr uint32_t MB_INT = 0x204, MB_STD_PROD = 0x26c, MB_RET_CONS = 0x284, MB_TX_PROD = 0x304;
constexpr uint32_t MAC_STATUS = 0x404, MAC_TX_AN = 0x444, MAC_RX_AN = 0x448, MI_COMM = 0x44c,
                   TX_MODE = 0x45c, RX_MODE = 0x468, SG_DIG_CTRL = 0x5b0, SG_DIG_STATUS = 0x5b4,
                   STD_HI = 0x2450, STD_LO = 0x2454, STD_LEN = 0x2458, HC_MODE = 0x3c00,
                   SB_HI = 0x3c38, SB_LO = 0x3c3c, BUFMGR = 0x4400, RDMA = 0x4800, WDMA = 0x4c00,
                   FW_STATUS_C = 0x5100, GRC_MISC = 0x6804, RX_CPU_EVENT = 0x6810,
                   EEPROM_ADDR = 0x6838, EEPROM_DATA = 0x683c;
constexpr uint32_t SRAM_FW_MBOX = 0xb50, SRAM_SEND_RCB = 0x100, SRAM_RET_RCB = 0x200;
constexpr uint32_t FW_MAGIC = 0x4b657654;
constexpr uint32_t MI_BUSY = 0x20000000;

// Lists the blocks whose mode register carries an enable in bit 1. Being listed is what lets
// stuck_block hold a block on, so a register left out, such as RX_MODE, cannot be made to stick.
bool is_mode_register(uint32_t r) {
  switch (r) {
    case 0x0c00: case 0x1000: case 0x1400: case 0x1800: case 0x1c00: case 0x2000: case 0x2400:
    case 0x2800: case 0x2c00: case 0x3000: case 0x3400: case 0x3800: case 0x3c00: case 0x4000:
    case 0x4400: case 0x4800: case 0x4c00: case 0x6400: case 0x45c:
      return true;
  }
  return false;
}
}  // namespace

fake_bcm_gige::fake_bcm_gige(fake_pci_bus& pci, fake_bus& h, const bcm_chip& c, unsigned int function)
    : chip(c), hw(h) {
  fn = &pci.add(0, 0, 4, function, 0x14e4, chip.device, 0x020000);
  fn->set16(0x2c, 0x14e4);
  fn->set16(0x2e, 0x1234);
  fn->set32(0x10, static_cast<uint32_t>(MMIO_BASE));
  fn->bar_size[0] = 0x10000;
  fn->set8(0x0c, 0x10);
  fn->set8(0x0d, 0x40);
  // host() translates bus addresses with the same offset the PCI function holds for its mappings,
  // so ring and buffer addresses resolve to the driver's memory.
  dma.offset = fn->map_offset;
  hw.map_mmio(MMIO_BASE, 0x10000, this);
  fake_pci_add_capability(*fn, 0x01, {0x02, 0xc8, 0x00, 0x00, 0x00, 0x00});
  if (chip.bus == bcm_bus::pcie) {
    std::vector<uint8_t> body(0x12, 0);
    fake_pci_add_capability(*fn, 0x10, body);
  } else if (chip.bus == bcm_bus::pcix) {
    fake_pci_add_capability(*fn, 0x07, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  }
  fn->set32(CFG_STATE, chip.bus == bcm_bus::pci ? 0x4 : 0);
  // Returning true means the hook answered; false leaves the register to the plain configuration
  // space. Width 2 is the code for a 32-bit access, not a byte count.
  fn->config_read_hook = [this](uint32_t r, uint32_t width, uint32_t* value, zuvo::efi_status*) {
    switch (r) {
      case CFG_MISC: case CFG_STATE: case CFG_REG_DATA: case CFG_MEM_DATA:
      case 0xbc: case 0xf4: case 0xfc:
        EXPECT_EQ(width, 2u) << "config 0x" << std::hex << r;
        *value = cfg_read(r);
        return true;
    }
    return false;
  };
  // The three aliases at 0x90, 0x9c and 0xa4 are hooked for writes alone, because a write there
  // has to take effect in register space.
  fn->config_write_hook = [this](uint32_t r, uint32_t width, uint32_t value, zuvo::efi_status*) {
    switch (r) {
      case CFG_MISC: case CFG_STATE: case CFG_REG_DATA: case CFG_MEM_DATA: case CFG_LOCAL_CTRL:
      case CFG_STD_PROD: case CFG_RET_CONS:
        EXPECT_EQ(width, 2u) << "config 0x" << std::hex << r;
        cfg_write(r, width, value);
        return true;
    }
    return false;
  };

  // The shift drops the revision digits: 0x05719001 becomes 0x5719, while the older id 0x4001
  // becomes 0x4.
  uint32_t asic = chip.chip_id >> 12;
  bool multi_port = asic == 0x5717 || asic == 0x5719 || asic == 0x5720;
  // Each function of a multi-port part has its own PHY, at address 1 for function 0 and 2 for
  // function 1. Commands to another address find no PHY.
  phy_address = multi_port ? function + 1 : 1;
  phy[0] = 0x1140;
  // Undoes the driver's packing of the two PHY id registers. For 0x60008100, register 2 gets
  // 0x8000 >> 10 = 0x0020 and register 3 gets 0x6000 | 0x100 = 0x6100.
  phy[2] = static_cast<uint16_t>((chip.phy_id & 0x3fffc00) >> 10);
  phy[3] = static_cast<uint16_t>(((chip.phy_id & 0xfc000000) >> 16) | (chip.phy_id & 0x3ff));
  phy[4] = 0x01e1;
  phy[9] = 0x0300;
  const uint8_t mac[6] = {0x00, 0x10, 0x18, 0xaa, 0xbb, static_cast<uint8_t>(0xc0 + function)};
  uint32_t offset = 0x7c;
  if (chip.chip_id >> 12 == 0xc) offset = 0x10;
  // Applied last, so it overrides the single-port offsets. Functions 0 to 3 come out at 0x7c,
  // 0xcc, 0x208 and 0x258.
  if (multi_port) offset = ((function & 1) ? 0xcc : 0x7c) + (function > 1 ? 0x18c : 0);
  set_eeprom_mac(offset, mac);
  // Brings registers and ring indices to their state after a reset; the count is then zeroed so
  // that resets holds just those the driver asks for.
  core_reset();
  resets = 0;
}

// The hooks capture this object, so they must be cleared before it goes, while the function record
// itself outlives it and is moved off bus 0.
fake_bcm_gige::~fake_bcm_gige() {
  hw.unmap(this);
  fn->config_read_hook = nullptr;
  fn->config_write_hook = nullptr;
  fn->bus = 0xfe;
}

void fake_bcm_gige::set_eeprom_mac(uint32_t offset, const uint8_t* mac) {
  // The address sits in the last six bytes of an eight-byte slot, after two zero bytes. The caller
  // keeps offset + 8 within the EEPROM.
  eeprom[offset] = eeprom[offset + 1] = 0;
  std::memcpy(&eeprom[offset + 2], mac, 6);
}

void fake_bcm_gige::set_mailbox_mac(const uint8_t* mac) {
  // The high half 0x484b marks the mailbox as filled in. For 00:10:18:aa:bb:c0 the two words are
  // 0x484b0010 and 0x18aabbc0.
  set_mem32(0xc14, 0x484b0000 | uint32_t(mac[0]) << 8 | mac[1]);
  set_mem32(0xc18, zuvo::load_be32(mac + 2));
}

void fake_bcm_gige::set_register_mac(const uint8_t* mac) {
  // These registers lie outside the range core_reset() preserves, so an address set here is gone
  // after the driver resets the chip.
  regs[0x410] = uint32_t(mac[0]) << 8 | mac[1];
  regs[0x414] = zuvo::load_be32(mac + 2);
}

void fake_bcm_gige::set_firmware_config(uint32_t cfg, uint32_t phy_id_word, uint32_t version,
                                        uint32_t cfg2) {
  set_mem32(0xb54, FW_MAGIC);
  set_mem32(0xb58, cfg);
  // The version belongs in the high half of its word, so version 3 is stored as 0x00030000.
  set_mem32(0xb5c, version << 16);
  set_mem32(0xb74, phy_id_word);
  set_mem32(0xd38, cfg2);
}

uint32_t fake_bcm_gige::mem32(uint32_t a) const {
  // A word that would run over the end reads as 0, and set_mem32() drops such a write: 0x1fffe + 4
  // is past 0x20000.
  if (a + 4 > SRAM_SIZE) return 0;
  return zuvo::load_le32(&sram[a]);
}

void fake_bcm_gige::set_mem32(uint32_t a, uint32_t v) {
  if (a + 4 <= SRAM_SIZE) zuvo::store_le32(&sram[a], v);
}

uint64_t fake_bcm_gige::sram_addr_pair(uint32_t a) const {
  // Addresses are kept high word first, each word little-endian in sram.
  return uint64_t(mem32(a)) << 32 | mem32(a + 4);
}

// --- Configuration space ---

uint32_t fake_bcm_gige::cfg_read(uint32_t r) {
  switch (r) {
    case CFG_MISC: {
      // A short id fits the high half, so 0x4001 reads as 0x40010000. A longer one shows
      // 0xf0000000, which sends the driver to a product-id register. The low half is what the
      // driver last wrote.
      uint32_t high = chip.chip_id > 0xffff ? 0xf0000000 : chip.chip_id << 16;
      return high | (fn->get32(CFG_MISC) & 0xffff);
    }
    case CFG_STATE:
      // Bit 2 is recomputed from the bus type on every read, so a value the driver wrote cannot
      // change which bus it sees.
      return (fn->get32(CFG_STATE) & ~0xcu) | (chip.bus == bcm_bus::pci ? 0x4 : 0);
    // The two windows are indirect: the base register written earlier selects the address this
    // data register reaches.
    case CFG_REG_DATA: return reg_read(fn->get32(CFG_REG_BASE));
    case CFG_MEM_DATA: return mem32(fn->get32(CFG_MEM_BASE));
    case 0xbc: case 0xf4: case 0xfc: {
      // One of the three registers answers, chosen by device id, and the others read 0. Device
      // 0x1657 answers at 0xf4 and 0x1681 at 0xbc, so a driver that probes the wrong one gets no
      // id.
      if (chip.chip_id <= 0xffff) return 0;
      uint32_t where = 0xbc;
      switch (chip.device) {
        case 0x1655: case 0x1656: case 0x1657: case 0x165f: where = 0xf4; break;
        case 0x16b0: case 0x16b1: case 0x16b2: case 0x16b4: case 0x16b5: case 0x16b6:
        case 0x1682: case 0x1686: where = 0xfc; break;
      }
      return r == where ? chip.chip_id : 0;
    }
  }
  return fn->get32(r & ~3u);
}

void fake_bcm_gige::cfg_write(uint32_t r, uint32_t width, uint32_t v) {
  switch (r) {
    // The high half is the chip id and read-only, so just the control bits are kept.
    case CFG_MISC: fn->set32(CFG_MISC, v & 0xffff); return;
    case CFG_REG_DATA: reg_write(fn->get32(CFG_REG_BASE), v); return;
    case CFG_MEM_DATA: set_mem32(fn->get32(CFG_MEM_BASE), v); return;
    case CFG_LOCAL_CTRL: reg_write(0x6808, v); return;
    // Aliases count as window writes, which lets a test tell which mailbox path the driver took
    // for its chip.
    case CFG_STD_PROD: window_mbox_writes++; mbox_write(MB_STD_PROD, v); return;
    case CFG_RET_CONS: window_mbox_writes++; mbox_write(MB_RET_CONS, v); return;
  }
  fn->config_write(r, width, v);
}

// --- Register space ---

uint32_t fake_bcm_gige::reg_read(uint32_t r) {
  // The first 0x100 bytes of register space mirror configuration space.
  if (r < 0x100) return cfg_read(r);
  switch (r) {
    case MI_COMM:
      if (mi_stuck) return regs[r] | MI_BUSY;
      // Each command leaves one busy answer to be read, so a driver that takes the data without
      // polling is given a busy value.
      if (mi_busy_ > 0) {
        mi_busy_--;
        return regs[r] | MI_BUSY;
      }
      return regs[r];
    case MAC_STATUS: {
      uint32_t v = regs[r];
      // Computed on read from the link state, so set_link() needs no register update. Bit 2
      // appears just while the partner sends configuration words.
      if (chip.port == bcm_port::fibre && link) v |= 0x3 | (partner_autoneg ? 0x4 : 0);
      return v;
    }
    case MAC_RX_AN:
      if (chip.port != bcm_port::fibre || !link || !partner_autoneg) return 0;
      // The partner acknowledges with 0x40 once the driver has put a nonzero word in MAC_TX_AN;
      // until then it sends its abilities alone.
      return 0xa000 | (regs[MAC_TX_AN] ? 0x40 : 0);
    case SG_DIG_STATUS:
      if (chip.port == bcm_port::fibre && link && partner_autoneg && (regs[SG_DIG_CTRL] & 0x80000000))
        return 0x2 | 0x80000;
      return 0;
    case FW_STATUS_C: return regs[r];
  }
  return regs[r];
}

void fake_bcm_gige::reg_write(uint32_t r, uint32_t v) {
  // Keeps the mirror symmetrical with reg_read(): the low addresses go through the configuration
  // handlers with their side effects.
  if (r < 0x100) {
    cfg_write(r, 2, v);
    return;
  }
  if (r >= MBOX_BASE && r < MBOX_END) {
    // Mailbox writes that arrive here came through the register window; those through the BAR are
    // counted in write().
    window_mbox_writes++;
    mbox_write(r - MBOX_BASE, v);
    return;
  }
  uint32_t old = regs[r];
  switch (r) {
    case MI_COMM:
      // The busy bit is a start command and is not stored. mi_command() then replaces the register
      // with its result.
      regs[r] = v & ~MI_BUSY;
      if (v & MI_BUSY) mi_command(v);
      return;
    case MAC_STATUS:
      regs[r] = old & ~(v & 0x401018);  // change events clear by writing ones
      return;
    case GRC_MISC:
      // The reset bit clears itself. core_reset() drops this register too, so after a reset the
      // other bits written here are gone as well.
      regs[r] = v & ~1u;
      if (v & 1) core_reset();
      return;
    case RX_CPU_EVENT:
      // Live firmware takes the event at once and clears bit 14. With firmware absent or silent
      // the bit stays, and the driver's wait must time out.
      regs[r] = (firmware && !fw_silent) ? (v & ~0x4000u) : v;
      return;
    case EEPROM_ADDR:
      // Bit 31 starts a read and bit 30 reports it done. The data is ready before the write
      // returns; an offset past the 0x400-byte EEPROM gives all ones.
      if ((v & 0x80000000) && !eeprom_silent) {
        uint32_t offset = v & 0xfffc;
        regs[EEPROM_DATA] = offset + 4 <= eeprom.size() ? zuvo::load_le32(&eeprom[offset]) : 0xffffffff;
        regs[r] = (v & ~0x80000000u) | 0x40000000;
      } else {
        // Without a start, or with a silent EEPROM, bit 30 is cleared. Writing a one to it
        // therefore removes an old completion instead of setting it.
        regs[r] = v & ~0x40000000u;
      }
      return;
    // The value written is the descriptor's address in NIC memory, and the transfer is finished
    // before the write returns.
    case 0x5c28: dma_engine(v, true); return;
    case 0x5c78: dma_engine(v, false); return;
    case SG_DIG_CTRL:
      regs[r] = v;
      // Bit 30 is excluded, so a write that also holds it set does not begin a negotiation. The
      // result waits for autoneg_complete().
      if ((v & 0x80000000) && !(v & 0x40000000) && chip.port == bcm_port::fibre)
        autoneg_pending_ = true;
      return;
  }
  if (is_mode_register(r)) {
    // The enable sticks once it has been on: turning the block on works, and a later write that
    // clears bit 1 has no effect on it.
    if (r == stuck_block && (old & 2)) v |= 2;
    if (r == BUFMGR && bufmgr_stuck) v &= ~2u;
    regs[r] = v;
    // Frames whose producer index was written while the transmitter was off go out when it is
    // enabled.
    if (r == TX_MODE) transmit();
    return;
  }
  regs[r] = v;
}

uint64_t fake_bcm_gige::read(uint64_t offset, unsigned int size) {
  // Expectations record a failure and carry on, so the read still returns the register's value.
  EXPECT_EQ(size, 4u);
  EXPECT_TRUE(offset >= MBOX_BASE && offset < MBOX_END) << "only mailboxes through the BAR";
  return reg_read(static_cast<uint32_t>(offset));
}

void fake_bcm_gige::write(uint64_t offset, unsigned int size, uint64_t value) {
  EXPECT_EQ(size, 4u);
  // The index goes straight to mbox_write(), not through reg_write(), so it is not counted as a
  // window write as well.
  if (offset >= MBOX_BASE && offset < MBOX_END) {
    direct_mbox_writes++;
    mbox_write(static_cast<uint32_t>(offset - MBOX_BASE), static_cast<uint32_t>(value));
    return;
  }
  ADD_FAILURE() << "register write through the BAR at 0x" << std::hex << offset;
}

void fake_bcm_gige::mbox_write(uint32_t offset, uint32_t v) {
  regs[MBOX_BASE + offset] = v;
  switch (offset) {
    // Kept as written; deliver() reduces it by the ring size, which may not be programmed yet at
    // this point.
    case MB_STD_PROD: std_prod_ = v; break;
    case MB_TX_PROD:
      tx_prod_ = v;
      transmit();
      break;
    case MB_RET_CONS:
    case MB_INT: break;
  }
}

void fake_bcm_gige::core_reset() {
  resets++;
  // The management firmware installs its receive rules again after a reset.
  std::map<uint32_t, uint32_t> rules;
  // The range 0x480 to 0x4fc is carried across the reset and the rest of the map is dropped, so
  // the driver must program its rings and modes again.
  for (uint32_t r = 0x480; r < 0x500; r += 4) rules[r] = regs[r];
  regs = rules;
  // This generation announces its firmware in a status register, set here so that it is ready when
  // the driver polls after the reset.
  if ((chip.chip_id >> 12) == 0xc && firmware && !fw_silent) regs[FW_STATUS_C] = 0x4000000;
  // Clears the driver's control bits as well, so it has to set them again. NIC memory and PHY
  // registers keep their contents.
  fn->set32(CFG_MISC, 0);
  std_cons_ = std_prod_ = ret_prod_ = tx_cons_ = tx_prod_ = 0;
  // The boot firmware answers the driver's signature with its complement.
  if (firmware && !fw_silent && mem32(SRAM_FW_MBOX) == FW_MAGIC) set_mem32(SRAM_FW_MBOX, ~FW_MAGIC);
}

uint32_t fake_bcm_gige::boundary_bits() { return fn->get32(CFG_DMA_RW) & 0x3800; }

void fake_bcm_gige::dma_engine(uint32_t desc, bool to_device) {
  dma_tests++;
  if (dma_stuck) return;
  // The request is ignored while the engine's mode register lacks bit 1, so no completion appears
  // and the driver's poll runs out.
  if (!(regs[to_device ? RDMA : WDMA] & 2)) return;  // engine off
  uint64_t bus = uint64_t(mem32(desc)) << 32 | mem32(desc + 4);
  uint32_t nic = mem32(desc + 8);
  uint32_t len = mem32(desc + 12) & 0xffff;
  uint32_t queue = mem32(desc + 12) >> 16;
  EXPECT_EQ(queue, to_device ? 0x0d02u : 0x1007u);
  // An empty transfer or one past the end of NIC memory is dropped without a completion.
  if (len == 0 || nic + len > SRAM_SIZE) return;
  uint8_t* p = host(bus);
  if (to_device) {
    std::memcpy(&sram[nic], p, len);
  } else {
    std::memcpy(p, &sram[nic], len);
    // Flips one byte, at 20, when more than 32 bytes are written with a boundary setting other
    // than 0x800. The driver must compare the data to notice, since the completion still arrives.
    if (corrupt_wide_writes && boundary_bits() != 0x800 && len > 32) p[20] ^= 0xff;
  }
  // Completion is reported by the descriptor's own address, in a different register for each
  // direction.
  regs[to_device ? 0x5cd8u : 0x5d08u] = desc;
}

// --- PHY behind the MI-communication register ---

void fake_bcm_gige::mi_command(uint32_t v) {
  if (mi_stuck) {
    regs[MI_COMM] = v;
    return;
  }
  mi_busy_ = 1;
  // Bits 21-25 hold the PHY address and bits 16-20 the register. For 0x28220000 that is PHY 1,
  // register 2; with 0x0020 there, the result is 0x08220020.
  unsigned int addr = (v >> 21) & 0x1f, r = (v >> 16) & 0x1f;
  bool present = addr == phy_address;
  if (v & 0x08000000) {
    if (present && (r == 2 || r == 3)) phy_id_reads++;
    // An absent PHY reads as all ones, as on an undriven bus, and writes to it are lost.
    uint16_t data = present ? phy_read(r) : 0xffff;
    regs[MI_COMM] = (v & 0xffff0000 & ~MI_BUSY) | data;
  } else if (v & 0x04000000) {
    if (present) phy_write(r, static_cast<uint16_t>(v));
  }
}

static uint16_t aux_speed_code(uint16_t speed, bool full) {
  switch (speed) {
    case 10: return full ? 2 : 1;
    case 100: return full ? 5 : 3;
    // A speed other than 10 or 100 counts as 1000. Register 0x19 carries the code in bits 8-10, so
    // 1000 full duplex reads 0x700.
    default: return full ? 7 : 6;
  }
}

uint16_t fake_bcm_gige::phy_read(unsigned int r) {
  switch (r) {
    case 0: {
      uint16_t v = phy[0];
      // The read that follows a reset still shows bit 15 and the next one does not, so the driver
      // has to poll.
      phy[0] &= ~0x8000;  // the reset ends
      return v;
    }
    // Adds link up (0x4) and autonegotiation complete (0x20). A fibre port leaves them clear
    // because its link shows in MAC_STATUS.
    case 1: return static_cast<uint16_t>(0x7949 | ((link && chip.port != bcm_port::fibre) ? 0x24 : 0));
    case 5:
      if (!link) return 0;
      if (chip.port == bcm_port::serdes) return partner_full ? 0x01a0 : 0x00c0;  // duplex and pause
      return 0x45e1;
    case 0x15:
      // After a 0x802 macro the pattern comes back one word per read; once it is used up, the
      // plain register answers again.
      if (dsp_read_pos_ < dsp_read_.size()) return dsp_read_[dsp_read_pos_++];
      return phy[0x15];
    case 0x16: return static_cast<uint16_t>(phy[0x16] & ~0x1000);  // macro done
    case 0x18: return aux_shadow_[aux_select_];
    case 0x19: return link ? static_cast<uint16_t>(aux_speed_code(partner_speed, partner_full) << 8) : 0;
    case 0x1a: return 0;
    case 0x14:
      // The SerDes status of the multi-port parts: valid, link, full duplex, 1000.
      if (chip.port == bcm_port::serdes && (chip.chip_id >> 12 == 0x5719 || chip.chip_id >> 12 == 0x5720))
        return static_cast<uint16_t>(link ? 0x1 | 0x2 | 0x4 | 0x10 : 0x1);
      return phy[r];
  }
  return phy[r];
}

void fake_bcm_gige::phy_write(unsigned int r, uint16_t v) {
  switch (r) {
    case 0:
      if (v & 0x8000) {
        // The reset restores the control and advertisement registers and leaves bit 15 set for
        // phy_read() to clear. The other registers keep their values.
        phy[0] = 0x1140 | 0x8000;
        phy[4] = 0x01e1;
        phy[9] = 0x0300;
        return;
      }
      phy[0] = v;
      // A SerDes port told to restart autonegotiation reports the outcome later.
      if (chip.port == bcm_port::serdes && (v & 0x200)) autoneg_pending_ = true;
      return;
    case 0x15:
      // While register 0x16 holds 2, words written here are pattern data; otherwise each is a DSP
      // write to the address in register 0x17 and is logged.
      if (phy[0x16] == 2) {
        dsp_write_.push_back(v);
      } else {
        phy[0x15] = v;
        dsp_log.emplace_back(phy[0x17], v);
      }
      return;
    case 0x16:
      phy[0x16] = v;
      if (v == 2) dsp_write_.clear();
      // Stores the words gathered since the 2 was written under the channel in register 0x17, from
      // where 0x802 fetches them again.
      if (v == 0x202) dsp_channels_[phy[0x17]] = dsp_write_;
      if (v == 0x802) {
        dsp_read_ = dsp_channels_[phy[0x17]];
        dsp_read_pos_ = 0;
        // An all-zero channel is not taken as a test pattern, so clearing the channels does not
        // use up pattern_faults.
        bool pattern = std::any_of(dsp_read_.begin(), dsp_read_.end(), [](uint16_t w) { return w; });
        if (pattern && phy[0x17] == 0x200 && pattern_faults > 0 && !dsp_read_.empty()) {
          pattern_faults--;
          dsp_read_[0] ^= 0x1;
        }
      }
      return;
    case 0x18: {
      unsigned int shadow = v & 7;
      // Value 7 in the low bits without bit 15 picks a shadow to read and stores nothing: 0x2007
      // selects shadow 2. Other writes store the value and select its own shadow.
      if (shadow == 7 && !(v & 0x8000)) {
        aux_select_ = (v >> 12) & 7;
      } else {
        aux_shadow_[shadow] = v;
        aux_select_ = shadow;
      }
      return;
    }
  }
  phy[r] = v;
}

// --- Rings ---

void fake_bcm_gige::status_update(uint32_t bits) {
  uint64_t sb = uint64_t(regs[SB_HI]) << 32 | regs[SB_LO];
  // Until the driver has given a status block address and enabled host coalescing, progress is
  // kept in the indices and not reported.
  if (!sb || !(regs[HC_MODE] & 2)) return;
  uint8_t* p = host(sb);
  // Bits are merged with those already there, so a link change the driver has not cleared survives
  // a later ring update.
  zuvo::store_le32(p, zuvo::load_le32(p) | 1 | bits);
  zuvo::store_le16(p + 16, static_cast<uint16_t>(ret_prod_));
  zuvo::store_le16(p + 18, static_cast<uint16_t>(tx_cons_));
}

void fake_bcm_gige::transmit() {
  if (!(regs[TX_MODE] & 2) || hold_tx) return;
  uint32_t control = mem32(SRAM_SEND_RCB + 8);
  uint32_t entries = control >> 16;
  // The high half of the control word is the ring size, so 0x02000000 means 512 entries. Zero or
  // the disable bit 1 means there is no ring to walk.
  if (!entries || (control & 2)) return;
  uint64_t ring = sram_addr_pair(SRAM_SEND_RCB);
  bool moved = false;
  // Equal indices mean an empty ring. The modulo lets a producer equal to the ring size stand for
  // entry 0.
  while (tx_cons_ != tx_prod_ % entries) {
    const uint8_t* d = host(ring + 16ull * tx_cons_);
    uint64_t addr = uint64_t(zuvo::load_le32(d)) << 32 | zuvo::load_le32(d + 4);
    uint32_t word = zuvo::load_le32(d + 8);
    uint32_t len = word >> 16;
    EXPECT_TRUE(word & 0x4) << "a frame in one descriptor";
    EXPECT_GE(len, 60u);
    EXPECT_LE(len, 1518u);
    const uint8_t* p = host(addr);
    // The bytes are copied before the consumer index moves, since the driver may reuse the buffer
    // after that.
    sent.emplace_back(p, p + len);
    tx_cons_ = (tx_cons_ + 1) % entries;
    moved = true;
  }
  if (moved) status_update(0);
}

void fake_bcm_gige::autoneg_complete() {
  // Without a negotiation started by the driver nothing is reported, and each start yields one
  // report.
  if (!autoneg_pending_) return;
  autoneg_pending_ = false;
  status_update(2);
}

void fake_bcm_gige::release_tx() {
  hold_tx = false;
  transmit();
}

bool fake_bcm_gige::deliver(const bytes& frame, const rx_forgery& forge) {
  // Both the receiver and the block behind 0x2400 must be enabled.
  if (!(regs[RX_MODE] & 2) || !(regs[0x2400] & 2)) return false;
  uint32_t entries = regs[STD_LEN] >> 16;
  uint32_t ret_control = mem32(SRAM_RET_RCB + 8);
  uint32_t ret_entries = ret_control >> 16;
  if (!entries || !ret_entries || (ret_control & 2)) return false;
  // Equal indices mean no buffer is posted, and the frame is refused without touching either ring.
  if (std_cons_ == std_prod_ % entries) return false;
  uint64_t ring = uint64_t(regs[STD_HI]) << 32 | regs[STD_LO];
  const uint8_t* sd = host(ring + 32ull * std_cons_);
  uint64_t buf = uint64_t(zuvo::load_le32(sd)) << 32 | zuvo::load_le32(sd + 4);
  uint32_t room = zuvo::load_le32(sd + 8) & 0xffff;
  if (buf == 0) {
    ADD_FAILURE() << "descriptor " << std_cons_ << " posted without a buffer";
    return false;
  }
  bytes f = frame;
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_LE(f.size(), room) << "a frame longer than the buffer offered";
  // The copy is limited to the buffer, so a frame that is too long fails the test without
  // overwriting memory behind it.
  std::memcpy(host(buf), f.data(), std::min<size_t>(room, f.size()));
  // A forged length changes what the descriptor claims; the bytes copied stay the same.
  uint32_t len = forge.length >= 0 ? static_cast<uint32_t>(forge.length) : static_cast<uint32_t>(f.size());
  uint64_t ret = sram_addr_pair(SRAM_RET_RCB);
  uint8_t* rd = host(ret + 32ull * ret_prod_);
  std::memset(rd, 0, 32);
  std::memcpy(rd, sd, 8);
  // The length is in the low half and the index of the buffer used in the high half: 64 bytes in
  // buffer 3 give 0x00030040.
  zuvo::store_le32(rd + 8, (len & 0xffff) | std_cons_ << 16);
  zuvo::store_le32(rd + 12, 0x4);
  zuvo::store_le32(rd + 20, forge.error_word >= 0 ? static_cast<uint32_t>(forge.error_word) : 0);
  // Normally hands back the driver's own tag from the posted descriptor, by which it can find its
  // buffer.
  zuvo::store_le32(rd + 28, forge.opaque >= 0 ? static_cast<uint32_t>(forge.opaque) : zuvo::load_le32(sd + 28));
  std_cons_ = (std_cons_ + 1) % entries;
  // The return ring wraps at its own size. The driver's consumer index is not consulted, so a test
  // must let the driver drain the ring before it wraps onto unread entries.
  ret_prod_ = (ret_prod_ + 1) % ret_entries;
  // Comes last, so the descriptor and data are in place when the producer index shows them.
  status_update(0);
  return true;
}

void fake_bcm_gige::forge_rx_producer(uint16_t value) {
  uint64_t sb = uint64_t(regs[SB_HI]) << 32 | regs[SB_LO];
  uint8_t* p = host(sb);
  zuvo::store_le32(p, zuvo::load_le32(p) | 1);
  // ret_prod_ is left alone, so the next real status update overwrites the forged index. The
  // driver must have set up its status block first.
  zuvo::store_le16(p + 16, value);
}

void fake_bcm_gige::forge_tx_consumer(uint16_t value) {
  uint64_t sb = uint64_t(regs[SB_HI]) << 32 | regs[SB_LO];
  uint8_t* p = host(sb);
  zuvo::store_le32(p, zuvo::load_le32(p) | 1);
  // Reports progress the chip has not made; tx_cons_ keeps the true position.
  zuvo::store_le16(p + 18, value);
}

void fake_bcm_gige::set_link(bool up, uint16_t speed, bool full) {
  link = up;
  partner_speed = speed;
  partner_full = full;
  // Reports a change even when the state is the same as before, as long as the status block is in
  // use.
  status_update(2);
}

}  // namespace zuvo_test
