// Broadcom NetXtreme II 5706/5708 gigabit controllers (copper and SerDes)
// through the legacy NIC wrapper: on-chip processors loaded with their
// firmware at every initialisation, a boot-code mailbox in shared memory
// taking part in each reset, one transmit and one receive ring of one page
// each, and a status block the controller writes its indices to. One
// adapter at a time.
#pragma once

#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"
#include "drivers/ethernet/bnx2_fw.h"

namespace zuvo {

constexpr uint32_t BNX2_MODULE = 0x21;
constexpr size_t BNX2_BAR_SIZE = 0x11100;

// Registers (32-bit, BAR 0).
enum : uint32_t {
  BNX2_PCICFG_CMD = 0x004,
  BNX2_PCICFG_MISC_CONFIG = 0x068,  // core reset, window enable; also PCI configuration 0x68
  BNX2_PCICFG_MISC_STATUS = 0x06c,
  BNX2_PCICFG_CLOCK = 0x070,
  BNX2_PCICFG_WINDOW_ADDR = 0x078,
  BNX2_PCICFG_WINDOW = 0x080,
  BNX2_PCICFG_INT_ACK = 0x084,
  BNX2_PCICFG_ATTN_SET = 0x088,
  BNX2_PCICFG_ATTN_CLEAR = 0x08c,
  BNX2_ENDIAN = 0x418,
  BNX2_CHIP_ID = 0x808,
  BNX2_ENABLE_SET = 0x810,
  BNX2_ERROR_DISABLE = 0x814,
  BNX2_5706A0_REPAIR = 0x8b4,
  BNX2_SERDES_CTRL = 0x8bc,
  BNX2_DMA_CONFIG = 0xc08,
  BNX2_CTX_VIRT = 0x1008,
  BNX2_CTX_PHYS = 0x100c,
  BNX2_CTX_ADDR = 0x1010,
  BNX2_CTX_DATA = 0x1014,
  BNX2_EMAC_MODE = 0x1400,
  BNX2_EMAC_STATUS = 0x1404,
  BNX2_EMAC_ATTN = 0x1408,
  BNX2_EMAC_MAC0 = 0x1410,
  BNX2_EMAC_MAC1 = 0x1414,
  BNX2_EMAC_BACKOFF = 0x1498,
  BNX2_EMAC_RX_MTU = 0x149c,
  BNX2_EMAC_MDIO_COMM = 0x14ac,
  BNX2_EMAC_MDIO_MODE = 0x14b4,
  BNX2_EMAC_TX_MODE = 0x14bc,
  BNX2_EMAC_TX_LENGTHS = 0x14c4,
  BNX2_EMAC_RX_MODE = 0x14c8,
  BNX2_EMAC_MULTICAST = 0x14d0,  // eight registers
  BNX2_RPM_SORT = 0x1820,
  BNX2_RPM_CONFIG = 0x1808,
  BNX2_RV2P_COMMAND = 0x2800,
  BNX2_RV2P_CONFIG = 0x2808,
  BNX2_RV2P_INSTR_HIGH = 0x2830,  // bits 0-4
  BNX2_RV2P_INSTR_LOW = 0x2834,
  BNX2_RV2P_PROC1_ADDR = 0x2838,
  BNX2_RV2P_PROC2_ADDR = 0x283c,
  BNX2_TBDR_CONFIG = 0x3c08,
  BNX2_TDMA_CONFIG1 = 0x3c1c,
  BNX2_TDMA_CONFIG2 = 0x3c20,
  BNX2_MQ_CONFIG = 0x5008,
  BNX2_TDMA_A0 = 0x5c08,
  BNX2_NVM_CFG1 = 0x6414,
  BNX2_NVM_CFG2 = 0x6418,
  BNX2_NVM_CFG3 = 0x641c,
  BNX2_NVM_ACCESS = 0x6424,
  BNX2_NVM_WRITE1 = 0x6428,
  BNX2_HC_COMMAND = 0x6800,
  BNX2_HC_ATTN_BITS = 0x6808,
  BNX2_HC_CONFIG = 0x680c,
  BNX2_HC_STATUS_LO = 0x6810,
  BNX2_HC_STATUS_HI = 0x6814,
  BNX2_HC_STATS_LO = 0x6818,
  BNX2_HC_STATS_HI = 0x681c,
  BNX2_RX_PROD = 0x10004,  // 16-bit
  BNX2_RX_BSEQ = 0x10008,
  BNX2_TX_PROD = 0x11088,  // 16-bit
  BNX2_TX_BSEQ = 0x11090,
};

constexpr uint32_t BNX2_MISC_MAILBOX_WORD_SWAP = 0x08, BNX2_MISC_WINDOW_ENABLE = 0x80;

// Window addresses.
enum : uint32_t {
  BNX2_SHMEM_SIGNATURE_ADDR = 0x160000,
  BNX2_SHMEM_DEFAULT = 0x167c00,
  BNX2_RBUF_ALLOC = 0x200000,
  BNX2_RBUF_STATUS = 0x200004,
  BNX2_RBUF_RESULT = 0x200010,
  BNX2_RBUF_FREE = 0x200014,
};

// Shared memory (offsets from its base).
enum : uint32_t {
  BNX2_SHM_RESET_SIGNATURE = 0x00,
  BNX2_SHM_DRV_MB = 0x04,
  BNX2_SHM_FW_MB = 0x08,
  BNX2_SHM_LINK_STATUS = 0x0c,
  BNX2_SHM_DRV_PULSE = 0x10,
  BNX2_SHM_DEV_INFO_SIGNATURE = 0x20,
  BNX2_SHM_CONFIG = 0x3c,
  BNX2_SHM_FLASH_SIZE = 0x40,
  BNX2_SHM_MAC_UPPER = 0x50,
  BNX2_SHM_MAC_LOWER = 0x54,
  BNX2_SHM_PHY_CONFIG = 0x58,
  BNX2_SHM_FEATURES = 0xd8,
};

constexpr uint32_t BNX2_RESET_SIGNATURE = 0x4841564b;
constexpr uint32_t BNX2_DEV_INFO_SIGNATURE = 0x44564900;
constexpr uint32_t BNX2_DRV_MSG_RESET = 0x1000000;
constexpr uint32_t BNX2_DRV_MSG_UNLOAD = 0x2000000;
constexpr uint32_t BNX2_DRV_MSG_WAIT0 = 0x10000;
constexpr uint32_t BNX2_DRV_MSG_WAIT1 = 0x20000;

// On-chip processor register blocks and their scratch memories.
constexpr uint32_t BNX2_CPU_MODE = 0x00, BNX2_CPU_STATE = 0x04, BNX2_CPU_EVENT_MASK = 0x08,
                   BNX2_CPU_PC = 0x1c, BNX2_CPU_INSTRUCTION = 0x20, BNX2_CPU_BREAKPOINT = 0x34;
constexpr uint32_t BNX2_CPU_HALT = 0x400;
constexpr uint32_t BNX2_CPU_VIEW_BASE = 0x08000000;
struct bnx2_cpu {
  uint32_t regs;
  uint32_t scratch;
};
constexpr bnx2_cpu BNX2_RXP = {0x0c5000, 0x0e0000}, BNX2_TXP = {0x045000, 0x060000},
                   BNX2_TPAT = {0x085000, 0x0a0000}, BNX2_COM = {0x105000, 0x120000};

// The images loaded at initialisation: the generated ones unless a test
// put others in their place.
struct bnx2_firmware {
  const bnx2_cpu_image* rxp;
  const bnx2_cpu_image* txp;
  const bnx2_cpu_image* tpat;
  const bnx2_cpu_image* com;
  const bnx2_rv2p_image* rv2p1;
  const bnx2_rv2p_image* rv2p2;
};
extern bnx2_firmware bnx2_images;

// Rings.
constexpr unsigned int BNX2_RING_ENTRIES = 256;
constexpr size_t BNX2_BD_LEN = 16;
constexpr unsigned int BNX2_RX_BUFFERS = 20;
constexpr size_t BNX2_RX_BUF_USE = 0x604;
constexpr size_t BNX2_RX_BUF_LEN = 0x680;
constexpr size_t BNX2_RX_OFFSET = 18;
constexpr size_t BNX2_TX_BUF_LEN = 1514;
constexpr uint32_t BNX2_RX_ERRORS = 0x3e0000;
constexpr size_t BNX2_STATUS_LEN = 0x38;
constexpr size_t BNX2_STATS_LEN = 0x140;

// Index arithmetic of a one-page ring whose last entry points back.
constexpr uint16_t bnx2_next(uint16_t i) {
  return static_cast<uint16_t>((i & 0xff) == 0xfe ? i + 2 : i + 1);
}
constexpr uint16_t bnx2_hw_index(uint16_t i) {
  return static_cast<uint16_t>((i & 0xff) == 0xff ? i + 1 : i);
}

// Flash and EEPROM parts.
struct bnx2_flash_spec {
  uint32_t strapping, config1, config2, config3, write1;
  uint32_t buffered, page_bits, page_size, addr_mask, total_size;
  const char* name;
};
extern const bnx2_flash_spec bnx2_flash_table[16];

int bnx2_probe(legacy_nic* nic, void* hwdev);
void bnx2_disable(legacy_nic* nic, void* hwdev);
int bnx2_bootcode_handshake(uint32_t message, bool silent);
int bnx2_mdio_read(unsigned int reg, uint32_t* value);
int bnx2_mdio_write(unsigned int reg, uint32_t value);
void bnx2_cpu_load(const bnx2_cpu& cpu, const bnx2_cpu_image* image);

}  // namespace zuvo
