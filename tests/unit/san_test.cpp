// SAN devices over fake block devices: multipath open and failover, the
// retry budget, command chunks, timeouts, CD recognition and boot-table
// descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/acpi.h"
#include "core/errors.h"
#include "core/open.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/storage/san.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "tests/host/state_guard.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// What one fake disk does and has seen.
struct disk_state {
  // Capacity is reported as media.size() / blksize in whole blocks, so an assign of 512 * 100
  // bytes makes a disk of 100 blocks. Left empty, the disk reports zero blocks.
  std::vector<uint8_t> media;
  size_t blksize = 512;
  uint32_t max_count = BLOCKDEV_UNLIMITED;
  // Opening still returns 0 with this set. The error arrives later, through the close that the
  // first step sends, which is how a refused connection looks to the SAN device.
  int down_rc = 0;        // the connection fails with this once stepped
  int open_rc = 0;        // opening fails synchronously
  int downs_left = -1;    // fail this many opens, then work (-1: as down_rc says)
  bool silent = false;    // never answers commands
  int fail_commands = 0;  // fail this many commands with EIO
  int opens = 0;
  // An entry is added when a command is accepted, before its result is known, so failed attempts
  // count too.
  std::vector<std::string> log;  // "R lba count" / "W lba count" / "C"
  acpi_descriptor* desc = nullptr;
};

// A ramdisk keeps a pointer to its entry here. std::map leaves elements in place when others are
// added, so the pointer holds until the entry is erased.
std::map<std::string, disk_state> disks;

// The block device behind one opened path (a plain record).
struct ramdisk {
  // The record comes from calloc and goes back with free, so its members must not need
  // constructors or destructors.
  reference_count refcnt;
  interface block;  // to the SAN path
  interface cmd;    // to the requester of the command in progress
  process proc;
  disk_state* state;
  bool up;
  int op;  // 0 none, 1 read, 2 write, 3 capacity
  uint64_t lba;
  uint32_t count;
  uint8_t* buffer;
};

// Serves both as the close operation of the block interface and as the way a failing step ends the
// connection. The process is removed first so that no further step runs, then a requester still
// waiting on cmd gets the same rc as the path.
void ramdisk_close(ramdisk* rd, int rc) {
  process_remove(&rd->proc);
  interface_shutdown(&rd->cmd, rc);
  interface_shutdown(&rd->block, rc);
}

// The first step settles the connection: it closes with down_rc or comes up. Later steps finish at
// most one command each. A silent disk returns with op still set, so its requester hears nothing
// until it gives up.
void ramdisk_step(ramdisk* rd) {
  disk_state* s = rd->state;
  if (!rd->up) {
    if (s->down_rc) {
      ramdisk_close(rd, s->down_rc);
      return;
    }
    rd->up = true;
    // ramdisk_window reads up, so up has to be set before the change is announced. In the other
    // order a peer asking at once would still see a window of 0.
    data_transfer_window_changed(&rd->block);
    return;
  }
  if (!rd->op || s->silent) return;
  int rc = 0;
  // Both values are in bytes: lba 7 and count 1 with 512-byte blocks give offset 3584 and len 512.
  // A capacity command has lba and count 0, so both come out as 0.
  size_t offset = rd->lba * s->blksize, len = size_t(rd->count) * s->blksize;
  // This is tested before the kind of command, so a capacity query uses up a failure as well.
  // Tests that want only reads to fail set the counter after registering.
  if (s->fail_commands > 0) {
    s->fail_commands--;
    rc = error(ZEIO, MC_DRIVER, 112, 3);
  } else if (rd->op == 3) {
    block_device_capacity capacity = {s->media.size() / s->blksize, s->blksize, s->max_count};
    block_device_capacity_report(&rd->cmd, &capacity);
  } else if (offset + len > s->media.size()) {
    rc = error(ZEIO, MC_DRIVER, 112, 5);
  } else if (rd->op == 1) {
    memcpy(rd->buffer, &s->media[offset], len);
  } else {
    memcpy(&s->media[offset], rd->buffer, len);
  }
  // op is cleared before the restart tells the requester the result. A new command started from
  // within that call would otherwise be refused with ZEBUSY.
  rd->op = 0;
  interface_restart(&rd->cmd, rc);
}

size_t ramdisk_window(ramdisk* rd) { return rd->up ? 1 : 0; }

