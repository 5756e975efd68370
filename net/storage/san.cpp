// SAN devices, paths and commands.
#include "net/storage/san.h"

#include "core/acpi.h"
#include "core/errors.h"
#include "core/init.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"

namespace zuvo {

// Turns event-driven block interfaces into blocking calls. A request is split to the device's
// transfer limit, each part becomes one command, and the caller steps the scheduler until a close
// callback or the timer leaves a result in command_rc. Paths move between the opened and closed
// lists as they connect or fail, and the first one ready to transfer becomes active. Registration
// has to precede reads and writes, because it fetches the capacity they depend on and settles the
// block size shift.
static constexpr int san_error(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_CORE, SAN_MODULE, disc);
}
static constexpr int SAN_EINPROGRESS = san_error(ZEINPROGRESS);
static constexpr int SAN_ENOTCONN = san_error(ZENOTCONN);
static constexpr int SAN_ETIMEDOUT = san_error(ZETIMEDOUT);
static constexpr int SAN_ECONNRESET = san_error(ZECONNRESET);
static constexpr int SAN_ENODEV = san_error(ZENODEV);
static constexpr int SAN_EADDRINUSE = san_error(ZEADDRINUSE);
static constexpr int SAN_ENOMEM = san_error(ZENOMEM);
static constexpr int SAN_EINVAL = san_error(ZEINVAL);
// The device reported a capacity no request can be built from.
static constexpr int SAN_EPROTO = san_error(ZEPROTO);

static constexpr size_t ISO9660_BLKSIZE = 2048;
static constexpr uint64_t ISO9660_PVD_BLOCK = 16;
static constexpr uint8_t ISO9660_PVD_SIGNATURE[6] = {1, 'C', 'D', '0', '0', '1'};

constinit list_links san_devices = LIST_HEAD_INIT(san_devices);

static constinit int san_retry_budget = SAN_DEFAULT_RETRIES;

int san_retries() { return san_retry_budget; }

void san_device_apply_settings() {
  uint64_t value;
  if (setting_fetch_numeric(nullptr, &san_retries_setting, &value, true) < 0) {
    san_retry_budget = SAN_DEFAULT_RETRIES;
    return;
  }
  // A negative budget still allows the first attempt.
  int64_t budget = static_cast<int64_t>(value);
  // Clamped before the narrowing cast: 5000000000 is stored as 0x7fffffff, not as its truncated
  // low bits.
  san_retry_budget = budget < 0 ? 0 : budget > 0x7fffffff ? 0x7fffffff : static_cast<int>(budget);
}

SETTINGS_APPLICATOR(san_applicator, ZT_APPLICATOR_SAN, san_device_apply_settings);

unsigned int san_default_drive() {
  uint64_t drive;
  if (setting_fetch_unsigned(nullptr, &san_drive_setting, &drive) < 0) return SAN_DEFAULT_DRIVE;
  return static_cast<unsigned int>(drive & 0xff);
}

// ---- Commands ------------------------------------------------------------------

static void sandev_command_close(san_device* sandev, int rc) {
  // Stopping the timer is what releases the waiting loop in sandev_command, so completion, timeout
  // and path loss all end a command through here.
  retry_timer_stop(&sandev->timer);
  interface_restart(&sandev->command, rc);
  sandev->command_rc = rc;
}

// Only stores the report. The command stays in progress until it is closed, and
// san_device_register checks the values after that.
static void sandev_command_capacity(san_device* sandev, block_device_capacity* capacity) {
  sandev->capacity = *capacity;
}

static void sandev_command_expired(retry_timer* timer, int) {
  san_device* sandev = container_of(timer, san_device, timer);
  sandev_command_close(sandev, SAN_ETIMEDOUT);
}

static constinit const interface_operation sandev_command_ops[] = {
    INTF_OP(close, sandev_command_close),
    INTF_OP(capacity_report, sandev_command_capacity),
};
static constinit const interface_descriptor sandev_command_desc =
    INTF_DESC(san_device, command, sandev_command_ops);

// ---- Paths -----------------------------------------------------------------------

static bool sanpath_is_open(san_path* path) {
  list_for_each_entry(p, &path->sandev->opened, san_path, list) if (p == path) return true;
  return false;
}

// Appends at the tail, so the closed list runs from the path that closed first; san_device_reopen
// relies on this when choosing which error to return.
static void sanpath_move(san_path* path, list_links* list) {
  list_del(&path->list);
  list_insert_before(&path->list, list);
}

static void sanpath_close(san_path* path, int rc) {
  san_device* sandev = path->sandev;
  path->path_rc = rc;
  sanpath_move(path, &sandev->closed);
  process_remove(&path->proc);
  // Losing the active path also fails the command in progress with the same rc, and the next
  // attempt in sandev_command then finds no active path and reopens. A standby path closes without
  // disturbing the command.
  if (sandev->active == path) {
    interface_restart(&sandev->command, rc);
    interface_restart(&path->block, rc);
    sandev->active = nullptr;
    sandev_command_close(sandev, rc);
  } else {
    interface_restart(&path->block, rc);
  }
}

