// MDIO by bit-bashing: the management clock and data lines driven by hand.
#pragma once

#include "drivers/bus/bitbash.h"
#include "drivers/bus/mii.h"

namespace zuvo {

// Bit-basher lines.
enum : unsigned int {
  MII_BIT_MDC = 0,
  MII_BIT_MDIO = 1,
  MII_BIT_DRIVE = 2,  // 1: the controller drives MDIO
};

struct mii_bit_basher {
  mdio_bus mdio;
  bit_basher basher;
};

// Installs the bit-bashed MDIO operations; the driver sets the basher's.
void mii_bit_basher_init(mii_bit_basher* miibit);
int mii_bit_read(mdio_bus* bus, unsigned int phy, unsigned int reg);
int mii_bit_write(mdio_bus* bus, unsigned int phy, unsigned int reg, unsigned int value);

}  // namespace zuvo
