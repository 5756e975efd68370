// The read-only file system over the registered images: Simple File
// System and a File protocol per open file.
#include "platform/uefi/provided/efi_file.h"

#include "core/image/cpio.h"
#include "core/image/image.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

namespace {

// Serves files whose bytes are produced on demand from the image list, with nothing copied at
// open. Each opening makes one reference-counted record holding a copy of the method table, and
// the program gets a pointer to the table inside it, from which each call finds the record again.
// Reads go through the record's read routine, which offers the whole file in order to
// reader_piece; that copies the part the position and buffer ask for. The same routine run without
// a buffer measures the file. A record without a read routine is the root, whose position counts
// directory entries instead of bytes.
constexpr uint32_t MOD = EFI_MODULE_FILE;
constexpr uint64_t REVISION = 0x10000;
constexpr size_t NAME_MAX_LEN = 256;
constexpr const char MAGIC_NAME[] = "initrd.magic";
constexpr const char16_t LABEL[] = u"Zuvo";
constexpr uint32_t ATTR_READ_ONLY = 0x01;
constexpr uint32_t ATTR_DIRECTORY = 0x10;
constexpr efi_status EFI_WARN_DELETE_FAILURE = 2;
constexpr efi_status EFI_WRITE_PROTECTED = efi_error(8);

efi_boot_services* bs() { return efi_systab->boot_services; }

void image_read(efi_file_reader* reader);
void magic_read(efi_file_reader* reader);

efi_status EFIAPI file_open(efi_file_protocol* self, efi_file_protocol** out, const char16_t* name,
                            uint64_t mode, uint64_t attributes);
efi_status EFIAPI file_close(efi_file_protocol* self);
efi_status EFIAPI file_delete(efi_file_protocol* self);
efi_status EFIAPI file_read(efi_file_protocol* self, uint64_t* size, void* buffer);
efi_status EFIAPI file_write(efi_file_protocol*, uint64_t*, void*) { return EFI_WRITE_PROTECTED; }
efi_status EFIAPI file_get_position(efi_file_protocol* self, uint64_t* position);
efi_status EFIAPI file_set_position(efi_file_protocol* self, uint64_t position);
efi_status EFIAPI file_get_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size,
                                void* buffer);
efi_status EFIAPI file_set_info(efi_file_protocol*, const efi_guid*, uint64_t, void*) {
  return EFI_WRITE_PROTECTED;
}
efi_status EFIAPI file_flush(efi_file_protocol*) { return EFI_SUCCESS; }

// Copied whole into each record. The base revision is announced and the four later slots stay
// null, so a program that honours the revision does not call them.
constexpr efi_file_protocol_rev2 FILE_METHODS = {
    {REVISION, file_open, file_close, file_delete, file_read, file_write, file_get_position,
     file_set_position, file_get_info, file_set_info, file_flush},
    nullptr, nullptr, nullptr, nullptr};

// Valid only for pointers handed out by this file system: it steps back from the embedded table to
// the record around it.
efi_file* of(efi_file_protocol* f) { return container_of(f, efi_file, file.base); }

// The root directory is the one file without a read routine.
bool is_root(const efi_file* f) { return !f->read; }

void file_free(reference_count* refcnt) { heap_free(container_of(refcnt, efi_file, refcnt)); }

// A fresh opening of the root directory, listing from its first entry; each
// opening keeps its own position. None when out of memory.
efi_file* root_open() {
  // The zeroed record leaves the read routine null, which is what makes is_root true, and the
  // position at entry 0.
  auto* f = static_cast<efi_file*>(heap_zalloc(sizeof(efi_file)));
  if (!f) return nullptr;
  reference_init(&f->refcnt, file_free);
  f->file = FILE_METHODS;
  f->name = "";
  return f;
}

// A fresh opening of the cpio archive of every image, read from its start;
// each opening keeps its own position. None when out of memory.
efi_file* magic_open() {
  auto* f = static_cast<efi_file*>(heap_zalloc(sizeof(efi_file)));
  if (!f) return nullptr;
  reference_init(&f->refcnt, file_free);
  f->file = FILE_METHODS;
  f->name = MAGIC_NAME;
  // Setting the read routine is what tells this record from a root. It holds no image, so the
  // plain file_free is enough to release it.
  f->read = magic_read;
  return f;
}

