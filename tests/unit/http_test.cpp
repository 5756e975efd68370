// HTTP client: response parsing, transfer encodings, keep-alive reuse,
// redirects, retries and Basic and Digest authentication.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/umalloc.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/resolv.h"
#include "net/storage/blockdev.h"
#include "net/transfer/http.h"
#include "platform/uefi/efi_path.h"
#include "tests/host/fake_sockets.h"
#include "tests/host/host_timer.h"
#include "core/xferbuf.h"
#include "tests/host/test_sinks.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

struct HttpTest : ::testing::Test {
  fake_sockets sockets;
  buffer_sink user;

  void SetUp() override {
    process_reset_for_test();
    retry_reset_for_test();
    http_pool_reset_for_test();
  }
  void TearDown() override {
    interface_shutdown(&user.xfer, 0);
    retry_reset_for_test();
    process_reset_for_test();
  }

  std::string body() const { return user.text(); }
  int open(const char* text, const http_method* method = &http_get,
           const http_request_range* range = nullptr,
           const http_request_content* content = nullptr) {
    uri* u = uri_parse(text);
    int rc = http_open_transaction(&user.xfer, method, u, range, content);
    uri_put(u);
    run();
    return rc;
  }
  static void run() {
    for (int i = 0; i < 8; i++) scheduler_step();
  }
  // The request texts the server has been sent.
  std::string last_request() {
    fake_socket* s = sockets.last();
    return s && !s->sent.empty() ? s->sent.back() : "";
  }
  void respond(const std::string& text, size_t cut = 0) {
    fake_socket* s = sockets.last();
    if (cut && cut < text.size()) {
      fake_socket_send(s, text.substr(0, cut));
      fake_socket_send(s, text.substr(cut));
    } else {
      fake_socket_send(s, text);
    }
    run();
  }
  void reset_user() { user.reset(); }
};

TEST_F(HttpTest, RequestCarriesConnectionUserAgentHostInOrder) {
  ASSERT_EQ(open("http://192.0.2.1:8080/dir/file?x=1#frag"), 0);
  EXPECT_EQ(last_request(),
            "GET /dir/file?x=1 HTTP/1.1\r\nConnection: keep-alive\r\n"
            "User-Agent: Zuvo/1.0.0+\r\nHost: 192.0.2.1:8080\r\n\r\n");
  EXPECT_EQ(socket_address_port(&sockets.last()->peer), 8080);
}

TEST_F(HttpTest, RangedRequestAndEmptyPath) {
  http_request_range range = {1024, 512};
  ASSERT_EQ(open("http://192.0.2.1", &http_get, &range), 0);
  EXPECT_EQ(last_request(),
            "GET / HTTP/1.1\r\nRange: bytes=1024-1535\r\nConnection: keep-alive\r\n"
            "User-Agent: Zuvo/1.0.0+\r\nHost: 192.0.2.1\r\n\r\n");
  EXPECT_EQ(socket_address_port(&sockets.last()->peer), 80);
}

TEST_F(HttpTest, FormParametersArePosted) {
  uri* u = uri_parse("http://192.0.2.1/form");
  // Attach a parameter list by hand.
  parameter_list params = {};
  reference_init(&params.refcnt, reference_free_static);
  list_init(&params.parameters);
  parameter p1 = {{}, "a b", "1&2"};
  parameter p2 = {{}, "c", "d"};
  list_insert_before(&p1.list, &params.parameters);
  list_insert_before(&p2.list, &params.parameters);
  u->params = &params;
  reference_get(&params.refcnt);
  ASSERT_EQ(http_open(&user.xfer, u), 0);
  uri_put(u);
  run();
  EXPECT_EQ(last_request(),
            "POST /form HTTP/1.1\r\nContent-Length: 15\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nConnection: keep-alive\r\n"
            "User-Agent: Zuvo/1.0.0+\r\nHost: 192.0.2.1\r\n\r\na%20b=1%262&c=d");
}

// Identity and chunked bodies, each split at every offset.
TEST_F(HttpTest, ResponsesCutAtEveryOffset) {
  const std::string responses[] = {
      "HTTP/1.1 200 OK\r\ncontent-length: 11\r\nX-Other: y\r\n\r\nhello world",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n"
      "0\r\nTrailer: z\r\n\r\n",
      "HTTP/1.1 200 OK\nTransfer-Encoding: CHUNKED\n\nB\nhello world\n0\n\n",
      // Blanks around a value, the same length repeated in a list and in
      // another field.
      "HTTP/1.1 200 OK\r\nContent-Length:  11 \t\r\n\r\nhello world",
      "HTTP/1.1 200 OK\r\nContent-Length: 11 ,11\r\ncontent-length: 11\r\n\r\nhello world",
      // Chunk extensions are ignored.
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n"
      "6 ; a=\"b;c\"\r\n world\r\n0;last\r\n\r\n",
      // Folded lines continue the field before; right after the status
      // line they continue nothing and are passed over.
      "HTTP/1.1 200 OK\r\n X-Junk\r\nContent-Length: 11\r\n\r\nhello world",
      "HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\nTransfer-Encoding:\r\n \tchunked\r\n\r\n"
      "B\r\nhello world\r\n0\r\n\r\n",
      // The chunks delimit the body, not a content length beside them.
      "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nTransfer-Encoding: chunked\r\n\r\n"
      "B\r\nhello world\r\n0\r\n\r\n",
      // Interim responses come before the final one.
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nContent-Length: 7\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world",
  };
  for (const auto& response : responses) {
    for (size_t cut = 1; cut < response.size(); cut++) {
      SCOPED_TRACE(response + " cut at " + std::to_string(cut));
      ASSERT_EQ(open("http://192.0.2.1/f"), 0);
      respond(response, cut);
      EXPECT_EQ(user.closes, 1);
      EXPECT_EQ(user.status, 0);
      EXPECT_EQ(body(), "hello world");
      reset_user();
    }
  }
}

