// The firmware entropy source against fake firmware services.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/lib/crc32.h"
#include "platform/uefi/efi_entropy.h"
#include "platform/uefi/efi_init.h"
#include "tests/host/fake_efi.h"

using namespace zuvo;

namespace {

// Drives the firmware entropy source through fake boot services and checks its two ways of making
// a sample: waiting on a timer event, and hashing bytes from a firmware RNG. The fakes record
// their arguments in the globals timer and rng, which the fixture resets before each test so that
// counts start from zero. A test starts the source, takes samples and stops it, and the calls
// arrive at the fakes through efi_systab and efi_rng. The task priority is followed as well: start
// lowers it and stop raises it again.
struct fake_timer_state {
  int set_timer_calls = 0;
  int waits = 0;
  efi_timer_delay last_type = EFI_TIMER_CANCEL;
  uint64_t last_trigger = 0;
  efi_status set_timer_result = EFI_SUCCESS;
  uint32_t created_type = 0;
  efi_tpl created_tpl = 0;
  efi_tpl tpl_during_wait = 0;
} timer;

struct fake_rng_state {
  efi_rng_protocol protocol;
  std::vector<std::vector<uint8_t>> outputs;  // one per call; the last repeats
  efi_status result = EFI_SUCCESS;
  int calls = 0;
  uint64_t last_length = 0;
  // A non-null dummy, so a null seen later proves that a call passed null and not that no call was
  // made.
  const efi_guid* last_algorithm = reinterpret_cast<const efi_guid*>(1);
} rng;

efi_status EFIAPI fake_set_timer(efi_event, efi_timer_delay type, uint64_t trigger) {
  timer.set_timer_calls++;
  timer.last_type = type;
  timer.last_trigger = trigger;
  return timer.set_timer_result;
}

efi_status EFIAPI fake_wait_for_event(uint64_t count, efi_event*, uint64_t* index) {
  timer.waits++;
  // Read during the wait itself, because UEFI allows WaitForEvent only at TPL_APPLICATION; a check
  // after the sample could miss a wrong priority.
  timer.tpl_during_wait = zuvo_test::current_fake_efi()->tpl;
  *index = 0;
  // A wait on any number of events but one fails, and with it the sample that made it.
  return count == 1 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

efi_status (EFIAPI* original_create_event)(uint32_t, efi_tpl, efi_event_notify, void*, efi_event*);
efi_status EFIAPI recording_create_event(uint32_t type, efi_tpl tpl, efi_event_notify notify,
                                         void* context, efi_event* event) {
  timer.created_type = type;
  timer.created_tpl = tpl;
  return original_create_event(type, tpl, notify, context, event);
}

efi_status EFIAPI fake_get_rng(efi_rng_protocol*, const efi_guid* algorithm, uint64_t length,
                               uint8_t* value) {
  rng.last_algorithm = algorithm;
  rng.last_length = length;
  // With two outputs, calls 0 and 1 take entries 0 and 1, and call 2 takes entry 1 again. An empty
  // list gives index -1, so a successful call needs at least one output.
  size_t i = static_cast<size_t>(rng.calls < static_cast<int>(rng.outputs.size())
                                     ? rng.calls
                                     : static_cast<int>(rng.outputs.size()) - 1);
  // Counted before the result is looked at, so a failing call uses up its output too.
  rng.calls++;
  if (efi_is_error(rng.result)) return rng.result;
  std::memcpy(value, rng.outputs[i].data(), length);
  return EFI_SUCCESS;
}

class EfiEntropy : public ::testing::Test {
 protected:
  zuvo_test::fake_efi fw;
  void SetUp() override {
    timer = fake_timer_state{};
    rng = fake_rng_state{};
    rng.protocol.get_rng = fake_get_rng;
    fw.bs.set_timer = fake_set_timer;
    fw.bs.wait_for_event = fake_wait_for_event;
    // Saved before the slot is overwritten; the other way round the recorder would forward to
    // itself without end.
    original_create_event = fw.bs.create_event;
    fw.bs.create_event = recording_create_event;
    efi_systab = &fw.systab;
    // After start the tests expect fw.tpl at the first of these two levels, and after stop at the
    // second, where it also begins.
    efi_saved_tpl = TPL_APPLICATION;
    efi_working_tpl = TPL_CALLBACK;
    efi_shutdown_in_progress = 0;
    fw.tpl = TPL_CALLBACK;
    efi_rng = nullptr;
    efi_entropy_reset_for_test();
  }
  void TearDown() override {
    efi_rng = nullptr;
    // The table lives inside the fixture, so the global must not outlast it.
    efi_systab = nullptr;
  }
};

TEST_F(EfiEntropy, RngSlotIsRequestedAtSetUp) {
  bool found = false;
  for_each_table_entry(req, efi_protocols)
    if (req->slot == &efi_rng) {
      found = true;
      EXPECT_TRUE(efi_guid_equal(&req->guid, &efi_rng_protocol_guid));
      // Not required, since the timer method still works when firmware has no RNG.
      EXPECT_EQ(req->required, 0u);
    }
  EXPECT_TRUE(found);
}

TEST_F(EfiEntropy, StartLowersPriorityStopRaisesIt) {
  ASSERT_EQ(efi_entropy_start(), 0);
  EXPECT_EQ(fw.tpl, TPL_APPLICATION);
  EXPECT_EQ(timer.created_type, EVT_TIMER);
  EXPECT_EQ(timer.created_tpl, TPL_NOTIFY);
  uint8_t sample;
  ASSERT_EQ(efi_entropy_sample(&sample), 0);
  EXPECT_EQ(timer.tpl_during_wait, TPL_APPLICATION);
  efi_entropy_stop();
  EXPECT_EQ(fw.tpl, TPL_CALLBACK);
  EXPECT_EQ(fw.events_created, fw.events_closed);
}

TEST_F(EfiEntropy, FailedStartLeavesPriorityRaised) {
  // The recorder forwards to the fake's own create_event, so this failure still reaches start.
  fw.fail_create_event = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(efi_entropy_start(), error_from_efi_status(EFI_OUT_OF_RESOURCES, EFI_ENTROPY_MODULE));
  EXPECT_EQ(fw.tpl, TPL_CALLBACK);
}

TEST_F(EfiEntropy, NoStartAfterBootServicesAreGone) {
  efi_shutdown_in_progress = 1;
  EXPECT_NE(efi_entropy_start(), 0);
  EXPECT_EQ(fw.events_created, 0);
  EXPECT_EQ(fw.tpl, TPL_CALLBACK);
  efi_shutdown_in_progress = 0;
}

TEST_F(EfiEntropy, TimerMethodWaitsTwiceForTenUnits) {
  ASSERT_EQ(efi_entropy_start(), 0);
  uint8_t sample;
  ASSERT_EQ(efi_entropy_sample(&sample), 0);
  EXPECT_EQ(timer.set_timer_calls, 2);
  EXPECT_EQ(timer.waits, 2);
  EXPECT_EQ(timer.last_type, EFI_TIMER_RELATIVE);
  // SetTimer counts in units of 100 ns, so each wait lasts one microsecond.
  EXPECT_EQ(timer.last_trigger, 10u);

  // With no RNG there is nothing left to fall back to, so the timer's error becomes the sample's
  // error.
  timer.set_timer_result = EFI_DEVICE_ERROR;
  EXPECT_EQ(efi_entropy_sample(&sample),
            error_from_efi_status(EFI_DEVICE_ERROR, EFI_ENTROPY_MODULE));
  efi_entropy_stop();
}

TEST_F(EfiEntropy, RngSampleIsLowByteOfCrc) {
  std::vector<uint8_t> a(32), b(32);
  for (int i = 0; i < 32; i++) {
    a[i] = static_cast<uint8_t>(i * 3 + 1);
    b[i] = static_cast<uint8_t>(i * 5 + 2);
  }
  rng.outputs = {a, b};
  // A third output equal to the second makes the RNG repeat itself on its third call.
  rng.outputs.push_back(b);
  efi_rng = &rng.protocol;
  ASSERT_EQ(efi_entropy_start(), 0);
  uint8_t sample;
  ASSERT_EQ(efi_entropy_sample(&sample), 0);
  // The sample is one byte, the lowest of a CRC over all 32 bytes.
  EXPECT_EQ(sample, static_cast<uint8_t>(crc32_reflected(0, a.data(), 32)));
  EXPECT_EQ(rng.last_length, 32u);
  EXPECT_EQ(rng.last_algorithm, nullptr);  // the firmware's default algorithm
  ASSERT_EQ(efi_entropy_sample(&sample), 0);
  EXPECT_EQ(sample, static_cast<uint8_t>(crc32_reflected(0, b.data(), 32)));
  EXPECT_EQ(timer.waits, 0);

  // The same 32 bytes again: the timer method serves this sample and the
  // RNG is never asked again.
  ASSERT_EQ(efi_entropy_sample(&sample), 0);
  EXPECT_EQ(timer.waits, 2);
  EXPECT_EQ(efi_rng, nullptr);
  ASSERT_EQ(efi_entropy_sample(&sample), 0);
  // Three calls for four samples: a, b, and the repeated b that cleared efi_rng. The fourth sample
  // goes straight to the timer and adds two more waits.
  EXPECT_EQ(rng.calls, 3);
  EXPECT_EQ(timer.waits, 4);
  efi_entropy_stop();
}

TEST_F(EfiEntropy, RngFailureFallsBackForOneSample) {
  std::vector<uint8_t> a(32, 0x11), b(32, 0x22);
  rng.outputs = {a, b};
  efi_rng = &rng.protocol;
  ASSERT_EQ(efi_entropy_start(), 0);
  rng.result = EFI_DEVICE_ERROR;
  uint8_t sample;
  ASSERT_EQ(efi_entropy_sample(&sample), 0);
  EXPECT_EQ(timer.waits, 2);
  // Unlike a repeated output, an error keeps the RNG in use for later samples.
  EXPECT_EQ(efi_rng, &rng.protocol);
  rng.result = EFI_SUCCESS;
  ASSERT_EQ(efi_entropy_sample(&sample), 0);
  // The failed call used up a, so the first successful one returns b.
  EXPECT_EQ(sample, static_cast<uint8_t>(crc32_reflected(0, b.data(), 32)));
  EXPECT_EQ(timer.waits, 2);
  efi_entropy_stop();
}

}  // namespace
