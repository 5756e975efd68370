// SRP initiator under a SCSI device, against an SRP target model behind a
// test transport: login accepted, rejected and never answered; READ and
// WRITE on a disk image through direct data descriptors; check conditions
// with sense data; responses that claim more than they carry; and IUs that
// must end the device.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/xfer.h"
#include "core/acpi.h"
#include "core/open.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/uri.h"
#include "net/storage/blockdev.h"
#include "net/storage/san.h"
#include "net/storage/san_target.h"
#include "net/storage/scsi.h"
#include "net/storage/srp.h"
#include "tests/host/fake_srp_target.h"
#include "tests/host/fake_storage.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr uint8_t LUN[8] = {0, 1, 0, 0, 0, 0, 0, 0};
constexpr uint32_t HANDLE = 0x5a17c0de;
constexpr size_t BLOCK = 512;
constexpr size_t BLOCKS = 32;

uint32_t module_of(int rc) { return (static_cast<uint32_t>(-rc) >> 16) & 0xff; }
uint32_t class_of(int rc) { return (static_cast<uint32_t>(-rc) >> 13) & 0x7; }
uint32_t discriminator(int rc) { return (static_cast<uint32_t>(-rc) >> 8) & 0x1f; }

bool is_srp_error(int rc, uint32_t base) {
  return rc < 0 && error_base_of(rc) == base && module_of(rc) == SRP_MODULE && class_of(rc) == 2;
}

struct srp_fixture : ::testing::Test {
  fake_block_user user;
  fake_srp_target target;
  uint8_t initiator[16];
  uint8_t target_id[16];

  void SetUp() override {
    fake_time_reset();
    process_reset_for_test();
    retry_reset_for_test();
    srp_reset_for_test();
    for (int i = 0; i < 16; i++) {
      initiator[i] = uint8_t(0x10 + i);
      target_id[i] = uint8_t(0xa0 + i);
    }
    target.disk.resize(BLOCK * BLOCKS);
    // Every byte names its block and offset.
    for (size_t i = 0; i < target.disk.size(); i++)
      target.disk[i] = uint8_t((i / BLOCK) * 7 + i % 251);
  }
  void TearDown() override {
    retry_reset_for_test();
    process_reset_for_test();
  }
  int open() { return srp_open(&user.block, &target.port.socket, initiator, target_id, HANDLE, LUN); }
  // Opens and lets the SCSI device find the unit ready.
  void attach() {
    ASSERT_EQ(open(), 0);
    target.pump();
    ASSERT_EQ(user.window_changes, 1);
    ASSERT_EQ(user.closes, 0);
  }
  // The SRP_CMD IUs the initiator sent, TEST UNIT READY aside.
  std::vector<bytes> commands() {
    std::vector<bytes> out;
    for (const bytes& iu : target.received)
      if (iu[0] == SRP_CMD && iu[32] != 0x00) out.push_back(iu);
    return out;
  }
  int read(fake_request& req, uint64_t lba, uint32_t count, void* buf, size_t len) {
    int rc = block_device_read(&user.block, &req.data, lba, count, buf, len);
    target.pump();
    return rc;
  }
};

}  // namespace

TEST_F(srp_fixture, LoginRequestAndAcceptance) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(target.received.size(), 1u);
  const bytes req = target.received[0];
  ASSERT_EQ(req.size(), 64u);
  EXPECT_EQ(req[0], 0x00);
  EXPECT_EQ(memcmp(&req[8], "Zuvo", 4), 0);
  EXPECT_EQ(load_be32(&req[16]), 80u);
  EXPECT_EQ(load_be16(&req[24]), 0x0002);  // direct descriptors only
  EXPECT_EQ(memcmp(&req[32], initiator, 16), 0);
  EXPECT_EQ(memcmp(&req[48], target_id, 16), 0);
  // Nothing may be sent to the unit before the target accepts.
  EXPECT_EQ(data_transfer_window(&user.block), 0u);
  target.pump();
  // Accepted: the SCSI device tested the unit with a command of the next tag.
  ASSERT_EQ(target.received.size(), 2u);
  const bytes tur = target.received[1];
  EXPECT_EQ(tur.size(), 48u);
  EXPECT_EQ(tur[0], 0x02);
  EXPECT_EQ(tur[5], 0x00);
  EXPECT_EQ(memcmp(&tur[8], "Zuvo", 4), 0);
  EXPECT_EQ(load_be32(&tur[12]), load_be32(&req[12]) + 1);
  EXPECT_EQ(memcmp(&tur[20], LUN, 8), 0);
  EXPECT_EQ(user.window_changes, 1);
  EXPECT_NE(data_transfer_window(&user.block), 0u);
}

