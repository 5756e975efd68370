// Firmware services against fake firmware tables: tick, watchdog hold-off,
// wall-clock time, reset and the SMBIOS entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/init.h"
#include "core/retry.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_reboot.h"
#include "platform/uefi/efi_smbios.h"
#include "platform/uefi/efi_time.h"
#include "platform/uefi/efi_timer.h"
#include "platform/uefi/efi_watchdog.h"
#include "tests/host/fake_efi.h"
#include "tests/host/host_timer.h"

using namespace zuvo;

namespace {

// What the services asked of the firmware.
struct firmware_log {
  // One entry per create_event call, in call order, so events[0] is the tick event and events[1]
  // the plain timer beside it.
  struct created_event {
    uint32_t type;
    efi_tpl tpl;
    efi_event_notify notify;
  };
  std::vector<created_event> events;
  efi_event_notify notify = nullptr;  // the first event's with a routine
  // Delay type and period of each set_timer call. The event handle isn't kept, so tests tell the
  // calls apart by order alone.
  std::vector<std::pair<efi_timer_delay, uint64_t>> timers;
  int pending = 0;  // tick events waiting for the priority to drop
  // Raise and restore both append the level they switch to, so this reads as the sequence of
  // levels visited.
  std::vector<efi_tpl> tpl_changes;
  struct watchdog_call {
    uint64_t timeout, code, size;
    std::u16string data;
  };
  std::vector<watchdog_call> watchdog;
  std::vector<efi_reset_type> resets;
  efi_time time = {};
  efi_status time_status = EFI_SUCCESS;
  uint64_t stalled = 0;
};
// Firmware table entries are plain function pointers with no context argument, so the routines
// below reach the running test's log through this pointer. SetUp must set it before any service is
// called.
firmware_log* log_;

efi_tpl EFIAPI log_raise(efi_tpl tpl) {
  auto* fw = zuvo_test::current_fake_efi();
  efi_tpl old = fw->tpl;
  fw->tpl = tpl;
  log_->tpl_changes.push_back(tpl);
  return old;
}
void EFIAPI log_restore(efi_tpl tpl) {
  zuvo_test::current_fake_efi()->tpl = tpl;
  log_->tpl_changes.push_back(tpl);
  // Below callback level the firmware delivers the pending tick events.
  while (tpl < TPL_CALLBACK && log_->pending) {
    // The count drops before the call, so a routine that itself raises and restores the level
    // doesn't find the same event again. Set pending only after an event with a routine has been
    // created, or notify is still null here.
    log_->pending--;
    log_->notify(nullptr, nullptr);
  }
}
efi_status EFIAPI log_create_event(uint32_t type, efi_tpl tpl, efi_event_notify notify, void*,
                                   efi_event* event) {
  // Recorded first, so the made-up handle below counts from 0x77 for the first event and 0x78 for
  // the second: distinct and never null.
  log_->events.push_back({type, tpl, notify});
  if (notify && !log_->notify) log_->notify = notify;
  *event = reinterpret_cast<efi_event>(0x76 + log_->events.size());
  zuvo_test::current_fake_efi()->events_created++;
  return EFI_SUCCESS;
}
efi_status EFIAPI log_set_timer(efi_event, efi_timer_delay type, uint64_t time) {
  log_->timers.push_back({type, time});
  return EFI_SUCCESS;
}
efi_status EFIAPI log_watchdog(uint64_t timeout, uint64_t code, uint64_t size, char16_t* data) {
  // The text is copied up to its terminator, with null stored as empty. The size is kept as
  // passed, so a test can check it separately.
  log_->watchdog.push_back({timeout, code, size, data ? std::u16string(data) : std::u16string()});
  return EFI_SUCCESS;
}
efi_status EFIAPI log_stall(uint64_t us) {
  log_->stalled += us;
  return EFI_SUCCESS;
}
// Unlike real firmware this returns, which lets one test make several resets and see what
// power-off reports when the machine stays on.
void EFIAPI log_reset(efi_reset_type type, efi_status, uint64_t, void*) { log_->resets.push_back(type); }
efi_status EFIAPI log_get_time(efi_time* time, efi_time_capabilities* caps) {
  EXPECT_EQ(caps, nullptr);
  *time = log_->time;
  // The time is filled in even when the status is an error, so a caller that ignored the status
  // would give a plausible time instead of 0.
  return log_->time_status;
}

class EfiServices : public ::testing::Test {
 protected:
  zuvo_test::fake_efi fw;
  firmware_log log;
  void SetUp() override {
    log_ = &log;
    fw.bs.raise_tpl = log_raise;
    fw.bs.restore_tpl = log_restore;
    fw.bs.create_event = log_create_event;
    fw.bs.set_timer = log_set_timer;
    fw.bs.set_watchdog_timer = log_watchdog;
    fw.bs.stall = log_stall;
    fw.rs.reset_system = log_reset;
    fw.rs.get_time = log_get_time;
    efi_systab = &fw.systab;
    // These globals are shared by all the services and outlive a test, so each test starts from
    // the same state: boot services available, application level saved, callback level working.
    efi_shutdown_in_progress = 0;
    efi_saved_tpl = TPL_APPLICATION;
    efi_working_tpl = TPL_CALLBACK;
    efi_tick_reset_for_test();
    zuvo_test::fake_time_reset();
    retry_reset_for_test();
  }
  void TearDown() override {
    retry_reset_for_test();
    // The fake tables die with the fixture, so the global pointer must not outlive them.
    efi_systab = nullptr;
    efi_shutdown_in_progress = 0;
  }
};

TEST_F(EfiServices, TickEventRunsAt32PerSecondAndReadsLetItIn) {
  efi_tick_startup();
  // The tick event (timer, notify-signal, callback level), and a plain
  // timer beside it for reads that cannot let the event in.
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].type, 0x80000200u);
  EXPECT_EQ(log.events[0].tpl, 8u);
  EXPECT_EQ(log.events[1].type, 0x80000000u);
  EXPECT_EQ(log.events[1].notify, nullptr);
  ASSERT_EQ(log.timers.size(), 2u);
  for (const auto& [type, period] : log.timers) {
    EXPECT_EQ(type, EFI_TIMER_PERIODIC);
    // The unit is 100 ns: 312500 of them make 31.25 ms, or 32 events a second. Each event adds 32
    // ticks, giving 1024 ticks a second.
    EXPECT_EQ(period, 312500u);
  }

  fw.tpl = TPL_CALLBACK;
  EXPECT_EQ(efi_ticks(), 0u);
  log.pending = 2;  // two events arrived while the priority was raised
  log.tpl_changes.clear();
  EXPECT_EQ(efi_ticks(), 64u);
  // The read drops to the saved level, where log_restore delivers both events (2 x 32 = 64 ticks),
  // then goes back to the working level.
  EXPECT_EQ(log.tpl_changes, (std::vector<efi_tpl>{TPL_APPLICATION, TPL_CALLBACK}));
  EXPECT_EQ(fw.tpl, TPL_CALLBACK);

  efi_tick_shutdown(SHUTDOWN_EXIT);
  ASSERT_EQ(log.timers.size(), 4u);
  EXPECT_EQ(log.timers[2].first, EFI_TIMER_CANCEL);
  EXPECT_EQ(log.timers[3].first, EFI_TIMER_CANCEL);
  EXPECT_EQ(fw.events_closed, 2);
  efi_tick_shutdown(SHUTDOWN_EXIT);  // already gone
  EXPECT_EQ(fw.events_closed, 2);
}

