// SRP disks over Infiniband: root paths of the "ib_srp" opener, and the SRP
// target model behind a CM peer on the software fabric, reached over a
// connection-managed reliable connection; the sBFT that describes it.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "core/acpi.h"
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "infiniband/ib_srp.h"
#include "infiniband/ib_pathrec.h"
#include "net/storage/blockdev.h"
#include "net/storage/san.h"
#include "net/storage/san_target.h"
#include "tests/host/fake_srp_target.h"
#include "tests/host/fake_storage.h"
#include "tests/host/ib_fixture.h"
#include "tests/host/srp_cm_peer.h"
#include "tests/host/srp_proof.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr const char* DGID = "fe800000000000000002c90900000060";
constexpr const char* SERVICE = "0002c90200005a5a";
constexpr const char* TARGET_EXT = "0002c90200aabbcc";
constexpr const char* TARGET_IOC = "0002c90200112233";
constexpr size_t BLOCK = SRP_PROOF_BLOCK, BLOCKS = SRP_PROOF_BLOCKS;

std::string hex_of(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

// The tables the sBFT model hands its installer.
std::vector<ib_bytes>* installed;
int install_failure = 0;
int record_install(acpi_header* table) {
  auto* p = reinterpret_cast<const uint8_t*>(table);
  installed->emplace_back(p, p + table->length);
  return install_failure;
}

class IbSrp : public ib_fabric_test {
 protected:
  srp_cm_peer peer;
  fake_block_user user;
  std::vector<ib_bytes> tables;

  void SetUp() override {
    ib_fabric_test::SetUp();
    process_reset_for_test();
    srp_reset_for_test();
    srp_proof_peer(peer, fabric);
    installed = &tables;
    install_failure = 0;
  }
  void TearDown() override {
    interface_shutdown(&user.block, 0);
    pump(10);
    ib_path_cache_reset_for_test();
    process_reset_for_test();
    if (ibdev->open_count) ib_close(ibdev);
    ib_fabric_test::TearDown();
  }
  void pump(int rounds = 20) {
    for (int i = 0; i < rounds; i++) {
      run(1);
      scheduler_step();
      peer.target.respond();
    }
  }
  std::string root(const std::string& sgid, const std::string& pkey = "ffff") {
    return sgid + ":1122334455667788::" + DGID + ":" + pkey + ":" + SERVICE + ":1:" + TARGET_EXT +
           ":" + TARGET_IOC;
  }
  int open(const std::string& text) {
    uri* u = uri_parse(("ib_srp:" + text).c_str());
    EXPECT_NE(u, nullptr);
    int rc = data_transfer_open_uri(&user.block, u);
    uri_put(u);
    return rc;
  }
  // Opens the disk on the active port and waits for the unit to be ready.
  void attach() {
    open_active();
    peer.target.memory_handle = ibdev->rdma_key;
    ASSERT_EQ(open(root(hex_of(ibdev->gid.bytes, 16))), 0);
    pump();
    ASSERT_TRUE(peer.connected);
    ASSERT_EQ(user.closes, 0);
    ASSERT_EQ(user.window_changes, 1);
  }
};

}  // namespace

