// SRP devices, commands and the reception of target IUs.
#include "net/storage/srp.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/feature.h"
#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/retry.h"
#include "core/timer.h"
#include "core/xfer.h"

namespace zuvo {

// Carries SCSI commands over SRP. srp_open plugs a device to the socket, sends the login and
// creates the SCSI device on top, which sees a window of 0 until the login response arrives. Each
// command then gets a tag and an object in the device's list, and goes out as an IU that describes
// its data buffers instead of containing their data. srpdev_deliver takes the replies: a response
// is matched to its command by tag, reported and closed, while an error in handling an IU closes
// the device and all its commands.
static constexpr int srp_error(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_DRIVER, SRP_MODULE, disc);
}
static constexpr int SRP_ENOMEM = srp_error(ZENOMEM);
static constexpr int SRP_EADDRINUSE = srp_error(ZEADDRINUSE);
static constexpr int SRP_EBUSY = srp_error(ZEBUSY);
static constexpr int SRP_EINVAL = srp_error(ZEINVAL);
static constexpr int SRP_ENOENT = srp_error(ZENOENT);
static constexpr int SRP_ENOTSUP = srp_error(ZENOTSUP);
static constexpr int SRP_EACCES = srp_error(ZEACCES);
// A data buffer longer than a descriptor's 32-bit length can say.
static constexpr int SRP_EFBIG = srp_error(ZEFBIG);
// A target that neither accepts nor rejects the login.
static constexpr int SRP_ETIMEDOUT = srp_error(ZETIMEDOUT);

// The login travels with the connection set-up; a target that has not
// answered by then never will.
static constexpr uint64_t SRP_LOGIN_TIMEOUT = 15 * TICKS_PER_SEC;

namespace {

struct srp_device {
  reference_count refcnt;
  interface scsi;    // to the SCSI device
  interface socket;  // to the transport
  uint32_t memory_handle;
  uint32_t logged_in;
  list_links commands;
  retry_timer login_timer;
};

struct srp_command {
  reference_count refcnt;
  srp_device* srpdev;  // held
  list_links list;     // in the device's list, which holds a reference
  interface scsi;      // to the requester
  uint32_t tag;
};

}  // namespace

// Shared by all devices and by logins as well as commands. Being 16 bits wide, it wraps from
// 0xffff to 0.
static constinit uint16_t srp_tag_index = 0;

void srp_reset_for_test(uint16_t next_index) { srp_tag_index = next_index; }

// ---- Tags --------------------------------------------------------------------

static srp_command* srpcmd_find(srp_device* srpdev, uint32_t tag) {
  list_for_each_entry(cmd, &srpdev->commands, srp_command, list) if (cmd->tag == tag) return cmd;
  return nullptr;
}

static int srp_new_tag(srp_device* srpdev, uint32_t* tag) {
  // 0x10000 tries cover each 16-bit value once, so the search fails only when this device has a
  // command open on every tag.
  for (unsigned int tries = 0; tries < 0x10000; tries++) {
    uint32_t candidate = srp_tag_index++;
    if (!srpcmd_find(srpdev, candidate)) {
      *tag = candidate;
      return 0;
    }
  }
  return SRP_EADDRINUSE;
}

static void srp_put_tag(uint8_t* iu, uint32_t tag) {
  memcpy(&iu[8], SRP_TAG_MAGIC, 4);
  store_be32(&iu[12], tag);
}

// ---- Commands ----------------------------------------------------------------

static void srpcmd_free(reference_count* refcnt) {
  auto* cmd = container_of(refcnt, srp_command, refcnt);
  // Returns the reference taken in srpdev_scsi_command, which keeps the device in memory as long
  // as any of its commands.
  reference_put(&cmd->srpdev->refcnt);
  heap_free(cmd);
}

static void srpcmd_close(srp_command* cmd, int rc) {
  // List membership marks the command as open, so a repeated or nested close does nothing and the
  // list's reference is dropped once.
  if (list_unlinked(&cmd->list)) return;
  list_del(&cmd->list);
  interface_shutdown(&cmd->scsi, rc);
  reference_put(&cmd->refcnt);
}

// A requester that gives up ends the command; a late response then finds
// no tag.
static constinit const interface_operation srpcmd_scsi_ops[] = {
    INTF_OP(close, srpcmd_close),
};
static constinit const interface_descriptor srpcmd_scsi_desc =
    INTF_DESC(srp_command, scsi, srpcmd_scsi_ops);

