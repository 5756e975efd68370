// The Hyper-V core and VMBus against the Hyper-V host model: detection and
// the reasons to refuse, the pages and SynIC mapped at probe and released
// at removal and quiesce, message waits, hypercall failures, version
// negotiation, offers, GPADLs, channel opening, ring-buffer packets with
// wrap-around and full rings, ring indexes from the host that are out of
// range, rescinded channels, and the bus reset after an unquiesce.
#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"
#include "core/malloc.h"
#include "drivers/bus/hyperv.h"
#include "drivers/bus/vmbus.h"
#include "net/netdevice.h"
#include "tests/host/fake_hyperv.h"
#include "tests/host/host_execmem.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Base error, class and module of a status.
uint32_t what(int rc) { return static_cast<uint32_t>(-rc) & 0x7fffe000u; }
// The expected value goes through the same mask as the result, so the low 13 bits of a status do
// not take part in these comparisons. Tests that care about those bits compare the raw negative
// number instead.
uint32_t hv_error(uint32_t base) { return what(error(base, MC_DRIVER, HV_MODULE)); }
uint32_t bus_error(uint32_t base) { return what(error(base, MC_OTHER, VMBUS_MODULE)); }

// A driver for the model's other device class, so that channels can be
// driven at the bus level.
struct probe_log {
  std::vector<vmbus_device*> probed, reset, removed;
  // -1 matches no count of probes, so by default none fails; 2 fails the third.
  int fail_at = -1;  // index of the probe that fails
} log_;

int test_probe(vmbus_device* vmdev) {
  if (static_cast<int>(log_.probed.size()) == log_.fail_at) {
    // The failed probe leaves a null entry, so the count moves on and later indexes in the log
    // still match the order of the calls.
    log_.probed.push_back(nullptr);
    return error(ZEIO, MC_DRIVER, 1);
  }
  log_.probed.push_back(vmdev);
  return 0;
}
int test_reset(vmbus_device* vmdev) {
  log_.reset.push_back(vmdev);
  return 0;
}
// The rings are closed here if the test left them open, since the bus removes devices without the
// test's help. A null out pointer means never opened or already closed.
void test_remove(vmbus_device* vmdev) {
  if (vmdev->out) vmbus_close(vmdev);
  log_.removed.push_back(vmdev);
}

// The empty type is filled in from an offer by use_test_driver(); the bus matches drivers to
// offers by those 16 bytes.
vmbus_driver test_driver = {"test", {}, test_probe, test_reset, test_remove};

struct received {
  uint16_t type;
  uint64_t xid;
  bytes data;
};
std::vector<received> got;

int rx_control(vmbus_device*, uint64_t xid, const void* d, size_t n) {
  // The payload is copied, so the tests can compare it after the callback has returned.
  got.push_back({VMBUS_DATA_INBAND, xid, bytes(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n)});
  return 0;
}
// The callback owns the buffers on the list: it unlinks and frees them, or the heap check in
// TearDown would report them. The safe form of the loop is needed because the current entry is
// freed inside it.
int rx_data(vmbus_device*, uint64_t xid, const void*, size_t, list_links* list) {
  list_for_each_entry_safe(iob, tmp, list, io_buffer, list) {
    got.push_back({VMBUS_DATA_XFER_PAGES, xid, bytes(iob->data, iob->tail)});
    list_del(&iob->list);
    io_buffer_free(iob);
  }
  return 0;
}
int rx_completion(vmbus_device*, uint64_t xid, const void*, size_t) {
  // The type recorded says which callback ran; the packet's own type field is not passed in.
  got.push_back({VMBUS_COMPLETION, xid, {}});
  return 0;
}
int rx_cancel(vmbus_device*, uint64_t xid) {
  got.push_back({VMBUS_CANCELLATION, xid, {}});
  return 0;
}
// The initializers are positional and must keep the order control, data, completion, cancellation.
const vmbus_channel_operations test_ops = {rx_control, rx_data, rx_completion, rx_cancel};

class HyperV : public ::testing::Test {
 protected:
  fake_hyperv host;
  root_device* root = &hv_root_device;
  table_span<const vmbus_driver> saved_drivers = vmbus_drivers_table;
  const vmbus_driver* drivers[1] = {&test_driver};
  uint64_t heap_before = 0;
  size_t execmem_before = 0;
  bool probed = false;

