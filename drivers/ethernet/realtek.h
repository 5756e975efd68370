// Realtek 8129/8139/8169 Fast and Gigabit Ethernet controllers and their
// clones. The register model is detected at probe: 8169 (descriptor rings,
// gigabit PHY), C+ (descriptor rings, EEPROM) or plain 8139 (four transmit
// slots and one receive ring buffer, EEPROM).
#pragma once

#include "core/dma.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/nvo.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/spi_bit.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t REALTEK_MODULE = 0x63;

constexpr size_t RTL_BAR_SIZE = 256;
constexpr uint32_t RTL_NUM_TX_DESC = 4;
constexpr uint32_t RTL_NUM_RX_DESC = 4;
constexpr size_t RTL_RING_ALIGN = 256;
constexpr size_t RTL_RX_MAX_LEN = 1526;
constexpr size_t RTL_RXBUF_LEN = 8192;          // ring proper
constexpr size_t RTL_RXBUF_ALLOC = 8192 + 16 + 2022;  // plus overflow room
constexpr size_t RTL_RXBUF_ALIGN = 16;

// Registers.
enum : uint32_t {
  RTL_IDR0 = 0x00,
  RTL_MAR0 = 0x08,
  RTL_MAR4 = 0x0c,
  RTL_TSD0 = 0x10,
  RTL_TSAD0 = 0x20,
  RTL_TNPDS = 0x20,
  RTL_RBSTART = 0x30,
  RTL_CR = 0x37,
  RTL_CAPR = 0x38,
  RTL_TPPOLL_8169 = 0x38,
  RTL_IMR = 0x3c,
  RTL_ISR = 0x3e,
  RTL_TCR = 0x40,
  RTL_RCR = 0x44,
  RTL_9346CR = 0x50,
  RTL_CONFIG1 = 0x52,
  RTL_MSR = 0x58,
  RTL_PHYAR = 0x60,
  RTL_PHYSTATUS = 0x6c,
  RTL_TPPOLL = 0xd9,
  RTL_RMS = 0xda,
  RTL_CPCR = 0xe0,
  RTL_RDSAR = 0xe4,
};

enum : uint32_t {
  RTL_CR_RST = 0x10,
  RTL_CR_RE = 0x08,
  RTL_CR_TE = 0x04,
  RTL_CR_BUFE = 0x01,
  RTL_TSD_OWN = 0x2000,
  RTL_TSD_ERTXTH_8 = 0x80000,
  RTL_TPPOLL_NPQ = 0x40,
  RTL_IRQ_LINK = 0x20,
  RTL_IRQ_TX = 0x0c,
  RTL_IRQ_RX = 0x03,
  RTL_IRQ_ALL = 0x2f,
  RTL_TCR_MXDMA_UNLIMITED = 0x700,
  RTL_RCR_AAP = 0x01,        // accept all (promiscuous)
  RTL_RCR_APM = 0x02,        // physical match
  RTL_RCR_AM = 0x04,         // multicast
  RTL_RCR_AB = 0x08,         // broadcast
  RTL_RCR_9356SEL = 0x40,
  RTL_RCR_WRAP = 0x80,       // a frame runs on past the ring's end
  RTL_RCR_MXDMA_UNLIMITED = 0x700,
  RTL_RCR_RXFTH_NONE = 0xe000,  // no receive threshold
  RTL_RCR_RBLEN_MASK = 0xff00,  // with bit 8: 8 KiB + 16 ring
  RTL_RCR_BIT24 = 0x01000000,
  RTL_9346CR_EEM_PROGRAM = 0x80,
  RTL_EECS = 0x08,
  RTL_EESK = 0x04,
  RTL_EEDI = 0x02,
  RTL_EEDO = 0x01,
  RTL_CONFIG1_VPD = 0x02,
  RTL_MSR_LINKB = 0x04,
  RTL_PHYAR_FLAG = 0x80000000,
  RTL_PHYSTATUS_LINKSTS = 0x02,
  RTL_RMS_MAGIC = 0x5f6,   // kept only by 8169-mode chips
  RTL_CPCR_MAGIC = 0x1b,   // kept only by C+ chips
};

// PHY registers and bits set up in 8169 mode.
enum : unsigned int {
  RTL_PHY_GBCR = 9,                // 1000BASE-T control
  RTL_PHY_GBCR_ADV_1000 = 0x300,   // advertise full and half duplex
  RTL_PHY_REG14 = 14,              // written 0
};

// Descriptor flags.
enum : uint16_t {
  RTL_DESC_OWN = 0x8000,
  RTL_DESC_EOR = 0x4000,
  RTL_DESC_FS = 0x2000,
  RTL_DESC_LS = 0x1000,
  RTL_DESC_RES = 0x0020,
};

struct realtek_descriptor {
  uint16_t length;
  uint16_t flags;
  uint32_t reserved;
  uint64_t address;
};
static_assert(sizeof(realtek_descriptor) == 16);

// EEPROM layout (word addresses).
enum : uint32_t {
  RTL_EEPROM_ID = 0x00,
  RTL_EEPROM_MAC = 0x07,
  RTL_EEPROM_VPD = 0x20,
};
constexpr uint16_t RTL_EEPROM_ID_MAGIC = 0x8129;
constexpr size_t RTL_EEPROM_VPD_LEN = 64;

struct realtek_ring {
  realtek_descriptor* desc;
  dma_mapping map;
  uint32_t prod;  // free-running
  uint32_t cons;  // free-running
  uint32_t reg;   // base-address register pair
  size_t len;     // bytes
};

struct realtek_nic {
  void* regs;
  dma_device* dma;
  spi_bit_basher spibit;
  spi_device eeprom;
  nvo_block nvo;
  mdio_bus mdio;
  mii_interface mii;
  uint32_t legacy;    // 8139 mode
  uint32_t have_phy_regs;  // 8169 mode
  uint32_t tppoll;
  realtek_ring tx;
  realtek_ring rx;
  io_buffer* rx_iobuf[RTL_NUM_RX_DESC];
  void* rx_buffer;  // 8139 mode receive ring buffer
  dma_mapping rx_map;
  uint32_t rx_offset;
};

int realtek_probe(pci_device* pci);
void realtek_remove(pci_device* pci);
int realtek_reset(realtek_nic* rtl);
void realtek_check_link(net_device* netdev);
int realtek_mii_read(mdio_bus* bus, unsigned int phy, unsigned int reg);
int realtek_mii_write(mdio_bus* bus, unsigned int phy, unsigned int reg, unsigned int value);

}  // namespace zuvo