// The firmware's own event and timer model (fake_efi as it is), without
// the logging services above.
TEST(EfiTick, ReadsHoldingCallbackLevelStillMoveTimeWithoutDroppingBelowIt) {
  constexpr efi_tpl CALLBACK = 8;  // UEFI's table
  zuvo_test::fake_efi fw;
  efi_systab = &fw.systab;
  efi_tick_reset_for_test();
  zuvo_test::fake_time_reset();
  efi_tick_startup();
  // A firmware driver holds callback level and calls a method that
  // raises: callback level is both the saved and the working level.
  fw.bs.raise_tpl(CALLBACK);
  efi_saved_tpl = CALLBACK;
  // Forget the raise above, so that only the levels the reads ask for are checked.
  fw.tpl_calls.clear();
  uint64_t first = efi_ticks();
  for (int i = 0; i < 10; i++) {
    zuvo_test::fake_time_advance_microseconds(31250);  // one timer period
    efi_ticks();
  }
  // Ten periods of 31250 microseconds at 32 ticks each: 320 ticks.
  EXPECT_EQ(efi_ticks() - first, 10u * 32);
  // Without a recorded call, the minimum below would dereference the end iterator.
  ASSERT_FALSE(fw.tpl_calls.empty());
  EXPECT_EQ(*std::min_element(fw.tpl_calls.begin(), fw.tpl_calls.end()), CALLBACK);
  EXPECT_EQ(fw.tpl_rule_breaks, 0);
  efi_tick_shutdown(0);
  efi_tick_reset_for_test();
}

