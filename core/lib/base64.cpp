// Base64 text of byte strings.
#include "core/lib/base64.h"
#include "core/errors.h"
#include "core/lib/ctype.h"
#include "core/lib/string.h"

namespace zuvo {

// Converts bytes to Base64 text and back. The encoder packs up to three bytes into a 24-bit group
// and cuts it into four 6-bit indexes into this table; the decoder shifts 6-bit values into an
// accumulator and takes bytes off its top. Both keep counting past the end of the caller's buffer
// while storing only what fits.
static constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t base64_encode(const void* data, size_t len, char* buf, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t pos = 0;
  auto put = [&](char c) {
    if (pos < size) buf[pos] = c;
    pos++;
  };
  for (size_t i = 0; i < len; i += 3) {
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < len) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < len) group |= bytes[i + 2];
    // The single byte 0x4d gives the group 0x4d0000, whose indexes 19 and 16 followed by padding
    // make "TQ==".
    put(base64_alphabet[group >> 18 & 0x3f]);
    put(base64_alphabet[group >> 12 & 0x3f]);
    put(i + 1 < len ? base64_alphabet[group >> 6 & 0x3f] : '=');
    put(i + 2 < len ? base64_alphabet[group & 0x3f] : '=');
  }
  // When the text does not fit, the terminator replaces the last stored character.
  if (size) buf[pos < size ? pos : size - 1] = '\0';
  return pos;
}

static int base64_value(char c) {
  if (isupper(c)) return c - 'A';
  if (islower(c)) return c - 'a' + 26;
  if (isdigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int base64_decode(const char* text, void* buf, size_t size) {
  auto* bytes = static_cast<uint8_t*>(buf);
  if (size) memset(buf, 0, size);
  uint32_t acc = 0;
  unsigned acc_bits = 0;
  size_t chars = 0, pads = 0, count = 0;
  for (const char* p = text; *p; p++) {
    if (isspace(*p)) continue;
    if (*p == '=') {
      if (++pads > 2) return error(ZEINVAL, MC_CORE, 16);
      continue;
    }
    int value = base64_value(*p);
    if (value < 0 || pads) return error(ZEINVAL, MC_CORE, 16);
    chars++;
    // At most 6 bits are pending before a character, so 12 matter here and the mask drops only
    // bits already taken.
    acc = (acc << 6 | static_cast<uint32_t>(value)) & 0xffff;
    acc_bits += 6;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      if (count < size) bytes[count] = static_cast<uint8_t>(acc >> acc_bits);
      count++;
    }
  }
  // 6 bits per character less 2 per "=": a whole number of bytes exactly
  // when the padding is complete.
  if (chars * 6 < pads * 2 || (chars * 6 - pads * 2) % 8) return error(ZEINVAL, MC_CORE, 16);
  return static_cast<int>(count);
}

}  // namespace zuvo
