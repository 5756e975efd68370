// Frame output for legacy drivers that feed a 16-bit data port: the
// Ethernet header they build themselves and the payload's whole words.
#pragma once

#include "core/byteorder.h"
#include "drivers/bus/io.h"

namespace zuvo {

// Destination, `src` as source, the type in network order, then the
// payload as 16-bit words; returns the payload bytes written (an odd last
// byte is left to the caller, whose chip has its own way for it).
inline unsigned int legacy_pio_write_frame(uint16_t port, const char* dest, const uint8_t* src,
                                           unsigned int type, const char* data, unsigned int size) {
  for (unsigned int i = 0; i < 6; i += 2) outw(load_le16(dest + i), port);
  for (unsigned int i = 0; i < 6; i += 2) outw(load_le16(src + i), port);
  uint8_t type_be[2];
  store_be16(type_be, static_cast<uint16_t>(type));
  outw(load_le16(type_be), port);
  unsigned int i = 0;
  for (; i + 1 < size; i += 2) outw(load_le16(data + i), port);
  return i;
}

}  // namespace zuvo
