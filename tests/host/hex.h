// Hex helpers for known-answer tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zuvo_test {

// Converts byte buffers to lowercase hex and back, so that tests can write expected bytes as text.
inline std::string to_hex(const void* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

inline std::vector<uint8_t> from_hex(const std::string& s) {
  std::vector<uint8_t> v;
  // Each pair of digits makes one byte, so "0aff" gives 0x0a and 0xff; a lone last digit is
  // ignored.
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return v;
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace zuvo_test
