// PXE Base Code on a Simple Network child handle against fake firmware:
// installation, start and stop, the companion protocol's packet sizes, the
// synthesised DHCPACK, TFTP reads, size queries and server errors against a
// scripted server, UdpRead's arguments, and the UDP connection kept open
// between calls but given up when the program drives Simple Network.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/iobuf.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/xfer.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_pxe.h"
#include "platform/uefi/provided/efi_snp.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/fake_netfw.h"
#include "tests/host/fake_sockets.h"
#include "tests/host/net_packets.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using info_fn = efi_status(EFIAPI*)(efi_boot_info_protocol*, uint64_t*, void*);
using udp_read_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, uint16_t, efi_ip_address*,
                                        uint16_t*, efi_ip_address*, uint16_t*, uint64_t*, void*,
                                        uint64_t*, void*);
using start_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, uint8_t);
using stop_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*);
using station_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, efi_ip_address*,
                                       efi_ip_address*);
using write_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, uint16_t, efi_ip_address*,
                                     uint16_t*, efi_ip_address*, efi_ip_address*, uint16_t*,
                                     uint64_t*, void*, uint64_t*, void*);

// IPv6 addresses as bytes: a unique local station and server, and the
// link-local address of the fake card (MAC 52:54:00:12:34:56), its
// interface identifier the modified EUI-64 of the MAC.
constexpr efi_ip_address STATION6 = {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}};
constexpr efi_ip_address SERVER6 = {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr efi_ip_address LINK6 = {
    {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x50, 0x54, 0x00, 0xff, 0xfe, 0x12, 0x34, 0x56}};
ip6addr bytes_of(const efi_ip_address& a) { return ip6addr(a.addr, a.addr + 16); }

class EfiPxe : public ::testing::Test {
 protected:
  fake_firmware fwr;
  fake_snp* fw_snp = nullptr;
  efi_snp_device* snpdev = nullptr;
  efi_pxe* pxe = nullptr;

  void SetUp() override {
    efi_driver_reset_for_test();
    net_device_reset_for_test();
    efi_snp_reset_for_test();
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    fw_snp = &add_fake_snp(fwr, 1);
    ASSERT_EQ(efi_driver_connect_handle(fw_snp->handle), 0);
    auto* netdev = static_cast<net_device*>(efi_device_find(fw_snp->handle)->priv);
    snpdev = efi_snp_find(netdev);
    ASSERT_NE(snpdev, nullptr);
    ASSERT_EQ(efi_pxe_install_on(snpdev->handle), 0);
    pxe = efi_pxe_find(snpdev->handle);
    ASSERT_NE(pxe, nullptr);
    // Without an "ip" setting installation starts the protocol on IPv6;
    // the tests use it on IPv4 unless they install it again.
    reinterpret_cast<stop_fn>(pxe->base.stop)(&pxe->base);
    ASSERT_EQ(reinterpret_cast<start_fn>(pxe->base.start)(&pxe->base, 0), EFI_SUCCESS);
  }
  // Installs the protocol again after the device's settings changed, as
  // happens for each image booted.
  void reinstall() {
    efi_pxe_uninstall(snpdev->handle);
    ASSERT_EQ(efi_pxe_install_on(snpdev->handle), 0);
    pxe = efi_pxe_find(snpdev->handle);
    ASSERT_NE(pxe, nullptr);
  }
  void store(const setting* s, const char* text) {
    ASSERT_EQ(setting_store_parsed(&snpdev->netdev->settings.block, s, text), 0) << text;
  }
  void forget(const setting* s) {
    ASSERT_EQ(setting_store(&snpdev->netdev->settings.block, s, nullptr, 0), 0);
  }
  void TearDown() override {
    efi_pxe_uninstall(snpdev->handle);
    efi_driver_disconnect_all();
    while (efi_snp_claim_count()) efi_snp_claim_adjust(-1);
    fake_netfw_reset();
    ipv6_reset_for_test();  // routes of the device's addresses, and the counters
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

// What the scripted server answers a request with before the first block.
enum class answer { none, tsize, blksize };

// A TFTP server answering on the fake sockets from a process that runs at
// every scheduler step, so it answers while Mtftp waits: an OACK with the
// file's size, or with the block size alone, or none; then 512-byte blocks
// as they are acknowledged. A missing file gets ERROR 1.
struct tftp_server {
  reference_count refcnt;
  process proc;
  fake_sockets* sockets;
  std::string file;
  answer oack = answer::none;
  bool missing = false;
  socket_address from = fake_ipv4(10, 0, 0, 1, 40000);  // where it answers from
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
        if (pkt[1] == 1) {
          requests.push_back(pkt);
          std::string reply =
              missing                 ? be16(5) + be16(1) + std::string("File not found\0", 15)
              : oack == answer::tsize ? be16(6) + std::string("tsize\0", 6) +
                                            std::to_string(file.size()) + std::string(1, '\0')
              : oack == answer::blksize ? be16(6) + std::string("blksize\0" "512\0", 12)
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
  }
  void TearDown() override {
    process_remove(&server.proc);
    retry_reset_for_test();
    EfiPxe::TearDown();
  }
  // The client's packets of one opcode since socket `first` opened.
  std::vector<std::string> client_sent(char opcode, size_t first = 0) {
    std::vector<std::string> out;
    for (size_t i = first; i < sockets.sockets.size(); i++)
      for (auto& pkt : sockets.sockets[i]->sent)
        if (pkt.size() >= 4 && pkt[0] == 0 && pkt[1] == opcode) out.push_back(pkt);
    return out;
  }
  efi_status mtftp(efi_pxe_base_code_tftp_opcode op, void* buf, uint64_t* size,
                   efi_ip_address ip = {{10, 0, 0, 1}}) {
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
  for (answer a : {answer::tsize, answer::none}) {
    SCOPED_TRACE(static_cast<int>(a));
    server.oack = a;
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

// The size given back is the file's own: the server's size at once (the
// session ended with an ERROR, nothing read), or without one the length
// read to the end of the file, what lies past the buffer not stored.
TEST_F(EfiPxeTftp, TooSmallABufferGetsTheFilesSizeAndNothingPastIt) {
  struct row {
    answer oack;
    uint64_t room;
    bool abandoned;
  } rows[] = {
      {answer::tsize, 4096, true},  {answer::tsize, 4000, true},
      {answer::none, 4096, false},  {answer::none, 4000, false},
      {answer::blksize, 4000, false},
  };
  server.file = pattern(5000);
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(r.oack) << " " << r.room);
    server.oack = r.oack;
    size_t first = sockets.sockets.size();
    std::vector<uint8_t> buf(r.room + 600, 0xee);
    uint64_t size = r.room;
    EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf.data(), &size), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5000u);
    for (size_t i = r.room; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xee) << i;
    auto errors = client_sent(5, first);
    auto acks = client_sent(4, first);
    if (r.abandoned) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].substr(0, 4), be16(5) + be16(8));
      EXPECT_TRUE(acks.empty());
    } else {
      EXPECT_TRUE(errors.empty());
      ASSERT_FALSE(acks.empty());
      EXPECT_EQ(acks.back(), be16(4) + be16(10));  // the last block
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.room), server.file.substr(0, r.room));
    }
    EXPECT_EQ(efi_snp_claim_count(), 0u);
  }
}

