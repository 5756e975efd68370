// HTTP transactions: one request and its response over one server
// connection, with redirects, retries and the "http" URI opener.
#include "core/feature.h"
#include "net/transfer/http.h"

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/pool.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/storage/blockdev.h"
#include "core/xferbuf.h"
#include "net/storage/blocktrans.h"
#include "net/storage/san_target.h"

namespace zuvo {

// Runs a transaction as a state machine between four interfaces: user, content, transfer and
// connection. Opening one copies the request, starts connecting and queues a process; http_step
// then sends the request once both the connection and the user have window. Received data goes to
// the current state's receive handler, and the decoded body comes back through the content
// interface to the user. When a response is complete, http_transfer_complete finishes, redirects
// to a new transaction, or repeats the request on a new connection, at once or after a timer.
constinit const http_method http_get = {"GET"};
constinit const http_method http_head = {"HEAD"};
constinit const http_method http_post = {"POST"};

ERROR_MESSAGE(err_http_4xx, ZT_ERR_HTTP_4XX, error_code_value(ZEIO, MC_NET, HTTP_MODULE, 4),
              "HTTP 4xx Client Error");
ERROR_MESSAGE(err_http_5xx, ZT_ERR_HTTP_5XX, error_code_value(ZEIO, MC_NET, HTTP_MODULE, 5),
              "HTTP 5xx Server Error");

// Redirect count handed to the transaction that a redirect opens: the new
// transaction is created inside the redirect call, so no other transaction
// can pick it up.
static constinit uint32_t http_redirect_depth = 0;

// The request a redirect repeats at the new location, taken by the "http"
// opener that the redirect call reaches (none outside such a call).
namespace {
// The pointers are borrowed from the redirecting transaction or its stack frame, so they hold only
// during the redirect call; http_open_transaction copies the range and content before it returns.
struct http_redirected_request {
  const http_method* method;
  const http_request_range* range;
  const http_request_content* content;
};
}  // namespace
static constinit const http_redirected_request* http_redirect_request = nullptr;

// Maps 2xx to 0 and the rest to an error. 401, 403 and 404 get codes of their own, while 410 falls
// through to ZEIO with detail 4 and 503 to ZEIO with detail 5, the two values that have messages
// above.
int http_status_error(uint32_t status) {
  if (status >= 200 && status < 300) return 0;
  if (status >= 300 && status < 400) return error(ZEXDEV, MC_NET, HTTP_MODULE, 3);
  switch (status) {
    case 401: return error(ZEACCES, MC_NET, HTTP_MODULE, 4);
    case 403: return error(ZEPERM, MC_NET, HTTP_MODULE, 4);
    case 404: return error(ZENOENT, MC_NET, HTTP_MODULE, 4);
    default: break;
  }
  if (status >= 400 && status < 500) return error(ZEIO, MC_NET, HTTP_MODULE, 4);
  if (status >= 500 && status < 600) return error(ZEIO, MC_NET, HTTP_MODULE, 5);
  return error(ZEIO, MC_NET, HTTP_MODULE, 1);
}

// Runs when the last reference is dropped. The request URI, host text and content copy lie in the
// same allocation as the transaction, so the final heap_free releases them too.
static void http_free(reference_count* refcnt) {
  http_transaction* http = container_of(refcnt, http_transaction, refcnt);
  line_buffer_empty(&http->response.headers);
  line_buffer_empty(&http->linebuf);
  uri_put(http->uri);
  heap_free(http);
}

// The process and timer are stopped first, so that neither can step or reopen a transaction whose
// interfaces are being shut down.
void http_close(http_transaction* http, int status) {
  process_remove(&http->proc);
  retry_timer_stop(&http->timer);
  interface_shutdown_list(status, &http->content, &http->transfer, &http->conn, &http->user,
                          nullptr);
}

// For states in which the connection must not end yet: even an orderly close with status 0 is
// reported as ZEPIPE.
void http_close_error(http_transaction* http, int status) {
  http_close(http, status ? status : error(ZEPIPE, MC_NET, HTTP_MODULE));
}

// Starts the request over on a new connection. The retry timer, an immediate retry and the
// connection pool's reopen operation all come here; the process is queued again so that http_step
// sends the request.
void http_reopen(http_transaction* http) {
  interface_restart(&http->conn, error(ZECANCELED, MC_NET, HTTP_MODULE));
  int rc = http_connect(&http->conn, http->uri);
  if (rc) {
    http_close(http, rc);
    return;
  }
  http->state = &http_request_state;
  process_add(&http->proc);
}

static void http_retry_expired(retry_timer* timer, int over) {
  (void)over;
  http_reopen(container_of(timer, http_transaction, timer));
}

void http_step(http_transaction* http) {
  if (!http->state || !http->state->transmit) return;
  if (!data_transfer_window(&http->conn)) return;
  // The user hears that the connection is ready before its own window is tested, which gives it a
  // chance to open that window. If it stays shut, a later window change on either side runs this
  // step again.
  data_transfer_window_changed(&http->user);
  if (!data_transfer_window(&http->user)) return;
  int rc = http->state->transmit(http);
  if (rc) http_close(http, rc);
}

// The same server: scheme, host (in any letter case) and port.
static bool http_same_origin(const uri* a, const uri* b) {
  // A URI without a scheme or host never counts as the same server, so credentials are withheld
  // from it.
  if (!a->scheme || !b->scheme || !a->host || !b->host) return false;
  if (strcasecmp(a->scheme, b->scheme) != 0 || strcasecmp(a->host, b->host) != 0) return false;
  // One default port serves both URIs because their schemes already match; a URI that leaves out
  // the port thus equals one that spells out the default.
  uint32_t port = 80;
  for_each_table_entry(scheme, http_schemes) {
    if (strcasecmp(scheme->name, a->scheme) == 0) port = scheme->port;
  }
  return uri_port(a, port) == uri_port(b, port);
}

// Resolves the location against the current URI, so relative ones work, and has the user interface
// reopened there. On failure this transaction is left open and the caller gets the error.
static int http_redirect(http_transaction* http, const char* location) {
  if (http->redirects >= HTTP_MAX_REDIRECTS) return error(ZELOOP, MC_NET, HTTP_MODULE, 1);
  uri* loc = uri_parse(location);
  if (!loc) return error(ZENOMEM, MC_NET, HTTP_MODULE);
  uri* resolved = uri_resolve(http->uri, loc);
  uri_put(loc);
  if (!resolved) return error(ZENOMEM, MC_NET, HTTP_MODULE);
  // Credentials go along to the same server only.
  if (http->uri->user && !resolved->user && http_same_origin(http->uri, resolved)) {
    // A shallow copy that only borrows its strings. uri_duplicate must run before resolved is
    // released, since tmp still points at its parts.
    uri tmp = *resolved;
    tmp.user = http->uri->user;
    tmp.password = http->uri->password;
    uri* with_user = uri_duplicate(&tmp);
    uri_put(resolved);
    resolved = with_user;
    if (!resolved) return error(ZENOMEM, MC_NET, HTTP_MODULE);
  }
  // The request is repeated with its method, range and content; only 301,
  // 302 and 303 turn a POST into a GET without content (307 and 308 never
  // change the method).
  uint32_t status = http->response.status;
  const http_request& request = http->request;
  http_redirected_request repeat = {request.method, &request.range, &request.content};
  if (request.method == &http_post && (status == 301 || status == 302 || status == 303)) {
    repeat.method = &http_get;
    repeat.content = nullptr;
  }
  // Saved and put back rather than cleared, so that a redirect made inside another one leaves the
  // outer values intact.
  uint32_t saved = http_redirect_depth;
  const http_redirected_request* saved_request = http_redirect_request;
  http_redirect_depth = http->redirects + 1;
  http_redirect_request = &repeat;
  int rc = data_transfer_redirect(&http->user, LOCATION_URI, resolved);
  http_redirect_depth = saved;
  http_redirect_request = saved_request;
  uri_put(resolved);
  if (rc) return rc;
  // Closing waits until the redirect has succeeded, because repeat points at the range and content
  // held in this transaction.
  http_close(http, 0);
  return 0;
}

// Decides what follows a complete response, in this order: success, redirect, retry, plain
// failure. A nonzero return is an error the transaction has not yet been closed with.
int http_transfer_complete(http_transaction* http) {
  http_response* rsp = &http->response;
  // The connection has to be offered for reuse before the restart below detaches it.
  if (rsp->flags & HTTP_RESPONSE_KEEPALIVE) pool_recycle(&http->conn);
  interface_restart(&http->conn, 0);
  // With no state, http_step does nothing and a late close of the connection is ignored, so the
  // transaction can sit idle until a retry.
  http->state = nullptr;

  if (rsp->rc == 0) {
    // The transfer interface leads to the content interface, directly or through a decoder, and
    // the content side's close handler ends the transaction.
    interface_shutdown(&http->transfer, 0);
    return 0;
  }
  if (rsp->location) return http_redirect(http, rsp->location);
  if (!(rsp->flags & HTTP_RESPONSE_RETRY)) return rsp->rc;
  // Every retry is bounded: a challenge is answered once (its parser sees
  // to that) and a server cannot keep us waiting for ever.
  if (http->retries >= HTTP_MAX_RETRIES) return rsp->rc;
  http->retries++;

  if (rsp->auth.auth) {
    // Kept in the request so that the repeated request is formatted with the answer to this
    // challenge.
    http->request.auth.auth = rsp->auth.auth;
    int rc = rsp->auth.auth->authenticate(http);
    if (rc) return rc;
  }
  // Detaches whatever decoding stood between the two interfaces for the old response, then joins
  // them directly again for the next one.
  interface_restart_list(rsp->rc, &http->content, &http->transfer, nullptr);
  interface_plug(&http->transfer, &http->content);
  http->len = 0;

  if (!rsp->retry_after) {
    http_reopen(http);
  } else {
    uint32_t seconds = rsp->retry_after < HTTP_MAX_RETRY_AFTER ? rsp->retry_after
                                                               : HTTP_MAX_RETRY_AFTER;
    // The timer counts 1024 ticks to the second, so a wait of 5 seconds is 5120 ticks; its expiry
    // calls http_reopen.
    retry_timer_start_fixed(&http->timer, static_cast<uint64_t>(seconds) * 1024);
  }
  return 0;
}

// The request state.
static int http_tx_request(http_transaction* http) {
  int len = http_format_request(http, nullptr, 0);
  if (len < 0) return len;
  size_t content_len = http->request.content.len;
  io_buffer* iob =
      data_transfer_alloc_io_buffer(&http->conn, static_cast<size_t>(len) + 1 + content_len);
  if (!iob) return error(ZENOMEM, MC_NET, HTTP_MODULE);
  char* text = static_cast<char*>(io_buffer_put(iob, static_cast<size_t>(len)));
  // The formatter terminates its text: the byte after it is room we own.
  http_format_request(http, text, static_cast<size_t>(len) + 1);
  if (content_len) memcpy(io_buffer_put(iob, content_len), http->request.content.data, content_len);
  int rc = data_transfer_deliver_io_buffer(&http->conn, iob);
  if (rc) return rc;
  // The last response (and the challenge this request answers, which points
  // into its headers) stays until the next one begins: a request repeated on
  // a fresh connection is formatted from it again.
  http->response.flags |= HTTP_RESPONSE_STALE;
  http->state = &http_headers_state;
  return 0;
}

constinit const http_state http_request_state = {http_tx_request, nullptr, http_close_error};

// Connection side.
static int http_conn_deliver(http_transaction* http, io_buffer* iob, data_transfer_metadata* meta) {
  (void)meta;
  int rc = 0;
  // A handler may consume part of the buffer, or take it over and clear the pointer. Looping lets
  // the state that follows the headers receive body bytes that arrived in the same buffer.
  while (iob && io_buffer_length(iob)) {
    // Data that arrives while the request is still unsent ends here, since the request state has
    // no receive handler.
    if (!http->state || !http->state->receive) {
      rc = error(ZEPROTO, MC_NET, HTTP_MODULE);
      break;
    }
    rc = http->state->receive(http, &iob);
    if (rc) break;
  }
  if (iob) io_buffer_free(iob);
  if (rc) http_close(http, rc);
  return rc;
}

// Only the connection is detached here; the current state decides whether the close is an error,
// the end of the body or of no interest.
static void http_conn_close(http_transaction* http, int status) {
  interface_restart(&http->conn, status);
  if (http->state && http->state->close) http->state->close(http, status);
}

// Content side: the body after transfer decoding.
static int http_content_deliver(http_transaction* http, io_buffer* iob,
                                data_transfer_metadata* meta) {
  // Dropped with success, so that the response still runs to its end and http_transfer_complete
  // can act on it.
  if (http->response.rc) {
    // The body of an error page, a redirect or a challenge.
    io_buffer_free(iob);
    return 0;
  }
  return data_transfer_deliver(&http->user, iob, meta);
}

static data_transfer_buffer* http_content_buffer(http_transaction* http) {
  // Without a buffer to write into directly, an error body cannot land in the user's memory.
  if (http->response.rc) return nullptr;
  return data_transfer_buffer_query(&http->user);
}

// A SAN target named by the transaction's URI.
static int http_san_describe(http_transaction* http, san_target* target) {
  target->kind = SAN_TARGET_URI;
  target->target_uri = http->uri;
  return 0;
}

// Block access to the resource: each read is a ranged GET whose body a block
// translator writes into the caller's buffer; the capacity comes from the
// content length announced in answer to a HEAD.
static constexpr size_t HTTP_BLKSIZE = 512;

static int http_block_read(http_transaction* http, interface* data, uint64_t lba,
                           uint32_t count, void* buffer, size_t len) {
  // The largest block number accepted is 2^55 - 1, which keeps the byte offset within 64 bits.
  // Block 8 with a len of 4096 asks for 4096 bytes from offset 4096.
  if (!len || lba > ~static_cast<uint64_t>(0) / HTTP_BLKSIZE)
    return error(ZEINVAL, MC_NET, HTTP_MODULE, 6);
  http_request_range range = {lba * HTTP_BLKSIZE, len};
  // Each read is a transaction of its own on the data interface; this one only lends its URI.
  int rc = http_open_transaction(data, &http_get, http->uri, &range, nullptr);
  if (rc) return rc;
  rc = block_translator_create(data, buffer, len);
  // The new transaction is already attached to data, so it has to be detached when no translator
  // can take its body.
  if (rc) interface_restart(data, rc);
  return rc;
}

static int http_block_read_capacity(http_transaction* http, interface* data) {
  int rc = http_open_transaction(data, &http_head, http->uri, nullptr, nullptr);
  if (rc) return rc;
  // No buffer is given because a HEAD answer has no body to store; the block size stands in its
  // place.
  rc = block_translator_create(data, nullptr, HTTP_BLKSIZE);
  if (rc) interface_restart(data, rc);
  return rc;
}

// A window change from the user runs the same http_step as one from the connection, as sending
// needs both windows open.
static constinit const interface_operation http_user_ops[] = {
    INTF_OP(block_read, http_block_read),
    INTF_OP(block_read_capacity, http_block_read_capacity),
    INTF_OP(window_changed, http_step),
    INTF_OP(san_describe, http_san_describe),
    INTF_OP(close, http_close),
};
static constinit const interface_operation http_content_ops[] = {
    INTF_OP(deliver, http_content_deliver),
    INTF_OP(buffer_query, http_content_buffer),
    INTF_OP(close, http_close),
};
static constinit const interface_operation http_transfer_ops[] = {
    INTF_OP(close, http_close),
};
static constinit const interface_operation http_conn_ops[] = {
    INTF_OP(deliver, http_conn_deliver),
    INTF_OP(window_changed, http_step),
    INTF_OP(pool_reopen, http_reopen),
    INTF_OP(close, http_conn_close),
};
static constinit const interface_descriptor http_user_desc =
    INTF_DESC_PASSTHRU(http_transaction, user, http_user_ops, content);
static constinit const interface_descriptor http_content_desc =
    INTF_DESC_PASSTHRU(http_transaction, content, http_content_ops, user);
static constinit const interface_descriptor http_transfer_desc =
    INTF_DESC_PASSTHRU(http_transaction, transfer, http_transfer_ops, conn);
static constinit const interface_descriptor http_conn_desc =
    INTF_DESC_PASSTHRU(http_transaction, conn, http_conn_ops, transfer);
static constinit const process_descriptor http_process_desc =
    PROC_DESC(http_transaction, proc, http_step);

// Takes a reference to the URI and copies the range and content, so the caller may free its own on
// return. The method is kept as a pointer and compared by address, so it must be one of the
// lasting method objects.
int http_open_transaction(interface* xfer, const http_method* method, uri* u,
                          const http_request_range* range, const http_request_content* content) {
  // Request URI: the path (or "/") and the query; host: host and port.
  uri request_uri = {};
  // The already encoded path is preferred, so that a server's own spelling is repeated unchanged.
  if (u->epath && u->epath[0])
    request_uri.epath = u->epath;
  else if (u->path && u->path[0])
    request_uri.path = u->path;
  else
    request_uri.path = "/";
  request_uri.equery = u->equery;
  uri host_uri = {};
  host_uri.host = u->host;
  host_uri.port = u->port;
  size_t uri_len = uri_format(&request_uri, nullptr, 0);
  size_t host_len = uri_format(&host_uri, nullptr, 0);
  size_t content_len = content ? content->len : 0;

  // One zeroed block holds the transaction, both texts with their terminators, and the content.
  // With a URI text of 2 bytes, a host of 6 and 3 bytes of content, these start 0, 3 and 10 bytes
  // after the structure.
  auto* http = static_cast<http_transaction*>(
      heap_zalloc(sizeof(http_transaction) + uri_len + 1 + host_len + 1 + content_len));
  if (!http) return error(ZENOMEM, MC_NET, HTTP_MODULE);
  char* uri_text = reinterpret_cast<char*>(http + 1);
  char* host_text = uri_text + uri_len + 1;
  uint8_t* content_copy = reinterpret_cast<uint8_t*>(host_text + host_len + 1);
  uri_format(&request_uri, uri_text, uri_len + 1);
  uri_format(&host_uri, host_text, host_len + 1);

  reference_init(&http->refcnt, http_free);
  interface_init(&http->user, &http_user_desc, &http->refcnt);
  interface_init(&http->content, &http_content_desc, &http->refcnt);
  interface_init(&http->transfer, &http_transfer_desc, &http->refcnt);
  interface_init(&http->conn, &http_conn_desc, &http->refcnt);
  interface_plug(&http->transfer, &http->content);
  process_init_stopped(&http->proc, &http_process_desc, &http->refcnt);
  process_add(&http->proc);
  retry_timer_init(&http->timer, http_retry_expired, &http->refcnt);
  http->uri = uri_get(u);
  http->request.method = method;
  http->request.uri = uri_text;
  http->request.host = host_text;
  if (range) http->request.range = *range;
  if (content) {
    http->request.content.type = content->type;
    http->request.content.data = content_copy;
    http->request.content.len = content_len;
    if (content_len) memcpy(content_copy, content->data, content_len);
  }
  // Zero unless a redirect call is under way, in which case the count carries on from the old
  // transaction.
  http->redirects = http_redirect_depth;
  // Set before connecting, so that a window change raised during the connect finds a state to run.
  http->state = &http_request_state;

  int rc = http_connect(&http->conn, u);
  if (rc) {
    http_close(http, rc);
  } else {
    // The caller's interface is attached only after the connect call succeeds; a failure reaches
    // the caller through the return value alone.
    interface_plug_both(&http->user, xfer);
  }
  // Drops the reference held since creation; from here the transaction lives on those held by its
  // attached interfaces, process and timer.
  reference_put(&http->refcnt);
  return rc;
}

// Form parameters as name=value pairs joined by "&"; returns the length.
static size_t http_format_params(parameter_list* params, char* buf, size_t len) {
  size_t used = 0;
  // Tests before subtracting, because len - used would wrap once the text has outgrown the buffer.
  // The count goes on regardless, so a call without a buffer returns the full length: a=1&b=2
  // gives 7, and the caller allocates 8.
  auto room = [&]() -> ssize_t { return used < len ? static_cast<ssize_t>(len - used) : 0; };
  auto at = [&]() { return buf && used < len ? buf + used : nullptr; };
  bool first = true;
  list_for_each_entry(param, &params->parameters, parameter, list) {
    if (!first) {
      if (at()) *at() = '&';
      used++;
    }
    first = false;
    used += uri_encode_string(URI_SCHEME, param->name, at(), room());
    if (at()) *at() = '=';
    used++;
    used += uri_encode_string(URI_SCHEME, param->value, at(), room());
  }
  if (at()) *at() = '\0';
  return used;
}

int http_open(interface* xfer, uri* u) {
  if (const http_redirected_request* repeat = http_redirect_request) {
    // Cleared as it is taken, so that a further open made while this one runs does not repeat the
    // same request; http_redirect puts the earlier value back.
    http_redirect_request = nullptr;
    return http_open_transaction(xfer, repeat->method, u, repeat->range, repeat->content);
  }
  // A URI without form parameters is a plain GET; with them, they become the body of a POST.
  if (!u->params) return http_open_transaction(xfer, &http_get, u, nullptr, nullptr);
  size_t len = http_format_params(u->params, nullptr, 0);
  char* text = static_cast<char*>(heap_malloc(len + 1));
  if (!text) return error(ZENOMEM, MC_NET, HTTP_MODULE);
  http_format_params(u->params, text, len + 1);
  http_request_content content = {"application/x-www-form-urlencoded", text, len};
  int rc = http_open_transaction(xfer, &http_post, u, nullptr, &content);
  // The transaction holds its own copy of the text by now, whether or not the open succeeded.
  heap_free(text);
  return rc;
}

static constinit uri_opener http_uri_opener = {"http", http_open};
URI_OPENER(http_uri_opener, ZT_URI_HTTP);

FEATURE(feature_http, ZT_FEATURE_HTTP, "HTTP", 19);

}  // namespace zuvo
