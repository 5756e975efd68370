// The HTTP client, over TCP and DNS, against real servers: nginx, lighttpd
// with Basic and Digest authentication, a scripted server of chunked
// bodies, and dnsmasq for names, on the Linux side of a tap interface.
// tests/netns/tap_http.sh builds the namespace, starts the servers of one
// scenario and runs that scenario's tests inside with ZUVO_TAP_IFNAME and
// ZUVO_PEER_DIR set; run any other way they skip.
//
// Real servers keep real time, so these tests run the stack on a clock that
// follows the host's monotonic clock in place of the virtual one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/digest.h"
#include "core/crypto/drbg.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/iobuf.h"
#include "core/lib/base16.h"
#include "core/pool.h"
#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "core/umalloc.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/dns.h"
#include "net/ipv4.h"
#include "net/transfer/http.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"
#include "tests/host/tap_fixture.h"
#include "tests/host/tap_netdev.h"
#include "core/xferbuf.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t stack_mac[6] = {0x02, 0x5a, 0x75, 0x76, 0x6f, 0x04};

std::string sha256_hex(const void* data, size_t len) {
  uint8_t digest[32];
  digest_once(&sha256_algorithm, data, len, digest);
  char hex[65];
  base16_encode(0, digest, sizeof(digest), hex, sizeof(hex));
  return std::string(hex);
}

// Runs the scheduler (network polling and timers included) until `done`
// or until `seconds` of real time have passed.
template <typename F>
bool run_until(F done, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    scheduler_step();
  }
  return true;
}

// One line of the nginx access log: connection serial, request number on
// that connection, status, Host header, request line, body bytes.
struct access_entry {
  unsigned long connection = 0, request = 0;
  int status = 0;
  std::string host, request_line;
  unsigned long bytes = 0;
};

class PeerHttpFixture : public ::testing::Test {
 protected:
  zuvo_test::system_rbg_guard rbg_guard_;
  zuvo_test::root_state_guard restore_;
  const char* ifname = getenv("ZUVO_TAP_IFNAME");
  const char* dir = getenv("ZUVO_PEER_DIR");
  net_device* netdev = nullptr;
  size_t log_start = 0;  // nginx access log entries of earlier tests

  void SetUp() override {
    if (!ifname || !dir) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_http.sh";
    real_clock_start();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    netdev = tap_netdev_create(ifname, stack_mac);
    ASSERT_NE(netdev, nullptr) << "cannot open tap " << ifname;
    ASSERT_EQ(net_device_register(netdev), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    net_device_link_up(netdev);
    uint32_t ip = ip4(10, 79, 0, 2), mask = ip4(255, 255, 255, 0);
    ASSERT_EQ(setting_store(&netdev->settings.block, &ip_setting, &ip, 4), 0);
    ASSERT_EQ(setting_store(&netdev->settings.block, &netmask_setting, &mask, 4), 0);
    log_start = nginx_log().size();
  }
  void TearDown() override {
    if (!netdev) return;
    // Parked connections close as at the end of their idle time, and their
    // FINs get a moment to be exchanged.
    while (!list_empty(&http_connection_pool)) {
      pooled_connection* pool = list_entry(http_connection_pool.next, pooled_connection, list);
      // Held across the close as the timer's expiry holds it.
      reference_count* refcnt = pool->timer.refcnt;
      reference_get(refcnt);
      list_del(&pool->list);
      pool->expired(pool);
      reference_put(refcnt);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) scheduler_step();
    http_pool_reset_for_test();
    setting_store(nullptr, &dns_setting, nullptr, 0);
    setting_store(nullptr, &domain_setting, nullptr, 0);
    dns_reset_for_test();
    image_reset_for_test();
    ipv4_reset_for_test();
    tap_netdev_destroy(netdev);
    process_reset_for_test();
    fake_time_reset();
  }

  std::string file(const std::string& name) {
    std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The served file's SHA-256 as the host's sha256sum gave it.
  std::string reference_sha256(const std::string& served) {
    std::string hex = file(served + ".sha256");
    return hex.substr(0, 64);
  }
  // Downloads `uri` into a registered image and checks it against the
  // served file: by SHA-256 against the host tool's, and byte for byte.
  void download_exact(const std::string& uri, const std::string& served) {
    std::string want = file(served);
    ASSERT_FALSE(want.empty()) << "no served file " << served;
    image* img = nullptr;
    int rc = image_download_string(uri.c_str(), 15 * TICKS_PER_SEC, &img);
    ASSERT_EQ(rc, 0) << uri << ": " << error_message_text(rc);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->len, want.size());
    EXPECT_EQ(sha256_hex(img->data, img->len), reference_sha256(served));
    EXPECT_EQ(memcmp(img->data, want.data(), want.size()), 0);
  }
  // The error of a download that must fail.
  static int download_error(const std::string& uri) {
    image* img = nullptr;
    return image_download_string(uri.c_str(), 15 * TICKS_PER_SEC, &img);
  }
  // The entries of this test.
  std::vector<access_entry> nginx_log() {
    std::vector<access_entry> entries;
    size_t skip = log_start;
    std::istringstream in(file("nginx-access.log"));
    std::string line;
    while (std::getline(in, line)) {
      access_entry e;
      char host[256] = {}, method[16] = {}, path[512] = {};
      if (sscanf(line.c_str(), "%lu %lu %d %255s \"%15s %511s", &e.connection, &e.request,
                 &e.status, host, method, path) != 6)
        continue;
      if (skip) {
        skip--;
        continue;
      }
      e.host = host;
      e.request_line = std::string(method) + " " + path;
      size_t quote = line.rfind('"');
      if (quote != std::string::npos) e.bytes = strtoul(line.c_str() + quote + 1, nullptr, 10);
      entries.push_back(e);
    }
    return entries;
  }
};

// ---- nginx: a large file, then a second request on the kept-alive connection

class PeerHttpBig : public PeerHttpFixture {};

TEST_F(PeerHttpBig, LargeFileArrivesExactAndTheConnectionIsReused) {
  download_exact("http://10.79.0.1/big.bin", "www/big.bin");
  if (HasFatalFailure()) return;
  EXPECT_FALSE(list_empty(&http_connection_pool)) << "the connection was not parked";
  image_reset_for_test();
  download_exact("http://10.79.0.1/small.txt", "www/small.txt");
  image_reset_for_test();
  // A length of 0 ends the response with its headers.
  image* empty = nullptr;
  int rc = image_download_string("http://10.79.0.1/empty.bin", 15 * TICKS_PER_SEC, &empty);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  EXPECT_EQ(empty->len, 0u);

  std::vector<access_entry> log = nginx_log();
  ASSERT_EQ(log.size(), 3u) << file("nginx-access.log");
  EXPECT_EQ(log[0].request_line, "GET /big.bin");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].bytes, 67108864u);
  EXPECT_EQ(log[1].request_line, "GET /small.txt");
  // Both requests went over one connection, as its first and second.
  for (size_t i = 0; i < log.size(); i++) {
    EXPECT_EQ(log[i].connection, log[0].connection) << i;
    EXPECT_EQ(log[i].request, i + 1) << i;
  }
}

