// SAN devices: one disk reached through one or more URIs (paths), each
// opened as a block device. One path is active at a time; errors fail over
// and reopen, every read or write runs as a command with a timeout and a
// retry budget, and CD media are presented with 2048-byte blocks.
#pragma once

#include "core/interface.h"
#include "core/list.h"
#include "core/process.h"
#include "core/retry.h"
#include "net/storage/blockdev.h"

namespace zuvo {

struct uri;
struct acpi_descriptor;
struct san_device;

constexpr uint32_t SAN_MODULE = 35;

// Device flags.
enum : uint32_t {
  SAN_NO_DESCRIBE = 0x1,  // no boot firmware tables for this device
};

constexpr unsigned int SAN_DEFAULT_DRIVE = 0x80;
constexpr int SAN_DEFAULT_RETRIES = 10;
constexpr uint64_t SAN_COMMAND_TIMEOUT = 15360;  // 15 seconds
constexpr unsigned int SAN_REOPEN_DELAY_SECS = 5;

struct san_path {
  san_device* sandev;
  unsigned int index;
  uri* u;              // held
  list_links list;     // in the device's opened or closed list
  interface block;     // to the path's block device
  process proc;        // "sanpath_step"
  int path_rc;         // EINPROGRESS while opening, 0 when usable, else why it closed
  acpi_descriptor* desc;
};

struct san_device {
  reference_count refcnt;
  list_links list;     // in the list of registered devices
  unsigned int drive;
  uint32_t flags;
  interface command;   // to the block command in progress
  retry_timer timer;
  int command_rc;
  block_device_capacity capacity;
  unsigned int blksize_shift;  // device blocks per presented block, as a power of two
  unsigned int is_cdrom;
  void* priv;          // the caller's area behind the paths
  unsigned int paths;
  san_path* active;
  list_links opened;
  list_links closed;
  san_path* path;      // `paths` records, in the same allocation
};

// Registered devices, in registration order.
extern list_links san_devices;

san_device* san_device_alloc(uri** uris, unsigned int count, size_t priv_size);
inline san_device* san_device_get(san_device* sandev) {
  reference_get(&sandev->refcnt);
  return sandev;
}
inline void san_device_put(san_device* sandev) { reference_put(&sandev->refcnt); }

int san_device_register(san_device* sandev, unsigned int drive, uint32_t flags);
void san_device_unregister(san_device* sandev);
san_device* san_device_find(unsigned int drive);
int san_device_reopen(san_device* sandev);
// Blocks are presented blocks (2048 bytes on recognised CD media); `buffer`
// holds count presented blocks.
int san_device_read(san_device* sandev, uint64_t lba, uint32_t count, void* buffer);
int san_device_write(san_device* sandev, uint64_t lba, uint32_t count, void* buffer);

// Size of a presented block, and the number of presented blocks.
inline size_t san_device_blksize(const san_device* sandev) {
  return sandev->capacity.blksize << sandev->blksize_shift;
}
inline uint64_t san_device_blocks(const san_device* sandev) {
  return sandev->capacity.blocks >> sandev->blksize_shift;
}

// The "san-drive" setting, 0x80 when absent.
unsigned int san_default_drive();
// The "san-retries" budget in force (applied from the settings).
int san_retries();
void san_device_apply_settings();

}  // namespace zuvo
