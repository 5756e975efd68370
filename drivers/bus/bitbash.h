// Generic bit-bashing: a driver describes the clock and data lines its
// registers expose once, and the serial protocols (I2C, SPI, three-wire,
// MDIO) drive them line by line.
#pragma once

#include "core/types.h"

namespace zuvo {

struct bit_basher;

struct bit_basher_operations {
  void (*open)(bit_basher* basher);   // may be null
  void (*close)(bit_basher* basher);  // may be null
  // `value` is all ones or 0.
  void (*write)(bit_basher* basher, unsigned int line, unsigned long value);
  // Non-zero when the line is high.
  int (*read)(bit_basher* basher, unsigned int line);
};

struct bit_basher {
  const bit_basher_operations* op;
};

inline void bit_basher_open(bit_basher* basher) {
  if (basher->op->open) basher->op->open(basher);
}
inline void bit_basher_close(bit_basher* basher) {
  if (basher->op->close) basher->op->close(basher);
}
// A non-zero value drives the line high.
void bit_basher_write(bit_basher* basher, unsigned int line, unsigned long value);
// All ones when the line is high, else 0; callers mask the bit they need.
unsigned long bit_basher_read(bit_basher* basher, unsigned int line);

}  // namespace zuvo
