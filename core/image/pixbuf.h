// Pixel buffers: pictures as 32-bit 0x00RRGGBB pixels in user memory, row
// by row from the top. Transparency has already been applied (a transparent
// pixel is black).
#pragma once

#include "core/refcnt.h"

namespace zuvo {

struct image;

struct pixel_buffer {
  reference_count refcnt;
  uint32_t width;
  uint32_t height;
  uint32_t* pixels;  // user memory, width x height entries
  size_t len;        // bytes: width x height x 4
};

inline pixel_buffer* pixbuf_get(pixel_buffer* pixbuf) {
  if (pixbuf) reference_get(&pixbuf->refcnt);
  return pixbuf;
}
inline void pixbuf_put(pixel_buffer* pixbuf) {
  if (pixbuf) reference_put(&pixbuf->refcnt);
}

// A buffer whose pixels the caller fills (they start undefined), or none
// when the pixel count overflows 32 bits or memory is short.
pixel_buffer* pixel_buffer_alloc(uint32_t width, uint32_t height);

// Converts a picture image through its type; the buffer comes back with a
// reference for the caller. A type that is no picture: ENOTSUP.
int image_to_pixel_buffer(image* img, pixel_buffer** pixbuf);

}  // namespace zuvo