// Offers bytes [reader offset, + len) of the file (src none: zeros); the
// part at or after the file's position goes to the destination while room
// remains.
void reader_piece(efi_file_reader* reader, const void* src, uint64_t len) {
  efi_file* f = reader->file;
  uint64_t end = reader->offset + len;
  // Copying starts at the later of the position and this piece's start. With position 100, a piece
  // of 300 bytes at offset 0 and room for 50, start is 100, skip is 100 and n is 50; the position
  // becomes 150 and the room 0.
  uint64_t start = f->pos > reader->offset ? f->pos : reader->offset;
  if (reader->data && reader->room && start < end) {
    uint64_t n = end - start;
    if (n > reader->room) n = reader->room;
    size_t skip = static_cast<size_t>(start - reader->offset);
    if (src)
      memcpy(reader->data, static_cast<const uint8_t*>(src) + skip, static_cast<size_t>(n));
    else
      memset(reader->data, 0, static_cast<size_t>(n));
    // The position moves with the copy. If room is left after a copy, the position equals the end
    // of this piece, so the next piece continues without a gap.
    f->pos += n;
    reader->data += n;
    reader->room -= n;
  }
  // The offset advances by the full length even when nothing was copied; later pieces and
  // file_length depend on it.
  reader->offset = end;
}

void image_read(efi_file_reader* reader) {
  image* img = reader->file->img;
  reader_piece(reader, img->data, img->len);
}

// Rebuilds the archive's layout on each call, so a read deep into it still walks all the earlier
// pieces. The length and the contents follow the image list as it is at that moment.
void magic_read(efi_file_reader* reader) {
  list_for_each_entry(img, &images, image, list) {
    // The current image is left out of the archive, though the directory listing and opening by
    // name still include it.
    if (img == current_image) continue;
    // Zeros up to the next 4096-byte boundary before each image's header. At offset 5000 the
    // remainder is 904 and the pad 3192, reaching 8192; on a boundary the outer mask turns 4096
    // into 0.
    uint64_t pad = (4096 - (reader->offset & 4095)) & 4095;
    if (pad) reader_piece(reader, nullptr, pad);
    cpio_header header;
    size_t total = cpio_build_header(&header, img);
    // A total of 0 means the image gets no header and its data goes in bare. Otherwise the total
    // covers the header, the name and the zeros after it, so the last piece is what remains once
    // the first two are taken off.
    if (total) {
      size_t name_len = cpio_name_length(img);
      reader_piece(reader, &header, sizeof(header));
      reader_piece(reader, img->cmdline, name_len);
      reader_piece(reader, nullptr, total - sizeof(header) - name_len);
    }
    reader_piece(reader, img->data, img->len);
  }
}

uint64_t file_length(efi_file* f) {
  if (!f->read) return 0;
  // With no buffer and no room reader_piece copies nothing and leaves the position alone, so only
  // the running offset grows, and it ends as the length.
  efi_file_reader reader = {f, 0, nullptr, 0};
  f->read(&reader);
  return reader.offset;
}

// Records made by image_file need this release routine instead of file_free, or the image
// reference they took would never be given back.
void image_file_free(reference_count* refcnt) {
  efi_file* f = container_of(refcnt, efi_file, refcnt);
  image_put(f->img);
  heap_free(f);
}

// A file record for an image (holding a reference), or none.
efi_file* image_file(image* img) {
  auto* f = static_cast<efi_file*>(heap_zalloc(sizeof(efi_file)));
  if (!f) return nullptr;
  reference_init(&f->refcnt, image_file_free);
  f->file = FILE_METHODS;
  f->img = image_get(img);
  // The name is borrowed from the image, not copied; an image without one gets an empty name, so
  // file_info can always measure it.
  f->name = img->name ? img->name : "";
  f->pos = 0;
  f->read = image_read;
  return f;
}

