// ATA device and its command objects.
#include "net/storage/ata.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/list.h"
#include "core/malloc.h"
#include "net/storage/blockdev.h"
#include "net/storage/edd.h"

namespace zuvo {

// Turns block reads, writes and capacity requests into ATA commands for a transport interface.
// Each request goes through atadev_command, which checks the range, allocates a command object,
// fills the registers and plugs the object between the requester and the transport's command. The
// transport ends a command by closing the object's ata interface; the type's done routine then
// passes the status to the requester. Devices and commands are reference counted, and one shared
// list lets a closing device find its outstanding commands. Addressing is 28-bit until a capacity
// request finds 48-bit support.
static constexpr int ata_error(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_DRIVER, ATA_MODULE, disc);
}
static constexpr int ATA_ENOMEM = ata_error(ZENOMEM);
// The byte length is not count sectors.
static constexpr int ATA_EINVAL_LENGTH = ata_error(ZEINVAL, 1);
// The range cannot be addressed by the command set in use.
static constexpr int ATA_EINVAL_RANGE = ata_error(ZEINVAL, 2);

static constexpr uint64_t ATA_LBA28_LIMIT = 1ull << 28;
static constexpr uint32_t ATA_LBA28_MAX_COUNT = 255;  // 0 would mean 256
static constexpr uint32_t ATA_LBA48_MAX_COUNT = 65535;

// IDENTIFY DEVICE words.
static constexpr unsigned int ATA_ID_LBA28_SECTORS = 60;
static constexpr unsigned int ATA_ID_COMMAND_SET_2 = 83;
static constexpr unsigned int ATA_ID_LBA48_SECTORS = 100;
static constexpr uint16_t ATA_ID_SUPPORTS_LBA48 = 1u << 10;

int ata_command(interface* control, interface* data, ata_cmd* command) {
  return INTF_CALL(control, ata_command, ata_error(ZEOPNOTSUPP), data, command);
}

namespace {

struct ata_device {
  reference_count refcnt;
  interface block;  // to the user
  interface ata;    // to the transport
  uint8_t device;   // ATA_DEV_MASTER or ATA_DEV_SLAVE
  // Handed to the user with the capacity; atadev_command checks counts against the register
  // limits, not against this value.
  uint32_t max_count;
  uint32_t lba48;   // set by IDENTIFY
};

struct ata_command_object;

// One constant instance per kind of command: the opcode for each addressing mode, the callbacks
// that pick the data buffers, and the routine run when the transport closes the command.
struct ata_command_type {
  const char* name;
  size_t priv_len;
  uint8_t cmd_lba28;
  uint8_t cmd_lba48;
  // Both callbacks find the request length in *len and may replace it. A null result with length 0
  // means no data in that direction.
  void* (*data_in)(ata_command_object* cmd, void* buffer, size_t* len);
  void* (*data_out)(ata_command_object* cmd, void* buffer, size_t* len);
  void (*done)(ata_command_object* cmd, int rc);
};

struct ata_command_object {
  reference_count refcnt;
  ata_device* atadev;  // held
  list_links list;     // in the list of commands
  interface block;     // to the requester
  interface ata;       // to the transport's command
  const ata_command_type* type;
  uint32_t tag;
  // Private data of the type follows.
};

}  // namespace

// Shared by the commands of all devices, so a walk must compare atadev before touching an entry.
static constinit list_links ata_commands = LIST_HEAD_INIT(ata_commands);

// The private bytes start right behind the object, in the same allocation; they exist only if the
// type's priv_len is not 0.
static void* atacmd_priv(ata_command_object* cmd) { return cmd + 1; }

// Runs when the last reference goes. The device reference is reached through cmd, so it is dropped
// before the memory is freed.
static void atacmd_free(reference_count* refcnt) {
  auto* cmd = container_of(refcnt, ata_command_object, refcnt);
  list_del(&cmd->list);
  reference_put(&cmd->atadev->refcnt);
  heap_free(cmd);
}

// Serves both as the requester's close handler and as the done routine of reads and writes, so
// cancelling and completing end in the same way.
static void atacmd_close(ata_command_object* cmd, int rc) {
  interface_shutdown(&cmd->ata, rc);
  interface_shutdown(&cmd->block, rc);
}

static void atacmd_done(ata_command_object* cmd, int rc) { cmd->type->done(cmd, rc); }

// A close from the requester skips the type's done routine, so a cancelled IDENTIFY reports no
// capacity.
static constinit const interface_operation atacmd_block_ops[] = {
    INTF_OP(close, atacmd_close),
};
static constinit const interface_descriptor atacmd_block_desc =
    INTF_DESC(ata_command_object, block, atacmd_block_ops);

