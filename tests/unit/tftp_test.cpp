// TFTP client: requests, option-less servers, block wrap, stray sources.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/open.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/malloc.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "core/umalloc.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/transfer/tftp.h"
#include "tests/host/fake_sockets.h"
#include "tests/host/host_timer.h"
#include "core/xferbuf.h"
#include "tests/host/test_sinks.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v & 0xff)}; }
std::string data_packet(uint16_t block, const std::string& payload) {
  return be16(3) + be16(block) + payload;
}

struct TftpTest : ::testing::Test {
  fake_sockets sockets;
  buffer_sink user;
  socket_address server_tid = fake_ipv4(192, 0, 2, 1, 40000);

  void SetUp() override {
    process_reset_for_test();
    retry_reset_for_test();
  }
  void TearDown() override {
    interface_shutdown(&user.xfer, 0);
    retry_reset_for_test();
  }
  int open(const char* text) {
    uri* u = uri_parse(text);
    int rc = data_transfer_open_uri(&user.xfer, u);
    uri_put(u);
    // Numeric host names resolve in a process of their own.
    for (int i = 0; i < 8; i++) scheduler_step();
    retry_timers_check();  // the request leaves at the first timeout
    return rc;
  }
  fake_socket* unicast() { return sockets.sockets.front().get(); }
  // The socket talking to a given server port (opening order depends on
  // whether the peer's name needed resolving).
  fake_socket* to_port(uint16_t port) {
    for (auto& s : sockets.sockets)
      if (socket_address_port(&s->peer) == port) return s.get();
    return nullptr;
  }
  std::string body() const { return user.text(); }
};

TEST_F(TftpTest, RequestCarriesOptions) {
  ASSERT_EQ(open("tftp://192.0.2.1/boot/file.efi"), 0);
  ASSERT_EQ(unicast()->sent.size(), 1u);
  EXPECT_EQ(unicast()->sent[0],
            std::string("\0\1boot/file.efi\0octet\0blksize\0" "1432\0tsize\0" "0\0", 43));
  EXPECT_EQ(socket_address_port(&unicast()->peer), 69);
}

TEST_F(TftpTest, OptionlessServerAndEmptyLastBlock) {
  ASSERT_EQ(open("tftp://192.0.2.1/f"), 0);
  std::string a(512, 'a'), b(512, 'b');
  fake_socket_send(unicast(), data_packet(1, a), &server_tid);
  EXPECT_EQ(unicast()->sent.back(), be16(4) + be16(1));
  EXPECT_EQ(socket_address_port(&unicast()->sent_to.back()), 40000);
  fake_socket_send(unicast(), data_packet(2, b), &server_tid);
  EXPECT_EQ(user.closes, 0);
  fake_socket_send(unicast(), data_packet(3, ""), &server_tid);
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(body(), a + b);
}

TEST_F(TftpTest, StrayPacketsAreDroppedWithoutEndingTheTransfer) {
  ASSERT_EQ(open("tftp://192.0.2.1/f"), 0);
  socket_address stranger = fake_ipv4(192, 0, 2, 99, 40000);
  socket_address other_port = fake_ipv4(192, 0, 2, 1, 40001);
  // Not from the server: not even the first reply is taken.
  fake_socket_send(unicast(), data_packet(1, "evil"), &stranger);
  fake_socket_send(unicast(), data_packet(1, std::string(512, 'x')), &server_tid);
  fake_socket_send(unicast(), data_packet(2, "evil"), &other_port);
  EXPECT_EQ(user.closes, 0);
  fake_socket_send(unicast(), data_packet(2, "end"), &server_tid);
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(body(), std::string(512, 'x') + "end");
}

TEST_F(TftpTest, OackAndErrorPackets) {
  ASSERT_EQ(open("tftp://192.0.2.1/f"), 0);
  fake_socket_send(unicast(), be16(6) + std::string("BLKSIZE\0" "4\0tsize\0" "6\0", 18), &server_tid);
  EXPECT_EQ(unicast()->sent.back(), be16(4) + be16(0));
  EXPECT_EQ(user.buffer.len, 6u);
  fake_socket_send(unicast(), data_packet(1, "abcd"), &server_tid);
  fake_socket_send(unicast(), be16(5) + be16(2) + std::string("no\0", 3), &server_tid);
  EXPECT_EQ(user.status, error(ZEACCES, MC_NET, 18));
}

