// AoE devices, commands, reception and the aBFT.
#include "core/feature.h"
#include "net/storage/aoe.h"

#include "core/acpi.h"
#include "core/device.h"
#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/retry.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "net/storage/ata.h"
#include "net/storage/san_target.h"

namespace zuvo {

// The disc argument tells apart errors that share a base code, as AOE_EINVAL and AOE_EINVAL_SENDER
// do.
static constexpr int aoe_error(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_NET, AOE_MODULE, disc);
}
static constexpr int AOE_ENOMEM = aoe_error(ZENOMEM);
static constexpr int AOE_ENODEV = aoe_error(ZENODEV);
static constexpr int AOE_EINVAL = aoe_error(ZEINVAL);
static constexpr int AOE_EIO = aoe_error(ZEIO);
static constexpr int AOE_ERANGE = aoe_error(ZERANGE);
static constexpr int AOE_ENOENT = aoe_error(ZENOENT);
static constexpr int AOE_ETIMEDOUT = aoe_error(ZETIMEDOUT);
static constexpr int AOE_EWOULDBLOCK = aoe_error(ZEWOULDBLOCK);
static constexpr int AOE_EOPNOTSUPP = aoe_error(ZEOPNOTSUPP);
static constexpr int AOE_EPROTONOSUPPORT = aoe_error(ZEPROTONOSUPPORT);
// A response from another station than the configured target.
static constexpr int AOE_EINVAL_SENDER = aoe_error(ZEINVAL, 1);

// Room left free in front of the AoE header, so that the link-layer header can be put there
// without moving the frame.
static constexpr size_t AOE_HEADROOM = 64;
static constexpr uint32_t AOE_MAX_COUNT = 2;
static constexpr size_t AOE_LL_ADDR_MAX = 20;

extern const net_protocol aoe_protocol;
extern acpi_model abft_model;

namespace {

// One target, named by shelf and slot. Each of its commands holds a reference, so the device
// outlives them even after it has been closed.
struct aoe_device {
  reference_count refcnt;
  net_device* netdev;  // held
  interface ata;       // to the ATA device
  uint16_t major;      // shelf
  uint8_t minor;       // slot
  uint8_t target[AOE_LL_ADDR_MAX];
  uint64_t timeout;    // carried from command to command
  interface config;    // to the configuration command
  // Zero until the configuration command succeeds; aoedev_window reports no room until then.
  uint32_t configured;
  acpi_descriptor desc;
};

struct aoe_command;

// What differs between configuration and ATA commands. aoecmd_tx allocates exactly frame_len bytes
// and has build fill them, so the two must agree; response returns the status with which the
// command is closed.
struct aoe_command_type {
  size_t (*frame_len)(aoe_command* cmd);
  void (*build)(aoe_command* cmd, uint8_t* frame, size_t len);
  int (*response)(aoe_command* cmd, const uint8_t* frame, size_t len, const void* ll_source);
};

struct aoe_command {
  reference_count refcnt;
  aoe_device* aoedev;  // held
  list_links list;     // in the list of commands, which holds a reference
  interface ata;       // to the requester
  ata_cmd command;
  const aoe_command_type* type;
  uint32_t tag;
  retry_timer timer;
};

}  // namespace

// Shared by the commands of all AoE devices. Replies are matched by tag alone, so a tag must be
// unique across this whole list.
static constinit list_links aoe_commands = LIST_HEAD_INIT(aoe_commands);
static constinit uint16_t aoe_tag_index = 0;

// Lets a test place the index just before its wrap: after 0xffff the next tag uses index 0.
void aoe_reset_for_test(uint16_t next_index) { aoe_tag_index = next_index; }

// ---- Frame types -------------------------------------------------------------

