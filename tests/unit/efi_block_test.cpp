// SAN disks as firmware Block I/O devices, against fake firmware and a RAM
// disk opened through a test URI scheme: hook and unhook, reads and their
// checks, boot firmware tables through a fake ACPI Table protocol, and the
// search for a boot file system on the SAN disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/acpi.h"
#include "core/errors.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/storage/san.h"
#include "net/storage/san_target.h"
#include "platform/uefi/provided/efi_block.h"
#include "platform/uefi/provided/efi_file.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_proto_file.h"
#include "platform/uefi/efi_timer.h"
#include "platform/uefi/provided/efi_snp.h"
#include "tests/host/fake_firmware.h"
#include "tests/host/host_timer.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr size_t BLKSIZE = 512;
constexpr size_t BLOCKS = 8;

// One RAM disk behind every "ram:" URI; commands complete on the next step.
struct disk_state {
  std::vector<uint8_t> media;
  std::vector<std::string> log;  // "R lba count" / "W lba count"
  uint32_t claim_seen = 0;       // the claim count while a command ran
  int lose = 0;                  // reads and writes still to go unanswered
};
disk_state disk;

struct ramdisk {
  reference_count refcnt;
  interface block;
  interface cmd;
  process proc;
  bool up;
  int op;  // 0 none, 1 read, 2 write, 3 capacity
  bool lost;  // the command's answer never comes
  uint64_t lba;
  uint32_t count;
  uint8_t* buffer;
  uri* u;  // the URI it was opened at (held)
};

void ramdisk_close(ramdisk* rd, int rc) {
  process_remove(&rd->proc);
  interface_shutdown(&rd->cmd, rc);
  interface_shutdown(&rd->block, rc);
}

void ramdisk_step(ramdisk* rd) {
  if (!rd->up) {
    rd->up = true;
    data_transfer_window_changed(&rd->block);
    return;
  }
  if (!rd->op || rd->lost) return;
  int rc = 0;
  size_t offset = rd->lba * BLKSIZE, len = size_t(rd->count) * BLKSIZE;
  disk.claim_seen = efi_snp_claim_count();
  if (rd->op == 3) {
    block_device_capacity capacity = {disk.media.size() / BLKSIZE, BLKSIZE, BLOCKDEV_UNLIMITED};
    block_device_capacity_report(&rd->cmd, &capacity);
  } else if (offset + len > disk.media.size()) {
    rc = error(ZEIO, MC_DRIVER, 112, 5);
  } else if (rd->op == 1) {
    memcpy(rd->buffer, &disk.media[offset], len);
  } else {
    memcpy(&disk.media[offset], rd->buffer, len);
  }
  rd->op = 0;
  interface_restart(&rd->cmd, rc);
}

size_t ramdisk_window(ramdisk* rd) { return rd->up ? 1 : 0; }

int ramdisk_start(ramdisk* rd, interface* data, int op, uint64_t lba, uint32_t count, void* buf) {
  if (rd->op) return error(ZEBUSY, MC_OTHER, 1);
  if (op != 3) disk.log.push_back((op == 1 ? "R " : "W ") + std::to_string(lba) + " " +
                                  std::to_string(count));
  rd->op = op;
  rd->lost = op != 3 && disk.lose > 0;
  if (rd->lost) disk.lose--;
  rd->lba = lba;
  rd->count = count;
  rd->buffer = static_cast<uint8_t*>(buf);
  interface_plug_both(&rd->cmd, data);
  process_add(&rd->proc);
  return 0;
}
int ramdisk_read(ramdisk* rd, interface* data, uint64_t lba, uint32_t count, void* buf, size_t) {
  return ramdisk_start(rd, data, 1, lba, count, buf);
}
int ramdisk_write(ramdisk* rd, interface* data, uint64_t lba, uint32_t count, void* buf, size_t) {
  return ramdisk_start(rd, data, 2, lba, count, buf);
}
int ramdisk_capacity(ramdisk* rd, interface* data) {
  return ramdisk_start(rd, data, 3, 0, 0, nullptr);
}
int ramdisk_san_describe(ramdisk* rd, san_target* target) {
  target->kind = SAN_TARGET_URI;
  target->target_uri = rd->u;
  return 0;
}
void ramdisk_cmd_close(ramdisk* rd, int rc) {
  rd->op = 0;
  rd->lost = false;
  interface_restart(&rd->cmd, rc);
}