efi_status EFIAPI file_open(efi_file_protocol* self, efi_file_protocol** out, const char16_t* name,
                            uint64_t mode, uint64_t) {
  if (!self || !out || !name) return EFI_INVALID_PARAMETER;
  char narrow[NAME_MAX_LEN + 1];
  size_t len = 0;
  for (; name[len]; len++) {
    // Tested before the store: 256 characters fill indexes 0 to 255 and leave the last byte for
    // the zero, while a 257th ends the search.
    if (len == NAME_MAX_LEN) return EFI_NOT_FOUND;  // longer than any name we hold
    narrow[len] = static_cast<char>(name[len] & 0xff);
  }
  narrow[len] = '\0';
  bool from_root = is_root(of(self));
  const char* rest = narrow;
  // Backslashes lead to the root; ".\" names the directory it stands in.
  for (;;) {
    // Prefixes are stripped in any mix: "\.\initrd.magic" loses "\" and then ".\", leaving
    // "initrd.magic" with from_root set. Later backslashes stay in the name and are compared as
    // part of it.
    if (*rest == '\\') {
      from_root = true;
      rest++;
    } else if (rest[0] == '.' && rest[1] == '\\') {
      rest += 2;
    } else {
      break;
    }
  }
  // An empty remainder or "." gives a new root record whichever file the call came through. This
  // comes before the mode check, so the root opens in any mode.
  if (!*rest || strcmp(rest, ".") == 0) {
    efi_file* dir = root_open();
    if (!dir) return EFI_OUT_OF_RESOURCES;
    *out = &dir->file.base;
    return EFI_SUCCESS;
  }
  // A plain name is looked up only from the root; through an open image it needs a leading
  // backslash.
  if (!from_root) return EFI_NOT_FOUND;
  if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
  // Tested before the images, so an image of the same name cannot be reached by name. Case is
  // ignored here and below.
  if (strcasecmp(rest, MAGIC_NAME) == 0) {
    efi_file* f = magic_open();
    if (!f) return EFI_OUT_OF_RESOURCES;
    *out = &f->file.base;
    return EFI_SUCCESS;
  }
  // Where several images share a name, the first in the list wins. Unnamed images cannot be
  // opened, though the directory lists them with an empty name.
  list_for_each_entry(img, &images, image, list) {
    if (!img->name || strcasecmp(img->name, rest) != 0) continue;
    efi_file* f = image_file(img);
    if (!f) return EFI_OUT_OF_RESOURCES;
    *out = &f->file.base;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

efi_status EFIAPI file_close(efi_file_protocol* self) {
  if (!self) return EFI_INVALID_PARAMETER;
  reference_put(&of(self)->refcnt);
  return EFI_SUCCESS;
}

// The protocol has delete close the handle even when the file stays, so the reference is dropped
// just as in file_close. The result is a warning, not an error code.
efi_status EFIAPI file_delete(efi_file_protocol* self) {
  if (!self) return EFI_INVALID_PARAMETER;
  reference_put(&of(self)->refcnt);
  return EFI_WARN_DELETE_FAILURE;
}

efi_status file_info(efi_file* f, uint64_t* size, void* buffer) {
  size_t name_len = strlen(f->name);
  uint64_t need = EFI_FILE_INFO_FIXED_LEN + 2 * (name_len + 1);
  // The needed size is stored before any check, so a caller can ask with size 0 and no buffer,
  // then come back with enough room. A five-letter name needs the fixed part plus 12 bytes, its
  // zero included.
  uint64_t have = *size;
  *size = need;
  if (have < need) return EFI_BUFFER_TOO_SMALL;
  if (!buffer) return EFI_INVALID_PARAMETER;
  auto* p = static_cast<uint8_t*>(buffer);
  memset(p, 0, EFI_FILE_INFO_FIXED_LEN);
  uint64_t length = file_length(f);
  uint64_t attr = is_root(f) ? (ATTR_READ_ONLY | ATTR_DIRECTORY) : ATTR_READ_ONLY;
  // Fields are copied to their fixed byte offsets: structure size, file size, space used and, at
  // 72, the attributes. The times between stay zero from the memset.
  memcpy(p, &need, 8);
  memcpy(p + 8, &length, 8);
  memcpy(p + 16, &length, 8);
  memcpy(p + 72, &attr, 8);
  for (size_t i = 0; i <= name_len; i++) {
    // Going through an unsigned byte keeps characters from 0x80 up from being sign-extended. The
    // loop runs to name_len inclusive, so the closing zero is written too.
    char16_t c = static_cast<uint8_t>(f->name[i]);
    memcpy(p + EFI_FILE_INFO_FIXED_LEN + 2 * i, &c, 2);
  }
  return EFI_SUCCESS;
}

efi_status file_system_info(uint64_t* size, void* buffer) {
  size_t label_len = array_size(LABEL) - 1;
  // The label has 4 characters, so this asks for the fixed part plus 10 bytes, exactly what the
  // sizeof(LABEL) copy below writes.
  uint64_t need = EFI_FILE_SYSTEM_INFO_LABEL + 2 * (label_len + 1);
  uint64_t have = *size;
  *size = need;
  if (have < need) return EFI_BUFFER_TOO_SMALL;
  if (!buffer) return EFI_INVALID_PARAMETER;
  auto* p = static_cast<uint8_t*>(buffer);
  memset(p, 0, EFI_FILE_SYSTEM_INFO_LABEL);
  uint64_t volume = 0;
  list_for_each_entry(img, &images, image, list) volume += img->len;
  memcpy(p, &need, 8);
  p[8] = 1;  // read-only
  memcpy(p + 16, &volume, 8);
  memcpy(p + EFI_FILE_SYSTEM_INFO_LABEL, LABEL, sizeof(LABEL));
  return EFI_SUCCESS;
}

// Returns one entry per call, finding it by counting from the start of the list. "initrd.magic" is
// not in that list, so it is never shown and opens only by name.
efi_status dir_read(efi_file* dir, uint64_t* size, void* buffer) {
  uint64_t index = 0;
  list_for_each_entry(img, &images, image, list) {
    if (index++ != dir->pos) continue;
    // A temporary record lets file_info describe the image as it would an open file; dropping it
    // also returns the image reference.
    efi_file* f = image_file(img);
    if (!f) return EFI_OUT_OF_RESOURCES;
    efi_status status = file_info(f, size, buffer);
    reference_put(&f->refcnt);
    // The position stays put on an error, so a caller told its buffer is too small gets the same
    // entry on the retry. Past the last entry the size is set to 0 with success, which marks the
    // end.
    if (!efi_is_error(status)) dir->pos++;
    return status;
  }
  *size = 0;
  return EFI_SUCCESS;
}

efi_status EFIAPI file_read(efi_file_protocol* self, uint64_t* size, void* buffer) {
  if (!self || !size) return EFI_INVALID_PARAMETER;
  efi_file* f = of(self);
  if (is_root(f)) return dir_read(f, size, buffer);
  if (*size && !buffer) return EFI_INVALID_PARAMETER;
  efi_file_reader reader = {f, 0, static_cast<uint8_t*>(buffer), *size};
  f->read(&reader);
  *size -= reader.room;
  return EFI_SUCCESS;
}

efi_status EFIAPI file_get_position(efi_file_protocol* self, uint64_t* position) {
  if (!self || !position) return EFI_INVALID_PARAMETER;
  *position = of(self)->pos;
  return EFI_SUCCESS;
}

efi_status EFIAPI file_set_position(efi_file_protocol* self, uint64_t position) {
  if (!self) return EFI_INVALID_PARAMETER;
  efi_file* f = of(self);
  uint64_t length = file_length(f);
  // All ones means the end of the file. The root has length 0, so it accepts just 0 or all ones,
  // and both restart its listing.
  if (position == ~uint64_t{0}) position = length;
  if (position > length) return EFI_UNSUPPORTED;
  f->pos = position;
  return EFI_SUCCESS;
}

efi_status EFIAPI file_get_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size,
                                void* buffer) {
  if (!self || !type || !size) return EFI_INVALID_PARAMETER;
  if (efi_guid_equal(type, &efi_file_info_guid)) return file_info(of(self), size, buffer);
  if (efi_guid_equal(type, &efi_file_system_info_guid)) return file_system_info(size, buffer);
  return EFI_UNSUPPORTED;
}

efi_status EFIAPI open_volume(efi_simple_file_system_protocol*, efi_file_protocol** root) {
  if (!root) return EFI_INVALID_PARAMETER;
  efi_file* dir = root_open();
  if (!dir) return EFI_OUT_OF_RESOURCES;
  *root = &dir->file.base;
  return EFI_SUCCESS;
}

}  // namespace

constinit efi_simple_file_system_protocol efi_simple_file_system = {REVISION, open_volume};

// Only the file system goes on the boot device's handle: a Block I/O or
// Disk I/O there, even one without media, makes loaders take the network
// device for a disk (and look for their configuration on it), while with
// neither no firmware partition or file-system driver can bind to it.
int efi_file_install(efi_handle handle) {
  // The null ends the list of GUID and interface pairs. The address passed is that of the local
  // parameter, so the caller's handle is not written.
  efi_status status = bs()->install_multiple_protocol_interfaces(
      &handle, &efi_simple_file_system_protocol_guid, &efi_simple_file_system, nullptr);
  if (efi_is_error(status)) return error_from_efi_status(status, MOD);
  return 0;
}

void efi_file_uninstall(efi_handle handle) {
  bs()->uninstall_multiple_protocol_interfaces(handle, &efi_simple_file_system_protocol_guid,
                                               &efi_simple_file_system, nullptr);
}

}  // namespace zuvo
