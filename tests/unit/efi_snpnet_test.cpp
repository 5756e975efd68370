// Net device over a fake firmware Simple Network: binding and start from
// the mode, open with its retries and filter fallback, one transmit at a
// time completed through recycled buffers, bounded receive, link state,
// and the firmware's failures and nonsense sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/consumed/efi_snpnet.h"
#include "tests/host/fake_netfw.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// The module number in every error expected below; the last argument of error() and
// efi_driver_error() then tells the places within the driver apart.
constexpr uint32_t MOD = EFI_MODULE_SNPNET;

// No card exists after SetUp. A test adds one, changes its mode or its failures, and then calls
// bind(), because the driver reads the mode while it starts.
class EfiSnpNet : public ::testing::Test {
 protected:
  fake_firmware fwr;
  // Goes up with each frame made, so that the bytes in sent tell which frame went out.
  uint8_t tag = 1;

  void SetUp() override {
    efi_driver_reset_for_test();
    net_device_reset_for_test();
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
  }
  // The shutdown flag is cleared after the disconnect: when a test has set it, the driver must
  // still see it while it unwinds. The next test then starts with boot services available.
  void TearDown() override {
    efi_driver_disconnect_all();
    efi_shutdown_in_progress = 0;
    fake_netfw_reset();
  }
  // Reports a failed connection but still returns, as an ASSERT cannot be used in a function with
  // a result. Tests that go on to use the device check it for null or rely on the connection.
  net_device* bind(fake_snp& f) {
    EXPECT_EQ(efi_driver_connect_handle(f.handle), 0);
    efi_device* efidev = efi_device_find(f.handle);
    return efidev ? static_cast<net_device*>(efidev->priv) : nullptr;
  }
  fake_protocol* snp_record(fake_snp& f) { return fwr.find(f.handle, efi_simple_network_protocol_guid); }
  // The buffer is handed over with net_device_transmit: the tests do not free it afterwards, not
  // even when the transmit fails.
  io_buffer* frame(size_t len = 60) {
    io_buffer* iobuf = io_buffer_alloc(len);
    memset(io_buffer_put(iobuf, len), tag++, len);
    return iobuf;
  }
};

std::vector<uint8_t> bytes_of(io_buffer* iobuf) {
  auto* p = static_cast<uint8_t*>(iobuf->data);
  return {p, p + io_buffer_length(iobuf)};
}

// Looks through all the slots, since the place of an error depends on what was recorded before it;
// a slot with count 0 is unused and its rc means nothing.
bool has_error(const net_device_statistics& stats, int32_t rc) {
  for (const auto& slot : stats.errors)
    if (slot.count && slot.rc == rc) return true;
  return false;
}

// Walks the queue without taking anything off, so a test can count the frames and still dequeue
// them.
size_t queued(net_device* netdev) {
  size_t n = 0;
  list_for_each_entry(iobuf, &netdev->rx_queue, io_buffer, list) n++;
  return n;
}

