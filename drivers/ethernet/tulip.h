// Tulip family: DEC 21040/21041/21140/21142/21143 and their clones (PNIC,
// PNIC-II, Macronix, ASIX, ADMtek Comet, Compex, Intel 21145, Xircom,
// SGThomson, Davicom). An old-style driver run by the legacy NIC wrapper:
// one device at a time, all state in one static record. The chip is driven
// through its I/O-port window; control/status register n is at offset 8n.
#pragma once

#include "core/dma.h"
#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

// Control/status registers (CSR n at I/O offset 8n).
enum : uint32_t {
  TULIP_CSR0 = 0,  // bus mode
  TULIP_CSR1 = 1,  // transmit poll demand
  TULIP_CSR2 = 2,  // receive poll demand
  TULIP_CSR3 = 3,  // receive list base
  TULIP_CSR4 = 4,  // transmit list base
  TULIP_CSR5 = 5,  // status
  TULIP_CSR6 = 6,  // operating mode
  TULIP_CSR7 = 7,  // interrupt enable
  TULIP_CSR8 = 8,  // missed frames
  TULIP_CSR9 = 9,  // SROM and MII management
  TULIP_CSR11 = 11,
  TULIP_CSR12 = 12,  // general-purpose port / SIA status
  TULIP_CSR13 = 13,
  TULIP_CSR14 = 14,
  TULIP_CSR15 = 15,
  TULIP_CSR16 = 16,
  TULIP_CSR20 = 20,
  TULIP_CSR23 = 23,
};
constexpr uint32_t tulip_csr(uint32_t n) { return 8 * n; }

// Registers outside the CSR grid on some clones.
enum : uint32_t {
  TULIP_COMET_CTRL = 0x88,
  TULIP_PNIC_SROM = 0x98,
  TULIP_COMET_PAR0 = 0xa4,
  TULIP_COMET_PAR1 = 0xa8,
  TULIP_COMET_MAR0 = 0xac,
  TULIP_COMET_MAR1 = 0xb0,
  TULIP_COMET_MII = 0xb4,
  TULIP_PNIC2_PAR0 = 0xb0,
  TULIP_PNIC2_PAR1 = 0xb8,
};

enum : uint32_t {
  TULIP_BUS_RESET = 0x1,
  TULIP_OP_RX = 0x2,       // CSR6 start receive
  TULIP_OP_TX = 0x2000,    // CSR6 start transmit
  TULIP_OP_FD = 0x200,     // CSR6 full duplex
  TULIP_STATUS_RU = 0x80,  // CSR5 receive buffer unavailable
};

// CSR9 lines.
enum : uint32_t {
  TULIP_SROM_CS = 0x1,
  TULIP_SROM_CLK = 0x2,
  TULIP_SROM_DI = 0x4,  // to the SROM
  TULIP_SROM_DO = 0x8,  // from the SROM
  TULIP_SROM_SEL = 0x4800,
  TULIP_MDC = 0x10000,
  TULIP_MDO = 0x20000,
  TULIP_MDIR_IN = 0x40000,
  TULIP_MDI = 0x80000,
};

// Descriptors: four 32-bit little-endian words.
enum : uint32_t {
  TULIP_DESC_STATUS = 0,
  TULIP_DESC_CONTROL = 4,
  TULIP_DESC_BUF1 = 8,
  TULIP_DESC_BUF2 = 12,  // next descriptor
  TULIP_DESC_LEN = 16,
};
enum : uint32_t {
  TULIP_OWN = 0x80000000,
  TULIP_RX_ERROR = 0x8000,
  TULIP_END_OF_RING = 0x2000000,
  TULIP_TX_FIRST = 0x20000000,
  TULIP_TX_LAST = 0x40000000,
  TULIP_TX_SETUP = 0x8000000,
};

constexpr uint32_t TULIP_RX_RING = 4;
constexpr uint32_t TULIP_TX_RING = 2;
constexpr uint32_t TULIP_BUF_LEN = 1536;
constexpr uint32_t TULIP_SETUP_LEN = 192;
constexpr uint32_t TULIP_FCS_LEN = 4;
constexpr uint32_t TULIP_SROM_LEN = 128;
constexpr uint32_t TULIP_MAX_LEAVES = 32;
constexpr uint32_t TULIP_MAX_PHYS = 4;
constexpr uint32_t TULIP_MII_PORT = 11;
constexpr uint64_t TULIP_TX_TIMEOUT = 2048;    // ticks
constexpr uint64_t TULIP_PROBE_SETTLE = 4096;  // ticks

