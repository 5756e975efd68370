// Broadcom NetXtreme II driver.
#include "drivers/ethernet/bnx2.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pcicap.h"
#include "net/ethernet.h"

namespace zuvo {

constinit bnx2_firmware bnx2_images = {&bnx2_fw_rxp, &bnx2_fw_txp,     &bnx2_fw_tpat,
                                       &bnx2_fw_com, &bnx2_rv2p_proc1, &bnx2_rv2p_proc2};

// flash_detect takes the first entry that matches, by strapping or by config1. Where the total
// size is 0, the size can come only from the boot code's shared memory.
constinit const bnx2_flash_spec bnx2_flash_table[16] = {
    {0x00000000, 0x40830380, 0x009f0081, 0xa184a053, 0xaf000400, 1, 2, 4, 0x3, 0x10000,
     "EEPROM - slow"},
    {0x08000002, 0x4b808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0,
     "Entry 0001"},
    {0x04000001, 0x47808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0x20000,
     "Non-buffered flash (128kB)"},
    {0x0c000003, 0x4f808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0x40000,
     "Non-buffered flash (256kB)"},
    {0x11000000, 0x53808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0,
     "Entry 0100"},
    {0x19000002, 0x5b808201, 0x000500db, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0x20000,
     "Entry 0101: ST M45PE10 (128kB non-bufferred)"},
    {0x15000001, 0x57808201, 0x000500db, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0x40000,
     "Entry 0110: ST M45PE20 (256kB non-bufferred)"},
    {0x1d000003, 0x5f808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0x10000,
     "Non-buffered flash (64kB)"},
    {0x22000000, 0x62808380, 0x009f0081, 0xa184a053, 0xaf000400, 1, 2, 4, 0x3, 0x10000,
     "EEPROM - fast"},
    {0x2a000002, 0x6b808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0,
     "Entry 1001"},
    {0x26000001, 0x67808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0,
     "Entry 1010"},
    {0x2e000003, 0x6e808273, 0x00570081, 0x68848353, 0xaf000400, 1, 9, 0x108, 0x1ff, 0x21000,
     "Buffered flash (128kB)"},
    {0x33000000, 0x73808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0,
     "Entry 1100"},
    {0x3b000002, 0x7b808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0,
     "Entry 1101"},
    {0x37000001, 0x76808273, 0x00570081, 0x68848353, 0xaf000400, 1, 9, 0x108, 0x1ff, 0,
     "Entry 1110 (Atmel)"},
    {0x3f000003, 0x7e808273, 0x00570081, 0x68848353, 0xaf000400, 1, 9, 0x108, 0x1ff, 0x42000,
     "Buffered flash (256kB)"},
};

namespace {

constexpr uint32_t BUS_PCIX = 1, BUS_32BIT = 2, BUS_KEEP_VLAN_DISABLED = 0x40;
constexpr uint32_t PHY_SERDES = 1, PHY_2G5 = 8, PHY_AUTO_POLL = 0x100;
constexpr uint32_t AUTONEG_SPEED = 1, AUTONEG_FLOW = 2;
// The same two bits serve req_flow, what is wanted, and flow, what is in effect on the current
// link.
constexpr uint32_t FLOW_TX = 1, FLOW_RX = 2;
constexpr uint32_t ADV_10_HALF = 1, ADV_10_FULL = 2, ADV_100_HALF = 4, ADV_100_FULL = 8,
                   ADV_1000_FULL = 0x20;

// Everything the controller reaches, in one block below 4 GiB.
struct bnx2_area {
  // Ring indices are reduced with 0xff. Entry 255 carries no frame: it holds the address of the
  // ring's start, which is how the controller wraps.
  uint8_t tx_ring[BNX2_RING_ENTRIES * BNX2_BD_LEN];
  uint8_t rx_ring[BNX2_RING_ENTRIES * BNX2_BD_LEN];
  uint8_t rx_buf[BNX2_RX_BUFFERS][BNX2_RX_BUF_LEN];
  uint8_t status[BNX2_STATUS_LEN];
  uint8_t pad[8];
  uint8_t stats[BNX2_STATS_LEN];
  // Used in turn. bnx2_transmit lets at most one earlier frame be outstanding, so the buffer it
  // fills next is free.
  uint8_t tx_buf[2][BNX2_TX_BUF_LEN];
};

// There is one instance, so the driver runs one controller at a time. bnx2_probe zeroes it before
// use.
struct bnx2_state {
  void* regs;
  legacy_nic* nic;
  pci_device* pci;
  uint32_t pm_cap, pcix_cap;
  uint32_t chip_id;
  uint32_t bus_flags;
  uint32_t bus_mhz;
  uint32_t phy_flags;
  uint32_t phy_addr;
  uint32_t phy_id;
  uint32_t shmem;
  // Number of the last message to the boot code, sent in the low half of the message and expected
  // back in the answer.
  uint16_t fw_seq;
  uint8_t mac[6];
  bool link_up;
  uint32_t speed;
  bool full_duplex;
  uint32_t flow;
  uint32_t autoneg;
  uint32_t req_speed;
  bool req_full_duplex;
  uint32_t advertising;
  uint32_t req_flow;
  // Cached receive mode. set_mac_link changes its flow control bit and nic_init its filter bits,
  // and both write the whole value.
  uint32_t rx_mode;
  uint16_t tx_prod;
  // Running total of bytes queued, handed to the controller with the producer index. It wraps as a
  // 32-bit number; rx_bseq does the same for receive buffer space.
  uint32_t tx_bseq;
  unsigned int tx_buf_index;
  // rx_cons is the next entry to read, rx_prod the next to hand back to the controller.
  uint16_t rx_cons, rx_prod;
  uint32_t rx_bseq;
  uint32_t rx_ring_fill;
  uint32_t flash_size;
  const bnx2_flash_spec* flash;
  uint32_t hc_command;
  bnx2_area* area;
  dma_mapping area_map;
};
static_assert(sizeof(bnx2_state) <= 512);
constinit bnx2_state bp = {};

int bnx2_err(uint32_t base) { return error(base, MC_DRIVER, BNX2_MODULE); }

uint32_t rd(uint32_t reg) { return readl(io_at(bp.regs, reg)); }
void wr(uint32_t reg, uint32_t v) { writel(v, io_at(bp.regs, reg)); }
void wr16(uint32_t reg, uint16_t v) { writew(v, io_at(bp.regs, reg)); }
// Reaches chip addresses through one shared window: first the address, then the data. Another
// window access between the two steps would redirect the second.
uint32_t rd_ind(uint32_t addr) {
  wr(BNX2_PCICFG_WINDOW_ADDR, addr);
  return rd(BNX2_PCICFG_WINDOW);
}
void wr_ind(uint32_t addr, uint32_t v) {
  wr(BNX2_PCICFG_WINDOW_ADDR, addr);
  wr(BNX2_PCICFG_WINDOW, v);
}
// Valid once board_setup has found the mailbox base and stored it in bp.shmem.
uint32_t shmem_rd(uint32_t off) { return rd_ind(bp.shmem + off); }
void shmem_wr(uint32_t off, uint32_t v) { wr_ind(bp.shmem + off, v); }
void ctx_wr(uint32_t addr, uint32_t v) {
  wr(BNX2_CTX_ADDR, addr);
  wr(BNX2_CTX_DATA, v);
}

// The cast loses nothing, because bnx2_probe rejects a block that reaches 4 GiB.
uint32_t bus(const void* p) { return static_cast<uint32_t>(dma_address(&bp.area_map, p)); }
// Indices run on past the ring size and are reduced here, so 0x102 means entry 2.
uint8_t* tx_bd(uint16_t i) { return bp.area->tx_ring + (i & 0xff) * BNX2_BD_LEN; }
uint8_t* rx_bd(uint16_t i) { return bp.area->rx_ring + (i & 0xff) * BNX2_BD_LEN; }
// The high address word is always 0, as the whole block lies in the low 4 GiB.
void set_bd(uint8_t* bd, uint32_t address, uint32_t len, uint32_t flags) {
  store_le32(bd, 0);
  store_le32(bd + 4, address);
  store_le32(bd + 8, len);
  store_le32(bd + 12, flags);
}
// The barrier keeps this load from being satisfied ahead of earlier reads, since the controller
// updates the block on its own.
uint32_t status32(size_t off) {
  rmb();
  return load_le32(bp.area->status + off);
}
uint16_t status16(size_t off) {
  rmb();
  return load_le16(bp.area->status + off);
}

// Bits in mask are ignored, so chip_is(0xf, 0x57060010) accepts 0x57060010 to 0x5706001f. The
// value must have those bits clear or nothing matches.
bool chip_is(uint32_t mask, uint32_t value) { return (bp.chip_id & ~mask) == value; }
bool is_5706() { return (bp.chip_id >> 16) == 0x5706; }
bool is_5708() { return (bp.chip_id >> 16) == 0x5708; }
bool is_5706_a0() { return chip_is(0xf, 0x57060000); }
bool serdes() { return bp.phy_flags & PHY_SERDES; }

}  // namespace

// --- Boot code and reset ---

int bnx2_bootcode_handshake(uint32_t message, bool silent) {
  // The message must arrive with its low half clear. With a sequence number of 3, 0x1030000 goes
  // out as 0x1030003, and an answer counts once its low half is 3.
  bp.fw_seq++;
  message |= bp.fw_seq;
  shmem_wr(BNX2_SHM_DRV_MB, message);
  mdelay(50);
  uint32_t answer = shmem_rd(BNX2_SHM_FW_MB);
  // A slow answer gets one more look, so the wait is at most about 100 ms.
  if ((answer & 0xffff) != bp.fw_seq) {
    mdelay(50);
    answer = shmem_rd(BNX2_SHM_FW_MB);
  }
  if (((message >> 16) & 0xff) == 0x01) return 0;  // the first wait stage is not waited for
  if ((answer & 0xffff) != bp.fw_seq) {
    if (!silent) printf("fw sync timeout, reset code = %x\n", message);
    // Tells the boot code that the driver gave up: the top byte becomes 5 and the rest is kept, so
    // 0x1030003 turns into 0x5030003.
    shmem_wr(BNX2_SHM_DRV_MB, (message & 0xffffff) | 0x5000000);
    return bnx2_err(ZEBUSY);
  }
  // The right sequence number with a nonzero status in bits 16 to 23 means that the boot code
  // refused the request.
  if ((answer >> 16) & 0xff) return bnx2_err(ZEIO);
  return 0;
}

// Takes the receive buffers out of the chip's allocator, remembers those without bit 9 set, and
// then frees just the remembered ones. The others stay allocated and so are not handed out again.
static void bnx2_5706a0_repair() {
  static uint16_t good[512];
  unsigned int count = 0;
  wr(BNX2_ENABLE_SET, 0x1000);
  // The allocator runs dry in as many rounds as it has buffers; bounded
  // in case it never says so.
  for (unsigned int round = 0; round < 0x400 && (rd_ind(BNX2_RBUF_STATUS) & 0x3ff); round++) {
    wr_ind(BNX2_RBUF_ALLOC, 0x20);
    uint32_t v = rd_ind(BNX2_RBUF_RESULT);
    if (v & 0x200) continue;
    if (count < 512) good[count++] = static_cast<uint16_t>(v & 0xff80);
  }
  while (count) {
    uint32_t v = good[--count];
    // The buffer value appears twice in the free command, once shifted up by 9, with bit 0 set:
    // 0x80 is written as 0x10081.
    wr_ind(BNX2_RBUF_FREE, v << 9 | v | 1);
  }
}

// code gives the reason and is combined with a stage for each handshake. The boot code is told
// before the reset, without checking the result, and must answer after it for the reset to count.
static int bnx2_chip_reset(uint32_t code) {
  wr(BNX2_ERROR_DISABLE, 0x040a0010);
  rd(BNX2_ERROR_DISABLE);
  udelay(5);
  bnx2_bootcode_handshake(code | BNX2_DRV_MSG_WAIT0, true);
  shmem_wr(BNX2_SHM_RESET_SIGNATURE, BNX2_RESET_SIGNATURE);
  rd(BNX2_CHIP_ID);
  wr(BNX2_PCICFG_MISC_CONFIG, 0x188);
  if (chip_is(0x1f, 0x57060000)) mdelay(15);
  int i = 0;
  // Ten polls of 10 us. The register is read again afterwards because the loop may have ended by
  // count alone.
  for (; i < 10 && (rd(BNX2_PCICFG_MISC_CONFIG) & 0x300); i++) udelay(10);
  if (rd(BNX2_PCICFG_MISC_CONFIG) & 0x300) {
    printf("Chip reset did not complete\n");
    return bnx2_err(ZEBUSY);
  }
  // A known pattern reads back correctly only if register accesses have the byte order the driver
  // expects.
  if (rd(BNX2_ENDIAN) != 0x01020304) {
    printf("Chip not in correct endian mode\n");
    return bnx2_err(ZENODEV);
  }
  int rc = bnx2_bootcode_handshake(code | BNX2_DRV_MSG_WAIT1, false);
  if (rc) return rc;
  if (is_5706_a0()) {
    wr(BNX2_5706A0_REPAIR, 0xfa);
    bnx2_5706a0_repair();
  }
  return 0;
}

// --- MDIO ---

static int mdio_command(uint32_t command, uint32_t* value) {
  // Automatic polling uses the same management bus, so it is paused around a manual command and
  // resumed even when the command times out.
  if (bp.phy_flags & PHY_AUTO_POLL) {
    wr(BNX2_EMAC_MDIO_MODE, rd(BNX2_EMAC_MDIO_MODE) & ~0x10u);
    udelay(40);
  }
  wr(BNX2_EMAC_MDIO_COMM, command);
  int rc = bnx2_err(ZEBUSY);
  // Bit 29 stays set while the command runs. After 50 polls of 10 us the result is ZEBUSY and
  // *value is left untouched.
  for (int i = 0; i < 50; i++) {
    udelay(10);
    uint32_t v = rd(BNX2_EMAC_MDIO_COMM);
    if (!(v & 0x20000000)) {
      // The data is taken from a second read a little later, not from the one that showed
      // completion.
      udelay(5);
      if (value) *value = rd(BNX2_EMAC_MDIO_COMM) & 0xffff;
      rc = 0;
      break;
    }
  }
  if (bp.phy_flags & PHY_AUTO_POLL) {
    wr(BNX2_EMAC_MDIO_MODE, rd(BNX2_EMAC_MDIO_MODE) | 0x10);
    udelay(40);
  }
  return rc;
}

int bnx2_mdio_read(unsigned int reg, uint32_t* value) {
  *value = 0;
  // With PHY address 1 and register 4 the command is 0x68240000. A timeout leaves the zero stored
  // above.
  return mdio_command(bp.phy_addr << 21 | reg << 16 | 0x68000000, value);
}

int bnx2_mdio_write(unsigned int reg, uint32_t value) {
  return mdio_command(bp.phy_addr << 21 | reg << 16 | (value & 0xffff) | 0x64000000, nullptr);
}

namespace {

// Drops the error, so a PHY that does not answer reads as 0, which link_read takes as no link.
uint32_t phy_rd(unsigned int reg) {
  uint32_t v = 0;
  bnx2_mdio_read(reg, &v);
  return v;
}
void phy_wr(unsigned int reg, uint32_t v) { bnx2_mdio_write(reg, v); }

// --- Flash ---

int flash_detect() {
  uint32_t cfg1 = rd(BNX2_NVM_CFG1);
  const bnx2_flash_spec* found = nullptr;
  // With bit 30 set, config1 identifies the part and no settings are written. Otherwise the
  // strapping bits do, and the entry's settings are programmed. All config1 values in the table
  // have bit 30, so a repeated call takes the first branch while the register keeps its value.
  if (cfg1 & 0x40000000) {
    for (const auto& f : bnx2_flash_table)
      if ((cfg1 & 0x3c000000) == (f.config1 & 0x3c000000)) {
        found = &f;
        break;
      }
  } else {
    uint32_t mask = (cfg1 & 0x800000) ? 0x3c000000 : 0x03000003;
    for (const auto& f : bnx2_flash_table)
      if ((cfg1 & mask) == (f.strapping & mask)) {
        found = &f;
        // Access is opened just for the configuration writes and closed again after them.
        wr(BNX2_NVM_ACCESS, rd(BNX2_NVM_ACCESS) | 3);
        wr(BNX2_NVM_CFG1, f.config1);
        wr(BNX2_NVM_CFG2, f.config2);
        wr(BNX2_NVM_CFG3, f.config3);
        wr(BNX2_NVM_WRITE1, f.write1);
        wr(BNX2_NVM_ACCESS, rd(BNX2_NVM_ACCESS) & ~3u);
        break;
      }
  }
  if (!found) {
    printf("Unknown flash/EEPROM type.\n");
    return bnx2_err(ZENODEV);
  }
  bp.flash = found;
  // The boot code's size wins over the table's, and reading it needs bp.shmem to be set.
  uint32_t size = shmem_rd(BNX2_SHM_FLASH_SIZE) & 0xfff000;
  bp.flash_size = size ? size : found->total_size;
  return 0;
}

// --- Board ---

void set_power_d0() {
  // Clearing the two lowest bits selects D0, and writing bit 15 as one clears a pending wake
  // event. The 20 ms pause is needed only when the device was in another power state.
  uint16_t pmcsr = 0;
  pci_read_config_word(bp.pci, bp.pm_cap + 4, &pmcsr);
  pci_write_config_word(bp.pci, bp.pm_cap + 4, static_cast<uint16_t>((pmcsr & 0x7ffc) | 0x8000));
  if (pmcsr & 3) mdelay(20);
  wr(BNX2_EMAC_MODE, (rd(BNX2_EMAC_MODE) & ~0x40000u) | 0x180000);
  wr(BNX2_RPM_CONFIG, rd(BNX2_RPM_CONFIG) & ~2u);
}

// Used by bnx2_probe and again after a transmit timeout. bp.pci must be set before the call.
// Failures up to the register mapping return directly, as the chip cannot be reached yet; later
// ones go through fail, which resets it.
int board_setup(pci_device* pci, legacy_nic* nic) {
  pci_enable_device(pci);
  nic->ioaddr = static_cast<uint32_t>(pci->ioaddr & ~3ull);
  nic->irqno = 0;
  bp.pm_cap = pci_find_capability(pci, 0x01);
  if (!bp.pm_cap) {
    printf("Cannot find power management capability, aborting.\n");
    return bnx2_err(ZEIO);
  }
  bp.pcix_cap = pci_find_capability(pci, 0x07);
  if (!bp.pcix_cap) {
    printf("Cannot find PCIX capability, aborting.\n");
    return bnx2_err(ZEIO);
  }
  uint64_t start = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  bp.regs = start ? pci_map_memory(pci, start, BNX2_BAR_SIZE) : nullptr;
  if (!bp.regs) {
    printf("Cannot map register space, aborting.\n");
    return bnx2_err(ZEIO);
  }
  int rc = 0;
  // Goes through configuration space because it opens the window that the indirect reads below
  // depend on.
  pci_write_config_dword(pci, BNX2_PCICFG_MISC_CONFIG,
                         BNX2_MISC_WINDOW_ENABLE | BNX2_MISC_MAILBOX_WORD_SWAP);
  set_power_d0();
  // Where the boot code's mailbox is, once the window reaches it and before
  // anything that may reset the chip or read the flash size talks to it.
  bp.shmem = (rd_ind(BNX2_SHMEM_SIGNATURE_ADDR) & 0xffff0000) == 0x53530000
                 ? rd_ind(BNX2_SHMEM_SIGNATURE_ADDR + 4)
                 : BNX2_SHMEM_DEFAULT;
  bp.chip_id = rd(BNX2_CHIP_ID);
  uint32_t misc = rd(BNX2_PCICFG_MISC_STATUS);
  if (misc & 8) {
    bp.bus_flags |= BUS_PCIX;
    // Translates the clock code of a PCI-X bus into MHz; an unlisted code gives 0. nic_init later
    // compares the result with 133.
    switch (rd(BNX2_PCICFG_CLOCK) & 0xf) {
      case 0:
      case 1:
      case 15: bp.bus_mhz = 33; break;
      case 2:
      case 3: bp.bus_mhz = 50; break;
      case 4:
      case 5: bp.bus_mhz = 66; break;
      case 6: bp.bus_mhz = 100; break;
      case 7: bp.bus_mhz = 133; break;
      default: bp.bus_mhz = 0; break;
    }
  } else {
    bp.bus_mhz = (misc & 4) ? 66 : 33;
  }
  if (misc & 2) bp.bus_flags |= BUS_32BIT;
  if (is_5706_a0()) wr(BNX2_PCICFG_CMD, rd(BNX2_PCICFG_CMD) & ~0x140u);
  if (chip_is(0xf, 0x57060010) && !(bp.bus_flags & BUS_PCIX)) {
    printf("5706 A1 can only be used in a PCIX bus, aborting.\n");
    rc = bnx2_err(ZENOTSUP);
    goto fail;
  }
  flash_detect();
  if ((shmem_rd(BNX2_SHM_DEV_INFO_SIGNATURE) & 0xffffff00) != BNX2_DEV_INFO_SIGNATURE) {
    printf("Firmware not running, aborting.\n");
    rc = bnx2_err(ZENODEV);
    goto fail;
  }
  {
    // The low half of the upper word holds the first two address bytes: 0x0a1b and 0x2c3d4e5f give
    // 0a:1b:2c:3d:4e:5f.
    uint32_t upper = shmem_rd(BNX2_SHM_MAC_UPPER), lower = shmem_rd(BNX2_SHM_MAC_LOWER);
    store_be16(bp.mac, static_cast<uint16_t>(upper));
    store_be32(bp.mac + 2, lower);
  }
  bp.rx_ring_fill = BNX2_RX_BUFFERS;
  bp.phy_addr = 1;
  // The lowest chip id bit marks a fibre part. On a 5708 its PHY answers at address 2 rather than
  // 1, so this must be settled before the first PHY access.
  if (bp.chip_id & 1) {
    bp.phy_flags |= PHY_SERDES;
    if (is_5708()) {
      bp.phy_addr = 2;
      if (shmem_rd(BNX2_SHM_CONFIG) & 0x20) bp.phy_flags |= PHY_2G5;
    }
  }
  bp.autoneg = AUTONEG_SPEED | AUTONEG_FLOW;
  bp.req_speed = 0;
  if (serdes()) {
    bp.advertising = 0x60;
    // Shared memory can fix a fibre port at 1000 full duplex. With autoneg at 0, flow_result then
    // uses req_flow as it stands.
    if ((shmem_rd(BNX2_SHM_PHY_CONFIG) & 0x1f0000) == 0x30000) {
      bp.autoneg = 0;
      bp.req_speed = 1000;
      bp.req_full_duplex = true;
    }
  } else {
    bp.advertising = 0x6f;
  }
  bp.req_flow = FLOW_TX | FLOW_RX;
  shmem_wr(BNX2_SHM_DRV_PULSE, 0x80000);
  shmem_rd(BNX2_SHM_DRV_PULSE);
  return 0;
fail:
  bnx2_chip_reset(BNX2_DRV_MSG_UNLOAD);
  return rc;
}

// --- Link ---

uint32_t flow_result() {
  // Needs speed and duplex already settled by link_read. Pause frames apply to full duplex, so
  // half duplex gives 0.
  if (!bp.full_duplex) return 0;
  if ((bp.autoneg & (AUTONEG_SPEED | AUTONEG_FLOW)) != (AUTONEG_SPEED | AUTONEG_FLOW))
    return bp.req_flow;
  if (serdes() && is_5708()) {
    uint32_t v = phy_rd(0x14);
    return ((v & 0x20) ? FLOW_TX : 0) | ((v & 0x40) ? FLOW_RX : 0);
  }
  uint32_t local = phy_rd(4), remote = phy_rd(5);
  if (serdes()) {
    // Fibre has its pause bits elsewhere. Moving them to the copper positions lets one set of
    // rules below serve both.
    auto map = [](uint32_t v) { return ((v & 0x80) ? 0x400u : 0) | ((v & 0x100) ? 0x800u : 0); };
    local = map(local);
    remote = map(remote);
  }
  // First letter l is this side and r the partner; p is the pause bit and a the asymmetric one. If
  // this side offers both and the partner just the asymmetric one, the result is FLOW_RX.
  bool lp = local & 0x400, la = local & 0x800, rp = remote & 0x400, ra = remote & 0x800;
  if (lp && la) return rp ? (FLOW_TX | FLOW_RX) : ra ? FLOW_RX : 0;
  if (lp) return rp ? (FLOW_TX | FLOW_RX) : 0;
  if (la) return (rp && ra) ? FLOW_TX : 0;
  return 0;
}

void set_mac_link() {
  wr(BNX2_EMAC_TX_LENGTHS, bp.speed == 1000 && !bp.full_duplex ? 0x26ff : 0x2620);
  // Clears bits 1 to 5 and bit 11, which include the speed and duplex bits set below. With the
  // link down they stay clear.
  uint32_t mode = rd(BNX2_EMAC_MODE) & 0xfffff7c1;
  if (bp.link_up) {
    switch (bp.speed) {
      case 10: mode |= is_5708() ? 0xc : 4; break;
      case 100: mode |= 4; break;
      case 1000: mode |= 8; break;
      case 2500: mode |= 0x28; break;
    }
    if (!bp.full_duplex) mode |= 2;
  }
  wr(BNX2_EMAC_MODE, mode);
  bp.rx_mode &= ~4u;
  if (bp.flow & FLOW_RX) bp.rx_mode |= 4;
  wr(BNX2_EMAC_RX_MODE, bp.rx_mode);
  uint32_t tx_mode = rd(BNX2_EMAC_TX_MODE) & ~0x10u;
  if (bp.flow & FLOW_TX) tx_mode |= 0x10;
  wr(BNX2_EMAC_TX_MODE, tx_mode);
  // Acknowledges the link change flag, the same bit that link_poll tests on a 5706 fibre part.
  wr(BNX2_EMAC_STATUS, 0x1000);
}

void report_link() {
  // Even codes give speed and duplex, and further bits tell how they were reached. 1000 full
  // duplex is 14: negotiated and complete it is sent as 0x6f, forced as 0x0f. A link that is down
  // is reported as 0.
  uint32_t v = 0;
  if (bp.link_up) {
    switch (bp.speed) {
      case 10: v = bp.full_duplex ? 4 : 2; break;
      case 100: v = bp.full_duplex ? 10 : 6; break;
      case 1000: v = bp.full_duplex ? 14 : 12; break;
      case 2500: v = bp.full_duplex ? 18 : 16; break;
    }
    if (!(bp.autoneg & AUTONEG_SPEED)) {
      v |= 1;
    } else {
      uint32_t bmsr = phy_rd(1);
      bmsr = phy_rd(1);
      v |= (bmsr & 0x20) ? 0x61 : 0xa1;  // autonegotiation complete or not
    }
  }
  shmem_wr(BNX2_SHM_LINK_STATUS, v);
}

void link_read() {
  bool was_up = bp.link_up;
  uint32_t bmsr = phy_rd(1);
  // The link bit latches a loss until it is read, so the first read may show an old drop and the
  // second gives the present state.
  bmsr = phy_rd(1);
  bool up = bmsr & 4;
  // A 5706 fibre part takes its link state from the MAC instead of the PHY.
  if (serdes() && is_5706()) up = rd(BNX2_EMAC_STATUS) & 0x800;
  bp.link_up = up;
  if (up) {
    uint32_t bmcr = phy_rd(0);
    if (serdes() && is_5708()) {
      uint32_t v = phy_rd(0x14);
      static constexpr uint32_t speeds[4] = {10, 100, 1000, 2500};
      // Bits 3 and 4 pick the speed and bit 2 is the duplex: 0x1c means 2500 full duplex.
      bp.speed = speeds[(v >> 3) & 3];
      bp.full_duplex = v & 4;
    } else if (serdes()) {
      bp.speed = 1000;
      bp.full_duplex = bmcr & 0x100;
    } else if (bmcr & 0x1000) {  // autonegotiation
      // The partner's gigabit bits sit two places higher than this side's, so 0x800 in register 10
      // has to line up with 0x200 in register 9.
      uint32_t common = phy_rd(9) & (phy_rd(10) >> 2);
      if (common & 0x200) {
        bp.speed = 1000;
        bp.full_duplex = true;
      } else if (common & 0x100) {
        bp.speed = 1000;
        bp.full_duplex = false;
      } else {
        // Tested from best to worst, so the first common mode is the one both ends choose. With
        // none in common the link is treated as down.
        uint32_t ab = phy_rd(4) & phy_rd(5);
        if (ab & 0x100) {
          bp.speed = 100;
          bp.full_duplex = true;
        } else if (ab & 0x80) {
          bp.speed = 100;
          bp.full_duplex = false;
        } else if (ab & 0x40) {
          bp.speed = 10;
          bp.full_duplex = true;
        } else if (ab & 0x20) {
          bp.speed = 10;
          bp.full_duplex = false;
        } else {
          bp.speed = 0;
          bp.link_up = false;
        }
      }
    } else {
      bp.speed = (bmcr & 0x2000) ? 100 : 10;
      bp.full_duplex = bmcr & 0x100;
    }
    // Comes after the duplex is known, since flow_result depends on it.
    if (bp.link_up) bp.flow = flow_result();
  }
  if (!bp.link_up) {
    bp.speed = 0;
    bp.flow = 0;
  }
  // The message is printed on a change, but the boot code and the MAC are updated on each call.
  if (bp.link_up != was_up) {
    if (bp.link_up) {
      printf("NIC Link is Up, %d Mbps %s", bp.speed,
             bp.full_duplex ? "full duplex" : "half duplex");
      if (bp.flow) {
        if (bp.flow & FLOW_RX)
          printf(", receive %s", (bp.flow & FLOW_TX) ? "& transmit " : "");
        else
          printf(", transmit ");
        printf("flow control ON");
      }
      printf("\n");
    } else {
      printf("NIC Link is Down\n");
    }
  }
  report_link();
  set_mac_link();
}

// Asking for receive alone advertises both bits; flow_result then settles on receive if the
// partner offers just the asymmetric one.
uint32_t pause_bits() {
  uint32_t both = serdes() ? 0x80 : 0x400, tx = serdes() ? 0x100 : 0x800,
           rx = serdes() ? 0x180 : 0xc00;
  if ((bp.req_flow & (FLOW_TX | FLOW_RX)) == (FLOW_TX | FLOW_RX)) return both;
  if (bp.req_flow & FLOW_TX) return tx;
  if (bp.req_flow & FLOW_RX) return rx;
  return 0;
}

void setup_copper() {
  if (bp.autoneg & AUTONEG_SPEED) {
    // With the defaults from board_setup this gives 0x5e1, and 0x200 for the gigabit register.
    uint32_t adv = 1 | pause_bits();
    if (bp.advertising & ADV_10_HALF) adv |= 0x20;
    if (bp.advertising & ADV_10_FULL) adv |= 0x40;
    if (bp.advertising & ADV_100_HALF) adv |= 0x80;
    if (bp.advertising & ADV_100_FULL) adv |= 0x100;
    uint32_t adv1000 = (bp.advertising & ADV_1000_FULL) ? 0x200 : 0;
    uint32_t cur = phy_rd(4) & 0xfe1, cur1000 = phy_rd(9) & 0x300;
    bool on = phy_rd(0) & 0x1000;
    // Negotiation is restarted only when something differs or it was off, because a restart drops
    // a working link.
    if ((cur != (adv & 0xfe1)) || cur1000 != adv1000 || !on) {
      phy_wr(4, adv);
      phy_wr(9, adv1000);
      phy_wr(0, 0x1200);
    }
    return;
  }
  uint32_t bmcr = (bp.req_speed == 100 ? 0x2000 : 0) | (bp.req_full_duplex ? 0x100 : 0);
  uint32_t cur = phy_rd(0);
  if (cur != bmcr) {
    uint32_t bmsr = phy_rd(1);
    bmsr = phy_rd(1);
    // The old link is brought down first so that the partner notices the new mode. Loopback does
    // that, and the wait ends when the link bit drops or after 620 rounds of 100 us, about 62 ms
    // plus the PHY reads.
    if (bmsr & 4) {
      phy_wr(0, 0x4000);
      for (int i = 0; i < 620; i++) {
        phy_rd(1);
        if (!(phy_rd(1) & 4)) break;
        udelay(100);
      }
    }
    phy_wr(0, bmcr);
    phy_rd(1);
    if (phy_rd(1) & 4) {
      // The link is already up in the forced mode, so the MAC is matched to it at once.
      bp.speed = bp.req_speed;
      bp.full_duplex = bp.req_full_duplex;
      bp.link_up = true;
      set_mac_link();
    }
  }
}

void setup_serdes() {
  if (bp.autoneg & AUTONEG_SPEED) {
    if (bp.phy_flags & PHY_2G5) phy_wr(0x0b, phy_rd(0x0b) | 1);
    uint32_t adv = ((bp.advertising & ADV_1000_FULL) ? 0x20 : 0) | pause_bits();
    uint32_t cur = phy_rd(4);
    uint32_t bmcr = phy_rd(0);
    // Already negotiating with the right abilities, so the link is left undisturbed.
    if (adv == cur && (bmcr & 0x1000)) return;
    if (bp.link_up) {
      phy_wr(0, 0x4000);
      // Holds the link down for about 11 ms before the new abilities are sent.
      for (int i = 0; i < 110; i++) udelay(100);
    }
    phy_wr(4, adv);
    phy_wr(0, phy_rd(0) | 0x1200);
    return;
  }
  bool changed = false;
  if (is_5708()) {
    uint32_t up1 = phy_rd(0x0b);
    if (up1 & 1) {
      phy_wr(0x0b, up1 & ~1u);
      changed = true;
    }
  }
  uint32_t adv = (phy_rd(4) & ~0x60u) | (bp.req_full_duplex ? 0x20 : 0x40);
  uint32_t bmcr = phy_rd(0);
  // Both forms switch negotiation off: from 0x1140, full duplex gives 0x0140 and half duplex gives
  // 0x0040.
  uint32_t next = bp.req_full_duplex ? ((bmcr & ~0x1000u) | 0x140) : ((bmcr & ~0x1100u) | 0x40);
  if (next != bmcr) changed = true;
  // An existing link is broken first by offering neither duplex mode and restarting negotiation.
  // The forced mode and the real abilities are written after that.
  if (changed && bp.link_up) {
    phy_wr(4, adv & ~0x60u);
    phy_wr(0, phy_rd(0) | 0x1200);
    phy_wr(0, next);
    bp.link_up = false;
  }
  phy_wr(4, adv);
  phy_wr(0, next);
}

void phy_init() {
  wr(BNX2_EMAC_ATTN, 0x800);
  phy_wr(0, 0x8000);
  // The reset bit clears itself when the PHY is ready. If it has not after 100 rounds, setup
  // continues all the same.
  for (int i = 0; i < 100; i++) {
    udelay(10);
    if (!(phy_rd(0) & 0x8000)) {
      udelay(20);
      break;
    }
  }
  bp.phy_id = phy_rd(2) << 16 | phy_rd(3);
  if (!serdes()) {
    // The order matters: register 0x17 is written anew before each write to 0x15.
    static constexpr uint16_t writes[][2] = {{0x18, 0x0c00}, {0x17, 0x000a}, {0x15, 0x310b},
                                             {0x17, 0x201f}, {0x15, 0x9506}, {0x17, 0x401f},
                                             {0x15, 0x14e2}, {0x18, 0x0400}};
    for (const auto& w : writes) phy_wr(w[0], w[1]);
    phy_wr(0x18, 7);
    phy_wr(0x18, phy_rd(0x18) & ~0x4007u);
    phy_wr(0x10, phy_rd(0x10) & ~1u);
    phy_wr(0x18, 0x7007);
    phy_wr(0x18, phy_rd(0x18) | 0x8010);
    setup_copper();
  } else if (is_5706()) {
    wr(BNX2_SERDES_CTRL, 0x300);
    phy_wr(0x18, 7);
    phy_wr(0x18, phy_rd(0x18) & ~0x4007u);
    phy_wr(0x1c, 0x6c00);
    phy_wr(0x1c, (phy_rd(0x1c) & 0x3fd) | 0xec00);
    setup_serdes();
  } else {
    phy_wr(0x1f, 2);
    phy_wr(0x10, 1);
    phy_wr(0x1f, 0);
    phy_wr(0x10, phy_rd(0x10) | 0x11);
    phy_wr(0x11, phy_rd(0x11) | 1);
    if (bp.phy_flags & PHY_2G5) phy_wr(0x0b, phy_rd(0x0b) | 1);
    if (chip_is(0x100f, 0x57080000) || chip_is(0xf, 0x57081010)) {
      // Register 0x1f is changed for this one access and put back to 0, which the later PHY
      // accesses rely on.
      phy_wr(0x1f, 5);
      phy_wr(0x15, phy_rd(0x15) & ~0x30u);
      phy_wr(0x1f, 0);
    }
    uint32_t cfg = shmem_rd(BNX2_SHM_PHY_CONFIG) & 0xffff;
    // A setting from shared memory is applied when it is nonzero and the board configuration
    // enables it.
    if (cfg && (shmem_rd(BNX2_SHM_CONFIG) & 0x40)) {
      phy_wr(0x1f, 5);
      phy_wr(0x17, cfg);
      phy_wr(0x1f, 0);
    }
    setup_serdes();
  }
}

void link_poll() {
  // The controller shows the link state in one word and the last acknowledged state in the other;
  // a difference means an event is waiting.
  bool attn = status32(0) & 1, ack = status32(4) & 1;
  bool changed = attn != ack;
  if (serdes() && is_5706()) {
    if (rd(BNX2_EMAC_STATUS) & 0x1000) {
      wr(BNX2_EMAC_STATUS, 0x1000);
      changed = true;
    }
  }
  if (!changed) return;
  // Acknowledges by bringing the second bit into line with the first: set when the attention bit
  // is 1, cleared when it is 0.
  if (attn != ack) wr(attn ? BNX2_PCICFG_ATTN_SET : BNX2_PCICFG_ATTN_CLEAR, 1);
  link_read();
  wr(BNX2_HC_COMMAND, bp.hc_command | 0x20000);
  // Reading back pushes the posted write out to the chip.
  rd(BNX2_HC_COMMAND);
}

// --- Initialisation ---

void init_context() {
  for (int v = 95; v >= 0; v--) {
    uint32_t p = static_cast<uint32_t>(v);
    unsigned int shift = 7;
    if (is_5706_a0()) {
      shift = 6;
      // The A0 chip keeps numbers with bit 3 set elsewhere: 9 becomes 0x61, so virtual address
      // 0x240 is backed by physical address 0x1840.
      if (p & 8) p = (p & 0xf7) + 0x60;
    }
    uint32_t vaddr = static_cast<uint32_t>(v) << shift, paddr = p << shift;
    // The block is mapped at virtual address 0 while its sixteen words are cleared, and moved to
    // its real address afterwards.
    wr(BNX2_CTX_VIRT, 0);
    wr(BNX2_CTX_PHYS, paddr);
    for (uint32_t i = 0; i < 16; i++) ctx_wr(i * 4, 0);
    wr(BNX2_CTX_VIRT, vaddr);
    wr(BNX2_CTX_PHYS, paddr);
  }
}

// Each instruction is stored high half first; the high half goes to the
// 5-bit instruction register, the low half to the 32-bit one.
void load_rv2p(const bnx2_rv2p_image* image, uint32_t addr_reg, uint32_t run) {
  for (uint32_t i = 0; i < image->count; i++) {
    wr(BNX2_RV2P_INSTR_HIGH, image->words[2 * i]);
    wr(BNX2_RV2P_INSTR_LOW, image->words[2 * i + 1]);
    // Writing the index with bit 31 set stores the pair, so both halves must be in their registers
    // before it.
    wr(addr_reg, i | 0x80000000);
  }
  wr(BNX2_RV2P_COMMAND, run);
}

}  // namespace

// The processor stays halted while its memory is replaced and is released last, once its program
// counter points at the new start. Running during the copy, it would execute a mix of old and new
// code.
void bnx2_cpu_load(const bnx2_cpu& cpu, const bnx2_cpu_image* image) {
  wr_ind(cpu.regs + BNX2_CPU_MODE, rd_ind(cpu.regs + BNX2_CPU_MODE) | BNX2_CPU_HALT);
  wr_ind(cpu.regs + BNX2_CPU_STATE, 0xffffff);
  for (const bnx2_fw_section& s : image->sections) {
    if (!s.len) continue;
    // Section addresses are as the processor sees them; this turns them into addresses for the
    // indirect window.
    uint32_t base = cpu.scratch + (s.addr - BNX2_CPU_VIEW_BASE);
    // A section without words is filled with zeros. Lengths are in bytes and should be multiples
    // of 4, since a remainder is dropped by the division.
    for (uint32_t i = 0; i < s.len / 4; i++) wr_ind(base + i * 4, s.words ? s.words[i] : 0);
  }
  wr_ind(cpu.regs + BNX2_CPU_INSTRUCTION, 0);
  wr_ind(cpu.regs + BNX2_CPU_PC, image->start);
  wr_ind(cpu.regs + BNX2_CPU_MODE, rd_ind(cpu.regs + BNX2_CPU_MODE) & ~BNX2_CPU_HALT);
}

namespace {

// Expects a chip that has just been reset and an allocated area. It loads the firmware, builds
// both rings and succeeds only if a link comes up.
int nic_init() {
  wr(BNX2_PCICFG_INT_ACK, 0x40000);
  uint32_t dma = (bp.bus_flags & BUS_PCIX) && bp.bus_mhz == 133 ? 0xa35823 : 0x235823;
  if (is_5706() && !is_5706_a0() && !(bp.bus_flags & BUS_PCIX)) dma |= 0x400;
  wr(BNX2_DMA_CONFIG, dma);
  if (is_5706_a0()) wr(BNX2_TDMA_A0, rd(BNX2_TDMA_A0) | 1);
  if (bp.bus_flags & BUS_PCIX) {
    uint16_t cmd = 0;
    pci_read_config_word(bp.pci, bp.pcix_cap + 2, &cmd);
    pci_write_config_word(bp.pci, bp.pcix_cap + 2, static_cast<uint16_t>(cmd & ~2u));
  }
  wr(BNX2_ENABLE_SET, 0x288000);
  init_context();
  flash_detect();
  load_rv2p(bnx2_images.rv2p1, BNX2_RV2P_PROC1_ADDR, 0x10000);
  load_rv2p(bnx2_images.rv2p2, BNX2_RV2P_PROC2_ADDR, 0x20000);
  bnx2_cpu_load(BNX2_RXP, bnx2_images.rxp);
  bnx2_cpu_load(BNX2_TXP, bnx2_images.txp);
  bnx2_cpu_load(BNX2_TPAT, bnx2_images.tpat);
  bnx2_cpu_load(BNX2_COM, bnx2_images.com);

  const uint8_t* m = bp.mac;
  wr(BNX2_EMAC_MAC0, load_be16(m));
  wr(BNX2_EMAC_MAC1, load_be32(m + 2));
  wr(BNX2_TBDR_CONFIG, rd(BNX2_TBDR_CONFIG) & ~0x70u);
  wr(BNX2_TDMA_CONFIG1, 0x410000);
  wr(BNX2_TDMA_CONFIG2, 0x410000);
  wr(BNX2_RV2P_CONFIG, 0x4000000);
  wr(BNX2_MQ_CONFIG, (rd(BNX2_MQ_CONFIG) & 0xf0ffffff) | 0x4000040);
  // Adds the two halves of the address as 24-bit numbers, low byte first. The sum needs at most 25
  // bits, so it cannot overflow.
  wr(BNX2_EMAC_BACKOFF, m[0] + (m[1] << 8) + (m[2] << 16) + m[3] + (m[4] << 8) + (m[5] << 16));
  wr(BNX2_EMAC_RX_MTU, 0x5ee);
  wr(BNX2_EMAC_ATTN, 0x800);

  wr(BNX2_HC_STATUS_LO, bus(bp.area->status));
  // The high address halves are 0 because the area lies in the low 4 GiB.
  wr(BNX2_HC_STATUS_HI, 0);
  wr(BNX2_HC_STATS_LO, bus(bp.area->stats));
  wr(BNX2_HC_STATS_HI, 0);
  wr(0x6820, 0x00140014);
  wr(0x6828, 0x00060006);
  wr(0x6824, 0);
  wr(0x6830, 0x00500050);
  wr(0x682c, 0x00120012);
  wr(0x6834, 0);
  wr(0x6838, 0);
  wr(0x6844, 0x0f4200);
  wr(0x6840, 0xbb8);
  wr(BNX2_HC_ATTN_BITS, chip_is(0xf, 0x57060010) ? 1 : 7);
  bp.hc_command = 0x200000;
  wr(BNX2_HC_COMMAND, bp.hc_command);
  wr(BNX2_HC_CONFIG, 1);

  if (shmem_rd(BNX2_SHM_FEATURES) & (1u << 26)) bp.bus_flags |= BUS_KEEP_VLAN_DISABLED;
  uint32_t mode = bp.rx_mode & ~0x500u;
  if (!(bp.bus_flags & BUS_KEEP_VLAN_DISABLED)) mode |= 0x400;
  // All 256 hash bits are set, so no multicast group is filtered out.
  for (uint32_t i = 0; i < 8; i++) wr(BNX2_EMAC_MULTICAST + i * 4, 0xffffffff);
  if (mode != bp.rx_mode) {
    bp.rx_mode = mode;
    wr(BNX2_EMAC_RX_MODE, mode);
  }
  wr(BNX2_RPM_SORT, 0);
  wr(BNX2_RPM_SORT, 0x30001);
  wr(BNX2_RPM_SORT, 0x80030001);

  // The result is ignored here; the remaining blocks are enabled whether or not the boot code
  // answers.
  bnx2_bootcode_handshake(0x1030000, true);
  wr(BNX2_ENABLE_SET, 0x5ffffff);
  rd(BNX2_ENABLE_SET);
  udelay(20);

  bp.tx_prod = 0;
  bp.tx_bseq = 0;
  // The last entry leads back to the start of the ring.
  set_bd(tx_bd(0xff), bus(bp.area->tx_ring), 0, 0);
  ctx_wr(0x800, 0x10060000);
  ctx_wr(0x888, 0x80000);
  ctx_wr(0x8a0, 0);
  ctx_wr(0x8a4, bus(bp.area->tx_ring));

  memset(bp.area->rx_buf, 0, sizeof(bp.area->rx_buf));
  // Fills every entry, and the line after it turns the last one into the link to the ring's start.
  for (uint16_t i = 0; i < BNX2_RING_ENTRIES; i++) set_bd(rx_bd(i), 0, BNX2_RX_BUF_USE, 0x0c);
  set_bd(rx_bd(0xff), bus(bp.area->rx_ring), 0, 0);
  ctx_wr(0x0, 0x10010200);
  ctx_wr(0x10, 0);
  ctx_wr(0x14, bus(bp.area->rx_ring));
  bp.rx_prod = bp.rx_cons = 0;
  bp.rx_bseq = 0;
  // Each buffer adds its usable size to rx_bseq, so index and byte total describe the same set of
  // buffers.
  for (unsigned int i = 0; i < bp.rx_ring_fill; i++) {
    store_le32(rx_bd(bp.rx_prod) + 4, bus(bp.area->rx_buf[i]));
    bp.rx_prod = bnx2_next(bp.rx_prod);
    bp.rx_bseq += BNX2_RX_BUF_USE;
  }
  // The descriptors must be visible in memory before the index tells the controller to fetch them.
  wmb();
  wr16(BNX2_RX_PROD, bp.rx_prod);
  wr(BNX2_RX_BSEQ, bp.rx_bseq);

  phy_init();
  link_read();
  // Allows about ten seconds for the link, plus the time the PHY reads take. Without a link the
  // probe fails.
  for (int i = 0; i < 10000 && !bp.link_up; i++) {
    mdelay(1);
    link_read();
  }
  return bp.link_up ? 0 : bnx2_err(ZENOTCONN);
}

// --- Legacy operations ---

int bnx2_poll(legacy_nic* nic, int retrieve) {
  uint16_t hw = bnx2_hw_index(status16(18));
  // Nothing has arrived, so the call is used to look for a link change.
  if (hw == bp.rx_cons) {
    link_poll();
    return 0;
  }
  // Reports that a frame is waiting without consuming it; a later call with retrieve set fetches
  // it.
  if (!retrieve) return 1;
  int result = 0;
  uint32_t address = load_le32(rx_bd(bp.rx_cons) + 4);
  uint8_t* buf = nullptr;
  // The descriptor holds a bus address, so the buffer is found by comparing it with the address of
  // each one.
  for (auto& b : bp.area->rx_buf)
    if (bus(b) == address) buf = b;
  if (buf) {  // a descriptor the controller changed names none of the buffers
    rmb();
    uint32_t status = load_le32(buf);
    uint32_t frame_len = load_le16(buf + 10);
    // The length includes the 4-byte checksum, so 64 gives a packet of 60. Testing for at least 4
    // first keeps the subtraction from wrapping.
    if (frame_len >= 4 && frame_len - 4 <= LEGACY_RX_BUFFER && !(status & BNX2_RX_ERRORS)) {
      nic->packetlen = frame_len - 4;
      memcpy(nic->packet, buf + BNX2_RX_OFFSET, nic->packetlen);
      result = 1;
    }
  }
  bp.rx_bseq += BNX2_RX_BUF_USE;
  // The buffer goes back at the producer position, also after a bad frame. If both indices are
  // equal, its descriptor is already in that place.
  if (bp.rx_cons != bp.rx_prod) {
    store_le32(rx_bd(bp.rx_prod) + 4, address);
    store_le32(rx_bd(bp.rx_prod) + 8, BNX2_RX_BUF_USE);
    store_le32(rx_bd(bp.rx_prod) + 12, 0x0c);
  }
  bp.rx_cons = bnx2_next(bp.rx_cons);
  bp.rx_prod = bnx2_next(bp.rx_prod);
  wr16(BNX2_RX_PROD, bp.rx_prod);
  wr(BNX2_RX_BSEQ, bp.rx_bseq);
  wmb();
  link_poll();
  return result;
}

// Steps back one index, skipping the link entry: the one before 0x100 is 0xfe, the one before 5 is
// 4.
uint16_t prev(uint16_t i) { return static_cast<uint16_t>((i & 0xff) == 0 ? i - 2 : i - 1); }

void bnx2_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                   const char* data) {
  bool waited = false;
  for (int i = 0;; i++) {
    uint16_t cons = bnx2_hw_index(status16(10));
    // Goes on when nothing is outstanding, or just the previous frame, which sits in the other
    // transmit buffer.
    if (cons == bp.tx_prod || cons == prev(bp.tx_prod)) break;
    // Reached after 501 waits of 10 ms, about five seconds.
    if (i == 501) {
      // The whole initialisation again, in the same memory: the rings the
      // controller had are gone with its reset.
      printf("transmit timed out\n");
      // The reset comes first so that the controller no longer uses the area when it is cleared.
      // The frame that hit the timeout is dropped, even if the recovery works.
      bnx2_chip_reset(BNX2_DRV_MSG_UNLOAD);
      if (board_setup(bp.pci, nic) == 0) {
        memset(bp.area, 0, sizeof(*bp.area));
        if (bnx2_chip_reset(BNX2_DRV_MSG_RESET) == 0) nic_init();
      }
      return;
    }
    waited = true;
    mdelay(10);
  }
  if (waited) printf("#");
  if (size > BNX2_TX_BUF_LEN - ETH_HLEN) return;  // no room in the transmit buffer
  uint8_t* f = bp.area->tx_buf[bp.tx_buf_index];
  bp.tx_buf_index ^= 1;
  memcpy(f, dest, ETH_ALEN);
  memcpy(f + ETH_ALEN, nic->node_addr, ETH_ALEN);
  store_be16(f + 12, static_cast<uint16_t>(type));
  memcpy(f + ETH_HLEN, data, size);
  set_bd(tx_bd(bp.tx_prod), bus(f), size + ETH_HLEN, 0xc0);
  bp.tx_prod = bnx2_next(bp.tx_prod);
  // Counts the header too: 100 bytes of data add 114.
  bp.tx_bseq += size + ETH_HLEN;
  // Frame and descriptor must be in memory before the producer index is written, or the controller
  // could send old contents.
  wmb();
  wr16(BNX2_TX_PROD, bp.tx_prod);
  wr(BNX2_TX_BSEQ, bp.tx_bseq);
  mb();
}

constinit legacy_nic_operations bnx2_operations = {legacy_nic_connect_dummy, bnx2_poll,
                                                   bnx2_transmit, legacy_nic_irq_dummy};

}  // namespace

