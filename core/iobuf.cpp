// I/O buffers over heap blocks; the descriptor sits after the data area in
// the same block whenever the alignment rounding leaves room for it.
#include "core/iobuf.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Allocates, frees, joins and pads I/O buffers. The descriptor lies either behind the data area in
// one block or in a heap block of its own, and io_buffer_free tells the two apart by whether the
// descriptor begins at end, so end must stay as allocated. The mapped variants wrap the plain
// ones: mapping follows allocation, and unmapping comes before the memory is freed.
static constexpr uint32_t IOBUF_MODULE = 4;

io_buffer* io_buffer_alloc_aligned(size_t length, size_t alignment, size_t offset) {
  size_t want = alignment > IOB_INLINE_ROOM ? alignment : IOB_INLINE_ROOM;
  // This is the largest power of two in a size_t; beyond it the doubling below would wrap to zero
  // and never finish.
  if (want > (static_cast<size_t>(1) << (sizeof(size_t) * 8 - 1))) return nullptr;
  size_t align = 1;
  while (align < want) align <<= 1;

  uint8_t* block;
  io_buffer* iob;
  // Length 1514 aligned on 2048 leaves 534 spare bytes, so the descriptor fits inline; length 128
  // aligned on 128 leaves none and takes the other branch.
  if (length <= align - IOB_INLINE_ROOM) {
    // Brings the descriptor to an 8-byte boundary: length 1514 at offset 0 gives a pad of 6, a
    // descriptor at 1520 and, with its 72 bytes, a block of 1592.
    size_t pad = (0 - (length + offset)) & 7;
    block = static_cast<uint8_t*>(heap_alloc_block(length + pad + sizeof(io_buffer), align, offset));
    if (!block) return nullptr;
    iob = reinterpret_cast<io_buffer*>(block + length + pad);
    iob->end = block + length + pad;
  } else {
    block = static_cast<uint8_t*>(heap_alloc_block(length, align, offset));
    if (!block) return nullptr;
    iob = static_cast<io_buffer*>(heap_malloc(sizeof(io_buffer)));
    if (!iob) {
      heap_free_block(block, length);
      return nullptr;
    }
    iob->end = block + length;
  }
  iob->map = {};
  iob->head = iob->data = iob->tail = block;
  return iob;
}

io_buffer* io_buffer_alloc(size_t length) {
  if (length < 128) length = 128;
  return io_buffer_alloc_aligned(length, length, 0);
}

void io_buffer_free(io_buffer* iob) {
  if (!iob) return;
  // Any pad is part of the area, so the size given back matches the size allocated in both
  // layouts.
  size_t area = static_cast<size_t>(iob->end - iob->head);
  if (iob->end == reinterpret_cast<uint8_t*>(iob)) {
    heap_free_block(iob->head, area + sizeof(io_buffer));
  } else {
    heap_free_block(iob->head, area);
    heap_free(iob);
  }
}

io_buffer* io_buffer_alloc_mapped(size_t length, dma_device* dma) {
  io_buffer* iob = io_buffer_alloc(length);
  if (!iob) return nullptr;
  if (dma_map(dma, &iob->map, iob->data, io_buffer_tailroom(iob), DMA_RX) != 0) {
    io_buffer_free(iob);
    return nullptr;
  }
  return iob;
}

void io_buffer_free_mapped(io_buffer* iob) {
  if (!iob) return;
  dma_unmap(&iob->map);
  io_buffer_free(iob);
}

int io_buffer_ensure_headroom(io_buffer* iob, size_t length) {
  if (io_buffer_headroom(iob) >= length) return 0;
  return error(ZENOBUFS, MC_CORE, IOBUF_MODULE);
}

io_buffer* io_buffer_concatenate(list_links* list) {
  // An empty list gives an empty buffer, because null means that allocation failed.
  if (list_empty(list)) return io_buffer_alloc_aligned(0, 8, 0);
  // A single piece is handed over as it is, without a copy, and the list is left empty.
  if (list->next->next == list) {
    io_buffer* only = list_entry(list->next, io_buffer, list);
    list_del(&only->list);
    list_init(list);
    return only;
  }
  size_t total = 0;
  list_for_each_entry(piece, list, io_buffer, list) total += io_buffer_length(piece);
  io_buffer* whole = io_buffer_alloc_aligned(total, 8, 0);
  if (!whole) return nullptr;
  list_for_each_entry_safe(piece, tmp, list, io_buffer, list) {
    size_t len = io_buffer_length(piece);
    memcpy(io_buffer_put(whole, len), piece->data, len);
    list_del(&piece->list);
    io_buffer_free(piece);
  }
  return whole;
}

void io_buffer_pad(io_buffer* iob, size_t min_len) {
  size_t len = io_buffer_length(iob);
  // The old and new positions can overlap, so memcpy would not do here.
  memmove(iob->head, iob->data, len);
  iob->data = iob->head;
  iob->tail = iob->head + len;
  size_t room = static_cast<size_t>(iob->end - iob->head);
  if (min_len > room) min_len = room;
  if (len < min_len) memset(io_buffer_put(iob, min_len - len), 0, min_len - len);
}

}  // namespace zuvo
