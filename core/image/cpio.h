// cpio "newc" headers that place images in an initial RAM disk under the
// file name given by their command lines.
#pragma once

#include "core/types.h"

namespace zuvo {

struct image;

// Every numeric field is eight hexadecimal digits.
struct cpio_header {
  char c_magic[6];
  char c_ino[8];
  char c_mode[8];
  char c_uid[8];
  char c_gid[8];
  char c_nlink[8];
  char c_mtime[8];
  char c_filesize[8];
  char c_maj[8];
  char c_min[8];
  char c_rmaj[8];
  char c_rmin[8];
  char c_namesize[8];
  char c_chksum[8];
};
static_assert(sizeof(cpio_header) == 110);

inline constexpr size_t CPIO_ALIGN = 4;

// Length of the file name at the start of the image's command line (0 when
// it has none).
size_t cpio_name_length(const image* img);
// Fills the header for the image; returns the space to reserve for header,
// name, terminator and padding before the image data, or 0 (nothing
// written) when the image has no file name.
size_t cpio_build_header(cpio_header* header, const image* img);

}  // namespace zuvo
