// Root devices: probed in table order at start-up, removed in reverse.
#include "core/device.h"
#include "core/init.h"

namespace zuvo {

// Probes the table's root devices and keeps those whose probe returned 0 on one list, which
// removal and other code can walk.
ZT_DEFINE(root_devices);

constinit list_links devices = LIST_HEAD_INIT(devices);

void devices_probe_root() {
  for_each_table_entry(rootdev, root_devices) {
    // Inserting at the head makes a forward walk visit the newest device first, which gives
    // removal its reverse order.
    list_insert_after(&rootdev->dev.siblings, &devices);
    list_init(&rootdev->dev.children);
    if (rootdev->driver->probe(rootdev) != 0) list_del(&rootdev->dev.siblings);
  }
}

void devices_remove_root() {
  // The safe iterator is needed because the body unlinks the current entry.
  list_for_each_entry_safe(rootdev, tmp, &devices, root_device, dev.siblings) {
    rootdev->driver->remove(rootdev);
    list_del(&rootdev->dev.siblings);
  }
}

device_node* device_identify(interface* intf) {
  return INTF_CALL(intf, device_identify, static_cast<device_node*>(nullptr));
}

STARTUP_RECORD(startup_devices, ZT_STARTUP_DEVICES, "devices", devices_probe_root,
               [](int) { devices_remove_root(); });

}  // namespace zuvo
