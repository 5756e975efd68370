// HTTP wire format: the request layout and its header formatters, the
// status line and response header parsers, and the "identity" and
// "chunked" transfer encodings.
#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/ctype.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/xfer.h"
#include "net/transfer/http.h"

namespace zuvo {

// Builds the request text from a table of header formatters, and turns the received bytes back
// into a response and its body, one state after another. http_receive_headers gathers lines up to
// the empty one; http_parse_headers then cuts the block up in place, lets the parsers in the table
// fill http->response and selects the transfer encoding whose state receives the body. Parsed
// strings point into the header buffer, so they last only until the next response empties it. The
// encodings deliver data through http->transfer, count it in http->len and finish with
// http_transfer_complete.
ZT_DEFINE(http_request_headers);
ZT_DEFINE(http_response_headers);
ZT_DEFINE(http_transfer_encodings);
ZT_DEFINE(http_content_encodings);

// The codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
static bool http_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Cuts the next token out of *line in place and moves *line past it; none is returned at the end
// of the text. With a value pointer, "name=value" is split as well: from realm="a b", nonce=x the
// first call returns realm with the value a b, the second nonce with x. Without one, "=" and
// quotes are ordinary characters.
char* http_token(char** line, char** value) {
  char* s = *line;
  if (value) *value = nullptr;
  while (*s && (http_blank(*s) || *s == ',')) s++;
  if (!*s) {
    *line = s;
    return nullptr;
  }
  char* token = s;
  char quote = 0;
  for (; *s; s++) {
    if (quote) {
      // Blanks and commas inside quotes belong to the value. A quote left open runs to the end of
      // the text and is no error.
      if (*s == quote) break;
      continue;
    }
    if (http_blank(*s) || *s == ',') break;
    // Only the first "=" splits, so a value may hold more of them: nonce=abc== gives the value
    // abc==.
    if (value && !*value && *s == '=') {
      *s = '\0';
      if (s[1] == '"' || s[1] == '\'') {
        quote = s[1];
        s++;
      }
      *value = s + 1;
    }
  }
  // Overwrites the blank, comma or closing quote that ended the token, which also terminates the
  // value.
  if (*s) *s++ = '\0';
  *line = s;
  return token;
}

// Output cursor for the sizing convention: stores what fits, counts all.
namespace {
struct http_out {
  char* buf;
  size_t size;
  size_t used;
  // Once the buffer is full this gives none and room() gives 0, the pair with which snprintf
  // writes nothing but still returns the full length.
  char* at() const { return buf && used < size ? buf + used : nullptr; }
  size_t room() const { return buf && used < size ? size - used : 0; }
};
}  // namespace

// Can be called with no buffer to learn the size, then again to write. The returned length
// excludes the terminating NUL, so the buffer needs one byte more for the text to fit whole.
int http_format_request(http_transaction* http, char* buf, size_t len) {
  http_out out = {buf, len, 0};
  out.used += static_cast<size_t>(snprintf(out.at(), out.room(), "%s %s HTTP/1.1\r\n",
                                           http->request.method->name, http->request.uri));
  for_each_table_entry(header, http_request_headers) {
    // The first call only measures: the name must not be written before it is known whether the
    // header is omitted or fails.
    int value_len = header->format(http, nullptr, 0);
    if (value_len < 0) return value_len;
    if (value_len == 0) continue;
    out.used += static_cast<size_t>(snprintf(out.at(), out.room(), "%s: ", header->name));
    // The result is not looked at again, so a formatter must give the same length in both calls.
    // The NUL it leaves behind is overwritten by the CR LF that follows.
    header->format(http, out.at(), out.room());
    out.used += static_cast<size_t>(value_len);
    out.used += static_cast<size_t>(snprintf(out.at(), out.room(), "\r\n"));
  }
  out.used += static_cast<size_t>(snprintf(out.at(), out.room(), "\r\n"));
  // A greater length would turn negative in the cast and read as an error.
  if (out.used > 0x7fffffff) return error(ZEINVAL, MC_NET, HTTP_MODULE);
  return static_cast<int>(out.used);
}

// Request headers.
static int http_format_accept_encoding(http_transaction* http, char* buf, size_t len) {
  (void)http;
  http_out out = {buf, len, 0};
  bool first = true;
  // With no supported encoding nothing is counted, and the length of 0 omits the header.
  for_each_table_entry(encoding, http_content_encodings) {
    if (!encoding->supported(http)) continue;
    out.used += static_cast<size_t>(
        snprintf(out.at(), out.room(), "%s%s", first ? "" : ", ", encoding->name));
    first = false;
  }
  return static_cast<int>(out.used);
}

static int http_format_content_length(http_transaction* http, char* buf, size_t len) {
  if (!http->request.content.len) return 0;
  return snprintf(buf, len, "%zd", http->request.content.len);
}

static int http_format_content_type(http_transaction* http, char* buf, size_t len) {
  if (!http->request.content.type) return 0;
  return snprintf(buf, len, "%s", http->request.content.type);
}

static int http_format_range(http_transaction* http, char* buf, size_t len) {
  const http_request_range& range = http->request.range;
  if (!range.len) return 0;
  // The last position is inclusive: start 100 with length 50 gives "bytes=100-149".
  return snprintf(buf, len, "bytes=%ld-%ld", static_cast<int64_t>(range.start),
                  static_cast<int64_t>(range.start + range.len - 1));
}

static int http_format_connection(http_transaction* http, char* buf, size_t len) {
  (void)http;
  return snprintf(buf, len, "keep-alive");
}

static int http_format_user_agent(http_transaction* http, char* buf, size_t len) {
  (void)http;
  return snprintf(buf, len, "Zuvo/%s", HTTP_PRODUCT_VERSION);
}

static int http_format_host(http_transaction* http, char* buf, size_t len) {
  return snprintf(buf, len, "%s", http->request.host);
}

static int http_format_authorization(http_transaction* http, char* buf, size_t len) {
  // Set only once a challenge is being answered, so a first request goes out without credentials.
  const http_authentication* auth = http->request.auth.auth;
  if (!auth) return 0;
  http_out out = {buf, len, 0};
  out.used += static_cast<size_t>(snprintf(out.at(), out.room(), "%s ", auth->name));
  // Behind the scheme name and its blank the scheme writes its own part, under the same rule of
  // returning the full length even when it does not fit.
  int credentials = auth->format(http, out.at(), out.room());
  if (credentials < 0) return credentials;
  out.used += static_cast<size_t>(credentials);
  return static_cast<int>(out.used);
}

HTTP_REQUEST_HEADER(http_request_accept_encoding, ZT_HTTP_REQ_ACCEPT_ENCODING, "Accept-Encoding",
                    http_format_accept_encoding);
HTTP_REQUEST_HEADER(http_request_content_length, ZT_HTTP_REQ_CONTENT_LENGTH, "Content-Length",
                    http_format_content_length);
HTTP_REQUEST_HEADER(http_request_content_type, ZT_HTTP_REQ_CONTENT_TYPE, "Content-Type",
                    http_format_content_type);
HTTP_REQUEST_HEADER(http_request_range, ZT_HTTP_REQ_RANGE, "Range", http_format_range);
HTTP_REQUEST_HEADER(http_request_connection, ZT_HTTP_REQ_CONNECTION, "Connection",
                    http_format_connection);
HTTP_REQUEST_HEADER(http_request_user_agent, ZT_HTTP_REQ_USER_AGENT, "User-Agent",
                    http_format_user_agent);
HTTP_REQUEST_HEADER(http_request_host, ZT_HTTP_REQ_HOST, "Host", http_format_host);
HTTP_REQUEST_HEADER(http_request_authorization, ZT_HTTP_REQ_AUTHORIZATION, "Authorization",
                    http_format_authorization);

// Decimal or hexadecimal digits making up the whole text, with no overflow
// past 2^63 - 1; false otherwise.
static bool http_parse_number(const char* text, unsigned int base, uint64_t* value) {
  uint64_t v = 0;
  if (!*text) return false;
  for (; *text; text++) {
    int digit = hex_digit_value(*text);
    if (digit < 0 || static_cast<unsigned int>(digit) >= base) return false;
    // Tested before multiplying, so v itself cannot overflow. In base 16, "7fffffffffffffff" still
    // passes, while "8000000000000000" is refused at its last digit.
    if (v > (0x7fffffffffffffffULL - static_cast<unsigned int>(digit)) / base) return false;
    v = v * base + static_cast<unsigned int>(digit);
  }
  *value = v;
  return true;
}

// Response headers.
static int http_parse_retry_after(http_transaction* http, char* line) {
  size_t digits = 0;
  uint64_t seconds = 0;
  for (; isdigit(line[digits]); digits++) {
    seconds = seconds * 10 + static_cast<unsigned int>(line[digits] - '0');
    // Capped at each digit rather than at the end, so that a long run of digits cannot overflow:
    // "7200" gives 3600, and further digits leave it there.
    if (seconds > HTTP_MAX_RETRY_AFTER) seconds = HTTP_MAX_RETRY_AFTER;
  }
  // Anything after the digits makes it an HTTP date: wait five seconds.
  if (line[digits]) seconds = 5;
  http->response.retry_after = static_cast<uint32_t>(seconds);
  // Marks the response as one to retry, the same flag that an authentication challenge sets.
  http->response.flags |= HTTP_RESPONSE_RETRY;
  return 0;
}

static int http_parse_content_encoding(http_transaction* http, char* line) {
  // An encoding that is unknown or not supported is no error: response.content stays none and no
  // decoder is started.
  for_each_table_entry(encoding, http_content_encodings) {
    if (strcasecmp(line, encoding->name) == 0 && encoding->supported(http)) {
      http->response.content = encoding;
      break;
    }
  }
  return 0;
}

// One length, or a list of the same length repeated ("2, 2", what joining
// repeated fields makes); lengths that differ, here or across fields, leave
// the body's end unknown.
static int http_parse_content_length(http_transaction* http, char* line) {
  http_response* rsp = &http->response;
  // The comma is looked up and cut before trimming, so strlen stops at the end of this item. An
  // empty item, as in "2,", has no digits and is refused.
  for (char* item = line;;) {
    char* comma = strchr(item, ',');
    if (comma) *comma = '\0';
    while (http_blank(*item)) item++;
    char* end = item + strlen(item);
    while (end > item && http_blank(end[-1])) *--end = '\0';
    uint64_t len;
    if (!http_parse_number(item, 10, &len)) return error(ZEINVAL, MC_NET, HTTP_MODULE, 3);
    // The flag outlives this call, so a second Content-Length field is checked against the first
    // one too.
    if ((rsp->flags & HTTP_RESPONSE_CONTENT_LEN) && len != rsp->content_len)
      return error(ZEINVAL, MC_NET, HTTP_MODULE, 3);
    rsp->content_len = len;
    rsp->flags |= HTTP_RESPONSE_CONTENT_LEN;
    if (!comma) return 0;
    item = comma + 1;
  }
}

static int http_parse_connection(http_transaction* http, char* line) {
  // Overrides the default taken from the HTTP version. Tokens apply in order, so the last of
  // "keep-alive, close" decides and the connection is not kept.
  while (char* token = http_token(&line, nullptr)) {
    if (strcasecmp(token, "keep-alive") == 0) http->response.flags |= HTTP_RESPONSE_KEEPALIVE;
    if (strcasecmp(token, "close") == 0) http->response.flags &= ~HTTP_RESPONSE_KEEPALIVE;
  }
  return 0;
}

static int http_parse_transfer_encoding(http_transaction* http, char* line) {
  for_each_table_entry(encoding, http_transfer_encodings) {
    // The value is compared whole, not item by item. No match has to be an error, since without
    // the encoding the end of the body cannot be found.
    if (strcasecmp(line, encoding->name) == 0) {
      http->response.transfer = encoding;
      return 0;
    }
  }
  return error(ZENOTSUP, MC_NET, HTTP_MODULE, 2);
}

static int http_parse_location(http_transaction* http, char* line) {
  // Not a copy: the text is gone once the header buffer is emptied for the next response.
  http->response.location = line;
  return 0;
}

// Each parser gets its value NUL-terminated and with the blanks trimmed at both ends, and may
// write into it. A nonzero result aborts the whole response.
HTTP_RESPONSE_HEADER(http_response_retry_after, ZT_HTTP_RSP_RETRY_AFTER, "Retry-After",
                     http_parse_retry_after);
HTTP_RESPONSE_HEADER(http_response_content_encoding, ZT_HTTP_RSP_CONTENT_ENCODING,
                     "Content-Encoding", http_parse_content_encoding);
HTTP_RESPONSE_HEADER(http_response_content_length, ZT_HTTP_RSP_CONTENT_LENGTH, "Content-Length",
                     http_parse_content_length);
HTTP_RESPONSE_HEADER(http_response_connection, ZT_HTTP_RSP_CONNECTION, "Connection",
                     http_parse_connection);
HTTP_RESPONSE_HEADER(http_response_transfer_encoding, ZT_HTTP_RSP_TRANSFER_ENCODING,
                     "Transfer-Encoding", http_parse_transfer_encoding);
HTTP_RESPONSE_HEADER(http_response_location, ZT_HTTP_RSP_LOCATION, "Location",
                     http_parse_location);
HTTP_RESPONSE_HEADER(http_response_www_authenticate, ZT_HTTP_RSP_WWW_AUTHENTICATE,
                     "WWW-Authenticate", http_parse_www_authenticate);

// The complete header block: status line, header lines, then the body.
static int http_parse_headers(http_transaction* http) {
  http_response* rsp = &http->response;
  char* line = rsp->headers.data;
  char* end = rsp->headers.data + rsp->headers.len;
  // Lines stand one behind the other, each ended by a single NUL. The next one has to be found
  // now, because http_token is about to write NULs into this line.
  char* next = line + strlen(line) + 1;

  char* version = http_token(&line, nullptr);
  if (!version || strncmp(version, "HTTP/", 5) != 0) return error(ZEINVAL, MC_NET, HTTP_MODULE, 1);
  version += 5;
  // Persistent connections are the default from HTTP/1.1 on; versions 0.x and 1.0 must ask for
  // them with a Connection header.
  if (version[0] != '0' && strncmp(version, "1.0", 3) != 0) rsp->flags |= HTTP_RESPONSE_KEEPALIVE;
  // At most three digits: the status codes are 100 to 599.
  uint32_t status = 0;
  size_t digits = 0;
  while (isdigit(line[digits]) && digits < 4) status = status * 10 + (line[digits++] - '0');
  // The loop above takes up to four digits, so that "2000" is seen as too long and not read as
  // 200.
  if (!digits || digits > 3 || !http_blank(line[digits]))
    return error(ZEINVAL, MC_NET, HTTP_MODULE, 1);
  rsp->status = status;
  rsp->rc = http_status_error(status);

  // An interim response (100 Continue, 103 Early Hints, ...) is passed
  // over: the final one follows on the same connection. 101 would switch
  // protocols, which is never asked for: it ends the transaction.
  if (status >= 100 && status < 200 && status != 101) {
    // The state is left as it is, so the next bytes go to http_receive_headers again, which
    // discards this response first.
    rsp->flags |= HTTP_RESPONSE_STALE;
    return 0;
  }

  // A line beginning with a blank continues the one before (obsolete line
  // folding): join them. Such lines right after the status line continue
  // no field and are passed over.
  while (next < end && http_blank(*next)) next += strlen(next) + 1;
  for (line = next; line < end && *line; line += strlen(line) + 1) {
    // Replacing the NUL between the two lines with a blank makes them one string, so the loop
    // below sees a single field. The first line is exempt, having no field before it.
    if (line != next && http_blank(*line)) line[-1] = ' ';
  }

  for (line = next; line < end && *line; line = next) {
    // Found before the colon and the trailing blanks are overwritten, since those NULs would cut
    // strlen short.
    next = line + strlen(line) + 1;
    char* colon = strchr(line, ':');
    if (!colon) return error(ZEINVAL, MC_NET, HTTP_MODULE, 2);
    *colon = '\0';
    char* value = colon + 1;
    while (http_blank(*value)) value++;
    char* value_end = value + strlen(value);
    while (value_end > value && http_blank(value_end[-1])) *--value_end = '\0';
    for_each_table_entry(header, http_response_headers) {
      // Names are compared without regard to case, and a header that has no row in the table is
      // ignored.
      if (strcasecmp(line, header->name) == 0) {
        int rc = header->parse(http, value);
        if (rc) return rc;
        break;
      }
    }
  }

  // A transfer encoding delimits the body itself: a content length beside
  // it is no size, and the framing is too doubtful to reuse the connection.
  if (rsp->transfer && (rsp->flags & HTTP_RESPONSE_CONTENT_LEN)) {
    // Must come before the size is announced and the body state is chosen, as both go by these
    // flags.
    rsp->flags &= ~(HTTP_RESPONSE_CONTENT_LEN | HTTP_RESPONSE_KEEPALIVE);
    rsp->content_len = 0;
  }
  // After 101 the connection no longer speaks HTTP.
  if (status == 101) rsp->flags &= ~HTTP_RESPONSE_KEEPALIVE;
  // No body follows a HEAD request, a 1xx, 204 or 304 response, whatever
  // the headers announce; a HEAD's content length is still the size.
  bool head = http->request.method == &http_head;
  bool bodiless = head || status < 200 || status == 204 || status == 304;

  if (rsp->content) {
    // Started before the transfer encoding, whose init may complete the transaction at once when
    // the content length is 0.
    int rc = rsp->content->init(http);
    if (rc) return rc;
  }
  // A 204 or 304 is left out unless it answers a HEAD, because its length does not describe data
  // that will arrive here.
  if ((rsp->flags & HTTP_RESPONSE_CONTENT_LEN) && (head || !bodiless)) {
    // Seeking to the end and back tells the receiver the total size before the first byte: for a
    // length of 500, to 500 and then to 0.
    int rc = data_transfer_seek(&http->transfer, static_cast<int64_t>(rsp->content_len));
    if (rc == 0) rc = data_transfer_seek(&http->transfer, 0);
    if (rc) return rc;
  }

  if (bodiless) return http_transfer_complete(http);
  const http_transfer_encoding* encoding =
      rsp->transfer ? rsp->transfer : &http_transfer_identity;
  // Set before init runs: init may complete the transfer, and a later assignment would overwrite
  // the state this leaves.
  http->state = &encoding->state;
  return encoding->init(http);
}

int http_receive_headers(http_transaction* http, io_buffer** iobuf) {
  io_buffer* iob = *iobuf;
  // The previous response, or an interim one just read, is forgotten.
  if (http->response.flags & HTTP_RESPONSE_STALE) {
    // Has to come before the assignment, which overwrites the fields that refer to the buffer.
    line_buffer_empty(&http->response.headers);
    http->response = {};
  }
  line_buffer* headers = &http->response.headers;
  // Relies on line_buffer_append stopping after a completed line. The first empty line ends the
  // block, and whatever is left in *iobuf then is body data for the next state.
  while (io_buffer_length(iob)) {
    ssize_t taken = line_buffer_append(headers, reinterpret_cast<const char*>(iob->data),
                                       io_buffer_length(iob));
    if (taken < 0) return static_cast<int>(taken);
    io_buffer_pull(iob, static_cast<size_t>(taken));
    // Checked for unfinished lines too, so a header line without an end cannot grow the buffer
    // without bound.
    if (headers->len > HTTP_MAX_HEADER_LEN) return error(ZEINVAL, MC_NET, HTTP_MODULE, 5);
    char* line = line_buffer_completed_line(headers);
    if (line && !*line) return http_parse_headers(http);
  }
  return 0;
}

constinit const http_state http_headers_state = {nullptr, http_receive_headers, http_close_error};

// "identity": the body runs to the content length, or to the connection's end.
static int http_init_identity(http_transaction* http) {
  const http_response* rsp = &http->response;
  // An empty body brings no data that could trigger the completion in http_receive_identity, so it
  // is complete right here.
  if ((rsp->flags & HTTP_RESPONSE_CONTENT_LEN) && rsp->content_len == 0)
    return http_transfer_complete(http);
  return 0;
}

static int http_receive_identity(http_transaction* http, io_buffer** iobuf) {
  const http_response* rsp = &http->response;
  io_buffer* iob = *iobuf;
  *iobuf = nullptr;
  // Counted before the delivery, so that surplus data is refused as a whole and none of it reaches
  // the receiver.
  http->len += io_buffer_length(iob);
  bool sized = rsp->flags & HTTP_RESPONSE_CONTENT_LEN;
  if (sized && http->len > rsp->content_len) {
    // Clearing *iobuf took the buffer over from the caller, so this path has to free it.
    io_buffer_free(iob);
    return error(ZEIO, MC_NET, HTTP_MODULE, 2);
  }
  int rc = data_transfer_deliver_io_buffer(&http->transfer, iob);
  if (rc) return rc;
  // Completes on the last byte without waiting for a close, which a kept connection would not
  // send.
  if (sized && http->len == rsp->content_len) return http_transfer_complete(http);
  return 0;
}

static void http_close_identity(http_transaction* http, int status) {
  if (status) {
    http_close(http, status);
  } else if (http->response.flags & HTTP_RESPONSE_CONTENT_LEN) {
    // With a known length the end is found by counting, so a connection closing in this state has
    // cut the body short, even with status 0.
    http_close(http, error(ZEIO, MC_NET, HTTP_MODULE, 2));
  } else {
    // Without a length the close is the regular end of the body.
    int rc = http_transfer_complete(http);
    if (rc) http_close(http, rc);
  }
}

constinit const http_transfer_encoding http_transfer_identity = {
    "identity", http_init_identity, {nullptr, http_receive_identity, http_close_identity}};

// "chunked": length lines in hexadecimal, each chunk followed by CR LF, a
// zero length and trailer lines ending with an empty one.
static int http_init_chunked(http_transaction* http) {
  (void)http;
  return 0;
}

// Declared early because http_trailers_state refers to it and http_receive_chunk_length switches
// to that state.
static int http_receive_trailers(http_transaction* http, io_buffer** iobuf);
static constinit const http_state http_trailers_state = {nullptr, http_receive_trailers,
                                                         http_close_error};

static int http_receive_chunk_data(http_transaction* http, io_buffer** iobuf) {
  io_buffer* iob = *iobuf;
  size_t len = io_buffer_length(iob);
  // The buffer holds just the rest of the chunk and its CR LF. Dropping the two bytes lets it be
  // passed on whole, without a copy: with 100 remaining, 102 bytes come in and 100 are delivered.
  if (len == http->remaining + 2 && iob->tail[-2] == '\r' && iob->tail[-1] == '\n') {
    io_buffer_unput(iob, 2);
    len -= 2;
  }
  // All of the buffer belongs to this chunk. If that exhausts the chunk, its CR LF arrives later
  // and is skipped as an empty line by http_receive_chunk_length.
  if (len <= http->remaining) {
    *iobuf = nullptr;
    http->len += len;
    http->remaining -= len;
    return data_transfer_deliver_io_buffer(&http->transfer, iob);
  }
  // The buffer reaches past the chunk. Only the chunk's part is copied out and the rest stays in
  // *iobuf for the next call: with 10 remaining and 50 bytes at hand, 10 are delivered and 40 are
  // left.
  size_t part = static_cast<size_t>(http->remaining);
  io_buffer* split = data_transfer_alloc_io_buffer(&http->transfer, part);
  if (!split) return error(ZENOMEM, MC_NET, HTTP_MODULE);
  memcpy(io_buffer_put(split, part), iob->data, part);
  io_buffer_pull(iob, part);
  http->len += part;
  http->remaining = 0;
  return data_transfer_deliver_io_buffer(&http->transfer, split);
}

static int http_receive_chunk_length(http_transaction* http, io_buffer** iobuf) {
  io_buffer* iob = *iobuf;
  ssize_t taken = line_buffer_append(&http->linebuf, reinterpret_cast<const char*>(iob->data),
                                     io_buffer_length(iob));
  if (taken < 0) return static_cast<int>(taken);
  io_buffer_pull(iob, static_cast<size_t>(taken));
  if (http->linebuf.len > HTTP_MAX_LINE_LEN) return error(ZEINVAL, MC_NET, HTTP_MODULE, 5);
  char* line = line_buffer_completed_line(&http->linebuf);
  // A length line may be spread over several buffers; the part read so far waits in linebuf.
  if (!line) return 0;
  if (!*line) {
    // The CR LF after a chunk's data.
    line_buffer_empty(&http->linebuf);
    return 0;
  }
  // Chunk extensions (";name=value" after the length) are ignored.
  if (char* ext = strchr(line, ';')) {
    while (ext > line && (ext[-1] == ' ' || ext[-1] == '\t')) ext--;
    *ext = '\0';
  }
  uint64_t chunk_len;
  bool ok = http_parse_number(line, 16, &chunk_len);
  // Emptied only after parsing, because line points into this buffer, and on failure as well.
  line_buffer_empty(&http->linebuf);
  // Keeps the sum of received and announced bytes within 2^63 - 1, so the signed offsets below
  // cannot turn negative.
  if (!ok || chunk_len > 0x7fffffffffffffffULL - http->len)
    return error(ZEINVAL, MC_NET, HTTP_MODULE, 4);
  http->remaining = chunk_len;
  // The total size is unknown, so each chunk announces how far the data reaches. With 100 bytes
  // received, a length of "1a" (26) seeks to 126 and back to 100.
  int rc = data_transfer_seek(&http->transfer, static_cast<int64_t>(http->len + chunk_len));
  if (rc == 0) rc = data_transfer_seek(&http->transfer, static_cast<int64_t>(http->len));
  if (rc) return rc;
  // The zero-length chunk ends the data, but the transfer is complete only after the trailer
  // lines.
  if (!chunk_len) http->state = &http_trailers_state;
  return 0;
}

static int http_receive_chunked(http_transaction* http, io_buffer** iobuf) {
  // A remaining count of 0 means that a length line, or the CR LF ending the previous chunk, comes
  // next.
  if (http->remaining) return http_receive_chunk_data(http, iobuf);
  return http_receive_chunk_length(http, iobuf);
}

static int http_receive_trailers(http_transaction* http, io_buffer** iobuf) {
  io_buffer* iob = *iobuf;
  ssize_t taken = line_buffer_append(&http->linebuf, reinterpret_cast<const char*>(iob->data),
                                     io_buffer_length(iob));
  if (taken < 0) return static_cast<int>(taken);
  io_buffer_pull(iob, static_cast<size_t>(taken));
  // linebuf is not emptied between trailer lines, so this bounds the trailers taken together and
  // not just one line.
  if (http->linebuf.len > HTTP_MAX_HEADER_LEN) return error(ZEINVAL, MC_NET, HTTP_MODULE, 5);
  char* line = line_buffer_completed_line(&http->linebuf);
  // Trailer fields are read but not evaluated; only the empty line matters.
  if (!line || *line) return 0;
  line_buffer_empty(&http->linebuf);
  return http_transfer_complete(http);
}

// A chunked body marks its own end, so a connection closing earlier is an error even with status
// 0, which http_close_error turns into EPIPE.
HTTP_TRANSFER_ENCODING(http_transfer_chunked, ZT_HTTP_TE_CHUNKED, "chunked", http_init_chunked,
                       {nullptr, http_receive_chunked, http_close_error});

}  // namespace zuvo
