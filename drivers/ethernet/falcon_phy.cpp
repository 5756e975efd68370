// Falcon storage, boards, PHYs and MACs: the SPI host interface with the
// flash and EEPROM behind it, the configuration block and option settings,
// the I2C bus on two GPIO lines, the board power sequence, MDIO and the PHY
// types, and the 10-gigabit and gigabit MACs with their link wait.
#include "core/byteorder.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/ethernet/falcon.h"
#include "net/ethernet.h"

namespace zuvo {

// Works because the bus is embedded by value in falcon_nic: falcon_spi_rw is handed the bus
// pointer alone and gets back to the registers this way. A spi_bus that lives anywhere else would
// yield a wild pointer.
static falcon_nic* falcon_of_spi(spi_bus* bus) { return container_of(bus, falcon_nic, spi); }
static falcon_nic* falcon_of_basher(bit_basher* b) {
  return container_of(b, falcon_nic, i2c.basher);
}

// --- SPI ---

constexpr uint32_t SPI_CMD_BUSY = 0x80000000;
constexpr size_t SPI_DATA_MAX = 16;

// Delays before the first poll, so even an idle interface costs 100 us a call, and a successful
// falcon_spi_rw waits twice. The limit is 1000 polls, about 100 ms.
static int falcon_spi_wait(falcon_nic* nic) {
  for (int i = 0; i < 1000; i++) {
    udelay(100);
    if (!(falcon_read_dword0(nic, FALCON_SPI_CMD) & SPI_CMD_BUSY)) return 0;
  }
  return falcon_err(ZETIMEDOUT);
}

// Runs one transfer: wait for idle, load data and address, start the command, wait again, fetch
// the reply. A negative address means a command with no address phase, and either data pointer may
// be null. Long transfers are refused, not split, so the block sizes given in falcon_spi_device
// must stay within 16 bytes.
int falcon_spi_rw(spi_bus* bus, spi_device* device, unsigned int command, int address,
                  const void* data_out, void* data_in, size_t len) {
  falcon_nic* nic = falcon_of_spi(bus);
  uint32_t select;
  if (device == &nic->flash)
    select = 1;
  else if (device == &nic->eeprom)
    select = 0;
  else
    return falcon_err(ZEINVAL);
  // The data register holds 16 bytes: a longer transfer would run past it.
  if (len > SPI_DATA_MAX) return falcon_err(ZEINVAL);
  int rc = falcon_spi_wait(nic);
  if (rc) return rc;
  if (data_out) {
    // The zeroed copy lets a short write fill all four dwords without reading past the caller's
    // buffer. The little-endian loads put byte 0 in the lowest bits on either kind of host: 01 02
    // 03 04 becomes 0x04030201.
    uint8_t bytes[SPI_DATA_MAX] = {};
    memcpy(bytes, data_out, len);
    falcon_oword v = {load_le32(bytes), load_le32(bytes + 4), load_le32(bytes + 8),
                      load_le32(bytes + 12)};
    falcon_write(nic, FALCON_SPI_DATA, v);
  }
  uint32_t address_bytes = 0;
  if (address >= 0) {
    falcon_write_dword0(nic, FALCON_SPI_ADDR, static_cast<uint32_t>(address));
    address_bytes = device->address_len / 8;
  }
  // Writing this word starts the transfer, so data and address have to be in place already. A
  // 16-byte read from the flash with a 24-bit address and command 3 gives 0x80000000 | 1 << 24 |
  // 16 << 16 | 0x8000 | 3 << 8 | 3 = 0x81108303.
  falcon_write_dword0(nic, FALCON_SPI_CMD,
                      SPI_CMD_BUSY | select << 24 | static_cast<uint32_t>(len) << 16 |
                          (data_in ? 0x8000u : 0) | address_bytes << 8 | (command & 0xff));
  if ((rc = falcon_spi_wait(nic))) return rc;
  if (data_in) {
    falcon_oword v;
    falcon_read(nic, FALCON_SPI_DATA, v);
    uint8_t bytes[SPI_DATA_MAX];
    for (int i = 0; i < 4; i++) store_le32(bytes + 4 * i, v[i]);
    memcpy(data_in, bytes, len);
  }
  return 0;
}

static void falcon_spi_device(falcon_nic* nic, spi_device* dev, uint32_t size, uint32_t block,
                              uint32_t address_len, uint32_t munge) {
  // A word length of 2^0 makes the size and block size below count in bytes.
  dev->nvs.word_len_log2 = 0;
  dev->nvs.size = size;
  dev->nvs.block_size = block;
  dev->nvs.read = spi_eeprom_read;
  dev->nvs.write = spi_eeprom_write;
  dev->bus = &nic->spi;
  dev->command_len = 8;
  dev->address_len = address_len;
  dev->munge_address = munge;
}

// --- I2C lines on GPIO ---

constexpr uint32_t GPIO_SCL_IN = 1u << 8, GPIO_SDA_IN = 1u << 11;
constexpr uint32_t GPIO_SCL_LOW = 1u << 24, GPIO_SDA_LOW = 1u << 27;

// The drive bits are inverted: a one clears the bit, a zero sets it, and the line level is read
// through separate input bits. Reading all 128 bits first preserves the other GPIO settings. An
// unknown line gives a zero mask, so the register goes back unchanged.
static void falcon_i2c_write_line(bit_basher* basher, unsigned int line, unsigned long value) {
  falcon_nic* nic = falcon_of_basher(basher);
  falcon_oword v;
  falcon_read(nic, FALCON_GPIO, v);
  uint32_t bit = line == I2C_BIT_SCL ? GPIO_SCL_LOW : line == I2C_BIT_SDA ? GPIO_SDA_LOW : 0;
  if (value)
    v[0] &= ~bit;
  else
    v[0] |= bit;
  falcon_write(nic, FALCON_GPIO, v);
}

static int falcon_i2c_read_line(bit_basher* basher, unsigned int line) {
  falcon_nic* nic = falcon_of_basher(basher);
  uint32_t v = falcon_read_dword0(nic, FALCON_GPIO);
  if (line == I2C_BIT_SCL) return (v & GPIO_SCL_IN) ? 1 : 0;
  if (line == I2C_BIT_SDA) return (v & GPIO_SDA_IN) ? 1 : 0;
  return -1;
}

static const bit_basher_operations falcon_i2c_operations = {nullptr, nullptr,
                                                            falcon_i2c_write_line,
                                                            falcon_i2c_read_line};

// Both devices are file-wide and shared by all controllers; which physical chip is reached depends
// on the nic->i2c bus used with them.
static i2c_device falcon_dev_a = {0x4e, 1, 1};
static i2c_device falcon_dev_b = {0x74, 1, 1};

static int falcon_i2c_write(falcon_nic* nic, i2c_device* dev, unsigned int reg, uint8_t value) {
  return nic->i2c.i2c.write(&nic->i2c.i2c, dev, reg, &value, 1);
}
static int falcon_i2c_read(falcon_nic* nic, i2c_device* dev, unsigned int reg, uint8_t* value) {
  return nic->i2c.i2c.read(&nic->i2c.i2c, dev, reg, value, 1);
}

// --- Boards ---

static int falcon_board1_init(falcon_nic* nic) {
  // Offset 0x1200 + 16 * 0x10 = 0x1300, the same MAC register that falcon_xmac_port_reset uses.
  falcon_write_dword0(nic, FALCON_XMAC + 16 * 0x10, 0x3136);
  udelay(10);
  uint8_t v = 0;
  int rc;
  // What is written to register 0x0b is read back through register 5, so the comparison shows that
  // the device answers and holds the value before any step on the second device.
  if ((rc = falcon_i2c_write(nic, &falcon_dev_a, 0x0b, 0x5a))) return rc;
  if ((rc = falcon_i2c_read(nic, &falcon_dev_a, 5, &v))) return rc;
  if (v != 0x5a) return falcon_err(ZEIO);
  if ((rc = falcon_i2c_read(nic, &falcon_dev_a, 2, &v))) return rc;
  if ((rc = falcon_i2c_write(nic, &falcon_dev_b, 6, 0x00))) return rc;
  // From here on a failure has to put register 7 back to 0xff, as the exit path at the end of the
  // function also does.
  if ((rc = falcon_i2c_write(nic, &falcon_dev_b, 7, 0xef))) {
    falcon_i2c_write(nic, &falcon_dev_b, 7, 0xff);
    return rc;
  }
  // Up to 20 rounds: write 0xa1, then 0xa0 10 ms later, wait a second and look at bit 0 of
  // register 1. With the initial second this can block for about 21 seconds. The result starts as
  // a timeout, and a bus error replaces it and ends the loop.
  if (!(rc = falcon_i2c_write(nic, &falcon_dev_b, 2, 0xff))) {
    mdelay(1000);
    rc = falcon_err(ZETIMEDOUT);
    for (int i = 0; i < 20; i++) {
      int wrc;
      if ((wrc = falcon_i2c_write(nic, &falcon_dev_b, 2, 0xa1))) {
        rc = wrc;
        break;
      }
      mdelay(10);
      if ((wrc = falcon_i2c_write(nic, &falcon_dev_b, 2, 0xa0))) {
        rc = wrc;
        break;
      }
      mdelay(1000);
      if ((wrc = falcon_i2c_read(nic, &falcon_dev_b, 1, &v))) {
        rc = wrc;
        break;
      }
      if (v & 1) return 0;
    }
  }
  // Reached on a bus error or after the last round. The results of these writes are dropped so
  // that the caller sees the error that led here.
  falcon_i2c_write(nic, &falcon_dev_b, 2, 0xff);
  falcon_i2c_write(nic, &falcon_dev_b, 7, 0xff);
  falcon_i2c_write(nic, &falcon_dev_b, 7, 0xff);
  return rc;
}

static void falcon_board1_fini(falcon_nic* nic) {
  uint8_t v;
  // Takes registers 2, 7 and 6 in the reverse of the order in which falcon_board1_init set them.
  // Bus errors are ignored, since there is nobody to report them to.
  falcon_i2c_write(nic, &falcon_dev_b, 2, 0xff);
  falcon_i2c_write(nic, &falcon_dev_b, 7, 0xff);
  falcon_i2c_write(nic, &falcon_dev_b, 6, 0xff);
  falcon_i2c_read(nic, &falcon_dev_a, 2, &v);
}

static int falcon_board_none_init(falcon_nic*) { return 0; }
static void falcon_board_none_fini(falcon_nic*) {}

// Indexed by board_type - 1, so the order is tied to the numbers in the configuration block. Types
// 2 and 3 need no power sequence but still get callable functions, which spares callers a null
// check.
static const falcon_board_operations falcon_boards[] = {
    {falcon_board1_init, falcon_board1_fini},
    {falcon_board_none_init, falcon_board_none_fini},
    {falcon_board_none_init, falcon_board_none_fini},
};

// --- MDIO ---

static int falcon_mdio_wait(falcon_nic* nic) {
  // Bit 0 means busy; once it drops, bits 1 and 2 report whether the transaction failed. Polling
  // starts at once and gives up after 1000 polls, about 10 ms.
  for (int i = 0; i < 1000; i++) {
    uint32_t st = falcon_read_dword0(nic, FALCON_MD_STAT);
    if (!(st & 1)) return (st & 6) ? falcon_err(ZEIO) : 0;
    udelay(10);
  }
  return falcon_err(ZETIMEDOUT);
}

// Returns the 16-bit value, or -1 on failure, so callers must test the sign before they look at
// bits: -1 has every bit set.
int falcon_mdio_read(falcon_nic* nic, uint32_t mmd, uint32_t reg) {
  if (falcon_mdio_wait(nic)) return -1;
  if (nic->phy_10g) {
    falcon_write_dword0(nic, FALCON_MD_ADDR, reg);
    // With a 10-gigabit PHY the register number goes into its own address register and the MMD
    // into bits 6 and up: PHY 2, MMD 3 gives 2 << 11 | 3 << 6 = 0x10c0. Otherwise the register
    // number takes the MMD's place and mmd is ignored.
    falcon_write_dword0(nic, FALCON_MD_ID, nic->phy_addr << 11 | mmd << 6);
    falcon_write_dword0(nic, FALCON_MD_CS, 2);
  } else {
    falcon_write_dword0(nic, FALCON_MD_ID, nic->phy_addr << 11 | reg << 6);
    falcon_write_dword0(nic, FALCON_MD_CS, 0x14);
  }
  if (falcon_mdio_wait(nic)) {
    falcon_write_dword0(nic, FALCON_MD_CS, 0x10);
    udelay(10);
    return -1;
  }
  return static_cast<int>(falcon_read_dword0(nic, FALCON_MD_RXD) & 0xffff);
}

// Failures are not reported. A caller that depends on the write has to read something back, as the
// reset and the PHY start-up loops do.
void falcon_mdio_write(falcon_nic* nic, uint32_t mmd, uint32_t reg, uint32_t value) {
  if (falcon_mdio_wait(nic)) return;
  falcon_write_dword0(nic, FALCON_MD_ADDR, reg);
  falcon_write_dword0(nic, FALCON_MD_ID, nic->phy_addr << 11 | (nic->phy_10g ? mmd : reg) << 6);
  falcon_write_dword0(nic, FALCON_MD_TXD, value);
  falcon_write_dword0(nic, FALCON_MD_CS, nic->phy_10g ? 1 : 0x11);
  if (falcon_mdio_wait(nic)) {
    falcon_write_dword0(nic, FALCON_MD_CS, 0x10);
    udelay(10);
  }
}

// Bit 15 of register 0 starts the reset and reads as one until it is finished. A failed read
// counts as not finished yet, so a PHY that is silent during its reset is tolerated for up to 100
// rounds of 10 ms.
static int falcon_mdio_reset_mmd(falcon_nic* nic, uint32_t mmd) {
  falcon_mdio_write(nic, mmd, 0, 0x8000);
  for (int i = 0; i < 100; i++) {
    mdelay(10);
    int v = falcon_mdio_read(nic, mmd, 0);
    if (v >= 0 && !(v & 0x8000)) return 0;
  }
  return falcon_err(ZETIMEDOUT);
}

// Two checks: register 5 of MMD 4 must have a bit set for every MMD in the mask, then bits 15:14
// of register 8 in each of them must be binary 10, the pattern of a device that responds. A value
// of 0x8000 passes, since 0x8000 >> 14 is 2.
static int falcon_mdio_check_mmds(falcon_nic* nic) {
  uint32_t mask = nic->phy_op->mmds;
  int present = falcon_mdio_read(nic, 4, 5);
  if (present < 0 || (static_cast<uint32_t>(present) & mask) != mask) return falcon_err(ZEIO);
  for (uint32_t n = 0; n < 32; n++) {
    if (!(mask & (1u << n))) continue;
    int v = falcon_mdio_read(nic, n, 8);
    if (v < 0 || ((v >> 14) & 3) != 2) return falcon_err(ZEIO);
  }
  return 0;
}

// Clears before it sets, so a field of several bits can be replaced in one write: with clear 0x300
// and set 0x200, 0x0345 becomes 0x0245.
static void falcon_mdio_modify(falcon_nic* nic, uint32_t mmd, uint32_t reg, uint32_t clear,
                               uint32_t set) {
  int v = falcon_mdio_read(nic, mmd, reg);
  falcon_mdio_write(nic, mmd, reg, ((static_cast<uint32_t>(v) & ~clear) | set) & 0xffff);
}

// --- PHYs ---

static int falcon_phy1_init(falcon_nic* nic) {
  // Set before any MDIO traffic: falcon_xmac_init does not negotiate a speed and takes it from
  // here through falcon_mac_speed_set.
  nic->link_flags = FALCON_LINK_10000FD;
  int rc = falcon_mdio_reset_mmd(nic, 1);
  if (rc || (rc = falcon_mdio_check_mmds(nic))) return rc;
  falcon_mdio_write(nic, 4, 0xc043, 0);
  falcon_mdio_write(nic, 4, 0xc044, 0);
  falcon_mdio_write(nic, 4, 0xc041, 0xc8c8);
  falcon_mdio_write(nic, 4, 0xc042, 0xc8c8);
  falcon_mdio_write(nic, 1, 0xc043, 0x1010);
  falcon_mdio_write(nic, 1, 0xc044, 0x1010);
  falcon_mdio_write(nic, 1, 0xc041, 0x6060);
  falcon_mdio_write(nic, 1, 0xc042, 0x6060);
  falcon_mdio_modify(nic, 3, 0xc004, 0, 0x4000);
  // Bit 14 was just set above and the PHY clears it when done. Failed reads count as still
  // pending.
  for (int i = 0; i < 50; i++) {
    int v = falcon_mdio_read(nic, 3, 0xc004);
    if (v >= 0 && !(v & 0x4000)) return 0;
    udelay(1);
  }
  return falcon_err(ZETIMEDOUT);
}

static int falcon_gmii_autoneg(falcon_nic* nic) {
  falcon_mdio_read(nic, 0, 1);
  // The link bit of register 1 latches low, so the read before this one clears an old link loss
  // and this one shows the present state.
  int bmsr = falcon_mdio_read(nic, 0, 1);
  int status = falcon_mdio_read(nic, 0, 0x11);
  // Both link indications must agree, bit 2 of register 1 and bit 10 of register 0x11.
  // falcon_gmac_init ignores the return value and goes by link_up, so that field has to be set on
  // both paths.
  if (bmsr < 0 || status < 0 || !(bmsr & 4) || !(status & 0x400)) {
    nic->link_up = 0;
    return falcon_err(ZEIO);
  }
  nic->link_up = 1;
  uint32_t adv = static_cast<uint32_t>(falcon_mdio_read(nic, 0, 4)) & 0xffff;
  uint32_t ctrl1000 = static_cast<uint32_t>(falcon_mdio_read(nic, 0, 9)) & 0xffff;
  uint32_t lpa = static_cast<uint32_t>(falcon_mdio_read(nic, 0, 5)) & 0xffff;
  uint32_t stat1000 = static_cast<uint32_t>(falcon_mdio_read(nic, 0, 10)) & 0xffff;
  // The gigabit abilities sit at different bits in the two registers and are shifted to the same
  // link flags: partner bit 0x800 << 6 and own bit 0x200 << 8 both give 0x20000. The AND then
  // leaves what both ends support.
  uint32_t common = (lpa | (stat1000 & 0xc00) << 6) & (adv | (ctrl1000 & 0x300) << 8);
  static constexpr uint32_t best[] = {FALCON_LINK_1000FD, FALCON_LINK_1000HD, FALCON_LINK_100FD,
                                      FALCON_LINK_100T4,  FALCON_LINK_100HD,  FALCON_LINK_10FD};
  // The list runs from best to worst and the first common mode wins; with none in common, 10 Mbit
  // half duplex remains.
  uint32_t mode = FALCON_LINK_10HD;
  for (uint32_t m : best) {
    if (common & m) {
      mode = m;
      break;
    }
  }
  // Replaces the gigabit and 10/100 duplex bits by the chosen mode and keeps the pause bits for
  // falcon_gmac_init. A common value of 0x205e1 selects 0x20000 and leaves 0x20401.
  nic->link_flags = (common & ~0x301e0u) | mode;
  return 0;
}

static int falcon_phy3_init(falcon_nic* nic) {
  nic->link_flags = FALCON_LINK_10000FD;
  int pass;
  // A pass succeeds when none of the MMDs in the mask reports a reset in progress and all of them
  // answer. The inner loop stops at the first busy one, and the passes are 10 ms apart, so the
  // limit is about a second.
  for (pass = 0; pass < 100; pass++) {
    bool busy = false;
    for (uint32_t n = 0; n < 32 && !busy; n++) {
      if (!(nic->phy_op->mmds & (1u << n))) continue;
      int v = falcon_mdio_read(nic, n, 0);
      busy = v < 0 || (v & 0x8000);
    }
    if (!busy) break;
    mdelay(10);
  }
  if (pass == 100) return falcon_err(ZETIMEDOUT);
  int rc = falcon_mdio_check_mmds(nic);
  if (rc) return rc;
  falcon_mdio_write(nic, 3, 0xd807, 8);
  mdelay(200);
  for (int i = 0; i < 10; i++) {
    int v = falcon_mdio_read(nic, 3, 0xd000);
    if (v >= 0 && (v & 8)) return 0;
    udelay(10);
  }
  return falcon_err(ZETIMEDOUT);
}

static int falcon_phy4_init(falcon_nic* nic) {
  nic->link_flags = FALCON_LINK_10000FD;
  return falcon_mdio_reset_mmd(nic, 4);
}

static int falcon_phy5_init(falcon_nic* nic) {
  nic->link_flags = FALCON_LINK_10000FD;
  // No MDIO access at all. Its mask in falcon_phys is 0 too, so falcon_xmac_link_ok judges this
  // PHY by the MAC register alone.
  return 0;
}

static int falcon_phy6_init(falcon_nic* nic) {
  nic->link_flags = FALCON_LINK_10000FD;
  int rc = falcon_mdio_reset_mmd(nic, 5);
  // The settings are applied even when the reset timed out; its result is kept and returned at the
  // end.
  falcon_mdio_modify(nic, 5, 0xd000, 0, 0x800);
  static constexpr uint32_t lanes[] = {0xd025, 0xd02d, 0xd035};
  for (uint32_t reg : lanes) falcon_mdio_modify(nic, 5, reg, 0x300, 0x200);
  falcon_mdio_modify(nic, 5, 0xd002, 0xc, 4);
  return rc;
}

// Indexed by phy_type - 1. The mask 0x1a stands for MMDs 1, 3 and 4, and 0x20 for MMD 5. The masks
// serve both the start-up checks and each link poll.
static const falcon_phy_operations falcon_phys[] = {
    {falcon_phy1_init, 0x1a}, {falcon_gmii_autoneg, 0}, {falcon_phy3_init, 0x1a},
    {falcon_phy4_init, 0x1a}, {falcon_phy5_init, 0},    {falcon_phy6_init, 0x20},
};

// --- MACs ---

static void falcon_xmac_write(falcon_nic* nic, uint32_t reg, uint32_t v) {
  // MAC registers are 16 bytes apart, one 128-bit register each: number 0x16 is at 0x1200 + 0x160
  // = 0x1360.
  falcon_write_dword0(nic, FALCON_XMAC + 16 * reg, v);
}
static uint32_t falcon_xmac_read(falcon_nic* nic, uint32_t reg) {
  return falcon_read_dword0(nic, FALCON_XMAC + 16 * reg);
}
static void falcon_gmac_write(falcon_nic* nic, uint32_t reg, uint32_t v) {
  falcon_write_dword0(nic, FALCON_GMAC + 16 * reg, v);
  udelay(10);
}
static uint32_t falcon_gmac_read(falcon_nic* nic, uint32_t reg) {
  return falcon_read_dword0(nic, FALCON_GMAC + 16 * reg);
}

// Sets bit 0 and waits up to about 10 ms for the hardware to clear it, then writes registers 0x11
// and 0x12 after the reset. On a non-ASIC build it succeeds without touching anything.
int falcon_xmac_port_reset(falcon_nic* nic) {
  if (!nic->is_asic) return 0;
  falcon_xmac_write(nic, 0x10, 1);
  for (int i = 0; i < 1000; i++) {
    if (!(falcon_xmac_read(nic, 0x10) & 1)) {
      falcon_xmac_write(nic, 0x11, falcon_xmac_read(nic, 0x11) & 0xffff00ff);
      falcon_xmac_write(nic, 0x12, 0xeeee5555);
      return 0;
    }
    udelay(10);
  }
  return falcon_err(ZETIMEDOUT);
}

void falcon_mac_speed_set(falcon_nic* nic) {
  // The fastest flag present decides: 0x40000 gives 3 and the register value 0xffff0017, any
  // gigabit flag gives 2, a 100 Mbit flag gives 1. link_flags must have been filled in by the
  // PHY's init first.
  uint32_t f = nic->link_flags, speed = 0;
  if (f & 0xc0000)
    speed = 3;
  else if (f & 0x30000)
    speed = 2;
  else if (f & 0x380)
    speed = 1;
  falcon_write_dword0(nic, FALCON_MAC_CTRL, speed | 0xffff0014);
}

static bool falcon_xmac_link_ok(falcon_nic* nic, uint32_t* reg16) {
  uint32_t mask = nic->phy_op->mmds;
  bool ok = true;
  for (uint32_t n = 0; n < 32; n++) {
    if (!(mask & (1u << n))) continue;
    // Read twice for the latched link bit, as in falcon_gmii_autoneg. A bad MMD does not end the
    // loop, so the others get their latches read as well.
    falcon_mdio_read(nic, n, 1);
    int v = falcon_mdio_read(nic, n, 1);
    if (v < 0 || !(v & 4)) ok = false;
  }
  if (ok && nic->is_asic) {
    *reg16 = falcon_xmac_read(nic, 0x16);
    // Bits 16 to 20 must all be set. The value is handed back through reg16, so a pass that skips
    // the read writes back the last one it had.
    ok = (*reg16 & 0x1f0000) == 0x1f0000;
  }
  falcon_xmac_write(nic, 0x16, *reg16 | 0xf0ff);
  if ((mask & 0x10) && ok) {
    int v = falcon_mdio_read(nic, 4, 0x18);
    ok = v >= 0 && (v & 0x1000);
  }
  return ok;
}

// The 10-gigabit MAC steps take every revision above A1 for B0.
static bool falcon_xmac_b0(const falcon_nic* nic) { return nic->revision > FALCON_A1; }

// The PHY comes first, since it supplies link_flags and may fail early. Then the MAC is reset and
// programmed, and the link is awaited.
static int falcon_xmac_init(falcon_nic* nic) {
  if (falcon_xmac_b0(nic)) falcon_xmac_read(nic, 5);
  int rc = nic->phy_op->init(nic);
  if (rc) return rc;
  // The result is ignored here; the link loop below repeats this reset after each pass that finds
  // no link.
  falcon_xmac_port_reset(nic);
  mdelay(100);
  falcon_xmac_write(nic, 2, 1);
  int i;
  for (i = 0; i < 1000 && (falcon_xmac_read(nic, 2) & 1); i++) udelay(10);
  if (i == 1000) return falcon_err(ZETIMEDOUT);
  falcon_xmac_write(nic, 2, 0xc40);
  falcon_xmac_write(nic, 3, 0x30526);
  falcon_xmac_write(nic, 4, 0x2000802);
  falcon_xmac_write(nic, 0xe, 0x5f0);
  falcon_xmac_write(nic, 0xd, 0x85f00000);
  falcon_xmac_write(nic, 7, 0xfffe0000);
  const uint8_t* m = nic->mac;
  // The address is packed with its first byte lowest: 00:11:22:33:44:55 gives 0x33221100 here and
  // 0x5544 in register 1.
  falcon_xmac_write(nic, 0, m[0] | m[1] << 8 | m[2] << 16 | uint32_t(m[3]) << 24);
  falcon_xmac_write(nic, 1, m[4] | m[5] << 8);
  falcon_mac_speed_set(nic);
  // On a non-ASIC build the pass writes back what it read last (0 at first).
  uint32_t reg16 = 0;
  // At most 50 passes of 100 ms, about five seconds plus register time, with a dot on the console
  // every fifth pass.
  for (int pass = 0; pass < 50; pass++) {
    mdelay(100);
    if (pass % 5 == 0) console_put_character('.');
    if (!falcon_xmac_link_ok(nic, &reg16)) {
      falcon_xmac_port_reset(nic);
      nic->link_up = 0;
      continue;
    }
    if (!falcon_xmac_b0(nic)) {
      nic->link_up = 1;
      return 0;
    }
    falcon_xmac_read(nic, 0xf);
    // The preceding read of register 0xf is thrown away and this second one counts: its two low
    // bits must be clear. If they are not, the loop tries again without a port reset.
    nic->link_up = (falcon_xmac_read(nic, 0xf) & 3) == 0;
    if (nic->link_up) {
      falcon_xmac_read(nic, 0xf);
      falcon_xmac_read(nic, 5);
      return 0;
    }
  }
  return falcon_err(ZETIMEDOUT);
}

static int falcon_gmac_init(falcon_nic* nic) {
  falcon_gmac_write(nic, 0, 0x80000000);
  udelay(1000);
  falcon_gmac_write(nic, 0, 0);
  udelay(1000);
  falcon_gmac_write(nic, 8, 4);
  nic->phy_op->init(nic);
  // No link yet: the caller gets a retry code and the rest of the MAC stays unprogrammed, as its
  // settings depend on the negotiated mode.
  if (!nic->link_up) return falcon_err(ZEAGAIN);
  uint32_t f = nic->link_flags;
  bool full = f & FALCON_LINK_FD;
  // At full duplex bit 4 follows the negotiated pause flag; at half duplex it is set regardless.
  uint32_t fc = full ? ((f & FALCON_LINK_PAUSE) ? 1 : 0) : 1;
  falcon_gmac_write(nic, 0, 0x25 | fc << 4);
  // Gigabit full duplex gives 0x7004 | 0x200 | 1 = 0x7205, and 100 Mbit half duplex gives 0x7104.
  falcon_gmac_write(nic, 1, 0x7004 | ((f & 0x30000) ? 0x200 : 0x100) | (full ? 1 : 0));
  falcon_gmac_write(nic, 4, 0x5f0);
  falcon_gmac_write(nic, 0x12, 0x1f00);
  falcon_gmac_write(nic, 0x13, 0x12ffff);
  falcon_gmac_write(nic, 0x14, 0x3f000a);
  falcon_gmac_write(nic, 0x15, 0x1c0008);
  falcon_gmac_write(nic, 0x16, 0x1000);
  // The mode bits are cleared before the present ones are set, so nothing from an earlier link at
  // another speed or duplex survives.
  uint32_t r17 = falcon_gmac_read(nic, 0x17) & ~(1u << 12 | 1u << 18 | 1u << 19 | 1u << 22);
  if (f & 0x30000) r17 |= 1u << 19;
  if (!full) r17 |= 1u << 18 | 1u << 22;
  falcon_gmac_write(nic, 0x17, r17);
  const uint8_t* m = nic->mac;
  // Packed differently from the 10-gigabit MAC: 00:11:22:33:44:55 gives 0x55443322 here and
  // 0x11000000 in register 0x11.
  falcon_gmac_write(nic, 0x10, m[2] | m[3] << 8 | m[4] << 16 | uint32_t(m[5]) << 24);
  falcon_gmac_write(nic, 0x11, uint32_t(m[0]) << 16 | uint32_t(m[1]) << 24);
  falcon_mac_speed_set(nic);
  return 0;
}

static const falcon_mac_operations falcon_xmac = {falcon_xmac_init};
static const falcon_mac_operations falcon_gmac = {falcon_gmac_init};

// --- Storage and configuration ---

constexpr uint32_t FALCON_MAC_ADDRESS = 0x310;
// Layout as used below: bytes 0-1 the magic, bytes 2-3 a number that must be at least 2, byte 8
// the PHY address, byte 9 the PHY type, byte 15 the board type. The 16-bit values are
// little-endian.
constexpr uint32_t FALCON_CONFIG = 0x3a0;
constexpr size_t FALCON_CONFIG_LEN = 18;
constexpr uint16_t FALCON_CONFIG_MAGIC = 0xfa1c;

// Finds the storage, then reads the MAC address and configuration block and picks the board, MAC
// and PHY operations. revision, is_asic, phy_10g and netdev must be set beforehand.
int falcon_probe_storage(falcon_nic* nic) {
  uint32_t status = falcon_read_dword0(nic, FALCON_STATUS);
  uint32_t gpio = falcon_read_dword0(nic, FALCON_GPIO);
  uint32_t cfg = falcon_read_dword0(nic, FALCON_SPI_CFG);
  bool eeprom, flash;
  // Later revisions and ASICs report the fitted devices in the status register; other A1 parts
  // show them on GPIO bits 6 and 7.
  if (nic->revision > FALCON_A1 || nic->is_asic) {
    eeprom = status & FALCON_STATUS_EEPROM;
    flash = status & FALCON_STATUS_FLASH;
  } else {
    eeprom = gpio & (1u << 6);
    flash = gpio & (1u << 7);
  }
  nic->spi.rw = falcon_spi_rw;
  int rc = i2c_bit_basher_init(&nic->i2c, &falcon_i2c_operations);
  if (rc) return rc;
  nic->config_nvs = nullptr;
  if (eeprom) {
    // The small EEPROM takes 8 address bits for 512 bytes, which need nine, hence the munge flag.
    // It is assumed just when a flash is present, so the configuration at 0x3a0, beyond its end,
    // is then read from the flash.
    if ((cfg & 2) && flash)
      falcon_spi_device(nic, &nic->eeprom, 512, 8, 8, 1);
    else
      falcon_spi_device(nic, &nic->eeprom, 8192, 16, 16, 0);
    nic->config_nvs = &nic->eeprom.nvs;
  }
  if (flash) {
    falcon_spi_device(nic, &nic->flash, 131072, 16, 24, 0);
    // Overrides the EEPROM choice: with both fitted, the flash supplies the configuration while
    // the option settings stay on the EEPROM.
    nic->config_nvs = &nic->flash.nvs;
  }
  if (eeprom) nvo_init(&nic->nvo, &nic->eeprom.nvs, 0x100, 0xf0, nullptr, &nic->netdev->refcnt);
  if (!nic->config_nvs) return falcon_err(ZEIO);

  if ((rc = nvs_read(nic->config_nvs, FALCON_MAC_ADDRESS, nic->mac, ETH_ALEN))) return rc;
  uint8_t c[FALCON_CONFIG_LEN];
  if ((rc = nvs_read(nic->config_nvs, FALCON_CONFIG, c, sizeof(c)))) return rc;
  if (load_le16(c) != FALCON_CONFIG_MAGIC || load_le16(c + 2) < 2) return falcon_err(ZEINVAL);
  nic->phy_addr = c[8];
  nic->phy_type = c[9];
  nic->board_type = c[15];
  // The types come from storage and index the tables below, so they are range-checked before use.
  if (nic->board_type < 1 || nic->board_type > 3) return falcon_err(ZEINVAL);
  nic->board_op = &falcon_boards[nic->board_type - 1];
  nic->mac_op = nic->phy_10g ? &falcon_xmac : &falcon_gmac;
  if (nic->phy_type < 1 || nic->phy_type > 6) return falcon_err(ZEINVAL);
  nic->phy_op = &falcon_phys[nic->phy_type - 1];
  return 0;
}

}  // namespace zuvo
