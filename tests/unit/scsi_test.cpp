// SCSI device against a scripted target: readiness retries, READ CAPACITY
// (10) and (16), READ/WRITE (10)/(16), sense handling and bad replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/process.h"
#include "core/xfer.h"
#include "net/storage/scsi.h"
#include "tests/host/fake_storage.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Runs the block device opened by scsi_open between a recording user and a scripted target. Each
// fixture test sets target.script, issues a request and calls target.pump, during which commands
// meet their scripted replies. Sent commands collect in target.seen and written data in
// target.written, while outcomes land in the user or in a fake_request. Tests of capacity,
// transfers and failures call ready() first, so that TEST UNIT READY is already behind them. The
// last two tests call the LUN and sense parsers directly.
constexpr uint8_t LUN[8] = {0, 1, 0, 2, 0, 0, 0, 0};

// Errors are returned negative, so the value is negated before bits 8 to 12 are cut out. For a
// failed command the tests expect the sense key there, such as 2 or 3.
uint32_t discriminator(int rc) { return (static_cast<uint32_t>(-rc) >> 8) & 0x1f; }
uint32_t module_of(int rc) { return (static_cast<uint32_t>(-rc) >> 16) & 0xff; }

// Fills from the last byte backwards, taking the low eight bits each round: be(512, 4) gives 00 00
// 02 00. Bits that do not fit in the given number of bytes are dropped.
std::vector<uint8_t> be(uint64_t v, int bytes) {
  std::vector<uint8_t> out(bytes);
  for (int i = bytes - 1; i >= 0; i--, v >>= 8) out[i] = uint8_t(v);
  return out;
}

// Builds fixed-format sense: the key is in byte 2 and the additional code pair in bytes 12 and 13.
// Byte 7 counts the bytes after it, 18 - 8 = 10.
std::vector<uint8_t> fixed_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

scsi_reply check_condition(uint8_t key) {
  scsi_reply r;
  r.status = SCSI_STATUS_CHECK_CONDITION;
  r.sense = fixed_sense(key, 0x29, 0x00);
  return r;
}

struct scsi_fixture : ::testing::Test {
  fake_block_user user;
  fake_scsi_target target;
  void SetUp() override {
    process_reset_for_test();
    // The process state is reset before opening, so that the device starts from a fresh one. A
    // fatal failure here makes gtest skip the test body.
    ASSERT_EQ(scsi_open(&user.block, &target.port.scsi, LUN), 0);
  }
  void TearDown() override { process_reset_for_test(); }
  // Makes the unit ready at the first TEST UNIT READY.
  void ready() {
    target.pump();
    ASSERT_EQ(user.window_changes, 1);
    // Forgets the readiness command, so that a test finds its own first command at seen[0].
    target.seen.clear();
    target.written.clear();
  }
};

}  // namespace

TEST_F(scsi_fixture, ReadyAfterTransientFailures) {
  int tur = 0;
  target.script = [&](const scsi_cmd& c) {
    EXPECT_EQ(c.cdb[0], 0x00);
    // The count rises before the comparison, so commands 1 to 3 fail and the fourth gets the
    // default reply, which counts as success. That is why tur ends at 4.
    return ++tur <= 3 ? check_condition(6) : scsi_reply{};
  };
  // Nothing is sent while the transport's window is closed.
  target.window = 0;
  target.pump();
  EXPECT_TRUE(target.seen.empty());
  EXPECT_EQ(data_transfer_window(&user.block), 0u);
  target.window = 5;
  data_transfer_window_changed(&target.port.scsi);
  target.pump();
  EXPECT_EQ(tur, 4);
  EXPECT_EQ(user.window_changes, 1);
  EXPECT_EQ(user.closes, 0);
  EXPECT_EQ(data_transfer_window(&user.block), 5u);
  EXPECT_EQ(memcmp(target.seen[0].lun, LUN, 8), 0);
}

TEST_F(scsi_fixture, TenthReadinessFailureClosesDevice) {
  target.script = [](const scsi_cmd&) { return check_condition(2); };
  target.pump();
  // The limit is ten attempts: the tenth failure closes the user with the last sense key, 2, in
  // the error. The user never hears of an open window.
  EXPECT_EQ(target.seen.size(), 10u);
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(error_base_of(user.status), ZEIO);
  EXPECT_EQ(discriminator(user.status), 2u);
  EXPECT_EQ(user.window_changes, 0);
}

