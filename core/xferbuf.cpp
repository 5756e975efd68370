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

static int umalloc_reallocate(data_transfer_buffer* buffer, size_t len) {
  void* data = urealloc(*buffer->data, len);
  if (!data) return error(ZENOSPC, MC_CORE, XFERBUF_MODULE);
  *buffer->data = data;
  return 0;
}

static void umalloc_write(data_transfer_buffer* buffer, size_t offset, const void* data,
                          size_t len) {
  memcpy(static_cast<uint8_t*>(*buffer->data) + offset, data, len);
}

static void umalloc_read(data_transfer_buffer* buffer, size_t offset, void* data, size_t len) {
  memcpy(data, static_cast<const uint8_t*>(*buffer->data) + offset, len);
}

constinit const data_transfer_buffer_operations data_transfer_buffer_umalloc = {
    umalloc_reallocate, umalloc_write, umalloc_read};

}  // namespace zuvo
