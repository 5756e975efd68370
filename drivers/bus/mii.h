// MII management: PHY registers over an MDIO bus, the generic PHY routines,
// and an MDIO bus that clocks clause-22 frames over a bit basher.
#pragma once

#include "drivers/bus/bitbash.h"

namespace zuvo {

struct net_device;

constexpr uint32_t MII_MODULE = 0x62;

// Registers and bits.
enum : unsigned int {
  MII_BMCR = 0,
  MII_BMSR = 1,
  MII_PHYSID1 = 2,
};
constexpr uint16_t BMCR_RESET = 0x8000;
constexpr uint16_t BMCR_ANENABLE = 0x1000;
constexpr uint16_t BMCR_ANRESTART = 0x0200;
constexpr uint16_t BMSR_LSTATUS = 0x0004;
constexpr unsigned int MII_MAX_PHY = 32;

struct mdio_bus;

struct mdio_operations {
  // The 16-bit value, or a negative status.
  int (*read)(mdio_bus* bus, unsigned int phy, unsigned int reg);
  int (*write)(mdio_bus* bus, unsigned int phy, unsigned int reg, unsigned int value);
};

struct mdio_bus {
  const mdio_operations* op;
};

struct mii_interface {
  mdio_bus* mdio;
  uint32_t address;  // PHY address
};

inline void mii_init(mii_interface* mii, mdio_bus* mdio, uint32_t address) {
  mii->mdio = mdio;
  mii->address = address;
}
inline int mii_read(mii_interface* mii, unsigned int reg) {
  return mii->mdio->op->read(mii->mdio, mii->address, reg);
}
inline int mii_write(mii_interface* mii, unsigned int reg, unsigned int value) {
  return mii->mdio->op->write(mii->mdio, mii->address, reg, value);
}

int mii_restart_autoneg(mii_interface* mii);
int mii_reset(mii_interface* mii);
// One read of BMSR, reported to the net device as link up or down.
int mii_check_link(mii_interface* mii, net_device* netdev);
// Sets the address of the first PHY that answers; ENOENT when none.
int mii_find_phy(mii_interface* mii);


}  // namespace zuvo