TEST_F(HttpTest, BodyDelimitedByConnectionClose) {
  ASSERT_EQ(open("http://192.0.2.1/f"), 0);
  respond("HTTP/1.0 200 OK\r\n\r\nabc");
  EXPECT_EQ(user.closes, 0);
  interface_shutdown(&sockets.last()->xfer, 0);
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(body(), "abc");
}

TEST_F(HttpTest, MalformedResponsesFail) {
  struct {
    std::string response;
    int rc;
  } cases[] = {
      {"HTTX/1.1 200 OK\r\n\r\n", error(ZEINVAL, MC_NET, 12, 1)},
      {"HTTP/1.1 200\r\n\r\n", error(ZEINVAL, MC_NET, 12, 1)},
      {"HTTP/1.1 2000 OK\r\n\r\n", error(ZEINVAL, MC_NET, 12, 1)},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", error(ZEINVAL, MC_NET, 12, 2)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", error(ZEINVAL, MC_NET, 12, 3)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       error(ZEINVAL, MC_NET, 12, 3)},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", error(ZENOTSUP, MC_NET, 12, 2)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nab", error(ZEINVAL, MC_NET, 12, 3)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
       error(ZEINVAL, MC_NET, 12, 3)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2,\r\n\r\nab", error(ZEINVAL, MC_NET, 12, 3)},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;ext=1\r\nhello\r\n",
       error(ZEINVAL, MC_NET, 12, 4)},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", error(ZEIO, MC_NET, 12, 1)},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       error(ZEINVAL, MC_NET, 12, 4)},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(2000, '1'),
       error(ZEINVAL, MC_NET, 12, 5)},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'a'), error(ZEINVAL, MC_NET, 12, 5)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", error(ZEIO, MC_NET, 12, 2)},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop", error(ZENOENT, MC_NET, 12, 4)},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", error(ZEPERM, MC_NET, 12, 4)},
      {"HTTP/1.1 418 Teapot\r\nContent-Length: 0\r\n\r\n", error(ZEIO, MC_NET, 12, 4)},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", error(ZEIO, MC_NET, 12, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.substr(0, 80));
    ASSERT_EQ(open("http://192.0.2.1/f"), 0);
    respond(c.response);
    EXPECT_EQ(user.closes, 1);
    EXPECT_EQ(user.status, c.rc);
    reset_user();
  }
}

// A response that has no body ends at its blank line, whatever it
// announces, and the kept-alive connection serves the next request.
TEST_F(HttpTest, BodilessResponsesEndAtTheBlankLine) {
  struct {
    const char* response;
    int rc;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 0},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 0},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 4096\r\n\r\n", error(ZEXDEV, MC_NET, 12, 3)},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 0},
  };
  http_request_content content = {"text/plain", "x", 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    ASSERT_EQ(open("http://192.0.2.1/api", &http_post, nullptr, &content), 0);
    respond(c.response);
    EXPECT_EQ(user.closes, 1);
    EXPECT_EQ(user.status, c.rc);
    EXPECT_EQ(user.buffer.len, 0u);
    reset_user();
    ASSERT_EQ(open("http://192.0.2.1/next"), 0);
    EXPECT_EQ(last_request().rfind("GET /next ", 0), 0u);
    respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(body(), "ok");
    reset_user();
  }
  EXPECT_EQ(sockets.open_count(SOCKET_STREAM), 1u);
}

// Framing a response should not have: the connection is not reused.
TEST_F(HttpTest, DoubtfulFramingClosesTheConnection) {
  const char* responses[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
      "2\r\nok\r\n0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\n\r\n",
  };
  for (const char* response : responses) {
    SCOPED_TRACE(response);
    ASSERT_EQ(open("http://192.0.2.1/a"), 0);
    respond(response);
    EXPECT_EQ(user.closes, 1);
    EXPECT_TRUE(sockets.last()->closed);
    reset_user();
  }
}