// The only, empty block of an empty file is acknowledged as block 1, or
// the server resends it until it gives up.
TEST_F(TftpTest, EmptyFileIsAcknowledgedAsItsFirstBlock) {
  ASSERT_EQ(open("tftp://192.0.2.1/empty"), 0);
  fake_socket_send(unicast(), data_packet(1, ""), &server_tid);
  EXPECT_EQ(unicast()->sent.back(), be16(4) + be16(1));
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(user.status, 0);
}

// A session the client ends is ended with an ERROR: code 8 when it ends at
// the server's options, 0 later.
TEST_F(TftpTest, SessionTheClientEndsEndsWithAnError) {
  ASSERT_EQ(open("tftp://192.0.2.1/f"), 0);
  fake_socket_send(unicast(), be16(6) + std::string("blksize\0" "x\0", 10), &server_tid);
  EXPECT_EQ(unicast()->sent.back().substr(0, 4), be16(5) + be16(8));
  EXPECT_EQ(user.closes, 1);
  EXPECT_NE(user.status, 0);
  ASSERT_EQ(open("tftp://192.0.2.1/f"), 0);
  fake_socket* s = sockets.last();
  fake_socket_send(s, data_packet(1, std::string(512, 'a')), &server_tid);
  fake_socket_send(s, be16(9) + be16(0), &server_tid);  // no such opcode
  EXPECT_EQ(s->sent.back().substr(0, 4), be16(5) + be16(0));
  EXPECT_EQ(user.closes, 2);
}

TEST(TftpBlocks, IndexNearestTheExpectedBlock) {
  struct { uint32_t first_gap; uint16_t block; int64_t index; } cases[] = {
      {0, 1, 0},           {0, 2, 1},           {65534, 65535, 65534}, {65535, 0, 65535},
      {65536, 1, 65536},   {65536, 65535, 65534}, {65537, 0, 65535},  {131071, 0, 131071},
      {131072, 65535, 131070}, {0, 0, -1},      {100, 0, -1},
  };
  for (auto& c : cases)
    EXPECT_EQ(tftp_block_index(c.first_gap, c.block), c.index)
        << c.first_gap << " " << c.block;
}

TEST_F(TftpTest, TransferContinuesPastTheBlockNumberWrap) {
  ASSERT_EQ(open("tftp://192.0.2.1/f"), 0);
  fake_socket_send(unicast(), be16(6) + std::string("blksize\0" "1\0", 10), &server_tid);
  const uint32_t blocks = 65536 + 10;
  for (uint32_t i = 0; i < blocks; i++) {
    fake_socket_send(unicast(), data_packet(static_cast<uint16_t>(i + 1), std::string(1, char('a' + i % 26))), &server_tid);
    // A late duplicate of the block before the wrap lands where its
    // original did, not one wrap further on.
    if (i == 65536)
      fake_socket_send(unicast(), data_packet(65535, std::string(1, char('a' + 65534 % 26))),
                       &server_tid);
  }
  fake_socket_send(unicast(), data_packet(static_cast<uint16_t>(blocks + 1), ""), &server_tid);
  ASSERT_EQ(user.closes, 1);
  EXPECT_EQ(user.status, 0);
  std::string data = body();
  ASSERT_EQ(data.size(), blocks);
  for (uint32_t i = 0; i < blocks; i++) ASSERT_EQ(data[i], char('a' + i % 26)) << i;
}

TEST_F(TftpTest, MulticastClientThatIsNotMasterSendsNoAcks) {
  ASSERT_EQ(open("tftm://192.0.2.1/f"), 0);
  EXPECT_NE(unicast()->sent[0].find(std::string("multicast\0\0", 11)), std::string::npos);
  fake_socket_send(unicast(),
                   be16(6) + std::string("multicast\0" "239.1.2.3,1758,0\0tsize\0" "3\0", 35),
                   &server_tid);
  ASSERT_EQ(sockets.sockets.size(), 2u);
  fake_socket* group = sockets.last();
  EXPECT_EQ(group->peer.address[0], 239);
  EXPECT_EQ(socket_address_port(&group->peer), 1758);
  size_t sent = unicast()->sent.size();
  fake_socket_send(group, data_packet(1, "abc"), &server_tid);
  EXPECT_EQ(unicast()->sent.size(), sent);
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(body(), "abc");
}