static void sanpath_block_close(san_path* path, int rc) {
  // A close without an error becomes SAN_ENOTCONN, since a zero passed on to command_rc would make
  // an interrupted command look successful.
  sanpath_close(path, rc ? rc : SAN_ENOTCONN);
}

// A path accepts no unsolicited data.
static size_t sanpath_block_window(san_path*) { return 0; }

// Runs from both the path's process and window changes, so it may be called repeatedly. Only a
// path still marked SAN_EINPROGRESS is considered, and a zero window means it is not ready yet.
static void sanpath_step(san_path* path) {
  san_device* sandev = path->sandev;
  if (sandev->active == path || path->path_rc != SAN_EINPROGRESS) return;
  if (!data_transfer_window(&path->block)) return;
  path->path_rc = 0;
  if (!sandev->active) {
    sandev->active = path;
    return;
  }
  // Usable, but another path is already active: stand by.
  sanpath_close(path, 0);
}

static constinit const interface_operation sanpath_block_ops[] = {
    INTF_OP(close, sanpath_block_close),
    INTF_OP(window, sanpath_block_window),
    INTF_OP(window_changed, sanpath_step),
};
static constinit const interface_descriptor sanpath_block_desc =
    INTF_DESC(san_path, block, sanpath_block_ops);

static constinit const process_descriptor sanpath_process_desc =
    PROC_DESC(san_path, proc, sanpath_step);

// Replaces the path's descriptor, unregistering the old one first; passing null just drops it.
static void sanpath_describe(san_path* path, acpi_descriptor* desc) {
  if (path->desc) acpi_descriptor_remove(path->desc);
  path->desc = desc;
  if (desc) acpi_descriptor_add(desc);
}

static int sanpath_open(san_path* path) {
  san_device* sandev = path->sandev;
  // On failure the path stays in the closed list with its earlier path_rc.
  if (int rc = data_transfer_open_uri(&path->block, path->u)) return rc;
  if (!(sandev->flags & SAN_NO_DESCRIBE)) sanpath_describe(path, acpi_describe(&path->block));
  process_add(&path->proc);
  sanpath_move(path, &sandev->opened);
  // Clears the result of an earlier close, without which sanpath_step would ignore the path.
  path->path_rc = SAN_EINPROGRESS;
  return 0;
}

// ---- Device ----------------------------------------------------------------------

static void sandev_free(reference_count* refcnt) {
  san_device* sandev = container_of(refcnt, san_device, refcnt);
  // Balances the uri_get for each path in san_device_alloc. The paths and the private area share
  // the device's allocation and need no free of their own.
  for (unsigned int i = 0; i < sandev->paths; i++) uri_put(sandev->path[i].u);
  heap_free(sandev);
}

san_device* san_device_alloc(uri** uris, unsigned int count, size_t priv_size) {
  size_t size = sizeof(san_device) + sizeof(san_path) * count;
  // Limiting count keeps the size product small, and the second test catches a priv_size that
  // would wrap the sum.
  if (count > 0xffff || size + priv_size < size) return nullptr;
  auto* sandev = static_cast<san_device*>(heap_zalloc(size + priv_size));
  if (!sandev) return nullptr;
  reference_init(&sandev->refcnt, sandev_free);
  list_init(&sandev->list);
  // The command, timer, path interfaces and path processes all use the device's reference count,
  // so a path has no lifetime of its own.
  interface_init(&sandev->command, &sandev_command_desc, &sandev->refcnt);
  retry_timer_init(&sandev->timer, sandev_command_expired, &sandev->refcnt);
  list_init(&sandev->opened);
  list_init(&sandev->closed);
  sandev->path = reinterpret_cast<san_path*>(sandev + 1);
  sandev->priv = sandev->path + count;
  sandev->paths = count;
  for (unsigned int i = 0; i < count; i++) {
    san_path* path = &sandev->path[i];
    path->sandev = sandev;
    path->index = i;
    path->u = uri_get(uris[i]);
    list_init(&path->list);
    list_insert_before(&path->list, &sandev->closed);
    interface_init(&path->block, &sanpath_block_desc, &sandev->refcnt);
    process_init_stopped(&path->proc, &sanpath_process_desc, &sandev->refcnt);
    path->path_rc = SAN_EINPROGRESS;
  }
  return sandev;
}

