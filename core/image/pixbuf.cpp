// Pixel buffers and picture conversion.
#include "core/image/pixbuf.h"

#include "core/errors.h"
#include "core/image/image.h"
#include "core/malloc.h"
#include "core/umalloc.h"

namespace zuvo {

// Allocates reference-counted pixel buffers, whose pixels live in user memory apart from the heap
// structure, and passes picture conversion to the image type's own routine.
static constexpr uint32_t PIXBUF_MODULE = 33;

void pixel_buffer_free(reference_count* refcnt) {
  pixel_buffer* pixbuf = container_of(refcnt, pixel_buffer, refcnt);
  ufree(pixbuf->data);
  heap_free(pixbuf);
}

pixel_buffer* pixel_buffer_alloc(uint32_t width, uint32_t height) {
  // The pixel count must fit 32 bits (a zero width is no overflow).
  uint64_t count = static_cast<uint64_t>(width) * height;
  // 65535 x 65537 is exactly UINT32_MAX and passes; 65536 x 65536 is one more and is refused.
  if (count > UINT32_MAX) return nullptr;
  auto* pixbuf = static_cast<pixel_buffer*>(heap_zalloc(sizeof(pixel_buffer)));
  if (!pixbuf) return nullptr;
  reference_init(&pixbuf->refcnt, pixel_buffer_free);
  pixbuf->width = width;
  pixbuf->height = height;
  pixbuf->len = static_cast<size_t>(count * sizeof(uint32_t));
  pixbuf->data = static_cast<uint32_t*>(umalloc(pixbuf->len));
  if (!pixbuf->data) {
    // Nobody else has seen the buffer yet and it has no pixels, so the structure is freed
    // directly, bypassing the reference count.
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