static constinit const interface_operation atacmd_ata_ops[] = {
    INTF_OP(close, atacmd_done),
};
static constinit const interface_descriptor atacmd_ata_desc =
    INTF_DESC(ata_command_object, ata, atacmd_ata_ops);

static void* atacmd_data_none(ata_command_object*, void*, size_t* len) {
  *len = 0;
  return nullptr;
}
static void* atacmd_data_buffer(ata_command_object*, void* buffer, size_t* len) { return buffer; }
// The requester of IDENTIFY supplies no buffer; the reply lands behind the command object and
// lives as long as it does.
static void* atacmd_data_priv(ata_command_object* cmd, void*, size_t* len) {
  *len = cmd->type->priv_len;
  return atacmd_priv(cmd);
}

static void atacmd_identify_done(ata_command_object* cmd, int rc) {
  if (rc == 0) {
    const uint8_t* id = static_cast<const uint8_t*>(atacmd_priv(cmd));
    // IDENTIFY words arrive low byte first: bytes 0x34 0x12 give 0x1234, whatever the byte order
    // of the host.
    auto word = [id](unsigned int n) { return static_cast<uint16_t>(id[2 * n] | id[2 * n + 1] << 8); };
    ata_device* atadev = cmd->atadev;
    block_device_capacity capacity = {};
    if (word(ATA_ID_COMMAND_SET_2) & ATA_ID_SUPPORTS_LBA48) {
      // From here on, later commands of this device use the 48-bit opcodes and limits.
      atadev->lba48 = 1;
      // Goes from word 103 down to word 100, the highest first. Words 100 to 103 holding 0, 1, 0,
      // 0 give 0x10000 blocks, which is 32 MiB.
      for (unsigned int i = 4; i-- > 0;)
        capacity.blocks = capacity.blocks << 16 | word(ATA_ID_LBA48_SECTORS + i);
    } else {
      capacity.blocks = static_cast<uint64_t>(word(ATA_ID_LBA28_SECTORS + 1)) << 16 |
                        word(ATA_ID_LBA28_SECTORS);
    }
    capacity.blksize = ATA_SECTOR_SIZE;
    capacity.max_count = atadev->max_count;
    // Must come before the close below, which shuts the interface that the report travels through.
    block_device_capacity_report(&cmd->block, &capacity);
  }
  atacmd_close(cmd, rc);
}

static constinit const ata_command_type atacmd_identify = {
    "IDENTIFY", ATA_SECTOR_SIZE, 0xec, 0xec, atacmd_data_priv, atacmd_data_none,
    atacmd_identify_done};
static constinit const ata_command_type atacmd_write = {
    "WRITE", 0, 0x30, 0x34, atacmd_data_none, atacmd_data_buffer, atacmd_close};
static constinit const ata_command_type atacmd_read = {
    "READ", 0, 0x20, 0x24, atacmd_data_buffer, atacmd_data_none, atacmd_close};

static int atadev_command(ata_device* atadev, interface* data, const ata_command_type* type,
                          uint64_t lba, uint32_t count, void* buffer, size_t len) {
  // The product is taken in 64 bits; with a 32-bit size_t, 8388608 sectors would wrap to a length
  // of 0.
  if (len != static_cast<uint64_t>(count) * ATA_SECTOR_SIZE) return ATA_EINVAL_LENGTH;
  // A range the registers cannot carry would wrap onto other sectors.
  if (atadev->lba48 ? (count > ATA_LBA48_MAX_COUNT || lba + count > (1ull << 48))
                    : (count > ATA_LBA28_MAX_COUNT || lba + count > ATA_LBA28_LIMIT))
    return ATA_EINVAL_RANGE;
  auto* cmd = static_cast<ata_command_object*>(
      heap_zalloc(sizeof(ata_command_object) + type->priv_len));
  if (!cmd) return ATA_ENOMEM;
  reference_init(&cmd->refcnt, atacmd_free);
  // The command's own hold on the device, given back in atacmd_free.
  reference_get(&atadev->refcnt);
  cmd->atadev = atadev;
  list_insert_before(&cmd->list, &ata_commands);
  interface_init(&cmd->block, &atacmd_block_desc, &cmd->refcnt);
  interface_init(&cmd->ata, &atacmd_ata_desc, &cmd->refcnt);
  // Must be set before the data callbacks run, since atacmd_data_priv reads priv_len through it.
  cmd->type = type;

  ata_cmd command = {};
  command.cb.lba = lba;
  command.cb.count = static_cast<uint16_t>(count);
  command.cb.lba48 = atadev->lba48;
  command.cb.device = static_cast<uint8_t>(atadev->device | ATA_DEV_OBSOLETE | ATA_DEV_LBA);
  // With 28-bit addressing, LBA bits 24 to 27 travel in the low nibble of the device register. For
  // LBA 0x5123456 on the master, 0xe0 becomes 0xe5.
  if (!atadev->lba48) command.cb.device |= static_cast<uint8_t>((lba >> 24) & 0x0f);
  command.cb.cmd_stat = atadev->lba48 ? type->cmd_lba48 : type->cmd_lba28;
  command.data_in_len = len;
  command.data_in = type->data_in(cmd, buffer, &command.data_in_len);
  command.data_out_len = len;
  command.data_out = type->data_out(cmd, buffer, &command.data_out_len);

  // The command block is on the stack, which works because the transport copies it before
  // returning.
  int tag = ata_command(&atadev->ata, &cmd->ata, &command);
  // The requester's data interface is not plugged yet, so it hears of this failure through the
  // return value and gets no close.
  if (tag < 0) {
    atacmd_close(cmd, tag);
    reference_put(&cmd->refcnt);
    return tag;
  }
  cmd->tag = static_cast<uint32_t>(tag);
  interface_plug_both(&cmd->block, data);
  // Drops the creation reference; the plugged interfaces now keep the command alive.
  reference_put(&cmd->refcnt);
  return 0;
}