TEST_F(EfiSnpNet, StartTakesAddressesAndSizesFromTheMode) {
  fake_snp& f = add_fake_snp(fwr, 1);
  // Gives a max_pkt_len of 9014, the 9000 bytes plus the 14-byte media header, and an mtu of 9000
  // again.
  f.mode.max_packet_size = 9000;
  net_device* netdev = bind(f);
  ASSERT_NE(netdev, nullptr);

  // Starting the driver does not initialise the card; that waits for the open.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"start"}));
  EXPECT_EQ(f.mode.state, EFI_SIMPLE_NETWORK_STARTED);
  EXPECT_EQ(0, memcmp(netdev->hw_addr, f.mode.permanent_address.addr, 6));
  EXPECT_EQ(0, memcmp(netdev->ll_addr, f.mode.current_address.addr, 6));
  EXPECT_EQ(netdev->max_pkt_len, 9014u);
  EXPECT_EQ(netdev->mtu, 9000u);
  EXPECT_STREQ(netdev->name, "net0");
  EXPECT_EQ(net_device_find("net0"), netdev);
  EXPECT_STREQ(netdev->dev->driver_name, "SNP");
  // rfind with position 0 can match just at the front, so this tests for the prefix.
  EXPECT_EQ(std::string(netdev->dev->name).rfind("SNP-", 0), 0u);
  EXPECT_EQ(netdev->dev->parent, &efi_device_find(f.handle)->dev);
  EXPECT_EQ(netdev->link_rc, 0);  // no media detection: up at once

  // Opened exclusively by the system's image.
  ASSERT_EQ(snp_record(f)->opens.size(), 1u);
  EXPECT_EQ(snp_record(f)->opens[0].attributes,
            EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  EXPECT_EQ(snp_record(f)->opens[0].agent, fwr.image);
}

// A card the firmware left initialised is brought back to started with a shutdown, and start is
// not called on it. Both kinds of card thus reach the open in the same state.
TEST_F(EfiSnpNet, InitialisedCardIsShutDownAtStartAndInitialisedAtOpen) {
  fake_snp& f = add_fake_snp(fwr, 1);
  f.mode.state = EFI_SIMPLE_NETWORK_INITIALIZED;
  net_device* netdev = bind(f);
  ASSERT_NE(netdev, nullptr);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"shutdown"}));
  EXPECT_EQ(f.mode.state, EFI_SIMPLE_NETWORK_STARTED);

  f.calls.clear();
  ASSERT_EQ(net_device_open(netdev), 0);
  // The station address is set both before and after initialising, and the filters come last. The
  // comparison is exact, so an extra or reordered call fails here.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"station_address", "initialize", "station_address",
                                               "receive_filters"}));
  EXPECT_EQ(f.mode.state, EFI_SIMPLE_NETWORK_INITIALIZED);
  EXPECT_EQ(f.filters_accepted, 0x1fu);  // everything the card supports

  f.calls.clear();
  net_device_close(netdev);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"shutdown"}));
}

TEST_F(EfiSnpNet, ReceiveFiltersFallBackInOrderAndOpenSucceedsWithoutAny) {
  fake_snp& f = add_fake_snp(fwr, 1);
  // The first attempt is the card's whole mask, 0x0f. The later ones are fixed combinations that
  // the mask does not limit: 0x15 contains 0x10, which this mask lacks.
  f.mode.receive_filter_mask = 0x0f;
  f.filters_refused = {0x0f, 0x07};
  net_device* netdev = bind(f);
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(f.filters_tried, (std::vector<uint32_t>{0x0f, 0x07, 0x15}));
  EXPECT_EQ(f.filters_accepted, 0x15u);
  net_device_close(netdev);

  f.filters_tried.clear();
  f.filters_accepted = 0;
  // With all five refused the open still returns 0, so a card without working filters remains
  // usable.
  f.filters_refused = {0x0f, 0x07, 0x15, 0x05, 0x01};
  EXPECT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(f.filters_tried, (std::vector<uint32_t>{0x0f, 0x07, 0x15, 0x05, 0x01}));
}

TEST_F(EfiSnpNet, MediaAppearingOnlyAfterReinitialisingIsWaitedFor) {
  fake_snp& f = add_fake_snp(fwr, 1);
  f.mode.media_present_supported = 1;
  // The fake shows media from the third initialisation on, so the open has to shut down and
  // initialise again rather than just wait.
  f.media_after_inits = 3;
  net_device* netdev = bind(f);
  EXPECT_EQ(netdev->link_rc, NETDEV_LINK_DOWN);  // no media at start
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(f.inits, 3);
  // The link state is brought up to date by the poll, which is why it is checked after one and not
  // right after the open.
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, 0);

  // Media that never comes: ten attempts, then the device opens anyway.
  net_device_close(netdev);
  // The count starts again from zero so that the limit of ten applies to this open alone.
  f.inits = 0;
  f.media_after_inits = 100;
  EXPECT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(f.inits, 10);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, NETDEV_LINK_DOWN);
}

TEST_F(EfiSnpNet, WithoutMediaDetectionTheLinkStaysUp) {
  fake_snp& f = add_fake_snp(fwr, 1);
  net_device* netdev = bind(f);
  ASSERT_EQ(net_device_open(netdev), 0);
  // The mode does not claim to support media detection, so this value means nothing and must not
  // take the link down.
  f.mode.media_present = 0;
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, 0);
}

