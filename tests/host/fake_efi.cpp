// Fake firmware tables.
#include "tests/host/fake_efi.h"

#include <cstdlib>
#include <cstring>

#include "platform/uefi/efi_init.h"
#include "tests/host/host_timer.h"

using namespace zuvo;

namespace zuvo_test {

// Stands in for UEFI boot services on the host, with a virtual clock in place of the timer
// interrupt. The constructor fills the tables with the fake services, which reach their state
// through the one current instance, so an instance must exist before a service is called. Timers
// are noticed when run_timers() is called, as the level, stall and event-check services do; it
// signals those that are due, and dispatch() then runs the notify routines the current level
// admits.
static fake_efi* current = nullptr;
fake_efi* current_fake_efi() { return current; }

// Event types and the timer's units as UEFI's tables give them.
constexpr uint32_t TYPE_TIMER = 0x80000000;
constexpr uint32_t TYPE_NOTIFY_SIGNAL = 0x00000200;
constexpr uint64_t UNITS_PER_US = 10;  // 100 ns

// Timer times are kept in 100 ns units, so 5 microseconds on the host clock read as 50.
static uint64_t firmware_now() { return fake_time_microseconds() * UNITS_PER_US; }

// A handle is the index plus one, so the first event doesn't get a null handle. An index also
// stays good when the events vector grows and moves its records.
static efi_event handle_of(size_t index) {
  return reinterpret_cast<efi_event>(static_cast<uintptr_t>(index + 1));
}

// Gives null for a null or unknown handle. The pointer holds only until the next event is created,
// which may move the vector.
fake_event* fake_efi::event(efi_event ev) {
  auto n = reinterpret_cast<uintptr_t>(ev);
  return n >= 1 && n <= events.size() ? &events[n - 1] : nullptr;
}

// Runs, highest level first, the routines of the signalled notify-signal
// events whose level is above the current one, each at its own level.
static void dispatch(fake_efi* fw) {
  // The scan starts afresh after each routine, since a routine may signal, create or close events.
  for (;;) {
    size_t next = fw->events.size();
    for (size_t i = 0; i < fw->events.size(); i++) {
      const fake_event& e = fw->events[i];
      if (!e.signalled || !(e.type & TYPE_NOTIFY_SIGNAL) || !e.notify || e.notify_tpl <= fw->tpl)
        continue;
      // The strict comparison lets the earlier event win between equal levels.
      if (next == fw->events.size() || e.notify_tpl > fw->events[next].notify_tpl) next = i;
    }
    if (next == fw->events.size()) return;
    fake_event& e = fw->events[next];
    // Cleared before the call, so a signal raised during the routine is kept for another round.
    e.signalled = false;
    // Copied out first: the routine may create an event, and e would then refer to moved storage.
    efi_event_notify notify = e.notify;
    void* context = e.context;
    efi_tpl level = fw->tpl;
    // At this level a service called by the routine can only let in routines of higher levels.
    fw->tpl = e.notify_tpl;
    notify(handle_of(next), context);
    fw->tpl = level;
  }
}

void fake_efi::run_timers() {
  uint64_t now = firmware_now();
  for (fake_event& e : events) {
    if (!e.armed || e.due > now) continue;
    e.signalled = true;
    if (e.period) {
      // A late timer fires once, however many periods it missed.
      e.due += e.period;
      // Due at 100 with period 50 and seen at 320, 150 has already passed, so the next time is
      // 370.
      if (e.due <= now) e.due = now + e.period;
    } else {
      e.armed = false;
    }
  }
  dispatch(this);
}

static efi_tpl EFIAPI fake_raise_tpl(efi_tpl tpl) {
  // Timers already due are handled at the old level, before the raise can hold their routines
  // back.
  current->run_timers();
  current->tpl_calls.push_back(tpl);
  if (tpl < current->tpl) current->tpl_rule_breaks++;
  efi_tpl old = current->tpl;
  current->tpl = tpl;
  return old;
}
static void EFIAPI fake_restore_tpl(efi_tpl tpl) {
  current->run_timers();
  current->tpl_calls.push_back(tpl);
  if (tpl > current->tpl) current->tpl_rule_breaks++;
  current->tpl = tpl;
  // Routines held back by the higher level run here, before the caller goes on.
  dispatch(current);
}
static efi_status EFIAPI fake_set_timer(efi_event ev, efi_timer_delay type, uint64_t time) {
  fake_event* e = current->event(ev);
  if (!e || !(e->type & TYPE_TIMER)) return EFI_INVALID_PARAMETER;
  e->armed = type != EFI_TIMER_CANCEL;
  // The time counts from now; zero makes the timer due at the next run_timers(). Cancelling
  // disarms it but leaves an earlier signal in place.
  e->due = firmware_now() + time;
  e->period = type == EFI_TIMER_PERIODIC ? time : 0;
  return EFI_SUCCESS;
}
efi_status EFIAPI fake_efi_check_event(efi_event ev) {
  fake_event* e = current->event(ev);
  // Events with a notify-signal routine can't be polled; their signal is used up by dispatch().
  if (!e || (e->type & TYPE_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  current->run_timers();
  if (!e->signalled) return EFI_NOT_READY;
  // A successful check uses up the signal, so a second one reports not ready until the timer fires
  // again.
  e->signalled = false;
  return EFI_SUCCESS;
}
static efi_status EFIAPI fake_stall(uint64_t microseconds) {
  // The clock jumps the whole way before timers are looked at, so a periodic one fires once per
  // stall.
  fake_time_advance_microseconds(microseconds);
  current->run_timers();
  return EFI_SUCCESS;
}
static efi_status EFIAPI fake_locate_protocol(const efi_guid*, void*, void** iface) {
  *iface = nullptr;
  return EFI_NOT_FOUND;
}
static efi_status EFIAPI fake_open_protocol(efi_handle handle, const efi_guid* guid, void** iface,
                                            efi_handle, efi_handle, uint32_t) {
  // The handle isn't looked at: the same image and path are given for each one. Emptying
  // device_path makes the path protocol unsupported.
  if (efi_guid_equal(guid, &efi_loaded_image_protocol_guid)) {
    *iface = &current->loaded_image;
    return EFI_SUCCESS;
  }
  if (efi_guid_equal(guid, &efi_device_path_protocol_guid) && !current->device_path.empty()) {
    *iface = current->device_path.data();
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}
static efi_status EFIAPI fake_allocate_pool(efi_memory_type, uint64_t size, void** buffer) {
  // Counts requests, including one that malloc refuses; the pool set holds just the live blocks.
  current->pool_allocs++;
  *buffer = std::malloc(size);
  if (!*buffer) return EFI_OUT_OF_RESOURCES;
  current->pool.insert(*buffer);
  return EFI_SUCCESS;
}
static efi_status EFIAPI fake_free_pool(void* buffer) {
  current->pool_frees++;
  // Taken out of the set so that the destructor doesn't free the block a second time.
  current->pool.erase(buffer);
  std::free(buffer);
  return EFI_SUCCESS;
}
static void EFIAPI fake_copy_mem(void* dest, const void* src, uint64_t len) {
  std::memcpy(dest, src, len);
}
static efi_status EFIAPI fake_create_event(uint32_t type, efi_tpl tpl, efi_event_notify notify,
                                           void* context, efi_event* event) {
  // The injected failure leaves the caller's event and the counters untouched.
  if (current->fail_create_event != EFI_SUCCESS) return current->fail_create_event;
  current->events_created++;
  // Kept so a test can call the routine itself, as no service here signals this event.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) current->exit_boot_services_notify = notify;
  fake_event e;
  e.type = type;
  e.notify_tpl = tpl;
  e.notify = notify;
  e.context = context;
  current->events.push_back(e);
  *event = handle_of(current->events.size() - 1);
  return EFI_SUCCESS;
}
static efi_status EFIAPI fake_close_event(efi_event ev) {
  current->events_closed++;
  // The slot is blanked, not erased, which would shift the handles of later events. A blank record
  // has no routine and no timer type, so dispatch() skips it and setting a timer on it fails.
  if (fake_event* e = current->event(ev)) *e = fake_event{};
  return EFI_SUCCESS;
}
static efi_status EFIAPI fake_output_string(efi_simple_text_output_protocol*, const char16_t*) {
  return EFI_SUCCESS;
}

// Driver-model services of a firmware without other drivers (a full
// handle database is in fake_firmware).
static efi_status EFIAPI fake_install_multiple(efi_handle*, ...) { return EFI_SUCCESS; }
static efi_status EFIAPI fake_uninstall_multiple(efi_handle, ...) { return EFI_SUCCESS; }
static efi_status EFIAPI fake_locate_handle_buffer(efi_locate_search_type, const efi_guid*, void*,
                                                   uint64_t*, efi_handle**) {
  return EFI_NOT_FOUND;
}

fake_efi::fake_efi() {
  current = this;
  bs.raise_tpl = fake_raise_tpl;
  bs.restore_tpl = fake_restore_tpl;
  bs.locate_protocol = fake_locate_protocol;
  bs.open_protocol = fake_open_protocol;
  bs.allocate_pool = fake_allocate_pool;
  bs.free_pool = fake_free_pool;
  bs.copy_mem = fake_copy_mem;
  bs.create_event = fake_create_event;
  bs.close_event = fake_close_event;
  bs.set_timer = fake_set_timer;
  bs.check_event = fake_efi_check_event;
  bs.stall = fake_stall;
  bs.install_multiple_protocol_interfaces = fake_install_multiple;
  bs.uninstall_multiple_protocol_interfaces = fake_uninstall_multiple;
  bs.locate_handle_buffer = fake_locate_handle_buffer;
  con_out.output_string = fake_output_string;
  systab.con_out = &con_out;
  systab.boot_services = &bs;
  systab.runtime_services = &rs;
  // A one-node path (hardware/PCI node) and the end node.
  device_path = {0x01, 0x01, 0x06, 0x00, 0x00, 0x02, 0x7f, 0xff, 0x04, 0x00};
  loaded_image.device_handle = reinterpret_cast<efi_handle>(0x1000);
}

// The firmware's pool and the program's view of the firmware go with it:
// nothing keeps pointing into tables that no longer exist.
fake_efi::~fake_efi() {
  for (void* block : pool) std::free(block);
  // A later instance has taken over, and its view of the firmware must stay.
  if (current != this) return;
  current = nullptr;
  efi_environment_reset_for_test();
}

}  // namespace zuvo_test