// Chip indexes.
enum tulip_chip : int {
  TULIP_DC21040 = 0,
  TULIP_DC21041 = 1,
  TULIP_DC21140 = 2,
  TULIP_DC21143 = 3,
  TULIP_LC82C168 = 4,
  TULIP_MX98713 = 5,
  TULIP_MX98715 = 6,
  TULIP_MX98725 = 7,
  TULIP_AX88140 = 8,
  TULIP_AX88141 = 9,
  TULIP_PNIC2 = 10,
  TULIP_COMET = 11,
  TULIP_COMPEX9881 = 12,
  TULIP_I21145 = 13,
  TULIP_XIRCOM = 14,
  TULIP_SGTHOMSON = 15,
};

// Chip flags.
enum : uint32_t {
  TULIP_HAS_MII = 0x001,
  TULIP_HAS_MEDIA_TABLE = 0x002,
  TULIP_CSR12_IN_SROM = 0x004,
  TULIP_ALWAYS_CHECK_MII = 0x008,
  TULIP_HAS_ACPI = 0x010,
  TULIP_MC_HASH_ONLY = 0x020,
  TULIP_IS_ASIX = 0x200,
  TULIP_HAS_PWRDWN = 0x400,
};

// Media capability bits (by port).
enum : uint8_t {
  TULIP_CAP_FD = 0x02,
  TULIP_CAP_MII = 0x04,
  TULIP_CAP_AUI = 0x08,
  TULIP_CAP_100 = 0x10,
};

struct tulip_chip_info {
  const char* name;
  uint32_t flags;
};

struct tulip_id {
  const char* name;
  uint16_t vendor, device;
  int chip;
};

extern const tulip_chip_info tulip_chips[16];
extern const tulip_id tulip_ids[27];

struct tulip_media_leaf {
  uint8_t type;
  uint8_t media;
  uint8_t data;  // offset of the leaf's data in the SROM image
};

// Media-table flags: an MII leaf, a non-MII leaf, and the reset leaf's index.
enum : uint8_t { TULIP_MT_MII = 0x1, TULIP_MT_NONMII = 0x2 };

struct tulip_media_table {
  uint16_t defaultmedia;
  uint8_t leafcount;
  uint8_t csr12dir;
  uint8_t flags;  // bit 0 MII leaf, bit 1 non-MII leaf, bits 2-7 reset leaf index
  uint32_t csr15dir;
  uint32_t csr15val;
  tulip_media_leaf leaf[TULIP_MAX_LEAVES];
};

struct tulip_state {
  uint32_t cur_rx;
  int chip;
  int ident;
  uint8_t revision;
  uint32_t flags;
  uint32_t vendor_device;  // device << 16 | vendor
  const char* name;
  uint32_t bus_mode;
  uint32_t op_mode;
  uint32_t port;
  int full_duplex;
  uint32_t default_port;
  uint8_t srom[TULIP_SROM_LEN];
  tulip_media_table media;
  uint16_t sym_advertise;
  uint16_t mii_advertise;
  tulip_media_table* mtable;
  uint16_t advertising[TULIP_MAX_PHYS];
  uint8_t phys[TULIP_MAX_PHYS];
  uint32_t phy_count;
  uint32_t cur_leaf;
  uint32_t saved_port;
};

// Rings and buffers in one DMA area: receive ring, transmit ring, the
// transmit buffer (also the setup frame) and the receive buffers.
struct tulip_area {
  uint8_t rx_ring[TULIP_RX_RING * TULIP_DESC_LEN];
  uint8_t tx_ring[TULIP_TX_RING * TULIP_DESC_LEN];
  uint8_t tx_buf[TULIP_BUF_LEN];
  uint8_t rx_buf[TULIP_RX_RING][TULIP_BUF_LEN];
};

extern tulip_state tulip;
extern uint16_t tulip_ioaddr;

int tulip_probe(legacy_nic* nic, void* hwdev);
void tulip_disable(legacy_nic* nic, void* hwdev);
void tulip_reset(legacy_nic* nic);
void tulip_select_media(int kind);
// Parses the media table of the SROM image in `tulip` (fix-ups chosen by
// the station address `addr`); leaves `tulip.mtable` none without one.
void tulip_parse_media_table(const uint8_t* addr);
// Sets the current leaf for the current port and the default media.
void tulip_choose_leaf();
void tulip_nway_start();
int tulip_poll(legacy_nic* nic, int retrieve);
void tulip_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                    const char* data);
// Reads one SROM word (bits 0-15 of the result); the data-out line sampled
// during the command sits above it.
uint32_t tulip_read_eeprom(uint16_t io, uint32_t location, uint32_t bits);
// Set in tulip_read_eeprom (io, 0xff, 8) when the SROM takes 8 address bits.
constexpr uint32_t TULIP_SROM_WIDE = 0x40000;
int tulip_mdio_read(uint32_t phy, uint32_t reg);
void tulip_mdio_write(uint32_t phy, uint32_t reg, uint32_t value);
void tulip_wait(uint64_t ticks);
uint8_t tulip_port_cap(uint32_t port);

// Test support: the next fallback station address back to its first value.
void tulip_reset_for_test();

}  // namespace zuvo