// Leaves every path closed and no command pending. The safe iteration is needed because
// sanpath_close moves the entry to another list.
static void sandev_restart(san_device* sandev, int rc) {
  list_for_each_entry_safe(path, tmp, &sandev->opened, san_path, list) sanpath_close(path, rc);
  sandev->active = nullptr;
  sandev_command_close(sandev, rc);
}

int san_device_reopen(san_device* sandev) {
  unquiesce();
  sandev_restart(sandev, SAN_ECONNRESET);
  int rc = 0;
  list_for_each_entry_safe(path, tmp, &sandev->closed, san_path, list) {
    // An immediate failure ends the whole reopen, and the paths opened so far are closed with the
    // same rc.
    if ((rc = sanpath_open(path))) goto err;
  }
  while (!sandev->active) {
    // No opened path is left to become active. Report the reason of the path that closed first, or
    // SAN_ENODEV for a device with no paths at all.
    if (list_empty(&sandev->opened)) {
      if (list_empty(&sandev->closed)) {
        rc = SAN_ENODEV;
      } else {
        rc = list_entry(sandev->closed.next, san_path, list)->path_rc;
        if (rc == 0) rc = SAN_ENODEV;  // usable once, but gone without a reason
      }
      goto err;
    }
    scheduler_step();
  }
  return 0;
err:
  sandev_restart(sandev, rc);
  return rc;
}

// One command on the active path: reads the capacity, or reads or writes one part of a request.
struct san_command_params {
  int (*rw)(interface* control, interface* data, uint64_t lba, uint32_t count, void* buffer,
            size_t len);  // none: read capacity
  uint64_t lba;
  uint32_t count;
  void* buffer;
  size_t len;
};

// Needs an active path, which sandev_command ensures. A nonzero return means the command did not
// start, so there is nothing to wait for.
static int sandev_command_start(san_device* sandev, const san_command_params* params) {
  interface* control = &sandev->active->block;
  if (!params->rw) return block_device_read_capacity(control, &sandev->command);
  return params->rw(control, &sandev->command, params->lba, params->count, params->buffer,
                    params->len);
}

static int sandev_command(san_device* sandev, const san_command_params* params) {
  // Keeps the device alive while callbacks run inside scheduler_step.
  reference_holder hold(&sandev->refcnt);
  unquiesce();
  int rc = SAN_ENODEV;
  // A budget of 2 allows three attempts, with retries at 0, 1 and 2. The increment sits in the
  // body because a failed reopen of a multipath device costs nothing.
  for (int retries = 0; retries <= san_retry_budget;) {
    if (!sandev->active) {
      rc = san_device_reopen(sandev);
      if (rc) {
        sleep_fixed(SAN_REOPEN_DELAY_SECS);
        // A multipath device keeps reopening until one path works.
        if (sandev->paths < 2) retries++;
        continue;
      }
    }
    // Set before the start, because the command may finish during that call; the timer is then
    // never started and the result is used directly.
    sandev->command_rc = SAN_EINPROGRESS;
    rc = sandev_command_start(sandev, params);
    if (rc) {
      retries++;
      continue;
    }
    if (sandev->command_rc == SAN_EINPROGRESS) {
      retry_timer_start_fixed(&sandev->timer, SAN_COMMAND_TIMEOUT);
      while (retry_timer_running(&sandev->timer)) scheduler_step();
    }
    rc = sandev->command_rc;
    if (rc == 0) return 0;
    retries++;
  }
  return rc;
}

static int sandev_rw_device_blocks(san_device* sandev, uint64_t lba, uint64_t count,
                                   uint8_t* buffer, decltype(san_command_params::rw) rw) {
  size_t blksize = sandev->capacity.blksize;
  uint32_t max = sandev->capacity.max_count;
  while (count) {
    // Compared in 64 bits before narrowing. With max 128, a count of 300 goes out as 128, 128 and
    // 44. A max of zero would loop forever, so callers rule it out first.
    uint32_t chunk = count < max ? static_cast<uint32_t>(count) : max;
    san_command_params params = {rw, lba, chunk, buffer, chunk * blksize};
    if (int rc = sandev_command(sandev, &params)) return rc;
    lba += chunk;
    count -= chunk;
    buffer += chunk * blksize;
  }
  return 0;
}

static int sandev_rw(san_device* sandev, uint64_t lba, uint32_t count, void* buffer,
                     decltype(san_command_params::rw) rw) {
  unsigned int shift = sandev->blksize_shift;
  if (!sandev->capacity.blksize || !sandev->capacity.max_count) return SAN_ENODEV;
  // Rejects an address whose top bits the shift would lose. The test for a zero shift comes first
  // because shifting a 64-bit value by 64 is undefined.
  if (shift && (lba >> (64 - shift))) return SAN_EINVAL;
  // With shift 2, block 10 and count 3 become device block 40 and count 12. The count is widened
  // first so that large values keep their high bits.
  return sandev_rw_device_blocks(sandev, lba << shift, static_cast<uint64_t>(count) << shift,
                                 static_cast<uint8_t*>(buffer), rw);
}

