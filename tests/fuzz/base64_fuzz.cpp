// Base64 decoding: the first byte is the output size, the rest the text.
// What decodes must encode back to text that decodes to the same bytes.
#include <cstring>
#include <vector>

#include "core/lib/base64.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t out_size = data[0];
  std::string text = zuvo_fuzz::text_of(data + 1, size - 1);

  std::vector<uint8_t> out(out_size);
  int count = base64_decode(text.c_str(), out_size ? out.data() : nullptr, out_size);
  if (count < 0 || static_cast<size_t>(count) > out_size) return 0;

  size_t need = base64_encode(out.data(), count, nullptr, 0);
  std::vector<char> encoded(need + 1);
  if (base64_encode(out.data(), count, encoded.data(), encoded.size()) != need) abort();
  std::vector<uint8_t> again(count);
  if (base64_decode(encoded.data(), again.data(), again.size()) != count) abort();
  if (count && memcmp(again.data(), out.data(), count) != 0) abort();
  return 0;
}