TEST_F(EfiPxeTftp, GetFileSizeAsksForTheSizeAndEndsAtTheAnswer) {
  server.oack = answer::tsize;
  server.file = pattern(3843520 / 64);
  uint64_t size = 0;
  EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(size, server.file.size());
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_NE(server.requests[0].find(std::string("tsize\0" "0\0", 8)), std::string::npos);
  // No block was asked for: the session ended at the server's answer, and
  // the server was told so.
  EXPECT_TRUE(client_sent(4).empty());
  auto errors = client_sent(5);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].substr(0, 4), be16(5) + be16(8));
  EXPECT_EQ(efi_snp_claim_count(), 0u);
}

// A server that tells no size: the file is read into nothing and counted.
TEST_F(EfiPxeTftp, GetFileSizeWithoutTheServersSizeReadsTheFile) {
  struct row {
    answer oack;
    size_t length;
  } rows[] = {{answer::none, 2000}, {answer::blksize, 2000}, {answer::none, 1024},
              {answer::tsize, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(r.oack) << " " << r.length);
    server.oack = r.oack;
    server.file = pattern(r.length);
    size_t first = sockets.sockets.size();
    uint64_t size = 77;
    EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, &size), EFI_SUCCESS);
    EXPECT_EQ(size, r.length);
    EXPECT_TRUE(client_sent(5, first).empty());
    EXPECT_EQ(client_sent(4, first).back(), be16(4) + be16(static_cast<uint16_t>(r.length / 512 + 1)));
  }
}

