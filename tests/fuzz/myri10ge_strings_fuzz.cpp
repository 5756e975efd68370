// The Myri-10G adapter's EEPROM strings, as the driver reads them through
// the vendor capability: the input is the string area (at most 256 bytes,
// NUL-separated, a NUL put after it as the driver does), searched for the
// "MAC=" string whose six hexadecimal numbers become the station address.
// The parser must not read past the area whatever the strings hold.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "drivers/ethernet/myri10ge.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MYRI10GE_STRINGS_MAX) return 0;
  // Exactly the area and its NUL, so that a read past it is seen.
  std::unique_ptr<char[]> strings(new char[size + 1]);
  memcpy(strings.get(), data, size);
  strings[size] = '\0';
  uint8_t mac[6] = {};
  myri10ge_parse_strings(strings.get(), size, mac);
  return 0;
}
