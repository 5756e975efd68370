// SRP disks over Infiniband: the "ib_srp" URI opener, which joins the SRP
// initiator to a connection-managed reliable connection, and the sBFT
// boot-table model that describes such connections to a booted system.
#pragma once

#include "core/acpi.h"
#include "infiniband/ib_device.h"
#include "net/storage/scsi.h"
#include "net/storage/srp.h"

namespace zuvo {

struct uri;

constexpr uint32_t IB_SRP_MODULE = 0x22;

// The root path: the opaque part of an "ib_srp" URI, nine colon-separated
// fields (source GID, initiator port identifier as extension and port GUID,
// destination GID, P_Key, service id, LUN, target port identifier as
// extension and I/O controller GUID). Hex fields keep their written order.
struct ib_srp_root_path {
  ib_gid sgid;
  uint8_t initiator[SRP_PORT_ID_LEN];
  ib_gid dgid;
  uint32_t pkey;
  uint8_t service_id[8];
  uint8_t lun[SCSI_LUN_LEN];
  uint8_t target[SRP_PORT_ID_LEN];
};

// The "ib_srp" URI opener: opens the SRP disk at the root path in the
// URI's opaque part as a block device for `upper`.
int ib_srp_open_uri(interface* upper, uri* u);

// Parses `text` into `path` (zeroed first).
int ib_srp_parse_root_path(const char* text, ib_srp_root_path* path);

// The sBFT: an ACPI table with a SCSI, an SRP and an Infiniband section.
struct sbft_table {
  acpi_header header;
  uint16_t scsi_offset;
  uint16_t srp_offset;
  uint16_t ib_offset;
  uint8_t reserved[6];
  // SCSI section.
  uint8_t lun[SCSI_LUN_LEN];
  // SRP section.
  uint8_t initiator[SRP_PORT_ID_LEN];
  uint8_t target[SRP_PORT_ID_LEN];
  // Infiniband section.
  uint8_t sgid[16];
  uint8_t dgid[16];
  uint8_t service_id[8];
  uint16_t pkey;
  uint8_t reserved_ib[6];
} __attribute__((packed));
static_assert(sizeof(sbft_table) == 136);

}  // namespace zuvo