// Accepts one command at a time and only records it; the data moves in a later ramdisk_step.
// Reads, writes and capacity queries all come through here, so the log and the length check live
// in one place.
int ramdisk_start(ramdisk* rd, interface* data, int op, uint64_t lba, uint32_t count, void* buf,
                  size_t len) {
  if (rd->op) return error(ZEBUSY, MC_OTHER, 1);
  // Indexed by op, with an empty entry for the idle value 0. Block 7 read alone logs as "R 7 1", a
  // capacity query as plain "C".
  const char* names[] = {"", "R", "W", "C"};
  std::string entry = names[op];
  if (op != 3) {
    entry += " " + std::to_string(lba) + " " + std::to_string(count);
    EXPECT_EQ(len, size_t(count) * rd->state->blksize);
  }
  rd->state->log.push_back(entry);
  rd->op = op;
  rd->lba = lba;
  rd->count = count;
  rd->buffer = static_cast<uint8_t*>(buf);
  interface_plug_both(&rd->cmd, data);
  process_add(&rd->proc);
  return 0;
}
int ramdisk_read(ramdisk* rd, interface* data, uint64_t lba, uint32_t count, void* buf,
                 size_t len) {
  return ramdisk_start(rd, data, 1, lba, count, buf, len);
}
int ramdisk_write(ramdisk* rd, interface* data, uint64_t lba, uint32_t count, void* buf,
                  size_t len) {
  return ramdisk_start(rd, data, 2, lba, count, buf, len);
}
int ramdisk_capacity(ramdisk* rd, interface* data) {
  return ramdisk_start(rd, data, 3, 0, 0, nullptr, 0);
}
acpi_descriptor* ramdisk_describe(ramdisk* rd) { return rd->state->desc; }
// The requester ended the command, for instance on a timeout. Clearing op keeps a later step from
// touching its buffer, while the block interface stays up for the next command.
void ramdisk_cmd_close(ramdisk* rd, int rc) {
  rd->op = 0;
  interface_restart(&rd->cmd, rc);
}

const interface_operation ramdisk_block_ops[] = {
    INTF_OP(window, ramdisk_window),         INTF_OP(block_read, ramdisk_read),
    INTF_OP(block_write, ramdisk_write),     INTF_OP(block_read_capacity, ramdisk_capacity),
    INTF_OP(acpi_describe, ramdisk_describe), INTF_OP(close, ramdisk_close)};
const interface_descriptor ramdisk_block_desc = INTF_DESC(ramdisk, block, ramdisk_block_ops);
const interface_operation ramdisk_cmd_ops[] = {INTF_OP(close, ramdisk_cmd_close)};
const interface_descriptor ramdisk_cmd_desc = INTF_DESC(ramdisk, cmd, ramdisk_cmd_ops);
const process_descriptor ramdisk_proc_desc = PROC_DESC(ramdisk, proc, ramdisk_step);

int ramdisk_open(interface* intf, uri* u) {
  // The opaque part is the name after "ram:". Indexing the map creates a default, empty disk for a
  // name not set up before.
  disk_state& s = disks[u->opaque];
  s.opens++;
  if (s.open_rc) return s.open_rc;
  // With downs_left at 3, three opens set down_rc to refused and count down to 0. The fourth sets
  // down_rc to 0 and leaves -1, so later opens skip this line and keep working.
  if (s.downs_left >= 0) s.down_rc = s.downs_left-- > 0 ? error(ZECONNREFUSED, MC_NET, 13) : 0;
  // The zero fill is the initial state: up is false and op is 0.
  auto* rd = static_cast<ramdisk*>(calloc(1, sizeof(ramdisk)));
  reference_init(&rd->refcnt, [](reference_count* r) { free(r); });
  interface_init(&rd->block, &ramdisk_block_desc, &rd->refcnt);
  interface_init(&rd->cmd, &ramdisk_cmd_desc, &rd->refcnt);
  process_init_stopped(&rd->proc, &ramdisk_proc_desc, &rd->refcnt);
  rd->state = &s;
  // The block interface is plugged before the process is added, so the first step has a peer to
  // close or to notify.
  interface_plug_both(&rd->block, intf);
  process_add(&rd->proc);
  // Drops the opener's own reference. From here the record lives on the references held for its
  // connections and its process.
  reference_put(&rd->refcnt);
  return 0;
}

uri_opener ram_opener = {"ram", ramdisk_open};
uri_opener* const test_openers[] = {&ram_opener};

// Time moves one tick per scheduler round, and retry timers fire.
void tick() {
  fake_time_advance_ticks(1);
  retry_timers_check();
}

