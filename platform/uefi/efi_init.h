// Entry point, firmware set-up and unload; program-wide firmware state.
#pragma once

#include "core/tables.h"
#include "platform/uefi/efi.h"

namespace zuvo {

extern efi_handle efi_image_handle;
extern efi_system_table* efi_systab;
extern efi_loaded_image_protocol* efi_loaded_image;
extern efi_device_path_protocol* efi_loaded_image_path;
extern uint32_t efi_shutdown_in_progress;  // set once boot services are gone
extern efi_tpl efi_saved_tpl;
extern efi_tpl efi_working_tpl;

// A protocol or configuration table looked up at set-up; slots not found
// hold null and every user tests its slot.
struct efi_protocol_request {
  efi_guid guid;
  void** slot;
  uint32_t required;
};

ZT_DECLARE(const efi_protocol_request, efi_protocols);
ZT_DECLARE(const efi_protocol_request, efi_config_tables);

#define EFI_REQUEST_PROTOCOL(var, key, guid_value, slot_ptr)                         \
  constinit const ::zuvo::efi_protocol_request var = {guid_value, slot_ptr, 0};      \
  ZT_ENTRY(efi_protocols, key, var)
#define EFI_USE_TABLE(var, key, guid_value, slot_ptr)                                \
  constinit const ::zuvo::efi_protocol_request var = {guid_value, slot_ptr, 0};      \
  ZT_ENTRY(efi_config_tables, key, var)

struct efi_priority_record {
  efi_tpl previous;
  efi_tpl previous_saved;
};

void efi_priority_raise(efi_priority_record* record);
void efi_priority_restore(efi_priority_record* record);

// A method's work bracketed at the working level, for the span of a scope.
struct efi_priority_hold {
  efi_priority_record record;
  efi_priority_hold() { efi_priority_raise(&record); }
  ~efi_priority_hold() { efi_priority_restore(&record); }
  efi_priority_hold(const efi_priority_hold&) = delete;
  efi_priority_hold& operator=(const efi_priority_hold&) = delete;
};

efi_status efi_environment_init(efi_handle image_handle, efi_system_table* systab);
efi_status EFIAPI efi_application_unload(efi_handle image_handle);

// Status conversions at the firmware boundary.
constexpr efi_status efi_status_from_error(int32_t rc) {
  uint32_t s = 0u - static_cast<uint32_t>(rc);
  return (static_cast<efi_status>(s & 0x80) << 56) | (s & 0x7f);
}
constexpr int32_t error_from_efi_status(efi_status status, uint32_t module, uint32_t disc = 0) {
  uint32_t byte = static_cast<uint32_t>((status | (status >> 56)) & 0xff);
  return -static_cast<int32_t>(0x7f000000u | (module & 0xff) << 16 | 7u << 13 |
                               (disc & 0x1f) << 8 | byte);
}

// Test support: forgets the firmware tables and every protocol and table
// looked up in them, and puts the priority discipline back to its start.
void efi_environment_reset_for_test();

uint64_t stack_guard_generate(efi_handle image_handle);
ZUVO_NORETURN void stack_guard_failure();

}  // namespace zuvo
