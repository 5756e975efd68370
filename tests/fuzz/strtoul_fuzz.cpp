// Number parsing: the first byte picks the base (0-36, and some outside),
// the rest is the text. The end pointer must stay within the text.
#include <cstdlib>

#include "core/lib/stdlib.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int base = static_cast<int8_t>(data[0]) % 40;
  std::string text = zuvo_fuzz::text_of(data + 1, size - 1);
  char* end = nullptr;
  uint64_t value = zuvo::strtoul(text.c_str(), &end, base);
  if (end < text.c_str() || end > text.c_str() + text.size()) abort();
  // Parsing again from the same text gives the same answer.
  if (zuvo::strtoul(text.c_str(), nullptr, base) != value) abort();
  return 0;
}
