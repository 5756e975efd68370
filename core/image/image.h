// Images: named, reference-counted files held in memory, the registry of
// images in registration order, and the image types that probe and run
// them.
#pragma once

#include "core/list.h"
#include "core/refcnt.h"
#include "core/tables.h"

namespace zuvo {

struct uri;
struct image;
struct pixel_buffer;

struct image_type {
  const char* name;
  int (*probe)(image* img);                            // 0: the image is of this type
  int (*exec)(image* img);                             // none: not executable
  int (*pixbuf)(image* img, pixel_buffer** pixbuf);    // none: not a picture
};

ZT_DECLARE(image_type, image_types);
#define IMAGE_TYPE(var, key) ZT_ENTRY(image_types, key, var)

// Image flags.
enum : uint32_t {
  IMAGE_REGISTERED = 0x1,
  IMAGE_SELECTED = 0x2,
  IMAGE_TRUSTED = 0x4,
  IMAGE_AUTO_UNREGISTER = 0x8,
};

struct image {
  reference_count refcnt;
  list_links list;       // in the registry
  struct uri* uri;       // referenced, may be none
  char* name;            // heap text, may be none
  uint32_t flags;
  char* cmdline;         // heap text, may be none
  void* data;            // user memory, owned by the image
  size_t len;
  image_type* type;
  image* replacement;    // referenced, may be none
};
static_assert(sizeof(image) == 96 || sizeof(void*) != 8);

inline image* image_get(image* img) {
  if (img) reference_get(&img->refcnt);
  return img;
}
inline void image_put(image* img) {
  if (img) reference_put(&img->refcnt);
}

// The registry, in registration order, and the image being executed.
extern list_links images;
extern image* current_image;

#define for_each_image(img) list_for_each_entry(img, &::zuvo::images, ::zuvo::image, list)

image* image_alloc(struct uri* u);
int image_set_name(image* img, const char* name);
int image_set_uri(image* img, struct uri* u);
int image_set_command_line(image* img, const char* cmdline);
int image_set_length(image* img, size_t len);
int image_copy_in_data(image* img, const void* data, size_t len);
int image_register(image* img);
void image_unregister(image* img);
image* image_find_by_name(const char* name);
int image_mark_selected(image* img);
image* image_selected();
int image_execute(image* img);
int image_set_replacement(image* replacement);
image* image_register_memory(const char* name, const void* data, size_t len);

// Test support: unregisters every image and restarts automatic names.
void image_reset_for_test();

}  // namespace zuvo
