// URIs: the input's lines are a URI, then a reference resolved against it,
// then a file name as a boot server would give it. Each parsed URI is
// formatted (sized, cut short and allocated), copied and its fields encoded;
// the working URI is moved and put back.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/malloc.h"
#include "core/socket.h"
#include "core/uri.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

namespace {

void exercise(const uri* u) {
  size_t len = uri_format(u, nullptr, 0);
  std::vector<char> full(len + 1);
  if (uri_format(u, full.data(), full.size()) != len || strlen(full.data()) != len) abort();
  std::vector<char> cut(len / 2 + 1);
  uri_format(u, cut.data(), cut.size());
  if (strlen(cut.data()) >= cut.size()) abort();
  if (char* text = uri_format_alloc(u)) {
    if (strcmp(text, full.data()) != 0) abort();
    heap_free(text);
  }
  if (uri* dup = uri_duplicate(u)) {
    size_t dup_len = uri_format(dup, nullptr, 0);
    if (dup_len != len) abort();
    uri_put(dup);
  }
  uri_port(u, 80);
  for (unsigned int i = 0; i < URI_FIELDS; i++) {
    const char* field = uri_field(u, i);
    if (!field) continue;
    size_t need = uri_encode_string(i, field, nullptr, 0);
    std::vector<char> enc(need + 1);
    if (uri_encode_string(i, field, enc.data(), enc.size()) != need) abort();
    std::vector<char> dec(need + 1);
    uri_decode(enc.data(), dec.data(), dec.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = zuvo_fuzz::heap_blocks();
  zuvo_fuzz::pieces lines{reinterpret_cast<const char*>(data), size};
  std::string base_text, ref_text, file_text;
  lines.next(&base_text);
  lines.next(&ref_text);
  lines.next(&file_text);
  base_text = base_text.c_str();
  ref_text = ref_text.c_str();
  file_text = file_text.c_str();

  uri* base = uri_parse(base_text.c_str());
  uri* ref = uri_parse(ref_text.c_str());
  if (base) exercise(base);
  if (ref) exercise(ref);
  if (base && ref) {
    if (uri* resolved = uri_resolve(base, ref)) {
      exercise(resolved);
      uri_put(resolved);
    }
    working_uri_change(base);
    working_uri_change(ref);
    working_uri_change(nullptr);
  }
  if (char* path = uri_resolve_path(base_text.c_str(), ref_text.c_str())) heap_free(path);

  socket_address server = {};
  server.family = AF_IPV4;
  server.port = 0x4500;
  const uint8_t ip[4] = {10, 0, 0, 1};
  memcpy(server.address, ip, 4);
  if (uri* u = uri_from_server_filename(&server, file_text.c_str())) {
    exercise(u);
    uri_put(u);
  }
  uri_put(ref);
  uri_put(base);
  zuvo_fuzz::expect_heap_blocks(baseline, "uri");
  return 0;
}
