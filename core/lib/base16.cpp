// Hex text of byte strings.
#include "core/lib/base16.h"
#include "core/errors.h"
#include "core/lib/ctype.h"

namespace zuvo {

// Turns bytes into hex text and back, with an optional separator between pairs. Both directions
// return the full count even when the buffer is too small, so a caller can measure or notice
// truncation.
size_t base16_encode(char separator, const void* data, size_t len, char* buf, size_t size) {
  const char* digits = base16_digits_lower;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t pos = 0;
  auto put = [&](char c) {
    if (pos < size) buf[pos] = c;
    pos++;
  };
  for (size_t i = 0; i < len; i++) {
    if (i && separator) put(separator);
    put(digits[bytes[i] >> 4]);
    put(digits[bytes[i] & 0xf]);
  }
  // A full buffer gives up its last place to the terminator: with size 4 and pos 6 it goes to
  // index 3.
  if (size) buf[pos < size ? pos : size - 1] = '\0';
  return pos;
}

int base16_decode(char separator, const char* text, void* buf, size_t size) {
  auto* bytes = static_cast<uint8_t*>(buf);
  size_t count = 0;
  for (const char* p = text; *p; count++) {
    // A zero separator means pairs run together, as in 01ab rather than 01:ab.
    if (count && separator) {
      if (*p != separator) return error(ZEINVAL, MC_CORE, 17);
      p++;
    }
    int high = hex_digit_value(p[0]);
    if (high < 0) return error(ZEINVAL, MC_CORE, 17);
    int low = hex_digit_value(p[1]);
    if (low < 0) return error(ZEINVAL, MC_CORE, 17);
    if (count < size) bytes[count] = static_cast<uint8_t>(high << 4 | low);
    p += 2;
  }
  return static_cast<int>(count);
}

}  // namespace zuvo