TEST_F(scsi_fixture, ReadCapacity10) {
  ready();
  target.script = [](const scsi_cmd& c) {
    scsi_reply r;
    // READ CAPACITY returns the address of the last block, not a count, so 0x1fffff must be
    // reported as 0x200000 blocks.
    r.data = be(0x1fffff, 4);
    auto size = be(512, 4);
    r.data.insert(r.data.end(), size.begin(), size.end());
    return r;
  };
  fake_request req;
  ASSERT_EQ(block_device_read_capacity(&user.block, &req.data), 0);
  target.pump();
  ASSERT_EQ(target.seen.size(), 1u);
  EXPECT_EQ(target.seen[0].cdb[0], 0x25);
  EXPECT_EQ(target.seen[0].data_in_len, 8u);
  EXPECT_EQ(req.reports, 1);
  EXPECT_EQ(req.capacity.blocks, 0x200000u);
  EXPECT_EQ(req.capacity.blksize, 512u);
  EXPECT_EQ(req.capacity.max_count, 0xffffffffu);
  EXPECT_EQ(req.closes, 1);
  EXPECT_EQ(req.status, 0);
}

TEST_F(scsi_fixture, LargeDiskFallsBackToReadCapacity16) {
  ready();
  // This gives 5859375000 blocks, more than the 4294967296 that a 32-bit block address can reach.
  const uint64_t blocks = 3000000000000ull / 512;
  target.script = [&](const scsi_cmd& c) {
    scsi_reply r;
    if (c.cdb[0] == 0x25) {
      // A last block of 0xffffffff says that the size does not fit the ten-byte reply, which makes
      // the device ask again with the sixteen-byte command.
      r.data = {0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0};
    } else {
      r.data = be(blocks - 1, 8);
      auto size = be(512, 4);
      r.data.insert(r.data.end(), size.begin(), size.end());
      // Address and block size take 12 bytes. The other 20 are non-zero filler, so the result must
      // not depend on them being zero.
      r.data.resize(32, 0xaa);
    }
    return r;
  };
  fake_request req;
  ASSERT_EQ(block_device_read_capacity(&user.block, &req.data), 0);
  target.pump();
  ASSERT_EQ(target.seen.size(), 2u);
  const scsi_cmd& c16 = target.seen[1];
  EXPECT_EQ(c16.cdb[0], 0x9e);
  EXPECT_EQ(c16.cdb[1], 0x10);
  EXPECT_EQ(std::vector<uint8_t>(c16.cdb + 10, c16.cdb + 14), be(32, 4));
  EXPECT_EQ(c16.data_in_len, 32u);
  // Two commands were sent, but the request sees a single report: the first reply is not passed on
  // as a capacity.
  EXPECT_EQ(req.reports, 1);
  EXPECT_EQ(req.capacity.blocks, blocks);
  EXPECT_EQ(req.status, 0);
}

TEST_F(scsi_fixture, BadCapacityRepliesAreRejected) {
  ready();
  struct {
    const char* what;
    std::vector<uint8_t> data;
    // Negative when fewer bytes arrive than were asked for: 6 of the 8 expected gives -2.
    ssize_t overrun;
    uint32_t base;
  } cases[] = {
      {"short reply", {0, 0, 0x10, 0, 0, 0}, -2, ZERANGE},
      {"block size 0", {0, 0, 0x10, 0, 0, 0, 0, 0}, 0, ZEPROTO},
  };
  for (auto& k : cases) {
    target.script = [&](const scsi_cmd&) {
      scsi_reply r;
      r.data = k.data;
      r.overrun = k.overrun;
      return r;
    };
    fake_request req;
    ASSERT_EQ(block_device_read_capacity(&user.block, &req.data), 0);
    target.pump();
    EXPECT_EQ(req.reports, 0) << k.what;
    EXPECT_EQ(error_base_of(req.status), k.base) << k.what;
    EXPECT_EQ(module_of(req.status), SCSI_MODULE) << k.what;
  }
}

