// PNG decoding: the input is the file. A decoded picture must have the
// header's size and only 0x00RRGGBB pixels, and decoding again must give
// the same pixels. Files whose header asks for more than 2^18 pixels are
// skipped (they would only measure the host's allocator), except those
// whose pixel count overflows, which fail before allocating anything.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/image/image.h"
#include "core/image/pixbuf.h"
#include "core/image/png.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The size the first IHDR chunk asks for; false when there is none.
bool header_size(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) {
  for (size_t at = 8; at + 12 <= size;) {
    uint32_t len = be32(data + at);
    if (len > size - at - 12) return false;
    if (memcmp(data + at + 4, "IHDR", 4) == 0) {
      if (len != 13) return false;
      *width = be32(data + at + 8);
      *height = be32(data + at + 12);
      return true;
    }
    at += size_t{len} + 12;
  }
  return false;
}

std::vector<uint32_t> decode(image* img, int* rc, uint32_t* width, uint32_t* height) {
  pixel_buffer* pixbuf = nullptr;
  *rc = image_to_pixel_buffer(img, &pixbuf);
  if (*rc) {
    if (pixbuf) abort();
    return {};
  }
  *width = pixbuf->width;
  *height = pixbuf->height;
  size_t count = size_t{pixbuf->width} * pixbuf->height;
  if (pixbuf->len != count * 4) abort();
  std::vector<uint32_t> pixels(pixbuf->data, pixbuf->data + count);
  pixel_buffer_put(pixbuf);
  return pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = zuvo_fuzz::heap_blocks();
  uint32_t width = 0, height = 0;
  if (header_size(data, size, &width, &height)) {
    uint64_t pixels = uint64_t{width} * height;
    if (pixels > (1u << 18) && pixels <= 0xffffffff) return 0;
  }

  image* img = image_alloc(nullptr);
  if (!img) abort();
  if (size && image_copy_in_data(img, data, size) != 0) abort();
  img->type = &png_image_type;
  png_probe(img);

  int rc, again_rc;
  uint32_t got_width = 0, got_height = 0, again_width = 0, again_height = 0;
  std::vector<uint32_t> first = decode(img, &rc, &got_width, &got_height);
  std::vector<uint32_t> second = decode(img, &again_rc, &again_width, &again_height);
  if (rc != again_rc || first != second) abort();
  if (rc == 0) {
    if (got_width != width || got_height != height) abort();
    for (uint32_t pixel : first) {
      if (pixel >> 24) abort();
    }
  } else if (rc > 0) {
    abort();
  }
  image_put(img);
  zuvo_fuzz::expect_heap_blocks(baseline, "png");
  return 0;
}
