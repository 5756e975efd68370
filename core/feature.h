// Features named in the start-up banner: a collected table to which every
// protocol module adds its own row beside its code, so the banner lists only
// what is built in.
#pragma once

#include "core/tables.h"

namespace zuvo {

struct feature {
  const char* name;
};
ZT_DECLARE(const feature, features);

#define FEATURE(var, key, name_text)                                          \
  constinit const ::zuvo::feature var = {name_text};                          \
  ZT_ENTRY(features, key, var)

}  // namespace zuvo