// Runs when either the user or the transport closes the device. Outstanding commands are ended
// with the same status, so their requesters are not left waiting.
static void atadev_close(ata_device* atadev, int rc) {
  interface_shutdown_list(rc, &atadev->block, &atadev->ata, nullptr);
  list_for_each_entry_safe(cmd, tmp, &ata_commands, ata_command_object, list) {
    if (cmd->atadev != atadev) continue;
    // Shutting the interfaces can drop the last other reference, so this one keeps cmd valid until
    // both are shut.
    reference_holder hold(&cmd->refcnt);
    atacmd_close(cmd, rc);
  }
}

static int atadev_read(ata_device* atadev, interface* data, uint64_t lba, uint32_t count,
                       void* buffer, size_t len) {
  return atadev_command(atadev, data, &atacmd_read, lba, count, buffer, len);
}

static int atadev_write(ata_device* atadev, interface* data, uint64_t lba, uint32_t count,
                        void* buffer, size_t len) {
  return atadev_command(atadev, data, &atacmd_write, lba, count, buffer, len);
}

// One sector at LBA 0 passes the length and range checks in both modes; the 512 bytes are the size
// of the IDENTIFY reply.
static int atadev_read_capacity(ata_device* atadev, interface* data) {
  return atadev_command(atadev, data, &atacmd_identify, 0, 1, nullptr, ATA_SECTOR_SIZE);
}

static int atadev_edd_describe(ata_device* atadev, edd_interface_type* type,
                               edd_device_path* path) {
  memcpy(type->type, "ATA     ", sizeof(type->type));
  type->flags = 0;
  memset(path, 0, sizeof(*path));
  path->slave = atadev->device == ATA_DEV_SLAVE ? 1 : 0;
  return 0;
}

static constinit const interface_operation atadev_block_ops[] = {
    INTF_OP(block_read, atadev_read),
    INTF_OP(block_write, atadev_write),
    INTF_OP(block_read_capacity, atadev_read_capacity),
    INTF_OP(close, atadev_close),
    INTF_OP(edd_describe, atadev_edd_describe),
};
// Operations missing from the table above are passed on to the transport behind ata.
static constinit const interface_descriptor atadev_block_desc =
    INTF_DESC_PASSTHRU(ata_device, block, atadev_block_ops, ata);

static constinit const interface_operation atadev_ata_ops[] = {
    INTF_OP(close, atadev_close),
};
// Window changes of the transport reach the user through this one.
static constinit const interface_descriptor atadev_ata_desc =
    INTF_DESC_PASSTHRU(ata_device, ata, atadev_ata_ops, block);

// Sends no command itself. Until a read_capacity has completed, lba48 is 0 and requests reaching
// past sector 2^28 fail with ATA_EINVAL_RANGE.
int ata_open(interface* block, interface* ata, uint8_t device, uint32_t max_count) {
  auto* atadev = static_cast<ata_device*>(heap_zalloc(sizeof(ata_device)));
  if (!atadev) return ATA_ENOMEM;
  reference_init(&atadev->refcnt, nullptr);
  interface_init(&atadev->block, &atadev_block_desc, &atadev->refcnt);
  interface_init(&atadev->ata, &atadev_ata_desc, &atadev->refcnt);
  atadev->device = device;
  atadev->max_count = max_count;
  interface_plug_both(&atadev->block, block);
  interface_plug_both(&atadev->ata, ata);
  // The two plugged interfaces hold the device from here on.
  reference_put(&atadev->refcnt);
  return 0;
}

}  // namespace zuvo