TEST_F(PeerHttpBig, ConnectionClosedByTheServerWhileParkedIsReplaced) {
  download_exact("http://10.79.0.1:8081/small.txt", "www/small.txt");
  if (HasFatalFailure()) return;
  EXPECT_FALSE(list_empty(&http_connection_pool)) << "the connection was not parked";
  image_reset_for_test();
  // Nothing runs meanwhile: the server's FIN waits on the tap, so the next
  // request takes the parked connection and learns only then that it died.
  usleep(1500000);
  download_exact("http://10.79.0.1:8081/small.txt", "www/small.txt");

  std::vector<access_entry> log = nginx_log();
  ASSERT_EQ(log.size(), 2u) << file("nginx-access.log");
  EXPECT_NE(log[1].connection, log[0].connection);
  EXPECT_EQ(log[1].request, 1u);
}

// ---- nginx: ranged GET requests -----------------------------------------------

// The user end of a transaction opened directly: collects the body as the
// downloader does, at the offsets it is delivered to.
struct collector {
  reference_count refcnt;
  interface xfer;
  void* data = nullptr;
  data_transfer_buffer buffer;
  int rc = 1;
  collector();
  ~collector() {
    interface_shutdown(&xfer, 0);
    if (data) urealloc(data, 0);
  }
  std::string text() const { return std::string(static_cast<char*>(data), buffer.len); }
};
int collector_deliver(collector* c, io_buffer* iobuf, data_transfer_metadata* meta) {
  return data_transfer_buffer_deliver(&c->buffer, iobuf, meta);
}
data_transfer_buffer* collector_buffer(collector* c) { return &c->buffer; }
void collector_close(collector* c, int rc) {
  c->rc = rc;
  interface_shutdown(&c->xfer, rc);
}
const interface_operation collector_ops[] = {INTF_OP(deliver, collector_deliver),
                                             INTF_OP(buffer_query, collector_buffer),
                                             INTF_OP(close, collector_close)};
const interface_descriptor collector_desc = INTF_DESC(collector, xfer, collector_ops);
collector::collector() {
  reference_init(&refcnt, reference_free_static);
  interface_init(&xfer, &collector_desc, &refcnt);
  data_transfer_buffer_init(&buffer, &data, &data_transfer_buffer_umalloc);
}

