// Broadcom gigabit: register, mailbox and NIC-memory access, chip
// identification with its capability flags, power-up and clocks, the serial
// EEPROM, the MAC address search, buffer-manager watermarks and the DMA
// engine test.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pcicap.h"
#include "drivers/ethernet/bcm_gige.h"

namespace zuvo {

namespace {
constexpr uint8_t CAP_PM = 0x01, CAP_PCIX = 0x07, CAP_PCIE = 0x10;
// With the spacings given, the longest waits are 1 s for an EEPROM word, 4 ms for the DMA test and
// 1 ms for one OTP command.
constexpr unsigned int EEPROM_POLLS = 1000;  // 1 ms apart
constexpr unsigned int DMA_TEST_POLLS = 40;  // 100 us apart
constexpr unsigned int OTP_POLLS = 100;      // 10 us apart
}  // namespace

// A failed configuration read gives all ones, the pattern an absent PCI device also reads as.
// Setting v again after a failure keeps the result independent of what the bus call left there.
uint32_t bcm_gige_cfg_read32(bcm_gige_nic* n, uint32_t reg) {
  uint32_t v = 0xffffffff;
  if (pci_read_config_dword(n->pci, reg, &v)) v = 0xffffffff;
  return v;
}

uint16_t bcm_gige_cfg_read16(bcm_gige_nic* n, uint32_t reg) {
  uint16_t v = 0xffff;
  if (pci_read_config_word(n->pci, reg, &v)) v = 0xffff;
  return v;
}

static uint8_t cfg_read8(bcm_gige_nic* n, uint32_t reg) {
  uint8_t v = 0xff;
  if (pci_read_config_byte(n->pci, reg, &v)) v = 0xff;
  return v;
}

// Indirect access takes two steps: the first write selects the register, the second goes to
// whatever is selected. Nothing else may move the window between the two, or the value lands in
// another register.
void bcm_gige_write_reg(bcm_gige_nic* n, uint32_t reg, uint32_t value) {
  pci_write_config_dword(n->pci, BCM_CFG_REG_BASE, reg);
  pci_write_config_dword(n->pci, BCM_CFG_REG_DATA, value);
}

uint32_t bcm_gige_read_reg(bcm_gige_nic* n, uint32_t reg) {
  pci_write_config_dword(n->pci, BCM_CFG_REG_BASE, reg);
  return bcm_gige_cfg_read32(n, BCM_CFG_REG_DATA);
}

// The read-back pushes the write out to the chip. The delay is repeated after it, so the full
// usecs pass even if the write took effect only with the read.
void bcm_gige_write_reg_wait(bcm_gige_nic* n, uint32_t reg, uint32_t value, uint32_t usecs) {
  bcm_gige_write_reg(n, reg, value);
  if (usecs) udelay(usecs);
  bcm_gige_read_reg(n, reg);
  if (usecs) udelay(usecs);
}

// Mailboxes through the configuration window, with the aliases of the two
// receive mailboxes.
static uint32_t window_read_mbox(bcm_gige_nic* n, uint32_t offset) {
  return bcm_gige_read_reg(n, offset + BCM_MBOX_BASE);
}

static void window_write_mbox(bcm_gige_nic* n, uint32_t offset, uint32_t value) {
  if (offset == BCM_MBOX_RET_CONS) {
    pci_write_config_dword(n->pci, BCM_CFG_RET_CONS, value);
    return;
  }
  if (offset == BCM_MBOX_STD_PROD) {
    pci_write_config_dword(n->pci, BCM_CFG_STD_PROD, value);
    return;
  }
  bcm_gige_write_reg(n, offset + BCM_MBOX_BASE, value);
  // Writing 1 here also sends local control with bit 2 added. The cached local_ctrl does not
  // change, so the bit is not carried into later writes.
  if (offset == BCM_MBOX_INTERRUPT && value == 1)
    pci_write_config_dword(n->pci, BCM_CFG_LOCAL_CTRL, n->local_ctrl | 2);
}

// One generation reaches its mailboxes directly in the mapped window.
static uint32_t direct_read_mbox(bcm_gige_nic* n, uint32_t offset) {
  // n->regs must be mapped before the first mailbox access. bcm_gige_identify installs this direct
  // pair for asic 0xc only.
  return readl(static_cast<uint8_t*>(n->regs) + BCM_MBOX_BASE + offset);
}

static void direct_write_mbox(bcm_gige_nic* n, uint32_t offset, uint32_t value) {
  writel(value, static_cast<uint8_t*>(n->regs) + BCM_MBOX_BASE + offset);
}

// On asic 0xc the range 0x300 to 0x3fff is treated as absent: reads there return 0 and writes are
// dropped without an error.
static bool mem_hole(bcm_gige_nic* n, uint32_t address) {
  return bcm_asic(n) == 0xc && address >= 0x300 && address < 0x4000;
}

// Works like the register window, base first and then data. The base goes back to 0 after the
// access, so the window rests at a known place and not at the last address used.
uint32_t bcm_gige_read_mem(bcm_gige_nic* n, uint32_t address) {
  if (mem_hole(n, address)) return 0;
  pci_write_config_dword(n->pci, BCM_CFG_MEM_BASE, address);
  uint32_t v = bcm_gige_cfg_read32(n, BCM_CFG_MEM_DATA);
  pci_write_config_dword(n->pci, BCM_CFG_MEM_BASE, 0);
  return v;
}

void bcm_gige_write_mem(bcm_gige_nic* n, uint32_t address, uint32_t value) {
  if (mem_hole(n, address)) return;
  pci_write_config_dword(n->pci, BCM_CFG_MEM_BASE, address);
  pci_write_config_dword(n->pci, BCM_CFG_MEM_DATA, value);
  pci_write_config_dword(n->pci, BCM_CFG_MEM_BASE, 0);
}

// The tests run from the narrowest class to the widest because each builds on the flags set before
// it. A 5719 gets BCM_CLASS_5717, which brings in 57785, then A, 4 and 3; asic 4 joins at
// BCM_CLASS_4 and gains only BCM_CLASS_3 from there.
static void set_class_flags(bcm_gige_nic* n) {
  uint32_t a = bcm_asic(n);
  if (a == BCM_ASIC_5717 || a == BCM_ASIC_5719 || a == BCM_ASIC_5720) n->flags |= BCM_CLASS_5717;
  if (a == BCM_ASIC_57785 || a == BCM_ASIC_57766 || bcm_has(n, BCM_CLASS_5717))
    n->flags |= BCM_CLASS_57785;
  if (a == BCM_ASIC_5761 || a == BCM_ASIC_57780 || a == 0xa || a == 0xb || a == BCM_ASIC_5784 ||
      a == BCM_ASIC_5785 || bcm_has(n, BCM_CLASS_57785))
    n->flags |= BCM_CLASS_A;
  if (a == 4 || a == 6 || a == 0xc || bcm_has(n, BCM_CLASS_A)) n->flags |= BCM_CLASS_4;
  if (a == 3 || bcm_has(n, BCM_CLASS_4)) n->flags |= BCM_CLASS_3;
  if (bcm_has(n, BCM_CLASS_5717)) n->flags |= BCM_LARGE_RX_RING;
}

// The PCI device id tells which of three configuration registers holds the full chip id. Devices
// not listed use the BC register.
static uint32_t product_id_register(uint16_t device) {
  switch (device) {
    case 0x1655: case 0x1656: case 0x1657: case 0x165f:
      return BCM_CFG_PRODID_F4;
    case 0x16b0: case 0x16b1: case 0x16b2: case 0x16b4: case 0x16b5: case 0x16b6:
    case 0x1682: case 0x1686:
      return BCM_CFG_PRODID_FC;
    default:
      return BCM_CFG_PRODID_BC;
  }
}

// LED control from the boot firmware's LED mode.
static uint32_t led_from_mode(bcm_gige_nic* n, uint32_t mode) {
  switch (mode) {
    case 0x8000: return (n->chip_id == 0x4000 || n->chip_id == 0x4001) ? 0x4000 : 0x5800;
    case 0x10000: return 0x2000;
    case 0x18000: return n->chip_id == 0x4000 ? 0x8000 : 0x9800;
    case 0x8: return 0x1000;
    default: return 0x800;
  }
}

static void read_firmware_config(bcm_gige_nic* n) {
  // Without the signature the defaults set by bcm_gige_identify stay: phy_id all ones, led_ctrl
  // 0x800 and EEPROM write protection on.
  if (bcm_gige_read_mem(n, BCM_SRAM_FW_SIG) != BCM_FW_MAGIC) return;
  uint32_t f = bcm_gige_read_mem(n, BCM_SRAM_FW_CFG);
  n->fw_cfg = f;
  uint32_t version = bcm_gige_read_mem(n, BCM_SRAM_FW_VER) >> 16;
  uint32_t f2 = 0;
  uint32_t a = bcm_asic(n);
  // The second configuration word exists here only for versions 1 to 0xff on asics other than 0, 1
  // and 7. Otherwise f2 stays 0 and counts as having no option set.
  if (a != 7 && a != 0 && a != 1 && version > 0 && version < 0x100)
    f2 = bcm_gige_read_mem(n, BCM_SRAM_FW_CFG2);
  uint32_t p = bcm_gige_read_mem(n, BCM_SRAM_FW_PHY_ID);
  // Repacks the two 16-bit PHY id registers into the driver's own layout: the upper one moves to
  // bit 10, the top six bits of the lower one to bit 26. For example, 0x002060c0 becomes
  // 0x600080c0. A stored 0 means that no id was given.
  n->phy_id = p ? ((p & 0x3ff) | ((p << 16) & 0xfc000000) | ((p >> 16) << 10)) : 0;
  if ((f & 0x30) == 0x20)
    n->phy_flags |= bcm_has(n, BCM_CLASS_3) ? BCM_PHY_MII_SERDES : BCM_PHY_TBI_SERDES;
  uint32_t mode = bcm_has(n, BCM_CLASS_4) ? (f2 & 0x1800c) : (f & 0xc);
  if (mode == 0) {
    n->led_ctrl = bcm_asic_old(n) ? 0x800 : 0;
  } else {
    n->led_ctrl = led_from_mode(n, mode);
  }
  if (bcm_asic_old(n) && n->subsys_vendor == 0x1028)
    n->led_ctrl = 0x1000;
  if (bcm_chip_rev(n) == 0x57840) n->led_ctrl = 0x800;
  // With bit 0x100 set, write protection stays on except for two boards. With it clear, protection
  // is lifted and the device counts as a standalone card, which set_local_ctrl uses later.
  if (f & 0x100) {
    if (n->subsys_vendor == 0x161f && (n->subsys_device == 0x205a || n->subsys_device == 0x2063))
      n->flags &= ~BCM_EEPROM_WRITE_PROTECT;
  } else {
    n->flags &= ~BCM_EEPROM_WRITE_PROTECT;
    n->flags |= BCM_STANDALONE_NIC;
  }
  if (f & 0x80) n->flags |= BCM_MANAGEMENT_FIRMWARE;
  if ((f & 0x200000) && bcm_has(n, BCM_MANAGEMENT_FIRMWARE)) n->flags |= BCM_MANAGEMENT_ENGINE;
  if (f2 & 0x20000) n->phy_flags |= BCM_PHY_FIXUP_5;
  if (f2 & 0x40000) n->phy_flags |= BCM_PHY_SERDES_FIXED_LEVEL;
}

// Builds the value that bcm_gige_power_up writes to the chip. It must run after
// read_firmware_config has settled the write-protect and standalone flags, and before power-up.
static void set_local_ctrl(bcm_gige_nic* n) {
  uint32_t a = bcm_asic(n);
  uint32_t before = n->local_ctrl;
  uint32_t v = 0x01000008;
  bool asic6 = false;
  if (a == 7 || bcm_has(n, BCM_EEPROM_WRITE_PROTECT)) {
    v = 0x01009008;
  } else if (a == 6) {
    v = 0x01000048;
    asic6 = true;
  }
  if (!asic6 && (a == 0xa || a == BCM_ASIC_57780 || a == BCM_ASIC_57785)) v |= 0x10;
  uint16_t dev = n->pci->device;
  if (dev == 0x1681 || dev == 0x1688) {
    v |= 0x10;
    if (bcm_has(n, BCM_STANDALONE_NIC)) v = before | 0x4810;
  }
  n->local_ctrl = v;
}

// Needs the class flags and the SerDes flags from read_firmware_config. The 10/100 flag comes
// first because later tests read it: it adds BCM_PHY_NO_AUX_MISC and rules out fixups 3 and 4.
static void set_phy_flags(bcm_gige_nic* n) {
  uint32_t a = bcm_asic(n);
  if (a == 0xc) n->phy_flags |= BCM_PHY_10_100;
  if (a == 7 || (a == 3 && n->chip_id != 0x3000 && n->chip_id != 0x3001) ||
      (n->phy_flags & (BCM_PHY_TBI_SERDES | BCM_PHY_MII_SERDES | BCM_PHY_10_100)))
    n->phy_flags |= BCM_PHY_NO_AUX_MISC;
  if (bcm_chip_rev(n) == 0x10 || bcm_chip_rev(n) == 0x20) n->phy_flags |= BCM_PHY_FIXUP_1;
  if (n->chip_id == 0x2000) n->phy_flags |= BCM_PHY_FIXUP_2;
  if (bcm_has(n, BCM_CLASS_3) && !(n->phy_flags & BCM_PHY_10_100) && a != BCM_ASIC_5785 &&
      a != BCM_ASIC_57780 && !bcm_has(n, BCM_CLASS_57785)) {
    if (a == BCM_ASIC_5761 || a == BCM_ASIC_5784 || a == 0xa || a == 0xb) {
      uint16_t dev = n->pci->device;
      if (dev != 0x1674 && dev != 0x165a) n->phy_flags |= BCM_PHY_FIXUP_4;
      if (dev == 0x1673) n->phy_flags |= BCM_PHY_FIXUP_4_EXTRA;
    } else {
      n->phy_flags |= BCM_PHY_FIXUP_3;
    }
  }
}

static bool fast_ethernet_only(bcm_gige_nic* n, uint32_t board) {
  uint32_t a = bcm_asic(n);
  uint16_t vendor = n->pci->vendor, dev = n->pci->device;
  if (a == 1 && ((board & 0x1e000) == 0x4000 || (board & 0x1e000) == 0x8000)) return true;
  if (a == 3 && vendor == 0x14e4 && (dev == 0x170d || dev == 0x170e || dev == 0x166e)) return true;
  if (vendor == 0x14e4 && (dev == 0x167e || dev == 0x167f || dev == 0x16fe)) return true;
  if (dev == 0x16b2 || dev == 0x16b6 || dev == 0x1694) return true;
  return n->phy_flags & BCM_PHY_10_100;
}

void bcm_gige_set_phy_address(bcm_gige_nic* n) {
  if (!bcm_has(n, BCM_CLASS_5717)) {
    n->phy_addr = 1;
    return;
  }
  // On these chips the PHY address follows the PCI function, with SerDes ports 7 higher. Function
  // 2 gives address 3 for copper and 10 for SerDes.
  uint32_t addr = (pci_func(n->pci->busdevfn) & 7) + 1;
  bool serdes = n->chip_id == 0x5717000 ? (bcm_gige_read_reg(n, 0x3664) & 0x20)
                                         : (bcm_gige_read_reg(n, BCM_SG_DIG_STATUS) & 0x100);
  if (serdes) addr += 7;
  n->phy_addr = static_cast<uint8_t>(addr);
}

// Fills in n step by step, where later steps depend on earlier ones: chip id, class flags, bus
// type, mailbox functions, firmware settings, power, PHY flags and clocks. The PHY probe comes
// near the end and gives the return value. Bits already in misc_host_ctrl and grc_mode are kept
// and added to.
int bcm_gige_identify(bcm_gige_nic* n) {
  pci_device* pci = n->pci;
  uint16_t cmd = bcm_gige_cfg_read16(n, PCI_COMMAND);
  pci_write_config_word(pci, PCI_COMMAND, static_cast<uint16_t>(cmd & ~0x10));

  uint32_t misc = bcm_gige_cfg_read32(n, BCM_CFG_MISC_HOST_CTRL);
  n->chip_id = misc >> 16;
  // The id normally fits in the upper half of host control. A leading 0xf only marks that the full
  // 32-bit id has to be read from a product id register.
  if ((misc >> 28) == 0xf) n->chip_id = bcm_gige_cfg_read32(n, product_id_register(pci->device));
  if (n->chip_id == 0x5000) n->chip_id = 0x6000;
  n->misc_host_ctrl |= misc & 0xffff0000;
  pci_write_config_dword(pci, BCM_CFG_MISC_HOST_CTRL, n->misc_host_ctrl);

  set_class_flags(n);
  uint32_t a = bcm_asic(n);

  uint32_t state = bcm_gige_cfg_read32(n, BCM_CFG_PCI_STATE);
  uint32_t pcie = pci_find_capability(pci, CAP_PCIE);
  if (pcie) {
    n->flags |= BCM_PCI_EXPRESS;
    n->bus_cap = pcie;
    // Offset 0x10 of the PCI Express capability is Link Control, where bit 0x100 enables clock
    // power management. BCM_CLKREQ_FIX later makes copper_setup switch that bit with the link
    // speed.
    uint16_t lnkctl = bcm_gige_cfg_read16(n, pcie + 0x10);
    if (lnkctl & 0x100) {
      if (a == BCM_ASIC_5784 || a == BCM_ASIC_5761 || n->chip_id == 0x57780000 ||
          n->chip_id == 0x57780001)
        n->flags |= BCM_CLKREQ_FIX;
    } else if (n->chip_id == 0x05717000) {
      n->flags |= BCM_L1_PLL_POWERDOWN;
    }
  } else if (a == BCM_ASIC_5785) {
    n->flags |= BCM_PCI_EXPRESS;
  } else if (!bcm_has(n, BCM_CLASS_3)) {
    // A chip that is neither PCI Express nor BCM_CLASS_3 must have a PCI-X capability, or
    // identification stops with ZEIO. State bit 0x4 clear means that the bus is running in PCI-X
    // mode.
    uint32_t pcix = pci_find_capability(pci, CAP_PCIX);
    if (!pcix) return bcm_gige_err(ZEIO);
    n->bus_cap = pcix;
    if (!(state & 0x4)) n->flags |= BCM_PCIX_MODE;
  }

  n->cacheline = cfg_read8(n, BCM_CFG_CACHE_LINE);
  n->latency = cfg_read8(n, PCI_LATENCY_TIMER);
  if (a == 1 && n->latency < 0x40) {
    n->latency = 0x40;
    pci_write_config_byte(pci, PCI_LATENCY_TIMER, n->latency);
  }

  n->pm_cap = pci_find_capability(pci, CAP_PM);
  if (bcm_chip_rev(n) == 0x71 && bcm_has(n, BCM_PCIX_MODE)) {
    if (n->pm_cap) {
      uint32_t pm = bcm_gige_cfg_read32(n, n->pm_cap + 4);
      pci_write_config_dword(pci, n->pm_cap + 4, (pm & ~3u) | 0x100);
    }
    cmd = bcm_gige_cfg_read16(n, PCI_COMMAND);
    pci_write_config_word(pci, PCI_COMMAND, static_cast<uint16_t>(cmd | 0x140));
  }

  if (state & 0x8) n->flags |= BCM_PCI_HIGH_SPEED;
  if (n->chip_id == 0x2000 && !(state & 0x2000))
    pci_write_config_dword(pci, BCM_CFG_PCI_STATE, state | 0x2000);

  if (a == 0xc) {
    n->read_mbox = direct_read_mbox;
    n->write_mbox = direct_write_mbox;
  } else {
    n->read_mbox = window_read_mbox;
    n->write_mbox = window_write_mbox;
  }
  n->tx_mbox_write = n->write_mbox;
  n->rx_mbox_write = n->write_mbox;

  if (n->pm_cap) {
    uint16_t pm = bcm_gige_cfg_read16(n, n->pm_cap + 4);
    pci_write_config_word(pci, n->pm_cap + 4, static_cast<uint16_t>(pm & ~3));
  }
  // After the change to full power the chip gets 1 ms to settle. Host control is written again
  // before the first indirect register access, and the arbiter bit is set before
  // read_firmware_config reads NIC memory.
  mdelay(1);
  pci_write_config_dword(pci, BCM_CFG_MISC_HOST_CTRL, n->misc_host_ctrl);
  bcm_gige_write_reg(n, BCM_MEM_ARB_MODE, bcm_gige_read_reg(n, BCM_MEM_ARB_MODE) | 2);

  n->phy_id = 0xffffffff;
  n->led_ctrl = 0x800;
  n->flags |= BCM_EEPROM_WRITE_PROTECT;
  read_firmware_config(n);

  // This flag has to be known before mi_mode is chosen and before bcm_gige_set_clocks, which
  // returns at once when it is set.
  if (a == BCM_ASIC_5761 || a == BCM_ASIC_57780 || a == BCM_ASIC_5784 || a == BCM_ASIC_5785 ||
      bcm_has(n, BCM_CLASS_57785))
    n->flags |= BCM_POWER_UNIT;

  set_local_ctrl(n);
  bcm_gige_power_up(n);
  set_phy_flags(n);
  if (a == BCM_ASIC_5784 && bcm_chip_rev(n) != 0x57840) {
    n->otp = bcm_gige_read_otp(n);
    // bcm_gige_read_otp returns 0 when a command times out, and this default then takes its place.
    if (!n->otp) n->otp = 0x286c1640;
  }

  n->mi_mode = bcm_has(n, BCM_POWER_UNIT) ? 0x8000 : 0xc0000;
  n->coalesce_mode = (bcm_chip_rev(n) == 0x70 || bcm_chip_rev(n) == 0x71) ? 0 : 0x100;
  if (n->chip_id == 0x5719000 || n->chip_id == 0x5720000 || a == BCM_ASIC_5717) {
    n->coalesce_mode |= 4;
    n->grc_mode |= 0x10000000;
  }

  bcm_gige_set_phy_address(n);

  uint32_t grc = bcm_gige_read_reg(n, BCM_GRC_MODE);
  grc &= (a == BCM_ASIC_5720) ? 0x580c0 : 0x10000;
  bcm_gige_write_reg(n, BCM_GRC_MODE, grc | n->grc_mode);

  bcm_gige_set_clocks(n);
  bcm_gige_write_reg(n, BCM_CFG_MEM_BASE, 0);
  udelay(50);

  uint32_t board = bcm_gige_read_reg(n, BCM_GRC_MISC);
  if (a == 3 && (board & 0x16000) == 0x10000) n->flags |= BCM_BOARD_ID_10000;
  // Tagged status is left off for asic 7 and for boards flagged just above. It needs bits in both
  // the coalescing mode and host control, so the latter is written once more.
  if (!bcm_has(n, BCM_BOARD_ID_10000) && a != 7) n->flags |= BCM_TAGGED_STATUS;
  if (bcm_has(n, BCM_TAGGED_STATUS)) {
    n->coalesce_mode |= 0x600;
    n->misc_host_ctrl |= 0x200;
    pci_write_config_dword(pci, BCM_CFG_MISC_HOST_CTRL, n->misc_host_ctrl);
  }

  n->mac_mode = bcm_has(n, BCM_MANAGEMENT_ENGINE) ? 0x18000000 : 0;
  if (fast_ethernet_only(n, board)) n->phy_flags |= BCM_PHY_FAST_ETHERNET_ONLY;

  int rc = bcm_gige_phy_probe(n);

  // Only the TBI ports of one generation take link events from the MI interrupt.
  if ((n->phy_flags & BCM_PHY_TBI_SERDES) && a == 7)
    n->phy_flags |= BCM_PHY_MI_INTERRUPT;
  else
    n->phy_flags &= ~BCM_PHY_MI_INTERRUPT;
  return rc;
}

// Clearing the low two power bits selects D0, and writing 0x8000 acknowledges a pending PME, a bit
// that is cleared by writing one. local_ctrl must already hold its final value.
void bcm_gige_power_up(bcm_gige_nic* n) {
  pci_write_config_dword(n->pci, BCM_CFG_MISC_HOST_CTRL, n->misc_host_ctrl);
  if (n->pm_cap) {
    uint16_t pm = bcm_gige_cfg_read16(n, n->pm_cap + 4);
    pci_write_config_word(n->pci, n->pm_cap + 4, static_cast<uint16_t>((pm & ~3) | 0x8000));
  }
  bcm_gige_write_reg_wait(n, BCM_GRC_LOCAL_CTRL, n->local_ctrl, 100);
}

void bcm_gige_set_clocks(bcm_gige_nic* n) {
  if (bcm_has(n, BCM_POWER_UNIT)) return;
  uint32_t v = bcm_gige_read_reg(n, BCM_CFG_CLOCK_CTRL);
  // The saved value has none of the bits 0x1000, 0x40000 and 0x100000, so the clock is changed in
  // steps with a wait after each. On an older chip, 0x4001f leads to writes of 0x4101f, 0x101f and
  // finally 0x1f.
  n->clock_ctrl = v & 0x60001f;
  if (bcm_has(n, BCM_CLASS_3)) {
    if (v & 0x100000) bcm_gige_write_reg_wait(n, BCM_CFG_CLOCK_CTRL, n->clock_ctrl | 0x100000, 40);
  } else if (v & 0x40000) {
    bcm_gige_write_reg_wait(n, BCM_CFG_CLOCK_CTRL, n->clock_ctrl | 0x41000, 40);
    bcm_gige_write_reg_wait(n, BCM_CFG_CLOCK_CTRL, n->clock_ctrl | 0x1000, 40);
  }
  bcm_gige_write_reg_wait(n, BCM_CFG_CLOCK_CTRL, n->clock_ctrl, 40);
}

void bcm_gige_set_watermarks(bcm_gige_nic* n) {
  // The values are positional and must follow the field order of the structure. BCM_CLASS_57785 is
  // tested first because those chips also carry BCM_CLASS_3 and would otherwise get the wrong set.
  bcm_gige_watermarks& w = n->wm;
  if (bcm_has(n, BCM_CLASS_57785)) {
    w = {0x0, 0x2a, 0xa0, 0x0, 0x7e, 0xea, 5, 10};
  } else if (bcm_has(n, BCM_CLASS_3)) {
    bool c = bcm_asic(n) == 0xc;
    w = {0x0, c ? 0x4u : 0x10u, c ? 0x10u : 0x60u, 0x0, 0x4b, 0x96, 5, 10};
  } else {
    w = {0x50, 0x20, 0x60, 0x130, 0x98, 0x17c, 5, 10};
  }
}

int bcm_gige_eeprom_read(bcm_gige_nic* n, uint32_t offset, uint32_t* word) {
  // Keeps the unrelated bits of the address register, then adds the offset and the bits that start
  // a read. The offset is not masked, so it must fit in the low 16 bits. On a timeout *word is
  // left unwritten.
  uint32_t v = bcm_gige_read_reg(n, BCM_EEPROM_ADDR);
  bcm_gige_write_reg(n, BCM_EEPROM_ADDR, (v & 0x63ff0000) | offset | 0x82000000);
  for (unsigned int i = 0; i < EEPROM_POLLS; i++) {
    if (bcm_gige_read_reg(n, BCM_EEPROM_ADDR) & 0x40000000) {
      *word = bcm_gige_read_reg(n, BCM_EEPROM_DATA);
      return 0;
    }
    mdelay(1);
  }
  return bcm_gige_err(ZEBUSY);
}

// Rejects multicast addresses, whose first byte is odd, and the all-zero address.
static bool mac_valid(const uint8_t* mac) {
  if (mac[0] & 1) return false;
  for (int i = 0; i < 6; i++)
    if (mac[i]) return true;
  return false;
}

static void mac_from_words(uint8_t* mac, uint32_t high, uint32_t low) {
  // The upper half of high is ignored. For example, high 0x0212 and low 0x3456789a give
  // 02:12:34:56:78:9a.
  mac[0] = static_cast<uint8_t>(high >> 8);
  mac[1] = static_cast<uint8_t>(high);
  mac[2] = static_cast<uint8_t>(low >> 24);
  mac[3] = static_cast<uint8_t>(low >> 16);
  mac[4] = static_cast<uint8_t>(low >> 8);
  mac[5] = static_cast<uint8_t>(low);
}

// The EEPROM offset depends on the port. On BCM_CLASS_5717 chips odd functions use the second slot
// and functions above 1 a later block: function 3 reads at 0xcc + 0x18c = 0x258.
int bcm_gige_find_mac(bcm_gige_nic* n) {
  uint8_t* mac = n->netdev->hw_addr;
  uint32_t a = bcm_asic(n);
  uint32_t fn = pci_func(n->pci->busdevfn);
  uint32_t offset = 0x7c;
  if (a == 2) {
    offset = (bcm_gige_read_reg(n, BCM_DUAL_MAC_CTRL) & 4) ? 0xcc : 0x7c;
  } else if (bcm_has(n, BCM_CLASS_5717)) {
    offset = (fn & 1) ? 0xcc : 0x7c;
    if (fn > 1) offset += 0x18c;
  } else if (a == 0xc) {
    offset = 0x10;
  }

  // The copy in NIC memory is tried first, and a bad address there only moves the search on to the
  // EEPROM. The MAC registers are used when an EEPROM read fails, not when it returns an invalid
  // address.
  uint32_t high = bcm_gige_read_mem(n, BCM_SRAM_MAC_HI);
  if ((high >> 16) == BCM_MAC_MAGIC) {
    mac_from_words(mac, high, bcm_gige_read_mem(n, BCM_SRAM_MAC_LO));
    if (mac_valid(mac)) return 0;
  }

  uint32_t w0, w1;
  if (bcm_gige_eeprom_read(n, offset, &w0) == 0 && bcm_gige_eeprom_read(n, offset + 4, &w1) == 0) {
    uint8_t b0[4], b1[4];
    store_le32(b0, w0);
    store_le32(b1, w1);
    // The address starts in the upper half of the first word. With w0 = 0x12020000 the
    // little-endian bytes are 00 00 02 12, so the address begins 02:12, and w1 supplies the other
    // four bytes.
    mac[0] = b0[2];
    mac[1] = b0[3];
    memcpy(mac + 2, b1, 4);
    return mac_valid(mac) ? 0 : bcm_gige_err(ZEINVAL);
  }

  mac_from_words(mac, bcm_gige_read_reg(n, BCM_MAC_ADDR0_HI), bcm_gige_read_reg(n, BCM_MAC_ADDR0_LO));
  return mac_valid(mac) ? 0 : bcm_gige_err(ZEINVAL);
}

// Moves one buffer through the read or write DMA engine: clears the queues, puts a descriptor in
// NIC memory, queues its address and waits for that address to appear on the completion side. len
// is cut to 16 bits, so 65535 is the largest size. The contents of the buffer are not compared
// here.
int bcm_gige_dma_test(bcm_gige_nic* n, uint64_t bus, uint32_t len, bool to_device) {
  static constexpr uint32_t cleared[] = {0x5cd8, 0x5d08, 0x4804, 0x4c04, 0x4400, 0x5c00};
  for (uint32_t reg : cleared) bcm_gige_write_reg(n, reg, 0);
  uint32_t desc[8] = {static_cast<uint32_t>(bus >> 32), static_cast<uint32_t>(bus),
                      BCM_SRAM_DMA_BUF, (len & 0xffff) | (to_device ? 0x0d02u : 0x1007u) << 16,
                      5, 0, 0, 0};
  bcm_gige_write_reg_wait(n, to_device ? BCM_RDMA_MODE : BCM_WDMA_MODE, 2, 0);
  udelay(40);
  for (unsigned int i = 0; i < 8; i++) {
    pci_write_config_dword(n->pci, BCM_CFG_MEM_BASE, BCM_SRAM_DMA_DESC + 4 * i);
    pci_write_config_dword(n->pci, BCM_CFG_MEM_DATA, desc[i]);
  }
  pci_write_config_dword(n->pci, BCM_CFG_MEM_BASE, 0);
  bcm_gige_write_reg(n, to_device ? 0x5c28 : 0x5c78, BCM_SRAM_DMA_DESC);
  uint32_t done = to_device ? 0x5cd8 : 0x5d08;
  for (unsigned int i = 0; i < DMA_TEST_POLLS; i++) {
    if ((bcm_gige_read_reg(n, done) & 0xffff) == BCM_SRAM_DMA_DESC) return 0;
    udelay(100);
  }
  return bcm_gige_err(ZENODEV);
}

// Sending the command with bit 1 set and then without it makes that bit a start pulse.
static int otp_command(bcm_gige_nic* n, uint32_t cmd) {
  bcm_gige_write_reg(n, 0x7504, cmd | 1);
  bcm_gige_write_reg(n, 0x7504, cmd);
  for (unsigned int i = 0; i < OTP_POLLS; i++) {
    if (bcm_gige_read_reg(n, 0x7508) & 1) return 0;
    udelay(10);
  }
  return bcm_gige_err(ZEBUSY);
}

// The wanted value straddles two words, so the low half of the first is joined to the high half of
// the second: 0x00001234 and 0x5678abcd give 0x12345678.
uint32_t bcm_gige_read_otp(bcm_gige_nic* n) {
  bcm_gige_write_reg(n, 0x7500, 1);
  if (otp_command(n, 8)) return 0;
  bcm_gige_write_reg(n, 0x750c, 0xa0);
  if (otp_command(n, 0)) return 0;
  uint32_t top = bcm_gige_read_reg(n, 0x7514);
  bcm_gige_write_reg(n, 0x750c, 0x80);
  if (otp_command(n, 0)) return 0;
  uint32_t bottom = bcm_gige_read_reg(n, 0x7514);
  return (top << 16) | (bottom >> 16);
}

}  // namespace zuvo