TEST_F(EfiSnpNet, OneTransmitAtATimeCompletedByRecycledBuffers) {
  fake_snp& f = add_fake_snp(fwr, 1);
  net_device* netdev = bind(f);
  ASSERT_EQ(net_device_open(netdev), 0);

  io_buffer* a = frame();
  io_buffer* b = frame();
  // Copied before the transmit, since the buffers belong to the net device afterwards and may be
  // gone once complete.
  std::vector<uint8_t> a_bytes = bytes_of(a), b_bytes = bytes_of(b);
  ASSERT_EQ(net_device_transmit(netdev, a), 0);
  ASSERT_EQ(net_device_transmit(netdev, b), 0);
  ASSERT_EQ(f.sent.size(), 1u);  // the second waits
  EXPECT_EQ(f.sent[0], a_bytes);

  // One poll does both steps: the recycled buffer completes a, which frees the single transmit
  // slot, and b leaves the queue for the card.
  net_device_poll(netdev);  // completes a, sends b
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[1], b_bytes);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 2u);
  EXPECT_TRUE(list_empty(&netdev->tx_queue));

  // Idle polls ask for the status only now and then; a recycled buffer
  // with nothing in flight is counted as an error when they do.
  uint32_t bad = netdev->tx_stats.bad;
  f.recycle_bogus = true;
  f.calls.clear();
  // Two full idle intervals give exactly two status calls. Other methods are called as well, so
  // the names are counted instead of comparing the whole list.
  for (unsigned i = 0; i < 2 * EFI_SNP_STATUS_IDLE_POLLS; i++) net_device_poll(netdev);
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "get_status"), 2);
  EXPECT_EQ(netdev->tx_stats.bad, bad + 1);
  EXPECT_TRUE(has_error(netdev->tx_stats, error(ZEPIPE, MC_DRIVER, MOD)));

  // With a transmit in flight every poll asks.
  f.recycle_bogus = false;
  f.calls.clear();
  ASSERT_EQ(net_device_transmit(netdev, frame()), 0);
  net_device_poll(netdev);
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "get_status"), 1);
  EXPECT_EQ(netdev->tx_stats.good, 3u);
}

// The two failures add up in tx_stats.bad: the refused transmit makes it 1, and the frame still in
// flight at the close makes it 2.
TEST_F(EfiSnpNet, TransmitFailureIsReturnedAndCloseCancelsTheOneInFlight) {
  fake_snp& f = add_fake_snp(fwr, 1);
  net_device* netdev = bind(f);
  ASSERT_EQ(net_device_open(netdev), 0);
  // Failures are injected by method name and last until the map is cleared.
  f.fail["transmit"] = EFI_DEVICE_ERROR;
  EXPECT_EQ(net_device_transmit(netdev, frame()), efi_driver_error(EFI_DEVICE_ERROR, MOD, 6));
  EXPECT_EQ(error_base_of(netdev->tx_stats.errors[0].rc), ZEFIRMWARE);
  f.fail.clear();

  ASSERT_EQ(net_device_transmit(netdev, frame()), 0);
  net_device_close(netdev);
  EXPECT_TRUE(list_empty(&netdev->tx_queue));
  EXPECT_EQ(netdev->tx_stats.bad, 2u);
}

TEST_F(EfiSnpNet, FourFramesPerPoll) {
  fake_snp& f = add_fake_snp(fwr, 1);
  net_device* netdev = bind(f);
  ASSERT_EQ(net_device_open(netdev), 0);
  // Each frame has its own length, 60 to 64, and its own filling, so lost, merged or reordered
  // frames would all show when they are dequeued.
  for (uint8_t i = 0; i < 5; i++) f.rx.push_back(std::vector<uint8_t>(60 + i, i));

  // The limit keeps one poll from being held up by a busy card; the fifth frame stays with the
  // firmware until the next poll.
  net_device_poll(netdev);
  EXPECT_EQ(queued(netdev), 4u);
  net_device_poll(netdev);
  EXPECT_EQ(queued(netdev), 5u);
  for (uint8_t i = 0; i < 5; i++) {
    io_buffer* iobuf = net_device_receive_dequeue(netdev);
    EXPECT_EQ(bytes_of(iobuf), std::vector<uint8_t>(60 + i, i));
    io_buffer_free(iobuf);
  }
  net_device_poll(netdev);  // nothing waiting: no error
  EXPECT_EQ(netdev->rx_stats.bad, 0u);
  EXPECT_EQ(netdev->rx_stats.good, 5u);
}

