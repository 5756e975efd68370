// Fake firmware tables for host tests of firmware-facing code.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "platform/uefi/efi.h"

namespace zuvo_test {

// A small firmware: boot services that record what they are asked, one
// loaded image with a device path, and a console that captures text.
struct fake_efi {
  zuvo::efi_system_table systab{};
  zuvo::efi_boot_services bs{};
  zuvo::efi_runtime_services rs{};
  zuvo::efi_simple_text_output_protocol con_out{};
  zuvo::efi_loaded_image_protocol loaded_image{};
  std::vector<uint8_t> device_path;
  std::vector<zuvo::efi_configuration_table> config_tables;
  zuvo::efi_tpl tpl = zuvo::TPL_APPLICATION;
  int events_created = 0;
  int events_closed = 0;
  int pool_allocs = 0;
  int pool_frees = 0;
  std::set<void*> pool;  // blocks allocated and not yet freed
  zuvo::efi_status fail_create_event = zuvo::EFI_SUCCESS;
  zuvo::efi_event_notify exit_boot_services_notify = nullptr;

  fake_efi();
  ~fake_efi();
};

// The instance the fake services act on (one at a time).
fake_efi* current_fake_efi();

}  // namespace zuvo_test