TEST(IbSrpRootPath, FieldsDefaultsAndRefusals) {
  const std::string dgid = DGID, svc = SERVICE, ext = TARGET_EXT, ioc = TARGET_IOC;
  const std::string sgid = "fe800000000000000002c90300123450";
  auto path = [&](const std::string& s, const std::string& iext, const std::string& iguid,
                  const std::string& d, const std::string& pkey, const std::string& service,
                  const std::string& lun, const std::string& t1, const std::string& t2) {
    return s + ":" + iext + ":" + iguid + ":" + d + ":" + pkey + ":" + service + ":" + lun + ":" +
           t1 + ":" + t2;
  };
  constexpr int BAD_LEN = -0x1c226182, BAD_PKEY = -0x1c226382, FEW = -0x1c226482;
  struct {
    std::string text;
    int rc;
  } cases[] = {
      {path(sgid, "", "", dgid, "", svc, "", ext, ioc), 0},
      {path(sgid, "", "", dgid, "8001", svc, "", ext, ioc), 0},
      {path(sgid, "", "", dgid, "80g1", svc, "", ext, ioc), BAD_PKEY},
      {path(sgid, "", "", dgid, "0x10", svc, "", ext, ioc), BAD_PKEY},
      {path(sgid, "", "", dgid, "80000000", svc, "", ext, ioc), -0x1c226282},
      {path(sgid, "", "", dgid, "000000007fffffff", svc, "", ext, ioc), 0},
      {path(sgid, "", "", dgid.substr(1), "", svc, "", ext, ioc), BAD_LEN},
      {path(sgid, "", "", "", "", svc, "", ext, ioc), BAD_LEN},
      {path(sgid, "", "", dgid, "", "", "", ext, ioc), BAD_LEN},
      {path(sgid, "", "", dgid, "", svc, "", "", ioc), BAD_LEN},
      {path(sgid, "", "", dgid, "", svc, "", ext, ""), BAD_LEN},
      {path(sgid + "0", "", "", dgid, "", svc, "", ext, ioc), BAD_LEN},
      {path(sgid, "11", "", dgid, "", svc, "", ext, ioc), BAD_LEN},
      // Right length, not hex: the decoder's own refusal.
      {path(sgid, "", "", dgid, "", "0002c90200005a5z", "", ext, ioc), ZEINVAL},
      {path(sgid, "", "", dgid, "", svc, "1-2-3-4-5", ext, ioc), ZEINVAL},
      {path(sgid, "", "", dgid, "", svc, "", ext, ioc + ":tail"), BAD_LEN},
      {sgid + "::" + "::" + dgid + ":" + svc + "::" + ext, FEW},
      {"", FEW},
  };
  for (auto& c : cases) {
    ib_srp_root_path p;
    int rc = ib_srp_parse_root_path(c.text.c_str(), &p);
    if (c.rc == ZEINVAL)
      EXPECT_TRUE(rc < 0 && error_base_of(rc) == ZEINVAL) << c.text << " " << rc;
    else
      EXPECT_EQ(rc, c.rc) << c.text;
  }
  ib_srp_root_path p;
  ASSERT_EQ(ib_srp_parse_root_path(path(sgid, "", "", dgid, "", svc, "", ext, ioc).c_str(), &p), 0);
  EXPECT_EQ(p.pkey, 0xffffu);
  EXPECT_EQ(hex_of(p.sgid.bytes, 16), sgid);
  // The initiator's port-GUID half defaults to the source GID's.
  EXPECT_EQ(hex_of(p.initiator, 16), "0000000000000000" + sgid.substr(16));
  EXPECT_EQ(hex_of(p.dgid.bytes, 16), dgid);
  EXPECT_EQ(hex_of(p.service_id, 8), svc);
  EXPECT_EQ(hex_of(p.target, 16), ext + ioc);
  ASSERT_EQ(ib_srp_parse_root_path(
                path(sgid, "0123456789abcdef", "FEDCBA9876543210", dgid, "8001", svc, "2", ext, ioc)
                    .c_str(),
                &p),
            0);
  EXPECT_EQ(p.pkey, 0x8001u);
  EXPECT_EQ(hex_of(p.initiator, 16), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(p.lun[1], 2);
}

TEST_F(IbSrp, DeviceLookupByTheSourceGid) {
  // No device opened yet: an empty source GID names none.
  EXPECT_EQ(open(root("")), -0x2c226087);
  EXPECT_EQ(open(root("fe800000000000000002c903ffffffff")), -0x2c226087);
  uri* u = uri_parse("ib_srp://host/path");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(data_transfer_open_uri(&user.block, u), -0x1c226082);
  uri_put(u);
  // Too few fields are refused before any lookup.
  EXPECT_EQ(open(std::string(DGID) + ":::::::"), -0x1c226482);
  EXPECT_EQ(peer.req.size(), 0u);
  // Once opened, an empty source GID means that device.
  open_active();
  peer.target.memory_handle = ibdev->rdma_key;
  ASSERT_EQ(open(root("")), 0);
  pump();
  EXPECT_TRUE(peer.connected);
  EXPECT_EQ(user.closes, 0);
}

TEST_F(IbSrp, AttachesOverTheFabricAndReadsTheRightSectors) {
  attach();
  // The login request rode in the connection request, to the service named.
  ASSERT_EQ(peer.req.size(), 256u);
  EXPECT_EQ(hex_of(&peer.req[32], 8), SERVICE);
  ASSERT_GE(peer.target.received.size(), 1u);
  const bytes& login = peer.target.received[0];
  EXPECT_EQ(login[0], SRP_LOGIN_REQ);
  EXPECT_EQ(hex_of(&login[32], 16), "1122334455667788" + hex_of(ibdev->gid.bytes + 8, 8));
  EXPECT_EQ(hex_of(&login[48], 16), std::string(TARGET_EXT) + TARGET_IOC);

  fake_request req;
  std::vector<uint8_t> buf(3 * BLOCK);
  ASSERT_EQ(block_device_read(&user.block, &req.data, 5, 3, buf.data(), buf.size()), 0);
  pump();
  ASSERT_EQ(req.closes, 1);
  EXPECT_EQ(req.status, 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), peer.target.disk.begin() + 5 * BLOCK));

  // The disk describes itself to the firmware as an SRP target.
  san_target t;
  ASSERT_EQ(san_describe(&user.block, &t), 0);
  EXPECT_EQ(t.kind, SAN_TARGET_SRP);
  EXPECT_EQ(t.device, ibdev->dev);
  EXPECT_EQ(hex_of(t.port_gid, 16), DGID);
  EXPECT_EQ(hex_of(t.service_id, 8), SERVICE);
  EXPECT_EQ(hex_of(t.target_port_id, 8), TARGET_EXT);
  EXPECT_EQ(hex_of(t.device_id, 8), TARGET_IOC);
  EXPECT_EQ(t.lun[1], 1);
}