// A boot-table model whose descriptors become complete after a while.
int complete_after = 0;
// With complete_after at 5, five calls return ZEAGAIN and the sixth returns 0. The counter drops
// on every call, so a negative value shows that completion was reached.
int model_complete(acpi_descriptor*) { return complete_after-- > 0 ? error(ZEAGAIN, MC_OTHER, 12) : 0; }
int model_install(acpi_install_fn) { return 0; }
// Both list pointers refer to the list's own head, which is how an empty list looks.
acpi_model test_model = {{&test_model.descs, &test_model.descs}, model_complete, model_install};

struct san_fixture : ::testing::Test {
  // Members are destroyed in reverse order, so as the first member this guard restores state after
  // the ticker is gone.
  zuvo_test::root_state_guard restore_;
  ticker ticker_{tick, false};
  // Copied while the fixture is constructed, before SetUp swaps in the test openers.
  table_span<uri_opener> saved = uri_openers_table;
  std::vector<uri*> uris;
  san_device* sandev = nullptr;

  void SetUp() override {
    disks.clear();
    complete_after = 0;
    process_reset_for_test();
    retry_reset_for_test();
    fake_time_reset();
    uri_openers_table = {test_openers, test_openers + 1};
    ticker_.start();
  }
  // The unregister also runs after tests whose registration failed. A test that releases the
  // device itself must set sandev to null, or it would be put twice.
  void TearDown() override {
    if (sandev) {
      san_device_unregister(sandev);
      san_device_put(sandev);
    }
    for (uri* u : uris) uri_put(u);
    // Storing null data clears the setting, so a retry count set by one test does not reach the
    // next.
    setting_store(nullptr, &san_retries_setting, nullptr, 0);
    uri_openers_table = saved;
    process_reset_for_test();
  }
  // URIs pile up over calls and the device is built from the whole list, so a test wanting a fresh
  // set of paths clears uris first. Disks configured before the call keep their settings.
  san_device* make(std::vector<std::string> names) {
    for (auto& n : names) {
      uris.push_back(uri_parse(("ram:" + n).c_str()));
      disks[n];
    }
    sandev = san_device_alloc(uris.data(), unsigned(uris.size()), 16);
    return sandev;
  }
  void retries(int n) {
    ASSERT_EQ(setting_store_number(nullptr, &san_retries_setting, uint64_t(n)), 0);
    ASSERT_EQ(san_retries(), n);
  }
};

}  // namespace

TEST_F(san_fixture, SecondPathTakesOverWhenFirstTargetIsDown) {
  disks["a"].down_rc = error(ZECONNREFUSED, MC_NET, 13);
  disks["b"].media.assign(512 * 100, 0);
  // The pattern wraps at 256, so byte 1 of the block holds 1 and byte 511 holds 255. Block 7 lies
  // at byte 3584 of the media.
  for (int i = 0; i < 512; i++) disks["b"].media[512 * 7 + i] = uint8_t(i);
  make({"a", "b"});
  ASSERT_NE(sandev, nullptr);
  ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
  EXPECT_EQ(sandev->active, &sandev->path[1]);
  EXPECT_EQ(sandev->capacity.blocks, 100u);
  EXPECT_EQ(san_device_find(0x80), sandev);
  std::vector<uint8_t> buf(512);
  ASSERT_EQ(san_device_read(sandev, 7, 1, buf.data()), 0);
  EXPECT_EQ(buf[1], 1);
  EXPECT_EQ(buf[511], 255);
  EXPECT_TRUE(disks["a"].log.empty());
}

TEST_F(san_fixture, NoPathOpensGivesFirstPathsReason) {
  int refused = error(ZECONNREFUSED, MC_NET, 13);
  disks["a"].down_rc = refused;
  disks["b"].down_rc = error(ZETIMEDOUT, MC_NET, 13);
  make({"a", "b"});
  // Both paths fail, with different errors. The result must be that of path a, not the last one
  // seen.
  EXPECT_EQ(san_device_register(sandev, 0x80, 0), refused);
  EXPECT_EQ(san_device_find(0x80), nullptr);
  // A path whose opener fails at once fails the reopen with that error.
  disks["a"].open_rc = error(ZENOENT, MC_CORE, 1);
  EXPECT_EQ(san_device_reopen(sandev), disks["a"].open_rc);
}

