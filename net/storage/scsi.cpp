// SCSI device: readiness, command descriptor blocks and command objects.
#include "net/storage/scsi.h"

#include "core/errors.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/xfer.h"
#include "net/protocol.h"
#include "net/storage/blockdev.h"

namespace zuvo {

// Turns a SCSI transport into a block device. scsi_open plugs a device between the two; the device
// sends TEST UNIT READY once the transport offers a window, and shows its block user a window of 0
// until that succeeds. Each block request becomes a command object that builds a CDB, hands it to
// the transport and ends in its type's done handler, on a response or when the transport closes.
// The device's list holds a reference to each open command and each command holds one to the
// device, so closing the device must also close its commands to break the cycle.
static constexpr int scsi_error(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_DRIVER, SCSI_MODULE, disc);
}
static constexpr int SCSI_ENOMEM = scsi_error(ZENOMEM);
static constexpr int SCSI_EINVAL = scsi_error(ZEINVAL);
// A reply shorter than the data it must carry.
static constexpr int SCSI_ERANGE = scsi_error(ZERANGE);
// A capacity that cannot describe a disk (block size 0).
static constexpr int SCSI_EPROTO = scsi_error(ZEPROTO);

static constexpr unsigned int SCSI_READY_MAX_RETRIES = 10;

// TESTED is set while a readiness test is out and stays set once it succeeds; a failure that is to
// be retried clears it. READY is set on success and opens the window.
enum : uint32_t {
  SCSIDEV_UNIT_TESTED = 0x1,
  SCSIDEV_UNIT_READY = 0x2,
};

enum : uint8_t {
  SCSI_OPCODE_TEST_UNIT_READY = 0x00,
  SCSI_OPCODE_READ_CAPACITY_10 = 0x25,
  SCSI_OPCODE_READ_10 = 0x28,
  SCSI_OPCODE_WRITE_10 = 0x2a,
  SCSI_OPCODE_READ_16 = 0x88,
  SCSI_OPCODE_WRITE_16 = 0x8a,
  SCSI_OPCODE_SERVICE_ACTION_IN = 0x9e,
  SCSI_SERVICE_READ_CAPACITY_16 = 0x10,
};

static constexpr size_t READ_CAPACITY_10_LEN = 8;
static constexpr size_t READ_CAPACITY_16_LEN = 32;
static constexpr size_t READ_CAPACITY_16_USED = 12;  // last LBA and block size

int scsi_command_issue(interface* control, interface* data, scsi_cmd* command) {
  return INTF_CALL(control, scsi_command, scsi_error(ZEOPNOTSUPP), data, command);
}

// A destination without a scsi_response operation drops the result. The put runs either way,
// because it balances the reference that came with the lookup.
void scsi_response(interface* intf, scsi_rsp* response) {
  interface* dest;
  op_handler handler = interface_find_destination_operation(intf, op_key::scsi_response, &dest);
  if (handler.scsi_response) handler.scsi_response(interface_object(dest), response);
  interface_put(dest);
}

// ---- Records -------------------------------------------------------------------

namespace {

struct scsi_device {
  reference_count refcnt;
  interface block;  // to the block user
  interface scsi;   // to the transport
  uint8_t lun[SCSI_LUN_LEN];
  uint32_t flags;
  interface ready;  // to the TEST UNIT READY command
  process proc;
  // Failed readiness tests so far, counted over the life of the device.
  unsigned int retries;
  list_links cmds;
};

struct scsi_command_object;

// build fills in a zeroed scsi_cmd and may run more than once for a command. done must either
// close the command or issue it again, otherwise the command stays in the device's list.
struct scsi_command_type {
  const char* name;
  size_t priv_len;
  void (*build)(scsi_command_object* cmd, scsi_cmd* command);
  void (*done)(scsi_command_object* cmd, int rc);
};

struct scsi_command_object {
  reference_count refcnt;
  scsi_device* scsidev;  // held
  list_links list;       // in the device's list, which holds a reference
  interface block;       // to the requester's data interface
  interface scsi;        // to the transport's task
  const scsi_command_type* type;
  uint64_t lba;
  uint32_t count;
  void* buffer;
  size_t len;
  uint32_t tag;
  ssize_t overrun;       // of the last GOOD response
  // Private data of the type follows.
};

// The reply buffer lives in the command object so that it lasts as long as the transport may write
// to it. It is sized for the longer of the two replies, and use16 starts at 0 because the object
// is allocated zeroed.
struct read_capacity_private {
  uint32_t use16;
  uint8_t reply[READ_CAPACITY_16_LEN];
};

}  // namespace