static void aoe_put_header(aoe_command* cmd, uint8_t* frame, uint8_t command) {
  // Only the version goes into this byte: with the response flag clear the frame is a request.
  // Shelf and tag are big-endian, so shelf 258 is sent as 01 02.
  frame[0] = AOE_VERSION;
  frame[1] = 0;
  store_be16(&frame[2], cmd->aoedev->major);
  frame[4] = cmd->aoedev->minor;
  frame[5] = command;
  store_be32(&frame[6], cmd->tag);
}

static size_t aoecmd_cfg_len(aoe_command*) { return AOE_HEADER_LEN + AOE_CFG_LEN; }

static void aoecmd_cfg_build(aoe_command* cmd, uint8_t* frame, size_t len) {
  aoe_put_header(cmd, frame, AOE_CMD_CONFIG);
  // A zeroed configuration section asks the target for its configuration and changes nothing
  // there.
  memset(frame + AOE_HEADER_LEN, 0, len - AOE_HEADER_LEN);
}

static int aoecmd_cfg_response(aoe_command* cmd, const uint8_t*, size_t len,
                               const void* ll_source) {
  if (len < AOE_HEADER_LEN + AOE_CFG_LEN) return AOE_EINVAL;
  // Later frames go to the target that answered.
  aoe_device* aoedev = cmd->aoedev;
  memcpy(aoedev->target, ll_source, aoedev->netdev->ll_protocol->ll_addr_len);
  return 0;
}

static size_t aoecmd_ata_len(aoe_command* cmd) {
  return AOE_HEADER_LEN + AOE_ATA_LEN + cmd->command.data_out_len;
}

static void aoecmd_ata_build(aoe_command* cmd, uint8_t* frame, size_t len) {
  const ata_cb& cb = cmd->command.cb;
  aoe_put_header(cmd, frame, AOE_CMD_ATA);
  uint8_t* ata = frame + AOE_HEADER_LEN;
  ata[0] = static_cast<uint8_t>((cb.lba48 ? AOE_ATA_EXTENDED : 0) |
                                (cb.device & ATA_DEV_SLAVE ? AOE_ATA_DEVICE : 0) |
                                (cmd->command.data_out_len ? AOE_ATA_WRITE : 0));
  ata[1] = static_cast<uint8_t>(cb.err_feat);
  ata[2] = static_cast<uint8_t>(cb.count);
  ata[3] = cb.cmd_stat;
  uint64_t lba = cb.lba;
  // The address goes out lowest byte first: 0x123456 gives 56 34 12 and then three zero bytes.
  for (int i = 0; i < 6; i++) ata[4 + i] = static_cast<uint8_t>(lba >> (8 * i));
  // A 28-bit address has just four bits in its fourth byte; the upper half carries the device
  // register's high bits. Address 0x5123456 with device 0xe0 gives 0xe5 here, and the last two
  // address bytes are cleared.
  if (!cb.lba48) {
    ata[7] = static_cast<uint8_t>((ata[7] & 0x0f) | (cb.device & 0xf0));
    ata[8] = ata[9] = 0;
  }
  ata[10] = ata[11] = 0;
  if (cmd->command.data_out_len)
    memcpy(ata + AOE_ATA_LEN, cmd->command.data_out, cmd->command.data_out_len);
  (void)len;
}

static int aoecmd_ata_response(aoe_command* cmd, const uint8_t* frame, size_t len,
                               const void* ll_source) {
  (void)ll_source;  // checked against the target on reception
  if (len < AOE_HEADER_LEN + AOE_ATA_LEN) return AOE_EINVAL;
  const uint8_t* ata = frame + AOE_HEADER_LEN;
  // In a response this byte holds the ATA status, where the request had the command code.
  if (ata[3] & ATA_STAT_ERR) return AOE_EIO;
  size_t data_len = len - AOE_HEADER_LEN - AOE_ATA_LEN;
  // Too little data fails the command, but surplus is ignored, since short Ethernet frames arrive
  // padded.
  if (data_len < cmd->command.data_in_len) return AOE_ERANGE;
  if (cmd->command.data_in_len)
    memcpy(cmd->command.data_in, ata + AOE_ATA_LEN, cmd->command.data_in_len);
  return 0;
}

