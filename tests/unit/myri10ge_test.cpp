// 10-gigabit firmware-mailbox driver against a card model: the MAC address
// from the EEPROM's string area, the option sector shown as "nvo" and
// written back through the capability, the firmware brought up command by
// command, frames through the two-slot send ring and the receive ring with
// its done queue, link changes through the interrupt record, and the
// faults: failed and unanswered commands, ring sizes and offsets the driver
// cannot use, lengths past the buffer, send-done counts beyond what was
// posted, an EEPROM that never gets ready. Ends with the proof against real
// servers through the model.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/settings/settings.h"
#include "drivers/ethernet/myri10ge.h"
#include "tests/host/fake_myri10ge.h"
#include "tests/host/host_timer.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Builds the complete error code, place included, so a comparison fails even when the right kind
// of error comes from the wrong step.
int myri_error(uint32_t base, uint32_t at) { return error(base, MC_DRIVER, MYRI10GE_MODULE, at); }


// Every entry, the last one too, gets its own NUL: {"SN=1", "PC=10G"} becomes 12 bytes.
std::string strings(std::initializer_list<const char*> list) {
  std::string s;
  for (const char* t : list) s.append(t).push_back('\0');
  return s;
}

class Myri10ge : public pci_nic_test<fake_myri10ge> {
 protected:
  myri10ge_private* m() { return priv<myri10ge_private>(); }
  // Checks with EXPECT because gtest's ASSERT macros need a function returning void. A failed
  // probe therefore doesn't stop here, and the netdev test keeps open() from running without a
  // device.
  fake_myri10ge& up() {
    auto& d = make();
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
};

TEST_F(Myri10ge, ProbeOpenClose) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "myri10ge");
  const uint8_t mac[6] = {0x00, 0x60, 0xdd, 0x47, 0xab, 0xcd};
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(mac, mac + 6));
  EXPECT_TRUE(d.intx_disabled());
  open();
  // The whole sequence is compared, so a command added, dropped or moved fails. Command 1 comes
  // first and is also the last one after close. OpenFailures picks 22, from the middle, and 14,
  // the final one, so its cleanup is checked from a half-done and a nearly complete bring-up.
  EXPECT_EQ(d.commands, (std::vector<uint32_t>{1, 13, 3, 9, 10, 17, 22, 26, 24, 11, 12, 6, 7, 16, 5,
                                              4, 31, 14}));
  EXPECT_EQ(d.last_data[13], 0x80000080u);
  // 1514 is the 14-byte Ethernet header plus 1500 bytes of payload; command 5 carries two bytes
  // more.
  EXPECT_EQ(d.last_data[16], 1514u);
  EXPECT_EQ(d.last_data[5], 1516u);
  EXPECT_EQ(bytes(d.mac, d.mac + 6), bytes(mac, mac + 6));
  EXPECT_TRUE(d.running);
  EXPECT_EQ(d.rx_posted(), 8u);
  net_device_irq(netdev, 1);
  EXPECT_FALSE(d.intx_disabled());
  net_device_irq(netdev, 0);
  EXPECT_TRUE(d.intx_disabled());
  net_device_close(netdev);
  EXPECT_FALSE(d.running);
  EXPECT_EQ(d.commands.back(), 1u);
  EXPECT_EQ(m()->area, nullptr);
  // Opening again shows that close left the card usable. The device is then removed while still
  // open, so removal itself has to release what open took for the DMA counts to balance.
  open();
  remove();
  EXPECT_EQ(d.fn->allocs, d.fn->frees);
  EXPECT_EQ(d.fn->maps, d.fn->unmaps);
}

TEST_F(Myri10ge, CarriesFramesRoundBothRings) {
  auto& d = up();
  // Forty rounds pass the two send slots twenty times and the eight posted receive buffers five
  // times, so wrapped indexes are exercised. Lengths grow by one each round, and the flipped top
  // bit keeps a received frame from matching the one just sent.
  for (int i = 0; i < 40; i++) {
    SCOPED_TRACE(i);
    auto tag = static_cast<uint8_t>(i);
    ASSERT_EQ(send(frame(60 + i, tag)), 0);
    EXPECT_EQ(d.sent.back(), frame(60 + i, tag));
    ASSERT_TRUE(d.deliver(frame(64 + i, tag ^ 0x80)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, tag ^ 0x80)});
  }
  EXPECT_EQ(netdev->tx_stats.good, 40u);
  // Below the 60-byte Ethernet minimum without CRC, the frame must go out with 18 bytes added.
  // They have to be zero, so leftovers from another frame would fail the comparison.
  ASSERT_EQ(send(frame(42, 1)), 0);
  bytes padded = frame(42, 1);
  padded.resize(60, 0);
  EXPECT_EQ(d.sent.back(), padded);
  ASSERT_TRUE(d.deliver(frame(1514, 2)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(1514, 2)});
}

