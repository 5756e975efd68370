// How often a net device's statistics saw one error code: the count of the
// error slot holding `rc`, 0 when none does.
#pragma once

#include "net/netdevice.h"

namespace zuvo_test {

inline uint32_t errors_of(const zuvo::net_device_statistics& s, int rc) {
  for (const auto& e : s.errors)
    if (e.rc == rc) return e.count;
  return 0;
}

}  // namespace zuvo_test