class PeerHttpRange : public PeerHttpFixture {};

TEST_F(PeerHttpRange, RangedReadsReturnTheirBytes) {
  const std::string disk = file("www/disk.img");
  ASSERT_EQ(disk.size(), 1048576u);
  uri* u = uri_parse("http://10.79.0.1/disk.img");
  ASSERT_NE(u, nullptr);
  struct {
    uint64_t start, len;
    size_t expect_len;  // what the server has of the range
    int rc;
  } cases[] = {
      {0, 512, 512, 0},                      // the first block
      {512 * 1000, 512 * 7, 512 * 7, 0},     // blocks in the middle
      {1, 1, 1, 0},                          // one byte at an odd offset
      {1048576 - 300, 300, 300, 0},          // the file's last bytes
      {1048576 - 100, 4096, 100, 0},         // past the end: cut at the end
      {0, 1048576, 1048576, 0},              // all of it as one range
      {1048576 + 512, 512, 0, http_status_error(416)},  // wholly past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "range " << c.start << "+" << c.len);
    collector col;
    http_request_range range = {c.start, c.len};
    ASSERT_EQ(http_open_transaction(&col.xfer, &http_get, u, &range, nullptr), 0);
    ASSERT_TRUE(run_until([&] { return col.rc != 1; }, 15)) << "no end of the transfer";
    EXPECT_EQ(col.rc, c.rc) << error_message_text(col.rc);
    if (c.rc) {
      EXPECT_NE(strstr(error_message_text(col.rc), "HTTP 4xx Client Error"), nullptr)
          << error_message_text(col.rc);
      continue;
    }
    ASSERT_EQ(col.buffer.len, c.expect_len);
    EXPECT_TRUE(col.text() == disk.substr(c.start, c.expect_len)) << "wrong bytes";
  }
  uri_put(u);

  // Every read was a ranged GET answered with 206, all on one connection.
  std::vector<access_entry> log = nginx_log();
  ASSERT_EQ(log.size(), std::size(cases)) << file("nginx-access.log");
  for (size_t i = 0; i < log.size(); i++) {
    EXPECT_EQ(log[i].status, i + 1 < log.size() ? 206 : 416) << i;
    EXPECT_EQ(log[i].connection, log[0].connection) << i;
  }
}

// ---- chunked bodies with trailers from a scripted server -----------------

class PeerHttpChunked : public PeerHttpFixture {};

TEST_F(PeerHttpChunked, ChunkedBodiesWithTrailersArriveExact) {
  // Segments cutting across chunks, then every boundary a segment of its
  // own, then a body shorter than the first chunk sizes: one connection.
  download_exact("http://10.79.0.1:8080/joined/chunked.bin", "www/chunked.bin");
  image_reset_for_test();
  download_exact("http://10.79.0.1:8080/split/chunked.bin", "www/chunked.bin");
  image_reset_for_test();
  download_exact("http://10.79.0.1:8080/split/tiny.bin", "www/tiny.bin");
  image_reset_for_test();
  // No length and no encoding: the server's FIN ends the body.
  download_exact("http://10.79.0.1:8080/eof/chunked.bin", "www/chunked.bin");
  EXPECT_TRUE(list_empty(&http_connection_pool)) << "a closed connection was parked";

  std::istringstream in(file("chunked-requests.txt"));
  std::vector<std::string> ports, paths;
  std::string port, path;
  while (in >> port >> path) {
    ports.push_back(port);
    paths.push_back(path);
  }
  ASSERT_EQ(paths.size(), 4u) << file("chunked-requests.txt");
  EXPECT_EQ(paths[0], "/joined/chunked.bin");
  // The trailers ended each body where the server ended it: the next
  // response on the connection parsed cleanly.
  for (size_t i = 1; i < ports.size(); i++) EXPECT_EQ(ports[i], ports[0]) << paths[i];
}

// ---- lighttpd: Basic and Digest -------------------------------------------

class PeerHttpAuth : public PeerHttpFixture {};

TEST_F(PeerHttpAuth, BasicAndDigestCredentialsAreAccepted) {
  // Passwords with a blank and a colon, given percent-encoded in the URI.
  download_exact("http://alice:wonder%20land@10.79.0.1/basic/file.bin", "www/basic/file.bin");
  image_reset_for_test();
  download_exact("http://bob:s3cr%3At@10.79.0.1/basic/file.bin", "www/basic/file.bin");
  image_reset_for_test();
  download_exact("http://carol:tiger@10.79.0.1/digest/file.bin", "www/digest/file.bin");
  image_reset_for_test();
  // The digest covers the request URI with its query.
  download_exact("http://carol:tiger@10.79.0.1/digest/file.bin?part=1", "www/digest/file.bin");
  image_reset_for_test();
  // Offered SHA-256 first, then MD5 (a field each): the MD5 challenge is
  // answered with its own nonce.
  download_exact("http://carol:tiger@10.79.0.1/digest/both/file.bin", "www/digest/both/file.bin");
}

