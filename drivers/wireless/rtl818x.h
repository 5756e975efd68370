// Realtek RTL8180 (802.11b) and RTL8185 (802.11b/g) controllers: the
// private record, registers and descriptors shared by the controller code
// and its radio (RF) modules, and the table the radio modules join.
#pragma once

#include "core/dma.h"
#include "core/errors.h"
#include "core/iobuf.h"
#include "core/tables.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/spi_bit.h"
#include "wireless/net80211.h"

namespace zuvo {

constexpr uint32_t RTL818X_MODULE = 0x4e;
// Fixes the error class and this module's number, so a caller supplies just the base error and a
// discriminator; being constexpr, the result can initialise constants.
constexpr int rtl818x_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, RTL818X_MODULE, disc);
}

constexpr size_t RTL818X_PRIV_LEN = 344;
constexpr unsigned RTL818X_NR_RX_DESC = 8;
constexpr unsigned RTL818X_NR_TX_DESC = 8;
constexpr size_t RTL818X_RX_BUF_LEN = 2352;
constexpr size_t RTL818X_RING_ALIGN = 256;
// 802.11b brings four rates (1, 2, 5.5 and 11 Mbit/s) and 802.11g eight OFDM rates, hence twelve.
constexpr unsigned RTL818X_NR_RATES = 12;

// Registers (offsets from the I/O base).
enum : uint16_t {
  RTL818X_MAC0 = 0x00,
  RTL818X_MAC4 = 0x04,
  RTL818X_MAR0 = 0x08,
  RTL818X_MAR1 = 0x0c,
  RTL818X_TX_NORM_RING = 0x24,
  RTL818X_BRSR = 0x2c,
  RTL818X_BSSID = 0x2e,
  RTL818X_RESP_RATE = 0x34,
  RTL818X_CMD = 0x37,
  RTL818X_INT_MASK = 0x3c,
  RTL818X_INT_STATUS = 0x3e,
  RTL818X_TX_CONF = 0x40,
  RTL818X_RX_CONF = 0x44,
  RTL818X_REG_48 = 0x48,
  RTL818X_EEPROM_CMD = 0x50,
  RTL818X_CONFIG2 = 0x53,
  RTL818X_ANAPARAM = 0x54,
  RTL818X_MSR = 0x58,
  RTL818X_CONFIG3 = 0x59,
  RTL818X_CONFIG4 = 0x5a,
  RTL818X_REG_5F = 0x5f,
  RTL818X_ANAPARAM2 = 0x60,
  RTL818X_REG_78 = 0x78,
  RTL818X_REG_79 = 0x79,
  RTL818X_PHY = 0x7c,
  RTL818X_PHY_READ = 0x7e,
  // These pin registers serve two protocols: rtl818x_rf_serial_write puts a whole word into OUTPUT
  // and ENABLE, while the RTL8225 code toggles single lines through OUTPUT, ENABLE, SELECT and
  // INPUT.
  RTL818X_RF_PINS_OUTPUT = 0x80,
  RTL818X_RF_PINS_ENABLE = 0x82,
  RTL818X_RF_PINS_SELECT = 0x84,
  RTL818X_RF_PINS_INPUT = 0x86,
  RTL818X_REG_90 = 0x90,
  RTL818X_REG_9C = 0x9c,
  RTL818X_REG_B0 = 0xb0,
  RTL818X_REG_BC = 0xbc,
  RTL818X_REG_BE = 0xbe,
  RTL818X_TX_DMA_POLLING = 0xd9,
  RTL818X_RX_RING = 0xe4,
  RTL818X_REG_EC = 0xec,
  RTL818X_REG_F4 = 0xf4,
};

enum : uint8_t {
  RTL818X_CMD_RESET = 0x10,
  RTL818X_CMD_RX_ENABLE = 0x08,
  RTL818X_CMD_TX_ENABLE = 0x04,
  RTL818X_EEPROM_CMD_NORMAL = 0x00,
  RTL818X_EEPROM_CMD_LOAD = 0x40,
  RTL818X_EEPROM_CMD_PROGRAM = 0x80,
  // The mode sits in the top two bits of the command register. CONFIG opens the configuration
  // registers for writing and must be followed by NORMAL to close them again.
  RTL818X_EEPROM_CMD_CONFIG = 0xc0,
  RTL818X_EEPROM_CS = 0x08,
  RTL818X_EEPROM_CK = 0x04,
  RTL818X_EEPROM_WRITE = 0x02,
  RTL818X_EEPROM_READ = 0x01,
  // Needed on top of CONFIG mode while the analog parameter registers are written, and cleared
  // again straight after.
  RTL818X_CONFIG3_ANAPARAM_WRITE = 0x40,
  RTL818X_CONFIG3_CARDBUS = 0x08,
  RTL818X_CONFIG4_POWEROFF = 0x80,
  RTL818X_MSR_NO_LINK = 0x00,
  RTL818X_MSR_INFRA = 0x08,
  RTL818X_TX_POLL_NORMAL = 0x20,
};

enum : uint16_t {
  RTL818X_INT_RX_OK = 0x0001,
  RTL818X_INT_RX_ERR = 0x0002,
  RTL818X_INT_TXN_OK = 0x0040,
  RTL818X_INT_TXN_ERR = 0x0080,
};

enum : uint32_t {
  RTL818X_TX_CONF_HWVER_MASK = 7u << 25,
  // Lies inside RTL818X_TX_CONF_HWVER_MASK (bits 25-27), where it reads as field value 4.
  RTL818X_TX_CONF_R8185 = 1u << 27,
  RTL818X_RX_CONF_9356SEL = 1u << 6,
};

