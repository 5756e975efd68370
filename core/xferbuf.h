// Data-transfer buffers: collect delivered data into memory that the owner
// keeps (an image's buffer, firmware user memory).
#pragma once

#include "core/xfer.h"

namespace zuvo {

struct data_transfer_buffer;

struct data_transfer_buffer_operations {
  int (*reallocate)(data_transfer_buffer* buffer, size_t len);
  void (*write)(data_transfer_buffer* buffer, size_t offset, const void* data, size_t len);
  void (*read)(data_transfer_buffer* buffer, size_t offset, void* data, size_t len);
};

// Collects delivered data. The data pointer lives with the owner (for
// example an image), so the owner's pointer always follows reallocation.
struct data_transfer_buffer {
  void** data;
  size_t len;
  size_t pos;
  const data_transfer_buffer_operations* op;
};

// Transfer buffers over firmware user memory.
extern const data_transfer_buffer_operations data_transfer_buffer_umalloc;

inline void data_transfer_buffer_init(data_transfer_buffer* buffer, void** data,
                                      const data_transfer_buffer_operations* op) {
  buffer->data = data;
  buffer->len = 0;
  buffer->pos = 0;
  buffer->op = op;
}

int data_transfer_buffer_write(data_transfer_buffer* buffer, size_t offset, const void* data,
                               size_t len);
int data_transfer_buffer_deliver(data_transfer_buffer* buffer, io_buffer* iobuf,
                                 data_transfer_metadata* meta);

}  // namespace zuvo
