// Broadcom gigabit: interrupt masking, MAC address registers, the handshake
// with the on-chip management firmware, stopping the functional blocks, the
// core-clock reset and the hardware initialisation run at open.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/ethernet/bcm_gige.h"

namespace zuvo {

namespace {
// Each count times its delay gives the longest wait: 250 polls of 10 us are 2.5 ms, 1000 of 100 us
// are 100 ms for one unit, and 100000 of 10 us are a full second.
constexpr unsigned int FW_EVENT_POLLS = 250;     // 10 us apart
constexpr unsigned int STOP_POLLS = 1000;        // 100 us apart
constexpr unsigned int FW_BOOT_POLLS = 100000;   // 10 us apart
constexpr unsigned int FW_BOOT_POLLS_C = 200;    // 100 us apart
constexpr unsigned int BUFMGR_POLLS = 2000;      // 10 us apart
constexpr unsigned int HC_STOP_POLLS = 2000;     // 10 us apart
}  // namespace

static void wr(bcm_gige_nic* n, uint32_t reg, uint32_t v) { bcm_gige_write_reg(n, reg, v); }
static uint32_t rd(bcm_gige_nic* n, uint32_t reg) { return bcm_gige_read_reg(n, reg); }
// Passes a wait of 0, so callers that need settling time add their own udelay afterwards.
static void wrb(bcm_gige_nic* n, uint32_t reg, uint32_t v) { bcm_gige_write_reg_wait(n, reg, v, 0); }
static void set_bits(bcm_gige_nic* n, uint32_t reg, uint32_t bits) { wr(n, reg, rd(n, reg) | bits); }

// Masks in two places, the host control word and the interrupt mailbox. The cached misc_host_ctrl
// stays unchanged, because bcm_gige_irq_on starts from the same value.
void bcm_gige_irq_off(bcm_gige_nic* n) {
  wr(n, BCM_CFG_MISC_HOST_CTRL, n->misc_host_ctrl | 2);
  n->write_mbox(n, n->int_mbox, 1);
}

void bcm_gige_irq_on(bcm_gige_nic* n) {
  wr(n, BCM_CFG_MISC_HOST_CTRL, n->misc_host_ctrl & ~2u);
  n->coalesce_now = n->coalesce_mode | 2;
  // The tag of the last status block handled goes in the top byte, so tag 5 is written as
  // 0x05000000.
  n->write_mbox(n, n->int_mbox, n->last_tag << 24);
  // An update posted while interrupts were masked must not be forgotten. Without tagged status it
  // takes the local control path; otherwise, and also when no status block is allocated yet, the
  // coalescing mode is written.
  bool updated = n->status && (load_le32(n->status + BCM_SB_STATUS) & BCM_SB_UPDATED);
  if (!bcm_has(n, BCM_TAGGED_STATUS) && updated)
    wr(n, BCM_GRC_LOCAL_CTRL, n->local_ctrl | 4);
  else
    wr(n, BCM_HC_MODE, n->coalesce_now);
}

void bcm_gige_set_mac_registers(bcm_gige_nic* n) {
  const uint8_t* mac = n->netdev->ll_addr;
  // The first two address bytes form the high word and the other four the low word:
  // 02:11:22:33:44:55 gives 0x0211 and 0x22334455. All slots get the same address.
  uint32_t high = static_cast<uint32_t>(mac[0]) << 8 | mac[1];
  uint32_t low = load_be32(mac + 2);
  for (uint32_t slot = 0; slot < 4; slot++) {
    wr(n, BCM_MAC_ADDR0_HI + 8 * slot, high);
    wr(n, BCM_MAC_ADDR0_LO + 8 * slot, low);
  }
  // These two ASICs have twelve more address slots, 8 bytes apart, the last pair at 0x588 and
  // 0x58c.
  if (bcm_asic(n) == 1 || bcm_asic(n) == 2) {
    for (uint32_t i = 0; i < 12; i++) {
      wr(n, 0x530 + 8 * i, high);
      wr(n, 0x534 + 8 * i, low);
    }
  }
  // Seeds the backoff from the address. Six bytes can add up to 1530, which does not fit the ten
  // bits kept, so the mask turns that into 506.
  uint32_t sum = 0;
  for (int i = 0; i < 6; i++) sum += mac[i];
  wr(n, BCM_MAC_BACKOFF, sum & 0x3ff);
}

// Returns when the firmware has cleared bit 14, or silently after the last poll. Callers carry on
// either way, so a dead firmware costs time but does not block them.
static void wait_firmware(bcm_gige_nic* n) {
  for (unsigned int i = 0; i < FW_EVENT_POLLS; i++) {
    if (!(rd(n, BCM_GRC_RX_CPU_EVENT) & 0x4000)) return;
    udelay(10);
  }
}

// The first wait lets an earlier event be consumed before its command word is overwritten. The
// command must be in SRAM before the event bit is raised, since the event is what makes the
// firmware look at it.
void bcm_gige_pause_firmware(bcm_gige_nic* n) {
  if (!bcm_has(n, BCM_MANAGEMENT_FIRMWARE) || bcm_has(n, BCM_MANAGEMENT_ENGINE)) return;
  wait_firmware(n);
  bcm_gige_write_mem(n, BCM_SRAM_FW_CMD, 2);
  wrb(n, BCM_GRC_RX_CPU_EVENT, rd(n, BCM_GRC_RX_CPU_EVENT) | 0x4000);
  wait_firmware(n);
}

// Clears bit 1 of the unit's mode register and polls until it reads back as zero. The delay comes
// before the first check, so even a unit that stops at once takes 100 us.
int bcm_gige_stop_unit(bcm_gige_nic* n, uint32_t mode_reg) {
  // On class 3 parts these five units count as stopped and their registers are left alone.
  if (bcm_has(n, BCM_CLASS_3)) {
    switch (mode_reg) {
      case 0x3400: case 0x6400: case 0x3800: case 0x4400: case 0x4000: return 0;
    }
  }
  wrb(n, mode_reg, rd(n, mode_reg) & ~2u);
  for (unsigned int i = 0; i < STOP_POLLS; i++) {
    udelay(100);
    if (!(rd(n, mode_reg) & 2)) return 0;
  }
  return bcm_gige_err(ZENODEV);
}

// A unit that fails to stop does not end the sequence: the remaining ones are still stopped, and
// the error is kept in rc, which a later success does not clear.
int bcm_gige_stop_all(bcm_gige_nic* n) {
  int rc = 0;
  auto stop = [&](uint32_t reg) {
    if (bcm_gige_stop_unit(n, reg)) rc = bcm_gige_err(ZENODEV);
  };
  bcm_gige_irq_off(n);
  // The bit is cleared in the cached mode as well, so a later write of the cached value cannot
  // switch the receiver back on. The same holds for mac_mode and tx_mode below.
  n->rx_mode &= ~2u;
  wrb(n, BCM_RX_MODE, n->rx_mode);
  udelay(10);
  static constexpr uint32_t first[] = {0x2c00, 0x2000, 0x3400, 0x2400, 0x2800, 0x3000, 0x1400,
                                       0x1800, 0x0c00, 0x4800, 0x1000, 0x6400, 0x1c00};
  for (uint32_t reg : first) stop(reg);
  n->mac_mode &= ~0x200000u;
  wrb(n, BCM_MAC_MODE, n->mac_mode);
  udelay(40);
  n->tx_mode &= ~2u;
  wrb(n, BCM_TX_MODE, n->tx_mode);
  // The transmit MAC was switched off from its cached mode above, so it has its own poll here
  // instead of going through stop().
  bool tx_stopped = false;
  for (unsigned int i = 0; i < STOP_POLLS && !tx_stopped; i++) {
    udelay(100);
    tx_stopped = !(rd(n, BCM_TX_MODE) & 2);
  }
  if (!tx_stopped) rc = bcm_gige_err(ZENODEV);
  static constexpr uint32_t second[] = {0x3c00, 0x4c00, 0x3800};
  for (uint32_t reg : second) stop(reg);
  // Ones then zero make a reset pulse. It comes after the units of the second group and before the
  // last two are stopped.
  wr(n, BCM_FTQ_RESET, 0xffffffff);
  wr(n, BCM_FTQ_RESET, 0);
  static constexpr uint32_t last[] = {0x4400, 0x4000};
  for (uint32_t reg : last) stop(reg);
  // Old status must not be taken for a new event after a restart. The pointer is null when nothing
  // has been allocated yet.
  if (n->status) memset(n->status, 0, BCM_STATUS_LEN);
  return rc;
}

int bcm_gige_core_reset(bcm_gige_nic* n) {
  pci_device* pci = n->pci;
  uint32_t a = bcm_asic(n);
  // Saved now because it is written back after the reset, together with the other configuration
  // registers.
  n->pci_cmd = bcm_gige_cfg_read16(n, PCI_COMMAND);
  if (a == 6 || bcm_has(n, BCM_CLASS_A)) wr(n, 0x6894, 0);
  // The tag in memory and last_tag are zeroed together so that they agree after the reset. The
  // barrier below orders these memory writes before the register writes that follow.
  if (n->status) {
    store_le32(n->status + BCM_SB_STATUS, 0);
    store_le32(n->status + BCM_SB_TAG, 0);
  }
  n->last_tag = 0;
  mb();
  if (a == BCM_ASIC_57780) wr(n, 0x7d54, (rd(n, 0x7d54) & ~8u) | 0x80);

  // r collects the reset word. A PCI Express part of class 3 without a power unit, and with a chip
  // id other than 0x4000, ends up writing 0x24000001.
  uint32_t r = 1;
  if (bcm_has(n, BCM_PCI_EXPRESS)) {
    if (a != BCM_ASIC_5785 && !bcm_has(n, BCM_CLASS_57785) && rd(n, 0x7e2c) == 0x60)
      wr(n, 0x7e2c, 0x20);
    if (n->chip_id != 0x4000) {
      wr(n, BCM_GRC_MISC, 0x20000000);
      r |= 0x20000000;
    }
  }
  if (a == 0xc) {
    set_bits(n, 0x5100, 0x8000000);
    wr(n, 0x6890, rd(n, 0x6890) & ~0x400000u);
  }
  if (bcm_has(n, BCM_CLASS_3) && !bcm_has(n, BCM_POWER_UNIT)) r |= 0x4000000;

  wr(n, BCM_GRC_MISC, r);
  udelay(120);
  // The value is not used; the access itself separates the two delays after the reset.
  bcm_gige_cfg_read32(n, PCI_COMMAND);
  udelay(120);

  // bus_cap is used with the PCI Express layout here and with the PCI-X layout further down, and
  // the feature flags decide which applies. Zero means there is no such capability.
  if (bcm_has(n, BCM_PCI_EXPRESS) && n->bus_cap) {
    if (n->chip_id == 0x4000) {
      // 5000 delays of 100 us are half a second.
      for (int i = 0; i < 5000; i++) udelay(100);
      pci_write_config_dword(pci, 0xc4, bcm_gige_cfg_read32(n, 0xc4) | 0x8000);
    }
    uint16_t devctl = bcm_gige_cfg_read16(n, n->bus_cap + 8);
    devctl &= static_cast<uint16_t>(~0x810);
    if (!bcm_has(n, BCM_POWER_UNIT)) devctl &= static_cast<uint16_t>(~0xe0);
    pci_write_config_word(pci, n->bus_cap + 8, devctl);
    pci_write_config_word(pci, n->bus_cap + 0xa, 0xf);
  }

  // These restores go through configuration space, which answers even while memory decoding is
  // off. The saved command word has to be back before code relies on the memory window again.
  pci_write_config_dword(pci, BCM_CFG_MISC_HOST_CTRL, n->misc_host_ctrl);
  pci_write_config_dword(pci, BCM_CFG_PCI_STATE,
                         (n->chip_id == 0x2000 && bcm_has(n, BCM_PCIX_MODE)) ? 0x2060 : 0x60);
  pci_write_config_word(pci, PCI_COMMAND, n->pci_cmd);
  if (a != BCM_ASIC_5785) {
    pci_write_config_byte(pci, BCM_CFG_CACHE_LINE, n->cacheline);
    pci_write_config_byte(pci, PCI_LATENCY_TIMER, n->latency);
  }
  if (bcm_has(n, BCM_PCIX_MODE) && n->bus_cap) {
    uint16_t pcix = bcm_gige_cfg_read16(n, n->bus_cap + 2);
    pci_write_config_word(pci, n->bus_cap + 2, static_cast<uint16_t>(pcix & ~2));
  }
  wr(n, BCM_MEM_ARB_MODE, 2);
  if (n->chip_id == 0x4003) {
    bcm_gige_pause_firmware(n);
    wr(n, 0x5000, 0x400);
  }
  wr(n, BCM_GRC_MODE, n->grc_mode);
  if (n->chip_id == 0x3000) set_bits(n, 0xc4, 0x8000);
  if (a == 3 && (n->fw_cfg & 0x1000)) {
    n->clock_ctrl |= n->chip_id == 0x3000 ? 0x600000 : 0x400000;
    wr(n, BCM_CFG_CLOCK_CTRL, n->clock_ctrl);
  }

  // Fibre parts keep their port bits in the cached mac_mode. Other parts get 0 in hardware alone,
  // and the cached value stays as it was until bcm_gige_bring_up rebuilds it.
  if (n->phy_flags & BCM_PHY_TBI_SERDES) {
    n->mac_mode |= 0xc;
    wrb(n, BCM_MAC_MODE, n->mac_mode);
  } else if (n->phy_flags & BCM_PHY_MII_SERDES) {
    n->mac_mode |= 0x8;
    wrb(n, BCM_MAC_MODE, n->mac_mode);
  } else {
    wrb(n, BCM_MAC_MODE, 0);
  }
  udelay(40);

  // This ASIC reports readiness in a register and must do so within about 20 ms, or the reset
  // fails.
  if (a == 0xc) {
    bool ready = false;
    for (unsigned int i = 0; i < FW_BOOT_POLLS_C && !ready; i++) {
      ready = rd(n, 0x5100) & 0x4000000;
      if (!ready) udelay(100);
    }
    if (!ready) return bcm_gige_err(ZENODEV);
  } else {
    // Firmware that never answers is not an error: boards without it exist.
    for (unsigned int i = 0; i < FW_BOOT_POLLS; i++) {
      // bcm_gige_shutdown and bcm_gige_bring_up put BCM_FW_MAGIC in this mailbox before the reset;
      // the firmware replaces it with the acknowledgement once it has booted.
      if (bcm_gige_read_mem(n, BCM_SRAM_FW_MBOX) == BCM_FW_MAGIC_ACK) break;
      udelay(10);
    }
    if (n->chip_id == 0x57785000) mdelay(10);
  }

  if (bcm_has(n, BCM_PCI_EXPRESS) && n->chip_id != 0x4000 && a != BCM_ASIC_5785 &&
      !bcm_has(n, BCM_CLASS_57785))
    set_bits(n, 0x7c00, 0x2000000);
  if (a == BCM_ASIC_5720) wr(n, 0x3624, rd(n, 0x3624) & 0x7fffffff);
  if (bcm_has(n, BCM_POWER_UNIT)) {
    wr(n, 0x3614, 0);
    set_bits(n, 0x3628, 0x2000);
  }
  return 0;
}

// The result of stopping the units is ignored because the core reset follows anyway. The address
// registers are rewritten even if that reset fails, and the caller gets the reset's result.
int bcm_gige_shutdown(bcm_gige_nic* n) {
  bcm_gige_pause_firmware(n);
  bcm_gige_write_mem(n, BCM_SRAM_FW_MBOX, BCM_FW_MAGIC);
  bcm_gige_stop_all(n);
  int rc = bcm_gige_core_reset(n);
  bcm_gige_set_mac_registers(n);
  return rc;
}

// Fills one 16-byte control block. The word at offset 8 holds the ring size in its upper half and
// flags in its lower half; zero flags leave the ring enabled, while disable_extra_rcbs stores 2
// there.
void bcm_gige_set_ring_control(bcm_gige_nic* n, uint32_t rcb, uint64_t ring, uint32_t nic_addr) {
  bcm_gige_write_mem(n, rcb + 0, static_cast<uint32_t>(ring >> 32));
  bcm_gige_write_mem(n, rcb + 4, static_cast<uint32_t>(ring));
  bcm_gige_write_mem(n, rcb + 8, BCM_RING_SIZE << 16);
  if (!bcm_has(n, BCM_CLASS_3)) bcm_gige_write_mem(n, rcb + 12, nic_addr);
}

// Switches the GRC mode around one register update, as some parts need.
template <typename F>
static void with_grc_mode(bcm_gige_nic* n, uint32_t bits, F f) {
  // Bits 31, 29 and 22 are cleared before the requested ones are set. f must not change the GRC
  // mode itself, since the old value is written back afterwards.
  uint32_t g = rd(n, BCM_GRC_MODE);
  wr(n, BCM_GRC_MODE, (g & 0x5fbfffff) | bits);
  f();
  wr(n, BCM_GRC_MODE, g);
}

// A limit of 0 makes the loop body run zero times, which is how parts with nothing to disable are
// handled.
static void disable_extra_rcbs(bcm_gige_nic* n, uint32_t start, uint32_t limit) {
  for (uint32_t a = start; a < limit; a += 0x10) bcm_gige_write_mem(n, a + 8, 2);
}

// Needs the status block allocated, as it is cleared below without a null test. An error return
// leaves the controller partly set up, so the caller must not use it.
int bcm_gige_bring_up(bcm_gige_nic* n, bool reset_phy) {
  uint32_t a = bcm_asic(n);
  bool c3 = bcm_has(n, BCM_CLASS_3);

  bcm_gige_set_clocks(n);
  wr(n, BCM_CFG_MEM_BASE, 0);
  bcm_gige_pause_firmware(n);
  // Must precede the reset, whose firmware wait looks for the answer in this same mailbox.
  bcm_gige_write_mem(n, BCM_SRAM_FW_MBOX, BCM_FW_MAGIC);
  if (reset_phy) bcm_gige_phy_reset(n);
  int rc = bcm_gige_core_reset(n);
  if (rc) return rc;

  if (a == BCM_ASIC_57780) {
    set_bits(n, BCM_PCIE_PWR_MGMT, 0x100ff00);
    wr(n, 0x7e70, (rd(n, 0x7e70) & ~0x1fu) | 0xc);
    wr(n, 0x110, 0xffffffff);
    wr(n, 0x7d54, (rd(n, 0x7d54) & ~8u) | 0x80);
  }
  if (bcm_has(n, BCM_L1_PLL_POWERDOWN))
    with_grc_mode(n, 0x400000, [&] { set_bits(n, 0x7c04, 0x1000); });
  if (a == BCM_ASIC_57785) {
    if (n->chip_id == 0x57785000)
      with_grc_mode(n, 0x400000, [&] { set_bits(n, 0x7c14, 0x80000000); });
    with_grc_mode(n, 0x20000000, [&] { wr(n, 0x7c0c, (rd(n, 0x7c0c) & ~0xffu) | 0x2c); });
    wr(n, 0x3604, (rd(n, 0x3604) & 0xffe0ffff) | 0x130000);
  }
  if (!bcm_has(n, BCM_POWER_UNIT)) {
    if (!bcm_has(n, BCM_PCI_EXPRESS)) n->clock_ctrl |= 0x80000000;
    wrb(n, BCM_CFG_CLOCK_CTRL, n->clock_ctrl);
  }
  if (n->chip_id == 0x2000 && bcm_has(n, BCM_PCIX_MODE)) set_bits(n, BCM_CFG_PCI_STATE, 0x2000);
  if (bcm_chip_rev(n) == 0x21) set_bits(n, 0x64, 0x34000000);

  bcm_gige_init_rings(n);

  if (bcm_has(n, BCM_CLASS_57785)) {
    uint32_t v = rd(n, BCM_CFG_DMA_RW_CTRL);
    if (n->chip_id == 0x57785000) {
      v &= 0xfffffc7e;
    } else {
      v &= ~1u;
      if (a != BCM_ASIC_57785 && a != BCM_ASIC_5717) v |= 0x80;
    }
    wr(n, BCM_CFG_DMA_RW_CTRL, v | n->dma_rwctrl);
  } else if (a != BCM_ASIC_5784 && a != BCM_ASIC_5761) {
    wr(n, BCM_CFG_DMA_RW_CTRL, n->dma_rwctrl);
  }

  // Bit 29 is cleared and bits 23, 20 and 17 are set in the cached value, which a later core reset
  // restores. The two extra bits on the next line reach the hardware but not the cache.
  n->grc_mode = (n->grc_mode & 0xdf6dffff) | 0x920000;
  wr(n, BCM_GRC_MODE, n->grc_mode | 0x4010000);
  wr(n, BCM_GRC_MISC, (rd(n, BCM_GRC_MISC) & ~0xffu) | 0x82);

  if (!bcm_has(n, BCM_CLASS_4) && a != 3) {
    wr(n, 0x4408, 0x8000);
    wr(n, 0x440c, a == 2 ? 0x10000 : 0x18000);
    wr(n, 0x442c, 0x2000);
    wr(n, 0x4430, 0x2000);
  }
  wr(n, 0x4410, n->wm.rdma_low);
  wr(n, 0x4414, n->wm.mac_rx_low);
  wr(n, 0x4418, n->wm.high);
  wr(n, 0x4434, n->wm.desc_low);
  wr(n, 0x4438, n->wm.desc_high);

  // The cases build on one another: a 5719 with chip id 0x5719000 first gets 0x80000006 and then
  // 0x80000016.
  uint32_t bufmgr = 6;
  if (a == BCM_ASIC_5719) bufmgr = 0x80000006;
  if (a == BCM_ASIC_5717) bufmgr = 0x16;
  if (n->chip_id == 0x5719000 || n->chip_id == 0x5720000) bufmgr |= 0x10;
  wr(n, BCM_BUFMGR_MODE, bufmgr);
  // The manager confirms by showing bit 1. Without it within about 20 ms the bring-up is
  // abandoned.
  bool started = false;
  for (unsigned int i = 0; i < BUFMGR_POLLS && !started; i++) {
    started = rd(n, BCM_BUFMGR_MODE) & 2;
    if (!started) udelay(10);
  }
  if (!started) return bcm_gige_err(ZENODEV);

  if (n->chip_id == 0xc001) wr(n, 0xc20, (rd(n, 0xc20) & ~3u) | 2);
  wr(n, 0x2c18, 2);
  if (bcm_has(n, BCM_CLASS_57785)) wr(n, 0x2d00, 0x20);

  wr(n, BCM_STD_RING_HI, static_cast<uint32_t>(n->std.dma >> 32));
  wr(n, BCM_STD_RING_LO, static_cast<uint32_t>(n->std.dma));
  if (!bcm_has(n, BCM_CLASS_5717)) wr(n, 0x245c, 0x6000);
  if (!c3) wr(n, 0x2468, 2);
  wr(n, BCM_STD_RING_LEN, bcm_has(n, BCM_CLASS_57785) ? 0x02001800 : 0x02000000);
  n->std.prod = 0;
  n->rx_mbox_write(n, BCM_MBOX_STD_PROD, 0);
  n->rx_mbox_write(n, BCM_MBOX_JUMBO_PROD, 0);

  // Limits are SRAM end addresses. The first block of each kind is spared, hence the 0x10 added to
  // the start, and is filled in later for the ring in use.
  uint32_t send_limit = 0, ret_limit = 0;
  if (!c3) send_limit = 0x200;
  else if (bcm_has(n, BCM_CLASS_5717)) send_limit = 0x140;
  else if (a == BCM_ASIC_57785) send_limit = 0x120;
  if (bcm_has(n, BCM_CLASS_5717)) ret_limit = 0x310;
  else if (!c3) ret_limit = 0x300;
  else if (a == 0xa || a == BCM_ASIC_57785) ret_limit = 0x240;
  disable_extra_rcbs(n, BCM_SRAM_SEND_RCB + 0x10, send_limit);
  disable_extra_rcbs(n, BCM_SRAM_RET_RCB + 0x10, ret_limit);

  n->write_mbox(n, BCM_MBOX_INTERRUPT, 1);
  n->tx_prod = n->tx_cons = 0;
  bcm_gige_write_reg(n, BCM_MBOX_BASE + BCM_MBOX_TX_PROD, 0);
  n->rx_mbox_write(n, BCM_MBOX_RET_CONS, 0);
  if (!c3)
    for (uint32_t m = 0x384; m <= 0x3fc; m += 8) n->tx_mbox_write(n, m, 0);

  // Cleared before the controller is told its address, so nothing it writes can be lost.
  memset(n->status, 0, BCM_STATUS_LEN);
  wr(n, BCM_HC_STATUS_HI, static_cast<uint32_t>(n->status_dma >> 32));
  wr(n, BCM_HC_STATUS_LO, static_cast<uint32_t>(n->status_dma));
  if (n->tx_ring) bcm_gige_set_ring_control(n, BCM_SRAM_SEND_RCB, n->tx_dma, BCM_SRAM_TX_RING);
  if (n->ret_ring) bcm_gige_set_ring_control(n, BCM_SRAM_RET_RCB, n->ret_dma, 0);

  bcm_gige_set_mac_registers(n);
  wr(n, BCM_MAC_RX_MTU, 0x5f2);
  uint32_t lengths = 0x2620;
  if (a == BCM_ASIC_5720) lengths |= rd(n, BCM_TX_LENGTHS) & 0xffff0000;
  wr(n, BCM_TX_LENGTHS, lengths);
  wr(n, 0x500, 8);
  wr(n, 0x2010, 0x181);

  // Worked out here but written further down, after the write DMA engine has been enabled.
  uint32_t rdma = 0x3fe;
  if (a == BCM_ASIC_5717) rdma = 0x010003fe;
  else if (a == BCM_ASIC_5784 || a == BCM_ASIC_5785 || a == BCM_ASIC_57780) rdma = 0x3bfe;
  if (a == 3 && n->chip_id != 0x3000 && !(rd(n, BCM_CFG_PCI_STATE) & 8) &&
      !bcm_has(n, BCM_BOARD_ID_10000))
    rdma |= 0x30000;
  if (bcm_has(n, BCM_PCI_EXPRESS)) rdma |= 0x30000;
  if (a == BCM_ASIC_5720) rdma |= rd(n, BCM_RDMA_MODE) & 0x20000000;

  if (a == BCM_ASIC_5761 || a == BCM_ASIC_57780 || a == BCM_ASIC_5784 || a == BCM_ASIC_5785 ||
      bcm_has(n, BCM_CLASS_57785)) {
    uint32_t v = rd(n, 0x4900);
    if (a == BCM_ASIC_5719 || a == BCM_ASIC_5720) v = (v & 0x10000f) | 0x280c0c00;
    wr(n, 0x4900, v | 4);
  }
  if (a == BCM_ASIC_5719 || a == BCM_ASIC_5720) set_bits(n, 0x4910, 0xf0000);

  wr(n, 0x2018, bcm_has(n, BCM_CLASS_4) ? (rd(n, 0x2018) & ~0x40000u) : 0xffffff);
  wr(n, 0x2014, 1);
  wr(n, 0xc0c, 0xffffff);
  wr(n, 0xc08, 3);

  // Coalescing is stopped before its parameters change. If it is still running after about 20 ms,
  // setup goes on without an error.
  wr(n, BCM_HC_MODE, 0);
  for (unsigned int i = 0; i < HC_STOP_POLLS; i++) {
    if (!(rd(n, BCM_HC_MODE) & 2)) break;
    udelay(10);
  }
  wr(n, 0x3c08, 0);
  wr(n, 0x3c0c, 150);
  wr(n, 0x3c10, 1);
  wr(n, 0x3c14, 5);
  wr(n, 0x3c20, 1);
  wr(n, 0x3c24, 0);
  if (!c3) {
    wr(n, 0x3c18, 25);
    wr(n, 0x3c1c, 25);
    wr(n, BCM_HC_STATS_TICKS, net_device_link_ok(n->netdev) ? 1000000 : 0);
    wr(n, 0x3c44, 0xb00);
    // 532 words with 40 us after each take a little over 21 ms.
    for (uint32_t m = 0x300; m < 0xb50; m += 4) {
      bcm_gige_write_mem(n, m, 0);
      udelay(40);
    }
  }
  wr(n, BCM_HC_MODE, n->coalesce_mode | 2);

  wr(n, 0x3000, 6);
  wr(n, 0x2000, 2);
  if (!c3) wr(n, 0x3400, 6);

  if (n->phy_flags & BCM_PHY_MII_SERDES) {
    n->phy_flags &= ~BCM_PHY_PARALLEL_DETECT;
    wrb(n, BCM_RX_MODE, 1);
    udelay(10);
  }

  // Rebuilt from a constant, which drops the port bits set during the reset. The 0x9000 added
  // below is written once and not cached.
  n->mac_mode = 0xe04800;
  if (bcm_has(n, BCM_MANAGEMENT_ENGINE)) n->mac_mode |= 0x18000000;
  if (!c3 && !(n->phy_flags & BCM_PHY_TBI_SERDES) && a != 7) n->mac_mode |= 0x400;
  wrb(n, BCM_MAC_MODE, n->mac_mode | 0x9000);
  udelay(40);

  // On boards that are not standalone cards, the bits under the mask keep the state the hardware
  // has now, and the rest come from the cached value.
  if (!bcm_has(n, BCM_STANDALONE_NIC)) {
    uint32_t mask = a == 6 ? 0x1f8c0 : a == 0xa ? 0x1f810 : 0x1f800;
    n->local_ctrl = (n->local_ctrl & ~mask) | (rd(n, BCM_GRC_LOCAL_CTRL) & mask);
    if (bcm_has(n, BCM_EEPROM_WRITE_PROTECT)) n->local_ctrl |= 0x9000;
  }
  wrb(n, BCM_GRC_LOCAL_CTRL, n->local_ctrl);
  udelay(100);

  if (!c3) {
    wrb(n, 0x6400, 2);
    udelay(40);
  }
  uint32_t wdma = bcm_has(n, BCM_CLASS_A) ? 0x200003fe : 0x3fe;
  if (a == BCM_ASIC_5785) wdma |= 0xc0000000;
  wrb(n, BCM_WDMA_MODE, wdma);
  udelay(40);

  // The two ASICs replace different fields: 0x7e becomes 0x7a when a is 1 and 0x0a when it is 2.
  if (bcm_has(n, BCM_PCIX_MODE) && n->bus_cap && (a == 1 || a == 2)) {
    uint16_t pcix = bcm_gige_cfg_read16(n, n->bus_cap + 2);
    pcix = static_cast<uint16_t>(a == 1 ? ((pcix & ~0xc) | 8) : ((pcix & ~0x7c) | 8));
    pci_write_config_word(n->pci, n->bus_cap + 2, pcix);
  }

  wrb(n, BCM_RDMA_MODE, rdma);
  udelay(40);
  wr(n, 0x2800, 6);
  if (!c3) wr(n, 0x3800, 2);
  wr(n, 0x1000, a == BCM_ASIC_5761 ? 0x12 : 2);
  wr(n, 0x1c00, 6);
  wr(n, 0x2c00, 6);
  wr(n, 0x2400, bcm_has(n, BCM_LARGE_RX_RING) ? 0x10012 : 0x12);
  wr(n, 0xc00, 2);
  wr(n, 0x1800, 6);
  wr(n, 0x1400, 6);

  n->tx_mode = (bcm_has(n, BCM_CLASS_A) || a == 0xc) ? 0x102 : 2;
  if (a == BCM_ASIC_5720) n->tx_mode |= rd(n, BCM_TX_MODE) & 0xc00000;
  wrb(n, BCM_TX_MODE, n->tx_mode);
  udelay(100);

  n->rx_mode = 2;
  wrb(n, BCM_RX_MODE, n->rx_mode);
  udelay(10);
  wr(n, BCM_MAC_LED, n->led_ctrl);
  wr(n, 0x450, 1);

  if (n->phy_flags & BCM_PHY_TBI_SERDES) {
    wrb(n, BCM_RX_MODE, 1);
    udelay(10);
  }
  wrb(n, BCM_RX_MODE, n->rx_mode);
  udelay(10);

  if (n->phy_flags & BCM_PHY_TBI_SERDES) {
    if (a == 2 && !(n->phy_flags & BCM_PHY_SERDES_FIXED_LEVEL))
      wr(n, BCM_SERDES_CFG, (rd(n, BCM_SERDES_CFG) & ~0xfffu) | 0x880);
    if (n->chip_id == 0x1001) wr(n, BCM_SERDES_CFG, 0x616000);
  }
  wrb(n, 0x504, a == BCM_ASIC_57785 ? 1 : 2);
  if (a == 2 && (n->phy_flags & BCM_PHY_TBI_SERDES)) n->flags |= BCM_HW_AUTONEG;

  if ((n->phy_flags & BCM_PHY_MII_SERDES) && a == 9) {
    set_bits(n, BCM_SG_DIG_CTRL, 0x400);
    n->local_ctrl = (n->local_ctrl & ~0x20u) | 0x10;
    wr(n, BCM_GRC_LOCAL_CTRL, n->local_ctrl);
  }

  // A failure here returns before the multicast filter and the receive rules are written.
  rc = bcm_gige_link_setup(n, false);
  if (rc) return rc;

  if (!(n->phy_flags & (BCM_PHY_10_100 | BCM_PHY_TBI_SERDES))) {
    uint32_t test;
    if (bcm_gige_phy_read(n, 0x1e, &test) == 0) {
      bcm_gige_phy_write(n, 0x1e, test | 0x8000);
      uint32_t discard;
      bcm_gige_phy_read(n, 0x14, &discard);
    }
  }

  // With all 128 hash bits set, no multicast group is filtered out.
  for (uint32_t i = 0; i < 4; i++) wr(n, BCM_MAC_HASH0 + 4 * i, 0xffffffff);
  // Bit 8 is cleared and bit 10 set, so a mode of 2 becomes 0x402. The register is written only on
  // a change.
  uint32_t mode = (n->rx_mode & ~0x500u) | 0x400;
  if (mode != n->rx_mode) {
    n->rx_mode = mode;
    wrb(n, BCM_RX_MODE, n->rx_mode);
    udelay(10);
  }

  wr(n, BCM_RX_RULE0, 0x42000000);
  wr(n, BCM_RX_RULE0 + 4, 0x7fffffff);
  wr(n, BCM_RX_RULE0 + 8, 0x06000004);
  wr(n, BCM_RX_RULE0 + 12, 0x7fffffff);
  // Rules 0 and 1 were set above, and unused ones from 4 up are cleared. Management firmware keeps
  // the top four, so a class 3 part with it has a limit of 4 and clears none.
  int limit = c3 ? 8 : 16;
  if (bcm_has(n, BCM_MANAGEMENT_FIRMWARE)) limit -= 4;
  for (int r = limit - 1; r >= 4; r--) {
    wr(n, BCM_RX_RULE0 + 8 * r, 0);
    wr(n, BCM_RX_RULE0 + 8 * r + 4, 0);
  }
  return 0;
}

}  // namespace zuvo