  // The root device, driver log and received list are globals that outlive a test, so they are
  // reset here. The heap mark is taken after the network and bus resets, so that anything those
  // give back is not counted against the test.
  void SetUp() override {
    fake_time_reset();
    execmem_before = execmem_live_areas();
    net_device_reset_for_test();
    vmbus_reset_for_test();
    log_ = {};
    got.clear();
    heap_before = system_heap.used_bytes;
    list_init(&root->dev.children);
    root->priv = nullptr;
  }
  // The order matters: the devices must be gone before the heap and executable memory are compared
  // with their marks, and the driver table is restored only after the removal that may still use
  // the test driver.
  void TearDown() override {
    if (probed) hv_remove(root);
    vmbus_drivers_table = saved_drivers;
    execmem_fail_after(-1);
    EXPECT_EQ(system_heap.used_bytes, heap_before) << "heap not given back";
    EXPECT_EQ(execmem_live_areas(), execmem_before) << "executable memory not given back";
    // The streamed message is evaluated only when the check fails, so front() is not reached with
    // an empty list.
    EXPECT_TRUE(host.faults.empty()) << host.faults.front();
  }
  // Drives channels of the model's other class with the test driver.
  void use_test_driver() {
    // Adds an offer on channel 20 and takes over its class, so it must run before the probe that
    // reads the offers.
    memcpy(test_driver.type, host.add_other(20).type, 16);
    vmbus_drivers_table = {drivers, drivers + 1};
  }
  // Remembers success so that TearDown removes the bus exactly when there is one. A test that
  // calls hv_remove() itself must clear the flag, or the bus would be removed twice.
  int probe() {
    int rc = hv_probe(root);
    probed = rc == 0;
    return rc;
  }
  hv_hypervisor* hv() { return static_cast<hv_hypervisor*>(root->priv); }
  // Needs at least one child: on an empty list the head itself would be taken for a device.
  vmbus_device* first() { return list_entry(root->dev.children.next, vmbus_device, dev.siblings); }
  fake_hyperv::channel& channel_of(vmbus_device* vmdev) { return host.channels.at(vmdev->channel); }
  // For the hypercall and SynIC control registers just the enable bit is checked, while the two
  // page registers and the guest OS ID must be zero altogether.
  void expect_released() {
    EXPECT_EQ(host.msr(HV_MSR_HYPERCALL) & 1, 0u);
    EXPECT_EQ(host.msr(HV_MSR_GUEST_OS_ID), 0u);
    EXPECT_EQ(host.msr(HV_MSR_SCONTROL) & 1, 0u);
    EXPECT_EQ(host.msr(HV_MSR_SIMP), 0u);
    EXPECT_EQ(host.msr(HV_MSR_SIEFP), 0u);
    EXPECT_NE(host.msr(HV_MSR_SINT0 + VMBUS_SINT) & HV_SINT_MASKED, 0u);
    EXPECT_TRUE(host.gpadls.empty());
    for (auto& [id, ch] : host.channels) EXPECT_FALSE(ch.open) << "channel " << id;
  }
};

// --- Detection ---

struct refusal {
  const char* what;
  void (*set)(fake_hyperv&);
  uint32_t base;
};

TEST_F(HyperV, ProbeRefusesWithoutTheInterfaceAndWritesNothing) {
  // The last case stores the guest OS ID straight into the model's registers, which does not count
  // as a write by the guest.
  const refusal cases[] = {
      {"bare metal", [](fake_hyperv& h) { h.present = false; }, ZENODEV},
      {"another hypervisor", [](fake_hyperv& h) { h.signature = 0x12345678; }, ZENODEV},
      {"no SynIC", [](fake_hyperv& h) { h.features &= ~HV_FEATURE_SYNIC; }, ZENODEV},
      {"no hypercalls", [](fake_hyperv& h) { h.features &= ~HV_FEATURE_HYPERCALL; }, ZENODEV},
      {"no post privilege", [](fake_hyperv& h) { h.privileges &= ~HV_PRIVILEGE_POST_MESSAGES; }, ZEACCES},
      {"no signal privilege", [](fake_hyperv& h) { h.privileges &= ~HV_PRIVILEGE_SIGNAL_EVENTS; }, ZEACCES},
      {"interface taken", [](fake_hyperv& h) { h.msrs[HV_MSR_GUEST_OS_ID] = HV_GUEST_OS_ID_FOREIGN; }, ZENOTSUP},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // A new model for each case starts with no writes and no hypercalls, so the checks below see
    // this probe alone.
    fake_hyperv model;
    c.set(model);
    EXPECT_EQ(what(hv_probe(root)), hv_error(c.base));
    // The refusal has to come before the guest OS ID is written: a probe that declines must not
    // disturb whoever uses the interface.
    EXPECT_TRUE(model.msr_writes.empty());
    EXPECT_EQ(model.hypercalls, 0);
    EXPECT_EQ(root->priv, nullptr);
  }
}

TEST_F(HyperV, TimerSourceFromTheReferenceCounter) {
  EXPECT_EQ(hv_timer_probe(), 0);
  host.features &= ~HV_FEATURE_REF_COUNTER;
  EXPECT_EQ(what(hv_timer_probe()), hv_error(ZENODEV));
  host.present = false;
  EXPECT_EQ(what(hv_timer_probe()), hv_error(ZENODEV));
  host.present = true;

  // 100 ns units: ten seconds are (10^8 >> 18) * 26 ticks, about 992 a second.
  fake_time_advance_microseconds(10000000 - fake_time_microseconds());
  uint64_t ticks = hv_current_ticks();
  // 10^8 >> 18 is 381, and 381 * 26 = 9906. The upper limit is one step more, 382 * 26 = 9932, for
  // a clock that has moved on slightly.
  EXPECT_GE(ticks, 9906u);
  EXPECT_LE(ticks, 9932u);
  uint64_t start = fake_time_microseconds();
  hv_delay_microseconds(500);
  EXPECT_GE(fake_time_microseconds() - start, 500u);
  // The delay may overshoot by up to 2 microseconds but must not end early.
  EXPECT_LE(fake_time_microseconds() - start, 502u);
}

// --- Probe, removal, quiesce ---

