// Generic bit-bashing.
#include "drivers/bus/bitbash.h"

namespace zuvo {

// Passes line writes and reads to the driver's operations, turning any non-zero value, such as 4,
// into all ones.
void bit_basher_write(bit_basher* basher, unsigned int line, unsigned long value) {
  basher->op->write(basher, line, value ? ~0ul : 0ul);
}

unsigned long bit_basher_read(bit_basher* basher, unsigned int line) {
  return basher->op->read(basher, line) ? ~0ul : 0ul;
}

}  // namespace zuvo
