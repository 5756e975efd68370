// HTTP authentication: the "WWW-Authenticate" challenge and the Basic and
// Digest (MD5, MD5-sess) schemes answering it with the URI's credentials.
#include "core/crypto/digest.h"
#include "core/errors.h"
#include "core/lib/base16.h"
#include "core/lib/base64.h"
#include "core/lib/ctype.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/crypto/rbg.h"
#include "core/uri.h"
#include "net/transfer/http.h"

namespace zuvo {

ZT_DEFINE(http_authentications);

// A character of a token (a scheme or parameter name).
static bool http_token_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || (c && strchr("!#$%&'*+-.^_`|~", c));
}

// Where the next challenge of a list begins: the comma before a token that
// is not followed by "=" (which would make it a parameter of this
// challenge); none when this is the last. Quoted values are passed over
// as the token reader takes them.
static char* http_next_challenge(char* s) {
  char quote = 0;
  for (; *s; s++) {
    if (quote) {
      if (*s == quote) quote = 0;
      continue;
    }
    if (*s == '=' && (s[1] == '"' || s[1] == '\'')) {
      quote = *++s;
      continue;
    }
    if (*s != ',') continue;
    char* name = s + 1;
    while (*name == ' ' || *name == '\t' || *name == ',') name++;
    char* after = name;
    while (http_token_char(*after)) after++;
    if (after == name) continue;
    while (*after == ' ' || *after == '\t') after++;
    if (*after != '=') return s;
  }
  return nullptr;
}

int http_parse_www_authenticate(http_transaction* http, char* line) {
  // A field may list several challenges ("Negotiate, Basic realm=x", or
  // repeated fields joined into one): the first of a known scheme is taken.
  bool named = false;
  while (line) {
    char* next = http_next_challenge(line);
    if (next) *next++ = '\0';
    char* name = http_token(&line, nullptr);
    if (name) {
      named = true;
      // A challenge after the first recognised one is ignored.
      if (http->response.auth.auth) return 0;
      for_each_table_entry(scheme, http_authentications) {
        if (strcasecmp(scheme->name, name) == 0) {
          http->response.auth.auth = scheme;
          int rc = scheme->parse(http, line);
          // A scheme that cannot answer this challenge (Digest with an
          // algorithm other than MD5) takes it back: a later one is tried.
          if (rc || http->response.auth.auth) return rc;
          break;
        }
      }
    }
    line = next;
  }
  return named ? 0 : error(ZEPROTO, MC_NET, HTTP_AUTH_MODULE);
}

// One retry with credentials; a challenge to a request that carried them
// is final.
static void http_auth_permit_retry(http_transaction* http) {
  if (!http->request.auth.auth) http->response.flags |= HTTP_RESPONSE_RETRY;
}

static int http_auth_credentials(http_transaction* http, uint32_t module) {
  const uri* u = http->uri;
  if (!u->user) return error(ZEACCES, MC_NET, module, 1);
  http->request.auth.username = u->user;
  http->request.auth.password = u->password ? u->password : "";
  return 0;
}

// Basic.
static int http_parse_basic(http_transaction* http, char* line) {
  (void)line;
  http_auth_permit_retry(http);
  return 0;
}

static int http_authenticate_basic(http_transaction* http) {
  return http_auth_credentials(http, HTTP_BASIC_MODULE);
}

static int http_format_basic(http_transaction* http, char* buf, size_t len) {
  const http_request_auth& auth = http->request.auth;
  size_t user_len = strlen(auth.username);
  size_t pass_len = strlen(auth.password);
  auto* pair = static_cast<char*>(heap_malloc(user_len + 1 + pass_len + 1));
  if (!pair) return error(ZENOMEM, MC_NET, HTTP_BASIC_MODULE);
  memcpy(pair, auth.username, user_len);
  pair[user_len] = ':';
  memcpy(pair + user_len + 1, auth.password, pass_len);
  size_t text_len = base64_encode(pair, user_len + 1 + pass_len, buf, len);
  memset(pair, 0, user_len + 1 + pass_len);
  heap_free(pair);
  return static_cast<int>(text_len);
}

// Digest.
namespace {
struct md5_fields {
  digest_context_buffer ctx;
  bool first;
};
}  // namespace

static void md5_fields_init(md5_fields* fields) {
  md5_algorithm.init(fields->ctx.bytes);
  fields->first = true;
}

static void md5_fields_add(md5_fields* fields, const char* text) {
  if (!fields->first) md5_algorithm.update(fields->ctx.bytes, ":", 1);
  md5_algorithm.update(fields->ctx.bytes, text, strlen(text));
  fields->first = false;
}

static void md5_fields_final(md5_fields* fields, char hex[33]) {
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_algorithm.final(fields->ctx.bytes, digest);
  base16_encode(0, digest, sizeof(digest), hex, 33);
}

