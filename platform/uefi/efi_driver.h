// Firmware driver model: the system's Driver Binding, the EFI devices it
// creates for the firmware handles it takes, the firmware-driver records
// that drive them, connect/disconnect/reconnect and the veto of known-bad
// firmware drivers.
#pragma once

#include "core/device.h"
#include "core/tables.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_proto_driver.h"

namespace zuvo {

struct efi_driver;

struct efi_device {
  device_node dev;  // bus type EFI; siblings put it on the EFI device list
  efi_handle device;
  efi_device_path_protocol* path;  // the copy behind this record
  efi_driver* driver;
  void* priv;
};

// A firmware-driver record: supported tells whether it can drive a handle,
// start takes an EFI device, stop lets it go.
struct efi_driver {
  const char* name;
  int (*supported)(efi_handle device);
  int (*start)(efi_device* efidev);
  void (*stop)(efi_device* efidev);
};

ZT_DECLARE(efi_driver, efi_drivers);

// Contributes a firmware-driver record at order key `key` (ZT_EFIDRV_...).
#define EFI_DRIVER(var, key) ZT_ENTRY(efi_drivers, key, var)

// The list of EFI devices (new records at the front).
extern list_links efi_devices;

// Set while the system itself disconnects a controller.
extern uint32_t efi_driver_disconnecting;

extern efi_driver_binding_protocol efi_driver_binding;

int efi_driver_binding_install();
void efi_driver_binding_uninstall();

efi_device* efi_device_find(efi_handle device);
efi_device* efi_device_find_ancestor(device_node* dev);

int efi_for_each_handle(int (*routine)(efi_handle handle));
int efi_driver_connect_handle(efi_handle handle);
int efi_driver_disconnect_handle(efi_handle handle);
int efi_driver_reconnect_handle(efi_handle handle);
int efi_driver_connect_all();
int efi_driver_disconnect_all();
int efi_driver_reconnect_all();

int efi_locate_device(efi_handle device, const efi_guid* protocol, efi_handle* found);
int efi_child_add(efi_handle parent, efi_handle child);
void efi_child_del(efi_handle parent, efi_handle child);
void efi_device_info(efi_handle device, const char* prefix, device_node* dev);

void efi_driver_veto_scan();

// Error module numbers of the platform units (raw firmware statuses
// converted in them carry these).
constexpr uint32_t EFI_MODULE_DRIVER = 0x21;
constexpr uint32_t EFI_MODULE_PCI = 0x22;
constexpr uint32_t EFI_MODULE_CONSOLE = 0x23;
constexpr uint32_t EFI_MODULE_FBCON = 0x24;

// Test support: forget every EFI device without stopping it.
void efi_driver_reset_for_test();

}  // namespace zuvo
