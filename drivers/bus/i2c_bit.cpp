// I2C master over a bit basher. Each line change is followed by 5 us, a
// quarter of a 100 kHz clock.
#include "drivers/bus/i2c_bit.h"

#include "core/errors.h"
#include "core/timer.h"

namespace zuvo {

// Turns I2C reads and writes into timed SCL and SDA changes. i2c_bit_basher_init comes first: it
// installs the operations and frees the bus. A transfer opens the basher, then for each byte sends
// a start, the device address, the word address and the data, and ends with a stop and a close, on
// failure too. Between steps SCL is left low and SDA high, so the next start or bit can follow
// directly.
static i2c_bit_basher* i2c_bit_of(i2c_interface* i2c) {
  // The cast works because i2c is the first member of i2c_bit_basher, so the pointer must belong
  // to such a record.
  return reinterpret_cast<i2c_bit_basher*>(i2c);
}

static void i2c_set(bit_basher* basher, unsigned int line, unsigned long value) {
  bit_basher_write(basher, line, value);
  udelay(5);
}

static void i2c_start(bit_basher* basher) {
  i2c_set(basher, I2C_BIT_SCL, 1);
  i2c_set(basher, I2C_BIT_SDA, 0);
  i2c_set(basher, I2C_BIT_SCL, 0);
  i2c_set(basher, I2C_BIT_SDA, 1);
}

static void i2c_stop(bit_basher* basher) {
  i2c_set(basher, I2C_BIT_SDA, 0);
  i2c_set(basher, I2C_BIT_SCL, 1);
  i2c_set(basher, I2C_BIT_SDA, 1);
}

// SDA changes only while SCL is low, since a change under a high clock would read as a start or
// stop. The final 1 releases SDA, so that i2c_receive_bit can see what the slave drives.
static void i2c_send_bit(bit_basher* basher, unsigned int bit) {
  i2c_set(basher, I2C_BIT_SDA, bit);
  i2c_set(basher, I2C_BIT_SCL, 1);
  i2c_set(basher, I2C_BIT_SCL, 0);
  i2c_set(basher, I2C_BIT_SDA, 1);
}

static unsigned int i2c_receive_bit(bit_basher* basher) {
  i2c_set(basher, I2C_BIT_SCL, 1);
  unsigned int bit = bit_basher_read(basher, I2C_BIT_SDA) & 1;
  i2c_set(basher, I2C_BIT_SCL, 0);
  return bit;
}

static int i2c_send_byte(bit_basher* basher, uint8_t byte) {
  for (int i = 7; i >= 0; i--) i2c_send_bit(basher, (byte >> i) & 1);
  // A slave acknowledges by holding SDA low during the ninth clock, so a 1 here means that nobody
  // took the byte.
  if (i2c_receive_bit(basher)) return error(ZEIO, MC_DRIVER, I2C_MODULE);
  return 0;
}

static uint8_t i2c_receive_byte(bit_basher* basher) {
  uint8_t byte = 0;
  for (int i = 0; i < 8; i++) byte = static_cast<uint8_t>(byte << 1 | i2c_receive_bit(basher));
  return byte;
}

static int i2c_select(bit_basher* basher, i2c_device* dev, unsigned int offset,
                      unsigned int direction) {
  i2c_start(basher);
  // Offset bits above the word address go into the device address: with a one-byte word address,
  // offset 0x123 on device 0x50 gives 0x51, and a write sends 0xa2. The test keeps the shift below
  // 64.
  uint64_t high = dev->word_addr_len < 8 ? static_cast<uint64_t>(offset) >> (8 * dev->word_addr_len)
                                         : 0;
  uint64_t address = ((dev->dev_addr | high) << 1) | direction;
  for (uint32_t i = dev->dev_addr_len; i-- > 0;) {
    int rc = i2c_send_byte(basher, static_cast<uint8_t>(i < 8 ? address >> (8 * i) : 0));
    if (rc) return rc;
  }
  return 0;
}

int i2c_bit_write(i2c_interface* i2c, i2c_device* dev, unsigned int offset, const uint8_t* data,
                  unsigned int len) {
  bit_basher* basher = &i2c_bit_of(i2c)->basher;
  int rc = 0;
  bit_basher_open(basher);
  for (unsigned int i = 0;; i++) {
    // One more select follows the last byte, so a len of 0 sends just the address and reports
    // whether the device acknowledged it.
    rc = i2c_select(basher, dev, offset + i, 0);
    if (rc || i == len) break;
    rc = i2c_send_byte(basher, static_cast<uint8_t>(offset + i));
    if (rc) break;
    rc = i2c_send_byte(basher, data[i]);
    if (rc) break;
  }
  i2c_stop(basher);
  bit_basher_close(basher);
  return rc;
}

int i2c_bit_read(i2c_interface* i2c, i2c_device* dev, unsigned int offset, uint8_t* data,
                 unsigned int len) {
  bit_basher* basher = &i2c_bit_of(i2c)->basher;
  int rc = 0;
  bit_basher_open(basher);
  for (unsigned int i = 0;; i++) {
    rc = i2c_select(basher, dev, offset + i, 0);
    if (rc || i == len) break;
    rc = i2c_send_byte(basher, static_cast<uint8_t>(offset + i));
    if (rc) break;
    // The second start, without a stop before it, turns the transfer round to reading at the word
    // address just sent.
    rc = i2c_select(basher, dev, offset + i, 1);
    if (rc) break;
    data[i] = i2c_receive_byte(basher);
    i2c_send_bit(basher, 1);  // no acknowledge: one byte per transfer
  }
  i2c_stop(basher);
  bit_basher_close(basher);
  return rc;
}

int i2c_bit_basher_init(i2c_bit_basher* i2cbit, const bit_basher_operations* op) {
  i2cbit->i2c.read = i2c_bit_read;
  i2cbit->i2c.write = i2c_bit_write;
  i2cbit->basher.op = op;
  bit_basher* basher = &i2cbit->basher;
  // Clock out any transfer a slave is still in the middle of.
  bit_basher_open(basher);
  i2c_set(basher, I2C_BIT_SCL, 0);
  i2c_set(basher, I2C_BIT_SDA, 1);
  for (int i = 0; i < 32; i++) {
    i2c_set(basher, I2C_BIT_SCL, 1);
    if (bit_basher_read(basher, I2C_BIT_SDA) & 1) {
      i2c_start(basher);
      i2c_stop(basher);
      bit_basher_close(basher);
      return 0;
    }
    i2c_set(basher, I2C_BIT_SCL, 0);
  }
  bit_basher_close(basher);
  return error(ZETIMEDOUT, MC_DRIVER, I2C_MODULE);
}

}  // namespace zuvo