TEST_F(EfiPxeTftp, ServerErrorGivesTftpErrorAndItsCodeAndTextInTheMode) {
  server.missing = true;
  for (auto op : {EFI_PXE_BASE_CODE_TFTP_READ_FILE, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE}) {
    SCOPED_TRACE(op);
    size_t first = sockets.sockets.size();
    uint8_t buf[64];
    uint64_t size = sizeof(buf);
    EXPECT_EQ(mtftp(op, buf, &size), 0x8000000000000017ULL);  // TFTP_ERROR
    EXPECT_EQ(pxe->mode.tftp_error_received, 1);
    EXPECT_EQ(pxe->mode.tftp_error.error_code, 1);
    EXPECT_STREQ(pxe->mode.tftp_error.error_string, "File not found");
    EXPECT_TRUE(client_sent(5, first).empty());  // an error is not answered
    EXPECT_EQ(efi_snp_claim_count(), 0u);
  }
  // The next transfer starts without the old error.
  server.missing = false;
  server.file = "x";
  uint8_t buf[64];
  uint64_t size = sizeof(buf);
  EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf, &size), EFI_SUCCESS);
  EXPECT_EQ(pxe->mode.tftp_error_received, 0);
}

// Started on IPv6 at installation, TFTP goes to the server's IPv6 address
// on port 69 and reads the file; the size can be asked as over IPv4.
TEST_F(EfiPxeTftp, ReadsAndAsksTheSizeOverIpv6) {
  store(&ip6_setting, "fd00::5");
  reinstall();
  server.oack = answer::tsize;
  server.file = pattern(5000);
  server.from = sockaddr_ipv6(bytes_of(SERVER6), 40000);
  std::vector<uint8_t> buf(8192, 0xee);
  uint64_t size = buf.size();
  ASSERT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf.data(), &size, SERVER6), EFI_SUCCESS);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5000), server.file);
  ASSERT_EQ(sockets.sockets.size(), 1u);
  const socket_address& peer = sockets.sockets[0]->peer;
  EXPECT_EQ(peer.family, AF_IPV6);
  EXPECT_EQ(ip6addr(peer.address, peer.address + 16), bytes_of(SERVER6));
  EXPECT_EQ(socket_address_port(&peer), 69);
  size = 0;
  EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, &size, SERVER6), EFI_SUCCESS);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(efi_snp_claim_count(), 0u);
  forget(&ip6_setting);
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

