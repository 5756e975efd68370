// iSCSI initiator (one connection per session, no digests, error recovery
// level 0): the "iscsi" URI opener logs in to a target, negotiating one-way
// or mutual CHAP, and puts a SCSI device on top of the session, which then
// carries one SCSI command at a time.
#pragma once

#include "core/interface.h"

namespace zuvo {

struct uri;
struct acpi_descriptor;
struct acpi_model;
struct socket_address;

constexpr uint32_t ISCSI_MODULE = 13;
constexpr uint16_t ISCSI_PORT = 3260;
constexpr size_t ISCSI_BHS_LEN = 48;
constexpr uint32_t ISCSI_TAG_MAGIC = 0x18ae0000;
// Largest Data-Out segment we send.
constexpr size_t ISCSI_DATA_OUT_MAX = 512;
// Largest login-text or sense segment we collect (our MaxRecvDataSegmentLength).
constexpr size_t ISCSI_MAX_COLLECT = 8192;
// Initiator name prefix used when "initiator-iqn" is not set.
inline constexpr char ISCSI_DEFAULT_IQN_PREFIX[] = "iqn.2026-01.org.zuvo";
// Enterprise number placed in the ISID.
constexpr uint32_t ISCSI_ISID_IANA = 0x00a9e5;

// Opcodes (low 6 bits of byte 0).
enum : uint8_t {
  ISCSI_OP_NOP_OUT = 0x00,
  ISCSI_OP_SCSI_COMMAND = 0x01,
  ISCSI_OP_LOGIN_REQUEST = 0x03,
  ISCSI_OP_DATA_OUT = 0x05,
  ISCSI_OP_NOP_IN = 0x20,
  ISCSI_OP_SCSI_RESPONSE = 0x21,
  ISCSI_OP_LOGIN_RESPONSE = 0x23,
  ISCSI_OP_DATA_IN = 0x25,
  ISCSI_OP_R2T = 0x31,
  ISCSI_OP_MASK = 0x3f,
  ISCSI_FLAG_IMMEDIATE = 0x40,
};

enum : uint8_t {
  ISCSI_FLAG_FINAL = 0x80,  // or transit in login PDUs
  ISCSI_CMD_READ = 0x40,
  ISCSI_CMD_WRITE = 0x20,
  ISCSI_CMD_SIMPLE = 0x01,
  ISCSI_RSP_OVERFLOW = 0x04,
  ISCSI_RSP_UNDERFLOW = 0x02,
  ISCSI_DATA_STATUS = 0x01,
};

// Session status flags.
enum : uint32_t {
  ISCSI_STATUS_PHASE_MASK = 0x000f,
  ISCSI_STATUS_SECURITY = 0x0001,
  ISCSI_STATUS_OPERATIONAL = 0x0007,
  ISCSI_STATUS_FULL_FEATURE = 0x000c,
  ISCSI_STATUS_STRINGS_SECURITY = 0x0100,
  ISCSI_STATUS_STRINGS_CHAP_ALGORITHM = 0x0200,
  ISCSI_STATUS_STRINGS_CHAP_RESPONSE = 0x0400,
  ISCSI_STATUS_STRINGS_CHAP_CHALLENGE = 0x0800,
  ISCSI_STATUS_STRINGS_OPERATIONAL = 0x1000,
  ISCSI_STATUS_STRINGS_MASK = 0xff00,
  ISCSI_STATUS_AUTH_FORWARD_REQUIRED = 0x10000,
  ISCSI_STATUS_AUTH_REVERSE_REQUIRED = 0x20000,
  ISCSI_STATUS_AUTH_REVERSE_OK = 0x40000,
};

// The URI opener: "iscsi:<server>:<protocol>:<port>:<LUN>:<target name>".
int iscsi_open(interface* block, uri* u);

// Decodes a large binary value ("0x" hex or "0b" Base64) into `buf`;
// returns the decoded length (bytes beyond `size` dropped) or an error.
int iscsi_large_binary_decode(const char* text, void* buf, size_t size);

// What the iBFT records of one described session; every text may be none.
struct iscsi_boot_info {
  const char* initiator_iqn;
  const char* target_iqn;
  const socket_address* target_sockaddr;  // family 0 until the socket reached it
  const uint8_t* lun;                     // 8 bytes as on the wire
  uint8_t chap_type;                      // 0 none, 1 one-way, 2 mutual
  const char* initiator_username;
  const char* initiator_password;
  const char* target_username;
  const char* target_password;
};

// The iBFT model every session's descriptor belongs to.
extern acpi_model ibft_model;
// The boot details of the session owning `desc` (a descriptor of ibft_model).
void iscsi_boot_info_of(acpi_descriptor* desc, iscsi_boot_info* info);

// Test support: restarts the task-tag counter.
void iscsi_reset_for_test(uint16_t next_index = 0);

}  // namespace zuvo