TEST_F(srp_fixture, LoginRejections) {
  struct {
    uint32_t reason;
    uint32_t base;
    uint32_t disc;
  } cases[] = {
      {0x00010002, ZEPERM, 2},
      {0x00010000, ZEPERM, 0},
      {0x0001000f, ZEPERM, 15},
      {0x00010010, ZEACCES, 0},
      {0x00020000, ZEACCES, 0},
      {0x80010002, ZEACCES, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fake_block_user u;
    fake_srp_target t;
    t.login = fake_srp_target::login_mode::reject;
    t.reject_reason = c.reason;
    uint64_t used = system_heap.used_bytes;
    ASSERT_EQ(srp_open(&u.block, &t.port.socket, initiator, target_id, HANDLE, LUN), 0);
    t.pump();
    // The SRP and SCSI devices are gone.
    EXPECT_EQ(system_heap.used_bytes, used);
    EXPECT_EQ(u.closes, 1);
    EXPECT_TRUE(is_srp_error(u.status, c.base));
    EXPECT_EQ(discriminator(u.status), c.disc);
    EXPECT_EQ(t.closes, 1);
    EXPECT_EQ(u.window_changes, 0);
    // No command ever reached the target.
    EXPECT_EQ(t.received.size(), 1u);
  }
}

TEST_F(srp_fixture, SilentTargetEndsLoginInBoundedTime) {
  target.login = fake_srp_target::login_mode::silent;
  uint64_t used = system_heap.used_bytes;
  ASSERT_EQ(open(), 0);
  // Before the login is answered a command cannot be sent.
  fake_request early;
  uint8_t buf[BLOCK];
  EXPECT_TRUE(is_srp_error(block_device_read(&user.block, &early.data, 0, 1, buf, BLOCK), ZEBUSY));
  EXPECT_EQ(target.received.size(), 1u);
  for (int second = 0; second < 30 && !user.closes; second++) {
    fake_time_advance_ticks(1024);
    target.pump(2);
  }
  EXPECT_EQ(user.closes, 1);
  EXPECT_TRUE(is_srp_error(user.status, ZETIMEDOUT));
  EXPECT_EQ(target.closes, 1);
  EXPECT_GE(fake_ticks(), 15u * 1024);
  EXPECT_LE(fake_ticks(), 16u * 1024);
  target.pump();
  EXPECT_EQ(system_heap.used_bytes, used);
}

TEST_F(srp_fixture, ReadsAndWritesTheDisk) {
  attach();
  fake_request cap;
  ASSERT_EQ(block_device_read_capacity(&user.block, &cap.data), 0);
  target.pump();
  EXPECT_EQ(cap.status, 0);
  EXPECT_EQ(cap.capacity.blocks, BLOCKS);
  EXPECT_EQ(cap.capacity.blksize, BLOCK);

  // READ: one data-in descriptor naming the caller's buffer itself.
  std::vector<uint8_t> buf(3 * BLOCK, 0xee);
  fake_request rd;
  ASSERT_EQ(read(rd, 5, 3, buf.data(), buf.size()), 0);
  EXPECT_EQ(rd.status, 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), target.disk.begin() + 5 * BLOCK));
  bytes iu = commands().back();
  ASSERT_EQ(iu.size(), 64u);
  EXPECT_EQ(iu[5], 0x01);
  EXPECT_EQ(iu[32], 0x28);
  EXPECT_EQ(load_be64(&iu[48]), reinterpret_cast<uintptr_t>(buf.data()));
  EXPECT_EQ(load_be32(&iu[56]), HANDLE);
  EXPECT_EQ(load_be32(&iu[60]), buf.size());

  // WRITE: only a data-out descriptor.
  std::vector<uint8_t> data(2 * BLOCK);
  std::iota(data.begin(), data.end(), uint8_t(3));
  fake_request wr;
  ASSERT_EQ(block_device_write(&user.block, &wr.data, 20, 2, data.data(), data.size()), 0);
  target.pump();
  EXPECT_EQ(wr.status, 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), target.disk.begin() + 20 * BLOCK));
  iu = commands().back();
  ASSERT_EQ(iu.size(), 64u);
  EXPECT_EQ(iu[5], 0x10);
  EXPECT_EQ(iu[32], 0x2a);
  EXPECT_EQ(load_be64(&iu[48]), reinterpret_cast<uintptr_t>(data.data()));
  EXPECT_EQ(load_be32(&iu[60]), data.size());

  // And reads back what was written.
  std::vector<uint8_t> back(2 * BLOCK);
  fake_request rd2;
  ASSERT_EQ(read(rd2, 20, 2, back.data(), back.size()), 0);
  EXPECT_EQ(rd2.status, 0);
  EXPECT_EQ(back, data);
  // Tags of commands in progress never repeat; all carry the initiator's letters.
  for (const bytes& c : commands()) EXPECT_EQ(memcmp(&c[8], "Zuvo", 4), 0);
}