const interface_operation ramdisk_block_ops[] = {
    INTF_OP(window, ramdisk_window),
    INTF_OP(block_read, ramdisk_read),
    INTF_OP(block_write, ramdisk_write),
    INTF_OP(block_read_capacity, ramdisk_capacity),
    INTF_OP(san_describe, ramdisk_san_describe),
    INTF_OP(close, ramdisk_close)};
const interface_descriptor ramdisk_block_desc = INTF_DESC(ramdisk, block, ramdisk_block_ops);
const interface_operation ramdisk_cmd_ops[] = {INTF_OP(close, ramdisk_cmd_close)};
const interface_descriptor ramdisk_cmd_desc = INTF_DESC(ramdisk, cmd, ramdisk_cmd_ops);
const process_descriptor ramdisk_proc_desc = PROC_DESC(ramdisk, proc, ramdisk_step);

int ramdisk_open(interface* intf, uri* u) {
  auto* rd = static_cast<ramdisk*>(calloc(1, sizeof(ramdisk)));
  reference_init(&rd->refcnt, [](reference_count* r) {
    uri_put(container_of(r, ramdisk, refcnt)->u);
    free(r);
  });
  rd->u = uri_get(u);
  interface_init(&rd->block, &ramdisk_block_desc, &rd->refcnt);
  interface_init(&rd->cmd, &ramdisk_cmd_desc, &rd->refcnt);
  process_init_stopped(&rd->proc, &ramdisk_proc_desc, &rd->refcnt);
  interface_plug_both(&rd->block, intf);
  process_add(&rd->proc);
  reference_put(&rd->refcnt);
  return 0;
}

uri_opener ram_opener = {"ram", ramdisk_open};
uri_opener* const test_openers[] = {&ram_opener};

// A test that waits on a command gives up past this point of virtual time
// (microseconds): it stops the command's timer so that the wait ends.
struct give_up_state {
  san_device* sandev = nullptr;
  uint64_t at = 0;
  bool gave_up = false;
};
give_up_state give_up;

// Time moves one tick per scheduler round, and retry timers fire.
void tick() {
  fake_time_advance_ticks(1);
  retry_timers_check();
  if (give_up.sandev && fake_time_microseconds() > give_up.at &&
      retry_timer_running(&give_up.sandev->timer)) {
    give_up.gave_up = true;
    retry_timer_stop(&give_up.sandev->timer);
  }
}

