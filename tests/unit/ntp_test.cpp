// NTP client and the "ntp" command against a scripted server on a fake
// net device.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "core/wall_clock.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/ntp.h"
#include "shell/command.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_platform_settings.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Runs the "ntp" command from start to finish on a simulated clock. While a command runs, each
// tick moves time on, lets on_tick look at what the client sent, polls the stack and steps the
// retry timers. server_answers installs a scripted server in on_tick, which records each request
// and queues replies on the fake NIC. The tests then judge the console text, wall_clock_offset and
// the recorded requests. on_tick and the offset are globals, so the fixture clears them between
// tests.
const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x05};
const uint8_t server_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x7b};
constexpr uint64_t UNIX_NOW = 1700000000;

std::string text(int rc) { return error_message_text(rc); }

// One captured query: the client's source port, the UDP payload alone, and the tick at which the
// server saw it. Bytes 40 to 47 of the payload are the NTP transmit timestamp, big-endian seconds
// and then fraction.
struct request {
  uint16_t sport;
  bytes pkt;
  uint64_t tick;
  uint32_t seconds() const { return load_be32(&pkt[40]); }
  uint32_t fraction() const { return load_be32(&pkt[44]); }
};

std::function<void()> on_tick;
// The order matters: a reply queued by on_tick reaches the stack in the same tick, before
// retry_step can act on an expired timer. A request sent from retry_step is first seen one tick,
// 32 time units, later.
void tick() {
  fake_time_advance_ticks(32);
  if (on_tick) on_tick();
  net_poll();
  retry_step();
}

class Ntp : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so these two guards outlast everything declared below
  // them.
  zuvo_test::system_rbg_guard rbg_guard_;
  zuvo_test::root_state_guard restore_;
  fake_nic* nic = nullptr;
  uint32_t us = ip4(10, 0, 0, 5), server = ip4(10, 0, 0, 123), other = ip4(10, 0, 0, 124);
  ticker ticker_{tick, false};
  std::vector<request> requests;

  void SetUp() override {
    fake_time_reset();
    console_clear();
    wall_clock_set(UNIX_NOW);
    wall_clock_offset = 0;
    // Each query carries an unpredictable fraction, so the random generator is set up before any
    // command runs.
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    nic = fake_nic_alloc(our_mac);
    nic->mode = completion_mode::in_transmit;
    ASSERT_EQ(net_device_register(nic->netdev), 0);
    ASSERT_EQ(net_device_open(nic->netdev), 0);
    net_device_link_up(nic->netdev);
    ASSERT_EQ(setting_store(&nic->netdev->settings.block, &ip_setting, &us, 4), 0);
    // Both hosts get a fixed neighbour entry, so a query goes out at once with no ARP exchange in
    // front of it.
    for (uint32_t s : {server, other})
      ASSERT_EQ(neighbour_define(nic->netdev, &ipv4_protocol, &s, server_mac), 0);
    nic->sent.clear();
  }
  void TearDown() override {
    // The stored function captures the fixture's this pointer and would dangle once the test
    // object is gone.
    on_tick = nullptr;
    wall_clock_offset = 0;
    ipv4_reset_for_test();
    fake_nic_free(nic);
  }
  // Runs `serve` on each new request to the server's port 123.
  void server_answers(std::function<void(const request&)> serve) {
    on_tick = [this, serve] {
      for (const bytes& f : nic->sent) {
        // Offsets assume 14 bytes of Ethernet and 20 of IPv4 header: 23 is the protocol (17 is
        // UDP), 30 the destination address, 34 and 36 the ports, and 42 the start of the payload.
        if (f.size() < 42 || f[23] != 17 || load_be16(&f[36]) != 123) continue;
        uint32_t dest;
        memcpy(&dest, &f[30], 4);
        EXPECT_EQ(dest, server);
        request r{load_be16(&f[34]), bytes(f.begin() + 42, f.end()), fake_ticks()};
        // Recorded before serve runs, so a handler that tests requests.size() already counts the
        // request it is answering.
        requests.push_back(r);
        serve(r);
      }
      nic->sent.clear();
    };
  }
  // A server reply to `r` whose receive timestamp is `delta` seconds after
  // the request's transmit timestamp.
  static bytes reply_to(const request& r, int32_t delta, uint8_t stratum = 2) {
    bytes p(48, 0);
    p[0] = 0x24;  // version 4, server
    p[1] = stratum;
    memcpy(&p[24], &r.pkt[40], 8);  // originate := our transmit
    // A negative delta works through unsigned wraparound: adding the cast of -30 takes 30 from the
    // seconds.
    store_be32(&p[32], r.seconds() + static_cast<uint32_t>(delta));
    store_be32(&p[40], r.seconds() + static_cast<uint32_t>(delta));
    return p;
  }
  // Queues pkt as a full frame to the port the request came from. A zero from stands for the usual
  // server.
  void answer(const request& r, const bytes& pkt, uint16_t sport = 123, uint32_t from = 0) {
    if (!from) from = server;
    ipv4_fields f{from, us};
    nic->rx.push_back(eth_frame(our_mac, server_mac, 0x0800,
                                ipv4_packet(f, udp_datagram(from, us, sport, r.sport, pkt))));
  }
  std::string run(const char* line, int* rc) {
    ticker_.start();
    console_clear();
    *rc = command_line_run(line);
    ticker_.stop();
    return console_output();
  }
};