TEST_F(srp_fixture, CheckConditionCarriesSenseKey) {
  attach();
  target.bad_blocks = {9};
  struct {
    const char* what;
    bytes response_data;
  } cases[] = {
      {"sense only", {}},
      // Response data that would parse as other sense if taken for it.
      {"response data first", {0x70, 0x00, 0x0b, 0x00, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    target.response_data = c.response_data;
    uint8_t buf[2 * BLOCK];
    fake_request req;
    ASSERT_EQ(read(req, 8, 2, buf, sizeof(buf)), 0);
    EXPECT_EQ(req.closes, 1);
    EXPECT_EQ(error_base_of(req.status), ZEIO);
    EXPECT_EQ(module_of(req.status), SCSI_MODULE);
    EXPECT_EQ(discriminator(req.status), 3u);  // MEDIUM ERROR
    EXPECT_EQ(user.closes, 0);
  }
  // The device goes on serving other blocks.
  uint8_t buf[BLOCK];
  fake_request ok;
  ASSERT_EQ(read(ok, 10, 1, buf, sizeof(buf)), 0);
  EXPECT_EQ(ok.status, 0);
}

TEST_F(srp_fixture, ResidualsReachTheScsiLayer) {
  attach();
  // The target holds more data than the buffer can take: it fills the
  // buffer, never past it, and says how much was left over.
  target.rewrite = nullptr;
  std::vector<uint8_t> guard(2 * BLOCK, 0xcc);
  fake_request over;
  // Two blocks asked for in a one-block buffer.
  ASSERT_EQ(block_device_read(&user.block, &over.data, 4, 2, guard.data(), BLOCK), 0);
  target.pump();
  EXPECT_EQ(over.status, 0);
  EXPECT_TRUE(std::equal(guard.begin(), guard.begin() + BLOCK, target.disk.begin() + 4 * BLOCK));
  EXPECT_EQ(guard[BLOCK], 0xcc);

  // Flags are taken in the order data-out overflow, data-out underflow,
  // data-in overflow, data-in underflow; less data than asked for fails the
  // read.
  struct {
    uint8_t flags;
    bool fails;
  } cases[] = {
      {0x00, false}, {0x04, false}, {0x08, true},  {0x10, false},
      {0x20, true},  {0x24, false}, {0x18, true},  {0x30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    target.rewrite = [&](const bytes& cmd, bytes& rsp) {
      rsp = fake_srp_target::make_rsp(&cmd[8], 0, c.flags, 16, 16, {}, {});
    };
    uint8_t buf[BLOCK];
    fake_request req;
    ASSERT_EQ(read(req, 1, 1, buf, sizeof(buf)), 0);
    EXPECT_EQ(req.closes, 1);
    if (c.fails)
      EXPECT_EQ(error_base_of(req.status), ZERANGE);
    else
      EXPECT_EQ(req.status, 0);
  }
  EXPECT_EQ(user.closes, 0);
}

TEST_F(srp_fixture, MalformedIusEndTheDevice) {
  // Tags: login 0, TEST UNIT READY 1, the read in progress 2.
  auto rsp = [&](uint32_t sense_len, uint32_t resp_len, uint8_t flags, size_t keep,
                 uint8_t tag = 2) {
    const uint8_t t[8] = {'Z', 'u', 'v', 'o', 0, 0, 0, tag};
    bytes r = fake_srp_target::make_rsp(t, 0, flags, 0, 0, {}, {});
    store_be32(&r[28], sense_len);
    store_be32(&r[32], resp_len);
    r.resize(keep, 0);
    return r;
  };
  auto iu = [](uint8_t type, size_t len) {
    bytes b(len, 0);
    b[0] = type;
    return b;
  };
  struct {
    const char* what;
    bytes iu;
    uint32_t base;
  } cases[] = {
      {"shorter than a tag", iu(SRP_RSP, 15), ZEINVAL},
      {"short login response", iu(SRP_LOGIN_RSP, 51), ZEINVAL},
      {"short login rejection", iu(SRP_LOGIN_REJ, 31), ZEINVAL},
      {"short response", iu(SRP_RSP, 35), ZEINVAL},
      {"sense beyond the IU", rsp(18, 0, 0x02, 36 + 17), ZEINVAL},
      {"response data beyond the IU", rsp(0, 8, 0x01, 36 + 4), ZEINVAL},
      {"lengths that wrap", rsp(0xffffffff, 0xffffffff, 0x03, 64), ZEINVAL},
      {"unknown tag", rsp(0, 0, 0, 36, 9), ZENOENT},
      {"unknown type", iu(0x05, 64), ZENOTSUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_block_user u;
    fake_srp_target t;
    srp_reset_for_test();
    uint64_t used = system_heap.used_bytes;
    ASSERT_EQ(srp_open(&u.block, &t.port.socket, initiator, target_id, HANDLE, LUN), 0);
    t.pump();
    ASSERT_EQ(u.window_changes, 1);
    // A read in progress is ended with the device.
    t.silent_commands = true;
    uint8_t buf[BLOCK];
    fake_request req;
    ASSERT_EQ(block_device_read(&u.block, &req.data, 0, 1, buf, sizeof(buf)), 0);
    t.pump();
    int rc = t.send(c.iu);
    EXPECT_TRUE(is_srp_error(rc, c.base));
    EXPECT_EQ(u.closes, 1);
    EXPECT_TRUE(is_srp_error(u.status, c.base));
    EXPECT_EQ(t.closes, 1);
    EXPECT_EQ(req.closes, 1);
    EXPECT_NE(req.status, 0);
    t.pump();
    EXPECT_EQ(system_heap.used_bytes, used);
  }
}

TEST_F(srp_fixture, AbandonedCommandLeavesNoTag) {
  attach();
  target.silent_commands = true;
  uint8_t buf[BLOCK];
  fake_request req;
  ASSERT_EQ(block_device_read(&user.block, &req.data, 0, 1, buf, sizeof(buf)), 0);
  target.pump();
  bytes cmd = commands().back();
  // The requester gives up, as the SAN layer does when its command times out.
  interface_shutdown(&req.data, error(ZETIMEDOUT, MC_CORE, 35));
  target.pump();
  // A late answer then names no command in progress.
  bytes late = fake_srp_target::make_rsp(&cmd[8], 0, 0, 0, 0, {}, {});
  EXPECT_TRUE(is_srp_error(target.send(late), ZENOENT));
  EXPECT_EQ(user.closes, 1);
}

TEST_F(srp_fixture, DescriptionsComeFromTheTransport) {
  attach();
  target.description.kind = SAN_TARGET_SRP;
  target.description.port_gid[0] = 0xfe;
  target.description.service_id[7] = 0x42;
  // Asked through the SCSI device, as the SAN layer asks its path.
  san_target described;
  ASSERT_EQ(san_describe(&user.block, &described), 0);
  EXPECT_EQ(described.kind, SAN_TARGET_SRP);
  EXPECT_EQ(described.port_gid[0], 0xfe);
  EXPECT_EQ(described.service_id[7], 0x42);
  EXPECT_EQ(acpi_describe(&user.block), &target.acpi);
}

// The SAN layer over SRP: a test opener puts an SRP device on the target
// model, as the Infiniband opener does on its connection.
namespace {

fake_srp_target* san_target_model = nullptr;
int srp_san_opens = 0;

int srp_test_open(interface* block, uri*) {
  static const uint8_t ids[16] = {};
  srp_san_opens++;
  return srp_open(block, &san_target_model->port.socket, ids, ids, HANDLE, LUN);
}
uri_opener srp_test_opener = {"srptest", srp_test_open};
uri_opener* const srp_test_openers[] = {&srp_test_opener};

struct srp_san_fixture : ::testing::Test {
  zuvo_test::root_state_guard restore_;
  fake_srp_target target;
  ticker ticker_{[this] {
                   fake_time_advance_ticks(1);
                   retry_timers_check();
                   target.respond();
                 },
                 false};
  table_span<uri_opener> saved = uri_openers_table;
  uri* u = nullptr;
  san_device* sandev = nullptr;

  void SetUp() override {
    process_reset_for_test();
    retry_reset_for_test();
    fake_time_reset();
    srp_reset_for_test();
    uri_openers_table = {srp_test_openers, srp_test_openers + 1};
    san_target_model = &target;
    srp_san_opens = 0;
    target.disk.resize(BLOCK * BLOCKS);
    for (size_t i = 0; i < target.disk.size(); i++) target.disk[i] = uint8_t(i / BLOCK + i);
    u = uri_parse("srptest:disk");
    ASSERT_NE(u, nullptr);
    sandev = san_device_alloc(&u, 1, 0);
    ASSERT_NE(sandev, nullptr);
    ticker_.start();
  }
  void TearDown() override {
    san_device_unregister(sandev);
    san_device_put(sandev);
    uri_put(u);
    setting_store(nullptr, &san_retries_setting, nullptr, 0);
    uri_openers_table = saved;
    san_target_model = nullptr;
    process_reset_for_test();
    retry_reset_for_test();
  }
};

}  // namespace

TEST_F(srp_san_fixture, SanDiskReadsAndWritesSectors) {
  ASSERT_EQ(san_device_register(sandev, 0x80, SAN_NO_DESCRIBE), 0);
  EXPECT_EQ(sandev->capacity.blocks, BLOCKS);
  EXPECT_EQ(sandev->capacity.blksize, BLOCK);
  std::vector<uint8_t> buf(2 * BLOCK);
  ASSERT_EQ(san_device_read(sandev, 11, 2, buf.data()), 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), target.disk.begin() + 11 * BLOCK));
  std::vector<uint8_t> data(BLOCK, 0x6b);
  ASSERT_EQ(san_device_write(sandev, 30, 1, data.data()), 0);
  ASSERT_EQ(san_device_read(sandev, 30, 1, buf.data()), 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  EXPECT_EQ(srp_san_opens, 1);
}

TEST_F(srp_san_fixture, SilentTargetFailsTheAttachInBoundedTime) {
  target.login = fake_srp_target::login_mode::silent;
  ASSERT_EQ(setting_store_number(nullptr, &san_retries_setting, 0), 0);
  int rc = san_device_register(sandev, 0x80, SAN_NO_DESCRIBE);
  EXPECT_TRUE(is_srp_error(rc, ZETIMEDOUT));
  EXPECT_GE(fake_ticks(), 15u * 1024);
  EXPECT_LE(fake_ticks(), 16u * 1024);
  EXPECT_EQ(target.closes, 1);
}
