// Firmware set-up, exit-boot-services notification, unload and the
// task-priority discipline.
#include "platform/uefi/efi_init.h"
#include "core/errors.h"
#include "core/init.h"
#include "platform/uefi/efi_driver.h"

namespace zuvo {

// Brings the program up on the firmware and takes it down again. Set-up records the system table,
// fills the slots of the two request tables, copies the boot path, registers the exit notification
// and installs the driver binding; unload releases these in its own order. Both share the globals
// below, which the other platform files read, so set-up must succeed before they rely on them. The
// priority pair brackets work at the working level and must nest like a stack.
constinit efi_handle efi_image_handle = nullptr;
constinit efi_system_table* efi_systab = nullptr;
constinit efi_loaded_image_protocol* efi_loaded_image = nullptr;
constinit efi_device_path_protocol* efi_loaded_image_path = nullptr;
constinit uint32_t efi_shutdown_in_progress = 0;
// The level in force before the latest raise; efi_image_exec drops to it around a started image
// when no claim hook is set.
constinit efi_tpl efi_saved_tpl = TPL_APPLICATION;
constinit efi_tpl efi_working_tpl = TPL_CALLBACK;

// The Exit service, kept so that a stack-guard failure can still leave.
constinit efi_status(EFIAPI* efi_cached_exit)(efi_handle, efi_status, uint64_t, char16_t*) = nullptr;

static constinit efi_event efi_exit_boot_services_event = nullptr;

ZT_DEFINE(efi_protocols);
ZT_DEFINE(efi_config_tables);

// Records must be restored in reverse order. From TPL_APPLICATION, a first raise saves
// APPLICATION; a nested one gets CALLBACK as previous and keeps APPLICATION in previous_saved, so
// undoing it brings the outer value back.
void efi_priority_raise(efi_priority_record* record) {
  record->previous = efi_systab->boot_services->raise_tpl(efi_working_tpl);
  record->previous_saved = efi_saved_tpl;
  efi_saved_tpl = record->previous;
}

void efi_priority_restore(efi_priority_record* record) {
  // Put back before the level drops, because restore_tpl can dispatch pending events at once and
  // their handlers may raise again.
  efi_saved_tpl = record->previous_saved;
  efi_systab->boot_services->restore_tpl(record->previous);
}

static void EFIAPI efi_exit_boot_services_notify(efi_event, void*) {
  // This runs at TPL_NOTIFY, and raising to a lower level is not allowed, so the working level
  // moves up before shutdown handlers can call efi_priority_raise.
  efi_working_tpl = TPL_NOTIFY;
  efi_shutdown_in_progress = 1;
  shutdown_all(SHUTDOWN_BOOT);
}

// Length of a device path including its end node.
static size_t efi_path_length(const efi_device_path_protocol* path) {
  const auto* node = path;
  while (!(node->type == EFI_DEVICE_PATH_END_TYPE && node->subtype == EFI_DEVICE_PATH_END_ENTIRE)) {
    size_t len = efi_device_path_node_length(node);
    if (len < sizeof(*node)) break;  // malformed: treat as the end
    node = reinterpret_cast<const efi_device_path_protocol*>(
        reinterpret_cast<const uint8_t*>(node) + len);
  }
  // A 12-byte node followed by the 4-byte end node gives 12 + 4 = 16.
  return static_cast<size_t>(reinterpret_cast<const uint8_t*>(node) -
                             reinterpret_cast<const uint8_t*>(path)) + sizeof(*node);
}

efi_status efi_environment_init(efi_handle image_handle, efi_system_table* systab) {
  efi_image_handle = image_handle;
  efi_systab = systab;
  if (!systab || !systab->con_out || !systab->boot_services || !systab->runtime_services)
    return EFI_NOT_AVAILABLE_YET;
  efi_boot_services* bs = systab->boot_services;
  efi_cached_exit = bs->exit;

  for_each_table_entry(req, efi_protocols) {
    *req->slot = nullptr;
    efi_status status = bs->locate_protocol(&req->guid, nullptr, req->slot);
    // A failed lookup may have written the slot, so it is cleared again; an optional protocol then
    // just stays null.
    if (efi_is_error(status)) {
      *req->slot = nullptr;
      if (req->required) return status;
    }
  }
  for_each_table_entry(req, efi_config_tables) {
    *req->slot = nullptr;
    for (uint64_t i = 0; i < systab->number_of_table_entries; i++) {
      if (efi_guid_equal(&systab->configuration_table[i].vendor_guid, &req->guid)) {
        *req->slot = systab->configuration_table[i].vendor_table;
        break;
      }
    }
    // Returning here needs no clean-up, as nothing has been allocated or registered yet.
    if (!*req->slot && req->required) return EFI_NOT_AVAILABLE_YET;
  }

  void* iface = nullptr;
  efi_status status = bs->open_protocol(image_handle, &efi_loaded_image_protocol_guid, &iface,
                                        image_handle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (efi_is_error(status)) return status;
  efi_loaded_image = static_cast<efi_loaded_image_protocol*>(iface);

  status = bs->open_protocol(efi_loaded_image->device_handle, &efi_device_path_protocol_guid,
                             &iface, image_handle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (efi_is_error(status)) return status;
  auto* path = static_cast<efi_device_path_protocol*>(iface);
  size_t len = efi_path_length(path);
  void* copy = nullptr;
  // The pool copy belongs to the program; unload and the failure paths below free it.
  status = bs->allocate_pool(EFI_BOOT_SERVICES_DATA, len, &copy);
  if (efi_is_error(status)) return status;
  bs->copy_mem(copy, path, len);
  efi_loaded_image_path = static_cast<efi_device_path_protocol*>(copy);

  status = bs->create_event(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
                            efi_exit_boot_services_notify, nullptr, &efi_exit_boot_services_event);
  if (efi_is_error(status)) {
    bs->free_pool(efi_loaded_image_path);
    efi_loaded_image_path = nullptr;
    return status;
  }

  int rc = efi_driver_binding_install();
  if (rc != 0) {
    bs->close_event(efi_exit_boot_services_event);
    efi_exit_boot_services_event = nullptr;
    bs->free_pool(efi_loaded_image_path);
    efi_loaded_image_path = nullptr;
    // The negated code's low byte becomes the status, with bit 7 moved to bit 63: 0x8e gives
    // 0x800000000000000e.
    return efi_status_from_error(rc);
  }

  // Set last, so the firmware cannot call unload on a partly completed set-up.
  efi_loaded_image->unload = efi_application_unload;
  return EFI_SUCCESS;
}

efi_status EFIAPI efi_application_unload(efi_handle) {
  efi_boot_services* bs = efi_systab->boot_services;
  efi_priority_record record;
  // Holds off callback-level events while the state they might use is torn down. efi_systab stays
  // set, since the restore at the end still needs it.
  efi_priority_raise(&record);
  shutdown_all(SHUTDOWN_EXIT);
  efi_driver_disconnect_all();
  efi_driver_binding_uninstall();
  if (efi_exit_boot_services_event) {
    bs->close_event(efi_exit_boot_services_event);
    efi_exit_boot_services_event = nullptr;
  }
  if (efi_loaded_image_path) {
    bs->free_pool(efi_loaded_image_path);
    efi_loaded_image_path = nullptr;
  }
  efi_priority_restore(&record);
  return EFI_SUCCESS;
}

// Calls no firmware service: pointers are dropped without closing the event or freeing the path
// copy.
void efi_environment_reset_for_test() {
  for_each_table_entry(req, efi_protocols) *req->slot = nullptr;
  for_each_table_entry(req, efi_config_tables) *req->slot = nullptr;
  efi_image_handle = nullptr;
  efi_systab = nullptr;
  efi_loaded_image = nullptr;
  efi_loaded_image_path = nullptr;
  efi_shutdown_in_progress = 0;
  efi_saved_tpl = TPL_APPLICATION;
  efi_working_tpl = TPL_CALLBACK;
  efi_cached_exit = nullptr;
  efi_exit_boot_services_event = nullptr;
}

}  // namespace zuvo
