// The loading device's start-up work against fake firmware: autoexec from
// the file system, else over TFTP through PXE Base Code, else nothing; the
// cached DHCP packets; the autoboot device's address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/image/image.h"
#include "net/cachedhcp.h"
#include "net/dhcppkt.h"
#include "platform/uefi/efi_autoexec.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_local.h"
#include "shell/autoboot.h"
#include "tests/host/fake_filesys.h"
#include "tests/host/fake_netdev.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Put into the fake packets as the TFTP server, and expected again after the "@" in each logged
// request.
const uint8_t SERVER[4] = {192, 0, 2, 1};
// The fake logs a request as operation, space, name, "@" and server. These two prefixes tell a
// size query from a read.
const std::string GET_SIZE = "1 ";
const std::string READ = "2 ";

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

std::string loaded() {
  const void* data = efi_autoexec_data();
  return data ? std::string(static_cast<const char*>(data), efi_autoexec_length()) : "<none>";
}

// The script, the images, the cached packets and the autoboot filter are state outside the
// fixture, so TearDown resets them between tests. It runs before fwr is destroyed, so the fake
// firmware still exists during the resets.
class EfiAutoexec : public ::testing::Test {
 protected:
  fake_firmware fwr;

  void SetUp() override { ASSERT_EQ(fwr.init(), EFI_SUCCESS); }
  void TearDown() override {
    efi_autoexec_reset_for_test();
    image_reset_for_test();
    cached_dhcp_reset_for_test();
    autoboot_reset_for_test();
    fake_filesys_reset();
  }
  // Only the acknowledgement is marked as received. Without that flag the loader would pass over
  // the packet, even though it names a boot file.
  fake_pxe& pxe_with_ack(const std::string& boot_file) {
    fake_pxe& p = add_fake_pxe(fwr, fwr.loading);
    fake_bootp(p.m().dhcp_ack, boot_file, SERVER);
    p.m().dhcp_ack_received = 1;
    return p;
  }
};

TEST_F(EfiAutoexec, FileSystemFirstThenTftpThenNothing) {
  // Both sources hold a script, with different text, so the loaded content shows which one was
  // used. The empty request log then proves that TFTP was not even asked.
  fake_volume& vol = add_fake_volume(fwr, fwr.loading);
  vol.files["\\autoexec.zuvo"] = text("#!zuvo\necho local\n");
  fake_pxe& p = pxe_with_ack("boot/zuvo.efi");
  p.files["boot/autoexec.zuvo"] = text("#!zuvo\necho tftp\n");

  EXPECT_EQ(efi_autoexec_load(fwr.loading), 0);
  EXPECT_EQ(loaded(), "#!zuvo\necho local\n");
  EXPECT_TRUE(p.requests.empty());
  // The file handles and the protocol must be closed again once the script is in memory.
  EXPECT_EQ(vol.open_count, 0);
  EXPECT_TRUE(fwr.find(fwr.loading, efi_simple_file_system_protocol_guid)->opens.empty());

  // An empty script on the file system counts as none: TFTP is asked.
  efi_autoexec_reset_for_test();
  vol.files["\\autoexec.zuvo"] = {};
  EXPECT_EQ(efi_autoexec_load(fwr.loading), 0);
  EXPECT_EQ(loaded(), "#!zuvo\necho tftp\n");
  // The size is asked first, then the file is read. The name comes from the boot file:
  // "boot/zuvo.efi" keeps "boot/" and gets "autoexec.zuvo" after it.
  EXPECT_EQ(p.requests, (std::vector<std::string>{GET_SIZE + "boot/autoexec.zuvo@192.0.2.1",
                                                  READ + "boot/autoexec.zuvo@192.0.2.1"}));
  EXPECT_TRUE(fwr.find(fwr.loading, efi_pxe_base_code_protocol_guid)->opens.empty());

  // Neither has it.
  efi_autoexec_reset_for_test();
  p.files.clear();
  // The volume still holds its empty script and the PXE fake has no files left, so both sources
  // are tried in vain.
  EXPECT_EQ(efi_autoexec_load(fwr.loading), error(ZENOENT, MC_OTHER, EFI_MODULE_AUTOEXEC));
  EXPECT_EQ(loaded(), "<none>");
}

TEST_F(EfiAutoexec, NothingOnTheLoadingDeviceMeansNothingLoaded) {
  EXPECT_EQ(efi_autoexec_load(fwr.loading), error(ZENOENT, MC_OTHER, EFI_MODULE_AUTOEXEC));
  efi_loading_device_init();  // no protocols at all: quietly nothing
  EXPECT_EQ(loaded(), "<none>");
  efi_autoexec_startup();
  EXPECT_TRUE(list_empty(&images));
}

