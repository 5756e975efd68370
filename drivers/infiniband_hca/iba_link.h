// The parts of the IBA7220's and IBA7322's bring-up and port handling that
// the two chips share: the I2C EEPROM on two GPIO lines holding the GUID,
// and the link state read from a link status register and requested
// through a link control register.
#pragma once

#include "drivers/bus/i2c_bit.h"
#include "drivers/infiniband_hca/iba_queues.h"

namespace zuvo {

// An I2C bus on GPIO bits 0 (SCL) and 1 (SDA), open drain: input in bits
// 48-63 of one register, output enable in bits 48-63 of another, output
// data in bits 0-15 of a third.
struct iba_gpio_i2c {
  i2c_bit_basher i2cbit;
  iba_hca* hca;
  uint32_t gpio_in, gpio_oe, gpio_out;
  i2c_device eeprom;
};

// Finds the EEPROM (address 0x51, else 0x50; neither: ENODEV) and reads the
// 8-byte GUID at offset 3.
int iba_read_guid(iba_gpio_i2c* bus, uint8_t guid[8]);

// One port's link registers and LED bits (in the GPIO output enable).
struct iba_link_regs {
  uint32_t status;
  uint32_t control;
  uint32_t gpio_oe;
  uint64_t led_link, led_active;
};

// Reads the link status into the port description, sets the LEDs and
// tells the device core.
void iba_update_link(iba_hca* hca, ib_device* ibdev, const iba_link_regs* link);
// A PortInfo Set: a non-zero requested state goes into the link control
// (bits 19-20, as state - 1) and is waited for briefly; then the port
// description is refreshed. Returns 0.
int iba_set_port_info(iba_hca* hca, ib_device* ibdev, const iba_link_regs* link, ib_mad* mad);

}  // namespace zuvo