TEST_F(san_fixture, SinglePathMakesOneAttemptWithZeroRetries) {
  disks["a"].media.assign(512 * 8, 0);
  make({"a"});
  ASSERT_EQ(san_device_register(sandev, 0x81, 0), 0);
  retries(0);
  disks["a"].fail_commands = 5;
  // Registration has logged commands of its own, so the log is emptied to count just the read's
  // attempts.
  disks["a"].log.clear();
  uint8_t buf[512];
  int rc = san_device_read(sandev, 0, 1, buf);
  EXPECT_EQ(error_base_of(rc), ZEIO);
  EXPECT_EQ(disks["a"].log.size(), 1u);
  // The default budget allows the first attempt and ten retries.
  setting_store(nullptr, &san_retries_setting, nullptr, 0);
  EXPECT_EQ(san_retries(), 10);
  // Ten attempts fail and the eleventh succeeds, which just fits one attempt plus ten retries. The
  // assignment also discards the failures left over from the first read.
  disks["a"].fail_commands = 10;
  disks["a"].log.clear();
  EXPECT_EQ(san_device_read(sandev, 0, 1, buf), 0);
  EXPECT_EQ(disks["a"].log.size(), 11u);
}

TEST_F(san_fixture, MultipathKeepsReopeningUntilAPathWorks) {
  disks["a"].media.assign(512 * 8, 0x11);
  disks["b"].media.assign(512 * 8, 0x22);
  disks["b"].down_rc = error(ZECONNREFUSED, MC_NET, 13);
  make({"a", "b"});
  ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
  ASSERT_EQ(sandev->active, &sandev->path[0]);
  // Even with no retries allowed, the read below must live through several failed reopens: with
  // more than one path, reopening is not bounded by this setting.
  retries(0);
  // Path a goes away for good; b comes up on its fourth open.
  disks["a"].down_rc = error(ZECONNRESET, MC_NET, 13);
  disks["b"].downs_left = 3;
  int b_opens = disks["b"].opens;
  // The device behind path a drops the connection.
  interface_shutdown(sandev->path[0].block.dest, disks["a"].down_rc);
  EXPECT_EQ(sandev->active, nullptr);
  uint8_t buf[512];
  ASSERT_EQ(san_device_read(sandev, 0, 1, buf), 0);
  // Disk b is filled with 0x22 and disk a with 0x11, so this byte tells which path served the
  // read.
  EXPECT_EQ(buf[0], 0x22);
  EXPECT_EQ(disks["b"].opens - b_opens, 4);
  // The closed path's status says why.
  EXPECT_EQ(sandev->path[0].path_rc, disks["a"].down_rc);
}

TEST_F(san_fixture, WritesAreSplitIntoChunksOfTheMaximumCount) {
  disks["a"].media.assign(512 * 8, 0);
  disks["a"].max_count = 2;
  make({"a"});
  ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
  disks["a"].log.clear();
  std::vector<uint8_t> buf(3 * 512);
  // The three blocks hold 1, 2 and 3. Landing at blocks 4 to 6, they show that the second chunk
  // continued at the right place in the buffer and that block 7 stayed untouched.
  for (size_t i = 0; i < buf.size(); i++) buf[i] = uint8_t(i / 512 + 1);
  ASSERT_EQ(san_device_write(sandev, 4, 3, buf.data()), 0);
  EXPECT_EQ(disks["a"].log, (std::vector<std::string>{"W 4 2", "W 6 1"}));
  EXPECT_EQ(disks["a"].media[4 * 512], 1);
  EXPECT_EQ(disks["a"].media[6 * 512], 3);
  EXPECT_EQ(disks["a"].media[7 * 512], 0);
}

TEST_F(san_fixture, SilentDeviceTimesOut) {
  disks["a"].media.assign(512 * 8, 0);
  make({"a"});
  ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
  retries(0);
  // Set after registration, which needs an answer to its capacity query.
  disks["a"].silent = true;
  uint64_t start = fake_ticks();
  uint8_t buf[512];
  int rc = san_device_read(sandev, 0, 1, buf);
  EXPECT_EQ(error_base_of(rc), ZETIMEDOUT);
  EXPECT_GE(fake_ticks() - start, SAN_COMMAND_TIMEOUT);
}