static constinit const aoe_command_type aoecmd_cfg = {aoecmd_cfg_len, aoecmd_cfg_build,
                                                      aoecmd_cfg_response};
static constinit const aoe_command_type aoecmd_ata = {aoecmd_ata_len, aoecmd_ata_build,
                                                      aoecmd_ata_response};

// ---- Commands ----------------------------------------------------------------

static void aoecmd_free(reference_count* refcnt) {
  auto* cmd = container_of(refcnt, aoe_command, refcnt);
  // Gives back the reference taken in aoedev_issue; it may be the last one and free the device.
  reference_put(&cmd->aoedev->refcnt);
  heap_free(cmd);
}

// Ends a command whatever the cause: reply, timeout, failed send, or either side closing. It may
// be called again for the same command, as the list membership test lets the unlinking, the
// shutdown and the release happen once.
static void aoecmd_close(aoe_command* cmd, int rc) {
  retry_timer_stop(&cmd->timer);
  // Saves the timeout the timer has reached, so that the device's next command starts from it and
  // not from scratch.
  cmd->aoedev->timeout = cmd->timer.timeout;
  if (!list_unlinked(&cmd->list)) {
    // Unlinked before the requester is told, so that a close coming back from it finds nothing
    // left to do. The list's reference goes last because that may free cmd.
    list_del(&cmd->list);
    interface_shutdown(&cmd->ata, rc);
    reference_put(&cmd->refcnt);
  }
}

static int aoecmd_tx(aoe_command* cmd) {
  aoe_device* aoedev = cmd->aoedev;
  net_device* netdev = aoedev->netdev;
  // Started before anything can fail; both callers close the command on an error, which stops the
  // timer again.
  retry_timer_start(&cmd->timer);
  size_t len = cmd->type->frame_len(cmd);
  io_buffer* iobuf = io_buffer_alloc(AOE_HEADROOM + len);
  if (!iobuf) return AOE_ENOMEM;
  io_buffer_reserve(iobuf, AOE_HEADROOM);
  cmd->type->build(cmd, static_cast<uint8_t*>(io_buffer_put(iobuf, len)), len);
  return net_transmit(iobuf, netdev, &aoe_protocol, aoedev->target, netdev->ll_addr);
}

// A retransmission builds the frame anew from the stored command under the same tag, so a late
// reply to an earlier copy still matches. The requester's data buffers must therefore stay valid
// until the command closes.
static void aoecmd_expired(retry_timer* timer, int over) {
  aoe_command* cmd = container_of(timer, aoe_command, timer);
  if (over) {
    aoecmd_close(cmd, AOE_ETIMEDOUT);
    return;
  }
  if (int rc = aoecmd_tx(cmd)) aoecmd_close(cmd, rc);
}

static aoe_command* aoecmd_find_tag(uint32_t tag) {
  list_for_each_entry(cmd, &aoe_commands, aoe_command, list) if (cmd->tag == tag) return cmd;
  return nullptr;
}

// Tries each of the 65536 index values at most once, skipping tags still in use. The 16-bit index
// wraps by itself, so the search fails only when every tag is taken.
static int aoecmd_new_tag(uint32_t* tag) {
  for (unsigned int tries = 0; tries < 0x10000; tries++) {
    uint32_t candidate = AOE_TAG_MAGIC | aoe_tag_index++;
    if (!aoecmd_find_tag(candidate)) {
      *tag = candidate;
      return 0;
    }
  }
  return AOE_ENOMEM;
}

// A requester that gives up ends the command (no more retransmissions).
static constinit const interface_operation aoecmd_ata_ops[] = {
    INTF_OP(close, aoecmd_close),
};
static constinit const interface_descriptor aoecmd_ata_desc =
    INTF_DESC(aoe_command, ata, aoecmd_ata_ops);