TEST_F(HyperV, ProbeMapsTheInterfaceAndRemovalReleasesIt) {
  use_test_driver();
  ASSERT_EQ(probe(), 0);
  hv_hypervisor* h = hv();
  EXPECT_EQ(host.msr(HV_MSR_GUEST_OS_ID), HV_GUEST_OS_ID);
  // Bit 0 enables the page; the page's physical address fills the upper bits, which is why the two
  // can be joined with an OR.
  EXPECT_EQ(host.msr(HV_MSR_HYPERCALL), hv_phys(h->hypercall) | 1);
  EXPECT_EQ(host.msr(HV_MSR_SIMP), hv_phys(h->message_page) | 1);
  EXPECT_EQ(host.msr(HV_MSR_SIEFP), hv_phys(h->event_page) | 1);
  EXPECT_EQ(host.msr(HV_MSR_SCONTROL) & 1, 1u);
  EXPECT_EQ(host.msr(HV_MSR_SINT0 + VMBUS_SINT), HV_SINT_ENABLE);
  // Contact at the probe version, unload, contact at the one spoken.
  EXPECT_EQ(host.messages_from_guest, (std::vector<uint32_t>{14, 16, 14, 3}));
  EXPECT_TRUE(host.connected);
  ASSERT_EQ(log_.probed.size(), 1u);
  vmbus_device* vmdev = first();
  // The bytes of the identifier count up from 00 to 0f. The first three groups are little-endian
  // numbers and so print reversed; the last two print in byte order.
  EXPECT_STREQ(vmdev->dev.name, "{03020100-0504-0706-0809-0a0b0c0d0e0f}");
  EXPECT_STREQ(vmdev->dev.driver_name, "test");
  EXPECT_EQ(vmdev->dev.desc.bus_type, BUS_TYPE_HV);
  EXPECT_EQ(vmdev->channel, 20u);
  // The channel is left open on purpose, so that the removal below has to close it through the
  // driver's remove callback.
  ASSERT_EQ(vmbus_open(vmdev, &test_ops, 4096, 4096, 512), 0);
  EXPECT_TRUE(channel_of(vmdev).open);

  hv_remove(root);
  probed = false;
  EXPECT_EQ(log_.removed.size(), 1u);
  // One unload belongs to the version negotiation during probe, the other to the removal.
  EXPECT_EQ(host.unloads, 2);
  EXPECT_FALSE(host.connected);
  expect_released();
}

TEST_F(HyperV, ProbeFailuresUndoEverything) {
  struct failure {
    const char* what;
    void (*set)(fake_hyperv&);
    uint32_t code;
  };
  // The hypercall case expects a code built from the hypercall status; its low bits, 0x11 here,
  // fall to the mask, so only the upper part is compared.
  const failure cases[] = {
      {"host rejects every version", [](fake_hyperv& h) { h.versions = {}; }, bus_error(ZENOTSUP)},
      {"host rejects the version spoken", [](fake_hyperv& h) { h.versions = {0x30000}; },
       bus_error(ZENOTSUP)},
      {"hypercalls fail", [](fake_hyperv& h) { h.hypercall_status = 0x11; },
       0x7f834000u & 0x7fffe000u},
      {"host silent", [](fake_hyperv& h) { h.answer_control = false; }, hv_error(ZETIMEDOUT)},
  };
  use_test_driver();
  for (const failure& c : cases) {
    SCOPED_TRACE(c.what);
    fake_hyperv model;
    // The test driver's class came from the fixture's offer, so the new model needs the same
    // offers for the driver to match.
    model.offers = host.offers;
    c.set(model);
    EXPECT_EQ(what(hv_probe(root)), c.code);
    EXPECT_EQ(root->priv, nullptr);
    EXPECT_TRUE(list_empty(&root->dev.children));
    EXPECT_EQ(model.msr(HV_MSR_HYPERCALL) & 1, 0u);
    EXPECT_EQ(model.msr(HV_MSR_GUEST_OS_ID), 0u);
    EXPECT_EQ(model.msr(HV_MSR_SIMP), 0u);
    EXPECT_NE(model.msr(HV_MSR_SINT0 + VMBUS_SINT) & HV_SINT_MASKED, 0u);
    // Checked inside the loop, so that a leak is reported under the case that caused it.
    EXPECT_EQ(system_heap.used_bytes, heap_before);
  }
}

// The hypervisor writes code into the hypercall page and the program calls
// it: the page must be memory the firmware maps executable, not the heap.
TEST_F(HyperV, HypercallPageComesFromExecutableMemory) {
  ASSERT_EQ(probe(), 0);
  void* page = hv()->hypercall;
  EXPECT_TRUE(execmem_holds(page, HV_PAGE_SIZE));
  // Exactly one area more than before: the hypercall page is the sole executable allocation of the
  // probe.
  EXPECT_EQ(execmem_live_areas(), execmem_before + 1);
  EXPECT_FALSE(execmem_holds(hv()->message_page, 1));  // the SynIC pages are data
  EXPECT_FALSE(execmem_holds(hv()->event_page, 1));
  EXPECT_GT(host.hypercalls, 0);  // the bus was negotiated through it

  // Quiesce only unmaps; unquiesce maps the same page again.
  hv_quiesce();
  EXPECT_EQ(execmem_live_areas(), execmem_before + 1);
  // The model drops what it knew of the guest, as if another system had used the interface in
  // between. Unquiesce must therefore write the registers again from the guest's own state.
  host.forget();
  hv_unquiesce();
  EXPECT_EQ(host.msr(HV_MSR_HYPERCALL), hv_phys(page) | 1);

  hv_remove(root);
  probed = false;
  EXPECT_EQ(execmem_live_areas(), execmem_before);
}

TEST_F(HyperV, RefusedHypercallPageFailsTheProbeAndUnwinds) {
  // With 0 the very next executable allocation fails. The failure is used up by that one request,
  // which is why the second probe below succeeds without resetting anything.
  execmem_fail_after(0);
  EXPECT_EQ(what(hv_probe(root)), hv_error(ZENOMEM));
  EXPECT_EQ(root->priv, nullptr);
  // The page is obtained before any register is touched, so this failure leaves nothing to undo at
  // the host.
  EXPECT_TRUE(host.msr_writes.empty());
  EXPECT_EQ(host.hypercalls, 0);
  EXPECT_EQ(system_heap.used_bytes, heap_before);
  EXPECT_EQ(execmem_live_areas(), execmem_before);

  // The next probe gets its page.
  ASSERT_EQ(probe(), 0);
}

