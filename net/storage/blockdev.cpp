// Block-device operation keys and their defaults.
#include "net/storage/blockdev.h"

#include "core/errors.h"

namespace zuvo {

// Sends block reads, writes and capacity requests to the handler beyond the given control
// interface, with BLOCKDEV_EOPNOTSUPP as the result when there is none. Capacity reports go the
// other way, from a command back to its requester, and return no status.
static constexpr int BLOCKDEV_EOPNOTSUPP = error(ZEOPNOTSUPP, MC_CORE, BLOCKDEV_MODULE);

int block_device_read(interface* control, interface* data, uint64_t lba, uint32_t count,
                      void* buffer, size_t len) {
  return INTF_CALL(control, block_read, BLOCKDEV_EOPNOTSUPP, data, lba, count, buffer, len);
}

int block_device_write(interface* control, interface* data, uint64_t lba, uint32_t count,
                       void* buffer, size_t len) {
  return INTF_CALL(control, block_write, BLOCKDEV_EOPNOTSUPP, data, lba, count, buffer, len);
}

int block_device_read_capacity(interface* control, interface* data) {
  return INTF_CALL(control, block_read_capacity, BLOCKDEV_EOPNOTSUPP, data);
}

void block_device_capacity_report(interface* intf, block_device_capacity* capacity) {
  interface* dest;
  op_handler handler = interface_find_destination_operation(intf, op_key::capacity_report, &dest);
  // A requester without a capacity handler is passed over silently; the reference to dest is
  // dropped in both cases.
  if (handler.capacity_report) handler.capacity_report(interface_object(dest), capacity);
  interface_put(dest);
}

}  // namespace zuvo
