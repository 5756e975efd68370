// "WWW-Authenticate" challenges: each input line is one header value, parsed
// into a transaction for /dir/index.html (Basic, Digest with realm, nonce,
// qop, algorithm and opaque, quoted or not, unknown schemes). A challenge
// that was taken is then answered with the URI's credentials when the first
// byte's bit 0 is set, and the "Authorization" value is formatted: first
// sized, then into a buffer of exactly that size, which must hold it all.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto/rbg.h"
#include "core/uri.h"
#include "net/transfer/http.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = [] {
    if (drbg_instantiate(&rbg_state, nullptr, 0) != 0) abort();
    return zuvo_fuzz::heap_blocks();
  }();
  zuvo_fuzz::run_begin();
  if (size < 1 || size > 4096) return 0;
  bool credentials = data[0] & 1;
  {
    http_transaction http = {};
    http.uri = uri_parse(credentials ? "http://Mufasa:Circle%20Of%20Life@192.0.2.1/dir/index.html"
                                     : "http://192.0.2.1/dir/index.html");
    if (!http.uri) abort();
    http.request.method = (data[0] & 2) ? &http_head : &http_get;
    http.request.uri = "/dir/index.html";
    http.request.host = "192.0.2.1";
    if (data[0] & 4) http.request.auth.auth = http_authentications_table.first[0];

    // The values must outlive the parse: the challenge points into them.
    std::vector<std::vector<char>> lines;
    zuvo_fuzz::pieces in{reinterpret_cast<const char*>(data + 1), size - 1};
    std::string line;
    for (int n = 0; n < 16 && in.next(&line); n++) {
      lines.emplace_back(line.begin(), line.end());
      lines.back().push_back('\0');
      http_parse_www_authenticate(&http, lines.back().data());
    }
    const http_authentication* scheme = http.response.auth.auth;
    if (scheme && scheme->authenticate) {
      http.request.auth.auth = scheme;
      if (scheme->authenticate(&http) == 0) {
        int len = scheme->format(&http, nullptr, 0);
        if (len >= 0) {
          std::vector<char> out(static_cast<size_t>(len) + 1, '\x7e');
          int again = scheme->format(&http, out.data(), out.size());
          if (again != len || out[static_cast<size_t>(len)] != '\0') abort();
        }
      }
    }
    uri_put(http.uri);
  }
  zuvo_fuzz::expect_heap_blocks(baseline, "http_auth");
  return 0;
}
