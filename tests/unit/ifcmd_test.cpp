// Interface and network commands over fake net devices and the captured console.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/job.h"
#include "core/process.h"
#include "core/retry.h"
#include "net/arp.h"
#include "net/fragment.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "shell/autoboot.h"
#include "shell/command.h"
#include "shell/commands/ifcmd.h"
#include "shell/net_options.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// `rest` follows the name directly, so it must bring its own leading space, as in " <interface>
// <server type>", or be empty for a command without arguments. The name appears twice: in the
// syntax line and at the end of the documentation address.
std::string usage(const std::string& name, const std::string& rest) {
  return "Usage:\n\n  " + name + rest + "\n\nSee " ZUVO_DOCS_BASE "/cmd/" + name +
         " for further information\n";
}

// Expected output takes its error wording from here, so the tests fix where a message appears and
// for which status, not how it reads.
std::string text(int rc) { return error_message_text(rc); }

// Moves the clock on every scheduler step, as the firmware's timer does
// while the job monitor waits, and runs the retry timers.
void tick() {
  // The clock moves before the timers run, so the timers see the new time within the same step. At
  // 32 ticks a step, 512 ticks take 16 steps; without this no timeout under test would ever come
  // due.
  fake_time_advance_ticks(32);
  retry_step();
}

// A configurator that ends its job at once with the status the test chose
// for each device, and remembers which devices it ran on.
struct fake_conf_job {
  // SetUp initialises this count with reference_free_static because the object is a static one and
  // must not be handed to the heap.
  reference_count refcnt;
  interface job;
};
// One object serves every device in turn. That works because each job has already ended when
// fake_conf_start returns, so the next start can initialise the interface again.
fake_conf_job conf_job;
// Keyed by device name. A name that a test leaves out reads as 0, so configuration succeeds by
// default.
std::map<std::string, int> conf_result;
std::vector<std::string> conf_started;

// If the other end closes first, the job shuts its own side with the same status.
void conf_job_close(fake_conf_job* j, int rc) { interface_shutdown(&j->job, rc); }
const interface_operation conf_job_ops[] = {INTF_OP(close, conf_job_close)};
const interface_descriptor conf_job_desc = INTF_DESC(fake_conf_job, job, conf_job_ops);

// The outcome travels through the job interface, not through the return value: 0 only says that
// the job was started. The interface must be initialised and plugged into the caller's job before
// the shutdown, or the status would have nobody to reach.
int fake_conf_start(interface* job, net_device* netdev) {
  conf_started.push_back(netdev->name);
  interface_init(&conf_job.job, &conf_job_desc, &conf_job.refcnt);
  interface_plug_both(&conf_job.job, job);
  interface_shutdown(&conf_job.job, conf_result[netdev->name]);
  return 0;
}
// "fake" is the name that the -c option selects in the tests below.
const net_device_configurator fake_configurator = {"fake", nullptr, fake_conf_start};
const net_device_configurator* const fake_configurator_rows[] = {&fake_configurator};

// Each test starts with a zeroed clock, an empty console, no queued keys and a configurator table
// that holds only the fake one. Tests add devices through add() and drive commands through run().
class InterfaceCommands : public ::testing::Test {
 protected:
  // Declared first, so it is constructed before the other members and destroyed after them, once
  // TearDown has run.
  zuvo_test::root_state_guard restore_;
  void SetUp() override {
    fake_time_reset();
    console_clear();
    console_input_clear();
    ticker_.start();
    reference_init(&conf_job.refcnt, reference_free_static);
    saved_configurators_ = net_device_configurators_table;
    // The table is a begin/end pair; the second pointer is one past the single row.
    net_device_configurators_table = {fake_configurator_rows, fake_configurator_rows + 1};
    conf_result.clear();
    conf_started.clear();
  }
  void TearDown() override {
    // The fixture owns the devices that add() returned, so tests must not free them.
    for (fake_nic* nic : nics_) fake_nic_free(nic);
    ipv4_reset_for_test();
    ticker_.stop();
    // The table is global, so the saved range goes back in; otherwise the fake rows would stay
    // selectable after this test.
    net_device_configurators_table = saved_configurators_;
  }
  // Registers a fake device whose MAC ends in `last`; its link is up.
  fake_nic* add(uint8_t last) {
    // The leading 2 marks a locally administered unicast address. add(0xa) gives
    // 02:00:00:00:00:0a, the form the expected output shows.
    const uint8_t mac[6] = {2, 0, 0, 0, 0, last};
    fake_nic* nic = fake_nic_alloc(mac);
    // Names follow the order of registration: the first device added is net0, the next net1.
    // EXPECT is used because ASSERT macros need a function that returns void.
    EXPECT_EQ(net_device_register(nic->netdev), 0);
    net_device_link_up(nic->netdev);
    nics_.push_back(nic);
    return nic;
  }
  // Clears the captured output first, so the result holds this command's text alone. Queued key
  // presses are left in place. `rc` must not be null.
  std::string run(const char* line, int* rc) {
    console_clear();
    *rc = command_line_run(line);
    return console_output();
  }