// Creates a command, sends its first frame and joins it to the requester. Returns a non-negative
// number made from the tag, or a negative error.
static int aoedev_issue(aoe_device* aoedev, interface* data, const aoe_command_type* type,
                        const ata_cmd* command) {
  if (!net_device_is_open(aoedev->netdev)) return AOE_EWOULDBLOCK;
  uint32_t tag;
  if (int rc = aoecmd_new_tag(&tag)) return rc;
  auto* cmd = static_cast<aoe_command*>(heap_zalloc(sizeof(aoe_command)));
  if (!cmd) return AOE_ENOMEM;
  reference_init(&cmd->refcnt, aoecmd_free);
  reference_get(&aoedev->refcnt);
  cmd->aoedev = aoedev;
  // No extra reference is taken here: the one from reference_init becomes the list's, and
  // aoecmd_close drops it.
  list_insert_before(&cmd->list, &aoe_commands);
  interface_init(&cmd->ata, &aoecmd_ata_desc, &cmd->refcnt);
  retry_timer_init(&cmd->timer, aoecmd_expired, &cmd->refcnt);
  cmd->timer.timeout = aoedev->timeout;
  if (command) cmd->command = *command;
  cmd->type = type;
  cmd->tag = tag;
  if (int rc = aoecmd_tx(cmd)) {
    aoecmd_close(cmd, rc);
    return rc;
  }
  // Joined only after the first send has worked, so a failure reaches the requester through the
  // return value and not also as a close.
  interface_plug_both(&cmd->ata, data);
  // Clearing the top bit keeps the result from looking like an error: a tag of 0x80000005 would be
  // returned as 5.
  return static_cast<int>(tag & 0x7fffffff);
}

// ---- Devices -------------------------------------------------------------------

static void aoedev_free(reference_count* refcnt) {
  aoe_device* aoedev = container_of(refcnt, aoe_device, refcnt);
  netdev_put(aoedev->netdev);
  heap_free(aoedev);
}

static void aoedev_close(aoe_device* aoedev, int rc) {
  interface_shutdown_list(rc, &aoedev->ata, &aoedev->config, nullptr);
  // Closing a command takes it off the list and may free it, hence the walk that fetches the next
  // entry beforehand. The list also holds other devices' commands, which are left alone.
  list_for_each_entry_safe(cmd, tmp, &aoe_commands, aoe_command, list) {
    if (cmd->aoedev == aoedev) aoecmd_close(cmd, rc);
  }
}

static int aoedev_ata_command(aoe_device* aoedev, interface* data, ata_cmd* command) {
  return aoedev_issue(aoedev, data, &aoecmd_ata, command);
}

static size_t aoedev_window(aoe_device* aoedev) {
  return aoedev->configured ? ~static_cast<size_t>(0) : 0;
}

static acpi_descriptor* aoedev_describe(aoe_device* aoedev) { return &aoedev->desc; }

static device_node* aoedev_identify(aoe_device* aoedev) { return aoedev->netdev->dev; }

static void aoedev_config_done(aoe_device* aoedev, int rc) {
  // The finished command is detached first, whatever its outcome. A failure then closes the whole
  // device; success opens the window.
  interface_restart(&aoedev->config, rc);
  if (rc) {
    aoedev_close(aoedev, rc);
    return;
  }
  aoedev->configured = 1;
  // Makes the ATA side look at the window again, which has just gone from zero to unlimited.
  data_transfer_window_changed(&aoedev->ata);
}

static int aoedev_san_describe(aoe_device* aoedev, san_target* target) {
  target->kind = SAN_TARGET_AOE;
  // Handed over without taking a reference, so it is backed by the device's own hold on netdev.
  target->netdev = aoedev->netdev;
  target->shelf = aoedev->major;
  target->slot = aoedev->minor;
  return 0;
}