TEST_F(EfiServices, WithoutBootServicesEachReadAdvancesOneEvent) {
  // With the flag set no timer event can arrive, so the read itself has to move time on, and it
  // must leave the priority level alone.
  efi_shutdown_in_progress = 1;
  uint64_t first = efi_ticks();
  uint64_t second = efi_ticks();
  EXPECT_EQ(second - first, 32u);
  EXPECT_TRUE(log.tpl_changes.empty());
}

TEST_F(EfiServices, MicrosecondDelayIsAStall) {
  // log_stall adds up its arguments, so a delay split into several stalls would pass too.
  efi_udelay(1234);
  EXPECT_EQ(log.stalled, 1234u);
}

TEST_F(EfiServices, WatchdogHoldOffReArmsEveryTenSeconds) {
  efi_watchdog_start();
  retry_step();  // timeout 0: fires at the first step
  ASSERT_EQ(log.watchdog.size(), 1u);
  EXPECT_EQ(log.watchdog[0].timeout, 300u);
  EXPECT_EQ(log.watchdog[0].code, 0x5a75766f44454144u);
  // The low byte comes first in memory, so the code spells its text backwards here; read from the
  // high byte down it is "ZuvoDEAD".
  EXPECT_EQ(std::memcmp(&log.watchdog[0].code, "DAEDovuZ", 8), 0);
  // Size in bytes with the terminator: (4 + 1) characters of 2 bytes.
  EXPECT_EQ(log.watchdog[0].size, 10u);
  EXPECT_EQ(log.watchdog[0].data, u"Zuvo");
  EXPECT_TRUE(retry_timer_running(&efi_watchdog_holdoff));

  // One tick short of 10 x 1024 = 10240, so the timer must not fire yet; the single tick after it
  // reaches the limit.
  zuvo_test::fake_time_advance_ticks(10239);
  retry_step();
  EXPECT_EQ(log.watchdog.size(), 1u);
  zuvo_test::fake_time_advance_ticks(1);
  retry_step();
  EXPECT_EQ(log.watchdog.size(), 2u);

  efi_watchdog_stop();
  zuvo_test::fake_time_advance_ticks(100000);
  retry_step();
  EXPECT_EQ(log.watchdog.size(), 2u);
}

TEST_F(EfiServices, WatchdogShutdownDisablesOnlyForAnOperatingSystem) {
  efi_watchdog_shutdown(SHUTDOWN_EXIT);
  EXPECT_TRUE(log.watchdog.empty());
  // A timeout of 0 turns the firmware's watchdog off. On a plain exit it is left as it was.
  efi_watchdog_shutdown(SHUTDOWN_BOOT);
  ASSERT_EQ(log.watchdog.size(), 1u);
  EXPECT_EQ(log.watchdog[0].timeout, 0u);
  EXPECT_EQ(log.watchdog[0].code, 0u);
  EXPECT_EQ(log.watchdog[0].size, 0u);
}

