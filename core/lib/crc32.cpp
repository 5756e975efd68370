// CRC-32, bit by bit (no table: it is used on small data only).
#include "core/lib/crc32.h"

namespace zuvo {

uint32_t crc32_reflected(uint32_t seed, const void* data, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t crc = seed;
  for (size_t i = 0; i < len; i++) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++) crc = crc >> 1 ^ (crc & 1 ? 0xedb88320u : 0);
  }
  return crc;
}

}  // namespace zuvo