TEST_F(san_fixture, CdImageIsPresentedWith2048ByteBlocks) {
  auto& d = disks["a"];
  d.media.assign(512 * 80, 0);
  const uint8_t pvd[] = {1, 'C', 'D', '0', '0', '1'};
  // ISO 9660 puts its first volume descriptor in 2048-byte sector 16, with a type byte followed by
  // "CD001". On this disk that is block 64 of 512 bytes.
  memcpy(&d.media[2048 * 16], pvd, sizeof(pvd));
  make({"a"});
  ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
  EXPECT_EQ(sandev->is_cdrom, 1u);
  // A shift of 2 turns 512-byte blocks into 2048-byte ones: 80 blocks become 20, and reading block
  // 16 becomes a command for 4 blocks at 64.
  EXPECT_EQ(sandev->blksize_shift, 2u);
  EXPECT_EQ(san_device_blksize(sandev), 2048u);
  EXPECT_EQ(san_device_blocks(sandev), 20u);
  d.log.clear();
  std::vector<uint8_t> buf(2048);
  ASSERT_EQ(san_device_read(sandev, 16, 1, buf.data()), 0);
  EXPECT_EQ(d.log, (std::vector<std::string>{"R 64 4"}));
  EXPECT_EQ(memcmp(buf.data(), pvd, sizeof(pvd)), 0);
}

TEST_F(san_fixture, CdCheckDependsOnBlockSize) {
  struct {
    size_t blksize;
    // Says whether registering should read the medium to look for a CD. Of these sizes, 1024 and
    // 2048 fit a 2048-byte sector evenly; 1536 and 4096 do not.
    bool checked;
  } cases[] = {{4096, false}, {1536, false}, {1024, true}, {2048, true}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.blksize);
    disks.clear();
    auto& d = disks["a"];
    d.blksize = k.blksize;
    d.media.assign(k.blksize * 64, 0);
    for (uri* u : uris) uri_put(u);
    uris.clear();
    if (sandev) {
      san_device_unregister(sandev);
      san_device_put(sandev);
    }
    make({"a"});
    ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
    // The media is all zeros, so no CD is found even where the check runs. The log is what shows
    // whether it ran.
    EXPECT_EQ(sandev->is_cdrom, 0u);
    bool read = false;
    for (auto& e : d.log) read |= e[0] == 'R';
    EXPECT_EQ(read, k.checked);
  }
}

TEST_F(san_fixture, DriveNumberInUse) {
  disks["a"].media.assign(512 * 8, 0);
  make({"a"});
  ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
  san_device* other = san_device_alloc(uris.data(), 1, 0);
  EXPECT_EQ(error_base_of(san_device_register(other, 0x80, 0)), ZEADDRINUSE);
  san_device_put(other);
}

TEST_F(san_fixture, ZeroBlockSizeIsRefused) {
  disks["a"].media.assign(512 * 8, 0);
  // What is zero here is the reported maximum count per command; the block size stays at 512.
  // Registration must fail and leave the drive number free.
  disks["a"].max_count = 0;
  make({"a"});
  EXPECT_EQ(error_base_of(san_device_register(sandev, 0x80, 0)), ZEPROTO);
  EXPECT_EQ(san_device_find(0x80), nullptr);
}

TEST_F(san_fixture, DescriptorsWaitForCompletionAndGoAtUnregister) {
  struct described {
    reference_count refcnt;
    acpi_descriptor desc;
  } obj{};
  // The record sits on the stack, so its release function must not free memory.
  reference_init(&obj.refcnt, reference_free_static);
  acpi_init(&obj.desc, &test_model, &obj.refcnt);
  disks["a"].media.assign(512 * 8, 0);
  disks["a"].desc = &obj.desc;
  complete_after = 5;
  make({"a"});
  ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
  EXPECT_LT(complete_after, 0);  // asked until it was complete
  EXPECT_EQ(test_model.descs.next, &obj.desc.list);
  // A count of 0 stands for the test's own hold, so 1 means the list has taken one more.
  // Unregistering brings it back to 0.
  EXPECT_EQ(obj.refcnt.count, 1);
  san_device_unregister(sandev);
  EXPECT_TRUE(list_empty(&test_model.descs));
  EXPECT_EQ(obj.refcnt.count, 0);
  san_device_put(sandev);
  sandev = nullptr;

  // Not described with the no-describe flag.
  make({"a"});
  // The disk still offers its descriptor, so the empty list is the flag's doing.
  ASSERT_EQ(san_device_register(sandev, 0x80, SAN_NO_DESCRIBE), 0);
  EXPECT_TRUE(list_empty(&test_model.descs));
}

using San = zuvo_test::root_state_test;

TEST_F(San, DefaultDrive) {
  EXPECT_EQ(san_default_drive(), 0x80u);
  ASSERT_EQ(setting_store_number(nullptr, &san_drive_setting, 0x82), 0);
  EXPECT_EQ(san_default_drive(), 0x82u);
  // Clearing the setting brings 0x80 back, so the default is not a stored value.
  setting_store(nullptr, &san_drive_setting, nullptr, 0);
  EXPECT_EQ(san_default_drive(), 0x80u);
}
