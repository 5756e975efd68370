// Character classes (ASCII only, no locale).
#pragma once

namespace zuvo {

// 9 to 13 and 32.
constexpr bool isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isdigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool isupper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr bool islower(int c) { return c >= 'a' && c <= 'z'; }
constexpr bool isalpha(int c) { return isupper(c) || islower(c); }
constexpr bool isalnum(int c) { return isalpha(c) || isdigit(c); }
constexpr bool isxdigit(int c) {
  return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The space counts as printable; DEL (0x7f) does not.
constexpr bool isprint(int c) { return c >= 0x20 && c < 0x7f; }
// 'a' (97) becomes 'A' (65); anything but a lower-case letter passes through, negative values
// included.
constexpr int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }
constexpr int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }

// Value of a hex digit, or -1.
constexpr int hex_digit_value(int c) {
  if (isdigit(c)) return c - '0';
  // 'f' gives 102 - 97 + 10 = 15.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so that it differs from each of the valid values 0 to 15.
  return -1;
}

}  // namespace zuvo