// Points just past the object, where scsidev_command allocates the type's priv_len extra bytes. A
// type with priv_len 0 has nothing there to use.
static void* scsicmd_priv(scsi_command_object* cmd) { return cmd + 1; }

// ---- Commands ------------------------------------------------------------------

static void scsicmd_free(reference_count* refcnt) {
  auto* cmd = container_of(refcnt, scsi_command_object, refcnt);
  reference_put(&cmd->scsidev->refcnt);
  heap_free(cmd);
}

static void scsicmd_close(scsi_command_object* cmd, int rc) {
  // Being in the list marks the command as open. Unlinking it before the shutdowns makes a close
  // that comes back through either interface return here, so the list's reference is dropped just
  // once.
  if (list_unlinked(&cmd->list)) return;
  list_del(&cmd->list);
  interface_shutdown(&cmd->scsi, rc);
  interface_shutdown(&cmd->block, rc);
  // Comes last because it may free the command.
  reference_put(&cmd->refcnt);
}

static void scsicmd_done(scsi_command_object* cmd, int rc) {
  // The restart comes before the done handler because READ CAPACITY may issue a second command
  // from there, which needs this interface free for a new task.
  interface_restart(&cmd->scsi, rc);
  cmd->type->done(cmd, rc);
}

static void scsicmd_response(scsi_command_object* cmd, scsi_rsp* response) {
  if (response->status == SCSI_STATUS_GOOD) {
    // Stored before the done handlers run, since they judge from it how much data really arrived.
    cmd->overrun = response->overrun;
    scsicmd_done(cmd, 0);
  } else {
    // Any other status fails the command with EIO and puts the low 4 bits of the sense key in the
    // discriminator: a key of 0x26 is reported as 6, and a response without sense data as 0.
    scsicmd_done(cmd, scsi_error(ZEIO, response->sense.key & 0x0f));
  }
}

static constinit const interface_operation scsicmd_block_ops[] = {
    INTF_OP(close, scsicmd_close),
};
static constinit const interface_descriptor scsicmd_block_desc =
    INTF_DESC(scsi_command_object, block, scsicmd_block_ops);

static constinit const interface_operation scsicmd_scsi_ops[] = {
    INTF_OP(close, scsicmd_done),
    INTF_OP(scsi_response, scsicmd_response),
};
static constinit const interface_descriptor scsicmd_scsi_desc =
    INTF_DESC(scsi_command_object, scsi, scsicmd_scsi_ops);

static int scsicmd_issue(scsi_command_object* cmd) {
  scsi_cmd command = {};
  memcpy(command.lun, cmd->scsidev->lun, sizeof(command.lun));
  cmd->type->build(cmd, &command);
  // Cleared on each issue, so that the second pass of READ CAPACITY is not judged by the first
  // pass's residual.
  cmd->overrun = 0;
  int tag = scsi_command_issue(&cmd->scsidev->scsi, &cmd->scsi, &command);
  // Tag 0 is valid; only negative values are errors. The command is left open here, and the caller
  // has to close it.
  if (tag < 0) return tag;
  cmd->tag = static_cast<uint32_t>(tag);
  return 0;
}