// Whatever follows the last separator is replaced, and both slash and backslash count.
// "a\b/zuvo.efi" therefore keeps "a\b/", while "dir/" has nothing to replace and is kept whole.
TEST_F(EfiAutoexec, TftpNameKeepsTheBootFilesDirectory) {
  struct {
    std::string boot_file;
    const char* name;
  } cases[] = {
      {"pxe/x86/zuvo.efi", "pxe/x86/autoexec.zuvo"},
      {"pxe\\zuvo.efi", "pxe\\autoexec.zuvo"},
      {"a\\b/zuvo.efi", "a\\b/autoexec.zuvo"},
      {"zuvo.efi", "autoexec.zuvo"},
      {"dir/", "dir/autoexec.zuvo"},
      // A full 128-byte field without a terminator.
      {std::string(127, 'd') + "/", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.boot_file);
    uint8_t field[128] = {};
    std::memcpy(field, c.boot_file.data(), std::min<size_t>(c.boot_file.size(), 128));
    // The longest result is 128 bytes of directory, 13 of "autoexec.zuvo" and the terminator: 142.
    char name[142];
    // Filled with non-zero bytes so that the terminator has to come from the function and not from
    // a cleared buffer.
    std::memset(name, 'x', sizeof(name));
    efi_autoexec_tftp_name(field, name);
    // A null name stands for the full field: 127 letters and the slash, all kept, with the script
    // name appended.
    std::string expect = c.name ? c.name : c.boot_file + "autoexec.zuvo";
    EXPECT_EQ(std::string(name), expect);
  }
}

TEST_F(EfiAutoexec, TftpUsesTheFirstPacketNamingABootFile) {
  fake_pxe& p = add_fake_pxe(fwr, fwr.loading);
  const uint8_t other[4] = {198, 51, 100, 7};
  fake_bootp(p.m().dhcp_ack, "ack/f", SERVER);
  fake_bootp(p.m().proxy_offer, "proxy/f", other);
  fake_bootp(p.m().pxe_reply, "", other);  // names no file
  // With all three marked as received, the choice rests on order and on the boot file name: the
  // acknowledgement wins over the proxy offer, and the nameless reply is passed over.
  p.m().dhcp_ack_received = p.m().proxy_offer_received = p.m().pxe_reply_received = 1;
  p.files["ack/autoexec.zuvo"] = text("a");
  p.files["proxy/autoexec.zuvo"] = text("p");
  EXPECT_EQ(efi_autoexec_load_tftp(fwr.loading), 0);
  EXPECT_EQ(loaded(), "a");

  // Packets not marked as received are not looked at.
  efi_autoexec_reset_for_test();
  p.m().dhcp_ack_received = 0;
  EXPECT_EQ(efi_autoexec_load_tftp(fwr.loading), 0);
  EXPECT_EQ(loaded(), "p");
  // The server is taken from the same packet as the name, so the request goes to the proxy offer's
  // address.
  EXPECT_EQ(p.requests.back(), READ + "proxy/autoexec.zuvo@198.51.100.7");

  // Over IPv6 the loader does not try.
  efi_autoexec_reset_for_test();
  // The proxy offer is still marked as received and its file still exists, so only the IPv6 flag
  // can cause the refusal.
  p.m().using_ipv6 = 1;
  EXPECT_EQ(efi_autoexec_load_tftp(fwr.loading), error(ZENOTSUP, MC_OTHER, EFI_MODULE_AUTOEXEC));
  EXPECT_EQ(loaded(), "<none>");
}

TEST_F(EfiAutoexec, StatedSizesAreNotTrusted) {
  fake_volume& vol = add_fake_volume(fwr, fwr.loading);
  vol.files["\\autoexec.zuvo"] = text("#!zuvo\n");
  // A size far beyond any script, and File Info cut before the size.
  vol.stated_size = UINT64_MAX - 1;
  EXPECT_NE(efi_autoexec_load_filesystem(fwr.loading), 0);
  vol.stated_size = UINT64_MAX;
  // In File Info the file size follows an eight-byte structure size, so ten bytes end inside it.
  vol.info_len = 10;
  EXPECT_EQ(efi_autoexec_load_filesystem(fwr.loading), error(ZEINVAL, MC_OTHER, EFI_MODULE_AUTOEXEC));
  // A file that reads shorter than stated keeps only what was read.
  vol.info_len = UINT64_MAX;
  // The file has 7 bytes but claims 100; the script length must come out as 7.
  vol.stated_size = 100;
  EXPECT_EQ(efi_autoexec_load_filesystem(fwr.loading), 0);
  EXPECT_EQ(loaded(), "#!zuvo\n");
  EXPECT_EQ(vol.open_count, 0);
  // The count also covers the two failed loads above, which must not leave a buffer allocated.
  EXPECT_EQ(fwr.fw.pool_allocs - fwr.fw.pool_frees, 2);  // the path copy and the script
}