// The chip is reset before the memory is freed, as it may still be writing there. It also serves a
// probe that failed halfway, since missing registers or a missing area are skipped.
void bnx2_disable(legacy_nic*, void*) {
  if (bp.regs) bnx2_chip_reset(BNX2_DRV_MSG_UNLOAD);
  if (bp.area) dma_free(&bp.area_map, bp.area, sizeof(bnx2_area));
  bp.area = nullptr;
}

// Returns 1 for a usable controller and 0 for any failure, not an error code. What was allocated
// is released before a failing return.
int bnx2_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  memset(&bp, 0, sizeof(bp));
  bp.pci = pci;
  bp.nic = nic;
  bp.rx_mode = 0x1000;
  if (board_setup(pci, nic)) return 0;
  nic->nic_op = &bnx2_operations;
  nic->rx_frames = BNX2_RX_BUFFERS;
  memcpy(nic->node_addr, bp.mac, ETH_ALEN);
  printf("Ethernet addr: %s\n", ethernet_protocol.ntoa(bp.mac));
  // The revision is a letter from bits 12 to 15 and a number from bits 4 to 11: 0x57081020 prints
  // as B2.
  printf("Broadcom NetXtreme II (%c%d) PCI%s %s %dMHz\n",
         static_cast<char>(((bp.chip_id >> 12) & 0xf) + 'A'), (bp.chip_id >> 4) & 0xff,
         (bp.bus_flags & BUS_PCIX) ? "-X" : "", (bp.bus_flags & BUS_32BIT) ? "32-bit" : "64-bit",
         bp.bus_mhz);
  set_power_d0();
  wr(BNX2_PCICFG_INT_ACK, 0x40000);
  // The controller's addresses are 32-bit: the block must lie below 4 GiB.
  dma_set_mask(&pci->dma, 0xffffffffull);
  bp.area = static_cast<bnx2_area*>(dma_alloc(&pci->dma, &bp.area_map, sizeof(bnx2_area), 4096));
  // The end of the block is checked as well as its start, so one that begins below 4 GiB but
  // reaches it is refused.
  if (!bp.area || (dma_address(&bp.area_map, bp.area) + sizeof(bnx2_area)) >> 32) {
    if (bp.area) dma_free(&bp.area_map, bp.area, sizeof(bnx2_area));
    bp.area = nullptr;
    bnx2_chip_reset(BNX2_DRV_MSG_UNLOAD);
    return 0;
  }
  memset(bp.area, 0, sizeof(*bp.area));
  // The controller is reset again before it is given the new area.
  if (bnx2_chip_reset(BNX2_DRV_MSG_RESET)) {
    bnx2_disable(nic, pci);
    return 0;
  }
  if (nic_init()) {
    printf("Valid link not established\n");
    bnx2_disable(nic, pci);
    return 0;
  }
  return 1;
}