// Start keeps the mode of a started protocol; a stopped one answers only
// Start.
TEST_F(EfiPxe, StartOnAStartedProtocolKeepsItsModeAndAStoppedOneRefusesTheRest) {
  auto start = reinterpret_cast<start_fn>(pxe->base.start);
  auto stop = reinterpret_cast<stop_fn>(pxe->base.stop);
  efi_ip_address ip = {{10, 0, 0, 5}};
  ASSERT_EQ(reinterpret_cast<station_fn>(pxe->base.set_station_ip)(&pxe->base, &ip, nullptr),
            EFI_SUCCESS);
  efi_pxe_base_code_ip_filter filter = {};
  filter.filters = EFI_PXE_IP_FILTER_BROADCAST;
  using filter_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, efi_pxe_base_code_ip_filter*);
  ASSERT_EQ(reinterpret_cast<filter_fn>(pxe->base.set_ip_filter)(&pxe->base, &filter),
            EFI_SUCCESS);
  EXPECT_EQ(start(&pxe->base, 0), EFI_ALREADY_STARTED);
  EXPECT_EQ(pxe->mode.started, 1);
  EXPECT_EQ(pxe->mode.station_ip.addr[3], 5);
  EXPECT_EQ(pxe->mode.ip_filter.filters, EFI_PXE_IP_FILTER_BROADCAST);

  EXPECT_EQ(stop(&pxe->base), EFI_SUCCESS);
  EXPECT_EQ(pxe->mode.started, 0);
  EXPECT_EQ(stop(&pxe->base), EFI_NOT_STARTED);
  uint8_t buf[16];
  uint64_t size = sizeof(buf);
  efi_ip_address server = {{10, 0, 0, 1}};
  uint16_t port = 69;
  uint8_t flag = 1;
  using dhcp_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, uint8_t);
  using params_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, uint8_t*, uint8_t*,
                                        uint8_t*, uint8_t*, uint8_t*);
  using arp_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, efi_ip_address*,
                                     efi_mac_address*);
  using packets_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol*, uint8_t*, uint8_t*,
                                         uint8_t*, uint8_t*, uint8_t*, uint8_t*,
                                         efi_pxe_base_code_packet*, efi_pxe_base_code_packet*,
                                         efi_pxe_base_code_packet*, efi_pxe_base_code_packet*,
                                         efi_pxe_base_code_packet*, efi_pxe_base_code_packet*);
  efi_pxe_base_code_protocol* b = &pxe->base;
  struct {
    const char* name;
    efi_status status;
  } calls[] = {
      {"dhcp", reinterpret_cast<dhcp_fn>(b->dhcp)(b, 0)},
      {"mtftp", reinterpret_cast<efi_pxe_mtftp_fn>(b->mtftp)(
                    b, EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf, 0, &size, nullptr, &server,
                    reinterpret_cast<const uint8_t*>("f"), nullptr, 0)},
      {"udp_write", reinterpret_cast<write_fn>(b->udp_write)(b, 0, &server, &port, nullptr,
                                                             nullptr, &port, nullptr, nullptr,
                                                             &size, buf)},
      {"udp_read", reinterpret_cast<udp_read_fn>(b->udp_read)(b, 0x0f, nullptr, nullptr, nullptr,
                                                              nullptr, nullptr, nullptr, &size,
                                                              buf)},
      {"set_ip_filter", reinterpret_cast<filter_fn>(b->set_ip_filter)(b, &filter)},
      {"set_parameters",
       reinterpret_cast<params_fn>(b->set_parameters)(b, &flag, nullptr, nullptr, nullptr,
                                                      nullptr)},
      {"set_station_ip", reinterpret_cast<station_fn>(b->set_station_ip)(b, &ip, nullptr)},
      {"set_packets", reinterpret_cast<packets_fn>(b->set_packets)(
                          b, &flag, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"arp", reinterpret_cast<arp_fn>(b->arp)(b, &server, nullptr)},
  };
  for (auto& c : calls) EXPECT_EQ(c.status, EFI_NOT_STARTED) << c.name;
  EXPECT_EQ(efi_snp_claim_count(), 0u);
  EXPECT_FALSE(process_running(&pxe->process));
  EXPECT_EQ(start(&pxe->base, 0), EFI_SUCCESS);
  EXPECT_EQ(pxe->mode.started, 1);
}

