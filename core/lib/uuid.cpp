// UUID text.
#include "core/lib/uuid.h"
#include "core/lib/stdio.h"

namespace zuvo {

// Prints 16 bytes as UUID text and converts between the two field orders. A GUID in firmware
// layout goes through uuid_swap_fields before printing; swapping twice restores it, and bytes 8 to
// 15 are left alone.
const char* uuid_to_text(const uint8_t* b) {
  // 32 digits, 4 hyphens and the terminator.
  static constinit char text[37];
  uint32_t time_low = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                      static_cast<uint32_t>(b[2]) << 8 | b[3];
  snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x", time_low,
           b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return text;
}

void uuid_swap_fields(uint8_t* b) {
  uint8_t t = b[0];
  b[0] = b[3];
  b[3] = t;
  t = b[1];
  b[1] = b[2];
  b[2] = t;
  t = b[4];
  b[4] = b[5];
  b[5] = t;
  t = b[6];
  b[6] = b[7];
  b[7] = t;
}

}  // namespace zuvo
