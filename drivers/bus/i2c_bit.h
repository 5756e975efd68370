// I2C: the interface to devices on an I2C bus, and a master that drives SCL
// and SDA through a bit basher.
#pragma once

#include "drivers/bus/bitbash.h"

namespace zuvo {

constexpr uint32_t I2C_MODULE = 0x12;

struct i2c_device {
  uint32_t dev_addr;       // device address
  uint32_t dev_addr_len;   // bytes of device address
  uint32_t word_addr_len;  // bytes of word address
};

struct i2c_interface {
  int (*read)(i2c_interface* i2c, i2c_device* dev, unsigned int offset, uint8_t* data,
              unsigned int len);
  int (*write)(i2c_interface* i2c, i2c_device* dev, unsigned int offset, const uint8_t* data,
               unsigned int len);
};

// Bit-basher lines.
enum : unsigned int {
  I2C_BIT_SCL = 0,
  I2C_BIT_SDA = 1,
};

struct i2c_bit_basher {
  i2c_interface i2c;
  bit_basher basher;
};

// Installs the operations and resets the bus: ETIMEDOUT when SDA stays low.
int i2c_bit_basher_init(i2c_bit_basher* i2cbit, const bit_basher_operations* op);

int i2c_bit_read(i2c_interface* i2c, i2c_device* dev, unsigned int offset, uint8_t* data,
                 unsigned int len);
int i2c_bit_write(i2c_interface* i2c, i2c_device* dev, unsigned int offset, const uint8_t* data,
                  unsigned int len);

}  // namespace zuvo
