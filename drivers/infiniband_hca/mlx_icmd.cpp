// The ICMD channel through the gateway: a control word with opcode, status
// and busy bit, a mailbox of 32-bit words, and a semaphore shared with the
// adapter's other users; on top of it the access-register command and the
// port speed, port MTU and virtual-MAC users.
#include "drivers/infiniband_hca/mlx_utils.h"

#include "core/lib/string.h"

namespace zuvo {

namespace {

// Runs firmware commands through the gateway and waits for the answers by polling.
// mlx_icmd_command checks both lengths against the mailbox, takes the semaphore, lets run do one
// exchange and gives the semaphore back. mlx_register_access wraps a register in headers on top of
// that, and the port setters go through access, which also turns a bad register status into a
// failure. The cached mailbox size and the semaphore flag live in mlx_utils.
constexpr uint32_t ICMD_SEM_TRIES = 2560;
// 2560 tries of 10 ms give up on the semaphore after about 25.6 seconds; 1024 polls of 10 ms bound
// a command to about 10.24 seconds.
constexpr uint32_t ICMD_SEM_WAIT_MS = 10;
constexpr uint32_t ICMD_POLLS = 1024;
constexpr uint32_t ICMD_POLL_MS = 10;
constexpr uint32_t REG_HEADER = 20;  // operation header (16) and register header (4)

mlx_status icmd_read(mlx_utils* u, uint32_t a, uint32_t* v) {
  return mlx_gateway_read(u, MLX_SPACE_ICMD, a, v);
}
mlx_status icmd_write(mlx_utils* u, uint32_t a, uint32_t v) {
  return mlx_gateway_write(u, MLX_SPACE_ICMD, a, v);
}

// Zero in the semaphore means free, so the ticket must not be 0; mlx_utils_rand guarantees that.
mlx_status take_icmd_semaphore(mlx_utils* u) {
  uint32_t ticket = 0;
  mlx_status st = mlx_utils_rand(u, &ticket);
  if (st) return st;
  uint32_t last = 0;
  for (uint32_t i = 0; i < ICMD_SEM_TRIES; i++) {
    if ((st = mlx_gateway_read(u, MLX_SPACE_SEMAPHORE, MLX_ICMD_SEMAPHORE, &last))) return st;
    if (last == 0) {
      // Another user may have seen the same zero and written its own ticket, so the value is read
      // back and counts as ours only if it matches.
      if ((st = mlx_gateway_write(u, MLX_SPACE_SEMAPHORE, MLX_ICMD_SEMAPHORE, ticket)) ||
          (st = mlx_gateway_read(u, MLX_SPACE_SEMAPHORE, MLX_ICMD_SEMAPHORE, &last)))
        return st;
      if (last == ticket) {
        u->icmd_sem = 1;
        return MLX_SUCCESS;
      }
    }
    mlx_utils_delay_ms(ICMD_SEM_WAIT_MS);
  }
  // Out of tries: the command goes on only when the semaphore already holds
  // our ticket, and then leaves it as it is.
  return last == ticket ? MLX_SUCCESS : MLX_FAILED;
}

// The mailbox words of `size` bytes; a partial last word carries only the
// bytes that exist, so no access passes the caller's buffer.
mlx_status write_mailbox(mlx_utils* u, const uint8_t* b, uint32_t size) {
  for (uint32_t i = 0; 4 * i < size; i++) {
    uint32_t w = 0;
    // With a size of 6 the second word takes 2 bytes and keeps zeros in the rest.
    memcpy(&w, b + 4 * i, size - 4 * i < 4 ? size - 4 * i : 4);
    mlx_status st = icmd_write(u, MLX_ICMD_MBOX + 4 * i, w);
    if (st) return st;
  }
  return MLX_SUCCESS;
}

mlx_status read_mailbox(mlx_utils* u, uint8_t* b, uint32_t size) {
  for (uint32_t i = 0; 4 * i < size; i++) {
    uint32_t w = 0;
    mlx_status st = icmd_read(u, MLX_ICMD_MBOX + 4 * i, &w);
    if (st) return st;
    memcpy(b + 4 * i, &w, size - 4 * i < 4 ? size - 4 * i : 4);
  }
  return MLX_SUCCESS;
}

// The caller must hold the semaphore and have checked both sizes. The buffer serves as input and
// output, and stays unchanged unless the command succeeds.
mlx_status run(mlx_utils* u, uint16_t opcode, uint8_t* buffer, uint32_t in_size,
               uint32_t out_size) {
  uint32_t ctrl = 0;
  mlx_status st = icmd_read(u, MLX_ICMD_CTRL, &ctrl);
  if (st) return st;
  // The opcode fills the upper half; the lower half with status and busy bit is written back as
  // read.
  ctrl = (ctrl & 0xffff) | static_cast<uint32_t>(opcode) << 16;
  if ((st = icmd_write(u, MLX_ICMD_CTRL, ctrl))) return st;
  if ((st = write_mailbox(u, buffer, in_size))) return st;
  if ((st = icmd_read(u, MLX_ICMD_CTRL, &ctrl))) return st;
  if (ctrl & MLX_ICMD_BUSY) return MLX_FAILED;
  // Busy is set last because it hands the mailbox over; the input must be complete by then.
  if ((st = icmd_write(u, MLX_ICMD_CTRL, ctrl | MLX_ICMD_BUSY))) return st;
  uint32_t polls = 0;
  do {
    if (polls++ == ICMD_POLLS) return MLX_FAILED;
    mlx_utils_delay_ms(ICMD_POLL_MS);
    if ((st = icmd_read(u, MLX_ICMD_CTRL, &ctrl))) return st;
  } while (ctrl & MLX_ICMD_BUSY);
  if ((st = icmd_read(u, MLX_ICMD_CTRL, &ctrl))) return st;
  // Bits 8 to 15 are the command's status, and anything but 0 is a failure.
  if ((ctrl >> 8) & 0xff) return MLX_FAILED;
  return read_mailbox(u, buffer, out_size);
}

}  // namespace

mlx_status mlx_icmd_command(mlx_utils* utils, uint16_t opcode, void* buffer, uint32_t in_size,
                            uint32_t out_size) {
  if (!utils || !buffer) return MLX_INVALID_PARAMETER;
  mlx_status st;
  // The mailbox size is read once and reused by later commands.
  if (!utils->icmd_ready) {
    if ((st = icmd_read(utils, MLX_ICMD_MBOX_SIZE, &utils->icmd_mbox_size))) return st;
    utils->icmd_ready = 1;
  }
  if (in_size > utils->icmd_mbox_size || out_size > utils->icmd_mbox_size)
    return MLX_INVALID_PARAMETER;
  if ((st = take_icmd_semaphore(utils))) return st;
  st = run(utils, opcode, static_cast<uint8_t*>(buffer), in_size, out_size);
  // The flag is set only when the ticket was written and confirmed, so only then is the semaphore
  // cleared, also after a failed command.
  if (utils->icmd_sem) {
    mlx_gateway_write(utils, MLX_SPACE_SEMAPHORE, MLX_ICMD_SEMAPHORE, 0);
    utils->icmd_sem = 0;
  }
  return st;
}

mlx_status mlx_register_access(mlx_utils* utils, uint16_t reg_id, uint32_t method, void* contents,
                               uint32_t size, uint32_t* reg_status) {
  // The limit of 236 bytes plus the 20 header bytes fills the 256-byte buffer exactly.
  if (!utils || !contents || !reg_status || size > MLX_REG_MAX) return MLX_INVALID_PARAMETER;
  uint32_t buf[64] = {};
  buf[0] = 1u << 27 | 4u << 16;
  buf[1] = static_cast<uint32_t>(reg_id) << 16 | (method & 0x7f) << 8 | 1;
  // The length counts 32-bit words, rounded up, plus one for the register header: 64 bytes give 71
  // / 4 = 17.
  buf[4] = 3u << 27 | ((size + 7) / 4 & 0x7ff) << 16;
  memcpy(buf + 5, contents, size);
  mlx_status st = mlx_icmd_command(utils, MLX_ICMD_ACCESS_REGISTER, buf, size + REG_HEADER,
                                   size + REG_HEADER);
  if (st) return st;
  memcpy(contents, buf + 5, size);
  *reg_status = (buf[0] >> 8) & 0x7f;
  return MLX_SUCCESS;
}

namespace {

mlx_status access(mlx_utils* u, uint16_t id, uint32_t method, uint32_t* words, uint32_t size) {
  uint32_t reg_status = 0;
  mlx_status st = mlx_register_access(u, id, method, words, size, &reg_status);
  if (st) return st;
  return reg_status ? MLX_FAILED : MLX_SUCCESS;
}

}  // namespace

mlx_status mlx_set_link_speed(mlx_utils* utils, uint8_t port, uint32_t protocol, uint32_t kind) {
  if (!utils) return MLX_INVALID_PARAMETER;
  uint32_t ptys[MLX_PTYS_SIZE / 4] = {};
  // Protocols 0, 1 and 2 select bits 1, 2 and 4.
  ptys[0] = static_cast<uint32_t>(port) << 16 | ((1u << protocol) & 7);
  // The reply is modified and written back, so fields not touched below keep the values the
  // adapter reported.
  mlx_status st = access(utils, MLX_REG_PTYS, MLX_REG_QUERY, ptys, MLX_PTYS_SIZE);
  if (st) return st;
  static constexpr uint32_t masks[4] = {0x03000003, 0x00007010, 0x000180c0, 0x00f00000};
  if (kind < 4) {
    ptys[6] = ptys[3] & masks[kind];
  } else if (kind == 4) {
    ptys[7] = (ptys[7] & 0xffff0000) | (ptys[4] & 1);
  } else if (kind == 5) {
    if (protocol == 2)
      ptys[6] = ptys[3];
    else
      ptys[7] = (ptys[7] & 0xffff0000) | (ptys[4] & 0xffff);
  }
  return access(utils, MLX_REG_PTYS, MLX_REG_WRITE, ptys, MLX_PTYS_SIZE);
}

mlx_status mlx_set_port_mtu(mlx_utils* utils, uint8_t port, uint32_t mtu) {
  if (!utils) return MLX_INVALID_PARAMETER;
  uint32_t pmtu[MLX_PMTU_SIZE / 4] = {};
  pmtu[0] = static_cast<uint32_t>(port) << 16;
  // The MTU sits in the upper half of the word: 4096 becomes 0x10000000.
  pmtu[2] = (mtu & 0xffff) << 16;
  return access(utils, MLX_REG_PMTU, MLX_REG_WRITE, pmtu, MLX_PMTU_SIZE);
}

mlx_status mlx_query_virtual_mac(mlx_utils* utils, uint8_t* out) {
  if (!utils || !out) return MLX_INVALID_PARAMETER;
  // With no input the mailbox is not filled first; out needs room for 20 bytes.
  return mlx_icmd_command(utils, MLX_ICMD_QUERY_VIRTUAL_MAC, out, 0, MLX_VIRTUAL_MAC_SIZE);
}

}  // namespace zuvo
