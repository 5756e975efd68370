// Features named in the start-up banner and advertised to DHCP servers: a
// collected table to which every protocol module adds its own row beside
// its code, so only what is built in is named.
#pragma once

#include "core/tables.h"

namespace zuvo {

struct feature {
  const char* name;
  uint8_t dhcp_option;  // its option in DHCP's feature list; 0: none
};
ZT_DECLARE(const feature, features);

#define FEATURE(var, key, name_text, dhcp_option_number)                       \
  constinit const ::zuvo::feature var = {name_text, dhcp_option_number};      \
  ZT_ENTRY(features, key, var)

}  // namespace zuvo