  // In order of registration, so nics_[0] is net0.
  std::vector<fake_nic*> nics_;
  ticker ticker_{tick, false};
  decltype(net_device_configurators_table) saved_configurators_;
};

constexpr int32_t OPT_ENODEV = error(ZENODEV, MC_CORE, 22);
constexpr int32_t OPT_ENOTSUP = error(ZENOTSUP, MC_CORE, 22);
constexpr int32_t OPT_ERANGE = error(ZERANGE, MC_CORE, 22);
// Three of these codes share ZEINVAL and differ only in the last argument: 1 for a bad integer, 2
// for an unknown option, 3 for a missing argument. Comparing the base error alone could not tell
// them apart.
constexpr int32_t OPT_EUNKNOWN = error(ZEINVAL, MC_CORE, 22, 2);
constexpr int32_t OPT_EMISSING = error(ZEINVAL, MC_CORE, 22, 3);
constexpr int32_t OPT_EINTEGER = error(ZEINVAL, MC_CORE, 22, 1);
// Asking for help ends with a nonzero status, so it does not count as a successful run.
constexpr int32_t OPT_EHELP = error(ZECANCELED, MC_CORE, 22, 1);

// One device is registered so that "net0" resolves and the cases reach the argument after it:
// "pxebs net0 x1" must fail on the number, not on the name.
TEST_F(InterfaceCommands, UsageAndArgumentErrors) {
  add(0xa);
  const std::string ifs = " [<interface>...]";
  // ifconf and dhcp accept the same options, so both share this text.
  const std::string conf = " [-c|--configurator <configurator>] [-t|--timeout <timeout>]" + ifs;
  struct Case {
    const char* line;
    std::string output;
    int rc;
  } cases[] = {
      {"ifopen --help", usage("ifopen", ifs), OPT_EHELP},
      {"ifclose -x", "Unrecognised option \"-x\"\n" + usage("ifclose", ifs), OPT_EUNKNOWN},
      {"ifstat -h", usage("ifstat", ifs), OPT_EHELP},
      {"ifconf --help", usage("ifconf", conf), OPT_EHELP},
      {"dhcp --help", usage("dhcp", conf), OPT_EHELP},
      {"ifconf -t", "Option \"t\" requires an argument\n" + usage("ifconf", conf), OPT_EMISSING},
      {"ifconf -t 12a net0", "\"12a\": invalid integer value\n", OPT_EINTEGER},
      {"ifconf -c nosuch net0", "\"nosuch\": no such configurator\n", OPT_ENOTSUP},
      {"iflinkwait --help", usage("iflinkwait", " [-t|--timeout <timeout>]" + ifs), OPT_EHELP},
      {"autoboot --help", usage("autoboot", ifs), OPT_EHELP},
      {"pxebs", usage("pxebs", " <interface> <server type>"), OPT_ERANGE},
      {"pxebs net0 1 2", usage("pxebs", " <interface> <server type>"), OPT_ERANGE},
      {"pxebs nosuch 1", "\"nosuch\": no such network device\n", OPT_ENODEV},
      {"pxebs net0 x1", "\"x1\": invalid integer value\n", OPT_EINTEGER},
      {"ipstat net0", usage("ipstat", ""), OPT_ERANGE},
      {"route net0", usage("route", ""), OPT_ERANGE},
      {"nstat net0", usage("nstat", ""), OPT_ERANGE},
      {"nstat --help", usage("nstat", ""), OPT_EHELP},
  };
  // Both checks append the command line, since a failure would otherwise not show which row it
  // came from.
  for (const Case& c : cases) {
    int rc;
    EXPECT_EQ(run(c.line, &rc), c.output) << c.line;
    EXPECT_EQ(rc, c.rc) << c.line;
  }
  // None of them touched the device.
  EXPECT_EQ(nics_[0]->opens, 0);
  EXPECT_TRUE(conf_started.empty());
}