// Installation starts on IPv6 when the device has no IPv4 address, with
// the device's own IPv6 address (one set by hand before the link-local
// one); the subnet mask and the DHCPv4 packets stay empty. An IPv4 address
// keeps the start on IPv4.
TEST_F(EfiPxe, InstallationStartsOnIpv6WithTheDevicesAddress) {
  auto start = reinterpret_cast<start_fn>(pxe->base.start);
  auto stop = reinterpret_cast<stop_fn>(pxe->base.stop);
  const efi_ip_address V4 = {{10, 0, 0, 5}};
  struct row {
    const char* ip6;
    const char* ip;
    uint8_t ipv6;
    efi_ip_address station;
  } rows[] = {
      {"fd00::5", nullptr, 1, STATION6},
      {nullptr, nullptr, 1, LINK6},
      {"fd00::5", "10.0.0.5", 0, V4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.ip6 ? r.ip6 : "-") << " " << (r.ip ? r.ip : "-"));
    if (r.ip6) store(&ip6_setting, r.ip6);
    if (r.ip) store(&ip_setting, r.ip);
    reinstall();
    start = reinterpret_cast<start_fn>(pxe->base.start);
    stop = reinterpret_cast<stop_fn>(pxe->base.stop);
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round ? "started again" : "installed");
      const efi_pxe_base_code_mode& m = pxe->mode;
      EXPECT_EQ(m.started, 1);
      EXPECT_EQ(m.using_ipv6, r.ipv6);
      EXPECT_EQ(ip6addr(m.station_ip.addr, m.station_ip.addr + 16), bytes_of(r.station));
      if (r.ipv6) {
        EXPECT_EQ(ip6addr(m.subnet_mask.addr, m.subnet_mask.addr + 16), ip6addr(16, 0));
        EXPECT_EQ(m.dhcp_discover_valid + m.dhcp_ack_received + m.pxe_reply_received, 0);
      }
      EXPECT_EQ(start(&pxe->base, r.ipv6), EFI_ALREADY_STARTED);
      ASSERT_EQ(stop(&pxe->base), EFI_SUCCESS);
      ASSERT_EQ(start(&pxe->base, r.ipv6), EFI_SUCCESS);
    }
    if (r.ip6) forget(&ip6_setting);
    if (r.ip) forget(&ip_setting);
  }
}

// The synthesised DHCPACK carries a boot file name too long for the BOOTP
// field in option 67, the field left empty.
TEST_F(EfiPxe, DhcpAckCarriesALongBootFileNameInItsOption) {
  uint32_t ip = 0x0500000a;  // 10.0.0.5
  ASSERT_EQ(setting_store(&snpdev->netdev->settings.block, &ip_setting, &ip, 4), 0);
  for (size_t length : {20, 127, 128, 200, 255}) {
    SCOPED_TRACE(length);
    std::string name = "http://boot.example/loader.efi?host=";
    name.resize(length, 'q');
    ASSERT_EQ(setting_store(&snpdev->netdev->settings.block, &filename_setting, name.data(),
                            name.size()),
              0);
    ASSERT_EQ(reinterpret_cast<stop_fn>(pxe->base.stop)(&pxe->base), EFI_SUCCESS);
    ASSERT_EQ(reinterpret_cast<start_fn>(pxe->base.start)(&pxe->base, 0), EFI_SUCCESS);
    ASSERT_EQ(pxe->mode.dhcp_ack_received, 1);
    const uint8_t* pkt = pxe->mode.dhcp_ack.raw;
    std::string field(reinterpret_cast<const char*>(pkt + 108), 128);
    std::string option;
    for (size_t p = 240; p + 1 < EFI_PXE_PACKET_LEN && pkt[p] != 0xff; p += 2 + pkt[p + 1]) {
      if (pkt[p] == 67) option.assign(reinterpret_cast<const char*>(pkt + p + 2), pkt[p + 1]);
    }
    if (length < 128) {
      EXPECT_EQ(field.substr(0, length), name);
      EXPECT_EQ(field[length], '\0');
      EXPECT_EQ(option, "");
    } else {
      EXPECT_EQ(field, std::string(128, '\0'));
      EXPECT_EQ(option, name);
    }
  }
  setting_store(&snpdev->netdev->settings.block, &filename_setting, nullptr, 0);
  setting_store(&snpdev->netdev->settings.block, &ip_setting, nullptr, 0);
}