// A READ or WRITE that moved less data than asked for has not transferred
// the caller's whole buffer, whatever the status said.
static void scsicmd_rw_done(scsi_command_object* cmd, int rc) {
  // A GOOD read that fell 512 bytes short has an overrun of -512 and ends with ERANGE. A positive
  // overrun passes, because the buffer itself was filled.
  if (rc == 0 && cmd->overrun < 0) rc = SCSI_ERANGE;
  scsicmd_close(cmd, rc);
}

static void scsicmd_plain_done(scsi_command_object* cmd, int rc) { scsicmd_close(cmd, rc); }

static void scsicmd_test_unit_ready(scsi_command_object*, scsi_cmd* command) {
  command->cdb[0] = SCSI_OPCODE_TEST_UNIT_READY;
}

// 10-byte forms while the whole range stays below 2^32 and the count fits
// their 16-bit field.
static bool scsicmd_needs_16(const scsi_command_object* cmd) {
  // The sum is 64 bits wide, so it does not wrap at 2^32. LBA 0xffffff00 with count 0x100 adds up
  // to 0x100000000 and takes the 16-byte form; with count 0xff the 10-byte form still serves.
  return cmd->lba + cmd->count > 0xffffffffull || cmd->count > 0xffff;
}

static void scsicmd_rw_cdb(scsi_command_object* cmd, scsi_cmd* command, uint8_t op10,
                           uint8_t op16) {
  if (scsicmd_needs_16(cmd)) {
    command->cdb[0] = op16;
    store_be64(&command->cdb[2], cmd->lba);
    store_be32(&command->cdb[10], cmd->count);
  } else {
    // The narrowing casts below lose nothing, because scsicmd_needs_16 has already ruled out
    // larger values.
    command->cdb[0] = op10;
    store_be32(&command->cdb[2], static_cast<uint32_t>(cmd->lba));
    store_be16(&command->cdb[7], static_cast<uint16_t>(cmd->count));
  }
}

// The CDB counts blocks while data_in_len counts bytes. Both come from the block user, who must
// keep them in step with the block size.
static void scsicmd_read(scsi_command_object* cmd, scsi_cmd* command) {
  scsicmd_rw_cdb(cmd, command, SCSI_OPCODE_READ_10, SCSI_OPCODE_READ_16);
  command->data_in = cmd->buffer;
  command->data_in_len = cmd->len;
}

static void scsicmd_write(scsi_command_object* cmd, scsi_cmd* command) {
  scsicmd_rw_cdb(cmd, command, SCSI_OPCODE_WRITE_10, SCSI_OPCODE_WRITE_16);
  command->data_out = cmd->buffer;
  command->data_out_len = cmd->len;
}

static void scsicmd_read_capacity(scsi_command_object* cmd, scsi_cmd* command) {
  auto* priv = static_cast<read_capacity_private*>(scsicmd_priv(cmd));
  // Wipes what the 10-byte pass left behind before the buffer is used for the 16-byte one.
  memset(priv->reply, 0, sizeof(priv->reply));
  if (priv->use16) {
    command->cdb[0] = SCSI_OPCODE_SERVICE_ACTION_IN;
    command->cdb[1] = SCSI_SERVICE_READ_CAPACITY_16;
    store_be32(&command->cdb[10], READ_CAPACITY_16_LEN);
    command->data_in_len = READ_CAPACITY_16_LEN;
  } else {
    command->cdb[0] = SCSI_OPCODE_READ_CAPACITY_10;
    command->data_in_len = READ_CAPACITY_10_LEN;
  }
  command->data_in = priv->reply;
}

