// The file system over the registered images and the download protocol,
// against fake firmware: installation on a handle, opening, reading and
// listing images, the cpio "initrd.magic", and a download's callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/image/image.h"
#include "platform/uefi/provided/efi_download.h"
#include "platform/uefi/provided/efi_file.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_snp.h"
#include "tests/host/fake_firmware.h"

using namespace zuvo;

namespace {

// Exercises the file system that shows registered images as files, and the download protocol
// beside it, by calling their protocol functions as a loader would. The fixture installs the file
// system on a fake handle and opens its root; tests register images with add and reach them
// through open or by reading the root as a directory. Handles keep their own read position, which
// several tests depend on. The download tests pass callbacks that write into a download_log given
// as their context.
class EfiFile : public ::testing::Test {
 protected:
  zuvo_test::fake_firmware fwr;
  efi_handle handle = nullptr;
  std::vector<image*> made;
  efi_file_protocol* root = nullptr;

  void SetUp() override {
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    handle = fwr.add_handle();
    ASSERT_EQ(efi_file_install(handle), 0);
    ASSERT_EQ(efi_simple_file_system.open_volume(&efi_simple_file_system, &root), EFI_SUCCESS);
  }
  void TearDown() override {
    // The root is closed while the file system is still installed, and the images are put only
    // after both are gone.
    root->close(root);
    efi_file_uninstall(handle);
    for (image* img : made) image_put(img);
    image_reset_for_test();
  }
  image* add(const char* name, size_t len, char fill) {
    image* img = image_alloc(nullptr);
    image_set_name(img, name);
    std::vector<uint8_t> data(len, static_cast<uint8_t>(fill));
    image_copy_in_data(img, data.data(), data.size());
    EXPECT_EQ(image_register(img), 0);
    // Keeps the reference from image_alloc, which TearDown puts.
    made.push_back(img);
    return img;
  }
  efi_status open(const char16_t* name, efi_file_protocol** f, uint64_t mode = EFI_FILE_MODE_READ) {
    return root->open(root, f, name, mode, 0);
  }
};

// No Block I/O or Disk I/O: loaders would take the boot device for a disk.
TEST_F(EfiFile, InstallsOnlyTheFileSystemAndUninstallRemovesIt) {
  EXPECT_TRUE(fwr.has(handle, efi_simple_file_system_protocol_guid));
  EXPECT_FALSE(fwr.has(handle, efi_block_io_protocol_guid));
  EXPECT_FALSE(fwr.has(handle, efi_disk_io_protocol_guid));
  efi_file_uninstall(handle);
  EXPECT_FALSE(fwr.has(handle, efi_simple_file_system_protocol_guid));
  ASSERT_EQ(efi_file_install(handle), 0);  // the fixture uninstalls it again
}

TEST_F(EfiFile, OpenChecksModeAndNamesAndReadsImageData) {
  add("boot.efi", 300, 'a');
  efi_file_protocol* f = nullptr;
  EXPECT_EQ(open(u"nothere", &f), EFI_NOT_FOUND);
  // Mode 3 is read plus write; the name exists, so only the mode can cause the refusal.
  EXPECT_EQ(open(u"boot.efi", &f, 3), efi_error(8));  // WRITE_PROTECTED
  // A leading backslash and a different case still find "boot.efi".
  ASSERT_EQ(open(u"\\BOOT.EFI", &f), EFI_SUCCESS);
  uint8_t buf[200];
  uint64_t size = sizeof(buf);
  ASSERT_EQ(f->read(f, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, 200u);
  size = sizeof(buf);
  ASSERT_EQ(f->read(f, &size, buf), EFI_SUCCESS);
  // The image has 300 bytes: the first read took 200 and this one gets the last 100. A short read
  // is a success, with the size cut to what was copied.
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(buf[99], 'a');
  // One past the length of 300 is refused.
  EXPECT_EQ(f->set_position(f, 301), EFI_UNSUPPORTED);
  // UEFI defines the all-ones position as the end of the file, so the next read succeeds with zero
  // bytes.
  ASSERT_EQ(f->set_position(f, ~uint64_t{0}), EFI_SUCCESS);
  size = sizeof(buf);
  ASSERT_EQ(f->read(f, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(f->write(f, &size, buf), efi_error(8));
  EXPECT_EQ(f->close(f), EFI_SUCCESS);
}

TEST_F(EfiFile, GetInfoReportsNeededSizeAndFillsRecords) {
  add("ab", 77, 'x');
  efi_file_protocol* f = nullptr;
  ASSERT_EQ(open(u"ab", &f), EFI_SUCCESS);
  uint8_t buf[200] = {};
  uint64_t size = 10;
  EXPECT_EQ(f->get_info(f, &efi_file_info_guid, &size, buf), EFI_BUFFER_TOO_SMALL);
  // 80 bytes of fixed fields plus "ab" and its terminator, three characters of two bytes each. The
  // failed call writes 86 into size, which is just enough for the next call.
  EXPECT_EQ(size, 80u + 6);
  ASSERT_EQ(f->get_info(f, &efi_file_info_guid, &size, buf), EFI_SUCCESS);
  uint64_t length;
  // The file size is the second 64-bit field of the record, after the record's own size.
  std::memcpy(&length, buf + 8, 8);
  EXPECT_EQ(length, 77u);
  // The attribute field starts at byte 72; 0x01 is the read-only bit.
  EXPECT_EQ(buf[72], 0x01);
  EXPECT_EQ(buf[80], 'a');
  EXPECT_EQ(buf[82], 'b');
  size = sizeof(buf);
  ASSERT_EQ(f->get_info(f, &efi_file_system_info_guid, &size, buf), EFI_SUCCESS);
  // 36 bytes of fixed fields, then a volume label that takes 10 bytes with its terminator.
  EXPECT_EQ(size, 36u + 10);
  // The volume size sits at byte 16 and equals the length of the one registered image.
  std::memcpy(&length, buf + 16, 8);
  EXPECT_EQ(length, 77u);
  efi_guid other = {};
  EXPECT_EQ(f->get_info(f, &other, &size, buf), EFI_UNSUPPORTED);
  f->close(f);
}

TEST_F(EfiFile, DirectoryListsEveryImageThenEnds) {
  add("one", 1, 'x');
  add("two", 2, 'y');
  std::vector<std::string> names;
  // Two rounds for the images and a third for the end, which a directory read reports as success
  // with size 0.
  for (int i = 0; i < 3; i++) {
    uint8_t buf[200];
    uint64_t size = sizeof(buf);
    ASSERT_EQ(root->read(root, &size, buf), EFI_SUCCESS);
    if (size == 0) break;
    std::string n;
    // The name starts at byte 80 in two-byte characters. Just the low bytes are taken, which is
    // enough for ASCII names.
    for (size_t k = 80; buf[k]; k += 2) n += static_cast<char>(buf[k]);
    names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  // A too small buffer leaves the position where it was.
  ASSERT_EQ(root->set_position(root, 0), EFI_SUCCESS);
  uint64_t size = 4;
  uint8_t small[4];
  EXPECT_EQ(root->read(root, &size, small), EFI_BUFFER_TOO_SMALL);
  // A value other than the expected 0, so a get_position that writes nothing is noticed.
  uint64_t pos = 9;
  root->get_position(root, &pos);
  EXPECT_EQ(pos, 0u);
}

// Names of the entries a directory handle lists from where it stands.
std::vector<std::string> listing(efi_file_protocol* dir) {
  std::vector<std::string> names;
  // The bound keeps a directory that never reports its end from hanging the test.
  for (int i = 0; i < 10; i++) {
    uint8_t buf[200];
    uint64_t size = sizeof(buf);
    if (dir->read(dir, &size, buf) != EFI_SUCCESS || size == 0) break;
    std::string n;
    for (size_t k = 80; buf[k]; k += 2) n += static_cast<char>(buf[k]);
    names.push_back(n);
  }
  return names;
}

TEST_F(EfiFile, EachOpeningOfTheRootHasItsOwnPosition) {
  add("one", 1, 'x');
  add("two", 2, 'y');
  const std::vector<std::string> both = {"one", "two"};
  EXPECT_EQ(listing(root), both);
  // A second volume opening lists from the start without a SetPosition.
  efi_file_protocol* again = nullptr;
  ASSERT_EQ(efi_simple_file_system.open_volume(&efi_simple_file_system, &again), EFI_SUCCESS);
  efi_file_protocol* dot = nullptr;
  ASSERT_EQ(again->open(again, &dot, u".", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  uint8_t buf[200];
  uint64_t size = sizeof(buf);
  ASSERT_EQ(again->read(again, &size, buf), EFI_SUCCESS);  // "one"
  // The handle again has already read "one", yet dot, opened through it, still lists from the
  // start.
  EXPECT_EQ(listing(dot), both);  // reading one handle moves no other
  EXPECT_EQ(listing(again), std::vector<std::string>{"two"});
  // The first listing took root to its end, and reading the other handles has not moved it back.
  EXPECT_EQ(listing(root), std::vector<std::string>{});
  dot->close(dot);
  again->close(again);
}

TEST_F(EfiFile, OnlyADotAloneNamesTheDirectory) {
  // These names tell a lone dot from a dot that begins a name: ".hidden" must be found as it
  // stands, and ".initrd.gz" must not turn into "initrd.gz".
  add("initrd.gz", 10, 'z');
  add(".hidden", 3, 'h');
  struct {
    const char16_t* name;
    efi_status status;
    uint64_t attr;  // 0x11 the root directory, 0x01 a file
    uint64_t length;
  } cases[] = {
      {u"", EFI_SUCCESS, 0x11, 0},
      {u".", EFI_SUCCESS, 0x11, 0},
      {u"\\", EFI_SUCCESS, 0x11, 0},
      {u".\\", EFI_SUCCESS, 0x11, 0},
      {u".\\initrd.gz", EFI_SUCCESS, 0x01, 10},
      {u"\\.\\initrd.gz", EFI_SUCCESS, 0x01, 10},
      {u".hidden", EFI_SUCCESS, 0x01, 3},
      {u".initrd.gz", EFI_NOT_FOUND, 0, 0},
      {u"..", EFI_NOT_FOUND, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    efi_file_protocol* f = nullptr;
    ASSERT_EQ(open(c.name, &f), c.status);
    if (c.status != EFI_SUCCESS) continue;
    uint8_t buf[200] = {};
    uint64_t size = sizeof(buf);
    ASSERT_EQ(f->get_info(f, &efi_file_info_guid, &size, buf), EFI_SUCCESS);
    uint64_t length, attr;
    std::memcpy(&length, buf + 8, 8);
    // 0x11 is the read-only bit 0x01 together with the directory bit 0x10.
    std::memcpy(&attr, buf + 72, 8);
    EXPECT_EQ(attr, c.attr);
    EXPECT_EQ(length, c.length);
    if (c.attr == 0x01) {  // the file's own bytes, not directory records
      size = sizeof(buf);
      ASSERT_EQ(f->read(f, &size, buf), EFI_SUCCESS);
      EXPECT_EQ(size, c.length);
      // The lengths differ, so 10 identifies "initrd.gz" and 3 ".hidden".
      EXPECT_EQ(buf[0], c.length == 10 ? 'z' : 'h');
    }
    f->close(f);
  }
}

TEST_F(EfiFile, MagicFileJoinsImagesOnPageBoundaries) {
  add("a", 100, 'a');
  add("b", 5000, 'b');
  efi_file_protocol* f = nullptr;
  // No image of this name is registered; the file system makes the file up from the images there
  // are.
  ASSERT_EQ(open(u"INITRD.MAGIC", &f), EFI_SUCCESS);
  // Filled with 0xee, so the zeros checked between the images must have come from the read.
  std::vector<uint8_t> buf(10000, 0xee);
  uint64_t size = buf.size();
  ASSERT_EQ(f->read(f, &size, buf.data()), EFI_SUCCESS);
  // The 100 bytes of "a" are padded to 4096 and the 5000 of "b" follow: 4096 + 5000 = 9096. The
  // last image gets no padding.
  ASSERT_EQ(size, 9096u);
  EXPECT_EQ(buf[99], 'a');
  EXPECT_EQ(buf[100], 0);
  EXPECT_EQ(buf[4095], 0);
  EXPECT_EQ(buf[4096], 'b');
  EXPECT_EQ(buf[9095], 'b');
  // Another opening reads from the start, whatever the first one read.
  efi_file_protocol* again = nullptr;
  ASSERT_EQ(open(u"initrd.magic", &again), EFI_SUCCESS);
  // The first read changed size to the 9096 bytes it returned, so the full capacity is set again.
  size = buf.size();
  ASSERT_EQ(again->read(again, &size, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 9096u);
  EXPECT_EQ(buf[0], 'a');
  again->close(again);
  f->close(f);
}

// Download protocol callbacks record what they saw.
struct download_log {
  std::string data;
  std::vector<uint64_t> offsets;
  int finished = 0;
  efi_status finish_status = 0;
  // What on_data returns to the download, so that a test can choose to refuse data.
  efi_status reply = EFI_SUCCESS;
};
efi_status EFIAPI on_data(void* ctx, void* data, uint64_t len, uint64_t offset) {
  auto* log = static_cast<download_log*>(ctx);
  // Data is joined in order of arrival; the offset is just noted and does not place the bytes.
  log->data.append(static_cast<const char*>(data), len);
  log->offsets.push_back(offset);
  return log->reply;
}
void EFIAPI on_finish(void* ctx, efi_status status) {
  auto* log = static_cast<download_log*>(ctx);
  log->finished++;
  log->finish_status = status;
}

TEST_F(EfiFile, DownloadOfUnknownSchemeLeavesNoClaim) {
  download_log log;
  void* file = nullptr;
  EXPECT_TRUE(efi_is_error(
      efi_download.start(&efi_download, "nosuch://x/y", on_data, on_finish, &log, &file)));
  EXPECT_EQ(file, nullptr);
  // A start that fails must hold no claim on the network devices, or the claim would stay with no
  // file to abort.
  EXPECT_EQ(efi_snp_claim_count(), 0u);
  // The failure is told by the return value alone, without a call to on_finish.
  EXPECT_EQ(log.finished, 0);
  // The log is a valid pointer but was never returned by start, so abort must recognise that and
  // leave it alone.
  EXPECT_EQ(efi_download.abort(&efi_download, &log, 0), EFI_INVALID_PARAMETER);  // not a download
  EXPECT_EQ(efi_download.start(&efi_download, nullptr, on_data, on_finish, &log, &file),
            EFI_INVALID_PARAMETER);
}

TEST_F(EfiFile, DownloadInstallsOnTheHandle) {
  ASSERT_EQ(efi_download_install(handle), 0);
  EXPECT_TRUE(fwr.has(handle, efi_download_protocol_guid));
  efi_download_uninstall(handle);
  EXPECT_FALSE(fwr.has(handle, efi_download_protocol_guid));
}

}  // namespace
