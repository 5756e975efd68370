// Line buffer.
#include "core/lib/line_buffer.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

ssize_t line_buffer_append(line_buffer* buf, const char* data, size_t len) {
  buf->consumed = 0;
  const char* lf = static_cast<const char*>(memchr(data, '\n', len));
  size_t take = lf ? static_cast<size_t>(lf - data) + 1 : len;
  if (memchr(data, '\0', take)) return error(ZEINVAL, MC_CORE, 6);

  // The line's end becomes one NUL: in place of the LF, or in place of a
  // CR right before it (taken now or by an earlier append).
  size_t add = take;
  bool cr_before = false;
  if (lf) {
    cr_before = take >= 2 ? data[take - 2] == '\r' : buf->len && buf->data[buf->len - 1] == '\r';
    if (cr_before) add--;
  }
  if (add) {
    auto* grown = static_cast<char*>(heap_malloc(buf->len + add + 1));
    if (!grown) return error(ZENOMEM, MC_CORE, 6);
    if (buf->len) memcpy(grown, buf->data, buf->len);
    memcpy(grown + buf->len, data, add);
    if (buf->data) heap_free(buf->data);
    buf->data = grown;
    buf->len += add;
    buf->data[buf->len] = '\0';
  }
  if (lf) buf->data[buf->len - 1] = '\0';
  buf->consumed = take;
  return static_cast<ssize_t>(take);
}

char* line_buffer_completed_line(line_buffer* buf) {
  if (!buf->consumed || !buf->len || buf->data[buf->len - 1] != '\0') return nullptr;
  // Back from the terminator to the previous line's terminator.
  char* start = buf->data + buf->len - 1;
  while (start > buf->data && start[-1] != '\0') start--;
  return start;
}

void line_buffer_empty(line_buffer* buf) {
  if (buf->data) heap_free(buf->data);
  *buf = {};
}

}  // namespace zuvo