// 0x10005 is 65541, above the 16-bit limit of 65535. Cut to 16 bits it would become 5 and look
// like a valid type, so the command must refuse it before sending. The number itself parses, which
// is why the error carries the command's module and not the option parser's.
TEST_F(InterfaceCommands, PxebsRejectsServerTypesBeyondSixteenBits) {
  add(0xa);
  int rc;
  std::string out = run("pxebs net0 0x10005", &rc);
  EXPECT_EQ(rc, error(ZERANGE, MC_OTHER, IFCMD_MODULE));
  EXPECT_EQ(out, "Could not discover boot server on net0: " + text(rc) + "\n");
  EXPECT_EQ(nics_[0]->sent.size(), 0u);
}

TEST_F(InterfaceCommands, PxebsWaitsForDiscoveryUntilCancelled) {
  fake_nic* nic = add(0xa);
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  // Queued beforehand because run() returns only when the command has ended, and nothing else here
  // would cancel the wait.
  console_queue_key(3, 64);  // Ctrl-C
  int rc;
  std::string out = run("pxebs net0 7", &rc);
  EXPECT_EQ(error_base_of(rc), ZECANCELED);
  // The same status is printed twice: once to finish the progress line and once in the command's
  // own failure message.
  EXPECT_EQ(out, "PXEBS (net0 type 7)... " + text(rc) + "\nCould not discover boot server on net0: " +
                     text(rc) + "\n");
  EXPECT_FALSE(nic->sent.empty());  // a discovery request went out
}

TEST_F(InterfaceCommands, IfstatFormats) {
  fake_nic* a = add(0xa);
  fake_nic* b = add(0xb);
  ASSERT_EQ(net_device_open(a->netdev), 0);
  a->netdev->tx_stats.good = 3;
  a->netdev->rx_stats.good = 5;
  // b: closed, link down, two transmit errors of one kind, one receive error.
  int txe = error(ZEIO, MC_DRIVER, 99);
  int rxe = error(ZENOMEM, MC_DRIVER, 99);
  // Recording one code twice must give a single line with a count, "2 x", while the TXE total also
  // reads 2.
  net_device_record_error(&b->netdev->tx_stats, txe);
  net_device_record_error(&b->netdev->tx_stats, txe);
  net_device_record_error(&b->netdev->rx_stats, rxe);
  // add() brought the link up. Taking it down sets link_rc, whose text fills the "Link status"
  // line.
  net_device_link_down(b->netdev);

  // With the link up and no errors recorded, the link status and error lines are absent, so this
  // device takes two lines only.
  const std::string a_status =
      "net0: 02:00:00:00:00:0a using fake on fake (Ethernet) [open]\n"
      "  [Link:up, TX:3 TXE:0 RX:5 RXE:0]\n";
  const std::string b_status =
      "net1: 02:00:00:00:00:0b using fake on fake (Ethernet) [closed]\n"
      "  [Link:down, TX:0 TXE:2 RX:0 RXE:1]\n"
      "  [Link status: " + text(b->netdev->link_rc) + "]\n"
      "  [TXE: 2 x \"" + text(txe) + "\"]\n"
      "  [RXE: 1 x \"" + text(rxe) + "\"]\n";
  int rc;
  EXPECT_EQ(run("ifstat", &rc), a_status + b_status);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(run("ifstat net1", &rc), b_status);
  EXPECT_EQ(rc, 0);

  // An unknown name is reported and the next one still runs; the status is
  // the last name's.
  EXPECT_EQ(run("ifstat nosuch net0", &rc), "\"nosuch\": no such network device\n" + a_status);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(run("ifstat net0 nosuch", &rc), a_status + "\"nosuch\": no such network device\n");
  EXPECT_EQ(rc, OPT_ENODEV);
  // "netX" is the most recently opened device.
  EXPECT_EQ(run("ifstat netX", &rc), a_status);
}