TEST_F(HyperV, OffersOfOtherClassesMakeNoDevice) {
  // use_test_driver() is not called here, so the driver table is the program's own and has no
  // entry for this class.
  host.add_other(5);
  host.add_other(6);
  ASSERT_EQ(probe(), 0);  // no driver claims them: a bus without children
  EXPECT_TRUE(list_empty(&root->dev.children));
}

TEST_F(HyperV, AFailedDriverProbeRemovesTheEarlierDevicesLastFirst) {
  use_test_driver();
  // Giving the later offers the type of the first makes the one test driver match all three.
  host.add_other(21);
  memcpy(host.offers.back().type, host.offers.front().type, 16);
  host.add_other(22);
  memcpy(host.offers.back().type, host.offers.front().type, 16);
  // The first two probes succeed and the third fails, so the log holds two devices and a null
  // entry, and removal must run from index 1 down to 0.
  log_.fail_at = 2;
  EXPECT_NE(probe(), 0);
  ASSERT_EQ(log_.removed.size(), 2u);
  EXPECT_EQ(log_.removed[0], log_.probed[1]);
  EXPECT_EQ(log_.removed[1], log_.probed[0]);
  expect_released();
}

TEST_F(HyperV, QuiesceReleasesTheInterfaceAndUnquiesceResetsTheBus) {
  use_test_driver();
  ASSERT_EQ(probe(), 0);
  vmbus_device* vmdev = first();
  ASSERT_EQ(vmbus_open(vmdev, &test_ops, 4096, 4096, 512), 0);
  // Kept because the reset makes this GPADL obsolete: it belongs to a bus session the host no
  // longer knows.
  uint32_t old_gpadl = vmdev->gpadl;

  hv_quiesce();
  // Quiesce must mask every interrupt source of the SynIC, not just the one the bus uses.
  for (uint32_t sint = 0; sint < HV_SINT_COUNT; sint++)
    EXPECT_NE(host.msr(HV_MSR_SINT0 + sint) & HV_SINT_MASKED, 0u) << sint;
  EXPECT_EQ(host.msr(HV_MSR_SIMP) & 1, 0u);
  EXPECT_EQ(host.msr(HV_MSR_SIEFP) & 1, 0u);
  EXPECT_EQ(host.msr(HV_MSR_HYPERCALL) & 1, 0u);
  EXPECT_EQ(host.msr(HV_MSR_GUEST_OS_ID), 0u);

  // A booted image that returns finds the bus again: the host forgot it.
  host.forget();
  // Cleared so that the comparison below sees the renegotiation alone, without the messages of the
  // first probe.
  host.messages_from_guest.clear();
  hv_unquiesce();
  EXPECT_TRUE(host.hypercall_page_enabled());
  EXPECT_TRUE(host.synic_enabled());
  EXPECT_EQ(host.messages_from_guest, (std::vector<uint32_t>{14, 16, 14, 3}));
  ASSERT_EQ(log_.reset.size(), 1u);
  // The reset keeps the device object and tells its driver, so pointers held from before the
  // quiesce stay valid.
  EXPECT_EQ(log_.reset[0], vmdev);
  EXPECT_EQ(vmdev->channel, 20u);
  EXPECT_TRUE(vmbus_gpadl_is_obsolete(old_gpadl));

  // Closing the pre-reset channel tears down nothing at the host.
  host.messages_from_guest.clear();
  // Only message 7, the channel close, goes out. No teardown follows, because it would name a
  // GPADL from the old session; the guest just frees its rings.
  vmbus_close(vmdev);
  EXPECT_EQ(host.messages_from_guest, (std::vector<uint32_t>{7}));
  EXPECT_EQ(vmdev->out, nullptr);

  // A second unquiesce finds the interface mapped and does nothing.
  host.messages_from_guest.clear();
  hv_unquiesce();
  EXPECT_TRUE(host.messages_from_guest.empty());
  EXPECT_EQ(log_.reset.size(), 1u);
}

// --- Messages and hypercalls ---

TEST_F(HyperV, MessageWaitsAreBounded) {
  ASSERT_EQ(probe(), 0);
  // The probe has already written the end-of-message register, so the test counts from here.
  int eoms = host.eom_writes;
  EXPECT_EQ(what(hv_wait_for_message(hv(), VMBUS_SINT)), hv_error(ZETIMEDOUT));
  // One write in each round of the wait: 1000 rounds without a message, then the timeout.
  EXPECT_EQ(host.eom_writes - eoms, 1000);

  // A payload size beyond the slot is refused, not copied past it.
  uint8_t* slot = static_cast<uint8_t*>(hv()->message_page) + VMBUS_SINT * HV_MESSAGE_SIZE;
  memset(hv()->message, 0xee, HV_MESSAGE_SIZE);
  store_le32(slot, 1);
  // Byte 4 of a slot is the payload size. A slot has 256 bytes, 16 of them header, so 240 is the
  // most a message can carry and 250 must be refused.
  slot[4] = 250;
  EXPECT_EQ(what(hv_wait_for_message(hv(), VMBUS_SINT)), hv_error(ZEPROTO));
  // The type word is cleared even for a refused message; a slot that stays occupied would block
  // the messages after it.
  EXPECT_EQ(load_le32(slot), 0u);
}

