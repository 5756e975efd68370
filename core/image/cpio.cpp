// cpio "newc" headers.
#include "core/image/cpio.h"

#include "core/image/image.h"
#include "core/lib/stdio.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"

namespace zuvo {

// Builds the ASCII header that precedes an image's data in an initial RAM disk, taking the file
// name from the command line up to the first space and an optional octal "mode=" from the text
// after it.
size_t cpio_name_length(const image* img) {
  if (!img->cmdline) return 0;
  const char* space = strchr(img->cmdline, ' ');
  return space ? static_cast<size_t>(space - img->cmdline) : strlen(img->cmdline);
}

// The field holds 32 bits; a larger value cannot be represented.
static void cpio_set_field(char* field, uint64_t value) {
  // The ninth byte takes snprintf's terminator, which the eight-byte field has no room for.
  char digits[9];
  snprintf(digits, sizeof(digits), "%08lx", static_cast<uint64_t>(value & 0xffffffffU));
  memcpy(field, digits, 8);
}

size_t cpio_build_header(cpio_header* header, const image* img) {
  size_t name_len = cpio_name_length(img);
  if (!name_len) return 0;

  uint64_t mode = 0x81a4;  // regular file, 0644
  if (const char* opt = strstr(img->cmdline + name_len, "mode="))
    mode = 0x8000 | strtoul(opt + 5, nullptr, 8);

  memset(header, '0', sizeof(*header));
  memcpy(header->c_magic, "070701", sizeof(header->c_magic));
  cpio_set_field(header->c_mode, mode);
  cpio_set_field(header->c_nlink, 1);
  cpio_set_field(header->c_filesize, img->len);
  cpio_set_field(header->c_namesize, name_len + 1);
  // A name of 4 characters gives 110 + 4 + 1 = 115, rounded up to 116.
  return (sizeof(*header) + name_len + 1 + CPIO_ALIGN - 1) & ~(CPIO_ALIGN - 1);
}

}  // namespace zuvo