// The target sends on the path the connection request names. A request
// naming a local LID other than the one the subnet manager assigned the
// port (an adapter record gone wrong) leaves the target's answers on the
// connection nowhere to go: the login (answered through the connection
// manager) goes through, but the disk never answers ready.
TEST_F(IbSrp, ARequestNamingAnotherLidGetsNoAnswersOnTheConnection) {
  open_active();
  uint16_t assigned = fabric.lid_at(hca->switch_port);
  ASSERT_NE(assigned, 0);
  ibdev->lid = static_cast<uint16_t>(assigned + 7);
  peer.target.memory_handle = ibdev->rdma_key;
  ASSERT_EQ(open(root(hex_of(ibdev->gid.bytes, 16))), 0);
  pump(2000);
  EXPECT_EQ(be16_at(peer.req, 76), assigned + 7);
  EXPECT_TRUE(peer.connected);
  EXPECT_GE(peer.target.received.size(), 2u) << "commands after the login arrive";
  EXPECT_EQ(user.window_changes, 0) << "their answers never reach the initiator";
}

TEST_F(IbSrp, TheSbftCarriesTheConnectionAndThePortAsInstalled) {
  attach();
  acpi_descriptor* desc = acpi_describe(&user.block);
  ASSERT_NE(desc, nullptr);
  ASSERT_NE(desc->model, nullptr);
  EXPECT_EQ(desc->model->complete(desc), 0);
  acpi_descriptor_add(desc);
  const std::string initiator = "1122334455667788" + hex_of(ibdev->gid.bytes + 8, 8);
  // The port changes after opening: the table shows it as it is now.
  ibdev->pkey = 0x8abc;
  ibdev->gid.bytes[15] ^= 0x5a;
  ASSERT_EQ(desc->model->install(record_install), 0);
  ASSERT_EQ(tables.size(), 1u);
  const ib_bytes& b = tables[0];
  ASSERT_EQ(b.size(), 136u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "sBFT");
  EXPECT_EQ(load_le32(&b[4]), 136u);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(load_le32(&b[24]), 0u);
  EXPECT_EQ(load_le16(&b[36]), 48u);
  EXPECT_EQ(load_le16(&b[38]), 56u);
  EXPECT_EQ(load_le16(&b[40]), 88u);
  EXPECT_EQ(hex_of(&b[48], 8), "0001000000000000");
  EXPECT_EQ(hex_of(&b[56], 16), initiator);
  EXPECT_EQ(hex_of(&b[72], 16), std::string(TARGET_EXT) + TARGET_IOC);
  EXPECT_EQ(hex_of(&b[88], 16), hex_of(ibdev->gid.bytes, 16));
  EXPECT_EQ(hex_of(&b[104], 16), DGID);
  EXPECT_EQ(hex_of(&b[120], 8), SERVICE);
  EXPECT_EQ(load_le16(&b[128]), 0x8abc);
  for (size_t i : {42, 43, 44, 45, 46, 47, 130, 131, 132, 133, 134, 135}) EXPECT_EQ(b[i], 0) << i;
  // The installer's first failure ends the walk and is returned.
  install_failure = -0x1c226182;
  EXPECT_EQ(desc->model->install(record_install), install_failure);
  acpi_descriptor_remove(desc);
}