TEST_F(EfiAutoexec, StartupRegistersTheScriptAndFreesTheBuffer) {
  fake_volume& vol = add_fake_volume(fwr, fwr.loading);
  vol.files["\\autoexec.zuvo"] = text("#!zuvo\necho hi\n");
  // This does the loading; startup only registers what is already in memory. The free count is
  // taken in between so that it covers startup alone.
  efi_loading_device_init();
  int frees = fwr.fw.pool_frees;
  efi_autoexec_startup();
  image* img = image_find_by_name("autoexec.zuvo");
  ASSERT_NE(img, nullptr);
  // Compared after startup has given the firmware buffer back, so the image must hold its own
  // copy.
  EXPECT_EQ(std::string(static_cast<char*>(img->data), img->len), "#!zuvo\necho hi\n");
  EXPECT_EQ(fwr.fw.pool_frees, frees + 1);
  EXPECT_EQ(efi_autoexec_data(), nullptr);
  efi_autoexec_startup();  // nothing more to register
  int count = 0;
  // Counts all images, since a lookup by name would not reveal a second registration.
  for_each_image(i) count++;
  EXPECT_EQ(count, 1);
}

TEST_F(EfiAutoexec, CachedPacketsAreHandedOverInOrder) {
  fake_pxe& p = add_fake_pxe(fwr, fwr.loading);
  fake_bootp(p.m().dhcp_ack, "a", SERVER, 1);
  // Filled in but not marked as received below, so its slot must stay empty.
  fake_bootp(p.m().proxy_offer, "b", SERVER, 2);
  fake_bootp(p.m().pxe_reply, "c", SERVER, 3);
  p.m().dhcp_ack_received = p.m().pxe_reply_received = 1;
  EXPECT_EQ(efi_cached_dhcp_record_all(fwr.loading), 0);
  ASSERT_NE(cached_dhcpack.dhcppkt, nullptr);
  EXPECT_EQ(cached_proxydhcp.dhcppkt, nullptr);  // not received
  ASSERT_NE(cached_pxebs.dhcppkt, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cached_dhcpack.dhcppkt->dhcphdr->file)), "a");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cached_pxebs.dhcppkt->dhcphdr->file)), "c");
  EXPECT_TRUE(fwr.find(fwr.loading, efi_pxe_base_code_protocol_guid)->opens.empty());

  // The same packet twice: the second is refused and ends the sequence.
  cached_dhcp_reset_for_test();
  fake_bootp(p.m().pxe_reply, "a", SERVER, 1);
  // The error carries the packet cache's own module code, so the refusal is passed up unchanged.
  EXPECT_EQ(efi_cached_dhcp_record_all(fwr.loading), error(ZEEXIST, MC_CORE, CACHEDHCP_MODULE));

  cached_dhcp_reset_for_test();
  p.m().using_ipv6 = 1;
  EXPECT_EQ(efi_cached_dhcp_record_all(fwr.loading), error(ZENOTSUP, MC_OTHER, EFI_MODULE_CACHEDHCP));
  EXPECT_EQ(cached_dhcpack.dhcppkt, nullptr);
}

TEST_F(EfiAutoexec, CachedPacketsNeedPxeBaseCode) {
  // No PXE protocol is installed on the loading device, and the firmware's status for that comes
  // back wrapped as an error.
  EXPECT_EQ(efi_cached_dhcp_record_all(fwr.loading),
            error_from_efi_status(EFI_UNSUPPORTED, EFI_MODULE_CACHEDHCP));
  EXPECT_EQ(cached_dhcpack.dhcppkt, nullptr);
}

TEST_F(EfiAutoexec, LoadingDeviceAddressBecomesTheAutobootFilter) {
  EXPECT_EQ(efi_autoboot_device_record(fwr.loading),
            error_from_efi_status(EFI_UNSUPPORTED, 0x29));  // loaded from a disk

  efi_simple_network_protocol snp{};
  efi_simple_network_mode mode{};
  // The protocol points at the local mode, so changing the size further down is seen by the next
  // call without a new install.
  snp.mode = reinterpret_cast<efi_simple_network_mode_head*>(&mode);
  const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  std::memcpy(mode.current_address.addr, mac, 6);
  mode.hw_address_size = 6;
  fwr.install(fwr.loading, efi_simple_network_protocol_guid, &snp);
  efi_loading_device_init();

  // Differs from mac in the last byte only, so a comparison that stops short of six bytes would
  // match both cards.
  uint8_t other[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
  auto* a = fake_nic_alloc(mac);
  auto* b = fake_nic_alloc(other);
  std::memcpy(a->netdev->ll_addr, mac, 6);  // as registration sets it
  std::memcpy(b->netdev->ll_addr, other, 6);
  EXPECT_TRUE(autoboot_device_matches(a->netdev));
  EXPECT_FALSE(autoboot_device_matches(b->netdev));
  fake_nic_free(a);
  fake_nic_free(b);

  // A stated address size beyond the address field is cut to it.
  mode.hw_address_size = 0xffffffff;
  EXPECT_EQ(efi_autoboot_device_record(fwr.loading), 0);
  EXPECT_TRUE(fwr.find(fwr.loading, efi_simple_network_protocol_guid)->opens.empty());
}

}  // namespace