TEST_F(Myri10ge, ThirdOutstandingTransmitRefused) {
  auto& d = up();
  // Holding completions keeps both slots occupied, which is what makes the third send fail.
  d.tx_hold = true;
  ASSERT_EQ(send(frame(60, 1)), 0);
  ASSERT_EQ(send(frame(60, 2)), 0);
  EXPECT_EQ(send(frame(60, 3)), myri_error(ZENOBUFS, MYRI10GE_AT_TX));
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 2u);
  ASSERT_EQ(send(frame(60, 4)), 0);
  // A send-done count past what was posted completes only what was.
  d.report_sent(7);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 3u);
  // Three frames have been accepted by now, the refused one not among them, so both counters must
  // agree despite the reported 7. The next send shows that the ring still takes frames.
  EXPECT_EQ(m()->tx_done, m()->tx_posted);
  ASSERT_EQ(send(frame(60, 5)), 0);
}

// The good cases differ in their last octet, which tells the two addresses apart. The cut-short
// case gives its length, 18, explicitly: it holds five octets and, unlike the output of strings(),
// no closing NUL.
TEST_F(Myri10ge, MacAddressStrings) {
  struct {
    const char* what;
    std::string strings;
    int rc;
    uint8_t last;
  } cases[] = {
      {"serial number, then the address", strings({"SN=1", "MAC=00:60:dd:01:02:03"}), 0, 0x03},
      {"a later address wins", strings({"MAC=00:60:dd:01:02:03", "MAC=00:60:dd:01:02:09"}), 0, 0x09},
      {"no address", strings({"SN=1", "PC=10G"}), myri_error(ZENOTSUP, MYRI10GE_AT_MAC), 0},
      {"address cut short at the end", std::string("MAC=00:60:dd:01:02", 18),
       myri_error(ZENOTSUP, MYRI10GE_AT_MAC), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.strings);
    EXPECT_EQ(probe(), c.rc);
    // The address is read only after a successful probe; a failed one must leave no net device
    // registered.
    if (c.rc == 0) EXPECT_EQ(netdev->hw_addr[5], c.last);
    else EXPECT_EQ(net_device_find("net0"), nullptr);
  }
  // A string area the locator reports longer than 256 bytes.
  auto& d = make(std::string(300, 'x'));
  (void)d;
  EXPECT_EQ(probe(), myri_error(ZENOTSUP, MYRI10GE_AT_MAC));
}

TEST_F(Myri10ge, NoCapability) {
  auto& d = make();
  // Zeroing the PCI status register clears its capability-list bit. Probe then stops at the MAC
  // step with the same code as for a card whose strings hold no address.
  d.fn->set16(0x06, 0);  // no capability list
  EXPECT_EQ(probe(), myri_error(ZENOTSUP, MYRI10GE_AT_MAC));
}

TEST_F(Myri10ge, OptionsInTheLastSector) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  settings_block* nvo = settings_find_child(&netdev->settings.block, "nvo");
  ASSERT_NE(nvo, nullptr);
  EXPECT_EQ(m()->nvo.address, 0x10000u);
  const setting* hostname = setting_definition_find("hostname");
  ASSERT_NE(hostname, nullptr);
  ASSERT_EQ(setting_store(nvo, hostname, "myri", 4), 0);
  const std::string word = "myri";
  auto at = std::search(d.eeprom.begin() + 0x10000, d.eeprom.begin() + 0x10200, word.begin(), word.end());
  EXPECT_NE(at, d.eeprom.begin() + 0x10200) << "written to the option sector";
  // The next probe reads it back.
  std::vector<uint8_t> kept = d.eeprom;
  auto& again = make();
  again.eeprom = kept;
  ASSERT_EQ(probe(), 0);
  char text[16] = {};
  nvo = settings_find_child(&netdev->settings.block, "nvo");
  ASSERT_NE(nvo, nullptr);
  ASSERT_GT(setting_fetch_string(nvo, hostname, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "myri");
  // An EEPROM that never gets ready: a bounded wait and a clear error.
  again.write_busy_polls = -1;
  uint64_t start = fake_time_microseconds();
  EXPECT_EQ(setting_store(nvo, hostname, "late", 4), myri_error(ZETIMEDOUT, MYRI10GE_AT_NVS));
  EXPECT_LE(fake_time_microseconds() - start, 2'000'000u);
}

