// DHCP options of a received packet: the input is the options area. When it
// passes the check that received packets pass, options (plain and
// encapsulated) are looked up and fetched, then stored, changed and deleted
// in place within the area's fixed size (long values split over
// instances), and the area is checked again.
#include <cstdlib>
#include <vector>

#include "net/dhcpopts.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1500) return 0;
  std::vector<uint8_t> area(data + 1, data + size);  // exactly the area
  static uint8_t empty[1];
  dhcp_options options;
  dhcp_options_init(&options, area.empty() ? empty : area.data(), area.size(),
                    dhcp_options_no_realloc);
  if (dhcp_options_check(&options) != 0) return 0;

  static const uint32_t tags[] = {1, 3, 6, 12, 15, 43, 53, 54, 60, 66, 67, 119, 175, 255,
                                  dhcp_encap_tag(175, 1), dhcp_encap_tag(175, 177),
                                  dhcp_encap_tag(43, 6), dhcp_encap_tag(43, 71),
                                  dhcp_encap_tag(data[0], 1)};
  for (uint32_t tag : tags) {
    int encap = -1;
    dhcp_option_find(&options, tag, &encap);
    std::vector<uint8_t> value(data[0] % 32);
    dhcp_options_fetch(&options, tag, value.empty() ? empty : value.data(), value.size());
  }
  const uint8_t value[] = {1, 2, 3, 4, 5, 6, 7, 8};
  dhcp_options_store(&options, 53, value, 1);
  dhcp_options_store(&options, dhcp_encap_tag(175, 1), value, data[0] % 9);
  dhcp_options_store(&options, 12, value, 0);
  // Values longer than one option, split over instances (an encapsulated
  // one too), read back whole when they were stored.
  std::vector<uint8_t> large(200 + 2 * size_t(data[0]));
  for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<uint8_t>(i + data[0]);
  for (uint32_t tag : {119u, dhcp_encap_tag(43, 9), dhcp_encap_tag(175, data[0])}) {
    if (dhcp_options_store_split(&options, tag, large.data(), large.size()) != 0) continue;
    std::vector<uint8_t> back(large.size() + 1);
    if (dhcp_options_fetch(&options, tag, back.data(), back.size()) != int(large.size())) abort();
    back.pop_back();
    if (back != large) abort();
  }
  if (dhcp_options_check(&options) != 0) abort();  // our own changes keep it well formed
  return 0;
}
