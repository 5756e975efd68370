// PXE Base Code on a Simple Network child handle against fake firmware:
// installation, the companion protocol's packet sizes, TFTP reads and
// size queries against a scripted server, and the UDP connection kept
// open between calls.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/retry.h"
#include "net/netdevice.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_pxe.h"
#include "platform/uefi/provided/efi_snp.h"
#include "tests/host/fake_netfw.h"
#include "tests/host/fake_sockets.h"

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

std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v & 0xff)}; }

// A TFTP server answering on the fake sockets from a process that runs at
// every scheduler step, so it answers while Mtftp waits: an OACK with the
// file's size when it supports "tsize", then 512-byte blocks as they are
// acknowledged.
struct tftp_server {
  reference_count refcnt;
  process proc;
  fake_sockets* sockets;
  std::string file;
  bool tsize;
  std::map<fake_socket*, size_t> seen;
  std::vector<std::string> requests;

  void step() {
    retry_timers_check();
    for (auto& sp : sockets->sockets) {
      fake_socket* s = sp.get();
      size_t& n = seen[s];
      while (n < s->sent.size()) {
        std::string pkt = s->sent[n++];
        if (pkt.size() < 4 || pkt[0] != 0) continue;
        socket_address from = fake_ipv4(10, 0, 0, 1, 40000);
        if (pkt[1] == 1) {
          requests.push_back(pkt);
          std::string reply = tsize ? be16(6) + std::string("tsize\0", 6) +
                                          std::to_string(file.size()) + std::string(1, '\0')
                                    : block(1);
          fake_socket_send(s, reply, &from);
        } else if (pkt[1] == 4) {
          uint16_t acked = static_cast<uint16_t>(uint8_t(pkt[2]) << 8 | uint8_t(pkt[3]));
          if (size_t{acked} * 512 <= file.size()) fake_socket_send(s, block(acked + 1), &from);
        }
      }
    }
  }
  std::string block(size_t k) const {
    size_t at = (k - 1) * 512;
    return be16(3) + be16(static_cast<uint16_t>(k)) + file.substr(at, 512);
  }
};
void tftp_server_step(tftp_server* server) { server->step(); }
constexpr process_descriptor tftp_server_desc =
    PROC_DESC_PERMANENT(tftp_server, proc, tftp_server_step);

struct EfiPxeTftp : EfiPxe {
  fake_sockets sockets;
  tftp_server server{};

  void SetUp() override {
    EfiPxe::SetUp();
    process_reset_for_test();
    retry_reset_for_test();
    reference_init(&server.refcnt, reference_free_static);
    process_init_stopped(&server.proc, &tftp_server_desc, &server.refcnt);
    server.sockets = &sockets;
    process_add(&server.proc);
    // Without an "ip" setting the protocol started on IPv6.
    using start_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, uint8_t);
    ASSERT_EQ(reinterpret_cast<start_fn>(pxe->base.start)(&pxe->base, 0), EFI_SUCCESS);
  }
  void TearDown() override {
    process_remove(&server.proc);
    retry_reset_for_test();
    EfiPxe::TearDown();
  }
  efi_status mtftp(efi_pxe_base_code_tftp_opcode op, void* buf, uint64_t* size) {
    efi_ip_address ip = {{10, 0, 0, 1}};
    auto fn = reinterpret_cast<efi_pxe_mtftp_fn>(pxe->base.mtftp);
    return fn(&pxe->base, op, buf, 0, size, nullptr, &ip,
              reinterpret_cast<const uint8_t*>("boot/file.bin"), nullptr, 0);
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + (i >> 9));
  return s;
}

// Loaders hand over a buffer larger than the file and take *size as the
// file's length (a signed loader checks its signature at the file's end).
TEST_F(EfiPxeTftp, ReadFileGivesBackTheBytesReceived) {
  for (bool tsize : {true, false}) {
    SCOPED_TRACE(tsize ? "with tsize" : "without tsize");
    server.tsize = tsize;
    server.file = pattern(5000);
    std::vector<uint8_t> buf(65536, 0xee);
    uint64_t size = buf.size();
    ASSERT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf.data(), &size), EFI_SUCCESS);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5000), server.file);
    EXPECT_EQ(buf[5000], 0xee);
    EXPECT_EQ(efi_snp_claim_count(), 0u);
  }
}

TEST_F(EfiPxeTftp, TooSmallABufferGetsTheServersSizeAndNothingPastIt) {
  server.tsize = true;
  server.file = pattern(5000);
  std::vector<uint8_t> buf(4096 + 16, 0xee);
  uint64_t size = 4096;
  EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5000u);
  for (size_t i = 4096; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xee) << i;
  // A server that never tells the size: the buffer overflows at a block.
  server.tsize = false;
  size = 4096;
  EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4096u);
  for (size_t i = 4096; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xee) << i;
}

TEST_F(EfiPxeTftp, GetFileSizeAsksForTheSizeAndEndsAtTheAnswer) {
  server.tsize = true;
  server.file = pattern(3843520 / 64);
  uint64_t size = 0;
  EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(size, server.file.size());
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_NE(server.requests[0].find(std::string("tsize\0" "0\0", 8)), std::string::npos);
  // No block was asked for: the request ended at the server's answer.
  for (auto& s : sockets.sockets)
    for (auto& pkt : s->sent) EXPECT_FALSE(pkt.size() >= 2 && pkt[1] == 4);
  EXPECT_EQ(efi_snp_claim_count(), 0u);
}

TEST_F(EfiPxeTftp, GetFileSizeOfAServerWithoutSizesIsUnsupported) {
  server.tsize = false;
  server.file = pattern(2000);
  uint64_t size = 77;
  EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(size, 77u);
  // An empty file needs no size: the transfer itself ends at once.
  server.tsize = true;
  server.file.clear();
  EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
}

TEST_F(EfiPxe, MtftpRefusesOtherOperations) {
  uint8_t buf[16];
  uint64_t size = sizeof(buf);
  efi_ip_address server = {{10, 0, 0, 1}};
  auto mtftp = reinterpret_cast<efi_pxe_mtftp_fn>(pxe->base.mtftp);
  for (auto op : {EFI_PXE_BASE_CODE_TFTP_WRITE_FILE, EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY}) {
    EXPECT_EQ(mtftp(&pxe->base, op, buf, 0, &size, nullptr, &server,
                    reinterpret_cast<const uint8_t*>("f"), nullptr, 0),
              EFI_UNSUPPORTED);
  }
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