TEST_F(TftpTest, MtftpFallsBackToUnicastAfterFourTimeouts) {
  ASSERT_EQ(open("mtftp://192.0.2.1/f"), 0);
  for (int i = 0; i < 8 && !to_port(1759); i++) scheduler_step();
  ASSERT_NE(to_port(1759), nullptr);
  for (int i = 0; i < 4; i++) {
    fake_time_advance_ticks(20000);
    retry_timers_check();
  }
  fake_time_advance_ticks(1);
  retry_timers_check();
  for (int i = 0; i < 8 && !to_port(69); i++) scheduler_step();
  retry_timers_check();
  fake_socket* s = to_port(69);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->sent.back().find("blksize"), std::string::npos);
}

// A server that resends only on its own timer (every 2, 2, 3, 3, 5, ...
// seconds, as a real one does) and ignores a repeated ACK, on a link that
// loses chosen packets: losses[block] DATA sends of that block are dropped,
// acks_lost[block] ACKs of it.
struct LossyServer {
  TftpTest& t;
  uint16_t blocks;
  std::map<uint16_t, int> data_lost, acks_lost;
  uint16_t current = 0;  // block sent and not yet acknowledged
  uint64_t sent_at = 0;
  int tries = 0;
  size_t seen = 0;
  std::vector<uint64_t> ack_ticks[16];  // when each ACK left the client

  std::string payload(uint16_t block) const {
    return std::string(block == blocks ? 100 : 512, char('a' + block % 26));
  }
  void send() {
    sent_at = current_ticks();
    if (data_lost[current] > 0) {
      data_lost[current]--;
      return;
    }
    fake_socket_send(t.unicast(), data_packet(current, payload(current)), &t.server_tid);
  }
  void step() {
    auto& sent = t.unicast()->sent;
    while (seen < sent.size()) {
      const std::string& p = sent[seen++];
      uint16_t block = static_cast<uint16_t>(uint8_t(p[2]) << 8 | uint8_t(p[3]));
      if (p[1] == TFTP_ACK && block < 16) ack_ticks[block].push_back(current_ticks());
      if (p[1] == TFTP_ACK && acks_lost[block] > 0) {
        acks_lost[block]--;
        continue;
      }
      bool fresh = (p[1] == TFTP_RRQ && current == 0) || (p[1] == TFTP_ACK && block == current);
      if (!fresh || current == blocks) continue;
      current++;
      tries = 0;
      send();
    }
    if (current && current <= blocks &&
        current_ticks() - sent_at >= (1u + (1u << (tries / 2))) * TICKS_PER_SEC) {
      tries++;
      send();
    }
  }
  // Steps tick by tick until done() holds (checked after the server's part
  // of each tick) or the transfer ends.
  template <class F> void until(F done) {
    uint64_t start = current_ticks();
    while (!t.user.closes && current_ticks() - start < 300 * TICKS_PER_SEC) {
      step();
      if (done()) return;
      fake_time_advance_ticks(1);
      retry_timers_check();
    }
  }
  void run() { until([] { return false; }); }
  std::string file() const {
    std::string all;
    for (uint16_t b = 1; b <= blocks; b++) all += payload(b);
    return all;
  }
};

