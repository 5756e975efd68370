// Block-device operations and the block translator over a fake streaming
// source.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/xfer.h"
#include "net/storage/blockdev.h"
#include "net/storage/edd.h"
#include "net/storage/blocktrans.h"

using namespace zuvo;

namespace {

// The block user's per-request data object.
struct requester {
  reference_count refcnt;
  interface data;
  int closes = 0;
  // Starts nonzero, so a later status of 0 can only come from a close with success, not from a
  // close that never ran.
  int status = 1;
  int reports = 0;
  block_device_capacity capacity{};
};
// Records the close before restarting the data interface with the same code. Closes are counted
// rather than flagged, so a test can tell one close from two.
void requester_close(requester* r, int rc) {
  r->closes++;
  r->status = rc;
  interface_restart(&r->data, rc);
}
void requester_capacity(requester* r, block_device_capacity* capacity) {
  r->reports++;
  r->capacity = *capacity;
}
const interface_operation requester_ops[] = {INTF_OP(close, requester_close),
                                             INTF_OP(capacity_report, requester_capacity)};
const interface_descriptor requester_desc = INTF_DESC(requester, data, requester_ops);

// A streaming source, such as an HTTP transaction.
struct source {
  reference_count refcnt;
  interface xfer;
};
// The source registers no operations of its own, so block commands sent to it fall through to the
// defaults that MissingHandlersGiveDefaults checks.
const interface_descriptor source_desc = INTF_DESC_PURE(source, xfer);

// Joins a requester and a source held by value, so the reference counts use the static free
// function: neither object has a heap block of its own to release. Both interfaces must be
// initialised before they are plugged together, and the destructor unplugs both ends before the
// members go away.
struct fixture {
  requester req;
  source src;
  fixture() {
    reference_init(&req.refcnt, reference_free_static);
    interface_init(&req.data, &requester_desc, &req.refcnt);
    reference_init(&src.refcnt, reference_free_static);
    interface_init(&src.xfer, &source_desc, &src.refcnt);
    interface_plug_both(&src.xfer, &req.data);
  }
  ~fixture() {
    interface_unplug(&src.xfer);
    interface_unplug(&req.data);
  }
  // Sends the bytes with an absolute offset, so chunks may arrive in any order. The delivery's
  // return code is passed back for the test to check.
  int deliver_at(size_t offset, const std::vector<uint8_t>& bytes) {
    data_transfer_metadata meta = {};
    meta.flags = DATA_TRANSFER_ABSOLUTE;
    meta.offset = static_cast<int64_t>(offset);
    return data_transfer_deliver_raw_meta(&src.xfer, bytes.data(), bytes.size(), &meta);
  }
  void finish(int rc) { interface_shutdown(&src.xfer, rc); }
};

}  // namespace

TEST(BlockTranslator, RangedReadFillsCallerBufferAtOffsets) {
  fixture f;
  // The 16 extra bytes lie beyond the 2048 given to the translator and keep the 0xee pattern
  // unless something overruns.
  std::vector<uint8_t> buffer(2048 + 16, 0xee);
  ASSERT_EQ(block_translator_create(&f.req.data, buffer.data(), 2048), 0);
  // Out of order, each block marked with its number.
  for (int block : {2, 0, 3, 1})
    ASSERT_EQ(f.deliver_at(block * 512, std::vector<uint8_t>(512, uint8_t(block + 1))), 0);
  f.finish(0);
  EXPECT_EQ(f.req.closes, 1);
  EXPECT_EQ(f.req.status, 0);
  EXPECT_EQ(f.req.reports, 0);  // a read reports no capacity
  // Byte 511 must be 1 and byte 512 must be 2, since each block was filled with its number plus
  // one.
  for (int i = 0; i < 2048; i++) ASSERT_EQ(buffer[i], i / 512 + 1) << i;
  for (int i = 2048; i < 2064; i++) ASSERT_EQ(buffer[i], 0xee) << "overrun at " << i;
}

TEST(BlockTranslator, SourceGrowingBeyondBufferFails) {
  fixture f;
  std::vector<uint8_t> buffer(1024 + 16, 0xee);
  ASSERT_EQ(block_translator_create(&f.req.data, buffer.data(), 1024), 0);
  ASSERT_EQ(f.deliver_at(0, std::vector<uint8_t>(1000, 1)), 0);
  // 1000 + 100 = 1100 bytes, 76 more than the buffer holds.
  int rc = f.deliver_at(1000, std::vector<uint8_t>(100, 2));
  EXPECT_EQ(error_base_of(rc), ZENOTSUP);
  // The translator closed the request with the failure, writing nothing past the buffer.
  EXPECT_EQ(f.req.closes, 1);
  EXPECT_EQ(f.req.status, rc);
  // Starts at 1000, not 1024: the 24 bytes that would still have fitted must be untouched too, so
  // the chunk is refused whole.
  for (int i = 1000; i < 1040; i++) ASSERT_EQ(buffer[i], 0xee) << i;
}

TEST(BlockTranslator, CapacityFromStreamedLength) {
  fixture f;
  // With no buffer, the translator reports capacity when the source finishes; 512 is then the
  // block size.
  ASSERT_EQ(block_translator_create(&f.req.data, nullptr, 512), 0);
  // A 10,000,000-byte resource: the source announces its length by seeking.
  ASSERT_EQ(data_transfer_seek(&f.src.xfer, 10000000), 0);
  f.finish(0);
  EXPECT_EQ(f.req.reports, 1);
  // 10,000,000 / 512 is 19531.25; the trailing 128 bytes do not make a block and are not counted.
  EXPECT_EQ(f.req.capacity.blocks, 19531u);
  EXPECT_EQ(f.req.capacity.blksize, 512u);
  EXPECT_EQ(f.req.capacity.max_count, BLOCKDEV_UNLIMITED);
  EXPECT_EQ(f.req.status, 0);
}

TEST(BlockTranslator, FailedSourceReportsNoCapacity) {
  fixture f;
  ASSERT_EQ(block_translator_create(&f.req.data, nullptr, 512), 0);
  // Eight whole blocks arrive first, so a capacity could be worked out; the failed finish must
  // still suppress the report.
  ASSERT_EQ(f.deliver_at(0, std::vector<uint8_t>(4096, 0)), 0);
  int failure = error(ZEIO, MC_NET, 12);
  f.finish(failure);
  EXPECT_EQ(f.req.reports, 0);
  EXPECT_EQ(f.req.status, failure);
}

TEST(BlockDevice, MissingHandlersGiveDefaults) {
  fixture f;  // the source answers no block operation
  uint8_t buf[512];
  EXPECT_EQ(error_base_of(block_device_write(&f.req.data, &f.req.data, 0, 1, buf, 512)),
            ZEOPNOTSUPP);
  EXPECT_EQ(error_base_of(block_device_read(&f.req.data, &f.req.data, 0, 1, buf, 512)),
            ZEOPNOTSUPP);
  EXPECT_EQ(error_base_of(block_device_read_capacity(&f.req.data, &f.req.data)), ZEOPNOTSUPP);
  edd_interface_type type{};
  edd_device_path path{};
  // The default here is ZENOTSUP, unlike the ZEOPNOTSUPP of the block commands above.
  EXPECT_EQ(error_base_of(edd_describe(&f.req.data, &type, &path)), ZENOTSUP);
  block_device_capacity capacity = {1, 512, 1};
  block_device_capacity_report(&f.req.data, &capacity);  // nothing happens
}
