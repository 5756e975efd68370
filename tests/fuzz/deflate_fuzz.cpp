// DEFLATE decompression: the first byte picks the format (bit 0) and a
// slice size (the other bits, 0 meaning 1 byte), the second the output
// room in 64-byte units; the rest is the stream. Fed whole and fed in
// slices, it must give the same status, output, output count and (when it
// completes) the same consumed length; output never passes the room.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/deflate.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

namespace {

struct outcome {
  int rc;
  bool finished;
  size_t produced;
  size_t consumed;
  std::vector<uint8_t> out;
};

constexpr size_t GUARD = 16;

outcome run(deflate_format format, const uint8_t* in, size_t len, size_t room, size_t slice) {
  outcome o{0, false, 0, 0, std::vector<uint8_t>(room + GUARD, 0xa5)};
  deflate_state state;
  deflate_init(&state, format);
  deflate_output out = {o.out.data(), 0, room};
  size_t at = 0;
  do {
    size_t end = slice && len - at > slice ? at + slice : len;
    deflate_chunk chunk = {in, at, end};
    o.rc = deflate_inflate(&state, &chunk, &out);
    if (chunk.offset < at || chunk.offset > end) abort();
    o.consumed += chunk.offset - at;
    at = end;
  } while (o.rc == 0 && at < len && !deflate_finished(&state));
  o.finished = deflate_finished(&state);
  o.produced = out.offset;
  for (size_t i = room; i < room + GUARD; i++) {
    if (o.out[i] != 0xa5) abort();
  }
  o.out.resize(room < out.offset ? room : out.offset);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  deflate_format format = (data[0] & 1) ? DEFLATE_ZLIB : DEFLATE_RAW;
  size_t slice = (data[0] >> 1) ? (data[0] >> 1) : 1;
  size_t room = size_t{data[1]} * 64;
  outcome whole = run(format, data + 2, size - 2, room, 0);
  outcome slices = run(format, data + 2, size - 2, room, slice);
  if (whole.rc > 0 || whole.rc != slices.rc || whole.finished != slices.finished) abort();
  if (whole.rc == 0) {
    if (whole.produced != slices.produced || whole.out != slices.out) abort();
    if (whole.finished && whole.consumed != slices.consumed) abort();
  }
  return 0;
}
