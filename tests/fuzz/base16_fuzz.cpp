// Hex decoding: the first byte picks the separator and the second the output
// size; the rest is the text. What decodes must encode back to text that
// decodes to the same bytes.
#include <cstring>
#include <vector>

#include "core/lib/base16.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char separators[] = {0, ':', '-', ' '};
  char separator = separators[data[0] & 3];
  size_t out_size = data[1];
  std::string text = zuvo_fuzz::text_of(data + 2, size - 2);

  std::vector<uint8_t> out(out_size);
  int count = base16_decode(separator, text.c_str(), out_size ? out.data() : nullptr, out_size);
  if (count < 0 || static_cast<size_t>(count) > out_size) return 0;

  size_t need = base16_encode(separator, out.data(), count, nullptr, 0);
  std::vector<char> encoded(need + 1);
  if (base16_encode(separator, out.data(), count, encoded.data(), encoded.size()) != need) abort();
  std::vector<uint8_t> again(count);
  if (base16_decode(separator, encoded.data(), again.data(), again.size()) != count) abort();
  if (count && memcmp(again.data(), out.data(), count) != 0) abort();
  return 0;
}