// Tells the target where the buffer is in memory, so the buffer must stay valid until the command
// ends. The length fits 32 bits because srpcmd_send has checked it.
static void srp_put_descriptor(uint8_t* desc, const void* buffer, size_t len,
                               uint32_t memory_handle) {
  store_be64(&desc[0], reinterpret_cast<uintptr_t>(buffer));
  store_be32(&desc[8], memory_handle);
  store_be32(&desc[12], static_cast<uint32_t>(len));
}

static int srpcmd_send(srp_device* srpdev, srp_command* cmd, const scsi_cmd* command) {
  // The window of 0 already holds the SCSI device back before login; this refuses a command sent
  // regardless.
  if (!srpdev->logged_in) return SRP_EBUSY;
  if (command->data_out_len > 0xffffffffu || command->data_in_len > 0xffffffffu)
    return SRP_EFBIG;
  io_buffer* iobuf = data_transfer_alloc_io_buffer(&srpdev->socket, SRP_MAX_I_T_IU_LEN);
  if (!iobuf) return SRP_ENOMEM;
  size_t len = SRP_CMD_LEN + (command->data_out_len ? SRP_DESCRIPTOR_LEN : 0) +
               (command->data_in_len ? SRP_DESCRIPTOR_LEN : 0);
  auto* iu = static_cast<uint8_t*>(io_buffer_put(iobuf, len));
  // The format bits are ORed in below and the fields not set must be 0, so the IU has to start out
  // cleared.
  memset(iu, 0, len);
  iu[0] = SRP_CMD;
  srp_put_tag(iu, cmd->tag);
  memcpy(&iu[20], command->lun, SCSI_LUN_LEN);
  memcpy(&iu[32], command->cdb, SCSI_CDB_LEN);
  // Descriptors follow the fixed part without gaps, data-out before data-in. A read has no
  // data-out, so its data-in descriptor sits in the first place.
  uint8_t* desc = &iu[SRP_CMD_LEN];
  if (command->data_out_len) {
    iu[5] |= SRP_CMD_DO_FMT_DIRECT;
    srp_put_descriptor(desc, command->data_out, command->data_out_len, srpdev->memory_handle);
    desc += SRP_DESCRIPTOR_LEN;
  }
  if (command->data_in_len) {
    iu[5] |= SRP_CMD_DI_FMT_DIRECT;
    srp_put_descriptor(desc, command->data_in, command->data_in_len, srpdev->memory_handle);
  }
  // The buffer goes with this call: it is not freed here, even when delivery fails.
  return data_transfer_deliver_io_buffer(&srpdev->socket, iobuf);
}

static int srpdev_scsi_command(srp_device* srpdev, interface* data, scsi_cmd* command) {
  uint32_t tag;
  if (int rc = srp_new_tag(srpdev, &tag)) return rc;
  auto* cmd = static_cast<srp_command*>(heap_zalloc(sizeof(srp_command)));
  if (!cmd) return SRP_ENOMEM;
  reference_init(&cmd->refcnt, srpcmd_free);
  reference_get(&srpdev->refcnt);
  cmd->srpdev = srpdev;
  list_insert_before(&cmd->list, &srpdev->commands);
  interface_init(&cmd->scsi, &srpcmd_scsi_desc, &cmd->refcnt);
  cmd->tag = tag;
  // The requester is not plugged in yet, so closing the command on failure does not notify it; it
  // learns of the error from the return value alone.
  if (int rc = srpcmd_send(srpdev, cmd, command)) {
    srpcmd_close(cmd, rc);
    return rc;
  }
  interface_plug_both(&cmd->scsi, data);
  // Tags do not exceed 0xffff, so the result cannot be mistaken for a negative error.
  return static_cast<int>(tag);
}

// ---- Devices -----------------------------------------------------------------

static void srpdev_close(srp_device* srpdev, int rc) {
  // Stopped first, so that the login timeout cannot fire on a device already closed.
  retry_timer_stop(&srpdev->login_timer);
  interface_shutdown_list(rc, &srpdev->socket, &srpdev->scsi, nullptr);
  list_for_each_entry_safe(cmd, tmp, &srpdev->commands, srp_command, list) srpcmd_close(cmd, rc);
}