// Each case ends with one error in the receive statistics and nothing queued. A failed status is
// recorded there too, although a transmit is what made the poll ask. In the last case Receive
// succeeds but claims 1048576 bytes for a 60-byte frame, which must be refused before the length
// is used.
TEST_F(EfiSnpNet, FirmwareReceiveFailuresAndNonsenseLengthsAreRecorded) {
  struct {
    const char* what;
    const char* method;
    efi_status status;
    uint64_t claim;  // length Receive reports
    size_t frame_len;
    int32_t rc;
  } cases[] = {
      {"status fails", "get_status", EFI_DEVICE_ERROR, 0, 60, efi_driver_error(EFI_DEVICE_ERROR, MOD, 7)},
      {"receive fails", "receive", EFI_DEVICE_ERROR, 0, 60, efi_driver_error(EFI_DEVICE_ERROR, MOD, 8)},
      {"frame too long", nullptr, 0, 0, 4000, efi_driver_error(EFI_BUFFER_TOO_SMALL, MOD, 8)},
      {"length past the buffer", nullptr, 0, 1u << 20, 60, error(ZEMSGSIZE, MC_DRIVER, MOD, 12)},
  };
  uint8_t node = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cards of earlier cases stay bound until TearDown, so each case needs a device node and an
    // address of its own.
    fake_snp& f = add_fake_snp(fwr, node++);
    f.mode.current_address.addr[5] = node;  // distinct addresses
    net_device* netdev = bind(f);
    ASSERT_EQ(net_device_open(netdev), 0);
    if (c.method) f.fail[c.method] = c.status;
    f.rx_claim_len = c.claim;
    f.rx.push_back(std::vector<uint8_t>(c.frame_len, 0x5a));
    // A transmit in flight makes the poll ask for the status.
    ASSERT_EQ(net_device_transmit(netdev, frame()), 0);
    net_device_poll(netdev);
    EXPECT_EQ(queued(netdev), 0u);
    EXPECT_EQ(netdev->rx_stats.bad, 1u);
    EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
    // A failed status ends the poll before any frame is fetched.
    if (std::string(c.what) == "status fails")
      EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "receive"), 0);
  }
}

// Whichever step fails, the ones before it must be undone: the protocol closed, no child left,
// priv null and no net device registered. The huge packet size plus 14 is 0xfffffffe, which still
// fits 32 bits, so a test for wrapping alone would not refuse it.
TEST_F(EfiSnpNet, StartFailuresUnwindAndLeaveTheProtocolFree) {
  struct {
    const char* what;
    void (*setup)(fake_snp&);
    int32_t rc;
  } cases[] = {
      {"start fails", [](fake_snp& f) { f.fail["start"] = EFI_DEVICE_ERROR; },
       efi_driver_error(EFI_DEVICE_ERROR, MOD, 2)},
      {"shutdown fails", [](fake_snp& f) {
         // An initialised card is what makes the start call shutdown at all.
         f.mode.state = EFI_SIMPLE_NETWORK_INITIALIZED;
         f.fail["shutdown"] = EFI_DEVICE_ERROR;
       }, efi_driver_error(EFI_DEVICE_ERROR, MOD, 3)},
      {"8-byte address", [](fake_snp& f) { f.mode.hw_address_size = 8; },
       error(ZENOTSUP, MC_DRIVER, MOD, 9)},
      {"no packet size", [](fake_snp& f) { f.mode.max_packet_size = 0; },
       error(ZENOTSUP, MC_DRIVER, MOD, 10)},
      {"huge packet size", [](fake_snp& f) { f.mode.max_packet_size = 0xfffffff0; },
       error(ZENOTSUP, MC_DRIVER, MOD, 10)},
      {"short media header", [](fake_snp& f) { f.mode.media_header_size = 4; },
       error(ZENOTSUP, MC_DRIVER, MOD, 10)},
      {"no mode", [](fake_snp& f) { f.snp.mode = nullptr; }, error(ZENODEV, MC_DRIVER, MOD, 11)},
  };
  uint8_t node = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_snp& f = add_fake_snp(fwr, node++);
    c.setup(f);
    // Built by hand and started directly, so that the exact error of the start is seen and not
    // what connecting makes of it.
    efi_device efidev{};
    efidev.device = f.handle;
    // A zeroed list head is not an empty list; it has to point to itself before children can be
    // added or list_empty asked.
    list_init(&efidev.dev.children);
    EXPECT_EQ(efi_snp_net_start(&efidev), c.rc);
    EXPECT_TRUE(snp_record(f)->opens.empty());
    EXPECT_TRUE(list_empty(&efidev.dev.children));
    EXPECT_EQ(efidev.priv, nullptr);
    EXPECT_TRUE(list_empty(&net_devices));
  }
}