// A datagram as the UDP connection hands it over, for a protocol started
// on IPv4 with the station address 10.0.0.5.
struct EfiPxeUdp : EfiPxe {
  efi_ip_address station = {{10, 0, 0, 5}};
  void SetUp() override {
    EfiPxe::SetUp();
    ASSERT_EQ(reinterpret_cast<stop_fn>(pxe->base.stop)(&pxe->base), EFI_SUCCESS);
    ASSERT_EQ(reinterpret_cast<start_fn>(pxe->base.start)(&pxe->base, 0), EFI_SUCCESS);
    ASSERT_EQ(reinterpret_cast<station_fn>(pxe->base.set_station_ip)(&pxe->base, &station,
                                                                       nullptr),
              EFI_SUCCESS);
  }
  efi_status read(uint16_t flags, efi_ip_address* dest, uint16_t* dport, efi_ip_address* src,
                  uint16_t* sport, std::string* data) {
    char buf[64];
    uint64_t size = sizeof(buf);
    efi_status st = reinterpret_cast<udp_read_fn>(pxe->base.udp_read)(
        &pxe->base, flags, dest, dport, src, sport, nullptr, nullptr, &size, buf);
    if (st == EFI_SUCCESS) data->assign(buf, size);
    return st;
  }
  void arrive(const uint8_t* to, const std::string& payload) {
    socket_address src = fake_ipv4(10, 0, 0, 1, 7);
    socket_address dest = fake_ipv4(to[0], to[1], to[2], to[3], 40000);
    io_buffer* iob = io_buffer_alloc(payload.size() + 128);
    io_buffer_reserve(iob, 128);
    memcpy(io_buffer_put(iob, payload.size()), payload.data(), payload.size());
    data_transfer_metadata meta = {};
    meta.src = &src;
    meta.dest = &dest;
    ASSERT_EQ(data_transfer_deliver(pxe->udp.dest, iob, &meta), 0);
  }
  size_t queued() {
    size_t n = 0;
    for (list_links* l = pxe->queue.next; l != &pxe->queue; l = l->next) n++;
    return n;
  }
};

// A missing value to match is refused before a datagram is taken; a
// missing destination address means the station's own.
TEST_F(EfiPxeUdp, ReadArgumentsMissingValuesAndTheStationAddress) {
  constexpr uint16_t ANY_SRC_IP = 1, ANY_SRC_PORT = 2, ANY_DEST_IP = 4, ANY_DEST_PORT = 8;
  constexpr uint8_t STATION[4] = {10, 0, 0, 5}, OTHER[4] = {10, 0, 0, 99};
  enum given : unsigned { DEST = 1, DPORT = 2, SRC = 4, SPORT = 8 };
  struct row {
    uint16_t flags;
    unsigned given;
    const uint8_t* to;
    efi_status status;
  } rows[] = {
      {ANY_SRC_PORT | ANY_DEST_PORT, 0, STATION, EFI_INVALID_PARAMETER},
      {ANY_SRC_IP | ANY_DEST_PORT, 0, STATION, EFI_INVALID_PARAMETER},
      {ANY_SRC_IP | ANY_SRC_PORT, 0, STATION, EFI_INVALID_PARAMETER},
      {0, DPORT | SRC, STATION, EFI_INVALID_PARAMETER},
      {ANY_SRC_IP | ANY_SRC_PORT | ANY_DEST_PORT, 0, STATION, EFI_SUCCESS},
      {ANY_SRC_IP | ANY_SRC_PORT | ANY_DEST_PORT, 0, OTHER, EFI_TIMEOUT},
      {ANY_SRC_IP | ANY_SRC_PORT | ANY_DEST_PORT | ANY_DEST_IP, 0, OTHER, EFI_SUCCESS},
      {0, DPORT | SRC | SPORT, STATION, EFI_SUCCESS},
      {0, DPORT | SRC | SPORT, OTHER, EFI_TIMEOUT},
      {0, DEST | DPORT | SRC | SPORT, OTHER, EFI_SUCCESS},
  };
  // The connection opens at the first call.
  std::string data;
  uint16_t any = 0;
  EXPECT_EQ(read(0x0f, nullptr, &any, nullptr, &any, &data), EFI_TIMEOUT);
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.flags << " " << r.given << " " << int(r.to[3]));
    arrive(r.to, "datagram");
    efi_ip_address dest = {{10, 0, 0, 99}}, src = {{10, 0, 0, 1}};
    uint16_t dport = 40000, sport = 7;
    data.clear();
    EXPECT_EQ(read(r.flags, r.given & DEST ? &dest : nullptr, r.given & DPORT ? &dport : nullptr,
                   r.given & SRC ? &src : nullptr, r.given & SPORT ? &sport : nullptr, &data),
              r.status);
    if (r.status == EFI_SUCCESS) EXPECT_EQ(data, "datagram");
    EXPECT_EQ(queued(), r.status == EFI_INVALID_PARAMETER ? 1u : 0u);
    while (queued()) read(0x0f, nullptr, nullptr, nullptr, nullptr, &data);
  }
}