// Works out how much of the reply is valid, then decodes it. A 10-byte reply may lead to a second
// issue of the same command; every other path closes it.
static void scsicmd_read_capacity_done(scsi_command_object* cmd, int rc) {
  auto* priv = static_cast<read_capacity_private*>(scsicmd_priv(cmd));
  if (rc) {
    scsicmd_close(cmd, rc);
    return;
  }
  // The transport says how much of the reply buffer it did not fill.
  size_t asked = priv->use16 ? READ_CAPACITY_16_LEN : READ_CAPACITY_10_LEN;
  size_t missing = cmd->overrun < 0 ? static_cast<size_t>(-cmd->overrun) : 0;
  // Clamped so that a residual larger than the request cannot wrap. With 32 bytes asked for, an
  // overrun of -20 leaves 12, just enough for the fields used below, and one of -40 gives 0.
  size_t got = missing < asked ? asked - missing : 0;
  block_device_capacity capacity = {};
  if (!priv->use16) {
    if (got < READ_CAPACITY_10_LEN) {
      scsicmd_close(cmd, SCSI_ERANGE);
      return;
    }
    uint32_t last = load_be32(&priv->reply[0]);
    capacity.blksize = load_be32(&priv->reply[4]);
    if (last == 0xffffffffu) {
      // Too large for the 10-byte reply: ask again with the 16-byte form.
      priv->use16 = 1;
      // The same object is used again, so the requester stays plugged and sees a single command.
      // It is closed here only if the issue fails; otherwise the next response leads back to this
      // handler.
      if (int issue_rc = scsicmd_issue(cmd)) scsicmd_close(cmd, issue_rc);
      return;
    }
    // The reply holds the last LBA, not a count: 0x3ff means 0x400 blocks. Widening before the
    // addition keeps the sum from wrapping in 32 bits.
    capacity.blocks = static_cast<uint64_t>(last) + 1;
  } else {
    if (got < READ_CAPACITY_16_USED) {
      scsicmd_close(cmd, SCSI_ERANGE);
      return;
    }
    // A last LBA of all ones wraps to 0 blocks here, which the check below rejects.
    capacity.blocks = load_be64(&priv->reply[0]) + 1;
    capacity.blksize = load_be32(&priv->reply[8]);
  }
  if (capacity.blksize == 0 || capacity.blocks == 0) {
    scsicmd_close(cmd, SCSI_EPROTO);
    return;
  }
  capacity.max_count = BLOCKDEV_UNLIMITED;
  // The report must go out before the close, which shuts down the interface it travels over.
  block_device_capacity_report(&cmd->block, &capacity);
  scsicmd_close(cmd, 0);
}

static constinit const scsi_command_type scsicmd_test_unit_ready_type = {
    "TEST UNIT READY", 0, scsicmd_test_unit_ready, scsicmd_plain_done};
static constinit const scsi_command_type scsicmd_read_capacity_type = {
    "READ CAPACITY", sizeof(read_capacity_private), scsicmd_read_capacity,
    scsicmd_read_capacity_done};
static constinit const scsi_command_type scsicmd_read_type = {"READ", 0, scsicmd_read,
                                                              scsicmd_rw_done};
static constinit const scsi_command_type scsicmd_write_type = {"WRITE", 0, scsicmd_write,
                                                               scsicmd_rw_done};
static_assert(sizeof(read_capacity_private) == 36);

// Creates a command, links it to the device and issues it. The reference from reference_init
// belongs to the device's list, and scsicmd_close drops it.
static int scsidev_command(scsi_device* scsidev, interface* data, const scsi_command_type* type,
                           uint64_t lba, uint32_t count, void* buffer, size_t len) {
  auto* cmd = static_cast<scsi_command_object*>(
      heap_zalloc(sizeof(scsi_command_object) + type->priv_len));
  if (!cmd) return SCSI_ENOMEM;
  reference_init(&cmd->refcnt, scsicmd_free);
  reference_get(&scsidev->refcnt);
  cmd->scsidev = scsidev;
  list_insert_before(&cmd->list, &scsidev->cmds);
  interface_init(&cmd->block, &scsicmd_block_desc, &cmd->refcnt);
  interface_init(&cmd->scsi, &scsicmd_scsi_desc, &cmd->refcnt);
  cmd->type = type;
  cmd->lba = lba;
  cmd->count = count;
  cmd->buffer = buffer;
  cmd->len = len;
  // Issued before the requester is plugged in, so a failure reaches it once, as the return value,
  // and not also as a close.
  if (int rc = scsicmd_issue(cmd)) {
    scsicmd_close(cmd, rc);
    return rc;
  }
  interface_plug_both(&cmd->block, data);
  return 0;
}

