// HTTP/1.1 client: transactions, request and response headers, transfer
// encodings, server connections with a keep-alive pool, and Basic and
// Digest authentication.
#pragma once

#include "core/interface.h"
#include "core/lib/line_buffer.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/tables.h"

namespace zuvo {

struct uri;
struct io_buffer;
struct http_transaction;

constexpr uint32_t HTTP_MODULE = 12;       // transactions, headers, encodings
constexpr uint32_t HTTP_CONN_MODULE = 65;  // connections and the pool
constexpr uint32_t HTTP_AUTH_MODULE = 66;  // the "WWW-Authenticate" parser
constexpr uint32_t HTTP_BASIC_MODULE = 67;
constexpr uint32_t HTTP_DIGEST_MODULE = 68;

// The version text sent in "User-Agent".
inline constexpr const char* HTTP_PRODUCT_VERSION = "1.0.0+";

// Bounds on what a server can make us do or hold.
constexpr size_t HTTP_MAX_HEADER_LEN = 16384;  // the whole response header block
constexpr size_t HTTP_MAX_LINE_LEN = 1024;     // one chunk-length or trailer line
constexpr uint32_t HTTP_MAX_REDIRECTS = 10;    // redirects followed in a row
constexpr uint32_t HTTP_MAX_RETRIES = 5;       // "Retry-After" retries per transaction
constexpr uint32_t HTTP_MAX_RETRY_AFTER = 3600;  // seconds waited at most per retry

struct http_method {
  const char* name;
};
extern const http_method http_get;
extern const http_method http_head;
extern const http_method http_post;

struct http_state {
  // Each returns 0 or an error.
  int (*transmit)(http_transaction* http);
  // Consumes some or all of *iobuf; taking the whole buffer sets it to none.
  int (*receive)(http_transaction* http, io_buffer** iobuf);
  void (*close)(http_transaction* http, int status);
};

struct http_request_range {
  uint64_t start;
  uint64_t len;  // 0: no range
};

struct http_request_content {
  const char* type;  // none: no "Content-Type"
  const void* data;
  size_t len;
};

struct http_authentication;
struct http_transfer_encoding;
struct http_content_encoding;

struct http_request_auth {
  const http_authentication* auth;  // none until a challenge is answered
  const char* username;
  const char* password;
  // Digest.
  const char* qop;        // "auth" or none
  const char* algorithm;  // "MD5" or "MD5-sess"
  char cnonce[9];
  char response[33];
};

struct http_request {
  const http_method* method;
  const char* uri;   // request URI text
  const char* host;  // host text
  http_request_range range;
  http_request_content content;
  http_request_auth auth;
};

struct http_response_auth {
  const http_authentication* auth;
  const char* realm;
  const char* qop;
  const char* algorithm;
  const char* nonce;
  const char* opaque;
};

// Response flags.
enum : uint32_t {
  HTTP_RESPONSE_KEEPALIVE = 0x1,
  HTTP_RESPONSE_CONTENT_LEN = 0x2,
  HTTP_RESPONSE_RETRY = 0x4,
  HTTP_RESPONSE_STALE = 0x8,  // the previous response, forgotten when the next begins
};

struct http_response {
  line_buffer headers;
  uint32_t status;
  int rc;
  const char* location;
  const http_transfer_encoding* transfer;
  uint64_t content_len;
  const http_content_encoding* content;
  http_response_auth auth;
  uint32_t retry_after;
  uint32_t flags;
};

struct http_transaction {
  reference_count refcnt;
  interface user;
  interface content;
  interface transfer;
  interface conn;
  process proc;
  retry_timer timer;
  uri* uri;
  http_request request;
  http_response response;
  line_buffer linebuf;  // chunk lengths and trailers
  const http_state* state;
  uint64_t len;        // body bytes received
  uint64_t remaining;  // left in the current chunk
  uint32_t redirects;  // redirects followed to reach this transaction
  uint32_t retries;    // "Retry-After" retries so far
};

// Request header formatter: returns the value length (the full length even
// when the buffer is too short), 0 to omit the header, or an error.
struct http_request_header {
  const char* name;
  int (*format)(http_transaction* http, char* buf, size_t len);
};
ZT_DECLARE(const http_request_header, http_request_headers);
#define HTTP_REQUEST_HEADER(var, key, ...)                                      \
  constinit const ::zuvo::http_request_header var = {__VA_ARGS__};              \
  ZT_ENTRY(http_request_headers, key, var)

// Response header parser; the value lives in the response header buffer.
struct http_response_header {
  const char* name;
  int (*parse)(http_transaction* http, char* line);
};
ZT_DECLARE(const http_response_header, http_response_headers);
#define HTTP_RESPONSE_HEADER(var, key, ...)                                     \
  constinit const ::zuvo::http_response_header var = {__VA_ARGS__};             \
  ZT_ENTRY(http_response_headers, key, var)

struct http_transfer_encoding {
  const char* name;
  int (*init)(http_transaction* http);
  http_state state;
};
ZT_DECLARE(const http_transfer_encoding, http_transfer_encodings);
#define HTTP_TRANSFER_ENCODING(var, key, ...)                                   \
  constinit const ::zuvo::http_transfer_encoding var = {__VA_ARGS__};           \
  ZT_ENTRY(http_transfer_encodings, key, var)

// Content encodings (none are built in).
struct http_content_encoding {
  const char* name;
  int (*supported)(http_transaction* http);
  int (*init)(http_transaction* http);
};
ZT_DECLARE(const http_content_encoding, http_content_encodings);

struct http_authentication {
  const char* name;
  int (*parse)(http_transaction* http, char* line);
  int (*authenticate)(http_transaction* http);
  int (*format)(http_transaction* http, char* buf, size_t len);
};
ZT_DECLARE(const http_authentication, http_authentications);
#define HTTP_AUTHENTICATION(var, key, ...)                                      \
  constinit const ::zuvo::http_authentication var = {__VA_ARGS__};              \
  ZT_ENTRY(http_authentications, key, var)

struct http_scheme {
  const char* name;
  uint32_t port;
  int (*filter)(interface* xfer, const char* name, interface** next);
};
ZT_DECLARE(const http_scheme, http_schemes);

// Transactions.
int http_open_transaction(interface* xfer, const http_method* method, uri* u,
                          const http_request_range* range, const http_request_content* content);
int http_open(interface* xfer, uri* u);
void http_close(http_transaction* http, int status);
// Closes with the status, or with EPIPE when it is 0.
void http_close_error(http_transaction* http, int status);
void http_reopen(http_transaction* http);
void http_step(http_transaction* http);
// Called when the body (or, for HEAD, the headers) is complete.
int http_transfer_complete(http_transaction* http);
// Error code of a response status code.
int http_status_error(uint32_t status);

// Wire format.
int http_format_request(http_transaction* http, char* buf, size_t len);
int http_receive_headers(http_transaction* http, io_buffer** iobuf);
char* http_token(char** line, char** value);
extern const http_state http_request_state;
extern const http_state http_headers_state;
extern const http_transfer_encoding http_transfer_identity;

// Connections.
int http_connect(interface* xfer, uri* u);
extern list_links http_connection_pool;
constexpr uint64_t HTTP_CONN_EXPIRY = 10240;  // ticks a connection waits in the pool
// Test support: forgets the pool (connections are not closed).
void http_pool_reset_for_test();

// Authentication.
int http_parse_www_authenticate(http_transaction* http, char* line);
// The Digest response (32 hexadecimal digits) for a nonce count of 1; qop
// none gives the form without client nonce.
void http_digest_compute(const char* method, const char* request_uri, const char* username,
                         const char* realm, const char* password, const char* nonce,
                         const char* cnonce, const char* qop, bool session, char response[33]);

}  // namespace zuvo
