// The "file" URI opener: files read from the firmware's file-system
// volumes and delivered in chunks by the "efi_local_step" process.
#include "platform/uefi/efi_local.h"

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/ctype.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

namespace {

constexpr uint32_t MOD = EFI_MODULE_LOCAL;
constexpr size_t CHUNK = 4096;
// Room for File Info with a name of up to 255 characters; a firmware that
// wants more says so and is given what it asks for, up to a limit.
constexpr size_t INFO_LEN = EFI_FILE_INFO_FIXED_LEN + 2 * 256;
constexpr uint64_t INFO_MAX_LEN = 0x10000;
// Room for File System Info with a label of up to 255 characters.
constexpr size_t FS_INFO_LEN = EFI_FILE_SYSTEM_INFO_LABEL + 2 * 256;

efi_boot_services* bs() { return efi_systab->boot_services; }

int fw_error(efi_status status, uint32_t module) { return error_from_efi_status(status, module); }

// 8-bit text as UCS-2 in a new heap buffer; none when out of memory.
char16_t* wide_copy(const char* text) {
  size_t len = strlen(text);
  auto* wide = static_cast<char16_t*>(heap_malloc((len + 1) * sizeof(char16_t)));
  if (!wide) return nullptr;
  for (size_t i = 0; i <= len; i++) wide[i] = static_cast<uint8_t>(text[i]);
  return wide;
}

}  // namespace

int efi_file_size(efi_file_protocol* file, uint64_t* size, uint32_t module) {
  uint64_t len = INFO_LEN;
  auto* info = static_cast<uint8_t*>(heap_zalloc(len));
  if (!info) return error(ZENOMEM, MC_OTHER, module);
  efi_status status = file->get_info(file, &efi_file_info_guid, &len, info);
  if (status == EFI_BUFFER_TOO_SMALL && len > INFO_LEN && len <= INFO_MAX_LEN) {
    heap_free(info);
    info = static_cast<uint8_t*>(heap_zalloc(len));
    if (!info) return error(ZENOMEM, MC_OTHER, module);
    status = file->get_info(file, &efi_file_info_guid, &len, info);
  }
  int rc = 0;
  if (efi_is_error(status)) {
    rc = fw_error(status, module);
  } else if (len < EFI_FILE_INFO_FILE_SIZE + sizeof(uint64_t)) {
    rc = error(ZEINVAL, MC_OTHER, module);  // the answer ends before the file size
  } else {
    memcpy(size, info + EFI_FILE_INFO_FILE_SIZE, sizeof(*size));
  }
  heap_free(info);
  return rc;
}

int efi_file_open_read(efi_file_protocol* dir, const char* name, efi_file_protocol** file,
                       uint32_t module) {
  char16_t* wide = wide_copy(name);
  if (!wide) return error(ZENOMEM, MC_OTHER, module);
  *file = nullptr;
  efi_status status = dir->open(dir, file, wide, EFI_FILE_MODE_READ, 0);
  heap_free(wide);
  if (efi_is_error(status)) {
    *file = nullptr;
    return fw_error(status, module);
  }
  return 0;
}