// The login is sent once, so the first expiry is final and closes the device.
static void srpdev_login_expired(retry_timer* timer, int) {
  srpdev_close(container_of(timer, srp_device, login_timer), SRP_ETIMEDOUT);
}

// Only a gate: all ones once logged in, which sets no limit on the commands in flight.
static size_t srpdev_scsi_window(srp_device* srpdev) {
  return srpdev->logged_in ? ~static_cast<size_t>(0) : 0;
}

static int srp_login(srp_device* srpdev, const uint8_t* initiator, const uint8_t* target) {
  uint32_t tag;
  if (int rc = srp_new_tag(srpdev, &tag)) return rc;
  io_buffer* iobuf = data_transfer_alloc_io_buffer(&srpdev->socket, SRP_LOGIN_REQ_LEN);
  if (!iobuf) return SRP_ENOMEM;
  auto* iu = static_cast<uint8_t*>(io_buffer_put(iobuf, SRP_LOGIN_REQ_LEN));
  memset(iu, 0, SRP_LOGIN_REQ_LEN);
  iu[0] = SRP_LOGIN_REQ;
  srp_put_tag(iu, tag);
  store_be32(&iu[16], static_cast<uint32_t>(SRP_MAX_I_T_IU_LEN));
  store_be16(&iu[24], SRP_LOGIN_REQ_FMT_DIRECT);  // a 16-bit field: the bit lands in byte 25
  memcpy(&iu[32], initiator, SRP_PORT_ID_LEN);
  memcpy(&iu[48], target, SRP_PORT_ID_LEN);
  // Started before the login is sent, so that a reply which comes at once finds a running timer to
  // stop.
  retry_timer_start_fixed(&srpdev->login_timer, SRP_LOGIN_TIMEOUT);
  return data_transfer_deliver_io_buffer(&srpdev->socket, iobuf);
}

static int srp_rx_login_rsp(srp_device* srpdev, const uint8_t*, size_t len) {
  if (len < SRP_LOGIN_RSP_MIN_LEN) return SRP_EINVAL;
  retry_timer_stop(&srpdev->login_timer);
  // Must precede the window notice: the SCSI device may react within that call by reading the
  // window and sending TEST UNIT READY, and both depend on this flag.
  srpdev->logged_in = 1;
  data_transfer_window_changed(&srpdev->scsi);
  return 0;
}

// Returns an error in every case, which makes srpdev_deliver close the device with it. A reason in
// the known range puts its low 4 bits in the discriminator.
static int srp_rx_login_rej(const uint8_t* iu, size_t len) {
  if (len < SRP_LOGIN_REJ_MIN_LEN) return SRP_EINVAL;
  uint32_t reason = load_be32(&iu[4]);
  if ((reason & SRP_LOGIN_REJ_REASON_MASK) == SRP_LOGIN_REJ_REASON_BASE)
    return srp_error(ZEPERM, reason & 0x0f);
  return SRP_EACCES;
}

// Reports one residual, data-out before data-in, negative for an underflow. A read that fell 512
// bytes short gives -512, which the SCSI layer turns into ERANGE.
static ssize_t srp_rsp_overrun(const uint8_t* iu) {
  uint8_t flags = iu[18];
  auto residual = [&](size_t offset) { return static_cast<ssize_t>(load_be32(&iu[offset])); };
  if (flags & SRP_RSP_DO_OVER) return residual(20);
  if (flags & SRP_RSP_DO_UNDER) return -residual(20);
  if (flags & SRP_RSP_DI_OVER) return residual(24);
  if (flags & SRP_RSP_DI_UNDER) return -residual(24);
  return 0;
}