// A host on the link at fd00::1 behind the fake card, run at every
// scheduler step: it answers neighbour solicitations for its address and
// echoes each UDP datagram to its port 7 with "echo:" in front.
struct ipv6_echo_host {
  reference_count refcnt;
  process proc;
  fake_snp* card;
  size_t seen = 0;
  ip6addr addr = bytes_of(SERVER6);
  uint8_t mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x01};
  std::vector<socket_address> echoed;  // sources of the datagrams echoed

  ~ipv6_echo_host() { process_remove(&proc); }
  void step() {
    retry_timers_check();
    while (seen < card->sent.size()) {
      const frame f = card->sent[seen++];
      if (f.size() < 14 + 40 + 8 || load_be16(&f[12]) != 0x86dd) continue;
      const uint8_t* ip = &f[14];
      ip6addr src(ip + 8, ip + 24), dest(ip + 24, ip + 40);
      const uint8_t* body = ip + 40;
      bytes reply;
      if (ip[6] == 58 && body[0] == 135 && f.size() >= 14 + 40 + 24 &&
          ip6addr(body + 8, body + 24) == addr) {
        bytes na = {0x60, 0, 0, 0};
        na.insert(na.end(), addr.begin(), addr.end());
        na.insert(na.end(), {2, 1});
        na.insert(na.end(), mac, mac + 6);
        reply = ipv6_packet({addr, src, 58}, icmpv6_message(addr, src, 136, 0, na));
      } else if (ip[6] == 17 && dest == addr && load_be16(body + 2) == 7) {
        uint16_t sport = load_be16(body);
        echoed.push_back(sockaddr_ipv6(src, sport));
        bytes data = {'e', 'c', 'h', 'o', ':'};
        data.insert(data.end(), body + 8, body + load_be16(body + 4));
        reply = ipv6_packet({addr, src, 17}, udp6_datagram(addr, src, 7, sport, data));
      }
      if (!reply.empty()) card->rx.push_back(eth_frame(f.data() + 6, mac, 0x86dd, reply));
    }
    net_poll();
  }
};
void ipv6_echo_host_step(ipv6_echo_host* host) { host->step(); }
constexpr process_descriptor ipv6_echo_host_desc =
    PROC_DESC_PERMANENT(ipv6_echo_host, proc, ipv6_echo_host_step);

