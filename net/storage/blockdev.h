// Block devices: the operations through which SAN disks are read and
// written. A request is an object of its own: the caller passes the
// interface of a per-request data object, the device plugs a command to it,
// and the command ends by closing that interface with a status.
#pragma once

#include "core/interface.h"

namespace zuvo {

constexpr uint32_t BLOCKDEV_MODULE = 18;

struct block_device_capacity {
  uint64_t blocks;
  size_t blksize;
  uint32_t max_count;  // blocks per request; all ones = no limit
};

constexpr uint32_t BLOCKDEV_UNLIMITED = 0xffffffffu;

// Operation keys; each looks the handler up beyond `control`. A 0 result
// means a command was plugged to `data` and will close it with its status.
int block_device_read(interface* control, interface* data, uint64_t lba, uint32_t count,
                      void* buffer, size_t len);
int block_device_write(interface* control, interface* data, uint64_t lba, uint32_t count,
                       void* buffer, size_t len);
// The command reports the capacity through `data` before it closes.
int block_device_read_capacity(interface* control, interface* data);
void block_device_capacity_report(interface* intf, block_device_capacity* capacity);


}  // namespace zuvo