TEST_F(IbSrp, ConnectionAndLoginRejectionsCloseTheDisk) {
  // Rejected by the communication manager, without an SRP answer.
  open_active();
  peer.target.memory_handle = ibdev->rdma_key;
  uint32_t opens = ibdev->open_count;
  peer.cm_reject = 28;
  ASSERT_EQ(open(root("")), 0);
  pump();
  EXPECT_EQ(user.closes, 1);
  // The rejection's private data (zeros here) reaches the initiator first,
  // which refuses it as no login answer.
  EXPECT_EQ(user.status, -0x3c754083);
  EXPECT_EQ(ibdev->open_count, opens);
  // Rejected by the SRP target: the login rejection rides in the CM reject.
  interface_restart(&user.block, 0);
  user.closes = 0;
  peer.cm_reject = 0;
  peer.target.login = fake_srp_target::login_mode::reject;
  peer.target.reject_reason = 0x00010002;
  ASSERT_EQ(open(root("")), 0);
  pump();
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(error_base_of(user.status), ZEPERM);
  EXPECT_EQ(ibdev->open_count, opens);
}

TEST_F(IbSrp, ResponsesLargerThanTheirBuffersFailTheCommand) {
  attach();
  fake_request req;
  std::vector<uint8_t> buf(BLOCK);
  // A response claiming sense data it does not carry.
  peer.target.rewrite = [](const bytes&, bytes& rsp) {
    rsp[18] |= SRP_RSP_SENSE_VALID;
    store_be32(&rsp[28], 4096);
  };
  ASSERT_EQ(block_device_read(&user.block, &req.data, 2, 1, buf.data(), buf.size()), 0);
  pump();
  EXPECT_EQ(req.closes, 1);
  EXPECT_NE(req.status, 0);
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(error_base_of(user.status), ZEINVAL);
}

TEST_F(IbSrp, AResponseLargerThanTheReceiveBufferEndsTheConnection) {
  attach();
  fake_request req;
  std::vector<uint8_t> buf(BLOCK, 0xee);
  peer.pad_rsp = 4096;  // beyond any receive buffer posted
  ASSERT_EQ(block_device_read(&user.block, &req.data, 2, 1, buf.data(), buf.size()), 0);
  pump();
  EXPECT_EQ(hca->oversized_drops, 1);
  // The failed receive closes the connection, and with it the command and
  // the disk, with the adapter's status.
  EXPECT_EQ(req.closes, 1);
  EXPECT_LT(req.status, 0);
  EXPECT_EQ(user.closes, 1);
  EXPECT_LT(user.status, 0);
  EXPECT_EQ(ibdev->open_count, 1u);
}

// The SAN layer attaching the disk by its "ib_srp" root path, as "sanhook"
// does, and collecting its sBFT with the other boot firmware tables.
TEST_F(IbSrp, SanDiskAttachesByRootPathAndInstallsItsSbft) {
  open_active();
  peer.target.memory_handle = ibdev->rdma_key;
  ticker tick{[this] {
                run(1);
                peer.target.respond();
              },
              false};
  uri* u = uri_parse(("ib_srp:" + root(hex_of(ibdev->gid.bytes, 16))).c_str());
  ASSERT_NE(u, nullptr);
  san_device* sandev = san_device_alloc(&u, 1, 0);
  ASSERT_NE(sandev, nullptr);
  tick.start();
  ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
  EXPECT_EQ(sandev->capacity.blocks, BLOCKS);
  std::vector<uint8_t> buf(2 * BLOCK);
  ASSERT_EQ(san_device_read(sandev, 9, 2, buf.data()), 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), peer.target.disk.begin() + 9 * BLOCK));
  ASSERT_EQ(acpi_tables_install(record_install), 0);
  size_t sbfts = 0;
  for (const ib_bytes& t : tables) {
    if (std::string(t.begin(), t.begin() + 4) != "sBFT") continue;
    sbfts++;
    ASSERT_EQ(t.size(), 136u);
    EXPECT_EQ(hex_of(&t[104], 16), DGID);
    EXPECT_EQ(hex_of(&t[88], 16), hex_of(ibdev->gid.bytes, 16));
  }
  EXPECT_EQ(sbfts, 1u);
  tick.stop();
  san_device_unregister(sandev);
  san_device_put(sandev);
  uri_put(u);
  pump(10);
}