TEST_F(EfiSnpNet, OnlyHandlesWithSimpleNetworkThatTheSystemDoesNotProvide) {
  fake_snp& f = add_fake_snp(fwr, 1);
  efi_handle bare = fwr.add_device(2);
  const efi_driver* snp = nullptr;
  for_each_table_entry(d, efi_drivers)
    if (std::string(d->name) == "SNP") snp = d;
  ASSERT_NE(snp, nullptr);
  EXPECT_EQ(snp->supported(f.handle), 0);
  EXPECT_EQ(snp->supported(bare), efi_driver_error(EFI_UNSUPPORTED, MOD));

  auto saved = efi_net_provided_handle;
  // The hook is global, so the old value is put back below. The check between is an EXPECT, which
  // does not leave the test early and skip that.
  efi_net_provided_handle = [](efi_handle) { return true; };
  EXPECT_EQ(snp->supported(f.handle), error(ZENOTTY, MC_DRIVER, MOD));
  efi_net_provided_handle = saved;
}

TEST_F(EfiSnpNet, StopUnregistersStopsTheFirmwareAndReleasesIt) {
  fake_snp& f = add_fake_snp(fwr, 1);
  net_device* netdev = bind(f);
  ASSERT_EQ(net_device_open(netdev), 0);
  f.calls.clear();
  efi_driver_disconnect_handle(f.handle);
  EXPECT_EQ(efi_device_find(f.handle), nullptr);
  EXPECT_TRUE(list_empty(&net_devices));
  // The reverse of bringing the card up: shutdown undoes initialize, then stop undoes start. The
  // protocol is closed as well, as the empty opens show.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"shutdown", "stop"}));
  EXPECT_EQ(f.mode.state, EFI_SIMPLE_NETWORK_STOPPED);
  EXPECT_TRUE(snp_record(f)->opens.empty());

  // The firmware's own drivers can take it again: a second connect works.
  EXPECT_NE(bind(f), nullptr);
}

TEST_F(EfiSnpNet, AfterBootServicesNothingTouchesTheFirmware) {
  fake_snp& f = add_fake_snp(fwr, 1);
  net_device* netdev = bind(f);
  ASSERT_EQ(net_device_open(netdev), 0);
  f.rx.push_back(std::vector<uint8_t>(60, 1));
  f.calls.clear();
  // Set after the open, with a frame waiting at the card. The transmit is then refused, the poll
  // leaves the frame alone, and the disconnect removes the net device without calling shutdown or
  // stop.
  efi_shutdown_in_progress = 1;
  EXPECT_EQ(net_device_transmit(netdev, frame()), error(ZECANCELED, MC_DRIVER, MOD));
  net_device_poll(netdev);
  efi_driver_disconnect_handle(f.handle);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(list_empty(&net_devices));
}

}  // namespace
