// Data-transfer buffers: collect delivered data into memory that the owner
// keeps (an image's buffer, firmware user memory).
#pragma once

#include "core/xfer.h"

namespace zuvo {

struct data_transfer_buffer;

struct data_transfer_buffer_operations {
  // Makes the area hold at least `len` bytes (the length itself is the
  // caller's); a kind may keep room beyond it.
  int (*reallocate)(data_transfer_buffer* buffer, size_t len);
  void (*write)(data_transfer_buffer* buffer, size_t offset, const void* data, size_t len);
  void (*read)(data_transfer_buffer* buffer, size_t offset, void* data, size_t len);
  // Gives back the room beyond the length (optional).
  void (*trim)(data_transfer_buffer* buffer);
};

// Collects delivered data. The data pointer lives with the owner (for
// example an image), so the owner's pointer always follows reallocation.
// `len` is always the exact extent of the data; `room` is what the area
// holds (kinds that grow ahead of the data).
struct data_transfer_buffer {
  void** data;
  size_t len;
  size_t pos;
  const data_transfer_buffer_operations* op;
  size_t room;
};

// Transfer buffers over firmware user memory.
extern const data_transfer_buffer_operations data_transfer_buffer_umalloc;

inline void data_transfer_buffer_init(data_transfer_buffer* buffer, void** data,
                                      const data_transfer_buffer_operations* op) {
  buffer->data = data;
  buffer->len = 0;
  buffer->pos = 0;
  buffer->op = op;
  buffer->room = 0;
}

int data_transfer_buffer_write(data_transfer_buffer* buffer, size_t offset, const void* data,
                               size_t len);
int data_transfer_buffer_deliver(data_transfer_buffer* buffer, io_buffer* iobuf,
                                 data_transfer_metadata* meta);
// Releases the room beyond the data once nothing more will be written.
void data_transfer_buffer_trim(data_transfer_buffer* buffer);

}  // namespace zuvo