// --- PCI binding ---

static void bnx2_set_drvdata(void* hwdev, void* priv) {
  pci_set_drvdata(static_cast<pci_device*>(hwdev), priv);
}
static void* bnx2_get_drvdata(void* hwdev) {
  return pci_get_drvdata(static_cast<pci_device*>(hwdev));
}
// The private pointer is stored through bnx2_set_drvdata here and fetched through bnx2_get_drvdata
// on removal, so the two must use the same slot.
static int bnx2_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, bnx2_set_drvdata, &pci->dev, bnx2_probe, bnx2_disable);
}
static void bnx2_pci_remove(pci_device* pci) {
  legacy_nic_remove(pci, bnx2_get_drvdata, bnx2_disable);
}

static const pci_device_id bnx2_ids[] = {
    {"bnx2-5706", 0x14e4, 0x164a, 0},
    {"bnx2-5708", 0x14e4, 0x164c, 0},
    {"bnx2-5706S", 0x14e4, 0x16aa, 0},
    {"bnx2-5708S", 0x14e4, 0x16ac, 0},
};

static constinit pci_driver bnx2_driver = {bnx2_ids, array_size(bnx2_ids), 0,
                                           0,        bnx2_pci_probe,       bnx2_pci_remove};
PCI_DRIVER(bnx2_driver, ZT_PCI_BNX2);

}  // namespace zuvo
