// Clause-22 MDIO management frames clocked over a bit basher.
#include "drivers/bus/mii.h"

#include "core/timer.h"
#include "drivers/bus/mii_bit.h"

namespace zuvo {

static mii_bit_basher* mii_bit_of(mdio_bus* bus) { return reinterpret_cast<mii_bit_basher*>(bus); }

// Shifts out the bits of `value` under `mask`, most significant first, and
// returns the bits read back at the same times.
static uint32_t mii_bit_rw_bits(bit_basher* basher, uint32_t mask, uint32_t value) {
  uint32_t result = 0;
  for (; mask; mask >>= 1) {
    result <<= 1;
    udelay(1);
    bit_basher_write(basher, MII_BIT_MDIO, value & mask);
    if (bit_basher_read(basher, MII_BIT_MDIO) & 1) result |= 1;
    bit_basher_write(basher, MII_BIT_MDC, 1);
    udelay(1);
    bit_basher_write(basher, MII_BIT_MDC, 0);
  }
  return result;
}

static unsigned int mii_bit_rw(mii_bit_basher* miibit, unsigned int phy, unsigned int reg,
                               unsigned int data, unsigned int cmd) {
  bit_basher* basher = &miibit->basher;
  bit_basher_write(basher, MII_BIT_DRIVE, 1);
  mii_bit_rw_bits(basher, 0x80000000u, 0xffffffffu);  // preamble
  mii_bit_rw_bits(basher, 0x8, cmd);                  // start and opcode
  mii_bit_rw_bits(basher, 0x10, phy);
  mii_bit_rw_bits(basher, 0x10, reg);
  // A read hands MDIO to the PHY for the turnaround and the data.
  bit_basher_write(basher, MII_BIT_DRIVE, cmd & 1);
  mii_bit_rw_bits(basher, 0x2, 0x2);
  unsigned int result = mii_bit_rw_bits(basher, 0x8000, data) & 0xffff;
  bit_basher_write(basher, MII_BIT_DRIVE, 0);
  return result;
}

constexpr unsigned int MII_BIT_CMD_WRITE = 0x5;
constexpr unsigned int MII_BIT_CMD_READ = 0x6;

int mii_bit_read(mdio_bus* bus, unsigned int phy, unsigned int reg) {
  return static_cast<int>(mii_bit_rw(mii_bit_of(bus), phy, reg, 0, MII_BIT_CMD_READ));
}

int mii_bit_write(mdio_bus* bus, unsigned int phy, unsigned int reg, unsigned int value) {
  mii_bit_rw(mii_bit_of(bus), phy, reg, value, MII_BIT_CMD_WRITE);
  return 0;
}

static constinit const mdio_operations mii_bit_operations = {mii_bit_read, mii_bit_write};

void mii_bit_basher_init(mii_bit_basher* miibit) { miibit->mdio.op = &mii_bit_operations; }

}  // namespace zuvo