// Descriptor flag bits.
enum : uint32_t {
  // Handover bit: while set the descriptor belongs to the controller, once clear to the driver.
  RTL818X_RX_DESC_OWN = 1u << 31,
  RTL818X_RX_DESC_EOR = 1u << 30,
  RTL818X_RX_DESC_CRC32_ERR = 1u << 13,
  // A mask of three error bits to test together. The CRC error, bit 13, is not part of it and
  // needs its own test.
  RTL818X_RX_DESC_ERRORS = 1u << 15 | 1u << 26 | 1u << 27,
  RTL818X_TX_DESC_OWN = 1u << 31,
  RTL818X_TX_DESC_8185 = 1u << 30,
  RTL818X_TX_DESC_FS = 1u << 29,
  RTL818X_TX_DESC_LS = 1u << 28,
  RTL818X_TX_DESC_CTS = 1u << 18,
  RTL818X_TX_DESC_NO_ENC = 1u << 15,
  // Same bit as RTL818X_TX_DESC_NO_ENC: it is a request when the descriptor is handed over and a
  // result when it comes back, so the flags must be read with the direction in mind.
  RTL818X_TX_DESC_TX_OK = 1u << 15,
};

struct rtl818x_rx_desc {
  uint32_t flags;
  uint32_t rx_status;   // bits 8-14 signal strength
  uint32_t rx_buf;
  uint32_t reserved;
};
// The controller reads this layout from memory, so a change of size or field order breaks the
// ring.
static_assert(sizeof(rtl818x_rx_desc) == 16);

struct rtl818x_tx_desc {
  uint32_t flags;
  uint16_t rts_duration;
  uint16_t plcp_len;
  uint32_t tx_buf;
  uint32_t frame_len;
  uint32_t next_tx_desc;
  uint8_t cw;
  uint8_t retry_limit;
  uint8_t agc;
  uint8_t flags2;
  uint32_t reserved[2];
};
// Eight descriptors of 32 bytes make a ring of exactly 256 bytes.
static_assert(sizeof(rtl818x_tx_desc) == 32);

// A radio module: picked by the RF chip id in EEPROM word 6.
struct rtl818x_rf_module {
  const char* name;
  uint8_t id;
  // Reads values from the private record (iobase, anaparam, rfparam, csthreshold or txpower,
  // depending on the radio), so these must be filled in first.
  void (*init)(net80211_device* dev);
  void (*stop)(net80211_device* dev);
  void (*set_channel)(net80211_device* dev, net80211_channel* channel);
  // Of the four modules here just the RTL8225 sets it; test the pointer before calling.
  void (*conf_erp)(net80211_device* dev);  // may be null
};
ZT_DECLARE(const rtl818x_rf_module, rtl818x_rf_modules);
// Enters a module from its own source file, so the module object can stay static there.
#define RTL818X_RF_MODULE(var, key) ZT_ENTRY(rtl818x_rf_modules, key, var)

struct rtl818x_priv {
  uint16_t iobase;
  const rtl818x_rf_module* rf;
  // Set by rtl8225_init: 1 selects the rtl8225a tables and power routine, 0 the rtl8225b ones.
  uint32_t rf_variant;
  uint32_t rate_idx;
  uint32_t rtscts_idx;
  spi_bit_basher spibit;
  spi_device eeprom;
  rtl818x_rx_desc* rx_ring;
  uint32_t rx_ring_dma;
  dma_mapping rx_ring_map;
  uint32_t rx_idx;
  // Runs parallel to rx_ring, one slot for each descriptor.
  io_buffer* rx_buf[RTL818X_NR_RX_DESC];
  rtl818x_tx_desc* tx_ring;
  uint32_t tx_ring_dma;
  dma_mapping tx_ring_map;
  uint32_t tx_cons;
  uint32_t tx_prod;
  io_buffer* tx_buf[RTL818X_NR_TX_DESC];
  pci_device* pdev;
  uint32_t rx_conf;
  uint16_t txpower[14];
  uint32_t r8185;
  // Base value from which the GRF5101 and SA2400 code derive what they write. They leave the
  // stored copy unchanged, so init and stop can be repeated.
  uint32_t anaparam;
  // Bit 0 selects the digital PHY path in sa2400_init; bit 1 adds 0x40 to the antenna register.
  uint16_t rfparam;
  // Combined with 0x90 into PHY register 0x13 by the SA2400 code.
  uint8_t csthreshold;
};

extern const uint16_t rtl818x_rates[RTL818X_NR_RATES];

// An unchecked cast: dev->priv must already point to an rtl818x_priv.
inline rtl818x_priv* rtl818x_priv_of(net80211_device* dev) {
  return static_cast<rtl818x_priv*>(dev->priv);
}

// Register access relative to the I/O base.
uint8_t rtl818x_ioread8(rtl818x_priv* priv, uint16_t reg);
uint16_t rtl818x_ioread16(rtl818x_priv* priv, uint16_t reg);
uint32_t rtl818x_ioread32(rtl818x_priv* priv, uint16_t reg);
void rtl818x_iowrite8(rtl818x_priv* priv, uint16_t reg, uint8_t value);
void rtl818x_iowrite16(rtl818x_priv* priv, uint16_t reg, uint16_t value);
void rtl818x_iowrite32(rtl818x_priv* priv, uint16_t reg, uint32_t value);

// Baseband register write, retried until the read-back matches.
void rtl818x_write_phy(net80211_device* dev, uint8_t address, uint32_t data);
// Analog parameter under the configuration unlock.
void rtl818x_set_anaparam(rtl818x_priv* priv, uint32_t value);
// Transmit power of a channel (1-14): low byte CCK, high byte OFDM.
uint16_t rtl818x_txpower(rtl818x_priv* priv, const net80211_channel* channel);

int rtl818x_probe(pci_device* pdev);
void rtl818x_remove(pci_device* pdev);

}  // namespace zuvo