TEST_F(HttpTest, ShortBodyFailsWithEio) {
  ASSERT_EQ(open("http://192.0.2.1/f"), 0);
  respond("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  interface_shutdown(&sockets.last()->xfer, 0);
  EXPECT_EQ(user.status, error(ZEIO, MC_NET, 12, 2));
}

TEST_F(HttpTest, HeadCompletesAfterHeaders) {
  ASSERT_EQ(open("http://192.0.2.1/f", &http_head), 0);
  EXPECT_EQ(last_request().rfind("HEAD /f HTTP/1.1\r\n", 0), 0u);
  respond("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n");
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(user.buffer.len, 4096u);  // the announced size
}

TEST_F(HttpTest, KeepAliveReusesTheConnection) {
  ASSERT_EQ(open("http://192.0.2.1/a"), 0);
  respond("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
  reset_user();
  ASSERT_EQ(open("http://192.0.2.1/b"), 0);
  EXPECT_EQ(sockets.open_count(SOCKET_STREAM), 1u);
  EXPECT_EQ(last_request().rfind("GET /b ", 0), 0u);
  respond("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
  EXPECT_EQ(body(), "b");
  reset_user();
  // Another letter case is another server name.
  ASSERT_EQ(open("http://192.0.2.1:80/c"), 0);
  EXPECT_EQ(sockets.open_count(SOCKET_STREAM), 1u);
  respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  reset_user();

  // The pool closes an idle connection after ten seconds.
  fake_socket* s = sockets.last();
  fake_time_advance_ticks(HTTP_CONN_EXPIRY + 1);
  retry_timers_check();
  EXPECT_TRUE(s->closed);
  EXPECT_TRUE(list_empty(&http_connection_pool));
}

TEST_F(HttpTest, NoKeepAliveClosesTheConnection) {
  const char* responses[] = {
      "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
  };
  for (const char* response : responses) {
    ASSERT_EQ(open("http://192.0.2.1/a"), 0);
    respond(response);
    EXPECT_TRUE(sockets.last()->closed);
    reset_user();
  }
  EXPECT_EQ(sockets.open_count(SOCKET_STREAM), 2u);
}

TEST_F(HttpTest, DeadPooledConnectionIsReopened) {
  ASSERT_EQ(open("http://192.0.2.1/a"), 0);
  respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  reset_user();
  ASSERT_EQ(open("http://192.0.2.1/b"), 0);
  fake_socket* old = sockets.last();
  interface_shutdown(&old->xfer, 0);  // the server had closed it
  run();
  ASSERT_EQ(sockets.open_count(SOCKET_STREAM), 2u);
  EXPECT_EQ(last_request().rfind("GET /b ", 0), 0u);
  respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(body(), "ok");
}

TEST_F(HttpTest, RelativeRedirectIsFollowedAndBounded) {
  ASSERT_EQ(open("http://192.0.2.1/dir/start"), 0);
  size_t requests = 1;
  for (int i = 0; i < 30 && user.closes == 0; i++) {
    respond("HTTP/1.1 302 Found\r\nLocation: next\r\nContent-Length: 0\r\n\r\n");
    if (user.closes) break;
    ASSERT_EQ(last_request().rfind("GET /dir/next ", 0), 0u) << last_request();
    requests++;
  }
  EXPECT_EQ(requests, 1 + HTTP_MAX_REDIRECTS);
  EXPECT_EQ(user.status, error(ZELOOP, MC_NET, 12, 1));
}

// A redirected request keeps its method and content, except that 301, 302
// and 303 make a POST a GET without content.
TEST_F(HttpTest, RedirectRepeatsTheRequest) {
  struct {
    uint32_t status;
    const char* method;
    bool content;
  } cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  http_request_content content = {"application/json", "{\"a\":1}", 7};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(open("http://192.0.2.1/api/old", &http_post, nullptr, &content), 0);
    respond("HTTP/1.1 " + std::to_string(c.status) +
            " Moved\r\nLocation: http://192.0.2.1/api/new\r\nContent-Length: 0\r\n\r\n");
    std::string request = last_request();
    EXPECT_EQ(request.rfind(std::string(c.method) + " /api/new HTTP/1.1\r\n", 0), 0u) << request;
    if (c.content) {
      EXPECT_NE(request.find("\r\nContent-Length: 7\r\nContent-Type: application/json\r\n"),
                std::string::npos)
          << request;
      EXPECT_EQ(request.substr(request.size() - 7), "{\"a\":1}");
    } else {
      EXPECT_EQ(request.find("Content-"), std::string::npos) << request;
    }
    respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(body(), "ok");
    reset_user();
  }
  // A HEAD stays a HEAD.
  ASSERT_EQ(open("http://192.0.2.1/f", &http_head), 0);
  respond("HTTP/1.1 303 See Other\r\nLocation: /g\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(last_request().rfind("HEAD /g HTTP/1.1\r\n", 0), 0u) << last_request();
}

// A second HTTP scheme, "https" with its default port 443, carried over
// plain TCP so that the scripted server reads its requests (only its being
// another scheme matters to where credentials go), and the name
// "boot.example" resolved in any letter case to 192.0.2.1.
struct another_scheme_and_a_name {
  static inline const http_scheme https = {"https", 443, nullptr};
  static inline uri_opener https_opener = {"https", http_open};
  static inline const resolver* numeric = nullptr;
  static int resolve(interface* resolv, const char* name, socket_address* sa) {
    return numeric->resolve(resolv, strcasecmp(name, "boot.example") ? name : "192.0.2.1", sa);
  }
  static inline const resolver by_name = {"TEST", resolve};

  table_span<const http_scheme> saved_schemes = http_schemes_table;
  table_span<uri_opener> saved_openers = uri_openers_table;
  table_span<const resolver> saved_resolvers = resolvers_table;
  std::vector<const http_scheme*> schemes;
  std::vector<uri_opener*> openers;
  std::vector<const resolver*> resolvers = {&by_name};
  another_scheme_and_a_name() {
    for (auto* row : saved_schemes) schemes.push_back(row);
    for (auto* row : saved_openers) openers.push_back(row);
    for (auto* row : saved_resolvers) {
      if (strcmp(row->name, "NUMERIC") == 0) numeric = row;
      resolvers.push_back(row);
    }
    schemes.push_back(&https);
    openers.push_back(&https_opener);
    http_schemes_table = {schemes.data(), schemes.data() + schemes.size()};
    uri_openers_table = {openers.data(), openers.data() + openers.size()};
    resolvers_table = {resolvers.data(), resolvers.data() + resolvers.size()};
  }
  ~another_scheme_and_a_name() {
    http_schemes_table = saved_schemes;
    uri_openers_table = saved_openers;
    resolvers_table = saved_resolvers;
  }
};

// Where a Location leads: relative and network-path references, dot
// segments, and the credentials that go along to the same server only:
// the same scheme, host (host names ignore letter case) and port.
TEST_F(HttpTest, RedirectTargets) {
  another_scheme_and_a_name tables;
  ASSERT_NE(another_scheme_and_a_name::numeric, nullptr);
  struct {
    const char* location;
    const char* request;        // request line
    const char* host;           // "Host" value
    const char* authorization;  // after the challenge; null: none (no user name)
    const char* from = "http://u:p@192.0.2.1/dir";
  } cases[] = {
      {"/x/../y/./z", "GET /y/z HTTP/1.1", "192.0.2.1", "Basic dTpw"},
      {"http://192.0.2.1/dir/", "GET /dir/ HTTP/1.1", "192.0.2.1", "Basic dTpw"},
      {"HTTP://192.0.2.1:80/dir/", "GET /dir/ HTTP/1.1", "192.0.2.1:80", "Basic dTpw"},
      {"http://v:q@192.0.2.1/dir/", "GET /dir/ HTTP/1.1", "192.0.2.1", "Basic djpx"},
      {"http://192.0.2.1:8080/dir/", "GET /dir/ HTTP/1.1", "192.0.2.1:8080", nullptr},
      {"http://192.0.2.2/dir/", "GET /dir/ HTTP/1.1", "192.0.2.2", nullptr},
      {"//192.0.2.2/other/../p?q", "GET /p?q HTTP/1.1", "192.0.2.2", nullptr},
      // Another scheme at the same host and port is another origin.
      {"https://192.0.2.1:80/dir/", "GET /dir/ HTTP/1.1", "192.0.2.1:80", nullptr},
      {"http://192.0.2.1:443/dir/", "GET /dir/ HTTP/1.1", "192.0.2.1:443", nullptr,
       "https://u:p@192.0.2.1/dir"},
      {"https://192.0.2.1/dir/", "GET /dir/ HTTP/1.1", "192.0.2.1", "Basic dTpw",
       "https://u:p@192.0.2.1:443/dir"},
      // A host name in other letters is the same host.
      {"http://BOOT.Example/dir/", "GET /dir/ HTTP/1.1", "BOOT.Example", "Basic dTpw",
       "http://u:p@boot.example/dir"},
      {"//boot.EXAMPLE:80/dir/", "GET /dir/ HTTP/1.1", "boot.EXAMPLE:80", "Basic dTpw",
       "http://u:p@Boot.Example/dir"},
      {"http://boot.example:8080/dir/", "GET /dir/ HTTP/1.1", "boot.example:8080", nullptr,
       "http://u:p@BOOT.EXAMPLE/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.location);
    ASSERT_EQ(open(c.from), 0);
    // Each server closes its connections: every request has a socket of
    // its own.
    respond(std::string("HTTP/1.1 301 Moved\r\nLocation: ") + c.location +
            "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    std::string request = last_request();
    EXPECT_EQ(request.rfind(std::string(c.request) + "\r\n", 0), 0u) << request;
    EXPECT_NE(request.find(std::string("\r\nHost: ") + c.host + "\r\n"), std::string::npos)
        << request;
    respond("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
    if (c.authorization) {
      EXPECT_NE(last_request().find(std::string("\r\nAuthorization: ") + c.authorization +
                                    "\r\n"),
                std::string::npos)
          << last_request();
    } else {
      EXPECT_EQ(user.status, error(ZEACCES, MC_NET, 67, 1));
    }
    reset_user();
  }
}

TEST_F(HttpTest, RetryAfterWaitsAndIsBounded) {
  ASSERT_EQ(open("http://192.0.2.1/f"), 0);
  respond("HTTP/1.1 503 Busy\r\nRetry-After: 3\r\nContent-Length: 0\r\n\r\n");
  size_t sent = sockets.last()->sent.size();
  fake_time_advance_ticks(3071);
  retry_timers_check();
  run();
  EXPECT_EQ(sockets.last()->sent.size(), sent);
  fake_time_advance_ticks(2);
  retry_timers_check();
  run();
  EXPECT_EQ(sockets.last()->sent.size(), sent + 1);

  // A date waits five seconds; the server cannot keep us waiting for ever.
  for (int i = 0; i < 20 && !user.closes; i++) {
    respond("HTTP/1.1 503 Busy\r\nRetry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\n"
            "Content-Length: 0\r\n\r\n");
    fake_time_advance_ticks(5 * 1024 + 1);
    retry_timers_check();
    run();
  }
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(user.status, error(ZEIO, MC_NET, 12, 5));
  EXPECT_EQ(sockets.last()->sent.size(), 1 + HTTP_MAX_RETRIES);
}

TEST_F(HttpTest, BasicCredentialsAreSentOnce) {
  ASSERT_EQ(open("http://Aladdin:open%20sesame@192.0.2.1/secret"), 0);
  EXPECT_EQ(last_request().find("Authorization"), std::string::npos);
  respond("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
          "Content-Length: 4\r\n\r\ndeny");
  EXPECT_EQ(sockets.open_count(SOCKET_STREAM), 1u);  // same kept-alive connection
  EXPECT_NE(last_request().find("\r\nHost: 192.0.2.1\r\n"
                                "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"),
            std::string::npos)
      << last_request();
  respond("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
          "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(user.status, error(ZEACCES, MC_NET, 12, 4));
  EXPECT_EQ(body(), "");
}

TEST_F(HttpTest, ChallengesWithoutUsableCredentials) {
  // No user name: EACCES from the scheme; an unknown scheme: the 401 stands.
  ASSERT_EQ(open("http://192.0.2.1/secret"), 0);
  respond("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(user.status, error(ZEACCES, MC_NET, 67, 1));
  reset_user();
  ASSERT_EQ(open("http://u:p@192.0.2.1/secret"), 0);
  respond("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n"
          "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(user.status, error(ZEACCES, MC_NET, 12, 4));
}

// Several challenges in one field: the first of a scheme we have wins.
TEST_F(HttpTest, ChallengeListsInOneField) {
  struct {
    const char* challenge;
    const char* authorization;
  } cases[] = {
      {"Negotiate, Basic realm=\"x\"", "Basic dTpw"},
      {"Negotiate abc==, NTLM, basic", "Basic dTpw"},
      {"Bearer realm=\"a, Basic b\", error=x, Digest realm=\"r, s\", nonce=\"n\", Basic",
       "Digest realm=\"r, s\", nonce=\"n\","},
      {"Basic realm=\"x\", Digest realm=\"r\", nonce=\"n\"", "Basic dTpw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    ASSERT_EQ(open("http://u:p@192.0.2.1/f"), 0);
    respond(std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ") + c.challenge +
            "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(last_request().find(std::string("\r\nAuthorization: ") + c.authorization),
              std::string::npos)
        << last_request();
    respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(user.status, 0);
    reset_user();
  }
}

// MD5 of the fields joined by ":", as 32 lower-case hexadecimal digits,
// from OpenSSL rather than the code under test.
std::string md5_hex(std::initializer_list<std::string> fields) {
  std::string text;
  bool first = true;
  for (const auto& f : fields) {
    text += (first ? "" : ":") + f;
    first = false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr), 1);
  std::string hex;
  for (unsigned i = 0; i < len; i++) {
    char b[3];
    snprintf(b, sizeof(b), "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// A server that offers an algorithm we cannot compute first (a SHA-256
// Digest challenge, one field each as lighttpd sends them) is answered
// through the first challenge we can: that challenge's own realm, nonce,
// opaque, qop and algorithm, none of the declined one's. A SHA-256
// challenge alone gets no answer.
TEST_F(HttpTest, DigestAnswersTheFirstChallengeItCanCompute) {
  const std::string sha256 =
      "Digest realm=\"sha\", nonce=\"n-sha\", opaque=\"o-sha\", qop=\"auth\", algorithm=SHA-256";
  struct {
    std::vector<std::string> fields;  // WWW-Authenticate values, one field each
    const char* scheme;               // "Basic", "Digest" or none: the 401 stands
    const char* algorithm;            // sent with qop; none: no qop, no algorithm
    const char* opaque;
  } cases[] = {
      {{sha256, "Digest realm=\"md5\", nonce=\"n-md5\", qop=\"auth\", algorithm=MD5"},
       "Digest", "MD5", nullptr},
      {{sha256, "Digest realm=\"md5\", nonce=\"n-md5\", qop=\"auth\""}, "Digest", "MD5", nullptr},
      {{sha256, "Digest realm=\"md5\", nonce=\"n-md5\", opaque=\"o-md5\", qop=\"auth\", "
                "algorithm=md5-sess"},
       "Digest", "MD5-sess", "o-md5"},
      {{sha256, "Digest realm=\"md5\", nonce=\"n-md5\", algorithm=\"MD5\""}, "Digest", nullptr,
       nullptr},
      // Both in one field, and a session variant we do not have either.
      {{sha256 + ", Digest realm=\"sha\", nonce=\"n-sha\", algorithm=SHA-256-sess, "
                 "Digest realm=\"md5\", nonce=\"n-md5\", qop=auth, opaque=\"o-md5\""},
       "Digest", "MD5", "o-md5"},
      {{sha256, "Basic realm=\"md5\""}, "Basic", nullptr, nullptr},
      {{sha256}, nullptr, nullptr, nullptr},
      {{sha256, "Digest realm=\"sha\", nonce=\"n-sha\", algorithm=SHA-512-256"}, nullptr,
       nullptr, nullptr},
  };
  ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
  for (const auto& c : cases) {
    std::string challenges;
    for (const auto& f : c.fields) challenges += "WWW-Authenticate: " + f + "\r\n";
    SCOPED_TRACE(challenges);
    ASSERT_EQ(open("http://Mufasa:Circle%20Of%20Life@192.0.2.1/dir/index.html"), 0);
    size_t sent = sockets.last()->sent.size();
    respond("HTTP/1.1 401 Unauthorized\r\n" + challenges + "Content-Length: 0\r\n\r\n");
    if (!c.scheme) {
      EXPECT_EQ(user.status, error(ZEACCES, MC_NET, 12, 4));
      EXPECT_EQ(sockets.last()->sent.size(), sent) << "no answer: " << last_request();
      reset_user();
      continue;
    }
    std::string request = last_request();
    size_t at = request.find("\r\nAuthorization: ");
    ASSERT_NE(at, std::string::npos) << request;
    at += 2;
    std::string header = request.substr(at, request.find("\r\n", at) - at);
    if (std::string(c.scheme) == "Basic") {
      // Base64 of "Mufasa:Circle Of Life" (RFC 4648 alphabet).
      EXPECT_EQ(header, "Authorization: Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl");
    } else {
      std::string cnonce;
      if (size_t cn = header.find("cnonce=\""); cn != std::string::npos)
        cnonce = header.substr(cn + 8, 8);
      // RFC 7616 section 3.4.1 (RFC 2617 section 3.2.2.1 without qop).
      std::string ha1 = md5_hex({"Mufasa", "md5", "Circle Of Life"});
      if (c.algorithm && std::string(c.algorithm) == "MD5-sess")
        ha1 = md5_hex({ha1, "n-md5", cnonce});
      std::string ha2 = md5_hex({"GET", "/dir/index.html"});
      std::string response = c.algorithm
                                 ? md5_hex({ha1, "n-md5", "00000001", cnonce, "auth", ha2})
                                 : md5_hex({ha1, "n-md5", ha2});
      std::string want =
          "Authorization: Digest realm=\"md5\", nonce=\"n-md5\", uri=\"/dir/index.html\", "
          "username=\"Mufasa\"";
      if (c.opaque) want += std::string(", opaque=\"") + c.opaque + "\"";
      if (c.algorithm)
        want += std::string(", qop=auth, algorithm=") + c.algorithm + ", cnonce=\"" + cnonce +
                "\", nc=00000001";
      want += ", response=\"" + response + "\"";
      EXPECT_EQ(header, want);
    }
    respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(user.status, 0);
    reset_user();
  }
  drbg_uninstantiate(&rbg_state);
}

TEST(HttpDigest, Rfc2617AndRfc7616Examples) {
  char response[33];
  http_digest_compute("GET", "/dir/index.html", "Mufasa", "testrealm@host.com",
                      "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "auth",
                      false, response);
  EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
  http_digest_compute("GET", "/dir/index.html", "Mufasa", "http-auth@example.org",
                      "Circle of Life", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                      "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth", false, response);
  EXPECT_STREQ(response, "8ca523f5e9506fed4657c9700eebdbec");
  // Without qop: MD5(HA1:nonce:HA2) (RFC 2069 form of the RFC 2617 example).
  http_digest_compute("GET", "/dir/index.html", "Mufasa", "testrealm@host.com",
                      "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", nullptr, false,
                      response);
  EXPECT_STREQ(response, "670fd8c2df070c60b045671b8b24ff02");
}

TEST_F(HttpTest, DigestAnswerUsesDrbgNonceAndChallengeFields) {
  ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
  ASSERT_EQ(open("http://Mufasa:Circle%20Of%20Life@192.0.2.1/dir/index.html"), 0);
  respond("HTTP/1.1 401 Unauthorized\r\n"
          "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
          "algorithm=md5-SESS, nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
          "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
          "WWW-Authenticate: Basic realm=\"other\"\r\nContent-Length: 0\r\n\r\n");
  std::string request = last_request();
  size_t at = request.find("Authorization: Digest ");
  ASSERT_NE(at, std::string::npos) << request;
  size_t cn = request.find("cnonce=\"", at);
  ASSERT_NE(cn, std::string::npos);
  std::string cnonce = request.substr(cn + 8, 8);
  EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  char expected[33];
  http_digest_compute("GET", "/dir/index.html", "Mufasa", "testrealm@host.com",
                      "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", cnonce.c_str(),
                      "auth", true, expected);
  std::string header = request.substr(at, request.find("\r\n", at) - at);
  EXPECT_EQ(header,
            "Authorization: Digest realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "username=\"Mufasa\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, "
            "algorithm=MD5-sess, cnonce=\"" + cnonce + "\", nc=00000001, response=\"" +
                expected + "\"");
  respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(body(), "ok");
  drbg_uninstantiate(&rbg_state);
}

// A challenge answered on the kept-alive connection that then dies before
// replying: the request repeated on a fresh connection carries the same
// answer, not one built from a forgotten challenge.
TEST_F(HttpTest, ChallengeAnswerSurvivesAReopenedConnection) {
  ASSERT_EQ(open("http://Mufasa:Circle%20Of%20Life@192.0.2.1/dir/index.html"), 0);
  respond("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"testrealm@host.com\", "
          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc\"\r\n"
          "Content-Length: 0\r\n\r\n");
  ASSERT_EQ(sockets.open_count(SOCKET_STREAM), 1u);
  std::string answered = last_request();
  ASSERT_NE(answered.find("Authorization: Digest realm=\"testrealm@host.com\""),
            std::string::npos)
      << answered;
  interface_shutdown(&sockets.last()->xfer, 0);  // the server had closed it
  run();
  ASSERT_EQ(sockets.open_count(SOCKET_STREAM), 2u);
  EXPECT_EQ(last_request(), answered);
  respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(body(), "ok");
}

TEST_F(HttpTest, DigestWithoutQopAndWithoutDrbg) {
  // No qop: no client nonce is needed, so no random bytes either.
  ASSERT_EQ(open("http://Mufasa:Circle%20Of%20Life@192.0.2.1/dir/index.html"), 0);
  respond("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"testrealm@host.com\", "
          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"\r\nContent-Length: 0\r\n\r\n");
  std::string request = last_request();
  EXPECT_NE(request.find("username=\"Mufasa\", response=\"670fd8c2df070c60b045671b8b24ff02\""),
            std::string::npos)
      << request;
  EXPECT_EQ(request.find("cnonce"), std::string::npos);
  reset_user();
  // With a qop but no DRBG the answer fails rather than use weak nonces.
  ASSERT_EQ(open("http://Mufasa:x@192.0.2.1/dir/index.html"), 0);
  respond("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", qop=auth, "
          "nonce=\"n\"\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(user.closes, 1);
  EXPECT_NE(user.status, 0);
  EXPECT_EQ(error_base_of(user.status) == ZEACCES, false);
}

TEST_F(HttpTest, DescriptionsCarryNoCredentials) {
  ASSERT_EQ(open("http://user:secret@192.0.2.1/boot.efi"), 0);
  // The transaction describes a URI target; its device path drops the credentials.
  auto* path = efi_describe(&user.xfer);
  ASSERT_NE(path, nullptr);
  auto* bytes = reinterpret_cast<const uint8_t*>(path);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 24);
  std::string text(reinterpret_cast<const char*>(bytes + 4));
  EXPECT_EQ(text, "http://192.0.2.1/boot.efi");
  size_t len = bytes[2] | bytes[3] << 8;
  EXPECT_EQ(len, 4 + text.size() + 1);
  EXPECT_EQ(bytes[len], 0x7f);
  heap_free(path);
}

TEST(HttpTokens, QuotedValuesAndSeparators) {
  char text[] = " realm=\"a b, c\",qop='auth' , x stale=false";
  char* line = text;
  char* value;
  const char* expect[][2] = {{"realm", "a b, c"}, {"qop", "auth"}, {"x", nullptr},
                             {"stale", "false"}};
  for (auto& e : expect) {
    char* key = http_token(&line, &value);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, e[0]);
    if (e[1])
      EXPECT_STREQ(value, e[1]);
    else
      EXPECT_EQ(value, nullptr);
  }
  EXPECT_EQ(http_token(&line, &value), nullptr);
}

}  // namespace

// Block access: a requester's data interface receives the command.
namespace {
struct block_request {
  reference_count refcnt;
  interface data;
  int closes;
  int status;
  block_device_capacity capacity;
};
void block_request_close(block_request* r, int status) {
  r->closes++;
  r->status = status;
  interface_restart(&r->data, status);
}
void block_request_capacity(block_request* r, block_device_capacity* capacity) {
  r->capacity = *capacity;
}
const interface_operation block_request_ops[] = {
    INTF_OP(close, block_request_close), INTF_OP(capacity_report, block_request_capacity)};
const interface_descriptor block_request_desc = INTF_DESC(block_request, data, block_request_ops);

struct HttpBlockTest : HttpTest {
  block_request req = {};
  void SetUp() override {
    HttpTest::SetUp();
    reference_init(&req.refcnt, reference_free_static);
    interface_init(&req.data, &block_request_desc, &req.refcnt);
    ASSERT_EQ(open("http://192.0.2.1/disk.img", &http_head), 0);
  }
  void TearDown() override {
    interface_shutdown(&req.data, 0);
    HttpTest::TearDown();
  }
};
}  // namespace

TEST_F(HttpBlockTest, CapacityFromAnnouncedLength) {
  ASSERT_EQ(block_device_read_capacity(&user.xfer, &req.data), 0);
  run();
  EXPECT_EQ(last_request().rfind("HEAD /disk.img HTTP/1.1\r\n", 0), 0u);
  respond("HTTP/1.1 200 OK\r\nContent-Length: 1049600\r\n\r\n");
  EXPECT_EQ(req.closes, 1);
  EXPECT_EQ(req.status, 0);
  EXPECT_EQ(req.capacity.blocks, 2050u);
  EXPECT_EQ(req.capacity.blksize, 512u);
}

TEST_F(HttpBlockTest, ReadIsARangedGetIntoTheBuffer) {
  char buf[1024] = {};
  ASSERT_EQ(block_device_read(&user.xfer, &req.data, 3, 2, buf, sizeof(buf)), 0);
  run();
  EXPECT_EQ(last_request().rfind("GET /disk.img HTTP/1.1\r\nRange: bytes=1536-2559\r\n", 0), 0u);
  std::string data(1024, 'x');
  data[0] = 'A';
  data[1023] = 'Z';
  respond("HTTP/1.1 206 Partial Content\r\nContent-Length: 1024\r\n\r\n" + data, 700);
  EXPECT_EQ(req.closes, 1);
  EXPECT_EQ(req.status, 0);
  EXPECT_EQ(std::string(buf, sizeof(buf)), data);
}

TEST_F(HttpBlockTest, ErrorsReachTheRequester) {
  char buf[512];
  // A server that sends more than was asked for cannot overrun the buffer.
  ASSERT_EQ(block_device_read(&user.xfer, &req.data, 0, 1, buf, sizeof(buf)), 0);
  run();
  respond("HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'y'));
  EXPECT_EQ(req.closes, 1);
  EXPECT_NE(req.status, 0);

  interface_restart(&req.data, 0);
  req.closes = 0;
  ASSERT_EQ(block_device_read(&user.xfer, &req.data, 0, 1, buf, sizeof(buf)), 0);
  run();
  respond("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(req.closes, 1);
  EXPECT_EQ(req.status, error(ZENOENT, MC_NET, 12, 4));
}

// A redirected block request goes to the new location with its own method
// and range; the redirect's own page announces no size to the block user.
TEST_F(HttpBlockTest, RedirectedRequestsKeepMethodAndRange) {
  char buf[512] = {};
  ASSERT_EQ(block_device_read(&user.xfer, &req.data, 2, 1, buf, sizeof(buf)), 0);
  run();
  respond("HTTP/1.1 302 Found\r\nLocation: http://192.0.2.2/mirror/disk.img?sig=1\r\n"
          "Connection: close\r\nContent-Length: 600\r\n\r\n" + std::string(600, '<'));
  EXPECT_EQ(last_request().rfind("GET /mirror/disk.img?sig=1 HTTP/1.1\r\n"
                                 "Range: bytes=1024-1535\r\n", 0), 0u)
      << last_request();
  std::string data(512, 'd');
  respond("HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Length: 512\r\n\r\n" +
          data);
  EXPECT_EQ(req.closes, 1);
  EXPECT_EQ(req.status, 0);
  EXPECT_EQ(std::string(buf, sizeof(buf)), data);

  interface_restart(&req.data, 0);
  req.closes = 0;
  ASSERT_EQ(block_device_read_capacity(&user.xfer, &req.data), 0);
  run();
  respond("HTTP/1.1 307 Temporary Redirect\r\nLocation: /other.img\r\n"
          "Content-Length: 99999\r\n\r\n");
  EXPECT_EQ(last_request().rfind("HEAD /other.img HTTP/1.1\r\n", 0), 0u) << last_request();
  respond("HTTP/1.1 200 OK\r\nContent-Length: 1049600\r\n\r\n");
  EXPECT_EQ(req.closes, 1);
  EXPECT_EQ(req.status, 0);
  EXPECT_EQ(req.capacity.blocks, 2050u);
}
