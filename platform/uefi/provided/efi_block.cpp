// SAN disks as firmware Block I/O devices, boot firmware tables through the
// ACPI Table protocol, and booting from a SAN disk.
#include "platform/uefi/provided/efi_block.h"

#include "core/acpi.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "net/storage/san.h"
#include "platform/uefi/provided/efi_file.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_null.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_proto_file.h"
#include "platform/uefi/provided/efi_snp.h"

namespace zuvo {

// Publishes SAN devices to the firmware as disks, keeping the record for each in the device's own
// private area. A firmware call arrives with a pointer to the embedded protocol, is traced back to
// the record, checked against the media data and passed to the SAN layer under a raised priority
// and a claim. Unhooking takes the same steps back, unless the firmware may still hold the
// interface. Booting looks for file systems whose device path starts with the disk's path and
// starts the named file from one of them. ACPI tables are handled apart, through a list of the
// keys needed to remove them.
static constexpr uint32_t MOD = EFI_MODULE_BLOCK;
static constexpr int BLOCK_ENOTTY = error(ZENOTTY, MC_OTHER, MOD);
static constexpr int BLOCK_ENOMEM = error(ZENOMEM, MC_OTHER, MOD);
static constexpr int BLOCK_ENODEV = error(ZENODEV, MC_OTHER, MOD);
static constexpr int BLOCK_ENOTSUP = error(ZENOTSUP, MC_OTHER, MOD);
static constexpr int BLOCK_ENOENT = error(ZENOENT, MC_OTHER, MOD);
// The last argument tells the three invalid-argument cases apart: size, block address and buffer.
static constexpr int BLOCK_EINVAL_SIZE = error(ZEINVAL, MC_OTHER, MOD, 1);
static constexpr int BLOCK_EINVAL_LBA = error(ZEINVAL, MC_OTHER, MOD, 2);
static constexpr int BLOCK_EINVAL_BUFFER = error(ZEINVAL, MC_OTHER, MOD, 3);

constinit void* efi_acpi_table = nullptr;
EFI_REQUEST_PROTOCOL(efi_acpi_table_request, ZT_EFIPROTO_ACPI_TABLE, efi_acpi_table_protocol_guid,
                     &efi_acpi_table);

// Null without the protocol: efi_san_acpi_describe tests the pointer before it or table_install
// calls through this.
static efi_acpi_table_protocol* acpi_table() {
  return static_cast<efi_acpi_table_protocol*>(efi_acpi_table);
}

static efi_boot_services* bs() { return efi_systab->boot_services; }

template <typename F>
static void* slot(F f) {
  return reinterpret_cast<void*>(f);
}

// Works only for a protocol embedded in an efi_block, since it steps back from the member to the
// start of the record.
static efi_block* block_of(efi_block_io_protocol* block_io) {
  return reinterpret_cast<efi_block*>(reinterpret_cast<uint8_t*>(block_io) -
                                      offsetof(efi_block, block_io));
}

// ---- Block I/O ------------------------------------------------------------------

// Each method is a section of its own, raised from the caller's level, and
// takes the claim inside it: the saved level is then the caller's, so a
// firmware driver that calls holding callback level as its lock stays at
// that level however often the tick is read.

static efi_status EFIAPI block_reset(efi_block_io_protocol* self, uint8_t) {
  efi_block* block = block_of(self);
  efi_priority_hold hold;
  efi_snp_claim_adjust(1);
  int rc = san_device_reopen(block->sandev);
  // The claim is dropped before the hold goes out of scope, so the two stay nested.
  efi_snp_claim_adjust(-1);
  return efi_status_from_error(rc);
}

// Checks a transfer against the device before it starts: a whole number of
// blocks, within the capacity, into a buffer aligned as the media asks.
static int block_check(efi_block* block, uint64_t lba, uint64_t len, void* buffer,
                       uint32_t* count) {
  uint64_t blksize = block->media.block_size;
  // The zero test comes first because the remainder by a zero block size is undefined.
  if (!blksize || len % blksize) return BLOCK_EINVAL_SIZE;
  uint64_t blocks = len / blksize;
  // The SAN calls take a 32-bit block count, so a larger one is refused rather than cut short.
  if (blocks > 0xffffffffu) return BLOCK_EINVAL_SIZE;
  // For an empty device the all-ones last block wraps to a total of 0.
  uint64_t total = block->media.last_block + 1;
  // Subtracting avoids the overflow that lba + blocks could have. With 100 blocks in total and lba
  // 98, two blocks pass and three are refused.
  if (lba > total || blocks > total - lba) return BLOCK_EINVAL_LBA;
  if (blocks && !buffer) return BLOCK_EINVAL_BUFFER;
  uint32_t align = block->media.io_align;
  // The mask needs a power of two: for 512 the low nine address bits must be zero. An alignment of
  // 0 or 1 asks for nothing, and the hook sets 0.
  if (align > 1 && (reinterpret_cast<uintptr_t>(buffer) & (align - 1))) return BLOCK_EINVAL_BUFFER;
  *count = static_cast<uint32_t>(blocks);
  return 0;
}

static efi_status block_rw(efi_block_io_protocol* self, uint64_t lba, uint64_t len, void* buffer,
                           int (*rw)(san_device*, uint64_t, uint32_t, void*)) {
  efi_block* block = block_of(self);
  uint32_t count = 0;
  int rc = block_check(block, lba, len, buffer, &count);
  if (rc) return efi_status_from_error(rc);
  // An empty transfer that passed the checks succeeds without raising the priority or reaching the
  // device.
  if (!count) return EFI_SUCCESS;
  efi_priority_hold hold;
  efi_snp_claim_adjust(1);
  rc = rw(block->sandev, lba, count, buffer);
  efi_snp_claim_adjust(-1);
  return efi_status_from_error(rc);
}

// Any media identifier is accepted.
static efi_status EFIAPI block_read(efi_block_io_protocol* self, uint32_t, uint64_t lba,
                                    uint64_t len, void* buffer) {
  return block_rw(self, lba, len, buffer, san_device_read);
}

static efi_status EFIAPI block_write(efi_block_io_protocol* self, uint32_t, uint64_t lba,
                                     uint64_t len, void* buffer) {
  return block_rw(self, lba, len, buffer, san_device_write);
}

// Nothing is held back here to flush: writes go to the SAN layer before block_write returns, and
// the media reports no write cache.
static efi_status EFIAPI block_flush(efi_block_io_protocol*) { return EFI_SUCCESS; }

// ---- Hook and unhook ------------------------------------------------------------

efi_block* efi_block_find(unsigned int drive) {
  san_device* sandev = san_device_find(drive);
  // The private area is taken to be an efi_block, as the hook lays it out.
  return sandev ? static_cast<efi_block*>(sandev->priv) : nullptr;
}

// Builds the record, registers the device, reads its geometry, describes it and only then shows it
// to the firmware. A failure at any step undoes the earlier ones in reverse order, so no
// half-hooked drive remains.
int efi_san_block_hook(unsigned int drive, uri** uris, unsigned int count, unsigned int flags) {
  if (!count) return BLOCK_ENOTTY;
  // The record is part of this allocation, so it must not be used after the last reference to the
  // device is put.
  san_device* sandev = san_device_alloc(uris, count, sizeof(efi_block));
  if (!sandev) return BLOCK_ENOMEM;
  auto* block = static_cast<efi_block*>(sandev->priv);
  block->sandev = sandev;
  block->media.media_id = 0;
  block->media.removable_media = 0;
  block->media.media_present = 1;
  block->media.logical_partition = 0;
  block->media.read_only = 0;
  block->media.write_caching = 0;
  block->media.io_align = 0;
  block->media.lowest_aligned_lba = 0;
  block->media.logical_blocks_per_physical_block = 1;
  block->media.optimal_transfer_length_granularity = 0;
  block->block_io.revision = EFI_BLOCK_IO_REVISION;
  block->block_io.media = &block->media;
  block->block_io.reset = slot(block_reset);
  block->block_io.read_blocks = slot(block_read);
  block->block_io.write_blocks = slot(block_write);
  block->block_io.flush_blocks = slot(block_flush);

  int rc = san_device_register(sandev, drive, flags);
  if (rc) {
    san_device_put(sandev);
    return rc;
  }

  // An empty device has last block all ones: every transfer is refused.
  block->media.block_size = static_cast<uint32_t>(san_device_blksize(sandev));
  block->media.last_block = san_device_blocks(sandev) - 1;

  // The record owns this heap path and must keep it while the protocol is installed. A device with
  // no active path cannot be described and is refused.
  block->path = sandev->active ? efi_describe(&sandev->active->block) : nullptr;
  if (!block->path) {
    san_device_unregister(sandev);
    san_device_put(sandev);
    return BLOCK_ENODEV;
  }

  // A null handle asks the firmware to create a new one.
  block->handle = nullptr;
  // The firmware installs both protocols or neither, so the error branch has nothing to uninstall.
  efi_status status = bs()->install_multiple_protocol_interfaces(
      &block->handle, &efi_block_io_protocol_guid, &block->block_io,
      &efi_device_path_protocol_guid, block->path, nullptr);
  if (efi_is_error(status)) {
    heap_free(block->path);
    block->path = nullptr;
    san_device_unregister(sandev);
    san_device_put(sandev);
    return error_from_efi_status(status, MOD);
  }

  // Let partition and file-system drivers bind now.
  bs()->connect_controller(block->handle, nullptr, nullptr, 1);
  // The connect result is not checked: the drive counts as hooked even if no driver binds to it.
  return static_cast<int>(drive);
}

void efi_san_block_unhook(unsigned int drive) {
  san_device* sandev = san_device_find(drive);
  if (!sandev) return;
  auto* block = static_cast<efi_block*>(sandev->priv);
  // Once boot services are gone the operating system may still use the
  // device: nothing is uninstalled or freed.
  bool leak = efi_shutdown_in_progress != 0;
  if (!leak) {
    efi_status status = bs()->uninstall_multiple_protocol_interfaces(
        block->handle, &efi_block_io_protocol_guid, &block->block_io,
        &efi_device_path_protocol_guid, block->path, nullptr);
    // A refused uninstall means that the firmware still refers to the interface and path, so their
    // memory has to stay.
    if (efi_is_error(status)) leak = true;
  }
  // Done on both paths and before the device is unregistered, because a kept interface can still
  // be called.
  efi_nullify_block(&block->block_io);
  if (!leak) {
    heap_free(block->path);
    block->path = nullptr;
  }
  san_device_unregister(sandev);
  // Skipping the put keeps the memory that holds the protocol and media data; the drive number is
  // unregistered either way.
  if (!leak) san_device_put(sandev);
}

// ---- Boot firmware tables -------------------------------------------------------

namespace {

// Remembers the key the firmware gave for a table, the only means of uninstalling it later.
struct installed_table {
  list_links list;
  uint64_t key;
};

constinit list_links installed_tables = LIST_HEAD_INIT(installed_tables);

int table_install(acpi_header* table) {
  // Allocated before the install, so that running out of memory cannot leave a table in the
  // firmware with no record of its key.
  auto* rec = static_cast<installed_table*>(heap_zalloc(sizeof(installed_table)));
  if (!rec) return BLOCK_ENOMEM;
  memcpy(table->oem_id, ACPI_OEM_ID, sizeof(table->oem_id));
  static constexpr char table_id[8] = {'Z', 'u', 'v', 'o', 0, 0, 0, 0};
  memcpy(table->oem_table_id, table_id, sizeof(table->oem_table_id));
  // Has to follow the identifier writes, since the checksum covers those bytes.
  acpi_checksum_fix(table);
  efi_status status =
      acpi_table()->install_acpi_table(acpi_table(), table, table->length, &rec->key);
  if (efi_is_error(status)) {
    heap_free(rec);
    return error_from_efi_status(status, MOD);
  }
  list_insert_before(&rec->list, &installed_tables);
  return 0;
}

}  // namespace

int efi_san_acpi_describe() {
  if (!efi_acpi_table) return BLOCK_ENOTSUP;
  // Tables from an earlier call go first, so repeated calls do not pile up duplicates. The safe
  // walk is needed because each record is freed on the way.
  list_for_each_entry_safe(rec, tmp, &installed_tables, installed_table, list) {
    acpi_table()->uninstall_acpi_table(acpi_table(), rec->key);
    list_del(&rec->list);
    heap_free(rec);
  }
  // Tables installed before a failure stay listed, so the next call removes them.
  return acpi_tables_install(table_install);
}

void efi_block_reset_for_test() {
  list_for_each_entry_safe(rec, tmp, &installed_tables, installed_table, list) {
    list_del(&rec->list);
    heap_free(rec);
  }
}

// ---- Boot -----------------------------------------------------------------------

static constexpr char DEFAULT_BOOT_FILE[] = "\\EFI\\BOOT\\BOOTX64.EFI";

// `fs_path` without its end node, a file-path node holding `name` and the
// end node, in a heap allocation the caller frees; null when out of memory.
static efi_device_path_protocol* boot_path_build(efi_device_path_protocol* fs_path,
                                                 const char* name) {
  size_t prefix = efi_path_len(fs_path);
  size_t chars = strlen(name) + 1;
  // The count includes the ending zero. The default name has 21 characters, so the node takes 4 +
  // 22 x 2 = 48 bytes.
  size_t node_len = sizeof(efi_device_path_protocol) + chars * sizeof(char16_t);
  // The node's length field has 16 bits. The caller reports this null as out of memory too.
  if (node_len > 0xffff) return nullptr;
  auto* path = static_cast<uint8_t*>(
      heap_zalloc(prefix + node_len + sizeof(efi_device_path_protocol)));
  if (!path) return nullptr;
  memcpy(path, fs_path, prefix);
  auto* node = reinterpret_cast<efi_device_path_protocol*>(path + prefix);
  node->type = EFI_DEVICE_PATH_MEDIA_TYPE;
  node->subtype = EFI_MEDIA_FILE_PATH_SUBTYPE;
  // The length is stored low byte first: 300 becomes 0x2c, 0x01.
  node->length[0] = static_cast<uint8_t>(node_len);
  node->length[1] = static_cast<uint8_t>(node_len >> 8);
  uint8_t* text = path + prefix + sizeof(efi_device_path_protocol);
  for (size_t i = 0; i < chars; i++) {
    // Going through an unsigned byte prevents sign extension: 0xe9 becomes 0x00e9, not 0xffe9.
    char16_t c = static_cast<uint8_t>(name[i]);
    // Copied bytewise because the text may start at an odd address after a prefix of any length.
    memcpy(text + i * sizeof(char16_t), &c, sizeof(c));
  }
  efi_path_terminate(reinterpret_cast<efi_device_path_protocol*>(path + prefix + node_len));
  return reinterpret_cast<efi_device_path_protocol*>(path);
}

int efi_san_boot_file(unsigned int drive, const char* filename) {
  efi_block* block = efi_block_find(drive);
  if (!block) return BLOCK_ENODEV;
  const char* name = (filename && *filename) ? filename : DEFAULT_BOOT_FILE;

  // Gives up one claim while the firmware and the booted program run; both returns below take it
  // back. The block methods make their own claims meanwhile.
  efi_snp_claim_adjust(-1);
  bs()->connect_controller(block->handle, nullptr, nullptr, 1);

  uint64_t count = 0;
  efi_handle* handles = nullptr;
  efi_status status = bs()->locate_handle_buffer(EFI_BY_PROTOCOL,
                                                 &efi_simple_file_system_protocol_guid, nullptr,
                                                 &count, &handles);
  if (efi_is_error(status)) {
    efi_snp_claim_adjust(1);
    return error_from_efi_status(status, MOD);
  }

  // Stands if there are no handles; otherwise the result of the last handle tried is returned.
  int rc = BLOCK_ENOENT;
  size_t disk_len = efi_path_len(block->path);
  for (uint64_t i = 0; i < count; i++) {
    void* iface = nullptr;
    status = bs()->open_protocol(handles[i], &efi_device_path_protocol_guid, &iface,
                                 efi_image_handle, handles[i], EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (efi_is_error(status) || !iface) {
      rc = efi_is_error(status) ? error_from_efi_status(status, MOD) : BLOCK_ENODEV;
      continue;
    }
    auto* fs_path = static_cast<efi_device_path_protocol*>(iface);
    // The disk's length leaves out its end node, so a partition's longer path matches by prefix.
    // Testing the length first keeps the comparison inside the shorter path.
    if (efi_path_len(fs_path) < disk_len || memcmp(fs_path, block->path, disk_len) != 0) {
      rc = BLOCK_ENOTTY;
      continue;
    }
    efi_device_path_protocol* boot_path = boot_path_build(fs_path, name);
    if (!boot_path) {
      rc = BLOCK_ENOMEM;
      continue;
    }
    efi_handle image = nullptr;
    // With no source buffer, the firmware reads the file named by the path itself.
    status = bs()->load_image(0, efi_image_handle, boot_path, nullptr, 0, &image);
    heap_free(boot_path);
    if (efi_is_error(status)) {
      rc = error_from_efi_status(status, MOD);
      // On a security violation the firmware can leave the image loaded with a valid handle, so it
      // is unloaded here.
      if (status == EFI_SECURITY_VIOLATION && image) bs()->unload_image(image);
      continue;
    }
    status = bs()->start_image(image, nullptr, nullptr);
    rc = efi_is_error(status) ? error_from_efi_status(status, MOD) : 0;
    bs()->unload_image(image);
    // The first image that loads ends the search, even if it fails to start or returns an error.
    break;
  }

  bs()->free_pool(handles);
  efi_snp_claim_adjust(1);
  return rc;
}

}  // namespace zuvo
