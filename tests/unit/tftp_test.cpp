// TFTP client: requests, option-less servers, block wrap, stray sources.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/open.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/malloc.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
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