namespace {

struct efi_local {
  reference_count refcnt;
  interface xfer;
  process proc;
  efi_file_protocol* root;
  efi_file_protocol* file;
  uint64_t remaining;
};

void efi_local_close(efi_local* local, int rc) {
  process_remove(&local->proc);
  interface_shutdown(&local->xfer, rc);
  if (local->file) {
    local->file->close(local->file);
    local->file = nullptr;
  }
  if (local->root) {
    local->root->close(local->root);
    local->root = nullptr;
  }
}

int efi_local_deliver_all(efi_local* local) {
  int rc = data_transfer_seek(&local->xfer, static_cast<int64_t>(local->remaining));
  if (rc == 0) rc = data_transfer_seek(&local->xfer, 0);
  if (rc != 0) return rc;
  while (local->remaining) {
    size_t want = local->remaining < CHUNK ? static_cast<size_t>(local->remaining) : CHUNK;
    io_buffer* iobuf = data_transfer_alloc_io_buffer(&local->xfer, want);
    if (!iobuf) return error(ZENOMEM, MC_OTHER, MOD);
    uint64_t got = want;
    efi_status status = local->file->read(local->file, &got, io_buffer_put(iobuf, want));
    if (efi_is_error(status)) {
      io_buffer_free(iobuf);
      return fw_error(status, MOD);
    }
    // A read never counts for more than was asked; a file that ends before
    // its stated size is an error rather than a silently padded image.
    if (got == 0 || got > want) {
      io_buffer_free(iobuf);
      return error(ZEIO, MC_OTHER, MOD);
    }
    io_buffer_unput(iobuf, want - static_cast<size_t>(got));
    rc = data_transfer_deliver_io_buffer(&local->xfer, iobuf);
    if (rc != 0) return rc;
    local->remaining -= got;
  }
  return 0;
}

void efi_local_step(efi_local* local) {
  if (data_transfer_window(&local->xfer) == 0) return;  // re-queued when the window opens
  efi_local_close(local, efi_local_deliver_all(local));
}

void efi_local_window_changed(efi_local* local) {
  if (local->file && !process_running(&local->proc)) process_add(&local->proc);
}

constinit const interface_operation efi_local_ops[] = {
    INTF_OP(close, efi_local_close),
    INTF_OP(window_changed, efi_local_window_changed),
};
constinit const interface_descriptor efi_local_desc = INTF_DESC(efi_local, xfer, efi_local_ops);
constinit const process_descriptor efi_local_process_desc =
    PROC_DESC(efi_local, proc, efi_local_step);

// The volume's label (File System Info) equals `name` without regard to case.
bool label_matches(efi_file_protocol* root, const char* name) {
  uint64_t len = FS_INFO_LEN;
  auto* info = static_cast<uint8_t*>(heap_zalloc(FS_INFO_LEN));
  if (!info) return false;
  efi_status status = root->get_info(root, &efi_file_system_info_guid, &len, info);
  bool match = false;
  if (!efi_is_error(status)) {
    if (len > FS_INFO_LEN) len = FS_INFO_LEN;
    size_t at = EFI_FILE_SYSTEM_INFO_LABEL;
    size_t i = 0;
    for (;; i++, at += 2) {
      // Only what the firmware says it wrote counts; an unterminated label
      // ends where the answer ends.
      char16_t c = at + 2 <= len ? static_cast<char16_t>(info[at] | info[at + 1] << 8) : 0;
      char n = name[i];
      if (c == 0 || n == 0) {
        match = c == 0 && n == 0;
        break;
      }
      if (c > 0x7f || tolower(c) != tolower(static_cast<uint8_t>(n))) break;
    }
  }
  heap_free(info);
  return match;
}

// The root directory of the first candidate volume that opens (and, with a
// label, carries it).
int open_root(efi_handle* handles, uint64_t count, const char* label,
              efi_file_protocol** root) {
  for (uint64_t i = 0; i < count; i++) {
    void* iface = nullptr;
    efi_status status = bs()->open_protocol(handles[i], &efi_simple_file_system_protocol_guid,
                                            &iface, efi_image_handle, nullptr,
                                            EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (efi_is_error(status) || !iface) continue;
    auto* fs = static_cast<efi_simple_file_system_protocol*>(iface);
    efi_file_protocol* dir = nullptr;
    status = fs->open_volume(fs, &dir);
    if (efi_is_error(status) || !dir) continue;
    if (label && !label_matches(dir, label)) {
      dir->close(dir);
      continue;
    }
    *root = dir;
    return 0;
  }
  return error(ZENOENT, MC_OTHER, MOD);
}

// The program's own file path as text: the names of its file-path nodes,
// concatenated. Nodes shorter than their header end the walk.
char* loaded_image_file_path() {
  size_t len = 0;
  for (int pass = 0;; pass++) {
    char* text = pass ? static_cast<char*>(heap_malloc(len + 1)) : nullptr;
    if (pass && !text) return nullptr;
    size_t at = 0;
    auto* node = reinterpret_cast<const uint8_t*>(efi_loaded_image->file_path);
    while (node && node[0] != EFI_DEVICE_PATH_END_TYPE) {
      size_t node_len = static_cast<size_t>(node[2]) | static_cast<size_t>(node[3]) << 8;
      if (node_len < 4) break;
      if (node[0] == EFI_DEVICE_PATH_MEDIA_TYPE && node[1] == EFI_MEDIA_FILE_PATH_SUBTYPE) {
        for (size_t i = 4; i + 2 <= node_len; i += 2) {
          char16_t c = static_cast<char16_t>(node[i] | node[i + 1] << 8);
          if (!c) break;
          if (text) text[at] = c < 0x80 ? static_cast<char>(c) : '?';
          at++;
        }
      }
      node += node_len;
    }
    if (text) {
      text[at] = '\0';
      return text;
    }
    len = at;
  }
}

void replace_all(char* text, char from, char to) {
  for (; *text; text++)
    if (*text == from) *text = to;
}

// The firmware path of the file a URI path names.
char* resolve_file_path(const char* path) {
  char* base = loaded_image_file_path();
  if (!base) return nullptr;
  replace_all(base, '\\', '/');
  char* resolved = uri_resolve_path(base, path);
  heap_free(base);
  if (resolved) replace_all(resolved, '/', '\\');
  return resolved;
}

}  // namespace

int efi_local_open(interface* xfer, uri* u) {
  if (!efi_systab || !efi_loaded_image) return error(ZENOTSUP, MC_OTHER, MOD);
  const char* label = u->host && u->host[0] ? u->host : nullptr;
  const char* path = u->opaque ? u->opaque : u->path;
  if (!path || !path[0]) return error(ZEINVAL, MC_OTHER, MOD);

  // Candidate volumes.
  efi_handle* handles = nullptr;
  efi_handle single = nullptr;
  uint64_t count = 0;
  efi_status status;
  if (label) {
    status = bs()->locate_handle_buffer(EFI_BY_PROTOCOL, &efi_simple_file_system_protocol_guid,
                                        nullptr, &count, &handles);
    if (efi_is_error(status)) return fw_error(status, MOD);
  } else {
    if (!efi_loaded_image_path) return error(ZENOENT, MC_OTHER, MOD);
    efi_device_path_protocol* remaining = efi_loaded_image_path;
    status = bs()->locate_device_path(&efi_simple_file_system_protocol_guid, &remaining, &single);
    if (efi_is_error(status)) return fw_error(status, MOD);
    handles = &single;
    count = 1;
  }
  efi_file_protocol* root = nullptr;
  int rc = open_root(handles, count, label, &root);
  if (handles != &single) bs()->free_pool(handles);
  if (rc != 0) return rc;

  efi_file_protocol* file = nullptr;
  uint64_t size = 0;
  char* name = resolve_file_path(path);
  if (!name) {
    rc = error(ZENOMEM, MC_OTHER, MOD);
  } else if ((rc = efi_file_open_read(root, name, &file, MOD)) == 0) {
    rc = efi_file_size(file, &size, MOD);
  }
  heap_free(name);

  efi_local* local = nullptr;
  if (rc == 0) {
    local = static_cast<efi_local*>(heap_zalloc(sizeof(*local)));
    if (!local) rc = error(ZENOMEM, MC_OTHER, MOD);
  }
  if (rc != 0) {
    if (file) file->close(file);
    root->close(root);
    return rc;
  }
  reference_init(&local->refcnt, nullptr);
  interface_init(&local->xfer, &efi_local_desc, &local->refcnt);
  process_init_stopped(&local->proc, &efi_local_process_desc, &local->refcnt);
  local->root = root;
  local->file = file;
  local->remaining = size;
  process_add(&local->proc);
  interface_plug_both(&local->xfer, xfer);
  reference_put(&local->refcnt);
  return 0;
}

constinit uri_opener efi_local_uri_opener = {"file", efi_local_open};
URI_OPENER(efi_local_uri_opener, ZT_URI_FILE);

}  // namespace zuvo
