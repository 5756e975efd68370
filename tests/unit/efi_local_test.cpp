// The "file" URI opener against fake firmware volumes: chunked delivery
// with the size announced first, volume choice by label, paths resolved
// against the program's own file path, and the firmware's failures and
// nonsense sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/iobuf.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_local.h"
#include "platform/uefi/provided/efi_download.h"
#include "platform/uefi/provided/efi_snp.h"
#include "tests/host/fake_filesys.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Records what a transfer delivers.
struct receiver {
  reference_count refcnt;
  interface xfer;
  std::vector<int64_t> seeks;
  std::vector<size_t> chunks;
  std::vector<uint8_t> data;
  bool closed = false;
  int status = 0;
};

int receiver_deliver(receiver* r, io_buffer* iobuf, data_transfer_metadata* meta) {
  size_t len = io_buffer_length(iobuf);
  if (meta && (meta->flags & DATA_TRANSFER_ABSOLUTE) && len == 0) {
    r->seeks.push_back(meta->offset);
  } else {
    r->chunks.push_back(len);
    r->data.insert(r->data.end(), iobuf->data, iobuf->data + len);
  }
  io_buffer_free(iobuf);
  return 0;
}
void receiver_close(receiver* r, int status) {
  r->closed = true;
  r->status = status;
  interface_restart(&r->xfer, status);
}
const interface_operation receiver_ops[] = {INTF_OP(deliver, receiver_deliver),
                                            INTF_OP(close, receiver_close)};
const interface_descriptor receiver_desc = INTF_DESC(receiver, xfer, receiver_ops);

std::vector<uint8_t> pattern(size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; i++) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

int raw(efi_status status) { return error_from_efi_status(status, EFI_MODULE_LOCAL); }
int own(int base) { return error(base, MC_OTHER, EFI_MODULE_LOCAL); }

class EfiLocal : public ::testing::Test {
 protected:
  fake_firmware fwr;
  std::vector<uint8_t> file_path = fake_file_path("\\EFI\\BOOT\\BOOTX64.EFI");
  receiver r;

  void SetUp() override {
    fwr.fw.loaded_image.file_path = reinterpret_cast<efi_device_path_protocol*>(file_path.data());
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    reference_init(&r.refcnt, reference_free_static);
    interface_init(&r.xfer, &receiver_desc, &r.refcnt);
  }
  void TearDown() override {
    process_reset_for_test();
    image_reset_for_test();
    fake_filesys_reset();
  }
  int open(const char* text) {
    uri* u = uri_parse(text);
    int rc = efi_local_open(&r.xfer, u);
    uri_put(u);
    return rc;
  }
  void run() {
    for (int i = 0; i < 100 && !r.closed; i++) scheduler_step();
  }
};

TEST_F(EfiLocal, FileIsAnnouncedThenDeliveredInChunksAndEverythingClosed) {
  fake_volume& vol = add_fake_volume(fwr, fwr.loading);
  vol.files["\\EFI\\BOOT\\big.bin"] = pattern(10000);
  ASSERT_EQ(open("file:big.bin"), 0);
  EXPECT_EQ(vol.open_count, 2);  // root and file, until the process runs
  run();
  ASSERT_TRUE(r.closed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.seeks, (std::vector<int64_t>{10000, 0}));
  EXPECT_EQ(r.chunks, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(r.data, pattern(10000));
  EXPECT_EQ(vol.open_count, 0);
}

TEST_F(EfiLocal, PathsResolveAgainstTheProgramsOwnFilePath) {
  fake_volume& vol = add_fake_volume(fwr, fwr.loading);
  struct {
    const char* uri;
    const char* path;
  } cases[] = {
      {"file:hello.efi", "\\EFI\\BOOT\\hello.efi"},
      {"file:/hello.efi", "\\hello.efi"},
      {"file:../x/y.efi", "\\EFI\\x\\y.efi"},
      {"file:/a/b.efi", "\\a\\b.efi"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.uri);
    vol.opened.clear();
    EXPECT_EQ(open(c.uri), raw(EFI_NOT_FOUND));
    ASSERT_EQ(vol.opened.size(), 1u);
    EXPECT_EQ(vol.opened[0], c.path);
    EXPECT_EQ(vol.open_count, 0);  // the root is closed again
  }
}

TEST_F(EfiLocal, VolumeLabelChoosesTheVolumeWithoutRegardToCase) {
  fake_volume& other = add_fake_volume(fwr, nullptr, "DATA");
  fake_volume& boot = add_fake_volume(fwr, nullptr, "Boot");
  other.files["\\f"] = {'o'};
  boot.files["\\f"] = {'b'};
  ASSERT_EQ(open("file://bOOt/f"), 0);
  run();
  EXPECT_EQ(r.data, (std::vector<uint8_t>{'b'}));
  EXPECT_EQ(other.open_count, 0);

  // A label that no volume carries, and one that only starts like a label.
  EXPECT_EQ(open("file://nosuch/f"), own(ZENOENT));
  EXPECT_EQ(open("file://boo/f"), own(ZENOENT));
  EXPECT_EQ(boot.open_count + other.open_count, 0);
}

TEST_F(EfiLocal, MissingVolumesAndFirmwareNonsenseAreErrors) {
  // No file system on the loading device at all.
  EXPECT_EQ(open("file:/x"), raw(EFI_NOT_FOUND));

  fake_volume& vol = add_fake_volume(fwr, fwr.loading);
  vol.files["\\x"] = pattern(100);

  // A volume that does not open is skipped, leaving nothing.
  vol.fail_open_volume = EFI_DEVICE_ERROR;
  EXPECT_EQ(open("file:/x"), own(ZENOENT));
  vol.fail_open_volume = EFI_SUCCESS;

  // File Info that ends before the file size.
  vol.info_len = 12;
  EXPECT_EQ(open("file:/x"), own(ZEINVAL));
  EXPECT_EQ(vol.open_count, 0);
  vol.info_len = UINT64_MAX;

  // A file that ends before its stated size fails instead of padding.
  vol.stated_size = 5000;
  ASSERT_EQ(open("file:/x"), 0);
  run();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.status, own(ZEIO));
  EXPECT_EQ(vol.open_count, 0);
}

