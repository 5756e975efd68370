// Block translator: answers a block request from a streaming data source by
// writing the streamed bytes into the requester's buffer, or by reporting
// the streamed length as a capacity.
#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/xfer.h"
#include "net/storage/blockdev.h"
#include "core/xferbuf.h"
#include "net/storage/blocktrans.h"

namespace zuvo {

// Sits between a block requester and a streaming data source and works in one of two modes, fixed
// at creation. With a buffer, delivered data is copied into it at the stream's offsets. Without
// one, the data is dropped and only the length is tracked, to be reported as a capacity when the
// stream closes without error. A close from either side, or a failed delivery, shuts both
// interfaces with the same status.
static constexpr uint32_t BLOCKTRANS_MODULE = 32;

namespace {
struct block_translator {
  reference_count refcnt;
  interface block;  // towards the block user
  interface xfer;   // towards the data source
  data_transfer_buffer xferbuf;
  void* buffer;     // destination, or none
  // Non-zero marks capacity mode, which is what blktrans_close tests before it divides by it.
  size_t blksize;   // set only without a buffer (capacity requests)
};
}  // namespace

static block_translator* translator_of(data_transfer_buffer* xferbuf) {
  return container_of(xferbuf, block_translator, xferbuf);
}

static int blktrans_reallocate(data_transfer_buffer* xferbuf, size_t len) {
  block_translator* bt = translator_of(xferbuf);
  // A caller's buffer has a fixed size: the source may not grow it.
  if (bt->buffer) return error(ZENOTSUP, MC_CORE, BLOCKTRANS_MODULE);
  // Capacity mode needs no storage, so growing the buffer only records the new length.
  xferbuf->len = len;
  return 0;
}

static void blktrans_write(data_transfer_buffer* xferbuf, size_t offset, const void* data,
                           size_t len) {
  block_translator* bt = translator_of(xferbuf);
  // In capacity mode there is nowhere to put the bytes, and the length is already kept in xferbuf.
  if (bt->buffer) memcpy(static_cast<uint8_t*>(bt->buffer) + offset, data, len);
}

static void blktrans_read(data_transfer_buffer* xferbuf, size_t offset, void* data, size_t len) {
  block_translator* bt = translator_of(xferbuf);
  if (bt->buffer) memcpy(data, static_cast<const uint8_t*>(bt->buffer) + offset, len);
}

static constinit const data_transfer_buffer_operations blktrans_xferbuf_ops = {
    blktrans_reallocate, blktrans_write, blktrans_read};

static void blktrans_close(block_translator* bt, int rc) {
  // A failed stream has no trustworthy length, so only a clean end reports one. The division drops
  // a partial last block: 1000000 bytes in 512-byte blocks give 1953. The report goes out before
  // block is shut, while the requester can still receive it.
  if (rc == 0 && bt->blksize) {
    block_device_capacity capacity = {bt->xferbuf.len / bt->blksize, bt->blksize,
                                      BLOCKDEV_UNLIMITED};
    block_device_capacity_report(&bt->block, &capacity);
  }
  interface_shutdown(&bt->xfer, rc);
  interface_shutdown(&bt->block, rc);
}

static int blktrans_deliver(block_translator* bt, io_buffer* iobuf, data_transfer_metadata* meta) {
  int rc = data_transfer_buffer_deliver(&bt->xferbuf, iobuf, meta);
  // A delivery error ends the whole request, so the requester gets the status through its close.
  if (rc) blktrans_close(bt, rc);
  return rc;
}

static data_transfer_buffer* blktrans_buffer(block_translator* bt) { return &bt->xferbuf; }

static constinit const interface_operation blktrans_block_ops[] = {
    INTF_OP(close, blktrans_close),
};
static constinit const interface_descriptor blktrans_block_desc =
    INTF_DESC_PASSTHRU(block_translator, block, blktrans_block_ops, xfer);

static constinit const interface_operation blktrans_xfer_ops[] = {
    INTF_OP(deliver, blktrans_deliver),
    INTF_OP(buffer_query, blktrans_buffer),
    INTF_OP(close, blktrans_close),
};
static constinit const interface_descriptor blktrans_xfer_desc =
    INTF_DESC_PASSTHRU(block_translator, xfer, blktrans_xfer_ops, block);

// The meaning of size depends on buffer: the buffer's length in bytes if there is one, otherwise
// the block size for the capacity.
int block_translator_create(interface* block, void* buffer, size_t size) {
  auto* bt = static_cast<block_translator*>(heap_zalloc(sizeof(block_translator)));
  if (!bt) return error(ZENOMEM, MC_CORE, BLOCKTRANS_MODULE);
  reference_init(&bt->refcnt, nullptr);
  interface_init(&bt->block, &blktrans_block_desc, &bt->refcnt);
  interface_init(&bt->xfer, &blktrans_xfer_desc, &bt->refcnt);
  data_transfer_buffer_init(&bt->xferbuf, &bt->buffer, &blktrans_xferbuf_ops);
  bt->buffer = buffer;
  if (buffer)
    bt->xferbuf.len = size;
  else
    bt->blksize = size;
  // Puts the translator between block and whatever it was plugged to, so the source must be
  // attached to block before this call.
  interface_insert(block, &bt->block, &bt->xfer);
  // The interfaces plugged above now hold the translator.
  reference_put(&bt->refcnt);
  return 0;
}

}  // namespace zuvo
