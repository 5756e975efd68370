// Setting types: the first byte picks the type (in table order) and the
// second the buffer size; the rest is parsed as text by that type, and
// formatted as raw bytes by it. Numbers go both ways too. Buffers are exactly
// the size asked for, so an overrun is seen.
#include <vector>

#include "core/settings/settings.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

namespace {

// Callers hand the formatters an empty value as a valid pointer (the heap's
// empty block), never as none.
template <typename T>
T* bytes_of(std::vector<T>& v) {
  static T empty[1];
  return v.empty() ? empty : v.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = zuvo_fuzz::heap_blocks();
  if (size < 2) return 0;
  size_t types = setting_types_table.size();
  const setting_type* type = setting_types_table.begin()[data[0] % types];
  size_t buf_size = data[1];
  const uint8_t* raw = data + 2;
  size_t raw_len = size - 2;

  // Text to raw.
  std::string text = zuvo_fuzz::text_of(raw, raw_len);
  std::vector<uint8_t> parsed(buf_size);
  int len = setting_type_parse(type, text.c_str(), buf_size ? parsed.data() : nullptr, buf_size);
  if (len >= 0 && static_cast<size_t>(len) <= buf_size) {
    // What parsed formats, and the text parses to the same length again.
    std::vector<char> formatted(256);
    int flen = setting_type_format(type, bytes_of(parsed), len, formatted.data(), formatted.size());
    if (flen >= 0 && static_cast<size_t>(flen) < formatted.size()) {
      std::vector<uint8_t> again(len);
      int len2 = setting_type_parse(type, formatted.data(), bytes_of(again), again.size());
      if (len2 >= 0 && len2 != len && type != &setting_type_dnssl) abort();
    }
  }

  // Raw to text, into a buffer of the chosen size (formatters size first).
  std::vector<uint8_t> exact(raw, raw + raw_len);
  std::vector<char> out(buf_size);
  int full = setting_type_format(type, bytes_of(exact), exact.size(), buf_size ? out.data() : nullptr,
                                 buf_size);
  if (full >= 0 && buf_size && out[static_cast<size_t>(full) < buf_size ? full : buf_size - 1] != 0)
    abort();  // not terminated where it said

  // Numbers.
  uint64_t value;
  if (setting_type_raw_to_number(type, bytes_of(exact), exact.size(), &value) >= 0) {
    std::vector<uint8_t> num(buf_size);
    setting_type_number_to_raw(type, value, buf_size ? num.data() : nullptr, buf_size);
  }
  zuvo_fuzz::expect_heap_blocks(baseline, "setting_type");
  return 0;
}
