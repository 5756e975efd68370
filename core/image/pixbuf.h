// Pixel buffers: 32-bit pixels (0x00RRGGBB) in user memory, row by row from
// the top, and the conversion of a picture image into one.
#pragma once

#include "core/refcnt.h"

namespace zuvo {

struct image;

struct pixel_buffer {
  reference_count refcnt;
  uint32_t width;
  uint32_t height;
  uint32_t* data;   // user memory, width x height pixels
  size_t len;       // bytes
};

// None when the size overflows or memory runs out.
pixel_buffer* pixel_buffer_alloc(uint32_t width, uint32_t height);
void pixel_buffer_free(reference_count* refcnt);

inline pixel_buffer* pixel_buffer_get(pixel_buffer* pixbuf) {
  if (pixbuf) reference_get(&pixbuf->refcnt);
  return pixbuf;
}
inline void pixel_buffer_put(pixel_buffer* pixbuf) {
  if (pixbuf) reference_put(&pixbuf->refcnt);
}

// The image type's conversion; ENOTSUP for a type that holds no picture.
int image_to_pixel_buffer(image* img, pixel_buffer** pixbuf);

}  // namespace zuvo
