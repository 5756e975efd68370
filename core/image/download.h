// Downloads into images, and image acquisition by name or URI.
#pragma once

#include "core/interface.h"
#include "core/xfer.h"
#include "core/xferbuf.h"

namespace zuvo {

struct image;
struct uri;

// Sits between a job (the monitor) and the protocol opened for the image's
// URI; lives as long as its interfaces are plugged.
struct downloader {
  reference_count refcnt;
  interface job;
  interface xfer;
  image* img;
  data_transfer_buffer buffer;  // over the image's data (with its room ahead)
};
static_assert(sizeof(downloader) == 128 || sizeof(void*) != 8);

int downloader_create(interface* job, image* img);

int image_download(uri* u, uint64_t timeout, image** out);
int image_download_string(const char* text, uint64_t timeout, image** out);
int image_acquire(const char* name_or_uri, uint64_t timeout, image** out);
void image_print_status(image* img);

}  // namespace zuvo
