// Pixel buffers and the conversion of picture images into them.
#include "core/image/pixbuf.h"

#include "core/errors.h"
#include "core/image/image.h"
#include "core/malloc.h"
#include "core/umalloc.h"

namespace zuvo {

static constexpr uint32_t PIXBUF_MODULE = 33;

static void pixel_buffer_free(reference_count* refcnt) {
  pixel_buffer* pixbuf = container_of(refcnt, pixel_buffer, refcnt);
  ufree(pixbuf->pixels);
  heap_free(pixbuf);
}

pixel_buffer* pixel_buffer_alloc(uint32_t width, uint32_t height) {
  uint32_t count = width * height;
  if (width && count / width != height) return nullptr;
  pixel_buffer* pixbuf = static_cast<pixel_buffer*>(heap_zalloc(sizeof(*pixbuf)));
  if (!pixbuf) return nullptr;
  reference_init(&pixbuf->refcnt, pixel_buffer_free);
  pixbuf->width = width;
  pixbuf->height = height;
  pixbuf->len = static_cast<size_t>(count) * sizeof(uint32_t);
  pixbuf->pixels = static_cast<uint32_t*>(umalloc(pixbuf->len));
  if (!pixbuf->pixels) {
    heap_free(pixbuf);
    return nullptr;
  }
  return pixbuf;
}

int image_to_pixel_buffer(image* img, pixel_buffer** pixbuf) {
  *pixbuf = nullptr;
  if (!img->type || !img->type->pixbuf) return error(ZENOTSUP, MC_CORE, PIXBUF_MODULE);
  return img->type->pixbuf(img, pixbuf);
}

}  // namespace zuvo
