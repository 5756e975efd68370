// Firmware driver model.
#include "platform/uefi/efi_driver.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "drivers/bus/pci.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_pci.h"
#include "platform/uefi/efi_proto_pci.h"

#ifndef ZUVO_BUILD_TIME
#define ZUVO_BUILD_TIME 0
#endif

namespace zuvo {

// Takes firmware handles over through the UEFI Driver Binding protocol and gives them back.
// Binding start turns a handle into an efi_device record on efi_devices and offers it to the
// drivers in the efi_drivers table; binding stop undoes this. The connect path first evicts the
// drivers already on a handle, with efi_driver_disconnecting set so that start refuses handles
// meanwhile. Probing the root device runs the veto scan and then tries to connect every handle.
// efi_driver_binding_install has to run before that, since it fills in the binding handle that
// connect and disconnect pass to the firmware.
ZT_DEFINE(efi_drivers);

constinit list_links efi_devices = LIST_HEAD_INIT(efi_devices);
// Firmware may try to connect drivers again while a disconnect is under way; a nonzero value makes
// efi_driver_binding_start answer EFI_NOT_READY instead of taking the handle. It is a flag, not a
// counter, so disconnect spans must not nest.
constinit uint32_t efi_driver_disconnecting = 0;

static efi_boot_services* bs() { return efi_systab->boot_services; }

efi_device* efi_device_find(efi_handle device) {
  list_for_each_entry(efidev, &efi_devices, efi_device, dev.siblings)
    if (efidev->device == device) return efidev;
  return nullptr;
}

// Climbs from the parent of dev towards the root and returns the first node that is the embedded
// dev of a listed record. The comparison is by address, and dev itself is not tested.
efi_device* efi_device_find_ancestor(device_node* dev) {
  for (device_node* node = dev->parent; node; node = node->parent) {
    list_for_each_entry(efidev, &efi_devices, efi_device, dev.siblings)
      if (&efidev->dev == node) return efidev;
  }
  return nullptr;
}

// Driver Binding.

static efi_status EFIAPI efi_driver_binding_supported(efi_driver_binding_protocol*,
                                                      efi_handle device,
                                                      efi_device_path_protocol*) {
  if (efi_device_find(device)) return EFI_ALREADY_STARTED;
  for_each_table_entry(driver, efi_drivers)
    if (driver->supported(device) == 0) return EFI_SUCCESS;
  return EFI_UNSUPPORTED;
}

// Builds the record, then lets the table drivers that support the handle try to start it until one
// returns 0. If the first of two such drivers fails, the second gets its turn with the same
// record. Exits after the priority raise go through out, which keeps raise and restore paired.
static efi_status EFIAPI efi_driver_binding_start(efi_driver_binding_protocol*, efi_handle device,
                                                  efi_device_path_protocol*) {
  if (efi_device_find(device)) return EFI_ALREADY_STARTED;

  efi_priority_record tpl;
  efi_priority_raise(&tpl);
  efi_status status = EFI_UNSUPPORTED;
  void* iface = nullptr;
  efi_device* efidev = nullptr;

  if (efi_driver_disconnecting) {
    status = EFI_NOT_READY;
    goto out;
  }
  status = bs()->open_protocol(device, &efi_device_path_protocol_guid, &iface, efi_image_handle,
                               device, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (efi_is_error(status)) goto out;
  {
    auto* path = static_cast<efi_device_path_protocol*>(iface);
    size_t path_len = path ? efi_path_len(path) : 0;
    // One zeroed block holds the record, the path copy and room for an end node, so freeing the
    // record releases the path as well. For a path length of 30 the end node is written at offset
    // 30 of the copy; without a path it comes first.
    efidev = static_cast<efi_device*>(
        heap_zalloc(sizeof(*efidev) + path_len + sizeof(efi_device_path_protocol)));
    if (!efidev) {
      bs()->close_protocol(device, &efi_device_path_protocol_guid, efi_image_handle, device);
      status = EFI_OUT_OF_RESOURCES;
      goto out;
    }
    efidev->device = device;
    efidev->path = reinterpret_cast<efi_device_path_protocol*>(efidev + 1);
    efidev->dev.desc.bus_type = BUS_TYPE_EFI;
    if (path_len) memcpy(efidev->path, path, path_len);
    efi_path_terminate(reinterpret_cast<efi_device_path_protocol*>(
        reinterpret_cast<uint8_t*>(efidev->path) + path_len));
    list_init(&efidev->dev.children);
    // The record is listed before a driver starts, so efi_device_find already returns it from
    // inside the driver's start hook.
    list_insert_after(&efidev->dev.siblings, &efi_devices);
    bs()->close_protocol(device, &efi_device_path_protocol_guid, efi_image_handle, device);
  }

  for_each_table_entry(driver, efi_drivers) {
    if (driver->supported(device) == 0 && driver->start(efidev) == 0) {
      efidev->driver = driver;
      status = EFI_SUCCESS;
      goto out;
    }
  }
  list_del(&efidev->dev.siblings);
  heap_free(efidev);
  status = EFI_UNSUPPORTED;

out:
  efi_priority_restore(&tpl);
  return status;
}

// Ignores the child list: the whole record goes at once. The driver's stop hook runs first because
// it still needs the record; only then is it unlinked and freed.
static efi_status EFIAPI efi_driver_binding_stop(efi_driver_binding_protocol*, efi_handle device,
                                                 uint64_t, efi_handle*) {
  efi_device* efidev = efi_device_find(device);
  if (!efidev) return EFI_DEVICE_ERROR;
  efi_priority_record tpl;
  efi_priority_raise(&tpl);
  if (efidev->driver) efidev->driver->stop(efidev);
  list_del(&efidev->dev.siblings);
  heap_free(efidev);
  efi_priority_restore(&tpl);
  return EFI_SUCCESS;
}

constinit efi_driver_binding_protocol efi_driver_binding = {
    efi_driver_binding_supported, efi_driver_binding_start, efi_driver_binding_stop, 0, nullptr,
    nullptr};

// Component Name 2.

static efi_status EFIAPI efi_component_driver_name(efi_component_name2_protocol*, const char*,
                                                   const char16_t** name) {
  *name = u"zuvo.efi";
  return EFI_SUCCESS;
}

static efi_status EFIAPI efi_component_controller_name(efi_component_name2_protocol*,
                                                       efi_handle controller, efi_handle child,
                                                       const char* language,
                                                       const char16_t** name) {
  if (!child) return EFI_UNSUPPORTED;
  void* iface = nullptr;
  efi_status status = bs()->open_protocol(child, &efi_component_name2_protocol_guid, &iface,
                                          nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (efi_is_error(status) || !iface) return EFI_UNSUPPORTED;
  auto* name2 = static_cast<efi_component_name2_protocol*>(iface);
  return name2->get_controller_name(name2, controller, child, language, name);
}

static constinit efi_component_name2_protocol efi_component_name2 = {
    efi_component_driver_name, efi_component_controller_name, "en"};

int efi_driver_binding_install() {
  // Dividing by 64 leaves more room in 32 bits: 6400 becomes 100, and builds less than 64 apart
  // can share a version. UEFI tries bindings with a higher version first, so a later build can
  // rank above an earlier one.
  efi_driver_binding.version = static_cast<uint32_t>(static_cast<uint64_t>(ZUVO_BUILD_TIME) / 64);
  efi_driver_binding.image_handle = efi_image_handle;
  efi_driver_binding.driver_binding_handle = efi_image_handle;
  // The call takes a pointer to the handle, so a local copy is passed and the global stays as it
  // is. The firmware installs both protocols or neither.
  efi_handle handle = efi_image_handle;
  efi_status status = bs()->install_multiple_protocol_interfaces(
      &handle, &efi_driver_binding_protocol_guid, &efi_driver_binding,
      &efi_component_name2_protocol_guid, &efi_component_name2, nullptr);
  if (efi_is_error(status)) return error_from_efi_status(status, EFI_MODULE_DRIVER);
  return 0;
}

void efi_driver_binding_uninstall() {
  bs()->uninstall_multiple_protocol_interfaces(
      efi_image_handle, &efi_driver_binding_protocol_guid, &efi_driver_binding,
      &efi_component_name2_protocol_guid, &efi_component_name2, nullptr);
}

// Handles.

int efi_for_each_handle(int (*routine)(efi_handle handle)) {
  efi_handle* handles = nullptr;
  uint64_t count = 0;
  efi_status status = bs()->locate_handle_buffer(EFI_ALL_HANDLES, nullptr, nullptr, &count,
                                                 &handles);
  if (efi_is_error(status)) return error_from_efi_status(status, EFI_MODULE_DRIVER);
  if (!handles) return 0;
  // The routine's result is not checked, so a failure on one handle does not keep the rest from
  // being visited, and the function still returns 0.
  for (uint64_t i = 0; i < count; i++) routine(handles[i]);
  bs()->free_pool(handles);
  return 0;
}

// Disconnects the firmware's drivers from every child controller of a
// handle (the controllers of its by-child-controller opens). A bus driver's
// Stop must destroy its children, and a firmware driver may refuse that
// while drivers above still use a child: a network driver whose Simple
// Network the firmware's stack keeps started will not let its child go, so
// disconnecting the parent stops nothing. Stopping the drivers on each child
// first lets the parent itself be released.
static void efi_driver_disconnect_children(efi_handle handle) {
  efi_guid** protocols = nullptr;
  uint64_t nprotocols = 0;
  if (efi_is_error(bs()->protocols_per_handle(handle, &protocols, &nprotocols))) return;
  efi_handle* children = nullptr;
  size_t nchildren = 0;
  for (uint64_t i = 0; i < nprotocols; i++) {
    efi_open_protocol_information_entry* entries = nullptr;
    uint64_t nentries = 0;
    if (efi_is_error(
            bs()->open_protocol_information(handle, protocols[i], &entries, &nentries)))
      continue;
    for (uint64_t j = 0; j < nentries; j++) {
      efi_handle child = entries[j].controller_handle;
      if (!(entries[j].attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) || !child ||
          child == handle)
        continue;
      // A child can appear under several protocols or opens; the linear search keeps it in the
      // array once, so it is disconnected once.
      size_t k = 0;
      while (k < nchildren && children[k] != child) k++;
      if (k < nchildren) continue;
      auto* grown =
          static_cast<efi_handle*>(heap_realloc(children, (nchildren + 1) * sizeof(*children)));
      // When memory runs out this child is skipped and the list gathered so far is kept, since
      // children is overwritten only on success.
      if (!grown) continue;
      children = grown;
      children[nchildren++] = child;
    }
    if (entries) bs()->free_pool(entries);
  }
  if (protocols) bs()->free_pool(protocols);
  // The open lists change as drivers stop, so the children are gathered
  // before any of them is disconnected.
  for (size_t k = 0; k < nchildren; k++) bs()->disconnect_controller(children[k], nullptr, nullptr);
  heap_free(children);
}

// Returns 0 without touching a handle that no table driver supports or that is already taken.
// Otherwise the order matters: children first, then all drivers on the handle itself, and only
// once the flag is cleared is the handle offered to this binding.
int efi_driver_connect_handle(efi_handle handle) {
  if (efi_driver_binding_supported(&efi_driver_binding, handle, nullptr) != EFI_SUCCESS) return 0;
  efi_driver_disconnecting = 1;
  efi_driver_disconnect_children(handle);
  bs()->disconnect_controller(handle, nullptr, nullptr);
  efi_driver_disconnecting = 0;
  // The list ends in a null entry, as ConnectController expects, and names this binding as the one
  // to try first; the last argument asks for the tree below to be connected too.
  efi_handle drivers[2] = {efi_driver_binding.driver_binding_handle, nullptr};
  efi_status status = bs()->connect_controller(handle, drivers, nullptr, 1);
  if (!efi_is_error(status)) return 0;
  // If the firmware would not connect the handle, start is called directly, bypassing the
  // firmware's driver selection. The extra 1 in the error call tells this failure from those
  // marked 2 and 3 further down.
  status = efi_driver_binding_start(&efi_driver_binding, handle, nullptr);
  if (efi_is_error(status)) return error_from_efi_status(status, EFI_MODULE_DRIVER, 1);
  return 0;
}

// Passing the binding handle limits the disconnect to this system's own driver; others on the
// controller stay. The firmware's status is dropped, so the result is 0 either way.
int efi_driver_disconnect_handle(efi_handle handle) {
  efi_driver_disconnecting = 1;
  bs()->disconnect_controller(handle, efi_driver_binding.driver_binding_handle, nullptr);
  efi_driver_disconnecting = 0;
  return 0;
}

int efi_driver_reconnect_handle(efi_handle handle) {
  bs()->connect_controller(handle, nullptr, nullptr, 1);
  return 0;
}

int efi_driver_connect_all() { return efi_for_each_handle(efi_driver_connect_handle); }
int efi_driver_disconnect_all() { return efi_for_each_handle(efi_driver_disconnect_handle); }
int efi_driver_reconnect_all() { return efi_for_each_handle(efi_driver_reconnect_handle); }

// LocateDevicePath finds the handle closest to the device along its path that carries the
// protocol; for a network device below a PCI function, asking for PCI I/O gives the PCI handle. It
// advances the local path pointer, not the firmware's path data.
int efi_locate_device(efi_handle device, const efi_guid* protocol, efi_handle* found) {
  void* iface = nullptr;
  efi_status status = bs()->open_protocol(device, &efi_device_path_protocol_guid, &iface,
                                          efi_image_handle, device,
                                          EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (efi_is_error(status)) return error_from_efi_status(status, EFI_MODULE_DRIVER);
  auto* path = static_cast<efi_device_path_protocol*>(iface);
  status = bs()->locate_device_path(protocol, &path, found);
  bs()->close_protocol(device, &efi_device_path_protocol_guid, efi_image_handle, device);
  if (efi_is_error(status)) return error_from_efi_status(status, EFI_MODULE_DRIVER, 2);
  return 0;
}

// The returned interface is not used: the open itself records child under parent in the firmware's
// open list. efi_child_del has to be given the same pair, because the close is matched by agent
// and controller handle.
int efi_child_add(efi_handle parent, efi_handle child) {
  void* iface = nullptr;
  efi_status status = bs()->open_protocol(parent, &efi_device_path_protocol_guid, &iface,
                                          efi_image_handle, child,
                                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (efi_is_error(status)) return error_from_efi_status(status, EFI_MODULE_DRIVER, 3);
  return 0;
}

void efi_child_del(efi_handle parent, efi_handle child) {
  bs()->close_protocol(parent, &efi_device_path_protocol_guid, efi_image_handle, child);
}

// Prefers the identity of the PCI device behind the handle: prefix X and PCI name Y give X-Y. If
// no PCI handle is found or its details cannot be read, the bus type is EFI and the handle value
// replaces the PCI name.
void efi_device_info(efi_handle device, const char* prefix, device_node* dev) {
  efi_handle pci_handle = nullptr;
  efi_pci_device pci{};
  if (efi_locate_device(device, &efi_pci_io_protocol_guid, &pci_handle) == 0 &&
      efi_pci_info(pci_handle, &pci) == 0) {
    dev->desc = pci.pci.dev.desc;
    snprintf(dev->name, sizeof(dev->name), "%s-%s", prefix, pci.pci.dev.name);
  } else {
    dev->desc.bus_type = BUS_TYPE_EFI;
    snprintf(dev->name, sizeof(dev->name), "%s-%p", prefix, device);
  }
}

// Veto of known-bad firmware drivers.

namespace {

struct efi_veto {
  const char* name;
  bool (*test)(efi_driver_binding_protocol* binding, efi_loaded_image_protocol* loaded,
               efi_component_name_protocol* component, const char* manufacturer,
               const char16_t* name);
};

bool wide_equal(const char16_t* a, const char16_t* b) {
  for (;; a++, b++) {
    if (*a != *b) return false;
    if (!*a) return true;
  }
}

bool efi_veto_ip4config(efi_driver_binding_protocol*, efi_loaded_image_protocol*,
                        efi_component_name_protocol*, const char* manufacturer,
                        const char16_t* name) {
  if (!manufacturer || !name) return false;
  if (strcmp(manufacturer, "Dell Inc.") != 0 && strcmp(manufacturer, "Itautec S.A.") != 0)
    return false;
  return wide_equal(name, u"IP4 CONFIG Network Service Driver");
}

bool efi_veto_hp_xhci(efi_driver_binding_protocol*, efi_loaded_image_protocol*,
                      efi_component_name_protocol*, const char* manufacturer,
                      const char16_t* name) {
  if (!manufacturer || !name) return false;
  if (strcmp(manufacturer, "HP") != 0) return false;
  if (!wide_equal(name, u"Usb Xhci Driver")) return false;
  // Vetoed only when the PCI driver table holds a driver with this class value, so the firmware's
  // driver is kept if nothing here could take its place.
  for_each_table_entry(driver, pci_drivers)
    if (driver->class_value == 0x0c0330) return true;
  return false;
}

constexpr efi_veto efi_vetoes[] = {
    {"Ip4Config", efi_veto_ip4config},
    {"HP Xhci", efi_veto_hp_xhci},
};

// Removes a driver that cannot be unloaded: disconnect it from every
// controller (last handle first), uninstall its binding, and close every
// protocol it still holds open.
void efi_veto_force(efi_handle driver) {
  efi_handle* handles = nullptr;
  uint64_t count = 0;
  if (efi_is_error(bs()->locate_handle_buffer(EFI_ALL_HANDLES, nullptr, nullptr, &count,
                                              &handles)))
    return;
  bool ok = true;
  // With three handles this visits indexes 2, 1, 0. EFI_NOT_FOUND is tolerated; another error ends
  // the loop, and the function then returns with the binding still installed.
  for (uint64_t i = count; ok && i-- > 0;) {
    efi_status status = bs()->disconnect_controller(handles[i], driver, nullptr);
    if (efi_is_error(status) && status != EFI_NOT_FOUND) ok = false;
  }
  bs()->free_pool(handles);
  if (!ok) return;

  void* binding = nullptr;
  if (efi_is_error(bs()->open_protocol(driver, &efi_driver_binding_protocol_guid, &binding,
                                       efi_image_handle, driver,
                                       EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return;
  bs()->close_protocol(driver, &efi_driver_binding_protocol_guid, efi_image_handle, driver);
  // The firmware matches handle, GUID and interface pointer, hence the lookup above. With the
  // binding gone the firmware can no longer select this driver, so a new connect does not reopen
  // what is closed below.
  if (efi_is_error(bs()->uninstall_multiple_protocol_interfaces(
          driver, &efi_driver_binding_protocol_guid, binding, nullptr)))
    return;

  handles = nullptr;
  count = 0;
  if (efi_is_error(bs()->locate_handle_buffer(EFI_ALL_HANDLES, nullptr, nullptr, &count,
                                              &handles)))
    return;
  for (uint64_t i = 0; ok && i < count; i++) {
    efi_guid** protocols = nullptr;
    uint64_t nprotocols = 0;
    if (efi_is_error(bs()->protocols_per_handle(handles[i], &protocols, &nprotocols))) {
      ok = false;
      break;
    }
    for (uint64_t j = 0; ok && j < nprotocols; j++) {
      efi_open_protocol_information_entry* entries = nullptr;
      uint64_t nentries = 0;
      if (efi_is_error(bs()->open_protocol_information(handles[i], protocols[j], &entries,
                                                       &nentries))) {
        ok = false;
        break;
      }
      for (uint64_t k = 0; ok && k < nentries; k++) {
        if (entries[k].agent_handle != driver) continue;
        if (efi_is_error(bs()->close_protocol(handles[i], protocols[j], driver,
                                              entries[k].controller_handle)))
          ok = false;
      }
      if (entries) bs()->free_pool(entries);
    }
    if (protocols) bs()->free_pool(protocols);
  }
  bs()->free_pool(handles);
}

}  // namespace

// Gathers what the rules need for each binding handle, tests them in table order, and removes a
// match by unloading it or, if that fails, through efi_veto_force. A driver whose binding or
// loaded image cannot be opened is passed over.
void efi_driver_veto_scan() {
  efi_handle* drivers = nullptr;
  uint64_t count = 0;
  if (efi_is_error(bs()->locate_handle_buffer(EFI_BY_PROTOCOL, &efi_driver_binding_protocol_guid,
                                              nullptr, &count, &drivers)) ||
      !drivers)
    return;
  // The SMBIOS maker names the machines whose firmware drivers misbehave
  // (null when there is none).
  char* manufacturer;
  setting_fetch_string_alloc(nullptr, &manufacturer_setting, &manufacturer);

  for (uint64_t i = 0; i < count; i++) {
    efi_handle driver = drivers[i];
    void* iface = nullptr;
    if (efi_is_error(bs()->open_protocol(driver, &efi_driver_binding_protocol_guid, &iface,
                                         efi_image_handle, driver,
                                         EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        !iface)
      continue;
    auto* binding = static_cast<efi_driver_binding_protocol*>(iface);

    iface = nullptr;
    if (efi_is_error(bs()->open_protocol(binding->image_handle, &efi_loaded_image_protocol_guid,
                                         &iface, efi_image_handle, binding->image_handle,
                                         EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        !iface) {
      bs()->close_protocol(driver, &efi_driver_binding_protocol_guid, efi_image_handle, driver);
      continue;
    }
    auto* loaded = static_cast<efi_loaded_image_protocol*>(iface);

    iface = nullptr;
    efi_component_name_protocol* component = nullptr;
    const char16_t* name = nullptr;
    if (!efi_is_error(bs()->open_protocol(driver, &efi_component_name_protocol_guid, &iface,
                                          efi_image_handle, driver,
                                          EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
        iface) {
      component = static_cast<efi_component_name_protocol*>(iface);
      if (efi_is_error(component->get_driver_name(component, "eng", &name))) name = nullptr;
    }

    const efi_veto* match = nullptr;
    for (const auto& veto : efi_vetoes) {
      if (veto.test(binding, loaded, component, manufacturer, name)) {
        match = &veto;
        break;
      }
    }
    efi_handle image = binding->image_handle;
    // The scan's own opens are released before unload_image, so it no longer holds protocols of a
    // driver that is about to go.
    if (component)
      bs()->close_protocol(driver, &efi_component_name_protocol_guid, efi_image_handle, driver);
    bs()->close_protocol(image, &efi_loaded_image_protocol_guid, efi_image_handle, image);
    bs()->close_protocol(driver, &efi_driver_binding_protocol_guid, efi_image_handle, driver);

    if (!match) continue;
    if (!efi_is_error(bs()->unload_image(driver))) continue;
    efi_veto_force(driver);
  }
  if (manufacturer) heap_free(manufacturer);
  bs()->free_pool(drivers);
}

// The "EFI" root device.

static int efi_root_device_probe(root_device*) {
  if (!efi_systab) return 0;  // not running on firmware
  // Vetoed drivers are dealt with first, so that those removed cannot hold or retake handles once
  // connecting starts.
  efi_driver_veto_scan();
  efi_driver_connect_all();
  return 0;
}

static void efi_root_device_remove(root_device*) {
  if (!efi_systab) return;
  efi_driver_disconnect_all();
}

static constinit root_driver efi_root_driver = {efi_root_device_probe, efi_root_device_remove};
ROOT_DEVICE(efi_root_device, ZT_ROOT_EFI, "EFI", &efi_root_driver);

void efi_driver_reset_for_test() {
  list_init(&efi_devices);
  efi_driver_disconnecting = 0;
}

}  // namespace zuvo