TEST_F(InterfaceCommands, NoDevicesMeansNoSuchDevice) {
  for (const char* line : {"ifstat", "ifopen", "ifclose", "ifconf", "iflinkwait", "autoboot"}) {
    int rc;
    EXPECT_EQ(run(line, &rc), "") << line;
    EXPECT_EQ(rc, IFCMD_ENODEV) << line;
  }
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix. Later tests use the same idiom.
  EXPECT_EQ(text(IFCMD_ENODEV).rfind("No such device", 0), 0u);
}

TEST_F(InterfaceCommands, IfopenAndIfclose) {
  fake_nic* a = add(0xa);
  fake_nic* b = add(0xb);
  int refused = error(ZEIO, MC_DRIVER, 99);
  a->open_rc = refused;
  int rc;
  // Every device is opened; the last device's status is returned.
  EXPECT_EQ(run("ifopen", &rc), "Could not open net0: " + text(refused) + "\n");
  // net0 failed, yet the status is 0 because net1 came last and opened.
  EXPECT_EQ(rc, 0);
  // The fake counts the attempt even though the open was refused.
  EXPECT_EQ(a->opens, 1);
  EXPECT_EQ(b->opens, 1);
  EXPECT_FALSE(net_device_is_open(a->netdev));
  EXPECT_TRUE(net_device_is_open(b->netdev));

  a->open_rc = 0;
  b->open_rc = refused;
  // net1 is still open from the first run. It has to be closed so that the next ifopen really
  // opens it again and meets the refusal.
  run("ifclose net1", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(net_device_is_open(b->netdev));
  EXPECT_EQ(run("ifopen", &rc), "Could not open net1: " + text(refused) + "\n");
  EXPECT_EQ(rc, refused);
  EXPECT_TRUE(net_device_is_open(a->netdev));

  // "ifclose" without names closes every device and succeeds.
  EXPECT_EQ(run("ifclose", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(net_device_is_open(a->netdev));
  // Only the final ifclose closed net0; the refused open at the start led to no close.
  EXPECT_EQ(a->closes, 1);
}

TEST_F(InterfaceCommands, IfconfStopsAtTheFirstSuccess) {
  fake_nic* a = add(0xa);
  fake_nic* b = add(0xb);
  fake_nic* c = add(0xc);
  int failed = error(ZEIO, MC_NET, 99);
  // net1 and net2 have no entry and therefore succeed.
  conf_result["net0"] = failed;
  int rc;
  // Without names: net0 fails and is closed again, net1 succeeds, net2 is
  // never touched.
  std::string out = run("ifconf", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(conf_started, (std::vector<std::string>{"net0", "net1"}));
  EXPECT_FALSE(net_device_is_open(a->netdev));
  EXPECT_TRUE(net_device_is_open(b->netdev));
  EXPECT_EQ(c->opens, 0);
  // Without a named configurator the line ends with the general "none succeeded" status instead of
  // the configurator's own error. With "-c fake" further down, the command returns `failed`
  // itself.
  EXPECT_EQ(out, "Configuring (net0 02:00:00:00:00:0a)... " + text(IFCONF_NONE_SUCCEEDED) +
                     "\nConfiguring (net1 02:00:00:00:00:0b)... ok\n");

  // With names: the first that succeeds ends the walk.
  conf_started.clear();
  out = run("dhcp -c fake net2 net0", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(conf_started, (std::vector<std::string>{"net2"}));
  EXPECT_EQ(out, "Configuring [fake] (net2 02:00:00:00:00:0c)... ok\n");
  EXPECT_FALSE(net_device_is_open(a->netdev));

  // An unknown name does not stop the walk; every failure returns the last.
  conf_started.clear();
  // net0 still has its failure from above, so both known devices now fail. net1 was left open by
  // the first run, and the failure must close it.
  conf_result["net1"] = failed;
  out = run("ifconf -c fake nosuch net1 net0", &rc);
  EXPECT_EQ(rc, failed);
  EXPECT_EQ(conf_started, (std::vector<std::string>{"net1", "net0"}));
  EXPECT_EQ(out.rfind("\"nosuch\": no such network device\n", 0), 0u);
  EXPECT_FALSE(net_device_is_open(b->netdev));
}

TEST_F(InterfaceCommands, IfconfWithoutLinkTimesOutAndCloses) {
  fake_nic* a = add(0xa);
  net_device_link_down(a->netdev);
  int rc;
  std::string out = run("ifconf -t 2048 net0", &rc);
  EXPECT_EQ(error_base_of(rc), ZETIMEDOUT);
  // The monitor's dots, then its error; configuration never started.
  EXPECT_EQ(out.rfind("Waiting for link-up on net0...", 0), 0u);
  const std::string tail = ". " + text(rc) + "\n";
  // Guards the substr below: with a shorter output the unsigned subtraction would wrap and substr
  // would throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(out.find("Configuring"), std::string::npos);
  // SetUp reset the clock and only tick() advances it, so this shows that the command really
  // waited.
  EXPECT_GE(fake_ticks(), LINK_WAIT_TIMEOUT);
  EXPECT_TRUE(conf_started.empty());
  EXPECT_EQ(a->opens, 1);
  EXPECT_FALSE(net_device_is_open(a->netdev));
}

TEST_F(InterfaceCommands, IflinkwaitAlwaysWaitsAndClosesOnFailure) {
  fake_nic* a = add(0xa);
  fake_nic* b = add(0xb);
  net_device_link_down(a->netdev);
  int rc;
  // net0's link never comes up within the timeout; net1's is up at the
  // first poll, which ends the walk.
  std::string out = run("iflinkwait -t 512", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out.rfind("Waiting for link-up on net0... ", 0), 0u);
  // The leading newline shows that net0's line was finished before the wait on net1 began.
  EXPECT_NE(out.find("\nWaiting for link-up on net1... ok\n"), std::string::npos);
  EXPECT_FALSE(net_device_is_open(a->netdev));
  EXPECT_TRUE(net_device_is_open(b->netdev));
}

TEST_F(InterfaceCommands, WalkSurvivesAPayloadThatRemovesItsDevice) {
  add(0xa);
  add(0xb);
  add(0xc);
  // Static because a member function of a local class cannot use the automatic variables around
  // it. It also outlives the test body, hence the clear() before use.
  static std::vector<std::string> seen;
  seen.clear();
  struct payloads {
    static int remove_first(net_device* netdev, void*) {
      seen.push_back(netdev->name);
      // The device leaves the list while the walk is standing on it, so the walk cannot rely on
      // that device to find the next one. Its fake_nic stays in nics_ and is freed in TearDown.
      if (seen.size() == 1) net_device_unregister(netdev);
      // A walk stuck on the removed device ends here rather than hanging.
      return seen.size() > 5 ? 0 : error(ZEIO, MC_NET, 99);
    }
  };
  static constinit const interface_command_descriptor desc =
      IFCOMMAND_DESC_NO_OPTIONS(payloads::remove_first, 1);
  char name[] = "test";
  char* argv[] = {name, nullptr};
  // The descriptor is run directly and not through command_line_run, so the test resets the option
  // parser itself.
  options_reset();
  EXPECT_EQ(interface_command_run(1, argv, &desc), error(ZEIO, MC_NET, 99));
  // Each device appears exactly once: the removal neither ends the walk, nor repeats net0, nor
  // skips net1.
  EXPECT_EQ(seen, (std::vector<std::string>{"net0", "net1", "net2"}));
}

TEST_F(InterfaceCommands, AutobootTriesEveryDeviceWithoutTheBootFilter) {
  fake_nic* a = add(0xa);
  fake_nic* b = add(0xb);
  int refused = error(ZEIO, MC_DRIVER, 99);
  int no_memory = error(ZENOMEM, MC_DRIVER, 99);
  // The two errors differ, so the returned status tells which device was tried last.
  a->open_rc = refused;
  b->open_rc = no_memory;
  // The boot sequence would try only the loading device; the command does not.
  const uint8_t mac_a[6] = {2, 0, 0, 0, 0, 0xa};
  // Names net0 as the loading device. If the filter applied, net1 would not be tried and its
  // message would be missing below.
  autoboot_device_set_link_address(mac_a, 6);
  int rc;
  EXPECT_EQ(run("autoboot", &rc), "Could not open net0: " + text(refused) +
                                      "\nCould not open net1: " + text(no_memory) + "\n");
  EXPECT_EQ(rc, no_memory);
  EXPECT_EQ(run("autoboot net1", &rc), "Could not open net1: " + text(no_memory) + "\n");
  // Still 1 from the first run: naming net1 keeps the command away from net0.
  EXPECT_EQ(a->opens, 1);
  // Clears the link address set above, which is global and would otherwise reach later tests.
  autoboot_reset_for_test();
}

TEST_F(InterfaceCommands, RouteAndIpstatFormats) {
  fake_nic* a = add(0xa);
  fake_nic* b = add(0xb);
  ASSERT_EQ(net_device_open(a->netdev), 0);
  // Copies the bytes in written order, so the value is in network order whatever the host's byte
  // order.
  auto ip = [](uint8_t w, uint8_t x, uint8_t y, uint8_t z) {
    uint8_t bytes[4] = {w, x, y, z};
    uint32_t v;
    memcpy(&v, bytes, 4);
    return v;
  };
  // net1 has no gateway and is never opened, so its line lacks "gw" and ends in "(inaccessible)".
  // Its route is added first but listed second, so the output does not follow the order of
  // insertion.
  ASSERT_EQ(ipv4_add_miniroute(b->netdev, ip(192, 168, 0, 2), ip(255, 255, 0, 0), 0), 0);
  ASSERT_EQ(ipv4_add_miniroute(a->netdev, ip(10, 0, 0, 5), ip(255, 255, 255, 0),
                               ip(10, 0, 0, 1)),
            0);
  int rc;
  // The link-local addresses derive from the MAC: 02:00:00:00:00:0a has bit 0x02 of its first byte
  // flipped to give 00 and ff:fe put in the middle, giving 0000:00ff:fe00:000a, written
  // fe80::ff:fe00:a.
  EXPECT_EQ(run("route", &rc),
            "net0: 10.0.0.5/255.255.255.0 gw 10.0.0.1\n"
            "net0: fe80::ff:fe00:a/64\n"
            "net1: 192.168.0.2/255.255.0.0 (inaccessible)\n"
            "net1: fe80::ff:fe00:b/64 (inaccessible)\n");
  EXPECT_EQ(rc, 0);

  ipv4_stats = {};
  // Each counter gets its own value, so two swapped fields would show in the output. in_octets
  // breaks the sequence: held in 32 bits, 0x100000000 would print as 0.
  ipv4_stats.in_receives = 1;
  ipv4_stats.in_mcast_pkts = 2;
  ipv4_stats.in_bcast_pkts = 3;
  ipv4_stats.in_octets = 0x100000000ull;  // beyond 32 bits
  ipv4_stats.in_hdr_errors = 5;
  ipv4_stats.in_addr_errors = 6;
  ipv4_stats.in_unknown_protos = 7;
  ipv4_stats.in_truncated_pkts = 8;
  ipv4_stats.reasm_reqds = 9;
  ipv4_stats.reasm_oks = 10;
  ipv4_stats.reasm_fails = 11;
  ipv4_stats.in_delivers = 12;
  ipv4_stats.out_requests = 13;
  ipv4_stats.out_no_routes = 14;
  ipv4_stats.out_transmits = 15;
  ipv4_stats.out_mcast_pkts = 16;
  ipv4_stats.out_bcast_pkts = 17;
  ipv4_stats.out_octets = 18;
  EXPECT_EQ(run("ipstat", &rc),
            "IP version 4:\n"
            "  InReceives:1 InMcastPkts:2 InBcastPkts:3 InOctets:4294967296\n"
            "  InHdrErrors:5 InAddrErrors:6 InUnknownProtos:7 InTruncatedPkts:8\n"
            "  ReasmReqds:9 ReasmOKs:10 ReasmFails:11\n"
            "  InDelivers:12 OutRequests:13 OutNoRoutes:14\n"
            "  OutTransmits:15 OutMcastPkts:16 OutBcastPkts:17 OutOctets:18\n"
            "IP version 6:\n"
            "  InReceives:0 InMcastPkts:0 InBcastPkts:0 InOctets:0\n"
            "  InHdrErrors:0 InAddrErrors:0 InUnknownProtos:0 InTruncatedPkts:0\n"
            "  ReasmReqds:0 ReasmOKs:0 ReasmFails:0\n"
            "  InDelivers:0 OutRequests:0 OutNoRoutes:0\n"
            "  OutTransmits:0 OutMcastPkts:0 OutBcastPkts:0 OutOctets:0\n");
  EXPECT_EQ(rc, 0);
}

TEST_F(InterfaceCommands, NstatListsTheCacheMostRecentFirst) {
  fake_nic* a = add(0xa);
  ASSERT_EQ(net_device_open(a->netdev), 0);
  const uint8_t known[4] = {10, 0, 0, 7};
  const uint8_t known_mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
  const uint8_t pending[4] = {10, 0, 0, 8};
  const uint8_t source[4] = {10, 0, 0, 5};
  // Defined before the pending entry, so it must be listed after it.
  ASSERT_EQ(neighbour_define(a->netdev, &ipv4_protocol, known, known_mac), 0);
  io_buffer* iobuf = io_buffer_alloc(128);
  ASSERT_NE(iobuf, nullptr);
  // Leaves 64 bytes of headroom in front of the 20-byte payload, where lower layers can prepend
  // their headers.
  io_buffer_reserve(iobuf, 64);
  io_buffer_put(iobuf, 20);
  // Sending to a neighbour whose address is not known yet creates the entry that stays
  // "(incomplete)" until an answer arrives.
  ASSERT_EQ(arp_tx(iobuf, a->netdev, &ipv4_protocol, pending, source, a->netdev->ll_addr), 0);
  int rc;
  EXPECT_EQ(run("nstat", &rc),
            "net0 IP 10.0.0.8 is Ethernet (incomplete) (ARP)\n"
            "net0 IP 10.0.0.7 is Ethernet 52:54:00:12:34:56\n");
  EXPECT_EQ(rc, 0);
  // Once answered the entry shows its address and no discovery.
  const uint8_t answer[6] = {0x52, 0x54, 0, 0, 0, 8};
  // The answer fills in the existing entry, which keeps its place at the top of the list.
  ASSERT_EQ(neighbour_update(a->netdev, &ipv4_protocol, pending, answer), 0);
  EXPECT_EQ(run("nstat", &rc),
            "net0 IP 10.0.0.8 is Ethernet 52:54:00:00:00:08\n"
            "net0 IP 10.0.0.7 is Ethernet 52:54:00:12:34:56\n");
  net_device_close(a->netdev);  // empties the cache
  EXPECT_EQ(run("nstat", &rc), "");
}

// Needs no devices, so it does without the fixture. Names are collected in table order and
// commands outside the list are skipped, so others may stand in between, but a missing, doubled or
// misplaced one fails the comparison.
TEST(InterfaceCommandTable, CommandsInDesignedOrder) {
  const std::vector<std::string> ours = {"dhcp",  "pxebs",  "ifopen", "ifclose",
                                         "ifstat", "ifconf", "iflinkwait", "ipstat",
                                         "nstat", "route",  "autoboot"};
  std::vector<std::string> present;
  for (const command* cmd : commands_table)
    for (const std::string& name : ours)
      if (name == cmd->name) present.push_back(name);
  EXPECT_EQ(present, ours);
}

}  // namespace
