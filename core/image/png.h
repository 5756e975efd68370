// PNG pictures: the "PNG" image type, which decodes into pixel buffers.
#pragma once

#include "core/types.h"

namespace zuvo {

struct image;
struct pixel_buffer;
struct image_type;

// The eight bytes every PNG file begins with.
extern const uint8_t png_signature[8];

// 0 when the image begins with the PNG signature, else ENOEXEC.
int png_probe(image* img);
// Decodes the image; on success the buffer comes back with a reference.
int png_pixbuf(image* img, pixel_buffer** pixbuf);

extern image_type png_image_type;

}  // namespace zuvo
