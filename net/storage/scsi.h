// SCSI devices: turn a SCSI transport (iSCSI, SRP) into a block device. The
// device waits until the unit answers TEST UNIT READY, then serves block
// requests with READ, WRITE and READ CAPACITY commands, one command object
// per request.
#pragma once

#include "core/interface.h"

namespace zuvo {

constexpr uint32_t SCSI_MODULE = 112;

constexpr size_t SCSI_LUN_LEN = 8;
constexpr size_t SCSI_CDB_LEN = 16;

// SCSI status byte values.
enum : uint8_t {
  SCSI_STATUS_GOOD = 0x00,
  SCSI_STATUS_CHECK_CONDITION = 0x02,
};

// A command as handed to the transport.
struct scsi_cmd {
  uint8_t lun[SCSI_LUN_LEN];  // as on the wire
  uint8_t cdb[SCSI_CDB_LEN];
  void* data_out;
  size_t data_out_len;
  void* data_in;
  size_t data_in_len;
};

struct scsi_sns {
  uint8_t code;         // response code
  uint8_t key;          // sense key; the low 4 bits are significant
  uint16_t additional;  // additional sense code and qualifier, as on the wire
};

// A command's result as reported by the transport.
struct scsi_rsp {
  uint8_t status;
  ssize_t overrun;  // > 0: more data than the buffer held; < 0: less data than asked for
  scsi_sns sense;
};

// Hands `command` to the transport behind `control`, which plugs a task to
// `data`; returns the tag (0 or more) or an error (EOPNOTSUPP by default).
int scsi_command_issue(interface* control, interface* data, scsi_cmd* command);
// Transport side: reports a result before closing the response interface.
void scsi_response(interface* intf, scsi_rsp* response);

// Creates a SCSI device between the block user `block` and the transport `scsi`.
int scsi_open(interface* block, interface* scsi, const uint8_t lun[SCSI_LUN_LEN]);
// "1-2" -> 00 01 00 02 00 00 00 00; no text gives LUN 0.
int scsi_parse_lun(const char* text, uint8_t lun[SCSI_LUN_LEN]);
void scsi_parse_sense(const void* data, size_t len, scsi_sns* sense);

}  // namespace zuvo