TEST_F(PeerHttpAuth, WrongOrMissingCredentialsFail) {
  const int unauthorized = http_status_error(401);
  struct {
    const char* uri;
    int rc;
  } cases[] = {
      {"http://alice:wonderland@10.79.0.1/basic/file.bin", unauthorized},
      {"http://mallory:wonder%20land@10.79.0.1/basic/file.bin", unauthorized},
      {"http://carol:lion@10.79.0.1/digest/file.bin", unauthorized},
      // No user name to answer the challenge with.
      {"http://10.79.0.1/digest/file.bin", error(ZEACCES, MC_NET, HTTP_DIGEST_MODULE, 1)},
      {"http://10.79.0.1/basic/file.bin", error(ZEACCES, MC_NET, HTTP_BASIC_MODULE, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    int rc = download_error(c.uri);
    EXPECT_EQ(rc, c.rc) << error_message_text(rc);
    image_reset_for_test();
  }
  // The server checked the credentials sent and refused them.
  std::string log = file("lighttpd-error.log");
  for (const char* refusal : {"password doesn't match for /basic/file.bin username: alice",
                              "password doesn't match for /basic/file.bin username: mallory",
                              "digest: auth failed for carol: wrong password"})
    EXPECT_NE(log.find(refusal), std::string::npos) << refusal << "\n" << log;
}

// ---- names resolved by dnsmasq ----------------------------------------------

class PeerHttpNames : public PeerHttpFixture {};

TEST_F(PeerHttpNames, HostNamesResolvedByDnsmasq) {
  uint32_t server = ip4(10, 79, 0, 1);
  ASSERT_EQ(setting_store(nullptr, &dns_setting, &server, 4), 0);
  ASSERT_EQ(setting_store(nullptr, &domain_setting, "zuvo.test", 9), 0);
  const char* hosts[] = {
      "boot.zuvo.test",  // an A record
      "www.zuvo.test",   // two CNAMEs, then the A record
      "boot",            // completed from the search domain
      "Alias.ZUVO.test", // letter case is not significant in names
  };
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    download_exact(std::string("http://") + host + "/named.txt", "www/named.txt");
    image_reset_for_test();
  }
  // nginx redirects a directory to its name with a slash, in a Location
  // built from the Host header: the short name is resolved again.
  download_exact("http://boot/dir", "www/dir/index.html");
  image_reset_for_test();
  int rc = download_error("http://missing.zuvo.test/named.txt");
  EXPECT_EQ(rc, error(ZENXIO, MC_NET, 17, 1)) << error_message_text(rc);
  rc = download_error("http://www.zuvo.test/absent.txt");
  EXPECT_EQ(rc, http_status_error(404)) << error_message_text(rc);

  // nginx saw each request with the name as given in the URI.
  std::vector<access_entry> log = nginx_log();
  ASSERT_EQ(log.size(), std::size(hosts) + 3) << file("nginx-access.log");
  for (size_t i = 0; i < std::size(hosts); i++) EXPECT_EQ(log[i].host, hosts[i]);
  EXPECT_EQ(log[4].status, 301);
  EXPECT_EQ(log[5].request_line, "GET /dir/");
  EXPECT_EQ(log[5].host, "boot");
  EXPECT_EQ(log[6].status, 404);
  std::string queries = file("dnsmasq.log");
  EXPECT_NE(queries.find("boot.zuvo.test"), std::string::npos) << queries;
}

// ---- a lossy link -----------------------------------------------------------

class PeerHttpLoss : public PeerHttpFixture {};

unsigned long nft_dropped() {
  FILE* nft = popen("nft list table inet zuvo_loss", "r");
  if (!nft) return 0;
  unsigned long dropped = 0, n;
  char line[256];
  while (fgets(line, sizeof(line), nft))
    if (const char* at = strstr(line, "packets "); at && sscanf(at, "packets %lu", &n) == 1)
      dropped += n;
  pclose(nft);
  return dropped;
}

TEST_F(PeerHttpLoss, DownloadOverALossyLinkArrivesExact) {
  unsigned long before = nft_dropped();
  download_exact("http://10.79.0.1/lossy.bin", "www/lossy.bin");
  unsigned long dropped = nft_dropped() - before;
  // About 2600 data segments and their acknowledgements: 5% of them is
  // well over ten.
  EXPECT_GT(dropped, 10u) << "the link lost too little to tell";
  printf("the link dropped %lu segments\n", dropped);
}

}  // namespace