int san_device_read(san_device* sandev, uint64_t lba, uint32_t count, void* buffer) {
  return sandev_rw(sandev, lba, count, buffer, block_device_read);
}

int san_device_write(san_device* sandev, uint64_t lba, uint32_t count, void* buffer) {
  int rc = sandev_rw(sandev, lba, count, buffer, block_device_write);
  // Undone by the unquiesce() at the start of the next command or reopen.
  if (rc == 0) quiesce();
  return rc;
}

// Sees registered devices only, and takes no reference for the caller.
san_device* san_device_find(unsigned int drive) {
  list_for_each_entry(sandev, &san_devices, san_device, list) if (sandev->drive == drive)
      return sandev;
  return nullptr;
}

static void sandev_undescribe(san_device* sandev) {
  for (unsigned int i = 0; i < sandev->paths; i++) sanpath_describe(&sandev->path[i], nullptr);
}

// Waits until every opened path's descriptor has what its table needs.
static int sandev_describe(san_device* sandev) {
  for (;;) {
    bool waiting = false;
    for (unsigned int i = 0; i < sandev->paths; i++) {
      san_path* path = &sandev->path[i];
      if (!path->desc) continue;
      int rc = path->desc->model->complete(path->desc);
      if (rc == 0) continue;
      // A closed path can make no more progress, so its error is final; an opened one may still
      // complete as the scheduler runs.
      if (!sanpath_is_open(path)) return rc;
      waiting = true;
    }
    if (!waiting) return 0;
    scheduler_step();
  }
}

// ISO 9660 media carry a primary volume descriptor in 2048-byte block 16.
static int sandev_recognise_cdrom(san_device* sandev) {
  // Finds the shift that turns device blocks into 2048 bytes. 512 gives shift 2, so 4 blocks are
  // read from block 64; 2048 gives 0. Sizes such as 520 or 4096 never match and count as no CD.
  size_t blksize = sandev->capacity.blksize;
  unsigned int shift = 0;
  while ((blksize << shift) < ISO9660_BLKSIZE) shift++;
  if ((blksize << shift) != ISO9660_BLKSIZE) return 0;
  // A disk that ends before the descriptor cannot hold one.
  if (sandev->capacity.blocks < ((ISO9660_PVD_BLOCK + 1) << shift)) return 0;
  auto* block = static_cast<uint8_t*>(heap_malloc(ISO9660_BLKSIZE));
  if (!block) return SAN_ENOMEM;
  int rc = sandev_rw_device_blocks(sandev, ISO9660_PVD_BLOCK << shift, 1u << shift, block,
                                   block_device_read);
  if (rc == 0 && memcmp(block, ISO9660_PVD_SIGNATURE, sizeof(ISO9660_PVD_SIGNATURE)) == 0) {
    sandev->blksize_shift = shift;
    sandev->is_cdrom = 1;
  }
  heap_free(block);
  // A missing signature is not an error, but a failed read is, and it makes registration fail.
  return rc;
}

int san_device_register(san_device* sandev, unsigned int drive, uint32_t flags) {
  if (san_device_find(drive)) return SAN_EADDRINUSE;
  sandev->drive = drive;
  sandev->flags = flags;
  sandev->blksize_shift = 0;
  sandev->is_cdrom = 0;
  // Called directly, so the first open gets one try, without the retries and delay of
  // sandev_command.
  int rc = san_device_reopen(sandev);
  if (rc) goto err;
  if ((rc = sandev_describe(sandev))) goto err;
  {
    // Cleared so that a command that succeeds without reporting a capacity is caught by the check
    // below. The empty params select the capacity read.
    sandev->capacity = {};
    san_command_params params = {};
    if ((rc = sandev_command(sandev, &params))) goto err;
  }
  if (!sandev->capacity.blksize || !sandev->capacity.max_count) {
    rc = SAN_EPROTO;
    goto err;
  }
  if ((rc = sandev_recognise_cdrom(sandev))) goto err;
  san_device_get(sandev);  // the list's
  list_insert_before(&sandev->list, &san_devices);
  return 0;
err:
  // The device was never listed, so only its paths and descriptors are undone; the caller keeps
  // its reference.
  sandev_restart(sandev, rc);
  sandev_undescribe(sandev);
  return rc;
}

void san_device_unregister(san_device* sandev) {
  // Makes a call for a device that is not registered harmless, so the list's reference is dropped
  // once only.
  if (list_unlinked(&sandev->list)) return;
  list_del(&sandev->list);
  sandev_restart(sandev, 0);
  sandev_undescribe(sandev);
  // Comes last, as it may free the device.
  san_device_put(sandev);
}

}  // namespace zuvo
