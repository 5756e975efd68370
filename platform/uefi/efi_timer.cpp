// The firmware tick: a periodic timer event bumps a counter; tick reads let a
// pending event in by dropping briefly to the saved task priority. A read
// whose saved priority is the event's own level or above (a firmware caller
// holding callback level as its lock) cannot let it in: it asks a plain
// periodic timer instead, which the firmware signals at any such level.
#include "platform/uefi/efi_timer.h"
#include "core/init.h"
#include "core/timer.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

// Written by the event routine between our instructions.
static constinit volatile uint64_t efi_tick_count = 0;
static constinit efi_event efi_tick_event = nullptr;
static constinit efi_event efi_tick_poll_event = nullptr;
static constexpr efi_tpl EFI_TICK_TPL = TPL_CALLBACK;

uint64_t efi_ticks() {
  if (efi_shutdown_in_progress) {
    // No timer event arrives any more: every read moves time on.
    efi_tick_count = efi_tick_count + 1;
  } else {
    efi_boot_services* bs = efi_systab->boot_services;
    bs->restore_tpl(efi_saved_tpl);
    bs->raise_tpl(efi_working_tpl);
    // Found signalled, the plain timer counts as one event: reads come far
    // more often than events, and a period missed only slows time down.
    if (efi_saved_tpl >= EFI_TICK_TPL && efi_tick_poll_event &&
        bs->check_event(efi_tick_poll_event) == EFI_SUCCESS)
      efi_tick_count = efi_tick_count + 1;
  }
  return efi_tick_count * EFI_TICKS_PER_EVENT;
}

void efi_udelay(uint64_t microseconds) { efi_systab->boot_services->stall(microseconds); }

static void EFIAPI efi_tick_event_notify(efi_event, void*) { efi_tick_count = efi_tick_count + 1; }

void efi_tick_startup() {
  efi_boot_services* bs = efi_systab->boot_services;
  efi_event event = nullptr;
  if (efi_is_error(bs->create_event(EVT_TIMER | EVT_NOTIFY_SIGNAL, EFI_TICK_TPL,
                                    efi_tick_event_notify, nullptr, &event)))
    return;
  efi_tick_event = event;
  bs->set_timer(event, EFI_TIMER_PERIODIC, EFI_TICK_PERIOD);
  // Without the plain timer, reads at the event's level see time stand still.
  event = nullptr;
  if (efi_is_error(bs->create_event(EVT_TIMER, EFI_TICK_TPL, nullptr, nullptr, &event))) return;
  if (efi_is_error(bs->set_timer(event, EFI_TIMER_PERIODIC, EFI_TICK_PERIOD))) {
    bs->close_event(event);
    return;
  }
  efi_tick_poll_event = event;
}

static void efi_tick_event_close(efi_boot_services* bs, efi_event* event) {
  if (!*event) return;
  bs->set_timer(*event, EFI_TIMER_CANCEL, 0);
  bs->close_event(*event);
  *event = nullptr;
}

void efi_tick_shutdown(int) {
  if (!efi_tick_event && !efi_tick_poll_event) return;
  efi_boot_services* bs = efi_systab->boot_services;
  efi_tick_event_close(bs, &efi_tick_poll_event);
  efi_tick_event_close(bs, &efi_tick_event);
}

void efi_tick_reset_for_test() {
  efi_tick_count = 0;
  efi_tick_event = nullptr;
  efi_tick_poll_event = nullptr;
}

constinit const timer_source efi_timer = {"efi", nullptr, efi_ticks, efi_udelay};
TIMER_SOURCE(efi_timer, ZT_TIMER_EFI);

// Host tests drive these routines against fake firmware; start-up there has
// no firmware to ask.
#if !defined(ZUVO_HOST)
STARTUP_RECORD(startup_efi_tick, ZT_STARTUP_EFI_TICK, "efi_tick", efi_tick_startup, efi_tick_shutdown);
#endif

}  // namespace zuvo