TEST_F(scsi_fixture, ReadWriteCommandForms) {
  ready();
  std::vector<uint8_t> buf(32 * 512, 0);
  struct {
    bool write;
    uint64_t lba;
    uint32_t count;
    // The ten-byte forms are 0x28 and 0x2a, the sixteen-byte forms 0x88 and 0x8a. The switch comes
    // once lba + count reaches 2^32: 0xffffffdf + 32 = 0xffffffff keeps 0x28, while a start one
    // block later needs 0x88, although its last block still fits in 32 bits.
    uint8_t opcode;
  } cases[] = {
      {false, 0x12345678, 8, 0x28},
      {false, 0x100000000ull - 33, 32, 0x28},  // ends at 2^32 - 1
      {false, 0x100000000ull - 32, 32, 0x88},  // reaches 2^32
      {false, 0x100000000ull - 16, 32, 0x88},  // crosses 2^32
      {false, 0, 0x10000, 0x88},               // count beyond the 16-bit field
      {true, 7, 2, 0x2a},
      {true, 0x123456789aull, 1, 0x8a},
  };
  for (auto& k : cases) {
    target.seen.clear();
    target.written.clear();
    // A count of 0x10000 would need 32 MiB, so the length is capped at the 16384 bytes of buf.
    // That case is about the command's form, not its data.
    size_t len = std::min<size_t>(size_t(k.count) * 512, buf.size());
    // Refilled each round because an earlier read leaves 0x5a behind. The pattern starts with 0
    // and ends with 0xf9, so finding 0x5a at both ends proves that the read filled the buffer.
    for (size_t i = 0; i < len; i++) buf[i] = uint8_t(i * 7);
    target.script = [&](const scsi_cmd&) {
      scsi_reply r;
      r.data.assign(len, 0x5a);
      return r;
    };
    fake_request req;
    int rc = k.write ? block_device_write(&user.block, &req.data, k.lba, k.count, buf.data(), len)
                     : block_device_read(&user.block, &req.data, k.lba, k.count, buf.data(), len);
    ASSERT_EQ(rc, 0);
    target.pump();
    ASSERT_EQ(target.seen.size(), 1u);
    const scsi_cmd& c = target.seen[0];
    SCOPED_TRACE(k.lba);
    EXPECT_EQ(c.cdb[0], k.opcode);
    // The short form has four address bytes from byte 2 and two count bytes from byte 7. The long
    // form has eight from byte 2 and four from byte 10.
    if (k.opcode == 0x28 || k.opcode == 0x2a) {
      EXPECT_EQ(std::vector<uint8_t>(c.cdb + 2, c.cdb + 6), be(k.lba, 4));
      EXPECT_EQ(std::vector<uint8_t>(c.cdb + 7, c.cdb + 9), be(k.count, 2));
    } else {
      EXPECT_EQ(std::vector<uint8_t>(c.cdb + 2, c.cdb + 10), be(k.lba, 8));
      EXPECT_EQ(std::vector<uint8_t>(c.cdb + 10, c.cdb + 14), be(k.count, 4));
    }
    if (k.write) {
      EXPECT_EQ(c.data_in, nullptr);
      ASSERT_EQ(c.data_out_len, len);
      EXPECT_EQ(target.written[0], std::vector<uint8_t>(buf.begin(), buf.begin() + len));
    } else {
      EXPECT_EQ(c.data_out, nullptr);
      EXPECT_EQ(c.data_in_len, len);
      EXPECT_EQ(buf[0], 0x5a);
      EXPECT_EQ(buf[len - 1], 0x5a);
    }
    EXPECT_EQ(req.closes, 1);
    EXPECT_EQ(req.status, 0);
  }
}

TEST_F(scsi_fixture, FailedCommandsReportSenseKeyOrShortData) {
  ready();
  uint8_t buf[1024];
  struct {
    scsi_reply reply;
    uint32_t base;
    // The sense key if the target supplied one, otherwise 0, as with missing sense or short data.
    uint32_t disc;
  } cases[] = {
      {check_condition(3), ZEIO, 3},                          // medium error
      {{SCSI_STATUS_CHECK_CONDITION, {}, {}, 0}, ZEIO, 0},    // no sense data
      {{SCSI_STATUS_GOOD, {}, std::vector<uint8_t>(512), -512}, ZERANGE, 0},  // half the data
  };
  for (auto& k : cases) {
    target.script = [&](const scsi_cmd&) { return k.reply; };
    fake_request req;
    ASSERT_EQ(block_device_read(&user.block, &req.data, 0, 2, buf, sizeof(buf)), 0);
    target.pump();
    EXPECT_EQ(error_base_of(req.status), k.base);
    EXPECT_EQ(discriminator(req.status), k.disc);
  }
  // The transport's own failure is passed on as given.
  int failure = error(ZECONNRESET, MC_NET, 13);
  target.script = [&](const scsi_cmd&) {
    scsi_reply r;
    r.no_response = true;
    r.close_status = failure;
    return r;
  };
  fake_request req;
  ASSERT_EQ(block_device_read(&user.block, &req.data, 0, 2, buf, sizeof(buf)), 0);
  target.pump();
  // The whole code is compared, not just its base, since the device must not wrap or replace a
  // transport error.
  EXPECT_EQ(req.status, failure);
  // A transport that cannot take the command fails the request at once.
  target.issue_rc = error(ZEOPNOTSUPP, MC_NET, 13);
  fake_request refused;
  EXPECT_EQ(block_device_read(&user.block, &refused.data, 0, 2, buf, sizeof(buf)),
            target.issue_rc);
  // The caller already has the error as the return value, so the request is not closed as well.
  EXPECT_EQ(refused.closes, 0);
}