TEST_F(EfiLocal, ShortReadsAreTakenPieceByPiece) {
  fake_volume& vol = add_fake_volume(fwr, fwr.loading);
  vol.files["\\s"] = pattern(5000);
  vol.max_read = 1000;
  ASSERT_EQ(open("file:/s"), 0);
  run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.chunks, (std::vector<size_t>{1000, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(r.data, pattern(5000));
}

TEST_F(EfiLocal, DownloadedIntoAnImageThroughTheOpenerTable) {
  fake_volume& vol = add_fake_volume(fwr, fwr.loading);
  vol.files["\\EFI\\BOOT\\s.zuvo"] = pattern(6000);
  image* img = nullptr;
  ASSERT_EQ(image_download_string("file:/EFI/BOOT/s.zuvo", 0, &img), 0);
  ASSERT_NE(img, nullptr);
  EXPECT_STREQ(img->name, "s.zuvo");
  ASSERT_EQ(img->len, 6000u);
  EXPECT_EQ(std::memcmp(img->data, pattern(6000).data(), 6000), 0);
  EXPECT_EQ(vol.open_count, 0);
}

// The download protocol over a real opener: the program's callbacks see
// the announcement (an empty piece at the file's size, then back at 0),
// the pieces at their offsets and the finish; a failing data callback ends
// the transfer with its status. The opener's close must not find the
// download record already freed.
struct download_log {
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // offset, length
  std::vector<uint8_t> data;
  int finished = 0;
  efi_status finish_status = 0;
  size_t fail_at = SIZE_MAX;  // data calls before the callback fails
};
efi_status EFIAPI log_data(void* ctx, void* data, uint64_t len, uint64_t offset) {
  auto* log = static_cast<download_log*>(ctx);
  if (log->pieces.size() == log->fail_at) return EFI_ABORTED;
  log->pieces.emplace_back(offset, len);
  auto* p = static_cast<const uint8_t*>(data);
  log->data.insert(log->data.end(), p, p + len);
  return EFI_SUCCESS;
}
void EFIAPI log_finish(void* ctx, efi_status status) {
  auto* log = static_cast<download_log*>(ctx);
  log->finished++;
  log->finish_status = status;
}

TEST_F(EfiLocal, DownloadProtocolCallbacksSeeOffsetsAndTheFinish) {
  fake_volume& vol = add_fake_volume(fwr, fwr.loading);
  vol.files["\\EFI\\BOOT\\big.bin"] = pattern(10000);
  struct {
    size_t fail_at;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    efi_status finish;
  } cases[] = {
      {SIZE_MAX, {{10000, 0}, {0, 0}, {0, 4096}, {4096, 4096}, {8192, 1808}}, EFI_SUCCESS},
      {3, {{10000, 0}, {0, 0}, {0, 4096}}, EFI_ABORTED},
  };
  for (auto& c : cases) {
    download_log log;
    log.fail_at = c.fail_at;
    void* file = nullptr;
    ASSERT_EQ(efi_download.start(&efi_download, "file:big.bin", log_data, log_finish, &log, &file),
              EFI_SUCCESS);
    for (int i = 0; i < 100 && !log.finished; i++) efi_download.poll(&efi_download);
    EXPECT_EQ(log.finished, 1);
    EXPECT_EQ(log.finish_status, c.finish);
    EXPECT_EQ(log.pieces, c.pieces);
    if (c.finish == EFI_SUCCESS) EXPECT_EQ(log.data, pattern(10000));
    EXPECT_EQ(vol.open_count, 0);
    EXPECT_EQ(efi_snp_claim_count(), 0u);
    // The finished download's handle is refused.
    EXPECT_EQ(efi_download.abort(&efi_download, file, EFI_ABORTED), EFI_INVALID_PARAMETER);
  }
}

}  // namespace
