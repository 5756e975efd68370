// Enhanced Disk Drive descriptions: how a block device names its interface
// type and its device path to a firmware that reports drives the EDD way.
#pragma once

#include "core/interface.h"

namespace zuvo {

constexpr uint32_t EDD_MODULE = 21;

struct edd_interface_type {
  char type[8];    // interface type text, padded with blanks
  uint32_t flags;
};

struct edd_device_path {
  uint8_t slave;   // ATA: 1 for the slave device
  uint8_t reserved[15];
};

// Asks the device behind `intf` to describe itself; ENOTSUP by default.
int edd_describe(interface* intf, edd_interface_type* type, edd_device_path* path);

}  // namespace zuvo