TEST_F(Ntp, RequestBytesAndTheOffsetAccumulatesOverRuns) {
  int32_t delta = 100;
  // delta is captured by reference, so changing it later alters the replies of the server already
  // installed.
  server_answers([&](const request& r) { answer(r, reply_to(r, delta)); });
  int rc;
  EXPECT_EQ(run("ntp 10.0.0.123", &rc), "... ok\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(wall_clock_offset, 100);
  ASSERT_EQ(requests.size(), 1u);
  const bytes& pkt = requests[0].pkt;
  ASSERT_EQ(pkt.size(), 48u);
  // 0xe3 is binary 11 100 011: leap indicator 3 (clock not synchronised), version 4, mode 3
  // (client).
  EXPECT_EQ(pkt[0], 0xe3);
  EXPECT_EQ(bytes(pkt.begin() + 1, pkt.begin() + 40), bytes(39, 0));
  // NTP counts seconds from 1900 and Unix time from 1970, 2208988800 seconds apart.
  EXPECT_EQ(requests[0].seconds(), static_cast<uint32_t>(UNIX_NOW + 2208988800u));
  EXPECT_NE(requests[0].sport, 123);

  // The next run asks with the corrected clock and adds its own correction.
  delta = -30;
  requests.clear();
  EXPECT_EQ(run("ntp 10.0.0.123", &rc), "... ok\n");
  EXPECT_EQ(wall_clock_offset, 70);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].seconds(), static_cast<uint32_t>(UNIX_NOW + 100 + 2208988800u));
  EXPECT_EQ(time_now(), UNIX_NOW + 70);
}

TEST_F(Ntp, RepliesThatDoNotMatchAreIgnoredAndTheClientRetries) {
  // One way to ruin a valid reply: spoil edits the payload, while the last two fields change the
  // sender's port or address.
  struct Bad {
    const char* what;
    std::function<void(bytes&)> spoil;
    uint16_t sport = 123;
    bool from_other = false;
  };
  std::vector<Bad> bad = {
      {"from port 124", [](bytes&) {}, 124},
      {"47 bytes", [](bytes& p) { p.pop_back(); }},
      {"client mode", [](bytes& p) { p[0] = 0x23; }},
      {"other originate fraction", [](bytes& p) { p[31] ^= 1; }},
      {"originate seconds never sent",
       [](bytes& p) { store_be32(&p[24], load_be32(&p[24]) - 500); }},
      {"another host", [](bytes&) {}, 123, true},
  };
  server_answers([&](const request& r) {
    // The first request gets only the spoiled replies, each 1000 seconds off. If one were
    // accepted, the offset would end at 1000 and not at the 7 of the good reply to the second
    // request.
    if (requests.size() == 1) {
      for (const Bad& b : bad) {
        bytes p = reply_to(r, 1000);
        b.spoil(p);
        answer(r, p, b.sport, b.from_other ? other : 0);
      }
      return;
    }
    answer(r, reply_to(r, 7));
  });
  int rc;
  // A progress dot for the second that passed.
  EXPECT_EQ(run("ntp 10.0.0.123", &rc), ".... ok\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(wall_clock_offset, 7);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].tick - requests[0].tick, 1024u);
  // Every request of one query carries the same unpredictable fraction.
  EXPECT_EQ(requests[1].fraction(), requests[0].fraction());
}

TEST_F(Ntp, TimesOutAfterBackingOffAndRefusesKissOfDeath) {
  // This server stays silent, but server_answers still records the requests.
  server_answers([](const request&) {});
  int rc;
  uint64_t start = fake_ticks();
  std::string out = run("ntp 10.0.0.123", &rc);
  const int timed_out = error(ZETIMEDOUT, MC_NET, NTP_MODULE);
  EXPECT_EQ(rc, timed_out);
  // The label's dots, then one per second of waiting.
  EXPECT_EQ(out, std::string(3 + 15, '.') + " " + text(timed_out) +
                     "\nCould not get time and date: " + text(timed_out) + "\n");
  ASSERT_EQ(requests.size(), 4u);
  uint64_t first = requests[0].tick;
  // The waits double: 1024, 2048 and 4096 ticks put the requests at 1024, 3072 and 7168 after the
  // first. A last wait of 8192 ends at 15360, which is 15 seconds of 1024 ticks and so 15 dots.
  EXPECT_EQ(requests[1].tick - first, 1024u);
  EXPECT_EQ(requests[2].tick - first, 3072u);
  EXPECT_EQ(requests[3].tick - first, 7168u);
  // The requests are seen a tick after they leave; the end comes at 15360.
  EXPECT_EQ(fake_ticks() - start, first - start - 32 + 15360);

  requests.clear();
  // Stratum 0 marks a kiss-of-death reply. Its 50 seconds must not reach the clock, as the zero
  // offset below confirms.
  server_answers([&](const request& r) { answer(r, reply_to(r, 50, 0)); });
  const int kiss = error(ZEPROTO, MC_NET, NTP_MODULE);
  EXPECT_EQ(run("ntp 10.0.0.123", &rc),
            "... " + text(kiss) + "\nCould not get time and date: " + text(kiss) + "\n");
  EXPECT_EQ(rc, kiss);
  EXPECT_EQ(wall_clock_offset, 0);

  EXPECT_EQ(run("ntp", &rc).rfind("Usage:\n\n  ntp <server>\n", 0), 0u);
}

}  // namespace