TEST_F(Myri10ge, OptionsNotOffered) {
  struct {
    const char* what;
    uint32_t at, value;
  } cases[] = {
      {"header says no options", 0x18, 0},
      {"string area reaches the last sector", 0x14, 0xfffc},
      {"sector larger than the EEPROM", 0xc, 0x40000},
  };
  // Options are an extra: in each case probe must still succeed and merely leave out the "nvo"
  // block.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    store_be32(&d.eeprom[c.at], c.value);
    // Moving the string area also needs a length at its new place. With 0x100 there, 0xfffc +
    // 0x100 = 0x100fc, beyond 0x10000 where the option sector starts.
    if (c.at == 0x14) store_be32(&d.eeprom[0xfffc], 0x100);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(settings_find_child(&netdev->settings.block, "nvo"), nullptr);
  }
}

TEST_F(Myri10ge, OpenFailures) {
  struct {
    const char* what;
    void (*fault)(fake_myri10ge&);
    int rc;
  } cases[] = {
      {"command fails", [](fake_myri10ge& d) { d.fail_command = 22; },
       myri_error(ZEIO, MYRI10GE_AT_COMMAND)},
      {"command never answered", [](fake_myri10ge& d) { d.silent_command = 14; },
       myri_error(ZETIMEDOUT, MYRI10GE_AT_COMMAND)},
      {"send ring not a power of two", [](fake_myri10ge& d) { d.tx_ring_bytes = 48; },
       myri_error(ZEPROTO, MYRI10GE_AT_RING)},
      {"receive ring smaller than the buffers posted", [](fake_myri10ge& d) { d.rx_ring_bytes = 32; },
       myri_error(ZEPROTO, MYRI10GE_AT_RING)},
      {"send ring outside the window", [](fake_myri10ge& d) { d.tx_offset = 0xffff80; },
       myri_error(ZERANGE, MYRI10GE_AT_RING)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    // Set only after probe has succeeded, so the error can come from nowhere but open. The
    // captureless lambdas convert to the plain function pointer in the table.
    c.fault(d);
    uint64_t start = fake_time_microseconds();
    EXPECT_EQ(net_device_open(netdev), c.rc);
    EXPECT_LE(fake_time_microseconds() - start, 5'000'000u) << "bounded waiting";
    EXPECT_EQ(m()->area, nullptr);
    EXPECT_EQ(d.rx_posted(), 0u) << "the firmware was reset before its buffers went back";
    // Removal after a failed open must neither leak nor free twice, which the equal counts check.
    remove();
    EXPECT_EQ(d.fn->allocs, d.fn->frees);
  }
}

TEST_F(Myri10ge, BadReceiveLengthsAreDropped) {
  // 1515 is one past the longest accepted frame and 0xffff the largest 16-bit value. The frame
  // itself stays 100 bytes; only the reported length lies.
  for (int length : {1515, 0xffff}) {
    SCOPED_TRACE(length);
    auto& d = up();
    // Twenty bad frames outnumber the eight posted buffers, so a driver that failed to post a slot
    // again would run dry before the good full-size frame arrives.
    expect_bad_frames_recycled(
        20, [&] { return d.deliver(frame(100, 0x55), length); }, frame(1514, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(errors_of(netdev->rx_stats, myri_error(ZEIO, MYRI10GE_AT_RX)), 20u);
  }
}

TEST_F(Myri10ge, LinkChangesAndInterruptRecord) {
  auto& d = up();
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev)) << "reported as the firmware came up";
  EXPECT_EQ(d.deasserts, 1);
  EXPECT_EQ(d.claims, 2) << "the claim and its second word";
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  // A record that never clears: the wait is bounded and polling goes on.
  d.valid_stuck = true;
  // The link change gives the poll a record to handle while the wait runs out. Its news must still
  // be taken, and the frame afterwards shows that reception survives.
  d.set_link(false);
  uint64_t start = fake_time_microseconds();
  net_device_poll(netdev);
  EXPECT_LE(fake_time_microseconds() - start, 100'000u);
  EXPECT_FALSE(net_device_link_ok(netdev));
  ASSERT_TRUE(d.deliver(frame(80, 1)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(80, 1)});
}

// Joins the shared tap test to this card: make_device supplies the model, and wire_deliver hands
// it frames from the network, passing back whether it took them.
class PeerFakeNicMyri10ge : public tap_nic_test<fake_myri10ge> {
 protected:
  fake_myri10ge& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicMyri10ge, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
