// EDD description operation key.
#include "net/storage/edd.h"

#include "core/errors.h"

namespace zuvo {

int edd_describe(interface* intf, edd_interface_type* type, edd_device_path* path) {
  return INTF_CALL(intf, edd_describe, error(ZENOTSUP, MC_CORE, EDD_MODULE), type, path);
}

}  // namespace zuvo