TEST_F(scsi_fixture, TransportCloseEndsCommandsAndUser) {
  ready();
  uint8_t buf[512];
  fake_request req;
  ASSERT_EQ(block_device_read(&user.block, &req.data, 0, 1, buf, sizeof(buf)), 0);
  int failure = error(ZECONNRESET, MC_NET, 13);
  // No pump has run since the read was issued, so the command is still outstanding when the
  // transport goes away. The same status must reach both the request and the user.
  interface_shutdown(&target.port.scsi, failure);
  EXPECT_EQ(req.status, failure);
  EXPECT_EQ(user.status, failure);
}

// Each dash-separated group is a hexadecimal number stored as two big-endian bytes, so "5" becomes
// 00 05. Up to four groups are accepted, and missing ones are zero, as is the whole LUN for null
// text. A fifth group or a value above ffff is refused.
TEST(Scsi, ParseLun) {
  struct {
    const char* text;
    int ok;
    std::vector<uint8_t> lun;
  } cases[] = {
      {nullptr, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"1-2", 1, {0, 1, 0, 2, 0, 0, 0, 0}},
      {"abcd-1-2-ffff", 1, {0xab, 0xcd, 0, 1, 0, 2, 0xff, 0xff}},
      {"5", 1, {0, 5, 0, 0, 0, 0, 0, 0}},
      {"1:2", 0, {}},
      {"1-2-3-4-5", 0, {}},
      {"10000", 0, {}},
  };
  for (auto& k : cases) {
    uint8_t lun[8];
    int rc = scsi_parse_lun(k.text, lun);
    SCOPED_TRACE(k.text ? k.text : "(none)");
    if (k.ok) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(std::vector<uint8_t>(lun, lun + 8), k.lun);
    } else {
      EXPECT_EQ(error_base_of(rc), ZEINVAL);
    }
  }
}

TEST(Scsi, ParseSense) {
  scsi_sns sense;
  auto fixed = fixed_sense(0x05, 0x24, 0x01);
  scsi_parse_sense(fixed.data(), fixed.size(), &sense);
  EXPECT_EQ(sense.code, 0x70);
  EXPECT_EQ(sense.key, 0x05);
  // Points into sense itself, so the later checks through it see the result of the latest parse.
  // Comparing bytes keeps the test independent of host byte order.
  const uint8_t* additional = reinterpret_cast<const uint8_t*>(&sense.additional);
  EXPECT_EQ(additional[0], 0x24);
  EXPECT_EQ(additional[1], 0x01);

  // Descriptor format keeps the key in byte 1 and the additional code in byte 2, unlike the fixed
  // format's bytes 2 and 12.
  const uint8_t descriptor[8] = {0x72, 0x04, 0x44, 0x00, 0, 0, 0, 0};
  scsi_parse_sense(descriptor, sizeof(descriptor), &sense);
  EXPECT_EQ(sense.code, 0x72);
  EXPECT_EQ(sense.key, 0x04);
  EXPECT_EQ(additional[0], 0x44);

  // Too short for anything: all zero, nothing read beyond the 3 bytes.
  const uint8_t tiny[3] = {0x70, 0, 3};
  scsi_parse_sense(tiny, sizeof(tiny), &sense);
  // The previous parse left 0x72 and 4 here, so zeros show that the result is cleared, even though
  // byte 2 of the input holds a 3.
  EXPECT_EQ(sense.code, 0);
  EXPECT_EQ(sense.key, 0);
  // Fixed format cut before byte 14: the key but no additional code.
  scsi_parse_sense(fixed.data(), 8, &sense);
  EXPECT_EQ(sense.key, 0x05);
  EXPECT_EQ(sense.additional, 0);
}