TEST_F(EfiServices, WallClockTime) {
  // The expected value is seconds since 1970, for example 10957 days x 86400 = 946684800 for the
  // start of 2000. The 2038 row is one past the signed 32-bit maximum, and its 60-minute zone must
  // not shift it. A failed call or a month outside 1 to 12 gives 0.
  struct {
    efi_time time;
    efi_status status;
    uint64_t seconds;
  } cases[] = {
      {{2000, 1, 1, 0, 0, 0}, EFI_SUCCESS, 946684800},
      {{2024, 2, 29, 12, 34, 56}, EFI_SUCCESS, 1709210096},
      {{1970, 1, 1, 0, 0, 1}, EFI_SUCCESS, 1},
      {{2038, 1, 19, 3, 14, 8, 0, 0, 60, 1}, EFI_SUCCESS, 2147483648},  // zone ignored
      {{2000, 1, 1, 0, 0, 0}, EFI_DEVICE_ERROR, 0},
      {{2000, 0, 1, 0, 0, 0}, EFI_SUCCESS, 0},
      {{2000, 13, 1, 0, 0, 0}, EFI_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    log.time = c.time;
    log.time_status = c.status;
    EXPECT_EQ(efi_wall_clock_time(), c.seconds) << c.time.year << "-" << int(c.time.month);
  }
}

TEST_F(EfiServices, RebootAndPowerOff) {
  efi_system_reboot(1);
  efi_system_reboot(0);
  int rc = efi_system_poweroff();
  EXPECT_EQ(log.resets, (std::vector<efi_reset_type>{EFI_RESET_WARM, EFI_RESET_COLD, EFI_RESET_SHUTDOWN}));
  EXPECT_EQ(error_base_of(rc), ZECANCELED);
  EXPECT_EQ(efi_status_from_error(rc), EFI_ABORTED);
}

// A 64-bit entry point: version 3.2 in bytes 7 and 8, table length at offset 12, address at 16. It
// holds no structure count, so the test expects 0 for it.
std::vector<uint8_t> smbios3_entry() {
  std::vector<uint8_t> e(24, 0);
  std::memcpy(e.data(), "_SM3", 4);
  e[7] = 3;
  e[8] = 2;
  uint32_t len = 0x1234;
  uint64_t addr = 0x123456789a;
  std::memcpy(&e[12], &len, 4);
  std::memcpy(&e[16], &addr, 8);
  return e;
}
// The 32-bit form: version 2.8 in bytes 6 and 7, then a 16-bit length at 22, a 32-bit address at
// 24 and the structure count at 28.
std::vector<uint8_t> smbios2_entry() {
  std::vector<uint8_t> e(31, 0);
  std::memcpy(e.data(), "_SM_", 4);
  e[6] = 2;
  e[7] = 8;
  uint16_t len = 0x456, count = 42;
  uint32_t addr = 0xf0000;
  std::memcpy(&e[22], &len, 2);
  std::memcpy(&e[24], &addr, 4);
  std::memcpy(&e[28], &count, 2);
  return e;
}

TEST_F(EfiServices, SmbiosEntryFromTheFirmwaresTables) {
  auto sm3 = smbios3_entry();
  auto sm2 = smbios2_entry();
  const efi_guid smbios3_guid = {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
  const efi_guid smbios_guid = {0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
  // The 32-bit table is listed first, so preferring the 64-bit one can't come from table order.
  fw.config_tables = {{smbios_guid, sm2.data()}, {smbios3_guid, sm3.data()}};
  fw.systab.number_of_table_entries = fw.config_tables.size();
  fw.systab.configuration_table = fw.config_tables.data();
  ASSERT_EQ(efi_environment_init(reinterpret_cast<efi_handle>(1), &fw.systab), EFI_SUCCESS);
  EXPECT_EQ(efi_smbios3_table, sm3.data());
  EXPECT_EQ(efi_smbios_table, sm2.data());
  EXPECT_EQ(efi_acpi10_table, nullptr);

  smbios_entry entry = {};
  ASSERT_EQ(efi_smbios_entry_locate(&entry), 0);  // both: the 64-bit one
  EXPECT_EQ(entry.address, 0x123456789au);
  EXPECT_EQ(entry.length, 0x1234u);
  EXPECT_EQ(entry.count, 0u);
  // Major version in the high byte, minor in the low one: 3.2 becomes 0x0302.
  EXPECT_EQ(entry.version, 0x0302);

  // The stored table pointer refers to this buffer, so the changed signature is seen without
  // running the init again.
  sm3[3] = 'X';  // not an entry point: fall back to the 32-bit one
  ASSERT_EQ(efi_smbios_entry_locate(&entry), 0);
  EXPECT_EQ(entry.address, 0xf0000u);
  EXPECT_EQ(entry.length, 0x456u);
  EXPECT_EQ(entry.count, 42u);
  EXPECT_EQ(entry.version, 0x0208);

  efi_smbios3_table = efi_smbios_table = nullptr;
  EXPECT_EQ(error_base_of(efi_smbios_entry_locate(&entry)), ZENODEV);
  efi_application_unload(reinterpret_cast<efi_handle>(1));
}

}  // namespace