// ---- Device --------------------------------------------------------------------

static void scsidev_close(scsi_device* scsidev, int rc) {
  // The process goes first, so that no further readiness test starts on a closing device.
  process_remove(&scsidev->proc);
  interface_shutdown_list(rc, &scsidev->block, &scsidev->scsi, &scsidev->ready, nullptr);
  // The safe form of the loop is needed because scsicmd_close unlinks the entry and may free it.
  list_for_each_entry_safe(cmd, tmp, &scsidev->cmds, scsi_command_object, list)
      scsicmd_close(cmd, rc);
}

static size_t scsidev_window(scsi_device* scsidev) {
  return (scsidev->flags & SCSIDEV_UNIT_READY) ? data_transfer_window(&scsidev->scsi) : 0;
}

static int scsidev_read(scsi_device* scsidev, interface* data, uint64_t lba, uint32_t count,
                        void* buffer, size_t len) {
  return scsidev_command(scsidev, data, &scsicmd_read_type, lba, count, buffer, len);
}

static int scsidev_write(scsi_device* scsidev, interface* data, uint64_t lba, uint32_t count,
                         void* buffer, size_t len) {
  return scsidev_command(scsidev, data, &scsicmd_write_type, lba, count, buffer, len);
}

static int scsidev_read_capacity(scsi_device* scsidev, interface* data) {
  return scsidev_command(scsidev, data, &scsicmd_read_capacity_type, 0, 0, nullptr, 0);
}

// Runs from the process and whenever the transport's window changes. The TESTED flag makes
// repeated calls harmless, and with no window the flag stays clear so that a later window change
// can start the test.
static void scsidev_step(scsi_device* scsidev) {
  if (scsidev->flags & SCSIDEV_UNIT_TESTED) return;
  if (!data_transfer_window(&scsidev->scsi)) return;
  // Set before issuing, so that a nested call cannot start a second test. If the issue itself
  // fails, the device closes without a retry.
  scsidev->flags |= SCSIDEV_UNIT_TESTED;
  int rc = scsidev_command(scsidev, &scsidev->ready, &scsicmd_test_unit_ready_type, 0, 0,
                           nullptr, 0);
  if (rc) scsidev_close(scsidev, rc);
}

static void scsidev_ready(scsi_device* scsidev, int rc) {
  // The finished test has closed this interface; restarting it lets the next test plug in.
  interface_restart(&scsidev->ready, rc);
  if (rc == 0) {
    scsidev->flags |= SCSIDEV_UNIT_READY;
    data_transfer_window_changed(&scsidev->block);
    return;
  }
  // Targets report transient conditions (a power-on reset, say) as failures.
  if (++scsidev->retries < SCSI_READY_MAX_RETRIES) {
    // The next test is left to the process because this code runs inside the close of the previous
    // one. The first nine failures come through here and the tenth closes the device with its
    // error.
    scsidev->flags &= ~SCSIDEV_UNIT_TESTED;
    process_add(&scsidev->proc);
    return;
  }
  scsidev_close(scsidev, rc);
}

static constinit const interface_operation scsidev_block_ops[] = {
    INTF_OP(window, scsidev_window),
    INTF_OP(block_read, scsidev_read),
    INTF_OP(block_write, scsidev_write),
    INTF_OP(block_read_capacity, scsidev_read_capacity),
    INTF_OP(close, scsidev_close),
};
static constinit const interface_descriptor scsidev_block_desc =
    INTF_DESC_PASSTHRU(scsi_device, block, scsidev_block_ops, scsi);

