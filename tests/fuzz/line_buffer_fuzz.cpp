// Line buffer: records of the input are appended as they would arrive from a
// connection, each until all of it is taken; every completed line is read.
#include <cstdlib>
#include <cstring>

#include "core/lib/line_buffer.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = zuvo_fuzz::heap_blocks();
  line_buffer buf = {};
  zuvo_fuzz::records in{data, size};
  const uint8_t* chunk;
  size_t len;
  while (in.next(&chunk, &len)) {
    const char* p = reinterpret_cast<const char*>(chunk);
    while (len) {
      ssize_t taken = line_buffer_append(&buf, p, len);
      if (taken < 0) break;  // a NUL in the line: the caller gives up on it
      if (taken == 0 || static_cast<size_t>(taken) > len) abort();
      if (buf.data && buf.data[buf.len] != '\0') abort();
      if (char* line = line_buffer_completed_line(&buf)) {
        if (line < buf.data || line + strlen(line) >= buf.data + buf.len + 1) abort();
      }
      p += taken;
      len -= static_cast<size_t>(taken);
    }
  }
  line_buffer_empty(&buf);
  zuvo_fuzz::expect_heap_blocks(baseline, "line_buffer");
  return 0;
}