TEST_F(TftpTest, LossesOnSeveralBlocksDoNotEndATransferTheServerAnswers) {
  // Each case once failed with a timeout: the backoff of one lost block
  // was carried into the next ones until one more loss went over the
  // maximum, while every block had been answered.
  struct { const char* what; std::map<uint16_t, int> data, acks; } cases[] = {
      {"a block lost four times, then another", {{3, 4}, {5, 4}}, {}},
      {"lost blocks and lost acks in turn", {{2, 3}, {4, 2}, {6, 4}}, {{3, 2}, {5, 3}, {7, 1}}},
      {"every block lost twice", {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 2}}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    user.reset();
    sockets.sockets.clear();
    SetUp();
    ASSERT_EQ(open("tftp://192.0.2.1/f"), 0);
    LossyServer server{*this, 8, c.data, c.acks};
    server.run();
    EXPECT_EQ(user.closes, 1);
    EXPECT_EQ(user.status, 0) << error_message_text(user.status);
    EXPECT_TRUE(body() == server.file());
  }
}

TEST_F(TftpTest, LostAckAfterALongWaitIsResentAtTheMinimumTimeout) {
  ASSERT_EQ(open("tftp://192.0.2.1/f"), 0);
  // Block 2 waits 10 s for the server's fourth resend; then the ACK of
  // block 3 is lost once and goes again a quarter second later.
  LossyServer server{*this, 4, {{2, 4}}, {{3, 1}}};
  server.run();
  EXPECT_EQ(user.status, 0);
  EXPECT_TRUE(body() == server.file());
  ASSERT_EQ(server.ack_ticks[3].size(), 2u);
  EXPECT_EQ(server.ack_ticks[3][1] - server.ack_ticks[3][0], RETRY_DEFAULT_MIN_TIMEOUT);
  EXPECT_EQ(body(), server.file());
}

TEST_F(TftpTest, SilentServerEndsTheTransferAfterTheFullBackoff) {
  ASSERT_EQ(open("tftp://192.0.2.1/f"), 0);
  // A lost block first, then the server falls silent for good after block 3.
  LossyServer server{*this, 8, {{2, 3}, {4, 1000}}, {}};
  server.run();
  EXPECT_EQ(user.status, error(ZETIMEDOUT, MC_NET, 18));
  // 256 + 512 + ... + 8192 ticks of unanswered ACKs after the last block.
  ASSERT_FALSE(server.ack_ticks[3].empty());
  EXPECT_EQ(current_ticks() - server.ack_ticks[3][0], 16128u);
  EXPECT_EQ(body().size(), 3u * 512);
}

}  // namespace

namespace {

std::string working_uri() {
  if (!cwuri) return "";
  char* text = uri_format_alloc(cwuri);
  std::string s = text;
  heap_free(text);
  return s;
}

// "next-server" points the working URI at the TFTP server when it changes,
// and only then: a relative name then resolves to the server.
TEST(TftpNextServer, ChangedServerMovesTheWorkingUri) {
  uint32_t first = 0x0900000a;  // 10.0.0.9
  ASSERT_EQ(setting_store(nullptr, &next_server_setting, &first, 4), 0);
  EXPECT_EQ(working_uri(), "tftp://10.0.0.9/");
  uri* rel = uri_parse("boot.efi");
  uri* abs = uri_resolve(cwuri, rel);
  char* text = uri_format_alloc(abs);
  EXPECT_STREQ(text, "tftp://10.0.0.9/boot.efi");
  heap_free(text);
  uri_put(abs);
  uri_put(rel);

  // Elsewhere moved, the working URI stays there while the server is the
  // same: storing it again or storing another setting leaves it.
  uri* other = uri_parse("http://elsewhere/dir/");
  working_uri_change(other);
  uri_put(other);
  ASSERT_EQ(setting_store(nullptr, &next_server_setting, &first, 4), 0);
  ASSERT_EQ(setting_store(nullptr, &filename_setting, "x", 1), 0);
  EXPECT_EQ(working_uri(), "http://elsewhere/dir/");

  uint32_t second = 0x0a00000a;  // 10.0.0.10
  ASSERT_EQ(setting_store(nullptr, &next_server_setting, &second, 4), 0);
  EXPECT_EQ(working_uri(), "tftp://10.0.0.10/");

  setting_store(nullptr, &filename_setting, nullptr, 0);
  setting_store(nullptr, &next_server_setting, nullptr, 0);
  EXPECT_EQ(working_uri(), "tftp://10.0.0.10/");  // an absent server moves nothing
  working_uri_change(nullptr);
}

}  // namespace
