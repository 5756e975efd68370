// PXE Base Code on a Simple Network child handle against fake firmware:
// installation, the companion protocol's packet sizes, unsupported TFTP
// operations and the UDP connection kept open between calls.
#include <gtest/gtest.h>

#include "core/process.h"
#include "net/netdevice.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_pxe.h"
#include "platform/uefi/provided/efi_snp.h"
#include "tests/host/fake_netfw.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using info_fn = efi_status(EFIAPI*)(efi_boot_info_protocol*, uint64_t*, void*);
using udp_read_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, uint16_t, efi_ip_address*,
                                        uint16_t*, efi_ip_address*, uint16_t*, uint64_t*, void*,
                                        uint64_t*, void*);

class EfiPxe : public ::testing::Test {
 protected:
  fake_firmware fwr;
  efi_snp_device* snpdev = nullptr;
  efi_pxe* pxe = nullptr;

  void SetUp() override {
    efi_driver_reset_for_test();
    net_device_reset_for_test();
    efi_snp_reset_for_test();
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    fake_snp* fw_snp = &add_fake_snp(fwr, 1);
    ASSERT_EQ(efi_driver_connect_handle(fw_snp->handle), 0);
    auto* netdev = static_cast<net_device*>(efi_device_find(fw_snp->handle)->priv);
    snpdev = efi_snp_find(netdev);
    ASSERT_NE(snpdev, nullptr);
    ASSERT_EQ(efi_pxe_install_on(snpdev->handle), 0);
    pxe = efi_pxe_find(snpdev->handle);
    ASSERT_NE(pxe, nullptr);
  }
  void TearDown() override {
    efi_pxe_uninstall(snpdev->handle);
    efi_driver_disconnect_all();
    while (efi_snp_claim_count()) efi_snp_claim_adjust(-1);
    fake_netfw_reset();
  }
};

TEST_F(EfiPxe, InstallsBothProtocolsAndUninstallRemovesThem) {
  EXPECT_TRUE(fwr.has(snpdev->handle, efi_pxe_base_code_protocol_guid));
  EXPECT_TRUE(fwr.has(snpdev->handle, efi_boot_info_protocol_guid));
  EXPECT_EQ(pxe->mode.ttl, 16);
  EXPECT_EQ(pxe->mode.ip_filter.filters, 0x0f);
  efi_pxe_uninstall(snpdev->handle);
  EXPECT_FALSE(fwr.has(snpdev->handle, efi_pxe_base_code_protocol_guid));
  EXPECT_EQ(efi_pxe_find(snpdev->handle), nullptr);
}

TEST_F(EfiPxe, CompanionNeedsAFullPacketBuffer) {
  uint8_t buf[1500];
  uint64_t size = 1000;
  auto get = reinterpret_cast<info_fn>(pxe->info.get_dhcp_response);
  EXPECT_EQ(get(&pxe->info, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1472u);
  size = sizeof(buf);
  EXPECT_EQ(get(&pxe->info, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, 1472u);
}

TEST_F(EfiPxe, MtftpOnlyReadsFiles) {
  uint8_t buf[16];
  uint64_t size = sizeof(buf);
  efi_ip_address server = {{10, 0, 0, 1}};
  auto mtftp = reinterpret_cast<efi_pxe_mtftp_fn>(pxe->base.mtftp);
  EXPECT_EQ(mtftp(&pxe->base, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, buf, 0, &size, nullptr,
                  &server, reinterpret_cast<const uint8_t*>("f"), nullptr, 0),
            EFI_UNSUPPORTED);
  EXPECT_EQ(efi_snp_claim_count(), 0u);
}

TEST_F(EfiPxe, UdpReadOnEmptyQueueTimesOutAndConnectionClosesAtNextStep) {
  uint8_t buf[64];
  uint64_t size = sizeof(buf);
  auto rd = reinterpret_cast<udp_read_fn>(pxe->base.udp_read);
  EXPECT_EQ(rd(&pxe->base, 0x0f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size, buf),
            EFI_TIMEOUT);
  EXPECT_EQ(efi_snp_claim_count(), 1u);  // held while the connection stays open
  EXPECT_TRUE(process_running(&pxe->process));
  EXPECT_EQ(rd(&pxe->base, 0x0f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size, buf),
            EFI_TIMEOUT);
  EXPECT_EQ(efi_snp_claim_count(), 1u);  // reused, not opened twice
  for (int i = 0; i < 8 && process_running(&pxe->process); i++) scheduler_step();
  EXPECT_FALSE(process_running(&pxe->process));
  EXPECT_EQ(efi_snp_claim_count(), 0u);
}

}  // namespace
