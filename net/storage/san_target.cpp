// SAN target description operation key.
#include "net/storage/san_target.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "net/storage/san.h"

namespace zuvo {

int san_describe(interface* intf, san_target* target) {
  memset(target, 0, sizeof(*target));
  return INTF_CALL(intf, san_describe, error(ZENOTSUP, MC_CORE, SAN_MODULE), target);
}

}  // namespace zuvo