static constinit const interface_operation aoedev_ata_ops[] = {
    INTF_OP(ata_command, aoedev_ata_command), INTF_OP(window, aoedev_window),
    INTF_OP(close, aoedev_close),             INTF_OP(acpi_describe, aoedev_describe),
    INTF_OP(san_describe, aoedev_san_describe),
    INTF_OP(device_identify, aoedev_identify),
};
static constinit const interface_descriptor aoedev_ata_desc =
    INTF_DESC(aoe_device, ata, aoedev_ata_ops);

static constinit const interface_operation aoedev_config_ops[] = {
    INTF_OP(close, aoedev_config_done),
};
static constinit const interface_descriptor aoedev_config_desc =
    INTF_DESC(aoe_device, config, aoedev_config_ops);

// "e<shelf>.<slot>" with decimal numbers and nothing else.
static int aoe_parse_opaque(const char* text, uint16_t* major, uint8_t* minor) {
  if (!text || *text != 'e') return AOE_EINVAL;
  const char* p = text + 1;
  char* end;
  // strtoul would also accept leading blanks or a sign, so the first character must be a digit;
  // the same goes for the slot.
  if (*p < '0' || *p > '9') return AOE_EINVAL;
  uint64_t shelf = strtoul(p, &end, 10);
  // The digit limit also rejects padded numbers: "e65535.255" is accepted, "e65536.0" is out of
  // range and "e000001.0" is too long.
  if (*end != '.' || shelf > 0xffff || end - p > 5) return AOE_EINVAL;
  p = end + 1;
  if (*p < '0' || *p > '9') return AOE_EINVAL;
  uint64_t slot = strtoul(p, &end, 10);
  if (*end != '\0' || slot > 0xff || end - p > 3) return AOE_EINVAL;
  *major = static_cast<uint16_t>(shelf);
  *minor = static_cast<uint8_t>(slot);
  return 0;
}

// Opens the target on the network device opened last. The configuration query is sent before the
// ATA device is attached, and ATA commands wait for its answer behind the closed window.
int aoe_open(interface* block, uri* u) {
  net_device* netdev = net_device_last_opened();
  if (!netdev) return AOE_ENODEV;
  uint16_t major;
  uint8_t minor;
  if (int rc = aoe_parse_opaque(u->opaque, &major, &minor)) return rc;
  auto* aoedev = static_cast<aoe_device*>(heap_zalloc(sizeof(aoe_device)));
  if (!aoedev) return AOE_ENOMEM;
  reference_init(&aoedev->refcnt, aoedev_free);
  aoedev->netdev = netdev_get(netdev);
  interface_init(&aoedev->ata, &aoedev_ata_desc, &aoedev->refcnt);
  interface_init(&aoedev->config, &aoedev_config_desc, &aoedev->refcnt);
  aoedev->major = major;
  aoedev->minor = minor;
  // The target's address is not known yet, so the first query is broadcast; aoecmd_cfg_response
  // replaces this with the address of the station that answers.
  memcpy(aoedev->target, netdev->ll_broadcast, netdev->ll_protocol->ll_addr_len);
  acpi_init(&aoedev->desc, &abft_model, &aoedev->refcnt);
  int rc = aoedev_issue(aoedev, &aoedev->config, &aoecmd_cfg, nullptr);
  if (rc >= 0) rc = ata_open(block, &aoedev->ata, ATA_DEV_MASTER, AOE_MAX_COUNT);
  if (rc < 0) {
    // Also ends a configuration command already under way, which would otherwise keep
    // retransmitting and hold the device.
    aoedev_close(aoedev, rc);
  } else {
    rc = 0;
  }
  reference_put(&aoedev->refcnt);
  return rc;
}

static constinit uri_opener aoe_uri_opener = {"aoe", aoe_open};
URI_OPENER(aoe_uri_opener, ZT_URI_AOE);

