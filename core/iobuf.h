// I/O buffers: one packet or piece of data with room before and after it, so
// headers are pushed and pulled without copying.
#pragma once

#include "core/list.h"
#include "core/dma.h"

namespace zuvo {

struct io_buffer {
  list_links list;  // in transmit, receive and reassembly queues
  dma_mapping map;  // zero until mapped for a device
  uint8_t* head;    // start of the data area
  uint8_t* data;    // start of the valid data
  uint8_t* tail;    // end of the valid data
  uint8_t* end;     // end of the data area
};
static_assert(sizeof(io_buffer) == 72 || sizeof(void*) != 8);

// Bytes of spare alignment room that a descriptor placed after the data
// area needs (72 for the descriptor, up to 7 to reach an 8-byte boundary).
constexpr size_t IOB_INLINE_ROOM = 79;

// A buffer of `length` bytes of room whose data lies at offset mod the
// alignment (rounded up to a power of two of at least 128); null on failure.
io_buffer* io_buffer_alloc_aligned(size_t length, size_t alignment, size_t offset);
// At least 128 bytes, aligned on the length rounded up to a power of two.
io_buffer* io_buffer_alloc(size_t length);
void io_buffer_free(io_buffer* iob);
// A receive buffer whose tailroom is mapped for the device to write into.
io_buffer* io_buffer_alloc_mapped(size_t length, dma_device* dma);
void io_buffer_free_mapped(io_buffer* iob);

// 0 when at least `length` bytes of headroom are there, else ENOBUFS. Never
// moves the data.
int io_buffer_ensure_headroom(io_buffer* iob, size_t length);
// One buffer holding the data of every buffer on the list, in order; the
// pieces are freed. Null (and the list untouched) when it cannot be had.
io_buffer* io_buffer_concatenate(list_links* list);
// Moves the data to the start of the area and appends zeros up to `min_len`
// (never past the end of the area).
void io_buffer_pad(io_buffer* iob, size_t min_len);

// Pointer operations; none checks bounds (callers check lengths first).
inline void io_buffer_reserve(io_buffer* iob, size_t n) {
  iob->data += n;
  iob->tail += n;
}
inline void* io_buffer_push(io_buffer* iob, size_t n) { return iob->data -= n; }
inline void* io_buffer_pull(io_buffer* iob, size_t n) { return iob->data += n; }
inline void* io_buffer_put(io_buffer* iob, size_t n) {
  void* old = iob->tail;
  iob->tail += n;
  return old;
}
inline void io_buffer_unput(io_buffer* iob, size_t n) { iob->tail -= n; }
inline size_t io_buffer_length(const io_buffer* iob) { return static_cast<size_t>(iob->tail - iob->data); }
inline size_t io_buffer_headroom(const io_buffer* iob) { return static_cast<size_t>(iob->data - iob->head); }
inline size_t io_buffer_tailroom(const io_buffer* iob) { return static_cast<size_t>(iob->end - iob->tail); }

}  // namespace zuvo
