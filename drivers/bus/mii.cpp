// Generic MII PHY routines.
#include "drivers/bus/mii.h"

#include "core/errors.h"
#include "core/timer.h"
#include "net/netdevice.h"

namespace zuvo {

// Drives a PHY through its basic control and status registers. mii_reset ends in
// mii_restart_autoneg, which keeps the other control bits it reads; mii_find_phy sets the address
// that the other routines then use.
int mii_restart_autoneg(mii_interface* mii) {
  int bmcr = mii_read(mii, MII_BMCR);
  if (bmcr < 0) return bmcr;
  return mii_write(mii, MII_BMCR, static_cast<unsigned int>(bmcr) | BMCR_ANENABLE | BMCR_ANRESTART);
}

int mii_reset(mii_interface* mii) {
  int rc = mii_write(mii, MII_BMCR, BMCR_RESET | BMCR_ANENABLE);
  if (rc) return rc;
  // The PHY clears BMCR_RESET itself when done; 500 polls, 1 ms apart, give it about half a
  // second.
  for (int i = 0; i < 500; i++) {
    int bmcr = mii_read(mii, MII_BMCR);
    if (bmcr < 0) return bmcr;
    if (!(bmcr & BMCR_RESET)) return mii_restart_autoneg(mii);
    mdelay(1);
  }
  return error(ZETIMEDOUT, MC_DRIVER, MII_MODULE);
}

int mii_check_link(mii_interface* mii, net_device* netdev) {
  // BMSR's link bit latches low: this one read reports any drop since the
  // last check.
  int bmsr = mii_read(mii, MII_BMSR);
  if (bmsr < 0) return bmsr;
  if (bmsr & BMSR_LSTATUS)
    net_device_link_error(netdev, 0);
  else
    net_device_link_down(netdev);
  return 0;
}

int mii_find_phy(mii_interface* mii) {
  for (uint32_t address = 0; address < MII_MAX_PHY; address++) {
    mii->address = address;
    int id = mii_read(mii, MII_PHYSID1);
    // All zeros or all ones means no PHY answered; a negative status also just moves on to the
    // next address.
    if (id > 0 && id < 0xffff) return 0;
  }
  return error(ZENOENT, MC_DRIVER, MII_MODULE);
}

}  // namespace zuvo
