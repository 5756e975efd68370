// Net devices: naming, registration, open and close, link state,
// transmission with completion in either place, deferral, reception.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "core/dma.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "core/settings/settings.h"
#include "tests/host/fake_netdev.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Drives the net device layer through fake NICs, from registration to reception. Tests steer a NIC
// with fields such as ring_full, open_rc and complete_rc, then read what reached it from sent,
// opens and polls, and what the layer made of it from the device's queues and statistics. The
// NetDevice fixture owns the NICs and builds the frames, and a parameterized suite on top of it
// repeats the transmit tests with completion inside transmit and from poll. Later tests plug in a
// configurator and a DMA device defined here.
const uint8_t mac_a[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t mac_b[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
const uint8_t mac_c[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x58};

// Two watchers of the tests' own, after the system's: the first counts its
// removals, the second fails its probe while a failure is set.
int recorder_removes = 0;
int failing_removes = 0;
// Must return to 0 after use, because the watcher is asked about each device registered in this
// program and any other value makes that registration fail.
int failing_probe_rc = 0;
int recorder_probe(net_device*) { return 0; }
void recorder_remove(net_device*) { recorder_removes++; }
int failing_probe(net_device*) { return failing_probe_rc; }
void failing_remove(net_device*) { failing_removes++; }
// The key "91" puts this watcher ahead of "92", so it has already accepted a device when the
// failing one refuses it. The undo test depends on that order.
NET_DEVICE_WATCHER(test_recorder_watcher, "91", "test-recorder", recorder_probe, nullptr,
                   recorder_remove);
NET_DEVICE_WATCHER(test_failing_watcher, "92", "test-failing", failing_probe, nullptr,
                   failing_remove);

class NetDevice : public ::testing::Test {
 protected:
  // TearDown frees each entry, so a test that frees a NIC itself has to drop it from here first.
  std::vector<fake_nic*> nics;
  // With reg false the NIC comes back unregistered, for tests that change fields first or expect
  // registration to fail.
  fake_nic* add(const uint8_t* mac, bool reg = true) {
    fake_nic* nic = fake_nic_alloc(mac);
    nics.push_back(nic);
    if (reg) EXPECT_EQ(net_device_register(nic->netdev), 0);
    return nic;
  }
  void TearDown() override {
    for (fake_nic* nic : nics) fake_nic_free(nic);
  }
  // A frame the stack would send: any network-layer bytes behind a header.
  io_buffer* frame(size_t payload = 46) {
    // The default payload makes 14 + 46 = 60 bytes, the smallest Ethernet frame without its
    // checksum.
    io_buffer* iobuf = io_buffer_alloc(ETH_HLEN + payload);
    io_buffer_put(iobuf, ETH_HLEN + payload);
    // The tag fills the header too, so the first byte of a sent frame tells which one it is. Tags
    // start at 1 in each test.
    memset(iobuf->data, static_cast<int>(next_tag), ETH_HLEN + payload);
    next_tag++;
    return iobuf;
  }
  uint8_t next_tag = 1;
};

TEST_F(NetDevice, NamesAndIndicesFollowTheCounterAndRestartWhenEmpty) {
  fake_nic* a = add(mac_a);
  fake_nic* b = add(mac_b);
  fake_nic* c = add(mac_c);
  EXPECT_STREQ(a->netdev->name, "net0");
  // Names count from 0 and indices from 1, so the third device is net2 with index 3.
  EXPECT_EQ(a->netdev->index, 1u);
  EXPECT_STREQ(c->netdev->name, "net2");
  EXPECT_EQ(c->netdev->index, 3u);
  EXPECT_EQ(net_device_find("net1"), b->netdev);
  EXPECT_EQ(net_device_find_by_index(3), c->netdev);
  EXPECT_EQ(net_device_find_by_link_address(&ethernet_protocol, mac_b), b->netdev);

  // A name that is taken fails and consumes no index.
  fake_nic* dup = add(mac_c, false);
  dup->netdev->dev = &c->dev;  // same hardware: the address may repeat
  strcpy(dup->netdev->name, "net1");
  EXPECT_EQ(error_base_of(net_device_register(dup->netdev)), ZEEXIST);
  // An empty name lets registration choose one. Index 4 follows c's 3, which shows that the
  // refused attempt used none up.
  dup->netdev->name[0] = 0;
  EXPECT_EQ(net_device_register(dup->netdev), 0);
  EXPECT_EQ(dup->netdev->index, 4u);

  for (fake_nic* nic : nics)
    if (!list_unlinked(&nic->netdev->list)) net_device_unregister(nic->netdev);
  // The counter restarts only because the loop above has unregistered every device; with one left,
  // this would not be net0 again.
  fake_nic* again = add(mac_a);
  EXPECT_STREQ(again->netdev->name, "net0");
  EXPECT_EQ(again->netdev->index, 1u);
}

TEST_F(NetDevice, FailedWatcherProbeUndoesOnlyTheWatchersBeforeIt) {
  add(mac_a);
  fake_nic* b = add(mac_b, false);
  // Other tests also register and remove devices, which moves these counters, so they are cleared
  // just before the measured call.
  recorder_removes = failing_removes = 0;
  failing_probe_rc = error(ZEIO, MC_NET, 99);
  EXPECT_EQ(net_device_register(b->netdev), failing_probe_rc);
  failing_probe_rc = 0;
  // The recorder had accepted the device and is told to let go once. The watcher that refused gets
  // no remove call, so a probe has to clean up after its own failure.
  EXPECT_EQ(recorder_removes, 1);
  EXPECT_EQ(failing_removes, 0);
  // Nothing of it is left registered; the device can be registered later.
  EXPECT_EQ(net_device_find(b->netdev->name), nullptr);
  EXPECT_EQ(settings_find_child(nullptr, b->netdev->name), nullptr);
  EXPECT_EQ(net_device_register(b->netdev), 0);
  EXPECT_EQ(net_device_find(b->netdev->name), b->netdev);
}

TEST_F(NetDevice, DuplicateAddressOnOtherHardwareIsRefused) {
  add(mac_a);
  // Each NIC has its own underlying device here, so the repeated address is a conflict, unlike dup
  // above, which borrows c's device.
  fake_nic* other = add(mac_a, false);
  EXPECT_EQ(net_device_register(other->netdev), error(ZEEXIST, MC_NET, NETDEV_MODULE));
  EXPECT_TRUE(list_unlinked(&other->netdev->list));
}

TEST_F(NetDevice, ZeroLinkAddressTakesHardwareAddressAndMtuFollowsFrameSize) {
  fake_nic* a = add(mac_a, false);
  // The MTU is cleared before registration, which then has to work it out; hence add is told not
  // to register.
  a->netdev->mtu = 0;
  ASSERT_EQ(net_device_register(a->netdev), 0);
  EXPECT_EQ(memcmp(a->netdev->ll_addr, mac_a, 6), 0);
  EXPECT_EQ(a->netdev->mtu, 1500u);
}

TEST_F(NetDevice, OpenCloseAndLastOpened) {
  fake_nic* a = add(mac_a);
  fake_nic* b = add(mac_b);
  // The name netX stands for the device opened last, and finds nothing while none is open.
  EXPECT_EQ(net_device_find("netX"), nullptr);
  ASSERT_EQ(net_device_open(a->netdev), 0);
  // Opening an open device succeeds without calling the driver again, so opens stays at 1.
  EXPECT_EQ(net_device_open(a->netdev), 0);
  EXPECT_EQ(a->opens, 1);
  // A driver failure is passed back unchanged and leaves b closed, so netX still means a.
  b->open_rc = error(ZEIO, MC_DRIVER, 1);
  EXPECT_EQ(net_device_open(b->netdev), b->open_rc);
  EXPECT_FALSE(net_device_is_open(b->netdev));
  EXPECT_EQ(net_device_find("netX"), a->netdev);
  b->open_rc = 0;
  ASSERT_EQ(net_device_open(b->netdev), 0);
  EXPECT_EQ(net_device_last_opened(), b->netdev);
  net_device_close(b->netdev);
  // The second close does nothing. With b gone, the last opened device is a again, since a was
  // never closed.
  net_device_close(b->netdev);
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(net_device_last_opened(), a->netdev);
}

TEST_F(NetDevice, LinkDownReplacesOnlyUpOrUnknown) {
  net_device* netdev = add(mac_a)->netdev;
  EXPECT_EQ(netdev->link_rc, NETDEV_LINK_UNKNOWN);
  net_device_link_down(netdev);
  EXPECT_EQ(netdev->link_rc, NETDEV_LINK_DOWN);
  net_device_link_up(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  int driver_error = error(ZEIO, MC_DRIVER, 7);
  net_device_link_error(netdev, driver_error);
  // A specific driver error says more than a plain link down, so it must survive this call.
  net_device_link_down(netdev);
  EXPECT_EQ(netdev->link_rc, driver_error);
}

TEST_F(NetDevice, TransmitOnClosedDeviceFailsAndFreesTheBuffer) {
  net_device* netdev = add(mac_a)->netdev;
  // The buffer belongs to net_device_transmit from the call on, even when it fails; the caller
  // must not free or reuse it.
  EXPECT_EQ(net_device_transmit(netdev, frame()), error(ZENETUNREACH, MC_NET, NETDEV_MODULE));
  EXPECT_EQ(netdev->tx_stats.bad, 1u);
  EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

TEST_F(NetDevice, NullOperationsAfterTheDriverLeaves) {
  net_device* netdev = add(mac_a)->netdev;
  // Swapping the operations table keeps the device registered while its driver is gone, and open
  // then reports ZENODEV.
  netdev->op = &net_device_null_operations;
  EXPECT_EQ(net_device_open(netdev), error(ZENODEV, MC_NET, NETDEV_NULL_MODULE));
}

TEST(NetDeviceStatistics, ErrorSlotsKeepTheFourMostFrequent) {
  net_device_statistics stats = {};
  for (int i = 1; i <= 3; i++) net_device_record_error(&stats, -i);
  stats.good++;
  EXPECT_EQ(stats.good, 1u);
  EXPECT_EQ(stats.bad, 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(stats.errors[i].count, 1u);
  // A code already held only raises its count, here slot 1 to 2. The new -4 takes the free slot 3,
  // leaving counts 1, 2, 1, 1.
  net_device_record_error(&stats, -2);
  net_device_record_error(&stats, -4);
  net_device_record_error(&stats, -5);  // every slot counted: slot 0 (count 1) goes
  EXPECT_EQ(stats.errors[0].rc, -5);
  EXPECT_EQ(stats.errors[1].count, 2u);
  EXPECT_EQ(stats.errors[3].rc, -4);
}

// Deferral and resend, with the driver completing from inside its transmit
// and from its poll.
class NetDeviceTransmit : public NetDevice,
                          public ::testing::WithParamInterface<completion_mode> {};

TEST_P(NetDeviceTransmit, DeferredBuffersGoOutOnePerSuccessfulCompletion) {
  fake_nic* nic = add(mac_a);
  nic->mode = GetParam();
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  net_device* netdev = nic->netdev;

  // A full ring is no failure to the sender: transmit returns 0 and keeps the buffer, but each
  // deferral is recorded as an error.
  nic->ring_full = true;
  EXPECT_EQ(net_device_transmit(netdev, frame()), 0);  // tag 1, deferred
  EXPECT_EQ(net_device_transmit(netdev, frame()), 0);  // tag 2, deferred
  EXPECT_EQ(netdev->tx_stats.errors[0].rc, error(ZENOBUFS, MC_NET, NETDEV_MODULE));
  EXPECT_EQ(netdev->tx_stats.errors[0].count, 2u);
  EXPECT_TRUE(nic->sent.empty());

  nic->ring_full = false;
  nic->ring_size = 1;
  EXPECT_EQ(net_device_transmit(netdev, frame()), 0);  // tag 3, accepted
  if (GetParam() == completion_mode::in_transmit) {
    // Each completion inside transmit releases the next deferred buffer
    // once the transmit has returned.
    ASSERT_EQ(nic->sent.size(), 3u);
    // Tag 3 went straight to the driver as sent[0]; the deferred frames follow in the order they
    // were queued.
    EXPECT_EQ(nic->sent[1][0], 1);
    EXPECT_EQ(nic->sent[2][0], 2);
    EXPECT_EQ(netdev->tx_stats.good, 3u);
  } else {
    ASSERT_EQ(nic->sent.size(), 1u);
    net_device_poll(netdev);  // completes 3, resends 1
    ASSERT_EQ(nic->sent.size(), 2u);
    EXPECT_EQ(nic->sent[1][0], 1);
    EXPECT_FALSE(list_empty(&netdev->tx_deferred));  // 2 still waits
    net_device_poll(netdev);  // completes 1, resends 2
    ASSERT_EQ(nic->sent.size(), 3u);
    EXPECT_EQ(nic->sent[2][0], 2);
    // Frame 2 has been sent but not completed, and good counts completions, so one more poll is
    // needed to reach 3.
    net_device_poll(netdev);
    EXPECT_EQ(netdev->tx_stats.good, 3u);
  }
  EXPECT_TRUE(list_empty(&netdev->tx_deferred));
  EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

TEST_P(NetDeviceTransmit, FailedCompletionCancelsEveryDeferredBuffer) {
  fake_nic* nic = add(mac_a);
  nic->mode = GetParam();
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  net_device* netdev = nic->netdev;
  nic->ring_full = true;
  net_device_transmit(netdev, frame());
  net_device_transmit(netdev, frame());
  nic->ring_full = false;
  nic->complete_rc = error(ZEIO, MC_DRIVER, 3);
  net_device_transmit(netdev, frame());
  // With completion from poll the failure arrives only here; with completion in transmit it has
  // already happened.
  net_device_poll(netdev);
  EXPECT_EQ(nic->sent.size(), 1u);
  EXPECT_TRUE(list_empty(&netdev->tx_deferred));
  EXPECT_EQ(netdev->tx_stats.good, 0u);
  EXPECT_EQ(netdev->tx_stats.bad, 2u + 1u + 2u);  // two deferrals, the failure, two cancels
}

TEST_P(NetDeviceTransmit, CloseCompletesQueuedBuffers) {
  fake_nic* nic = add(mac_a);
  // Completion starts out in poll whatever the parameter, so the first frame stays on the one-slot
  // ring and the second is deferred. The tested mode is set just before the close, which must
  // empty both lists either way.
  nic->mode = completion_mode::in_poll;
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  nic->ring_size = 1;
  net_device_transmit(nic->netdev, frame());
  net_device_transmit(nic->netdev, frame());
  nic->rx.push_back(eth_frame(mac_a, mac_b, 0x0800, bytes(46)));
  nic->mode = GetParam();
  net_device_close(nic->netdev);
  EXPECT_TRUE(list_empty(&nic->netdev->tx_queue));
  EXPECT_TRUE(list_empty(&nic->netdev->tx_deferred));
}

INSTANTIATE_TEST_SUITE_P(BothModes, NetDeviceTransmit,
                         ::testing::Values(completion_mode::in_transmit, completion_mode::in_poll));

TEST_F(NetDevice, TransmitFinishCountsWithOrWithoutBuffer) {
  net_device* netdev = add(mac_a)->netdev;
  // Neither call needs a queued buffer: the first has none, and the second passes a frame that was
  // never transmitted. Each counts once, by its status.
  net_device_transmit_finish(netdev, nullptr, 0);
  net_device_transmit_finish(netdev, frame(), error(ZEIO, MC_DRIVER, 1));
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  EXPECT_EQ(netdev->tx_stats.bad, 1u);
}

TEST_F(NetDevice, FrozenReceiveIsPolledButLeftQueued) {
  fake_nic* nic = add(mac_a);
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  // Freezing stops the processing of received frames but not the driver's poll, so the frame moves
  // to rx_queue and waits there.
  nic->netdev->state |= NETDEV_RX_FROZEN;
  nic->rx.push_back(eth_frame(mac_a, mac_b, 0x1234, bytes(46)));
  net_poll();
  EXPECT_EQ(nic->polls, 1);
  EXPECT_FALSE(list_empty(&nic->netdev->rx_queue));
  nic->netdev->state &= ~NETDEV_RX_FROZEN;
  net_poll();
  EXPECT_TRUE(list_empty(&nic->netdev->rx_queue));
  // Protocol 0x1234 is nobody's: a receive error.
  EXPECT_EQ(nic->netdev->rx_stats.errors[0].rc, error(ZENOTSUP, MC_NET, NETDEV_MODULE));
}

TEST_F(NetDevice, ShortFramesAreCountedAndDropped) {
  fake_nic* nic = add(mac_a);
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  // Lengths 0, 1 and 13 cannot hold the 14-byte header. Lengths 14 and 15 can, but their type
  // reads 0xffff. All five count as bad.
  for (size_t len : {0, 1, 13, 14, 15}) nic->rx.push_back(bytes(len, 0xff));
  net_poll();
  EXPECT_EQ(nic->netdev->rx_stats.bad, 5u);
  EXPECT_EQ(nic->netdev->rx_stats.errors[0].rc, error(ZEINVAL, MC_NET, ETHERNET_MODULE));
}

TEST_F(NetDevice, OversizeFrameIsRefusedBeforeTheDriver) {
  fake_nic* nic = add(mac_a);
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  static const net_protocol fake_proto = {"fake", nullptr, nullptr, 0x3412, 0};
  io_buffer* iobuf = io_buffer_alloc(1600);
  // The headroom leaves space for a link-layer header, so the refusal comes from the payload, one
  // byte over the MTU of 1500.
  io_buffer_reserve(iobuf, 64);
  io_buffer_put(iobuf, 1501);
  EXPECT_EQ(net_transmit(iobuf, nic->netdev, &fake_proto, eth_broadcast, mac_a),
            error(ZEMSGSIZE, MC_NET, NETDEV_MODULE));
  EXPECT_TRUE(nic->sent.empty());
}

}  // namespace

namespace {

// A configurator whose job stays open until the test or the device ends it.
struct fake_config_job {
  reference_count refcnt;
  interface job;
  // Starts at 1, neither success nor a negative error, so a job that was never closed can be told
  // apart.
  int closed_rc = 1;
};
fake_config_job config_job;
int start_rc = 0;

// Reached through the job interface when the other end closes. It keeps the status for the test,
// then shuts down its own end with it.
void fake_job_close(fake_config_job* j, int rc) {
  j->closed_rc = rc;
  interface_shutdown(&j->job, rc);
}
const interface_operation fake_job_ops[] = {INTF_OP(close, fake_job_close)};
const interface_descriptor fake_job_desc = INTF_DESC(fake_config_job, job, fake_job_ops);

// A set start_rc fails before anything is plugged. Otherwise the job is joined to the device's
// interface and stays in progress until one end closes.
int fake_config_start(interface* job, net_device*) {
  if (start_rc) return start_rc;
  interface_plug_both(&config_job.job, job);
  return 0;
}
// Returning 0 makes a configurator unsuitable: configuring with it gives ZENOTSUP, while
// net_device_configure_all still succeeds. A null pointer in that place, as in "fake", sets no
// such condition.
int never_applies(net_device*) { return 0; }

const net_device_configurator test_configurators[] = {
    {"fake", nullptr, fake_config_start},
    {"never", never_applies, fake_config_start},
};
const net_device_configurator* const test_configurator_rows[] = {&test_configurators[0],
                                                                  &test_configurators[1]};

TEST_F(NetDevice, ClosingEndsARunningConfiguration) {
  auto saved = net_device_configurators_table;
  net_device_configurators_table = {test_configurator_rows, test_configurator_rows + 2};
  // The job is a static object, so dropping its last reference must not free memory.
  reference_init(&config_job.refcnt, reference_free_static);
  interface_init(&config_job.job, &fake_job_desc, &config_job.refcnt);

  fake_nic* nic = add(mac_a);
  net_device* netdev = nic->netdev;
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(net_device_configurator_find("fake"), &test_configurators[0]);
  EXPECT_EQ(net_device_configure(netdev, &test_configurators[1]),
            error(ZENOTSUP, MC_NET, NETDEV_MODULE));
  ASSERT_EQ(net_device_configure_all(netdev), 0);
  EXPECT_TRUE(net_device_configuration_in_progress(netdev));
  EXPECT_FALSE(net_device_configuration_ok(netdev));
  net_device_close(netdev);
  EXPECT_FALSE(net_device_configuration_in_progress(netdev));
  EXPECT_EQ(error_base_of(config_job.closed_rc), ZECANCELED);
  EXPECT_EQ(error_base_of(netdev->configs[0].rc), ZECANCELED);

  // A job that ends by itself leaves its status; a start error is stored.
  ASSERT_EQ(net_device_open(netdev), 0);
  ASSERT_EQ(net_device_configure(netdev, &test_configurators[0]), 0);
  // This time the job's side ends it, with status 0, so the configuration counts as successful
  // while the device stays open.
  interface_close(&config_job.job, 0);
  EXPECT_TRUE(net_device_configuration_ok(netdev));
  start_rc = error(ZEIO, MC_NET, 99);
  EXPECT_EQ(net_device_configure(netdev, &test_configurators[0]), start_rc);
  EXPECT_EQ(netdev->configs[0].rc, start_rc);

  // The NIC goes while the test's table is still installed, and the list is cleared so that
  // TearDown does not free it twice. Only then do the usual configurators return.
  fake_nic_free(nic);
  nics.clear();
  net_device_configurators_table = saved;
}

}  // namespace

namespace {

struct fake_dma {
  dma_device dma;
  int maps = 0, unmaps = 0;
  int map_rc = 0;
};
fake_dma the_dma;

int fake_map(dma_device*, dma_mapping* map, void*, size_t, int flags) {
  EXPECT_EQ(flags, DMA_TX);
  // A refused mapping returns before the counter moves, so maps counts successes only.
  if (the_dma.map_rc) return the_dma.map_rc;
  the_dma.maps++;
  map->dma = &the_dma.dma;
  map->token = 1;
  return 0;
}
void fake_unmap(dma_device*, dma_mapping*) { the_dma.unmaps++; }
const dma_operations fake_dma_ops = {fake_map, fake_unmap};

TEST_F(NetDevice, TransmitBuffersAreMappedOnceAndUnmappedOnCompletion) {
  the_dma.dma.op = &fake_dma_ops;
  fake_nic* nic = add(mac_a);
  nic->netdev->dma = &the_dma.dma;
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  nic->ring_full = true;
  net_device_transmit(nic->netdev, frame());  // mapped, then deferred
  nic->ring_full = false;
  net_device_transmit(nic->netdev, frame());
  net_device_poll(nic->netdev);  // completes the second, resends the first
  net_device_poll(nic->netdev);
  // The first frame was offered to the driver twice yet mapped once, as its mapping lasts through
  // deferral. Mapping again on resend would give 3.
  EXPECT_EQ(the_dma.maps, 2);
  EXPECT_EQ(the_dma.unmaps, 2);
  EXPECT_EQ(nic->netdev->tx_stats.good, 2u);

  the_dma.map_rc = error(ZENOMEM, MC_CORE, 0x26);
  // A mapping failure goes back to the caller unchanged, and the frame reaches neither the driver
  // nor the transmit queue.
  EXPECT_EQ(net_device_transmit(nic->netdev, frame()), the_dma.map_rc);
  EXPECT_EQ(nic->sent.size(), 2u);
  EXPECT_TRUE(list_empty(&nic->netdev->tx_queue));
}

}  // namespace