void http_digest_compute(const char* method, const char* request_uri, const char* username,
                         const char* realm, const char* password, const char* nonce,
                         const char* cnonce, const char* qop, bool session, char response[33]) {
  md5_fields fields;
  char ha1[33];
  char ha2[33];
  md5_fields_init(&fields);
  md5_fields_add(&fields, username);
  md5_fields_add(&fields, realm);
  md5_fields_add(&fields, password);
  md5_fields_final(&fields, ha1);
  if (session) {
    md5_fields_init(&fields);
    md5_fields_add(&fields, ha1);
    md5_fields_add(&fields, nonce);
    md5_fields_add(&fields, cnonce);
    md5_fields_final(&fields, ha1);
  }
  md5_fields_init(&fields);
  md5_fields_add(&fields, method);
  md5_fields_add(&fields, request_uri);
  md5_fields_final(&fields, ha2);

  md5_fields_init(&fields);
  md5_fields_add(&fields, ha1);
  md5_fields_add(&fields, nonce);
  if (qop) {
    md5_fields_add(&fields, "00000001");
    md5_fields_add(&fields, cnonce);
    md5_fields_add(&fields, qop);
  }
  md5_fields_add(&fields, ha2);
  md5_fields_final(&fields, response);
  memset(ha1, 0, sizeof(ha1));
}

static int http_parse_digest(http_transaction* http, char* line) {
  http_response_auth challenge = {};
  challenge.auth = http->response.auth.auth;
  char* value;
  while (char* key = http_token(&line, &value)) {
    if (!value) continue;
    if (strcasecmp(key, "realm") == 0) challenge.realm = value;
    else if (strcasecmp(key, "qop") == 0) challenge.qop = value;
    else if (strcasecmp(key, "algorithm") == 0) challenge.algorithm = value;
    else if (strcasecmp(key, "nonce") == 0) challenge.nonce = value;
    else if (strcasecmp(key, "opaque") == 0) challenge.opaque = value;
  }
  // Only MD5 (the default when none is named) and MD5-sess can be
  // answered. Another algorithm's challenge is declined whole, so that
  // none of its parameters (its nonce is bound to that algorithm) goes
  // into the answer to a later challenge.
  if (challenge.algorithm && strcasecmp(challenge.algorithm, "MD5") != 0 &&
      strcasecmp(challenge.algorithm, "MD5-sess") != 0) {
    http->response.auth.auth = nullptr;
    return 0;
  }
  http->response.auth = challenge;
  http_auth_permit_retry(http);
  return 0;
}

// A text that can stand inside a quoted header value unchanged.
static bool http_quotable(const char* text) {
  for (; *text; text++) {
    auto c = static_cast<unsigned char>(*text);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

static int http_authenticate_digest(http_transaction* http) {
  const http_response_auth* challenge = &http->response.auth;
  http_request_auth* auth = &http->request.auth;
  if (!challenge->realm || !challenge->nonce) return error(ZEINVAL, MC_NET, HTTP_DIGEST_MODULE);
  int rc = http_auth_credentials(http, HTTP_DIGEST_MODULE);
  if (rc) return rc;
  // The user name is sent quoted: no quote, backslash or line break in it.
  if (!http_quotable(auth->username)) return error(ZEINVAL, MC_NET, HTTP_DIGEST_MODULE, 2);

  auth->qop = nullptr;
  auth->algorithm = nullptr;
  auth->cnonce[0] = '\0';
  if (challenge->qop) {
    uint32_t nonce;
    rc = rbg_random_bytes(&nonce, sizeof(nonce));
    if (rc) return rc;
    auth->qop = "auth";
    snprintf(auth->cnonce, sizeof(auth->cnonce), "%08x", nonce);
    auth->algorithm = challenge->algorithm && strcasecmp(challenge->algorithm, "MD5-sess") == 0
                          ? "MD5-sess"
                          : "MD5";
  }

  http_digest_compute(http->request.method->name, http->request.uri, auth->username,
                      challenge->realm, auth->password, challenge->nonce, auth->cnonce, auth->qop,
                      auth->algorithm && strcmp(auth->algorithm, "MD5-sess") == 0,
                      auth->response);
  return 0;
}

static int http_format_digest(http_transaction* http, char* buf, size_t len) {
  const http_response_auth* challenge = &http->response.auth;
  const http_request_auth* auth = &http->request.auth;
  size_t used = 0;
  auto at = [&]() { return buf && used < len ? buf + used : nullptr; };
  auto room = [&]() { return buf && used < len ? len - used : 0; };
  used += static_cast<size_t>(
      snprintf(at(), room(), "realm=\"%s\", nonce=\"%s\", uri=\"%s\", username=\"%s\"",
               challenge->realm, challenge->nonce, http->request.uri, auth->username));
  if (challenge->opaque)
    used += static_cast<size_t>(snprintf(at(), room(), ", opaque=\"%s\"", challenge->opaque));
  if (auth->qop)
    used += static_cast<size_t>(
        snprintf(at(), room(), ", qop=%s, algorithm=%s, cnonce=\"%s\", nc=00000001", auth->qop,
                 auth->algorithm, auth->cnonce));
  used += static_cast<size_t>(snprintf(at(), room(), ", response=\"%s\"", auth->response));
  return static_cast<int>(used);
}

HTTP_AUTHENTICATION(http_auth_basic, ZT_HTTP_AUTH_BASIC, "Basic", http_parse_basic,
                    http_authenticate_basic, http_format_basic);
HTTP_AUTHENTICATION(http_auth_digest, ZT_HTTP_AUTH_DIGEST, "Digest", http_parse_digest,
                    http_authenticate_digest, http_format_digest);

}  // namespace zuvo
