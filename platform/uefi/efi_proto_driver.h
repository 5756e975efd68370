// UEFI driver-model protocols: Driver Binding and Component Name (both
// forms share one layout).
#pragma once

#include "platform/uefi/efi.h"

namespace zuvo {

// Describes how the firmware offers a controller to a driver and how a driver names itself and its
// devices. The firmware calls supported as a probe, then start to take the controller over, and
// later stop to release it. The name tables sit beside the binding and are asked for text in a
// given language. Both name protocols use one struct, so the GUID a table is installed under
// decides which language-code format applies.
struct efi_driver_binding_protocol {
  efi_status(EFIAPI* supported)(efi_driver_binding_protocol* self, efi_handle controller,
                                efi_device_path_protocol* remaining);
  efi_status(EFIAPI* start)(efi_driver_binding_protocol* self, efi_handle controller,
                            efi_device_path_protocol* remaining);
  // A child_count of 0 asks the driver to let go of the controller itself; otherwise just the
  // listed children are to be stopped.
  efi_status(EFIAPI* stop)(efi_driver_binding_protocol* self, efi_handle controller,
                           uint64_t child_count, efi_handle* children);
  // Ranks competing drivers: the firmware tries higher versions first.
  uint32_t version;
  efi_handle image_handle;
  efi_handle driver_binding_handle;
};

// Component Name (ISO 639-2 languages) and Component Name 2 (RFC 4646).
struct efi_component_name2_protocol {
  efi_status(EFIAPI* get_driver_name)(efi_component_name2_protocol* self, const char* language,
                                      const char16_t** name);
  efi_status(EFIAPI* get_controller_name)(efi_component_name2_protocol* self,
                                          efi_handle controller, efi_handle child,
                                          const char* language, const char16_t** name);
  // The list format follows the GUID: run-together three-letter codes such as "engfra" for the
  // older protocol, semicolon-separated tags such as "en;fr" for the newer.
  const char* supported_languages;
};
using efi_component_name_protocol = efi_component_name2_protocol;

inline constexpr efi_guid efi_driver_binding_protocol_guid = {
    0x18a031ab, 0xb443, 0x4d1a, {0xa5, 0xc0, 0x0c, 0x09, 0x26, 0x1e, 0x9f, 0x71}};
inline constexpr efi_guid efi_component_name2_protocol_guid = {
    0x6a7a5cff, 0xe8d9, 0x4f70, {0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14}};
inline constexpr efi_guid efi_component_name_protocol_guid = {
    0x107a772c, 0xd5e1, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

}  // namespace zuvo