// ---- Reception -----------------------------------------------------------------

static int aoe_rx_frame(const uint8_t* frame, size_t len, net_device* netdev,
                        const void* ll_source) {
  // Nothing in the header may be read before this test. The checks that follow leave the command
  // running when they reject a frame, so a stray frame cannot end it.
  if (len < AOE_HEADER_LEN) return AOE_EINVAL;
  if ((frame[0] & AOE_VERSION_MASK) != AOE_VERSION) return AOE_EPROTONOSUPPORT;
  // A request, perhaps another initiator's.
  if (!(frame[0] & AOE_FL_RESPONSE)) return AOE_EOPNOTSUPP;
  aoe_command* cmd = aoecmd_find_tag(load_be32(&frame[6]));
  if (!cmd) return AOE_ENOENT;
  aoe_device* aoedev = cmd->aoedev;
  if (aoedev->netdev != netdev || load_be16(&frame[2]) != aoedev->major ||
      frame[4] != aoedev->minor)
    return AOE_EINVAL;
  // Once the target is known, only it may answer ATA commands.
  if (cmd->type == &aoecmd_ata &&
      memcmp(ll_source, aoedev->target, netdev->ll_protocol->ll_addr_len) != 0)
    return AOE_EINVAL_SENDER;
  // Handled before the type's response hook, which therefore does not look at this flag. The
  // requester learns of the error through the close, while the frame itself counts as received.
  if (frame[0] & AOE_FL_ERROR) {
    aoecmd_close(cmd, AOE_EIO);
    return 0;
  }
  int rc = cmd->type->response(cmd, frame, len, ll_source);
  // Comes after the response hook because the close tells the requester it is done, and by then
  // its buffer must be filled.
  aoecmd_close(cmd, rc);
  return rc;
}

int aoe_rx(io_buffer* iobuf, net_device* netdev, const void*, const void* ll_source, uint32_t) {
  int rc = aoe_rx_frame(static_cast<const uint8_t*>(iobuf->data), io_buffer_length(iobuf), netdev,
                        ll_source);
  io_buffer_free(iobuf);
  return rc;
}

static const char* aoe_ntoa(const void*) { return ""; }

NET_PROTOCOL(aoe_protocol, ZT_NETPROTO_AOE, "AoE", aoe_rx, aoe_ntoa, to_be16(AOE_ETHERTYPE), 1);

// ---- aBFT ----------------------------------------------------------------------

namespace {
// Packed to match the table's layout in memory: a 36-byte ACPI header, then 2 + 1 + 1 + 6 bytes,
// 46 in all.
struct abft_table {
  acpi_header header;
  uint16_t shelf;  // little-endian
  uint8_t slot;
  uint8_t reserved;
  uint8_t mac[6];
} __attribute__((packed));
static_assert(sizeof(abft_table) == 46);
}  // namespace

static int abft_complete(acpi_descriptor*) { return 0; }

// Installs one table for each descriptor in the model's list, finding the device around it, and
// stops at the first failure. With no AoE device it installs nothing and succeeds.
static int abft_install(acpi_install_fn install) {
  list_for_each_entry(desc, &abft_model.descs, acpi_descriptor, list) {
    aoe_device* aoedev = container_of(desc, aoe_device, desc);
    abft_table table = {};
    table.header.signature = acpi_signature("aBFT");
    table.header.length = sizeof(table);
    table.header.revision = 1;
    table.shelf = aoedev->major;
    table.slot = aoedev->minor;
    memcpy(table.mac, aoedev->netdev->ll_addr, sizeof(table.mac));
    if (int rc = install(&table.header)) return rc;
  }
  return 0;
}

ACPI_MODEL(abft_model, ZT_ACPI_MODEL_ABFT, abft_complete, abft_install);

FEATURE(feature_aoe, ZT_FEATURE_AOE, "AoE", 18);

}  // namespace zuvo
