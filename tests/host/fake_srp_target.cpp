// SRP target model: logins, SCSI commands on a disk image, direct data
// buffers moved by address.
#include "tests/host/fake_srp_target.h"

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "core/iobuf.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/xfer.h"

using namespace zuvo;

namespace zuvo_test {

namespace {

// Plays the target end of an SRP connection. target_deliver() just queues an incoming IU;
// respond() later takes the queue in order and passes each IU to answer(), which settles logins
// itself and hands commands to command() to run against the disk image. Replies go back through
// send(). Descriptor addresses are used as plain pointers, so the initiator's buffers must live in
// the same process. pump() ties this to the scheduler and the retry timers.
constexpr uint8_t IU_LOGIN_REQ = 0x00, IU_CMD = 0x02, IU_LOGIN_RSP = 0xc0, IU_RSP = 0xc1,
                  IU_LOGIN_REJ = 0xc2;
constexpr uint8_t STATUS_GOOD = 0x00, STATUS_CHECK = 0x02;
constexpr uint8_t FL_RSPVALID = 0x01, FL_SNSVALID = 0x02, FL_DIOVER = 0x10, FL_DIUNDER = 0x20,
                  FL_DOUNDER = 0x08;
constexpr uint8_t FMT_DIRECT = 0x1;
constexpr size_t CMD_LEN = 48, DESC_LEN = 16;

// A direct data buffer descriptor: virtual address, memory handle, length.
struct descriptor {
  uint64_t address;
  uint32_t handle;
  uint32_t length;
};

descriptor read_descriptor(const uint8_t* d) {
  return {load_be64(d), load_be32(d + 8), load_be32(d + 12)};
}

}  // namespace

static size_t target_window(fake_srp_port* p) { return p->target->window; }

static int target_deliver(fake_srp_port* port, io_buffer* iobuf, data_transfer_metadata*) {
  fake_srp_target* t = port->target;
  const auto* p = static_cast<const uint8_t*>(iobuf->data);
  bytes iu(p, p + io_buffer_length(iobuf));
  io_buffer_free(iobuf);
  // This copy stays as a record for the test, while the one in the inbox is consumed by respond().
  t->received.push_back(iu);
  // Each IU is one message on the connection; the answer comes later.
  t->inbox.push_back(std::move(iu));
  return 0;
}

static void target_close(fake_srp_port* p, int rc) {
  p->target->closes++;
  p->target->close_status = rc;
  interface_restart(&p->socket, rc);
}

static int target_san_describe(fake_srp_port* p, san_target* target) {
  *target = p->target->description;
  return 0;
}

static acpi_descriptor* target_acpi_describe(fake_srp_port* p) { return &p->target->acpi; }

static constinit const interface_operation target_ops[] = {
    INTF_OP(window, target_window),
    INTF_OP(san_describe, target_san_describe),
    INTF_OP(acpi_describe, target_acpi_describe),
    INTF_OP(deliver, target_deliver),
    INTF_OP(close, target_close),
};
static constinit const interface_descriptor target_desc =
    INTF_DESC(fake_srp_port, socket, target_ops);

fake_srp_target::fake_srp_target() {
  reference_init(&port.refcnt, reference_free_static);
  interface_init(&port.socket, &target_desc, &port.refcnt);
  port.target = this;
}

fake_srp_target::~fake_srp_target() { interface_shutdown(&port.socket, 0); }

int fake_srp_target::send(const bytes& iu) {
  return data_transfer_deliver_raw(&port.socket, iu.data(), iu.size());
}

bytes fake_srp_target::fixed_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  bytes s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  // The additional length counts the bytes after byte 7, so 8 + 10 gives the 18 bytes allocated.
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

bytes fake_srp_target::make_rsp(const uint8_t tag[8], uint8_t status, uint8_t flags,
                                uint32_t do_resid, uint32_t di_resid, const bytes& response,
                                const bytes& sense) {
  bytes r(36, 0);
  r[0] = IU_RSP;
  store_be32(&r[4], 1);  // request limit delta
  memcpy(&r[8], tag, 8);
  // The two valid flags follow from which parts are present, so callers pass just the residual
  // flags. Response data comes before sense data: a check condition with 18 sense bytes and no
  // response data is 54 bytes long.
  r[18] = static_cast<uint8_t>(flags | (response.empty() ? 0 : FL_RSPVALID) |
                               (sense.empty() ? 0 : FL_SNSVALID));
  r[19] = status;
  store_be32(&r[20], do_resid);
  store_be32(&r[24], di_resid);
  store_be32(&r[28], static_cast<uint32_t>(sense.size()));
  store_be32(&r[32], static_cast<uint32_t>(response.size()));
  r.insert(r.end(), response.begin(), response.end());
  r.insert(r.end(), sense.begin(), sense.end());
  return r;
}

// Runs one SRP_CMD and returns its SRP_RSP.
bytes fake_srp_target::command(const bytes& iu) {
  const uint8_t* tag = &iu[8];
  auto check = [&](uint8_t key, uint8_t asc, const bytes& response = {}) {
    return make_rsp(tag, STATUS_CHECK, 0, 0, 0, response, fixed_sense(key, asc, 0));
  };
  if (iu.size() < CMD_LEN) return check(0x05, 0x24);  // ILLEGAL REQUEST, invalid field
  uint8_t do_fmt = iu[5] >> 4, di_fmt = iu[5] & 0x0f;
  // Byte 5 has the output format in its high half and the input format in its low half. 0x10 needs
  // 48 + 16 = 64 bytes, and 0x11 needs 80.
  size_t needed = CMD_LEN + (do_fmt ? DESC_LEN : 0) + (di_fmt ? DESC_LEN : 0);
  if (iu.size() < needed || (do_fmt && do_fmt != FMT_DIRECT) || (di_fmt && di_fmt != FMT_DIRECT))
    return check(0x05, 0x24);
  descriptor out = {}, in = {};
  // The output descriptor comes first, so the input one starts at 48 when alone and at 64 when
  // both are present.
  size_t at = CMD_LEN;
  if (do_fmt) {
    out = read_descriptor(&iu[at]);
    at += DESC_LEN;
  }
  if (di_fmt) in = read_descriptor(&iu[at]);
  // A wrong handle would fault the remote access.
  if ((do_fmt && out.handle != memory_handle) || (di_fmt && in.handle != memory_handle))
    return check(0x0b, 0x00);  // ABORTED COMMAND

  const uint8_t* cdb = &iu[32];
  bytes data_in;
  // A count of zero marks commands that touch no blocks; they skip the range and bad block checks
  // below.
  uint64_t lba = 0, count = 0;
  bool write = false;
  switch (cdb[0]) {
    case 0x00: break;  // TEST UNIT READY
    case 0x25: {       // READ CAPACITY (10)
      data_in.resize(8);
      // Reports the last block address, not the number of blocks: a 2048-block disk gives 2047.
      store_be32(&data_in[0], static_cast<uint32_t>(disk.size() / block_size - 1));
      store_be32(&data_in[4], block_size);
      break;
    }
    // The 10-byte forms have a 32-bit address and a 16-bit count; the 16-byte forms below widen
    // these to 64 and 32 bits.
    case 0x28: case 0x2a:
      lba = load_be32(&cdb[2]);
      count = load_be16(&cdb[7]);
      write = cdb[0] == 0x2a;
      break;
    case 0x88: case 0x8a:
      lba = load_be64(&cdb[2]);
      count = load_be32(&cdb[10]);
      write = cdb[0] == 0x8a;
      break;
    default: return check(0x05, 0x20);  // invalid command operation code
  }
  if (count) {
    if (lba + count > disk.size() / block_size) return check(0x05, 0x21);  // LBA out of range
    // One bad block inside the range fails the whole command before data moves in either
    // direction. Blocks 8 to 15 fail for a bad block 15 but not for 16.
    for (uint64_t b : bad_blocks)
      if (b >= lba && b < lba + count) return check(0x03, 0x11, response_data);  // MEDIUM ERROR
  }
  uint8_t* media = disk.data() + lba * block_size;
  size_t len = static_cast<size_t>(count * block_size);
  if (write) {
    // RDMA read of the initiator's buffer.
    size_t n = std::min<size_t>(len, do_fmt ? out.length : 0);
    // n is zero when there is no output descriptor, so its zero address is not used.
    if (n) memcpy(media, reinterpret_cast<const void*>(out.address), n);
    if (n < len) return make_rsp(tag, STATUS_GOOD, FL_DOUNDER, uint32_t(len - n), 0, {}, {});
    return make_rsp(tag, STATUS_GOOD, 0, 0, 0, {}, {});
  }
  // Capacity data leaves count at zero and so keeps the 8 bytes prepared above.
  if (count) data_in.assign(media, media + len);
  // RDMA write into the initiator's buffer, never past its descriptor.
  size_t room = di_fmt ? in.length : 0;
  size_t n = std::min(data_in.size(), room);
  if (n) memcpy(reinterpret_cast<void*>(in.address), data_in.data(), n);
  // With 4096 bytes to return and room for 512, the first 512 are copied and the residual is 3584.
  if (data_in.size() > room)
    return make_rsp(tag, STATUS_GOOD, FL_DIOVER, 0, uint32_t(data_in.size() - room), {}, {});
  // Capacity data into a 32-byte buffer reports 24 bytes unused. A command without data reports no
  // residual, even if it came with a descriptor.
  if (data_in.size() < room && !data_in.empty())
    return make_rsp(tag, STATUS_GOOD, FL_DIUNDER, 0, uint32_t(room - data_in.size()), {}, {});
  return make_rsp(tag, STATUS_GOOD, 0, 0, 0, {}, {});
}

void fake_srp_target::answer(const bytes& iu) {
  if (iu.empty()) return;
  switch (iu[0]) {
    case IU_LOGIN_REQ: {
      if (iu.size() < 64 || login == login_mode::silent) return;
      // Required buffer formats: a 16-bit field at 24 holding only the
      // direct (0x0002) and indirect (0x0004) descriptor bits.
      const uint16_t formats = load_be16(&iu[24]);
      // 0x0002, 0x0004 and 0x0006 pass; zero or a value with another bit, such as 0x0008, is
      // rejected.
      const bool formats_ok = formats != 0 && (formats & ~0x0006u) == 0;
      if (login == login_mode::reject || !formats_ok) {
        bytes rej(32, 0);
        rej[0] = IU_LOGIN_REJ;
        // A bad format field takes precedence over the test's reject_reason.
        store_be32(&rej[4], formats_ok ? reject_reason : 0x00010004u);
        // The tag is echoed so that the initiator can match the reply to its request.
        memcpy(&rej[8], &iu[8], 8);
        send(rej);
        return;
      }
      bytes rsp(52, 0);
      rsp[0] = IU_LOGIN_RSP;
      store_be32(&rsp[4], 16);                   // request limit delta
      memcpy(&rsp[8], &iu[8], 8);                // tag
      // Grants the length the initiator asked for, unchanged.
      memcpy(&rsp[16], &iu[16], 4);              // initiator-to-target IU length granted
      store_be32(&rsp[20], 2048);                // target-to-initiator IU length
      send(rsp);
      return;
    }
    case IU_CMD: {
      // Returns before command(), so an unanswered write leaves the disk unchanged.
      if (silent_commands) return;
      bytes rsp = command(iu);
      // The hook can alter the reply, but the command has already run and its data has moved.
      if (rewrite) rewrite(iu, rsp);
      send(rsp);
      return;
    }
    default: return;
  }
}

int fake_srp_target::respond() {
  int answered = 0;
  // IUs that arrive while replies are being sent are answered in the same call. The result counts
  // IUs taken from the inbox, including those that got no reply.
  while (!inbox.empty()) {
    bytes iu = inbox.front();
    inbox.pop_front();
    answer(iu);
    answered++;
  }
  return answered;
}

void fake_srp_target::pump(int rounds) {
  for (int i = 0; i < rounds; i++) {
    // The order lets an IU sent by a process or a timer in this round be answered in the same
    // round.
    scheduler_step();
    retry_timers_check();
    respond();
  }
}

}  // namespace zuvo_test