// A message taken while the hypervisor holds more for the slot is ended
// with one end-of-message write, which brings the next; the last one,
// with nothing behind it, needs none.
TEST_F(HyperV, ATakenMessageWithOthersBehindItIsEnded) {
  ASSERT_EQ(probe(), 0);
  bytes first(12, 0), second(12, 0);
  store_le32(first.data(), 99);
  store_le32(second.data(), 98);
  // The first message fills the slot, so the second has to wait inside the model until the slot is
  // released.
  host.message_to_guest(first);
  host.message_to_guest(second);
  int eoms = host.eom_writes;
  ASSERT_EQ(hv_wait_for_message(hv(), VMBUS_SINT), 0);
  // This reads the guest's copy, which stays readable after the slot has been cleared for the next
  // message.
  EXPECT_EQ(load_le32(hv()->message + HV_MESSAGE_HEADER), 99u);
  EXPECT_EQ(host.eom_writes - eoms, 1);
  // Peeking looks at the slot without waiting or taking, so it proves that the single write was
  // enough to bring the second message.
  uint8_t* next = hv_peek_message(hv(), VMBUS_SINT);
  ASSERT_NE(next, nullptr) << "the next message was never delivered";
  EXPECT_EQ(load_le32(next + HV_MESSAGE_HEADER), 98u);
  ASSERT_EQ(hv_wait_for_message(hv(), VMBUS_SINT), 0);
  EXPECT_EQ(host.eom_writes - eoms, 1);
}

TEST_F(HyperV, HypercallFailuresCarryTheirStatus) {
  ASSERT_EQ(probe(), 0);
  // The status lands in the low bits of the error: 0x13 turns 0x7f834000 into 0x7f834013. The
  // checks below therefore compare the whole number, not the masked one.
  host.hypercall_status = 0x13;
  uint8_t payload[8] = {};
  EXPECT_EQ(hv_post_message(hv(), 1, 1, payload, sizeof(payload)), -0x7f834013);
  EXPECT_EQ(hv_signal_event(hv(), 2, 0), -0x7f834013);
  host.hypercall_status = 0;
  // One byte more than the 240 a message can carry. The hypercall status is back to 0, so the
  // error can only come from the length check.
  uint8_t big[241] = {};
  EXPECT_EQ(what(hv_post_message(hv(), 1, 1, big, sizeof(big))), hv_error(ZEMSGSIZE));
}

// --- GPADLs and channels ---

class VmbusChannel : public HyperV {
 protected:
  vmbus_device* vmdev = nullptr;
  // A fatal failure here makes the framework skip the test body, so the tests can rely on vmdev
  // being a probed device.
  void SetUp() override {
    HyperV::SetUp();
    use_test_driver();
    ASSERT_EQ(probe(), 0);
    vmdev = first();
  }
  // The arguments are the sizes of the outbound and inbound rings and the limit for a received
  // packet, 512 bytes.
  void open() { ASSERT_EQ(vmbus_open(vmdev, &test_ops, 4096, 4096, 512), 0); }
  // Directions are the model's: what the guest sends is the model's from_guest ring.
  fake_hyperv::ring& out() { return channel_of(vmdev).from_guest; }
  fake_hyperv::ring& in() { return channel_of(vmdev).to_guest; }
};

TEST_F(VmbusChannel, GpadlListsThePagesTheAreaTouches) {
  uint8_t* area = static_cast<uint8_t*>(heap_alloc_block(3 * 4096, 4096, 0));
  int id = vmbus_establish_gpadl(vmdev, area + 0x800, 6000);
  ASSERT_GT(id, 0);
  EXPECT_EQ(static_cast<uint32_t>(id), VMBUS_ID_BASE + 1);
  const fake_hyperv::gpadl& g = host.gpadls.at(static_cast<uint32_t>(id));
  // The area starts at 0x800 = 2048 and ends at 2048 + 6000 = 8048, below 8192, so it touches two
  // of the three pages. The third must not be handed to the host.
  EXPECT_EQ(g.pfns, (std::vector<uint64_t>{hv_phys(area) >> 12, (hv_phys(area) >> 12) + 1}));
  EXPECT_EQ(g.offset, 0x800u);
  EXPECT_EQ(g.len, 6000u);
  EXPECT_EQ(vmbus_gpadl_teardown(vmdev, static_cast<uint32_t>(id)), 0);
  EXPECT_TRUE(host.gpadls.empty());

  // The host refusing a GPADL, and an area whose page list would not fit a message.
  host.gpadl_status = 5;
  EXPECT_EQ(what(vmbus_establish_gpadl(vmdev, area, 100)), bus_error(ZEPROTO));
  // 27 page numbers of 8 bytes take 216 of the 240 payload bytes, leaving too few for the other
  // fields. The host would still answer with its refusal here, so the different error shows that
  // it was not asked.
  EXPECT_EQ(what(vmbus_establish_gpadl(vmdev, area, 27 * 4096)), bus_error(ZEMSGSIZE));
  heap_free_block(area, 3 * 4096);
}

TEST_F(VmbusChannel, OpenRefusedByTheHostReleasesItsGpadl) {
  host.open_status = 1;
  EXPECT_EQ(what(vmbus_open(vmdev, &test_ops, 4096, 4096, 512)), bus_error(ZEPROTO));
  EXPECT_TRUE(host.gpadls.empty());
  EXPECT_EQ(vmdev->out, nullptr);
  host.open_status = 0;
  // The refused open must leave the device as it was, so that the same device can be opened again.
  open();
  EXPECT_TRUE(channel_of(vmdev).open);
  EXPECT_EQ(out().len, 4096u);
  EXPECT_EQ(in().len, 4096u);
}

