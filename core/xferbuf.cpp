// Transfer buffers: delivered data collected at relative or absolute offsets.
#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/umalloc.h"
#include "core/xfer.h"
#include "core/xferbuf.h"

namespace zuvo {

static constexpr uint32_t XFERBUF_MODULE = 24;

int data_transfer_buffer_write(data_transfer_buffer* buffer, size_t offset, const void* data,
                               size_t len) {
  size_t end = offset + len;
  if (end < offset) return error(ZEOVERFLOW, MC_CORE, XFERBUF_MODULE);
  if (end > buffer->len) {
    if (int rc = buffer->op->reallocate(buffer, end)) return rc;
    buffer->len = end;
  }
  if (len) buffer->op->write(buffer, offset, data, len);
  return 0;
}

int data_transfer_buffer_deliver(data_transfer_buffer* buffer, io_buffer* iobuf,
                                 data_transfer_metadata* meta) {
  size_t offset = static_cast<size_t>(meta->offset);
  if (!(meta->flags & DATA_TRANSFER_ABSOLUTE)) offset += buffer->pos;
  size_t len = io_buffer_length(iobuf);
  int rc = data_transfer_buffer_write(buffer, offset, iobuf->data, len);
  if (rc == 0) buffer->pos = offset + len;
  io_buffer_free(iobuf);
  return rc;
}

void data_transfer_buffer_trim(data_transfer_buffer* buffer) {
  if (buffer->op->trim) buffer->op->trim(buffer);
}

// The first area is exactly what was asked for: a transfer that announces
// its size asks for that first. Growth beyond it takes half as much again,
// so a transfer of unannounced size (each delivery extending the data)
// reallocates and copies a logarithmic number of times, not once per
// delivery; near the end of memory the exact size is tried as well.
static int umalloc_reallocate(data_transfer_buffer* buffer, size_t len) {
  if (len <= buffer->room) return 0;
  size_t room = len;
  if (buffer->len && len + len / 2 > len) room = len + len / 2;
  void* data = urealloc(*buffer->data, room);
  if (!data && room != len) data = urealloc(*buffer->data, room = len);
  if (!data) return error(ZENOSPC, MC_CORE, XFERBUF_MODULE);
  *buffer->data = data;
  buffer->room = room;
  return 0;
}

static void umalloc_trim(data_transfer_buffer* buffer) {
  if (buffer->room <= buffer->len) return;
  // Shrinking cannot fail for lack of memory on every platform: keep the
  // larger area when it does.
  void* data = urealloc(*buffer->data, buffer->len);
  if (!data) return;
  *buffer->data = data;
  buffer->room = buffer->len;
}

static void umalloc_write(data_transfer_buffer* buffer, size_t offset, const void* data,
                          size_t len) {
  memcpy(static_cast<uint8_t*>(*buffer->data) + offset, data, len);
}

static void umalloc_read(data_transfer_buffer* buffer, size_t offset, void* data, size_t len) {
  memcpy(data, static_cast<const uint8_t*>(*buffer->data) + offset, len);
}

constinit const data_transfer_buffer_operations data_transfer_buffer_umalloc = {
    umalloc_reallocate, umalloc_write, umalloc_read, umalloc_trim};

}  // namespace zuvo
