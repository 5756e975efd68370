// Fake firmware tables for host tests of firmware-facing code.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "platform/uefi/efi.h"

namespace zuvo_test {

// An event the fake firmware made. A timer runs on the host's virtual clock
// (100 ns units); once due it is signalled, and a notify-signal event's
// routine runs as soon as the level is below its notify level, as the
// firmware does on the way back from its timer interrupt.
struct fake_event {
  uint32_t type = 0;
  zuvo::efi_tpl notify_tpl = 0;
  zuvo::efi_event_notify notify = nullptr;
  void* context = nullptr;
  bool armed = false;
  bool signalled = false;
  uint64_t due = 0;
  uint64_t period = 0;  // 0: fires once
};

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
  // Every level given to RaiseTPL and RestoreTPL, in order, and the calls
  // that broke their rules (RaiseTPL below the current level, RestoreTPL
  // above it); the fake carries them out all the same.
  std::vector<zuvo::efi_tpl> tpl_calls;
  int tpl_rule_breaks = 0;
  std::vector<fake_event> events;  // event n is events[n - 1]
  int events_created = 0;
  int events_closed = 0;
  int pool_allocs = 0;
  int pool_frees = 0;
  std::set<void*> pool;  // blocks allocated and not yet freed
  zuvo::efi_status fail_create_event = zuvo::EFI_SUCCESS;
  zuvo::efi_event_notify exit_boot_services_notify = nullptr;

  fake_efi();
  ~fake_efi();

  // The record of an event this fake made, or none.
  fake_event* event(zuvo::efi_event event);
  // Signals the timers that are due and runs the notifications the current
  // level lets in (what the timer interrupt would have done by now).
  void run_timers();
};

// CheckEvent of an event the fake made.
zuvo::efi_status EFIAPI fake_efi_check_event(zuvo::efi_event event);

// The instance the fake services act on (one at a time).
fake_efi* current_fake_efi();

}  // namespace zuvo_test
