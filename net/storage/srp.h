// SCSI RDMA Protocol initiator: logs in to an SRP target over a transport
// that carries one information unit (IU) per I/O buffer, then carries SCSI
// commands as SRP_CMD IUs whose data buffers the target reads and writes
// directly by address and memory handle. A SCSI device sits on top.
#pragma once

#include "core/interface.h"
#include "net/storage/scsi.h"

namespace zuvo {

constexpr uint32_t SRP_MODULE = 117;

constexpr size_t SRP_PORT_ID_LEN = 16;

// IU types.
enum : uint8_t {
  SRP_LOGIN_REQ = 0x00,
  SRP_CMD = 0x02,
  SRP_LOGIN_RSP = 0xc0,
  SRP_RSP = 0xc1,
  SRP_LOGIN_REJ = 0xc2,
};

constexpr size_t SRP_LOGIN_REQ_LEN = 64;
constexpr size_t SRP_LOGIN_RSP_MIN_LEN = 52;
constexpr size_t SRP_LOGIN_REJ_MIN_LEN = 32;
constexpr size_t SRP_CMD_LEN = 48;       // without data descriptors
constexpr size_t SRP_DESCRIPTOR_LEN = 16;
constexpr size_t SRP_RSP_LEN = 36;       // without response and sense data
// The largest IU this initiator sends: a command with both descriptors.
constexpr size_t SRP_MAX_I_T_IU_LEN = SRP_CMD_LEN + 2 * SRP_DESCRIPTOR_LEN;

// The tag's first four bytes.
inline constexpr char SRP_TAG_MAGIC[] = "Zuvo";

// SRP_LOGIN_REQ required buffer formats and SRP_CMD data buffer formats.
enum : uint8_t {
  SRP_LOGIN_REQ_FMT_DIRECT = 0x02,
  SRP_CMD_DO_FMT_DIRECT = 0x10,
  SRP_CMD_DI_FMT_DIRECT = 0x01,
};

// SRP_RSP flags.
enum : uint8_t {
  SRP_RSP_VALID = 0x01,
  SRP_RSP_SENSE_VALID = 0x02,
  SRP_RSP_DO_OVER = 0x04,
  SRP_RSP_DO_UNDER = 0x08,
  SRP_RSP_DI_OVER = 0x10,
  SRP_RSP_DI_UNDER = 0x20,
};

// Login rejections whose reason, low 4 bits aside, is this value report
// EPERM with those bits as discriminator; others EACCES.
constexpr uint32_t SRP_LOGIN_REJ_REASON_MASK = 0xfffffff0;
constexpr uint32_t SRP_LOGIN_REJ_REASON_BASE = 0x00010000;

// Opens an SRP device over the transport `socket` and puts a SCSI device on
// it for the block user `block`. The memory handle is the one that lets the
// target reach the caller's buffers by address.
int srp_open(interface* block, interface* socket, const uint8_t initiator[SRP_PORT_ID_LEN],
             const uint8_t target[SRP_PORT_ID_LEN], uint32_t memory_handle,
             const uint8_t lun[SCSI_LUN_LEN]);

// Test support: sets the next tag index.
void srp_reset_for_test(uint16_t next_index = 0);

}  // namespace zuvo
