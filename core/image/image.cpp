// The image registry and image execution.
#include "core/image/image.h"

#include "core/errors.h"
#include "core/lib/path.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/umalloc.h"
#include "core/uri.h"

namespace zuvo {

// Keeps reference-counted images in a list in registration order, and runs them. image_alloc gives
// the caller one reference; image_register adds the registry's own, which image_unregister drops,
// so a registered image survives its creator's put. Registration also probes image_types for the
// image's type, which selection and execution both require. image_execute runs the type's exec
// with current_image and cwuri switched to the image, then carries on with a replacement if exec
// left one through image_set_replacement.
static constexpr uint32_t IMAGE_MODULE = 0;

ZT_DEFINE(image_types);

constinit list_links images = LIST_HEAD_INIT(images);
constinit image* current_image = nullptr;
static constinit int image_name_counter = 0;

static void image_free(reference_count* refcnt) {
  image* img = container_of(refcnt, image, refcnt);
  heap_free(img->name);
  heap_free(img->cmdline);
  uri_put(img->uri);
  ufree(img->data);
  image_put(img->replacement);
  heap_free(img);
}

image* image_alloc(struct uri* u) {
  image* img = static_cast<image*>(heap_zalloc(sizeof(*img)));
  if (!img) return nullptr;
  reference_init(&img->refcnt, image_free);
  list_init(&img->list);
  if (u && image_set_uri(img, u) != 0) {
    // The image is zeroed apart from its links and count, so image_free can release it half built.
    image_put(img);
    return nullptr;
  }
  return img;
}

int image_set_name(image* img, const char* name) {
  // Copying before freeing keeps the old name when memory runs out, and lets the caller pass the
  // image's current name.
  char* copy = strdup(name);
  if (!copy) return error(ZENOMEM, MC_IMAGE, IMAGE_MODULE);
  heap_free(img->name);
  img->name = copy;
  return 0;
}

int image_set_uri(image* img, struct uri* u) {
  // Name an unnamed image after its path, so that a later redirection does
  // not rename it.
  if (u->path && (!img->name || !img->name[0])) {
    // basename may modify its argument or point into it, so it works on a copy, which must live
    // until image_set_name has duplicated the result.
    char* path = strdup(u->path);
    if (!path) return error(ZENOMEM, MC_IMAGE, IMAGE_MODULE);
    int rc = image_set_name(img, basename(path));
    heap_free(path);
    if (rc) return rc;
  }
  // Get before put: if u is already the image's URI, the reverse order could free it.
  uri_get(u);
  uri_put(img->uri);
  img->uri = u;
  return 0;
}

int image_set_command_line(image* img, const char* cmdline) {
  char* copy = nullptr;
  // A null command line removes the present one and cannot fail.
  if (cmdline && !(copy = strdup(cmdline))) return error(ZENOMEM, MC_IMAGE, IMAGE_MODULE);
  heap_free(img->cmdline);
  img->cmdline = copy;
  return 0;
}

int image_set_length(image* img, size_t len) {
  void* data = urealloc(img->data, len);
  // On failure the image keeps its old data pointer and length.
  if (!data) return error(ZENOMEM, MC_IMAGE, IMAGE_MODULE);
  img->data = data;
  img->len = len;
  return 0;
}

int image_copy_in_data(image* img, const void* data, size_t len) {
  if (int rc = image_set_length(img, len)) return rc;
  if (len) memcpy(img->data, data, len);
  return 0;
}

int image_register(image* img) {
  // Registering twice would corrupt the list.
  if (img->flags & IMAGE_REGISTERED) return 0;
  if (!img->name) {
    char name[8];
    snprintf(name, sizeof(name), "img%d", image_name_counter++);
    if (int rc = image_set_name(img, name)) return rc;
  }
  // An image already selected in the registry stays the selection; the newcomer loses its flag.
  // This must precede the insertion, or the search could find the newcomer itself.
  if (image_selected()) img->flags &= ~IMAGE_SELECTED;
  image_get(img);
  img->flags |= IMAGE_REGISTERED;
  // Inserting before the list head appends at the tail, which keeps registration order.
  list_insert_before(&img->list, &images);
  if (!img->type) {
    // The first type whose probe returns 0 wins, so table order matters. An image that no type
    // accepts is still registered, with no type.
    for_each_table_entry(type, image_types) {
      if (type->probe && type->probe(img) == 0) {
        img->type = type;
        break;
      }
    }
  }
  return 0;
}

void image_unregister(image* img) {
  if (!(img->flags & IMAGE_REGISTERED)) return;
  list_del(&img->list);
  img->flags &= ~IMAGE_REGISTERED;
  // This may be the last reference, so callers that go on using the image must hold their own.
  image_put(img);
}

image* image_find_by_name(const char* name) {
  for_each_image(img) {
    if (img->name && strcmp(img->name, name) == 0) return img;
  }
  return nullptr;
}

int image_mark_selected(image* img) {
  // The old selection is cleared before the check, so a failure leaves no registered image
  // selected.
  for_each_image(other) other->flags &= ~IMAGE_SELECTED;
  if (!img->type || !img->type->exec) return error(ZENOEXEC, MC_IMAGE, IMAGE_MODULE);
  img->flags |= IMAGE_SELECTED;
  return 0;
}

image* image_selected() {
  for_each_image(img) {
    if (img->flags & IMAGE_SELECTED) return img;
  }
  return nullptr;
}

int image_execute(image* img) {
  image* held = nullptr;  // our reference on the replacement being run
  for (;;) {
    // Relative references inside the image resolve against its own URI.
    struct uri* saved_cwuri = uri_get(cwuri);
    if (img->uri) working_uri_change(img->uri);

    image* saved_current = current_image;
    // Keeps the image valid if exec unregisters it, and through the automatic unregistering below.
    image_get(img);
    current_image = img;

    int rc;
    image* replacement = nullptr;
    if (!img->type || !img->type->exec) {
      rc = error(ZENOEXEC, MC_IMAGE, IMAGE_MODULE);
    } else {
      rc = img->type->exec(img);
      // Take the replacement with its reference: it must outlive anything
      // that unregisters it while it runs, and must not run again on the
      // next execution of this image.
      replacement = img->replacement;
      img->replacement = nullptr;
    }

    if (img->flags & IMAGE_AUTO_UNREGISTER) image_unregister(img);

    image_put(img);
    current_image = saved_current;
    // Drops whichever URI is current now; the saved reference then moves back into cwuri without
    // another get.
    uri_put(cwuri);
    cwuri = saved_cwuri;

    // If A names B as its replacement, the first round puts null here and moves B into held; the
    // second runs B and then drops it. A's result is discarded and B's is returned.
    image_put(held);
    if (!replacement) return rc;
    held = replacement;
    img = replacement;
  }
}

int image_set_replacement(image* replacement) {
  if (!current_image) return error(ZENOTTY, MC_IMAGE, IMAGE_MODULE);
  if (!replacement->type || !replacement->type->exec)
    return error(ZENOEXEC, MC_IMAGE, IMAGE_MODULE);
  // Get before put, so that naming the same replacement twice cannot free it in between.
  image_get(replacement);
  image_put(current_image->replacement);
  current_image->replacement = replacement;
  return 0;
}

image* image_register_memory(const char* name, const void* data, size_t len) {
  image* img = image_alloc(nullptr);
  if (!img) return nullptr;
  int rc = image_set_name(img, name);
  if (rc == 0) rc = image_copy_in_data(img, data, len);
  if (rc == 0) rc = image_register(img);
  // On success the registry's reference remains and the returned pointer is borrowed; on failure
  // this put frees the image.
  image_put(img);
  return rc == 0 ? img : nullptr;
}

void image_reset_for_test() {
  // The safe iterator is needed because unregistering unlinks the entry and may free it.
  list_for_each_entry_safe(img, tmp, &images, image, list) image_unregister(img);
  image_name_counter = 0;
  current_image = nullptr;
}

}  // namespace zuvo