static int srp_rx_rsp(srp_device* srpdev, const uint8_t* iu, size_t len) {
  if (len < SRP_RSP_LEN) return SRP_EINVAL;
  uint8_t flags = iu[18];
  // 64-bit sums: two 32-bit lengths cannot wrap past the IU's size.
  uint64_t response_len = (flags & SRP_RSP_VALID) ? load_be32(&iu[32]) : 0;
  // A length counts only if its flag is set; otherwise the field is ignored and taken as 0.
  uint64_t sense_len = (flags & SRP_RSP_SENSE_VALID) ? load_be32(&iu[28]) : 0;
  if (len < SRP_RSP_LEN + response_len + sense_len) return SRP_EINVAL;
  srp_command* cmd = srpcmd_find(srpdev, load_be32(&iu[12]));
  if (!cmd) return SRP_ENOENT;
  scsi_rsp response = {};
  response.status = iu[19];
  response.overrun = srp_rsp_overrun(iu);
  // Sense data comes after the response data, hence the offset. The check above has made sure that
  // both lie within the IU.
  if (flags & SRP_RSP_SENSE_VALID)
    scsi_parse_sense(iu + SRP_RSP_LEN + response_len, static_cast<size_t>(sense_len),
                     &response.sense);
  // The requester may close the command while it handles the response, which drops the list's
  // reference. The hold keeps the object valid for the close below, which then finds it unlinked.
  reference_holder hold(&cmd->refcnt);
  scsi_response(&cmd->scsi, &response);
  srpcmd_close(cmd, 0);
  return 0;
}

static int srp_rx(srp_device* srpdev, const uint8_t* iu, size_t len) {
  // The shortest IU that reaches the end of the tag in bytes 12 to 15. Each handler checks its
  // own, longer minimum.
  if (len < 16) return SRP_EINVAL;
  switch (iu[0]) {
    case SRP_LOGIN_RSP: return srp_rx_login_rsp(srpdev, iu, len);
    case SRP_LOGIN_REJ: return srp_rx_login_rej(iu, len);
    case SRP_RSP: return srp_rx_rsp(srpdev, iu, len);
    default: return SRP_ENOTSUP;
  }
}

static int srpdev_deliver(srp_device* srpdev, io_buffer* iobuf, data_transfer_metadata*) {
  // Handling the IU may close the device and drop its other references, yet it is still used
  // below.
  reference_holder hold(&srpdev->refcnt);
  int rc = srp_rx(srpdev, static_cast<const uint8_t*>(iobuf->data), io_buffer_length(iobuf));
  // Freed whatever the outcome, so the handlers must copy what they need from the IU.
  io_buffer_free(iobuf);
  if (rc) srpdev_close(srpdev, rc);
  return rc;
}

static constinit const interface_operation srpdev_scsi_ops[] = {
    INTF_OP(scsi_command, srpdev_scsi_command),
    INTF_OP(window, srpdev_scsi_window),
    INTF_OP(close, srpdev_close),
};
static constinit const interface_descriptor srpdev_scsi_desc =
    INTF_DESC_PASSTHRU(srp_device, scsi, srpdev_scsi_ops, socket);

static constinit const interface_operation srpdev_socket_ops[] = {
    INTF_OP(deliver, srpdev_deliver),
    INTF_OP(close, srpdev_close),
};
static constinit const interface_descriptor srpdev_socket_desc =
    INTF_DESC_PASSTHRU(srp_device, socket, srpdev_socket_ops, scsi);

int srp_open(interface* block, interface* socket, const uint8_t initiator[SRP_PORT_ID_LEN],
             const uint8_t target[SRP_PORT_ID_LEN], uint32_t memory_handle,
             const uint8_t lun[SCSI_LUN_LEN]) {
  auto* srpdev = static_cast<srp_device*>(heap_zalloc(sizeof(srp_device)));
  if (!srpdev) return SRP_ENOMEM;
  reference_init(&srpdev->refcnt, nullptr);
  interface_init(&srpdev->scsi, &srpdev_scsi_desc, &srpdev->refcnt);
  interface_init(&srpdev->socket, &srpdev_socket_desc, &srpdev->refcnt);
  list_init(&srpdev->commands);
  retry_timer_init(&srpdev->login_timer, srpdev_login_expired, &srpdev->refcnt);
  srpdev->memory_handle = memory_handle;
  // The login allocates its buffer from this interface and sends through it, so it must be plugged
  // first.
  interface_plug_both(&srpdev->socket, socket);
  int rc = srp_login(srpdev, initiator, target);
  // The SCSI device can be created before the login is answered, because the window of 0 delays
  // its first command.
  if (rc == 0) rc = scsi_open(block, &srpdev->scsi, lun);
  if (rc) srpdev_close(srpdev, rc);
  // Drops the creator's reference; after success the plugged interfaces keep the device alive.
  reference_put(&srpdev->refcnt);
  return rc;
}

FEATURE(feature_srp, ZT_FEATURE_SRP, "SRP", 27);

}  // namespace zuvo