TEST_F(VmbusChannel, AGpadlTeardownTheHostNeverAnswersKeepsTheMemory) {
  // The ring memory of a channel: both header pages and both 4 KiB rings.
  constexpr size_t RING_ALLOC = 4 * 4096;
  // From here on, teardown requests go unanswered, and the guest cannot know whether the host has
  // dropped the pages.
  host.answer_teardown = false;
  struct row {
    const char* what;
    bool open_first;  // else the host refuses the open and the GPADL is torn down at once
  } rows[] = {{"open refused by the host", false}, {"close of an open channel", true}};
  // The order of the rows matters: the refused open leaves the device closed, so the second row
  // can open it.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    uint64_t before = system_heap.used_bytes;
    if (r.open_first) {
      open();
      vmbus_close(vmdev);
      EXPECT_NE(vmdev->out, nullptr) << "the rings are still the host's";
    } else {
      host.open_status = 1;
      EXPECT_EQ(what(vmbus_open(vmdev, &test_ops, 4096, 4096, 512)), bus_error(ZEPROTO));
      host.open_status = 0;
      EXPECT_EQ(vmdev->out, nullptr);
    }
    // The host never confirmed letting go of the pages and may still write
    // into them: nothing under them was freed.
    ASSERT_EQ(host.gpadls.size(), 1u);
    const fake_hyperv::gpadl& g = host.gpadls.begin()->second;
    ASSERT_GE(system_heap.used_bytes - before, RING_ALLOC) << "ring memory freed under the host";
    // Writes over the whole shared area, as the host still could.
    memset(g.at(0), 0x5a, g.len);
    // Once it lets go, the memory can go too.
    uint8_t* ring = g.at(0);
    // g refers to an entry of this map and dies with it, so the ring address was read beforehand.
    host.gpadls.clear();
    // After the unconfirmed close the device still points to its rings. The test takes over and
    // clears the pointers, or the driver's remove callback would close the channel again. After a
    // refused open there is nothing left to clear.
    if (r.open_first) {
      heap_free(vmdev->packet);
      vmdev->out = vmdev->in = nullptr;
      vmdev->packet = nullptr;
    }
    heap_free_block(ring, RING_ALLOC);
    EXPECT_EQ(system_heap.used_bytes, before);
  }
}

TEST_F(VmbusChannel, PacketsBothWays) {
  open();
  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(vmbus_send_control(vmdev, 0x77, hello, sizeof(hello)), 0);
  ASSERT_EQ(vmbus_send_cancellation(vmdev, 0x78), 0);
  auto& sent = channel_of(vmdev).packets;
  ASSERT_EQ(sent.size(), 2u);
  // Header layout: type at byte 0, header length at 2, total length at 4 and flags at 6. Both
  // lengths count units of 8 bytes.
  EXPECT_EQ(load_le16(&sent[0][0]), VMBUS_DATA_INBAND);
  EXPECT_EQ(load_le16(&sent[0][4]), 3);  // 16 + 5 + 3 padding bytes
  EXPECT_EQ(load_le16(&sent[0][6]), VMBUS_COMPLETION_REQUESTED);
  EXPECT_EQ(memcmp(&sent[0][16], hello, 5), 0);
  EXPECT_EQ(load_le16(&sent[1][0]), VMBUS_CANCELLATION);

  bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  // The arguments are channel, type, flags, transaction, extra header and payload. The payload is
  // 8 bytes long because lengths count in eights: a shorter one would arrive with its padding.
  ASSERT_TRUE(host.packet_to_guest(20, VMBUS_DATA_INBAND, 0, 9, {}, data));
  ASSERT_TRUE(host.packet_to_guest(20, VMBUS_COMPLETION, 0, 10, {}, {}));
  EXPECT_TRUE(vmbus_has_data(vmdev));
  // Each poll handles at most one packet. An empty ring also returns 0, so the number of callbacks
  // shows what was received, not the return value.
  EXPECT_EQ(vmbus_poll(vmdev), 0);
  EXPECT_EQ(vmbus_poll(vmdev), 0);
  EXPECT_EQ(vmbus_poll(vmdev), 0);  // empty
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].xid, 9u);
  EXPECT_EQ(got[0].data, data);
  EXPECT_EQ(got[1].type, VMBUS_COMPLETION);
}

TEST_F(VmbusChannel, FullOutboundRingRefusesAndWritesNothing) {
  open();
  out().interrupt_mask() = 1;  // the host reads when it likes: no signals, no reads
  // 4000 bytes in use: a 96-byte packet needs 4000 + 96 + 8 < 4096.
  *reinterpret_cast<uint32_t*>(vmdev->out) = 4000;
  uint8_t data[80] = {};
  // 16 header + 80 data + 8 trailer = 104 bytes, and 4000 + 104 = 4104 is past the end of the free
  // space.
  EXPECT_EQ(what(vmbus_send_control(vmdev, 0, data, 80)), bus_error(ZENOBUFS));
  // 16 + 72 + 8 = 96 would fill the ring exactly, to 4096. That is refused as well: the write
  // index would catch up with the read index, and equal indexes mean an empty ring.
  EXPECT_EQ(what(vmbus_send_control(vmdev, 0, data, 72)), bus_error(ZENOBUFS));
  EXPECT_EQ(out().write_index(), 4000u);
  // 16 + 64 + 8 = 88 brings the ring to 4088 bytes in use, the largest packet of these three that
  // fits.
  EXPECT_EQ(vmbus_send_control(vmdev, 0, data, 64), 0);
  EXPECT_EQ(out().write_index(), (4000u + 88) % 4096);
}