// The firmware's ACPI Table protocol: copies of the installed tables by key.
struct fake_acpi {
  efi_acpi_table_protocol protocol;  // first: the firmware passes its address
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> tables;
  std::vector<uint64_t> uninstalled;
  uint64_t next_key = 100;
  efi_status install_result = EFI_SUCCESS;
};
fake_acpi* acpi_of(efi_acpi_table_protocol* self) { return reinterpret_cast<fake_acpi*>(self); }
efi_status EFIAPI fake_install_acpi(efi_acpi_table_protocol* self, const void* table,
                                    uint64_t size, uint64_t* key) {
  fake_acpi* a = acpi_of(self);
  if (a->install_result != EFI_SUCCESS) return a->install_result;
  auto* bytes = static_cast<const uint8_t*>(table);
  *key = a->next_key++;
  a->tables.push_back({*key, std::vector<uint8_t>(bytes, bytes + size)});
  return EFI_SUCCESS;
}
efi_status EFIAPI fake_uninstall_acpi(efi_acpi_table_protocol* self, uint64_t key) {
  fake_acpi* a = acpi_of(self);
  a->uninstalled.push_back(key);
  for (auto it = a->tables.begin(); it != a->tables.end(); ++it)
    if (it->first == key) {
      a->tables.erase(it);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// A boot-table model with two small tables.
int model_complete(acpi_descriptor*) { return 0; }
int model_install(acpi_install_fn install) {
  for (int i = 0; i < 2; i++) {
    struct {
      acpi_header header;
      uint8_t body[4];
    } __attribute__((packed)) table{};
    table.header.signature = acpi_signature("aBFT");
    table.header.length = sizeof(table);
    table.header.revision = 1;
    memset(table.header.oem_id, 'x', sizeof(table.header.oem_id));
    table.body[0] = static_cast<uint8_t>(0x40 + i);
    int rc = install(&table.header);
    if (rc) return rc;
  }
  return 0;
}
acpi_model test_model = {{&test_model.descs, &test_model.descs}, model_complete, model_install};
acpi_model* const test_models[] = {&test_model};

class EfiBlock : public ::testing::Test {
 protected:
  fake_firmware fwr;
  table_span<uri_opener> saved_openers = uri_openers_table;
  table_span<acpi_model> saved_models = acpi_models_table;
  std::vector<uri*> uris;
  fake_acpi acpi;
  ticker ticker_{tick, false};

  void SetUp() override {
    disk = disk_state{};
    disk.media.resize(BLKSIZE * BLOCKS);
    for (size_t i = 0; i < disk.media.size(); i++) disk.media[i] = static_cast<uint8_t>(i / 7);
    process_reset_for_test();
    retry_reset_for_test();
    fake_time_reset();
    uri_openers_table = {test_openers, test_openers + 1};
    acpi_models_table = {test_models, test_models + 1};
    ticker_.start();
    acpi.protocol = {fake_install_acpi, fake_uninstall_acpi};
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    for (const char* text : {"ram:a", "ram:b"}) uris.push_back(uri_parse(text));
  }
  void TearDown() override {
    efi_shutdown_in_progress = 0;
    for (san_device* sandev; (sandev = san_device_find(0x80)) != nullptr;)
      efi_san_block_unhook(0x80);
    efi_block_reset_for_test();
    efi_snp_reset_for_test();
    efi_acpi_table = nullptr;
    for (uri* u : uris) uri_put(u);
    uri_openers_table = saved_openers;
    acpi_models_table = saved_models;
    process_reset_for_test();
  }
  efi_block* hook() {
    EXPECT_EQ(efi_san_block_hook(0x80, uris.data(), 1, 0), 0x80);
    return efi_block_find(0x80);
  }
  static efi_status read(efi_block* block, uint64_t lba, uint64_t len, void* buf) {
    auto fn = reinterpret_cast<efi_status(EFIAPI*)(efi_block_io_protocol*, uint32_t, uint64_t,
                                                   uint64_t, void*)>(block->block_io.read_blocks);
    return fn(&block->block_io, 7, lba, len, buf);
  }
  static efi_status write(efi_block* block, uint64_t lba, uint64_t len, void* buf) {
    auto fn = reinterpret_cast<efi_status(EFIAPI*)(efi_block_io_protocol*, uint32_t, uint64_t,
                                                   uint64_t, void*)>(block->block_io.write_blocks);
    return fn(&block->block_io, 7, lba, len, buf);
  }
  static efi_status reset(efi_block* block) {
    auto fn = reinterpret_cast<efi_status(EFIAPI*)(efi_block_io_protocol*, uint8_t)>(
        block->block_io.reset);
    return fn(&block->block_io, 0);
  }
};

TEST_F(EfiBlock, HookWithoutUriRegistersNothing) {
  EXPECT_EQ(efi_san_block_hook(0x80, uris.data(), 0, 0), error(ZENOTTY, MC_OTHER, EFI_MODULE_BLOCK));
  EXPECT_EQ(san_device_find(0x80), nullptr);
  EXPECT_EQ(fwr.handles.size(), 2u);  // the image and the loading device
}

TEST_F(EfiBlock, HookInstallsBlockIoAndPathThenUnhookRemovesThem) {
  efi_block* block = hook();
  ASSERT_NE(block, nullptr);
  efi_handle handle = block->handle;
  auto* bio = fwr.find(handle, efi_block_io_protocol_guid);
  auto* dp = fwr.find(handle, efi_device_path_protocol_guid);
  ASSERT_NE(bio, nullptr);
  ASSERT_NE(dp, nullptr);
  EXPECT_EQ(bio->iface, &block->block_io);
  auto* path = static_cast<efi_device_path_protocol*>(dp->iface);
  EXPECT_EQ(path->type, EFI_DEVICE_PATH_MESSAGING);
  EXPECT_EQ(path->subtype, EFI_MESSAGING_URI);
  EXPECT_NE(std::find(fwr.log.begin(), fwr.log.end(), "connect " + fwr.name(handle)), fwr.log.end());

  EXPECT_EQ(block->block_io.revision, 0x20031u);
  const efi_block_io_media& m = block->media;
  EXPECT_EQ(m.block_size, BLKSIZE);
  EXPECT_EQ(m.last_block, BLOCKS - 1);
  EXPECT_EQ(m.media_present, 1);
  EXPECT_EQ(m.removable_media, 0);
  EXPECT_EQ(m.read_only, 0);
  EXPECT_EQ(m.logical_blocks_per_physical_block, 1u);

  efi_san_block_unhook(0x80);
  EXPECT_EQ(san_device_find(0x80), nullptr);
  EXPECT_FALSE(fwr.has(handle, efi_block_io_protocol_guid));
  EXPECT_FALSE(fwr.has(handle, efi_device_path_protocol_guid));
}

TEST_F(EfiBlock, ReadBlocksReachTheDeviceUnderTheClaim) {
  efi_block* block = hook();
  ASSERT_NE(block, nullptr);
  disk.log.clear();
  uint32_t claim_before = efi_snp_claim_count();
  std::vector<uint8_t> buf(2 * BLKSIZE);
  EXPECT_EQ(read(block, 3, buf.size(), buf.data()), EFI_SUCCESS);
  EXPECT_EQ(0, memcmp(buf.data(), &disk.media[3 * BLKSIZE], buf.size()));
  EXPECT_EQ(disk.log, std::vector<std::string>{"R 3 2"});
  EXPECT_EQ(disk.claim_seen, claim_before + 1);
  EXPECT_EQ(efi_snp_claim_count(), claim_before);

  // The last block reads; nothing past the capacity is asked of the device.
  EXPECT_EQ(read(block, BLOCKS - 1, BLKSIZE, buf.data()), EFI_SUCCESS);
  disk.log.clear();
  struct bad_case {
    uint64_t lba, len;
    void* buf;
  } cases[] = {
      {0, BLKSIZE + 1, buf.data()},           // not a whole number of blocks
      {0, BLKSIZE / 2, buf.data()},           // less than one block
      {BLOCKS - 1, 2 * BLKSIZE, buf.data()},  // runs past the end
      {BLOCKS, BLKSIZE, buf.data()},          // starts past the end
      {~0ull, BLKSIZE, buf.data()},           // wraps
      {0, BLKSIZE, nullptr},                  // no buffer
  };
  for (const bad_case& c : cases)
    EXPECT_EQ(read(block, c.lba, c.len, c.buf), EFI_INVALID_PARAMETER) << c.lba << " " << c.len;
  EXPECT_TRUE(disk.log.empty());
}

TEST_F(EfiBlock, UnhookAfterBootServicesEndLeavesTheHandle) {
  efi_block* block = hook();
  ASSERT_NE(block, nullptr);
  efi_handle handle = block->handle;
  efi_shutdown_in_progress = 1;
  efi_san_block_unhook(0x80);
  EXPECT_EQ(san_device_find(0x80), nullptr);
  EXPECT_TRUE(fwr.has(handle, efi_block_io_protocol_guid));
  EXPECT_TRUE(fwr.has(handle, efi_device_path_protocol_guid));
}

TEST_F(EfiBlock, DescribeInstallsTablesWithOemIdAndReplacesEarlierOnes) {
  EXPECT_EQ(efi_san_acpi_describe(), error(ZENOTSUP, MC_OTHER, EFI_MODULE_BLOCK));
  efi_acpi_table = &acpi.protocol;
  ASSERT_EQ(efi_san_acpi_describe(), 0);
  ASSERT_EQ(acpi.tables.size(), 2u);
  for (auto& [key, bytes] : acpi.tables) {
    ASSERT_EQ(bytes.size(), sizeof(acpi_header) + 4);
    auto* h = reinterpret_cast<const acpi_header*>(bytes.data());
    EXPECT_EQ(std::string(h->oem_id, 6), "TALMIR");
    EXPECT_EQ(std::string(h->oem_table_id, 8), std::string("Zuvo\0\0\0\0", 8));
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
  }
  EXPECT_EQ(acpi.tables[1].second[sizeof(acpi_header)], 0x41);

  ASSERT_EQ(efi_san_acpi_describe(), 0);
  EXPECT_EQ(acpi.uninstalled, (std::vector<uint64_t>{100, 101}));
  ASSERT_EQ(acpi.tables.size(), 2u);
  EXPECT_EQ(acpi.tables[0].first, 102u);

  // A refused table is reported as the firmware's status.
  acpi.install_result = EFI_OUT_OF_RESOURCES;
  int rc = efi_san_acpi_describe();
  EXPECT_EQ(rc, error_from_efi_status(EFI_OUT_OF_RESOURCES, EFI_MODULE_BLOCK));
  EXPECT_TRUE(acpi.tables.empty());
}

// LoadImage and StartImage: the boot path asked for, and the image's result.
std::vector<std::vector<uint8_t>> loaded_paths;
efi_status start_result = EFI_SUCCESS;
int starts = 0;
uint32_t claim_at_start = 99;
efi_status EFIAPI f_load_image(uint8_t, efi_handle, efi_device_path_protocol* path, void*,
                               uint64_t, efi_handle* image) {
  auto* bytes = reinterpret_cast<uint8_t*>(path);
  size_t len = efi_path_len(path) + sizeof(efi_device_path_protocol);
  loaded_paths.emplace_back(bytes, bytes + len);
  *image = current_fake_firmware()->add_handle();
  return EFI_SUCCESS;
}
efi_status EFIAPI f_start_image(efi_handle, uint64_t*, char16_t**) {
  starts++;
  claim_at_start = efi_snp_claim_count();
  return start_result;
}

TEST_F(EfiBlock, BootSkipsFileSystemsOnOtherDisks) {
  efi_block* block = hook();
  ASSERT_NE(block, nullptr);
  fwr.fw.bs.load_image = f_load_image;
  fwr.fw.bs.start_image = f_start_image;
  loaded_paths.clear();
  starts = 0;
  efi_snp_claim_adjust(1);  // held for the whole run, as from the entry point
  uint32_t claim_before = efi_snp_claim_count();

  // Only a local disk has a file system.
  int fs_iface = 0;
  efi_handle local = fwr.add_device(0x10);
  fwr.install(local, efi_simple_file_system_protocol_guid, &fs_iface);
  EXPECT_EQ(efi_san_boot_file(0x80, nullptr), error(ZENOTTY, MC_OTHER, EFI_MODULE_BLOCK));
  EXPECT_TRUE(loaded_paths.empty());
  EXPECT_EQ(efi_snp_claim_count(), claim_before);

  // A partition on the SAN disk: its file system is booted from.
  std::vector<uint8_t> part(reinterpret_cast<uint8_t*>(block->path),
                            reinterpret_cast<uint8_t*>(block->path) + efi_path_len(block->path));
  part.insert(part.end(), {0x04, 0x01, 0x06, 0x00, 0x01, 0x00, 0x7f, 0xff, 0x04, 0x00});
  efi_handle fs = fwr.add_handle();
  fwr.install(fs, efi_device_path_protocol_guid, part.data());
  fwr.install(fs, efi_simple_file_system_protocol_guid, &fs_iface);
  EXPECT_EQ(efi_san_boot_file(0x80, nullptr), 0);
  ASSERT_EQ(loaded_paths.size(), 1u);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(claim_at_start, 0u);  // released while the booted program runs
  const std::vector<uint8_t>& p = loaded_paths[0];
  size_t prefix = part.size() - 4;
  ASSERT_EQ(p.size(), prefix + 48 + 4);
  EXPECT_EQ(0, memcmp(p.data(), part.data(), prefix));
  EXPECT_EQ(p[prefix], 4);
  EXPECT_EQ(p[prefix + 1], 4);
  EXPECT_EQ(p[prefix + 2], 48);
  std::string name;
  for (size_t i = prefix + 4; i + 1 < prefix + 48 && p[i]; i += 2) name += char(p[i]);
  EXPECT_EQ(name, "\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(p[prefix + 48], 0x7f);

  // A named file and the booted program's failure.
  start_result = EFI_LOAD_ERROR;
  EXPECT_EQ(efi_san_boot_file(0x80, "\\x.efi"),
            error_from_efi_status(EFI_LOAD_ERROR, EFI_MODULE_BLOCK));
  start_result = EFI_SUCCESS;
  EXPECT_EQ(loaded_paths.back()[prefix + 2], 4 + 7 * 2);
  EXPECT_EQ(efi_snp_claim_count(), claim_before);

  EXPECT_EQ(efi_san_boot_file(0x81, nullptr), error(ZENODEV, MC_OTHER, EFI_MODULE_BLOCK));
}

// Task priority levels as UEFI's table gives them.
constexpr efi_tpl APPLICATION = 4;
constexpr efi_tpl CALLBACK = 8;

// The methods against the firmware's own tick: the "efi" timer source on
// the fake firmware's timers, which run on the virtual clock.
class EfiBlockTpl : public EfiBlock {
 protected:
  const timer_source efi_source = {"efi", nullptr, efi_ticks, efi_udelay};
  fake_efi& fw = fwr.fw;

  void SetUp() override {
    EfiBlock::SetUp();
    efi_tick_reset_for_test();
    efi_tick_startup();
    timer_current = &efi_source;
    give_up = give_up_state{};
  }
  void TearDown() override {
    give_up = give_up_state{};
    EfiBlock::TearDown();
    efi_tick_shutdown(0);
    efi_tick_reset_for_test();
    fake_time_reset();
  }
  // Hooks the disk from the main flow (the claim held, at the working level),
  // then lets go of the claim as a SAN boot does before the firmware's
  // drivers read the disk.
  efi_block* hook_then_release() {
    efi_snp_claim_adjust(+1);
    efi_block* block = hook();
    efi_snp_claim_adjust(-1);
    EXPECT_EQ(fw.tpl, APPLICATION);
    return block;
  }
  // Calls `method` as a firmware driver does that holds `level` as its lock
  // (raised around the call); the levels asked of the firmware meanwhile.
  template <typename F>
  efi_status call_at(efi_tpl level, F method, std::vector<efi_tpl>* levels) {
    efi_tpl before = fw.bs.raise_tpl(level);
    fw.tpl_calls.clear();
    fw.tpl_rule_breaks = 0;
    efi_status status = method();
    *levels = fw.tpl_calls;
    EXPECT_EQ(fw.tpl_rule_breaks, 0);
    EXPECT_EQ(fw.tpl, level);  // back at the caller's level
    fw.bs.restore_tpl(before);
    return status;
  }
};

// A file-system driver calls Block I/O holding callback level as its lock,
// with the claim let go (a SAN boot) or held by the main flow (the drivers
// binding at hook time): however often the tick is read meanwhile, the
// level never drops below it.
TEST_F(EfiBlockTpl, MethodsCalledAtCallbackLevelNeverGoBelowIt) {
  efi_block* block = hook_then_release();
  ASSERT_NE(block, nullptr);
  std::vector<uint8_t> in(2 * BLKSIZE), out(2 * BLKSIZE, 0x5a);
  struct method_case {
    const char* name;
    std::function<efi_status()> call;
  } cases[] = {
      {"read", [&] { return read(block, 1, in.size(), in.data()); }},
      {"write", [&] { return write(block, 4, out.size(), out.data()); }},
      {"reset", [&] { return reset(block); }},
  };
  for (bool main_flow : {false, true}) {
    if (main_flow) efi_snp_claim_adjust(+1);
    for (const method_case& c : cases) {
      std::vector<efi_tpl> levels;
      EXPECT_EQ(call_at(CALLBACK, c.call, &levels), EFI_SUCCESS) << c.name << main_flow;
      ASSERT_FALSE(levels.empty()) << c.name;  // the tick was read
      EXPECT_EQ(*std::min_element(levels.begin(), levels.end()), CALLBACK)
          << c.name << " main flow " << main_flow;
    }
    if (main_flow) efi_snp_claim_adjust(-1);
  }
  EXPECT_EQ(disk.media[4 * BLKSIZE], 0x5a);
}

// A read whose answer is lost is sent again once its time is up, whether
// the caller holds callback level (time must still move there) or none;
// the level stays the caller's throughout.
TEST_F(EfiBlockTpl, ReadWhoseAnswerIsLostIsRetriedAtTheCallersLevel) {
  efi_block* block = hook_then_release();
  ASSERT_NE(block, nullptr);
  give_up.sandev = block->sandev;
  for (efi_tpl level : {APPLICATION, CALLBACK}) {
    disk.log.clear();
    disk.lose = 1;
    give_up.gave_up = false;
    uint64_t start = fake_time_microseconds();
    give_up.at = start + 120 * 1000000ull;  // well past one command's time-out
    std::vector<uint8_t> buf(2 * BLKSIZE);
    std::vector<efi_tpl> levels;
    EXPECT_EQ(call_at(level, [&] { return read(block, 3, buf.size(), buf.data()); }, &levels),
              EFI_SUCCESS) << level;
    EXPECT_FALSE(give_up.gave_up) << level;
    EXPECT_EQ(disk.log, (std::vector<std::string>{"R 3 2", "R 3 2"})) << level;
    EXPECT_EQ(0, memcmp(buf.data(), &disk.media[3 * BLKSIZE], buf.size())) << level;
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(*std::min_element(levels.begin(), levels.end()), level);
    // Resent after a time-out of seconds, not at once.
    EXPECT_GT(fake_time_microseconds() - start, 1000000u) << level;
  }
}

}  // namespace