static constinit const interface_operation scsidev_scsi_ops[] = {
    INTF_OP(window_changed, scsidev_step),
    INTF_OP(close, scsidev_close),
};
static constinit const interface_descriptor scsidev_scsi_desc =
    INTF_DESC_PASSTHRU(scsi_device, scsi, scsidev_scsi_ops, block);

static constinit const interface_operation scsidev_ready_ops[] = {
    INTF_OP(close, scsidev_ready),
};
static constinit const interface_descriptor scsidev_ready_desc =
    INTF_DESC(scsi_device, ready, scsidev_ready_ops);

static constinit const process_descriptor scsidev_process_desc =
    PROC_DESC(scsi_device, proc, scsidev_step);

int scsi_open(interface* block, interface* scsi, const uint8_t lun[SCSI_LUN_LEN]) {
  auto* scsidev = static_cast<scsi_device*>(heap_zalloc(sizeof(scsi_device)));
  if (!scsidev) return SCSI_ENOMEM;
  reference_init(&scsidev->refcnt, nullptr);
  interface_init(&scsidev->block, &scsidev_block_desc, &scsidev->refcnt);
  interface_init(&scsidev->scsi, &scsidev_scsi_desc, &scsidev->refcnt);
  interface_init(&scsidev->ready, &scsidev_ready_desc, &scsidev->refcnt);
  process_init_stopped(&scsidev->proc, &scsidev_process_desc, &scsidev->refcnt);
  process_add(&scsidev->proc);
  list_init(&scsidev->cmds);
  memcpy(scsidev->lun, lun, SCSI_LUN_LEN);
  interface_plug_both(&scsidev->block, block);
  interface_plug_both(&scsidev->scsi, scsi);
  // Drops the creator's reference; from here on the plugged interfaces keep the device alive.
  reference_put(&scsidev->refcnt);
  return 0;
}

// ---- Parsing -------------------------------------------------------------------

int scsi_parse_lun(const char* text, uint8_t lun[SCSI_LUN_LEN]) {
  // Zeroing first gives LUN 0 for null text and leaves groups that are not given at 0.
  memset(lun, 0, SCSI_LUN_LEN);
  if (!text) return 0;
  const char* p = text;
  for (unsigned int group = 0; group < SCSI_LUN_LEN / 2; group++) {
    char* end;
    // Groups are hexadecimal, so "4000" becomes 40 00. An empty group reads as 0: "1--2" gives 00
    // 01 00 00 00 02 00 00. After an error the groups already parsed remain in lun.
    uint64_t value = strtoul(p, &end, 16);
    if (value > 0xffff) return SCSI_EINVAL;
    store_be16(&lun[2 * group], static_cast<uint16_t>(value));
    if (*end == '\0') return 0;
    if (*end != '-') return SCSI_EINVAL;
    p = end + 1;
  }
  // A fifth group does not fit.
  return SCSI_EINVAL;
}

void scsi_parse_sense(const void* data, size_t len, scsi_sns* sense) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  *sense = {};
  // Too short for a key and additional code, so the result stays all zero.
  if (len < 4) return;
  // Descriptor format: response code, sense key, additional code and qualifier.
  sense->code = bytes[0];
  sense->key = bytes[1];
  memcpy(&sense->additional, &bytes[2], 2);
  // The mask ignores the top bit and the lowest one, so 0x70, 0x71, 0xf0 and 0xf1 count as fixed
  // format, while 0x72 returns here with the descriptor fields.
  if ((sense->code & 0x7e) != 0x70) return;
  // Fixed format (0x70, 0x71): the key is in byte 2, the additional code and
  // qualifier in bytes 12 and 13.
  sense->key = bytes[2] & 0x0f;
  // Discards bytes 2 and 3 read above, which are not the additional code in this format. Fixed
  // data shorter than 14 bytes keeps its key and reports 0 here.
  sense->additional = 0;
  if (len >= 14) memcpy(&sense->additional, &bytes[12], 2);
}

}  // namespace zuvo