// UdpWrite goes from the station's IPv6 address to the host, and UdpRead
// takes the echo, the destination left out meaning the station's address.
TEST_F(EfiPxe, UdpWriteAndReadOverIpv6) {
  store(&ip6_setting, "fd00::5");
  reinstall();
  ASSERT_EQ(net_device_open(snpdev->netdev), 0);
  ipv6_echo_host host{};
  reference_init(&host.refcnt, reference_free_static);
  process_init_stopped(&host.proc, &ipv6_echo_host_desc, &host.refcnt);
  host.card = fw_snp;
  process_add(&host.proc);

  efi_ip_address dest = SERVER6;
  uint16_t dport = 7, sport = 40000;
  uint64_t hsize = 2, size = 4;
  char header[] = "pi", data[] = "ng-6";
  EXPECT_EQ(reinterpret_cast<write_fn>(pxe->base.udp_write)(&pxe->base, 0, &dest, &dport,
                                                            nullptr, nullptr, &sport, &hsize,
                                                            header, &size, data),
            EFI_SUCCESS);
  efi_status st = EFI_TIMEOUT;
  char buf[64] = {};
  size = sizeof(buf);
  efi_ip_address from = SERVER6;
  uint16_t from_port = 7, to_port = 40000;
  for (int i = 0; i < 16 && st == EFI_TIMEOUT; i++) {
    size = sizeof(buf);
    st = reinterpret_cast<udp_read_fn>(pxe->base.udp_read)(
        &pxe->base, 0, nullptr, &to_port, &from, &from_port, nullptr, nullptr, &size, buf);
  }
  EXPECT_EQ(st, EFI_SUCCESS);
  EXPECT_EQ(std::string(buf, size), "echo:ping-6");
  ASSERT_EQ(host.echoed.size(), 1u);
  const socket_address& src = host.echoed[0];
  EXPECT_EQ(ip6addr(src.address, src.address + 16), bytes_of(STATION6));
  EXPECT_EQ(socket_address_port(&src), 40000);
  net_device_close(snpdev->netdev);
  forget(&ip6_setting);
}

// Nothing steps the system while a booted program runs: Simple Network
// closes the idle connection that holds the claim, but no other holder's.
TEST_F(EfiPxe, SimpleNetworkRightAfterUdpClosesTheIdleConnection) {
  uint8_t buf[64];
  uint64_t size = sizeof(buf);
  auto rd = reinterpret_cast<udp_read_fn>(pxe->base.udp_read);
  using mcast_fn = efi_status(EFIAPI*)(efi_simple_network_protocol*, uint8_t, efi_ip_address*,
                                       efi_mac_address*);
  auto mcast = reinterpret_cast<mcast_fn>(snpdev->snp.mcast_ip_to_mac);
  efi_ip_address group = {{224, 1, 2, 3}};
  efi_mac_address mac = {};
  ASSERT_EQ(rd(&pxe->base, 0x0f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size, buf),
            EFI_TIMEOUT);
  efi_snp_claim_adjust(+1);  // the system itself at work as well
  EXPECT_EQ(mcast(&snpdev->snp, 0, &group, &mac), EFI_NOT_READY);
  EXPECT_TRUE(process_running(&pxe->process));
  efi_snp_claim_adjust(-1);
  EXPECT_EQ(mcast(&snpdev->snp, 0, &group, &mac), EFI_SUCCESS);
  EXPECT_EQ(mac.addr[5], 3);
  EXPECT_EQ(efi_snp_claim_count(), 0u);
  EXPECT_FALSE(process_running(&pxe->process));
  // The next UDP call opens the connection again.
  size = sizeof(buf);
  EXPECT_EQ(rd(&pxe->base, 0x0f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size, buf),
            EFI_TIMEOUT);
  EXPECT_EQ(efi_snp_claim_count(), 1u);
}

// Methods take the claim inside their raised section, often with no claim
// held before; reading the tick there must still let its event in, or DHCP
// waiting for offers and TFTP retransmissions would wait for ever.
TEST_F(EfiPxe, ClaimTakenInsideAMethodStillLetsTheTickIn) {
  ASSERT_EQ(efi_snp_claim_count(), 0u);
  efi_priority_record method;
  efi_priority_raise(&method);
  efi_tpl saved = efi_saved_tpl;
  ASSERT_LT(saved, efi_working_tpl);
  efi_snp_claim_adjust(+1);
  EXPECT_EQ(efi_saved_tpl, saved);
  efi_snp_claim_adjust(-1);
  EXPECT_EQ(efi_saved_tpl, saved);
  efi_priority_restore(&method);
}

}  // namespace