TEST_F(VmbusChannel, PacketEndingOnTheLastByteWrapsItsTrailer) {
  open();
  // Equal indexes keep the ring empty while moving the start to 4064. The 16-byte header and 16
  // data bytes then end exactly at 4096, and the 8-byte trailer goes to offset 0.
  out().write_index() = out().read_index() = 4096 - 32;
  uint8_t data[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_EQ(vmbus_send_control(vmdev, 5, data, sizeof(data)), 0);
  EXPECT_EQ(out().write_index(), 8u);
  // The trailer holds the index at which its packet began, 4064, in the upper 32 bits.
  EXPECT_EQ(load_le64(out().data()), static_cast<uint64_t>(4096 - 32) << 32);
  ASSERT_EQ(channel_of(vmdev).packets.size(), 1u);  // the host had caught up: signalled
  EXPECT_EQ(memcmp(&channel_of(vmdev).packets[0][16], data, 16), 0);
}

TEST_F(VmbusChannel, MonitoredChannelsSignalThroughTheMonitorPage) {
  // The offer is read at probe, so the bus must be taken down and probed again for the changed
  // offer to count.
  vmbus_close(vmdev);
  hv_remove(root);
  probed = false;
  host.offers.back().monitor_allocated = true;
  // 37 = 1 * 32 + 5, since each group covers 32 monitor bits.
  host.offers.back().monitor = 37;  // group 1, bit 5
  list_init(&root->dev.children);
  ASSERT_EQ(probe(), 0);
  vmdev = first();
  open();
  // Opening the channel posts messages by hypercall, so counting starts after it.
  int calls = host.hypercalls;
  uint8_t data[8] = {};
  ASSERT_EQ(vmbus_send_control(vmdev, 0, data, sizeof(data)), 0);
  EXPECT_EQ(host.hypercalls, calls);
  auto* groups = reinterpret_cast<uint32_t*>(hv()->vmbus->monitor_page2) + 2;
  // The groups start 8 bytes into the page, and each takes two words. Group 1 therefore has its
  // pending bits in word 2.
  EXPECT_EQ(groups[2], 1u << 5);
  auto* interrupts = static_cast<uint8_t*>(hv()->vmbus->interrupt_page) + 2048;
  // The second half of the interrupt page carries the guest's signals, one bit per channel:
  // channel 20 is bit 4 of byte 2.
  EXPECT_EQ(interrupts[20 / 8], 1u << (20 % 8));
  EXPECT_TRUE(channel_of(vmdev).packets.empty());
  // Without a hypercall the host notices the packet only when it looks at the page itself, which
  // this call makes it do.
  host.service();
  EXPECT_EQ(channel_of(vmdev).packets.size(), 1u);
}

TEST_F(VmbusChannel, BadIndexesAndLengthsFromTheHostAreRefused) {
  open();
  ASSERT_TRUE(host.packet_to_guest(20, VMBUS_DATA_INBAND, 0, 1, {}, bytes(8, 1)));
  // 16 header + 8 data + 8 trailer: the write index is now 32, and the packet's length field says
  // 3.
  uint32_t good_write = in().write_index();
  struct corruption {
    const char* what;
    void (*apply)(fake_hyperv::ring& in);
    uint32_t code;
  };
  // The length cases depend on the order of the checks. 40 units are 320 bytes, within the
  // 512-byte buffer but beyond the 32 written. 80 units are 640 bytes, which also exceeds what was
  // written, yet the buffer limit is reported because it is tested first. A header of 5 units is
  // 40 bytes against a 24-byte packet. A read index of 0x1000 equals the ring size and is already
  // out of range.
  const corruption cases[] = {
      {"write index past the ring", [](fake_hyperv::ring& r) { r.write_index() = 0x5000; }, bus_error(ZEPROTO)},
      {"read index past the ring", [](fake_hyperv::ring& r) { r.read_index() = 0x1000; }, bus_error(ZEPROTO)},
      {"unaligned write index", [](fake_hyperv::ring& r) { r.write_index() = 20; }, bus_error(ZEPROTO)},
      {"packet longer than written", [](fake_hyperv::ring& r) { store_le16(r.data() + 4, 40); }, bus_error(ZEPROTO)},
      {"header longer than packet", [](fake_hyperv::ring& r) { store_le16(r.data() + 2, 5); }, bus_error(ZEINVAL)},
      {"header shorter than 16", [](fake_hyperv::ring& r) { store_le16(r.data() + 2, 1); }, bus_error(ZEINVAL)},
      {"longer than the packet buffer", [](fake_hyperv::ring& r) { store_le16(r.data() + 4, 80); }, bus_error(ZERANGE)},
  };
  for (const corruption& c : cases) {
    SCOPED_TRACE(c.what);
    // Saves the 4096-byte header page and the 4096-byte ring behind it, so each case corrupts the
    // same good state.
    bytes saved(in().header, in().header + 8192);
    c.apply(in());
    uint32_t read = in().read_index();
    EXPECT_EQ(what(vmbus_poll(vmdev)), c.code);
    // A refused packet is not consumed, and no callback sees it.
    EXPECT_EQ(in().read_index(), read);
    EXPECT_TRUE(got.empty());
    std::copy(saved.begin(), saved.end(), in().header);
  }
  EXPECT_EQ(in().write_index(), good_write);
  // With the memory restored the original packet is delivered, so the refusals left no trace in
  // the guest's own state.
  EXPECT_EQ(vmbus_poll(vmdev), 0);
  EXPECT_EQ(got.size(), 1u);

  // Our own outbound indexes live in shared memory too.
  out().read_index() = 0x2000;
  EXPECT_EQ(what(vmbus_send_control(vmdev, 0, nullptr, 0)), bus_error(ZEPROTO));
  EXPECT_EQ(out().write_index(), 0u);
  out().read_index() = 0;
}

TEST_F(VmbusChannel, TransferPagePacketsAreCheckedBeforeCopying) {
  open();
  uint8_t pages_data[256];
  for (int i = 0; i < 256; i++) pages_data[i] = static_cast<uint8_t>(i);
  struct test_pages : vmbus_xfer_pages {
    const uint8_t* base;
  } pages;
  static const vmbus_xfer_pages_operations copy_op = {
      [](vmbus_xfer_pages* p, void* dest, size_t off, size_t len) {
        // The set holds 256 bytes; a range past them is turned down by this callback, not by the
        // bus.
        if (off + len > 256) return error(ZERANGE, MC_DRIVER, 1);
        memcpy(dest, static_cast<test_pages*>(p)->base + off, len);
        return 0;
      }};
  pages.pageset = 7;
  pages.op = &copy_op;
  pages.base = pages_data;
  // The bus looks up page sets in the device's list by their number, here 7.
  list_insert_after(&pages.list, &vmdev->pages);

  // Builds the header's extra part: the set number at 0, the count at 4, then a length and an
  // offset for each range from byte 8. The count is passed separately so that a test can claim
  // more ranges than it supplies.
  auto ranges = [](uint16_t set, std::vector<std::pair<uint32_t, uint32_t>> r, uint32_t count) {
    bytes rest(8 + 8 * r.size(), 0);
    store_le16(&rest[0], set);
    store_le32(&rest[4], count);
    for (size_t i = 0; i < r.size(); i++) {
      store_le32(&rest[8 + 8 * i], r[i].first);
      store_le32(&rest[12 + 8 * i], r[i].second);
    }
    return rest;
  };
  // Two ranges: the buffers come in the order the bus lists them (newest first).
  ASSERT_TRUE(host.packet_to_guest(20, VMBUS_DATA_XFER_PAGES, 1, 3, ranges(7, {{4, 10}, {2, 100}}, 2), {}));
  EXPECT_EQ(vmbus_poll(vmdev), 0);
  ASSERT_EQ(got.size(), 2u);
  // {2, 100} means 2 bytes from offset 100, giving 100 and 101. {4, 10} gives 10 to 13.
  EXPECT_EQ(got[0].data, (bytes{100, 101}));
  EXPECT_EQ(got[1].data, (bytes{10, 11, 12, 13}));
  got.clear();

  // A range count beyond the header, an unknown page set, a range past the pages.
  ASSERT_TRUE(host.packet_to_guest(20, VMBUS_DATA_XFER_PAGES, 1, 4, ranges(7, {{4, 10}}, 9), {}));
  EXPECT_EQ(what(vmbus_poll(vmdev)), bus_error(ZEINVAL));
  // The refused packet is still at the read index and would be met again, so the test skips it by
  // hand.
  in().read_index() = in().write_index();
  ASSERT_TRUE(host.packet_to_guest(20, VMBUS_DATA_XFER_PAGES, 1, 5, ranges(8, {{4, 10}}, 1), {}));
  EXPECT_EQ(what(vmbus_poll(vmdev)), bus_error(ZENOENT));
  in().read_index() = in().write_index();
  ASSERT_TRUE(host.packet_to_guest(20, VMBUS_DATA_XFER_PAGES, 1, 6, ranges(7, {{4, 10}, {16, 250}}, 2), {}));
  uint32_t read = in().read_index();
  // The first range is good, but the second ends at 16 + 250 = 266, past the 256 bytes. The buffer
  // already filled must be dropped rather than delivered alone, and the heap check in TearDown
  // would notice if it were kept.
  EXPECT_NE(vmbus_poll(vmdev), 0);
  EXPECT_EQ(in().read_index(), read);  // the packet stays
  EXPECT_TRUE(got.empty());
  in().read_index() = in().write_index();
  // The page set lives on this function's stack, so it must leave the list before the fixture
  // removes the device.
  list_del(&pages.list);
}

TEST_F(VmbusChannel, RescindedChannelIsRefusedEverywhere) {
  open();
  host.rescind(20);
  EXPECT_EQ(vmbus_poll(vmdev), VMBUS_REVOKED);
  EXPECT_TRUE(vmdev->revoked);
  // A send on a revoked channel must fail before it writes: the index is compared to show that the
  // ring was not touched.
  uint32_t write = out().write_index();
  EXPECT_EQ(vmbus_send_control(vmdev, 1, nullptr, 0), VMBUS_REVOKED);
  EXPECT_EQ(out().write_index(), write);
  // The GPADL is still the host's to release: closing gives the memory back.
  vmbus_close(vmdev);
  EXPECT_EQ(vmdev->out, nullptr);
  EXPECT_TRUE(host.gpadls.empty());
  // Revocation outlasts the close: the device cannot be opened again.
  EXPECT_EQ(vmbus_open(vmdev, &test_ops, 4096, 4096, 512), VMBUS_REVOKED);
}

TEST_F(VmbusChannel, RescindWhileWaitingEndsTheWait) {
  // The rescind arrives before the open result the host never sends.
  host.rescind(20);
  EXPECT_EQ(vmbus_open(vmdev, &test_ops, 4096, 4096, 512), VMBUS_REVOKED);
  EXPECT_EQ(vmdev->out, nullptr);
  EXPECT_TRUE(host.gpadls.empty());
}

// A control message nobody waits for (a late answer) is taken by the
// poll, so that the rescind behind it reaches the channel.
TEST_F(VmbusChannel, AMessageNobodyWaitsForDoesNotHoldBackARescind) {
  open();
  bytes late(12, 0);
  // The message has its type at byte 0 and the GPADL number at byte 8; 0x1234 belongs to no GPADL
  // of this test.
  store_le32(late.data(), VMBUS_GPADL_TORNDOWN);
  store_le32(late.data() + 8, 0x1234);
  host.message_to_guest(late);
  host.rescind(20);
  EXPECT_EQ(vmbus_poll(vmdev), VMBUS_REVOKED);
  // A single poll took both the late answer and the rescind, leaving the slot empty.
  EXPECT_EQ(hv_peek_message(hv(), VMBUS_SINT), nullptr);
  vmbus_close(vmdev);
  EXPECT_TRUE(host.gpadls.empty());
}

}  // namespace
